#include <zorva/core/rt/cleanup_on_cancel.hpp>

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

bool settled_or_cancelled(TimePoint deadline) {
  auto& r = running();
  std::lock_guard lk(r.m);
  if (prune(r) == 0) return true;
  if (SteadyClock::now() < deadline) return false;
  for (auto& t : r.tasks) t.cancel();
  return true;
}

bool all_ended() {
  auto& r = running();
  std::lock_guard lk(r.m);
  return prune(r) == 0;
}

}  // namespace

CleanupOnCancel::~CleanupOnCancel() {
  if (!cleanup_) return;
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

Awaitable<bool> wait_for_cleanups(TimePoint deadline) {
  while (!settled_or_cancelled(deadline)) co_await sleep_for(std::chrono::milliseconds(20));
  co_return all_ended();
}

bool wait_for_cleanups_blocking(TimePoint deadline) {
  while (!settled_or_cancelled(deadline)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return all_ended();
}

}  // namespace zorva::rt
