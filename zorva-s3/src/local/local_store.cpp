// The local-folder object store. Every file operation runs on the blocking
// pool. Paths are walked one component at a time from the root's descriptor
// with O_NOFOLLOW|O_DIRECTORY, so a symbolic link planted anywhere below the
// root is never followed and no key leads outside it.
#include <zorva/s3/object_store.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

#include <sodium.h>

#include <zorva/core/rt.hpp>

#include "local/fd.hpp"

namespace zorva::s3 {

namespace {

// Keeps each object as a regular file below one root folder, the key being its relative path, and
// gives default versions of a few ObjectStore calls. The coroutines hand jobs to the blocking
// pool; a job checks the key, walks to its folder with open_dir and works relative to that
// descriptor. Object writes go through write_key and publish, which fill a temporary file and
// rename it into place, so a reader sees the old object or the new one. Multipart parts wait in a
// folder of their own until completion joins them the same way.
constexpr std::string_view kTmpPrefix = ".zorva-tmp-";
constexpr const char* kMultipartDir = ".zorva-multipart";
constexpr std::size_t kChunk = 256 * 1024;

// ENOTDIR counts as not found like ENOENT: when a file stands where the key needs a folder, no
// object can exist under that key. write_key, remove and the listings branch on this flag, so a
// changed mapping changes what they retry or swallow.
StoreError sys_error(std::string_view what, const std::string& key, int err) {
  StoreError e;
  e.text = std::string(what) + " " + key + ": " + std::strerror(err);
  e.not_found = err == ENOENT || err == ENOTDIR;
  e.kind = core::ErrorCode::Io;
  return e;
}

StoreError missing(const std::string& key) { return StoreError{"no such key: " + key, true, false}; }

// Takes a count of bytes, not of digits: each byte yields two digits, high half first, so 12 bytes
// give 24 digits.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

// Keeps empty pieces, which is how check_key notices doubled, leading and trailing slashes: "a//b"
// gives "a", "" and "b". The result holds at least one piece, even for an empty key, so key_path
// may call back() on it.
std::vector<std::string> split(std::string_view key) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto slash = key.find('/', start);
    out.emplace_back(key.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The store's own names; other ".zorva-" names (the speed probes'
// temporary objects) are ordinary keys.
bool reserved(std::string_view name) { return name.substr(0, kTmpPrefix.size()) == kTmpPrefix || name == kMultipartDir; }

// A key split into its folders and its last name, checked.
struct KeyPath {
  std::vector<std::string> dirs;
  std::string name;
};

// check_key runs first, so no piece is empty, "." or ".."; then folders and name alike are tested
// against the store's own names. "a/b/c" gives dirs {a, b} and name c, while "c" gives no dirs and
// lies directly in the root.
StoreResult<KeyPath> key_path(const std::string& key) {
  if (auto st = check_key(key); !st) return unexpected(StoreError{st.error().text, false, false});
  auto comps = split(key);
  for (const auto& c : comps)
    if (reserved(c)) return unexpected(StoreError{"reserved key: " + key, false, false});
  KeyPath p;
  p.name = comps.back();
  comps.pop_back();
  p.dirs = std::move(comps);
  return p;
}

// A write may take fewer bytes than offered, so the view shrinks by what was taken and the loop
// goes on with the rest. Empty input succeeds without a call.
Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends all of `src` to `dst` (kernel copy where the file system allows).
Status append_file(int dst, int src) {
  for (;;) {
    // Null offsets make the kernel use and advance the file positions of both descriptors. Several
    // sources can therefore be joined by one call of this function for each, and the read loop
    // below can take over halfway without losing or repeating bytes.
    ssize_t n = ::copy_file_range(src, nullptr, dst, nullptr, 1 << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    // These codes mean that this kind of copy is not possible here, so the plain read and write
    // loop takes over; other errors are real failures.
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return fail(std::strerror(errno));
    break;
  }
  std::string buf(1 << 20, '\0');
  for (;;) {
    ssize_t n = ::read(src, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) return {};
    if (auto st = write_all(dst, std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
  }
}

// Reads `size` bytes (the size at open) and then checks that the file still
// has that size and modification time: a file written in place while it was
// read (grown, cut or rewritten) ends the stream with an error instead of
// handing out bytes of two different versions as one.
class LocalStream final : public ByteStream {
 public:
  LocalStream(std::shared_ptr<Fd> fd, std::uint64_t size, struct timespec mtime, std::string key)
      : fd_(std::move(fd)), size_(size), mtime_(mtime), key_(std::move(key)) {}

  boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() override {
    // Reached at the first call for an empty file, otherwise after the last chunk. The file is
    // compared here only when the last read has not done so; further calls report the end again
    // without touching the file.
    if (off_ >= size_) {
      if (!checked_) {
        // A named job: GCC 12 destroys a lambda with non-trivial captures
        // twice when it is a temporary inside the co_await expression.
        auto job = [fd = fd_, size = size_, mtime = mtime_, key = key_] {
          return unchanged(fd->get(), size, mtime, key);
        };
        auto op = rt::run_blocking(std::move(job));
        auto st = co_await std::move(op);
        if (!st) co_return unexpected(std::move(st).error());
        checked_ = true;
      }
      co_return std::optional<std::string>();
    }
    auto fd = fd_;
    std::uint64_t off = off_;
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, size_ - off_));
    // For 600,000 bytes the chunks are 262,144, 262,144 and 75,712 long, and `last` is true for
    // the third: 524,288 + 75,712 is the size.
    const bool last = off + want == size_;
    auto r = co_await rt::run_blocking([&]() -> StoreResult<std::string> {
      std::string buf(want, '\0');
      ssize_t n;
      do n = ::pread(fd->get(), buf.data(), want, static_cast<off_t>(off));
      while (n < 0 && errno == EINTR);
      if (n < 0) return unexpected(sys_error("read", key_, errno));
      buf.resize(static_cast<std::size_t>(n));
      // Comparing in the same job as the last read means that a change is reported instead of the
      // final chunk, not after it. A short read skips this, since the next call still has bytes to
      // fetch.
      if (last && static_cast<std::size_t>(n) == want)
        if (auto st = unchanged(fd->get(), size_, mtime_, key_); !st) return unexpected(std::move(st).error());
      return buf;
    });
    if (!r) co_return unexpected(std::move(r).error());
    // A file cut short while it was read ends the stream with an error: the
    // reader was promised `size` bytes.
    if (r->empty()) co_return unexpected(StoreError{"read " + key_ + ": file shrank while read", false, false});
    off_ += r->size();
    if (last && off_ == size_) checked_ = true;
    co_return std::optional<std::string>(std::move(*r));
  }

 private:
  // Blocking.
  static StoreStatus unchanged(int fd, std::uint64_t size, struct timespec mtime, const std::string& key) {
    // fstat on the descriptor looks at the file being read, not at the key. A put during the read
    // gives the key a new file and leaves this one alone, so it does not fail the stream; a write
    // in place does.
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(sys_error("stat", key, errno));
    if (static_cast<std::uint64_t>(st.st_size) != size || st.st_mtim.tv_sec != mtime.tv_sec ||
        st.st_mtim.tv_nsec != mtime.tv_nsec)
      return unexpected(StoreError{"read " + key + ": file changed while read", false, false});
    return {};
  }

  std::shared_ptr<Fd> fd_;
  std::uint64_t size_;
  struct timespec mtime_;
  std::uint64_t off_ = 0;
  bool checked_ = false;
  std::string key_;
};

class LocalStore final : public ObjectStore, public std::enable_shared_from_this<LocalStore> {
 public:
  LocalStore(Fd root, std::filesystem::path path) : root_(std::move(root)), path_(std::move(path)) {}

  // ------------------------------------------------------------ helpers (blocking)

  // The folder of `dirs` below the root (made when `create`); every step
  // refuses a symbolic link.
  StoreResult<Fd> open_dir(const std::vector<std::string>& dirs, bool create, const std::string& key) const {
    // A duplicate, so that replacing `cur` closes the folders passed on the way but not root_.
    // With no dirs the duplicate itself is returned.
    Fd cur(::dup(root_.get()));
    if (!cur) return unexpected(sys_error("open", key, errno));
    for (const auto& d : dirs) {
      int fd = ::openat(cur.get(), d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Another writer may make the same folder between the open and the mkdir, hence EEXIST is
      // fine; the second open takes whichever folder is there, still refusing a link.
      if (fd < 0 && errno == ENOENT && create) {
        if (::mkdirat(cur.get(), d.c_str(), 0755) != 0 && errno != EEXIST)
          return unexpected(sys_error("mkdir", key, errno));
        fd = ::openat(cur.get(), d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }
      if (fd < 0) {
        // A file or a link where a folder should be: the key cannot exist.
        if (errno == ELOOP || errno == ENOTDIR) return unexpected(missing(key));
        return unexpected(sys_error("open", key, errno));
      }
      cur = Fd(fd);
    }
    return cur;
  }

  // Writes `fill` into a new temporary file of `dir`, syncs it and renames it
  // to `name`. The temporary file is removed on every failure.
  static StoreStatus publish(int dir, const std::string& name, const std::string& key,
                             const std::function<Status(int)>& fill) {
    // The temporary file lies in the target folder itself, so the rename stays within one folder
    // and replaces an old object in one step. Its reserved name keeps an unfinished file out of
    // listings and out of reach as a key.
    std::string tmp = std::string(kTmpPrefix) + random_hex(12);
    Fd f(::openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!f) return unexpected(sys_error("create", key, errno));
    auto cleanup = [&] { ::unlinkat(dir, tmp.c_str(), 0); };
    if (auto st = fill(f.get()); !st) {
      cleanup();
      return unexpected(StoreError{"write " + key + ": " + st.error().text, false, false});
    }
    // Synced before the rename: in the other order a crash could leave the key naming a file whose
    // bytes had not reached the disk. errno is saved because the unlink in cleanup may overwrite
    // it.
    if (::fsync(f.get()) != 0) {
      int e = errno;
      cleanup();
      return unexpected(sys_error("fsync", key, e));
    }
    f.reset();
    if (::renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
      int e = errno;
      cleanup();
      return unexpected(sys_error("rename", key, e));
    }
    // The rename is the publication; a failed folder sync only weakens its
    // durability across a crash, so it is not reported as a failed write.
    ::fsync(dir);
    return {};
  }

  // Writes through `fill` at `key`, making folders as needed. A folder that a
  // concurrent delete removed between the walk and the create is made again.
  StoreStatus write_key(const std::string& key, const std::function<Status(int)>& fill) const {
    auto kp = key_path(key);
    if (!kp) return unexpected(kp.error());
    for (int attempt = 0;; ++attempt) {
      auto dir = open_dir(kp->dirs, true, key);
      if (!dir) return unexpected(dir.error());
      auto st = publish(dir->get(), kp->name, key, fill);
      // Three tries at most, and only for a not-found failure, as when prune has just removed the
      // folder. The create fails before `fill` has run, so its sources are still at their start.
      // Once the temporary file exists, the folder is not empty and prune cannot remove it.
      if (st || !st.error().not_found || attempt == 2) return st;
    }
  }

  // Removes the now empty folders of `dirs`, deepest first, up to the root.
  void prune(const std::vector<std::string>& dirs) const {
    // For {a, b} this tries b inside a, then a inside the root. The system refuses to remove a
    // folder that is not empty, and that ends the climb, as its parents are not empty either.
    // Failures go unreported: a leftover empty folder does not show up in listings.
    for (std::size_t depth = dirs.size(); depth > 0; --depth) {
      std::vector<std::string> parent(dirs.begin(), dirs.begin() + static_cast<long>(depth) - 1);
      auto p = open_dir(parent, false, "");
      if (!p) return;
      if (::unlinkat(p->get(), dirs[depth - 1].c_str(), AT_REMOVEDIR) != 0) return;
    }
  }

  // A folder or a link under the name is answered as missing, because only regular files are
  // objects. The writer tag stays empty, as this store ignores WriteOptions.
  StoreResult<ObjectMeta> head_sync(const std::string& key) const {
    auto kp = key_path(key);
    if (!kp) return unexpected(kp.error());
    auto dir = open_dir(kp->dirs, false, key);
    if (!dir) return unexpected(dir.error());
    struct stat st {};
    if (::fstatat(dir->get(), kp->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return unexpected(sys_error("stat", key, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(missing(key));
    return ObjectMeta{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime), std::nullopt};
  }

  // The size comes from the opened descriptor, so both describe one file even when the key is
  // replaced meanwhile. A link fails the open with ELOOP and is answered as missing, like a
  // folder.
  StoreResult<std::pair<std::shared_ptr<Fd>, std::uint64_t>> open_read(const std::string& key) const {
    auto kp = key_path(key);
    if (!kp) return unexpected(kp.error());
    auto dir = open_dir(kp->dirs, false, key);
    if (!dir) return unexpected(dir.error());
    int fd = ::openat(dir->get(), kp->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ELOOP) return unexpected(missing(key));
      return unexpected(sys_error("open", key, errno));
    }
    auto f = std::make_shared<Fd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return unexpected(sys_error("stat", key, errno));
    if (!S_ISREG(st.st_mode)) return unexpected(missing(key));
    return std::pair{f, static_cast<std::uint64_t>(st.st_size)};
  }

  // Returns fewer bytes than asked, without an error, when the file ends first.
  static StoreResult<std::string> read_at(int fd, std::uint64_t off, std::uint64_t len, const std::string& key) {
    std::string buf(static_cast<std::size_t>(len), '\0');
    std::size_t got = 0;
    while (got < buf.size()) {
      ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(off + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return unexpected(sys_error("read", key, errno));
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    buf.resize(got);
    return buf;
  }

  // Objects below `dir` (whose key prefix is `base`), recursively; names of
  // the first level must begin with `first`.
  StoreStatus walk(int dir, const std::string& base, std::string_view first, bool recursive,
                   std::vector<ObjectEntry>& objects, std::vector<std::string>* folders) const {
    // Opening "." gives a descriptor with a read position of its own, whereas a duplicate would
    // share that of `dir`; readdir therefore starts at the first entry.
    Fd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return unexpected(sys_error("list", base, errno));
    DIR* dp = ::fdopendir(d.release());
    if (!dp) return unexpected(sys_error("list", base, errno));
    std::vector<std::pair<std::string, bool>> names;
    while (dirent* e = ::readdir(dp)) {
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || reserved(n)) continue;
      // The recursive calls pass an empty `first`, which lets every name through: the prefix
      // narrows the first level only.
      if (n.substr(0, first.size()) != first) continue;
      names.emplace_back(std::string(n), false);
    }
    int dfd = ::dirfd(dp);
    StoreStatus out;
    for (auto& [n, is_dir] : names) {
      struct stat st {};
      if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (S_ISREG(st.st_mode)) {
        objects.push_back({base + n, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtime)});
      } else if (S_ISDIR(st.st_mode)) {
        Fd sub(::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        if (recursive) {
          if (auto st2 = walk(sub.get(), base + n + "/", "", true, objects, nullptr); !st2) {
            out = st2;
            break;
          }
        } else if (folders) {
          // A folder counts only while some object lies below it, as S3's
          // common prefixes do.
          std::vector<ObjectEntry> inner;
          // Walks the subtree into a scratch list just to learn whether it holds an object.
          if (walk(sub.get(), base + n + "/", "", true, inner, nullptr) && !inner.empty())
            folders->push_back(base + n + "/");
        }
      }
    }
    ::closedir(dp);
    return out;
  }

  StoreResult<Listing> list_sync(const std::string& prefix, bool recursive) const {
    if (prefix.find('\0') != std::string::npos) return unexpected(StoreError{"invalid prefix", false, false});
    // The part before the last slash names a folder to open, the rest filters the names in it:
    // "a/b/c" splits into "a/b" and "c", "a/b/" into "a/b" and nothing, "c" into no folder and
    // "c". The walk thus starts at that folder instead of the root.
    auto slash = prefix.rfind('/');
    std::string dir_part = slash == std::string::npos ? "" : prefix.substr(0, slash);
    std::string first = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    Listing out;
    std::vector<std::string> dirs;
    if (!dir_part.empty()) {
      if (!check_key(dir_part)) return out;  // no key can lie below it
      dirs = split(dir_part);
      for (const auto& c : dirs)
        if (reserved(c)) return out;
    }
    auto dir = open_dir(dirs, false, prefix);
    if (!dir) {
      if (dir.error().not_found) return out;
      return unexpected(dir.error());
    }
    std::string base = dir_part.empty() ? "" : dir_part + "/";
    if (auto st = walk(dir->get(), base, first, recursive, out.objects, recursive ? nullptr : &out.folders); !st)
      return unexpected(st.error());
    // readdir gives names in no set order, so the entries are put in order here, by full key.
    std::sort(out.objects.begin(), out.objects.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    std::sort(out.folders.begin(), out.folders.end());
    return out;
  }

  // The smallest key below `dir` (key prefix `base`) whose first-level name
  // begins with `first`, walking only as far as it takes: entries of a level
  // in the order of their keys (a folder d sorts as "d/"), the first regular
  // file found wins.
  std::optional<ObjectEntry> first_below(int dir, const std::string& base, std::string_view first) const {
    Fd d(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!d) return std::nullopt;
    DIR* dp = ::fdopendir(d.release());
    if (!dp) return std::nullopt;
    struct Entry {
      std::string sort, name;
      bool is_dir;
      struct stat st;
    };
    std::vector<Entry> entries;
    int dfd = ::dirfd(dp);
    while (dirent* e = ::readdir(dp)) {
      std::string_view n = e->d_name;
      if (n == "." || n == ".." || reserved(n)) continue;
      if (n.substr(0, first.size()) != first) continue;
      struct stat st {};
      if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      // A folder sorts with its slash so that the order is that of full keys: "a.txt" comes before
      // "a/" since "." is less than "/", and "a0" comes after it. With bare names, folder a would
      // come first and a key below it could be returned ahead of "a.txt".
      if (S_ISREG(st.st_mode)) entries.push_back({std::string(n), std::string(n), false, st});
      else if (S_ISDIR(st.st_mode)) entries.push_back({std::string(n) + "/", std::string(n), true, st});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.sort < b.sort; });
    std::optional<ObjectEntry> found;
    for (const auto& e : entries) {
      if (!e.is_dir) {
        found = ObjectEntry{base + e.name, static_cast<std::uint64_t>(e.st.st_size),
                            static_cast<std::int64_t>(e.st.st_mtime)};
        break;
      }
      Fd sub(::openat(dfd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub) continue;
      // A folder with no object below it yields nothing, and the search goes on with the next
      // entry.
      if ((found = first_below(sub.get(), base + e.name + "/", ""))) break;
    }
    ::closedir(dp);
    return found;
  }

  // Splits the prefix as list_sync does, but stops at the first match instead of collecting every
  // key. Having no match is a success with an empty optional.
  StoreResult<std::optional<ObjectEntry>> first_sync(const std::string& prefix) const {
    if (prefix.find('\0') != std::string::npos) return unexpected(StoreError{"invalid prefix", false, false});
    auto slash = prefix.rfind('/');
    std::string dir_part = slash == std::string::npos ? "" : prefix.substr(0, slash);
    std::string first = slash == std::string::npos ? prefix : prefix.substr(slash + 1);
    std::vector<std::string> dirs;
    if (!dir_part.empty()) {
      if (!check_key(dir_part)) return std::optional<ObjectEntry>();
      dirs = split(dir_part);
      for (const auto& c : dirs)
        if (reserved(c)) return std::optional<ObjectEntry>();
    }
    auto dir = open_dir(dirs, false, prefix);
    if (!dir) {
      if (dir.error().not_found) return std::optional<ObjectEntry>();
      return unexpected(dir.error());
    }
    return first_below(dir->get(), dir_part.empty() ? "" : dir_part + "/", first);
  }

  // multipart_part, multipart_complete and multipart_abort all pass through here before they touch
  // an upload. An unknown id, a finished upload and one started for another key get the same
  // not-found answer.
  StoreResult<Fd> upload_dir(const std::string& upload_id, const std::string& key) const {
    // The id becomes part of a path, so only the digits that random_hex makes are let through; a
    // slash or a dot cannot get in.
    if (upload_id.empty() || upload_id.find_first_not_of("0123456789abcdef") != std::string::npos)
      return unexpected(StoreError{"no such upload: " + upload_id, true, false});
    int fd = ::openat(root_.get(), (std::string(kMultipartDir) + "/" + upload_id).c_str(),
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return unexpected(StoreError{"no such upload: " + upload_id, true, false});
    Fd d(fd);
    // The upload belongs to one key.
    Fd kf(::openat(d.get(), "key", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!kf) return unexpected(StoreError{"no such upload: " + upload_id, true, false});
    auto stored = read_at(kf.get(), 0, 4096, key);
    if (!stored || *stored != key) return unexpected(StoreError{"no such upload: " + upload_id, true, false});
    return d;
  }

  // Callers have already passed the id through upload_dir. Nothing is reported, so a leftover file
  // does not turn a completed write into a failure. The upload's folder holds plain files only,
  // hence no recursion.
  void remove_upload_dir(const std::string& upload_id) const {
    Fd mp(::openat(root_.get(), kMultipartDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!mp) return;
    Fd d(::openat(mp.get(), upload_id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (d) {
      DIR* dp = ::fdopendir(d.release());
      if (dp) {
        // Names are collected before the first unlink, because it is unspecified what readdir
        // returns for entries removed while it runs.
        std::vector<std::string> names;
        while (dirent* e = ::readdir(dp))
          if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.emplace_back(e->d_name);
        for (const auto& n : names) ::unlinkat(::dirfd(dp), n.c_str(), 0);
        ::closedir(dp);
      }
    }
    ::unlinkat(mp.get(), upload_id.c_str(), AT_REMOVEDIR);
  }

  // Runs `f(*this)` on the blocking pool. Callers pass lambdas that capture
  // by reference only: GCC 12 destroys a temporary with non-trivial members
  // twice when it sits in a co_await expression.
  template <class F>
  auto blocking(F f) {
    // `self` keeps the store, and with it root_, alive until the job ends. What `f` refers to
    // lives in the waiting coroutine: the interface methods take their arguments by value, so
    // these sit in its frame while the pool works.
    return rt::run_blocking([self = shared_from_this(), f = std::move(f)]() mutable { return f(*self); });
  }

  // ------------------------------------------------------------ interface

  boost::asio::awaitable<StoreResult<ObjectMeta>> head(std::string key) override {
    co_return co_await blocking([&](LocalStore& s) { return s.head_sync(key); });
  }

  boost::asio::awaitable<StoreResult<std::string>> get(std::string key) override {
    co_return co_await blocking([&](LocalStore& s) -> StoreResult<std::string> {
      auto f = s.open_read(key);
      if (!f) return unexpected(f.error());
      return read_at(f->first->get(), 0, f->second, key);
    });
  }

  boost::asio::awaitable<StoreResult<std::string>> get_range(std::string key, std::uint64_t offset,
                                                             std::uint64_t length) override {
    co_return co_await blocking([&](LocalStore& s) -> StoreResult<std::string> {
      auto f = s.open_read(key);
      if (!f) return unexpected(f.error());
      // Refusing this first keeps the subtraction below from wrapping; an empty file refuses even
      // offset 0. A range that reaches past the end is cut: size 100, offset 90 and length 50 give
      // 10 bytes.
      if (offset >= f->second) return unexpected(StoreError{"range " + key + ": offset past the end", false, false});
      return read_at(f->first->get(), offset, std::min(length, f->second - offset), key);
    });
  }

  boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> get_stream(std::string key) override {
    struct Opened {
      std::shared_ptr<Fd> fd;
      std::uint64_t size = 0;
      struct timespec mtime {};
    };
    auto f = co_await blocking([&](LocalStore& s) -> StoreResult<Opened> {
      auto o = s.open_read(key);
      if (!o) return unexpected(o.error());
      struct stat st {};
      // open_read does not return the modification time, so the open file is asked again; size and
      // time then come from one call, and LocalStream compares with that pair.
      if (::fstat(o->first->get(), &st) != 0) return unexpected(sys_error("stat", key, errno));
      return Opened{o->first, static_cast<std::uint64_t>(st.st_size), st.st_mtim};
    });
    if (!f) co_return unexpected(f.error());
    co_return std::unique_ptr<ByteStream>(std::make_unique<LocalStream>(f->fd, f->size, f->mtime, key));
  }

  boost::asio::awaitable<StoreStatus> put(std::string key, std::string bytes, WriteOptions) override {
    auto data = std::make_shared<std::string>(std::move(bytes));
    co_return co_await blocking([&](LocalStore& s) {
      return s.write_key(key, [&](int fd) { return write_all(fd, *data); });
    });
  }

  boost::asio::awaitable<StoreResult<std::string>> multipart_start(std::string key, WriteOptions) override {
    co_return co_await blocking([&](LocalStore& s) -> StoreResult<std::string> {
      if (auto kp = key_path(key); !kp) return unexpected(kp.error());
      if (::mkdirat(s.root_.get(), kMultipartDir, 0700) != 0 && errno != EEXIST)
        return unexpected(sys_error("multipart", key, errno));
      auto mp = s.open_dir_raw(kMultipartDir);
      if (!mp) return unexpected(sys_error("multipart", key, errno));
      std::string id = random_hex(16);
      if (::mkdirat(mp.get(), id.c_str(), 0700) != 0) return unexpected(sys_error("multipart", key, errno));
      Fd d(::openat(mp.get(), id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!d) return unexpected(sys_error("multipart", key, errno));
      // Records which key the upload is for, to be compared by upload_dir. The name cannot clash
      // with a part, since parts are named by digits.
      if (auto st = publish(d.get(), "key", key, [&](int fd) { return write_all(fd, key); }); !st)
        return unexpected(st.error());
      return id;
    });
  }

  Fd open_dir_raw(const char* name) const {
    return Fd(::openat(root_.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }

  boost::asio::awaitable<StoreResult<CompletedPart>> multipart_part(std::string key, std::string upload_id,
                                                                    std::uint32_t number,
                                                                    std::string bytes) override {
    auto data = std::make_shared<std::string>(std::move(bytes));
    co_return co_await blocking([&](LocalStore& s) -> StoreResult<CompletedPart> {
      if (number < 1 || number > 10000) return unexpected(StoreError{"part number out of range", false, false});
      auto d = s.upload_dir(upload_id, key);
      if (!d) return unexpected(d.error());
      // The part is written under a temporary name and then renamed to its number, so completion
      // finds only whole parts, and sending a number again replaces the earlier bytes.
      std::string name = std::to_string(number);
      // Parts need no sync of their own: completion syncs the joined file.
      std::string tmp = std::string(kTmpPrefix) + random_hex(12);
      Fd f(::openat(d->get(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!f) return unexpected(sys_error("part", key, errno));
      auto st = write_all(f.get(), *data);
      f.reset();
      if (!st || ::renameat(d->get(), tmp.c_str(), d->get(), name.c_str()) != 0) {
        ::unlinkat(d->get(), tmp.c_str(), 0);
        return unexpected(StoreError{"part " + key + ": " + (st ? std::strerror(errno) : st.error().text), false, false});
      }
      // The tag is made of number and byte count: part 3 with 1,024 bytes gives "3-1024".
      return CompletedPart{number, name + "-" + std::to_string(data->size())};
    });
  }

  boost::asio::awaitable<StoreStatus> multipart_complete(std::string key, std::string upload_id,
                                                         std::vector<CompletedPart> parts) override {
    co_return co_await blocking([&](LocalStore& s) -> StoreStatus {
      auto d = s.upload_dir(upload_id, key);
      if (!d) return unexpected(d.error());
      if (parts.empty()) return unexpected(StoreError{"complete " + key + ": no parts", false, false});
      // Numbers must rise strictly, which also rules out duplicates; gaps are allowed, so 1, 2, 5
      // passes and 1, 2, 2 does not.
      for (std::size_t i = 1; i < parts.size(); ++i)
        if (parts[i].number <= parts[i - 1].number)
          return unexpected(StoreError{"complete " + key + ": parts out of order", false, false});
      // All parts are opened before the key is written, so a missing one is noticed while nothing
      // has changed yet.
      std::vector<Fd> files;
      for (const auto& p : parts) {
        Fd f(::openat(d->get(), std::to_string(p.number).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!f) return unexpected(StoreError{"complete " + key + ": part " + std::to_string(p.number) + " is missing", false, false});
        files.push_back(std::move(f));
      }
      auto st = s.write_key(key, [&](int out) -> Status {
        for (auto& f : files)
          if (auto a = append_file(out, f.get()); !a) return a;
        return {};
      });
      // On failure the upload's folder stays, so that the completion can be tried again.
      if (!st) return st;
      s.remove_upload_dir(upload_id);
      return {};
    });
  }

  boost::asio::awaitable<StoreStatus> multipart_abort(std::string key, std::string upload_id) override {
    co_return co_await blocking([&](LocalStore& s) -> StoreStatus {
      auto d = s.upload_dir(upload_id, key);
      if (!d) return unexpected(d.error());
      d->reset();
      s.remove_upload_dir(upload_id);
      return {};
    });
  }

  boost::asio::awaitable<StoreStatus> remove(std::string key) override {
    co_return co_await blocking([&](LocalStore& s) -> StoreStatus {
      auto kp = key_path(key);
      if (!kp) return unexpected(kp.error());
      auto dir = s.open_dir(kp->dirs, false, key);
      if (!dir) {
        // Deleting what is not there succeeds, here and at both ENOENT tests below; the second
        // covers a file that vanished between the stat and the unlink.
        if (dir.error().not_found) return {};
        return unexpected(dir.error());
      }
      struct stat st {};
      if (::fstatat(dir->get(), kp->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return {};
        return unexpected(sys_error("delete", key, errno));
      }
      if (S_ISDIR(st.st_mode)) return {};  // a folder is no object
      if (::unlinkat(dir->get(), kp->name.c_str(), 0) != 0 && errno != ENOENT)
        return unexpected(sys_error("delete", key, errno));
      dir->reset();
      s.prune(kp->dirs);
      return {};
    });
  }

  boost::asio::awaitable<StoreResult<std::vector<ObjectEntry>>> list(std::string prefix) override {
    auto r = co_await blocking([&](LocalStore& s) { return s.list_sync(prefix, true); });
    if (!r) co_return unexpected(r.error());
    co_return std::move(r->objects);
  }

  boost::asio::awaitable<StoreResult<std::optional<ObjectEntry>>> first(std::string prefix) override {
    co_return co_await blocking([&](LocalStore& s) { return s.first_sync(prefix); });
  }

  boost::asio::awaitable<StoreResult<Listing>> list_level(std::string prefix) override {
    co_return co_await blocking([&](LocalStore& s) { return s.list_sync(prefix, false); });
  }

  boost::asio::awaitable<StoreStatus> copy(std::string from, std::string to) override {
    co_return co_await blocking([&](LocalStore& s) -> StoreStatus {
      auto src = s.open_read(from);
      if (!src) return unexpected(src.error());
      // Copying a key onto itself works: the source is read to its end into the temporary file
      // before the rename replaces it.
      return s.write_key(to, [&](int out) { return append_file(out, src->first->get()); });
    });
  }

  boost::asio::awaitable<StoreStatus> rename(std::string from, std::string to) override {
    co_return co_await blocking([&](LocalStore& s) -> StoreStatus {
      auto a = key_path(from);
      if (!a) return unexpected(a.error());
      auto b = key_path(to);
      if (!b) return unexpected(b.error());
      // Comes before the target's folders are made, so a missing source leaves no empty folders
      // behind. It also refuses a folder or a link as the source, which renameat itself would
      // move.
      if (auto m = s.head_sync(from); !m) return unexpected(m.error());
      auto src = s.open_dir(a->dirs, false, from);
      if (!src) return unexpected(src.error());
      auto dst = s.open_dir(b->dirs, true, to);
      if (!dst) return unexpected(dst.error());
      if (::renameat(src->get(), a->name.c_str(), dst->get(), b->name.c_str()) != 0)
        return unexpected(sys_error("rename", from, errno));
      ::fsync(dst->get());
      src->reset();
      dst->reset();
      // After a rename within one folder, or of a key onto itself, the file still lies there, so
      // prune finds the folder not empty and stops.
      s.prune(a->dirs);
      return {};
    });
  }

  // The root was opened as a folder when the store was made.
  boost::asio::awaitable<StoreStatus> create_bucket() override { co_return StoreStatus{}; }

 private:
  // Being a descriptor and not a path, it stays with the folder opened at the start even when that
  // is renamed later.
  Fd root_;
  std::filesystem::path path_;
};

}  // namespace

namespace {

// One range read whole, handed out as one chunk.
class WholeRange final : public ByteStream {
 public:
  explicit WholeRange(std::string bytes) : bytes_(std::move(bytes)) {}
  boost::asio::awaitable<StoreResult<std::optional<std::string>>> next() override {
    // An empty range ends at once instead of giving an empty chunk. `given_` is needed because a
    // moved-from string need not be empty.
    if (given_ || bytes_.empty()) co_return std::nullopt;
    given_ = true;
    co_return std::optional<std::string>(std::move(bytes_));
  }

 private:
  std::string bytes_;
  bool given_ = false;
};

}  // namespace

boost::asio::awaitable<StoreResult<std::unique_ptr<ByteStream>>> ObjectStore::get_range_stream(std::string key,
                                                                                              std::uint64_t offset,
                                                                                              std::uint64_t length) {
  // Serves stores without a streaming read of their own, LocalStore among them: the whole range is
  // in memory before the first chunk, and a failed read shows up at the opening, not in next().
  auto bytes = co_await get_range(std::move(key), offset, length);
  if (!bytes) co_return unexpected(bytes.error());
  co_return std::unique_ptr<ByteStream>(std::make_unique<WholeRange>(std::move(*bytes)));
}

boost::asio::awaitable<StoreStatus> ObjectStore::create_bucket() {
  co_return unexpected(StoreError{"creating a bucket is not supported by this store", false, false});
}

boost::asio::awaitable<StoreResult<std::optional<ObjectEntry>>> ObjectStore::first(std::string prefix) {
  // Reads the full listing to keep one entry, which is the smallest key only if list() returns
  // them in order. LocalStore overrides this with a search that stops early.
  auto all = co_await list(std::move(prefix));
  if (!all) co_return unexpected(all.error());
  if (all->empty()) co_return std::optional<ObjectEntry>{};
  co_return std::optional<ObjectEntry>(std::move(all->front()));
}

// Keys become relative paths, so this rejects what a path would read differently: a NUL would cut
// the name short in system calls, empty pieces and "." would give one file several keys, and ".."
// would climb up. "/a", "a//b" and "a/" all fail through an empty piece.
Status check_key(std::string_view key) {
  if (key.empty()) return fail("empty key");
  if (key.find('\0') != std::string_view::npos) return fail("invalid key: " + std::string(key));
  for (const auto& c : split(key))
    if (c.empty() || c == "." || c == "..") return fail("invalid key: " + std::string(key));
  return {};
}

Result<std::shared_ptr<ObjectStore>> open_local_store(const std::filesystem::path& root) {
  // Has to come before the first use of randombytes_buf. A result of 1 means that libsodium was
  // already started, so opening several stores works.
  if (sodium_init() < 0) return fail("open " + root.string() + ": libsodium failed to start");
  std::error_code ec;
  auto abs = std::filesystem::absolute(root, ec);
  if (ec) return fail("open " + root.string() + ": " + ec.message());
  // There is no O_NOFOLLOW here, so the root may itself be a link; links are refused only below
  // it. The folder must exist, as nothing here creates it.
  int fd = ::open(abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("open " + abs.string() + ": " + std::strerror(errno));
  // The store has to be owned by a shared pointer, because `blocking` calls shared_from_this.
  return std::shared_ptr<ObjectStore>(std::make_shared<LocalStore>(Fd(fd), abs));
}

}  // namespace zorva::s3
