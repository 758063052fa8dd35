// The archive files without a database: member framing, month names, the
// mend before an append (torn end cut, damaged middle set aside) and the
// row rewrite with its two filters. `gzip -t` and `zcat` are the oracles.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zlib.h>

#include <zorva/test/support.hpp>

#include "store/archive.hpp"

namespace zorva::server::archive {
namespace {

using test::read_file;
using test::run_command;
using test::write_file;

std::string row(int id, std::int64_t at, const std::string& user = "u1") {
  return "{\"city\":\"Oslo\",\"connected_at\":" + std::to_string(at) + ",\"id\":" + std::to_string(id) +
         ",\"ip\":\"192.0.2.1\",\"rungs\":[],\"user_sub\":\"" + user + "\",\"username\":\"n\"}\n";
}

std::string zcat(const fs::path& p) {
  auto r = run_command("zcat " + p.string() + " 2>/dev/null");
  return r.out;
}
bool gzip_ok(const fs::path& p) { return run_command("gzip -t " + p.string() + " 2>/dev/null").status == 0; }

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Archive, MembersHaveTheMinimalHeaderAndLevelSix) {
  std::string m = gzip_member("hello\n");
  ASSERT_GE(m.size(), 18u);
  // RFC 1952: ID1 ID2 CM FLG MTIME(4) XFL OS.
  EXPECT_EQ(m.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
  test::TempDir d;
  write_file(d / "a.gz", m + gzip_member("world\n"));
  EXPECT_EQ(zcat(d / "a.gz"), "hello\nworld\n");
}

TEST(Archive, MonthNamesAreUtcDates) {
  struct {
    std::int64_t at;
    const char* name;
  } cases[] = {
      {0, "sessions-1970-01.jsonl.gz"},          {-1, "sessions-1969-12.jsonl.gz"},
      {1704067199, "sessions-2023-12.jsonl.gz"}, {1704067200, "sessions-2024-01.jsonl.gz"},
      {951782400, "sessions-2000-02.jsonl.gz"},  {951868800, "sessions-2000-03.jsonl.gz"},
      {253402300799, "sessions-9999-12.jsonl.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(file_name_for(c.at), c.name) << c.at;
  EXPECT_TRUE(is_archive_name("sessions-2024-01.jsonl.gz"));
  EXPECT_FALSE(is_archive_name("sessions-2024-01.jsonl"));
  EXPECT_FALSE(is_archive_name("old-2024-01.jsonl.gz"));
}

// What an existing file holds before an append, and what the append must make
// of it.
TEST(Archive, AppendMendsTheFileFirst) {
  const std::string a = gzip_member(row(1, 10)), b = gzip_member(row(2, 20)), c = gzip_member(row(3, 30));
  std::string damaged_b = b;
  damaged_b[damaged_b.size() - 12] ^= 0x55;  // inside the deflate data or its CRC
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file
    std::string lines_after;            // what zcat reads afterwards
    std::string message;                // piece of the console line ("" = none)
    bool set_aside;
  } cases[] = {
      {"new file", std::nullopt, row(9, 90), "", false},
      {"complete members", a + b, row(1, 10) + row(2, 20) + row(9, 90), "", false},
      {"torn end", a + b.substr(0, b.size() / 2), row(1, 10) + row(9, 90),
       ": truncating " + std::to_string(b.size() / 2) + " torn trailing byte(s) left by an interrupted append", false},
      {"garbage end", a + std::string("\x1f\x8b\x08zz", 5), row(1, 10) + row(9, 90), ": truncating 5 torn", false},
      {"damaged middle", a + damaged_b + c, row(9, 90), ": damaged gzip member at byte " + std::to_string(a.size()),
       true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    test::TempDir d;
    fs::path f = d / "sessions-2024-01.jsonl.gz";
    if (k.before) write_file(f, *k.before);
    testing::internal::CaptureStderr();
    auto st = append_archive_batch(d.path(), {{"sessions-2024-01.jsonl.gz", row(9, 90)}});
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_TRUE(gzip_ok(f));
    EXPECT_EQ(zcat(f), k.lines_after);
    if (k.message.empty()) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("zorva-signal: archive " + f.string() + k.message, 0), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    auto files = names(d.path());
    if (k.set_aside) {
      // The damaged file is kept byte for byte under a name the rewrite reads.
      ASSERT_EQ(files.size(), 2u);
      EXPECT_TRUE(files[0].starts_with("sessions-2024-01.damaged-")) << files[0];
      EXPECT_TRUE(is_archive_name(files[0]));
      EXPECT_EQ(read_file(d / files[0]), *k.before);
      EXPECT_NE(err.find("set aside as " + (d / files[0]).string() +
                         " and starting a fresh file (no archived row is dropped)"),
                std::string::npos)
          << err;
    } else {
      EXPECT_EQ(files, std::vector<std::string>{"sessions-2024-01.jsonl.gz"});
    }
  }
}

TEST(Archive, BatchesGoToTheirMonthsInOrder) {
  test::TempDir d;
  ASSERT_TRUE(append_archive_batch(d.path(), {{file_name_for(1706745600), row(2, 1706745600)},
                                              {file_name_for(1704067200), row(1, 1704067200)}}));
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"sessions-2024-01.jsonl.gz", "sessions-2024-02.jsonl.gz"}));
  // A group that cannot be written stops the batch: the file after it is not touched.
  fs::create_directory(d / "sessions-2024-03.jsonl.gz");
  auto st = append_archive_batch(d.path(), {{"sessions-2024-03.jsonl.gz", row(3, 3)},
                                            {"sessions-2024-04.jsonl.gz", row(4, 4)}});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text.find("sessions-2024-03.jsonl.gz"), std::string::npos) << st.error().text;
  EXPECT_FALSE(fs::exists(d / "sessions-2024-04.jsonl.gz"));
}

// ---------------------------------------------------------------- rewrite

struct Stamp {
  std::string bytes;
  struct timespec mtime;
};
Stamp stamp(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {read_file(p), st.st_mtim};
}
bool same(const Stamp& a, const Stamp& b) {
  return a.bytes == b.bytes && a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec;
}

TEST(Archive, RewriteDropsExactlyTheFilteredRowsAndLeavesOtherFilesAlone) {
  test::TempDir d;
  fs::path jan = d / "sessions-2024-01.jsonl.gz", feb = d / "sessions-2024-02.jsonl.gz";
  // Two appended members, a blank line and a row of another user.
  write_file(jan, gzip_member(row(1, 100) + "  \n" + row(2, 200, "u2")) + gzip_member(row(3, 300)));
  write_file(feb, gzip_member(row(4, 400, "u2")));
  write_file(d / "sessions-2024-03.jsonl", "not gzip");
  write_file(d / "other.jsonl.gz", "not gzip either");
  Stamp feb_before = stamp(feb);

  auto n = rewrite_archive_rows(d.path(), forget_row_filter("u1", true));
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(zcat(jan), row(2, 200, "u2"));
  EXPECT_TRUE(same(feb_before, stamp(feb)));
  // One member now; no temporary file left behind.
  EXPECT_EQ(read_file(jan), gzip_member(row(2, 200, "u2")));
  EXPECT_EQ(names(d.path()), (std::vector<std::string>{"other.jsonl.gz", "sessions-2024-01.jsonl.gz",
                                                       "sessions-2024-02.jsonl.gz", "sessions-2024-03.jsonl"}));

  // Nobody matches: no file is written.
  Stamp jan_before = stamp(jan);
  n = rewrite_archive_rows(d.path(), forget_row_filter("nobody", true));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(same(jan_before, stamp(jan)));
  EXPECT_TRUE(same(feb_before, stamp(feb)));
}

TEST(Archive, SoftErasureNullsThePersonalMembersOnce) {
  test::TempDir d;
  fs::path f = d / "sessions-2024-01.jsonl.gz";
  write_file(f, gzip_member("{\"connected_at\":5,\"id\":1,\"user_sub\":\"u1\",\"plan\":\"max\"}\n" + row(2, 6, "u2")));
  auto n = rewrite_archive_rows(d.path(), forget_row_filter("u1", false));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(zcat(f),
            "{\"city\":null,\"connected_at\":5,\"id\":1,\"ip\":null,\"plan\":\"max\",\"rungs\":null,"
            "\"user_sub\":null,\"username\":null}\n" +
                row(2, 6, "u2"));
  n = rewrite_archive_rows(d.path(), forget_row_filter("u1", false));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
}

TEST(Archive, WipeWindowIsHalfOpenAndTakesOnlyIntegers) {
  const std::string lines = row(1, 100) + row(2, 199, "u2") + row(3, 200) +
                            "{\"connected_at\":150.0,\"id\":4}\n{\"connected_at\":\"150\",\"id\":5}\n"
                            "{\"id\":6}\n[1,2]\n";
  struct Case {
    std::int64_t from, to;
    std::optional<std::string> user;
    std::uint64_t changed;
    std::vector<int> kept;
  } cases[] = {
      {100, 200, std::nullopt, 2, {3, 4, 5, 6}},
      {100, 200, "u1", 1, {2, 3, 4, 5, 6}},
      {150, 150, std::nullopt, 0, {1, 2, 3, 4, 5, 6}},
      {INT64_MIN, INT64_MAX, std::nullopt, 3, {4, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.from) + ".." + std::to_string(c.to));
    test::TempDir d;
    fs::path f = d / "sessions-1970-01.jsonl.gz";
    write_file(f, gzip_member(lines));
    auto n = rewrite_archive_rows(d.path(), wipe_row_filter(c.from, c.to, c.user));
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, c.changed);
    std::string out = zcat(f);
    for (int id = 1; id <= 6; ++id) {
      bool present = out.find("\"id\":" + std::to_string(id) + (id <= 3 ? "," : "}")) != std::string::npos;
      bool expected = std::find(c.kept.begin(), c.kept.end(), id) != c.kept.end();
      EXPECT_EQ(present, expected) << "id " << id;
    }
    EXPECT_NE(out.find("[1,2]\n"), std::string::npos);
  }
}

TEST(Archive, RewriteEdges) {
  // A folder that does not exist.
  auto n = rewrite_archive_rows("/nonexistent/zorva/archive", forget_row_filter("u1", true));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  // A torn file: read up to the tear and written anew from what it read,
  // also when no readable row changed (the torn bytes may hold rows).
  test::TempDir d;
  fs::path f = d / "sessions-2024-01.jsonl.gz";
  std::string second = gzip_member(row(2, 20));
  const std::string torn = gzip_member(row(1, 10, "u2")) + second.substr(0, second.size() / 2);
  write_file(f, torn);
  testing::internal::CaptureStderr();
  n = rewrite_archive_rows(d.path(), forget_row_filter("u1", true));
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(read_file(f), gzip_member(row(1, 10, "u2")));
  EXPECT_EQ(err.rfind("zorva-signal: archive " + f.string() + ": torn gzip tail (", 0), 0u) << err;
  EXPECT_NE(err.find("); anything past the tear was already unreadable and is dropped by this rewrite\n"),
            std::string::npos);
  // Mended: the next run has nothing to tell and leaves the file alone.
  testing::internal::CaptureStderr();
  n = rewrite_archive_rows(d.path(), forget_row_filter("u1", true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(n);
  EXPECT_EQ(read_file(f), gzip_member(row(1, 10, "u2")));
  n = rewrite_archive_rows(d.path(), forget_row_filter("u2", true));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(gzip_ok(f));
  EXPECT_EQ(zcat(f), "");

  // A line that is not JSON cannot be shown to be free of the user: it is
  // dropped and told, and the run goes on with the other files.
  fs::path g = d / "sessions-2024-02.jsonl.gz", h = d / "sessions-2024-03.jsonl.gz";
  write_file(g, gzip_member(row(1, 10) + "{oops\n" + row(2, 11, "u2") + "not json either\n"));
  write_file(h, gzip_member(row(3, 12)));
  testing::internal::CaptureStderr();
  n = rewrite_archive_rows(d.path(), forget_row_filter("u1", true));
  err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(zcat(g), row(2, 11, "u2"));
  EXPECT_EQ(zcat(h), "");
  EXPECT_NE(err.find("zorva-signal: archive " + g.string() +
                     ": 2 line(s) that are not JSON dropped by this rewrite (first: "),
            std::string::npos)
      << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;

  // A file that cannot be read is still an error of the run.
  fs::create_directory(d / "sessions-2024-04.jsonl.gz");
  n = rewrite_archive_rows(d.path(), forget_row_filter("u1", true));
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().text.find("sessions-2024-04.jsonl.gz"), std::string::npos) << n.error().text;
}

// One gzip member of `data` with stored (uncompressed) deflate blocks, so
// that its rows stand in the file byte for byte.
std::string stored_member(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, 0, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// A damaged file as the archiver sets it aside: an erasure reads every member
// it can, skips the damage, and leaves no byte of the user in any file.
TEST(Archive, ErasureReadsPastDamageAndLeavesNothingOfTheUser) {
  std::string many;
  for (int i = 0; i < 1000; ++i) many += row(100 + i, 13);
  std::string damaged = stored_member(row(3, 12) + row(4, 12, "u2"));
  damaged[damaged.size() - 6] ^= 0x01;  // the CRC-32: every byte of the rows is still there
  std::string broken = gzip_member(row(5, 12) + row(6, 12, "u2"));
  broken[12] ^= 0x40;  // the deflate data
  std::string torn = gzip_member(row(7, 14));
  torn.resize(torn.size() / 2);
  const std::string head = gzip_member(row(1, 10) + row(2, 11, "u2"));
  const std::string middle = gzip_member(many + row(8, 13, "u2"));
  const std::string content = head + damaged + middle + broken + gzip_member(row(9, 13, "u2")) + torn;

  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard ? "hard" : "soft");
    test::TempDir d;
    const fs::path f = d / "sessions-2024-01.damaged-1700000000.jsonl.gz";
    write_file(f, content);
    // What an interrupted rewrite left behind (no such process), and a file
    // of someone else's that only looks alike.
    const fs::path stale = d / ".sessions-2024-01.jsonl.gz.tmp-999999999-3";
    write_file(stale, gzip_member(row(1, 10)));
    write_file(d / ".notes.tmp-1-1", "u1");
    ASSERT_NE(read_file(f).find("\"user_sub\":\"u1\""), std::string::npos);

    testing::internal::CaptureStderr();
    auto n = rewrite_archive_rows(d.path(), forget_row_filter("u1", hard));
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(n) << n.error().text;
    // Rows 1 and 100 to 1099 were readable; 3, 5 and 7 were not.
    EXPECT_EQ(*n, 1001u);
    EXPECT_TRUE(gzip_ok(f));
    const std::string left = zcat(f);
    EXPECT_EQ(left.find("\"u1\""), std::string::npos);
    EXPECT_EQ(read_file(f).find("\"u1\""), std::string::npos);
    if (hard) EXPECT_EQ(left, row(2, 11, "u2") + row(8, 13, "u2") + row(9, 13, "u2"));
    else EXPECT_EQ(std::count(left.begin(), left.end(), '\n'), 1004);
    EXPECT_EQ(names(d.path()),
              (std::vector<std::string>{".notes.tmp-1-1", "sessions-2024-01.damaged-1700000000.jsonl.gz"}));
    // The operator is told what went and why.
    const std::string at = "zorva-signal: archive " + f.string();
    EXPECT_NE(err.find(at + ": damaged gzip member at byte " + std::to_string(head.size()) + " ("), std::string::npos)
        << err;
    EXPECT_NE(err.find("); its " + std::to_string(damaged.size()) +
                       " byte(s) cannot be read and are dropped by this rewrite\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(at + ": damaged gzip member at byte " + std::to_string(head.size() + damaged.size() + middle.size())),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(at + ": torn gzip tail ("), std::string::npos) << err;
    EXPECT_NE(err.find("zorva-signal: archive " + stale.string() + ": removed, left by an interrupted rewrite\n"),
              std::string::npos)
        << err;

    // Mended: a second erasure finds nothing and writes nothing.
    Stamp before = stamp(f);
    n = rewrite_archive_rows(d.path(), forget_row_filter("u1", hard));
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(same(before, stamp(f)));
  }

  // A wipe over the same damage completes too; dropping what it cannot
  // read, or keeping it byte for byte where it stood.
  for (Unreadable unreadable : {Unreadable::Drop, Unreadable::Keep}) {
    const bool keep = unreadable == Unreadable::Keep;
    SCOPED_TRACE(keep ? "keep" : "drop");
    test::TempDir d;
    const fs::path f = d / "sessions-2024-01.jsonl.gz";
    write_file(f, content);
    testing::internal::CaptureStderr();
    auto n = rewrite_archive_rows(d.path(), wipe_row_filter(11, 14, std::nullopt), unreadable);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(n) << n.error().text;
    EXPECT_EQ(*n, 1003u);
    if (!keep) {
      EXPECT_EQ(zcat(f), row(1, 10));
      continue;
    }
    EXPECT_EQ(read_file(f), gzip_member(row(1, 10)) + damaged + broken + torn);
    EXPECT_NE(err.find("); its " + std::to_string(damaged.size()) + " byte(s) cannot be read and are kept as they were\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("); the bytes past the tear cannot be read and are kept as they were\n"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("dropped"), std::string::npos) << err;
    // Nothing readable left in the window: the file stays as it is.
    Stamp before = stamp(f);
    testing::internal::CaptureStderr();
    n = rewrite_archive_rows(d.path(), wipe_row_filter(11, 14, std::nullopt), unreadable);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(same(before, stamp(f)));
  }
}

// A wipe of one user's window leaves the lines it cannot read, which may be
// anyone's, as they were; the rows of the user in the window go.
TEST(Archive, AWipeKeepsWhatItCannotRead) {
  test::TempDir d;
  const fs::path f = d / "sessions-2024-01.jsonl.gz";
  write_file(f, gzip_member(row(1, 12) + "{\"user_sub\":\"u1\",\"connected_at\":12,\n" + row(2, 12, "u2") + row(3, 20, "u2")));
  testing::internal::CaptureStderr();
  auto n = rewrite_archive_rows(d.path(), wipe_row_filter(11, 14, std::string("u2")), Unreadable::Keep);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(zcat(f), row(1, 12) + "{\"user_sub\":\"u1\",\"connected_at\":12,\n" + row(3, 20, "u2"));
  EXPECT_NE(err.find("zorva-signal: archive " + f.string() + ": 1 line(s) that are not JSON kept as they were (first: "),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace zorva::server::archive
