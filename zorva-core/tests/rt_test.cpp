#include <zorva/core/rt.hpp>
#include <zorva/core/rt/brief_mutex.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/core/rt/end_tasks.hpp>
#include <zorva/core/rt/engine_threads.hpp>
#include <zorva/core/rt/heap_settings.hpp>
#include <zorva/core/rt/job_pool.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

namespace zorva::rt {
namespace {

using namespace std::chrono_literals;

TEST(Channel, DeliversInOrderAndDrainsAfterClose) {
  Runtime rt(2);
  auto got = rt.block_on([]() -> Awaitable<std::vector<int>> {
    Channel<int> ch;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch.try_send(i));
    ch.close();
    EXPECT_FALSE(ch.try_send(99));
    std::vector<int> out;
    while (auto v = co_await ch.recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, ManyProducersLoseNothingUnderDeadlines) {
  // Producers on other threads while the consumer keeps timing out: every
  // value must arrive exactly once.
  Runtime rt(4);
  Channel<int> ch(16);
  constexpr int kPerProducer = 2000, kProducers = 4;
  std::vector<Task> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Coroutine lambdas take what they use as parameters: captures would
    // dangle once the temporary lambda is gone.
    producers.push_back(spawn(rt.executor(), [](Channel<int>& ch, int p) -> Awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) {
        bool ok = co_await ch.send(p * kPerProducer + i);
        EXPECT_TRUE(ok);
        if (i % 97 == 0) co_await sleep_for(50us);
      }
    }(ch, p)));
  }
  auto seen = rt.block_on([&]() -> Awaitable<std::set<int>> {
    std::set<int> s;
    int timeouts = 0;
    while (s.size() < kPerProducer * kProducers) {
      auto r = co_await ch.recv_for(20us);
      if (r.status == RecvStatus::Timeout) {
        ++timeouts;
        continue;
      }
      EXPECT_TRUE(r.ok());
      EXPECT_TRUE(s.insert(*r.value).second) << "duplicate " << *r.value;
    }
    co_return s;
  }());
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kPerProducer * kProducers));
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, RecvTimesOutThenClosedWakesWaiter) {
  Runtime rt(2);
  Channel<int> ch;
  auto r = rt.block_on(ch.recv_for(10ms));
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  auto closer = spawn(rt.executor(), [](Channel<int>& ch) -> Awaitable<void> {
    co_await sleep_for(5ms);
    ch.close();
  }(ch));
  auto v = rt.block_on(ch.recv());
  EXPECT_FALSE(v.has_value());
}

TEST(Task, DroppingTheHandleCancelsAWaitingTask) {
  Runtime rt(2);
  Channel<int> ch;
  std::atomic<bool> unwound{false};
  OneShot<bool> finished;
  {
    auto t = spawn(rt.executor(), [](Channel<int>& ch, std::atomic<bool>& unwound,
                                     OneShot<bool>& finished) -> Awaitable<void> {
      struct Guard {
        std::atomic<bool>& f;
        OneShot<bool>& o;
        ~Guard() { f = true; o.set(true); }
      } g{unwound, finished};
      co_await ch.recv();  // never satisfied
    }(ch, unwound, finished));
  }
  auto r = rt.block_on(finished.wait_for(5s));
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(unwound.load());
  // The value sent after the cancellation stays in the channel.
  EXPECT_TRUE(ch.try_send(7));
  EXPECT_EQ(ch.try_recv(), 7);
}

TEST(Task, JoinWaitsAndReportsTheException) {
  Runtime rt(2);
  auto t = spawn(rt.executor(), []() -> Awaitable<void> {
    co_await sleep_for(2ms);
    throw std::runtime_error("boom");
  }());
  rt.block_on(t.join());
  EXPECT_TRUE(t.done());
  ASSERT_TRUE(t.exception());
  EXPECT_THROW(std::rethrow_exception(t.exception()), std::runtime_error);
}

TEST(Task, JoinUntilGivesUpAtTheDeadlineAsAValue) {
  Runtime rt(2);
  OneShot<bool> go;
  auto t = spawn(rt.executor(), [](OneShot<bool>& go) -> Awaitable<void> { (void)co_await go.wait(); }(go));
  EXPECT_FALSE(rt.block_on(t.join_until(SteadyClock::now() + 5ms)));
  EXPECT_FALSE(t.done());
  go.set(true);
  EXPECT_TRUE(rt.block_on(t.join_until(SteadyClock::now() + 5s)));
  EXPECT_TRUE(t.done());
  // Ended (or no task at all): true at once, whatever the deadline.
  EXPECT_TRUE(rt.block_on(t.join_until(SteadyClock::now() - 1s)));
  Task none;
  EXPECT_TRUE(rt.block_on(none.join_until(SteadyClock::now())));
  t.cancel();  // of an ended task: nothing happens
  rt.block_on(t.join());
}

// A clean-up that a cancel starts is waited for once the cancelled work has
// unwound; one that outlives the wait's deadline is stopped; a disarmed one
// never starts.
TEST(CleanupOnCancel, TheWaitSeesCleanUpsEndAndStopsThoseThatOutliveIt) {
  Runtime rt(2);
  auto work = [](Executor ex, std::function<Awaitable<void>()> cleanup, bool disarm) -> Awaitable<void> {
    CleanupOnCancel on_cancel(std::move(ex), std::move(cleanup));
    if (disarm) on_cancel.disarm();
    Channel<int> never;
    co_await never.recv();
  };
  auto slow = [](std::shared_ptr<std::atomic<bool>> cleaned) -> Awaitable<void> {
    co_await sleep_for(100ms);
    cleaned->store(true);
  };
  auto endless = [](std::shared_ptr<OneShot<bool>> stopped) -> Awaitable<void> {
    struct Guard {
      std::shared_ptr<OneShot<bool>> s;
      ~Guard() { s->set(true); }
    } g{stopped};
    Channel<int> never;
    co_await never.recv();
  };

  auto cleaned = std::make_shared<std::atomic<bool>>(false);
  Task t = spawn(rt.executor(), work(rt.executor(), [=] { return slow(cleaned); }, false));
  t.cancel();
  rt.block_on(t.join());
  EXPECT_TRUE(rt.block_on(wait_for_cleanups(SteadyClock::now() + 5s)));
  EXPECT_TRUE(cleaned->load());
  EXPECT_EQ(cleanups_running(), 0u);

  auto stopped = std::make_shared<OneShot<bool>>();
  t = spawn(rt.executor(), work(rt.executor(), [=] { return endless(stopped); }, false));
  t.cancel();
  rt.block_on(t.join());
  EXPECT_EQ(cleanups_running(), 1u);
  EXPECT_FALSE(wait_for_cleanups_blocking(SteadyClock::now() + 50ms));
  EXPECT_TRUE(rt.block_on(stopped->wait_for(5s)).ok()) << "the late clean-up was not stopped";
  EXPECT_TRUE(wait_for_cleanups_blocking(SteadyClock::now() + 5s));

  auto unused = std::make_shared<std::atomic<bool>>(false);
  t = spawn(rt.executor(), work(rt.executor(), [=] { return slow(unused); }, true));
  t.cancel();
  rt.block_on(t.join());
  EXPECT_EQ(cleanups_running(), 0u);
  EXPECT_FALSE(unused->load());
}

// A runtime goes while clean-ups of its own are listed: one that had ended,
// one its end cut off, and one that a frame unwinding in that end would
// start. None keeps anything of the runtime: the next clean-up elsewhere,
// the count and the wait touch nothing of it, and nothing was started into
// the context as it went. The handles of its tasks outlive it likewise, a
// task it cut off counting as cancelled.
TEST(CleanupOnCancel, CleanUpsAndTasksOfARuntimeThatWentAwayKeepNothingOfIt) {
  auto work = [](Executor ex, std::function<Awaitable<void>()> cleanup) -> Awaitable<void> {
    CleanupOnCancel on_cancel(std::move(ex), std::move(cleanup));
    co_await sleep_for(1h);
  };
  auto ended = std::make_shared<std::atomic<int>>(0);
  auto quick = [ended]() -> Awaitable<void> {
    ++*ended;
    co_return;
  };
  auto started = std::make_shared<std::atomic<int>>(0);
  auto endless = [started]() -> Awaitable<void> {
    ++*started;
    co_await sleep_for(1h);
  };
  Task finished, cut_off;
  {
    Runtime gone(2);
    Task t = spawn(gone.executor(), work(gone.executor(), endless));
    t.cancel();
    gone.block_on(t.join());
    for (int i = 0; i < 500 && started->load() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(started->load(), 1);
    // Last: no later start drops its handle while the runtime is there.
    t = spawn(gone.executor(), work(gone.executor(), quick));
    t.cancel();
    gone.block_on(t.join());
    for (int i = 0; i < 500 && ended->load() == 0; ++i) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(ended->load(), 1);
    // Armed when the runtime's end drops its frame.
    t = spawn(gone.executor(), work(gone.executor(), quick));
    t.detach();
    finished = spawn(gone.executor(), []() -> Awaitable<void> { co_return; }());
    gone.block_on(finished.join());
    cut_off = spawn(gone.executor(), sleep_for(1h));
    std::this_thread::sleep_for(50ms);  // the ended clean-up's handle settles
  }
  EXPECT_EQ(cleanups_running(), 0u);
  EXPECT_TRUE(wait_for_cleanups_blocking(SteadyClock::now()));
  EXPECT_EQ(ended->load(), 1) << "a clean-up ran as its runtime went";
  EXPECT_TRUE(finished.done());
  EXPECT_TRUE(cut_off.done());
  EXPECT_TRUE(cut_off.exception());
  cut_off.cancel();

  Runtime next(2);
  Task t = spawn(next.executor(), work(next.executor(), quick));
  t.cancel();
  next.block_on(t.join());
  EXPECT_TRUE(next.block_on(wait_for_cleanups(SteadyClock::now() + 5s)));
  EXPECT_EQ(ended->load(), 2);
  finished = Task{};
  cut_off = Task{};
}

TEST(Task, SpawnBesideRunsOnTheCallersStrandSpawnApart) {
  Runtime rt(4);
  OneShot<std::pair<bool, bool>> seen;
  auto parent = spawn(rt.executor(), [](OneShot<std::pair<bool, bool>>& seen) -> Awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto* own = ex.target<asio::strand<Executor>>();
    if (!own) co_return;
    // Looked at after a hand-off through the task's own executor: a task may
    // begin inline inside its spawner's handler.
    auto check = [](asio::strand<Executor> s, std::shared_ptr<OneShot<bool>> out) -> Awaitable<void> {
      auto mine = co_await asio::this_coro::executor;
      co_await asio::post(mine, asio::use_awaitable);
      out->set(s.running_in_this_thread());
    };
    auto beside = std::make_shared<OneShot<bool>>();
    auto apart = std::make_shared<OneShot<bool>>();
    auto a = spawn_beside(ex, check(*own, beside));
    auto b = spawn(ex, check(*own, apart));
    auto x = co_await beside->wait();
    auto y = co_await apart->wait();
    seen.set({x.value_or(false), y.value_or(true)});
  }(seen));
  auto r = rt.block_on(seen.wait_for(5s));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value->first);
  EXPECT_FALSE(r.value->second);
}

TEST(Task, TasksBesideTasksShareTheFirstCallersStrand) {
  // A task beside a task beside the caller runs on the caller's own strand
  // (no strand stacked per task), on both kinds of runtime; a task beside a
  // plain executor gets a strand of its own; spawn() still leaves the strand.
  for (const MainThread main : {MainThread::shared, MainThread::own}) {
    Runtime rt(2, 0, main);
    struct Seen {
      bool inner_on_callers = false, inner_running = false, plain_is_strand = false, apart_differs = false;
    };
    const Seen seen = rt.block_on([](Executor plain_ex) -> Awaitable<Seen> {
      auto ex = co_await asio::this_coro::executor;
      auto got = std::make_shared<OneShot<Executor>>();
      auto running = std::make_shared<OneShot<bool>>();
      auto outer = spawn_beside(ex, [](std::shared_ptr<OneShot<Executor>> got,
                                       std::shared_ptr<OneShot<bool>> running) -> Awaitable<void> {
        auto mine = co_await asio::this_coro::executor;
        auto inner = spawn_beside(mine, [](std::shared_ptr<OneShot<Executor>> got,
                                           std::shared_ptr<OneShot<bool>> running) -> Awaitable<void> {
          auto here = co_await asio::this_coro::executor;
          co_await run_blocking([] { return 1; });
          const auto* s = here.target<asio::strand<asio::io_context::executor_type>>();
          running->set(s && s->running_in_this_thread());
          got->set(here);
        }(got, running));
        co_await inner.join();
      }(got, running));
      co_await outer.join();
      Seen out;
      auto inner_ex = co_await got->wait();
      out.inner_on_callers = inner_ex && *inner_ex == ex;
      out.inner_running = (co_await running->wait()).value_or(false);
      auto plain = std::make_shared<OneShot<bool>>();
      auto p = spawn_beside(plain_ex, [](std::shared_ptr<OneShot<bool>> out) -> Awaitable<void> {
        auto here = co_await asio::this_coro::executor;
        out->set(here.target<asio::strand<Executor>>() != nullptr);
      }(plain));
      out.plain_is_strand = (co_await plain->wait()).value_or(false);
      auto apart = std::make_shared<OneShot<Executor>>();
      auto a = spawn(ex, [](std::shared_ptr<OneShot<Executor>> out) -> Awaitable<void> {
        out->set(co_await asio::this_coro::executor);
      }(apart));
      auto apart_ex = co_await apart->wait();
      out.apart_differs = apart_ex && !(*apart_ex == ex);
      co_return out;
    }(rt.executor()));
    EXPECT_TRUE(seen.inner_on_callers);
    EXPECT_TRUE(seen.inner_running);
    EXPECT_TRUE(seen.plain_is_strand);
    EXPECT_TRUE(seen.apart_differs);
  }
}

TEST(Runtime, BlockOnKeepsItsThreadAndSpawnedTasksRunTogetherOnOthers) {
  // What block_on runs, and a helper spawned beside it, stay on one thread
  // through timers and hand-offs; tasks spawned from there or from outside
  // run elsewhere, and three of them at once on the runtime's three threads
  // (each holds its thread until all three are in).
  Runtime rt(3, 0, MainThread::own);
  struct Seen {
    std::atomic<int> inside{0};
    std::atomic<bool> together{false};
    std::mutex m;
    std::vector<std::thread::id> threads;
  };
  auto seen = std::make_shared<Seen>();
  auto hold = [](std::shared_ptr<Seen> seen) -> Awaitable<void> {
    {
      std::lock_guard lk(seen->m);
      seen->threads.push_back(std::this_thread::get_id());
    }
    ++seen->inside;
    const auto give_up = SteadyClock::now() + 5s;
    while (seen->inside.load() < 3 && SteadyClock::now() < give_up) std::this_thread::sleep_for(1ms);
    if (seen->inside.load() >= 3) seen->together = true;
    co_return;
  };
  const auto own = rt.block_on([](std::shared_ptr<Seen> seen, decltype(hold) hold) -> Awaitable<std::thread::id> {
    auto ex = co_await asio::this_coro::executor;
    const auto mine = std::this_thread::get_id();
    for (int i = 0; i < 5; ++i) {
      co_await sleep_for(1ms);
      co_await asio::post(ex, asio::use_awaitable);
      EXPECT_EQ(std::this_thread::get_id(), mine);
    }
    auto helper_thread = std::make_shared<OneShot<std::thread::id>>();
    auto helper = spawn_beside(ex, [](std::shared_ptr<OneShot<std::thread::id>> out) -> Awaitable<void> {
      co_await sleep_for(1ms);
      out->set(std::this_thread::get_id());
    }(helper_thread));
    auto t = co_await helper_thread->wait();
    EXPECT_EQ(t.value_or(std::thread::id()), mine);
    std::vector<Task> tasks;
    for (int i = 0; i < 3; ++i) tasks.push_back(spawn(ex, hold(seen)));
    for (auto& task : tasks) co_await task.join();
    co_return mine;
  }(seen, hold));
  EXPECT_TRUE(seen->together) << "the spawned tasks did not run at the same time";
  auto from_outside = spawn(rt.executor(), [](std::shared_ptr<Seen> seen) -> Awaitable<void> {
    std::lock_guard lk(seen->m);
    seen->threads.push_back(std::this_thread::get_id());
    co_return;
  }(seen));
  rt.block_on(from_outside.join());
  std::lock_guard lk(seen->m);
  ASSERT_EQ(seen->threads.size(), 4u);
  for (const auto& t : seen->threads) EXPECT_NE(t, own);
}

// Waits until a thread of no runtime changes `w`, as a request on an HTTP
// client's own thread ends; `held` stays with the frame.
Awaitable<void> wait_outside(Watch<int>& w, std::shared_ptr<int> held) {
  std::uint64_t seen = w.version();
  co_await w.changed(seen);
}

// As wait_outside, and its frame starts another such task as it unwinds, as
// a cancelled upload starts the abort of its parts.
Awaitable<void> wait_then_start_another(Watch<int>& w, std::shared_ptr<int> held, OneShot<bool>& waiting) {
  struct StartsAnother {
    Executor ex;
    Watch<int>& w;
    std::shared_ptr<int> held;
    ~StartsAnother() { spawn(ex, wait_outside(w, held)).detach(); }
  };
  const Executor here = co_await asio::this_coro::executor;
  StartsAnother another{here, w, held};
  waiting.set(true);
  std::uint64_t seen = w.version();
  co_await w.changed(seen);
}

TEST(Runtime, EndTasksEndsTasksWaitingOnAnOutsideThreadAndThoseTheyStart) {
  Watch<int> outside(0);
  auto held = std::make_shared<int>(0);
  {
    Runtime rt(2);
    track_tasks(rt);
    // A task that has ended, its handle still held, is not waited for.
    auto ended = spawn(rt.executor(), []() -> Awaitable<void> { co_return; }());
    rt.block_on(ended.join());
    OneShot<bool> waiting;
    spawn(rt.executor(), wait_then_start_another(outside, held, waiting)).detach();
    ASSERT_TRUE(rt.block_on(waiting.wait_for(5s)).ok());
    end_tasks(rt);
    // Both frames are gone while the runtime still runs.
    EXPECT_EQ(held.use_count(), 1);
  }
  // The outside thread's change after the runtime went wakes no one.
  std::thread([&outside] { outside.set(1); }).join();
  EXPECT_EQ(outside.get(), 1);
}

TEST(Runtime, ByDefaultEveryThreadRunsWhatBlockOnStarts) {
  // A server accepts on block_on's executor and serves each connection with
  // handlers of that context: two of them must be able to run at once.
  Runtime rt(2);
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto together = std::make_shared<std::atomic<int>>(0);
  rt.block_on([](std::shared_ptr<std::atomic<int>> inside, std::shared_ptr<std::atomic<int>> together) -> Awaitable<void> {
    auto* io = detail::io_context_of(co_await asio::this_coro::executor);
    EXPECT_NE(io, nullptr);
    if (!io) co_return;
    OneShot<bool> done;
    auto left = std::make_shared<std::atomic<int>>(2);
    for (int i = 0; i < 2; ++i) {
      asio::post(*io, [inside, together, left, &done] {
        ++*inside;
        const auto give_up = SteadyClock::now() + 5s;
        while (inside->load() < 2 && SteadyClock::now() < give_up) std::this_thread::sleep_for(1ms);
        if (inside->load() >= 2) ++*together;
        if (--*left == 0) done.set(true);
      });
    }
    co_await done.wait();
  }(inside, together));
  EXPECT_EQ(together->load(), 2) << "block_on's context ran its handlers one at a time";
}

TEST(RunBlocking, RunsOffTheIoThreadsAndReturns) {
  Runtime rt(1, 2);
  auto io_thread = rt.block_on([]() -> Awaitable<std::thread::id> {
    co_return std::this_thread::get_id();
  }());
  auto [value, where] = rt.block_on([]() -> Awaitable<std::pair<int, std::thread::id>> {
    std::thread::id tid;
    int v = co_await run_blocking([&] {
      tid = std::this_thread::get_id();
      return 41 + 1;
    });
    co_return std::pair{v, tid};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(where, io_thread);
  // The pool hands the completion back through the runtime's io_context, so
  // it must find it under the coroutine's strand.
  auto* io = rt.block_on([]() -> Awaitable<boost::asio::io_context*> {
    co_return detail::io_context_of(co_await boost::asio::this_coro::executor);
  }());
  EXPECT_EQ(io, &rt.context());
  EXPECT_THROW(rt.block_on(run_blocking([]() -> int { throw std::logic_error("x"); })),
               std::logic_error);
}

// Runtimes of their own, as the desktop's pages each have: a blocking job of
// the first still runs when the first ends, while a runtime made after it
// runs or after that one has ended too. The job runs on the pool of the
// runtime it resumes on, whose end waits for it: its completion never
// reaches a runtime that is gone.
TEST(RunBlocking, AJobEndsBeforeItsOwnRuntimeWhicheverRuntimeCameLater) {
  struct Job {
    std::promise<void> started;
    std::promise<void> release;
    std::atomic<bool> done{false};
  };
  for (const bool later_ended : {false, true}) {
    SCOPED_TRACE(later_ended ? "the later runtime ended first" : "the later runtime runs");
    auto first = std::make_unique<Runtime>(1, 1);
    std::optional<Runtime> later(std::in_place, 1, 1);
    if (later_ended) later.reset();
    auto job = std::make_shared<Job>();
    spawn(first->executor(), [](std::shared_ptr<Job> j) -> Awaitable<void> {
      auto blocked = run_blocking([j] {
        auto go = j->release.get_future();
        j->started.set_value();
        go.wait();
        j->done = true;
      });
      co_await std::move(blocked);
    }(job)).detach();
    job->started.get_future().wait();
    std::thread releaser([job] {
      std::this_thread::sleep_for(200ms);
      job->release.set_value();
    });
    first.reset();
    EXPECT_TRUE(job->done.load()) << "the runtime ended while its job ran";
    releaser.join();
  }
}

TEST(JobPool, WakesAThreadOnlyForJobsNoWokenThreadWillTake) {
  struct Row {
    std::size_t queued, waking, idle;
    bool wake;
  };
  const Row rows[] = {
      {1, 0, 0, false},  // every thread busy: one of them takes it when done
      {1, 0, 3, true},   // the first job queued with threads idle
      {1, 1, 3, false},  // a thread already woken takes it
      {2, 1, 3, true},   // one more job than threads on their way
      {3, 3, 1, false},
      {4, 3, 1, true},
      {5, 2, 0, false},  // nobody left to wake
  };
  for (const auto& r : rows)
    EXPECT_EQ(wake_for_job(r.queued, r.waking, r.idle), r.wake)
        << r.queued << " queued, " << r.waking << " waking, " << r.idle << " idle";
}

TEST(JobPool, RunsJobsOnItsThreadsInParallelAndJoinRunsWhatIsQueued) {
  JobPool pool(4);
  EXPECT_EQ(pool.size(), 4u);
  // Four jobs that each wait for the others: they only all end when four
  // threads run them at once (a poster that woke too few would hang here).
  std::atomic<int> arrived{0};
  std::mutex m;
  std::set<std::thread::id> threads;
  std::promise<void> all_ran;
  std::atomic<int> ran{0};
  for (int i = 0; i < 4; ++i)
    pool.post([&] {
      arrived.fetch_add(1);
      while (arrived.load() < 4) std::this_thread::yield();
      {
        std::lock_guard lk(m);
        threads.insert(std::this_thread::get_id());
      }
      if (ran.fetch_add(1) == 3) all_ran.set_value();
    });
  all_ran.get_future().wait();
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  // Jobs posted in bursts, from outside and from jobs, and a move-only one:
  // join() returns once every one of them has run.
  std::atomic<int> count{0};
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 20; ++i) pool.post([&] { count.fetch_add(1); });
    pool.post([&pool, &count] { pool.post([&count] { count.fetch_add(1); }); });
    auto owned = std::make_unique<int>(1);
    pool.post([&count, owned = std::move(owned)] { count.fetch_add(*owned); });
    if (round % 10 == 0) std::this_thread::sleep_for(1ms);  // lets the threads go idle
  }
  pool.join();
  EXPECT_EQ(count.load(), 50 * 22);
}

TEST(JobPool, WhatIsReleasedLaterGoesOnAPoolThreadOrAtJoin) {
  // Each object tells the thread it was dropped on.
  struct Dropped {
    std::promise<std::thread::id> where;
    std::future<std::thread::id> seen = where.get_future();
  };
  auto held = [](Dropped& d) {
    return std::shared_ptr<void>(new int(0), [&d](void* p) {
      delete static_cast<int*>(p);
      d.where.set_value(std::this_thread::get_id());
    });
  };
  enum class Then { next_job, soon, join };
  for (const Then then : {Then::next_job, Then::soon, Then::join}) {
    JobPool pool(2);
    Dropped a, b;
    pool.release_later(held(a));
    pool.release_later(held(b));
    pool.release_later(nullptr);
    // No job has run since: both are still held.
    EXPECT_EQ(a.seen.wait_for(0s), std::future_status::timeout);
    if (then == Then::next_job) pool.post([] {});
    if (then == Then::soon) pool.release_held_soon();
    if (then == Then::join) pool.join();
    const auto me = std::this_thread::get_id();
    const auto where_a = a.seen.get(), where_b = b.seen.get();
    EXPECT_EQ(where_a, where_b) << "one thread drops them together";
    if (then == Then::join)
      EXPECT_EQ(where_a, me);
    else
      EXPECT_NE(where_a, me);
  }
}

TEST(RunBlocking, ResumesEveryCallerWhenManyWaitAtOnce) {
  Runtime rt(1, 3, MainThread::own);
  auto sum = rt.block_on([]() -> Awaitable<int> {
    auto total = std::make_shared<std::atomic<int>>(0);
    std::vector<Task> tasks;
    auto ex = co_await boost::asio::this_coro::executor;
    for (int i = 0; i < 64; ++i)
      tasks.push_back(spawn_beside(ex, [](std::shared_ptr<std::atomic<int>> t, int v) -> Awaitable<void> {
        for (int k = 0; k < 10; ++k) t->fetch_add(co_await run_blocking([v] { return v; }));
      }(total, i)));
    for (auto& t : tasks) co_await t.join();
    co_return total->load();
  }());
  EXPECT_EQ(sum, 10 * (63 * 64 / 2));
}

// The eventfds of the process (what /proc/self/fd links to), each with
// whether it closes on exec.
std::vector<std::pair<int, bool>> eventfds() {
  std::vector<std::pair<int, bool>> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (ec || target.string() != "anon_inode:[eventfd]") continue;
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) out.emplace_back(fd, (flags & FD_CLOEXEC) != 0);
  }
  return out;
}

TEST(RunBlocking, AnOwnThreadRuntimesWakeUpStaysOutOfProgramsItStarts) {
  const auto before = eventfds();
  Runtime rt(1, 2, MainThread::own);
  // The hand-back path is the one in use.
  EXPECT_EQ(rt.block_on([]() -> Awaitable<int> { co_return co_await run_blocking([] { return 7; }); }()), 7);
  std::size_t added = 0;
  for (const auto& [fd, cloexec] : eventfds()) {
    if (std::find(before.begin(), before.end(), std::pair<int, bool>(fd, cloexec)) != before.end()) continue;
    ++added;
    EXPECT_TRUE(cloexec) << "eventfd " << fd << " stays open across exec";
  }
  EXPECT_GE(added, 2u);  // the inbox's and its reader's
}

TEST(BriefMutex, ExcludesWhetherTheHolderLetsGoWithinTheSpinOrLongAfter) {
  // Short holds: most waits end in the spin.
  rt::BriefMutex m;
  long counter = 0;
  {
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
      ts.emplace_back([&] {
        for (int i = 0; i < 20000; ++i) {
          std::lock_guard lk(m);
          ++counter;
        }
      });
    for (auto& t : ts) t.join();
  }
  EXPECT_EQ(counter, 4 * 20000);
  // A hold far past the spin: the waiter sleeps and still gets the lock
  // only after the holder's writes.
  std::atomic<bool> held{false};
  int value = 0;
  std::thread holder([&] {
    std::lock_guard lk(m);
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    value = 1;
  });
  while (!held) std::this_thread::yield();
  EXPECT_FALSE(m.try_lock());
  {
    std::lock_guard lk(m);
    EXPECT_EQ(value, 1);
  }
  holder.join();
  EXPECT_TRUE(m.try_lock());
  m.unlock();
}

TEST(Watch, WaitersSeeTheLatestValue) {
  Runtime rt(2);
  Watch<int> w(0);
  auto setter = spawn(rt.executor(), [](Watch<int>& w) -> Awaitable<void> {
    for (int i = 1; i <= 10; ++i) {
      w.set(i);
      co_await sleep_for(100us);
    }
  }(w));
  auto v = rt.block_on(w.wait_until([](int x) { return x >= 10; }));
  EXPECT_EQ(v, 10);
  std::uint64_t seen = w.version();
  w.set(11);
  EXPECT_EQ(rt.block_on(w.changed(seen)), 11);
  w.close();
  EXPECT_EQ(rt.block_on(w.changed(seen)), std::nullopt);
}

TEST(Watch, WaitsWithADeadlineEndInATimeoutStatus) {
  Runtime rt(2);
  Watch<int> w(0);
  std::uint64_t seen = w.version();
  auto r = rt.block_on(w.changed_until(seen, SteadyClock::now() + 5ms));
  EXPECT_EQ(r.status, RecvStatus::Timeout);
  w.set(3);
  r = rt.block_on(w.changed_until(seen, SteadyClock::now() + 5s));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, 3);
  EXPECT_EQ(seen, w.version());

  const auto five = [](int x) { return x >= 5; };
  auto p = rt.block_on(w.wait_until(five, SteadyClock::now() + 5ms));
  EXPECT_EQ(p.status, RecvStatus::Timeout);
  auto setter = spawn(rt.executor(), [](Watch<int>& w) -> Awaitable<void> {
    co_await sleep_for(2ms);
    w.set(5);
  }(w));
  p = rt.block_on(w.wait_until(five, SteadyClock::now() + 5s));
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p.value, 5);

  w.close();
  seen = w.version();
  EXPECT_EQ(rt.block_on(w.changed_until(seen, SteadyClock::now() + 5s)).status, RecvStatus::Closed);
  EXPECT_EQ(rt.block_on(w.wait_until([](int x) { return x > 100; }, SteadyClock::now() + 5s)).status,
            RecvStatus::Closed);
}

TEST(Semaphore, BoundsConcurrency) {
  Runtime rt(4);
  Semaphore sem(2);
  std::atomic<int> inside{0}, peak{0};
  std::vector<Task> ts;
  for (int i = 0; i < 8; ++i) {
    ts.push_back(spawn(rt.executor(), [](Semaphore& sem, std::atomic<int>& inside,
                                         std::atomic<int>& peak) -> Awaitable<void> {
      auto permit = co_await sem.acquire();
      int now = ++inside;
      int p = peak.load();
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      co_await sleep_for(1ms);
      --inside;
    }(sem, inside, peak)));
  }
  for (auto& t : ts) rt.block_on(t.join());
  EXPECT_LE(peak.load(), 2);
  EXPECT_EQ(sem.available(), 2u);
}

TEST(ManualClock, MovesOnlyWhenAdvanced) {
  ManualClock c;
  auto t0 = c.now();
  auto u0 = c.unix_ms();
  c.advance(1500ms);
  EXPECT_EQ(c.now() - t0, 1500ms);
  EXPECT_EQ(c.unix_ms() - u0, 1500);
}

}  // namespace
}  // namespace zorva::rt

namespace zorva::rt {
namespace {

TEST(Channel, DestroyedUnderAWaiterAbortsItsWait) {
  Runtime rt(2);
  auto ch = std::make_unique<Channel<int>>();
  OneShot<std::string> outcome;
  OneShot<bool> waiting;
  auto t = spawn(rt.executor(),
                 [](Channel<int>* ch, OneShot<bool>& waiting, OneShot<std::string>& out) -> Awaitable<void> {
                   try {
                     waiting.set(true);
                     co_await ch->recv_for(std::chrono::seconds(30));
                     out.set("returned");
                   } catch (const boost::system::system_error& e) {
                     out.set(e.code() == asio::error::operation_aborted ? "aborted" : "other");
                   }
                 }(ch.get(), waiting, outcome));
  // Let the task suspend in the channel (it goes straight on from the
  // signal to the wait), then destroy the channel under it. Destroying it
  // while the task still enters the wait would be a fault of the test.
  ASSERT_TRUE(rt.block_on(waiting.wait_for(std::chrono::seconds(30))).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ch.reset();
  auto r = rt.block_on(outcome.wait_for(std::chrono::seconds(5)));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.value, "aborted");
}

}  // namespace
}  // namespace zorva::rt

namespace zorva::rt {
namespace {

// Closes its channel when destroyed, as a session's guard does.
struct ClosesOnDestroy {
  std::shared_ptr<Channel<int>> ch;
  ~ClosesOnDestroy() {
    if (ch) ch->close();
  }
};

TEST(Channel, ClosedDuringRuntimeTeardownDoesNotDeadlock) {
  // A task waits in a channel and closes that same channel when its frame is
  // destroyed. The runtime goes away with the task suspended and with a queued
  // handler that also closes the channel: that close wakes the task, whose
  // completion can no longer be posted and is dropped, destroying the frame
  // while the channel is being closed.
  std::atomic<bool> finished{false};
  std::thread worker([&finished] {
    auto ch = std::make_shared<Channel<int>>();
    {
      Runtime rt(1);
      OneShot<bool> waiting;
      auto task = spawn(rt.executor(), [](std::shared_ptr<Channel<int>> ch, OneShot<bool>& waiting) -> Awaitable<void> {
        ClosesOnDestroy guard{ch};
        waiting.set(true);
        co_await ch->recv();
      }(ch, waiting));
      ASSERT_TRUE(rt.block_on(waiting.wait_for(std::chrono::seconds(5))).ok());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // into recv()
      rt.stop();
      task = Task();  // its cancellation stays queued: the runtime has stopped
      auto closer = std::make_shared<ClosesOnDestroy>();
      closer->ch = ch;
      asio::post(asio::make_strand(rt.executor()), [closer = std::move(closer)] {});
    }
    EXPECT_TRUE(ch->closed());
    finished = true;
  });
  for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!finished) {
    worker.detach();
    FAIL() << "runtime teardown deadlocked";
  }
  worker.join();
}

}  // namespace
}  // namespace zorva::rt

TEST(EngineThreads, LimitFromTheSettingElseTheCoresUpToEight) {
  struct Case {
    const char* value;
    unsigned cores;
    std::size_t limit;
  } cases[] = {
      {nullptr, 15, 8}, {nullptr, 4, 4}, {nullptr, 0, 1}, {"3", 15, 3},  {" 12 ", 15, 12},
      {"64", 2, 64},    {"65", 2, 2},    {"0", 4, 4},     {"x", 16, 8}, {"", 6, 6},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zorva::rt::EngineThreads::thread_limit_from(c.value, c.cores), c.limit)
        << (c.value ? c.value : "(unset)") << " with " << c.cores << " cores";
}

TEST(EngineThreads, ABorrowedEngineRunsOnItsContextsOwnThread) {
  using zorva::rt::MainThread;
  using zorva::rt::runs_on_one_thread;
  std::shared_ptr<zorva::rt::EngineThreads::Engine> kept;
  {
    zorva::rt::Runtime rt(2, 0, MainThread::own);
    EXPECT_TRUE(runs_on_one_thread(rt.context()));
    auto& engines = zorva::rt::engine_threads(rt.context());
    kept = engines.borrow(rt.context());
    EXPECT_EQ(&kept->io, &rt.context());
    auto ids = rt.block_on([](std::shared_ptr<zorva::rt::EngineThreads::Engine> e)
                               -> zorva::rt::Awaitable<std::pair<std::thread::id, std::thread::id>> {
      const auto mine = std::this_thread::get_id();
      // What spawn() starts goes to the other context, which is not one thread's.
      auto other = std::make_shared<zorva::rt::OneShot<bool>>();
      auto t = zorva::rt::spawn(co_await boost::asio::this_coro::executor,
                                [](std::shared_ptr<zorva::rt::OneShot<bool>> out) -> zorva::rt::Awaitable<void> {
                                  auto ex = co_await boost::asio::this_coro::executor;
                                  auto& io = static_cast<boost::asio::io_context&>(
                                      boost::asio::query(ex, boost::asio::execution::context));
                                  out->set(runs_on_one_thread(io));
                                }(other));
      EXPECT_EQ(co_await other->wait(), std::optional<bool>(false));
      co_await t.join();
      auto ran = std::make_shared<zorva::rt::OneShot<std::thread::id>>();
      boost::asio::post(e->io, [ran] { ran->set(std::this_thread::get_id()); });
      co_return std::make_pair(mine, (co_await ran->wait()).value());
    }(kept));
    EXPECT_EQ(ids.first, ids.second);
    EXPECT_FALSE(kept->stopped.load());
  }
  // The context's end stops it: nothing may be posted to it any more.
  EXPECT_TRUE(kept->stopped.load());

  zorva::rt::Runtime shared(2);
  EXPECT_FALSE(runs_on_one_thread(shared.context()));
  boost::asio::io_context plain(1);
  EXPECT_FALSE(runs_on_one_thread(plain));
}

TEST(EngineThreads, EachEngineIsOneThreadAndTheyEndWithTheirContext) {
  std::thread::id first, second;
  {
    zorva::rt::Runtime rt(2);
    auto& engines = zorva::rt::engine_threads(rt.context());
    auto a = engines.acquire();
    auto b = engines.acquire();  // a has a user: a second engine
    EXPECT_NE(a.get(), b.get());
    std::promise<std::thread::id> pa, pb;
    boost::asio::post(a->io, [&] { pa.set_value(std::this_thread::get_id()); });
    boost::asio::post(b->io, [&] { pb.set_value(std::this_thread::get_id()); });
    first = pa.get_future().get();
    second = pb.get_future().get();
    --a->users;
    --b->users;
  }
  EXPECT_NE(first, second);
}

TEST(HeapSettings, SetWhatTheEnvironmentLeavesUnset) {
  using zorva::rt::HeapSettings;
  using zorva::rt::kHeapArenas;
  using zorva::rt::kHeapMmapThreshold;
  using zorva::rt::kHeapTrimThreshold;
  const HeapSettings all{kHeapArenas, kHeapMmapThreshold, kHeapTrimThreshold};
  struct Case {
    const char* arena_max;
    const char* mmap_threshold;
    const char* trim_threshold;
    const char* tunables;
    HeapSettings want;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, all},
      {"8", nullptr, nullptr, nullptr, {0, kHeapMmapThreshold, kHeapTrimThreshold}},
      {nullptr, "65536", nullptr, nullptr, {kHeapArenas, 0, kHeapTrimThreshold}},
      {nullptr, nullptr, "1048576", nullptr, {kHeapArenas, kHeapMmapThreshold, 0}},
      {"", "", "", nullptr, {}},
      {nullptr, nullptr, nullptr, "glibc.malloc.arena_max=2", {0, kHeapMmapThreshold, kHeapTrimThreshold}},
      {nullptr, nullptr, nullptr, "glibc.malloc.tcache_count=0:glibc.malloc.trim_threshold=0",
       {kHeapArenas, kHeapMmapThreshold, 0}},
      {nullptr, nullptr, nullptr, "glibc.malloc.mmap_threshold=262144:glibc.malloc.arena_max=1",
       {0, 0, kHeapTrimThreshold}},
      // Names are matched whole, not as prefixes or values.
      {nullptr, nullptr, nullptr, "glibc.malloc.arena_test=2:x=glibc.malloc.arena_max", all},
      {nullptr, nullptr, nullptr, "", all},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zorva::rt::heap_settings(c.arena_max, c.mmap_threshold, c.trim_threshold, c.tunables), c.want)
        << (c.arena_max ? c.arena_max : "-") << " " << (c.mmap_threshold ? c.mmap_threshold : "-") << " "
        << (c.trim_threshold ? c.trim_threshold : "-") << " " << (c.tunables ? c.tunables : "-");
  }
  // A program that asks for the arenas only (the hub) leaves the
  // thresholds to the allocator, and the arenas to the environment's.
  const HeapSettings arenas_only{.arenas = 4};
  EXPECT_EQ(zorva::rt::heap_settings(nullptr, nullptr, nullptr, nullptr, arenas_only), arenas_only);
  EXPECT_EQ(zorva::rt::heap_settings("8", nullptr, nullptr, nullptr, arenas_only), HeapSettings{});
  EXPECT_EQ(zorva::rt::heap_settings(nullptr, nullptr, nullptr, "glibc.malloc.arena_max=2", arenas_only), HeapSettings{});
}

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
#if !defined(__has_feature)
#define ZORVA_TEST_GLIBC_HEAP 1
#elif !__has_feature(address_sanitizer)
#define ZORVA_TEST_GLIBC_HEAP 1
#endif
#endif

#if defined(ZORVA_TEST_GLIBC_HEAP)
#include <malloc.h>

#include <cstdlib>

// Left to itself, glibc moves its mmap threshold up to the largest mapped
// block freed; a buffer of that size is then taken from an arena and kept
// there once freed. Held, a large buffer stays mapped on its own.
TEST(HeapSettings, ALargeBufferStaysMappedAfterALargerOneWasFreed) {
  if (zorva::rt::heap_settings(std::getenv("MALLOC_ARENA_MAX"), std::getenv("MALLOC_MMAP_THRESHOLD_"),
                               std::getenv("MALLOC_TRIM_THRESHOLD_"), std::getenv("GLIBC_TUNABLES"))
          .mmap_threshold == 0)
    GTEST_SKIP() << "the environment sets the mmap threshold";
  zorva::rt::apply_heap_settings();
  void* big = std::malloc(2u << 20);
  ASSERT_NE(big, nullptr);
  static_cast<volatile char*>(big)[0] = 1;
  std::free(big);
  const std::size_t mapped_before = mallinfo2().hblks;
  void* buf = std::malloc(256u << 10);
  ASSERT_NE(buf, nullptr);
  static_cast<volatile char*>(buf)[0] = 1;
  EXPECT_EQ(mallinfo2().hblks, mapped_before + 1);
  std::free(buf);
  EXPECT_EQ(mallinfo2().hblks, mapped_before);
}
#endif
