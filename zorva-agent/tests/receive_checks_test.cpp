#include <zorva/agent/receive_checks.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

signal::FileManifest m(std::int64_t size, std::int64_t chunk_size, std::int64_t count, std::string name = "a.txt",
                       std::string rel = "") {
  signal::FileManifest f;
  f.name = std::move(name);
  f.rel_path = std::move(rel);
  f.size = size;
  f.chunk_size = chunk_size;
  f.chunk_count = count;
  f.root_hash.fill(3);
  return f;
}

TEST(ReceiveChecks, ValidateManifestTable) {
  struct Case {
    signal::FileManifest m;
    bool ok;
  } cases[] = {
      {m(0, 65536, 0), true},
      {m(0, 65535, 0), false},
      {m(0, 65536, 1), false},
      {m(17592186044416, 67108864, 262144), true},
      {m(17592186044417, 67108864, 262145), false},
      {m(1, 65535, 1), false},
      {m(1, 67108865, 1), false},
      {m(1, 67108864, 1), true},
      {m(10485760, 4194304, 3), true},
      {m(10485760, 4194304, 2), false},
      {m(10485760, 4194304, 4), false},
      {m(5, 65536, 1, "a.txt", "docs/a.txt"), true},
      {m(5, 65536, 1, "A.txt", "docs/a.txt"), false},
      {m(5, 65536, 1, "a.txt", "a.txt"), true},
      {m(5, 65536, 1, "a.txt", "/a.txt"), false},
      {m(5, 65536, 1, "a.txt", "docs//a.txt"), false},
      {m(5, 65536, 1, "a.txt", "docs/a.txt/"), false},
      {m(5, 65536, 1, "a.txt", "../a.txt"), false},
      {m(5, 65536, 1, "a.txt", std::string(4093, 'd') + "/a.txt"), false},
      {m(5, 65536, 1, ".."), false},
      {m(5, 65536, 1, "NUL"), false},
      {m(-1, 65536, 0), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(validate_manifest(c.m), c.ok ? std::nullopt : std::optional<std::string>("bad_manifest"))
        << c.m.name << " " << c.m.rel_path << " " << c.m.size << "/" << c.m.chunk_size << "/" << c.m.chunk_count;
}

TEST(ReceiveChecks, EmptyDirsAndCatalogCounts) {
  std::vector<std::string> dirs(4096, "d");
  EXPECT_EQ(validate_empty_dirs(dirs), std::nullopt);
  dirs.push_back("d");
  EXPECT_EQ(validate_empty_dirs(dirs), "bad_catalog");
  EXPECT_EQ(validate_empty_dirs({}), std::nullopt);
  EXPECT_EQ(validate_empty_dirs({"a", ""}), "bad_catalog");
  EXPECT_EQ(validate_empty_dirs({"a/../b"}), "bad_catalog");

  signal::Catalog c;
  c.files.assign(4096, m(1, 65536, 1));
  EXPECT_EQ(check_catalog(c), CatalogCheck::Ok);
  c.files.push_back(m(1, 65536, 1));
  EXPECT_EQ(check_catalog(c), CatalogCheck::BadFiles);
  c.files.resize(1);
  c.empty_dirs = {"/x"};
  EXPECT_EQ(check_catalog(c), CatalogCheck::BadEmptyDirs);
}

TEST(ReceiveChecks, HelloMatchesCatalog) {
  auto entry = m(10485760, 4194304, 3, "a.txt", "d/a.txt");
  auto hello = entry;
  EXPECT_TRUE(hello_matches_catalog(hello, entry));
  auto other = hello;
  other.root_hash[0] ^= 1;
  EXPECT_FALSE(hello_matches_catalog(other, entry));
  other = hello;
  other.chunk_size = 1048576;
  other.chunk_count = 10;
  EXPECT_FALSE(hello_matches_catalog(other, entry));
  // A pending entry fixes only name, path and size.
  entry.pending = true;
  other.root_hash[0] ^= 1;
  EXPECT_TRUE(hello_matches_catalog(other, entry));
  other.size += 1;
  EXPECT_FALSE(hello_matches_catalog(other, entry));
  auto bad = hello;
  bad.chunk_count = 4;
  EXPECT_FALSE(hello_matches_catalog(bad, entry));
}

// Which queued frame lets the commit job of the file before open its file
// too: only a Hello the receiver would take as it is.
// The streams of one file share what they may hold while the file is busy:
// a whole 4 MiB chunk each for one or two, whole pieces of their share for
// more, and never less than the one piece a stream reads at a time.
TEST(ReceiveChecks, StreamsShareTheFilesHoldBudgetInWholePieces) {
  constexpr std::size_t P = 262'144;
  struct Case {
    std::uint64_t streams;
    std::size_t hold;
  } cases[] = {
      {0, 16 * P}, {1, 16 * P}, {2, 16 * P},  // a whole chunk each
      {8, 4 * P},                              // HTTPS's eight lanes: 1 MiB each
      {12, 2 * P},                             // 8 MiB / 12 = 2.67 pieces
      {32, P}, {64, P}, {1000, P},             // never below one piece
  };
  for (const auto& c : cases) EXPECT_EQ(stream_hold_limit(c.streams), c.hold) << c.streams;
}

TEST(ReceiveChecks, EarlyOpenManifestTable) {
  const signal::FileManifest entry = m(4096, 65536, 1, "a.txt", "docs/a.txt");
  auto hello = [&](auto change, std::string_view version = R"("version":1)") {
    signal::Hello h;
    h.transfer_id = "t";
    h.manifest = entry;
    h.streams = 1;
    h.file_nonce = "00112233445566778899aabbccddeeff";
    change(h);
    std::string body = signal::hello_to_json(h);
    const auto at = body.find(R"("version":1)");
    if (at != std::string::npos) body.replace(at, 11, version);
    return transport::Frame{1, transport::Bytes(body.begin(), body.end())};
  };
  auto same = [](signal::Hello&) {};
  const std::string ack = R"({"index":0})";
  struct Case {
    const char* what;
    transport::Frame frame;
    bool opens;
  } cases[] = {
      {"plain hello", hello(same), true},
      {"hello with a codec", hello([](signal::Hello& h) { h.codec = "zstd"; }), true},
      {"version 2", hello(same, R"("version":2)"), false},
      {"fec", hello([](signal::Hello& h) { h.fec = true; }), false},
      {"cv on one chunk", hello([](signal::Hello& h) { h.cv = true; }), false},
      {"other size", hello([](signal::Hello& h) { h.manifest.size = 4097; }), false},
      {"other name", hello([](signal::Hello& h) { h.manifest.rel_path = "docs/b.txt"; }), false},
      {"not a hello", transport::Frame{3, transport::Bytes(ack.begin(), ack.end())}, false},
      {"unreadable body", transport::Frame{1, transport::Bytes{'{'}}, false},
  };
  for (const auto& c : cases) {
    auto got = early_open_manifest(c.frame, entry);
    EXPECT_EQ(got.has_value(), c.opens) << c.what;
    if (got) EXPECT_EQ(got->rel_path, "docs/a.txt") << c.what;
  }
}

}  // namespace
}  // namespace zorva::agent
