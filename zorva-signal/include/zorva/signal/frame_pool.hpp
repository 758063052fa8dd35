// Buffers of relayed WebSocket messages, kept for the next ones: a message
// is copied once into one of these, travels to the writer in it and is given
// back once written, so that a steady relay stream allocates no memory per
// message (and no freshly faulted-in, cleared pages). Process-wide, any
// thread: a buffer filled by one connection's reader may be written and
// given back by another's writer. At most kKeptFrames buffers are kept.
// A kept buffer keeps its length too (its bytes are stale), so that one
// taken back at about the same length clears nothing (take_sized).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zorva::signal {

class FramePool {
 public:
  static FramePool& instance() {
    static FramePool pool;
    return pool;
  }
  // A buffer holding the `n` bytes at `bytes` (a kept buffer's capacity
  // reused).
  std::string copy_of(const void* bytes, std::size_t n) {
    std::string s = take();
    s.assign(static_cast<const char*>(bytes), n);
    return s;
  }
  // The same with the byte `tag` in front.
  std::string copy_of(std::uint8_t tag, const void* bytes, std::size_t n) {
    std::string s = take();
    s.reserve(n + 1);
    s.assign(1, static_cast<char>(tag));
    s.append(static_cast<const char*>(bytes), n);
    return s;
  }
  // A buffer of `n` bytes to read a message into: a kept one's stale bytes
  // stay as they are, only what lies beyond its last length is cleared.
  std::string take_sized(std::size_t n) {
    std::string s = take();
    s.resize(n);
    return s;
  }
  // Keeps `s` for a later copy_of or take_sized (small buffers are not
  // worth keeping).
  void give(std::string s) {
    if (s.capacity() < kKeptAtLeast) return;
    std::lock_guard lk(m_);
    if (free_.size() < kKeptFrames) free_.push_back(std::move(s));
  }

 private:
  std::string take() {
    std::lock_guard lk(m_);
    if (free_.empty()) return {};
    std::string s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  static constexpr std::size_t kKeptFrames = 256;
  static constexpr std::size_t kKeptAtLeast = 4096;
  std::mutex m_;
  std::vector<std::string> free_;
};

}  // namespace zorva::signal
