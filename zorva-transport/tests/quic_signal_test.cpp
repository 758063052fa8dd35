// The wake-up behind every QUIC wait: kept notifications and cancellation.
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <zorva/core/rt.hpp>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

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

// Waits once; counts its end however it ends.
asio::awaitable<void> wait_counted(Signal* s, std::atomic<int>* ended) {
  struct Count {
    std::atomic<int>* n;
    ~Count() { ++*n; }
  } count{ended};
  co_await s->wait();
}

// Cancellations of waiters on their own strands race notifications from
// other threads and the wake-up's own end, many times over: every waiter
// ends (woken or unwound), a waiter cancelled from the middle of the queue
// does not take the process down (Boost 1.81's any_completion_handler
// recurses without end when move-assigned), and nothing touches a waiter's
// slot or the wake-up after it is gone (AddressSanitizer would report it).
TEST(QuicSignal, CancellationRacingNotifyAndTeardown) {
  zorva::rt::Runtime rt(4);
  constexpr int kRounds = 300;
  constexpr int kWaiters = 4;
  std::atomic<int> ended{0};
  for (int round = 0; round < kRounds; ++round) {
    auto sig = std::make_shared<Signal>(rt.context().get_executor());
    std::vector<zorva::rt::Task> tasks;
    for (int i = 0; i < kWaiters; ++i) {
      tasks.push_back(zorva::rt::spawn(rt.executor(), wait_counted(sig.get(), &ended)));
    }
    // Notifications (one per waiter) from a thread of the runtime's pool
    // race cancellations of half the waiters from this one; on odd rounds
    // every waiter is cancelled as well.
    asio::post(rt.context(), [s = sig] {
      for (int i = 0; i < kWaiters; ++i) s->notify();
    });
    for (int i = 0; i < kWaiters; i += 2) tasks[i].cancel();
    for (auto& t : tasks) {
      if (round % 2 == 1) t.cancel();
      // A notification that came before its waiter is kept only once.
      while (!t.done()) {
        sig->notify();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    sig.reset();
  }
  EXPECT_EQ(ended.load(), kRounds * kWaiters);
}
