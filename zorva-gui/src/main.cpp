// zorva_gui: the desktop application.
#include "launch/launch.hpp"
#include "platform/running_marker.hpp"
#include "platform/stop_signal.hpp"
#include "platform/window.hpp"

#include <zorva/core/rt/heap_settings.hpp>

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  zorva::rt::apply_heap_settings();
  std::signal(SIGPIPE, SIG_IGN);
  // Held until the process ends; never refuses a start.
  std::optional<zorva::gui::RunningMarker> marker;
  if (auto path = zorva::gui::running_marker_path()) marker.emplace(*path);
  std::vector<std::string> args(argv + 1, argv + argc);
  const int rc = zorva::gui::run_gui(zorva::gui::WindowOptions{}, zorva::gui::parse_launch_request(args));
  // Stopped by a signal: once it ended in order, it ends by that signal.
  marker.reset();
  zorva::gui::StopSignal::end_by_it();
  return rc;
}
