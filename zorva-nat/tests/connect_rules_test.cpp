// The decisions of ICE connect: the agent's servers and timeouts, candidate
// counts, relayed pairs and the no-connectivity line.
#include <gtest/gtest.h>

#include "connect/connect_rules.hpp"

#include <zorva/core/error_kind.hpp>

#include <optional>
#include <string>
#include <vector>

using namespace zorva::nat;
using namespace zorva::nat::detail;
using namespace std::chrono_literals;
namespace sig = zorva::signal;

namespace {

sig::SignalClient idle_client() {
  sig::SignalClient::Parts p;
  p.code = "ROOM";
  p.role = sig::SignalRole::Sender;
  p.outbound = std::make_shared<sig::OutQueue>();
  p.backlog = std::make_shared<sig::RelayBacklog>(0);
  p.inbound = std::make_shared<sig::EventQueue>();
  p.turn = std::make_shared<sig::SharedSlot<sig::TurnConfig>>();
  p.limits = std::make_shared<sig::SharedSlot<sig::Limits>>();
  return sig::SignalClient(std::move(p));
}

}  // namespace

TEST(ConnectRules, AgentPlanTable) {
  struct Case {
    const char* name;
    std::string stun;
    std::vector<IceServer> turn;
    bool force_turn;
    const char* disconnected;
    const char* failed;
    // Expected: the error, or the hosts in order, the notices, relay-only
    // and the two timeouts.
    std::optional<std::string> error;
    std::vector<std::string> hosts;
    std::vector<std::string> notices;
    bool relay_only;
    std::optional<std::chrono::milliseconds> disc, fail_after;
  };
  const Case cases[] = {
      {"bad stun", "http://x", {}, false, nullptr, nullptr, "ice stun url: unknown ICE server URL scheme", {}, {}, false, {}, {}},
      {"stun only, not forced", "stun:s.test", {}, false, nullptr, nullptr, std::nullopt, {"s.test"}, {}, false,
       {}, {}},
      // Forced with nothing to relay through: refused, never the default
      // kinds (host and reflexive candidates would reach the peer).
      {"forced with no TURN server", "stun:s.test", {}, true, nullptr, nullptr,
       "no TURN server is usable for the forced TURN relay: the hub hands out none and ZORVA_TURN_URL names none "
       "\xE2\x80\x94 set up a TURN server, or pick another connection policy",
       {}, {}, false, {}, {}},
      {"forced with every TURN url refused", "stun:s.test",
       {{"turn:127.0.0.1:92038?transport=udp", "u", "p"}, {"turn:", "u", "p"}, {"stun:s2.test", "u", "p"}}, true,
       nullptr, nullptr,
       "no TURN server is usable for the forced TURN relay: turn:127.0.0.1:92038?transport=udp refused (invalid "
       "port in ICE server URL: port 92038 is not a number from 1 to 65535); turn: refused (missing host in ICE "
       "server URL); stun:s2.test refused (a STUN server relays nothing) \xE2\x80\x94 correct the TURN URL, or "
       "pick another connection policy",
       {}, {}, false, {}, {}},
      // Its class never comes from what the refused URL reads.
      {"forced with refused urls that read like failures", "stun:s.test",
       {{"turn:quic.test:92038?transport=udp", "u", "p"}, {"stun:relay-timeout.test", "u", "p"}}, true, nullptr,
       nullptr,
       "no TURN server is usable for the forced TURN relay: turn:quic.test:92038?transport=udp refused (invalid "
       "port in ICE server URL: port 92038 is not a number from 1 to 65535); stun:relay-timeout.test refused (a "
       "STUN server relays nothing) \xE2\x80\x94 correct the TURN URL, or pick another connection policy",
       {}, {}, false, {}, {}},
      {"a bad STUN url fails before the TURN check", "http://x", {}, true, nullptr, nullptr,
       "ice stun url: unknown ICE server URL scheme", {}, {}, false, {}, {}},
      {"stun port past 65535", "stun:127.0.0.1:99999", {}, false, nullptr, nullptr,
       "ice stun url: invalid port in ICE server URL: port 99999 is not a number from 1 to 65535", {}, {}, false, {},
       {}},
      {"a bad TURN url is left out with a notice", "stun:s.test",
       {{"turn:", "u", "p"}, {"turn:t.test", "u", "p"}}, true, nullptr, nullptr, std::nullopt,
       {"s.test", "t.test"}, {"[turn] ignoring bad TURN url turn:: missing host in ICE server URL\n"}, true, {}, {}},
      {"not forced, a TURN server is one more server", "stun:s.test", {{"turn:t.test", "u", "p"}}, false, nullptr,
       nullptr, std::nullopt, {"s.test", "t.test"}, {}, false, {}, {}},
      {"timeouts: set, 0 and junk", "stun:s.test", {}, false, "2500", "0", std::nullopt, {"s.test"}, {}, false,
       2500ms, {}},
      {"timeouts: junk is unset", "stun:s.test", {}, false, "soon", " +900 ", std::nullopt, {"s.test"}, {}, false,
       {}, 900ms},
  };
  for (const auto& c : cases) {
    IceConnectParams p{idle_client()};
    p.stun_url = c.stun;
    p.ice_servers = c.turn;
    p.force_turn = c.force_turn;
    p.turn_lanes = 3;
    p.interface_ips = {"192.0.2.1"};
    auto plan = agent_plan(p, c.disconnected, c.failed);
    if (c.error) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_EQ(plan.error().text, *c.error) << c.name;
      // A STUN address is refused as a signalling address is (class
      // Signal), a forced relay without a usable TURN server as a setting
      // (class Unknown); neither is tried again.
      const auto kind = c.error->rfind("ice stun url: ", 0) == 0 ? zorva::core::ErrorCode::Signal
                                                                  : zorva::core::ErrorCode::Unknown;
      EXPECT_EQ(zorva::core::kind_of_code(plan.error().code), kind) << c.name;
      EXPECT_TRUE(zorva::core::never_retried(plan.error().code)) << c.name;
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().text;
    std::vector<std::string> hosts;
    for (const auto& u : plan->settings.urls) hosts.push_back(u.host);
    EXPECT_EQ(hosts, c.hosts) << c.name;
    EXPECT_EQ(plan->notices, c.notices) << c.name;
    EXPECT_EQ(plan->settings.relay_only, c.relay_only) << c.name;
    EXPECT_EQ(plan->settings.disconnected_timeout, c.disc) << c.name;
    EXPECT_EQ(plan->settings.failed_timeout, c.fail_after) << c.name;
    EXPECT_EQ(plan->settings.relay_lanes, 3u) << c.name;
    EXPECT_EQ(plan->settings.interface_ips, std::vector<std::string>{"192.0.2.1"}) << c.name;
    if (hosts.size() > 1) {
      EXPECT_EQ(plan->settings.urls[1].username, "u");
      EXPECT_EQ(plan->settings.urls[1].credential, "p");
    }
  }
}

TEST(ConnectRules, TurnRefusalNamesEachRefusedServer) {
  EXPECT_FALSE(turn_refusal({{"turn:", "", ""}, {"turn:[::1]:3478?transport=udp", "", ""}}));
  const auto none = turn_refusal({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->refused.empty());
  const auto refused = turn_refusal({{"turns:t.test:5349", "u", "p"}, {"stun:s.test", "u", "p"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->refused, (std::vector<TurnRefusal::Refused>{{"turns:t.test:5349", "unknown ICE server URL scheme"},
                                                                  {"stun:s.test", "a STUN server relays nothing"}}));
}

TEST(ConnectRules, CountsPairsAndTheNoConnectivityLine) {
  CandidateCounts counts;
  for (auto k : {CandidateKind::Host, CandidateKind::Host, CandidateKind::ServerReflexive, CandidateKind::Relayed,
                 CandidateKind::PeerReflexive})
    count_candidate(counts, k);
  EXPECT_EQ(counts.to_text(), "host=2 srflx=1 relay=1 prflx=1");

  // Relayed when either end is; not known yet while the remote end is an
  // address the peer has not named and this side's end is not relayed.
  struct PairCase {
    CandidateKind local, remote;
    bool relayed, pending;
  } pairs[] = {{CandidateKind::Host, CandidateKind::Host, false, false},
               {CandidateKind::Host, CandidateKind::PeerReflexive, false, true},
               {CandidateKind::ServerReflexive, CandidateKind::PeerReflexive, false, true},
               {CandidateKind::Relayed, CandidateKind::PeerReflexive, true, false},
               {CandidateKind::Relayed, CandidateKind::Host, true, false},
               {CandidateKind::Host, CandidateKind::Relayed, true, false},
               {CandidateKind::Host, CandidateKind::ServerReflexive, false, false}};
  for (const auto& c : pairs) {
    SelectedPair sel;
    sel.local.kind = c.local;
    sel.remote.kind = c.remote;
    EXPECT_EQ(is_relayed_pair(sel), c.relayed) << kind_name(c.local) << "-" << kind_name(c.remote);
    EXPECT_EQ(route_kind_pending(sel), c.pending) << kind_name(c.local) << "-" << kind_name(c.remote);
  }

  CandidateCounts none;
  EXPECT_EQ(no_connectivity_line(12.34s, counts, none),
            "[ice] no connectivity after 12.3s \xE2\x80\x94 local host=2 srflx=1 relay=1 prflx=1 | peer host=0 "
            "srflx=0 relay=0 prflx=0\n");
  EXPECT_EQ(no_connectivity_line(0.05s, none, counts),
            "[ice] no connectivity after 0.1s \xE2\x80\x94 local host=0 srflx=0 relay=0 prflx=0 | peer host=2 "
            "srflx=1 relay=1 prflx=1 (no local HOST candidates: interface enumeration returned none, so even a "
            "same-LAN peer had nothing to pair with)\n");
}
