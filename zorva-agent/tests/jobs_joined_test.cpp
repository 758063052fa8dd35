// Jobs that share the pool's wake-ups: when a queued job needs a pool job of
// its own, and that every job queued runs once and resumes its caller, with
// its value or its exception, on an own-thread runtime (the hand-back inbox)
// and on a shared one.
#include <zorva/agent/jobs_joined.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace zorva::agent {
namespace {

TEST(JobsJoined, APoolJobIsAddedOnlyOnceTheQueueOutgrowsTheOnesTakingIt) {
  struct Case {
    std::size_t queued, running, per_job;
    bool post;
  } cases[] = {
      {1, 0, 4, true},    // nothing takes the queue: the first job wakes one
      {2, 1, 4, false},   // one takes it, the queue is short
      {4, 1, 4, false},   // at the limit of one
      {5, 1, 4, true},    // the one falls behind: a second
      {8, 2, 4, false},   // two take it
      {9, 2, 4, true},
      {1, 0, 0, true},    // no joining: every job its own pool job
      {3, 2, 0, true},
      {1, 1, 4, false},   // the one running finds it before going idle
  };
  for (const auto& c : cases)
    EXPECT_EQ(needs_pool_job(c.queued, c.running, c.per_job), c.post)
        << c.queued << " queued, " << c.running << " running, " << c.per_job << " per job";
}

TEST(JobsJoined, OnlyEndsBehindOfFilesHeldInMemoryJoinTheSessionsQueue) {
  struct Case {
    bool behind, in_memory, has_queue, joins;
  } cases[] = {
      {true, true, true, true},
      {true, false, true, false},   // a disk: each sync in a pool job of its own
      {false, true, true, false},   // an end the session waits for
      {true, true, false, false},   // no queue (a caller other than the session)
      {false, false, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(end_joins_queue(c.behind, c.in_memory, c.has_queue), c.joins)
        << "behind " << c.behind << " in memory " << c.in_memory << " queue " << c.has_queue;
}

// 64 callers at once, each awaiting 10 jobs through one queue: every job
// runs once and every caller gets its own values back.
rt::Awaitable<int> sum_of_many_callers(std::size_t per_job) {
  auto jobs = std::make_shared<JobsJoined>(per_job);
  auto total = std::make_shared<std::atomic<int>>(0);
  auto runs = std::make_shared<std::atomic<int>>(0);
  std::vector<rt::Task> tasks;
  auto ex = co_await rt::asio::this_coro::executor;
  for (int i = 0; i < 64; ++i)
    tasks.push_back(rt::spawn_beside(ex, [](std::shared_ptr<JobsJoined> q, std::shared_ptr<std::atomic<int>> t,
                                            std::shared_ptr<std::atomic<int>> n, int v) -> rt::Awaitable<void> {
      for (int k = 0; k < 10; ++k) {
        // Bound to a name: a temporary with a capture to destroy inside
        // co_await is destroyed twice by g++ 12.
        auto job = [v, n] {
          n->fetch_add(1);
          return v;
        };
        t->fetch_add(co_await run_joined(*q, std::move(job)));
      }
    }(jobs, total, runs, i)));
  for (auto& t : tasks) co_await t.join();
  EXPECT_EQ(runs->load(), 640) << per_job << " per job";
  co_return total->load();
}

TEST(JobsJoined, EveryJobRunsOnceAndResumesItsCallerOnAnOwnThreadRuntime) {
  rt::Runtime runtime(1, 3, rt::MainThread::own);
  for (std::size_t per_job : {std::size_t{0}, std::size_t{4}, std::size_t{1000}})
    EXPECT_EQ(runtime.block_on(sum_of_many_callers(per_job)), 10 * (63 * 64 / 2)) << per_job << " per job";
}

TEST(JobsJoined, EveryJobRunsOnceAndResumesItsCallerOnASharedRuntime) {
  rt::Runtime runtime(2, 3);
  for (std::size_t per_job : {std::size_t{0}, std::size_t{4}, std::size_t{1000}})
    EXPECT_EQ(runtime.block_on(sum_of_many_callers(per_job)), 10 * (63 * 64 / 2)) << per_job << " per job";
}

TEST(JobsJoined, AJobsExceptionReachesItsCallerAndTheQueueGoesOn) {
  rt::Runtime runtime(1, 2, rt::MainThread::own);
  auto jobs = std::make_shared<JobsJoined>();
  const int after = runtime.block_on([](std::shared_ptr<JobsJoined> q) -> rt::Awaitable<int> {
    bool thrown = false;
    try {
      (void)co_await run_joined(*q, []() -> int { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      thrown = std::string(e.what()) == "disk gone";
    }
    EXPECT_TRUE(thrown);
    co_await run_joined(*q, [] {});
    co_return co_await run_joined(*q, [] { return 5; });
  }(jobs));
  EXPECT_EQ(after, 5);
}

}  // namespace
}  // namespace zorva::agent
