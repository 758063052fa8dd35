// Memory a transfer no longer needs goes back to the system once the
// transfer has ended: the allocator keeps freed blocks for reuse, so a
// long-lived program (the daemon, the desktop application) would otherwise
// hold its largest transfer's memory for the rest of its life.
#pragma once

namespace zorva::agent {

// Starts giving the free memory back on the blocking pool (does not wait).
void release_idle_memory();

}  // namespace zorva::agent
