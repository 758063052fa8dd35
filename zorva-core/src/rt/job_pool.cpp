#include <zorva/core/rt/job_pool.hpp>

#include "rt/thread_pools.hpp"

#include <algorithm>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zorva::rt {

void JobPool::Sleeper::release(Wake why) {
  word.store(static_cast<std::uint32_t>(why), std::memory_order_release);
  ::syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

JobPool::Wake JobPool::Sleeper::acquire() {
  std::uint32_t seen;
  while ((seen = word.exchange(0, std::memory_order_acquire)) == 0)
    ::syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
  return static_cast<Wake>(seen);
}

JobPool::JobPool(unsigned threads) {
  threads = std::max(1u, threads);
  sleepers_.reserve(threads);
  idle_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) sleepers_.push_back(std::make_unique<Sleeper>());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this, i] { work(i); });
}

JobPool::~JobPool() { join(); }

void JobPool::push(std::unique_ptr<ErasedJob> job) {
  Sleeper* wake = nullptr;
  {
    std::lock_guard lk(m_);
    queue_.push_back(std::move(job));
    if (wake_for_job(queue_.size(), waking_, idle_.size())) {
      wake = sleepers_[idle_.back()].get();
      idle_.pop_back();
      ++waking_;
    }
  }
  if (wake) wake->release(Wake::job);
}

JobPool*& detail::thread_job_pool() {
  thread_local JobPool* pool = nullptr;
  return pool;
}

void JobPool::work(std::size_t self) {
  // A job that queues another one queues it here.
  detail::thread_job_pool() = this;
  std::unique_lock lk(m_);
  for (;;) {
    if (!queue_.empty()) {
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      job->run();
      job.reset();  // what the job holds goes before the lock is taken again
      drop_held();
      lk.lock();
      continue;
    }
    if (stopping_) return;
    idle_.push_back(self);
    lk.unlock();
    // Woken by join, the thread ends without the lock: every idle thread is
    // woken at once then, and taking the lock in turn would make them end
    // one after another, each waiting for a CPU on a loaded machine. What
    // is still queued, or queued later by running jobs, the threads that
    // run those jobs take before they end.
    if (sleepers_[self]->acquire() == Wake::end) return;
    lk.lock();
    --waking_;
  }
}

void JobPool::release_later(std::shared_ptr<void> held) {
  if (!held) return;
  std::lock_guard lk(held_m_);
  held_.push_back(std::move(held));
  has_held_.store(true, std::memory_order_release);
}

void JobPool::release_held_soon() {
  if (has_held_.load(std::memory_order_acquire)) post([] {});
}

void JobPool::drop_held() {
  if (!has_held_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard lk(held_m_);
    if (is_dropping_) return;  // the thread that is dropping takes these next time
    is_dropping_ = true;
    held_.swap(dropping_);
    has_held_.store(false, std::memory_order_relaxed);
  }
  dropping_.clear();  // outside the lock: a file's close may take a while
  std::lock_guard lk(held_m_);
  is_dropping_ = false;
}

void JobPool::join() {
  std::vector<Sleeper*> wake;
  {
    std::lock_guard lk(m_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
    for (auto i : idle_) wake.push_back(sleepers_[i].get());
    idle_.clear();
  }
  for (auto* s : wake) s->release(Wake::end);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
  std::vector<std::shared_ptr<void>> left;
  {
    std::lock_guard lk(held_m_);
    left.swap(held_);
    has_held_.store(false, std::memory_order_relaxed);
  }
  left.clear();  // outside the lock, as drop_held does
}

}  // namespace zorva::rt
