// The wake-up behind every QUIC wait: kept notifications and cancellation.
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <zorva/core/rt.hpp>

#include "transport/signal.hpp"

namespace asio = boost::asio;
using zorva::transport::detail::Signal;

TEST(QuicSignal, KeepsOneNotificationAndUnwindsCancelledWaiters) {
  zorva::rt::Runtime rt(2);
  Signal sig(rt.context().get_executor());
  // A notify with nobody waiting is kept for the next wait (once).
  sig.notify();
  sig.notify();
  rt.block_on([&]() -> asio::awaitable<void> { co_await sig.wait(); }());

  // A cancelled task unwinds with operation_aborted.
  std::atomic<int> state{0};
  Signal started(rt.context().get_executor());
  // (a named closure: the coroutine keeps referring to it while it runs)
  auto body = [&]() -> asio::awaitable<void> {
    state = 1;
    started.notify();
    try {
      co_await sig.wait();  // the second notify above was absorbed: this waits
      state = 2;
    } catch (const boost::system::system_error& e) {
      state = e.code() == asio::error::operation_aborted ? 3 : 4;
    }
  };
  auto task = zorva::rt::spawn(rt.executor(), body());
  rt.block_on([&]() -> asio::awaitable<void> {
    co_await started.wait();
    task.cancel();
    co_await task.join();
  }());
  EXPECT_EQ(state.load(), 3);
}
