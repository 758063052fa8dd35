// The streamed ZIP layout: the length that follows from a listing, the DOS
// times, and archives that independent readers accept (Info-ZIP's unzip and
// zipinfo, Python's zipfile, 7-Zip) with the right names and bytes.
#include <gtest/gtest.h>

#include <fstream>

#include <zorva/test/support.hpp>

#include "archive/zip_stream.hpp"

namespace zorva::server::archive {
namespace {

namespace fs = std::filesystem;

// Runs a whole archive through ZipStream in the required order: begin_entry, entry_data for the
// content, end_entry, and finish once after the last entry. The stream returns only the framing
// bytes; the caller writes the file data itself, between the header and what end_entry returns.
std::string build(const std::vector<std::pair<ArchiveEntry, std::string>>& files) {
  ZipStream z;
  std::string out;
  for (const auto& [e, data] : files) {
    auto head = z.begin_entry(e);
    EXPECT_TRUE(head);
    out += *head;
    // Data in uneven pieces, as a store delivers it.
    for (std::size_t at = 0; at < data.size(); at += 7) {
      // substr shortens the last piece, and an empty file skips the loop, so its entry gets no
      // entry_data call at all.
      std::string_view piece = std::string_view(data).substr(at, 7);
      z.entry_data(piece);
      out += piece;
    }
    out += z.end_entry();
  }
  out += z.finish();
  // The stream's own count must match the bytes written, data and closing records included,
  // because the offsets stored in the archive depend on it.
  EXPECT_EQ(z.offset(), out.size());
  return out;
}

// Reads four little-endian bytes from the highest down, so 50 4B 03 04 gives 0x04034B50. The cast
// keeps bytes above 0x7F from being sign-extended. The caller must ensure that at + 3 lies inside
// the string.
std::uint32_t le32(const std::string& s, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
  return v;
}

TEST(ZipStream, TheLengthFollowsFromTheListing) {
  std::vector<ArchiveEntry> one = {{"k", "a", 0, 0}};
  // An archive costs 98 bytes, plus 140 per entry, plus each name twice (local header and central
  // directory), plus the data: 98 + 140 + 2 + 0 = 240.
  EXPECT_EQ(archive_length(one), 240u);
  EXPECT_EQ(build({{one[0], ""}}).size(), 240u);
  std::vector<ArchiveEntry> two = {{"k1", "d\xc3\xa9j\xc3\xa0/vu.txt", 11, 1700000000}, {"k2", "b", 1, 0}};
  // Names count in UTF-8 bytes: the first has 11 characters but 13 bytes. The total is 98 + 177 +
  // 143 = 418.
  EXPECT_EQ(archive_length(two), 98u + (11 + 2 * 13 + 140) + (1 + 2 + 140));
  EXPECT_EQ(build({{two[0], "hello world"}, {two[1], "x"}}).size(), archive_length(two));
  std::vector<ArchiveEntry> huge = {{"k", "a", UINT64_MAX - 10, 0}};
  // Adding the overhead would pass the 64-bit range, so the length sticks at the maximum instead
  // of wrapping to a small number.
  EXPECT_EQ(archive_length(huge), UINT64_MAX);
}

TEST(ZipStream, DosTimesAreUtcWithTheYearClamped) {
  struct Case {
    const char* name;
    std::int64_t unix_secs;
    unsigned year, month, day, hour, minute, second;
  };
  // DOS years run from 1980 to 2107; outside that range only the year is clamped, and month, day
  // and time stay. The -1 case is 1969-12-31 23:59:59, which needs division rounding down to land
  // on the right day.
  const std::vector<Case> cases = {
      {"2024-01-01T00:00:00Z", 1704067200, 2024, 1, 1, 0, 0, 0},
      {"odd seconds round down", 1704067200 + 13 * 3600 + 37 * 60 + 59, 2024, 1, 1, 13, 37, 58},
      {"1975 keeps month and day", 173923200 /* 1975-07-07 */, 1980, 7, 7, 0, 0, 0},
      {"2150 is 2107", 5685638400 /* 2150-03-04 */, 2107, 3, 4, 0, 0, 0},
      {"before 1970 falls on the right day", -1, 1980, 12, 31, 23, 59, 58},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DosTime t = dos_time(c.unix_secs);
    // The date packs the year above bit 9, the month above bit 5 and the day below: 2024-01-01 is
    // 44 * 512 + 32 + 1 = 22561. The time stores seconds in steps of two, hence 59 becoming 58.
    EXPECT_EQ(t.date, (c.year - 1980) * 512 + c.month * 32 + c.day);
    EXPECT_EQ(t.time, c.hour * 2048 + c.minute * 32 + c.second / 2);
  }
}

TEST(ZipStream, TheRecordsCarryTheFixedFields) {
  const std::string z = build({{{"k", "n\xc3\xa9.txt", 3, 1704067200}, "abc"}});
  // Local header: version 10, flags 0x0808 (descriptor, UTF-8), stored,
  // sizes in the ZIP64 extra field.
  EXPECT_EQ(le32(z, 0), 0x04034B50u);
  // The explicit length 4 is needed because the expected bytes contain a zero, at which a plain C
  // string would end.
  EXPECT_EQ(z.substr(4, 4), std::string("\x0a\x00\x08\x08", 4));
  EXPECT_EQ(le32(z, 18), 0xFFFFFFFFu);
  // The descriptor follows the 30-byte header, the 7-byte name, the 20-byte extra field and 3 data
  // bytes, at 60. It takes 16 bytes, so the central directory starts at 76.
  const std::size_t n = 7, dd = 30 + n + 20 + 3;
  EXPECT_EQ(le32(z, dd), 0x08074B50u);
  EXPECT_EQ(le32(z, dd + 4), 0x352441C2u);  // CRC-32 of "abc"
  const std::size_t cd = dd + 16;
  EXPECT_EQ(le32(z, cd), 0x02014B50u);
  // The external attributes hold the Unix mode in their upper half: octal 0644 is 0x1A4.
  EXPECT_EQ(le32(z, cd + 38), 0x01A40000u);
  EXPECT_EQ(le32(z, cd + 42), 0xFFFFFFFFu);
  // Counted from the end: the classic end record is 22 bytes, the ZIP64 locator before it 20, and
  // the ZIP64 end record 56, giving 22, 42 and 98.
  EXPECT_EQ(le32(z, z.size() - 22), 0x06054B50u);
  EXPECT_EQ(le32(z, z.size() - 42), 0x07064B50u);
  EXPECT_EQ(le32(z, z.size() - 98), 0x06064B50u);

  ZipStream long_name;
  // The name length field has 16 bits, so 65536 bytes is the first length that cannot be stored.
  EXPECT_FALSE(long_name.begin_entry({"k", std::string(65536, 'a'), 0, 0}));
}

TEST(ZipStream, IndependentReadersAcceptTheArchive) {
  test::TempDir dir;
  const std::string big = test::random_bytes(300000, 9);
  // One nested path, one empty file and one non-ASCII name, so that the readers meet directories,
  // zero sizes and the UTF-8 flag.
  const std::vector<std::pair<ArchiveEntry, std::string>> files = {
      {{"k0", "a/b/deep.bin", big.size(), 1704067200}, big},
      {{"k1", "empty.txt", 0, 1704067200}, ""},
      {{"k2", "na\xc3\xafve caf\xc3\xa9.txt", 5, 1704067200}, "hello"},
  };
  test::write_file(dir / "zs.zip", build(files));
  const std::string zip = (dir / "zs.zip").string();

  auto unzip = test::run_command("unzip -t '" + zip + "' 2>&1");
  EXPECT_EQ(unzip.status, 0) << unzip.out;
  EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
  auto info = test::run_command("zipinfo '" + zip + "' 2>&1");
  EXPECT_EQ(info.status, 0) << info.out;
  // Mode 0644 without file-type bits: zipinfo shows "?rw-r--r--".
  EXPECT_NE(info.out.find("rw-r--r--  6.3 unx   300000"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("3 files"), std::string::npos) << info.out;

  const std::string py =
      "import sys, zipfile, hashlib\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    print(i.filename, i.file_size, hashlib.sha256(z.read(i)).hexdigest()[:16], i.date_time)\n";
  test::write_file(dir / "zs_read.py", py);
  auto read = test::run_command("python3 '" + (dir / "zs_read.py").string() + "' '" + zip + "' 2>&1");
  EXPECT_EQ(read.status, 0) << read.out;
  EXPECT_NE(read.out.find("a/b/deep.bin 300000"), std::string::npos) << read.out;
  // The hex text starts the SHA-256 of empty input, and the tuple shows that the DOS time reads
  // back as the UTC time given above.
  EXPECT_NE(read.out.find("empty.txt 0 e3b0c44298fc1c14 (2024, 1, 1, 0, 0, 0)"), std::string::npos) << read.out;
  EXPECT_NE(read.out.find("na\xc3\xafve caf\xc3\xa9.txt 5 2cf24dba5fb0a30e"), std::string::npos) << read.out;

  auto seven = test::run_command("7z t '" + zip + "' 2>&1");
  EXPECT_EQ(seven.status, 0) << seven.out;
  EXPECT_NE(seven.out.find("Everything is Ok"), std::string::npos) << seven.out;
  fs::create_directories(dir / "zs_out");
  auto x = test::run_command("cd '" + (dir / "zs_out").string() + "' && 7z x -y '" + zip + "' >/dev/null 2>&1");
  EXPECT_EQ(x.status, 0);
  EXPECT_EQ(test::read_file(dir / "zs_out" / "a" / "b" / "deep.bin"), big);
  EXPECT_EQ(test::read_file(dir / "zs_out" / "na\xc3\xafve caf\xc3\xa9.txt"), "hello");
}

TEST(ZipStream, AnArchiveBeyondFourGiBCarriesItsZip64Values) {
  // A 4 GiB + 5 file of zeros (a hole in the archive file) and a small one
  // whose local header lies beyond 4 GiB.
  test::TempDir dir;
  // This is 4294967301, five more than 32 bits can count, so both the size and the next header's
  // offset need their ZIP64 fields.
  const std::uint64_t big = (4ull << 30) + 5;
  const std::vector<ArchiveEntry> entries = {{"k0", "zeros.bin", big, 1704067200}, {"k1", "after.txt", 2, 1704067200}};
  ZipStream z;
  std::ofstream out(dir / "zs_big.zip", std::ios::binary);
  out << *z.begin_entry(entries[0]);
  const std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = big; left > 0;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    // The zeros go only to the stream, which needs them for the checksum and offset; they are not
    // written to the file.
    z.entry_data(std::string_view(zeros).substr(0, n));
    left -= n;
  }
  // Skips the data's place in the file. The gap reads back as zeros once something is written
  // after it, matching the bytes the stream was given.
  out.seekp(static_cast<std::streamoff>(big), std::ios::cur);
  // The first entry must end before the second begins; chained << operands are evaluated left to
  // right since C++17, which keeps that order.
  out << z.end_entry() << *z.begin_entry(entries[1]);
  z.entry_data("hi");
  out << "hi" << z.end_entry();
  const std::string tail = z.finish();
  out << tail;
  // Closing flushes the buffered tail, without which the size check and the outside readers could
  // see a cut-off file.
  out.close();
  EXPECT_EQ(fs::file_size(dir / "zs_big.zip"), archive_length(entries));
  // The classic end record says "see ZIP64" for the offset that does not fit.
  EXPECT_EQ(le32(tail, tail.size() - 6), 0xFFFFFFFFu);
  // This field is the central directory's size, which stays small here and keeps its real value;
  // only the offset needs the marker.
  EXPECT_LT(le32(tail, tail.size() - 10), 0xFFFFFFFFu);

  const std::string zip = (dir / "zs_big.zip").string();
  test::write_file(dir / "zs_big.py",
                   "import sys, zipfile\n"
                   "z = zipfile.ZipFile(sys.argv[1])\n"
                   "assert z.testzip() is None\n"
                   "print(' '.join('%s:%d' % (i.filename, i.file_size) for i in z.infolist()), z.read('after.txt'))\n");
  auto py = test::run_command("python3 '" + (dir / "zs_big.py").string() + "' '" + zip + "' 2>&1");
  EXPECT_EQ(py.out, "zeros.bin:4294967301 after.txt:2 b'hi'\n");
  EXPECT_EQ(test::run_command("unzip -tq '" + zip + "' >/dev/null 2>&1").status, 0);
}

}  // namespace
}  // namespace zorva::server::archive
