// An asynchronous once-cell without a value: work that must succeed once per
// process (a schema batch), run by one caller at a time. Callers that arrive
// while it runs wait for its outcome; after a failure the next caller runs it
// again.
//
// Any thread and executor may use it; waiting holds no thread.
#pragma once

#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/rt/wait_list.hpp>

namespace zorva::server {

class OnceGate {
 public:
  // The right to run the work. Dropping it without `succeeded()` (a failure,
  // an exception, a cancelled task) leaves the gate open for the next caller.
  class Turn {
   public:
    explicit Turn(OnceGate* g) : g_(g) {}
    Turn(Turn&& o) noexcept : g_(std::exchange(o.g_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    ~Turn() {
      if (g_) g_->finish(false);
    }
    void succeeded() {
      if (g_) std::exchange(g_, nullptr)->finish(true);
    }

   private:
    OnceGate* g_;
  };

  // Nothing once the work has succeeded; otherwise waits while another
  // caller holds the turn, then hands the turn to this caller.
  boost::asio::awaitable<std::optional<Turn>> enter() {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (done_) co_return std::nullopt;
        if (!running_) {
          running_ = true;
          co_return Turn(this);
        }
      }
      co_await waiters_.async_wait(
          m_, [this] { return done_ || !running_; }, std::nullopt, boost::asio::use_awaitable);
    }
  }

  bool done() const {
    std::lock_guard lk(m_);
    return done_;
  }

 private:
  void finish(bool ok) {
    rt::detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    running_ = false;
    done_ = done_ || ok;
    waiters_.notify_all(woken);
  }

  mutable std::mutex m_;
  bool done_ = false;
  bool running_ = false;
  rt::detail::WaitList waiters_;
};

}  // namespace zorva::server
