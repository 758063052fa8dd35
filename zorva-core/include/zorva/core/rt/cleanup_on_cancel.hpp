// A clean-up that runs only when the coroutine holding it is cancelled, and
// the process-wide list of those still running, for a caller that must know
// they are over (an account change, a stop) before it goes on.
#pragma once

#include <zorva/core/rt.hpp>

#include <functional>
#include <utility>

namespace zorva::rt {

// Armed from its making until disarm(): dropped armed (the frame of the
// coroutine that holds it unwinds after a cancel), it starts `cleanup()` as
// a task on `ex` that runs on by itself, so that what the cancelled work left
// behind (an open upload, its journal) goes in the background. The task is
// listed until it ends (`wait_for_cleanups`). The awaitable must own what it
// uses: `cleanup` calls a coroutine that takes its inputs by value (a
// coroutine lambda's captures would go with this object).
class CleanupOnCancel {
 public:
  CleanupOnCancel(Executor ex, std::function<Awaitable<void>()> cleanup)
      : ex_(std::move(ex)), cleanup_(std::move(cleanup)) {}
  ~CleanupOnCancel();
  CleanupOnCancel(const CleanupOnCancel&) = delete;
  CleanupOnCancel& operator=(const CleanupOnCancel&) = delete;

  void disarm() { cleanup_ = nullptr; }

 private:
  Executor ex_;
  std::function<Awaitable<void>()> cleanup_;
};

// How many clean-ups started by CleanupOnCancel have not ended yet.
std::size_t cleanups_running();

// Waits until every clean-up started so far (and any started meanwhile) has
// ended, or until `deadline`, when those still running are cancelled (their
// requests in flight end; none is sent later). True when all had ended by
// themselves. The async form checks every 20 ms on the caller's executor; the
// blocking one sleeps the calling thread (not a runtime thread). Call them
// only while the runtimes the clean-ups run on are alive (a cancel is handed
// to the task's strand).
Awaitable<bool> wait_for_cleanups(TimePoint deadline);
bool wait_for_cleanups_blocking(TimePoint deadline);

}  // namespace zorva::rt
