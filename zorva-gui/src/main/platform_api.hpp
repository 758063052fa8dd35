// The seams between the application record and the platform layer: repaint
// requests, window commands, system notifications, textures and the native
// pickers. The window layer implements them over GLFW, libnotify, OpenGL and
// zenity; tests hand in recording stand-ins.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::gui {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

// Wakes the frame loop. Thread-safe: background tasks call it after they left
// a result for the frame.
class Repainter {
 public:
  virtual ~Repainter() = default;
  virtual void request_repaint() = 0;
  virtual void request_repaint_after(Millis delay) = 0;
};

// Commands to the application's own window; user-interface thread only.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual void set_inner_size(float width, float height) = 0;
  virtual void set_outer_position(float x, float y) = 0;
  // Informational attention request (the task bar entry flashes).
  virtual void request_attention() = 0;
  virtual void focus() = 0;
  // Ends the frame loop after this frame (the window's close command).
  virtual void request_close() {}
};

// System notifications outside the window. `show` returns at once; the
// notification is handed to the system on a thread of its own and its outcome
// is not reported.
class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void show(std::string title, std::string body) = 0;
};

using TextureId = std::uintptr_t;

// Textures of the toolkit, made from unpremultiplied RGBA bytes; user-interface
// thread only (the GL context is current there).
class Textures {
 public:
  virtual ~Textures() = default;
  virtual TextureId create_rgba(const std::string& name, int width, int height,
                                const std::uint8_t* rgba) = 0;
  virtual void destroy(TextureId id) = 0;
};

// The platform services of one window.
struct Platform {
  std::shared_ptr<Repainter> repainter;
  WindowControl* window = nullptr;
  Notifier* notifier = nullptr;
  Textures* textures = nullptr;
};

// What the window layer reports for one frame.
struct FrameEnv {
  SteadyTime now{};
  bool focused = true;
  std::optional<std::pair<float, float>> monitor_size;   // pixels
  std::optional<std::pair<float, float>> inner_pos, inner_size;  // points
  std::optional<std::pair<float, float>> outer_pos, outer_size;  // points
  float pixels_per_point = 1.0f;
  // Paths dropped onto the window since the last frame, in order.
  std::vector<std::string> dropped;
  // Files are being dragged over the window now.
  bool files_hovered = false;
};

}  // namespace zorva::gui
