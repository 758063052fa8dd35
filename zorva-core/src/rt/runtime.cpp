#include <zorva/core/rt.hpp>
#include <zorva/core/rt/engine_threads.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include <boost/asio/steady_timer.hpp>

#include <atomic>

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

asio::thread_pool& default_pool() {
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}
}  // namespace

asio::thread_pool& blocking_pool() {
  if (auto* p = g_pool.load()) return *p;
  return default_pool();
}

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

// A context that the runtime can shut down before it destroys any context: a
// handler still queued on one context may hold a strand of the other, whose
// service must outlive it.
struct Runtime::OwnedContext final : asio::io_context {
  explicit OwnedContext(int hint) : asio::io_context(hint) {}
  using asio::execution_context::destroy;
  using asio::execution_context::shutdown;
};

asio::io_context& Runtime::context() { return *contexts_.front(); }

Runtime::Runtime(unsigned threads, unsigned blocking_threads, MainThread main) {
  unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  if (threads == 0) threads = hw;
  if (blocking_threads == 0) blocking_threads = std::max(4u, hw);
  pool_ = std::make_unique<asio::thread_pool>(blocking_threads);
  g_pool.store(pool_.get());
  // The first context has one thread (the concurrency hint keeps what its
  // handlers post on that thread); spawn() goes to the shared one.
  if (main == MainThread::own) contexts_.push_back(std::make_unique<OwnedContext>(1));
  contexts_.push_back(std::make_unique<OwnedContext>(BOOST_ASIO_CONCURRENCY_HINT_DEFAULT));
  // Every context holds work before any thread runs it: run() on a context
  // without work returns at once, and its thread would be gone.
  for (auto& c : contexts_) work_.emplace_back(c->get_executor());
  if (contexts_.size() > 1) {
    auto group = std::make_shared<ContextGroup>();
    group->shared = contexts_.back().get();
    for (auto& c : contexts_) asio::use_service<GroupMember>(*c).group = group;
  }
  threads_.reserve(threads + 1);
  if (main == MainThread::own) threads_.emplace_back([io = contexts_.front().get()] { io->run(); });
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([io = contexts_.back().get()] { io->run(); });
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
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  asio::thread_pool* mine = pool_.get();
  g_pool.compare_exchange_strong(mine, nullptr);
  pool_->join();
  // The engine threads end before any service does: an engine that still
  // runs would post into strands that are already shut down, and such a post
  // destroys the waiting coroutine at once, inside the engine's own locks
  // (its frame's destructors take those locks again).
  for (auto& c : contexts_)
    if (asio::has_service<EngineThreads>(*c)) asio::use_service<EngineThreads>(*c).shutdown();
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
  explicit TaskState(Executor ex) : strand(asio::make_strand(ex)) {}
  asio::strand<Executor> strand;
  asio::cancellation_signal signal;
  std::mutex m;
  bool done = false;
  std::exception_ptr error;
  WaitList joiners;
};

namespace {
// Strands are unwrapped so that a task spawned from inside a task gets a
// strand of the underlying context rather than one stacked on its parent's.
Executor base_executor(const Executor& ex) {
  if (auto* s = ex.target<asio::strand<Executor>>()) return base_executor(s->get_inner_executor());
  if (auto* s = ex.target<asio::strand<asio::io_context::executor_type>>())
    return s->get_inner_executor();
  return ex;
}
}  // namespace

}  // namespace detail

namespace {
Task start_task(std::shared_ptr<detail::TaskState> st, Awaitable<void> aw) {
  asio::co_spawn(st->strand, std::move(aw),
                 asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                   detail::WaitList::Woken woken;
                   std::lock_guard lk(st->m);
                   st->done = true;
                   st->error = e;
                   st->joiners.notify_all(woken);
                 }));
  return Task(std::move(st));
}
}  // namespace

Task spawn(Executor ex, Awaitable<void> aw) {
  return start_task(std::make_shared<detail::TaskState>(placed(detail::base_executor(ex))), std::move(aw));
}

Task spawn_beside(Executor ex, Awaitable<void> aw) {
  return start_task(std::make_shared<detail::TaskState>(std::move(ex)), std::move(aw));
}

Awaitable<Task> spawn_here(Awaitable<void> aw) {
  co_return spawn(co_await asio::this_coro::executor, std::move(aw));
}

void Task::cancel() {
  if (!st_) return;
  auto st = st_;
  {
    // A task that has ended needs no signal: dropping the handles of ended
    // tasks then costs no hand-off to their strands.
    std::lock_guard lk(st->m);
    if (st->done) return;
  }
  asio::post(st->strand, [st] {
    {
      std::lock_guard lk(st->m);
      if (st->done) return;
    }
    st->signal.emit(asio::cancellation_type::terminal);
  });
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
