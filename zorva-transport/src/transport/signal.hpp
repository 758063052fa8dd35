// A wake-up that coroutines on any executor can wait for.
//
// notify() is thread-safe and may be called with other locks held (the
// waiter is resumed through a post, never inline). A notify with nobody
// waiting is kept for the next wait. A waiter cancelled through its
// cancellation slot completes with operation_aborted; wait() then throws, so
// cancelled tasks unwind.
//
// A waiter's cancellation slot belongs to the waiter's own executor: the
// hook is put on it there, when the wait starts, and taken off there, just
// before the waiter resumes; it reaches this object only through a weak
// reference. So a cancellation emitted on the waiter's strand never races
// the notifier's thread over the slot, and one that comes after this object
// is gone does nothing.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace zorva::transport::detail {

class Signal {
 public:
  explicit Signal(boost::asio::any_io_executor ex) : core_(std::make_shared<Core>()), ex_(std::move(ex)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  const boost::asio::any_io_executor& executor() const { return ex_; }

  void notify() {
    std::unique_lock lk(core_->m);
    if (core_->waiters.empty()) {
      core_->pending = true;
      return;
    }
    Waiter w = std::move(core_->waiters.front());
    core_->waiters.pop_front();
    lk.unlock();
    complete(std::move(w), {});
  }

  boost::asio::awaitable<void> wait();

 private:
  // Boost 1.81's any_completion_handler move-assigns by constructing from
  // the source as an lvalue, which wraps it without end (the stack runs
  // out): a Waiter is only ever move-constructed, so waiters live in a list,
  // whose erase shifts nothing.
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor ex;  // where the waiter resumes
    boost::asio::cancellation_slot slot;
  };
  struct Core {
    std::mutex m;
    std::list<Waiter> waiters;
    bool pending = false;
    std::uint64_t next_id = 0;

    // On the waiter's executor (its slot's emit).
    void cancel(std::uint64_t id) {
      std::unique_lock lk(m);
      for (auto it = waiters.begin(); it != waiters.end(); ++it) {
        if (it->id == id) {
          Waiter w = std::move(*it);
          waiters.erase(it);
          lk.unlock();
          complete(std::move(w), boost::asio::error::operation_aborted);
          return;
        }
      }
    }
  };

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, ex_);
          std::unique_lock lk(core_->m);
          if (core_->pending) {
            core_->pending = false;
            lk.unlock();
            complete(Waiter{0, Handler(std::move(handler)), ex, {}}, {});
            return;
          }
          // The type-erased handler puts its own cancellation state on the
          // handler's slot, so the cancel hook goes on the slot it hands out.
          Handler h(std::move(handler));
          auto slot = h.get_cancellation_slot();
          std::uint64_t id = ++core_->next_id;
          if (slot.is_connected()) {
            std::weak_ptr<Core> weak = core_;
            slot.assign([weak, id](boost::asio::cancellation_type) {
              if (auto c = weak.lock()) c->cancel(id);
            });
          }
          core_->waiters.push_back(Waiter{id, std::move(h), ex, slot});
        },
        token);
  }

  // Resumes the waiter on its own executor, where its slot is cleared first.
  static void complete(Waiter w, boost::system::error_code ec) {
    boost::asio::post(w.ex, [h = std::move(w.handler), slot = w.slot, ec]() mutable {
      if (slot.is_connected()) slot.clear();
      std::move(h)(ec);
    });
  }

  std::shared_ptr<Core> core_;
  boost::asio::any_io_executor ex_;
};

inline boost::asio::awaitable<void> Signal::wait() {
  boost::system::error_code ec;
  co_await async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace zorva::transport::detail
