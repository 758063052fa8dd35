// Blocking jobs of one poster that share the wake-ups of the job pool's
// threads (see JobsJoined).
#pragma once

#include <zorva/core/rt.hpp>

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

namespace zorva::agent {

// Whether a job queued now, with `queued` jobs in the queue (this one
// included) and `running` pool jobs taking them (posted and not yet found
// the queue empty), needs one more pool job: only when the queue is longer
// than `per_job` for each of them. A pool job takes the queue's jobs one
// after another; a second one is woken only once the first falls behind
// (preempted on a loaded machine, say), so that short jobs mostly cost no
// wake-up of a thread of their own.
constexpr bool needs_pool_job(std::size_t queued, std::size_t running, std::size_t per_job) {
  return queued > running * per_job;
}

// Short blocking jobs whose poster is a busy thread (a session's one
// thread): each wake-up of a pool thread it makes may cost it its CPU on a
// loaded machine (the woken thread takes it). The jobs queue up here and
// run on the pool jobs of the queue (see needs_pool_job).
class JobsJoined : public std::enable_shared_from_this<JobsJoined> {
 public:
  explicit JobsJoined(std::size_t per_job = 4) : per_job_(per_job) {}

  // Queues `job` (it must not throw).
  void post(std::unique_ptr<rt::ErasedJob> job) {
    {
      std::lock_guard lk(m_);
      queue_.push_back(std::move(job));
      if (!needs_pool_job(queue_.size(), running_, per_job_)) return;
      ++running_;
    }
    rt::job_pool().post([self = shared_from_this()] { self->drain(); });
  }

 private:
  // Takes the queue, oldest first, until it finds it empty.
  void drain() {
    for (;;) {
      std::unique_ptr<rt::ErasedJob> job;
      {
        std::lock_guard lk(m_);
        if (queue_.empty()) {
          --running_;
          return;
        }
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job->run();
    }
  }

  const std::size_t per_job_;
  std::mutex m_;
  std::deque<std::unique_ptr<rt::ErasedJob>> queue_;
  std::size_t running_ = 0;  // pool jobs posted that have not found the queue empty
};

// Runs `f` through `jobs` and resumes the caller on its own executor with
// f's result (or exception), as rt::run_blocking does for a job of its own.
template <class F>
rt::Awaitable<std::invoke_result_t<F>> run_joined(JobsJoined& jobs, F f) {
  return rt::run_blocking_via([&jobs](auto job) { jobs.post(rt::erased_job(std::move(job))); }, std::move(f));
}

}  // namespace zorva::agent
