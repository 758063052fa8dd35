/*
 * Lays out a ZIP archive piece by piece and computes its length in advance. The call order is
 * begin_entry, entry_data as often as needed, end_entry, repeated per file, then finish once.
 * offset_ counts the bytes of the archive so far, and done_ collects what the central directory
 * needs about finished entries. archive_length must agree byte for byte with what these methods
 * emit, so a change to a record's layout needs a change to its constants.
 */
#include "archive/zip_stream.hpp"

#include <zlib.h>

#include <algorithm>
#include <cassert>
#include <limits>

namespace zorva::server::archive {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t k32 = 0xFFFFFFFFu;
// Version made by: Unix (3), APPNOTE 6.3 (63).
constexpr std::uint16_t kMadeBy = 0x033F;
// Bit 3: CRC and sizes in the data descriptor; bit 11: the name is UTF-8.
constexpr std::uint16_t kFlags = 0x0808;
// Unix mode 0644 of a regular file, in the upper half.
constexpr std::uint32_t kExternal = 0x01A40000u;

// Compares against kMax - b because a + b itself could wrap round before it was checked.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// The three writers append the low byte first, as ZIP requires, whatever the host's byte order:
// u16 of 0x0102 appends 02 01. Higher bits are dropped silently, so callers must pass values that
// fit.
void u16(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void u32(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::uint16_t version_needed(std::string_view name) { return !name.empty() && name.back() == '/' ? 20 : 10; }

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's
// civil_from_days).
void civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01. Years then start in March, which puts the leap day last and keeps
  // the month arithmetic regular. Day 0 of Unix time becomes 719468: era 4, yoe 369, doy 306, mp
  // 10, which gives 1970-01-01.
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the March-based year before, so they need one added.
  y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0);
}

}  // namespace

std::uint64_t archive_length(const std::vector<ArchiveEntry>& entries) {
  // 98 is the three end records: 56 + 20 + 22. The 140 per entry is the local header with its
  // extra field (50), the descriptor (16) and the central record with its extra field (74). The
  // name is stored twice, so "a.txt" with 10 bytes of data makes 98 + 10 + 10 + 140 = 258.
  std::uint64_t total = 98;
  for (const auto& e : entries) total = sat_add(sat_add(total, e.size), 2 * static_cast<std::uint64_t>(e.name.size()) + 140);
  return total;
}

DosTime dos_time(std::int64_t unix_secs) {
  std::int64_t days = unix_secs / 86400, rest = unix_secs % 86400;
  // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 becomes
  // second 86399 of day -1.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil(days, y, m, d);
  // Clamps the year alone; month, day and time stay as they were, so 1975-06-05 becomes
  // 1980-06-05.
  y = std::clamp<std::int64_t>(y, 1980, 2107);
  const auto secs = static_cast<unsigned>(rest);
  // DOS time has two-second steps: 13:45:31 packs to 13 * 2048 + 45 * 32 + 15 = 28079.
  return DosTime{static_cast<std::uint16_t>((y - 1980) * 512 + m * 32 + d),
                 static_cast<std::uint16_t>((secs / 3600) * 2048 + (secs / 60 % 60) * 32 + secs % 60 / 2)};
}

Result<std::string> ZipStream::begin_entry(const ArchiveEntry& e) {
  assert(!in_entry_);
  // The name length field has 16 bits. This check comes before any state changes, so a refused
  // entry leaves the stream ready for the next one.
  if (e.name.size() > 0xFFFF) return fail(e.name.substr(0, 64) + "...: entry name longer than 65535 bytes");
  // offset_ is taken before the header is counted, because the central directory must point at the
  // header's first byte.
  open_ = Central{e.name, dos_time(e.mtime), static_cast<std::uint32_t>(crc32(0, nullptr, 0)), 0, offset_};
  in_entry_ = true;
  std::string out;
  out.reserve(50 + e.name.size());
  u32(out, 0x04034B50);
  u16(out, version_needed(e.name));
  u16(out, kFlags);
  u16(out, 0);
  u16(out, open_.when.time);
  u16(out, open_.when.date);
  u32(out, 0);
  // The value 0xFFFFFFFF in a size field tells readers to look in the ZIP64 extra field.
  u32(out, k32);
  u32(out, k32);
  u16(out, e.name.size());
  u16(out, 20);
  out += e.name;
  // ZIP64 extended information: the sizes follow in the descriptor.
  u16(out, 0x0001);
  u16(out, 16);
  u64(out, 0);
  u64(out, 0);
  offset_ += out.size();
  return out;
}

void ZipStream::entry_data(std::string_view bytes) {
  assert(in_entry_);
  // zlib's crc32 takes an unsigned int length: feed it in pieces.
  while (!bytes.empty()) {
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
    // Each piece continues from the checksum so far, so the result doesn't depend on how the
    // caller splits the data.
    open_.crc = static_cast<std::uint32_t>(
        crc32(open_.crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n)));
    bytes.remove_prefix(n);
    open_.size += n;
    offset_ += n;
  }
}

std::string ZipStream::end_entry() {
  assert(in_entry_);
  in_entry_ = false;
  std::string out;
  u32(out, 0x08074B50);
  u32(out, open_.crc);
  u32(out, k32);
  u32(out, k32);
  offset_ += out.size();
  // Entries are kept in the order they were written, and finish lists them in that same order.
  done_.push_back(std::move(open_));
  return out;
}

std::string ZipStream::finish() {
  assert(!in_entry_);
  std::string out;
  // Taken before the directory is built, so it is the position of the directory's first byte.
  const std::uint64_t cd_offset = offset_;
  for (const auto& c : done_) {
    u32(out, 0x02014B50);
    u16(out, kMadeBy);
    u16(out, version_needed(c.name));
    u16(out, kFlags);
    u16(out, 0);
    u16(out, c.when.time);
    u16(out, c.when.date);
    u32(out, c.crc);
    u32(out, k32);
    u32(out, k32);
    u16(out, c.name.size());
    // The extra field is a 4-byte head plus 24 bytes of payload. The payload order is fixed:
    // uncompressed size, compressed size, header offset. Both sizes are equal because entries are
    // stored uncompressed.
    u16(out, 28);
    u16(out, 0);  // comment
    u16(out, 0);  // disk number start
    u16(out, 0);  // internal attributes
    u32(out, kExternal);
    u32(out, k32);
    out += c.name;
    u16(out, 0x0001);
    u16(out, 24);
    u64(out, c.size);
    u64(out, c.size);
    u64(out, c.offset);
  }
  const std::uint64_t cd_size = out.size();
  const std::uint64_t count = done_.size();
  const std::uint64_t end64 = cd_offset + cd_size;
  // ZIP64 end of central directory record (APPNOTE 4.3.14).
  u32(out, 0x06064B50);
  // The record's own length leaves out the signature and this field: 56 - 12 = 44.
  u64(out, 44);
  u16(out, kMadeBy);
  u16(out, 46);
  u32(out, 0);
  u32(out, 0);
  u64(out, count);
  u64(out, count);
  u64(out, cd_size);
  u64(out, cd_offset);
  // Its locator (4.3.15).
  u32(out, 0x07064B50);
  u32(out, 0);
  u64(out, end64);
  u32(out, 1);
  // End of central directory record (4.3.16).
  u32(out, 0x06054B50);
  u16(out, 0);
  u16(out, 0);
  // The classic record can't hold large values, so they are capped at the marker that sends
  // readers to the ZIP64 record: 70000 entries are written as 65535.
  u16(out, std::min<std::uint64_t>(count, 0xFFFF));
  u16(out, std::min<std::uint64_t>(count, 0xFFFF));
  u32(out, std::min<std::uint64_t>(cd_size, k32));
  u32(out, std::min<std::uint64_t>(cd_offset, k32));
  u16(out, 0);
  offset_ += out.size();
  return out;
}

}  // namespace zorva::server::archive
