// Folders of many small files, slow paths and the longest file names travel
// between the real `zorva send` and `zorva recv` programs through a real
// zorva_signal hub on loopback; every case compares what arrived byte for
// byte.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <functional>
#include <random>
#include <set>
#include <utility>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

void expect_clean(const std::string& output) {
  EXPECT_EQ(output.find("runtime error:"), kNpos) << output;
  EXPECT_EQ(output.find("ERROR: AddressSanitizer"), kNpos) << output;
}

void expect_both_ok(const PairEnded& e) {
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(e.sender.status, std::optional<int>(0)) << "sender:\n" << e.sender.output;
  EXPECT_EQ(e.receiver.status, std::optional<int>(0)) << "receiver:\n" << e.receiver.output;
  EXPECT_NE(e.sender.output.find("send complete\n"), kNpos) << e.sender.output;
}

// Lowers the soft open-file limit of this process (and so of the programs it
// starts) for the scope, as `ulimit -n` would.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    ok_ = ::getrlimit(RLIMIT_NOFILE, &saved_) == 0;
    if (!ok_) return;
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~OpenFileLimit() {
    if (ok_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

// ---------------------------------------------------------------------------
// 4,000 files of 1-10 KB in 10 folders, with an open-file limit of 1,024 on
// both programs: every file arrives, none is held open for the whole offer,
// and no lane of a finished file keeps a connection.

struct ManyFilesRung {
  const char* name;
  std::vector<std::string> flags;
  bool coturn = false;
};

void PrintTo(const ManyFilesRung& r, std::ostream* os) { *os << r.name; }

class ManyFilesE2e : public LoopbackE2e<ManyFilesRung, &ManyFilesRung::coturn> {};

fs::path make_many_files(const fs::path& root, int count) {
  const fs::path tree = root / "many";
  std::mt19937 rng(2026);
  std::uniform_int_distribution<std::size_t> size(1000, 10000);
  for (int d = 0; d < 10; ++d) fs::create_directories(tree / ("d" + std::to_string(d)));
  for (int i = 0; i < count; ++i) {
    const fs::path p = tree / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".bin");
    zorva::test::write_file(p, zorva::test::random_bytes(size(rng), static_cast<std::uint64_t>(i)));
  }
  return tree;
}

TEST_P(ManyFilesE2e, FourThousandSmallFilesArriveUnderAnOpenFileLimit) {
  const auto& rung = GetParam();
  TempDir src, out;
  const fs::path tree = make_many_files(src.path(), 4000);
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  OpenFileLimit limit(1024);
  ASSERT_TRUE(limit.ok());
  E2eRun run(hub, std::string("e2e-many-files-0123456789-") + rung.name, env_);
  auto& sender = run.start_sender({tree}, rung.flags);
  auto& receiver = run.start_receiver(out.path(), rung.flags);
  const auto e = finish_pair(sender, receiver, 300s);
  expect_both_ok(e);
  EXPECT_NE(e.receiver.output.find("receive complete (4000 file(s)):\n"), kNpos) << e.receiver.output;
  for (const auto* o : {&e.sender.output, &e.receiver.output}) {
    EXPECT_EQ(o->find("Too many open files"), kNpos) << *o;
    EXPECT_EQ(o->find("at the live data-connection cap"), kNpos) << *o;
  }
  EXPECT_EQ(tree_difference(tree, out / "many"), "");
}

// HTTPS and QUIC direct, the rungs a folder of many files is sent by.
const auto kDirectRungs =
    ::testing::Values(ManyFilesRung{.name = "https_direct", .flags = {"--transport", "https"}},
                      ManyFilesRung{.name = "quic_direct", .flags = {"--transport", "quic", "--no-relay-fallback"},
                                    .coturn = true});
std::string rung_name(const ::testing::TestParamInfo<ManyFilesRung>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Paths, ManyFilesE2e, kDirectRungs, rung_name);

// ---------------------------------------------------------------------------
// A folder of large files among small ones behind `--bandwidth 8` (12 MB,
// 3 MB, 30 small files two folders deep after them in the offer's order, a
// 0-byte file, an empty folder): the small files, announced ahead while the
// large ones are sent, keep asking while a 4 MiB chunk waits for the limit,
// and the chunk must still be served in its turn, so the run ends (at about
// the limit's rate, which the benchmark measures) with every file byte for
// byte.

class CappedTreeE2e : public LoopbackE2e<ManyFilesRung, &ManyFilesRung::coturn> {};

TEST_P(CappedTreeE2e, OneLargeFileAmongManySmallOnesEndsBehindTheLimit) {
  const auto& rung = GetParam();
  TempDir src, out;
  const fs::path tree = src.path() / "capped";
  zorva::test::write_file(tree / "large.bin", zorva::test::random_bytes(12'000'000, 61));
  zorva::test::write_file(tree / "medium.bin", zorva::test::random_bytes(3'000'000, 62));
  zorva::test::write_file(tree / "zero.bin", "");
  fs::create_directories(tree / "empty");
  std::mt19937 rng(61);
  std::uniform_int_distribution<std::size_t> size(500, 4500);
  constexpr int kSmall = 30;
  for (int i = 0; i < kSmall; ++i)
    zorva::test::write_file(tree / "small" / (i % 2 ? "a" : "b") / ("n" + std::to_string(i) + ".txt"),
                            zorva::test::random_bytes(size(rng), 100 + static_cast<std::uint64_t>(i)));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-capped-tree-0123456789-") + rung.name, env_);
  auto paced = rung.flags;
  paced.insert(paced.end(), {"--bandwidth", "8"});
  auto& sender = run.start_sender({tree}, paced, {.wait = "120"});
  auto& receiver = run.start_receiver(out.path(), rung.flags, {.wait = "120"});
  // About 15 s at the limit; a chunk starved behind the small ones would
  // never end.
  const auto e = finish_pair(sender, receiver, 240s);
  expect_both_ok(e);
  EXPECT_NE(e.receiver.output.find("receive complete (" + std::to_string(kSmall + 3) + " file(s)):\n"), kNpos)
      << e.receiver.output;
  EXPECT_EQ(e.receiver.output.find("no chunk record for"), kNpos) << e.receiver.output;
  EXPECT_EQ(tree_difference(tree, out / "capped"), "");
}

// Two streams (ZORVA_STREAMS=2) behind `--bandwidth 8` with a folder of a
// 6 MB file (two chunks, one for each lane), a 1.5 MB one and 300 small
// files after them (started ahead, their records parked at the receiver
// until their turn): the two lanes share the limit side by side, a chunk
// that waits for the limit or is being written at its share never looks
// stalled, nor does a parked record, so nothing is sent twice (each copy
// would cost the limit's time), and the run ends near the limit's time for
// the folder.
TEST_P(CappedTreeE2e, TwoStreamsShareTheLimitAndSendNothingTwice) {
  const auto& rung = GetParam();
  TempDir src, out;
  const fs::path tree = src.path() / "capped";
  zorva::test::write_file(tree / "large.bin", zorva::test::random_bytes(6'000'000, 71));
  zorva::test::write_file(tree / "medium.bin", zorva::test::random_bytes(1'500'000, 72));
  zorva::test::write_file(tree / "zero.bin", "");
  fs::create_directories(tree / "empty");
  constexpr int kSmall = 300;
  std::uint64_t bytes = 7'500'000;
  for (int i = 1; i <= kSmall; ++i) {
    const std::size_t n = 1000 + (static_cast<std::size_t>(i) * 277) % 8000;
    bytes += n;
    zorva::test::write_file(tree / "small" / (i % 2 ? "a" : "b") / ("note" + std::to_string(i) + ".txt"),
                            zorva::test::random_bytes(n, 200 + static_cast<std::uint64_t>(i)));
  }
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-capped-streams-0123456789-") + rung.name, env_);
  auto paced = rung.flags;
  paced.insert(paced.end(), {"--bandwidth", "8"});
  const auto started = std::chrono::steady_clock::now();
  auto& sender =
      run.start_sender({tree}, paced, {.wait = "120", .env = {{"ZORVA_STREAMS", "2"}, {"ZORVA_DEBUG_MC", "1"}}});
  auto& receiver = run.start_receiver(out.path(), rung.flags, {.wait = "120"});
  const auto e = finish_pair(sender, receiver, 120s);
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  expect_both_ok(e);
  EXPECT_NE(e.receiver.output.find("receive complete (" + std::to_string(kSmall + 3) + " file(s)):\n"), kNpos)
      << e.receiver.output;
  EXPECT_EQ(e.sender.output.find("fallback-dup chunk="), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("rescue chunk="), kNpos) << e.sender.output;
  EXPECT_EQ(tree_difference(tree, out / "capped"), "");
  // The limit's time (1 MB/s, about 9 s), with room for the set-up and a
  // loaded machine; lanes served in turns, or a chunk sent twice, took
  // twice or three times as long.
  const double cap_s = static_cast<double>(bytes) / 1e6;
  EXPECT_LT(took, 1.3 * cap_s + 5) << "the limit's time is " << cap_s << " s";
  EXPECT_GT(took, 0.9 * cap_s) << "the limit's time is " << cap_s << " s";
}

INSTANTIATE_TEST_SUITE_P(Paths, CappedTreeE2e, kDirectRungs, rung_name);

// ---------------------------------------------------------------------------
// A path so slow that one 4 MiB chunk takes longer than the chunk time-out:
// bytes keep arriving, so neither side may call the streams stalled.

TEST(SlowPathE2e, ChunkSlowerThanTheChunkTimeOutStillArrives) {
  TempDir src, out;
  const fs::path tree = src.path() / "slow";
  fs::create_directories(tree);
  zorva::test::write_file(tree / "one.bin", zorva::test::random_bytes(5'000'000, 7));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  // 600 KB/s through the TCP relay: a whole chunk needs about 7 s, the
  // time-out is 2 s.
  TcpCutter slow(hub.relay_port(), 600'000);
  ASSERT_TRUE(slow.ok());
  E2eRun run(hub, "e2e-slow-path-0123456789abcdef",
             {{"ZORVA_RELAY_TCP", slow.address()}, {"ZORVA_CHUNK_TIMEOUT_SECS", "2"}});
  const std::vector<std::string> relayed{"--transport", "https", "--relay"};
  auto& sender = run.start_sender({tree}, relayed);
  auto& receiver = run.start_receiver(out.path(), relayed);
  const auto e = finish_pair(sender, receiver, 120s);
  expect_both_ok(e);
  // (A lane left without a chunk may still be let go as idle; the file's
  // own streams and the link must not be.)
  for (const auto* o : {&e.sender.output, &e.receiver.output}) {
    EXPECT_EQ(o->find("connection lost"), kNpos) << *o;
    EXPECT_EQ(o->find("no chunk record for"), kNpos) << *o;
  }
  EXPECT_EQ(tree_difference(tree, out / "slow"), "");
}

// ---------------------------------------------------------------------------
// The longest names a folder takes: the partial file and the journal beside
// them must still fit, and the file keeps the name it was sent with.

TEST(LongNamesE2e, NamesUpToTheFolderLimitArriveAndKeepTheirJournal) {
  TempDir src, out;
  const fs::path tree = src.path() / "names";
  fs::create_directories(tree);
  std::string accented;  // "x" then 127 two-byte characters: 255 bytes
  accented += 'x';
  for (int i = 0; i < 127; ++i) accented += "\xc3\xa9";
  const std::vector<std::string> names{std::string(255, 'a'), std::string(250, 'b'), std::string(245, 'c'),
                                       std::string(243, 'd'), accented};
  for (std::size_t i = 0; i < names.size(); ++i)
    zorva::test::write_file(tree / names[i], zorva::test::random_bytes(i == 2 ? 9'000'000 : 5000 + i, 40 + i));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-long-names-0123456789abcdef", {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}});
  const std::vector<std::string> https{"--transport", "https"};
  auto& sender = run.start_sender({tree}, https);
  auto& receiver = run.start_receiver(out.path(), https);
  const auto e = finish_pair(sender, receiver, 120s);
  expect_both_ok(e);
  EXPECT_EQ(e.receiver.output.find("File name too long"), kNpos) << e.receiver.output;
  EXPECT_EQ(e.receiver.output.find("journal flush"), kNpos) << e.receiver.output;
  EXPECT_EQ(tree_difference(tree, out / "names"), "");
  for (const auto& n : names) EXPECT_TRUE(fs::exists(out / "names" / n)) << n.size();
}

// ---------------------------------------------------------------------------
// An offer may hold several files of one relative path (the same name from
// different folders, or one path given twice). The receiver keeps the first
// under its name and gives each later one the next numbered name, in offer
// order, also when their starts and ends overlap.

struct SameNames {
  const char* name;
  // The paths to offer, made under the scratch folder.
  std::function<std::vector<fs::path>(const fs::path& scratch)> offer;
  // Received name (below the output folder) -> the offered file it holds.
  std::function<std::vector<std::pair<std::string, fs::path>>(const fs::path& scratch)> expect;
};

void PrintTo(const SameNames& c, std::ostream* os) { *os << c.name; }

class SameNamesE2e : public ::testing::TestWithParam<SameNames> {};

TEST_P(SameNamesE2e, LaterFilesGetNumberedNames) {
  const SameNames& c = GetParam();
  TempDir src, out;
  const auto offer = c.offer(src.path());
  const auto expect = c.expect(src.path());
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-same-names-0123456789-") + c.name, {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}});
  const std::vector<std::string> https{"--transport", "https"};
  auto& sender = run.start_sender(offer, https);
  auto& receiver = run.start_receiver(out.path(), https);
  const auto e = finish_pair(sender, receiver, 120s);
  expect_both_ok(e);
  EXPECT_NE(e.receiver.output.find("receive complete (" + std::to_string(expect.size()) + " file(s)):\n"), kNpos)
      << e.receiver.output;
  std::set<std::string> got;
  for (const auto& entry : fs::recursive_directory_iterator(out.path()))
    if (!entry.is_directory()) got.insert(fs::relative(entry.path(), out.path()).generic_string());
  std::set<std::string> want;
  for (const auto& [name, from] : expect) {
    want.insert(name);
    if (fs::exists(out / name)) EXPECT_EQ(zorva::test::read_file(out / name), zorva::test::read_file(from)) << name;
  }
  EXPECT_EQ(got, want);
}

// `count` small files f0.txt .. under `dir`, each naming its folder.
fs::path small_files(const fs::path& dir, int count) {
  fs::create_directories(dir);
  for (int i = 0; i < count; ++i)
    zorva::test::write_file(dir / ("f" + std::to_string(i) + ".txt"),
                            dir.parent_path().filename().string() + " " + std::to_string(i) + "\n");
  return dir;
}

INSTANTIATE_TEST_SUITE_P(
    Offers, SameNamesE2e,
    ::testing::Values(
        SameNames{"one_name_from_three_folders_and_twice",
                  [](const fs::path& s) {
                    for (const char* d : {"a", "b", "c"}) {
                      fs::create_directories(s / d);
                      zorva::test::write_file(s / d / "x.txt", std::string("from ") + d + "\n");
                    }
                    return std::vector<fs::path>{s / "a" / "x.txt", s / "b" / "x.txt", s / "a" / "x.txt",
                                                 s / "c" / "x.txt"};
                  },
                  [](const fs::path& s) {
                    return std::vector<std::pair<std::string, fs::path>>{{"x.txt", s / "a" / "x.txt"},
                                                                         {"x (1).txt", s / "b" / "x.txt"},
                                                                         {"x (2).txt", s / "a" / "x.txt"},
                                                                         {"x (3).txt", s / "c" / "x.txt"}};
                  }},
        // The last file of the first folder and the first of the second
        // share their path.
        SameNames{"two_folders_of_one_name",
                  [](const fs::path& s) {
                    return std::vector<fs::path>{small_files(s / "a" / "t", 1), small_files(s / "b" / "t", 1)};
                  },
                  [](const fs::path& s) {
                    std::vector<std::pair<std::string, fs::path>> r;
                    for (int i = 0; i < 1; ++i) {
                      const std::string f = "f" + std::to_string(i);
                      r.emplace_back("t/" + f + ".txt", s / "a" / "t" / (f + ".txt"));
                      r.emplace_back("t/" + f + " (1).txt", s / "b" / "t" / (f + ".txt"));
                    }
                    return r;
                  }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
