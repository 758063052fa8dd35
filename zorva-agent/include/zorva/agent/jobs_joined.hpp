// Blocking jobs of one poster that share the wake-ups of the job pool's
// threads (see JobsJoined).
#pragma once

#include <zorva/core/rt.hpp>

#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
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
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot out{};
  std::exception_ptr error;
  co_await rt::asio::async_initiate<const rt::asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto run = [&] {
          try {
            if constexpr (std::is_void_v<R>) {
              f();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            error = std::current_exception();
          }
        };
        // As in run_blocking: the pool thread keeps only the context's plain
        // executor (the caller and its runtime may be gone once the
        // completion is queued) and hands the completion back through the
        // context's inbox when it has one.
        if (rt::asio::io_context* io = rt::detail::io_context_of(rt::asio::get_associated_executor(handler))) {
          auto work = rt::asio::make_work_guard(*io);
          jobs.post(rt::erased_job([run, h = std::move(handler), work = std::move(work),
                                    inbox = rt::detail::hand_back_inbox(*io)]() mutable {
            run();
            auto ex = work.get_executor();
            work.reset();
            auto resume = [h = std::move(h)]() mutable { rt::asio::dispatch(std::move(h)); };
            if (inbox) {
              rt::detail::hand_back(*inbox, rt::erased_job(std::move(resume)));
              return;
            }
            rt::asio::post(ex, std::move(resume));
          }));
          return;
        }
        auto work = rt::asio::make_work_guard(rt::asio::get_associated_executor(handler));
        jobs.post(rt::erased_job([run, h = std::move(handler), work = std::move(work)]() mutable {
          run();
          auto ex = work.get_executor();
          work.reset();
          rt::asio::post(ex, std::move(h));
        }));
      },
      rt::asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

}  // namespace zorva::agent
