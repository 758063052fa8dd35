// Internal building block of the runtime primitives: a list of suspended
// coroutines waiting for a condition guarded by the owner's mutex.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace zorva::rt::detail {

namespace asio = boost::asio;

struct WaiterBase {
  std::atomic<bool> fired{false};
  virtual ~WaiterBase() = default;
  // Completes the wait with `ec` on the waiter's executor. Call only after
  // winning `fired`.
  virtual void finish(boost::system::error_code ec) = 0;
};

// Waiters register while the owner's mutex is held and are woken while it is
// held (and released after it, see notify_all); completions are always posted to each waiter's own executor, so no
// lock is held while a coroutine resumes. A woken waiter re-checks its
// condition, so wake-ups may be spurious and nothing is handed over directly:
// a value stays in its container until a resumed coroutine takes it (this is
// what makes waiting with a deadline or under cancellation lose nothing).
class WaitList {
 public:
  using Clock = std::chrono::steady_clock;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // The owner is going away: every waiter still suspended completes with
  // operation_aborted (and its timer or cancellation can no longer reach the
  // owner's mutex). Owners must still outlive the coroutines that resume.
  ~WaitList() {
    for (auto& w : waiters_)
      if (!w->fired.exchange(true)) w->finish(asio::error::operation_aborted);
  }

  // Suspends until notified, until `deadline` (error::timed_out) or until the
  // operation is cancelled (error::operation_aborted). `ready` is evaluated
  // under `m` first; when it holds, the wait completes at once.
  template <class Token, class Ready>
  auto async_wait(std::mutex& m, Ready ready, std::optional<Clock::time_point> deadline,
                  Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, &m, ready = std::move(ready), deadline](auto handler) mutable {
          using H = decltype(handler);
          auto w = std::make_shared<Waiter<H>>(std::move(handler));
          std::unique_lock lk(m);
          if (ready()) {
            lk.unlock();
            w->fired = true;
            w->finish({});
            return;
          }
          waiters_.push_back(w);
          // Armed under the lock so that no wake-up can race the set-up.
          w->arm(this, &m, deadline);
        },
        token);
  }

  // Woken waiters handed back to the caller so that they are released after
  // the owner's mutex: a completion that cannot be posted any more (the
  // runtime is shutting down) is dropped at once, and the last reference then
  // destroys the waiting coroutine, whose destructors may take that mutex.
  using Woken = std::vector<std::shared_ptr<WaiterBase>>;

  // Wakes every waiter. Call with the owner's mutex held, with `woken`
  // declared before the lock so that it outlives it.
  void notify_all(Woken& woken) {
    auto ws = std::move(waiters_);
    waiters_.clear();
    for (auto& w : ws)
      if (!w->fired.exchange(true)) w->finish({});
    if (woken.empty()) {
      woken = std::move(ws);
    } else {
      woken.insert(woken.end(), std::make_move_iterator(ws.begin()), std::make_move_iterator(ws.end()));
    }
  }

  bool empty() const { return waiters_.empty(); }

 private:
  template <class Handler>
  struct Waiter : WaiterBase, std::enable_shared_from_this<Waiter<Handler>> {
    explicit Waiter(Handler h)
        : handler(std::move(h)), executor(asio::get_associated_executor(handler)) {}

    void arm(WaitList* list, std::mutex* m, std::optional<Clock::time_point> deadline) {
      auto slot = asio::get_associated_cancellation_slot(handler);
      std::weak_ptr<Waiter> weak = this->shared_from_this();
      if (slot.is_connected()) {
        slot.assign([weak, list, m](asio::cancellation_type) {
          if (auto s = weak.lock()) s->abandon(list, m, asio::error::operation_aborted);
        });
      }
      if (deadline) {
        timer.emplace(executor, *deadline);
        timer->async_wait([weak, list, m](boost::system::error_code ec) {
          if (ec) return;
          if (auto s = weak.lock()) s->abandon(list, m, asio::error::timed_out);
        });
      }
    }

    void abandon(WaitList* list, std::mutex* m, boost::system::error_code ec) {
      if (fired.exchange(true)) return;
      {
        std::lock_guard lk(*m);
        auto& v = list->waiters_;
        for (auto it = v.begin(); it != v.end(); ++it)
          if (it->get() == this) {
            v.erase(it);
            break;
          }
      }
      finish(ec);
    }

    void finish(boost::system::error_code ec) override {
      asio::post(executor, [self = this->shared_from_this(), ec]() mutable {
        if (self->timer) self->timer->cancel();
        asio::get_associated_cancellation_slot(self->handler).clear();
        auto h = std::move(self->handler);
        std::move(h)(ec);
      });
    }

    Handler handler;
    asio::associated_executor_t<Handler> executor;
    std::optional<asio::steady_timer> timer;
  };

  std::vector<std::shared_ptr<WaiterBase>> waiters_;
};

}  // namespace zorva::rt::detail
