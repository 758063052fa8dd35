#include <zorva/core/integrity.hpp>
#include <zorva/core/aligned_buffer.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <semaphore>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorva::core {

namespace {

Error os_error(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly a static string.
  const char* text = strerror_r(err, buf, sizeof buf);
  return Error(text, err);
}

Unexpected<Error> fail_errno() { return unexpected(os_error(errno)); }

}  // namespace

Result<std::unique_ptr<OsFile>> OsFile::open_flags(const std::filesystem::path& path, int flags, mode_t mode,
                                                   std::optional<bool> in_memory) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return fail_errno();
  if (!in_memory) {
    struct statfs fs {};
    in_memory = ::fstatfs(fd, &fs) == 0 && (fs.f_type == TMPFS_MAGIC || fs.f_type == RAMFS_MAGIC);
  }
  return std::unique_ptr<OsFile>(new OsFile(fd, *in_memory));
}

Result<std::unique_ptr<OsFile>> OsFile::open_read(const std::filesystem::path& path) {
  return open_flags(path, O_RDONLY);
}

namespace {

constexpr std::string_view kNotRegularFile = "not a regular file";

// A write open never opens a named pipe, socket or device at its name: a
// look first (opening one may block, or act on the device), and after the
// open, which does not wait on a pipe (O_NONBLOCK), a look at what was
// opened in case the name changed in between. A link is left to O_NOFOLLOW.
Status refuse_unless_regular_at(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode))
    return unexpected(Error(std::string(kNotRegularFile), EINVAL));
  return {};
}

Status regular_and_waiting(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail_errno();
  if (!S_ISREG(st.st_mode)) return unexpected(Error(std::string(kNotRegularFile), EINVAL));
  // Back to ordinary waits (a lease on the file would otherwise fail reads
  // and writes instead of waiting for it).
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return {};
}

}  // namespace

Result<std::unique_ptr<OsFile>> OsFile::open_read_regular(const std::filesystem::path& path, struct stat& seen) {
  // A pipe is opened without waiting for a writer (O_NONBLOCK) and refused
  // by what fstat says of it. Only a lease makes a regular file's
  // non-blocking open fail so: that open waits for the lease as open_read
  // does.
  auto f = open_flags(path, O_RDONLY | O_NONBLOCK);
  if (!f && f.error().code == EWOULDBLOCK) f = open_flags(path, O_RDONLY);
  if (!f) return f;
  const int fd = (*f)->fd_;
  if (::fstat(fd, &seen) != 0) return fail_errno();
  if (!S_ISREG(seen.st_mode)) return unexpected(Error(std::string(kNotRegularFile), EINVAL));
  // Back to ordinary waits; of the flags F_SETFL sets, the open gave only
  // O_NONBLOCK.
  (void)::fcntl(fd, F_SETFL, 0);
  return f;
}

Result<std::unique_ptr<OsFile>> OsFile::open_write(const std::filesystem::path& path) {
  if (auto s = refuse_unless_regular_at(path); !s) return unexpected(std::move(s).error());
  auto f = open_flags(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK);
  if (!f) return f;
  if (auto s = regular_and_waiting((*f)->fd_); !s) return unexpected(std::move(s).error());
  return f;
}

Result<std::unique_ptr<OsFile>> OsFile::open_write_noting(const std::filesystem::path& path, mode_t mode,
                                                          bool& created, std::optional<bool> in_memory) {
  // O_EXCL fails on anything at the name, a link included, so only a file
  // made by this open counts as created; the second open judges what is there.
  created = false;
  auto made = open_flags(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, mode, in_memory);
  if (made) {
    created = true;
    return made;
  }
  if (made.error().code != EEXIST) return made;
  if (auto s = refuse_unless_regular_at(path); !s) return unexpected(std::move(s).error());
  auto f = open_flags(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, mode, in_memory);
  if (!f) return f;
  if (auto s = regular_and_waiting((*f)->fd_); !s) return unexpected(std::move(s).error());
  return f;
}

Result<std::unique_ptr<OsFile>> OsFile::open_unnamed(const std::filesystem::path& folder, mode_t mode,
                                                     std::optional<bool> in_memory) {
  auto f = open_flags(folder, O_TMPFILE | O_RDWR, mode, in_memory);
  if (!f && (f.error().code == EISDIR || f.error().code == EINVAL)) return unexpected(os_error(EOPNOTSUPP));
  return f;
}

int OsFile::link_to(const std::string& path) const {
  // The descriptor's own name in /proc: linkat with AT_EMPTY_PATH needs a
  // privilege (CAP_DAC_READ_SEARCH) that this way does not. linkat never
  // replaces what stands at its target.
  char self[32];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd_);
  if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  const int e = errno;
  // Without /proc, the descriptor itself (which needs that privilege on
  // older kernels).
  if (e == ENOENT && ::access("/proc/self/fd", F_OK) != 0) {
    if (::linkat(fd_, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
    return errno;
  }
  return e;
}

int OsFile::try_lock_exclusive() {
  while (::flock(fd_, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR) return errno;
  return 0;
}

bool OsFile::unlinked() const {
  struct stat st {};
  return ::fstat(fd_, &st) == 0 && st.st_nlink == 0;
}

OsFile::~OsFile() { ::close(fd_); }

Result<std::size_t> OsFile::read_at(std::span<std::uint8_t> buf, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::size_t{0};
  for (;;) {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno();
  }
}

std::optional<Result<std::size_t>> OsFile::read_at_if_cached(std::span<std::uint8_t> buf,
                                                             std::uint64_t offset) {
  if (in_memory_) return read_at(buf, offset);
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Result<std::size_t>(std::size_t{0});
  if (!nowait_.load(std::memory_order_relaxed)) return std::nullopt;
  iovec v{buf.data(), buf.size()};
  for (;;) {
    const ssize_t n = ::preadv2(fd_, &v, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n >= 0) return Result<std::size_t>(static_cast<std::size_t>(n));
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return std::nullopt;
    if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
      nowait_.store(false, std::memory_order_relaxed);
      return std::nullopt;
    }
    return Result<std::size_t>(fail_errno());
  }
}

void OsFile::will_need(std::uint64_t offset, std::uint64_t len) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX) || len > static_cast<std::uint64_t>(INT64_MAX)) return;
  (void)::posix_fadvise(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), POSIX_FADV_WILLNEED);
}

namespace {

Result<std::size_t> pwrite_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno();
  }
}

}  // namespace

Result<std::size_t> OsFile::write_at(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return unexpected(os_error(EFBIG));
  if (in_memory_ && queued_.load(std::memory_order_relaxed)) return write_queued(bytes, offset);
  std::lock_guard lk(write_m_);
  return pwrite_at(fd_, bytes, offset);
}

// A write_at waiting in the queue: made by the caller that is writing
// (done), or woken to take over the writing itself (retry).
struct OsFile::QueuedWrite {
  std::span<const std::uint8_t> bytes;
  std::uint64_t offset = 0;
  Result<std::size_t> result = std::size_t{0};
  bool done = false;
  bool retry = false;
  std::binary_semaphore woken{0};
};

Result<std::size_t> OsFile::write_queued(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  // In memory a write is the page allocation and the copy under the inode
  // lock (~130 us per 256 KiB); a caller asleep on write_m_ took another
  // ~20 us to run once woken, while the file stood idle.
  QueuedWrite own;
  own.bytes = bytes;
  own.offset = offset;
  {
    std::unique_lock q(queue_m_);
    // Whoever comes while nobody is writing takes the writing, one woken
    // to take over too: a woken one not running yet holds up nobody.
    while (writing_) {
      if (own.retry)
        queue_.push_front(&own);
      else
        queue_.push_back(&own);
      own.retry = false;
      q.unlock();
      own.woken.acquire();
      if (own.done) return std::move(own.result);
      q.lock();
    }
    writing_ = true;
  }
  QueuedWrite* next = &own;
  for (std::size_t made = 0;; ++made) {
    {
      // write_at_if_free's callers still come in between.
      std::lock_guard lk(write_m_);
      next->result = pwrite_at(fd_, next->bytes, next->offset);
    }
    if (next != &own) {
      next->done = true;
      next->woken.release();
    }
    std::lock_guard q(queue_m_);
    if (queue_.empty()) {
      writing_ = false;
      break;
    }
    next = queue_.front();
    queue_.pop_front();
    if (made + 1 >= kQueuedWritesPerTurn) {
      // This caller's own write waited long enough: the next takes over.
      writing_ = false;
      next->retry = true;
      next->woken.release();
      break;
    }
  }
  return std::move(own.result);
}

std::optional<Result<std::size_t>> OsFile::write_at_if_free(std::span<const std::uint8_t> bytes,
                                                            std::uint64_t offset) {
  if (!in_memory_) return std::nullopt;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Result<std::size_t>(unexpected(os_error(EFBIG)));
  std::unique_lock lk(write_m_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return pwrite_at(fd_, bytes, offset);
}

namespace {

constexpr std::size_t kMaxParts = 128;

// The parts as an iovec list (at most kMaxParts of them).
std::size_t fill_iov(std::span<const std::span<const std::uint8_t>> parts, iovec* iov) {
  std::size_t n = 0;
  for (const auto& p : parts)
    if (!p.empty()) iov[n++] = {const_cast<std::uint8_t*>(p.data()), p.size()};
  return n;
}

Result<std::size_t> pwritev_at(int fd, const iovec* iov, std::size_t count, std::uint64_t offset) {
  for (;;) {
    const ssize_t n = ::pwritev(fd, iov, static_cast<int>(count), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail_errno();
  }
}

}  // namespace

std::optional<Result<std::size_t>> OsFile::write_parts_at_if_free(std::span<const std::span<const std::uint8_t>> parts,
                                                                  std::uint64_t offset) {
  if (!in_memory_) return std::nullopt;
  if (offset > static_cast<std::uint64_t>(INT64_MAX)) return Result<std::size_t>(unexpected(os_error(EFBIG)));
  if (parts.size() > kMaxParts) return std::nullopt;
  iovec iov[kMaxParts];
  const std::size_t count = fill_iov(parts, iov);
  std::unique_lock lk(write_m_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return pwritev_at(fd_, iov, count, offset);
}

Status OsFile::set_len(std::uint64_t len) {
  if (len > static_cast<std::uint64_t>(INT64_MAX)) return unexpected(os_error(EFBIG));
  while (::ftruncate(fd_, static_cast<off_t>(len)) != 0)
    if (errno != EINTR) return fail_errno();
  return {};
}

Status OsFile::sync_all() {
  if (::fsync(fd_) != 0) return fail_errno();
  return {};
}

Status OsFile::sync_data() {
  if (::fdatasync(fd_) != 0) return fail_errno();
  return {};
}

void OsFile::start_writeback(std::uint64_t offset, std::uint64_t len) {
  if (len == 0 || offset > static_cast<std::uint64_t>(INT64_MAX) || len > static_cast<std::uint64_t>(INT64_MAX)) return;
  // Not supported (or a file system without writeback, like tmpfs): the
  // final sync writes everything, as without this call.
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(len), SYNC_FILE_RANGE_WRITE);
}

Result<std::uint64_t> OsFile::len() {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return fail_errno();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::vector<std::uint8_t>> read_chunk(const ChunkSource& source, std::int64_t index) {
  std::vector<std::uint8_t> buf;
  ZORVA_TRY(read_chunk_into(source, index, buf));
  return buf;
}

Result<ChunkExtent> chunk_extent(const ChunkSource& source, std::uint64_t index) {
  if (index >= source.chunk_count) return ChunkExtent{};
  // Offsets and lengths come from a peer's manifest: no product may wrap and
  // no buffer may exceed the largest chunk a manifest can announce.
  if (source.chunk_size > kMaxChunkSize) return fail("chunk size is above the limit");
  if (source.chunk_size != 0 && index > UINT64_MAX / source.chunk_size) return fail("chunk offset is out of range");
  ChunkExtent e;
  e.offset = index * source.chunk_size;
  e.len = source.chunk_size;
  if (index + 1 == source.chunk_count) e.len = source.size > e.offset ? source.size - e.offset : 0;
  e.len = std::min(e.len, source.chunk_size);
  return e;
}

Status read_exact_at(RandomAccessFile& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    auto n = ZORVA_TRY(file.read_at(buf.subspan(filled), offset + filled));
    if (n == 0) return fail(std::string(integrity_texts::kShortChunkRead));
    filled += n;
  }
  return {};
}

Result<std::size_t> read_chunk_into_aligned(const ChunkSource& source, std::uint64_t index,
                                            std::vector<std::uint8_t>& buf) {
  const auto e = ZORVA_TRY(chunk_extent(source, index));
  if (e.len == 0 || !source.file) buf.clear();
  if (e.len == 0) return std::size_t{0};
  if (!source.file) return fail("chunk source has no file");
  buf.resize(static_cast<std::size_t>(e.len) + kReadAlign - 1);  // old bytes are overwritten below
  const auto at = static_cast<std::size_t>(read_aligned(buf.data()) - buf.data());
  buf.resize(at + static_cast<std::size_t>(e.len));
  ZORVA_TRY(read_exact_at(*source.file, std::span(buf).subspan(at), e.offset));
  return at;
}

Status read_chunk_into(const ChunkSource& source, std::int64_t index, std::vector<std::uint8_t>& buf) {
  if (index < 0) {
    buf.clear();
    return {};
  }
  const auto e = ZORVA_TRY(chunk_extent(source, static_cast<std::uint64_t>(index)));
  if (e.len == 0 || !source.file) buf.clear();
  if (e.len == 0) return {};
  if (!source.file) return fail("chunk source has no file");
  buf.resize(e.len);  // old bytes of a reused buffer are overwritten below, not cleared
  return read_exact_at(*source.file, buf, e.offset);
}

}  // namespace zorva::core
