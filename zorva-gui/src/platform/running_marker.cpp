/*
 * Ties the marker to an open descriptor: the kernel drops the lock when the process ends, even by
 * a crash, so a leftover file alone does not count as running.
 */
#include "platform/running_marker.hpp"

#include <zorva/core/user_dirs.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

namespace zorva::gui {

RunningMarker::RunningMarker(const std::filesystem::path& file) {
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return;
  // Shared locks coexist, so several instances can hold the marker; an exclusive holder makes this
  // fail at once instead of blocking.
  if (::flock(fd_, LOCK_SH | LOCK_NB) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RunningMarker::~RunningMarker() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::filesystem::path> running_marker_path() {
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
    std::error_code ec;
    if (std::filesystem::is_directory(rt, ec)) return std::filesystem::path(rt) / "zorva-gui.lock";
  }
  auto root = core::config_root();  // created 0700 when missing
  if (!root) return std::nullopt;
  return *root / "zorva-gui.lock";
}

bool desktop_program_running(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  // A lock gained here goes again with the close below.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return !free;
}

}  // namespace zorva::gui
