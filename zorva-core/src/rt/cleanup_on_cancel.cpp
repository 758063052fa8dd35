#include <zorva/core/rt/cleanup_on_cancel.hpp>

#include "rt/base_executor.hpp"

#include <list>
#include <mutex>
#include <thread>

namespace zorva::rt {

namespace {

struct Running {
  std::mutex m;
  std::list<Task> tasks;
  // Started, not yet in the list: counted so that a wait cannot miss one
  // that is being spawned.
  std::size_t starting = 0;
};

Running& running() {
  static Running* r = new Running;  // outlives the tasks of every runtime
  return *r;
}

// Drops the handles of ended tasks; what is left. Under the lock.
std::size_t prune(Running& r) {
  r.tasks.remove_if([](const Task& t) { return t.done(); });
  return r.tasks.size() + r.starting;
}

enum class Waited { Ended, Running, Cancelled };

// Whether every clean-up has ended; past `deadline`, those still running are
// cancelled.
Waited settled_or_cancelled(TimePoint deadline) {
  auto& r = running();
  std::lock_guard lk(r.m);
  if (prune(r) == 0) return Waited::Ended;
  if (SteadyClock::now() < deadline) return Waited::Running;
  for (auto& t : r.tasks) t.cancel();
  return Waited::Cancelled;
}

}  // namespace

CleanupOnCancel::~CleanupOnCancel() {
  if (!cleanup_) return;
  // A context that has stopped runs nothing more: a clean-up started there
  // would never run, and its context may be going away with this frame.
  if (asio::io_context* io = detail::io_context_of(detail::base_executor(ex_)); io && io->stopped()) return;
  auto& r = running();
  {
    std::lock_guard lk(r.m);
    ++r.starting;
  }
  // Not under the lock: the task may begin inline and end at once.
  Task t = spawn(ex_, cleanup_());
  std::lock_guard lk(r.m);
  --r.starting;
  r.tasks.push_back(std::move(t));
  prune(r);
}

std::size_t cleanups_running() {
  auto& r = running();
  std::lock_guard lk(r.m);
  return prune(r);
}

// A clean-up that had to be cancelled makes the wait false, also when it
// ended at once.
Awaitable<bool> wait_for_cleanups(TimePoint deadline) {
  Waited w;
  while ((w = settled_or_cancelled(deadline)) == Waited::Running) co_await sleep_for(std::chrono::milliseconds(20));
  co_return w == Waited::Ended;
}

bool wait_for_cleanups_blocking(TimePoint deadline) {
  Waited w;
  while ((w = settled_or_cancelled(deadline)) == Waited::Running)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return w == Waited::Ended;
}

}  // namespace zorva::rt
