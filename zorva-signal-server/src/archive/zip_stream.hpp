// The byte layout of a streamed ZIP archive (PKWARE APPNOTE 6.3): stored
// entries whose sizes and CRC-32 follow in a data descriptor, ZIP64 fields on
// every entry and the three end records (ZIP64 end of central directory, its
// locator, and the classic end record), so that the length of an archive
// follows from its listing alone:
//
//   98 + sum over entries of (size + 2 * name bytes + 140)
//
// Pure: the caller feeds entry starts, data and ends and sends the bytes it
// gets back; nothing here reads a clock, a file or a socket.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::server::archive {

// One file of an archive.
struct ArchiveEntry {
  std::string key;   // the object's key in the store
  std::string name;  // UTF-8, relative to the archived folder, "/" between segments
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // Unix seconds, UTC
};

// The exact length of the archive of `entries`, saturating at 2^64 - 1.
std::uint64_t archive_length(const std::vector<ArchiveEntry>& entries);

// MS-DOS date and time of a Unix time, UTC, the year clamped to 1980..2107.
struct DosTime {
  std::uint16_t date = 0;
  std::uint16_t time = 0;
};
DosTime dos_time(std::int64_t unix_secs);

// Writes one archive, entry after entry. Misuse (data outside an entry) is a
// programming error; names longer than 65535 bytes are refused.
class ZipStream {
 public:
  // The local header of the next entry, or the refusal text.
  Result<std::string> begin_entry(const ArchiveEntry& e);
  // Data of the open entry (counted and checksummed; the caller sends it).
  void entry_data(std::string_view bytes);
  // The data descriptor of the open entry.
  std::string end_entry();
  // The central directory and the end records.
  std::string finish();

  std::uint64_t offset() const { return offset_; }

 private:
  struct Central {
    std::string name;
    DosTime when;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
  };
  std::vector<Central> done_;
  Central open_;
  bool in_entry_ = false;
  std::uint64_t offset_ = 0;
};

}  // namespace zorva::server::archive
