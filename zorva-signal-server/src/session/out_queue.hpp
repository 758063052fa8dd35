// A hub connection's bounded outgoing queue. Producers (the connection's own
// loop, its room peer, tag pushes) never wait: a frame that finds the queue
// full (in frames or in bytes) or closed is dropped. The queue closes when the
// last producer handle is gone or when its writer ends.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <zorva/core/rt.hpp>

namespace zorva::server {

struct OutFrame {
  bool binary = false;
  std::string data;
  static OutFrame text(std::string s) { return {false, std::move(s)}; }
  static OutFrame bytes(std::string s) { return {true, std::move(s)}; }
};

// The queue itself: at most `frames` frames holding at most `bytes` bytes of
// data between them, so that a client that never reads pins no more than
// that. A frame offered to an empty queue is always taken, however large.
// Any thread; one consumer (the writer).
class OutChannel {
 public:
  OutChannel(std::size_t frames, std::size_t bytes) : ch_(frames), byte_limit_(bytes) {}

  // Queues without waiting; false when the frame was dropped.
  bool try_send(OutFrame f) {
    const std::size_t n = f.data.size();
    std::size_t held = bytes_.load();
    do {
      if (held != 0 && held + n > byte_limit_) return false;
    } while (!bytes_.compare_exchange_weak(held, held + n));
    if (ch_.try_send(std::move(f))) return true;
    bytes_.fetch_sub(n);
    return false;
  }
  std::optional<OutFrame> try_recv() { return taken(ch_.try_recv()); }
  // The next frame, or nothing once closed and drained.
  rt::Awaitable<std::optional<OutFrame>> recv() { co_return taken(co_await ch_.recv()); }
  void close() { ch_.close(); }
  bool closed() const { return ch_.closed(); }
  // Bytes of the frames waiting now.
  std::size_t bytes() const { return bytes_.load(); }

 private:
  std::optional<OutFrame> taken(std::optional<OutFrame> f) {
    if (f) bytes_.fetch_sub(f->data.size());
    return f;
  }
  rt::Channel<OutFrame> ch_;
  std::atomic<std::size_t> bytes_{0};
  const std::size_t byte_limit_;
};

class OutSender {
 public:
  OutSender() = default;

  // A new queue of `frames` frames and `bytes` bytes: the first producer
  // handle and the consuming end (the writer's).
  static std::pair<OutSender, std::shared_ptr<OutChannel>> make(std::size_t frames, std::size_t bytes) {
    auto ch = std::make_shared<OutChannel>(frames, bytes);
    OutSender s;
    s.core_ = std::make_shared<Core>(ch);
    return {std::move(s), ch};
  }

  // Queues without waiting; false when the frame was dropped.
  bool enqueue(OutFrame f) const { return core_ && core_->ch->try_send(std::move(f)); }
  // The queue is closed: its writer has ended (or every producer is gone).
  bool stale() const { return !core_ || core_->ch->closed(); }
  bool same_queue(const OutSender& o) const { return core_ && o.core_ && core_->ch == o.core_->ch; }
  explicit operator bool() const { return core_ != nullptr; }
  void reset() { core_.reset(); }

 private:
  struct Core {
    explicit Core(std::shared_ptr<OutChannel> c) : ch(std::move(c)) {}
    ~Core() { ch->close(); }
    std::shared_ptr<OutChannel> ch;
  };
  std::shared_ptr<Core> core_;
};

}  // namespace zorva::server
