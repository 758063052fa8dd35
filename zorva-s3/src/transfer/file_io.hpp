// File reads and writes of the transfers, on the blocking pool, and the
// temporary file a download writes before it takes the destination's name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/download_target.hpp>
#include <zorva/core/result.hpp>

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
// any number of tasks, then synced and renamed over the destination. Dropped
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
  // <destination>: <error>"), failures of class Io. Blocks.
  Status commit();
  std::string temp_path() const { return file_->temp_path().string(); }

 private:
  PartFile() = default;
  std::unique_ptr<core::DownloadFile> file_;
  std::string destination_;
};

}  // namespace zorva::s3
