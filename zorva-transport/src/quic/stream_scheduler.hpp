// Which stream the QUIC write pass serves next.
//
// Streams with bytes or a FIN to send wait in one ring. Each packet takes the
// stream at the front; with fairness on, a stream goes to the back once it
// has sent a quantum of bytes in its turn, so that streams share the path
// quantum by quantum; with fairness off a stream is served until it has
// nothing left. The quantum is about one send batch: a receiver then gets
// each batch mostly for one stream and wakes one reader per batch, where
// packet-by-packet turns would wake every reader for a few packets each. A stream that
// the peer's flow control blocks is skipped for the rest of the write pass
// (it goes round once), and a stream that has nothing to send, or can no
// longer send, leaves the ring when it comes to the front.
//
// Pure and single-threaded: the caller says what each stream can do.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <unordered_map>

namespace zorva::transport::quic {

class StreamScheduler {
 public:
  // What a stream at the front of the ring can do now.
  enum class Can : std::uint8_t { Send, Nothing };

  static constexpr std::uint64_t kQuantum = 64u << 10;

  explicit StreamScheduler(bool fair, std::uint64_t quantum = kQuantum) : fair_(fair), quantum_(quantum) {}

  // The stream has something to send (again); no effect when it is queued.
  void ready(std::int64_t id) {
    auto& s = state_[id];
    if (s.queued) return;
    s.queued = true;
    ring_.push_back(id);
  }

  // A new write pass: streams blocked in the last one are tried again.
  void start_pass() { ++pass_; }

  // The stream the next packet serves, or nothing.
  std::optional<std::int64_t> next(const std::function<Can(std::int64_t)>& can) {
    for (std::size_t tries = ring_.size(); tries > 0 && !ring_.empty(); --tries) {
      const std::int64_t id = ring_.front();
      auto& s = state_[id];
      if (can(id) == Can::Nothing) {
        ring_.pop_front();
        state_.erase(id);
        turn_ = 0;
        continue;
      }
      if (s.blocked_pass == pass_) {
        ring_.pop_front();
        ring_.push_back(id);
        turn_ = 0;
        continue;
      }
      return id;
    }
    return std::nullopt;
  }

  // The peer's flow control stopped the stream in this pass.
  void blocked(std::int64_t id) { state_[id].blocked_pass = pass_; }

  // A packet carried `bytes` of the stream's data.
  void served(std::int64_t id, std::uint64_t bytes) {
    if (!fair_ || ring_.empty() || ring_.front() != id) return;
    turn_ += bytes;
    if (turn_ < quantum_ || ring_.size() < 2) return;
    turn_ = 0;
    ring_.pop_front();
    ring_.push_back(id);
  }

  bool empty() const { return ring_.empty(); }
  std::size_t size() const { return ring_.size(); }

 private:
  struct State {
    bool queued = false;
    std::uint64_t blocked_pass = 0;
  };
  bool fair_;
  std::uint64_t quantum_;
  std::uint64_t turn_ = 0;  // bytes the front stream sent in its turn
  std::uint64_t pass_ = 1;
  std::deque<std::int64_t> ring_;
  std::unordered_map<std::int64_t, State> state_;
};

}  // namespace zorva::transport::quic
