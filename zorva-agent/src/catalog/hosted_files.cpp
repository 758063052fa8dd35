#include <zorva/agent/hosted_files.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/terminal_text.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/agent/names.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

namespace zorva::agent {

namespace fs = std::filesystem;

std::uint64_t chunk_size_for(std::uint64_t size) {
  if (size <= 17'592'186'044'416ull) return 4'194'304;
  if (size > 35'184'372'088'832ull) return 16'777'216;
  return 8'388'608;
}

std::uint64_t chunk_count_for(std::uint64_t size, std::uint64_t chunk_size) {
  if (chunk_size == 0) return 0;
  return size / chunk_size + (size % chunk_size != 0 ? 1 : 0);
}

unsigned file_pass_threads(std::size_t files, unsigned processors) {
  // One thread looks at some 100,000 files a second: more pay only for a
  // folder of thousands.
  const std::size_t wanted = files / 512;
  return static_cast<unsigned>(std::clamp<std::size_t>(wanted, 1, std::clamp(processors, 1u, 8u)));
}

void file_pass(std::size_t files, const std::function<bool(std::size_t)>& look) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    for (std::size_t i = next.fetch_add(1); i < files && look(i); i = next.fetch_add(1)) {
    }
  };
  const unsigned threads = file_pass_threads(files, std::thread::hardware_concurrency());
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(run);
  run();
  for (auto& t : helpers) t.join();
}

std::string child_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string file_name_of(std::string_view full_path) {
  const auto pos = full_path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? full_path : full_path.substr(pos + 1));
}

namespace {

// Descriptors of offered files are opened when the file is read and kept in
// one process-wide pool of at most kOpenSourceCap, the least recently read
// closed first, so that an offer of many files never holds a descriptor per
// file (a folder of thousands of files would run into the open-file limit).
constexpr std::size_t kOpenSourceCap = 64;

class SourcePool {
 public:
  static SourcePool& instance() {
    static SourcePool pool;
    return pool;
  }
  // The open file of `owner`, opened (and the oldest other one closed) when
  // it is not open. A reader keeps its own reference, so closing here never
  // pulls a descriptor from under a read in progress.
  // With `check`, only a regular file is opened, and `check` judges the
  // status of each new open before it is used; `opened_now` (when given) is
  // set when this call made and judged an open.
  Result<std::shared_ptr<core::OsFile>> get(const void* owner, const std::string& path,
                                            const std::function<Status(const struct stat&)>& check = {},
                                            bool* opened_now = nullptr) {
    std::list<Entry> closing;  // closed outside the lock, as is the open
    {
      std::lock_guard lk(m_);
      if (auto f = find_locked(owner)) return f;
    }
    Result<std::unique_ptr<core::OsFile>> f = unexpected(Error());
    if (check) {
      struct stat seen {};
      f = core::OsFile::open_read_regular(path, seen);
      if (f) ZORVA_TRY(check(seen));
    } else {
      f = core::OsFile::open_read(path);
    }
    if (!f) return unexpected(std::move(f).error());
    if (opened_now) *opened_now = true;
    std::shared_ptr<core::OsFile> opened(std::move(*f));
    std::lock_guard lk(m_);
    // Another reader of the same file may have opened it meanwhile.
    if (auto had = find_locked(owner)) {
      closing.push_back(Entry{owner, std::move(opened)});
      return had;
    }
    while (open_.size() >= kOpenSourceCap) closing.splice(closing.end(), open_, open_.begin());
    open_.push_back(Entry{owner, std::move(opened)});
    return open_.back().file;
  }
  // The open file of `owner`, or null when it is not open (never opens).
  std::shared_ptr<core::OsFile> find(const void* owner) {
    std::lock_guard lk(m_);
    return find_locked(owner);
  }
  void release(const void* owner) {
    std::shared_ptr<core::OsFile> closing;  // closed outside the lock
    std::lock_guard lk(m_);
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->owner != owner) continue;
      closing = std::move(it->file);
      open_.erase(it);
      return;
    }
  }

 private:
  struct Entry {
    const void* owner;
    std::shared_ptr<core::OsFile> file;
  };
  // With m_ held: the open file of `owner`, now the most recently read.
  std::shared_ptr<core::OsFile> find_locked(const void* owner) {
    for (auto it = open_.begin(); it != open_.end(); ++it) {
      if (it->owner != owner) continue;
      open_.splice(open_.end(), open_, it);  // most recent last
      return open_.back().file;
    }
    return nullptr;
  }
  std::mutex m_;
  std::list<Entry> open_;  // least recently read first
};

// The file as it was hashed, watched while it is read: `chunk_size` and
// `size` are the manifest's.
struct HashedStamp {
  FileStamp stamp;
  std::uint64_t chunk_size = 0;
  std::uint64_t size = 0;
};

class PooledReadFile final : public core::RandomAccessFile {
 public:
  explicit PooledReadFile(std::string path, std::optional<HashedStamp> hashed = std::nullopt)
      : path_(std::move(path)), hashed_(hashed) {}
  ~PooledReadFile() override { SourcePool::instance().release(this); }
  Status open_now() {
    (void)ZORVA_TRY(get());
    return {};
  }
  // The look before the file is announced: that of its open when it is not
  // open yet (its first read then needs none), else one at its name.
  Status look() {
    if (!hashed_) return {};
    bool opened_now = false;
    (void)ZORVA_TRY(get(&opened_now));
    return opened_now ? Status{} : still_as_hashed();
  }
  Result<std::size_t> read_at(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    auto f = ZORVA_TRY(get());
    auto n = f->read_at(buf, offset);
    if (n && ends_chunk(offset, *n)) ZORVA_TRY(still_as_hashed());
    return n;
  }
  // Never opens: a file closed by the pool is opened again by read_at.
  std::optional<Result<std::size_t>> read_at_if_cached(std::span<std::uint8_t> buf, std::uint64_t offset) override {
    auto f = SourcePool::instance().find(this);
    if (!f) return std::nullopt;
    auto n = f->read_at_if_cached(buf, offset);
    if (n && *n && ends_chunk(offset, **n))
      if (auto s = still_as_hashed(); !s) return Result<std::size_t>(unexpected(std::move(s).error()));
    return n;
  }
  void will_need(std::uint64_t offset, std::uint64_t len) override {
    if (auto f = get()) (*f)->will_need(offset, len);
  }
  Result<std::size_t> write_at(std::span<const std::uint8_t>, std::uint64_t) override {
    return fail("offered files are read only", EBADF);
  }
  Status set_len(std::uint64_t) override { return fail("offered files are read only", EBADF); }
  Status sync_all() override { return {}; }
  Status sync_data() override { return {}; }
  Result<std::uint64_t> len() override {
    auto f = ZORVA_TRY(get());
    return f->len();
  }

 private:
  Result<std::shared_ptr<core::OsFile>> get(bool* opened_now = nullptr) {
    if (!hashed_) return SourcePool::instance().get(this, path_);
    auto f = SourcePool::instance().get(
        this, path_, [this](const struct stat& st) { return as_hashed(st); }, opened_now);
    // Something other than a file at the name: not what was offered.
    if (!f && f.error().code == EINVAL) return changed();
    return f;
  }
  // Looked at once per open, at what it opened, and after the read that
  // takes the last bytes of each chunk, before they go out: a file written
  // since it was hashed keeps its length and name, but not its change time.
  // A write changes the times before the bytes, so a chunk read whole
  // before this look found them unmoved holds only the bytes that were
  // hashed; a chunk of which any byte is newer is never completed at the
  // receiver.
  Status still_as_hashed() const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) return changed();
    return as_hashed(st);
  }
  Status as_hashed(const struct stat& st) const {
    if (!S_ISREG(st.st_mode) || stamp_of(st) != hashed_->stamp) return changed();
    return {};
  }
  Unexpected<Error> changed() const { return fail(path_ + ": changed since it was offered", ESTALE); }
  // Whether the `n` bytes read at `offset` hold the last byte of a chunk.
  bool ends_chunk(std::uint64_t offset, std::size_t n) const {
    if (!hashed_ || n == 0 || hashed_->chunk_size == 0) return false;
    const std::uint64_t end = offset + n;
    return end >= hashed_->size || end / hashed_->chunk_size != offset / hashed_->chunk_size;
  }
  std::string path_;
  std::optional<HashedStamp> hashed_;
};

}  // namespace

namespace {

std::shared_ptr<const FileSource> source_on(std::shared_ptr<core::RandomAccessFile> file, FileManifest manifest,
                                            std::shared_ptr<const std::vector<core::Hash>> cv_layer, std::string path,
                                            std::optional<FileStamp> hashed) {
  auto src = std::make_shared<FileSource>();
  src->cv_layer = std::move(cv_layer);
  src->path = std::move(path);
  src->hashed = hashed;
  src->chunks.file = std::move(file);
  src->chunks.size = static_cast<std::uint64_t>(manifest.size);
  src->chunks.chunk_size = static_cast<std::uint64_t>(manifest.chunk_size);
  src->chunks.chunk_count = static_cast<std::uint64_t>(manifest.chunk_count);
  src->manifest = std::move(manifest);
  return src;
}

}  // namespace

namespace {

std::optional<HashedStamp> watched_as(const FileManifest& manifest, std::optional<FileStamp> hashed) {
  if (!hashed) return std::nullopt;
  return HashedStamp{*hashed, static_cast<std::uint64_t>(std::max<std::int64_t>(manifest.chunk_size, 0)),
                     static_cast<std::uint64_t>(std::max<std::int64_t>(manifest.size, 0))};
}

}  // namespace

std::shared_ptr<const FileSource> chunk_source_of(const std::string& path, FileManifest manifest,
                                                  std::shared_ptr<const std::vector<core::Hash>> cv_layer,
                                                  std::optional<FileStamp> hashed) {
  auto file = std::make_shared<PooledReadFile>(path, watched_as(manifest, hashed));
  return source_on(std::move(file), std::move(manifest), std::move(cv_layer), path, hashed);
}

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
                   std::int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

bool source_unmoved(const FileSource& src) {
  if (!src.hashed) return true;
  struct stat st {};
  return ::stat(src.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && stamp_of(st) == *src.hashed;
}

Status look_at_source(const FileSource& src) {
  if (auto* pooled = dynamic_cast<PooledReadFile*>(src.chunks.file.get())) return pooled->look();
  if (!source_unmoved(src)) return fail(src.path + ": changed since it was offered", ESTALE);
  return {};
}

Result<std::shared_ptr<const FileSource>> open_chunk_source(const std::string& path, FileManifest manifest,
                                                            std::shared_ptr<const std::vector<core::Hash>> cv_layer,
                                                            std::optional<FileStamp> hashed) {
  auto file = std::make_shared<PooledReadFile>(path, watched_as(manifest, hashed));
  ZORVA_TRY(file->open_now());  // unreadable files fail here, as before
  return source_on(std::move(file), std::move(manifest), std::move(cv_layer), path, hashed);
}

Result<core::Hash> hash_file_root(const std::string& path, std::uint64_t size,
                                  const std::function<void(std::uint64_t)>& on_progress) {
  return core::hash_file_with_progress(path, on_progress, size);
}

Result<FileHashes> hash_file_chunks(const std::string& path, std::uint64_t size, std::uint64_t chunk_size,
                                    const std::function<void(std::uint64_t)>& on_progress, unsigned threads) {
  const std::uint64_t count = chunk_count_for(size, chunk_size);
  const bool layered = chunk_size >= 1024 && (chunk_size & (chunk_size - 1)) == 0 && count >= 2 && count <= 524'287;
  if (!layered) {
    auto root = ZORVA_TRY(hash_file_root(path, size, on_progress));
    return FileHashes{root, nullptr};
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return core::fail_as(core::ErrorCode::Io, "read " + path + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  return hash_open_file_chunks(fd, path, size, chunk_size, on_progress, threads);
}

Result<FileHashes> hash_open_file_chunks(int fd, const std::string& path, std::uint64_t size, std::uint64_t chunk_size,
                                         const std::function<void(std::uint64_t)>& on_progress, unsigned threads) {
  const std::uint64_t count = chunk_count_for(size, chunk_size);
  auto length = [&]() -> std::optional<std::uint64_t> {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
  };
  const auto changed = [] { return fail(std::string(core::integrity_texts::kFileChanged)); };
  if (length() != size) return changed();
  auto cvs = std::make_shared<std::vector<core::Hash>>(count);
  // Chunks are taken in turn by up to `threads` threads; this one reports
  // the progress after each chunk it hashed.
  std::atomic<std::uint64_t> next{0}, hashed{0};
  std::atomic<bool> failed{false};
  std::mutex error_m;
  std::optional<Error> error;
  const auto work = [&](bool reports) {
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, core::kChunkPieceLen)));
    const auto stop = [&](Error e) {
      std::lock_guard lk(error_m);
      if (!error) error = std::move(e);
      failed = true;
    };
    for (;;) {
      if (failed.load(std::memory_order_relaxed)) return;
      const std::uint64_t i = next.fetch_add(1);
      if (i >= count) return;
      const std::uint64_t off = i * chunk_size;
      const std::uint64_t len = std::min(chunk_size, size - off);
      core::ChunkPieceHasher hasher(true, off, len);
      for (std::uint64_t at = 0; at < len;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(core::kChunkPieceLen, len - at));
        std::size_t got = 0;
        while (got < want) {
          const ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(off + at + got));
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return stop(core::error_as(core::ErrorCode::Io, "read " + path + ": " + std::strerror(errno)));
          if (n == 0) return stop(changed().error);  // shorter than offered
          got += static_cast<std::size_t>(n);
        }
        hasher.update(std::span<const std::uint8_t>(buf.data(), want));
        at += want;
      }
      (*cvs)[i] = *hasher.value();
      const std::uint64_t total = hashed.fetch_add(len) + len;
      if (reports && on_progress) on_progress(total);
    }
  };
  const auto helpers = static_cast<unsigned>(std::min<std::uint64_t>(std::max(threads, 1u), count) - 1);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (unsigned t = 0; t < helpers; ++t) pool.emplace_back(work, false);
  work(true);
  for (auto& t : pool) t.join();
  if (error) return unexpected(std::move(*error));
  // Grown or cut and written again while it was read: not the content offered.
  if (length() != size) return changed();
  if (on_progress) on_progress(size);
  auto root = ZORVA_TRY(core::root_from_cvs(*cvs));
  return FileHashes{root, std::move(cvs)};
}

// ---- generation waiter

void GenerationWaiter::mark_seen() { seen_ = hosted_->generation_.version(); }

rt::Awaitable<void> GenerationWaiter::changed() { co_await hosted_->generation_.changed(seen_); }

rt::Awaitable<bool> GenerationWaiter::changed_for(rt::Duration timeout) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (hosted_->generation_.changed(seen_) || rt::sleep_for(timeout));
  co_return r.index() == 0;
}

// ---- the list

std::shared_ptr<HostedFiles> HostedFiles::create() {
  return std::shared_ptr<HostedFiles>(new HostedFiles());
}

void HostedFiles::raise_generation() {
  generation_.modify([](std::uint64_t& g) { ++g; });
}

GenerationWaiter HostedFiles::watch_generation() {
  return GenerationWaiter(shared_from_this(), generation_.version());
}

namespace {

struct WalkAcc {
  std::vector<std::pair<std::string, std::string>> files;  // full path, relPath
  std::vector<char> listed_regular;  // by file: its folder lists it as a regular file
  std::vector<std::string> empty_dirs;
  std::vector<Notice> skipped;
};

std::string sys_text(const std::error_code& ec) { return ec.message(); }

Error walk_error(int e) { return Error(sys_text(std::error_code(e, std::generic_category())), e); }

// What a folder entry of type `type` (DT_*) is when it holds no bytes to
// send: a named pipe, a socket or a device file (nothing for anything
// else). Reading one would block or never end, so a folder walk leaves it
// out with a notice instead of refusing the whole folder.
std::optional<LeftOutReason> special_file_kind(unsigned char type) {
  switch (type) {
    case DT_FIFO: return LeftOutReason::NamedPipe;
    case DT_SOCK: return LeftOutReason::Socket;
    case DT_CHR:
    case DT_BLK: return LeftOutReason::DeviceFile;
    default: return std::nullopt;
  }
}

// The folder is listed with one pass of readdir: the names and the types it
// gives (no look at each entry but for a type the file system left out, and
// none through a path object per entry, which cost more than the listing).
Status walk_dir(const std::string& dir, const std::string& prefix, WalkAcc& acc) {
  const auto files_before = acc.files.size();
  const auto dirs_before = acc.empty_dirs.size();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(walk_error(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    const int e = errno;
    ::close(fd);
    return unexpected(walk_error(e));
  }
  // Each entry with its name and its type (DT_*).
  std::vector<std::pair<std::string, unsigned char>> entries;
  for (;;) {
    errno = 0;
    const dirent* de = ::readdir(d);
    if (!de) {
      if (errno != 0) {
        const int e = errno;
        ::closedir(d);
        return unexpected(walk_error(e));
      }
      break;
    }
    const char* n = de->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) continue;
    entries.emplace_back(n, de->d_type);
  }
  // A type the folder did not give: the entry itself, a link not followed
  // (one that cannot be looked at stays a file, whose look then fails).
  for (auto& [name, type] : entries) {
    if (type != DT_UNKNOWN) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) type = IFTODT(st.st_mode);
  }
  ::closedir(d);
  // Byte order of the names (std::string compares as unsigned char).
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, type] : entries) {
    const std::string rel = prefix + "/" + name;
    // A skipped name is shown as it is, escaped: it may hold anything a
    // terminal acts on (escape sequences, line feeds, bidirectional marks)
    // and bytes of another encoding, which show as \x escapes.
    if (!core::valid_utf8(name)) {
      acc.skipped.push_back(left_out_notice(core::escape_for_terminal(rel), LeftOutReason::NotUtf8));
      continue;
    }
    if (!is_safe_file_name(name)) {
      acc.skipped.push_back(left_out_notice(core::escape_for_terminal(rel), LeftOutReason::UnusableName));
      continue;
    }
    if (type == DT_LNK) {
      acc.skipped.push_back(left_out_notice(core::escape_for_terminal(rel), LeftOutReason::Symlink));
      continue;
    }
    if (rel.size() > kMaxRelPath) {
      acc.skipped.push_back(left_out_notice(core::escape_for_terminal(rel), LeftOutReason::PathTooLong));
      continue;
    }
    if (const auto kind = special_file_kind(type)) {
      acc.skipped.push_back(left_out_notice(core::escape_for_terminal(rel), *kind));
      continue;
    }
    std::string full = child_path(dir, name);
    if (type == DT_DIR) {
      ZORVA_TRY(walk_dir(full, rel, acc));
    } else {
      acc.files.emplace_back(std::move(full), rel);
      acc.listed_regular.push_back(type == DT_REG ? 1 : 0);
    }
  }
  if (acc.files.size() == files_before && acc.empty_dirs.size() == dirs_before && prefix.size() <= kMaxRelPath)
    acc.empty_dirs.push_back(prefix);
  return {};
}

// What one look at each walked file found, in walk order: its stat, or the
// error of that stat. A folder of thousands of files is looked at by a few
// threads at once; the walk's order and its first error stay as they were.
struct FileLook {
  struct stat st {};
  int error = 0;
  int open_error = 0;  // FileLookKind::OpenEach only
};

// O_NONBLOCK: a named pipe must not hold the look up.
constexpr int kOpenToRead = O_RDONLY | O_CLOEXEC | O_NONBLOCK;

// With OpenEach, a file its folder lists as regular is opened first and
// stamped through its descriptor (one look-up of its path instead of two);
// anything else is looked at first, and opened only when it is a regular
// file, so that no device or pipe is opened.
FileLook look_at_file(const std::string& path, bool listed_regular, FileLookKind kind) {
  FileLook look;
  if (kind == FileLookKind::OpenEach && listed_regular) {
    const int fd = ::open(path.c_str(), kOpenToRead);
    if (fd >= 0) {
      if (::fstat(fd, &look.st) != 0) look.error = errno;
      ::close(fd);
      return look;
    }
    look.open_error = errno;
    if (::stat(path.c_str(), &look.st) != 0) look.error = errno;
    return look;
  }
  if (::stat(path.c_str(), &look.st) != 0) {
    look.error = errno;
    return look;
  }
  if (kind == FileLookKind::OpenEach && S_ISREG(look.st.st_mode)) {
    const int fd = ::open(path.c_str(), kOpenToRead);
    if (fd >= 0)
      ::close(fd);
    else
      look.open_error = errno;
  }
  return look;
}

std::vector<FileLook> look_at_files(const WalkAcc& acc, FileLookKind kind) {
  const auto& files = acc.files;
  std::vector<FileLook> looks(files.size());
  file_pass(files.size(), [&](std::size_t i) {
    const bool regular = i < acc.listed_regular.size() && acc.listed_regular[i] != 0;
    looks[i] = look_at_file(files[i].first, regular, kind);
    return true;
  });
  return looks;
}

// The last component of a picked folder path, or "" when it has none.
std::string folder_name(std::string_view path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  std::string name = file_name_of(path);
  if (name == "..") return {};
  return name;
}

}  // namespace

Result<CatalogBuild> HostedFiles::build_catalog(const std::string& path, FileLookKind look) {
  std::error_code ec;
  const auto st = fs::status(path, ec);
  if (ec) return fail(fmt::format("{}: {}", core::escape_for_terminal(path), sys_text(ec)), ec.value());
  WalkAcc acc;
  if (!fs::is_directory(st)) {
    acc.files.emplace_back(path, "");
    acc.listed_regular.push_back(fs::is_regular_file(st) ? 1 : 0);
  } else {
    const std::string name = folder_name(path);
    if (name.empty() || !is_safe_file_name(name)) return fail(fmt::format("{}: unusable folder name", core::escape_for_terminal(path)));
    auto walked = walk_dir(path, name, acc);
    if (!walked)
      return fail(fmt::format("{}: {}", core::escape_for_terminal(path), walked.error().text), walked.error().code);
  }
  const std::size_t n = acc.files.size() + acc.empty_dirs.size();
  if (n > kMaxCatalogEntries)
    return fail(fmt::format("too many entries ({}) \xe2\x80\x94 the catalog max is {}", n, kMaxCatalogEntries));

  CatalogBuild out;
  out.skipped = std::move(acc.skipped);
  // One stat gives the size and the stamp that later tells whether the
  // file changed (std::filesystem::file_size would be a stat of its own).
  const std::vector<FileLook> looks = look_at_files(acc, look);
  // The whole path is refused before any of its files is listed: an entry
  // added ahead of the refusal would never be handed to the hashing, and a
  // receiver that picked it would wait for it for good.
  // An entry of a folder that its look finds to be a pipe, socket or device
  // (its folder listed it as a file, or it was replaced since) is left out
  // as the walk leaves them out; a picked path of that kind is refused,
  // named as the walk names them.
  std::vector<char> keep(acc.files.size(), 1);
  for (std::size_t i = 0; i < acc.files.size(); ++i) {
    if (looks[i].error != 0) continue;
    if (const auto kind = special_file_kind(IFTODT(looks[i].st.st_mode))) {
      if (acc.files[i].second.empty())
        return fail(fmt::format("{} ({}): only files and folders can be sent", acc.files[i].first,
                                left_out_reason_text(*kind)),
                    EINVAL);
      out.skipped.push_back(left_out_notice(acc.files[i].second, *kind));
      keep[i] = 0;
    }
  }
  for (std::size_t i = 0; i < acc.files.size(); ++i) {
    if (!keep[i]) continue;
    const struct stat& st = looks[i].st;
    std::error_code sec;
    if (looks[i].error != 0)
      sec = std::error_code(looks[i].error, std::generic_category());
    else if (S_ISDIR(st.st_mode))
      sec = std::make_error_code(std::errc::is_a_directory);
    else if (!S_ISREG(st.st_mode))
      sec = std::make_error_code(std::errc::not_supported);
    if (sec)
      return fail(fmt::format("stat {}: {}", core::escape_for_terminal(acc.files[i].first), sys_text(sec)),
                  sec.value());
  }
  for (std::size_t i = 0; i < acc.files.size(); ++i) {
    if (!keep[i]) continue;
    const auto& [full, rel] = acc.files[i];
    const struct stat& st = looks[i].st;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxOfferedFileSize) {
      // A receiver refuses a catalog with such a file: leave it out instead.
      out.skipped.push_back(left_out_notice(rel.empty() ? full : rel, LeftOutReason::TooLarge));
      continue;
    }
    const std::uint64_t id = next_id_.fetch_add(1);
    {
      std::lock_guard lk(files_m_);
      Entry e;
      e.id = id;
      e.name = file_name_of(full);
      e.rel_path = rel;
      e.size = size;
      e.eta_ms = std::make_shared<std::atomic<std::int64_t>>(-1);
      files_.push_back(std::move(e));
    }
    raise_generation();
    out.to_hash.push_back(HashItem{id, full, stamp_of(st), looks[i].open_error});
  }
  if (!acc.empty_dirs.empty()) {
    {
      std::lock_guard lk(dirs_m_);
      for (auto& d : acc.empty_dirs)
        if (std::find(empty_dirs_.begin(), empty_dirs_.end(), d) == empty_dirs_.end()) empty_dirs_.push_back(d);
    }
    raise_generation();
  }
  return out;
}

FileManifest HostedFiles::manifest_of(const Entry& e) {
  if (e.ready) return e.ready->manifest;
  FileManifest m;
  m.name = e.name;
  m.size = static_cast<std::int64_t>(e.size);
  m.chunk_size = static_cast<std::int64_t>(chunk_size_for(e.size));
  m.chunk_count = static_cast<std::int64_t>(chunk_count_for(e.size, chunk_size_for(e.size)));
  m.pending = true;
  m.hash_eta_ms = std::max<std::int64_t>(e.eta_ms->load(), 0);
  m.rel_path = e.rel_path;
  return m;
}

std::vector<FileManifest> HostedFiles::catalog_entries() const {
  std::lock_guard lk(files_m_);
  std::vector<FileManifest> out;
  out.reserve(files_.size());
  for (const auto& e : files_) out.push_back(manifest_of(e));
  return out;
}

std::vector<HostedFiles::EntrySize> HostedFiles::catalog_sizes() const {
  std::lock_guard lk(files_m_);
  std::vector<EntrySize> out;
  out.reserve(files_.size());
  for (const auto& e : files_) {
    if (e.ready) {
      out.push_back({e.ready->manifest.size, e.ready->manifest.chunk_count});
    } else {
      const auto cs = chunk_size_for(e.size);
      out.push_back({static_cast<std::int64_t>(e.size), static_cast<std::int64_t>(chunk_count_for(e.size, cs))});
    }
  }
  return out;
}

std::vector<std::string> HostedFiles::catalog_list_snapshot() const {
  std::lock_guard lk(dirs_m_);
  return empty_dirs_;
}

std::string HostedFiles::serialize_catalog(const std::string& transfer_id,
                                           const std::vector<std::string>& more_features) const {
  std::optional<std::map<std::string, std::string>> seeds;
  {
    std::lock_guard lk(seeds_m_);
    seeds = web_seeds_;
  }
  std::string body = seeds ? signal::serialize_catalog(transfer_id, catalog_entries(), catalog_list_snapshot(), *seeds)
                           : signal::serialize_catalog(transfer_id, catalog_entries(), catalog_list_snapshot());
  if (more_features.empty()) return body;
  auto c = signal::parse_catalog(body);
  if (!c) return body;
  c->features.insert(c->features.end(), more_features.begin(), more_features.end());
  return signal::catalog_to_json(*c);
}

void HostedFiles::set_web_seeds(std::map<std::string, std::string> seeds) {
  std::lock_guard lk(seeds_m_);
  web_seeds_ = std::move(seeds);
}

std::vector<HostedFileInfo> HostedFiles::snapshot() const {
  std::lock_guard lk(files_m_);
  std::vector<HostedFileInfo> out;
  for (const auto& e : files_) {
    const auto m = manifest_of(e);
    out.push_back(HostedFileInfo{m.name, m.rel_path, e.id, static_cast<std::uint64_t>(m.size),
                                 static_cast<std::uint64_t>(m.hash_eta_ms), m.pending});
  }
  return out;
}

ManifestLookup HostedFiles::manifest_at(std::size_t index) const {
  std::lock_guard lk(files_m_);
  if (index >= files_.size()) return ManifestAbsent{};
  const auto& e = files_[index];
  if (!e.ready) return ManifestPending{};
  return ManifestReady{e.ready->manifest, e.ready};
}

std::vector<std::pair<std::string, std::uint64_t>> HostedFiles::remove_larger_than(std::uint64_t max_bytes) {
  std::vector<std::pair<std::string, std::uint64_t>> removed;
  {
    std::lock_guard lk(files_m_);
    std::erase_if(files_, [&](const Entry& e) {
      const std::uint64_t size = e.ready ? static_cast<std::uint64_t>(e.ready->manifest.size) : e.size;
      if (size <= max_bytes) return false;
      removed.emplace_back(e.ready ? e.ready->manifest.name : e.name, size);
      return true;
    });
  }
  if (!removed.empty()) raise_generation();
  return removed;
}

bool HostedFiles::remove(std::uint64_t id) {
  bool found = false;
  {
    std::lock_guard lk(files_m_);
    found = std::erase_if(files_, [&](const Entry& e) { return e.id == id; }) > 0;
  }
  if (found) raise_generation();
  return found;
}

void HostedFiles::clear() {
  {
    std::lock_guard lk(files_m_);
    files_.clear();
  }
  {
    std::lock_guard lk(dirs_m_);
    empty_dirs_.clear();
  }
  raise_generation();
}

std::optional<HostedFiles::PendingInfo> HostedFiles::pending_info(std::uint64_t id) const {
  std::lock_guard lk(files_m_);
  for (const auto& e : files_)
    if (e.id == id) {
      if (e.ready) return std::nullopt;
      return PendingInfo{e.eta_ms, e.size, e.rel_path};
    }
  return std::nullopt;
}

std::vector<HostedFiles::ReadySource> HostedFiles::ready_sources() const {
  std::lock_guard lk(files_m_);
  std::vector<ReadySource> out;
  for (const auto& e : files_)
    if (e.ready) out.push_back(ReadySource{e.id, e.ready});
  return out;
}

bool HostedFiles::replace_ready(std::uint64_t id, const std::shared_ptr<const FileSource>& was,
                                std::shared_ptr<const FileSource> now) {
  std::shared_ptr<const FileSource> dropped;  // released outside the lock
  {
    std::lock_guard lk(files_m_);
    auto it = std::find_if(files_.begin(), files_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == files_.end() || !was || it->ready != was) return false;
    dropped = std::move(it->ready);
    if (now) {
      it->size = static_cast<std::uint64_t>(std::max<std::int64_t>(now->manifest.size, 0));
      it->ready = std::move(now);
    } else {
      files_.erase(it);
    }
  }
  raise_generation();
  return true;
}

bool HostedFiles::make_ready(std::uint64_t id, std::shared_ptr<const FileSource> source) {
  {
    std::lock_guard lk(files_m_);
    auto it = std::find_if(files_.begin(), files_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == files_.end() || it->ready) return false;
    it->ready = std::move(source);
  }
  raise_generation();
  return true;
}

}  // namespace zorva::agent
