/*
 * Takes an exclusive flock on a file, creating the file if needed, and hands it back as a FileLock
 * that owns the descriptor. Once the descriptor is open, the lock lives as long as that object, so
 * callers must keep it for the whole guarded section.
 */
#include <zorva/core/file_lock.hpp>

#include <zorva/core/atomic_file.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace zorva::core {

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 behind, so that only one object closes the descriptor.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

Result<FileLock> lock_file(const std::filesystem::path& path, std::chrono::milliseconds wait_limit) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(path.string() + ": " + system_error_text(errno));
  // Owns the descriptor from here on, so the error returns below close it.
  FileLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // Polled, so that the wait has a limit: flock has no time-out of its own.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return fail(path.string() + ": " + system_error_text(err));
    // Tested after a failed try, so a limit of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count();
      return fail(path.string() + " is held by another zorva program (waited " + std::to_string(secs) + " s)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return lock;
}

}  // namespace zorva::core
