// Tasks that share the thread of the task that starts them.
#pragma once

#include <zorva/core/rt.hpp>

namespace zorva::rt {

// Starts `aw` on `ex` itself when it is a strand (the caller's own), else on
// a new strand of `ex`, instead of a strand of its own: the new task never
// runs at the same time as the caller, and waking one from the other queues
// it behind the running handler instead of waking another thread. For helpers of a
// task whose work is small (one small file's lane or reader); spawn() is for
// work that should run in parallel with its caller.
Task spawn_beside(Executor ex, Awaitable<void> aw);

}  // namespace zorva::rt
