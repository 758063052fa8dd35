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

// The numbered names a download tries when its own is taken.
constexpr std::uint64_t kNumberedNames = 9999;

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

// What a file is by: its inode, its birth time where the file system keeps
// one (an inode number may be given again once its file is gone), its size
// and time of change.
struct Identity {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, btime_s = 0, btime_ns = 0;
  bool regular = false;
};

std::optional<Identity> identity_at(int dir, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir, name, flags | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) return std::nullopt;
  Identity id;
  id.dev = (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
  id.ino = sx.stx_ino;
  id.size = sx.stx_size;
  id.mtime_s = sx.stx_mtime.tv_sec;
  id.mtime_ns = sx.stx_mtime.tv_nsec;
  if (sx.stx_mask & STATX_BTIME) {
    id.btime_s = sx.stx_btime.tv_sec;
    id.btime_ns = sx.stx_btime.tv_nsec;
  }
  id.regular = S_ISREG(sx.stx_mode);
  return id;
}

// The stem and number of a name made by numbered_file_name ("big (3).bin"
// gives "big.bin" and 3); the name itself and 0 for any other.
std::pair<std::string, std::uint64_t> numbered_stem(const std::string& name) {
  std::string stem = name, ext;
  if (const auto dot = stem.rfind('.'); dot != std::string::npos && dot > 0) {
    ext = stem.substr(dot);
    stem.resize(dot);
  }
  if (stem.size() < 4 || stem.back() != ')') return {name, 0};
  const auto open = stem.rfind(" (");
  if (open == std::string::npos || open == 0 || open + 3 > stem.size() - 1) return {name, 0};
  const std::string digits = stem.substr(open + 2, stem.size() - open - 3);
  if (digits.empty() || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits.front() == '0')
    return {name, 0};
  return {stem.substr(0, open) + ext, std::stoull(digits)};
}

// Renames `from` to `to` in `dir` only when nothing stands at `to`: 0, or
// -1 with errno (EEXIST when the name is taken).
int rename_noreplace(int dir, const char* from, const char* to) {
  if (::renameat2(dir, from, dir, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return -1;
  // A file system without the flag: a hard link never replaces either.
  if (::linkat(dir, from, dir, to, 0) == 0) {
    ::unlinkat(dir, from, 0);  // the temporary name, ours alone
    return 0;
  }
  if (errno != EPERM && errno != ENOSYS && errno != EOPNOTSUPP && errno != EMLINK) return -1;
  // Nor hard links (FAT, exFAT through FUSE): the name is looked at just
  // before a plain rename, the narrowest such a file system allows.
  struct stat st {};
  if (::fstatat(dir, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) return -1;
  return ::renameat(dir, from, dir, to);
}

}  // namespace

StandingFile::~StandingFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::shared_ptr<const StandingFile> standing_at(int dir, const std::string& name) {
  auto out = std::make_shared<StandingFile>();
  // O_PATH: no open of the file's contents (a FIFO would block), but a
  // reference that keeps its inode (and a FUSE node's number) while held.
  const int fd = ::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return out;
  auto id = identity_at(fd, "", AT_EMPTY_PATH);
  if (!id || !id->regular) {
    ::close(fd);
    return out;
  }
  out->fd_ = fd;
  out->dev_ = id->dev;
  out->ino_ = id->ino;
  out->size_ = id->size;
  out->mtime_s_ = id->mtime_s;
  out->mtime_ns_ = id->mtime_ns;
  out->btime_s_ = id->btime_s;
  out->btime_ns_ = id->btime_ns;
  return out;
}

bool StandingFile::is_at(int dir, const std::string& name) const {
  if (fd_ < 0) return false;
  auto now = identity_at(dir, name.c_str(), 0);
  auto held = identity_at(fd_, "", AT_EMPTY_PATH);
  if (!now || !held || !now->regular) return false;
  // The name names the file held (by the kernel's own view of both now),
  // which is the one seen when it was taken, unchanged since.
  return now->dev == held->dev && now->ino == held->ino && held->dev == dev_ && held->ino == ino_ &&
         now->btime_s == btime_s_ && now->btime_ns == btime_ns_ && now->size == size_ && now->mtime_s == mtime_s_ &&
         now->mtime_ns == mtime_ns_;
}

std::shared_ptr<const StandingFile> standing_file(const DownloadTarget& target) {
  auto comps = components_of(target.below);
  if (!comps || comps->empty()) return std::make_shared<StandingFile>();
  auto folder = open_download_folder(target, false);
  if (!folder) return std::make_shared<StandingFile>();
  return standing_at(folder->fd(), last_name(*comps));
}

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
  f->overwrite_ = target.overwrite;
  if (f->overwrite_ == Overwrite::WhatStoodThere)
    f->stood_ = target.stood ? target.stood : standing_at(f->folder_.fd(), f->name_);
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

DownloadResult<SavedName> DownloadFile::commit() {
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
  const auto saved = [&](const std::string& name) {
    done_ = true;
    (void)::fsync(dir);
    return SavedName{folder_.path() / name, name_, name != name_};
  };
  // The file that stood at the name when the download began, if it still
  // does: exchanged with ours in one step, then checked once it is out at
  // our temporary name; anything else that came out goes back.
  std::uint64_t first = 0;  // the first name to try below: the name itself
  if (stood_ && !stood_->empty()) {
    if (stood_->is_at(dir, name_)) {
      if (::renameat2(dir, temp_name_.c_str(), dir, name_.c_str(), RENAME_EXCHANGE) == 0) {
        if (stood_->is_at(dir, temp_name_)) {
          ::unlinkat(dir, temp_name_.c_str(), 0);
          return saved(name_);
        }
        // Another file took the name between the look and the exchange:
        // it goes back, and ours takes a free name.
        if (::renameat2(dir, temp_name_.c_str(), dir, name_.c_str(), RENAME_EXCHANGE) != 0) {
          const int e = errno;
          done_ = true;  // what stands at the temporary name is not ours now
          return unexpected(failure(DownloadFailure::Step::Rename, path_, e));
        }
        first = 1;
      } else if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) {
        // A file system that cannot exchange: the look just above is the
        // last before the rename.
        if (::renameat(dir, temp_name_.c_str(), dir, name_.c_str()) == 0) return saved(name_);
        const int e = errno;
        discard();
        return unexpected(failure(DownloadFailure::Step::Rename, path_, e));
      } else if (errno != ENOENT) {
        const int e = errno;
        discard();
        return unexpected(failure(DownloadFailure::Step::Rename, path_, e));
      }
    } else {
      // Gone since: the name is free again; anything else there stays.
      struct stat st {};
      if (::fstatat(dir, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) first = 1;
    }
  }
  // A name that is a numbered one already ("big (1).bin") goes on with the
  // next number of its stem ("big (2).bin").
  const auto [stem, taken] = numbered_stem(name_);
  for (std::uint64_t n = first; n <= kNumberedNames; ++n) {
    const std::string cand = n == 0 ? name_ : numbered_file_name(stem, taken + n);
    if (rename_noreplace(dir, temp_name_.c_str(), cand.c_str()) == 0) return saved(cand);
    if (errno == EEXIST || errno == ENOTEMPTY || errno == EISDIR) continue;
    const int e = errno;
    discard();
    return unexpected(failure(DownloadFailure::Step::Rename, path_, e));
  }
  discard();
  return unexpected(failure(DownloadFailure::Step::Rename, path_, EEXIST));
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

}  // namespace zorva::core
