#include <zorva/core/atomic_file.hpp>
#include <zorva/core/download_target.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/utf8.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <locale.h>
#include <wctype.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zorva::core {

namespace fs = std::filesystem;

namespace {

DownloadFailure failure(DownloadFailure::Step step, fs::path path, int error) {
  return DownloadFailure{step, std::move(path), error};
}

// The components of a relative path; nothing when one of them could leave
// the folder it is joined to (absolute, empty, "." or "..").
std::optional<std::vector<std::string>> components_of(const fs::path& below) {
  std::vector<std::string> out;
  if (below.empty()) return out;
  if (below.is_absolute() || below.has_root_name()) return std::nullopt;
  for (const fs::path& part : below) {
    const std::string s = part.string();
    if (s.empty()) continue;  // a trailing "/"
    if (s == "." || s == "..") return std::nullopt;
    out.push_back(s);
  }
  return out;
}

// Whether `name` in the folder `dir` is a symbolic link (false when absent).
bool is_link_at(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

int open_chosen(const fs::path& folder) {
  const fs::path at = folder.empty() ? fs::path(".") : folder;
  int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0 || errno != ENOENT) return fd;
  std::error_code ec;
  fs::create_directories(at, ec);
  if (ec) {
    errno = ec.value();
    return -1;
  }
  return ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens `name` below `dir` as a folder without following a link, making it
// when missing. -1 with errno (ELOOP for a link).
int open_below(int dir, const std::string& name) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    const int e = errno;
    if (e == ENOENT && attempt == 0) {
      // Made here, or by another download at the same moment: either way
      // the second open judges what stands there now.
      if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
      continue;
    }
    if (e == ELOOP || e == ENOTDIR) errno = is_link_at(dir, name) ? ELOOP : ENOTDIR;
    else errno = e;
    return -1;
  }
  return -1;
}

std::string last_name(const std::vector<std::string>& comps) { return comps.empty() ? std::string() : comps.back(); }

}  // namespace

DownloadTarget::DownloadTarget(const fs::path& file) {
  const fs::path name = file.filename();
  if (name.empty() || name == "." || name == "..") {
    // No last name to guard: the whole path is the folder (a later create
    // refuses a target without a name).
    folder = file;
    return;
  }
  folder = file.parent_path();
  below = name;
}

std::string DownloadFailure::reason() const {
  if (link()) return std::string(texts::kDownloadThroughLink) + path.string();
  return system_error_text(error);
}

std::string DownloadFailure::text() const {
  if (link()) return reason();
  return path.string() + ": " + reason();
}

LocalFault DownloadFailure::fault() const {
  LocalFault f;
  switch (step) {
    case Step::Folder:
    case Step::Create: f.step = LocalFault::Step::Create; break;
    case Step::Allocate:
    case Step::Write:
    case Step::Flush: f.step = LocalFault::Step::Write; break;
    case Step::Rename: f.step = LocalFault::Step::Save; break;
  }
  f.path = path.string();
  f.error = error;
  return f;
}

DownloadFolder::DownloadFolder(DownloadFolder&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

DownloadFolder& DownloadFolder::operator=(DownloadFolder&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

DownloadFolder::~DownloadFolder() {
  if (fd_ >= 0) ::close(fd_);
}

DownloadResult<DownloadFolder> open_download_folder(const DownloadTarget& target, bool whole) {
  auto comps = components_of(target.below);
  if (!comps) return unexpected(failure(DownloadFailure::Step::Folder, target.path(), EINVAL));
  if (!whole && comps->empty()) return unexpected(failure(DownloadFailure::Step::Folder, target.path(), EISDIR));
  const std::size_t folders = whole ? comps->size() : comps->size() - 1;
  fs::path path = target.folder;
  int fd = open_chosen(path);
  if (fd < 0) return unexpected(failure(DownloadFailure::Step::Folder, path, errno));
  DownloadFolder held(fd, path);
  for (std::size_t i = 0; i < folders; ++i) {
    path /= (*comps)[i];
    const int next = open_below(held.fd(), (*comps)[i]);
    if (next < 0) return unexpected(failure(DownloadFailure::Step::Folder, path, errno));
    held = DownloadFolder(next, path);
  }
  return held;
}

DownloadResult<std::unique_ptr<DownloadFile>> DownloadFile::create(const DownloadTarget& target,
                                                                   const std::string& temp_name, std::uint64_t size,
                                                                   mode_t mode) {
  auto comps = components_of(target.below);
  if (!comps || comps->empty()) return unexpected(failure(DownloadFailure::Step::Create, target.path(), EINVAL));
  if (temp_name.empty() || temp_name.find('/') != std::string::npos || temp_name == "." || temp_name == "..")
    return unexpected(failure(DownloadFailure::Step::Create, target.path(), EINVAL));
  auto folder = open_download_folder(target, false);
  if (!folder) return unexpected(std::move(folder).error());
  std::unique_ptr<DownloadFile> f(new DownloadFile());
  f->name_ = last_name(*comps);
  f->temp_name_ = temp_name;
  f->path_ = folder->path() / f->name_;
  f->temp_path_ = folder->path() / temp_name;
  f->folder_ = std::move(*folder);
  // Said before a byte arrives, not after the whole download.
  if (is_link_at(f->folder_.fd(), f->name_)) return unexpected(failure(DownloadFailure::Step::Create, f->path_, ELOOP));
  f->fd_ = ::openat(f->folder_.fd(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (f->fd_ < 0) return unexpected(failure(DownloadFailure::Step::Create, f->path_, errno));
  f->done_ = false;
  if (size > 0 && ::ftruncate(f->fd_, static_cast<off_t>(size)) != 0)
    return unexpected(failure(DownloadFailure::Step::Allocate, f->path_, errno));
  return f;
}

DownloadFile::~DownloadFile() { discard(); }

void DownloadFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (done_) return;
  done_ = true;
  ::unlinkat(folder_.fd(), temp_name_.c_str(), 0);
}

DownloadResult<void> DownloadFile::write_at(const char* buf, std::size_t len, std::uint64_t offset) const {
  std::size_t done = 0;
  while (done < len) {
    const ssize_t n = ::pwrite(fd_, buf + done, len - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unexpected(failure(DownloadFailure::Step::Write, temp_path_, errno));
    if (n == 0) return unexpected(failure(DownloadFailure::Step::Write, temp_path_, EIO));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

DownloadResult<void> DownloadFile::commit(bool replace) {
  if (done_) return unexpected(failure(DownloadFailure::Step::Rename, path_, EBADF));
  if (::fsync(fd_) != 0) {
    const int e = errno;
    discard();
    return unexpected(failure(DownloadFailure::Step::Flush, path_, e));
  }
  ::close(std::exchange(fd_, -1));
  const int dir = folder_.fd();
  if (is_link_at(dir, name_)) {
    discard();
    return unexpected(failure(DownloadFailure::Step::Rename, path_, ELOOP));
  }
  int rc = 0;
  if (replace) {
    rc = ::renameat(dir, temp_name_.c_str(), dir, name_.c_str());
  } else {
    rc = ::renameat2(dir, temp_name_.c_str(), dir, name_.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the flag: a hard link never replaces either.
      rc = ::linkat(dir, temp_name_.c_str(), dir, name_.c_str(), 0);
      if (rc == 0) ::unlinkat(dir, temp_name_.c_str(), 0);
    }
  }
  if (rc != 0) {
    const int e = errno;
    discard();
    return unexpected(failure(DownloadFailure::Step::Rename, path_, e));
  }
  done_ = true;
  (void)::fsync(dir);
  return {};
}

std::string numbered_file_name(std::string_view name, std::uint64_t n, bool folder) {
  std::string stem(name), ext;
  if (!folder && stem != "..") {
    if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) {
      ext = stem.substr(dot);
      stem.resize(dot);
    }
  }
  return stem + " (" + std::to_string(n) + ")" + ext;
}

bool folds_case(const DownloadTarget& folder) {
  auto held = open_download_folder(folder, true);
  if (!held) return false;
  // A name of its own per call (another download may probe the same
  // folder), all of it letters that have an upper case.
  static std::atomic<std::uint64_t> serial{0};
  std::uint64_t n = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                    static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (serial.fetch_add(1) << 48);
  std::string lower = ".zorva-case-probe-";
  for (int i = 0; i < 16; ++i, n >>= 4) lower += static_cast<char>('a' + (n & 15));
  std::string upper = lower;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  const int fd = ::openat(held->fd(), lower.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  // The upper-case form of a name of its own that nothing else holds finds
  // the probe. (Inode numbers cannot tell: a FUSE file system may give each
  // name looked up its own; nor can the name's going with the probe, which
  // a cache of names may hide for a while.)
  struct stat found {};
  const bool seen = ::fstatat(held->fd(), upper.c_str(), &found, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(found.st_mode);
  ::unlinkat(held->fd(), lower.c_str(), 0);
  return seen;
}

std::string folded_name(std::string_view name) {
  static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t at = i;
    const char32_t cp = next_code_point(name, i);
    if (cp == 0xFFFD && name.substr(at, i - at) != "\xEF\xBF\xBD") {
      // Not UTF-8: the byte is compared as it is.
      out.append(name.substr(at, i - at));
      continue;
    }
    char32_t lower = cp >= 'A' && cp <= 'Z' ? cp - 'A' + 'a' : cp;
    if (cp >= 0x80 && utf8 != static_cast<locale_t>(0))
      lower = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), utf8));
    append_utf8(out, lower);
  }
  return out;
}

std::vector<fs::path> distinct_download_paths(const std::vector<fs::path>& wanted, bool fold) {
  const auto key = [fold](const fs::path& p) {
    std::string s = p.generic_string();
    return fold ? folded_name(s) : s;
  };
  // Every folder a file of the download lies in: no file may take its name.
  std::unordered_set<std::string> folders, files;
  for (const fs::path& p : wanted)
    for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path())
      if (!folders.insert(key(up)).second) break;
  std::vector<fs::path> out(wanted.size());
  std::vector<std::size_t> moved;
  // The first file of a name keeps it, in the download's order; only then
  // do the others look for free numbered names, so that a file whose own
  // name is "a (1).txt" keeps it whatever its place.
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::string k = key(wanted[i]);
    if (!folders.count(k) && files.insert(k).second)
      out[i] = wanted[i];
    else
      moved.push_back(i);
  }
  for (const std::size_t i : moved) {
    const fs::path& p = wanted[i];
    const std::string name = p.filename().string();
    for (std::uint64_t n = 1;; ++n) {
      fs::path cand = p.parent_path() / numbered_file_name(name, n);
      const std::string k = key(cand);
      if (folders.count(k) || !files.insert(k).second) continue;
      out[i] = std::move(cand);
      break;
    }
  }
  return out;
}

ClaimedName::ClaimedName(ClaimedName&& o) noexcept
    : path_(std::exchange(o.path_, fs::path())), dev_(o.dev_), ino_(o.ino_) {}

ClaimedName& ClaimedName::operator=(ClaimedName&& o) noexcept {
  if (this != &o) {
    ClaimedName gone(std::move(*this));
    path_ = std::exchange(o.path_, fs::path());
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}

ClaimedName::~ClaimedName() {
  if (path_.empty()) return;
  // Only the empty file this claim made: a download that did finish
  // replaced it with a file of its own (another inode).
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 &&
      static_cast<std::uint64_t>(st.st_dev) == dev_ && static_cast<std::uint64_t>(st.st_ino) == ino_)
    ::unlink(path_.c_str());
}

DownloadResult<ClaimedName> claim_free_name(const DownloadTarget& target, std::uint64_t first, std::uint64_t last) {
  auto comps = components_of(target.below);
  if (!comps || comps->empty()) return unexpected(failure(DownloadFailure::Step::Create, target.path(), EINVAL));
  auto folder = open_download_folder(target, false);
  if (!folder) return unexpected(std::move(folder).error());
  const std::string name = last_name(*comps);
  for (std::uint64_t n = first; n <= last; ++n) {
    const std::string cand = numbered_file_name(name, n);
    const int fd = ::openat(folder->fd(), cand.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return unexpected(failure(DownloadFailure::Step::Create, folder->path() / cand, errno));
    }
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    ::close(fd);
    ClaimedName claim;
    claim.path_ = folder->path() / cand;
    if (known) {
      claim.dev_ = static_cast<std::uint64_t>(st.st_dev);
      claim.ino_ = static_cast<std::uint64_t>(st.st_ino);
    }
    return claim;
  }
  return unexpected(failure(DownloadFailure::Step::Create, target.path(), EEXIST));
}

}  // namespace zorva::core
