// The QUIC phase's environment settings: the direct-upgrade switch, the
// listener's real-UDP port, the STUN server, the number of upgrade subflows
// and the congestion controller of every path; how long the start waits for them, and
// when one more subflow pays; the refusal of a forced TURN relay that has no
// TURN server.
#include "session/quic_subflows.hpp"

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/quic_session.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/nat/relay_link.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

namespace zorva::agent::detail {
namespace {

TEST(QuicPhaseEnv, DirectUpgradeIsOffOnlyForFalseOffOrZero) {
  struct Case {
    const char* value;
    bool on;
  } cases[] = {
      {nullptr, true}, {"", true},   {"no", true},       {"1", true},    {"OFF", false},
      {"off", false},  {"0", false}, {" false ", false}, {"FaLsE", false}, {" 0\t", false},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_upgrade_from(c.value), c.on) << (c.value ? c.value : "(unset)");
}

// The session start waits for every upgrade subflow, at most 250 ms, and
// for the stragglers at most 25 ms after the first of them.
TEST(QuicUpgradeStart, WaitsForTheSubflowsButNotForAStraggler) {
  using std::chrono::milliseconds;
  struct Case {
    std::size_t bonded, wanted;
    int waited_ms;
    std::optional<int> since_first_ms;
    bool waits;
  } cases[] = {
      {0, 8, 0, std::nullopt, true},
      {0, 8, 249, std::nullopt, true},
      {0, 8, 250, std::nullopt, false},  // the whole wait is over
      {8, 8, 10, 0, false},              // all bonded
      {7, 8, 30, 24, true},
      {7, 8, 30, 25, false},             // a straggler
      {7, 8, 249, 10, true},
      {7, 8, 250, 10, false},
      {2, 1, 0, 0, false},
  };
  for (const auto& c : cases) {
    std::optional<std::chrono::nanoseconds> since;
    if (c.since_first_ms) since = milliseconds(*c.since_first_ms);
    EXPECT_EQ(upgrade_start_waits(c.bonded, c.wanted, milliseconds(c.waited_ms), since), c.waits)
        << c.bonded << "/" << c.wanted << " after " << c.waited_ms << " ms";
  }
}

TEST(QuicPhaseEnv, MulticonnectPortReadsAnUnsigned16BitNumber) {
  struct Case {
    const char* value;
    std::uint16_t port;
  } cases[] = {
      {nullptr, 0}, {"", 0},        {"4000", 4000}, {"+4000", 4000}, {" 4001 ", 4001},
      {"-1", 0},    {"65536", 0},   {"70000", 0},   {"abc", 0},      {"65535", 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(mc_udp_port_from(c.value), c.port) << (c.value ? c.value : "(unset)");
}

// Without ZORVA_STUN_URL the STUN server is port 3478 on the signalling
// server's host, never a third party's.
TEST(QuicPhaseEnv, StunServerDefaultsToTheSignallingHost) {
  struct Case {
    const char* signal_url;
    const char* stun;
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", "stun:127.0.0.1:3478"},
      {"wss://hub.example.test/ws", "stun:hub.example.test:3478"},
      {"wss://user:pw@hub.example.test:443/ws?x=1", "stun:hub.example.test:3478"},
      {"ws://[::1]:8080/ws", "stun:[::1]:3478"},
      {"ws://[2001:db8::5]/ws", "stun:[2001:db8::5]:3478"},
      {"hub.example.test:9000", "stun:hub.example.test:3478"},
      {"", "stun:127.0.0.1:3478"},
      {"ws:///ws", "stun:127.0.0.1:3478"},
  };
  for (const auto& c : cases) EXPECT_EQ(default_stun_url(c.signal_url), c.stun) << c.signal_url;
  {
    zorva::test::EnvVar unset("ZORVA_STUN_URL", nullptr);
    EXPECT_EQ(stun_url_from_env("ws://10.1.2.3:8080/ws"), "stun:10.1.2.3:3478");
  }
  {
    zorva::test::EnvVar blank("ZORVA_STUN_URL", "  ");
    EXPECT_EQ(stun_url_from_env("ws://10.1.2.3:8080/ws"), "stun:10.1.2.3:3478");
  }
  zorva::test::EnvVar set("ZORVA_STUN_URL", " stun:127.0.0.1:3999 ");
  EXPECT_EQ(stun_url_from_env("ws://10.1.2.3:8080/ws"), "stun:127.0.0.1:3999");
}

TEST(QuicPhaseEnv, UpgradeSubflowsAreOneToTheListenersSockets) {
  struct Case {
    const char* value;
    std::size_t n;
  } cases[] = {
      {nullptr, 8}, {"", 8}, {"1", 1}, {" 2 ", 2}, {"4", 4}, {"5", 5}, {"8", 8},
      {"9", 8},     {"0", 8}, {"12", 8}, {"x", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(upgrade_subflows_from(c.value), c.n) << (c.value ? c.value : "(unset)");
}

TEST(QuicPhaseEnv, OnlyAValidSubflowSettingFixesTheCount) {
  for (const char* v : {"1", " 2 ", "8"}) EXPECT_TRUE(upgrade_subflows_fixed(v)) << v;
  for (const char* v : {static_cast<const char*>(nullptr), "", "0", "9", "12", "x"})
    EXPECT_FALSE(upgrade_subflows_fixed(v)) << (v ? v : "(unset)");
}

// The subflows that pay: a table of links, each a run of samples every
// 50 ms (the link's rate in MB/s), with the decisions the rule makes and
// what the dials give.
TEST(QuicSubflowGrowth, OneMoreWhileTheLastOnePaid) {
  using std::chrono::milliseconds;
  struct Phase {
    int samples;
    double mb_per_s;
  };
  struct Case {
    const char* name;
    std::size_t start, most;
    std::vector<Phase> phases;
    bool dials_succeed;
    std::size_t settled;  // subflows at the end
    bool stopped;         // the rule said Stop
  };
  const Case cases[] = {
      {"each added subflow raises the rate until the third", 2, 8, {{14, 400}, {10, 600}, {10, 630}, {40, 630}}, true, 4,
       true},
      {"the first one added does not pay", 2, 8, {{14, 800}, {40, 810}}, true, 3, true},
      {"nothing flows: nothing to judge by", 2, 8, {{60, 0.5}}, true, 2, false},
      {"data starts later", 2, 8, {{30, 0}, {14, 400}, {40, 420}}, true, 3, true},
      {"at most the count it may grow to", 2, 3, {{14, 400}, {14, 800}, {14, 1600}}, true, 3, true},
      {"a dial that fails ends the growth", 2, 8, {{30, 400}}, false, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SubflowGrowth g(c.start, c.most);
    std::uint64_t bytes = 0;
    std::int64_t t_ms = 0;
    bool stopped = false;
    for (const auto& ph : c.phases)
      for (int i = 0; i < ph.samples && !stopped; ++i) {
        t_ms += 50;
        bytes += static_cast<std::uint64_t>(ph.mb_per_s * 1e6 * 0.05);
        const auto step = g.next({milliseconds(t_ms), bytes});
        if (step == GrowStep::Stop) stopped = true;
        if (step != GrowStep::Add) continue;
        if (c.dials_succeed)
          g.bonded();
        else
          g.failed();
      }
    EXPECT_EQ(g.subflows(), c.settled);
    EXPECT_EQ(stopped, c.stopped);
  }
}

TEST(QuicSubflowGrowth, TheStartTakesOneSubflowPerTwoFreeCoresAndTheLinkGrowsToOnePerTwoCores) {
  struct Case {
    double free;
    std::size_t most, n;
  } cases[] = {
      {1, 8, 2}, {3.9, 8, 2}, {6, 8, 3}, {8, 8, 4}, {14, 8, 4},  // at least 2, at most 4
      {0.99, 8, 6}, {0, 8, 6}, {-1, 8, 6},                      // saturated (or unread): the busy start
      {0, 5, 5}, {0, 16, kBusyInitialGrowSubflows},             // ... at most what was offered
      {14, 3, 3}, {14, 1, 1}, {0, 3, 3}, {0, 1, 1},             // never more than offered
  };
  for (const auto& c : cases) {
    EXPECT_EQ(initial_grow_subflows(c.free, c.most), c.n) << c.free << " of " << c.most;
    EXPECT_EQ(initial_upgrade_dials(c.free, c.most, false), c.n) << c.free << " of " << c.most;
    // Subflows on one engine thread at each end (a long path): the most,
    // whatever the cores free.
    EXPECT_EQ(initial_upgrade_dials(c.free, c.most, true), std::min<std::size_t>(c.most, kMostInitialGrowSubflows))
        << c.free << " of " << c.most << " on one engine";
  }
  EXPECT_EQ(most_grow_subflows(8, 15), 7u);
  EXPECT_EQ(most_grow_subflows(8, 32), 8u);
  EXPECT_EQ(most_grow_subflows(8, 2), 2u);
  EXPECT_EQ(most_grow_subflows(1, 2), 1u);
}

TEST(QuicPhaseEnv, TurnLanesAreOneToSixteen) {
  struct Case {
    const char* value;
    std::size_t n;
  } cases[] = {
      {nullptr, 1}, {"", 1},     {"1", 1},   {" 2 ", 2}, {"4", 4},  {"8", 8},    {"9", 9},  {"12", 12},
      {"16", 16},   {" 16 ", 16}, {"17", 1}, {"0", 1},   {"012", 1}, {"1x", 1}, {"x", 1}, {"-4", 1},
      {"1000", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(turn_lanes_from(c.value), c.n) << (c.value ? c.value : "(unset)");
    // What the setting leaves open is the fallback; a valid setting wins.
    const bool set = c.n != 1 || (c.value && std::string_view(c.value) == "1");
    EXPECT_EQ(turn_lanes_from(c.value, kLocalTurnLanes), set ? c.n : kLocalTurnLanes)
        << (c.value ? c.value : "(unset)");
  }
}

TEST(QuicPhaseEnv, RelayLanesAreOneToTheMost) {
  struct Case {
    const char* value;
    std::size_t n;
  } cases[] = {
      {nullptr, 2}, {"", 2}, {"1", 1}, {" 2 ", 2}, {"4", 4}, {"5", 2}, {"0", 2}, {"x", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_lanes_from(c.value, 2), c.n) << (c.value ? c.value : "(unset)");
}

// Lanes over the relay by default only on a machine with no core free:
// on a quiet one they carried a file no faster.
TEST(QuicPhaseEnv, RelayLanesByDefaultOnlyWhenNoCoreIsFree) {
  struct Case {
    double free_cores;
    std::size_t n;
  } cases[] = {{0.0, kBusyRelayLanes}, {0.5, kBusyRelayLanes}, {1.0, 1}, {7.5, 1}};
  for (const auto& c : cases) EXPECT_EQ(default_relay_lanes(c.free_cores), c.n) << c.free_cores;
  EXPECT_LE(kBusyRelayLanes, zorva::nat::kMostRelayLanes);
}

// Lanes by default only through TURN servers of this machine (routes of
// large packets), and only when every server the link may use is one;
// twice as many once the machine has no core free.
TEST(QuicPhaseEnv, DefaultTurnLanesOnlyThroughLocalServersMoreWhenBusy) {
  struct Case {
    std::vector<std::size_t> mtus;
    double free_cores;
    std::size_t lanes;
  } cases[] = {
      {{}, 8, kDefaultTurnLanes},
      {{}, 0, kDefaultTurnLanes},
      {{65'536}, 8, kLocalTurnLanes},
      {{65'536}, kSaturatedBelow, kLocalTurnLanes},
      {{65'536}, 0.9, kBusyTurnLanes},
      {{65'536}, 0, kBusyTurnLanes},
      {{65'536, 65'536}, 4, kLocalTurnLanes},
      {{65'536, 65'536}, 0, kBusyTurnLanes},
      {{transport::kLargePacket + 48u}, 8, kLocalTurnLanes},
      {{transport::kLargePacket + 48u}, 0, kBusyTurnLanes},
      {{transport::kLargePacket + 47u}, 8, kDefaultTurnLanes},
      {{transport::kLargePacket + 47u}, 0, kDefaultTurnLanes},
      {{1500}, 0, kDefaultTurnLanes},
      {{0}, 0, kDefaultTurnLanes},
      {{65'536, 0}, 8, kDefaultTurnLanes},
      {{65'536, 0}, 0, kDefaultTurnLanes},
      {{9000, 65'536}, 0, kDefaultTurnLanes},
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_turn_lanes(c.mtus, c.free_cores), c.lanes) << c.mtus.size() << " " << c.free_cores;
  EXPECT_GT(kLocalTurnLanes, kDefaultTurnLanes);
  EXPECT_GT(kBusyTurnLanes, kLocalTurnLanes);
  EXPECT_LE(kBusyTurnLanes, kMaxTurnLanes);
}

// The free cores the lanes' default goes by: the one-minute load or the
// threads running now (less the reader), whichever is more; a load that
// has just begun counts at once.
TEST(QuicPhaseEnv, FreeCoresGoByTheLoadOrWhatRunsNow) {
  struct Case {
    const char* text;
    unsigned ncpu;
    double free;
  } cases[] = {
      {"1.00 0.80 0.61 3/812 4711\n", 15, 13.0},
      {"4.00 4.00 4.00 1/900 1", 15, 11.0},
      {"13.20 9.00 5.00 9/900 1", 15, 1.8},
      {"20.50 10.00 5.00 2/900 1", 15, 0.0},   // busy for a while
      {"0.50 0.40 0.30 17/900 1", 15, 0.0},    // busy since a moment ago
      {"0.50 0.40 0.30 12/900 1", 15, 4.0},
      {"0.00 0.00 0.00 1/10 1", 1, 1.0},
      {"0.00 0.00 0.00 0/10 1", 0, 1.0},       // no core count: one
      {"3.50 1.00 1.00", 15, 0.0},             // no running field
      {"", 15, 0.0},
      {"busy", 15, 0.0},
      {"-1.0 0 0 1/10 1", 15, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(free_cores_of_loadavg(c.text, c.ncpu), c.free) << c.text;
  // On a machine with no core free by either sign, the lanes double.
  const std::size_t local[] = {65'536};
  EXPECT_EQ(default_turn_lanes(local, free_cores_of_loadavg("0.50 0.40 0.30 17/900 1", 15)), kBusyTurnLanes);
  EXPECT_EQ(default_turn_lanes(local, free_cores_of_loadavg("1.00 0.80 0.61 3/812 4711", 15)), kLocalTurnLanes);
}

// The relayed lanes go by the threads other processes run now: this
// process's own running threads are left out (the reader is one of them
// even when the count says none), and a one-minute load that has no
// running threads behind it any more does not count.
TEST(QuicPhaseEnv, FreeCoresAreWhatOtherProcessesLeave) {
  struct Case {
    const char* text;
    unsigned long own;
    double free;
  } cases[] = {
      {"3.00 2.00 1.00 17/812 4711", 16, 14.0},   // a sender hashing on every core of a quiet machine
      {"3.00 2.00 1.00 17/812 4711", 1, 0.0},     // the same count, all of it others'
      {"3.00 2.00 1.00 17/812 4711", 0, 0.0},     // own count not read: the reader alone
      {"3.00 2.00 1.00 33/812 4711", 16, 0.0},    // others hold every core beside the hashing
      {"3.00 2.00 1.00 2/812 4711", 16, 15.0},    // more own than running (read a moment apart)
      {"19.32 18.29 13.00 17/555 1", 16, 14.0},   // the load of a minute ago, nothing of it running
      {"4.00 4.00 4.00 9/900 1", 4, 10.0},
      {"0.50 0.40 0.30 31/900 1", 15, 0.0},       // a load on every core, just begun
      {"0.00 0.00 0.00 1/10 1", 1, 15.0},
      {"3.50 1.00 1.00", 1, 0.0},                 // no running field
      {"", 3, 0.0},
      {"busy", 1, 0.0},
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(free_cores_of_others(c.text, 15, c.own), c.free) << c.text << " own " << c.own;
  EXPECT_DOUBLE_EQ(free_cores_of_others("0.00 0.00 0.00 3/10 1", 0, 1), 0.0);  // no core count: one
  // The lanes a sender hashing its offer on a quiet machine opens, and one
  // beside a load on every core; TURN's the same way.
  EXPECT_EQ(default_relay_lanes(free_cores_of_others("3.00 2.00 1.00 17/812 4711", 15, 16)), 1u);
  EXPECT_EQ(default_relay_lanes(free_cores_of_others("0.50 0.40 0.30 32/812 4711", 15, 16)), kBusyRelayLanes);
  const std::size_t local[] = {65'536};
  EXPECT_EQ(default_turn_lanes(local, free_cores_of_others("3.00 2.00 1.00 17/812 4711", 15, 16)), kLocalTurnLanes);
  EXPECT_EQ(default_turn_lanes(local, free_cores_of_others("0.50 0.40 0.30 32/812 4711", 15, 16)), kBusyTurnLanes);
  // And the direct upgrade's first dials: a few beside the sender's own
  // hashing, kBusyInitialGrowSubflows beside a load on every core.
  EXPECT_EQ(initial_upgrade_dials(free_cores_of_others("3.00 2.00 1.00 17/812 4711", 15, 16), 8, false),
            kMostInitialGrowSubflows);
  EXPECT_EQ(initial_upgrade_dials(free_cores_of_others("0.50 0.40 0.30 32/812 4711", 15, 16), 8, false),
            kBusyInitialGrowSubflows);
}

TEST(QuicPhaseEnv, TaskStateIsTheFieldAfterTheName) {
  struct Case {
    const char* text;
    char state;
  } cases[] = {
      {"4711 (zorva) R 1 4711 4711 0 -1", 'R'},
      {"4712 (zorva) S 1 4711 4711 0 -1", 'S'},
      {"4713 (a) b) R (c) D 1 2 3", 'D'},  // the name holds spaces and parentheses
      {"4714 (x) R", 'R'},
      {"4715 (x)", '\0'},
      {"4716 (x) ", '\0'},
      {"4717 (x)R 1", '\0'},
      {"4718 zorva R 1", '\0'},
      {"", '\0'},
  };
  for (const auto& c : cases) EXPECT_EQ(task_state_of(c.text), c.state) << c.text;
  // This test's own thread is running while it counts.
  EXPECT_GE(own_running_threads(), 1u);
}

// The route toward each TURN server, read without a name look-up: a
// loopback literal has loopback's route; a name, a public address and a
// STUN server count as a route that may leave the machine (0) or not at all.
TEST(QuicPhaseEnv, TurnRouteMtusReadLoopbackLiteralsOnly) {
  const auto mtus = turn_route_mtus({{"turn:127.0.0.1:3478", "u", "p"},
                                     {"stun:127.0.0.1:3478", "", ""},
                                     {"turn:turn.example.invalid:3478", "u", "p"},
                                     {"turn:192.0.2.1:3478", "u", "p"},
                                     {"not a url", "", ""}});
  ASSERT_EQ(mtus.size(), 3u);
  EXPECT_GE(mtus[0], transport::kLargePacket + 48u);  // loopback takes 64 KiB datagrams
  EXPECT_EQ(mtus[1], 0u);
  EXPECT_EQ(mtus[2], 0u);
  EXPECT_EQ(default_turn_lanes(std::span(mtus).first(1), 8), kLocalTurnLanes);
  EXPECT_EQ(default_turn_lanes(mtus, 8), kDefaultTurnLanes);
}

// ZORVA_CC, trimmed and compared exactly, names the controller of every
// peer connection whatever its path: "bbr" BBR, "bbr3" the program's own,
// anything else (unset, blank, upper case, another name) CUBIC; each with
// its initial window.
TEST(QuicPhaseEnv, EveryPathRunsTheControllerTheSettingNames) {
  using CC = transport::CongestionControl;
  constexpr std::uint64_t kMs = 1'000'000;
  const struct {
    const char* cc;
    CC expected;
  } settings[] = {
      {nullptr, CC::Cubic}, {"", CC::Cubic},      {" \t", CC::Cubic},   {"cubic", CC::Cubic},
      {"bbr", CC::Bbr},     {" bbr ", CC::Bbr},   {"bbr3", CC::Bbr3},    {"\tbbr3\n", CC::Bbr3},
      {"BBR", CC::Cubic},   {"Bbr3", CC::Cubic},  {"bbr2", CC::Cubic},   {"reno", CC::Cubic},
      {"bbr 3", CC::Cubic},
  };
  struct Path {
    const char* name;
    nat::IceLink link;
    std::size_t route_mtu;
  };
  std::vector<Path> paths;
  for (const auto rtt : {std::chrono::microseconds(300), std::chrono::microseconds(100'000)}) {
    Path direct{rtt.count() < 1000 ? "direct, loopback" : "direct, 100 ms", {}, rtt.count() < 1000 ? 65536u : 1500u};
    direct.link.check_rtt = rtt;
    paths.push_back(direct);
  }
  Path turn{"turn", {}, 0};
  turn.link.relayed = turn.link.turn = true;
  turn.link.check_rtt = std::chrono::milliseconds(60);
  paths.push_back(turn);
  Path relay{"websocket relay", {}, 0};
  relay.link.relayed = true;
  paths.push_back(relay);
  for (const auto& c : settings) {
    const std::string label = c.cc ? "\"" + std::string(c.cc) + "\"" : "(unset)";
    for (const auto& p : paths) {
      const auto s = primary_path_settings(p.link, c.cc, nullptr, p.route_mtu);
      EXPECT_EQ(s.congestion, c.expected) << label << " on " << p.name;
      EXPECT_EQ(s.initial_window, transport::initial_window_for(c.expected)) << label << " on " << p.name;
    }
    // The extra subflows of a direct path: from the checks or from the
    // primary's round trips, short or long.
    for (const std::uint64_t rtt : {std::uint64_t{300'000}, 20 * kMs, 100 * kMs}) {
      const auto early = subflow_start_from_checks(c.cc, rtt, true);
      ASSERT_TRUE(early.has_value()) << label << " at " << rtt;
      EXPECT_EQ(early->cc, c.expected) << label << " at " << rtt;
      transport::QuicStats primary;
      primary.min_rtt_ns = primary.smoothed_rtt_ns = rtt;
      EXPECT_EQ(subflow_start_from_primary(c.cc, primary, true).cc, c.expected) << label << " at " << rtt;
      EXPECT_EQ(subflow_start_from_primary(c.cc, primary, false).cc, c.expected) << label << " at " << rtt;
    }
  }
  EXPECT_EQ(transport::initial_window_for(CC::Cubic), 12'000u);
  EXPECT_EQ(transport::initial_window_for(CC::Bbr), 240'000u);
  EXPECT_EQ(transport::initial_window_for(CC::Bbr3), 38'400u);
  // ZORVA_DEBUG_MC's line names the controller in use and the path.
  const struct {
    const Path& path;
    const char* cc;
    const char* line;
  } debug[] = {
      {paths[1], " bbr3 ", "[mc-debug] primary controller bbr3 on the direct path, check rtt 100.0 ms\n"},
      {paths[2], "bbr", "[mc-debug] primary controller bbr on the turn path, check rtt 60.0 ms\n"},
      {paths[3], nullptr, "[mc-debug] primary controller cubic on the relay path, check rtt -1.0 ms\n"},
  };
  for (const auto& d : debug) {
    ::testing::internal::CaptureStderr();
    primary_path_settings(d.path.link, d.cc, "1", d.path.route_mtu);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), d.line);
  }
}

// A sender whose datagrams carry forward error correction over a direct path
// runs BBR unless a controller is named; nobody else's choice changes.
TEST(QuicPhaseEnv, ForwardErrorCorrectionSendsUnderBbrUnlessAControllerIsNamed) {
  const struct {
    const char* cc;
    bool sender;
    bool relayed;
    const char* fec;
    const char* expected;
  } cases[] = {
      {nullptr, true, false, "1", "bbr"},       {nullptr, true, false, "on", "bbr"},
      {"cubic", true, false, "1", "cubic"},     {"bbr3", true, false, "1", "bbr3"},
      {nullptr, false, false, "1", nullptr},    // the receiver's
      {nullptr, true, true, "1", nullptr},      // relayed: no datagrams
      {nullptr, true, false, nullptr, nullptr}, {nullptr, true, false, "off", nullptr},
      {"bbr", false, false, nullptr, "bbr"},
  };
  for (const auto& c : cases) {
    const char* got = primary_congestion(c.cc, c.sender, c.relayed, c.fec);
    EXPECT_EQ(got ? std::string(got) : "(null)", c.expected ? std::string(c.expected) : "(null)")
        << (c.cc ? c.cc : "-") << " " << c.sender << c.relayed << " " << (c.fec ? c.fec : "-");
  }
}

TEST(QuicPhaseEnv, InitialRttFollowsTheMeasuredRoundTrip) {
  using std::chrono::milliseconds;
  constexpr std::uint64_t kMs = 1'000'000;
  const milliseconds usual{333};
  struct Case {
    std::uint64_t srtt_ns;
    milliseconds expected;
  } cases[] = {
      {0, usual},                      // not known
      {UINT64_MAX, usual},             // not known
      {50'000, milliseconds(10)},      // loopback: the floor
      {2 * kMs, milliseconds(10)},     // 3 x 3 ms is under the floor
      {4 * kMs + 1, milliseconds(15)}, // 5 ms
      {40 * kMs, milliseconds(123)},
      {110 * kMs, milliseconds(333)},  // 3 x 111 ms is the usual
      {112 * kMs, usual},              // longer: the usual
      {5'000 * kMs, usual},
  };
  for (const auto& c : cases)
    EXPECT_EQ(initial_rtt_from(c.srtt_ns, usual).count(), c.expected.count()) << c.srtt_ns << " ns";
}

TEST(QuicPhaseEnv, DialerGivesUpItsHandshakeNoLaterThanTheListenerStopsWaiting) {
  using std::chrono::milliseconds;
  struct Case {
    milliseconds handshake, accept_wait, expected;
  } cases[] = {
      {milliseconds(60'000), milliseconds(30'000), milliseconds(30'000)},  // the listener waits less
      {milliseconds(10'000), milliseconds(30'000), milliseconds(10'000)},  // the handshake's own is shorter
      {milliseconds(30'000), milliseconds(30'000), milliseconds(30'000)},
      {milliseconds(60'000), milliseconds(0), milliseconds(60'000)},       // no accept wait: the handshake's own
      {milliseconds(0), milliseconds(30'000), milliseconds(30'000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(dialer_handshake_limit(c.handshake, c.accept_wait).count(), c.expected.count())
        << c.handshake.count() << " ms handshake, " << c.accept_wait.count() << " ms accept wait";
  // With the shipped settings: a dialer whose first handshake stalls (its
  // packets lost through the relay) used to keep at it for 60 s after the
  // listener had given up after 30 s and come back in a new session.
  const auto accept_wait = QuicPhaseSettings{}.accept_wait;
  EXPECT_LE(dialer_handshake_limit(transport::QuicTransportSettings{}.handshake_timeout, accept_wait).count(),
            accept_wait.count());
}

TEST(QuicPhaseEnv, SubflowsStartBesideThePrimaryOnceTheChecksMeasuredThePath) {
  using std::chrono::milliseconds;
  using CC = transport::CongestionControl;
  constexpr std::uint64_t kMs = 1'000'000;
  const milliseconds usual = transport::QuicTransportSettings{}.initial_rtt;
  struct Case {
    const char* cc;
    std::uint64_t check_rtt_ns;
    bool upgrade;
    std::optional<SubflowStart> expected;
  } cases[] = {
      {nullptr, 300'000, true, SubflowStart{CC::Cubic, milliseconds(10)}},  // loopback
      {nullptr, 9 * kMs, true, SubflowStart{CC::Cubic, milliseconds(30)}},  // a LAN
      {nullptr, 9 * kMs, false, SubflowStart{CC::Cubic, usual}},            // multiconnect: other interfaces
      {nullptr, 10 * kMs, true, SubflowStart{CC::Cubic, milliseconds(33)}},
      {nullptr, 49 * kMs, true, SubflowStart{CC::Cubic, milliseconds(150)}},
      {nullptr, 50 * kMs, true, SubflowStart{CC::Cubic, milliseconds(153), true}},  // a long path: one engine
      {nullptr, 100 * kMs, false, SubflowStart{CC::Cubic, usual}},
      {"bbr", 100 * kMs, true, SubflowStart{CC::Bbr, milliseconds(303), true}},
      {"cubic", 20 * kMs, true, SubflowStart{CC::Cubic, milliseconds(63)}},
      {" ", 20 * kMs, true, SubflowStart{CC::Cubic, milliseconds(63)}},  // blank counts as unset
      {nullptr, 0, true, std::nullopt},                                    // not measured
      {"bbr", UINT64_MAX, true, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(subflow_start_from_checks(c.cc, c.check_rtt_ns, c.upgrade), c.expected)
        << (c.cc ? c.cc : "(unset)") << " at " << c.check_rtt_ns << " ns";

  // Once the primary is up, from its round trips as before.
  transport::QuicStats primary;
  primary.min_rtt_ns = 20 * kMs;
  primary.smoothed_rtt_ns = 25 * kMs;
  EXPECT_EQ(subflow_start_from_primary(nullptr, primary, true), (SubflowStart{CC::Cubic, milliseconds(78)}));
  EXPECT_EQ(subflow_start_from_primary(nullptr, primary, false), (SubflowStart{CC::Cubic, usual}));
  primary.min_rtt_ns = 2 * kMs;
  EXPECT_EQ(subflow_start_from_primary("bbr3", primary, true).cc, CC::Bbr3);
  EXPECT_EQ(subflow_start_from_primary(nullptr, primary, true).cc, CC::Cubic);
}

TEST(QuicPhaseEnv, UpgradeSubflowsOnALongPathShareOneEngineAndOneListenerSocket) {
  constexpr std::uint64_t kMs = 1'000'000;
  struct Case {
    const char* name;
    std::uint64_t rtt_ns;
    bool upgrade;
    bool one_engine;
  } cases[] = {
      {"loopback", 300'000, true, false},
      {"a LAN", 9 * kMs, true, false},
      {"just under a long path", 50 * kMs - 1, true, false},
      {"a long path", 50 * kMs, true, true},
      {"across the world", 300 * kMs, true, true},
      {"multiconnect: interfaces of their own", 100 * kMs, false, false},
      {"not measured", 0, true, false},
      {"not measured either", UINT64_MAX, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subflows_share_engine(c.rtt_ns, c.upgrade), c.one_engine) << c.name;
    // Each dial of its own steers to a socket of its own; on one engine all
    // reach the same socket, so that one tick of the listener serves them.
    SubflowStart how;
    how.per_listener_engine = subflows_per_engine(subflows_share_engine(c.rtt_ns, c.upgrade), 12).listener;
    for (std::size_t k : {0u, 1u, 5u})
      EXPECT_EQ(subflow_steer(how, k), c.one_engine ? 0u : k) << c.name << ", dial " << k;
  }
  // On a saturated machine each engine thread is a share of the cores: the
  // dialer's subflows keep an engine each there, and the listener still
  // serves all of them on one socket. A short path keeps an engine for each
  // subflow at both ends whatever the load.
  struct Share {
    bool long_path;
    double free_cores;
    EngineShare share;
    std::uint8_t steers[6];  // of dials 0..5
  } shares[] = {
      {true, 12, {kListenerShards, kListenerShards}, {0, 0, 0, 0, 0, 0}},
      {true, kSaturatedBelow, {kListenerShards, kListenerShards}, {0, 0, 0, 0, 0, 0}},
      {true, 0.5, {1, kListenerShards}, {0, 0, 0, 0, 0, 0}},
      {true, 0, {1, kListenerShards}, {0, 0, 0, 0, 0, 0}},
      {false, kSaturatedBelow, {1, 1}, {0, 1, 2, 3, 4, 5}},
      {false, 0.5, {1, 1}, {0, 1, 2, 3, 4, 5}},
      {false, 12, {1, 1}, {0, 1, 2, 3, 4, 5}},
      {false, 0, {1, 1}, {0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : shares) {
    const auto share = subflows_per_engine(c.long_path, c.free_cores);
    EXPECT_EQ(share.dialer, c.share.dialer) << c.long_path << " " << c.free_cores;
    EXPECT_EQ(share.listener, c.share.listener) << c.long_path << " " << c.free_cores;
    SubflowStart how;
    how.per_engine = share.dialer;
    how.per_listener_engine = share.listener;
    for (std::size_t k = 0; k < 6; ++k)
      EXPECT_EQ(int{subflow_steer(how, k)}, int{c.steers[k]}) << c.long_path << " " << c.free_cores << ", dial " << k;
  }
  // From the primary's round trips (smoothed), as the dials see them.
  transport::QuicStats primary;
  primary.min_rtt_ns = 99 * kMs;
  primary.smoothed_rtt_ns = 104 * kMs;
  EXPECT_TRUE(subflow_start_from_primary(nullptr, primary, true).one_engine);
  EXPECT_FALSE(subflow_start_from_primary(nullptr, primary, false).one_engine);
  primary.min_rtt_ns = primary.smoothed_rtt_ns = 2 * kMs;
  EXPECT_FALSE(subflow_start_from_primary(nullptr, primary, true).one_engine);
}

TEST(QuicPhasePlan, SubflowsFollowMulticonnectTheUpgradeSwitchAndTheRelay) {
  struct Case {
    bool mc, relay, listener, upgrade_setting;
    bool upgrade, dialer_mc, listener_mc;
  } cases[] = {
      {false, false, false, true, true, false, false},  {false, false, true, true, true, false, false},
      {false, false, false, false, false, false, false}, {false, true, false, true, false, false, false},
      {true, false, false, true, false, true, false},   {true, false, true, true, false, false, true},
      {true, true, true, true, false, false, false},
  };
  for (const auto& c : cases) {
    const auto p = subflow_plan(c.mc, c.relay, c.listener, c.upgrade_setting);
    EXPECT_EQ(p.upgrade, c.upgrade) << c.mc << c.relay << c.listener << c.upgrade_setting;
    EXPECT_EQ(p.dialer_mc, c.dialer_mc) << c.mc << c.relay << c.listener << c.upgrade_setting;
    EXPECT_EQ(p.listener_mc, c.listener_mc) << c.mc << c.relay << c.listener << c.upgrade_setting;
  }
}

TEST(QuicPhasePlan, BondsOnlyOnADirectPathThePeerTakesPartIn) {
  const auto peer = transport::SocketAddress::parse("192.0.2.7", 4000);
  ASSERT_TRUE(peer);
  struct Case {
    const char* name;
    SubflowPlan plan;
    bool listener, relayed, known_peer, have_sockets;
    std::uint16_t peer_port;
    std::uint8_t peer_paths;
    bool dialer, listener_bonds;
  } cases[] = {
      {"upgrade, dialer", {true, false, false}, false, false, true, true, 5000, 0, true, false},
      {"upgrade, dialer, peer without a port", {true, false, false}, false, false, true, true, 0, 4, false, false},
      {"upgrade, relayed", {true, false, false}, false, true, true, true, 5000, 4, false, false},
      {"upgrade, peer address unknown", {true, false, false}, false, false, false, true, 5000, 4, false, false},
      {"upgrade, listener", {true, false, false}, true, false, true, true, 0, 4, false, true},
      {"upgrade, listener, no sockets", {true, false, false}, true, false, true, false, 0, 4, false, false},
      {"upgrade, listener, peer offers none", {true, false, false}, true, false, true, true, 0, 0, false, false},
      {"multiconnect dialer", {false, true, false}, false, false, true, true, 5000, 0, true, false},
      {"multiconnect listener", {false, false, true}, true, false, true, true, 0, 2, false, true},
      {"nothing asked", {false, false, false}, false, false, true, true, 5000, 4, false, false},
  };
  for (const auto& c : cases) {
    nat::IceLink link;
    link.relayed = c.relayed;
    if (c.known_peer) link.peer_addr = *peer;
    link.peer_mc_udp_port = c.peer_port;
    link.peer_mc_paths = c.peer_paths;
    const auto b = bond_sides(c.plan, c.listener, link, c.have_sockets);
    EXPECT_EQ(b.dialer, c.dialer) << c.name;
    EXPECT_EQ(b.listener, c.listener_bonds) << c.name;
  }
  EXPECT_EQ(with_port(*peer, 5000).to_string(), "192.0.2.7:5000");
  const auto v6 = transport::SocketAddress::parse("2001:db8::1", 4000);
  ASSERT_TRUE(v6);
  EXPECT_EQ(with_port(*v6, 5001).to_string(), transport::SocketAddress::parse("2001:db8::1", 5001)->to_string());
}

// On a route of this machine (loopback) a long check round trip is the
// hosts' wake-ups: the path counts as short; elsewhere as measured.
TEST(QuicPhaseEnv, ALongCheckRoundTripOnALoopbackRouteCountsAsShort) {
  constexpr std::uint64_t kMs = 1'000'000;
  const auto just_short = static_cast<std::uint64_t>(kLongPathRtt.count()) - 1;
  struct Case {
    const char* name;
    std::uint64_t check_rtt_ns;
    std::size_t route_mtu;
    std::uint64_t rtt_ns;
  } cases[] = {
      {"loopback, busy hosts", 59 * kMs, 65536, just_short},
      {"loopback, a 10 ms read", 10 * kMs, 65536, just_short},
      {"loopback, short as read", 300'000, 65536, 300'000},
      {"a large packet just fits", 100 * kMs, transport::kLargePacket + 48, just_short},
      {"jumbo frames: as measured", 100 * kMs, 9000, 100 * kMs},
      {"ethernet: as measured", 59 * kMs, 1500, 59 * kMs},
      {"route not known: as measured", 59 * kMs, 0, 59 * kMs},
      {"not measured", 0, 65536, 0},
      {"not measured (max)", UINT64_MAX, 65536, UINT64_MAX},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_check_rtt(c.check_rtt_ns, c.route_mtu), c.rtt_ns) << c.name;
    // So the subflows start beside the primary, on CUBIC, each with an
    // engine of its own.
    if (c.route_mtu == 65536 && c.check_rtt_ns != 0 && c.check_rtt_ns != UINT64_MAX) {
      const auto start = subflow_start_from_checks(nullptr, path_check_rtt(c.check_rtt_ns, c.route_mtu), true);
      ASSERT_TRUE(start.has_value()) << c.name;
      EXPECT_EQ(start->cc, transport::CongestionControl::Cubic) << c.name;
      EXPECT_FALSE(start->one_engine) << c.name;
    }
  }
  // The primary's initial round trip reads it alike: three times just
  // under 10 ms on loopback, three times the 59 ms elsewhere.
  nat::IceLink busy_loopback;
  busy_loopback.check_rtt = std::chrono::milliseconds(59);
  EXPECT_EQ(primary_path_settings(busy_loopback, nullptr, nullptr, 65536).initial_rtt, std::chrono::milliseconds(30));
  EXPECT_EQ(primary_path_settings(busy_loopback, nullptr, nullptr, 1500).initial_rtt, std::chrono::milliseconds(180));
}

TEST(QuicPhasePlan, PrimarySettingsFollowThePath) {
  using CC = transport::CongestionControl;
  const auto usual = transport::quic_transport_config();
  nat::IceLink direct;
  direct.check_rtt = std::chrono::milliseconds(100);
  auto s = primary_path_settings(direct, nullptr, nullptr);
  EXPECT_EQ(s.congestion, CC::Cubic);  // a long path too
  EXPECT_EQ(s.initial_rtt, std::chrono::milliseconds(303));
  EXPECT_EQ(s.fixed_packet_size, usual.fixed_packet_size);
  direct.check_rtt = std::chrono::microseconds(200);
  s = primary_path_settings(direct, nullptr, nullptr);
  EXPECT_EQ(s.congestion, CC::Cubic);
  EXPECT_EQ(s.initial_rtt, kMinInitialRtt);
  EXPECT_EQ(primary_path_settings(direct, "bbr", nullptr).congestion, CC::Bbr);
  direct.check_rtt.reset();
  EXPECT_EQ(primary_path_settings(direct, nullptr, nullptr).initial_rtt, usual.initial_rtt);

  // The route toward the peer decides the direct path's packets, as for the
  // extra subflows: large ones only where the route takes them.
  struct RouteCase {
    const char* name;
    std::size_t route_mtu;
    std::uint16_t packet;
  };
  const RouteCase routes[] = {
      {"route not known", 0, usual.fixed_packet_size},
      {"ethernet", 1500, usual.fixed_packet_size},
      {"jumbo frames", 9000, usual.fixed_packet_size},
      {"one byte short of a large packet", transport::kLargePacket + 47, usual.fixed_packet_size},
      {"a large packet just fits", transport::kLargePacket + 48, transport::kLargePacket},
      {"loopback", 65536, transport::kLargePacket},
  };
  direct.check_rtt = std::chrono::microseconds(200);
  for (const auto& c : routes) {
    s = primary_path_settings(direct, nullptr, nullptr, c.route_mtu);
    EXPECT_EQ(s.fixed_packet_size, c.packet) << c.name;
    EXPECT_EQ(s.burst_interval, c.packet == transport::kLargePacket ? transport::kLargeRouteBurst : usual.burst_interval)
        << c.name;
    EXPECT_EQ(s.congestion, CC::Cubic) << c.name;
    EXPECT_EQ(s.mtu_discovery, usual.mtu_discovery) << c.name;
  }

  nat::IceLink turn;
  turn.relayed = true;
  turn.turn = true;
  turn.check_rtt = std::chrono::milliseconds(2);
  s = primary_path_settings(turn, nullptr, nullptr);
  EXPECT_EQ(s.congestion, CC::Cubic);
  EXPECT_EQ(s.initial_rtt, std::chrono::milliseconds(10));

  nat::IceLink relay;
  relay.relayed = true;
  s = primary_path_settings(relay, nullptr, nullptr, 65536);  // the relay's own packets, whatever the route
  EXPECT_EQ(s.fixed_packet_size, kRelayLinkPacket);
  EXPECT_EQ(s.fixed_packet_ack_threshold, kRelayAckPackets);
  EXPECT_EQ(s.fixed_packet_ack_delay, kRelayAckDelay);
  EXPECT_EQ(s.congestion, CC::Cubic);
  EXPECT_EQ(s.initial_window, transport::initial_window_for(CC::Cubic));
  EXPECT_FALSE(s.mtu_discovery);
  s = primary_path_settings(relay, "bbr3", nullptr);
  EXPECT_EQ(s.congestion, CC::Bbr3);
  EXPECT_EQ(s.initial_window, transport::initial_window_for(CC::Bbr3));
}

}  // namespace
}  // namespace zorva::agent::detail

namespace zorva::agent {
namespace {

// A joined room's connection that is never read: what the hub handed out
// when it was joined (its TURN servers) is all that counts.
class JoinedHub final : public PeerSignal {
 public:
  explicit JoinedHub(std::optional<signal::TurnConfig> turn) : client_(parts(std::move(turn))) {}
  rt::Awaitable<rt::Recv<signal::SignalEvent>> recv_until(rt::TimePoint) override { co_return rt::Recv<signal::SignalEvent>{}; }
  std::deque<signal::SignalEvent>& held_back() override { return held_; }
  signal::SignalClient* client() override { return &client_; }

 private:
  static signal::SignalClient::Parts parts(std::optional<signal::TurnConfig> turn) {
    signal::SignalClient::Parts p;
    p.code = "ROOM";
    p.role = signal::SignalRole::Receiver;
    p.outbound = std::make_shared<signal::OutQueue>();
    p.backlog = std::make_shared<signal::RelayBacklog>(0);
    p.inbound = std::make_shared<signal::EventQueue>();
    p.turn = std::make_shared<signal::SharedSlot<signal::TurnConfig>>();
    p.turn->set(std::move(turn));
    p.limits = std::make_shared<signal::SharedSlot<signal::Limits>>();
    return p;
  }
  signal::SignalClient client_;
  std::deque<signal::SignalEvent> held_;
};

// The TURN servers a forced relay would use are the hub's when it hands
// some out, else the configured ones; with none of them usable the phase is
// refused for good, and the program is told which were refused.
TEST(QuicPhaseTurn, AForcedRelayWithoutAUsableTurnServerIsRefused) {
  const std::string bad = "turn:127.0.0.1:92038?transport=udp", good = "turn:127.0.0.1:3478",
                    worded = "turn:version_mismatch.quic-timeout.test:92038?transport=udp";
  struct Case {
    const char* name;
    bool force_turn, force_relay;
    std::optional<signal::TurnConfig> hub;
    std::vector<IceServer> configured;
    std::optional<std::vector<std::string>> refused;  // nothing: not refused
  } cases[] = {
      {"not forced", false, false, std::nullopt, {}, std::nullopt},
      {"forced, nothing anywhere", true, false, std::nullopt, {}, std::vector<std::string>{}},
      {"forced over the hub's relay link needs no TURN", true, true, std::nullopt, {}, std::nullopt},
      {"the hub's server", true, false, signal::TurnConfig{{good}, "u", "p"}, {}, std::nullopt},
      {"a configured server", true, false, std::nullopt, {{good, "u", "p"}}, std::nullopt},
      {"a configured one refused", true, false, std::nullopt, {{bad, "u", "p"}}, std::vector<std::string>{bad}},
      {"a refused one that reads like a failure", true, false, std::nullopt, {{worded, "u", "p"}},
       std::vector<std::string>{worded}},
      {"the hub's list replaces the configured one", true, false, signal::TurnConfig{{bad}, "u", "p"},
       {{good, "u", "p"}}, std::vector<std::string>{bad}},
      {"a hub list without URLs leaves the configured one", true, false, signal::TurnConfig{{}, "u", "p"},
       {{bad, "u", "p"}}, std::vector<std::string>{bad}},
  };
  for (const auto& c : cases) {
    JoinedHub room(c.hub);
    RouteOptions o;
    o.force_turn = c.force_turn;
    o.force_relay = c.force_relay;
    o.ice_servers = c.configured;
    std::vector<RouteRefusal> told;
    o.on_refusal = [&](const RouteRefusal& r) { told.push_back(r); };
    const auto refused = turn_refusal_in(room, o);
    ASSERT_EQ(refused.has_value(), c.refused.has_value()) << c.name;
    if (!refused) {
      EXPECT_TRUE(told.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(error_class(*refused), ErrorCode::NoPath) << c.name;
    EXPECT_TRUE(marked_never_again(*refused)) << c.name;
    EXPECT_TRUE(refused->text.starts_with("no TURN server is usable for the forced TURN relay: ")) << refused->text;
    EXPECT_EQ(told, (std::vector<RouteRefusal>{{RouteRefusal::Kind::NoUsableTurn, *c.refused}})) << c.name;
  }
}

}  // namespace
}  // namespace zorva::agent
