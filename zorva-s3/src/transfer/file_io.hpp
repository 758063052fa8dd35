// File reads and writes of the transfers, on the blocking pool, and the
// temporary file a download writes before it takes the destination's name.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/download_target.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/result.hpp>
#include <zorva/s3/transfer.hpp>

#include "transfer/plan.hpp"

namespace zorva::s3 {

// Size and modification time (nanoseconds since 1970, 0 when unknown or
// earlier) of a file; the system's error text otherwise.
struct FileFacts {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
};
Result<FileFacts> file_facts(const std::string& path);

// Exactly `length` bytes at `offset` (interrupted reads repeated; an early
// end of file is "unexpected end of file"); the system's error text.
boost::asio::awaitable<Result<std::string>> read_at(std::string path, std::uint64_t offset, std::uint64_t length);

// A download's file: created beside the destination, written at offsets by
// any number of tasks, then synced and renamed onto the destination's name
// (over at most what stood there when it began, as the destination's
// overwrite rule allows; else onto the next free numbered name). Dropped
// without `commit`, it removes itself. It is core's download file, so no
// symbolic link below the destination's chosen folder is written through.
class PartFile {
 public:
  // Creates the missing folders below the chosen one ("create <folder>:
  // <error>") and the temporary file at `size` bytes ("create <path>:
  // <error>", "allocate <path>: <error>"); a link on the way: "refusing to
  // follow a symlink in the destination: <path>"; each of class Io. Blocks.
  static Result<std::shared_ptr<PartFile>> create(const core::DownloadTarget& destination, std::uint64_t size);
  // System error text on failure.
  boost::asio::awaitable<Status> write_at(std::uint64_t offset, std::string bytes);
  // fsync ("flush <destination>: <error>") and rename ("rename
  // <destination>: <error>"), failures of class Io; where the file went.
  // Blocks.
  Result<core::SavedName> commit();
  std::string temp_path() const { return file_->temp_path().string(); }

 private:
  PartFile() = default;
  std::unique_ptr<core::DownloadFile> file_;
  std::string destination_;
};

// ---------------------------------------------------------------- kept partials

// The object a download fetches, as far as its partial can be trusted:
// where it is (the store or account, and the object's name there), its size
// and what tells one version of it from the next (a time of change, a
// tag). A kept partial goes on only for the same object into the same
// destination.
struct ObjectVersion {
  std::string server, key;
  std::uint64_t size = 0;
  std::string version;
  bool operator==(const ObjectVersion&) const = default;
};

// A file a folder's download saved, as it was just after: the object it is
// of (its size and time of change as listed) and the file's own identity,
// so that a retry passes over it only while both still stand.
struct SavedFile {
  std::uint64_t size = 0;
  std::int64_t listed_modified = 0;
  std::string path;
  std::uint64_t device = 0, inode = 0, mtime_ns = 0;
};

struct DownloadResume::Kept {
  // One object's: its partial and the spans it still misses.
  std::shared_ptr<PartFile> file;
  ObjectVersion of;
  std::string destination;
  std::vector<ByteSpan> missing;
  // A folder's: the partials of its objects by key, and the files it saved.
  std::map<std::string, std::shared_ptr<DownloadResume>> objects;
  std::map<std::string, SavedFile> saved;
};

// Where a download of `of` into `target` starts: the partial `resume` kept
// of the very same object into the same destination (taken out of it), else
// a new partial of the object's size that misses everything (a partial
// kept of something else goes). Creating blocks: call it on the pool.
struct StartPoint {
  std::shared_ptr<PartFile> file;
  std::vector<ByteSpan> missing;
  std::uint64_t held = 0;  // the bytes the partial has already
};
Result<StartPoint> start_point(DownloadResume* resume, const ObjectVersion& of, const core::DownloadTarget& target);

// Hands a failed download's partial to `resume` (nothing when it is null),
// with the spans it still misses.
void keep_partial(DownloadResume* resume, const ObjectVersion& of, const core::DownloadTarget& target,
                  std::shared_ptr<PartFile> file, std::vector<ByteSpan> missing);

// The spans cut into ranges of at most `range` bytes.
std::vector<ByteSpan> ranges_of(const std::vector<ByteSpan>& missing, std::uint64_t range);

// The ranges of one download as their bytes arrive: each chunk of a range
// is written into the partial right after the bytes before it, and only
// once it is written does the record say that the range holds it, so what
// a failure keeps (`missing`) is every byte written and nothing more. The
// progress hears the sum of the bytes held (those the download began with
// and every chunk written), one call at a time, until `close`; the
// in-flight count, when there is one, carries each chunk as it is written.
// Any task may write, one task per range at a time; the rest may be asked
// from any thread.
class RangeWriter {
 public:
  RangeWriter(std::shared_ptr<PartFile> file, std::vector<ByteSpan> ranges, std::uint64_t size,
              std::uint64_t held_before, TransferProgress progress,
              std::shared_ptr<core::InFlightBytes> counted = nullptr);
  const std::vector<ByteSpan>& ranges() const { return ranges_; }
  const ByteSpan& range(std::size_t i) const { return ranges_[i]; }
  // The bytes of range i written so far, from its start.
  std::uint64_t held(std::size_t i) const { return held_[i].load(); }
  // The bytes still to come for range i.
  std::uint64_t rest(std::size_t i) const { return ranges_[i].length - held(i); }
  // Writes `bytes`, at most rest(i) of them, next in range i; the system's
  // error text when the write fails (nothing more is recorded then).
  boost::asio::awaitable<Status> write(std::size_t i, std::string bytes);
  // The bytes the partial holds: those the download began with and those
  // written since.
  std::uint64_t done() const;
  // What the partial still misses, by the record (`missing_after`).
  std::vector<ByteSpan> missing() const;
  // No progress is told from now on (the download has ended; a range task
  // that lives on may still write): see CloseAtEnd.
  void close();
  const std::shared_ptr<PartFile>& file() const { return file_; }

 private:
  std::shared_ptr<PartFile> file_;
  std::vector<ByteSpan> ranges_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> held_;
  std::uint64_t size_ = 0;
  std::shared_ptr<core::InFlightBytes> counted_;
  mutable std::mutex m_;
  std::uint64_t done_ = 0;  // under m_
  TransferProgress progress_;  // under m_
};

// Closes what it is given (a RangeWriter, a folder's count) when it goes,
// so that a download's frame left by any way, a cancel too, tells its
// progress nothing more from the tasks that outlive it.
template <class T>
class CloseAtEnd {
 public:
  explicit CloseAtEnd(T& t) : t_(t) {}
  CloseAtEnd(const CloseAtEnd&) = delete;
  CloseAtEnd& operator=(const CloseAtEnd&) = delete;
  ~CloseAtEnd() { t_.close(); }

 private:
  T& t_;
};

// The identity of a file just saved at `path` (not following a link); none
// when it cannot be read.
std::optional<SavedFile> saved_file(const std::string& path, std::uint64_t size, std::int64_t listed_modified);
// Whether the file is still the one `saved` describes, for an object that
// is still listed with `size` and `listed_modified`.
bool still_saved(const SavedFile& saved, const std::string& path, std::uint64_t size, std::int64_t listed_modified);

}  // namespace zorva::s3
