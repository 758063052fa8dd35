// How a transfer ends between the real `zorva send` and `zorva recv`
// programs and a real zorva_signal hub on loopback, when it cannot go on:
// local errors before any connection, refusals one side tells the other, a
// receiver that cannot save (whatever its folders are named), a name taken at
// the destination while the file arrived. Every case waits for both programs
// to end by themselves.
#include "e2e_support.hpp"

#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/test/private_network.hpp>
#include <zorva/test/services.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>

#include <functional>
#include <sstream>
#include <thread>

namespace zorva::cli::testing {
namespace {

constexpr std::size_t kNpos = std::string::npos;
const std::string kDash = "\xe2\x80\x94";

const std::vector<std::string> kHttps{"--transport", "https"};
const std::vector<std::string> kQuic{"--transport", "quic", "--no-relay-fallback"};
const std::map<std::string, std::string> kLoopback{{"ZORVA_ADVERTISE_IP", "127.0.0.1"}};

// The programs' settings on loopback and, for QUIC, coturn started into
// `coturn` as their STUN server. False when QUIC is asked for and coturn is
// not installed.
bool loopback_env(bool quic, std::optional<zorva::test::Coturn>& coturn, std::map<std::string, std::string>& env) {
  env = kLoopback;
  if (!quic) return true;
  if (!zorva::test::have_program("turnserver")) return false;
  coturn.emplace();
  env["ZORVA_STUN_URL"] = coturn->stun_url();
  return true;
}

void expect_clean(const std::string& output) {
  EXPECT_EQ(output.find("runtime error:"), kNpos) << output;
  EXPECT_EQ(output.find("ERROR: AddressSanitizer"), kNpos) << output;
}

class EndingsE2e : public ::testing::Test {
 protected:
  EndingsE2e() : tree_(make_sample_tree(src_.path())) {}
  TempDir src_;
  const fs::path tree_;
  TempDir out_;
};

// ---------------------------------------------------------------------------
// What can be told without a peer is told at once: before a room code is
// shown or a connection is tried, as an error no retry can mend. A logger
// listens on a free port p throughout; @WRAPPED names it as p + 65536, @TWO
// as the first of two port texts (p, then the hub's), and it must hear
// nothing.

struct LocalError {
  const char* name;
  std::function<std::vector<std::string>(const fs::path& scratch)> argv;  // after "zorva"
  // The start of the error text (after "zorva: error: "); @S: the scratch
  // folder, @P: p + 65536, @Q: p and the hub's port as "p:hub".
  std::string said;
  const char* kind;  // the JSON event's "kind"
  std::vector<std::string> before = {};  // a `zorva` run made first (after "zorva")
  std::map<std::string, std::string> env = {};  // settings of the run
};

void PrintTo(const LocalError& c, std::ostream* os) { *os << c.name; }

class LocalErrorE2e : public ::testing::TestWithParam<LocalError> {};

TEST_P(LocalErrorE2e, EndsAtOnceAsPermanent) {
  const LocalError& c = GetParam();
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::uint16_t wrapped = zorva::test::free_tcp_port();
  zorva::test::HeadLog wrapped_log({{"127.0.0.1", wrapped}});
  const std::string past = std::to_string(wrapped + 65536);
  // Two port texts: the logger's, then the hub's (the last alone would pass).
  const std::string two = std::to_string(wrapped) + ":" + std::to_string(hub.port());
  const auto filled = [&](const std::string& a) {
    if (a == "@HUB") return hub.url();
    if (a == "@WRAPPED") return "ws://127.0.0.1:" + past + "/ws";
    if (a == "@TWO") return "ws://127.0.0.1:" + two + "/ws";
    if (a == "@ATS") return "ws://a@127.0.0.1:" + std::to_string(wrapped) + "@b:" + std::to_string(hub.port()) + "/ws";
    return a;
  };
  TempDir scratch, root;
  Process::Options o;
  o.env = {{"ZORVA_CONFIG_ROOT", root.path().string()}, {"HOME", root.path().string()}};
  if (!c.before.empty()) {
    std::vector<std::string> first{zorva::test::program("zorva").string()};
    for (const auto& a : c.before) first.push_back(filled(a));
    auto setup = Process::spawn(first, o);
    const auto done = finish(setup, 15s);
    ASSERT_EQ(done.status, std::optional<int>(0)) << done.output;
  }
  std::vector<std::string> argv{zorva::test::program("zorva").string(), "--json"};
  for (auto& a : c.argv(scratch.path())) argv.push_back(filled(a));
  argv.insert(argv.end(), {"--yes", "--no-usage-stats", "--wait", "45"});
  for (const auto& [k, v] : c.env) o.env[k] = v;
  auto p = Process::spawn(argv, o);
  const auto e = finish(p, 15s);
  std::string said = c.said;
  if (auto at = said.find("@S"); at != kNpos) said.replace(at, 2, scratch.path().string());
  if (auto at = said.find("@P"); at != kNpos) said.replace(at, 2, past);
  if (auto at = said.find("@Q"); at != kNpos) said.replace(at, 2, two);
  EXPECT_TRUE(wrapped_log.seen().empty()) << wrapped_log.seen().front().head;
  expect_clean(e.output);
  ASSERT_EQ(e.status, std::optional<int>(1)) << e.output;
  EXPECT_NE(e.output.find("zorva: error: " + said), kNpos) << e.output;
  EXPECT_EQ(e.output.find("room code"), kNpos) << e.output;
  EXPECT_EQ(e.output.find("connecting"), kNpos) << e.output;
  EXPECT_EQ(e.output.find("retrying"), kNpos) << e.output;
  const auto ev = error_event(e.output);
  ASSERT_TRUE(ev) << e.output;
  EXPECT_EQ((*ev)["message"].get<std::string>().rfind(said, 0), 0u) << e.output;
  EXPECT_EQ((*ev)["kind"], c.kind);
  EXPECT_EQ((*ev)["transient"], false) << e.output;
}

constexpr const char* kLocalErrorCode = "endings-local-error-0123456789";

std::vector<std::string> send_of(std::vector<std::string> rest) {
  std::vector<std::string> a{"send", "--signal", "@HUB", "--code", kLocalErrorCode};
  a.insert(a.end(), rest.begin(), rest.end());
  return a;
}

// A `send` of a one-byte file over the signalling address `signal`.
std::vector<std::string> send_file_over(const fs::path& scratch, const std::string& signal) {
  const fs::path f = scratch / "f.txt";
  std::ofstream(f) << "x";
  return {"send", "--signal", signal, "--code", kLocalErrorCode, f.string()};
}

// A `recv` into the scratch folder with `flags` before its code.
std::vector<std::string> recv_of(const fs::path& scratch, std::vector<std::string> flags) {
  std::vector<std::string> a{"recv"};
  a.insert(a.end(), flags.begin(), flags.end());
  a.insert(a.end(), {"--code", kLocalErrorCode, "--out", scratch.string()});
  return a;
}

fs::path crowded_folder(const fs::path& scratch, std::size_t entries) {
  const fs::path dir = scratch / "crowded";
  fs::create_directories(dir);
  for (std::size_t i = 0; i < entries; ++i) std::ofstream(dir / ("f" + std::to_string(i)));
  return dir;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LocalErrorE2e,
    ::testing::Values(
        LocalError{"missing_file",
                   [](const fs::path& s) { return send_of({(s / "nonexistent" / "file.txt").string()}); },
                   "@S/nonexistent/file.txt: No such file or directory", "Io"},
        // A path a terminal would act on is shown escaped.
        LocalError{"missing_file_with_control_characters",
                   [](const fs::path& s) { return send_of({(s / "gone\x1b[2J\n\xe2\x80\xae.txt").string()}); },
                   "@S/gone\\u{1b}[2J\\u{a}\\u{202e}.txt: No such file or directory", "Io"},
        LocalError{"folder_over_the_entry_cap",
                   [](const fs::path& s) { return send_of({crowded_folder(s, 4097).string()}); },
                   "too many entries (4097) " + kDash + " the catalog max is 4096", "Unknown"},
        LocalError{"malformed_signal_url_send",
                   [](const fs::path& s) { return send_file_over(s, "ws://exa mple/ws"); },
                   "signal dial: bad url: ", "Signal"},
        LocalError{"malformed_signal_url_recv",
                   [](const fs::path& s) { return recv_of(s, {"--signal", "ws:///ws"}); },
                   "signal dial: bad url: no host", "Signal"},
        // A port past 65535 is refused by its number, never dialled modulo 65536.
        LocalError{"port_past_65535_send",
                   [](const fs::path& s) { return send_file_over(s, "@WRAPPED"); },
                   "signal dial: bad url: port @P is not a number from 1 to 65535", "Signal"},
        LocalError{"port_past_65535_in_the_settings_recv",
                   [](const fs::path& s) { return recv_of(s, {}); },
                   "signal dial: bad url: port @P is not a number from 1 to 65535", "Signal",
                   {"config", "set", "signal", "@WRAPPED"}},
        LocalError{"two_port_texts_send",
                   [](const fs::path& s) { return send_file_over(s, "@TWO"); },
                   "signal dial: bad url: port @Q is not a number from 1 to 65535", "Signal"},
        // A second "@": the port check would read the hub's port, a URL
        // parser the logger's.
        LocalError{"two_at_signs_send",
                   [](const fs::path& s) { return send_file_over(s, "@ATS"); },
                   "signal dial: bad url: the address holds more than one \"@\" before its host (write an \"@\" of "
                   "a user name or password as %40)",
                   "Signal"},
        // A colon without a port, which a dial would take for port 80.
        LocalError{"empty_port_recv",
                   [](const fs::path& s) { return recv_of(s, {"--signal", "ws://127.0.0.1:/ws"}); },
                   "signal dial: bad url: the port is not a number from 1 to 65535", "Signal"},
        LocalError{"two_port_texts_in_the_settings_recv",
                   [](const fs::path& s) { return recv_of(s, {}); },
                   "signal dial: bad url: port @Q is not a number from 1 to 65535", "Signal",
                   {"config", "set", "signal", "@TWO"}},
        // A listener port that is no port is refused, never taken for any free port.
        LocalError{"https_port_past_65535_recv",
                   [](const fs::path& s) { return recv_of(s, {"--signal", "@HUB", "--transport", "https"}); },
                   "ZORVA_HTTPS_PORT: port 70000 is not a number from 1 to 65535 (unset it, or set 0, to listen on "
                   "any free port)",
                   "Unknown",
                   {},
                   {{"ZORVA_HTTPS_PORT", "70000"}}},
        LocalError{"code_too_short",
                   [](const fs::path& s) {
                     return std::vector<std::string>{"recv", "--signal", "@HUB", "--code", "short", "--out",
                                                     s.string()};
                   },
                   "--code is too short for a public signaling server: have 5 chars, need at least 26", "Signal"}),
    [](const ::testing::TestParamInfo<LocalError>& info) { return std::string(info.param.name); });

// A STUN address whose port the check refuses is refused as the signalling
// one is: both sides end at once with the refusal, of class Signal and not
// transient.
TEST_F(EndingsE2e, StunPortPast65535EndsBothAsASignallingAddressDoes) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  auto env = kLoopback;
  env["ZORVA_STUN_URL"] = "stun:127.0.0.1:99999";
  E2eRun run(hub, "endings-stun-port-past-65535-0123456789", env);
  auto flags = kQuic;
  flags.push_back("--json");
  auto& sender = run.start_sender({tree_}, flags);
  auto& receiver = run.start_receiver(out_.path(), flags);
  const auto e = finish_pair(sender, receiver, 40s);
  const std::string said = "ice stun url: invalid port in ICE server URL: port 99999 is not a number from 1 to 65535";
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("reconnecting (attempt"), kNpos) << side->output;
    EXPECT_NE(side->output.find("zorva: error: " + said + "\n"), kNpos) << side->output;
    const auto ev = error_event(side->output);
    ASSERT_TRUE(ev) << side->output;
    EXPECT_EQ((*ev)["kind"], "Signal") << side->output;
    EXPECT_EQ((*ev)["transient"], false) << side->output;
  }
}

// A TCP relay address that names no one port of one host (ZORVA_RELAY_TCP,
// as the user may write it: two port texts, no port, a "[" left open, an
// IPv6 host without its port, a bracket inside a host) is refused as
// written, never handed to the system resolver as a host "127.0.0.1:<p>",
// "[::1", "[:" or "127.0.0[x]1" to look up, nor dialled at port 0: the
// rendezvous relay's rung says so, nothing reaches the first port, and the
// hub's WebSocket relay, the next rung, carries the files. The sender, whose
// rung ends when the receiver leaves it, says so, never that the signal
// closed.

struct RelayAddress {
  const char* name;
  // The setting and the refusal after "https: cannot resolve <setting>: ",
  // for a free port p and the hub's relay port.
  std::function<std::pair<std::string, std::string>(std::uint16_t p, std::uint16_t hub)> written;
};

void PrintTo(const RelayAddress& c, std::ostream* os) { *os << c.name; }

class RelayAddressE2e : public EndingsE2e, public ::testing::WithParamInterface<RelayAddress> {};

TEST_P(RelayAddressE2e, IsRefusedBeforeAnyLookUp) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::uint16_t first = zorva::test::free_tcp_port();
  zorva::test::HeadLog first_log({{"127.0.0.1", first}});
  const auto [setting, refusal] = GetParam().written(first, hub.relay_port());
  auto env = kLoopback;
  env["ZORVA_RELAY_TCP"] = setting;
  E2eRun run(hub, std::string("endings-relay-address-0123456789-") + GetParam().name, env);
  const std::vector<std::string> relayed{"--transport", "https", "--relay"};
  auto& sender = run.start_sender({tree_}, relayed);
  auto& receiver = run.start_receiver(out_.path(), relayed);
  const auto e = finish_pair(sender, receiver, 90s);
  expect_delivered(e);
  EXPECT_EQ(tree_difference(tree_, out_ / "tree"), "");
  EXPECT_TRUE(first_log.seen().empty()) << first_log.seen().front().where;
  const std::string said = "https: cannot resolve " + setting + ": " + refusal;
  EXPECT_NE(e.receiver.output.find(said), kNpos) << e.receiver.output;
  for (const auto* side : {&e.sender, &e.receiver})
    EXPECT_NE(side->output.find("connected via relay"), kNpos) << side->output;
  // The sender's rung ended because the receiver left it, while the hub
  // stayed: no closed signal is said.
  EXPECT_NE(e.sender.output.find("[https] the HTTPS rendezvous relay did not connect (the peer left before its "
                                 "offer); trying the WS relay"),
            kNpos)
      << e.sender.output;
  EXPECT_EQ(e.sender.output.find("signal closed"), kNpos) << e.sender.output;
}

INSTANTIATE_TEST_SUITE_P(
    Written, RelayAddressE2e,
    ::testing::Values(
        RelayAddress{"two_ports",
                     [](std::uint16_t p, std::uint16_t hub) {
                       const std::string two = std::to_string(p) + ":" + std::to_string(hub);
                       return std::pair{"127.0.0.1:" + two, "port " + two + " is not a number from 1 to 65535"};
                     }},
        RelayAddress{"no_port",
                     [](std::uint16_t, std::uint16_t) {
                       return std::pair{std::string("127.0.0.1:"), std::string("the port is not a number from 1 to 65535")};
                     }},
        RelayAddress{"open_bracket",
                     [](std::uint16_t p, std::uint16_t) {
                       return std::pair{"[::1:" + std::to_string(p),
                                        std::string("the IPv6 address opens \"[\" and no \"]\" closes it")};
                     }},
        RelayAddress{"ipv6_without_port",
                     [](std::uint16_t, std::uint16_t) {
                       return std::pair{std::string("[::1]"), std::string("the port is not a number from 1 to 65535")};
                     }},
        RelayAddress{"bracket_inside_the_host",
                     [](std::uint16_t p, std::uint16_t) {
                       return std::pair{"127.0.0[x]1:" + std::to_string(p),
                                        std::string("the host holds a \"[\" or \"]\" of its own (only a whole IPv6 "
                                                    "address is written in brackets, as in [::1]:443)")};
                     }}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A refused SAS ends both runs at once, on every transport, whichever side
// refused.

struct Refusal {
  const char* name;
  std::vector<std::string> flags;
  bool receiver_refuses;
  const char* connected;  // the "connected via ..." line both print
  bool quic = false;      // needs the QUIC paths (coturn as the STUN server)
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class SasRefusalE2e : public EndingsE2e, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SasRefusalE2e, BothEndAtOnce) {
  const Refusal& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-sas-refused-0123456789-") + c.name, env);
  // The refusing side asks for the check (it is not needed by default) and
  // answers the prompt with "n".
  // answers the prompt with "n"; its peer then has to confirm too, and does.
  const Launch refusing{.yes = false, .input = std::string("n\n")};
  const Launch confirming{.input = std::string("y\n")};
  auto asking = c.flags;
  asking.push_back("--require-verify");
  auto& sender = run.start_sender({tree_}, c.receiver_refuses ? c.flags : asking,
                                  c.receiver_refuses ? confirming : refusing);
  auto& receiver = run.start_receiver(out_.path(), c.receiver_refuses ? asking : c.flags,
                                      c.receiver_refuses ? refusing : confirming);
  const auto e = finish_pair(sender, receiver, 40s);
  const Ended& refuser = c.receiver_refuses ? e.receiver : e.sender;
  const Ended& refused = c.receiver_refuses ? e.sender : e.receiver;
  for (const auto* side : {&refuser, &refused}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("reconnecting (attempt"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("did not connect"), kNpos) << side->output;
    EXPECT_NE(side->output.find(c.connected), kNpos) << side->output;
  }
  const std::string role = c.receiver_refuses ? "receive" : "send";
  EXPECT_NE(refuser.output.find("zorva: error: aborted " + role + ": the security code (SAS) was not confirmed " +
                                kDash + " if the two codes differ, a man-in-the-middle is relaying your transfer\n"),
            kNpos)
      << refuser.output;
  const std::string who = c.receiver_refuses ? "receiver" : "sender";
  EXPECT_NE(refused.output.find("the " + who + " did not confirm the security code (SAS not confirmed)"), kNpos)
      << refused.output;
  EXPECT_FALSE(fs::exists(out_ / "tree" / "small.txt"));
}

INSTANTIATE_TEST_SUITE_P(Transports, SasRefusalE2e,
                         ::testing::Values(Refusal{"receiver_https", kHttps, true, "connected via HTTPS (TCP)\n"},
                                           Refusal{"sender_https", kHttps, false, "connected via HTTPS (TCP)\n"},
                                           Refusal{"receiver_quic", kQuic, true, "connected via direct/ICE (QUIC)", true},
                                           Refusal{"sender_quic", kQuic, false, "connected via direct/ICE (QUIC)", true}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// One side refuses while the other's user still compares the code (both
// asked, each answering through a pipe the test holds): the other side's
// question goes (nobody answered it: it neither refuses nor confirms), and
// it ends within seconds saying that its peer refused, on either
// transport, without trying again.

struct OpenQuestion {
  const char* name;
  std::vector<std::string> flags;
  bool receiver_refuses;
  bool quic = false;
};

void PrintTo(const OpenQuestion& q, std::ostream* os) { *os << q.name; }

class SasRefusedWhileAskedE2e : public EndingsE2e, public ::testing::WithParamInterface<OpenQuestion> {};

// A pipe a program reads its answers from, opened for writing by the test
// once the program's shell has opened it for reading.
class AnswerPipe {
 public:
  explicit AnswerPipe(fs::path path) : path_(std::move(path)) { ok_ = ::mkfifo(path_.c_str(), 0600) == 0; }
  ~AnswerPipe() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  std::vector<std::string> wrap() const { return {"sh", "-c", "exec \"$0\" \"$@\" < '" + path_.string() + "'"}; }
  bool open_for(std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (fd_ < 0 && std::chrono::steady_clock::now() < deadline) {
      fd_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd_ < 0) std::this_thread::sleep_for(50ms);
    }
    return fd_ >= 0;
  }
  bool answer(const std::string& line) { return ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size()); }

 private:
  fs::path path_;
  bool ok_ = false;
  int fd_ = -1;
};

TEST_P(SasRefusedWhileAskedE2e, TheOtherQuestionGoesAndBothEnd) {
  const OpenQuestion& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TempDir pipes;
  AnswerPipe to_sender(pipes / "sender"), to_receiver(pipes / "receiver");
  ASSERT_TRUE(to_sender.ok() && to_receiver.ok());
  E2eRun run(hub, std::string("endings-sas-while-asked-0123456789-") + c.name, env);
  // The refusing side asks for the check; its peer then asks too.
  auto asking = c.flags;
  asking.push_back("--require-verify");
  auto& sender = run.start_sender({tree_}, c.receiver_refuses ? c.flags : asking,
                                  Launch{.yes = false, .wrap = to_sender.wrap()});
  auto& receiver = run.start_receiver(out_.path(), c.receiver_refuses ? asking : c.flags,
                                      Launch{.yes = false, .wrap = to_receiver.wrap()});
  ASSERT_TRUE(to_sender.open_for(20s)) << sender.output();
  ASSERT_TRUE(to_receiver.open_for(20s)) << receiver.output();
  ASSERT_TRUE(sender.wait_for_line("(man-in-the-middle)", 40s)) << sender.output();
  ASSERT_TRUE(receiver.wait_for_line("(man-in-the-middle)", 40s)) << receiver.output();
  ASSERT_TRUE((c.receiver_refuses ? to_receiver : to_sender).answer("n\n"));
  const auto refused = std::chrono::steady_clock::now();
  // A sender hears it at once, not once a wait for a stream it has not
  // opened has run out.
  std::optional<std::chrono::steady_clock::duration> heard_after;
  if (c.receiver_refuses && sender.wait_for_line("did not confirm the security code", 30s))
    heard_after = std::chrono::steady_clock::now() - refused;
  const auto e = finish_pair(sender, receiver, 60s);
  const auto took = std::chrono::steady_clock::now() - refused;
  const Ended& asked = c.receiver_refuses ? e.sender : e.receiver;
  if (c.receiver_refuses) {
    EXPECT_TRUE(heard_after) << e.sender.output;
    if (heard_after) EXPECT_LT(*heard_after, 4s) << e.sender.output << e.receiver.output;
  }
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("reconnecting (attempt"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("retrying in"), kNpos) << side->output;
  }
  const std::string who = c.receiver_refuses ? "receiver" : "sender";
  EXPECT_NE(asked.output.find("the " + who + " did not confirm the security code (SAS not confirmed)"), kNpos)
      << asked.output;
  // Nobody answered the asked side: it did not refuse, nor confirm.
  EXPECT_EQ(asked.output.find(c.receiver_refuses ? "aborted send" : "aborted receive"), kNpos) << asked.output;
  EXPECT_EQ(asked.output.find("Security code confirmed"), kNpos) << asked.output;
  if (c.receiver_refuses) {
    EXPECT_EQ(asked.output.find("Security code not confirmed"), kNpos) << asked.output;
    EXPECT_NE(e.receiver.output.find("zorva: error: aborted receive: the security code (SAS) was not confirmed"), kNpos)
        << e.receiver.output;
  }
  EXPECT_LT(took, 10s) << e.sender.output << e.receiver.output;
  EXPECT_FALSE(fs::exists(out_ / "tree" / "small.txt"));
}

INSTANTIATE_TEST_SUITE_P(Transports, SasRefusedWhileAskedE2e,
                         ::testing::Values(OpenQuestion{"sender_refuses_https", kHttps, false},
                                           OpenQuestion{"sender_refuses_quic", kQuic, false, true},
                                           OpenQuestion{"receiver_refuses_https", kHttps, true},
                                           OpenQuestion{"receiver_refuses_quic", kQuic, true, true}),
                         [](const ::testing::TestParamInfo<OpenQuestion>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A receiver that cannot save tells its sender, and both end at once, on
// either transport, whatever words its folders' names hold.

struct Unsaveable {
  const char* name;
  std::function<fs::path(const fs::path& scratch)> out;  // the --out folder
  const char* heard;  // the sender's error
  bool quic = false;
  bool unwritable = false;       // nothing can be made in the --out folder
  const char* said = nullptr;    // the start of the receiver's error; @O: the --out folder
};

void PrintTo(const Unsaveable& u, std::ostream* os) { *os << u.name; }

class UnsaveableE2e : public EndingsE2e, public ::testing::WithParamInterface<Unsaveable> {};

TEST_P(UnsaveableE2e, SenderHearsWhyAndStops) {
  const Unsaveable& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  TempDir scratch;
  const fs::path out = c.out(scratch.path());
  std::optional<UnwritableFolder> unwritable;
  if (c.unwritable) {
    unwritable.emplace(out);
    if (!unwritable->ok()) GTEST_SKIP() << "this file system cannot make a folder immutable";
  }
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-unsaveable-0123456789-") + c.name, env);
  auto& sender = run.start_sender({tree_}, c.quic ? kQuic : kHttps);
  auto& receiver = run.start_receiver(out, c.quic ? kQuic : kHttps);
  const auto e = finish_pair(sender, receiver, 40s);
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("reconnecting (attempt"), kNpos) << side->output;
  }
  EXPECT_NE(e.sender.output.find(std::string("zorva: error: ") + c.heard + "\n"), kNpos) << e.sender.output;
  if (c.said) {
    std::string said = c.said;
    said.replace(said.find("@O"), 2, out.string());
    EXPECT_NE(e.receiver.output.find("zorva: error: " + said), kNpos) << e.receiver.output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Destinations, UnsaveableE2e,
    ::testing::Values(Unsaveable{"under_a_file",
                                 [](const fs::path& s) {
                                   std::ofstream(s / "plain") << "not a folder";
                                   return s / "plain" / "out";
                                 },
                                 "peer error: io_error cannot open destination"},
                      Unsaveable{"symlinked_folder",
                                 [](const fs::path& s) {
                                   fs::create_directories(s / "elsewhere");
                                   fs::create_directories(s / "out");
                                   fs::create_directory_symlink(s / "elsewhere", s / "out" / "tree");
                                   return s / "out";
                                 },
                                 "peer error: bad_manifest refusing to follow a symlink in the destination: tree"},
                      // The receiver's own text names its folder, whose name
                      // holds words of transport failures.
                      Unsaveable{"unwritable_https", [](const fs::path& s) { return s / "quic timeout"; },
                                 "peer error: io_error cannot open destination", false, true,
                                 "create dir @O/tree: "},
                      Unsaveable{"unwritable_quic", [](const fs::path& s) { return s / "quic timeout"; },
                                 "peer error: io_error cannot open destination", true, true,
                                 "create dir @O/tree: "}),
    [](const ::testing::TestParamInfo<Unsaveable>& info) { return std::string(info.param.name); });

// A partial file deleted while it arrives, in a folder whose name holds
// words of transport failures: the receiver cannot save the file and says
// so, its sender hears it, and both end at once on either transport.
class DeletedPartialE2e : public EndingsE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(DeletedPartialE2e, BothEndNamingIt) {
  const bool quic = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-deleted-partial-0123456789-") + (quic ? "quic" : "https"), env);
  std::vector<std::string> slow = quic ? kQuic : kHttps;
  slow.insert(slow.end(), {"--bandwidth", "48"});
  const fs::path out = out_ / "signal timeout";
  auto& sender = run.start_sender({tree_}, slow);
  auto& receiver = run.start_receiver(out, quic ? kQuic : kHttps);
  const fs::path partial = big_partial(out);
  ASSERT_TRUE(wait_for_file(receiver, partial, 40s)) << receiver.output();
  fs::remove(partial);
  const auto e = finish_pair(sender, receiver, 40s);
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("reconnecting (attempt"), kNpos) << side->output;
  }
  EXPECT_NE(e.receiver.output.find("zorva: error: finalize: the partial file was deleted while it arrived: " +
                                   partial.string() + "\n"),
            kNpos)
      << e.receiver.output;
  EXPECT_NE(e.sender.output.find("zorva: error: peer error: io_error cannot save the file\n"), kNpos)
      << e.sender.output;
  EXPECT_FALSE(fs::exists(out / "tree" / "a" / "b" / "big.bin"));
}

INSTANTIATE_TEST_SUITE_P(Transports, DeletedPartialE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "quic" : "https"; });

// A sender that cannot read its offer once connected (a file went away
// after the checks at the start, or can no longer be read when the offer is
// hashed) ends at once with its own read failure, never tried again however
// its folder is named, and tells its receiver, which ends as well.
struct CannotRead {
  const char* name;
  const char* folder;  // holds the offered files
  bool quic;
  bool unreadable;  // its mode taken away (else removed) while the sender waits
};

void PrintTo(const CannotRead& c, std::ostream* os) { *os << c.name; }

class SenderCannotReadE2e : public EndingsE2e, public ::testing::WithParamInterface<CannotRead> {};

TEST_P(SenderCannotReadE2e, BothEndAtOnce) {
  const CannotRead& c = GetParam();
  // No mode keeps root from reading: that sender runs as nobody.
  constexpr uid_t kNobody = 65534;
  Launch sending;
  TempDir scratch, sender_root;
  if (c.unreadable) {
    if (::geteuid() != 0 || !zorva::test::have_program("setpriv"))
      GTEST_SKIP() << "needs root and setpriv to run the sender as another user";
    sending.wrap = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    sending.config_root = sender_root.path();
  }
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  const fs::path dir = scratch.path() / c.folder;
  fs::create_directories(dir);
  const fs::path kept = dir / "kept.txt", lost = dir / "lost.bin";
  zorva::test::write_file(kept, "readable to the end\n");
  zorva::test::write_file(lost, zorva::test::random_bytes(300'000, 5));
  if (c.unreadable)
    for (const fs::path& p : {scratch.path(), sender_root.path(), dir, kept, lost})
      ASSERT_EQ(::chown(p.c_str(), kNobody, kNobody), 0) << p;
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-sender-cannot-read-0123456789-") + c.name, env);
  std::vector<std::string> flags = c.quic ? kQuic : kHttps;
  flags.push_back("--json");
  auto& sender = run.start_sender({kept, lost}, flags, sending);
  ASSERT_TRUE(sender.wait_for_line("waiting for the receiver's selection", 20s)) << sender.output();
  if (c.unreadable)
    fs::permissions(lost, fs::perms::none);
  else
    fs::remove(lost);
  auto& receiver = run.start_receiver(out_.path(), c.quic ? kQuic : kHttps);
  const auto e = finish_pair(sender, receiver, 40s);
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("reconnecting (attempt"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("connection lost (attempt"), kNpos) << side->output;
  }
  const std::string said = c.unreadable ? "manifest " + lost.string() + ": Permission denied"
                                        : lost.string() + ": No such file or directory";
  EXPECT_NE(e.sender.output.find("zorva: error: " + said + "\n"), kNpos) << e.sender.output;
  const auto ev = error_event(e.sender.output);
  ASSERT_TRUE(ev) << e.sender.output;
  EXPECT_EQ((*ev)["message"], said);
  EXPECT_EQ((*ev)["kind"], "Io");
  EXPECT_EQ((*ev)["transient"], false);
  EXPECT_NE(e.receiver.output.find("zorva: error: peer error: io_error the sender cannot read the files it offers "
                                   "(io error)\n"),
            kNpos)
      << e.receiver.output;
}

INSTANTIATE_TEST_SUITE_P(
    Folders, SenderCannotReadE2e,
    ::testing::Values(CannotRead{"gone_plain_https", "plain", false, false},
                      CannotRead{"gone_timeout_https", "timeout", false, false},
                      CannotRead{"gone_quic_quic", "quic", true, false},
                      CannotRead{"unreadable_timeout_https", "timeout", false, true},
                      CannotRead{"unreadable_quic_quic", "quic", true, true}),
    [](const ::testing::TestParamInfo<CannotRead>& info) { return std::string(info.param.name); });

// A chunk of an offered file that the disk refuses to read mid-send (EIO,
// the sender's test seam) in a folder whose name reads like a failure of
// the link: the sender ends at once with its read failure (class Io, never
// tried again) and tells its receiver, which ends as well.
class SenderDiskRefusesE2e : public EndingsE2e, public ::testing::WithParamInterface<bool> {};

TEST_P(SenderDiskRefusesE2e, BothEndAtOnce) {
  const bool quic = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  TempDir scratch;
  const fs::path dir = scratch.path() / (quic ? "quic" : "timeout");
  fs::create_directories(dir);
  const fs::path big = dir / "big.bin";
  zorva::test::write_file(big, zorva::test::random_bytes(12 * 1048576, 9));
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-sender-disk-refuses-0123456789-") + (quic ? "quic" : "https"), env);
  std::vector<std::string> flags = quic ? kQuic : kHttps;
  flags.push_back("--json");
  Launch sending;
  sending.env["ZORVA_TEST_UNREADABLE_CHUNK"] = "1";
  auto& sender = run.start_sender({big}, flags, sending);
  auto& receiver = run.start_receiver(out_.path(), quic ? kQuic : kHttps);
  const auto e = finish_pair(sender, receiver, 60s);
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("reconnecting (attempt"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("connection lost (attempt"), kNpos) << side->output;
  }
  const std::string said = "read " + big.string() + ": Input/output error";
  EXPECT_NE(e.sender.output.find("zorva: error: " + said + "\n"), kNpos) << e.sender.output;
  const auto ev = error_event(e.sender.output);
  ASSERT_TRUE(ev) << e.sender.output;
  EXPECT_EQ((*ev)["message"], said);
  EXPECT_EQ((*ev)["kind"], "Io");
  EXPECT_EQ((*ev)["transient"], false);
  EXPECT_NE(e.receiver.output.find("zorva: error: peer error: io_error the sender cannot read the files it offers "
                                   "(io error)\n"),
            kNpos)
      << e.receiver.output;
  EXPECT_FALSE(fs::exists(out_.path() / "big.bin"));
}

INSTANTIATE_TEST_SUITE_P(Transports, SenderDiskRefusesE2e, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "quic" : "https"; });

// ---------------------------------------------------------------------------
// A file that appears at the destination name while the file arrives stays
// as it is; the arriving file takes the receiver's numbered name.

TEST_F(EndingsE2e, FileCreatedAtTheDestinationMeanwhileIsKept) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "endings-name-taken-0123456789", kLoopback);
  auto& sender = run.start_sender({tree_}, {"--transport", "https", "--bandwidth", "48"});
  auto& receiver = run.start_receiver(out_.path(), kHttps);
  ASSERT_TRUE(wait_for_file(receiver, big_partial(out_.path()), 40s)) << receiver.output();
  const fs::path taken = out_ / "tree" / "a" / "b" / "big.bin";
  zorva::test::write_file(taken, "written by someone else while the transfer ran\n");
  const auto e = finish_pair(sender, receiver, 60s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  ASSERT_EQ(e.receiver.status, std::optional<int>(0)) << e.receiver.output;
  EXPECT_EQ(e.sender.status, std::optional<int>(0)) << e.sender.output;
  EXPECT_EQ(zorva::test::read_file(taken), "written by someone else while the transfer ran\n");
  EXPECT_EQ(zorva::test::read_file(out_ / "tree" / "a" / "b" / "big (1).bin"),
            zorva::test::read_file(tree_ / "a" / "b" / "big.bin"));
  EXPECT_NE(e.receiver.output.find("big (1).bin"), kNpos) << e.receiver.output;
}

// ---------------------------------------------------------------------------
// A sender whose earlier hub session still holds the room (its connection
// fell silent, so the hub keeps it until its idle time-out) waits that out
// instead of taking "already in use" as the end, and the transfer goes on
// once the receiver comes.

TEST_F(EndingsE2e, SenderWaitsOutItsOwnStaleHubSession) {
  SignalHub hub({}, {}, "127.0.0.1", {{"ZORVA_HUB_IDLE_TIMEOUT_MS", "10000"}});
  ASSERT_TRUE(hub.ok()) << hub.error();
  TcpCutter to_hub(hub.port());
  ASSERT_TRUE(to_hub.ok());
  // A small tree: the wait may end on the hub's relay, the slowest rung.
  TempDir src;
  const fs::path tree = make_sample_tree(src.path(), 2'000'000);
  E2eRun run(hub, "endings-stale-session-0123456789", kLoopback);
  auto& sender =
      run.start_sender({tree}, kHttps, Launch{.signal = "ws://" + to_hub.address() + "/ws", .wait = "3"});
  ASSERT_TRUE(sender.wait_for_line("connecting", 20s)) << sender.output();
  std::this_thread::sleep_for(1s);  // joined, and waiting for a receiver
  to_hub.hold();
  // The wait runs out; the next joins find the room held by the silent
  // session until the hub drops it (10 s after its last word).
  std::this_thread::sleep_for(11s);
  ASSERT_FALSE(sender.wait(0ms)) << sender.output();
  auto& receiver = run.start_receiver(out_.path(), kHttps);
  const auto e = finish_pair(sender, receiver, 60s);
  expect_clean(e.sender.output);
  expect_clean(e.receiver.output);
  EXPECT_EQ(e.sender.status, std::optional<int>(0)) << e.sender.output;
  EXPECT_EQ(e.receiver.status, std::optional<int>(0)) << e.receiver.output;
  EXPECT_EQ(tree_difference(tree, out_ / "tree"), "");
}

// ---------------------------------------------------------------------------
// A hub that hands each side its own messages back (faulty, or tampering):
// each side notices at once and says so, instead of waiting for a peer that
// never answers: the sender that leads the HTTPS ladder, a receiver that
// dials QUIC at once, and a receiver that follows the ladder (it waits for
// the sender's announcement and hears only itself).

// The test hub of tests/services/reflecting_hub.py (`args` after the
// script) and its WebSocket address.
struct ScriptHub {
  explicit ScriptHub(const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv{"python3", (zorva::test::services_dir() / "reflecting_hub.py").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    proc.emplace(Process::spawn(argv));
    if (auto line = proc->wait_for_line("reflecting hub listening on ", 20s))
      url = "ws://127.0.0.1:" + line->substr(line->rfind(' ') + 1) + "/ws";
  }
  std::optional<Process> proc;
  std::string url;  // empty when it did not start
};

struct Reflected {
  const char* name;
  std::vector<std::string> receiver_flags;
  const char* receiver_said;  // before the reflection text
};

void PrintTo(const Reflected& r, std::ostream* os) { *os << r.name; }

class ReflectingHubE2e : public EndingsE2e, public ::testing::WithParamInterface<Reflected> {};

TEST_P(ReflectingHubE2e, EachSideNamesItAtOnce) {
  ScriptHub reflector;
  ASSERT_FALSE(reflector.url.empty()) << reflector.proc->output();
  SignalHub hub;  // for the relay address only
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-reflecting-hub-0123456789-") + GetParam().name, kLoopback);
  const Launch via{.signal = reflector.url};
  auto& sender = run.start_sender({tree_}, kHttps, via);
  auto& receiver = run.start_receiver(out_.path(), GetParam().receiver_flags, via);
  // Either side alone would wait for minutes before.
  const auto started = std::chrono::steady_clock::now();
  const auto e = finish_pair(sender, receiver, 40s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const std::string reflected =
      "the signalling server sent this side's own messages back (a faulty or tampering server)\n";
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("retrying in"), kNpos) << side->output;
  }
  EXPECT_NE(e.sender.output.find("zorva: error: https: " + reflected), kNpos) << e.sender.output;
  EXPECT_NE(e.receiver.output.find(std::string("zorva: error: ") + GetParam().receiver_said + reflected), kNpos)
      << e.receiver.output;
}

INSTANTIATE_TEST_SUITE_P(
    Receivers, ReflectingHubE2e,
    ::testing::Values(Reflected{"receiver_quic", kQuic, "quic: "},
                      Reflected{"receiver_https", kHttps, "https: "},
                      Reflected{"receiver_auto", {}, "auto: "}),
    [](const ::testing::TestParamInfo<Reflected>& info) { return std::string(info.param.name); });

// A hub that ends each connection right after it answers the join: the
// receiver's reconnects back off as after any lost hub connection, instead
// of dialling the hub again at once (it made 36 connections in 8 s).
TEST_F(EndingsE2e, HubThatDropsEachJoinedConnectionIsDialledWithPauses) {
  ScriptHub dropping({"--drop-after-join"});
  ASSERT_FALSE(dropping.url.empty()) << dropping.proc->output();
  SignalHub hub;  // for the relay address only
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, "endings-dropping-hub-0123456789", kLoopback);
  auto& receiver = run.start_receiver(out_.path(), kHttps, Launch{.signal = dropping.url});
  std::this_thread::sleep_for(8s);
  dropping.proc->drain(200ms);
  const std::string& log = dropping.proc->output();
  std::size_t dials = 0;
  for (std::size_t at = log.find("accepted "); at != kNpos; at = log.find("accepted ", at + 1)) ++dials;
  receiver.drain(200ms);
  // Back-off after attempts 1, 2 and 3: at least 0.5 + 1 + 2 s.
  EXPECT_GE(dials, 1u);
  EXPECT_LE(dials, 6u) << receiver.output();
  EXPECT_NE(receiver.output().find("retrying in"), kNpos) << receiver.output();
}

// A signalling path that takes "relay-lanes" out of the sender's offer (a
// proxy in front of the real hub, tests/services/stripping_proxy.py): the
// two sides frame the hub relay's messages differently and nothing gets
// through. Each side names that, and neither tries the same again for
// minutes.
TEST_F(EndingsE2e, HubThatStripsRelayLanesFromAnOfferIsNamed) {
  if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
  zorva::test::Coturn coturn;
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  Process proxy = Process::spawn({"python3", (zorva::test::services_dir() / "stripping_proxy.py").string(),
                                  "127.0.0.1:" + std::to_string(hub.port()), "sender", "relay-lanes"});
  const auto line = proxy.wait_for_line("stripping proxy listening on ", 20s);
  ASSERT_TRUE(line) << proxy.output();
  const Launch via{.signal = "ws://127.0.0.1:" + line->substr(line->rfind(' ') + 1) + "/ws"};
  std::map<std::string, std::string> env = kLoopback;
  env["ZORVA_STUN_URL"] = coturn.stun_url();
  E2eRun run(hub, "endings-stripped-relay-lanes-0123456789", env);
  const std::vector<std::string> relay{"--relay"};
  auto& sender = run.start_sender({tree_}, relay, via);
  auto& receiver = run.start_receiver(out_.path(), relay, via);
  const auto e = finish_pair(sender, receiver, 90s);
  const std::string named =
      "relay: the two sides were handed different descriptions by the signalling server (it took \"relay-lanes\" "
      "out of one side's offer), so nothing gets through its relay \xe2\x80\x94 a faulty or tampering server\n";
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("retrying in"), kNpos) << side->output;
    const auto at = side->output.find("zorva: error: ");
    ASSERT_NE(at, kNpos) << side->output;
    EXPECT_NE(side->output.find(named, at), kNpos) << side->output;
  }
}

// ---------------------------------------------------------------------------
// A peer that breaks the protocol, made with the test seam
// ZORVA_TEST_PEER_FAULT of the real programs: the other side refuses, tells
// it why, and both end within the refusing side's limit (short limits here),
// each with the cause. A faulty sender is left with its own limits at their
// defaults, so that only the refusal can end it in time.

struct Fault {
  const char* name;
  const char* fault;           // ZORVA_TEST_PEER_FAULT
  bool receiver_faulty;        // else the sender breaks the protocol
  std::vector<std::string> flags;
  bool one_file;               // the tree's big file alone, else the tree
  const char* refuser_said;    // the refusing side's error line, after "zorva: error: "
  const char* faulty_heard;    // in the faulty side's error line
  bool quic = false;
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

class PeerFaultE2e : public EndingsE2e, public ::testing::WithParamInterface<Fault> {};

TEST_P(PeerFaultE2e, BothEndWithinTheLimitNamingTheCause) {
  const Fault& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-peer-fault-0123456789-") + c.name, env);
  const Launch faulty{.env = {{"ZORVA_TEST_PEER_FAULT", c.fault}}};
  const Launch refusing{.env = {{"ZORVA_PEER_REPLY_TIMEOUT_SECS", "2"}, {"ZORVA_PEER_ANSWER_TIMEOUT_SECS", "4"}}};
  const fs::path offer = c.one_file ? tree_ / "a" / "b" / "big.bin" : tree_;
  auto& sender = run.start_sender({offer}, c.flags, c.receiver_faulty ? refusing : faulty);
  auto& receiver = run.start_receiver(out_.path(), c.flags, c.receiver_faulty ? faulty : refusing);
  const auto started = std::chrono::steady_clock::now();
  const auto e = finish_pair(sender, receiver, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const Ended& refuser = c.receiver_faulty ? e.sender : e.receiver;
  const Ended& broke = c.receiver_faulty ? e.receiver : e.sender;
  for (const auto* side : {&refuser, &broke}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("retrying in"), kNpos) << side->output;
  }
  EXPECT_NE(refuser.output.find(std::string("zorva: error: ") + c.refuser_said), kNpos) << refuser.output;
  const auto line = broke.output.find("zorva: error: ");
  ASSERT_NE(line, kNpos) << broke.output;
  EXPECT_NE(broke.output.find(c.faulty_heard, line), kNpos) << broke.output;
  // The faulty side said once that its test setting is on.
  const std::string warned = "warning: ZORVA_TEST_PEER_FAULT is set: a test setting that breaks transfers on purpose";
  const auto at = broke.output.find(warned);
  EXPECT_NE(at, kNpos) << broke.output;
  EXPECT_EQ(broke.output.find(warned, at + 1), kNpos) << broke.output;
  EXPECT_EQ(refuser.output.find("ZORVA_TEST_"), kNpos) << refuser.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PeerFaultE2e,
    ::testing::Values(
        Fault{"corrupt_chunk_quic", "corrupt-chunk", false, kQuic, true, "hash_mismatch: chunk 0 hash mismatch\n",
              "peer error: hash_mismatch chunk 0 hash mismatch\n", true},
        Fault{"corrupt_chunk_https", "corrupt-chunk", false, kHttps, true, "hash_mismatch: chunk 0 hash mismatch\n",
              "peer error: hash_mismatch chunk 0 hash mismatch\n"},
        // Mid-file, with chunks in flight on every stream.
        Fault{"corrupt_chunk_mid_file_quic", "corrupt-chunk:5", false, kQuic, true,
              "hash_mismatch: chunk 5 hash mismatch\n", "peer error: hash_mismatch chunk 5 hash mismatch\n", true},
        Fault{"corrupt_chunk_mid_file_https", "corrupt-chunk:5", false, kHttps, true,
              "hash_mismatch: chunk 5 hash mismatch\n", "peer error: hash_mismatch chunk 5 hash mismatch\n"},
        // The same bound and the same words on both transports (the answer
        // bound: a sender may wait for its own user first).
        Fault{"withheld_catalog_quic", "withhold-catalog", false, kQuic, false,
              "read catalog: the sender sent no catalog within 4s\n",
              "the receiver gave up: the sender sent no catalog within 4s", true},
        Fault{"withheld_catalog_https", "withhold-catalog", false, kHttps, false,
              "read catalog: the sender sent no catalog within 4s\n",
              "the receiver gave up: the sender sent no catalog within 4s"},
        Fault{"withheld_hello_https", "withhold-hello", false, kHttps, false,
              "read hello: the sender sent no hello within 2s\n",
              "peer error: bad_frame the receiver gave up: the sender sent no hello within 2s\n"},
        Fault{"withheld_hello_quic", "withhold-hello", false, kQuic, false,
              "read hello: the sender sent no hello within 2s\n",
              "peer error: bad_frame the receiver gave up: the sender sent no hello within 2s\n", true},
        Fault{"malformed_catalog", "bad-catalog", false, kHttps, false,
              "bad_catalog: the sender's Catalog does not parse (",
              "peer error: bad_catalog the sender's Catalog does not parse ("},
        Fault{"malformed_selection", "bad-select", true, kHttps, false,
              "invalid frame from the receiver: its selection does not read: ",
              "peer error: bad_frame the sender could not read the receiver's selection (its Select frame is "
              "malformed)\n"}),
    [](const ::testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The sender's program stopped (Ctrl-C, or killed) while its receiver waits
// for the list of files (the sender still hashes a large offer), or in the
// middle of a file. A stopped one (Ctrl-C) closes its link saying so: the
// receiver ends within seconds saying that the sender stopped sharing,
// without dialling again, and its --json end is no failure to try again; the
// stopped sender says nothing of retrying on its way out. A killed one says
// nothing: the receiver notices the link's end, looks for the sender in the
// room once more and, as it does not come back, ends saying that the sender
// went away. The same way over either transport.

struct Gone {
  const char* name;
  bool quic;
  int sig;
  bool mid_file;  // else while the receiver waits for the catalog
};

void PrintTo(const Gone& g, std::ostream* os) { *os << g.name; }

class SenderGoneE2e : public EndingsE2e, public ::testing::WithParamInterface<Gone> {};

TEST_P(SenderGoneE2e, ReceiverEndsSayingTheSenderWentAway) {
  const Gone& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env = kLoopback;
  if (c.quic) {
    if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
    coturn.emplace();
    env["ZORVA_STUN_URL"] = coturn->stun_url();
    // A killed program says nothing on UDP: the receiver's chunk time-out
    // notices it mid-file.
    env["ZORVA_CHUNK_TIMEOUT_SECS"] = "5";
  }
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  TempDir scratch;
  fs::path offer = tree_;
  if (!c.mid_file) {
    // Hashed for minutes, without a disk read.
    offer = scratch / "huge.bin";
    std::ofstream(offer).close();
    fs::resize_file(offer, 200ull << 30);
  }
  E2eRun run(hub, std::string("endings-sender-gone-0123456789-") + c.name, env);
  auto flags = c.quic ? kQuic : kHttps;
  auto paced = flags;
  paced.insert(paced.end(), {"--bandwidth", "16"});
  auto& sender = run.start_sender({offer}, c.mid_file ? paced : flags);
  auto json = flags;
  json.push_back("--json");
  auto& receiver = run.start_receiver(out_.path(), json, Launch{.wait = "5"});
  if (c.mid_file)
    ASSERT_TRUE(wait_for_file(receiver, big_partial(out_.path()), 40s)) << receiver.output() << sender.output();
  else
    ASSERT_TRUE(sender.wait_for_line("the receiver is connected; still hashing the offer", 40s)) << sender.output();
  sender.signal(c.sig);
  const auto stopped = std::chrono::steady_clock::now();
  const auto e = finish(receiver, 150s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  expect_clean(e.output);
  EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
  if (c.sig != SIGKILL) {
    EXPECT_NE(e.output.find("zorva: error: incomplete transfer: the sender stopped sharing before every file arrived "
                            "(its program was stopped) " +
                            kDash + " what arrived is kept: start both sides again with the same code to go on, and "
                                    "the receiver resumes from what it has\n"),
              kNpos)
        << e.output;
    EXPECT_EQ(e.output.find("reconnecting (attempt 2)"), kNpos) << e.output;
    EXPECT_EQ(e.output.find("retrying in"), kNpos) << e.output;
    EXPECT_LT(took, 5s) << e.output;
    const auto ev = error_event(e.output);
    ASSERT_TRUE(ev) << e.output;
    EXPECT_EQ(ev->value("kind", ""), "IncompleteTransfer") << e.output;
    EXPECT_EQ(ev->value("transient", true), false) << e.output;
    // Ended by its signal, once its link had told the receiver, and with no
    // word of trying again.
    EXPECT_EQ(sender.wait(5s), std::optional<int>(128 + c.sig)) << sender.output();
    EXPECT_EQ(sender.output().find("retrying in"), kNpos) << sender.output();
    EXPECT_EQ(sender.output().find("connection lost (attempt"), kNpos) << sender.output();
    return;
  }
  EXPECT_NE(e.output.find("zorva: error: the sender went away (peer gone): the connection to it ended and it did not "
                          "come back within 5 s (its program was stopped, or its network is down) " +
                          kDash + " start both sides again with the same code to go on; the receiver resumes from "
                                  "what it has\n"),
            kNpos)
      << e.output;
  // One look for the sender, not the whole reconnect budget, and no text of
  // the transport's own.
  EXPECT_NE(e.output.find("reconnecting (attempt 2)"), kNpos) << e.output;
  EXPECT_EQ(e.output.find("reconnecting (attempt 3)"), kNpos) << e.output;
  EXPECT_EQ(e.output.find("control subflow"), kNpos) << e.output;
  EXPECT_LT(took, 100s) << e.output;
  const auto ev = error_event(e.output);
  ASSERT_TRUE(ev) << e.output;
  EXPECT_EQ(ev->value("kind", ""), "PeerGone") << e.output;
  EXPECT_EQ(ev->value("transient", true), false) << e.output;
  ASSERT_TRUE(sender.wait(5s)) << sender.output();
}

INSTANTIATE_TEST_SUITE_P(
    Stops, SenderGoneE2e,
    ::testing::Values(Gone{"https_ctrl_c_before_the_catalog", false, SIGINT, false},
                      Gone{"https_killed_before_the_catalog", false, SIGKILL, false},
                      Gone{"quic_ctrl_c_before_the_catalog", true, SIGINT, false},
                      Gone{"quic_killed_before_the_catalog", true, SIGKILL, false},
                      Gone{"https_ctrl_c_mid_file", false, SIGINT, true},
                      Gone{"https_terminated_mid_file", false, SIGTERM, true},
                      Gone{"quic_ctrl_c_mid_file", true, SIGINT, true},
                      Gone{"quic_terminated_mid_file", true, SIGTERM, true},
                      Gone{"quic_killed_mid_file", true, SIGKILL, true}),
    [](const ::testing::TestParamInfo<Gone>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Both sides force the hub's relay (`--relay`) on a hub that relays no data
// (zorva_signal without -enable-relay, which says so on pairing): neither
// dials that relay; both end within seconds of meeting, non-zero and not
// transient, saying that the hub relays nothing.

struct Relayless {
  const char* name;
  std::vector<std::string> flags;
};

void PrintTo(const Relayless& r, std::ostream* os) { *os << r.name; }

class RelaylessHubE2e : public EndingsE2e, public ::testing::WithParamInterface<Relayless> {};

TEST_P(RelaylessHubE2e, AForcedRelayEndsAtOnceSayingTheHubRelaysNothing) {
  const Relayless& c = GetParam();
  SignalHub hub{SignalHub::NoRelay{}};
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-relayless-hub-0123456789-") + c.name, kLoopback);
  auto flags = c.flags;
  flags.push_back("--relay");
  auto& sender = run.start_sender({tree_}, flags, Launch{.wait = "60"});
  flags.push_back("--json");
  auto& receiver = run.start_receiver(out_.path(), flags, Launch{.wait = "60"});
  const auto started = std::chrono::steady_clock::now();
  const auto e = finish_pair(sender, receiver, 120s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  const std::string said = "the signalling server relays no data (it runs without its relay), so the forced relay "
                           "has no path to the peer " +
                           kDash + " pick another connection policy, or a signalling server that relays";
  for (const Ended* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_NE(side->output.find("zorva: error: " + said + "\n"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("reconnecting"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("quic dial"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("connected via"), kNpos) << side->output;
  }
  const auto ev = error_event(e.receiver.output);
  ASSERT_TRUE(ev) << e.receiver.output;
  EXPECT_EQ((*ev)["message"], said);
  EXPECT_EQ((*ev)["kind"], "NoPath");
  EXPECT_EQ((*ev)["transient"], false);
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

INSTANTIATE_TEST_SUITE_P(Cases, RelaylessHubE2e,
                         ::testing::Values(Relayless{"quic", {"--transport", "quic"}}, Relayless{"auto", {}}),
                         [](const ::testing::TestParamInfo<Relayless>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A `zorva batch` stopped (Ctrl-C, or told to end) in the middle of a job's
// file: its jobs are sends, so its link closes saying that the sender
// stopped sharing, and the job's receiver ends within seconds saying so,
// without dialling again; the batch ends by its signal.

struct BatchStopped {
  const char* name;
  bool quic;
  int sig;
};

void PrintTo(const BatchStopped& b, std::ostream* os) { *os << b.name; }

class BatchStoppedE2e : public EndingsE2e, public ::testing::WithParamInterface<BatchStopped> {};

TEST_P(BatchStoppedE2e, TheJobsReceiverEndsAtOnceSayingSo) {
  const BatchStopped& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::string code = std::string("endings-batch-stopped-0123456789-") + c.name;
  TempDir root, scratch;
  const fs::path queue = scratch / "queue.json";
  zorva::test::write_file(queue, "[{\"code\":\"" + code + "\",\"files\":[" + nlohmann::json(tree_.string()).dump() +
                                     "]}]");
  const auto flags = c.quic ? kQuic : kHttps;
  std::vector<std::string> argv{zorva::test::program("zorva").string(), "batch", queue.string(), "--yes",
                                "--no-usage-stats", "--signal", hub.url(), "--wait", "60", "--bandwidth", "16"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  Process::Options o;
  o.env = env;
  o.env["ZORVA_CONFIG_ROOT"] = root.path().string();
  o.env["HOME"] = root.path().string();
  o.env["ZORVA_RELAY_TCP"] = hub.relay_tcp();
  o.env["ZORVA_NAT64_DISCOVERY"] = "off";
  if (!o.env.count("ZORVA_STUN_URL"))
    o.env["ZORVA_STUN_URL"] = "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port());
  Process batch = Process::spawn(argv, o);
  E2eRun run(hub, code, env);
  auto& receiver = run.start_receiver(out_.path(), flags, Launch{.wait = "60"});
  ASSERT_TRUE(wait_for_file(receiver, big_partial(out_.path()), 40s)) << receiver.output() << batch.output();
  batch.signal(c.sig);
  const auto stopped = std::chrono::steady_clock::now();
  const auto e = finish(receiver, 90s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  expect_clean(e.output);
  EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
  EXPECT_NE(e.output.find("zorva: error: incomplete transfer: the sender stopped sharing before every file arrived "
                          "(its program was stopped) " +
                          kDash + " what arrived is kept: start both sides again with the same code to go on, and "
                                  "the receiver resumes from what it has\n"),
            kNpos)
      << e.output;
  EXPECT_EQ(e.output.find("reconnecting (attempt 2)"), kNpos) << e.output;
  EXPECT_LT(took, 5s) << e.output;
  EXPECT_EQ(batch.wait(5s), std::optional<int>(128 + c.sig)) << batch.output();
  batch.drain(1s);
  expect_clean(batch.output());
}

INSTANTIATE_TEST_SUITE_P(Stops, BatchStoppedE2e,
                         ::testing::Values(BatchStopped{"https_ctrl_c", false, SIGINT},
                                           BatchStopped{"https_terminated", false, SIGTERM},
                                           BatchStopped{"quic_ctrl_c", true, SIGINT},
                                           BatchStopped{"quic_terminated", true, SIGTERM}),
                         [](const ::testing::TestParamInfo<BatchStopped>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The receiver's program was killed in the middle of a file: the sender
// looks for it in the room once, for the wait it names, whatever ladder of
// paths its transport walks (HTTPS has three, auto four), and ends within
// that wait of noticing the link's end. On QUIC the sender notices a silent
// peer through ICE's consent checks, shortened here. A receiver stopped
// (SIGSTOP) with a fifth of a file held, before it is killed, lets the
// sender hand the rest to its QUIC stack (one connection, no bonded
// subflow), which takes it into its buffers: the sender still knows that
// the receiver did not acknowledge it, and never says that every byte had
// been sent. Nor does a sender of one file under a bandwidth limit whose
// lanes hold the file's last chunks while they wait for the limit: a chunk
// a lane holds was never written to the link.

struct ReceiverGone {
  const char* name;
  std::vector<std::string> flags;
  bool quic;  // needs coturn as the STUN server
  bool stopped_first = false;  // SIGSTOP, no bandwidth limit, one file of 60 MB
  bool capped_file = false;  // one file of 64 MiB at 40 Mbit/s, killed with an eighth of it held
};

void PrintTo(const ReceiverGone& g, std::ostream* os) { *os << g.name; }

class ReceiverGoneE2e : public EndingsE2e, public ::testing::WithParamInterface<ReceiverGone> {};

TEST_P(ReceiverGoneE2e, SenderEndsWithinTheWaitItNames) {
  const ReceiverGone& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  env["ZORVA_ICE_DISCONNECTED_MS"] = "1000";
  env["ZORVA_ICE_FAILED_MS"] = "3000";
  if (c.stopped_first) env["ZORVA_QUIC_DIRECT_UPGRADE"] = "0";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-receiver-gone-0123456789-") + c.name, env);
  auto paced = c.flags;
  if (!c.stopped_first) paced.insert(paced.end(), {"--bandwidth", c.capped_file ? "40" : "16"});
  TempDir one;
  const fs::path file = one / "whole.bin";
  const bool one_file = c.stopped_first || c.capped_file;
  if (one_file) zorva::test::write_file(file, zorva::test::random_bytes(c.capped_file ? 67'108'864 : 60'000'000, 126));
  auto& sender = run.start_sender({one_file ? file : tree_}, paced, Launch{.wait = "8"});
  auto& receiver = run.start_receiver(out_.path(), c.flags, Launch{.wait = "8"});
  const fs::path partial = one_file ? out_ / "whole.bin.zorva" : big_partial(out_.path());
  // The partial file is there (holding a fifth of the file when stopped
  // first, an eighth of it when capped).
  const std::uint64_t held = c.stopped_first ? 12'000'000 : c.capped_file ? 8'388'608 : 0;
  auto holds = [&] {
    struct stat st {};
    return ::stat(partial.c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_blocks) * 512 >= held;
  };
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  while (!holds() && std::chrono::steady_clock::now() < deadline)
    if (receiver.wait(5ms)) break;
  ASSERT_TRUE(holds()) << receiver.output() << sender.output();
  if (c.stopped_first) {
    receiver.signal(SIGSTOP);
    std::this_thread::sleep_for(3s);  // the sender hands the rest to its stack meanwhile
    ASSERT_FALSE(fs::exists(out_ / "whole.bin")) << receiver.output();
  }
  receiver.kill();
  ASSERT_TRUE(sender.wait_for_line("connection lost (attempt 1)", 30s)) << sender.output();
  const auto lost = std::chrono::steady_clock::now();
  const auto e = finish(sender, 90s);
  const auto took = std::chrono::steady_clock::now() - lost;
  expect_clean(e.output);
  EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
  EXPECT_NE(e.output.find("zorva: error: the receiver went away (peer gone): the connection to it ended and it did "
                          "not come back within 8 s (its program was stopped, or its network is down) " +
                          kDash + " start both sides again with the same code to go on; the receiver resumes from "
                                  "what it has\n"),
            kNpos)
      << e.output;
  EXPECT_EQ(e.output.find("reconnecting (attempt 3)"), kNpos) << e.output;
  EXPECT_EQ(e.output.find("every byte had been sent"), kNpos) << e.output;
  // The wait, the back-off before it and the time a loaded machine takes.
  EXPECT_LT(took, 8s + 6s) << e.output;
}

INSTANTIATE_TEST_SUITE_P(Stops, ReceiverGoneE2e,
                         ::testing::Values(ReceiverGone{"https", kHttps, false}, ReceiverGone{"quic", kQuic, true},
                                           ReceiverGone{"auto", {}, true},
                                           ReceiverGone{"quic_all_in_its_stack", kQuic, true, true},
                                           ReceiverGone{"https_capped_file", kHttps, false, false, true},
                                           ReceiverGone{"quic_capped_file", kQuic, true, false, true}),
                         [](const ::testing::TestParamInfo<ReceiverGone>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The receiver's program was stopped (Ctrl-C, or told to end) in the middle
// of a file: its link closes saying so, and the sender ends within seconds
// saying that the receiver stopped, without waiting for it in the room (its
// --json end is no failure to try again). The receiver ends by its signal,
// with no word of trying again.

struct ReceiverStopped {
  const char* name;
  bool quic;
  int sig;
};

void PrintTo(const ReceiverStopped& r, std::ostream* os) { *os << r.name; }

class ReceiverStoppedE2e : public EndingsE2e, public ::testing::WithParamInterface<ReceiverStopped> {};

TEST_P(ReceiverStoppedE2e, SenderEndsAtOnceSayingSo) {
  const ReceiverStopped& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.quic, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-receiver-stopped-0123456789-") + c.name, env);
  const auto flags = c.quic ? kQuic : kHttps;
  auto paced = flags;
  paced.insert(paced.end(), {"--bandwidth", "16"});
  paced.push_back("--json");
  auto& sender = run.start_sender({tree_}, paced, Launch{.wait = "60"});
  auto& receiver = run.start_receiver(out_.path(), flags, Launch{.wait = "60"});
  ASSERT_TRUE(wait_for_file(receiver, big_partial(out_.path()), 40s)) << receiver.output() << sender.output();
  receiver.signal(c.sig);
  const auto stopped = std::chrono::steady_clock::now();
  const auto e = finish(sender, 90s);
  const auto took = std::chrono::steady_clock::now() - stopped;
  expect_clean(e.output);
  EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
  EXPECT_NE(e.output.find("zorva: error: incomplete transfer: the receiver stopped receiving before every file "
                          "arrived (its program was stopped) " +
                          kDash + " start both sides again with the same code to go on, and the receiver resumes "
                                  "from what it has\n"),
            kNpos)
      << e.output;
  EXPECT_EQ(e.output.find("reconnecting (attempt 2)"), kNpos) << e.output;
  EXPECT_LT(took, 5s) << e.output;
  const auto ev = error_event(e.output);
  ASSERT_TRUE(ev) << e.output;
  EXPECT_EQ(ev->value("kind", ""), "IncompleteTransfer") << e.output;
  EXPECT_EQ(ev->value("transient", true), false) << e.output;
  EXPECT_EQ(receiver.wait(5s), std::optional<int>(128 + c.sig)) << receiver.output();
  EXPECT_EQ(receiver.output().find("retrying in"), kNpos) << receiver.output();
  EXPECT_EQ(receiver.output().find("connection lost (attempt"), kNpos) << receiver.output();
}

INSTANTIATE_TEST_SUITE_P(Stops, ReceiverStoppedE2e,
                         ::testing::Values(ReceiverStopped{"https_ctrl_c", false, SIGINT},
                                           ReceiverStopped{"https_terminated", false, SIGTERM},
                                           ReceiverStopped{"quic_ctrl_c", true, SIGINT},
                                           ReceiverStopped{"quic_terminated", true, SIGTERM}),
                         [](const ::testing::TestParamInfo<ReceiverStopped>& info) {
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------
// The two sides' transport settings leave no path they share (the sender on
// HTTPS, the receiver forcing the TURN relay, which is QUIC; a forced QUIC
// against a forced HTTPS; each the other way round), on a hub that relays
// and on one that relays nothing, with a TURN server the forcing side can
// use. The receiver, which reads the paths the sender announces, ends at
// the first announcement and tells the sender through the hub, which ends
// too: both within seconds, with an exit status of 1, saying why, and their
// --json ends are of the kind NoPath and no failures to try again.

struct Mismatch {
  const char* name;
  std::vector<std::string> sender_flags;
  std::vector<std::string> receiver_flags;
  std::string receiver_said;  // after "zorva: error: "
  bool turn;                  // the forcing side has a TURN server it can use
  bool relays = true;         // the hub relays data
};

void PrintTo(const Mismatch& m, std::ostream* os) { *os << m.name; }

class TransportMismatchE2e : public EndingsE2e, public ::testing::WithParamInterface<Mismatch> {};

TEST_P(TransportMismatchE2e, BothEndWithinSecondsSayingWhy) {
  const Mismatch& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env;
  if (!loopback_env(c.turn, coturn, env)) GTEST_SKIP() << "coturn (turnserver) is not installed";
  if (coturn) {
    env["ZORVA_TURN_URL"] = coturn->turn_url();
    env["ZORVA_TURN_USER"] = "zorva";
    env["ZORVA_TURN_PASS"] = "zorva-test-pass";
  }
  std::optional<SignalHub> hub;
  if (c.relays)
    hub.emplace();
  else
    hub.emplace(SignalHub::NoRelay{});
  ASSERT_TRUE(hub->ok()) << hub->error();
  E2eRun run(*hub, std::string("endings-transport-mismatch-0123456789-") + c.name, env);
  auto sender_flags = c.sender_flags, receiver_flags = c.receiver_flags;
  sender_flags.push_back("--json");
  receiver_flags.push_back("--json");
  const auto started = std::chrono::steady_clock::now();
  auto& sender = run.start_sender({tree_}, sender_flags, Launch{.wait = "60"});
  auto& receiver = run.start_receiver(out_.path(), receiver_flags, Launch{.wait = "60"});
  const auto e = finish_pair(sender, receiver, 90s);
  const auto took = std::chrono::steady_clock::now() - started;
  for (const Ended* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    const auto ev = error_event(side->output);
    ASSERT_TRUE(ev) << side->output;
    EXPECT_EQ(ev->value("kind", ""), "NoPath") << side->output;
    EXPECT_EQ(ev->value("transient", true), false) << side->output;
    EXPECT_EQ(side->output.find("reconnecting (attempt 2)"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("connection lost"), kNpos) << side->output;
  }
  EXPECT_NE(e.receiver.output.find("zorva: error: " + c.receiver_said + "\n"), kNpos) << e.receiver.output;
  EXPECT_NE(e.sender.output.find("zorva: error: the receiver's transport setting allows none of the paths this side "
                                 "tried, and it gave the transfer up (it said so through the signalling server) " +
                                 kDash +
                                 " set the same transport (auto, QUIC or HTTPS) and relay options on the receiver and "
                                 "on this side\n"),
            kNpos)
      << e.sender.output << "\nreceiver:\n" << e.receiver.output;
  // The programs' start on a loaded machine, and a few seconds.
  EXPECT_LT(took, 15s) << e.sender.output << "\nreceiver:\n" << e.receiver.output;
  EXPECT_TRUE(fs::is_empty(out_.path()));
}

const std::string kNoSharedPath = "none of the paths the sender's transport setting allows (";
const std::string kSetTheSame = " " + kDash + " set the same transport (auto, QUIC or HTTPS) and relay options on both sides";
const std::string kHttpsPaths = "HTTPS direct, the HTTPS rendezvous relay, the WS relay";

INSTANTIATE_TEST_SUITE_P(
    Pairs, TransportMismatchE2e,
    ::testing::Values(
        Mismatch{"https_sender_forced_turn_receiver", {"--transport", "https"}, {"--force-turn"},
                 "auto: " + kNoSharedPath + kHttpsPaths + ") is one this side's allows (UDP/ICE)" +
                                  kSetTheSame,
                 true},
        Mismatch{"forced_turn_sender_https_receiver", {"--force-turn"}, {"--transport", "https"},
                 "https: " + kNoSharedPath + "UDP/ICE) is one this side's allows (" + kHttpsPaths +
                                  ")" + kSetTheSame,
                 true},
        Mismatch{"quic_sender_https_receiver", {"--transport", "quic"}, {"--transport", "https"},
                 "https: " + kNoSharedPath + "UDP/ICE) is one this side's allows (" + kHttpsPaths +
                                  ")" + kSetTheSame,
                 false},
        Mismatch{"https_sender_quic_receiver", {"--transport", "https"}, {"--transport", "quic"},
                 "quic: " + kNoSharedPath + kHttpsPaths + ") is one this side's allows (UDP/ICE)" +
                                  kSetTheSame,
                 false},
        Mismatch{"quic_sender_https_receiver_relayless_hub", {"--transport", "quic"}, {"--transport", "https"},
                 "https: " + kNoSharedPath + "UDP/ICE) is one this side's allows (" + kHttpsPaths +
                                  ")" + kSetTheSame,
                 false, false},
        Mismatch{"https_sender_quic_receiver_relayless_hub", {"--transport", "https"}, {"--transport", "quic"},
                 "quic: " + kNoSharedPath + kHttpsPaths + ") is one this side's allows (UDP/ICE)" +
                                  kSetTheSame,
                 false, false}),
    [](const ::testing::TestParamInfo<Mismatch>& info) { return std::string(info.param.name); });

// Two sides whose transport settings share a path meet on it, whichever
// leads: an automatic sender and an HTTPS receiver (on HTTPS direct, once
// the sender's UDP rung is over), and a forced relay against HTTPS (on the
// hub's WebSocket relay, the last rung of the HTTPS ladder), both ways.
// Every file arrives.

struct SharedPath {
  const char* name;
  std::vector<std::string> sender_flags;
  std::vector<std::string> receiver_flags;
  const char* connected;  // the line both print
};

void PrintTo(const SharedPath& m, std::ostream* os) { *os << m.name; }

class SharedPathE2e : public EndingsE2e, public ::testing::WithParamInterface<SharedPath> {};

TEST_P(SharedPathE2e, BothMeetOnIt) {
  const SharedPath& c = GetParam();
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-shared-path-0123456789-") + c.name, kLoopback);
  auto& sender = run.start_sender({tree_}, c.sender_flags, Launch{.wait = "60"});
  auto& receiver = run.start_receiver(out_.path(), c.receiver_flags, Launch{.wait = "60"});
  const auto e = finish_pair(sender, receiver, 120s);
  for (const Ended* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(0)) << side->output;
    EXPECT_NE(side->output.find(std::string(c.connected) + "\n"), kNpos) << side->output;
    // (On the sender's first walk.)
    EXPECT_EQ(side->output.find("reconnecting"), kNpos) << side->output;
  }
  EXPECT_EQ(tree_difference(tree_, out_ / "tree"), "");
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, SharedPathE2e,
    ::testing::Values(SharedPath{"auto_sender_https_receiver", {}, {"--transport", "https"}, "connected via HTTPS (TCP)"},
                      SharedPath{"auto_sender_https_relay_receiver", {}, {"--transport", "https", "--relay"},
                                 "connected via HTTPS relay (TCP)"},
                      SharedPath{"quic_relay_sender_https_receiver", {"--transport", "quic", "--relay"},
                                 {"--transport", "https"}, "connected via relay (QUIC)"},
                      SharedPath{"https_sender_quic_relay_receiver", {"--transport", "https"},
                                 {"--transport", "quic", "--relay"}, "connected via relay (QUIC)"}),
    [](const ::testing::TestParamInfo<SharedPath>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A sender that withholds its list of files (the test seam) from a receiver
// whose wait for it has the same bound as the sender's wait for the
// selection, or a longer one: whichever wait runs out first, both sides end
// at once with one text naming the sender as the side that stopped
// answering, and neither says that the receiver has the list of files.

struct Race {
  const char* name;
  bool quic;
  const char* sender_bound;    // ZORVA_PEER_ANSWER_TIMEOUT_SECS of each side
  const char* receiver_bound;
  const char* said;            // in both error lines
};

void PrintTo(const Race& r, std::ostream* os) { *os << r.name; }

class WithheldCatalogRaceE2e : public EndingsE2e, public ::testing::WithParamInterface<Race> {};

TEST_P(WithheldCatalogRaceE2e, BothEndNamingTheSender) {
  const Race& c = GetParam();
  std::optional<zorva::test::Coturn> coturn;
  std::map<std::string, std::string> env = kLoopback;
  if (c.quic) {
    if (!zorva::test::have_program("turnserver")) GTEST_SKIP() << "coturn (turnserver) is not installed";
    coturn.emplace();
    env["ZORVA_STUN_URL"] = coturn->stun_url();
  }
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  E2eRun run(hub, std::string("endings-withheld-race-0123456789-") + c.name, env);
  const auto flags = c.quic ? kQuic : kHttps;
  auto& sender = run.start_sender({tree_}, flags,
                                  Launch{.env = {{"ZORVA_TEST_PEER_FAULT", "withhold-catalog"},
                                                 {"ZORVA_PEER_REPLY_TIMEOUT_SECS", "2"},
                                                 {"ZORVA_PEER_ANSWER_TIMEOUT_SECS", c.sender_bound}}});
  auto& receiver = run.start_receiver(out_.path(), flags,
                                      Launch{.env = {{"ZORVA_PEER_REPLY_TIMEOUT_SECS", "2"},
                                                     {"ZORVA_PEER_ANSWER_TIMEOUT_SECS", c.receiver_bound}}});
  const auto started = std::chrono::steady_clock::now();
  const auto e = finish_pair(sender, receiver, 60s);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  for (const auto* side : {&e.sender, &e.receiver}) {
    expect_clean(side->output);
    EXPECT_EQ(side->status, std::optional<int>(1)) << side->output;
    EXPECT_EQ(side->output.find("retrying in"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("the receiver has the list of files"), kNpos) << side->output;
    EXPECT_EQ(side->output.find("sent no selection"), kNpos) << side->output;
    const auto line = side->output.find("zorva: error: ");
    ASSERT_NE(line, kNpos) << side->output;
    EXPECT_NE(side->output.find(c.said, line), kNpos) << side->output;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, WithheldCatalogRaceE2e,
    ::testing::Values(Race{"quic_same_bound", true, "4", "4", "the sender sent no catalog within 4s"},
                      Race{"https_same_bound", false, "4", "4", "the sender sent no catalog within 4s"},
                      Race{"quic_sender_first", true, "3", "6", "the sender sent no catalog within 3s"},
                      Race{"https_sender_first", false, "3", "6", "the sender sent no catalog within 3s"}),
    [](const ::testing::TestParamInfo<Race>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A farewell that anyone who knows the room code can post (its proof does
// not hold for this run) changes none of the waits: the waiting side goes on
// as it would without it, after its full room wait: a sender to its next
// attempt, a receiver, whose `--wait` bounds its whole wait for a sender
// that has not come yet, to its end once that has passed.

struct Forged {
  const char* name;
  bool receiver_waits;
  const char* hint;  // what the waiting side notes of it
  const char* ends;  // its last error, after "zorva: error: "
  int rounds;        // of the 3 s room wait
};

void PrintTo(const Forged& f, std::ostream* os) { *os << f.name; }

class ForgedFarewellE2e : public EndingsE2e, public ::testing::WithParamInterface<Forged> {};

TEST_P(ForgedFarewellE2e, ChangesTheLastTextNotTheWait) {
  const Forged& c = GetParam();
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::string code = std::string("endings-forged-farewell-0123456789-") + c.name;
  {
    // The farewell of the other role, with a proof nobody can check.
    rt::Runtime rt(1);
    const signal::Farewell forged{std::string(32, '0'), std::string(64, 'a')};
    const auto role = c.receiver_waits ? signal::SignalRole::Sender : signal::SignalRole::Receiver;
    auto posted = rt.block_on(signal::signal_post_farewell(hub.url(), code, role, forged, 3s));
    ASSERT_TRUE(posted) << posted.error().text;
  }
  E2eRun run(hub, code, kLoopback);
  // Two attempts of one 3 s room wait each (QUIC: no ladder of rungs),
  // with the back-off between them.
  const Launch waiting{.wait = "3", .env = {{"ZORVA_RECONNECT_MAX_ATTEMPTS", "2"}}};
  auto& side = c.receiver_waits ? run.start_receiver(out_.path(), kQuic, waiting)
                                : run.start_sender({tree_}, kQuic, waiting);
  const auto started = std::chrono::steady_clock::now();
  const auto e = finish(side, 40s);
  const auto took = std::chrono::steady_clock::now() - started;
  expect_clean(e.output);
  EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
  EXPECT_GE(took, c.rounds * 3s) << e.output;
  EXPECT_NE(e.output.find(c.hint), kNpos) << e.output;
  EXPECT_EQ(e.output.find("connection lost (attempt 1): timed out waiting for peer") != kNpos, c.rounds > 1)
      << e.output;
  EXPECT_EQ(e.output.find("reconnecting (attempt 2)") != kNpos, c.rounds > 1) << e.output;
  EXPECT_NE(e.output.find(std::string("zorva: error: ") + c.ends + "\n"), kNpos) << e.output;
}

INSTANTIATE_TEST_SUITE_P(
    Roles, ForgedFarewellE2e,
    ::testing::Values(Forged{"sender_waits", false,
                             "[signal] the receiver of this code ended a transfer earlier and said so through the "
                             "signalling server; this run cannot tell whether it was this one",
                             "timed out waiting for peer: the receiver had already ended a transfer with this code "
                             "(said by the signalling server) \xe2\x80\x94 if it was this one, nothing is left to "
                             "send",
                             2},
                      Forged{"receiver_waits", true,
                             "[signal] the sender of this code ended a transfer earlier and said so through the "
                             "signalling server; this run cannot tell whether it was this one",
                             "timed out waiting for peer: the sender had already ended a transfer with this code "
                             "(said by the signalling server) \xe2\x80\x94 if it was this one, check the "
                             "destination folder: what arrived is there",
                             1}),
    [](const ::testing::TestParamInfo<Forged>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A sender of another build whose commitments carry a plan in a form this
// build does not read: the real `zorva recv` reads each commitment as one
// without a plan (it names the phase announced, here one it does not know),
// and its --wait bounds its wait for an announcement it can take, so that
// it ends soon after, never minutes later.

struct OtherPlan {
  const char* name;
  const char* plan;  // the JSON of the commitment's "plan"
};

void PrintTo(const OtherPlan& c, std::ostream* os) { *os << c.name; }

class OtherPlanE2e : public EndingsE2e, public ::testing::WithParamInterface<OtherPlan> {};

TEST_P(OtherPlanE2e, TheReceiverReadsTheCommitmentAndEndsByItsWait) {
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::string code = std::string("endings-other-plan-0123456789-") + GetParam().name;
  E2eRun run(hub, code, kLoopback);
  auto& receiver =
      run.start_receiver(out_.path(), kHttps, {.wait = "5", .env = {{"ZORVA_RECONNECT_MAX_ATTEMPTS", "1"}}});
  // The sender: in the room, its commitment every second, as a leader does.
  std::atomic<bool> stop{false};
  std::string sender_error;
  const std::string commitment = std::string(R"({"commit":")") + core::base64_encode(std::string(32, '\x5a')) +
                                 R"(","phase":"carrier-pigeon","epoch":1,"plan":)" + GetParam().plan + "}";
  std::thread sender([&] {
    rt::Runtime rt(1);
    rt.block_on([](std::string url, std::string code, std::string text, std::atomic<bool>* stop,
                   std::string* error) -> rt::Awaitable<void> {
      auto payload = json::parse(text);
      if (!payload) {
        *error = payload.error().text;
        co_return;
      }
      auto client = co_await signal::signal_join(url, code, signal::SignalRole::Sender, false);
      if (!client) {
        *error = client.error().text;
        co_return;
      }
      while (!*stop) {
        (void)signal::signal_send(*client, signal::EnvelopeKind::SasCommit, *payload);
        auto ev = co_await signal::signal_recv_until(*client, rt::SteadyClock::now() + 1s);
        if (ev.status == rt::RecvStatus::Closed) co_return;
      }
    }(hub.url(), code, commitment, &stop, &sender_error));
  });
  const auto started = std::chrono::steady_clock::now();
  const auto e = finish(receiver, 90s);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  sender.join();
  ASSERT_EQ(sender_error, "");
  expect_clean(e.output);
  EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
  EXPECT_NE(e.output.find("[https] https: the peer is attempting a transport phase this build does not know "
                          "(carrier-pigeon)\n"),
            kNpos)
      << e.output;
  EXPECT_NE(e.output.find("zorva: error: https: timed out waiting for the peer to announce its transport phase " +
                          kDash + " no link with the sender came up within 5 s\n"),
            kNpos)
      << e.output;
  // Two rounds of its 5 s wait at most, and the joins between them; a round
  // of its own would wait 45 s.
  EXPECT_LT(took, 40s) << e.output;
}

INSTANTIATE_TEST_SUITE_P(Plans, OtherPlanE2e,
                         ::testing::Values(OtherPlan{"a_name", R"("https")"},
                                           OtherPlan{"a_list_of_records", R"([{"rung":"https"}])"}),
                         [](const ::testing::TestParamInfo<OtherPlan>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// `zorva recv --wait 5` bounds the whole wait for a sender that has not come
// yet, not each attempt's: with no sender at all, and with one that joins
// the room and never announces a path, the receiver ends once the 5 s have
// passed, saying that no sender came (or that no link with the one in the
// room came up), of class Timeout and not transient, and never tells of a
// lost connection that never stood nor dials again. (A sender that came and
// went keeps the reconnect behaviour: SenderGoneE2e, with the same wait.)

struct NoSender {
  const char* name;
  bool quic;
  bool joins;  // a sender joins the room and stays silent
};

void PrintTo(const NoSender& c, std::ostream* os) { *os << c.name; }

class NoSenderE2e : public EndingsE2e, public ::testing::WithParamInterface<NoSender> {};

TEST_P(NoSenderE2e, WaitBoundsTheWholeWaitForASender) {
  const NoSender& c = GetParam();
  SignalHub hub;
  ASSERT_TRUE(hub.ok()) << hub.error();
  const std::string code = std::string("endings-no-sender-0123456789-") + c.name;
  E2eRun run(hub, code, kLoopback);
  std::atomic<bool> stop{false};
  std::string sender_error;
  std::atomic<bool> joined{false};
  std::optional<std::thread> sender;
  if (c.joins)
    sender.emplace([&] {
      rt::Runtime rt(1);
      rt.block_on([](std::string url, std::string code, std::atomic<bool>* stop, std::atomic<bool>* joined,
                     std::string* error) -> rt::Awaitable<void> {
        auto client = co_await signal::signal_join(url, code, signal::SignalRole::Sender, false);
        if (!client) {
          *error = client.error().text;
          co_return;
        }
        *joined = true;
        // In the room, and silent.
        while (!*stop) {
          auto ev = co_await signal::signal_recv_until(*client, rt::SteadyClock::now() + 200ms);
          if (ev.status == rt::RecvStatus::Closed) co_return;
        }
      }(hub.url(), code, &stop, &joined, &sender_error));
    });
  if (c.joins)
    for (int i = 0; i < 100 && !joined && sender_error.empty(); ++i) std::this_thread::sleep_for(100ms);
  auto flags = c.quic ? kQuic : kHttps;
  flags.push_back("--json");
  auto& receiver = run.start_receiver(out_.path(), flags, Launch{.wait = "5"});
  const auto started = std::chrono::steady_clock::now();
  const auto e = finish(receiver, 180s);
  const auto took = std::chrono::steady_clock::now() - started;
  stop = true;
  if (sender) sender->join();
  ASSERT_EQ(sender_error, "");
  expect_clean(e.output);
  EXPECT_EQ(e.status, std::optional<int>(1)) << e.output;
  const std::string said =
      c.joins ? kDash + " no link with the sender came up within 5 s\n" : "zorva: error: no sender came within 5 s\n";
  EXPECT_NE(e.output.find(said), kNpos) << e.output;
  EXPECT_EQ(e.output.find("connection lost"), kNpos) << e.output;
  EXPECT_EQ(e.output.find("reconnecting (attempt 2)"), kNpos) << e.output;
  const auto ev = error_event(e.output);
  ASSERT_TRUE(ev) << e.output;
  EXPECT_EQ(ev->value("kind", ""), "Timeout") << e.output;
  EXPECT_EQ(ev->value("transient", true), false) << e.output;
  // The wait, the program's start and its hub dial; twelve attempts of it
  // took minutes.
  EXPECT_GE(took, 5s) << e.output;
  EXPECT_LT(took, 15s) << e.output;
  EXPECT_TRUE(fs::is_empty(out_.path())) << e.output;
}

INSTANTIATE_TEST_SUITE_P(Senders, NoSenderE2e,
                         ::testing::Values(NoSender{"none_https", false, false}, NoSender{"none_quic", true, false},
                                           NoSender{"silent_https", false, true}, NoSender{"silent_quic", true, true}),
                         [](const ::testing::TestParamInfo<NoSender>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::cli::testing
