/*
 * Runs the numbered pieces of a job on a fixed set of threads plus the caller. parallel_for queues
 * a shared Job and drains it too; workers take the front job and claim pieces through the same
 * atomic counter, so no piece runs twice. The caller returns once the done count reaches n,
 * because the job holds `fn` by bare pointer.
 */
#include "integrity/worker_pool.hpp"

#include <algorithm>
#include <atomic>

namespace zorva::core {

struct WorkerPool::Job {
  const std::function<void(std::size_t)>* fn;
  std::size_t n;
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::mutex mutex;
  std::condition_variable finished;
};

WorkerPool& WorkerPool::shared() {
  // hardware_concurrency() may return 0; max then gives a pool without workers, and parallel_for
  // runs every piece on the caller.
  static WorkerPool pool(std::max(1u, std::thread::hardware_concurrency()) - 1);
  return pool;
}

WorkerPool::WorkerPool(unsigned workers) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lk(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

// Takes pieces of `job` until none is left.
void WorkerPool::drain(Job& job) {
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.n) return;
    (*job.fn)(i);
    // The last piece to finish wakes the caller. Taking job.mutex first keeps the notice from
    // falling between the caller's test of `done` and its sleep.
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.n) {
      std::lock_guard lk(job.mutex);
      job.finished.notify_all();
    }
  }
}

void WorkerPool::work() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lk(mutex_);
      wake_.wait(lk, [&] { return stop_ || !jobs_.empty(); });
      if (stop_) return;
      job = jobs_.front();
      // Every piece is handed out: later arrivals move on to the next job.
      if (job->next.load(std::memory_order_relaxed) + 1 >= job->n) jobs_.pop_front();
    }
    drain(*job);
    std::lock_guard lk(mutex_);
    auto it = std::find(jobs_.begin(), jobs_.end(), job);
    if (it != jobs_.end()) jobs_.erase(it);
  }
}

void WorkerPool::parallel_for(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  auto job = std::make_shared<Job>();
  job->fn = &fn;
  job->n = n;
  if (n > 1 && !threads_.empty()) {
    {
      std::lock_guard lk(mutex_);
      jobs_.push_back(job);
    }
    // The caller takes one of two pieces itself, so one worker is enough.
    if (n == 2)
      wake_.notify_one();
    else
      wake_.notify_all();
  }
  drain(*job);
  {
    std::unique_lock lk(job->mutex);
    job->finished.wait(lk, [&] { return job->done.load(std::memory_order_acquire) == n; });
  }
  std::lock_guard lk(mutex_);
  auto it = std::find(jobs_.begin(), jobs_.end(), job);
  if (it != jobs_.end()) jobs_.erase(it);
}

}  // namespace zorva::core
