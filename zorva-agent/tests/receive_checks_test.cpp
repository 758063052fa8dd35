/*
 * Tests the receiver's decisions about what a sender offers, in tables of inputs and expected
 * answers. A catalog is checked first, entry by entry; each file's hello is then held against its
 * catalog entry, and a hello that arrives early is judged for whether its file may be opened
 * ahead. Other tables cover how much each stream may hold, when file writes queue, and which files
 * and features are asked for. The functions get what they need as arguments, even the system's
 * load text, so no transfer runs here.
 */
#include <zorva/agent/receive_checks.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/agent/session_env.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

// Builds a manifest from size, chunk size and chunk count, in that order, without checking that
// they fit together, so that the tables can hold broken ones. The root hash is a fixed pattern
// that tests alter by flipping a bit.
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

// The chunk count must be the size divided by the chunk size, rounded up: 10485760 / 4194304 is
// 2.5, so 3 passes while 2 and 4 fail, and an empty file has 0 chunks. Rows come in pairs around
// the limits for chunk size and file size. A relative path must be clean and end in exactly the
// file's name, including its case. NUL is refused as a reserved device name on Windows.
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
  // 4096 entries is the most allowed. They are all the same here, so repeated folders are no error
  // in this check.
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
  // Back to one valid file, so that the folder list is all that can be refused.
  c.files.resize(1);
  c.empty_dirs = {"/x"};
  EXPECT_EQ(check_catalog(c), CatalogCheck::BadEmptyDirs);
}

// A refused catalog says which entry is at fault and why, its name shown
// escaped (a name that is refused may hold anything).
TEST(ReceiveChecks, CatalogRefusalReasons) {
  // A missing reason means that the catalog is accepted. Positions in the texts count from 0, so
  // "file 1" is the second entry.
  struct Case {
    std::vector<signal::FileManifest> files;
    std::vector<std::string> dirs;
    std::optional<std::string> reason;
  } cases[] = {
      {{m(1, 65536, 1)}, {"e"}, std::nullopt},
      {{m(1, 65536, 1), m(1, 1, 1, "b.bin")}, {},
       "file 1 (\"b.bin\"): its chunk size 1 is out of range (65536 to 67108864 bytes)"},
      {{m(10485760, 4194304, 2, "c.bin", "d/c.bin")}, {},
       "file 0 (\"d/c.bin\"): its chunk count 2 does not fit its size and chunk size (3 expected, at most "
       "268435456)"},
      {{m(-1, 65536, 0)}, {}, "file 0 (\"a.txt\"): its size -1 is out of range (0 to 17592186044416 bytes)"},
      {{m(5, 65536, 1, "a\x1b[2Jb\xe2\x80\xae")}, {},
       "file 0 (\"a\\u{1b}[2Jb\\u{202e}\"): its name is not usable as a file name"},
      {{m(5, 65536, 1, "a.txt", "../a.txt")}, {}, "file 0 (\"../a.txt\"): its relative path is not valid"},
      {{m(5, 65536, 1, "a.txt", "docs/b.txt")}, {},
       "file 0 (\"docs/b.txt\"): its relative path does not end in its name"},
      {{m(1, 65536, 1)}, {"ok", "x/\n/y"}, "empty folder 1 (\"x/\\u{a}/y\"): its path is not valid"},
      {std::vector<signal::FileManifest>(4097, m(1, 65536, 1)), {}, "it offers 4097 files, more than 4096"},
      {{}, std::vector<std::string>(4097, "d"), "it lists 4097 empty folders, more than 4096"},
  };
  for (const auto& c : cases) {
    signal::Catalog cat;
    cat.files = c.files;
    cat.empty_dirs = c.dirs;
    const auto r = catalog_refusal(cat);
    // Has to stop the test on a mismatch, because the lines below read both optionals.
    ASSERT_EQ(r.has_value(), c.reason.has_value()) << (r ? r->reason : "accepted");
    if (!r) continue;
    EXPECT_EQ(r->reason, *c.reason);
    // The expected kind is derived from the reason's text: a reason that starts with "empty
    // folder" or mentions "empty folders" is about the folder list, anything else about the files.
    EXPECT_EQ(r->check, c.reason->rfind("empty folder", 0) == 0 || c.reason->find("empty folders") != std::string::npos
                            ? CatalogCheck::BadEmptyDirs
                            : CatalogCheck::BadFiles);
  }
  // A long name is cut in the reason.
  signal::Catalog cat;
  // The chunk size of 1 causes the refusal. The name has 304 characters, of which the reason shows
  // 80 and then an ellipsis, three bytes in UTF-8.
  cat.files = {m(5, 1, 1, std::string(300, 'n') + ".bin")};
  const auto r = catalog_refusal(cat);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason.rfind("file 0 (\"" + std::string(80, 'n') + "\xe2\x80\xa6\"): ", 0), 0u) << r->reason;
}

TEST(ReceiveChecks, HelloMatchesCatalog) {
  auto entry = m(10485760, 4194304, 3, "a.txt", "d/a.txt");
  auto hello = entry;
  EXPECT_TRUE(hello_matches_catalog(hello, entry));
  auto other = hello;
  other.root_hash[0] ^= 1;
  EXPECT_FALSE(hello_matches_catalog(other, entry));
  other = hello;
  // Ten chunks of 1 MiB are a valid split of the same 10485760 bytes, so the refusal comes from
  // the difference to the entry alone.
  other.chunk_size = 1048576;
  other.chunk_count = 10;
  EXPECT_FALSE(hello_matches_catalog(other, entry));
  // A pending entry fixes only name, path and size.
  entry.pending = true;
  // The manifest now differs in root hash, chunk size and chunk count, and a pending entry accepts
  // all three.
  other.root_hash[0] ^= 1;
  EXPECT_TRUE(hello_matches_catalog(other, entry));
  other.size += 1;
  EXPECT_FALSE(hello_matches_catalog(other, entry));
  auto bad = hello;
  // Four chunks do not fit the size, which needs three. A hello must be valid in itself, even
  // against a pending entry.
  bad.chunk_count = 4;
  EXPECT_FALSE(hello_matches_catalog(bad, entry));
}

// Which queued frame lets the commit job of the file before open its file
// too: only a Hello the receiver would take as it is.
// The streams of one file share what they may hold while the file is busy:
// a whole 4 MiB chunk each for one or two, whole pieces of their share for
// more, and never less than the one piece a stream reads at a time; on a
// bond of QUIC subflows never more than two pieces.
TEST(ReceiveChecks, StreamsShareTheFilesHoldBudgetInWholePieces) {
  // One piece is 256 KiB, so the shared 8 MiB is 32 pieces. Each stream gets 32 divided by the
  // stream count, rounded down and kept between 1 and 16 pieces: 10 streams get 3, 64 get 1
  // instead of 0, and a single stream gets 16. A count of 0 gives the same as 1.
  constexpr std::size_t P = 262'144;
  struct Case {
    std::uint64_t streams;
    std::size_t hold, bond;
  } cases[] = {
      {0, 16 * P, 2 * P}, {1, 16 * P, 2 * P}, {2, 16 * P, 2 * P},  // a whole chunk each
      {8, 4 * P, 2 * P},                                           // HTTPS's eight lanes: 1 MiB each
      {10, 3 * P, 2 * P},                                          // 8 MiB / 10 = 3.2 pieces
      {12, 2 * P, 2 * P},                                          // 8 MiB / 12 = 2.67 pieces
      {32, P, P}, {64, P, P}, {1000, P, P},                        // never below one piece
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stream_hold_limit(c.streams, false), c.hold) << c.streams;
    EXPECT_EQ(stream_hold_limit(c.streams, true), c.bond) << c.streams;
  }
}

// Only a large file held in memory and written by several streams queues
// its writes, and only while the machine has processors free for the
// callers the writer wakes.
TEST(ReceiveChecks, FileWritesQueueOnlyForLargeFilesInMemoryOnAFreeMachine) {
  // The rows around the limit show that both conditions count: 8 chunks with 2 streams may queue,
  // while 7 chunks with 8 streams or 512 chunks with 1 stream may not.
  struct Case {
    bool in_memory;
    std::int64_t chunks;
    std::uint64_t streams;
    bool may;
  } cases[] = {
      {true, 512, 32, true},   // 2 GiB over QUIC's bond
      {true, 512, 8, true},    // the same over HTTPS's lanes
      {true, 8, 2, true},      // the smallest that may
      {true, 7, 8, false},     // fewer chunks
      {true, 1, 1, false},     // a small file
      {true, 512, 1, false},   // one stream: its writes never meet
      {false, 512, 32, false}, // on a disk the mutex stays
      {true, 0, 32, false},    // an empty file
  };
  for (const auto& c : cases)
    EXPECT_EQ(file_writes_may_queue(c.in_memory, c.chunks, c.streams), c.may)
        << c.in_memory << " " << c.chunks << " " << c.streams;
  // Four free processors are enough and 3.9 are not, so the limit itself is included.
  const std::pair<double, bool> cores[] = {{15, true}, {4, true}, {3.9, false}, {0, false}};
  for (const auto& [free, queue] : cores) EXPECT_EQ(file_writes_queue_now(free), queue) << free;
}

// The text has the form of Linux's /proc/loadavg. What counts is the number before the slash, the
// threads running now, less one for the reader; the three averages do not change the result. With
// 3 running on 15 processors, 15 - 2 = 13 are free. The result does not go below 0 or above the
// processor count. Text that cannot be read gives 0, which keeps writes from queueing.
TEST(ReceiveChecks, FreeCoresCountTheThreadsRunningNowOtherThanTheReader) {
  struct Case {
    std::string_view text;
    unsigned ncpu;
    double free;
  } cases[] = {
      {"1.02 0.80 0.61 3/812 4711\n", 15, 13},   // two others running
      {"40.12 38.00 30.50 1/796 30618", 15, 15},  // a build just ended: the average lags
      {"2.00 2.00 2.00 72/796 30618", 15, 0},     // more running than processors
      {"0.00 0.00 0.00 16/100 1", 15, 0},         // one thread per processor beside the reader
      {"0.00 0.00 0.00 0/100 1", 4, 4},
      {"0.00 0.00 0.00 5/100 1", 0, 0},           // no count of processors: one
      {"", 15, 0}, {"1.0 2.0", 15, 0}, {"1.0 2.0 3.0 x/9 1", 15, 0}, {"1.0 2.0 3.0 7 1", 15, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(free_cores_running(c.text, c.ncpu), c.free) << c.text;
}

TEST(ReceiveChecks, EarlyOpenStepTable) {
  // The two entries differ in their chunk count, one against two, because cv mode is refused for a
  // file of a single chunk.
  const signal::FileManifest entry = m(4096, 65536, 1, "a.txt", "docs/a.txt");
  const signal::FileManifest layered = m(131072, 65536, 2, "b.txt", "docs/b.txt");
  // Makes a hello frame, kind 1, from a valid hello with one change applied. The version is
  // replaced in the finished JSON text and not in the struct, so the frame carries exactly the
  // text given.
  auto hello = [&](auto change, std::string_view version = R"("version":1)", const signal::FileManifest* of = nullptr) {
    signal::Hello h;
    h.transfer_id = "t";
    h.manifest = of ? *of : entry;
    h.streams = 1;
    h.file_nonce = "00112233445566778899aabbccddeeff";
    change(h);
    std::string body = signal::hello_to_json(h);
    const auto at = body.find(R"("version":1)");
    // 11 is the length of the replaced text, quotes and colon included.
    if (at != std::string::npos) body.replace(at, 11, version);
    return transport::Frame{1, transport::Bytes(body.begin(), body.end())};
  };
  auto same = [](signal::Hello&) {};
  auto with_layer = [](signal::Hello& h) {
    h.cv = true;
    h.cv_layer = true;
  };
  const std::string ack = R"({"index":0})";
  struct Case {
    const char* what;
    transport::Frame frame;
    const signal::FileManifest& of;
    bool opens;
    bool go_on;  // the next frame may be taken as the next file's hello
  } cases[] = {
      {"plain hello", hello(same), entry, true, true},
      {"hello with a codec", hello([](signal::Hello& h) { h.codec = "zstd"; }), entry, true, true},
      {"cv without a layer", hello([](signal::Hello& h) { h.cv = true; }, R"("version":1)", &layered), layered, true, true},
      {"cv with its layer to follow", hello(with_layer, R"("version":1)", &layered), layered, true, false},
      {"version 2", hello(same, R"("version":2)"), entry, false, false},
      {"fec", hello([](signal::Hello& h) { h.fec = true; }), entry, false, false},
      {"cv on one chunk", hello([](signal::Hello& h) { h.cv = true; }), entry, false, false},
      {"other size", hello([](signal::Hello& h) { h.manifest.size = 4097; }), entry, false, false},
      {"other name", hello([](signal::Hello& h) { h.manifest.rel_path = "docs/b.txt"; }), entry, false, false},
      {"not a hello", transport::Frame{3, transport::Bytes(ack.begin(), ack.end())}, entry, false, false},
      {"unreadable body", transport::Frame{1, transport::Bytes{'{'}}, entry, false, false},
  };
  for (const auto& c : cases) {
    auto got = early_open_step(c.frame, c.of);
    EXPECT_EQ(got.hello.has_value(), c.opens) << c.what;
    // The two answers can differ: when a cv layer follows, the file may be opened, but the next
    // frame is that layer and must not be taken for the next file's hello.
    EXPECT_EQ(got.go_on, c.go_on) << c.what;
    if (got.hello) EXPECT_EQ(got.hello->manifest, c.of) << c.what;
  }
}

TEST(ReceiveChecks, WantedFilesPlanLimitAndAskedFeatures) {
  // The selection comes back sorted, without repeats and without indexes past the catalog, so 1,
  // 1, 0, 1 becomes 0, 1. An empty selection stays empty rather than turning into all files.
  struct Wanted {
    std::vector<std::uint64_t> selected;
    std::size_t count;
    std::vector<std::uint64_t> wanted;
  } wanted[] = {
      {{}, 3, {}},
      {{2, 0, 1}, 3, {0, 1, 2}},
      {{1, 1, 0, 1}, 3, {0, 1}},
      {{0, 3, 7, 2}, 3, {0, 2}},  // past the catalog: not asked for
      {{~0ull}, 3, {}},
      {{0}, 0, {}},
  };
  for (const auto& c : wanted)
    EXPECT_EQ(wanted_files(c.selected, c.count), c.wanted) << ::testing::PrintToString(c.selected) << " of " << c.count;

  // The limit applies to each file and not to the sum: 500 passes although the three files add up
  // to 1010 bytes. The answer is the index of the first file above the limit, so 499 gives 1 and
  // not 2. A limit of 0 means no limit.
  const std::vector<signal::FileManifest> files{m(10, 65536, 1), m(500, 65536, 1), m(500, 65536, 1)};
  struct Plan {
    std::uint64_t max_bytes;
    std::optional<std::size_t> over;
  } plans[] = {{0, std::nullopt}, {500, std::nullopt}, {499, 1}, {9, 0}, {~0ull, std::nullopt}};
  for (const auto& c : plans) EXPECT_EQ(over_plan_limit(files, c.max_bytes), c.over) << c.max_bytes;

  using V = std::vector<std::string>;
  // An offered "redial" is answered by asking for "lane-reuse". "pipeline" is asked for when it is
  // offered together with "redial" and is also switched on at this end.
  struct Asked {
    V offered;
    bool pipeline_on;
    V asked;
  } asked[] = {
      {{}, true, {}},
      {{"pipeline"}, true, {}},  // files ahead need tagged streams
      {{"redial"}, true, {"lane-reuse"}},
      {{"redial", "pipeline"}, true, {"lane-reuse", "pipeline"}},
      {{"pipeline", "redial"}, false, {"lane-reuse"}},
  };
  for (const auto& c : asked)
    EXPECT_EQ(asked_features(c.offered, c.pipeline_on), c.asked)
        << ::testing::PrintToString(c.offered) << " " << c.pipeline_on;
}

// When several things are wrong, the first check that fails decides the answer: the version comes
// before the match with the catalog, and the match before the cv rules.
TEST(ReceiveChecks, HelloRefusalsInTheirOrder) {
  const signal::FileManifest entry = m(10485760, 4194304, 3, "a.txt", "d/a.txt");
  // Each row starts from a hello that is accepted and applies its change to a fresh copy.
  auto hello = [&](auto change) {
    signal::Hello h;
    h.manifest = entry;
    h.streams = 1;
    h.file_nonce = "00112233445566778899aabbccddeeff";
    change(h);
    return h;
  };
  const HelloRefusal version{"version_mismatch", "version mismatch", "protocol version mismatch"};
  const HelloRefusal unlike{"bad_manifest", "hello does not match catalog",
                            "server shipped a file that differs from the catalog"};
  const HelloRefusal cv{"bad_frame", "invalid cv mode for manifest",
                        "sender requested cv mode on an incompatible manifest"};
  const HelloRefusal fec{"bad_frame", "invalid fec mode", "sender requested fec mode without its prerequisites"};
  struct Case {
    const char* what;
    signal::Hello h;
    bool datagrams;
    std::optional<HelloRefusal> refused;
  } cases[] = {
      {"plain", hello([](signal::Hello&) {}), false, std::nullopt},
      {"version 2", hello([](signal::Hello& h) { h.version = 2; }), false, version},
      {"version first", hello([](signal::Hello& h) { h.version = 0, h.manifest.size = 1; }), false, version},
      {"other root", hello([](signal::Hello& h) { h.manifest.root_hash[0] ^= 1; }), false, unlike},
      {"cv on 3 chunks of 4 MiB", hello([](signal::Hello& h) { h.cv = true; }), false, std::nullopt},
      {"cv on a chunk size not a power of two",
       hello([](signal::Hello& h) { h.cv = true, h.manifest.chunk_size = 3'000'000, h.manifest.chunk_count = 4; }),
       false, unlike},
      {"fec with datagrams", hello([](signal::Hello& h) { h.fec = true; }), true, std::nullopt},
      {"fec without datagrams", hello([](signal::Hello& h) { h.fec = true; }), false, fec},
      {"fec without a nonce", hello([](signal::Hello& h) { h.fec = true, h.file_nonce = ""; }), true, fec},
      {"fec with a codec", hello([](signal::Hello& h) { h.fec = true, h.codec = "zstd"; }), true, fec},
  };
  // The refusal is compared as a whole, so a change to any of its three texts shows up here.
  for (const auto& c : cases) EXPECT_EQ(hello_refusal(c.h, entry, c.datagrams), c.refused) << c.what;

  // A manifest that matches its entry but does not fit cv mode (one chunk).
  const signal::FileManifest one = m(4096, 65536, 1);
  signal::Hello h;
  h.manifest = one;
  h.cv = true;
  EXPECT_EQ(hello_refusal(h, one, false), cv);
}

}  // namespace
}  // namespace zorva::agent
