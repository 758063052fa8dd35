/*
 * Counts a page's jobs so that teardown can wait for them: spawning raises the count, a wrapper
 * coroutine lowers it, and the release polls it.
 */
#include "platform/page_jobs.hpp"

#include <thread>
#include <vector>

namespace zorva::gui {
namespace {

rt::Awaitable<void> counted(std::shared_ptr<std::atomic<int>> n, rt::Awaitable<void> job) {
  struct Leave {
    std::shared_ptr<std::atomic<int>> n;
    // Runs on a normal return, on an exception and when a suspended frame is destroyed.
    ~Leave() { --*n; }
  } leave{n};
  co_await std::move(job);
}

}  // namespace

rt::Task PageJobs::spawn(rt::Awaitable<void> job) {
  if (!runtime) runtime = std::make_shared<rt::Runtime>(2);
  // Raised before the job starts, so a waiter cannot see zero while one is queued.
  ++*in_flight;
  return rt::spawn(runtime->executor(), counted(in_flight, std::move(job)));
}

void PageJobs::spawn_held(rt::Awaitable<void> job) {
  std::erase_if(held, [](const rt::Task& t) { return t.done(); });
  held.push_back(spawn(std::move(job)));
}

void PageJobs::wait_and_release(std::shared_ptr<void> keep, std::chrono::milliseconds limit) {
  held.clear();
  const auto until = std::chrono::steady_clock::now() + limit;
  while (in_flight->load() > 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (in_flight->load() > 0) {
    // Never deleted: a plain static would destroy the parked runtimes at exit.
    static auto* parked = new std::vector<std::shared_ptr<void>>();
    parked->push_back(runtime);
    if (keep) parked->push_back(std::move(keep));
  }
  runtime.reset();
}

}  // namespace zorva::gui
