// A folder tree travels between the real `zorva send` and `zorva recv`
// programs through a real zorva_signal hub started on loopback, by every
// rung of the path ladder and through faults (a program killed mid-file, the
// relay path cut while both run, a held chunk corrupted on disk); every case
// compares the received tree byte for byte.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;

class TransferE2e : public ::testing::Test {
 protected:
  explicit TransferE2e(std::size_t big_size = kBigFileSize) : tree_(make_sample_tree(src_.path(), big_size)) {}
  TempDir src_;
  const fs::path tree_;
  TempDir out_;
};

void expect_one_sas(const PairEnded& e) {
  const std::string sas = sas_of(e.sender.output);
  EXPECT_EQ(sas.size(), 8u) << e.sender.output;
  EXPECT_EQ(sas, sas_of(e.receiver.output)) << e.receiver.output;
}

// The "connected" events of a --json run.
std::vector<nlohmann::json> connected_events(const std::string& output) {
  std::vector<nlohmann::json> out;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.front() != '{') continue;
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == "connected") out.push_back(std::move(j));
  }
  return out;
}

// ---------------------------------------------------------------------------
// The ladder: one row per path.

struct Rung {
  const char* name;
  std::vector<std::string> flags;     // given to both programs
  const char* connected;              // the "connected via ..." line both print
  std::vector<std::string> hub_args;  // extra zorva_signal flags
  bool coturn = false;                // a coturn on loopback as the STUN server (ZORVA_STUN_URL)
  bool turn = false;                  // ... and as the TURN server (ZORVA_TURN_*)
  bool advertise_loopback = false;    // ZORVA_ADVERTISE_IP=127.0.0.1 (direct rungs on one machine)
  std::size_t big_size = kBigFileSize;  // smaller on the slow hub relay (still several chunks)
  std::map<std::string, std::string> env = {};  // further settings of both programs
};

void PrintTo(const Rung& r, std::ostream* os) { *os << r.name; }

class LadderE2e : public TransferE2e, public ::testing::WithParamInterface<Rung> {
 protected:
  LadderE2e() : TransferE2e(GetParam().big_size) {}
};

TEST_P(LadderE2e, TreeArrivesIntactWithOneSas) {
  const Rung& rung = GetParam();
  SignalHub hub(rung.hub_args);
  ASSERT_TRUE(hub.ok()) << hub.error();
  std::map<std::string, std::string> env;
  if (rung.advertise_loopback) env["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  for (const auto& [k, v] : rung.env) env[k] = v;
  std::optional<zorva::test::Coturn> coturn;
  if (rung.coturn) {
    if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
    coturn.emplace();
    env["ZORVA_STUN_URL"] = coturn->stun_url();
  }
  if (rung.turn) {
    env["ZORVA_TURN_URL"] = coturn->turn_url();
    env["ZORVA_TURN_USER"] = "zorva";
    env["ZORVA_TURN_PASS"] = "zorva-test-pass";
  }
  E2eRun run(hub, std::string("e2e-ladder-0123456789-") + rung.name, env);
  auto& sender = run.start_sender({tree_}, rung.flags);
  auto& receiver = run.start_receiver(out_.path(), rung.flags);
  const auto e = finish_pair(sender, receiver, 90s);
  expect_delivered(e);
  expect_one_sas(e);
  // On loopback ICE may pair ::1 as well as 127.0.0.1; the rung is what counts.
  const auto says_rung = [&](const std::string& out) {
    std::string over_v6 = rung.connected;
    over_v6.insert(over_v6.size() - 1, " over IPv6");
    return out.find(rung.connected) != kNpos || out.find(over_v6) != kNpos;
  };
  EXPECT_TRUE(says_rung(e.sender.output)) << e.sender.output;
  EXPECT_TRUE(says_rung(e.receiver.output)) << e.receiver.output;
  EXPECT_EQ(tree_difference(tree_, out_ / "tree"), "");
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.path()), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, LadderE2e,
    ::testing::Values(
        Rung{.name = "https_direct",
             .flags = {"--transport", "https"},
             .connected = "connected via HTTPS (TCP)\n",
             .advertise_loopback = true},
        Rung{.name = "https_tcp_relay",
             .flags = {"--transport", "https", "--relay"},
             .connected = "connected via HTTPS relay (TCP)\n"},
        Rung{.name = "quic_ice_direct",
             .flags = {"--transport", "quic", "--no-relay-fallback"},
             .connected = "connected via direct/ICE (QUIC)\n",
             .coturn = true,
             .advertise_loopback = true},
        // Forward error correction on the direct path, with every 9th
        // datagram left out by the sender.
        Rung{.name = "quic_ice_direct_fec",
             .flags = {"--transport", "quic", "--no-relay-fallback"},
             .connected = "connected via direct/ICE (QUIC)\n",
             .coturn = true,
             .advertise_loopback = true,
             .env = {{"ZORVA_FEC", "1"}, {"ZORVA_TEST_FEC_DROP_EVERY", "9"}}},
        Rung{.name = "quic_turn",
             .flags = {"--transport", "quic", "--force-turn", "--no-relay-fallback"},
             .connected = "connected via relay (QUIC)\n",
             .coturn = true,
             .turn = true},
        // On the auto ladder the forced relay is its one rung.
        Rung{.name = "auto_turn",
             .flags = {"--force-turn"},
             .connected = "connected via relay (QUIC)\n",
             .coturn = true,
             .turn = true,
             .advertise_loopback = true},
        Rung{.name = "websocket_relay",
             .flags = {"--relay"},
             .connected = "connected via relay (QUIC)\n",
             .coturn = true,
             .big_size = 9'000'000},
        // The hub drops and repeats relayed messages; QUIC over the relay
        // must still deliver every byte.
        Rung{.name = "websocket_relay_chaos",
             .flags = {"--relay"},
             .connected = "connected via relay (QUIC)\n",
             .hub_args = {"-chaos-loss", "0.02", "-chaos-dup", "0.02"},
             .coturn = true,
             .big_size = 5'000'000}),
    [](const ::testing::TestParamInfo<Rung>& info) { return std::string(info.param.name); });

// Both ends of one HTTPS link tell the same about it: the "connected" event
// names the same address family on each (the receiver knew none before),
// and the receiver says nothing of connections the sender opened and did
// not need (its reachability check, lanes kept warm).
TEST_F(TransferE2e, BothEndsOfAnHttpsLinkReportItAlike) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-https-link-report-0123456789", {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}});
  const std::vector<std::string> flags{"--transport", "https", "--json"};
  auto& sender = run.start_sender({tree_}, flags);
  auto& receiver = run.start_receiver(out_.path(), flags);
  const auto e = finish_pair(sender, receiver, 90s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  ASSERT_EQ(e.sender.status, std::optional<int>(0)) << e.sender.output;
  ASSERT_EQ(e.receiver.status, std::optional<int>(0)) << e.receiver.output;
  EXPECT_EQ(tree_difference(tree_, out_ / "tree"), "");
  const auto sent = connected_events(e.sender.output), got = connected_events(e.receiver.output);
  ASSERT_EQ(sent.size(), 1u) << e.sender.output;
  ASSERT_EQ(got.size(), 1u) << e.receiver.output;
  EXPECT_EQ(sent[0], got[0]) << sent[0].dump() << " / " << got[0].dump();
  EXPECT_EQ(got[0]["ipv6"], nlohmann::json(false)) << got[0].dump();
  EXPECT_EQ(got[0]["transport"], nlohmann::json("https")) << got[0].dump();
  EXPECT_EQ(e.receiver.output.find("[https] accepted connection closed before its preamble"), kNpos)
      << e.receiver.output;
}

// ---------------------------------------------------------------------------
// Faults. These use HTTPS direct; the first sender is paced (24 Mbit/s, about
// 10 s for the big file) so the receiver's resume journal holds chunks (its
// first write by the way is 5 s into the file) well before the file
// completes.

const std::vector<std::string> kHttps{"--transport", "https"};
const std::vector<std::string> kPacedHttps{"--transport", "https", "--bandwidth", "24"};
const std::map<std::string, std::string> kLoopback{{"ZORVA_ADVERTISE_IP", "127.0.0.1"}};

// The path of a fault case: the paced first sender's flags and everyone
// else's. The QUIC rows use QUIC over ICE on loopback (coturn as the STUN
// server, as in the ladder's QUIC rows).
struct FaultPath {
  std::vector<std::string> paced, plain;
};
const FaultPath kHttpsFault{kPacedHttps, kHttps};
const FaultPath kQuicFault{{"--transport", "quic", "--no-relay-fallback", "--bandwidth", "24"},
                           {"--transport", "quic", "--no-relay-fallback"}};

std::string resumed_line(std::size_t held) {
  return fmt::format("[receiver] resuming big.bin: {}/8 chunks already present", held);
}

// Starts a paced HTTPS transfer and waits until the receiver's journal of
// the big file holds a chunk.
struct Interrupted {
  Process* sender = nullptr;
  Process* receiver = nullptr;
  bool journal = false;  // the journal held a chunk while both ran
};

Interrupted start_paced(E2eRun& run, const fs::path& tree, const fs::path& out, const FaultPath& path = kHttpsFault) {
  Interrupted i;
  i.sender = &run.start_sender({tree}, path.paced);
  i.receiver = &run.start_receiver(out, path.plain);
  i.journal = wait_for_held_chunk(*i.receiver, big_journal(out), 40s);
  EXPECT_TRUE(i.journal) << "receiver:\n" << i.receiver->output() << "\nsender:\n" << i.sender->output();
  return i;
}

// A new pair resumes the big file from the receiver's journal instead of
// starting over, and the tree ends byte-identical.
void resume_with_new_pair(E2eRun& run, const fs::path& tree, const fs::path& out,
                          const FaultPath& path = kHttpsFault) {
  ASSERT_FALSE(fs::exists(out / "tree" / "a" / "b" / "big.bin"));
  ASSERT_TRUE(fs::exists(big_partial(out)));
  const auto held = journal_held_chunks(big_journal(out));
  ASSERT_GE(held.size(), 1u);
  ASSERT_LT(held.size(), 8u);
  auto& s = run.start_sender({tree}, path.plain);
  auto& r = run.start_receiver(out, path.plain);
  const auto e = finish_pair(s, r, 60s);
  expect_delivered(e);
  EXPECT_NE(e.receiver.output.find(resumed_line(held.size())), kNpos) << e.receiver.output;
  EXPECT_EQ(tree_difference(tree, out / "tree"), "");
}

// The survivor of a killed peer retries; the restarted program has a fresh
// identity, which the survivor (pinned to the first peer) refuses, ending
// its run and saying what to do. The restarted program hears why and ends
// too, at once, instead of dialling the survivor for its whole budget.
void expect_restart_refused(Process& survivor, Process& restarted, bool survivor_sends) {
  ASSERT_TRUE(survivor.wait_for_line("connection lost (attempt 1)", 30s)) << survivor.output();
  const auto refused = finish(survivor, 60s);
  expect_clean(refused.output);
  EXPECT_NE(refused.status.value_or(0), 0) << refused.output;
  EXPECT_NE(refused.output.find("peer fingerprint changed on reconnect (expected "), kNpos) << refused.output;
  EXPECT_NE(refused.output.find(") \xe2\x80\x94 aborting for safety"), kNpos) << refused.output;
  EXPECT_NE(refused.output.find("zorva: the other side was started again, so it has a new identity; for safety this "
                                "run takes no other peer \xe2\x80\x94 start this side again with the same code, and "
                                "the receiver resumes from its journal\n"),
            kNpos)
      << refused.output;
  const auto told = finish(restarted, 20s);
  expect_clean(told.output);
  EXPECT_NE(told.status.value_or(0), 0) << told.output;
  const std::string why =
      survivor_sends ? "peer error: fingerprint_changed peer fingerprint changed: this sender is bound to the receiver "
                       "it first confirmed and, for safety, takes no other \xe2\x80\x94 start the sender again, and "
                       "the receiver resumes from its journal\n"
                     : "peer error: fingerprint_changed peer fingerprint changed: this receiver is bound to the sender "
                       "it first confirmed and, for safety, takes no other \xe2\x80\x94 start the receiver again, and "
                       "it resumes from its journal\n";
  const auto refusal = told.output.find("zorva: error: " + why);
  EXPECT_NE(refusal, kNpos) << told.output;
  // Refused once, it does not dial again (it may have dialled before the
  // survivor was back in the room).
  const auto connected = told.output.rfind("verification code (SAS): ");
  EXPECT_NE(connected, kNpos) << told.output;
  EXPECT_EQ(told.output.find("reconnecting (attempt", connected), kNpos) << told.output;
}

TEST_F(TransferE2e, ReceiverKilledMidFileResumesFromItsJournal) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-receiver-killed-0123456789", kLoopback);
  auto first = start_paced(run, tree_, out_.path());
  ASSERT_TRUE(first.journal);
  first.receiver->kill();
  expect_restart_refused(*first.sender, run.start_receiver(out_.path(), kHttps), true);
  resume_with_new_pair(run, tree_, out_.path());
}

TEST_F(TransferE2e, SenderKilledMidFileResumesFromTheReceiversJournal) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-sender-killed-0123456789", kLoopback);
  auto first = start_paced(run, tree_, out_.path());
  ASSERT_TRUE(first.journal);
  first.sender->kill();
  first.receiver->kill();
  resume_with_new_pair(run, tree_, out_.path());
}

// A receiver whose sender dies mid-file leaves the file at once (its control
// stream ends) and tries to reconnect, instead of waiting for data that will
// never come.
TEST_F(TransferE2e, ReceiverNoticesThatItsSenderWasKilled) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-sender-killed-notice-0123456789", kLoopback);
  auto first = start_paced(run, tree_, out_.path());
  ASSERT_TRUE(first.journal);
  first.sender->kill();
  expect_restart_refused(*first.receiver, run.start_sender({tree_}, kHttps), false);
  resume_with_new_pair(run, tree_, out_.path());
}

// The test seams that break a transfer on purpose arm only on a number: a
// blank, a word or a number with something after it leaves every one of
// them off, on both sides, and no warning names one. (A blank or a word
// made chunk 0 unreadable, and the blank without a warning.)
TEST_F(TransferE2e, TestSeamsThatHoldNoNumberStayOff) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  int round = 0;
  for (const std::string off : {" ", "abc", "1x"}) {
    SCOPED_TRACE("'" + off + "'");
    TempDir out;
    E2eRun run(hub, "e2e-seams-off-0123456789-" + std::to_string(round++), kLoopback);
    std::map<std::string, std::string> seams;
    for (const char* name : {"ZORVA_TEST_UNREADABLE_CHUNK", "ZORVA_TEST_STALL_LAST_CHUNK", "ZORVA_TEST_KILL_SUBFLOW_AFTER",
                             "ZORVA_TEST_KILL_SUBFLOW_ONCE", "ZORVA_TEST_STOP_AFTER_CHUNKS", "ZORVA_TEST_FEC_DROP_EVERY"})
      seams[name] = off;
    seams["ZORVA_TEST_PEER_FAULT"] = "corrupt-chunk:" + off;
    auto& sender = run.start_sender({tree_}, kHttps, Launch{.env = seams});
    auto& receiver = run.start_receiver(out.path(), kHttps, Launch{.env = seams});
    const auto e = finish_pair(sender, receiver, 90s);
    expect_clean(e.sender.output);
    expect_clean(e.receiver.output);
    EXPECT_EQ(e.sender.status, std::optional<int>(0)) << e.sender.output;
    EXPECT_EQ(e.receiver.status, std::optional<int>(0)) << e.receiver.output;
    EXPECT_EQ(e.sender.output.find("warning: ZORVA_TEST_"), kNpos) << e.sender.output;
    EXPECT_EQ(e.receiver.output.find("warning: ZORVA_TEST_"), kNpos) << e.receiver.output;
    EXPECT_EQ(tree_difference(tree_, out.path() / "tree"), "");
  }
}

// A folder that holds a named pipe and a socket is sent without them: the
// sender names each in a note, and every file and folder of the rest
// arrives (before, the whole folder was refused with "stat …: Operation
// not supported" and nothing was sent).
TEST_F(TransferE2e, AFolderWithANamedPipeIsSentWithoutIt) {
  ASSERT_EQ(::mkfifo((tree_ / "a" / "fifo").c_str(), 0600), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (tree_ / "listener.sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-named-pipe-skipped-0123456789", kLoopback);
  auto& s = run.start_sender({tree_}, kHttps);
  auto& r = run.start_receiver(out_.path(), kHttps);
  const auto e = finish_pair(s, r, 120s);
  ::close(sock);
  expect_delivered(e);
  EXPECT_NE(e.sender.output.find("note: tree/a/fifo (named pipe)\n"), kNpos) << e.sender.output;
  EXPECT_NE(e.sender.output.find("note: tree/listener.sock (socket)\n"), kNpos) << e.sender.output;
  EXPECT_EQ(e.sender.output.find("Operation not supported"), kNpos) << e.sender.output;
  fs::remove(tree_ / "a" / "fifo");
  fs::remove(tree_ / "listener.sock");
  EXPECT_EQ(tree_difference(tree_, out_.path() / "tree"), "");
}

// Names the receiver cannot use are left out of the offer, over either
// transport, and every other file arrives: one a terminal would act on (an
// escape sequence, a line feed, a right-to-left override, an Arabic letter
// mark), one in Latin-1 and one whose broken UTF-8 lead byte is followed by
// a screen-clearing sequence (before, the Latin-1 name went into the
// catalog and both sides ended with "bad_catalog", and the last one cleared
// the sender's screen). The sender's note names each escaped, and nothing
// either program prints holds them raw.
struct NamesPath {
  const char* name;
  std::vector<std::string> flags;
  bool quic;
};

void PrintTo(const NamesPath& p, std::ostream* os) { *os << p.name; }

class UnusableNamesE2e : public TransferE2e, public ::testing::WithParamInterface<NamesPath> {
 protected:
  void SetUp() override {
    if (!GetParam().quic) return;
    if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
    coturn_.emplace();
    env_["ZORVA_STUN_URL"] = coturn_->stun_url();
  }
  std::optional<zorva::test::Coturn> coturn_;
  std::map<std::string, std::string> env_ = kLoopback;
};

TEST_P(UnusableNamesE2e, AreLeftOutWithEscapedNotesAndTheRestArrives) {
  const struct {
    std::string name;  // below tree/a
    std::string note;  // what the sender prints about it
  } rows[] = {
      {"bad\x1b]0;owned\x07\n\xe2\x80\xaegpj.exe\xd8\x9c",
       "note: tree/a/bad\\u{1b}]0;owned\\u{7}\\u{a}\\u{202e}gpj.exe\\u{61c} (name not usable on the receiver)\n"},
      {"caf\xe9.txt", "note: tree/a/caf\\xe9.txt (name is not UTF-8)\n"},
      {"n\xe0\x1b[2J\x1b[H", "note: tree/a/n\\xe0\\u{1b}[2J\\u{1b}[H (name is not UTF-8)\n"},
  };
  for (const auto& r : rows) zorva::test::write_file(tree_ / "a" / r.name, "not offered");
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("e2e-unusable-names-0123456789-") + GetParam().name, env_);
  auto& s = run.start_sender({tree_}, GetParam().flags);
  auto& r = run.start_receiver(out_.path(), GetParam().flags);
  const auto e = finish_pair(s, r, 120s);
  expect_delivered(e);
  for (const auto& row : rows) EXPECT_NE(e.sender.output.find(row.note), kNpos) << e.sender.output;
  for (const auto* out : {&e.sender.output, &e.receiver.output})
    for (const std::string raw : {"\x1b", "\x07", "\xe2\x80\xae", "\xd8\x9c", "caf\xe9", "n\xe0"})
      EXPECT_EQ(out->find(raw), kNpos) << *out;
  for (const auto& row : rows) fs::remove(tree_ / "a" / row.name);
  EXPECT_EQ(tree_difference(tree_, out_.path() / "tree"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Transports, UnusableNamesE2e,
    ::testing::Values(NamesPath{"https", kHttps, false},
                      NamesPath{"quic", {"--transport", "quic", "--no-relay-fallback"}, true}),
    [](const ::testing::TestParamInfo<NamesPath>& info) { return std::string(info.param.name); });

// A small file on loopback (over QUIC, the path the programs choose), with the leak check on in both
// programs (the suite runs them with it off): the sender's link is upgraded
// to real-UDP subflows, and some are still being dialled or grown when the
// transfer is done. Each program lets go of every subflow, dial and watcher
// it started before it ends, so that the check finds nothing and both end 0.
// Several runs: where the subflows stand at the end varies.
TEST_F(TransferE2e, BothProgramsEndWithNothingOfTheirSubflowsLeftUnderTheLeakCheck) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  const fs::path file = src_.path() / "small.bin";
  {
    std::ofstream f(file, std::ios::binary);
    for (std::size_t i = 0; i < 300'000; ++i) f.put(static_cast<char>((i * 131) ^ (i >> 7)));
  }
  bool upgraded = false;
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE("run " + std::to_string(n));
    TempDir out;
    E2eRun run(hub, "e2e-subflows-end-0123456789-" + std::to_string(n),
               {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}, {"ASAN_OPTIONS", "detect_leaks=1:abort_on_error=0"}});
    auto& sender = run.start_sender({file}, {});
    auto& receiver = run.start_receiver(out.path(), {});
    const auto e = finish_pair(sender, receiver, 90s);
    for (const std::string* o : {&e.sender.output, &e.receiver.output})
      EXPECT_EQ(o->find("LeakSanitizer"), kNpos) << *o;
    ASSERT_NO_FATAL_FAILURE(assert_both_ended_ok(e));
    EXPECT_EQ(zorva::test::read_file(out.path() / "small.bin"), zorva::test::read_file(file));
    upgraded = upgraded || e.sender.output.find("[direct-upgrade] bonded") != kNpos;
  }
  // The case this is about: subflows were dialled.
  EXPECT_TRUE(upgraded);
}

// The receiver has the list of files but has not chosen yet (its user picks
// the files; a large copy it already holds would keep it as long): the
// sender says what it waits for instead of looking hung, and the files
// arrive once the user answers.
TEST_F(TransferE2e, SenderSaysItWaitsForTheSelection) {
  TempDir scratch;
  const fs::path fifo = scratch.path() / "answer";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-select-wait-0123456789", kLoopback);
  Launch rx{.wrap = {"sh", "-c", "exec \"$0\" \"$@\" < '" + fifo.string() + "'"}};
  std::vector<std::string> rx_flags = kHttps;
  rx_flags.push_back("--pick");
  auto& r = run.start_receiver(out_.path(), rx_flags, rx);
  auto& s = run.start_sender({tree_}, kHttps);
  int answer = -1;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (answer < 0 && std::chrono::steady_clock::now() < deadline) {
    answer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (answer < 0) std::this_thread::sleep_for(100ms);
  }
  ASSERT_GE(answer, 0) << "the receiver never opened its answer pipe\n" << r.output();
  const std::string waiting =
      "[send] the receiver has the list of files and may be checking copies it already holds (or its user is "
      "choosing): waiting for its selection (";
  const auto line = s.wait_for_line(waiting, 60s);
  ASSERT_TRUE(line) << "sender:\n" << s.output() << "\nreceiver:\n" << r.output();
  EXPECT_NE(line->find(" s so far, up to 900 s in all)"), kNpos) << *line;
  ASSERT_EQ(::write(answer, "\n", 1), 1);  // Enter: every file
  ::close(answer);
  const auto e = finish_pair(s, r, 90s);
  expect_delivered(e);
  EXPECT_NE(e.receiver.output.find("Select files to receive"), kNpos) << e.receiver.output;
  EXPECT_EQ(tree_difference(tree_, out_.path() / "tree"), "");
}

// The same faults on QUIC over ICE: the receiver's chunk time-out (short
// here) notices a sender that vanished without a word, as a killed
// process on UDP does.
class QuicFaultE2e : public TransferE2e {
 protected:
  void SetUp() override {
    if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
    coturn_.emplace();
    env_["ZORVA_STUN_URL"] = coturn_->stun_url();
  }
  std::optional<zorva::test::Coturn> coturn_;
  std::map<std::string, std::string> env_{{"ZORVA_ADVERTISE_IP", "127.0.0.1"}, {"ZORVA_CHUNK_TIMEOUT_SECS", "5"}};
};

TEST_F(QuicFaultE2e, SenderKilledMidFileResumesFromTheReceiversJournal) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-quic-sender-killed-0123456789", env_);
  auto first = start_paced(run, tree_, out_.path(), kQuicFault);
  ASSERT_TRUE(first.journal);
  first.sender->kill();
  first.receiver->kill();
  resume_with_new_pair(run, tree_, out_.path(), kQuicFault);
}

TEST_F(QuicFaultE2e, ReceiverNoticesThatItsSenderWasKilled) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-quic-sender-killed-notice-0123456789", env_);
  auto first = start_paced(run, tree_, out_.path(), kQuicFault);
  ASSERT_TRUE(first.journal);
  first.sender->kill();
  expect_restart_refused(*first.receiver, run.start_sender({tree_}, kQuicFault.plain), false);
  resume_with_new_pair(run, tree_, out_.path(), kQuicFault);
}

// The sender's program is held for 20 s mid-file (SIGSTOP, then SIGCONT), on
// QUIC: the receiver gives the link up meanwhile (its consent checks go
// unanswered), and what sat in the sender's socket while it was held keeps
// nothing alive. Once it goes on it notices at once that its link is gone,
// and the two meet again within seconds (as after a network cut of the same
// length); the files arrive. The chunk time-out stays as it is by default:
// a short one would have the receiver close the link itself first.
TEST_F(QuicFaultE2e, ASenderHeldForTwentySecondsIsReachedAgainWithinSeconds) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  auto env = env_;
  env.erase("ZORVA_CHUNK_TIMEOUT_SECS");
  E2eRun run(hub, "e2e-quic-sender-held-0123456789", env);
  const std::vector<std::string> quic{"--transport", "quic", "--no-relay-fallback"};
  auto paced = quic;
  paced.insert(paced.end(), {"--bandwidth", "16"});
  auto& sender = run.start_sender({tree_}, paced, Launch{.wait = "90"});
  auto& receiver = run.start_receiver(out_.path(), quic, Launch{.wait = "90"});
  ASSERT_TRUE(wait_for_file(receiver, big_partial(out_.path()), 40s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  // Well into the file: the receiver's acknowledgements fill the sender's
  // socket while it is held.
  std::this_thread::sleep_for(2s);
  sender.signal(SIGSTOP);
  const auto held = std::chrono::steady_clock::now();
  ASSERT_TRUE(receiver.wait_for_line("connection lost (attempt 1)", 20s)) << receiver.output();
  std::this_thread::sleep_until(held + 20s);
  sender.signal(SIGCONT);
  const auto back = std::chrono::steady_clock::now();
  const auto again = receiver.wait_for_line("reconnected via direct/ICE (QUIC)", 60s);
  const auto took = std::chrono::steady_clock::now() - back;
  ASSERT_TRUE(again) << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  std::printf("[held] the receiver reconnected %lld ms after the sender went on\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, 6s) << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  const auto e = finish_pair(sender, receiver, 120s);
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree_, out_ / "tree"), "");
}

// The path drops while both programs stay up: every connection through the
// TCP relay is cut mid-file. Both notice, reconnect with the back-off through
// the relay again (no second SAS confirmation), and the receiver resumes the
// big file from its journal.
TEST_F(TransferE2e, RelayPathCutMidFileBothReconnectAndResume) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TcpCutter relay(hub.relay_port());
  ASSERT_TRUE(relay.ok());
  E2eRun run(hub, "e2e-relay-path-cut-0123456789", {{"ZORVA_RELAY_TCP", relay.address()}});
  const std::vector<std::string> relayed{"--transport", "https", "--relay"};
  auto paced = relayed;
  paced.insert(paced.end(), {"--bandwidth", "24"});
  auto& sender = run.start_sender({tree_}, paced);
  auto& receiver = run.start_receiver(out_.path(), relayed);
  ASSERT_TRUE(wait_for_held_chunk(receiver, big_journal(out_.path()), 40s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  ASSERT_FALSE(fs::exists(out_ / "tree" / "a" / "b" / "big.bin"));
  const int before = relay.connections();
  relay.cut();
  const auto e = finish_pair(sender, receiver, 90s);
  expect_delivered(e);
  expect_one_sas(e);
  for (const auto* out : {&e.sender.output, &e.receiver.output}) {
    EXPECT_NE(out->find("connection lost (attempt 1)"), kNpos) << *out;
    EXPECT_NE(out->find("reconnected via HTTPS relay (TCP) \xe2\x80\x94 resuming"), kNpos) << *out;
  }
  EXPECT_NE(e.receiver.output.find("[receiver] resuming big.bin: "), kNpos) << e.receiver.output;
  EXPECT_GT(relay.connections(), before);
  EXPECT_EQ(tree_difference(tree_, out_ / "tree"), "");
}

// The offer changes while the path is down: the file being sent is cut
// short and a file not yet sent is removed. After the reconnect both
// programs name the two, the rest of the tree arrives, what the receiver
// held of the changed file is gone, and neither run ends as a success.
TEST_F(TransferE2e, SourceChangedBetweenAttemptsIsNamedOnBothSides) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TcpCutter relay(hub.relay_port());
  ASSERT_TRUE(relay.ok());
  E2eRun run(hub, "e2e-source-changed-0123456789", {{"ZORVA_RELAY_TCP", relay.address()}});
  const std::vector<std::string> relayed{"--transport", "https", "--relay"};
  auto paced = relayed;
  paced.insert(paced.end(), {"--bandwidth", "24"});
  auto& sender = run.start_sender({tree_}, paced);
  auto& receiver = run.start_receiver(out_.path(), relayed);
  ASSERT_TRUE(wait_for_file(receiver, big_journal(out_.path()), 40s))
      << "receiver:\n" << receiver.output() << "\nsender:\n" << sender.output();
  fs::resize_file(tree_ / "a" / "b" / "big.bin", 10'000'000);
  fs::remove(tree_ / "small.txt");
  relay.cut();
  const auto e = finish_pair(sender, receiver, 90s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(e.sender.status, std::optional<int>(1)) << e.sender.output;
  EXPECT_EQ(e.receiver.status, std::optional<int>(1)) << e.receiver.output;
  const std::string ended =
      "zorva: error: incomplete transfer: the source changed during the transfer \xe2\x80\x94 2 file(s) not "
      "delivered: tree/a/b/big.bin, tree/small.txt\n";
  for (const auto* out : {&e.sender.output, &e.receiver.output}) EXPECT_NE(out->find(ended), kNpos) << *out;
  EXPECT_NE(e.receiver.output.find("connection lost (attempt 1)"), kNpos) << e.receiver.output;
  // A sender that notices the change before the cut closes the link itself,
  // and says so instead of a lost connection.
  const bool lost = e.sender.output.find("connection lost (attempt 1)") != kNpos;
  const bool closed = e.sender.output.find("[send] this side closed the link (attempt 1): a file changed here while "
                                           "it was sent, and the receiver dials again for the rest\n") != kNpos;
  EXPECT_NE(lost, closed) << e.sender.output;
  EXPECT_NE(e.sender.output.find("[send] tree/a/b/big.bin changed since the transfer started (9.5 MB, was 28.6 MB): "
                                 "the receiver gets it as it is now only if it asks for it again\n"),
            kNpos)
      << e.sender.output;
  EXPECT_NE(e.sender.output.find("[send] tree/small.txt is gone since the transfer started: the receiver does not get "
                                 "it\n"),
            kNpos)
      << e.sender.output;
  EXPECT_NE(e.receiver.output.find("[receiver] tree/a/b/big.bin changed at the sender since the transfer started "
                                   "(9.5 MB, was 28.6 MB): it is not received\n"),
            kNpos)
      << e.receiver.output;
  EXPECT_NE(e.receiver.output.find("[receiver] tree/small.txt is no longer offered by the sender: it is not "
                                   "received\n"),
            kNpos)
      << e.receiver.output;
  EXPECT_EQ(e.receiver.output.find("receive complete"), kNpos) << e.receiver.output;
  EXPECT_EQ(e.sender.output.find("send complete"), kNpos) << e.sender.output;
  // Only the unchanged files arrived; nothing is left of the changed one.
  const fs::path got = out_.path() / "tree";
  EXPECT_EQ(zorva::test::read_file(got / "a" / "b" / "c" / "note.txt"), "a note three folders down\n");
  EXPECT_TRUE(fs::exists(got / "a" / "zero.bin"));
  EXPECT_TRUE(fs::is_directory(got / "empty"));
  EXPECT_FALSE(fs::exists(got / "small.txt"));
  EXPECT_FALSE(fs::exists(got / "a" / "b" / "big.bin"));
  EXPECT_FALSE(fs::exists(big_partial(out_.path())));
  EXPECT_FALSE(fs::exists(big_journal(out_.path())));
}

// The way back to the sender fails once the whole file has left it: the
// receiver gets every byte and ends, while the sender hears nothing (its
// relay connections are muted, then cut). The receiver leaves its farewell
// at the hub; the sender finds it when it comes back and ends as a success
// too, instead of reconnecting until its budget runs out.
struct FinishedUnseen {
  Process* sender = nullptr;
  Ended receiver;
};

FinishedUnseen receiver_finishes_unseen(E2eRun& run, TcpCutter& relay, const fs::path& file, const fs::path& out) {
  FinishedUnseen f;
  const std::vector<std::string> relayed{"--transport", "https", "--relay"};
  auto paced = relayed;
  paced.insert(paced.end(), {"--bandwidth", "80"});
  // The sender's relay connections begin "ZRVR", version 1, role 0.
  relay.mute_replies_after(fs::file_size(file), std::string("ZRVR\x01\x00", 6));
  f.sender = &run.start_sender({file}, paced);
  auto& receiver = run.start_receiver(out, relayed);
  f.receiver = finish(receiver, 60s);
  EXPECT_TRUE(relay.replies_muted()) << relay.forwarded_to_target();
  return f;
}

TEST_F(TransferE2e, ReceiverThatFinishesDuringACutEndsBothSidesAsSuccess) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TcpCutter relay(hub.relay_port());
  ASSERT_TRUE(relay.ok());
  E2eRun run(hub, "e2e-finished-during-cut-0123456789", {{"ZORVA_RELAY_TCP", relay.address()}});
  const fs::path file = tree_ / "a" / "b" / "big.bin";
  auto f = receiver_finishes_unseen(run, relay, file, out_.path());
  expect_clean(f.receiver.output);
  ASSERT_EQ(f.receiver.status, std::optional<int>(0)) << f.receiver.output << "\nsender:\n" << f.sender->output();
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(out_ / "big.bin"), zorva::test::read_file(file)), "");
  // The path comes back to life only as a dead end: the sender's links go.
  relay.cut();
  const auto s = finish(*f.sender, 60s);
  expect_clean(s.output);
  EXPECT_EQ(s.status, std::optional<int>(0)) << s.output << "\nreceiver:\n" << f.receiver.output << "\nhub:\n"
                                             << hub.log(500ms);
  EXPECT_NE(s.output.find("connection lost (attempt 1)"), kNpos) << s.output;
  EXPECT_NE(s.output.find("the receiver has already received everything and ended the transfer (it said so through "
                          "the signalling server)\n"),
            kNpos)
      << s.output;
  EXPECT_NE(s.output.find("send complete\n"), kNpos) << s.output;
  EXPECT_EQ(s.output.find("reconnecting (attempt 3)"), kNpos) << s.output;
}

// A sender started again after its receiver finished learns that from the
// hub at once and, when its run of waits for a peer is over (as long as
// without that word: this run cannot prove it), ends saying why.
TEST_F(TransferE2e, RestartedSenderHearsThatTheReceiverFinished) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TcpCutter relay(hub.relay_port());
  ASSERT_TRUE(relay.ok());
  E2eRun run(hub, "e2e-finished-then-restart-0123456789", {{"ZORVA_RELAY_TCP", relay.address()}});
  const fs::path file = tree_ / "a" / "b" / "big.bin";
  auto f = receiver_finishes_unseen(run, relay, file, out_.path());
  ASSERT_EQ(f.receiver.status, std::optional<int>(0)) << f.receiver.output << "\nsender:\n" << f.sender->output();
  f.sender->kill();
  auto& again = run.start_sender({file}, {"--transport", "https", "--relay"},
                                 Launch{.wait = "5", .env = {{"ZORVA_RECONNECT_MAX_ATTEMPTS", "2"}}});
  const auto e = finish(again, 40s);
  expect_clean(e.output);
  EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
  EXPECT_NE(e.output.find("[signal] the receiver of this code ended a transfer earlier and said so through the "
                          "signalling server; this run cannot tell whether it was this one \xe2\x80\x94 waiting for "
                          "a receiver\n"),
            kNpos)
      << e.output;
  EXPECT_NE(e.output.find("zorva: error: timed out waiting for peer: the receiver had already ended a transfer with "
                          "this code (said by the signalling server) \xe2\x80\x94 if it was this one, nothing is "
                          "left to send\n"),
            kNpos)
      << e.output;
  EXPECT_NE(e.output.find("reconnecting (attempt 2)"), kNpos) << e.output;
  EXPECT_EQ(e.output.find("reconnecting (attempt 3)"), kNpos) << e.output;
}

// Both programs are killed mid-file and a chunk the journal marks as held is
// damaged in the partial file. The receiver's whole-file check must catch it:
// the damaged file is never saved, and the transfer ends byte-identical.
TEST_F(TransferE2e, ChunkCorruptedOnDiskBetweenRunsIsCaught) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "e2e-corrupted-chunk-0123456789", kLoopback);
  const fs::path out = out_.path();
  auto first = start_paced(run, tree_, out);
  ASSERT_TRUE(first.journal);
  first.receiver->kill();
  first.sender->kill();
  const auto held = journal_held_chunks(big_journal(out));
  ASSERT_GE(held.size(), 1u);
  ASSERT_LT(held.size(), 8u);
  {
    std::fstream f(big_partial(out), std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    const std::uint64_t at = static_cast<std::uint64_t>(held.front()) * kChunkSize + 4321;
    f.seekg(static_cast<std::streamoff>(at));
    std::string bytes(64, '\0');
    f.read(bytes.data(), 64);
    for (char& c : bytes) c = static_cast<char>(~c);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), 64);
    ASSERT_TRUE(f);
  }

  auto& s2 = run.start_sender({tree_}, kHttps);
  auto& r2 = run.start_receiver(out, kHttps);
  auto e = finish_pair(s2, r2, 60s);
  EXPECT_NE(e.receiver.output.find(resumed_line(held.size())), kNpos) << e.receiver.output;
  if (e.receiver.status != std::optional<int>(0)) {
    // The mismatch ends that run without saving the file or keeping the
    // damaged partial; a new run fetches it whole.
    EXPECT_NE(e.receiver.output.find("whole-file root hash mismatch"), kNpos) << e.receiver.output;
    EXPECT_FALSE(fs::exists(out / "tree" / "a" / "b" / "big.bin"));
    EXPECT_FALSE(fs::exists(big_partial(out)));
    EXPECT_FALSE(fs::exists(big_journal(out)));
    auto& s3 = run.start_sender({tree_}, kHttps);
    auto& r3 = run.start_receiver(out, kHttps);
    e = finish_pair(s3, r3, 60s);
  }
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree_, out / "tree"), "");
}

}  // namespace
}  // namespace zorva::cli::testing
