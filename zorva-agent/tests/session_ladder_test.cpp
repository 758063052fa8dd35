#include "session_fake_signal.hpp"

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/phase_ladder.hpp>
#include <zorva/agent/route_choice.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeHub;
namespace ev = signal::ev;

struct Attempt {
  Phase phase;
  std::optional<signal::SasPhase> announce;
  std::optional<std::array<std::uint8_t, 32>> peer_commit;
  std::size_t held_back = 0;
};

// Scripted phases: each attempt takes the next result; a missing entry fails.
struct Script {
  std::vector<Result<PeerLink>> results;
  std::vector<Attempt> attempts;
  std::vector<std::string> lines;
  std::chrono::milliseconds phase_time{0};

  LadderEnv env(FakeHub& hub) {
    LadderEnv e;
    e.join = hub.joiner();
    e.pause = 5ms;
    e.announce_wait = 200ms;
    e.log = [this](const std::string& l) { lines.push_back(l); };
    e.run = [this](Phase p, JoinedRoom& room, const RouteOptions&, const LadderPlan&, PhaseSlot slot,
                   bool) -> rt::Awaitable<Result<PeerLink>> {
      attempts.push_back({p, slot.announce, slot.peer_commit, room.session->held_back().size()});
      if (phase_time.count() > 0) co_await rt::sleep_for(phase_time);
      std::size_t i = attempts.size() - 1;
      if (i < results.size()) co_return results[i];
      co_return fail("connection reset by peer");
    };
    return e;
  }
};

LadderArgs args(std::vector<Phase> phases, bool receiver, std::uint8_t first = kNoRung) {
  LadderArgs a;
  a.code = "5-ladder-code";
  a.plan.phases = std::move(phases);
  a.plan.label = "auto";
  a.first_rung = first;
  a.receiver = receiver;
  return a;
}

Result<PeerLink> run(const LadderEnv& env, LadderArgs a) {
  rt::Runtime rt(1);
  return rt.block_on(run_phase_ladder(env, std::move(a)));
}

const std::vector<Phase> kAll{Phase::Ice, Phase::HttpsDirect, Phase::HttpsRelay, Phase::WsRelay};

TEST(LadderTest, LeaderWalksEveryPhaseAnnouncingEach) {
  FakeHub hub;
  hub.scripts = {{ev::PeerJoined{}}};
  Script s;
  s.results = {fail("ice: no candidate pair"), fail("HTTPS direct timed out"), fail("https relay refused"),
               fail("relay: connection closed")};
  auto r = run(s.env(hub), args(kAll, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "relay: connection closed");
  ASSERT_EQ(s.attempts.size(), 4u);
  EXPECT_EQ(hub.calls.size(), 4u);  // a fresh join per attempt
  const char* rungs[] = {"ice", "https", "https-relay", "relay"};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(s.attempts[i].announce);
    EXPECT_EQ(s.attempts[i].announce->phase, rungs[i]);
    EXPECT_EQ(s.attempts[i].announce->epoch, i + 1);
    // Each announcement names the whole walk, so that a follower that may
    // take none of its phases knows at once.
    EXPECT_EQ(s.attempts[i].announce->plan, (std::vector<std::string>{"ice", "https", "https-relay", "relay"}));
  }
  ASSERT_EQ(s.lines.size(), 4u);
  EXPECT_EQ(s.lines[0], "[auto] UDP/ICE did not connect (ice: no candidate pair); trying HTTPS direct…\n");
  EXPECT_EQ(s.lines[3], "[auto] the WS relay did not connect (relay: connection closed)\n");
}

TEST(LadderTest, SecondAttemptWinsWithTwoOutcomes) {
  FakeHub hub;
  hub.scripts = {{ev::PeerJoined{}}};
  Script s;
  PeerLink ok;
  ok.sas = "01234567";
  s.results = {fail("ICE timed out"), ok};
  auto r = run(s.env(hub), args(kAll, false));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->sas, "01234567");
  ASSERT_EQ(r->rungs.size(), 2u);
  EXPECT_EQ(r->rungs[0].rung, "ice");
  EXPECT_EQ(r->rungs[0].err, "Timeout");
  EXPECT_EQ(r->rungs[1].rung, "https");
  EXPECT_EQ(r->rungs[1].err, "");
}

TEST(LadderTest, MismatchOrRefusalStopsAtOnceAndJoinErrorsAreRecorded) {
  FakeHub hub;
  hub.scripts = {{ev::PeerJoined{}}};
  // A peer on another wire revision, or one that refused this side for
  // good: no further path is tried.
  for (const char* refusal : {"version mismatch: the other side speaks p2p wire rev 2..3",
                              "quic dial: closed by peer: 0 (SAS not confirmed)",
                              "closed by peer: 0 (peer fingerprint changed: this sender is bound to the receiver it "
                              "first confirmed)"}) {
    FakeHub room;
    room.scripts = {{ev::PeerJoined{}}};
    Script s;
    s.results = {fail(refusal)};
    auto r = run(s.env(room), args(kAll, false));
    ASSERT_FALSE(r) << refusal;
    EXPECT_EQ(r.error().text, refusal);
    EXPECT_EQ(s.attempts.size(), 1u) << refusal;
  }

  FakeHub down;
  down.join_error = "signal dial: connection refused";
  Script none;
  auto d = run(none.env(down), args({Phase::Ice, Phase::HttpsDirect}, false));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text, "signal dial: connection refused");
  EXPECT_EQ(down.calls.size(), 2u);
  EXPECT_TRUE(none.lines.empty());  // join failures print nothing

  Script empty;
  auto e = run(empty.env(hub), args({}, false));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text, "auto: no fallback path connected");
}

// A refusal that no other rung or round can mend (a forced TURN relay with
// no usable TURN server) ends either side at once, keeping its mark; the
// follower is refused before it waits for an announcement that a leader
// refusing the same never sends.
TEST(LadderTest, APermanentRefusalEndsTheLadderAtOnceWithItsMark) {
  // Either mark, kPermanentFailure or a class never tried again (a refused
  // TURN URL that reads "quic" keeps its class).
  for (const Error& refusal : {Error("no TURN server is usable for the forced TURN relay: x", kPermanentFailure),
                               route_refused("no TURN server is usable for the forced TURN relay: turn:quic.test:0")}) {
    SCOPED_TRACE(refusal.text);
    FakeHub hub;
    hub.scripts = {{ev::PeerJoined{}}};
    Script leader;
    leader.results = {unexpected(refusal)};
    auto l = run(leader.env(hub), args(kAll, false));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error(), refusal);
    EXPECT_EQ(leader.attempts.size(), 1u);
    EXPECT_TRUE(leader.lines.empty());

    FakeHub silent;
    silent.keep_open = true;
    silent.scripts = {{ev::PeerJoined{}}};
    Script follower;
    LadderEnv env = follower.env(silent);
    env.announce_wait = 60s;
    std::vector<bool> asked;
    env.refuse = [&](PeerSignal&, const RouteOptions& o) -> std::optional<Error> {
      asked.push_back(o.force_turn);
      return refusal;
    };
    auto a = args({Phase::Ice}, true);
    a.opts.force_turn = true;
    const auto started = std::chrono::steady_clock::now();
    auto f = run(env, a);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error(), refusal);
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_EQ(silent.calls.size(), 1u);
    EXPECT_TRUE(follower.attempts.empty());

    FakeHub announcing;
    announcing.keep_open = true;
    announcing.scripts = {{ev::PeerJoined{}, ev::SasCommit{std::array<std::uint8_t, 32>{}, signal::SasPhase{"ice", 1}}}};
    Script runs;
    runs.results = {unexpected(refusal)};
    auto g = run(runs.env(announcing), args({Phase::Ice}, true));
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error(), refusal);
    EXPECT_EQ(announcing.calls.size(), 1u);
    EXPECT_TRUE(runs.lines.empty());
  }
}

// A leader that gives the transfer up in the room (its forced TURN relay
// has no path) and says so through the hub: the follower, waiting for its
// announcement, ends at once with the leader's reason, told as the route's
// refusal, and runs no phase.
TEST(LadderTest, TheFollowerHearsALeaderThatGaveUp) {
  FakeHub hub;
  hub.keep_open = true;
  hub.scripts = {{ev::PeerJoined{}, ev::Bye{std::nullopt, signal::GaveUp::TurnNoPath}}};
  Script follower;
  LadderEnv env = follower.env(hub);
  env.announce_wait = 60s;
  auto a = args(kAll, true);
  std::vector<RouteRefusal> told;
  a.opts.on_refusal = [&](const RouteRefusal& r) { told.push_back(r); };
  const auto started = std::chrono::steady_clock::now();
  auto f = run(env, a);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text,
            "the sender's forced TURN relay found no path to this side, and it gave the transfer up (it said so "
            "through the signalling server) \xe2\x80\x94 the sender needs another connection policy");
  EXPECT_TRUE(marked_never_again(f.error()));
  EXPECT_EQ(told, (std::vector<RouteRefusal>{{RouteRefusal::Kind::PeerTurnNoPath, {}}}));
  EXPECT_TRUE(follower.attempts.empty());
  EXPECT_EQ(hub.calls.size(), 1u);
}

// A rung whose room wait passed without the peer ends the walk: the next
// rungs would only wait in the same room again, each for the whole wait.
TEST(LadderTest, ARoomWaitWithoutThePeerEndsTheWalk) {
  FakeHub hub;
  hub.keep_open = true;
  hub.scripts = {{ev::PeerJoined{}}, {}};
  Script s;
  s.results = {fail("ice: no candidate pair")};
  auto a = args(kAll, false);
  a.opts.wait_timeout = std::chrono::milliseconds(50);
  auto r = run(s.env(hub), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "timed out waiting for peer");
  EXPECT_EQ(r.error().code, kPeerNeverCame);
  EXPECT_EQ(hub.calls.size(), 2u);
  EXPECT_EQ(s.attempts.size(), 1u);
}

TEST(LadderTest, ReconnectPromotesThePreviousPath) {
  EXPECT_EQ(ladder_order(kAll, 2, nullptr),
            (std::vector<Phase>{Phase::HttpsRelay, Phase::Ice, Phase::HttpsDirect, Phase::WsRelay}));
  EXPECT_EQ(ladder_order(kAll, 2, " 0 "), kAll);
  EXPECT_EQ(ladder_order(kAll, 2, "00"),
            (std::vector<Phase>{Phase::HttpsRelay, Phase::Ice, Phase::HttpsDirect, Phase::WsRelay}));
  EXPECT_EQ(ladder_order(kAll, 3, nullptr), kAll);  // the WS relay is never promoted
  EXPECT_EQ(ladder_order(kAll, 4, nullptr), kAll);
  EXPECT_EQ(ladder_order({Phase::HttpsDirect}, 0, nullptr), std::vector<Phase>{Phase::HttpsDirect});

  FakeHub hub;
  hub.scripts = {{ev::PeerJoined{}}};
  Script s;
  PeerLink ok;
  s.results = {ok};
  auto r = run(s.env(hub), args(kAll, false, 2));
  ASSERT_TRUE(r);
  EXPECT_EQ(s.attempts[0].phase, Phase::HttpsRelay);
  EXPECT_EQ(s.attempts[0].announce->epoch, 1u);
  ASSERT_EQ(s.lines.size(), 1u);
  EXPECT_EQ(s.lines[0], "[auto] reconnecting: trying the HTTPS rendezvous relay first (the path the last connection "
                        "was on)\n");
}

std::array<std::uint8_t, 32> commit_bytes(std::uint8_t b) {
  std::array<std::uint8_t, 32> c{};
  c.fill(b);
  return c;
}

// The follower refuses a phase its plan lacks and waits for the leader's
// next one. Once it has seen every phase the leader walks (the leader starts
// its walk again, or the rounds are spent) and none was allowed, it gives
// the transfer up for good, told as the route's refusal (and to the leader,
// through the hub); a leader whose later phase is allowed is followed.
TEST(LadderTest, FollowerRefusesPhasesItIsNotConfiguredFor) {
  FakeHub hub;
  hub.keep_open = true;
  // The leader's walk again: a new commitment with an epoch not above the
  // last.
  hub.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"ice", 1}}},
                 {ev::PeerJoined{}, ev::SasCommit{commit_bytes(2), signal::SasPhase{"ice", 1}}}};
  Script s;
  auto a = args({Phase::HttpsDirect}, true);
  std::vector<RouteRefusal> told;
  a.opts.on_refusal = [&](const RouteRefusal& r) { told.push_back(r); };
  auto r = run(s.env(hub), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "auto: the peer is attempting a transport phase this side is not configured for (ice)");
  EXPECT_TRUE(marked_never_again(r.error()));
  EXPECT_EQ(hub.calls.size(), 2u);  // the leader's walk again: every phase it tries is seen
  EXPECT_TRUE(s.attempts.empty());
  EXPECT_EQ(told, (std::vector<RouteRefusal>{{RouteRefusal::Kind::TransportMismatch, {}}}));

  // A leader that walks three phases the follower lacks: the rounds end.
  FakeHub three;
  three.keep_open = true;
  three.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"https", 1}}},
                   {ev::PeerJoined{}, ev::SasCommit{commit_bytes(2), signal::SasPhase{"https-relay", 2}}},
                   {ev::PeerJoined{}, ev::SasCommit{commit_bytes(3), signal::SasPhase{"relay", 3}}}};
  Script s3;
  auto r3 = run(s3.env(three), args({Phase::Ice}, true));
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().text, "auto: the peer is attempting a transport phase this side is not configured for (relay)");
  EXPECT_TRUE(marked_never_again(r3.error()));
  EXPECT_EQ(three.calls.size(), 3u);  // 2 * 1 + 1 rounds
  EXPECT_TRUE(s3.attempts.empty());

  // The leader's second phase is one the follower may take: it runs.
  FakeHub later;
  later.keep_open = true;
  later.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"ice", 1}}},
                   {ev::PeerJoined{}, ev::SasCommit{commit_bytes(2), signal::SasPhase{"https", 2}}}};
  Script s2;
  PeerLink ok;
  s2.results = {ok};
  auto r2 = run(s2.env(later), args({Phase::HttpsDirect}, true));
  ASSERT_TRUE(r2) << r2.error().text;
  ASSERT_EQ(s2.attempts.size(), 1u);
  EXPECT_EQ(s2.attempts[0].phase, Phase::HttpsDirect);

  // A leader still in its phase sends the same commitment again every
  // second: no new walk, and the follower waits for its next phase.
  FakeHub again;
  again.keep_open = true;
  again.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"ice", 1}}},
                   {ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"ice", 1}},
                    ev::SasCommit{commit_bytes(1), signal::SasPhase{"ice", 1}},
                    ev::SasCommit{commit_bytes(2), signal::SasPhase{"https", 2}}}};
  Script s4;
  s4.results = {ok};
  auto r4 = run(s4.env(again), args({Phase::HttpsDirect}, true));
  ASSERT_TRUE(r4) << r4.error().text;
  ASSERT_EQ(s4.attempts.size(), 1u);
  EXPECT_EQ(s4.attempts[0].peer_commit, commit_bytes(2));
  EXPECT_EQ(s4.lines.size(), 1u);  // the refused phase said once

  FakeHub odd;
  odd.keep_open = true;
  odd.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"carrier-pigeon", 1}}}};
  Script t;
  auto u = run(t.env(odd), args({Phase::HttpsDirect}, true));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text, "auto: the peer is attempting a transport phase this build does not know (carrier-pigeon)");
  EXPECT_EQ(t.lines[0], "[auto] auto: the peer is attempting a transport phase this build does not know "
                        "(carrier-pigeon)\n");

  FakeHub silent;
  silent.keep_open = true;
  silent.scripts = {{ev::PeerJoined{}}};
  Script v;
  auto w = run(v.env(silent), args({Phase::HttpsDirect}, true));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "auto: timed out waiting for the peer to announce its transport phase");

  // A hub that ends the connection before any announcement: the ladder ends
  // at once, so that the caller's back-off paces the next dial (a new round
  // at once would dial it again and again).
  FakeHub closing;
  closing.scripts = {{ev::PeerJoined{}}};
  Script x;
  auto y = run(x.env(closing), args({Phase::HttpsDirect}, true));
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().text, "auto: signal closed before the peer announced its transport phase");
  EXPECT_EQ(closing.calls.size(), 1u);
  EXPECT_TRUE(is_transient(classify_error(y.error().text)));
}

// The room wait bounds a follower's wait for the leader's announcement: a
// leader in the room that announces nothing (or only what this side
// refuses) ends the walk once that wait has passed in silence, however long
// a round would wait for an announcement and however many rounds are left.
TEST(LadderTest, TheRoomWaitBoundsTheWaitForAnAnnouncement) {
  struct Case {
    const char* what;
    std::vector<std::vector<signal::SignalEvent>> scripts;
    std::size_t joins;
    std::size_t lines;
  };
  const Case cases[] = {
      {"a leader that says nothing", {{ev::PeerJoined{}}}, 1, 0},
      {"a leader that announces a phase this build does not know, then nothing",
       {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"carrier-pigeon", 1}}}, {ev::PeerJoined{}}},
       2,
       1},
  };
  for (const auto& c : cases) {
    FakeHub hub;
    hub.keep_open = true;
    hub.scripts = c.scripts;
    Script s;
    auto env = s.env(hub);
    env.announce_wait = 60s;
    auto a = args(kAll, true);
    a.opts.wait_timeout = std::chrono::milliseconds(300);
    const auto started = std::chrono::steady_clock::now();
    auto r = run(env, a);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().text, "auto: timed out waiting for the peer to announce its transport phase") << c.what;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s) << c.what;
    EXPECT_EQ(hub.calls.size(), c.joins) << c.what;
    EXPECT_EQ(s.lines.size(), c.lines) << c.what;
    EXPECT_TRUE(s.attempts.empty()) << c.what;
  }
}

// A leader that names its walk: a follower that may take none of its
// phases ends at the first announcement, saying which paths each side
// allows, and tells the leader; one that may take a later phase waits for
// it however many phases come first.
TEST(LadderTest, FollowerReadsTheLeadersPlan) {
  const std::vector<std::string> walk{"https", "https-relay", "relay"};
  FakeHub hub;
  hub.keep_open = true;
  hub.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"https", 1, walk}}}};
  Script s;
  auto a = args({Phase::Ice}, true);
  a.plan.label = "quic";
  a.plan.forced = true;
  std::vector<RouteRefusal> told;
  a.opts.on_refusal = [&](const RouteRefusal& r) { told.push_back(r); };
  auto r = run(s.env(hub), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "quic: none of the paths the sender's transport setting allows (HTTPS direct, the HTTPS "
                            "rendezvous relay, the WS relay) is one this side's allows (UDP/ICE) \xE2\x80\x94 set "
                            "the same transport (auto, QUIC or HTTPS) and relay options on both sides");
  EXPECT_EQ(error_class(r.error()), ErrorCode::NoPath);
  EXPECT_TRUE(marked_never_again(r.error()));
  EXPECT_EQ(hub.calls.size(), 1u);
  EXPECT_TRUE(s.attempts.empty());
  EXPECT_EQ(told, (std::vector<RouteRefusal>{{RouteRefusal::Kind::TransportMismatch, {}}}));

  // The WS relay alone (a forced relay) against an auto leader: three
  // phases first, more than the follower's own rounds.
  const std::vector<std::string> all{"ice", "https", "https-relay", "relay"};
  FakeHub last;
  last.keep_open = true;
  last.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"ice", 1, all}}},
                  {ev::PeerJoined{}, ev::SasCommit{commit_bytes(2), signal::SasPhase{"https", 2, all}}},
                  {ev::PeerJoined{}, ev::SasCommit{commit_bytes(3), signal::SasPhase{"https-relay", 3, all}}},
                  {ev::PeerJoined{}, ev::SasCommit{commit_bytes(4), signal::SasPhase{"relay", 4, all}}}};
  Script t;
  PeerLink ok;
  t.results = {ok};
  auto b = args({Phase::WsRelay}, true);
  b.plan.label = "quic";
  b.plan.forced = true;
  auto u = run(t.env(last), b);
  ASSERT_TRUE(u) << u.error().text;
  ASSERT_EQ(t.attempts.size(), 1u);
  EXPECT_EQ(t.attempts[0].phase, Phase::WsRelay);
  EXPECT_EQ(t.attempts[0].peer_commit, commit_bytes(4));
  EXPECT_TRUE(u->rungs.empty());  // a forced transport walks no ladder
}

// A forced transport's one phase, on the receiver: a sender that announces
// nothing (an older build) is met at once on the session it has; the
// phase's failure goes back as it came, for the caller's back-off; a sender
// that sends no commitment ends the wait as the QUIC phase's own would.
TEST(LadderTest, AForcedTransportRunsItsOnePhase) {
  FakeHub hub;
  hub.keep_open = true;
  hub.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(3), std::nullopt}}};
  Script s;
  s.results = {core::fail_as(ErrorCode::Quic, "quic dial: timed out")};
  auto a = args({Phase::Ice}, true);
  a.plan.label = "quic";
  a.plan.forced = true;
  auto r = run(s.env(hub), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "quic dial: timed out");
  EXPECT_EQ(r.error().code, core::kind_code(ErrorCode::Quic));
  ASSERT_EQ(s.attempts.size(), 1u);
  EXPECT_EQ(s.attempts[0].peer_commit, commit_bytes(3));
  EXPECT_EQ(hub.calls.size(), 1u);
  EXPECT_TRUE(s.lines.empty());

  FakeHub silent;
  silent.keep_open = true;
  silent.scripts = {{ev::PeerJoined{}}};
  Script v;
  auto w = run(v.env(silent), a);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "connect: timed out waiting for the peer's SAS commit");
  EXPECT_EQ(silent.calls.size(), 1u);
  EXPECT_TRUE(v.attempts.empty());

  // This side's own STUN address does not read: once paired with the
  // sender (whose own phase refuses the same, telling nothing), it ends
  // without waiting for its announcement.
  FakeHub unused;
  unused.scripts = {{ev::PeerJoined{}}};
  Script x;
  auto env = x.env(unused);
  env.own_refusal = [] {
    return std::optional<Error>(core::error_as(ErrorCode::Signal, "ice stun url: invalid port", core::Retry::Never));
  };
  auto y = run(env, a);
  ASSERT_FALSE(y);
  EXPECT_EQ(y.error().text, "ice stun url: invalid port");
  EXPECT_EQ(unused.calls.size(), 1u);
  // A plan without UDP/ICE never asks.
  auto z = run(env, args({Phase::HttpsDirect}, true));
  ASSERT_FALSE(z);
  EXPECT_NE(z.error().text, "ice stun url: invalid port");
}

TEST(LadderTest, FollowerRunsTheAnnouncedPhaseWithHeldBackEvents) {
  FakeHub hub;
  hub.keep_open = true;
  hub.scripts = {{ev::PeerJoined{}, ev::Candidate{"a"}, ev::Bye{}, ev::PeerInfo{},
                  ev::SasCommit{commit_bytes(7), signal::SasPhase{"https", 2}}}};
  Script s;
  PeerLink ok;
  s.results = {ok};
  auto r = run(s.env(hub), args(kAll, true));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(s.attempts.size(), 1u);
  EXPECT_EQ(s.attempts[0].phase, Phase::HttpsDirect);
  EXPECT_FALSE(s.attempts[0].announce);
  EXPECT_EQ(s.attempts[0].peer_commit, commit_bytes(7));
  EXPECT_EQ(s.attempts[0].held_back, 2u);  // the candidate and the description; bye dropped
  ASSERT_EQ(r->rungs.size(), 1u);
  EXPECT_EQ(r->rungs[0].rung, "https");
}

TEST(LadderTest, FollowerWalksItselfWhenThePeerAnnouncesNothing) {
  FakeHub hub;
  hub.keep_open = true;
  hub.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(3), std::nullopt}}};
  Script s;
  PeerLink ok;
  s.results = {fail("ice: no pair"), ok};
  auto r = run(s.env(hub), args({Phase::Ice, Phase::HttpsDirect}, true));
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_EQ(s.attempts.size(), 2u);
  EXPECT_EQ(s.attempts[0].phase, Phase::Ice);
  EXPECT_EQ(s.attempts[0].peer_commit, commit_bytes(3));  // on the session it already had
  EXPECT_FALSE(s.attempts[0].announce);
  EXPECT_FALSE(s.attempts[1].peer_commit);
  EXPECT_EQ(hub.calls.size(), 2u);
  EXPECT_EQ(s.lines[0], "[auto] the peer announces no transport phase (older build, or its transport is forced) — "
                        "walking the ladder on our own timers\n");
  EXPECT_EQ(r->rungs.size(), 2u);
}

TEST(LadderTest, FollowerStopsAfterTheWsRelayFails) {
  FakeHub hub;
  hub.keep_open = true;
  hub.scripts = {{ev::PeerJoined{}, ev::SasCommit{commit_bytes(1), signal::SasPhase{"relay", 4}}}};
  Script s;
  auto r = run(s.env(hub), args(kAll, true));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "connection reset by peer");
  EXPECT_EQ(s.attempts.size(), 1u);
  EXPECT_EQ(s.lines[0], "[auto] the WS relay did not connect (connection reset by peer); waiting for the peer's next "
                        "phase…\n");
}

TEST(LadderTest, HttpsBudgetLimitsHttpsPhases) {
  FakeHub hub;
  hub.scripts = {{ev::PeerJoined{}}};
  Script s;
  PeerLink ok;
  s.results = {ok};
  s.phase_time = 5s;
  auto a = args({Phase::HttpsDirect}, false);
  a.plan.https_budget = 50ms;
  auto r = run(s.env(hub), a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "HTTPS direct timed out");
}

}  // namespace
}  // namespace zorva::agent
