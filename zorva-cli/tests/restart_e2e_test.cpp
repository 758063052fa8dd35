// A transfer that broke off (either program killed with SIGKILL mid-folder,
// the receiver's disk full, or the receiver told to end) and is started again on both sides with the
// same code, as the programs tell the user to: the new pair moves only what
// the receiver lacks. A file already at its place is neither fetched nor
// saved a second time under a numbered name, the partial file resumes from
// its journal, and the sender counts only the files it was asked for.
#include "e2e_support.hpp"

#include <zorva/core/blake3.hpp>
#include <zorva/core/proto.hpp>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

// Ten small files in two folders, then a large one: the small ones are
// saved before the large one is half in.
constexpr std::size_t kSmall = 400'000;
constexpr std::size_t kLarge = 16u << 20;
constexpr std::size_t kFiles = 11;

fs::path make_folder(const fs::path& root) {
  const fs::path tree = root / "mix";
  for (int i = 0; i < 10; ++i)
    zorva::test::write_file(tree / (i < 5 ? "a" : "b") / ("f" + std::to_string(i) + ".bin"),
                            zorva::test::random_bytes(kSmall + 1000 * static_cast<std::size_t>(i),
                                                      static_cast<std::uint64_t>(100 + i)));
  zorva::test::write_file(tree / "c" / "large.bin", zorva::test::random_bytes(kLarge, 7));
  return tree;
}

std::uint64_t folder_bytes(const fs::path& tree) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

bool is_side_file(const fs::path& p) {
  const std::string name = p.filename().string();
  for (const char* s : {".zorva", ".zorva-resume", ".zorva-resume.tmp"})
    if (name.size() > std::strlen(s) && name.compare(name.size() - std::strlen(s), kNpos, s) == 0) return true;
  return false;
}

// The files a receiver has saved under `out` (no partial files, journals),
// by path relative to the folder, with their sizes.
std::map<std::string, std::uint64_t> saved_files(const fs::path& folder) {
  std::map<std::string, std::uint64_t> saved;
  if (!fs::is_directory(folder)) return saved;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file() && !is_side_file(e.path()))
      saved[fs::relative(e.path(), folder).generic_string()] = e.file_size();
  return saved;
}

// Every name under `folder` that a second copy of a file would get.
std::vector<std::string> numbered_names(const fs::path& folder) {
  std::vector<std::string> out;
  if (!fs::is_directory(folder)) return out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.path().filename().string().find(" (1)") != kNpos) out.push_back(e.path().string());
  return out;
}

// The "bytes" of the "done" event a --json run printed, or nothing.
std::optional<std::uint64_t> done_bytes(const std::string& output) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() != '{') continue;
    const auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "done" && j.contains("bytes") && j["bytes"].is_number_unsigned())
      return j["bytes"].get<std::uint64_t>();
  }
  return std::nullopt;
}

// A tmpfs of a given size mounted for the scope: a destination whose disk
// fills up. Needs root and a mount the system allows.
class SmallDisk {
 public:
  explicit SmallDisk(std::size_t bytes) {
    const auto r = zorva::test::run_command(fmt::format("mount -t tmpfs -o size={} zorva-full {} 2>&1", bytes,
                                                        dir_.path().string()));
    if (r.status == 0)
      mounted_ = true;
    else
      why_ = r.out;
  }
  ~SmallDisk() {
    if (mounted_) (void)zorva::test::run_command("umount -l " + dir_.path().string() + " 2>&1");
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& path() const { return dir_.path(); }
  // Room made: the disk is no longer full.
  bool grow(std::size_t bytes) {
    return zorva::test::run_command(fmt::format("mount -o remount,size={} {} 2>&1", bytes, dir_.path().string()))
               .status == 0;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
  std::string why_;
};

enum class Break { KillReceiver, KillSender, DiskFull };

struct RestartCase {
  const char* name;
  bool quic = false;
  bool ahead = true;  // files ahead (the default) or ZORVA_PIPELINE=0
  Break how = Break::KillReceiver;
};

void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class RestartE2e : public ::testing::TestWithParam<RestartCase> {
 protected:
  void SetUp() override {
    const auto& c = GetParam();
    env_["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
    if (!c.ahead) env_["ZORVA_PIPELINE"] = "0";
    if (c.quic) {
      if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
      coturn_.emplace();
      env_["ZORVA_STUN_URL"] = coturn_->stun_url();
      // A sender killed on UDP says nothing: the receiver's chunk time-out
      // notices it.
      env_["ZORVA_CHUNK_TIMEOUT_SECS"] = "5";
    }
  }
  std::vector<std::string> flags(bool paced) const {
    auto f = transport_flags(GetParam().quic);
    if (paced) f.insert(f.end(), {"--bandwidth", "16"});
    return f;
  }
  std::optional<zorva::test::Coturn> coturn_;
  std::map<std::string, std::string> env_;
  TempDir src_;
};

TEST_P(RestartE2e, BothStartedAgainReceiveOnlyWhatIsMissing) {
  const auto& c = GetParam();
  const fs::path tree = make_folder(src_.path());
  const std::uint64_t total = folder_bytes(tree);
  std::optional<SmallDisk> disk;
  std::optional<TempDir> plain_out;
  fs::path out;
  if (c.how == Break::DiskFull) {
    // Room for the small files and half the large one.
    disk.emplace(10u << 20);
    if (!disk->mounted()) GTEST_SKIP() << "cannot mount a small tmpfs here: " << disk->why();
    out = disk->path();
  } else {
    plain_out.emplace();
    out = plain_out->path();
  }
  const fs::path got = out / "mix";
  const fs::path large_journal = got / "c" / "large.bin.zorva-resume";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-restart-0123456789-") + c.name, env_);

  // The first run, which breaks off with some files saved and the large one
  // partly in.
  {
    auto& sender = run.start_sender({tree}, flags(c.how != Break::DiskFull));
    auto& receiver = run.start_receiver(out, flags(false));
    if (c.how == Break::DiskFull) {
      const auto e = finish_pair(sender, receiver, 60s);
      expect_clean(e.sender.output);
      expect_clean(e.receiver.output);
      ASSERT_NE(e.receiver.status, std::optional<int>(0)) << e.receiver.output;
      EXPECT_NE(e.receiver.output.find("No space left on device"), kNpos) << e.receiver.output;
      ASSERT_TRUE(disk->grow(64u << 20));
    } else {
      // The journal of the large file first holds a chunk 5 s into it.
      ASSERT_TRUE(wait_for_held_chunk(receiver, large_journal, 40s))
          << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
      Process& killed = c.how == Break::KillReceiver ? receiver : sender;
      Process& survivor = c.how == Break::KillReceiver ? sender : receiver;
      killed.kill();
      // The survivor notices before it is stopped too.
      EXPECT_TRUE(survivor.wait_for_line("connection lost (attempt 1)", 30s)) << survivor.output();
      survivor.kill();
    }
  }
  const auto before = saved_files(got);
  ASSERT_GE(before.size(), 5u) << "the first run saved too little to tell";
  ASSERT_LT(before.size(), kFiles);
  ASSERT_TRUE(before.count("c/large.bin") == 0);
  std::uint64_t saved_bytes = 0;
  for (const auto& [rel, size] : before) saved_bytes += size;

  // Both programs started again with the same code.
  auto again = flags(false);
  again.push_back("--json");
  auto& sender = run.start_sender({tree}, again);
  const TempDir receipts;
  auto& receiver = run.start_receiver(out, flags(false), {.env = {{"ZORVA_RECEIPT_DIR", receipts.path().string()}}});
  const auto e = finish_pair(sender, receiver, 60s);
  ASSERT_NO_FATAL_FAILURE(assert_both_ended_ok(e));
  EXPECT_NE(e.receiver.output.find(fmt::format("receive complete ({} file(s)):\n", kFiles)), kNpos)
      << e.receiver.output;
  // Every file once, each byte for byte, and nothing else: no second copy
  // under a numbered name, no partial file or journal left.
  EXPECT_EQ(numbered_names(out), std::vector<std::string>{});
  EXPECT_EQ(tree_difference(tree, got), "");
  EXPECT_NE(e.receiver.output.find(fmt::format(
                "[receiver] {} file(s) already at the destination with the same bytes: not fetched again\n",
                before.size())),
            kNpos)
      << e.receiver.output;
  // The delivery receipt lists every file, those the first run had saved
  // (found again by their bytes) with their paths as well.
  std::optional<nlohmann::json> receipt;
  for (const auto& f : fs::directory_iterator(receipts.path()))
    receipt = nlohmann::json::parse(zorva::test::read_file(f.path()), nullptr, false);
  ASSERT_TRUE(receipt && receipt->is_object()) << e.receiver.output;
  ASSERT_EQ((*receipt)["files"].size(), kFiles) << receipt->dump(2);
  std::set<std::string> listed;
  for (const auto& f : (*receipt)["files"]) {
    EXPECT_EQ(f.value("verified", false), true);
    EXPECT_TRUE(fs::exists(f.value("savedPath", ""))) << f.dump();
    listed.insert(f.value("relPath", ""));
  }
  for (const auto& [rel, size] : before) EXPECT_TRUE(listed.count("mix/" + rel)) << rel << "\n" << receipt->dump(2);
  // The sender was asked only for the files the receiver lacked.
  const auto bytes = done_bytes(e.sender.output);
  ASSERT_TRUE(bytes) << e.sender.output;
  EXPECT_LT(*bytes, total);
  EXPECT_EQ(*bytes, total - saved_bytes) << e.sender.output;
}

INSTANTIATE_TEST_SUITE_P(
    Breaks, RestartE2e,
    ::testing::Values(RestartCase{"https_receiver_killed", false, true, Break::KillReceiver},
                      RestartCase{"https_sender_killed", false, true, Break::KillSender},
                      RestartCase{"https_disk_full", false, true, Break::DiskFull},
                      RestartCase{"https_one_file_at_a_time_receiver_killed", false, false, Break::KillReceiver},
                      RestartCase{"https_one_file_at_a_time_sender_killed", false, false, Break::KillSender},
                      RestartCase{"https_one_file_at_a_time_disk_full", false, false, Break::DiskFull},
                      RestartCase{"quic_receiver_killed", true, true, Break::KillReceiver},
                      RestartCase{"quic_sender_killed", true, true, Break::KillSender},
                      RestartCase{"quic_disk_full", true, true, Break::DiskFull},
                      RestartCase{"quic_one_file_at_a_time_receiver_killed", true, false, Break::KillReceiver},
                      RestartCase{"quic_one_file_at_a_time_sender_killed", true, false, Break::KillSender},
                      RestartCase{"quic_one_file_at_a_time_disk_full", true, false, Break::DiskFull}),
    [](const ::testing::TestParamInfo<RestartCase>& info) { return std::string(info.param.name); });

// The large file goes at the sender while it comes, and the receiver is
// killed at once, before it learns of it: its partial file and journal stay
// (under a numbered name when a file of the user's own took the name
// first). Both programs are started again with the same code, the sender
// offering the folder as it is now. The transfer ends complete, and once it
// has, nothing is left of the gone file at the destination: no partial
// file, journal or draft under any name, while the user's own file of that
// name stays as it was.
struct GoneCase {
  const char* name;
  bool quic = false;
  bool name_taken = false;  // the destination held a file of its own at large.bin
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class GoneAtRestartE2e : public LoopbackE2e<GoneCase> {};

TEST_P(GoneAtRestartE2e, NothingOfTheGoneFileIsLeftOnceTheTransferEnds) {
  const auto& c = GetParam();
  const auto flags = this->flags();
  TempDir src, out;
  const fs::path tree = make_folder(src.path());
  const fs::path got = out.path() / "mix";
  const std::string users = "the user's own large.bin";
  if (c.name_taken) zorva::test::write_file(got / "c" / "large.bin", users);
  const fs::path journal = got / "c" / (c.name_taken ? "large (1).bin.zorva-resume" : "large.bin.zorva-resume");
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-gone-at-restart-0123456789-") + c.name, env_);
  {
    auto paced = flags;
    paced.insert(paced.end(), {"--bandwidth", "16"});
    auto& sender = run.start_sender({tree}, paced);
    auto& receiver = run.start_receiver(out.path(), flags);
    // The journal of the large file stands beside its partial file.
    ASSERT_TRUE(wait_for_file(receiver, journal, 40s))
        << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
    fs::remove(tree / "c" / "large.bin");
    receiver.kill();
    sender.kill();
  }
  ASSERT_TRUE(fs::exists(journal));
  ASSERT_TRUE(fs::exists(fs::path(journal).replace_extension(".zorva")));

  auto& sender = run.start_sender({tree}, flags);
  auto& receiver = run.start_receiver(out.path(), flags);
  const auto e = finish_pair(sender, receiver, 60s);
  ASSERT_NO_FATAL_FAILURE(assert_both_ended_ok(e));
  EXPECT_NE(e.receiver.output.find("receive complete (10 file(s)):\n"), kNpos) << e.receiver.output;
  EXPECT_NE(e.receiver.output.find("[receiver] mix/c/large.bin is no longer offered by the sender: what an earlier "
                                   "run left of it is removed\n"),
            kNpos)
      << e.receiver.output;
  std::vector<std::string> side;
  for (const auto& entry : fs::recursive_directory_iterator(out.path()))
    if (is_side_file(entry.path())) side.push_back(entry.path().string());
  EXPECT_EQ(side, std::vector<std::string>{});
  if (c.name_taken) {
    EXPECT_EQ(zorva::test::read_file(got / "c" / "large.bin"), users);
    fs::remove(got / "c" / "large.bin");
  }
  EXPECT_EQ(tree_difference(tree, got), "");
}

INSTANTIATE_TEST_SUITE_P(Leftovers, GoneAtRestartE2e,
                         ::testing::Values(GoneCase{"https", false, false},
                                           GoneCase{"quic_under_a_numbered_name", true, true}),
                         [](const ::testing::TestParamInfo<GoneCase>& info) { return std::string(info.param.name); });

// Beside a receive that ends complete, everything at the destination that
// this transfer's own journals do not prove stays byte for byte: the user's
// files whose names end like a partial file or a journal (in the offer's
// folder and in a folder the offer does not have), a file an earlier run of
// the same transfer saved whole under such a name and that is no longer
// offered, and the paused partial file and journal of another sender's
// transfer into the same folder. The gone file's own partial and journal,
// left by that earlier run, still go, and are the only ones named.
class BesideAReceiveE2e : public ::testing::TestWithParam<bool> {};

TEST_P(BesideAReceiveE2e, OnlyTheGoneFilesOwnLeftoversGo) {
  const bool quic = GetParam();
  std::map<std::string, std::string> env{{"ZORVA_ADVERTISE_IP", "127.0.0.1"}};
  std::optional<zorva::test::Coturn> coturn;
  if (quic) {
    if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
    coturn.emplace();
    env["ZORVA_STUN_URL"] = coturn->stun_url();
  }
  const std::vector<std::string> flags = quic ? std::vector<std::string>{"--transport", "quic", "--no-relay-fallback"}
                                              : std::vector<std::string>{"--transport", "https"};
  auto paced = flags;
  paced.insert(paced.end(), {"--bandwidth", "16"});
  TempDir src_a, src_b, out;
  const fs::path set = out.path() / "set";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::string tag = quic ? "quic" : "https";
  // Each run stops mid-file once the receiver's journal stands beside the
  // partial file, both programs killed.
  auto stopped_mid_file = [&](E2eRun& run, const fs::path& tree, const std::vector<fs::path>& wait_for) {
    auto& sender = run.start_sender({tree}, paced);
    auto& receiver = run.start_receiver(out.path(), flags);
    for (const auto& p : wait_for)
      ASSERT_TRUE(wait_for_file(receiver, p, 40s)) << p << "\nreceiver:\n"
                                                   << receiver.output() << "\nsender:\n" << sender.output();
    receiver.kill();
    sender.kill();
  };

  // Another sender's transfer of set/b.bin into the same folder, paused.
  zorva::test::write_file(src_b.path() / "set" / "b.bin", zorva::test::random_bytes(kLarge, 31));
  E2eRun other(hub, "e2e-beside-a-receive-other-0123456789-" + tag, env);
  stopped_mid_file(other, src_b.path() / "set", {set / "b.bin.zorva-resume"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(set / "b.bin.zorva"));

  // This transfer's first run: doc.zorva and plain.txt saved whole, the
  // large z/gone.bin stopped mid-file.
  const fs::path tree = src_a.path() / "set";
  zorva::test::write_file(tree / "doc.zorva", "a document whose name ends like a partial file");
  zorva::test::write_file(tree / "plain.txt", "plain text");
  zorva::test::write_file(tree / "z" / "gone.bin", zorva::test::random_bytes(kLarge, 32));
  E2eRun run(hub, "e2e-beside-a-receive-0123456789-" + tag, env);
  stopped_mid_file(run, tree, {set / "doc.zorva", set / "plain.txt", set / "z" / "gone.bin.zorva-resume"});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(fs::exists(set / "z" / "gone.bin.zorva"));

  // The sender's folder changes; the user puts files of their own beside.
  fs::remove(tree / "doc.zorva");
  fs::remove(tree / "z" / "gone.bin");
  zorva::test::write_file(tree / "g3.txt", "new at the sender");
  for (const char* mine : {"notes.zorva", "report.zorva-resume", "draft.zorva-resume.tmp", "mine/deep/old.zorva"})
    zorva::test::write_file(set / mine, std::string("the user's own ") + mine);
  auto want = files_below(out.path());
  ASSERT_EQ(want.erase("set/z/gone.bin.zorva"), 1u);
  ASSERT_EQ(want.erase("set/z/gone.bin.zorva-resume"), 1u);
  want["set/g3.txt"] = "new at the sender";

  auto& sender = run.start_sender({tree}, flags);
  auto& receiver = run.start_receiver(out.path(), flags);
  const auto e = finish_pair(sender, receiver, 60s);
  ASSERT_NO_FATAL_FAILURE(assert_both_ended_ok(e));
  EXPECT_EQ(files_below(out.path()), want) << e.receiver.output;
  const std::string removed = "[receiver] set/z/gone.bin is no longer offered by the sender: what an earlier run "
                              "left of it is removed\n";
  const auto at = e.receiver.output.find(removed);
  EXPECT_NE(at, kNpos) << e.receiver.output;
  EXPECT_EQ(e.receiver.output.find("what an earlier run left of it is removed"), at + removed.find("what"))
      << e.receiver.output;
  EXPECT_EQ(e.receiver.output.rfind("what an earlier run left of it is removed"), at + removed.find("what"))
      << e.receiver.output;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, BesideAReceiveE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "quic" : "https"; });

// ---------------------------------------------------------------------------
// A receiver told to end (SIGTERM, or Ctrl-C) in the middle of a file, while
// its journal lags behind its chunks (it is written by the way only every
// 5 s or 64 MiB): it writes the journal before it ends, and the next run of
// both programs goes on from every chunk it had verified. Stopped twice, then
// let finish: the last run moves only the chunks the first two did not.
// (Over QUIC the receive loop may by chance write the journal itself as its
// link closes; two stops make that chance small.)

constexpr std::size_t kStopFile = 160u << 20;  // forty 4 MiB chunks
constexpr std::uint64_t kStopChunk = 4u << 20;
constexpr std::uint64_t kStopChunks = kStopFile / kStopChunk;
// Chunks each run moves before its receiver is stopped: 48 MiB, then 24 MiB.
constexpr std::uint64_t kStopSteps[] = {12, 8};

struct StopCase {
  const char* name;
  bool quic;
  int sig;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedReceiverE2e : public LoopbackE2e<StopCase> {};

// The "doneChunks" of a --json "progress" event line, or nothing.
std::optional<std::uint64_t> done_chunks(const std::string& line) {
  if (line.empty() || line.front() != '{') return std::nullopt;
  const auto j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || j.value("event", "") != "progress" || !j.contains("doneChunks") ||
      !j["doneChunks"].is_number_unsigned())
    return std::nullopt;
  return j["doneChunks"].get<std::uint64_t>();
}

// The bytes process `pid` has written so far (its "wchar"), or 0 once it is gone.
std::uint64_t bytes_written(int pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string key; io >> key;) {
    std::uint64_t n = 0;
    if (!(io >> n)) break;
    if (key == "wchar:") return n;
  }
  return 0;
}

TEST_P(StoppedReceiverE2e, TheRestartGoesOnFromEveryChunkItHadVerified) {
  const StopCase& c = GetParam();
  const auto flags = this->flags();
  TempDir src, out;
  const fs::path tree = src.path() / "stop";
  zorva::test::write_file(tree / "big.bin", zorva::test::random_bytes(kStopFile, 153));
  const fs::path partial = out.path() / "stop" / "big.bin.zorva";
  const fs::path journal = out.path() / "stop" / "big.bin.zorva-resume";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-restart-after-stop-0123456789-") + c.name, env_);

  // The stopped runs: 100 MB/s, as much as a receiver under test takes.
  auto paced = flags;
  paced.insert(paced.end(), {"--bandwidth", "800"});
  auto receiving = flags;
  receiving.push_back("--json");
  std::vector<std::int64_t> held;  // chunks the journal holds
  for (const std::uint64_t step : kStopSteps) {
    SCOPED_TRACE(fmt::format("stopped with {} chunk(s) held", held.size()));
    // The chunks the receiver had counted when it was stopped (those it
    // found held included).
    std::uint64_t verified = 0;
    const std::uint64_t stop_at = held.size() + step;
    auto& sender = run.start_sender({tree}, paced);
    auto& receiver = run.start_receiver(out.path(), receiving);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (verified < stop_at && std::chrono::steady_clock::now() < deadline)
      if (auto line = receiver.read_line(1s)) verified = std::max(verified, done_chunks(*line).value_or(0));
    ASSERT_GE(verified, stop_at) << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
    receiver.signal(c.sig);
    const auto stopped = finish(receiver, 20s);
    // What it counted up to its end.
    std::istringstream lines(stopped.output);
    for (std::string line; std::getline(lines, line);) verified = std::max(verified, done_chunks(line).value_or(0));
    expect_clean(stopped.output);
    EXPECT_EQ(stopped.status, std::optional<int>(128 + c.sig)) << stopped.output;
    EXPECT_EQ(stopped.output.find("journal flush"), kNpos) << stopped.output;
    const auto told = finish(sender, 30s);
    EXPECT_EQ(told.status, std::optional<int>(1)) << told.output;
    ASSERT_LT(verified, kStopChunks) << "the file was in before the receiver was stopped";
    ASSERT_TRUE(fs::exists(partial));
    ASSERT_TRUE(fs::exists(journal)) << "the stopped receiver left no journal beside its partial file";
    held = journal_held_chunks(journal);
    ASSERT_GE(held.size(), verified) << "the stopped receiver's journal lags behind what it had verified";
  }

  // Both started again with the same code. What the receiver writes while
  // it runs (its partial file's chunks, a few lines and journals) is what
  // moved to it.
  auto& sender = run.start_sender({tree}, flags);
  auto& receiver = run.start_receiver(out.path(), flags);
  std::uint64_t written = 0;
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  std::optional<int> receiver_status;
  while (!receiver_status && std::chrono::steady_clock::now() < deadline) {
    written = std::max(written, bytes_written(receiver.pid()));
    receiver_status = receiver.wait(50ms);
  }
  const auto e = finish_pair(sender, receiver, 30s);
  ASSERT_NO_FATAL_FAILURE(assert_both_ended_ok(e));
  EXPECT_NE(e.receiver.output.find(fmt::format("[receiver] resuming big.bin: {}/{} chunks already present\n",
                                               held.size(), kStopChunks)),
            kNpos)
      << e.receiver.output;
  EXPECT_EQ(tree_difference(tree, out.path() / "stop"), "");
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(journal));
  // The last run moved only what the stopped ones had not verified.
  EXPECT_LE(written, kStopFile - held.size() * kStopChunk + (1u << 20)) << e.receiver.output;
}

INSTANTIATE_TEST_SUITE_P(Stops, StoppedReceiverE2e,
                         ::testing::Values(StopCase{"https_terminated", false, SIGTERM},
                                           StopCase{"https_ctrl_c", false, SIGINT},
                                           StopCase{"quic_terminated", true, SIGTERM},
                                           StopCase{"quic_ctrl_c", true, SIGINT}),
                         [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
