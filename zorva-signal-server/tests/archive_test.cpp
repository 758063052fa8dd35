// The archive files without a database: member framing, month names, the
// mend before an append (torn end cut, damaged middle set aside) and the
// row rewrite with its two filters. `gzip -t` and `zcat` are the oracles.
#include <gtest/gtest.h>

#include <sys/stat.h>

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

  // A torn file: read up to the tear, replaced only when a readable row changed.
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
  EXPECT_EQ(read_file(f), torn);
  EXPECT_EQ(err.rfind("zorva-signal: archive " + f.string() + ": torn gzip tail (", 0), 0u) << err;
  EXPECT_NE(err.find("); anything past the tear was already unreadable and is dropped by this rewrite\n"),
            std::string::npos);
  testing::internal::CaptureStderr();
  n = rewrite_archive_rows(d.path(), forget_row_filter("u2", true));
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(gzip_ok(f));
  EXPECT_EQ(zcat(f), "");

  // A line that is not JSON stops the run and leaves that file as it was.
  fs::path g = d / "sessions-2024-02.jsonl.gz";
  const std::string bad = gzip_member(row(1, 10) + "{oops\n");
  write_file(g, bad);
  n = rewrite_archive_rows(d.path(), forget_row_filter("u1", true));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text.rfind("archive " + g.string() + ": unparseable JSON line: ", 0), 0u) << n.error().text;
  EXPECT_EQ(read_file(g), bad);
}

}  // namespace
}  // namespace zorva::server::archive
