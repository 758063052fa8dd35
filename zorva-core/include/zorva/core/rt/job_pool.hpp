// The threads that run the runtime's blocking jobs (file syncs, opens, hashing
// reads) beside its I/O threads.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include <zorva/core/rt/brief_mutex.hpp>

namespace zorva::rt {

// A queued callable of any type (a move-only one is fine).
struct ErasedJob {
  virtual ~ErasedJob() = default;
  virtual void run() = 0;
};
template <class F>
struct ErasedFn final : ErasedJob {
  explicit ErasedFn(F&& g) : f(std::move(g)) {}
  void run() override { f(); }
  F f;
};
template <class F>
std::unique_ptr<ErasedJob> erased_job(F f) {
  return std::make_unique<ErasedFn<F>>(std::move(f));
}

// Whether a job queued now needs an idle thread woken for it: only when
// more jobs wait than threads already woken are on their way to take them
// (a woken thread takes the next job whichever job woke it).
constexpr bool wake_for_job(std::size_t queued, std::size_t waking, std::size_t idle) {
  return idle > 0 && queued > waking;
}

// A fixed set of threads taking jobs from one queue, oldest first. Posting
// never waits on those threads: an idle thread sleeps on a semaphore of its
// own that the poster releases after the queue's lock (a condition variable
// signal may wait for a woken thread that has no CPU yet, which on a loaded
// machine stalls the poster, mostly a session's one thread, for a time
// slice). The thread that went idle last is woken first.
class JobPool {
 public:
  explicit JobPool(unsigned threads);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // Queues `f` (a move-only callable is fine). A job must not throw.
  template <class F>
  void post(F f) {
    push(erased_job(std::move(f)));
  }

  // Keeps `held` until a pool thread has run its next job, which drops it
  // there (join drops what is left). For an object a job made whose last
  // owner is an I/O thread: glibc frees a block under the lock of the arena
  // of the thread that made it, and an I/O thread that waits for that lock
  // sleeps. Wakes no thread; any thread may call it.
  void release_later(std::shared_ptr<void> held);
  // Queues a job that does nothing when anything waits to be dropped, so
  // that it goes without waiting for the next job (the end of a session).
  void release_held_soon();

  // Runs every job queued (also those they queue), then ends the threads.
  void join();
  std::size_t size() const { return threads_.size(); }

 private:
  // Why an idle thread is woken: a job is queued for it, or the pool ends.
  enum class Wake : std::uint32_t { job = 1, end = 2 };
  // One thread's wake-up: a word it sleeps on (a futex of its own, so that
  // a release wakes that thread and no other).
  struct Sleeper {
    std::atomic<std::uint32_t> word{0};
    void release(Wake why);
    Wake acquire();
  };

  void push(std::unique_ptr<ErasedJob> job);
  void work(std::size_t self);
  void drop_held();

  std::mutex m_;
  std::deque<std::unique_ptr<ErasedJob>> queue_;
  std::vector<std::size_t> idle_;  // the last one went idle last
  std::size_t waking_ = 0;         // released, not yet back under the lock
  bool stopping_ = false;
  std::vector<std::unique_ptr<Sleeper>> sleepers_;
  std::vector<std::thread> threads_;
  // What release_later keeps. The thread that drops it swaps in `dropping_`
  // (both keep their room, so that dropping allocates nothing).
  BriefMutex held_m_;
  std::vector<std::shared_ptr<void>> held_;
  std::vector<std::shared_ptr<void>> dropping_;
  bool is_dropping_ = false;
  std::atomic<bool> has_held_{false};
};

// The job pool of the calling thread's Runtime (its I/O and pool threads),
// else the one of the most recent Runtime, else a default pool.
JobPool& job_pool();

}  // namespace zorva::rt
