// The names a receiver keeps beside an incoming file X while it arrives (its
// partial file X.zorva, its journal X.zorva-resume and the journal's draft
// X.zorva-resume.tmp), when the destination holds something there already.
// Whatever the receiver cannot prove it made for that file stays byte for
// byte, and the file arrives whole under the next numbered name whose own
// side names are free: the user's own files at those names, a file saved
// whole under such a name by an earlier receive, a partial file with no
// journal, and a file the user put at the name of a partial file or journal
// that a stopped receive had left. The receiver's own partial file is known
// as its own from its first byte: stopped in the first second of a file and
// started again, it goes on with that file under the name it chose, once,
// and leaves nothing beside it. A file an earlier receive saved under a
// numbered name is found there again, however many numbered names are free
// before it.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <sstream>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

struct Transport {
  const char* name;
  bool quic;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// A run of `zorva send` and `zorva recv` to its end, both expected to end
// with status 0.
PairEnded run_to_end(E2eRun& run, const fs::path& sent, const fs::path& out, const std::vector<std::string>& flags) {
  auto& sender = run.start_sender({sent}, flags);
  auto& receiver = run.start_receiver(out, flags);
  auto e = finish_pair(sender, receiver, 90s);
  assert_both_ended_ok(e);
  return e;
}

// The runs of one case: a hub of their own, the sender's folder and the
// receiver's.
template <class Case>
class SideNamesRuns : public LoopbackE2e<Case> {
 protected:
  void SetUp() override {
    LoopbackE2e<Case>::SetUp();
    if (this->IsSkipped()) return;
    ASSERT_TRUE(hub_.ok()) << hub_.error();
  }
  // The flags of a first run whose large file is still arriving when the
  // test acts: its sender held to 16 Mbit/s.
  std::vector<std::string> paced_flags() const {
    auto paced = this->flags();
    paced.insert(paced.end(), {"--bandwidth", "16"});
    return paced;
  }
  SignalHub hub_;
  TempDir src_, out_;
};

class SideNamesE2e : public SideNamesRuns<Transport> {
 protected:
  std::string code(const std::string& what) const {
    return "e2e-side-names-0123456789-" + what + "-" + GetParam().name;
  }
};

// The user's own files at a side name of each offered file (none beside
// one of them): each stays, and every file arrives whole beside them.
TEST_P(SideNamesE2e, TheUsersFilesAtSideNamesStayAndEachFileArrivesBeside) {
  const fs::path tree = src_.path() / "set";
  zorva::test::write_file(tree / "g1.bin", zorva::test::random_bytes(3'000'000, 41));
  zorva::test::write_file(tree / "g2.txt", "the second file\n");
  zorva::test::write_file(tree / "g3.txt", "nothing stands beside this one\n");
  zorva::test::write_file(tree / "g4.txt", "the fourth file\n");
  const fs::path set = out_.path() / "set";
  std::map<std::string, std::string> want;
  for (const char* mine : {"g1.bin.zorva", "g2.txt.zorva-resume", "g4.txt.zorva-resume.tmp"}) {
    const std::string text = std::string("the user's own ") + mine + "\nwith a few lines\nof text\n";
    zorva::test::write_file(set / mine, text);
    want[std::string("set/") + mine] = text;
  }
  want["set/g1 (1).bin"] = files_below(tree)["g1.bin"];
  want["set/g2 (1).txt"] = "the second file\n";
  want["set/g3.txt"] = "nothing stands beside this one\n";
  want["set/g4 (1).txt"] = "the fourth file\n";

  E2eRun run(hub_, code("beside"), env_);
  const auto e = run_to_end(run, tree, out_.path(), flags());
  EXPECT_EQ(files_below(out_.path()), want) << e.receiver.output;
}

// A receive saves doc.zorva (a file whose name happens to end so) whole;
// the sender then offers a file doc instead: the next receive into the same
// place keeps doc.zorva and saves doc beside it, as when both are offered
// at once into a place that holds doc.zorva.
TEST_P(SideNamesE2e, AFileSavedWholeUnderAPartialsNameIsNeverTakenForOne) {
  const fs::path tree = src_.path() / "proj";
  const std::string doc_zorva = "a document whose name ends like a partial file\n";
  zorva::test::write_file(tree / "doc.zorva", doc_zorva);
  zorva::test::write_file(tree / "plain.txt", "plain text\n");
  {
    E2eRun run(hub_, code("doc-first"), env_);
    run_to_end(run, tree, out_.path(), flags());
  }
  ASSERT_EQ(files_below(out_.path()), (std::map<std::string, std::string>{{"proj/doc.zorva", doc_zorva},
                                                                          {"proj/plain.txt", "plain text\n"}}));
  fs::remove(tree / "doc.zorva");
  zorva::test::write_file(tree / "doc", "the new doc\n");
  E2eRun run(hub_, code("doc-then"), env_);
  const auto e = run_to_end(run, tree, out_.path(), flags());
  EXPECT_EQ(files_below(out_.path()), (std::map<std::string, std::string>{{"proj/doc.zorva", doc_zorva},
                                                                          {"proj/doc (1)", "the new doc\n"},
                                                                          {"proj/plain.txt", "plain text\n"}}))
      << e.receiver.output;

  // Both offered at once, into a place where an earlier receive saved
  // doc.zorva: it counts as received there, and doc is saved beside it
  // under the same name.
  zorva::test::write_file(tree / "doc.zorva", doc_zorva);
  TempDir again;
  zorva::test::write_file(again.path() / "proj" / "doc.zorva", doc_zorva);
  E2eRun both(hub_, code("doc-both"), env_);
  const auto b = run_to_end(both, tree, again.path(), flags());
  EXPECT_EQ(files_below(again.path()), (std::map<std::string, std::string>{{"proj/doc.zorva", doc_zorva},
                                                                           {"proj/doc (1)", "the new doc\n"},
                                                                           {"proj/plain.txt", "plain text\n"}}))
      << b.receiver.output;
}

// A file an earlier receive saved as "x (1).bin" (the user's own x.bin took
// the name) is found there by the next receive of it once x.bin is gone:
// it is not fetched again, nor saved a second time.
TEST_P(SideNamesE2e, AFileSavedUnderANumberedNameIsFoundPastAFreeName) {
  const fs::path tree = src_.path() / "set";
  const std::string bytes = zorva::test::random_bytes(200'000, 42);
  zorva::test::write_file(tree / "x.bin", bytes);
  zorva::test::write_file(tree / "y.txt", "y\n");
  const fs::path set = out_.path() / "set";
  zorva::test::write_file(set / "x.bin", "the user's own x.bin\n");
  {
    E2eRun run(hub_, code("held-first"), env_);
    run_to_end(run, tree, out_.path(), flags());
  }
  ASSERT_EQ(zorva::test::bytes_differ(zorva::test::read_file(set / "x (1).bin"), bytes), "");
  fs::remove(set / "x.bin");
  fs::remove(set / "y.txt");
  E2eRun run(hub_, code("held-again"), env_);
  const auto e = run_to_end(run, tree, out_.path(), flags());
  EXPECT_NE(e.receiver.output.find(
                "[receiver] 1 file(s) already at the destination with the same bytes: not fetched again\n"),
            kNpos)
      << e.receiver.output;
  EXPECT_EQ(files_below(out_.path()),
            (std::map<std::string, std::string>{{"set/x (1).bin", files_below(tree)["x.bin"]}, {"set/y.txt", "y\n"}}))
      << e.receiver.output;
}

// The user's own g1.bin.zorva stands beside an offered g1.bin, and the
// user's own doc where doc is offered: each arrives under its numbered
// name, said on a line of its own as it is saved (and with --json in an
// event of its own, "renamed"), not only in the final list; a file under
// its own name has no such line. The user's files stay byte for byte. Run
// into `out` as it is, and with --json into a second folder of the same
// files.
class SavedAsE2e : public SideNamesE2e {
 protected:
  // The offer and the user's files in `out`; what `out` holds after the run.
  std::map<std::string, std::string> prepare(const fs::path& tree, const fs::path& out) {
    zorva::test::write_file(tree / "g1.bin", zorva::test::random_bytes(3'000'000, 45));
    zorva::test::write_file(tree / "doc", "the new doc\n");
    zorva::test::write_file(tree / "plain.txt", "plain\n");
    std::map<std::string, std::string> want{{"set/g1.bin.zorva", "the user's own g1.bin.zorva\n"},
                                            {"set/doc", "the user's own doc\n"}};
    for (const auto& [rel, text] : want) zorva::test::write_file(out / rel, text);
    want["set/g1 (1).bin"] = files_below(tree)["g1.bin"];
    want["set/doc (1)"] = "the new doc\n";
    want["set/plain.txt"] = "plain\n";
    return want;
  }
};

TEST_P(SavedAsE2e, AFileSavedUnderANumberedNameIsSaidOnItsOwnLine) {
  const fs::path tree = src_.path() / "set";
  const auto want = prepare(tree, out_.path());
  E2eRun run(hub_, code("saved-as"), env_);
  const auto e = run_to_end(run, tree, out_.path(), flags());
  const std::string& said = e.receiver.output;
  EXPECT_NE(said.find("[receiver] set/g1.bin saved as g1 (1).bin: g1.bin.zorva is not this receiver's\n"), kNpos)
      << said;
  EXPECT_NE(said.find("[receiver] set/doc saved as doc (1): doc already exists\n"), kNpos) << said;
  EXPECT_EQ(said.find("[receiver] set/plain.txt saved as"), kNpos) << said;
  // Before the final list, which names the paths as before.
  EXPECT_LT(said.find("saved as doc (1)"), said.find("receive complete (3 file(s)):\n")) << said;
  EXPECT_NE(said.find("  " + (out_.path() / "set" / "doc (1)").string() + "\n"), kNpos) << said;
  EXPECT_EQ(files_below(out_.path()), want) << said;

  // With --json: an event of its own says it; each file still has one
  // "file" event, as before.
  TempDir again;
  const auto want_again = prepare(tree, again.path());
  auto json_flags = flags();
  json_flags.push_back("--json");
  E2eRun json_run(hub_, code("saved-as-json"), env_);
  const auto j = run_to_end(json_run, tree, again.path(), json_flags);
  std::vector<nlohmann::json> told;
  std::istringstream lines(j.receiver.output);
  for (std::string line; std::getline(lines, line);) {
    const auto ev = nlohmann::json::parse(line, nullptr, false);
    if (!ev.is_object()) continue;
    if (ev.value("event", "") == "renamed") told.push_back(ev);
    if (ev.value("event", "") == "file") EXPECT_FALSE(ev.contains("savedAs")) << line;
  }
  const std::vector<nlohmann::json> want_told{
      {{"event", "renamed"}, {"name", "set/g1.bin"}, {"savedAs", "set/g1 (1).bin"}, {"why", "g1.bin.zorva is not this receiver's"}},
      {{"event", "renamed"}, {"name", "set/doc"}, {"savedAs", "set/doc (1)"}, {"why", "doc already exists"}}};
  auto sorted = [](std::vector<nlohmann::json> v) {
    std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.dump() < b.dump(); });
    return v;
  };
  EXPECT_EQ(sorted(told), sorted(want_told)) << j.receiver.output;
  EXPECT_EQ(j.receiver.output.find("[receiver] set/doc saved as"), kNpos) << j.receiver.output;
  EXPECT_EQ(files_below(again.path()), want_again) << j.receiver.output;
}

// The same into a folder on a FUSE file system (bindfs over a folder of
// the test's own), where the user's files are seen through the mount.
TEST_P(SavedAsE2e, OnAFuseFolderTooAFileSavedUnderANumberedNameIsSaidOnItsOwnLine) {
  if (::geteuid() != 0 || !zorva::test::have_program("bindfs") || !fs::exists("/dev/fuse"))
    GTEST_SKIP() << "bindfs over /dev/fuse, as root, is needed";
  TempDir under, at;
  const fs::path mount = at.path() / "mnt";
  fs::create_directories(mount);
  ASSERT_EQ(zorva::test::run_command("bindfs '" + under.path().string() + "' '" + mount.string() + "' 2>&1").status, 0);
  struct Unmount {
    fs::path at;
    ~Unmount() {
      if (zorva::test::run_command("fusermount -u '" + at.string() + "' 2>/dev/null").status != 0)
        (void)zorva::test::run_command("fusermount -uz '" + at.string() + "' 2>/dev/null");
    }
  } unmount{mount};
  const fs::path tree = src_.path() / "set";
  const auto want = prepare(tree, mount);
  E2eRun run(hub_, code("saved-as-fuse"), env_);
  PairEnded e;
  ASSERT_NO_FATAL_FAILURE(e = run_to_end(run, tree, mount, flags()));
  EXPECT_NE(e.receiver.output.find("[receiver] set/g1.bin saved as g1 (1).bin: g1.bin.zorva is not this receiver's\n"),
            kNpos)
      << e.receiver.output;
  EXPECT_NE(e.receiver.output.find("[receiver] set/doc saved as doc (1): doc already exists\n"), kNpos)
      << e.receiver.output;
  EXPECT_EQ(files_below(mount), want) << e.receiver.output;
  EXPECT_EQ(files_below(under.path()), want);
}

INSTANTIATE_TEST_SUITE_P(Transports, SavedAsE2e,
                         ::testing::Values(Transport{"https", false}, Transport{"quic", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Transports, SideNamesE2e,
                         ::testing::Values(Transport{"https", false}, Transport{"quic", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

// A large file whose receiver is stopped in the first second of it (killed,
// or told to end with Ctrl-C), before any journal write by the way (every
// 5 s or 64 MiB). Its partial file has a journal beside it from the start;
// both programs started again go on with it under the name chosen the first
// time, once, and nothing is left beside it. The user's own big.bin.zorva,
// when there is one, stays through both runs and the file is big (1).bin.
struct FirstSecondCase {
  const char* name;
  bool quic;
  int sig;
  bool users_partial_name;  // the user's own file stands at big.bin.zorva
};

void PrintTo(const FirstSecondCase& c, std::ostream* os) { *os << c.name; }

class FirstSecondE2e : public SideNamesRuns<FirstSecondCase> {};

constexpr std::size_t kLargeFile = 48u << 20;

TEST_P(FirstSecondE2e, StoppedInTheFirstSecondItGoesOnUnderItsOwnName) {
  const auto& c = GetParam();
  // A sender killed on UDP says nothing: the chunk time-out notices it.
  if (c.quic) env_["ZORVA_CHUNK_TIMEOUT_SECS"] = "5";
  const fs::path tree = src_.path() / "set";
  zorva::test::write_file(tree / "big.bin", zorva::test::random_bytes(kLargeFile, 43));
  const fs::path set = out_.path() / "set";
  const std::string users = "the user's own big.bin.zorva\n";
  if (c.users_partial_name) zorva::test::write_file(set / "big.bin.zorva", users);
  const std::string name = c.users_partial_name ? "big (1).bin" : "big.bin";
  const fs::path partial = set / (name + ".zorva");
  const fs::path journal = set / (name + ".zorva-resume");
  E2eRun run(hub_, std::string("e2e-first-second-0123456789-") + c.name, env_);
  {
    auto& sender = run.start_sender({tree}, paced_flags());
    auto& receiver = run.start_receiver(out_.path(), flags());
    ASSERT_TRUE(wait_for_file(receiver, partial, 40s)) << "receiver:\n" << receiver.output() << "\nsender:\n"
                                                       << sender.output();
    const auto made = std::chrono::steady_clock::now();
    // Its journal stands beside it from the start, not only 5 s into the file.
    EXPECT_TRUE(wait_for_file(receiver, journal, 1s)) << "receiver:\n" << receiver.output();
    EXPECT_LT(std::chrono::steady_clock::now() - made, 2s);
    receiver.signal(c.sig);
    const auto stopped = finish(receiver, 20s);
    expect_clean(stopped.output);
    sender.kill();
  }
  ASSERT_TRUE(fs::exists(partial));
  ASSERT_TRUE(fs::exists(journal));
  if (c.users_partial_name) EXPECT_EQ(zorva::test::read_file(set / "big.bin.zorva"), users);

  PairEnded e;
  ASSERT_NO_FATAL_FAILURE(e = run_to_end(run, tree, out_.path(), flags()));
  std::map<std::string, std::string> want{{"set/" + name, files_below(tree)["big.bin"]}};
  if (c.users_partial_name) want["set/big.bin.zorva"] = users;
  EXPECT_EQ(files_below(out_.path()), want) << e.receiver.output;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, FirstSecondE2e,
    ::testing::Values(FirstSecondCase{"https_killed", false, SIGKILL, false},
                      FirstSecondCase{"https_ctrl_c_beside_the_users_file", false, SIGINT, true},
                      FirstSecondCase{"quic_killed_beside_the_users_file", true, SIGKILL, true},
                      FirstSecondCase{"quic_ctrl_c", true, SIGINT, false}),
    [](const ::testing::TestParamInfo<FirstSecondCase>& info) { return std::string(info.param.name); });

// A receive stopped mid-file leaves big.bin's partial file and journal; the
// user then puts a file of their own at one of those names. Started again,
// with big.bin still offered or gone at the sender, the receiver keeps the
// user's file byte for byte: it neither resumes into it, nor renames it,
// nor removes it with its own leftovers. A partial file whose journal the
// user replaced has no journal left: it is no longer the receiver's to
// reuse or remove either.
struct PutCase {
  const char* name;
  bool quic;
  const char* at;  // ".zorva" or ".zorva-resume", after big.bin
  bool offered;    // big.bin is still offered the second time
};

void PrintTo(const PutCase& c, std::ostream* os) { *os << c.name; }

class PutAtItsNameE2e : public SideNamesRuns<PutCase> {};

TEST_P(PutAtItsNameE2e, AFileTheUserPutsThereStays) {
  const auto& c = GetParam();
  if (c.quic) env_["ZORVA_CHUNK_TIMEOUT_SECS"] = "5";
  const fs::path tree = src_.path() / "set";
  zorva::test::write_file(tree / "big.bin", zorva::test::random_bytes(kLargeFile, 44));
  zorva::test::write_file(tree / "small.txt", "small\n");
  const fs::path set = out_.path() / "set";
  E2eRun run(hub_, std::string("e2e-put-at-its-name-0123456789-") + c.name, env_);
  {
    auto& sender = run.start_sender({tree}, paced_flags());
    auto& receiver = run.start_receiver(out_.path(), flags());
    for (const char* side : {".zorva", ".zorva-resume"})
      ASSERT_TRUE(wait_for_file(receiver, set / (std::string("big.bin") + side), 40s))
          << side << "\nreceiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
    receiver.kill();
    sender.kill();
  }
  // The user's file takes the name: the receiver's own is gone from it.
  const fs::path at = set / (std::string("big.bin") + c.at);
  const std::string users = std::string("the user's own big.bin") + c.at + "\n";
  fs::remove(at);
  zorva::test::write_file(at, users);
  auto want = files_below(out_.path());
  if (c.offered)
    want["set/big (1).bin"] = files_below(tree)["big.bin"];
  else
    fs::remove(tree / "big.bin");
  // The receiver's journal, which names a partial file no longer there,
  // goes; the user's file at the partial's name stays.
  if (std::string_view(c.at) == ".zorva") ASSERT_EQ(want.erase("set/big.bin.zorva-resume"), 1u);
  want["set/small.txt"] = "small\n";

  PairEnded e;
  ASSERT_NO_FATAL_FAILURE(e = run_to_end(run, tree, out_.path(), flags()));
  EXPECT_EQ(zorva::test::read_file(at), users);
  EXPECT_EQ(files_below(out_.path()), want) << e.receiver.output;
}

INSTANTIATE_TEST_SUITE_P(Leftovers, PutAtItsNameE2e,
                         ::testing::Values(PutCase{"https_partial_offered", false, ".zorva", true},
                                           PutCase{"https_journal_gone", false, ".zorva-resume", false},
                                           PutCase{"quic_partial_gone", true, ".zorva", false},
                                           PutCase{"quic_journal_offered", true, ".zorva-resume", true}),
                         [](const ::testing::TestParamInfo<PutCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
