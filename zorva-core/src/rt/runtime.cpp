#include <zorva/core/rt.hpp>
#include <zorva/core/rt/end_tasks.hpp>
#include <zorva/core/rt/engine_threads.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include "rt/base_executor.hpp"
#include "rt/thread_pools.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <unordered_map>
#include <utility>

namespace zorva::rt {

std::int64_t SystemClock::unix_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

SystemClock& SystemClock::instance() {
  static SystemClock c;
  return c;
}

namespace {
std::atomic<asio::thread_pool*> g_pool{nullptr};
std::atomic<JobPool*> g_jobs{nullptr};
// The blocking pool of the Runtime whose I/O thread this is, or null.
thread_local asio::thread_pool* t_pool = nullptr;

asio::thread_pool& default_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}
}  // namespace

asio::thread_pool& blocking_pool() {
  if (t_pool) return *t_pool;
  if (auto* p = g_pool.load()) return *p;
  return default_pool();
}

JobPool& job_pool() {
  if (auto* own = detail::thread_job_pool()) return *own;
  if (auto* p = g_jobs.load()) return *p;
  static JobPool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

namespace detail {
struct TaskState;

// How many runtimes list their tasks: while none does, starting a task
// looks no further.
std::atomic<unsigned> g_tracking_runtimes{0};

// Every task running on one runtime's contexts, once track_tasks() asked
// for the list.
struct LiveTasks {
  std::atomic<bool> tracked{false};
  std::mutex m;
  std::condition_variable changed;
  std::unordered_map<TaskState*, std::weak_ptr<TaskState>> tasks;
  bool ending = false;  // a task started from now on is cancelled at once
  void remove(TaskState* st) {
    {
      std::lock_guard lk(m);
      if (tasks.erase(st) == 0) return;
    }
    changed.notify_all();
  }
};
}  // namespace detail

namespace {

// The contexts of one Runtime, known to each of them, so that spawn() can
// place a task on the shared one.
struct ContextGroup {
  asio::io_context* shared = nullptr;
  std::atomic<bool> closed{false};  // the runtime is going away
};

class GroupMember final : public asio::execution_context::service {
 public:
  using key_type = GroupMember;
  static asio::execution_context::id id;
  explicit GroupMember(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  std::shared_ptr<ContextGroup> group;  // set before any thread runs the context

 private:
  void shutdown() override {
    if (group) group->closed.store(true);
  }
};
asio::execution_context::id GroupMember::id;

// The tasks of one Runtime, listed from their start until they end (or their
// state goes), so that end_tasks() can cancel them and wait for them.
struct TaskRegistry final : public asio::execution_context::service {
  using key_type = TaskRegistry;
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  std::shared_ptr<detail::LiveTasks> live;  // set before any thread runs the context

 private:
  void shutdown() override {}
};
asio::execution_context::id TaskRegistry::id;

// When `base` is on one of a runtime's contexts, the context a task
// spawned from it goes to (the shared one); else `base`.
Executor placed(const Executor& base) {
  asio::io_context* io = detail::io_context_of(base);
  if (!io || !asio::has_service<GroupMember>(*io)) return base;
  const auto& group = asio::use_service<GroupMember>(*io).group;
  if (!group || group->closed.load()) return base;
  return group->shared->get_executor();
}

}  // namespace

// Completions that pool threads hand to a context run by one thread. Posting
// them to the context itself takes its lock and, while its thread sleeps in
// epoll_wait, makes a system call under that lock to wake it; a pool thread
// preempted there (common on a loaded machine: the thread it woke may take
// its CPU) keeps the context's one thread waiting on that lock for a time
// slice. Here the queue's lock guards only the queue, and the wake-up (an
// eventfd write, once until the thread has drained what was queued) comes
// after it. One wake-up serves every completion queued until the drain.
struct detail::HandBackInbox {
  int fd = -1;  // the eventfd pool threads write
  std::mutex m;
  std::vector<std::unique_ptr<ErasedJob>> jobs;
  bool signalled = false;  // written and not yet drained
  ~HandBackInbox() {
    if (fd >= 0) ::close(fd);
  }
  void push(std::unique_ptr<ErasedJob> job) {
    bool wake = false;
    {
      std::lock_guard lk(m);
      jobs.push_back(std::move(job));
      wake = !std::exchange(signalled, true);
    }
    if (wake) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  }
};

// The context's side: an async read of the eventfd that drains the inbox
// and runs what it holds, then waits again.
struct HandBackReader {
  // `fd` is the reader's own copy of the inbox's eventfd.
  HandBackReader(asio::io_context& io, std::shared_ptr<detail::HandBackInbox> in, int fd)
      : inbox(std::move(in)), wake(io, fd) {}
  void arm() {
    wake.async_read_some(asio::buffer(&count, sizeof count), [this](boost::system::error_code ec, std::size_t) {
      if (ec) return;
      drain();
      arm();
    });
  }
  // Runs what is queued; what arrives meanwhile runs after the context's
  // other ready handlers (the inbox stays marked, so no write is made for it).
  void drain() {
    std::vector<std::unique_ptr<ErasedJob>> batch;
    {
      std::lock_guard lk(inbox->m);
      batch.swap(inbox->jobs);
    }
    for (auto& j : batch) j->run();
    batch.clear();
    {
      std::lock_guard lk(inbox->m);
      if (inbox->jobs.empty()) {
        inbox->signalled = false;
        return;
      }
    }
    asio::post(wake.get_executor(), [this] { drain(); });
  }
  std::shared_ptr<detail::HandBackInbox> inbox;
  asio::posix::stream_descriptor wake;
  std::uint64_t count = 0;
};

namespace {
// Marks a context with a thread of its own and holds its inbox.
class HandBackService final : public asio::execution_context::service {
 public:
  using key_type = HandBackService;
  static asio::execution_context::id id;
  explicit HandBackService(asio::execution_context& owner) : asio::execution_context::service(owner) {}
  std::shared_ptr<detail::HandBackInbox> inbox;  // set before any thread runs the context

 private:
  void shutdown() override {}
};
asio::execution_context::id HandBackService::id;
}  // namespace

// A context that the runtime can shut down before it destroys any context: a
// handler still queued on one context may hold a strand of the other, whose
// service must outlive it.
struct Runtime::OwnedContext final : asio::io_context {
  explicit OwnedContext(int hint) : asio::io_context(hint) {}
  using asio::execution_context::destroy;
  using asio::execution_context::shutdown;
  std::unique_ptr<HandBackReader> reader;  // and through it the context's inbox
};

std::shared_ptr<detail::HandBackInbox> detail::hand_back_inbox(asio::io_context& io) {
  if (!asio::has_service<HandBackService>(io)) return nullptr;
  return asio::use_service<HandBackService>(io).inbox;
}

void detail::hand_back(HandBackInbox& inbox, std::unique_ptr<ErasedJob> job) { inbox.push(std::move(job)); }

asio::io_context& Runtime::context() { return *contexts_.front(); }

Runtime::Runtime(unsigned threads, unsigned blocking_threads, MainThread main, unsigned pool_threads) {
  unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  if (threads == 0) threads = hw;
  if (blocking_threads == 0) blocking_threads = std::max(4u, hw);
  pool_ = std::make_unique<asio::thread_pool>(pool_threads != 0 ? pool_threads : blocking_threads);
  g_pool.store(pool_.get());
  jobs_ = std::make_unique<JobPool>(blocking_threads);
  g_jobs.store(jobs_.get());
  // The first context has one thread (the concurrency hint keeps what its
  // handlers post on that thread); spawn() goes to the shared one.
  if (main == MainThread::own) {
    auto own = std::make_unique<OwnedContext>(1);
    auto inbox = std::make_shared<detail::HandBackInbox>();
    inbox->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Both copies close on exec: a program this one starts keeps neither.
    const int reader_fd = inbox->fd >= 0 ? ::fcntl(inbox->fd, F_DUPFD_CLOEXEC, 0) : -1;
    if (reader_fd >= 0) {
      own->reader = std::make_unique<HandBackReader>(*own, inbox, reader_fd);
      own->reader->arm();
      asio::use_service<HandBackService>(*own).inbox = std::move(inbox);
    }
    contexts_.push_back(std::move(own));
  }
  contexts_.push_back(std::make_unique<OwnedContext>(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT));
  // Every context holds work before any thread runs it: run() on a context
  // without work returns at once, and its thread would be gone.
  for (auto& c : contexts_) work_.emplace_back(c->get_executor());
  auto live = std::make_shared<detail::LiveTasks>();
  for (auto& c : contexts_) asio::use_service<TaskRegistry>(*c).live = live;
  if (contexts_.size() > 1) {
    auto group = std::make_shared<ContextGroup>();
    group->shared = contexts_.back().get();
    for (auto& c : contexts_) asio::use_service<GroupMember>(*c).group = group;
  }
  // What the runtime's tasks hand to the pools goes to its own, which its
  // end waits for, whichever runtime was made last.
  const auto run = [pool = pool_.get(), jobs = jobs_.get()](asio::io_context* io) {
    return [io, pool, jobs] {
      t_pool = pool;
      detail::thread_job_pool() = jobs;
      io->run();
    };
  };
  threads_.reserve(threads + 1);
  if (main == MainThread::own) threads_.emplace_back(run(contexts_.front().get()));
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back(run(contexts_.back().get()));
}

bool runs_on_one_thread(asio::io_context& io) {
  if (!asio::has_service<GroupMember>(io)) return false;
  const auto& group = asio::use_service<GroupMember>(io).group;
  return group && group->shared != &io;
}

void Runtime::stop() {
  for (auto& w : work_) w.reset();
  for (auto& c : contexts_) c->stop();
}

Runtime::~Runtime() {
  if (asio::use_service<TaskRegistry>(*contexts_.front()).live->tracked.load())
    detail::g_tracking_runtimes.fetch_sub(1);
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  asio::thread_pool* mine = pool_.get();
  g_pool.compare_exchange_strong(mine, nullptr);
  JobPool* my_jobs = jobs_.get();
  g_jobs.compare_exchange_strong(my_jobs, nullptr);
  pool_->join();
  jobs_->join();
  // The engine threads end before any service does: an engine that still
  // runs would post into strands that are already shut down, and such a post
  // destroys the waiting coroutine at once, inside the engine's own locks
  // (its frame's destructors take those locks again).
  for (auto& c : contexts_)
    if (asio::has_service<EngineThreads>(*c)) asio::use_service<EngineThreads>(*c).shutdown();
  // Completions still handed back but not run go like the contexts' pending
  // handlers, before any service; pool threads no longer queue any.
  for (auto& c : contexts_) {
    if (c->reader) {
      auto& inbox = *c->reader->inbox;
      std::vector<std::unique_ptr<ErasedJob>> left;
      {
        std::lock_guard lk(inbox.m);
        inbox.signalled = true;  // a late hand-back from elsewhere writes no more
        left.swap(inbox.jobs);
      }
      left.clear();
    }
    c->reader.reset();
  }
  // Every context's pending handlers go before any context's services.
  for (auto& c : contexts_) c->shutdown();
  for (auto& c : contexts_) c->destroy();
}

Awaitable<void> sleep_until(TimePoint t) {
  asio::steady_timer timer(co_await asio::this_coro::executor, t);
  co_await timer.async_wait(asio::use_awaitable);
}

Awaitable<void> sleep_for(Duration d) { return sleep_until(SteadyClock::now() + d); }

namespace detail {

struct TaskState {
  explicit TaskState(Executor on) : strand(std::move(on)) {}
  // A strand: the task's own, or the one of the task it runs beside; held
  // until the task has ended (under `m`). A strand's last copy touches its
  // context's strand service, so an ended task's state keeps none: a handle
  // may then outlive the task's runtime (a list of clean-ups, a page's jobs).
  Executor strand;
  asio::cancellation_signal signal;
  std::mutex m;
  bool done = false;
  std::exception_ptr error;
  WaitList joiners;
  std::shared_ptr<LiveTasks> live;  // the runtime's list, when the task runs on one
  ~TaskState() {
    if (live) live->remove(this);
  }
};

namespace {
// The strand a task spawned beside `ex` runs on: `ex` itself when it is a
// strand (a task beside a task beside the session is on the session's
// strand too), else a new one on it. Sharing the strand, rather than
// stacking a strand of the task's own on it, costs no strand per task and no
// second queue per handler, and keeps the executor one the runtime knows:
// blocking jobs then hand their completion back through the context's inbox.
Executor beside(Executor ex) {
  if (ex.target<asio::strand<Executor>>() || ex.target<asio::strand<asio::io_context::executor_type>>()) return ex;
  return asio::make_strand(std::move(ex));
}
}  // namespace

}  // namespace detail

namespace {
// Requests terminal cancellation on the task's strand, unless it has ended.
void cancel_task(const std::shared_ptr<detail::TaskState>& st) {
  Executor strand;
  {
    // A task that has ended needs no signal: dropping the handles of ended
    // tasks then costs no hand-off to their strands.
    std::lock_guard lk(st->m);
    if (st->done) return;
    strand = st->strand;
  }
  asio::post(strand, [st] {
    {
      std::lock_guard lk(st->m);
      if (st->done) return;
    }
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

// The list of the runtime whose context runs `strand`; null off a runtime.
std::shared_ptr<detail::LiveTasks> live_tasks_of(const Executor& strand) {
  asio::io_context* io = detail::io_context_of(detail::base_executor(strand));
  if (!io || !asio::has_service<TaskRegistry>(*io)) return nullptr;
  return asio::use_service<TaskRegistry>(*io).live;
}

// Marks the task ended with `e`, wakes its joiners and lets go of its strand
// (after the lock: its last copy takes the strand service's lock).
void settle(detail::TaskState& st, std::exception_ptr e) {
  Executor strand;
  {
    detail::WaitList::Woken woken;
    std::lock_guard lk(st.m);
    if (st.done) return;
    st.done = true;
    st.error = e;
    st.joiners.notify_all(woken);
    strand = std::exchange(st.strand, Executor());
  }
  if (st.live) st.live->remove(&st);
}

// The task's completion: called with how it ended; or destroyed uncalled when
// its runtime goes first and drops the task's frame, which then counts as
// cancelled. Either way the state lets go of its strand while the strand's
// service is still there. Its cancellation slot is its own (not bound on by
// bind_cancellation_slot): co_spawn then keeps no copy of the strand in the
// handler it installs there, and emits what cancel_task emits on the strand.
class Settle {
 public:
  using cancellation_slot_type = asio::cancellation_slot;
  explicit Settle(std::shared_ptr<detail::TaskState> st) : slot_(st->signal.slot()), st_(std::move(st)) {}
  Settle(Settle&&) noexcept = default;
  Settle& operator=(Settle&&) = delete;
  ~Settle() {
    if (st_) settle(*st_, std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)));
  }
  cancellation_slot_type get_cancellation_slot() const noexcept { return slot_; }
  void operator()(std::exception_ptr e) { settle(*std::exchange(st_, nullptr), e); }

 private:
  asio::cancellation_slot slot_;
  std::shared_ptr<detail::TaskState> st_;
};

Task start_task(std::shared_ptr<detail::TaskState> st, Awaitable<void> aw) {
  bool cancel_now = false;
  std::shared_ptr<detail::LiveTasks> live;
  if (detail::g_tracking_runtimes.load(std::memory_order_acquire) > 0) live = live_tasks_of(st->strand);
  if (live && live->tracked.load(std::memory_order_acquire)) {
    std::lock_guard lk(live->m);
    live->tasks[st.get()] = st;
    cancel_now = live->ending;
    st->live = std::move(live);
  }
  asio::co_spawn(st->strand, std::move(aw), Settle(st));
  if (cancel_now) cancel_task(st);
  return Task(std::move(st));
}
}  // namespace

void track_tasks(Runtime& runtime) {
  const auto& live = asio::use_service<TaskRegistry>(runtime.context()).live;
  if (!live->tracked.exchange(true)) detail::g_tracking_runtimes.fetch_add(1, std::memory_order_release);
}

namespace {
// Cancels every task listed for `runtime`, and each one started there from
// now on; the list.
std::shared_ptr<detail::LiveTasks> cancel_every_task(Runtime& runtime) {
  auto live = asio::use_service<TaskRegistry>(runtime.context()).live;
  std::vector<std::shared_ptr<detail::TaskState>> running;
  {
    std::lock_guard lk(live->m);
    live->ending = true;
    for (auto& [raw, weak] : live->tasks)
      if (auto st = weak.lock()) running.push_back(std::move(st));
  }
  for (auto& st : running) cancel_task(st);
  running.clear();  // the last reference to a state takes the list's lock
  return live;
}
}  // namespace

void end_tasks(Runtime& runtime) {
  const auto live = cancel_every_task(runtime);
  std::unique_lock lk(live->m);
  live->changed.wait(lk, [&] { return live->tasks.empty(); });
}

bool end_tasks_until(Runtime& runtime, TimePoint deadline) {
  const auto live = cancel_every_task(runtime);
  std::unique_lock lk(live->m);
  return live->changed.wait_until(lk, deadline, [&] { return live->tasks.empty(); });
}

Task spawn(Executor ex, Awaitable<void> aw) {
  return start_task(std::make_shared<detail::TaskState>(asio::make_strand(placed(detail::base_executor(ex)))),
                    std::move(aw));
}

Task spawn_beside(Executor ex, Awaitable<void> aw) {
  return start_task(std::make_shared<detail::TaskState>(detail::beside(std::move(ex))), std::move(aw));
}

Awaitable<Task> spawn_here(Awaitable<void> aw) {
  co_return spawn(co_await asio::this_coro::executor, std::move(aw));
}

void Task::cancel() {
  if (st_) cancel_task(st_);
}

bool Task::done() const {
  if (!st_) return true;
  std::lock_guard lk(st_->m);
  return st_->done;
}

std::exception_ptr Task::exception() const {
  if (!st_) return nullptr;
  std::lock_guard lk(st_->m);
  return st_->error;
}

Awaitable<void> Task::join() {
  if (!st_) co_return;
  auto st = st_;  // keeps the state alive while we wait
  detail::TaskState* raw = st.get();
  {
    // Ended already: no completion to post.
    std::lock_guard lk(raw->m);
    if (raw->done) co_return;
  }
  co_await raw->joiners.async_wait(raw->m, [raw] { return raw->done; }, std::nullopt,
                                   asio::use_awaitable);
}

Awaitable<bool> Task::join_until(TimePoint deadline) {
  if (!st_) co_return true;
  auto st = st_;
  detail::TaskState* raw = st.get();
  {
    std::lock_guard lk(raw->m);
    if (raw->done) co_return true;
  }
  auto [ec] = co_await raw->joiners.async_wait(raw->m, [raw] { return raw->done; }, deadline,
                                               asio::as_tuple(asio::use_awaitable));
  if (ec && ec != asio::error::timed_out) throw boost::system::system_error(ec);
  std::lock_guard lk(raw->m);
  co_return raw->done;
}

}  // namespace zorva::rt
