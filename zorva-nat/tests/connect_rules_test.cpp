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
      // Signal), a forced relay without a usable TURN server as a path the
      // settings do not have (class NoPath); neither is tried again.
      const auto kind = c.error->rfind("ice stun url: ", 0) == 0 ? zorva::core::ErrorCode::Signal
                                                                  : zorva::core::ErrorCode::NoPath;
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

namespace {

TurnTrouble trouble(TurnTrouble::Kind kind, std::string server, std::string detail = "") {
  return TurnTrouble{kind, std::move(server), std::move(detail)};
}

}  // namespace

// Why a TURN server gave no relayed address, read from the TURN client's
// counters and never from its texts: a refusal by its error code (401 and
// 441 refuse the credentials), a request given up after every
// retransmission as silence, and a client that could not be made (or any
// other failure) as a server that cannot be used, with the client's text.
TEST(ConnectRules, TurnTroubleFromTheClientsCounters) {
  IceUrl url;
  url.scheme = IceUrl::Scheme::Turn;
  url.host = "127.0.0.1";
  url.port = 3478;
  const zorva::Error err("Allocate error response (error 401: Unauthorized)", 79);
  struct Case {
    bool created;
    std::uint64_t unanswered;
    int refusal;
    TurnTrouble want;
  } cases[] = {
      {true, 0, 401, trouble(TurnTrouble::Kind::CredentialsRefused, "turn:127.0.0.1:3478", "error 401")},
      {true, 0, 441, trouble(TurnTrouble::Kind::CredentialsRefused, "turn:127.0.0.1:3478", "error 441")},
      {true, 2, 486, trouble(TurnTrouble::Kind::Refused, "turn:127.0.0.1:3478", "error 486")},
      {true, 7, 0, trouble(TurnTrouble::Kind::NoAnswer, "turn:127.0.0.1:3478")},
      {true, 0, 0, trouble(TurnTrouble::Kind::Unusable, "turn:127.0.0.1:3478", err.text)},
      {false, 0, 0, trouble(TurnTrouble::Kind::Unusable, "turn:127.0.0.1:3478", err.text)},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_trouble(url, err, c.created, c.unanswered, c.refusal), c.want);
  url.host = "::1";
  EXPECT_EQ(turn_trouble(url, err, true, 1, 0).server, "turn:[::1]:3478");
}

// A forced TURN relay's end names each TURN server that gave nothing and
// why, with the advice of what the user can mend (refused credentials lead);
// with relayed addresses and no path it says so. Every end is of class
// NoPath and never tried again, whatever the servers' names read; told to
// the caller in its kind with the servers named.
TEST(ConnectRules, ForcedTurnEndNamesTheTurnServers) {
  const std::string lead = "no TURN server is usable for the forced TURN relay: ";
  const std::string silent_advice =
      " \xE2\x80\x94 check that the TURN server runs and can be reached, or pick another connection policy";
  const std::string credentials_advice =
      " \xE2\x80\x94 check the TURN user name and password (ZORVA_TURN_USER and ZORVA_TURN_PASS, or the signalling "
      "server's TURN secret), or pick another connection policy";
  struct Case {
    const char* name;
    std::vector<TurnTrouble> troubles;
    std::string text;
    ForcedTurnEnd end;
  } cases[] = {
      {"silent",
       {trouble(TurnTrouble::Kind::NoAnswer, "turn:127.0.0.1:58912")},
       lead + "turn:127.0.0.1:58912 did not answer" + silent_advice,
       {ForcedTurnEnd::Kind::NoAnswer, {"turn:127.0.0.1:58912"}}},
      {"credentials",
       {trouble(TurnTrouble::Kind::CredentialsRefused, "turn:quic.timeout.test:3478", "error 401")},
       lead + "turn:quic.timeout.test:3478 refused the credentials (error 401)" + credentials_advice,
       {ForcedTurnEnd::Kind::CredentialsRefused, {"turn:quic.timeout.test:3478"}}},
      {"silent_and_refusing",
       {trouble(TurnTrouble::Kind::NoAnswer, "turn:a.test:3478"),
        trouble(TurnTrouble::Kind::CredentialsRefused, "turn:b.test:3478", "error 401")},
       lead + "turn:a.test:3478 did not answer; turn:b.test:3478 refused the credentials (error 401)" +
           credentials_advice,
       {ForcedTurnEnd::Kind::CredentialsRefused, {"turn:b.test:3478"}}},
      {"quota_and_unresolved",
       {trouble(TurnTrouble::Kind::Refused, "turn:a.test:3478", "error 486"),
        trouble(TurnTrouble::Kind::Unusable, "turn:b.test:3478", "Host not found")},
       lead + "turn:a.test:3478 refused the allocation (error 486); turn:b.test:3478 cannot be used (Host not found)" +
           " \xE2\x80\x94 check the TURN server, or pick another connection policy",
       {ForcedTurnEnd::Kind::Unusable, {"turn:a.test:3478", "turn:b.test:3478"}}},
      {"no_path",
       {},
       "the forced TURN relay found no path to the peer: no connectivity check through the TURN server succeeded "
       "\xE2\x80\x94 check that the TURN server can reach the peer, or pick another connection policy",
       {ForcedTurnEnd::Kind::NoPath, {}}},
  };
  for (const auto& c : cases) {
    ForcedTurnEnd end;
    end.kind = ForcedTurnEnd::Kind::PeerUnusable;
    const auto failure = forced_turn_failure(c.troubles, end);
    EXPECT_EQ(failure.error.text, c.text) << c.name;
    EXPECT_EQ(zorva::core::kind_of_code(failure.error.code), zorva::core::ErrorCode::NoPath) << c.name;
    EXPECT_TRUE(zorva::core::never_retried(failure.error.code)) << c.name;
    EXPECT_EQ(end, c.end) << c.name;
  }

  // The [ice] line: the TURN servers' trouble; no word of host candidates
  // when the relay is forced (none is gathered on purpose).
  CandidateCounts none;
  EXPECT_EQ(no_connectivity_line(7.86s, none, none, true, {trouble(TurnTrouble::Kind::NoAnswer, "turn:127.0.0.1:58912")}),
            "[ice] no connectivity after 7.9s \xE2\x80\x94 local host=0 srflx=0 relay=0 prflx=0 | peer host=0 "
            "srflx=0 relay=0 prflx=0 (TURN: turn:127.0.0.1:58912 did not answer)\n");
  EXPECT_EQ(no_connectivity_line(1.0s, none, none, true),
            "[ice] no connectivity after 1.0s \xE2\x80\x94 local host=0 srflx=0 relay=0 prflx=0 | peer host=0 "
            "srflx=0 relay=0 prflx=0\n");
}

// The peer's word that it gave up for its forced TURN relay, as this side's
// end: in the peer's role, of class NoPath and never tried again.
TEST(ConnectRules, ThePeersGivingUpIsThisSidesEnd) {
  struct Case {
    sig::GaveUp why;
    bool peer_is_sender;
    const char* text;
    ForcedTurnEnd::Kind kind;
  } cases[] = {
      {sig::GaveUp::TurnUnusable, true,
       "the sender's forced TURN relay found no usable TURN server, and it gave the transfer up (it said so through "
       "the signalling server) \xE2\x80\x94 the sender needs a working TURN server, or another connection policy",
       ForcedTurnEnd::Kind::PeerUnusable},
      {sig::GaveUp::TurnUnusable, false,
       "the receiver's forced TURN relay found no usable TURN server, and it gave the transfer up (it said so through "
       "the signalling server) \xE2\x80\x94 the receiver needs a working TURN server, or another connection policy",
       ForcedTurnEnd::Kind::PeerUnusable},
      {sig::GaveUp::TurnNoPath, true,
       "the sender's forced TURN relay found no path to this side, and it gave the transfer up (it said so through "
       "the signalling server) \xE2\x80\x94 the sender needs another connection policy",
       ForcedTurnEnd::Kind::PeerNoPath},
  };
  for (const auto& c : cases) {
    const auto failure = peer_gave_up_failure(c.why, c.peer_is_sender);
    EXPECT_EQ(failure.error.text, c.text);
    EXPECT_EQ(zorva::core::kind_of_code(failure.error.code), zorva::core::ErrorCode::NoPath);
    EXPECT_TRUE(zorva::core::never_retried(failure.error.code));
    ASSERT_TRUE(peer_gave_up_end(c.why));
    EXPECT_EQ(peer_gave_up_end(c.why)->kind, c.kind);
  }
  // A peer whose transport setting allows none of this side's paths: no
  // forced TURN relay's end, the same class and mark.
  const auto mismatch = peer_gave_up_failure(sig::GaveUp::TransportMismatch, false);
  EXPECT_EQ(mismatch.error.text,
            "the receiver's transport setting allows none of the paths this side tried, and it gave the transfer up (it "
            "said so through the signalling server) \xE2\x80\x94 set the same transport (auto, QUIC or HTTPS) and relay "
            "options on the receiver and on this side");
  EXPECT_EQ(zorva::core::kind_of_code(mismatch.error.code), zorva::core::ErrorCode::NoPath);
  EXPECT_TRUE(zorva::core::never_retried(mismatch.error.code));
  EXPECT_FALSE(peer_gave_up_end(sig::GaveUp::TransportMismatch));
}
