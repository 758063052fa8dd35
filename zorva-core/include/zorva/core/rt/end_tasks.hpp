// Ending every task of a runtime before the runtime goes.
#pragma once

#include <zorva/core/rt.hpp>

namespace zorva::rt {

// From now on the tasks started on `runtime` are listed for end_tasks().
// Call it before the runtime's first task; a runtime that never does costs
// its tasks nothing.
void track_tasks(Runtime& runtime);

// Cancels every task running on `runtime` (one whose tasks are tracked), and each one started there from
// then on, and waits until all have ended; the runtime runs on. A task
// waiting on something the runtime does not own (a request on an HTTP
// client's own thread) is then gone before the runtime is, and nothing wakes
// it into a runtime that no longer exists. Call it from a thread that runs
// no task of this runtime, before the runtime stops.
void end_tasks(Runtime& runtime);

// As end_tasks, giving up at `deadline`: true when every task had ended. The
// caller of a runtime whose tasks have not keeps that runtime (they may still
// wake into it) rather than destroy it.
bool end_tasks_until(Runtime& runtime, TimePoint deadline);

}  // namespace zorva::rt
