// The running marker of the desktop program: a shared `flock` on
// "zorva-gui.lock" in the runtime folder ($XDG_RUNTIME_DIR, else the
// configuration root), held until the process ends. It never refuses a
// start: a second instance opens its own window. Others can ask whether a
// desktop program runs (an exclusive lock would fail).
#pragma once

#include <filesystem>
#include <optional>
#include <utility>

namespace zorva::gui {

class RunningMarker {
 public:
  RunningMarker() = default;
  explicit RunningMarker(const std::filesystem::path& file);  // takes the shared lock
  ~RunningMarker();
  RunningMarker(RunningMarker&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  RunningMarker& operator=(RunningMarker&&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The marker's file, or none when neither folder is known.
std::optional<std::filesystem::path> running_marker_path();
// Whether some process holds the marker at `file`.
bool desktop_program_running(const std::filesystem::path& file);

}  // namespace zorva::gui
