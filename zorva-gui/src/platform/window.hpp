// The window layer: one GLFW window with an OpenGL 3 context, the toolkit's
// context and backends, and the frame loop that sleeps in
// `glfwWaitEventsTimeout` until input, a repaint deadline or a wake from a
// background task (`glfwPostEmptyEvent`). The only file that sees GLFW or
// OpenGL.
//
// Test hooks, off unless their variables are set:
//   ZORVA_GUI_SCREENSHOT=<file.png>  writes the third frame to a PNG;
//   ZORVA_GUI_SCRIPT=<file>          runs scripted input, one command a line,
//                                    between frames (see script.hpp).
#pragma once

#include "launch/launch.hpp"

#include <string>

namespace zorva::gui {

struct WindowOptions {
  std::string title = "zorva";
  int width = 1280, height = 940;          // logical points
  int min_width = 900, min_height = 600;
};

// Runs the program's window until it is closed. Returns the exit status: 0
// after a normal close, 1 when the window could not start ("Error: ..." on
// standard error).
int run_gui(const WindowOptions& options, LaunchRequest request);

}  // namespace zorva::gui
