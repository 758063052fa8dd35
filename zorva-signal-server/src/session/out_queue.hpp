// A hub connection's bounded outgoing queue. Producers (the connection's own
// loop, its room peer, tag pushes) never wait: a frame that finds the queue
// full or closed is dropped. The queue closes when the last producer handle
// is gone or when its writer ends.
#pragma once

#include <memory>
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

using OutChannel = rt::Channel<OutFrame>;

class OutSender {
 public:
  OutSender() = default;

  // A new queue of `capacity` frames: the first producer handle and the
  // consuming end (the writer's).
  static std::pair<OutSender, std::shared_ptr<OutChannel>> make(std::size_t capacity) {
    auto ch = std::make_shared<OutChannel>(capacity);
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
