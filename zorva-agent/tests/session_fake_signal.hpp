// A scripted signalling connection for the session's algorithms: events are
// pushed into a channel; closing it ends the connection.
#pragma once

#include <zorva/agent/signal_session.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace zorva::agent::testing {

class FakeSignal final : public PeerSignal {
 public:
  explicit FakeSignal(std::shared_ptr<rt::Channel<signal::SignalEvent>> ch) : ch_(std::move(ch)) {}
  ~FakeSignal() override { ch_->close(); }
  rt::Awaitable<rt::Recv<signal::SignalEvent>> recv_until(rt::TimePoint deadline) override {
    if (!held_.empty()) {
      rt::Recv<signal::SignalEvent> r;
      r.status = rt::RecvStatus::Ok;
      r.value = std::move(held_.front());
      held_.pop_front();
      co_return r;
    }
    co_return co_await ch_->recv_until(deadline);
  }
  std::deque<signal::SignalEvent>& held_back() override { return held_; }

 private:
  std::shared_ptr<rt::Channel<signal::SignalEvent>> ch_;
  std::deque<signal::SignalEvent> held_;
};

// Hands out one scripted connection per join, in order; records the joins.
struct FakeHub {
  struct JoinCall {
    std::string code;
    bool receiver;
    bool fanout;
  };
  std::mutex mu;
  std::vector<std::vector<signal::SignalEvent>> scripts;  // one per join; closed after its events unless open
  bool keep_open = false;
  std::vector<JoinCall> calls;
  std::vector<std::shared_ptr<rt::Channel<signal::SignalEvent>>> channels;
  std::optional<std::string> join_error;

  SignalJoiner joiner() {
    return [this](std::string code, bool receiver, bool fanout) -> rt::Awaitable<Result<std::unique_ptr<PeerSignal>>> {
      std::lock_guard lk(mu);
      calls.push_back({code, receiver, fanout});
      if (join_error) co_return fail(*join_error);
      auto ch = std::make_shared<rt::Channel<signal::SignalEvent>>();
      std::size_t i = calls.size() - 1;
      const auto& script = i < scripts.size() ? scripts[i] : scripts.back();
      for (const auto& e : script) ch->try_send(e);
      if (!keep_open) ch->close();
      channels.push_back(ch);
      co_return std::unique_ptr<PeerSignal>(std::make_unique<FakeSignal>(ch));
    };
  }
};

}  // namespace zorva::agent::testing
