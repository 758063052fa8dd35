// SIGTERM and SIGINT (a logout, a shutdown, Ctrl-C in the terminal that
// started the window) end the window as its close does: the frame loop
// sees the stop and leaves, and the ordered end after the loop closes the
// links saying that this side stopped, writes the journals and gives the
// TURN allocations back. The handler only notes the signal and writes a
// byte to a pipe; a thread of its own reads it and wakes the loop (what
// wakes the loop is not safe in a signal handler). A second signal while
// the window ends ends the process at once.
#pragma once

#include <functional>
#include <thread>

namespace zorva::gui {

class StopSignal {
 public:
  // Installs the handlers; `wake` is called on the watch's own thread once
  // a signal came.
  explicit StopSignal(std::function<void()> wake);
  // Stops the watch (the handlers stay: a signal from now on is still
  // noted, and a second one still ends the process).
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  // The signal that came, or 0.
  static int received();
  // After the ordered end: the process ends by the signal that asked for
  // it, as a program stopped by it does (nothing when none came).
  static void end_by_it();

 private:
  std::jthread watch_;
};

}  // namespace zorva::gui
