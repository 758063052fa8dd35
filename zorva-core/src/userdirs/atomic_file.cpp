/*
 * Replaces files whole, reads them whole and creates chains of owner-only folders. A write goes to
 * a temporary file beside the target, is flushed and then renamed over it, so a reader opening the
 * target gets the old contents or the new, not a mixture. Failures are reported as errno values,
 * and a failed write also names its step and temporary path.
 */
#include <zorva/core/atomic_file.hpp>

#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorva::core {

namespace fs = std::filesystem;

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static string), not an int.
  const char* text = strerror_r(err, buf, sizeof buf);
  return text;
}

namespace {

std::string random_tail() {
  if (sodium_init() < 0) return std::to_string(::getpid());
  unsigned char raw[6];
  randombytes_buf(raw, sizeof raw);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may accept fewer bytes than asked; the remainder goes out on the next turn.
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The target's folder must already exist. The mode, reduced by the umask, is that of the new file;
// a replaced file's permissions are not carried over.
Expected<void, AtomicWriteFailure> write_file_atomic(const fs::path& target, std::string_view bytes,
                                                     std::string_view temp_suffix, mode_t mode) {
  fs::path dir = target.parent_path();
  fs::path temp;
  int fd = -1;
  // A clash with a leftover temporary name is retried with a new tail.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    // Kept in the target's own folder because rename cannot cross file systems.
    temp = dir / (target.filename().string() + std::string(temp_suffix) + "." + random_tail());
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    return unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::Write, temp, errno});
  }
  auto fail_write = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::Write, temp, err});
  };
  if (!write_all(fd, bytes)) return fail_write(errno);
  // Flushed before the rename, or a crash could leave the target's name on a file whose data never
  // reached the disk.
  if (::fsync(fd) != 0) return fail_write(errno);
  if (::close(fd) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(temp.c_str());
    return unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::Write, temp, err});
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return unexpected(AtomicWriteFailure{AtomicWriteFailure::Step::Rename, temp, err});
  }
  // Make the rename itself durable; a folder that cannot be opened or
  // flushed does not undo a write that already took place.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// An empty file gives an empty string with err 0; a failure gives nullopt with err set.
std::optional<std::string> read_whole_file(const fs::path& path, int& err) {
  err = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return std::nullopt;
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Returns 0 or an errno value. Folders that already exist keep their permissions; 0700 applies to
// those made here.
int make_private_dirs(const fs::path& dir) {
  if (dir.empty()) return 0;
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  fs::path prefix;
  for (const auto& part : dir) {
    prefix /= part;
    // The root needs no mkdir, and a trailing slash yields an empty last part.
    if (part == "/" || part.empty()) continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) continue;
    int err = errno;
    if (err == EEXIST) {
      // stat follows links, so a link to a folder passes, as does a folder another process has
      // just made.
      if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return ENOTDIR;
    }
    // A parent we may not create (for example "/home") may still exist;
    // only a missing one is an error.
    if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return err;
  }
  return 0;
}

}  // namespace zorva::core
