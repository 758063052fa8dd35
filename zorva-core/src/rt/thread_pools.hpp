// The pools of the Runtime whose thread this is, so that what a runtime's
// task hands to "the" pool goes to its own runtime's, whose end waits for it.
#pragma once

#include <zorva/core/rt/job_pool.hpp>

namespace zorva::rt::detail {

// The job pool of the Runtime whose I/O or pool thread this is, or null.
JobPool*& thread_job_pool();

}  // namespace zorva::rt::detail
