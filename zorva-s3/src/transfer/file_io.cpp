/*
 * Reads local files for upload and writes downloads through a temporary file that takes the
 * target's name at commit. A download begins in start_point, which either takes over a kept
 * partial or creates a new PartFile; ranges_of then cuts the missing spans into pieces and
 * RangeWriter fills them. What RangeWriter::missing reports can go to keep_partial, so a later
 * start_point continues from there. Blocking reads and writes are handed to rt::run_blocking, and
 * system failures carry their error number beside the text.
 */
#include "transfer/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/texts.hpp>

#include "local/fd.hpp"

namespace zorva::s3 {

namespace {
std::string sys_error(int e) { return std::strerror(e); }

std::string random_hex() {
  std::random_device rd;
  std::uint64_t v = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  // Sixteen zero-padded hex digits plus the terminating NUL.
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

// Follows symbolic links, so the facts are those of the file a link points to.
Result<FileFacts> file_facts(const std::string& path) {
  struct stat st {};
  // The system's error number goes with the text, for a local failure's fault.
  if (::stat(path.c_str(), &st) != 0) {
    // Copied before the message is built, since building it may itself change errno.
    const int e = errno;
    return fail(sys_error(e), e);
  }
  if (!S_ISREG(st.st_mode)) return S_ISDIR(st.st_mode) ? fail("Is a directory", EISDIR) : fail("not a regular file");
  FileFacts f;
  f.size = static_cast<std::uint64_t>(st.st_size);
  // A time before 1970 would wrap when cast to unsigned, so mtime_ns then keeps its default.
  if (st.st_mtim.tv_sec >= 0)
    f.mtime_ns = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return f;
}

// Returns exactly length bytes or a failure, never a shorter string. The lambda may capture by
// reference because the parameters are held by value in the coroutine frame, which outlives the
// awaited work.
boost::asio::awaitable<Result<std::string>> read_at(std::string path, std::uint64_t offset, std::uint64_t length) {
  co_return co_await rt::run_blocking([&]() -> Result<std::string> {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
      const int e = errno;
      return fail(sys_error(e), e);
    }
    std::string buf(length, '\0');
    std::uint64_t got = 0;
    while (got < length) {
      // One pread may deliver less than asked: with length 10 and 6 bytes received, the next call
      // asks for 4 at offset + 6.
      ssize_t n = ::pread(fd.get(), buf.data() + got, length - got, static_cast<off_t>(offset + got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        return fail(sys_error(e), e);
      }
      // Zero here means the file ends before offset + length, for instance because it shrank after
      // its size was taken.
      if (n == 0) return fail("unexpected end of file");
      got += static_cast<std::uint64_t>(n);
    }
    return buf;
  });
}

Result<std::shared_ptr<PartFile>> PartFile::create(const core::DownloadTarget& destination, std::uint64_t size) {
  const std::string name = destination.below.filename().string();
  // Hidden, beside the target so that the rename stays on one file system.
  const std::string temp = "." + name + ".zorva-part-" + random_hex();
  auto made = core::DownloadFile::create(destination, temp, size, 0644);
  const std::string dest = destination.path().string();
  // A failure of this machine's folder: class Io, whatever its path holds.
  if (!made) {
    const core::DownloadFailure& f = made.error();
    if (f.link()) return core::fail_local(f.text(), f.fault());
    LocalFault fault = f.fault();
    // An allocation failure is reported against the final destination; the other steps name the
    // path the failure itself carries.
    if (f.step == core::DownloadFailure::Step::Allocate) {
      fault.path = dest;
      return core::fail_local("allocate " + dest + ": " + f.reason(), fault);
    }
    return core::fail_local(std::string(texts::kCreate) + f.path.string() + ": " + f.reason(), fault);
  }
  std::shared_ptr<PartFile> out(new PartFile());
  out->file_ = std::move(*made);
  out->destination_ = dest;
  return out;
}

// The lambda also reads destination_ through this, so the PartFile must stay alive until the await
// completes.
boost::asio::awaitable<Status> PartFile::write_at(std::uint64_t offset, std::string bytes) {
  const core::DownloadFile* file = file_.get();
  co_return co_await rt::run_blocking([&]() -> Status {
    if (auto st = file->write_at(bytes.data(), bytes.size(), offset); !st) {
      LocalFault fault = st.error().fault();
      fault.path = destination_;
      return core::fail_local(st.error().reason(), fault);
    }
    return {};
  });
}

Result<core::SavedName> PartFile::commit() {
  auto st = file_->commit();
  if (st) return std::move(*st);
  const core::DownloadFailure& f = st.error();
  LocalFault fault = f.fault();
  // Link failures keep their own text and fault; the others are reported under the destination
  // path.
  if (f.link()) return core::fail_local(f.text(), fault);
  fault.path = destination_;
  if (f.step == core::DownloadFailure::Step::Flush)
    return core::fail_local(std::string(texts::kFlush) + destination_ + ": " + f.reason(), fault);
  return core::fail_local(std::string(texts::kRename) + destination_ + ": " + f.reason(), fault);
}

// ---------------------------------------------------------------- kept partials

Result<StartPoint> start_point(DownloadResume* resume, const ObjectVersion& of, const core::DownloadTarget& target) {
  if (resume && resume->kept) {
    // Moved out before the checks, so a partial is offered once: if the version or destination
    // differs, it is dropped here and the download starts from zero.
    std::unique_ptr<DownloadResume::Kept> kept = std::move(resume->kept);
    resume->held_ = 0;
    if (kept->file && kept->of == of && kept->destination == target.path().string()) {
      // The min keeps the subtraction from wrapping below zero. Size 100 with 30 missing gives 70
      // held; 130 missing would give 0.
      const std::uint64_t held = of.size - std::min(of.size, bytes_in(kept->missing));
      return StartPoint{std::move(kept->file), std::move(kept->missing), held};
    }
  }
  auto made = PartFile::create(target, of.size);
  if (!made) return unexpected(made.error());
  StartPoint out{std::move(*made), {}, 0};
  // An empty object gets no span, so there is nothing to fetch before commit.
  if (of.size > 0) out.missing.push_back({0, of.size});
  return out;
}

void keep_partial(DownloadResume* resume, const ObjectVersion& of, const core::DownloadTarget& target,
                  std::shared_ptr<PartFile> file, std::vector<ByteSpan> missing) {
  if (!resume || !file) return;
  // Counted before missing is moved away below.
  const std::uint64_t held = of.size - std::min(of.size, bytes_in(missing));
  auto kept = std::make_unique<DownloadResume::Kept>();
  kept->file = std::move(file);
  kept->of = of;
  kept->destination = target.path().string();
  kept->missing = std::move(missing);
  resume->kept = std::move(kept);
  resume->held_ = held;
}

// Each span is cut separately, so pieces never bridge a gap: {0, 10} with range 4 gives {0, 4},
// {4, 4}, {8, 2}. The range must be above zero, or the loop would not advance.
std::vector<ByteSpan> ranges_of(const std::vector<ByteSpan>& missing, std::uint64_t range) {
  std::vector<ByteSpan> out;
  for (const auto& m : missing)
    for (std::uint64_t at = 0; at < m.length; at += range) out.push_back({m.start + at, std::min(range, m.length - at)});
  return out;
}

// held_ takes its length from ranges_, so the class must declare ranges_ first. done_ starts at
// held_before, which makes progress include bytes from an earlier attempt.
RangeWriter::RangeWriter(std::shared_ptr<PartFile> file, std::vector<ByteSpan> ranges, std::uint64_t size,
                         std::uint64_t held_before, TransferProgress progress,
                         std::shared_ptr<core::InFlightBytes> counted)
    : file_(std::move(file)),
      ranges_(std::move(ranges)),
      held_(new std::atomic<std::uint64_t>[ranges_.size()]),
      size_(size),
      counted_(std::move(counted)),
      done_(held_before),
      progress_(std::move(progress)) {
  for (std::size_t i = 0; i < ranges_.size(); ++i) held_[i].store(0);
}

// Appends to range i at the point its held count has reached. Calls for the same i must not
// overlap, or both would write at the same offset; different ranges may run side by side.
boost::asio::awaitable<Status> RangeWriter::write(std::size_t i, std::string bytes) {
  const std::uint64_t n = bytes.size();
  if (n == 0) co_return Status{};
  const std::uint64_t at = held(i);
  // Compared by subtraction, which cannot wrap while the held count stays within the range: length
  // 10 with 6 held accepts at most 4 more.
  if (n > ranges_[i].length - at) co_return fail("more bytes than the range holds");
  if (Status st = co_await file_->write_at(ranges_[i].start + at, std::move(bytes)); !st) co_return st;
  // Recorded only now that the bytes are in the file, and at once: nothing
  // between the write and the record may be cut off.
  held_[i].store(at + n);
  if (counted_) {
    counted_->add(n);
    counted_->settle(n);
  }
  std::lock_guard lock(m_);
  done_ += n;
  // Called under m_, so totals reach the callback in rising order and one at a time.
  if (progress_) progress_(done_, size_);
  co_return Status{};
}

std::uint64_t RangeWriter::done() const {
  std::lock_guard lock(m_);
  return done_;
}

// A write still in progress counts as missing, so its bytes are fetched again rather than left as
// a hole.
std::vector<ByteSpan> RangeWriter::missing() const {
  std::vector<std::uint64_t> held(ranges_.size());
  for (std::size_t i = 0; i < ranges_.size(); ++i) held[i] = held_[i].load();
  return missing_after(ranges_, held);
}

// Taking m_ waits out a running callback; once this returns, no further progress call is made,
// though writes may continue.
void RangeWriter::close() {
  std::lock_guard lock(m_);
  progress_ = nullptr;
}

std::optional<SavedFile> saved_file(const std::string& path, std::uint64_t size, std::int64_t listed_modified) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link at the path is refused even if its target has
  // the right size.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != size)
    return std::nullopt;
  const std::uint64_t mtime = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000000ull +
                              static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
  return SavedFile{size, listed_modified, path, static_cast<std::uint64_t>(st.st_dev),
                   static_cast<std::uint64_t>(st.st_ino), mtime};
}

// Compares the recorded values first and touches the disk only if they agree. A replacement of
// equal size is then noticed by device or inode, an edit in place by its modification time.
bool still_saved(const SavedFile& saved, const std::string& path, std::uint64_t size, std::int64_t listed_modified) {
  if (saved.size != size || saved.listed_modified != listed_modified || saved.path != path) return false;
  auto now = saved_file(path, size, listed_modified);
  return now && now->device == saved.device && now->inode == saved.inode && now->mtime_ns == saved.mtime_ns;
}

}  // namespace zorva::s3
