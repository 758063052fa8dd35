// An exclusive cross-process lock on a small lock file (`flock`), for the
// read-modify-write of files that several programs change (the daemon, the
// desktop application and the command-line program). The kernel releases
// the lock when its holder ends, also after a crash. Two locks taken in one
// process on separate opens exclude each other as well. Blocking.
#pragma once

#include <zorva/core/result.hpp>

#include <chrono>
#include <filesystem>
#include <utility>

namespace zorva::core {

class FileLock {
 public:
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  friend Result<FileLock> lock_file(const std::filesystem::path&, std::chrono::milliseconds);
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Opens (creating, mode 0600, never through a symbolic link) and locks
// `path`, waiting at most `wait_limit` for another holder. Errors:
// "<path>: <system error>", "<path> is held by another zorva program
// (waited <n> s)".
Result<FileLock> lock_file(const std::filesystem::path& path, std::chrono::milliseconds wait_limit);

}  // namespace zorva::core
