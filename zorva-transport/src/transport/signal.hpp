// A wake-up that coroutines on any executor can wait for.
//
// notify() is thread-safe and may be called with other locks held (the
// waiter is resumed through a post, never inline). A notify with nobody
// waiting is kept for the next wait. A waiter cancelled through its
// cancellation slot completes with operation_aborted; wait() then throws, so
// cancelled tasks unwind.
#pragma once

#include <cstdint>
#include <deque>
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
  explicit Signal(boost::asio::any_io_executor ex) : ex_(std::move(ex)) {}
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal() {
    std::lock_guard lk(m_);
    for (auto& w : waiters_) w.slot.clear();
  }

  const boost::asio::any_io_executor& executor() const { return ex_; }

  void notify() {
    std::unique_lock lk(m_);
    if (waiters_.empty()) {
      pending_ = true;
      return;
    }
    Waiter w = std::move(waiters_.front());
    waiters_.pop_front();
    w.slot.clear();
    lk.unlock();
    complete(std::move(w), {});
  }

  boost::asio::awaitable<void> wait();

 private:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code)>;
  struct Waiter {
    std::uint64_t id;
    Handler handler;
    boost::asio::any_io_executor ex;  // where the waiter resumes
    boost::asio::cancellation_slot slot;
  };

  template <class Token>
  auto async_wait(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          boost::asio::any_io_executor ex = boost::asio::get_associated_executor(handler, ex_);
          std::unique_lock lk(m_);
          if (pending_) {
            pending_ = false;
            lk.unlock();
            complete(Waiter{0, Handler(std::move(handler)), ex, {}}, {});
            return;
          }
          // The type-erased handler puts its own cancellation state on the
          // handler's slot, so the cancel hook goes on the slot it hands out.
          Handler h(std::move(handler));
          auto slot = h.get_cancellation_slot();
          std::uint64_t id = ++next_id_;
          if (slot.is_connected())
            slot.assign([this, id](boost::asio::cancellation_type) { cancel(id); });
          waiters_.push_back(Waiter{id, std::move(h), ex, slot});
        },
        token);
  }

  void cancel(std::uint64_t id) {
    std::unique_lock lk(m_);
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (it->id == id) {
        Waiter w = std::move(*it);
        waiters_.erase(it);
        lk.unlock();
        complete(std::move(w), boost::asio::error::operation_aborted);
        return;
      }
    }
  }

  static void complete(Waiter w, boost::system::error_code ec) {
    boost::asio::post(w.ex, [h = std::move(w.handler), ec]() mutable { std::move(h)(ec); });
  }

  boost::asio::any_io_executor ex_;
  std::mutex m_;
  std::deque<Waiter> waiters_;
  bool pending_ = false;
  std::uint64_t next_id_ = 0;
};

inline boost::asio::awaitable<void> Signal::wait() {
  boost::system::error_code ec;
  co_await async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
}

}  // namespace zorva::transport::detail
