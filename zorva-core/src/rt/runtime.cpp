#include <zorva/core/rt.hpp>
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

Runtime::Runtime(unsigned threads, unsigned blocking_threads) {
  unsigned hw = std::max(2u, std::thread::hardware_concurrency());
  if (threads == 0) threads = hw;
  if (blocking_threads == 0) blocking_threads = std::max(4u, hw);
  pool_ = std::make_unique<asio::thread_pool>(blocking_threads);
  g_pool.store(pool_.get());
  work_.emplace(ctx_.get_executor());
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { ctx_.run(); });
}

void Runtime::stop() {
  work_.reset();
  ctx_.stop();
}

Runtime::~Runtime() {
  stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  asio::thread_pool* mine = pool_.get();
  g_pool.compare_exchange_strong(mine, nullptr);
  pool_->join();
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
  return start_task(std::make_shared<detail::TaskState>(detail::base_executor(ex)), std::move(aw));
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
