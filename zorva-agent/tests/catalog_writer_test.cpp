// The exact text of the catalog the host sends, as the receiving side's
// parser and older peers rely on it.
#include <zorva/core/utf8.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

using signal::FileManifest;
using signal::serialize_catalog;

// The signal caches and the web-seed table outlive a single test. Clearing them on entry and again
// in the destructor keeps stored limits or seeds from changing the next test's expected text, also
// when an ASSERT leaves the test early.
struct CleanTables {
  CleanTables() { reset(); }
  ~CleanTables() { reset(); }
  static void reset() {
    signal::reset_signal_caches();
    signal::clear_web_seed_table();
  }
};

// The size is one byte more than a chunk, hence two chunks. The pending flag and the hash estimate
// keep their defaults, and an empty `rel` leaves the path unset.
FileManifest entry(std::string name, std::string rel = "") {
  FileManifest m;
  m.name = std::move(name);
  m.size = 1048577;
  m.chunk_size = 1048576;
  m.chunk_count = 2;
  m.root_hash.fill(0);
  m.rel_path = std::move(rel);
  return m;
}

// An all-zero root hash as the catalog writes it: 32 bytes, two hex digits each.
const std::string kZero(64, '0');

// Compares the whole text, so member order and the lack of spaces count, and so does the absence
// of optional members that are unset.
TEST(CatalogWriter, OneFileAtTheTop) {
  CleanTables clean;
  EXPECT_EQ(serialize_catalog("t-1", {entry("a.bin")}, {}),
            R"({"transferId":"t-1","files":[{"name":"a.bin","size":1048577,"chunkSize":1048576,"chunkCount":2,)"
            R"("rootHash":")" +
                kZero + R"("}],"features":["redial","st-invite"]})");
}

TEST(CatalogWriter, OptionalMembersInOrder) {
  CleanTables clean;
  FileManifest m = entry("b.bin", "dir/b.bin");
  m.pending = true;
  m.hash_eta_ms = 1500;
  m.root_hash.fill(0xAB);
  // Negative numbers are written as they are, and an estimate appears even on an entry that is not
  // pending.
  FileManifest neg = entry("n");
  neg.size = -1;
  neg.hash_eta_ms = -7;
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(serialize_catalog("t", {m, neg}, {"dir/empty", "other"}),
            R"({"transferId":"t","files":[{"name":"b.bin","size":1048577,"chunkSize":1048576,"chunkCount":2,)"
            R"("rootHash":")" +
                ab +
                R"(","pending":true,"hashEtaMs":1500,"relPath":"dir/b.bin"},)"
                R"({"name":"n","size":-1,"chunkSize":1048576,"chunkCount":2,"rootHash":")" +
                kZero + R"(","hashEtaMs":-7}],"features":["redial","st-invite"],"emptyDirs":["dir/empty","other"]})");
}

TEST(CatalogWriter, StringEscapes) {
  CleanTables clean;
  const std::string name = std::string("q\"b\\s/\b\t\n\f\r") + '\x01' + '\x1f' + "\xC3\xA9\xE2\x80\x8F";
  const std::string text = serialize_catalog("t", {entry(name)}, {});
  EXPECT_NE(text.find(R"("name":"q\"b\\s/\b\t\n\f\r\u0001\u001f)"
                      "\xC3\xA9\xE2\x80\x8F"
                      R"(")"),
            std::string::npos)
      << text;
}

// Whatever bytes its texts hold, the catalog is UTF-8 that the receiver
// reads: a byte of no well-formed sequence arrives as U+FFFD.
TEST(CatalogWriter, NeverWritesBytesThatAreNoUtf8) {
  CleanTables clean;
  // In order: a lead byte with no continuation, one followed by an escape character, a sequence
  // cut short, an overlong slash, a UTF-16 surrogate, and a byte UTF-8 does not use.
  const std::string bad[] = {"caf\xe9.txt", "n\xe0\x1b[2J", "cut\xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xff"};
  std::vector<FileManifest> files;
  std::vector<std::string> dirs;
  for (const auto& b : bad) {
    files.push_back(entry(b, "dir\x80/" + b));
    dirs.push_back("empty/" + b);
  }
  const std::string text = serialize_catalog("t\xe9", files, dirs);
  EXPECT_TRUE(core::valid_utf8(text)) << text;
  auto back = signal::parse_catalog(text);
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(back->transfer_id, "t\xef\xbf\xbd");
  ASSERT_EQ(back->files.size(), std::size(bad));
  EXPECT_EQ(back->files[0].name, "caf\xef\xbf\xbd.txt");
  EXPECT_EQ(back->files[0].rel_path, "dir\xef\xbf\xbd/caf\xef\xbf\xbd.txt");
  // Only the stray 0xE0 is replaced; the escape character after it survives the round trip.
  EXPECT_EQ(back->files[1].name, "n\xef\xbf\xbd\x1b[2J");
  // Replacement goes byte by byte here: the two bytes of the cut sequence give two U+FFFD, not
  // one.
  EXPECT_EQ(back->empty_dirs[2], "empty/cut\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(CatalogWriter, FeaturesLessServerDisabledOnes) {
  CleanTables clean;
  signal::Limits l;
  l.disabled_caps = {"redial"};
  signal::store_limits(l);
  EXPECT_EQ(serialize_catalog("t", {}, {}), R"({"transferId":"t","files":[],"features":["st-invite"]})");
  // With both disabled the `features` member disappears instead of turning into an empty list. The
  // order of the disabled names does not matter.
  l.disabled_caps = {"st-invite", "redial"};
  signal::store_limits(l);
  EXPECT_EQ(serialize_catalog("t", {}, {}), R"({"transferId":"t","files":[]})");
}

TEST(CatalogWriter, WebSeedList) {
  CleanTables clean;
  signal::set_web_seed_table({{"a.bin", "https://seed.example/a.bin"}});
  // No entries: no list, even with URLs in the table.
  EXPECT_EQ(serialize_catalog("t", {}, {}), R"({"transferId":"t","files":[],"features":["redial","st-invite"]})");
  // One element per entry, empty where the table names none.
  auto text = serialize_catalog("t", {entry("a.bin"), entry("c.bin"), entry("a.bin", "sub/a.bin")}, {});
  // The third entry shares the name a.bin but has the path sub/a.bin, and gets no URL: a name
  // match alone is not enough once a path is set.
  EXPECT_NE(text.find(R"(],"features":["redial","st-invite"],"webSeeds":["https://seed.example/a.bin","",""]})"),
            std::string::npos)
      << text;
  // A table that matches no entry still yields the list, one empty string per file, unlike the
  // empty table below, which drops the member.
  signal::set_web_seed_table({{"zzz", "https://seed.example/z"}});
  text = serialize_catalog("t", {entry("a.bin"), entry("c.bin")}, {});
  EXPECT_NE(text.find(R"("webSeeds":["",""]})"), std::string::npos) << text;
  // An empty table removes every URL.
  signal::set_web_seed_table({});
  text = serialize_catalog("t", {entry("a.bin")}, {});
  EXPECT_EQ(text.find("webSeeds"), std::string::npos) << text;
}

}  // namespace
}  // namespace zorva::agent
