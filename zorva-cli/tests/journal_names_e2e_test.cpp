// What stands at an incoming file's journal names, through real `zorva`
// programs on both transports. A receive stopped by an older build left a
// partial file beside a journal of the same transfer that names no partial
// file: the next receive goes on from its chunks once they hash to the
// offer's, and otherwise leaves both as they are, says where, and saves
// the file beside them. A file the user puts at the journal's name, or its
// draft's, while the file arrives stays byte for byte, and the receive goes
// on to its end without a journal for that file, saying so.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

struct Transport {
  const char* name;
  bool quic;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

// Twelve chunks, sent at 16 Mbit/s: about 25 s, stopped long before its end.
constexpr std::size_t kLargeFile = 48u << 20;

class JournalNamesE2e : public LoopbackE2e<Transport> {
 protected:
  void SetUp() override {
    LoopbackE2e<Transport>::SetUp();
    if (IsSkipped()) return;
    ASSERT_TRUE(hub_.ok()) << hub_.error();
    // A receiver killed on UDP says nothing: the chunk time-out notices it.
    if (GetParam().quic) env_["ZORVA_CHUNK_TIMEOUT_SECS"] = "5";
    tree_ = src_.path() / "set";
    zorva::test::write_file(tree_ / "big.bin", zorva::test::random_bytes(kLargeFile, 71));
    zorva::test::write_file(tree_ / "small.txt", "small\n");
    set_ = out_.path() / "set";
  }
  std::string code(const std::string& what) const {
    return std::string("e2e-journal-names-0123456789-") + what + "-" + GetParam().name;
  }
  std::vector<std::string> paced() const {
    auto f = flags();
    f.insert(f.end(), {"--bandwidth", "16"});
    return f;
  }
  // A receive of the tree stopped (killed) once its journal holds a chunk.
  void stopped_once(E2eRun& run) {
    auto& sender = run.start_sender({tree_}, paced());
    auto& receiver = run.start_receiver(out_.path(), flags());
    ASSERT_TRUE(wait_for_held_chunk(receiver, set_ / "big.bin.zorva-resume", 90s))
        << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
    receiver.kill();
    expect_clean(finish(receiver, 20s).output);
    sender.kill();
  }
  // The journal as an older build wrote it: the same record without the
  // member that names its partial file (which no MAC covers).
  void as_an_older_build_wrote_it() {
    const fs::path journal = set_ / "big.bin.zorva-resume";
    const std::string text = zorva::test::read_file(journal);
    const std::string older = std::regex_replace(text, std::regex(R"(,"partial":"[0-9:]+")"), "");
    ASSERT_NE(older, text);
    zorva::test::write_file(journal, older);
  }
  PairEnded run_to_end(E2eRun& run, const std::vector<std::string>& flags) {
    auto& sender = run.start_sender({tree_}, flags);
    auto& receiver = run.start_receiver(out_.path(), this->flags());
    return finish_pair(sender, receiver, 120s);
  }

  SignalHub hub_;
  TempDir src_, out_;
  fs::path tree_, set_;
};

TEST_P(JournalNamesE2e, AnOlderBuildsPartialFileWhoseChunksAreTheOfferedOnesIsResumed) {
  E2eRun run(hub_, code("older"), env_);
  ASSERT_NO_FATAL_FAILURE(stopped_once(run));
  ASSERT_NO_FATAL_FAILURE(as_an_older_build_wrote_it());
  const auto held = journal_held_chunks(set_ / "big.bin.zorva-resume");
  ASSERT_FALSE(held.empty());
  const auto e = run_to_end(run, flags());
  ASSERT_NO_FATAL_FAILURE(assert_both_ended_ok(e));
  EXPECT_NE(e.receiver.output.find("[receiver] resuming big.bin: " + std::to_string(held.size()) +
                                   "/12 chunks already present"),
            kNpos)
      << e.receiver.output;
  const auto sent = files_below(tree_);
  EXPECT_EQ(files_below(out_.path()),
            (std::map<std::string, std::string>{{"set/big.bin", sent.at("big.bin")}, {"set/small.txt", "small\n"}}))
      << e.receiver.output;
}

TEST_P(JournalNamesE2e, AnOlderBuildsPartialFileOfOtherBytesStaysAndIsSaidWhere) {
  E2eRun run(hub_, code("older-other"), env_);
  ASSERT_NO_FATAL_FAILURE(stopped_once(run));
  ASSERT_NO_FATAL_FAILURE(as_an_older_build_wrote_it());
  // The first chunk the journal holds is not the offer's any more.
  const fs::path partial = set_ / "big.bin.zorva";
  const auto held = journal_held_chunks(set_ / "big.bin.zorva-resume");
  ASSERT_FALSE(held.empty());
  {
    std::fstream f(partial, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(held.front()) * kChunkSize + 100);
    f << "not the offered bytes";
  }
  const auto left = files_below(set_);
  const auto e = run_to_end(run, flags());
  ASSERT_NO_FATAL_FAILURE(assert_both_ended_ok(e));
  EXPECT_NE(e.receiver.output.find("[receiver] set/big.bin: the partial file and resume journal an older build left "
                                   "stay as they are, at " +
                                   partial.string() + " and " + (set_ / "big.bin.zorva-resume").string() +
                                   ": the chunks they hold are not the ones offered\n"),
            kNpos)
      << e.receiver.output;
  const auto sent = files_below(tree_);
  auto want = files_below(out_.path());
  for (const char* old : {"set/big.bin.zorva", "set/big.bin.zorva-resume"})
    EXPECT_TRUE(want[old] == left.at(std::string(old).substr(4))) << old;
  want.erase("set/big.bin.zorva");
  want.erase("set/big.bin.zorva-resume");
  EXPECT_EQ(want, (std::map<std::string, std::string>{{"set/big (1).bin", sent.at("big.bin")},
                                                      {"set/small.txt", "small\n"}}))
      << e.receiver.output;
}

// The user's file put at the journal's draft name, or at the journal's own
// name in place of the receiver's, while the file arrives.
TEST_P(JournalNamesE2e, AUsersFileAtTheJournalsNamesStaysAndTheReceiveGoesOn) {
  for (const char* at : {".zorva-resume.tmp", ".zorva-resume"}) {
    SCOPED_TRACE(at);
    TempDir out;
    const fs::path set = out.path() / "set";
    // Nothing is stopped here: the chunk time-out stays the default one (a
    // paced chunk may take longer than the killed receivers' five seconds).
    auto env = env_;
    env.erase("ZORVA_CHUNK_TIMEOUT_SECS");
    E2eRun run(hub_, code(std::string("users") + (at[13] == '.' ? "-draft" : "-journal")), env);
    auto& sender = run.start_sender({tree_}, paced());
    auto& receiver = run.start_receiver(out.path(), flags());
    const fs::path journal = set / "big.bin.zorva-resume";
    ASSERT_TRUE(wait_for_file(receiver, journal, 60s)) << receiver.output() << sender.output();
    const fs::path users = set / (std::string("big.bin") + at);
    const std::string mine = std::string("the user's own big.bin") + at + "\n";
    fs::remove(users);
    zorva::test::write_file(users, mine);
    const auto e = finish_pair(sender, receiver, 120s);
    ASSERT_NO_FATAL_FAILURE(assert_both_ended_ok(e));
    EXPECT_NE(e.receiver.output.find("[receiver] set/big.bin goes on without a resume journal (stopped, it starts "
                                     "again from zero): refusing to replace a file this receiver did not make in "
                                     "the destination: " +
                                     users.string() + "\n"),
              kNpos)
        << e.receiver.output;
    const auto sent = files_below(tree_);
    EXPECT_EQ(files_below(out.path()),
              (std::map<std::string, std::string>{{"set/big.bin", sent.at("big.bin")},
                                                  {std::string("set/big.bin") + at, mine},
                                                  {"set/small.txt", "small\n"}}))
        << e.receiver.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, JournalNamesE2e,
                         ::testing::Values(Transport{"https", false}, Transport{"quic", true}),
                         [](const ::testing::TestParamInfo<Transport>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
