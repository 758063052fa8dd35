#include "session_fake_signal.hpp"

#include <zorva/agent/error_code.hpp>

#include <gtest/gtest.h>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
using testing::FakeHub;
namespace ev = signal::ev;

Result<JoinedRoom> run_join(FakeHub& hub, RouteOptions opts, bool receiver, std::string code = "7-amber-fox") {
  rt::Runtime rt(1);
  auto j = hub.joiner();
  return rt.block_on(join_and_await_peer(j, std::move(code), std::move(opts), receiver));
}

TEST(JoinTest, PeerJoinedAfterUnrelatedEvents) {
  FakeHub hub;
  hub.scripts = {{ev::Candidate{"x"}, ev::Fingerprint{"f"}, ev::PeerJoined{}}};
  RouteOptions o;
  o.allow_fanout = true;
  auto r = run_join(hub, o, false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->room, "7-amber-fox");
  ASSERT_EQ(hub.calls.size(), 1u);
  EXPECT_TRUE(hub.calls[0].fanout);
  EXPECT_FALSE(hub.calls[0].receiver);
}

// The peer's word, kept by the hub, that it gave the transfer up in the room
// (its forced TURN relay found no usable TURN server): it ends the wait at
// once when the run met that peer (the run says so), saying why in the
// peer's role, and the route's refusal is told; a word of an earlier run
// (or one no run asks about) leaves the wait on for the peer.
TEST(JoinTest, ThePeersWordThatItGaveUp) {
  const signal::SignalEvent word = ev::Bye{std::nullopt, signal::GaveUp::TurnUnusable};
  const std::string said =
      "the sender's forced TURN relay found no usable TURN server, and it gave the transfer up (it said so through "
      "the signalling server) \xe2\x80\x94 the sender needs a working TURN server, or another connection policy";
  for (const bool met : {true, false}) {
    SCOPED_TRACE(met ? "met" : "earlier run");
    FakeHub hub;
    hub.keep_open = true;
    hub.scripts = {{word, ev::PeerJoined{}}};
    RouteOptions o;
    std::vector<signal::GaveUp> asked;
    o.on_peer_gave_up = [&](signal::GaveUp why) {
      asked.push_back(why);
      return met;
    };
    std::vector<RouteRefusal> told;
    o.on_refusal = [&](const RouteRefusal& r) { told.push_back(r); };
    auto r = run_join(hub, o, true);
    EXPECT_EQ(asked, std::vector<signal::GaveUp>{signal::GaveUp::TurnUnusable});
    if (!met) {
      EXPECT_TRUE(r) << r.error().text;
      EXPECT_TRUE(told.empty());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, said);
    EXPECT_EQ(error_class(r.error()), ErrorCode::NoPath);
    EXPECT_FALSE(is_retryable(r.error()));
    EXPECT_TRUE(marked_never_again(r.error()));
    EXPECT_EQ(told, (std::vector<RouteRefusal>{{RouteRefusal::Kind::PeerTurnUnusable, {}}}));
  }
  FakeHub unasked;
  unasked.keep_open = true;
  unasked.scripts = {{word, ev::PeerJoined{}}};
  EXPECT_TRUE(run_join(unasked, {}, false));
}

TEST(JoinTest, SubRoomAssignments) {
  FakeHub hub;
  hub.scripts = {{ev::Assign{"7-amber-fox~1"}}, {ev::Assign{"7-amber-fox~2"}}, {ev::PeerJoined{}}};
  RouteOptions o;
  o.allow_fanout = true;
  auto r = run_join(hub, o, true);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->room, "7-amber-fox~2");
  ASSERT_EQ(hub.calls.size(), 3u);
  EXPECT_EQ(hub.calls[2].code, "7-amber-fox~2");
  EXPECT_TRUE(hub.calls[0].fanout);
  EXPECT_FALSE(hub.calls[1].fanout);
  EXPECT_FALSE(hub.calls[2].fanout);

  FakeHub three;
  three.scripts = {{ev::Assign{"a"}}, {ev::Assign{"b"}}, {ev::Assign{"c"}}};
  auto f = run_join(three, {}, false);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text, "signal: too many sub-room reassignments");
  EXPECT_EQ(three.calls.size(), 3u);
}

TEST(JoinTest, Failures) {
  {
    FakeHub hub;
    hub.join_error = "signal dial: connection refused";
    auto r = run_join(hub, {}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "signal dial: connection refused");
    EXPECT_EQ(hub.calls.size(), 1u);
  }
  {
    FakeHub hub;
    hub.scripts = {{ev::Candidate{"x"}}};
    auto r = run_join(hub, {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "signal closed before peer joined");
  }
  {
    FakeHub hub;
    hub.keep_open = true;
    hub.scripts = {{}};
    RouteOptions o;
    o.wait_timeout = 100ms;
    auto r = run_join(hub, o, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "timed out waiting for peer");
    // The kind a driver tells a peer that never came back by.
    EXPECT_EQ(r.error().code, kPeerNeverCame);
    EXPECT_TRUE(is_retryable(r.error()));
  }
  {
    // A sender meeting a busy room fails at once.
    FakeHub hub;
    hub.scripts = {{ev::Error{"this code is already in use"}}};
    auto r = run_join(hub, {}, false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "signal: this code is already in use");
    EXPECT_EQ(hub.calls.size(), 1u);
  }
}

TEST(JoinTest, ReceiverRetriesBusyRoomWhileTimeIsLeft) {
  FakeHub hub;
  hub.scripts = {{ev::Error{"this code is already in use"}}};
  RouteOptions o;
  o.wait_timeout = 900ms;
  auto r = run_join(hub, o, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "signal: this code is already in use");
  // Joins at about 0, 250 and 500 ms; at 750 ms less than 250 ms are left.
  EXPECT_GE(hub.calls.size(), 2u);
  EXPECT_LE(hub.calls.size(), 4u);

  FakeHub second_try;
  second_try.scripts = {{ev::Error{"this code is already in use"}}, {ev::PeerJoined{}}};
  auto ok = run_join(second_try, {}, true);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(second_try.calls.size(), 2u);
}

// A sender ends at a busy room, unless its own earlier session of the same
// transfer may hold it: then it waits it out as a receiver does.
TEST(JoinTest, RejoiningSenderRetriesBusyRoom) {
  FakeHub first;
  first.scripts = {{ev::Error{"this code is already in use"}}, {ev::PeerJoined{}}};
  auto refused = run_join(first, {}, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "signal: this code is already in use");
  EXPECT_EQ(first.calls.size(), 1u);

  FakeHub again;
  again.scripts = {{ev::Error{"this code is already in use"}}, {ev::PeerJoined{}}};
  RouteOptions o;
  o.rejoin = true;
  auto ok = run_join(again, o, false);
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(again.calls.size(), 2u);
}

TEST(JoinTest, WhatTheFirstJoinDoesWithADialMadeAhead) {
  struct Case {
    const char* name;
    DialAheadSeen seen;
    DialAheadUse use;
  } cases[] = {
      {"connected and open", {true, true, true, false, false}, DialAheadUse::Join},
      {"connected while the join waited", {true, true, true, false, true}, DialAheadUse::Join},
      {"still dialling", {true, false, false, false, false}, DialAheadUse::Wait},
      {"failed before the join came", {true, true, false, false, false}, DialAheadUse::DialAgain},
      {"failed while the join waited", {true, true, false, false, true}, DialAheadUse::Fail},
      {"its connection closed since", {true, true, true, true, false}, DialAheadUse::DialAgain},
      {"ended without an outcome", {true, false, false, false, true}, DialAheadUse::DialAgain},
      {"another hub", {false, true, true, false, false}, DialAheadUse::DialAgain},
      {"another hub, still dialling", {false, false, false, false, false}, DialAheadUse::DialAgain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(dial_ahead_use(c.seen), c.use);
  }
}

TEST(SignalUrlCheck, RefusesWhatNoDialCouldUse) {
  const struct {
    const char* url;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"ws://127.0.0.1:8080/ws", nullptr},
      {"wss://hub.example/ws", nullptr},
      {"ws://[::1]:9/ws", nullptr},
      {"ws:///ws", "signal dial: bad url: no host"},
      {"ws:/ws", "signal dial: bad url: no host"},
      {"http://127.0.0.1/ws", "signal dial: URL scheme is not ws or wss: http"},
      {"ws://exa mple/ws", "signal dial: bad url: leftover"},
      {"ws://127.0.0.1:272990/ws", "signal dial: bad url: port 272990 is not a number from 1 to 65535"},
      {"wss://hub.example:0/ws", "signal dial: bad url: port 0 is not a number from 1 to 65535"},
      {"ws://[::1]:86537/ws", "signal dial: bad url: port 86537 is not a number from 1 to 65535"},
      {"ws://user@127.0.0.1:86537/ws?to=h:1", "signal dial: bad url: port 86537 is not a number from 1 to 65535"},
      // A port of letters is not repeated: the text stays the system's own words.
      {"ws://127.0.0.1:8quic/ws", "signal dial: bad url: the port is not a number from 1 to 65535"},
      // A colon and no port: a dial would take port 80.
      {"ws://127.0.0.1:/ws", "signal dial: bad url: the port is not a number from 1 to 65535"},
      // Two "@": the port check would read 26502, the dial 26501.
      {"ws://a@127.0.0.1:26501@b:26502/ws",
       "signal dial: bad url: the address holds more than one \"@\" before its host (write an \"@\" of a user "
       "name or password as %40)"},
      {"", "signal dial: bad url: "},
  };
  for (const auto& c : cases) {
    auto r = check_signal_url(c.url);
    if (!c.error) {
      EXPECT_TRUE(r) << c.url << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().text.rfind(c.error, 0), 0u) << c.url << ": " << r.error().text;
    // Of class Signal whatever the address holds, never tried again.
    EXPECT_EQ(error_class(r.error()), ErrorCode::Signal) << c.url;
    EXPECT_FALSE(is_retryable(r.error())) << c.url;
  }
}

// The port is read from its own text, never modulo 65536: a refusal names
// it, ends for good and is a signalling failure.
TEST(SignalUrlCheck, PortTexts) {
  const struct {
    const char* port;
    bool taken;
  } cases[] = {
      {"1", true},       {"65535", true},   {"65536", false}, {"86537", false}, {"99999", false},
      {"100000", false}, {"+80", false},    {"08080", true},  {"-1", false},
      {"0", false},      {"00000", false},  {"18446744073709551617", false},
      // Two port texts, of which the last alone would pass.
      {"22999:22001", false}, {"1:80", false}, {"86537:1", false},
  };
  for (const auto& c : cases) {
    const std::string url = std::string("ws://127.0.0.1:") + c.port + "/ws";
    auto r = check_signal_url(url);
    if (c.taken) {
      EXPECT_TRUE(r) << url << ": " << r.error().text;
      continue;
    }
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text,
              std::string("signal dial: bad url: port ") + c.port + " is not a number from 1 to 65535");
    EXPECT_EQ(error_class(r.error()), ErrorCode::Signal) << url;
    EXPECT_FALSE(is_retryable(r.error())) << url;
  }
}

signal::Offer offer(std::string token, std::uint32_t rev = 1, std::uint32_t min = 1) {
  signal::Offer o;
  o.token = std::move(token);
  o.wire_rev = rev;
  o.wire_min = min;
  return o;
}

Result<signal::Offer> run_wait(std::vector<signal::SignalEvent> events, bool close,
                               DescriptionWaitTimes times = {}, const DescriptionSettled* settled = nullptr) {
  rt::Runtime rt(1);
  auto ch = std::make_shared<rt::Channel<signal::SignalEvent>>();
  for (auto& e : events) ch->try_send(std::move(e));
  if (close) ch->close();
  testing::FakeSignal s(ch);
  return rt.block_on(wait_peer_description(s, times, settled));
}

TEST(DescriptionWaitTest, KeepsTheLatestDescription) {
  auto r = run_wait({ev::PeerInfo{offer("first")}, ev::Candidate{"c"}, ev::PeerInfo{offer("second", 0, 0)}}, false);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->token, "second");
  auto bye = run_wait({ev::PeerInfo{offer("only")}, ev::Bye{}}, false);
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->token, "only");
  auto closed = run_wait({ev::PeerInfo{offer("kept")}}, true);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->token, "kept");
}

TEST(DescriptionWaitTest, ASettledDescriptionEndsTheWait) {
  // The one the peer's commitment names is returned as it arrives: a later
  // one does not replace it; before it, later ones still replace earlier ones.
  const DescriptionSettled settled = [](const signal::Offer& o) { return o.token == "committed"; };
  struct Case {
    std::vector<std::string> tokens;
    std::string expected;
  } cases[] = {
      {{"committed", "later"}, "committed"},
      {{"stale", "committed", "later"}, "committed"},
      {{"stale", "other"}, "other"},
  };
  for (const auto& c : cases) {
    std::vector<signal::SignalEvent> events;
    for (const auto& t : c.tokens) events.push_back(ev::PeerInfo{offer(t)});
    auto r = run_wait(std::move(events), false, {}, &settled);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->token, c.expected) << c.tokens.size() << " descriptions";
  }
  const DescriptionSettled none;
  auto r = run_wait({ev::PeerInfo{offer("first")}, ev::PeerInfo{offer("second")}}, false, {}, &none);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->token, "second");
}

TEST(DescriptionWaitTest, Failures) {
  auto newer = run_wait({ev::PeerInfo{offer("x", 5, 2)}}, false);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error().text.rfind("version mismatch: the other side speaks p2p wire rev 2..5, this build speaks 1..1", 0),
            0u);
  auto hub_error = run_wait({ev::PeerInfo{offer("x")}, ev::Error{"room closed"}}, false);
  ASSERT_FALSE(hub_error);
  EXPECT_EQ(hub_error.error().text, "signal: room closed");
  auto closed = run_wait({ev::Candidate{"c"}}, true);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text, "signal closed before peer offer");
  // A peer that leaves the room while the hub stays is no closed signal:
  // the attempt ends as a lost link.
  auto bye = run_wait({ev::Bye{}}, false);
  ASSERT_FALSE(bye);
  EXPECT_EQ(bye.error().text, "the peer left before its offer");
  EXPECT_EQ(error_class(bye.error()), ErrorCode::ConnectionLost);
  // A peer that leaves saying why it gave up ends the wait with the error
  // the caller makes of it (without one, as any peer that left).
  auto gave_up = run_wait({ev::Bye{std::nullopt, signal::GaveUp::TurnNoPath}}, false);
  ASSERT_FALSE(gave_up);
  EXPECT_EQ(gave_up.error().text, "the peer left before its offer");
  {
    rt::Runtime rt(1);
    auto ch = std::make_shared<rt::Channel<signal::SignalEvent>>();
    ch->try_send(ev::Bye{std::nullopt, signal::GaveUp::TurnNoPath});
    testing::FakeSignal s(ch);
    const std::function<Error(signal::GaveUp)> made = [](signal::GaveUp why) {
      return Error(why == signal::GaveUp::TurnNoPath ? "no path" : "unusable", kPermanentFailure);
    };
    auto r = rt.block_on(wait_peer_description(s, {}, nullptr, &made));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), Error("no path", kPermanentFailure));
  }
  DescriptionWaitTimes quick;
  quick.overall = 100ms;
  auto timeout = run_wait({ev::Candidate{"c"}}, false, quick);
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().text, "https: timed out waiting for the peer's offer");
}

}  // namespace
}  // namespace zorva::agent
