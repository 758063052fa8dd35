// zorvad: the local daemon that serves the browser interface.
#pragma once

namespace zorva::webd {

// The process entry of zorvad: builds the runtime (one I/O thread per
// logical processor and a blocking pool) and runs the daemon. Never returns:
// the process ends with status 0 (usage shown, or another daemon already
// serves the address) or 1 (a fatal start-up or serving failure).
[[noreturn]] void zorvad_main(int argc, char** argv);

}  // namespace zorva::webd
