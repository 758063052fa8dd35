// Runtime primitives shared by every subsystem: the runtime (I/O threads and a
// blocking pool), tasks that cancel when their handle is dropped, channels,
// one-shot values, watch values, semaphores, sleeping and an injectable clock.
//
// Threading contract: every coroutine started with `spawn` runs on a strand of
// its own, so a task never runs on two threads at once; the primitives below
// may be used from any thread and from any number of tasks.
#pragma once

#include <zorva/core/rt/job_pool.hpp>
#include <zorva/core/rt/wait_list.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/as_tuple.hpp>

#include <future>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace zorva::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <class T = void>
using Awaitable = asio::awaitable<T>;
using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

// ---------------------------------------------------------------- clock

// Time source of the pure protocol cores; shells pass `now` from it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
  // Wall-clock time in milliseconds since the Unix epoch.
  virtual std::int64_t unix_ms() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override { return SteadyClock::now(); }
  std::int64_t unix_ms() const override;
  static SystemClock& instance();
};

// A clock that moves only when told to (tests of pure cores).
class ManualClock final : public Clock {
 public:
  explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1),
                       std::int64_t unix_ms = 1'700'000'000'000)
      : now_(start), unix_ms_(unix_ms) {}
  TimePoint now() const override {
    std::lock_guard lk(m_);
    return now_;
  }
  std::int64_t unix_ms() const override {
    std::lock_guard lk(m_);
    return unix_ms_;
  }
  void advance(Duration d) {
    std::lock_guard lk(m_);
    now_ += d;
    unix_ms_ += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }

 private:
  mutable std::mutex m_;
  TimePoint now_;
  std::int64_t unix_ms_;
};

// ---------------------------------------------------------------- runtime

// I/O threads plus the blocking pool; the destructor stops everything and
// joins the threads. By default one io_context is run by all `threads`
// threads: what block_on runs, and every connection it accepts, may run on
// any of them (a server's many clients spread over the cores).
//
// With MainThread::own, context() (and executor()) has a thread of its own
// instead: what block_on runs and what is spawned beside it stay on that
// thread and wake no other, and a second context run by the `threads`
// threads takes every task that spawn() starts, so that parallel work still
// spreads over the cores. This suits one program doing one transfer, whose
// session hands many small steps back and forth.
enum class MainThread { shared, own };

class Runtime {
 public:
  // `blocking_threads` sizes the job pool (run_blocking) and, unless
  // `pool_threads` is given, blocking_pool() as well.
  explicit Runtime(unsigned threads = 0, unsigned blocking_threads = 0, MainThread main = MainThread::shared,
                   unsigned pool_threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context();
  Executor executor() { return context().get_executor(); }
  asio::thread_pool& blocking_pool() { return *pool_; }
  JobPool& jobs() { return *jobs_; }

  // Runs `main` on the runtime and waits for it; returns its value or
  // rethrows its exception.
  template <class T>
  T block_on(Awaitable<T> main) {
    std::promise<T> p;
    auto f = p.get_future();
    asio::co_spawn(asio::make_strand(context()), std::move(main),
                   [&p](std::exception_ptr e, auto... v) {
                     // On T, not on the pack: clang checks a branch whose
                     // condition depends only on the pack against T.
                     if (e)
                       p.set_exception(e);
                     else if constexpr (std::is_void_v<T>)
                       p.set_value();
                     else
                       p.set_value(std::move(v)...);
                   });
    return f.get();
  }

  // Stops the I/O threads (pending work is dropped).
  void stop();

 private:
  struct OwnedContext;
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<OwnedContext>> contexts_;
  std::vector<WorkGuard> work_;
  std::unique_ptr<asio::thread_pool> pool_;
  std::unique_ptr<JobPool> jobs_;
  std::vector<std::thread> threads_;
};

// The blocking pool of the calling I/O thread's Runtime, else the one of the
// most recent Runtime, else a default pool.
asio::thread_pool& blocking_pool();

namespace detail {
// The io_context under a coroutine's executor (plain or a strand), or null.
template <class Ex>
asio::io_context* io_context_of(const Ex& ex) {
  if constexpr (std::is_same_v<Ex, asio::any_io_executor>) {
    using Plain = asio::io_context::executor_type;
    if (const auto* s = ex.template target<asio::strand<Plain>>()) return &s->get_inner_executor().context();
    if (const auto* p = ex.template target<Plain>()) return &p->context();
  }
  return nullptr;
}

// Where pool threads hand completions to a runtime's context that has a
// thread of its own, through a wake-up that takes none of the context's
// locks (see Runtime); null for any other context.
struct HandBackInbox;
std::shared_ptr<HandBackInbox> hand_back_inbox(asio::io_context& io);
void hand_back(HandBackInbox& inbox, std::unique_ptr<ErasedJob> job);
}  // namespace detail

// Runs `f` as a job handed to `post` (called once with a move-only
// callable that a pool thread must run) and resumes the caller on its own
// executor with f's result (or exception). The blocking work is not
// cancellable.
template <class Post, class F>
Awaitable<std::invoke_result_t<F>> run_blocking_via(Post post, F f) {
  using R = std::invoke_result_t<F>;
  using Slot = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  Slot out{};
  std::exception_ptr error;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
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
        // Once the completion is queued the caller may finish and its
        // runtime go away at once, so the pool thread must not then drop a
        // copy of the caller's executor: a strand's last copy touches the
        // strand service of its io_context. On an io_context the pool keeps
        // only the context's plain executor and hops onto the caller's own
        // executor from there.
        if (asio::io_context* io = detail::io_context_of(asio::get_associated_executor(handler))) {
          auto work = asio::make_work_guard(*io);
          post([run, h = std::move(handler), work = std::move(work),
                inbox = detail::hand_back_inbox(*io)]() mutable {
            run();
            auto ex = work.get_executor();
            work.reset();
            auto resume = [h = std::move(h)]() mutable { asio::dispatch(std::move(h)); };
            if (inbox) {
              detail::hand_back(*inbox, erased_job(std::move(resume)));
              return;
            }
            asio::post(ex, std::move(resume));
          });
          return;
        }
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        post([run, h = std::move(handler), work = std::move(work)]() mutable {
          run();
          auto ex = work.get_executor();
          work.reset();
          asio::post(ex, std::move(h));
        });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*out);
}

// Runs `f` on the job pool of the caller's runtime (run_blocking_via).
template <class F>
Awaitable<std::invoke_result_t<F>> run_blocking(F f) {
  return run_blocking_via([](auto job) { job_pool().post(std::move(job)); }, std::move(f));
}

// Suspends the calling coroutine for `d` (cancellable).
Awaitable<void> sleep_for(Duration d);
Awaitable<void> sleep_until(TimePoint t);

// ---------------------------------------------------------------- tasks

namespace detail {
struct TaskState;
}

// Handle of a spawned task. Dropping the handle (or calling cancel) requests
// terminal cancellation: the task's pending operation completes with
// operation_aborted and the coroutine unwinds. detach() lets it run on.
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& o) noexcept {
    if (this != &o) {
      cancel();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Task() { cancel(); }

  void cancel();
  void detach() { st_.reset(); }
  bool valid() const { return st_ != nullptr; }
  bool done() const;
  // Waits until the task has ended (normally, by an exception or cancelled).
  Awaitable<void> join();
  // As join(), giving up at `deadline`: true when the task has ended. A time-out
  // is a value, not an exception (cancelling the caller still throws).
  Awaitable<bool> join_until(TimePoint deadline);
  // The exception the task ended with, if any (after done()).
  std::exception_ptr exception() const;

 private:
  std::shared_ptr<detail::TaskState> st_;
};

// Starts `aw` on a new strand of `ex` (strands are unwrapped first, so tasks
// spawned from a task run in parallel with it); on a context of a Runtime,
// the strand is of the runtime's shared context. Called from a runtime thread,
// the task may begin running inline before spawn returns: never hold a lock
// the new task takes while spawning it.
Task spawn(Executor ex, Awaitable<void> aw);

// Spawns on the executor of the calling coroutine.
Awaitable<Task> spawn_here(Awaitable<void> aw);

// Completion token for awaiting a coroutine co_spawn'ed on another executor
// (a strand that owns some state) without forwarding the caller's
// cancellation into it: Boost 1.81's co_spawn forwards a cancellation through
// a raw pointer to state that is freed when the operation completes, so a
// cancellation racing a completion reads freed memory. The spawned operation
// must end by itself; a cancelled caller stops at its next wait.
inline auto without_cancellation() {
  return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
}

// ---------------------------------------------------------------- channel

enum class RecvStatus { Ok, Closed, Timeout };

template <class T>
struct Recv {
  RecvStatus status = RecvStatus::Closed;
  std::optional<T> value;
  bool ok() const { return status == RecvStatus::Ok; }
};

// Multi-producer, multi-consumer FIFO. capacity 0 means unbounded. After
// close(), sends fail and receivers drain what is queued, then see Closed.
// Waiting for a value with a deadline or under cancellation never loses one.
// Lifetime: every task that waits on the channel must keep it alive (hold a
// shared_ptr) until its operation has completed; a channel destroyed under a
// waiter aborts that wait with operation_aborted.
template <class T>
class Channel {
 public:
  static constexpr std::size_t kUnbounded = 0;
  explicit Channel(std::size_t capacity = kUnbounded) : cap_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues `v` without waiting; false when closed or full.
  bool try_send(T v) {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    if (closed_ || full()) return false;
    q_.push_back(std::move(v));
    readers_.notify_all(woken);
    return true;
  }

  // Queues `v`, waiting for room when bounded; false when closed.
  Awaitable<bool> send(T v) {
    for (;;) {
      {
        detail::WaitList::Woken woken;
        std::lock_guard lk(m_);
        if (closed_) co_return false;
        if (!full()) {
          q_.push_back(std::move(v));
          readers_.notify_all(woken);
          co_return true;
        }
      }
      co_await writers_.async_wait(
          m_, [this] { return closed_ || !full(); }, std::nullopt, asio::use_awaitable);
    }
  }

  std::optional<T> try_recv() {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    return take(woken);
  }

  // Next value, or nullopt once closed and drained.
  Awaitable<std::optional<T>> recv() {
    auto r = co_await recv_impl(std::nullopt);
    co_return std::move(r.value);
  }

  Awaitable<Recv<T>> recv_until(TimePoint deadline) { return recv_impl(deadline); }
  Awaitable<Recv<T>> recv_for(Duration d) { return recv_impl(SteadyClock::now() + d); }

  void close() {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    closed_ = true;
    readers_.notify_all(woken);
    writers_.notify_all(woken);
  }

  bool closed() const {
    std::lock_guard lk(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(m_);
    return q_.size();
  }

 private:
  bool full() const { return cap_ != kUnbounded && q_.size() >= cap_; }

  std::optional<T> take(detail::WaitList::Woken& woken) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    if (cap_ != kUnbounded) writers_.notify_all(woken);
    return v;
  }

  Awaitable<Recv<T>> recv_impl(std::optional<TimePoint> deadline) {
    for (;;) {
      {
        detail::WaitList::Woken woken;
        std::lock_guard lk(m_);
        if (auto v = take(woken)) co_return Recv<T>{RecvStatus::Ok, std::move(v)};
        if (closed_) co_return Recv<T>{RecvStatus::Closed, std::nullopt};
      }
      auto [ec] = co_await readers_.async_wait(
          m_, [this] { return closed_ || !q_.empty(); }, deadline,
          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::timed_out) {
        // A value may have arrived at the deadline: prefer it.
        detail::WaitList::Woken woken;
        std::lock_guard lk(m_);
        if (auto v = take(woken)) co_return Recv<T>{RecvStatus::Ok, std::move(v)};
        co_return Recv<T>{closed_ ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
      }
      if (ec) throw boost::system::system_error(ec);
    }
  }

  mutable std::mutex m_;
  std::deque<T> q_;
  std::size_t cap_;
  bool closed_ = false;
  detail::WaitList readers_;
  detail::WaitList writers_;
};

// ---------------------------------------------------------------- one-shot

// A value set once and awaited by any number of waiters.
template <class T>
class OneShot {
 public:
  // False when already set or closed.
  bool set(T v) {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    if (value_ || closed_) return false;
    value_.emplace(std::move(v));
    waiters_.notify_all(woken);
    return true;
  }
  // Ends the wait of every waiter without a value.
  void close() {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    closed_ = true;
    waiters_.notify_all(woken);
  }
  std::optional<T> peek() const {
    std::lock_guard lk(m_);
    return value_;
  }
  // The value (a copy), or nullopt when closed without one.
  Awaitable<std::optional<T>> wait() {
    auto r = co_await wait_impl(std::nullopt);
    co_return std::move(r.value);
  }
  Awaitable<Recv<T>> wait_for(Duration d) { return wait_impl(SteadyClock::now() + d); }

 private:
  Awaitable<Recv<T>> wait_impl(std::optional<TimePoint> deadline) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (value_) co_return Recv<T>{RecvStatus::Ok, value_};
        if (closed_) co_return Recv<T>{RecvStatus::Closed, std::nullopt};
      }
      auto [ec] = co_await waiters_.async_wait(
          m_, [this] { return value_.has_value() || closed_; }, deadline,
          asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::timed_out) {
        std::lock_guard lk(m_);
        if (value_) co_return Recv<T>{RecvStatus::Ok, value_};
        co_return Recv<T>{RecvStatus::Timeout, std::nullopt};
      }
      if (ec) throw boost::system::system_error(ec);
    }
  }

  mutable std::mutex m_;
  std::optional<T> value_;
  bool closed_ = false;
  detail::WaitList waiters_;
};

// ---------------------------------------------------------------- watch

// The latest value of something, with a version that grows on every set;
// waiters learn of changes (intermediate values may be skipped).
template <class T>
class Watch {
 public:
  explicit Watch(T initial = T{}) : value_(std::move(initial)) {}

  void set(T v) {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    value_ = std::move(v);
    ++version_;
    waiters_.notify_all(woken);
  }
  // Changes the value in place under the lock.
  template <class F>
  void modify(F f) {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    f(value_);
    ++version_;
    waiters_.notify_all(woken);
  }
  T get() const {
    std::lock_guard lk(m_);
    return value_;
  }
  std::uint64_t version() const {
    std::lock_guard lk(m_);
    return version_;
  }
  void close() {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    closed_ = true;
    waiters_.notify_all(woken);
  }
  // Waits until the version differs from `seen`, updates `seen` and returns
  // the value; nullopt once closed.
  Awaitable<std::optional<T>> changed(std::uint64_t& seen) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (version_ != seen) {
          seen = version_;
          co_return value_;
        }
        if (closed_) co_return std::nullopt;
      }
      co_await waiters_.async_wait(
          m_, [this, &seen] { return version_ != seen || closed_; }, std::nullopt,
          asio::use_awaitable);
    }
  }
  // As changed(), giving up at `deadline`: Timeout is a status, not an
  // exception (cancelling the caller still throws).
  Awaitable<Recv<T>> changed_until(std::uint64_t& seen, TimePoint deadline) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (version_ != seen) {
          seen = version_;
          co_return Recv<T>{RecvStatus::Ok, value_};
        }
        if (closed_) co_return Recv<T>{RecvStatus::Closed, std::nullopt};
      }
      auto [ec] = co_await waiters_.async_wait(
          m_, [this, &seen] { return version_ != seen || closed_; }, deadline,
          asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::timed_out) throw boost::system::system_error(ec);
      if (ec) {
        std::lock_guard lk(m_);
        if (version_ != seen) {
          seen = version_;
          co_return Recv<T>{RecvStatus::Ok, value_};
        }
        co_return Recv<T>{closed_ ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
      }
    }
  }
  // As wait_until(pred), giving up at `deadline` (status Timeout).
  template <class Pred>
  Awaitable<Recv<T>> wait_until(Pred pred, TimePoint deadline) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (pred(value_)) co_return Recv<T>{RecvStatus::Ok, value_};
        if (closed_) co_return Recv<T>{RecvStatus::Closed, std::nullopt};
      }
      auto [ec] = co_await waiters_.async_wait(
          m_, [this, &pred] { return closed_ || pred(value_); }, deadline,
          asio::as_tuple(asio::use_awaitable));
      if (ec && ec != asio::error::timed_out) throw boost::system::system_error(ec);
      if (ec) {
        std::lock_guard lk(m_);
        if (pred(value_)) co_return Recv<T>{RecvStatus::Ok, value_};
        co_return Recv<T>{closed_ ? RecvStatus::Closed : RecvStatus::Timeout, std::nullopt};
      }
    }
  }
  // Waits until `pred(value)` holds; returns the value, nullopt once closed.
  template <class Pred>
  Awaitable<std::optional<T>> wait_until(Pred pred) {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (pred(value_)) co_return value_;
        if (closed_) co_return std::nullopt;
      }
      co_await waiters_.async_wait(
          m_, [this, &pred] { return closed_ || pred(value_); }, std::nullopt,
          asio::use_awaitable);
    }
  }

 private:
  mutable std::mutex m_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  detail::WaitList waiters_;
};

// ---------------------------------------------------------------- semaphore

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : permits_(permits) {}

  // Holds one permit until destroyed.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (s_) std::exchange(s_, nullptr)->release();
    }

   private:
    Semaphore* s_ = nullptr;
  };

  Awaitable<Permit> acquire() {
    for (;;) {
      {
        std::lock_guard lk(m_);
        if (permits_ > 0) {
          --permits_;
          co_return Permit(this);
        }
      }
      co_await waiters_.async_wait(
          m_, [this] { return permits_ > 0; }, std::nullopt, asio::use_awaitable);
    }
  }
  std::optional<Permit> try_acquire() {
    std::lock_guard lk(m_);
    if (permits_ == 0) return std::nullopt;
    --permits_;
    return Permit(this);
  }
  void release() {
    detail::WaitList::Woken woken;
    std::lock_guard lk(m_);
    ++permits_;
    waiters_.notify_all(woken);
  }
  std::size_t available() const {
    std::lock_guard lk(m_);
    return permits_;
  }

 private:
  mutable std::mutex m_;
  std::size_t permits_;
  detail::WaitList waiters_;
};

}  // namespace zorva::rt
