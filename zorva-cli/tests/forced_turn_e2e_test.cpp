// A forced TURN relay (`--force-turn`) between the real `zorva send` and
// `zorva recv` programs and a real zorva_signal hub on loopback that hands
// out no TURN server: a direct path is there (both advertise loopback), and
// neither side may take it. Without a usable TURN server both end at once,
// saying so, with the class of a setting refused whatever the refused URL
// reads; with coturn as the TURN server the files go through it, also when
// only one side forces it.
#include "e2e_support.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;
const std::string kDash = "\xe2\x80\x94";
const std::string kBadTurnUrl = "turn:127.0.0.1:92038?transport=udp";

const std::string kNoTurn = "no TURN server is usable for the forced TURN relay: the hub hands out none and "
                            "ZORVA_TURN_URL names none " + kDash +
                            " set up a TURN server, or pick another connection policy";
// The refusal of `url`, whose port 92038 no parser takes (refused before
// any look-up of its host).
std::string refused_turn(const std::string& url) {
  return "no TURN server is usable for the forced TURN relay: " + url +
         " refused (invalid port in ICE server URL: port 92038 is not a number from 1 to 65535) " + kDash +
         " correct the TURN URL, or pick another connection policy";
}
const std::string kRefusedTurn = refused_turn(kBadTurnUrl);
// Refused TURN URLs whose host names read like failures of other classes.
const std::string kWordedTurnUrl = "turn:version_mismatch.test:92038?transport=udp";
const std::string kRefusedWordedTurn = refused_turn(kWordedTurnUrl);
const std::string kQuicTurnUrl = "turn:quic.relay-timeout.test:92038?transport=udp";
const std::string kRefusedQuicTurn = refused_turn(kQuicTurnUrl);
const std::string kTurnInLan = "route policy 'TURN relay only' has no path in LAN mode, which connects straight to "
                               "the peer " + kDash + " leave LAN mode off, or pick another connection policy";
const std::string kTurnOnHttps = "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport " + kDash +
                                 " switch the transport setting to UDP, or pick another connection policy";

struct Refusal {
  const char* name;
  std::vector<std::string> flags;          // beside --force-turn, given to both programs
  std::optional<std::string> turn_url;     // ZORVA_TURN_URL of both programs
  const std::string* said;                 // the error both print
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class ForcedTurnRefusalE2e : public ::testing::TestWithParam<Refusal> {
 protected:
  ForcedTurnRefusalE2e() : tree_(make_sample_tree(src_.path(), 64 * 1024)) {}
  TempDir src_;
  const fs::path tree_;
  TempDir out_;
};

TEST_P(ForcedTurnRefusalE2e, BothSidesEndSayingSoAndNeitherConnects) {
  const Refusal& c = GetParam();
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  std::map<std::string, std::string> env{{"ZORVA_ADVERTISE_IP", "127.0.0.1"}};
  if (c.turn_url) env["ZORVA_TURN_URL"] = *c.turn_url;
  E2eRun run(hub, std::string("e2e-forced-turn-0123456789-") + c.name, env);
  std::vector<std::string> flags = c.flags;
  flags.push_back("--force-turn");
  auto& sender = run.start_sender({tree_}, flags);
  flags.push_back("--json");
  auto& receiver = run.start_receiver(out_.path(), flags);
  const auto started = std::chrono::steady_clock::now();
  const auto e = finish_pair(sender, receiver, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  for (const Ended* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_NE(side->output.find("zorva: error: " + *c.said + "\n"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("connected via"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("[direct-upgrade]"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("verification code"), kNpos) << side->output;
  }
  const auto event = error_event(e.receiver.output);
  ASSERT_TRUE(event) << e.receiver.output;
  EXPECT_EQ((*event)["message"], *c.said);
  EXPECT_EQ((*event)["kind"], "NoPath");
  EXPECT_EQ((*event)["transient"], false);
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForcedTurnRefusalE2e,
    ::testing::Values(Refusal{"auto_no_turn", {}, std::nullopt, &kNoTurn},
                      Refusal{"quic_no_turn", {"--transport", "quic"}, std::nullopt, &kNoTurn},
                      Refusal{"auto_refused_url", {}, kBadTurnUrl, &kRefusedTurn},
                      Refusal{"quic_refused_url", {"--transport", "quic"}, kBadTurnUrl, &kRefusedTurn},
                      Refusal{"auto_worded_url", {}, kWordedTurnUrl, &kRefusedWordedTurn},
                      Refusal{"quic_worded_url", {"--transport", "quic"}, kQuicTurnUrl, &kRefusedQuicTurn},
                      Refusal{"lan", {"--lan"}, std::nullopt, &kTurnInLan},
                      Refusal{"https", {"--transport", "https"}, std::nullopt, &kTurnOnHttps}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// One side alone forces the relay, the other would go direct: the one pair
// ICE may take runs through that side's TURN allocation, and both say so.
// The forcing side's relayed candidate goes out through the hub before its
// first check leaves through the TURN server; when the hub is the slower of
// the two ways, the other side hears the check first and knows the address
// only as peer-reflexive until the candidate comes. Two cases make that
// order certain: a hub slow toward the receiver together with a long way
// from the sender to its TURN server (the candidate comes after the check,
// before the pair is chosen), and a hub slow toward the sender (it comes
// after the pair is chosen).
struct OneSide {
  const char* name;
  bool receiver_forces;
  bool late_hub;   // what the hub sends the side that does not force is held back
  bool slow_turn;  // the forcing side's datagrams to and from its TURN server are held back
};

void PrintTo(const OneSide& c, std::ostream* os) { *os << c.name; }

constexpr auto kLateHub = 400ms;
constexpr auto kSlowTurn = 100ms;

class ForcedTurnOneSideE2e : public ::testing::TestWithParam<OneSide> {
 protected:
  // Smaller over the long TURN path, whose round trip paces the transfer.
  ForcedTurnOneSideE2e() : tree_(make_sample_tree(src_.path(), GetParam().slow_turn ? 300'000 : 2'000'000)) {}
  TempDir src_;
  const fs::path tree_;
  TempDir out_;
};

TEST_P(ForcedTurnOneSideE2e, FilesGoThroughItsTurnServer) {
  const OneSide& c = GetParam();
  if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  zorva::test::Coturn coturn;
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TcpCutter late_hub(hub.port());
  ASSERT_TRUE(late_hub.ok());
  late_hub.delay_replies(kLateHub);
  UdpDelay slow_turn(coturn.port(), kSlowTurn);
  ASSERT_TRUE(slow_turn.ok());
  const std::map<std::string, std::string> env{{"ZORVA_ADVERTISE_IP", "127.0.0.1"},
                                               {"ZORVA_STUN_URL", coturn.stun_url()},
                                               {"ZORVA_TURN_URL", coturn.turn_url()},
                                               {"ZORVA_TURN_USER", "zorva"},
                                               {"ZORVA_TURN_PASS", "zorva-test-pass"}};
  E2eRun run(hub, std::string("e2e-forced-turn-one-side-0123456789-") + c.name, env);
  const std::vector<std::string> forced{"--force-turn"}, plain{};
  Launch forcing, other;
  if (c.late_hub) other.signal = "ws://" + late_hub.address() + "/ws";
  if (c.slow_turn) forcing.env["ZORVA_TURN_URL"] = "turn:127.0.0.1:" + std::to_string(slow_turn.port());
  auto& sender = run.start_sender({tree_}, c.receiver_forces ? plain : forced, c.receiver_forces ? other : forcing);
  auto& receiver = run.start_receiver(out_.path(), c.receiver_forces ? forced : plain,
                                      c.receiver_forces ? forcing : other);
  const auto e = finish_pair(sender, receiver, 90s);
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree_, out_ / "tree"), "");
  if (c.late_hub) {
    EXPECT_GE(late_hub.connections(), 1);
  }
  for (const Ended* side : {&e.sender, &e.receiver}) {
    EXPECT_NE(side->output.find("connected via relay (QUIC)\n"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("connected via direct"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("[direct-upgrade]"), kNpos) << side->output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sides, ForcedTurnOneSideE2e,
    ::testing::Values(OneSide{"sender", false, false, false}, OneSide{"receiver", true, false, false},
                      OneSide{"sender_check_before_candidate", false, true, true},
                      OneSide{"receiver_candidate_after_choice", true, true, false}),
    [](const ::testing::TestParamInfo<OneSide>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing

namespace zorva::cli::testing {
namespace {

// A side that gives its forced TURN relay up in the room (the hub hands out
// no TURN server, its TURN server does not answer, or refuses the
// credentials) says why through the hub: the other side, which does not
// force the relay, ends a few seconds later at most, non-zero and not
// transient, saying that the peer's forced relay found no usable TURN
// server, instead of waiting for it and dialling again for minutes. The
// side that gave up names its TURN server and why. When both force the
// relay, both end so. A hub that relays no data (without -enable-relay)
// leaves the forced relay no fallback, the fallback left on or not.
enum class Turn { None, Silent, WrongPassword };
struct GivingUp {
  const char* name;
  bool receiver_forces;
  bool both_force;
  std::vector<std::string> flags;  // of both programs
  Turn turn;                       // what the forcing side has as its TURN server
  bool hub_relays = true;          // the hub runs with -enable-relay
};

void PrintTo(const GivingUp& c, std::ostream* os) { *os << c.name; }

class ForcedTurnGivingUpE2e : public ::testing::TestWithParam<GivingUp> {
 protected:
  ForcedTurnGivingUpE2e() : tree_(make_sample_tree(src_.path(), 64 * 1024)) {}
  TempDir src_;
  const fs::path tree_;
  TempDir out_;
};

TEST_P(ForcedTurnGivingUpE2e, ThePeerHearsWhyAndEndsAtOnce) {
  const GivingUp& c = GetParam();
  if (c.turn == Turn::WrongPassword && !zorva::test::have_program("turnserver"))
    GTEST_SKIP() << "coturn (turnserver) is not installed";
  SignalHub hub = c.hub_relays ? SignalHub() : SignalHub(SignalHub::NoRelay{});
  ASSERT_TRUE(hub.ok()) << hub.error();
  zorva::test::SilentUdp silent;
  std::optional<zorva::test::Coturn> coturn;
  Launch forcing;
  std::string said;  // what the forcing side ends with
  switch (c.turn) {
    case Turn::None:
      said = kNoTurn;
      break;
    case Turn::Silent:
      forcing.env["ZORVA_TURN_URL"] = silent.turn_url();
      said = "no TURN server is usable for the forced TURN relay: " + silent.turn_url() + " did not answer " + kDash +
             " check that the TURN server runs and can be reached, or pick another connection policy";
      break;
    case Turn::WrongPassword:
      coturn.emplace();
      forcing.env["ZORVA_TURN_URL"] = coturn->turn_url();
      forcing.env["ZORVA_TURN_USER"] = "zorva";
      forcing.env["ZORVA_TURN_PASS"] = "not-the-test-pass";
      said = "no TURN server is usable for the forced TURN relay: " + coturn->turn_url() +
             " refused the credentials (error 401) " + kDash +
             " check the TURN user name and password (ZORVA_TURN_USER and ZORVA_TURN_PASS, or the signalling "
             "server's TURN secret), or pick another connection policy";
      break;
  }
  E2eRun run(hub, std::string("e2e-forced-turn-gave-up-0123456789-") + c.name, {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}});
  std::vector<std::string> forced = c.flags, plain = c.flags;
  forced.push_back("--force-turn");
  Launch other;
  if (c.both_force) other = forcing;
  const auto& other_flags = c.both_force ? forced : plain;
  std::vector<std::string> receiver_flags = c.receiver_forces ? forced : other_flags;
  receiver_flags.push_back("--json");
  auto& sender = run.start_sender({tree_}, c.receiver_forces ? other_flags : forced, c.receiver_forces ? other : forcing);
  auto& receiver = run.start_receiver(out_.path(), receiver_flags, c.receiver_forces ? forcing : other);
  Process& forcing_side = c.receiver_forces ? receiver : sender;
  Process& other_side = c.receiver_forces ? sender : receiver;

  const auto started = std::chrono::steady_clock::now();
  const auto forcing_status = forcing_side.wait(90s);
  const auto gave_up = std::chrono::steady_clock::now();
  const auto other_status = other_side.wait(60s);
  const auto heard = std::chrono::steady_clock::now();
  forcing_side.drain(2s);
  other_side.drain(2s);
  if (!forcing_status) forcing_side.kill();
  if (!other_status) other_side.kill();
  const std::string forcing_out = forcing_side.output(), other_out = other_side.output();
  ASSERT_TRUE(forcing_status) << forcing_out;
  ASSERT_TRUE(other_status) << "the other side still ran " << std::chrono::duration_cast<std::chrono::seconds>(heard - gave_up).count()
                            << " s after the forcing side ended:\n" << other_out;
  // The other side ends within a few seconds of the forcing side's end.
  EXPECT_LT(heard - gave_up, 8s) << other_out;
  EXPECT_LT(gave_up - started, 40s) << forcing_out;
  if (c.turn == Turn::Silent) EXPECT_GT(silent.datagrams(), 0u);

  const std::string peer = c.receiver_forces ? "receiver" : "sender";
  const std::string heard_why = "the " + peer + "'s forced TURN relay found no usable TURN server, and it gave the "
                                "transfer up (it said so through the signalling server) " + kDash + " the " + peer +
                                " needs a working TURN server, or another connection policy";
  for (const std::string* out : {&forcing_out, &other_out}) {
    expect_clean(*out);
    EXPECT_EQ(out->find("connected via"), kNpos) << *out;
    EXPECT_EQ(out->find("verification code"), kNpos) << *out;
    EXPECT_EQ(out->find("relay fallback is disabled"), kNpos) << *out;
    EXPECT_EQ(out->find("no local HOST candidates"), kNpos) << *out;
    EXPECT_EQ(out->find("reconnecting"), kNpos) << *out;
    EXPECT_EQ(out->find("connection lost"), kNpos) << *out;
  }
  EXPECT_EQ(*forcing_status, 1) << forcing_out;
  EXPECT_EQ(*other_status, 1) << other_out;
  EXPECT_NE(forcing_out.find("zorva: error: " + said + "\n"), kNpos) << forcing_out;
  // Both forcing: each ends on its own TURN server's silence, or on the
  // peer's word when that came first.
  const std::string other_heard = other_out.find("zorva: error: " + heard_why + "\n") != kNpos ? heard_why : said;
  if (!c.both_force) EXPECT_EQ(other_heard, heard_why);
  EXPECT_NE(other_out.find("zorva: error: " + other_heard + "\n"), kNpos) << other_out;
  const auto event = error_event(receiver.output());
  ASSERT_TRUE(event) << receiver.output();
  EXPECT_EQ((*event)["kind"], "NoPath");
  EXPECT_EQ((*event)["transient"], false);
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForcedTurnGivingUpE2e,
    ::testing::Values(GivingUp{"quic_sender_no_turn", false, false, {"--transport", "quic"}, Turn::None},
                      GivingUp{"auto_sender_silent_turn", false, false, {}, Turn::Silent},
                      GivingUp{"auto_receiver_refused_credentials", true, false, {}, Turn::WrongPassword},
                      GivingUp{"quic_receiver_silent_turn_no_fallback", true, false,
                               {"--transport", "quic", "--no-relay-fallback"}, Turn::Silent},
                      GivingUp{"auto_both_silent_turn", false, true, {}, Turn::Silent},
                      GivingUp{"quic_sender_silent_turn_hub_relays_nothing", false, false, {"--transport", "quic"},
                               Turn::Silent, false},
                      GivingUp{"quic_receiver_refused_credentials_hub_relays_nothing", true, false,
                               {"--transport", "quic"}, Turn::WrongPassword, false}),
    [](const ::testing::TestParamInfo<GivingUp>& info) { return std::string(info.param.name); });

// The same forced relay through a silent TURN server, with the fallback left
// on and a hub that relays: the forcing side names the silent server, then
// the files go through the hub's relay.
TEST(ForcedTurnFallbackE2e, ASilentTurnServerFallsBackToTheHubsRelay) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  zorva::test::SilentUdp silent;
  TempDir src_dir, out_dir;
  const fs::path tree = make_sample_tree(src_dir.path(), 64 * 1024);
  E2eRun run(hub, "e2e-forced-turn-fallback-0123456789", {{"ZORVA_ADVERTISE_IP", "127.0.0.1"}});
  Launch forcing;
  forcing.env["ZORVA_TURN_URL"] = silent.turn_url();
  auto& sender = run.start_sender({tree}, {"--transport", "quic", "--force-turn"}, forcing);
  auto& receiver = run.start_receiver(out_dir.path(), {"--transport", "quic"});
  const auto e = finish_pair(sender, receiver, 90s);
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree, out_dir / "tree"), "");
  EXPECT_GT(silent.datagrams(), 0u);
  EXPECT_NE(e.sender.output.find("(TURN: " + silent.turn_url() + " did not answer)"), kNpos) << e.sender.output;
  for (const Ended* side : {&e.sender, &e.receiver})
    EXPECT_NE(side->output.find("connected via relay (QUIC)\n"), kNpos) << side->output;
}

}  // namespace
}  // namespace zorva::cli::testing

namespace zorva::cli::testing {
namespace {

// ---------------------------------------------------------------------------
// Every TURN allocation of a forced-TURN transfer goes back to the TURN
// server before the programs exit, however the run ended: coturn, whose relay
// range holds only what about one run takes, holds no relay socket for them
// once both programs are gone. Several runs, one after the other, on one
// server; also with every core of the machine busy (where a program ends
// before a task it leaves behind gets to run).

// The relay ports coturn holds open (its sockets bound in its relay range).
std::vector<std::string> relay_sockets(const zorva::test::Coturn& turn) {
  std::vector<std::string> held;
  const auto listed = zorva::test::run_command("ss -H -uanp 2>&1");
  const std::string owner = "pid=" + std::to_string(turn.pid()) + ",";
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(owner) == kNpos) continue;
    std::istringstream cols(line);
    std::string state, recv_q, send_q, local;
    cols >> state >> recv_q >> send_q >> local;
    const auto colon = local.rfind(':');
    if (colon == kNpos) continue;
    const int port = std::atoi(local.c_str() + colon + 1);
    if (port >= turn.relay_range().first && port <= turn.relay_range().second) held.push_back(local);
  }
  return held;
}

// Waits up to `most` until coturn holds no relay socket; what it still
// holds then.
std::vector<std::string> relay_sockets_left(const zorva::test::Coturn& turn, std::chrono::milliseconds most) {
  const auto deadline = std::chrono::steady_clock::now() + most;
  auto held = relay_sockets(turn);
  while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    held = relay_sockets(turn);
  }
  return held;
}

enum class RunEnd { Complete, ReceiverStopped, SenderStopped };
struct ForcedRun {
  const char* name;
  RunEnd end;
  int sig = 0;
};

struct Allocations {
  const char* name;
  bool busy;  // every core runs a busy loop meanwhile
};

void PrintTo(const Allocations& c, std::ostream* os) { *os << c.name; }

class ForcedTurnAllocationsE2e : public ::testing::TestWithParam<Allocations> {};

TEST_P(ForcedTurnAllocationsE2e, NoneIsLeftAtTheServerAfterEachRun) {
  if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  if (!zorva::test::have_program("ss")) GTEST_SKIP() << "ss (iproute2) is not installed";
  zorva::test::Coturn::Options opts;
  opts.relay_ports = 50;
  zorva::test::Coturn turn(opts);
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TempDir src;
  const fs::path tree = make_sample_tree(src.path(), 6u << 20);
  std::map<std::string, std::string> env{{"ZORVA_ADVERTISE_IP", "127.0.0.1"},
                                         {"ZORVA_STUN_URL", turn.stun_url()},
                                         {"ZORVA_TURN_URL", turn.turn_url()},
                                         {"ZORVA_TURN_USER", "zorva"},
                                         {"ZORVA_TURN_PASS", "zorva-test-pass"}};
  std::vector<zorva::test::Process> hogs;
  if (GetParam().busy) {
    // As many allocations as a busy machine makes (16 per side), and a busy
    // loop on every core.
    env["ZORVA_TURN_LANES"] = "16";
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      hogs.push_back(zorva::test::Process::spawn({"sh", "-c", "while :; do :; done"}));
  }
  const std::vector<std::string> forced{"--transport", "quic", "--force-turn"};
  const ForcedRun runs[] = {{"complete", RunEnd::Complete},
                            {"receiver_ctrl_c", RunEnd::ReceiverStopped, SIGINT},
                            {"sender_terminated", RunEnd::SenderStopped, SIGTERM},
                            {"complete_again", RunEnd::Complete}};
  for (const ForcedRun& r : runs) {
    SCOPED_TRACE(r.name);
    TempDir out;
    E2eRun run(hub, std::string("e2e-forced-turn-allocations-0123456789-") + GetParam().name + "-" + r.name, env);
    auto paced = forced;
    if (r.end != RunEnd::Complete) paced.insert(paced.end(), {"--bandwidth", "8"});
    auto& sender = run.start_sender({tree}, paced);
    auto& receiver = run.start_receiver(out.path(), forced);
    if (r.end != RunEnd::Complete) {
      ASSERT_TRUE(wait_for_file(receiver, big_partial(out.path()), 60s)) << receiver.output() << sender.output();
      (r.end == RunEnd::ReceiverStopped ? receiver : sender).signal(r.sig);
    }
    const auto e = finish_pair(sender, receiver, 90s);
    expect_clean(e.sender.output);
    expect_clean(e.receiver.output);
    for (const Ended* side : {&e.sender, &e.receiver}) {
      ASSERT_TRUE(side->status) << side->output;
      EXPECT_NE(side->output.find("connected via relay (QUIC)\n"), kNpos) << side->output;
    }
    if (r.end == RunEnd::Complete) {
      expect_delivered(e);
      EXPECT_EQ(tree_difference(tree, out.path() / "tree"), "");
    } else {
      const Ended& stopped = r.end == RunEnd::ReceiverStopped ? e.receiver : e.sender;
      const Ended& peer = r.end == RunEnd::ReceiverStopped ? e.sender : e.receiver;
      EXPECT_EQ(stopped.status, std::optional<int>(128 + r.sig)) << stopped.output;
      EXPECT_EQ(peer.status, std::optional<int>(1)) << peer.output;
    }
    // Both programs are gone: coturn takes a moment to end an allocation
    // given back; one left behind would stay for its lifetime (600 s).
    const auto left = relay_sockets_left(turn, 3s);
    EXPECT_EQ(left, std::vector<std::string>{}) << "sender:\n" << e.sender.output << "\nreceiver:\n"
                                                 << e.receiver.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, ForcedTurnAllocationsE2e,
                         ::testing::Values(Allocations{"quiet", false}, Allocations{"busy", true}),
                         [](const ::testing::TestParamInfo<Allocations>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
