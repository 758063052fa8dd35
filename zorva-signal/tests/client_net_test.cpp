// The signalling client against a scripted hub on loopback: the bearer-token
// policy on the wire, dial failures, the join envelope and keep-alive, the
// dispatch of every kind the hub can send, relayed data, the idle time-out,
// the tag feed and wss; and the scripted hub's own read time-out.
#include "scripted_hub.hpp"

#include <zorva/core/base64.hpp>
#include <zorva/core/version.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zorva::signal {
namespace {

using namespace std::chrono_literals;
using testing::HubOptions;
using testing::HubPeer;
using testing::ScriptedHub;

// The host goes in as given, so an IPv6 address must bring its own brackets. An empty path yields
// a URL that ends after the port, which the 404 cases rely on.
std::string url(const std::string& host, std::uint16_t port, const std::string& path = "/ws") {
  return "ws://" + host + ":" + std::to_string(port) + path;
}

// Reads until the client closes (or the read times out).
void drain(HubPeer& p) {
  while (p.read()) {
  }
}

// The hub answers the upgrade request with this HTTP status, so no WebSocket comes about and the
// script passed along with these options can be empty.
HubOptions refusing(int status) {
  HubOptions o;
  o.refuse_status = status;
  return o;
}
// With no answer to the upgrade, a dial can end only through its own time-out.
HubOptions silent_hub() {
  HubOptions o;
  o.never_answer = true;
  return o;
}
HubOptions tls_hub(const testing::TestCert& c) {
  HubOptions o;
  o.cert_file = c.cert_file;
  o.key_file = c.key_file;
  return o;
}

// Blocks until the coroutine has finished, on a runtime that lasts for this one call. The callable
// stays alive in the parameter f until then, which matters because a coroutine lambda reads its
// captures through the lambda object after each suspension.
template <class F>
void run(F f) {
  rt::Runtime rt(2);
  rt.block_on(f());
}

// Collects events until signal_recv yields nothing, so the hub's script has to end the connection
// or provoke its end; otherwise this keeps waiting.
rt::Awaitable<std::vector<SignalEvent>> recv_all(SignalClient& c) {
  std::vector<SignalEvent> out;
  while (auto e = co_await signal_recv(c)) out.push_back(std::move(*e));
  co_return out;
}

// A token provider that counts its calls. The counter is shared with the installed provider, so
// the test can still read it after the dial.
struct FakeProvider {
  std::shared_ptr<int> calls = std::make_shared<int>(0);
  std::optional<std::string> token;
  SignalTokenProvider get() {
    // The provider captures copies, not the FakeProvider itself: it stays installed until the next
    // case replaces it, by which time the loop's local object is gone. A token set after get()
    // therefore has no effect.
    auto c = calls;
    auto t = token;
    return [c, t]() -> rt::Awaitable<std::optional<std::string>> {
      ++*c;
      co_return t;
    };
  }
};

// Each case makes one connection, one after the other, so the request of case i is entry i in the
// hub's list. The slot and the provider are process-wide and are set anew for every case, then
// reset at the end.
TEST(SignalDial, BearerTokenGoesOnlyToTrustedHosts) {
  ScriptedHub hub([](HubPeer& p) { drain(p); });
  const std::string warn_head =
      "[signal] refusing to attach bearer token to untrusted or cleartext signal URL (";
  const std::string warn_tail =
      "): dialing without Authorization. Set ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted wss:// server.\n";
  struct Case {
    std::string url;
    std::optional<std::string> token;        // in the slot before the dial
    // Two levels: an empty outer optional means that no provider is installed, while an engaged
    // outer one with an empty inner one means a provider that yields no token.
    std::optional<std::optional<std::string>> provider;  // installed, yielding this
    std::optional<std::string> header;       // expected authorization
    bool warning;
    int provider_calls;
  };
  // The IPv4-mapped form of loopback reaches the same hub, but does not count as a host that may
  // receive the token. The dial still succeeds, just without the header.
  auto mapped = url("[::ffff:127.0.0.1]", hub.port());
  // The provider's token wins over the slot's ("fresh" over "old"), and the slot's is used when
  // the provider yields none. For the mapped address the provider is not even called, yet its
  // presence is enough for the warning; with neither token nor provider there is no warning. A
  // token holding a line break or carriage return is left out silently, since the host itself is
  // acceptable.
  std::vector<Case> cases = {
      {url("localhost", hub.port()), "tok", {}, "Bearer tok", false, 0},
      {url("127.0.0.1", hub.port()), "tok", {}, "Bearer tok", false, 0},
      {url("127.1.2.3", hub.port()), "tok", {}, "Bearer tok", false, 0},
      {url("[::1]", hub.port()), "tok", {}, "Bearer tok", false, 0},
      {mapped, "tok", {}, std::nullopt, true, 0},
      {mapped, std::nullopt, {}, std::nullopt, false, 0},
      {mapped, std::nullopt, std::optional<std::string>("p"), std::nullopt, true, 0},
      {url("127.0.0.1", hub.port()), "old", std::optional<std::string>("fresh"), "Bearer fresh", false, 1},
      {url("127.0.0.1", hub.port()), "old", std::optional<std::string>(), "Bearer old", false, 1},
      {url("127.0.0.1", hub.port()), "line\nbreak", {}, std::nullopt, false, 0},
      {url("127.0.0.1", hub.port()), std::nullopt, std::optional<std::string>("bad\r"), std::nullopt, false, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.url);
    set_signal_bearer_token(c.token);
    FakeProvider fake;
    if (c.provider) fake.token = *c.provider;
    set_signal_token_provider(c.provider ? fake.get() : nullptr);
    ::testing::internal::CaptureStderr();
    run([&]() -> rt::Awaitable<void> {
      auto client = co_await signal_join(c.url, "T1", SignalRole::Sender, false);
      EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().text);
    });
    auto err = ::testing::internal::GetCapturedStderr();
    // The count covers all connections so far, so case 0 waits for 1. Only then is the request
    // looked up by its index.
    ASSERT_TRUE(hub.wait_finished(i + 1));
    auto req = hub.requests().at(i);
    // An absent header becomes nullopt here, so that it is told apart from a header that is
    // present but empty.
    EXPECT_EQ(req.has("authorization") ? std::optional(req.headers["authorization"]) : std::nullopt, c.header);
    // The whole of stderr is compared, so a second warning or any other output during the dial
    // would fail the case too.
    EXPECT_EQ(err, c.warning ? warn_head + c.url + warn_tail : "");
    EXPECT_EQ(*fake.calls, c.provider_calls);
  }
  // A token that the provider yielded stays in the slot, even one that is
  // not a valid header value.
  EXPECT_FALSE(bearer_header_from_slot().has_value());
  set_signal_token_provider(nullptr);
  set_signal_bearer_token(std::nullopt);

  // The upgrade request carries the standard headers and no others, and the
  // URL's path and query unchanged.
  auto req = hub.requests().at(1);
  EXPECT_EQ(req.target, "/ws");
  std::vector<std::string> names;
  for (const auto& [k, v] : req.headers) names.push_back(k);
  EXPECT_EQ(names, (std::vector<std::string>{"authorization", "connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(req.headers["host"], "127.0.0.1:" + std::to_string(hub.port()));
  run([&]() -> rt::Awaitable<void> {
    // The %20 must arrive still escaped: the target is compared as text, so decoding or
    // re-encoding the query would show.
    auto client = co_await signal_join(url("127.0.0.1", hub.port(), "/ws/x?a=1&b=%20"), "T2",
                                       SignalRole::Sender, false);
    EXPECT_TRUE(client.has_value());
  });
  // The table has 11 cases, one connection each, so this extra dial is the twelfth.
  ASSERT_TRUE(hub.wait_finished(cases.size() + 1));
  EXPECT_EQ(hub.requests().back().target, "/ws/x?a=1&b=%20");
}

// Checks the exact error text of a failed dial, from HTTP refusals and connection errors to URLs
// that are rejected before anything is dialled. It also checks that a failed dial forgets what an
// earlier connection had learned.
TEST(SignalDial, FailureTexts) {
  ScriptedHub refuse401([](HubPeer&) {}, refusing(401));
  ScriptedHub refuse403([](HubPeer&) {}, refusing(403));
  ScriptedHub refuse404([](HubPeer&) {}, refusing(404));
  ScriptedHub silent([](HubPeer&) {}, silent_hub());
  ScriptedHub plain([](HubPeer& p) { drain(p); });
  // A hub on the port that its number plus 65536 would wrap to.
  ScriptedHub wrapped([](HubPeer& p) { drain(p); });
  // If the wrapped hub listens on 40000, this is "105536", which cut down to 16 bits is 40000
  // again. A client that truncated the number would reach a live hub instead of failing.
  const std::string past = std::to_string(wrapped.port() + 65536);
  auto closed_port = zorva::test::free_tcp_port();
  // Set prefix_only where the end of the message is the URL parser's own wording, which the test
  // does not fix.
  struct Case {
    std::string url;
    std::string text;
    bool prefix_only = false;
  } cases[] = {
      {url("127.0.0.1", refuse401.port()),
       "signal dial: 401 Unauthorized \xe2\x80\x94 your session expired or you are not signed in. Sign out "
       "and sign in again, then retry."},
      {url("127.0.0.1", refuse403.port()), "signal dial: the server answered 403 Forbidden instead of a WebSocket upgrade"},
      // An address without the hub's path: what it answered, and the hint.
      {url("127.0.0.1", refuse404.port(), ""),
       "signal dial: the server answered 404 Not Found instead of a WebSocket upgrade \xe2\x80\x94 the address may "
       "be missing its /ws path"},
      {url("127.0.0.1", refuse404.port(), "/signal?x=/ws"),
       "signal dial: the server answered 404 Not Found instead of a WebSocket upgrade \xe2\x80\x94 the address may "
       "be missing its /ws path"},
      {url("127.0.0.1", refuse404.port(), "/hub/ws"),
       "signal dial: the server answered 404 Not Found instead of a WebSocket upgrade"},
      {url("127.0.0.1", closed_port), "signal dial 127.0.0.1:" + std::to_string(closed_port) + ": Connection refused"},
      {url("[::1]", closed_port), "signal dial [::1]:" + std::to_string(closed_port) + ": Connection refused"},
      {url("127.0.0.1", silent.port()), "signal dial: timed out"},
      {"http://127.0.0.1:" + std::to_string(plain.port()) + "/ws", "signal dial: URL scheme is not ws or wss: http"},
      {"ws:/ws", "signal dial: bad url: no host"},
      {"ws:///ws", "signal dial: bad url: no host"},
      {"ws://exa mple/ws", "signal dial: bad url: ", true},
      {"ws://127.0.0.1:" + past + "/ws", "signal dial: bad url: port " + past + " is not a number from 1 to 65535"},
      {"ws://127.0.0.1:+" + std::to_string(wrapped.port()) + "/ws",
       "signal dial: bad url: port +" + std::to_string(wrapped.port()) + " is not a number from 1 to 65535"},
      // Two port texts: neither is dialled (a URL parser may take the first).
      {"ws://127.0.0.1:" + std::to_string(wrapped.port()) + ":" + std::to_string(closed_port) + "/ws",
       "signal dial: bad url: port " + std::to_string(wrapped.port()) + ":" + std::to_string(closed_port) +
           " is not a number from 1 to 65535"},
      // A second "@": the dial would go to the wrapped hub's port, which the
      // port check never read. And a colon without a port, which a dial takes
      // for 80.
      {"ws://a@127.0.0.1:" + std::to_string(wrapped.port()) + "@b:" + std::to_string(closed_port) + "/ws",
       "signal dial: bad url: the address holds more than one \"@\" before its host (write an \"@\" of a user "
       "name or password as %40)"},
      {"ws://127.0.0.1:/ws", "signal dial: bad url: the port is not a number from 1 to 65535"},
  };
  SignalOptions opts;
  // Bounds the case of the hub that never answers; the other cases fail for their own reasons
  // before this runs out.
  opts.dial_timeout = 600ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // Caches filled by an earlier connection are emptied even when the dial fails.
    set_limits_slot(Limits{"free", 1, {}, {}, {}, {}, {}, {}, {}});
    set_upgrade_advice(SignalError{"old", "upgradeRequired", "9", ""});
    std::string text;
    run([&]() -> rt::Awaitable<void> {
      auto client = co_await signal_join(c.url, "F", SignalRole::Receiver, false, opts);
      // A join that succeeds against expectation turns into a text that matches no case, so the
      // comparison below reports it.
      text = client ? std::string("<joined>") : client.error().text;
    });
    if (c.prefix_only)
      EXPECT_EQ(text.substr(0, c.text.size()), c.text);
    else
      EXPECT_EQ(text, c.text);
    // This holds for the malformed URLs as well, so the two slots have to be emptied before the
    // URL is examined, not once a connection stands.
    EXPECT_FALSE(limits_slot().has_value());
    EXPECT_FALSE(upgrade_advice().has_value());
  }
  // Several of the bad URLs contain this hub's port or a number that wraps to it. No request here
  // shows that they were refused and not dialled at a port picked from the text.
  EXPECT_TRUE(wrapped.requests().empty());
}

// Follows one connection from join to drop: the order and exact text of what goes out, pings in
// between, an event coming back, events put back by the caller, and sending after the client is
// gone. The script fills the shared list under the mutex, and the test reads it once the script
// has finished.
TEST(SignalJoin, JoinEnvelopeKeepAliveSendsAndPending) {
  std::mutex m;
  std::vector<std::string> got;
  // The value -1 means that no message arrived, so that the 0 expected at the end can only come
  // from the script.
  int pings_at_join = -1;
  ScriptedHub hub([&](HubPeer& p) {
    bool told = false;
    for (;;) {
      bool binary = false;
      auto msg = p.read(&binary);
      if (!msg) break;
      {
        std::lock_guard lk(m);
        got.push_back((binary ? "bin:" : "") + *msg);
      }
      // Taken at the first message, which must be the join: a ping sent before it would make this
      // 1 or more.
      if (got.size() == 1) pings_at_join = p.pings();
      // Once three messages and a ping have arrived, answer with a bye.
      if (!told && got.size() >= 3 && p.pings() > 0) {
        p.send_text(R"({"type":"bye","code":"ABC"})");
        told = true;
      }
    }
  });
  SignalOptions opts;
  // Short enough for a ping to arrive while the loop below is still sending.
  opts.ping_interval = 100ms;
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await signal_join(url("127.0.0.1", hub.port()), "ABC", SignalRole::Receiver, false, opts);
    if (!client) {
      ADD_FAILURE() << client.error().text;
      co_return;
    }
    EXPECT_EQ(client->code(), std::string("ABC"));
    EXPECT_TRUE(signal_send(*client, EnvelopeKind::Candidate, candidate_to_value(Candidate{std::string("cand")})).has_value());
    std::vector<std::uint8_t> block{1, 2, 3};
    EXPECT_TRUE(signal_send_data(client->sender(), block).has_value());
    // The hub answers the first message that follows a ping; keep sending
    // until it has.
    std::optional<SignalEvent> e;
    // At most 200 rounds of up to 50 ms, about 10 s in all, so a hub that never answers fails the
    // test instead of hanging it. Each round sends another stats message because the script looks
    // at its ping count only when a message comes in.
    for (int i = 0; i < 200 && !e; ++i) {
      EXPECT_TRUE(signal_send(*client, EnvelopeKind::Stats, stats_to_value({})).has_value());
      auto r = co_await signal_recv_until(*client, std::chrono::steady_clock::now() + 50ms);
      if (r.ok()) e = std::move(r.value);
    }
    EXPECT_TRUE(e && std::holds_alternative<ev::Bye>(*e));
    // Events put back are returned first, in order.
    client->pending().push_back(ev::Assign{std::string("r1")});
    client->pending().push_back(ev::Error{std::string("e1")});
    auto a = co_await signal_recv(*client);
    auto b = co_await signal_recv(*client);
    EXPECT_EQ(a, SignalEvent(ev::Assign{std::string("r1")}));
    EXPECT_EQ(b, SignalEvent(ev::Error{std::string("e1")}));
    // Senders outlive the handle but fail once it is gone.
    auto sender = client->sender();
    { auto gone = std::move(*client); }
    // The sender was taken before the client was destroyed. Both the plain and the paced send must
    // report the closed connection as an error; the paced one must not wait for a backlog that
    // nothing drains any more.
    auto st = signal_send(sender, EnvelopeKind::Bye, bye_payload());
    EXPECT_EQ(st ? std::string("<sent>") : st.error().text, std::string("signal: connection closed"));
    auto paced = co_await signal_send_data_paced(sender, std::vector<std::uint8_t>(1, 9));
    EXPECT_EQ(paced ? std::string("<sent>") : paced.error().text, std::string("signal: connection closed"));
  });
  ASSERT_TRUE(hub.wait_finished(1));
  std::lock_guard lk(m);
  // Join, candidate and the binary block are the first three; an open number of stats messages
  // follows, so the size has only a lower bound. It must hold before the entries are indexed.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(pings_at_join, 0);
  // The envelope is compared as text, so the order of the keys counts along with their values. The
  // platform is part of it, which ties this expectation to Linux.
  EXPECT_EQ(got[0], std::string(R"({"type":"join","code":"ABC","role":"receiver","payload":{"allowFanout":false,"appVersion":")") +
                        std::string(core::app_version()) +
                        R"(","code":"ABC","platform":"linux","role":"receiver","sigRev":1,"wireRev":1}})");
  EXPECT_EQ(got[1], R"({"type":"candidate","code":"ABC","role":"receiver","payload":{"candidate":"cand"}})");
  EXPECT_EQ(got[2], std::string("bin:") + std::string("\x01\x02\x03", 3));
}

// Splits the join into its two steps: signal_dial opens the connection, signal_join_dialled enters
// the room on it. Between the two the hub may see pings but no message, and a dial that is dropped
// without a join must close without having sent one.
TEST(SignalJoin, AConnectionDialledAheadJoinsOnlyWhenAsked) {
  // What one connection showed, appended when its script ends. The entries are therefore in the
  // order in which the connections finished.
  struct Seen {
    std::vector<std::string> messages;
    int pings_before_first = -1;
    bool closed_by_client = false;
  };
  std::mutex m;
  std::vector<Seen> seen;
  ScriptedHub hub([&](HubPeer& p) {
    Seen s;
    while (auto msg = p.read()) {
      if (s.messages.empty()) s.pings_before_first = p.pings();
      s.messages.push_back(*msg);
    }
    s.closed_by_client = p.closed_by_client();
    std::lock_guard lk(m);
    seen.push_back(std::move(s));
  });
  SignalOptions opts;
  // Several pings fit into the 300 ms pause before the join, which lets the hub count more than
  // zero of them ahead of the first message.
  opts.ping_interval = 50ms;
  run([&]() -> rt::Awaitable<void> {
    // What an earlier connection learned is emptied by the dial, not by the
    // join that follows it.
    set_limits_slot(Limits{"free", 1, {}, {}, {}, {}, {}, {}, {}});
    auto dial = co_await signal_dial(url("127.0.0.1", hub.port()), opts);
    if (!dial) {
      ADD_FAILURE() << dial.error().text;
      co_return;
    }
    EXPECT_FALSE(limits_slot().has_value());
    // The connection lives (pings go out) in no room until the join.
    co_await rt::sleep_for(300ms);
    EXPECT_FALSE(dial->closed());
    // The dialled connection is moved into the client, so dial must not be used after this. The
    // call is not awaited: the connection already stands and the join is merely handed to it.
    auto client = signal_join_dialled(std::move(*dial), "ABC", SignalRole::Receiver, false);
    if (!client) {
      ADD_FAILURE() << client.error().text;
      co_return;
    }
    EXPECT_EQ(client->code(), std::string("ABC"));
    EXPECT_EQ(client->role(), SignalRole::Receiver);
    EXPECT_TRUE(signal_send(*client, EnvelopeKind::Candidate, candidate_to_value(Candidate{std::string("cand")})).has_value());
    // signal_send returns without waiting for the hub. The pause gives the candidate time to go
    // out before the client is destroyed at the end of this coroutine.
    co_await rt::sleep_for(100ms);
  });
  // The first connection has to finish before the second is dialled, since the checks below rely
  // on seen[0] being the one that joined.
  ASSERT_TRUE(hub.wait_finished(1));
  run([&]() -> rt::Awaitable<void> {
    // A dial dropped without a join says nothing to the hub.
    auto dial = co_await signal_dial(url("127.0.0.1", hub.port()), opts);
    EXPECT_TRUE(dial.has_value()) << (dial ? "" : dial.error().text);
  });
  ASSERT_TRUE(hub.wait_finished(2));
  std::lock_guard lk(m);
  ASSERT_EQ(seen.size(), 2u);
  ASSERT_EQ(seen[0].messages.size(), 2u);
  // The reverse of a plain signal_join, where the join comes before any ping.
  EXPECT_GT(seen[0].pings_before_first, 0);
  EXPECT_EQ(seen[0].messages[0],
            std::string(R"({"type":"join","code":"ABC","role":"receiver","payload":{"allowFanout":false,"appVersion":")") +
                std::string(core::app_version()) +
                R"(","code":"ABC","platform":"linux","role":"receiver","sigRev":1,"wireRev":1}})");
  EXPECT_EQ(seen[0].messages[1], R"({"type":"candidate","code":"ABC","role":"receiver","payload":{"candidate":"cand"}})");
  EXPECT_TRUE(seen[1].messages.empty());
  EXPECT_TRUE(seen[1].closed_by_client);
}

std::string b64(const std::string& bytes) { return core::base64_encode(bytes); }

// Sends one long run of frames, good and bad, and compares the events that come out with a list in
// the same order. Frames that give no event have no entry in that list; those that update a slot
// (turn, limits, the upgrade advice) are checked through the slots after the connection has ended.
TEST(SignalDispatch, EveryKindTheHubCanSend) {
  const std::string block = zorva::test::random_bytes(1000, 7);
  // A commitment must decode to exactly 32 bytes. The lengths 31 and 33 test both sides of that
  // limit and must give no event.
  const std::string c32(32, '\x5a'), c31(31, '\x5a'), c33(33, '\x5a');
  const std::string offer = R"({"ufrag":"u1","pwd":"p1","fingerprint":"fp1","caps":["fec"]})";
  struct Frame {
    std::string text;
    bool binary = false;
  };
  // Bad input falls into two groups. A frame is dropped whole when its envelope or a needed value
  // is unreadable: an offer without payload, the data "AA" without base64 padding, or an epoch of
  // -1 or 4294967296, one above the 32-bit maximum. It is delivered in a reduced form when only an
  // extra is unreadable: an unknown gaveUp word gives a plain bye, and a bad plan leaves the phase
  // and epoch in place.
  std::vector<Frame> frames = {
      {"not json"},
      {R"({"type":"nope","code":""})"},
      {R"({"type":"join","code":"X","role":"sender"})"},
      {R"({"type":"peerJoined","code":"OTHER","role":"teacher"})"},  // bad role: not an envelope
      {R"({"type":"peerJoined","code":"OTHER","payload":5})"},
      {R"({"type":"peerJoined","code":"OTHER","payload":{"relay":false}})"},
      {R"({"type":"offer","code":"Q","payload":)" + offer + "}"},
      {R"({"type":"answer","code":"Q","payload":)" + offer + "}"},
      {R"({"type":"offer","code":"Q"})"},
      {R"({"type":"candidate","code":"Q","payload":{"candidate":"c1"}})"},
      {R"({"type":"candidate","code":"Q"})"},
      {R"({"type":"candidate","code":"Q","payload":null})"},
      {R"({"type":"candidate","code":"Q","payload":{"candidate":5}})"},
      {R"({"type":"fingerprint","code":"Q","payload":{"fingerprint":"sha-256 AB"}})"},
      {R"({"type":"bye","code":"Q","payload":"whatever"})"},
      // Why the peer gave up: one of two words; another reads as a plain bye.
      {R"({"type":"bye","code":"Q","payload":{"message":"","gaveUp":"turnUnusable"}})"},
      {R"({"type":"bye","code":"Q","payload":{"message":"","gaveUp":"turnNoPath"}})"},
      {R"({"type":"bye","code":"Q","payload":{"message":"","gaveUp":"bored"}})"},
      {R"({"type":"error","code":"Q"})"},
      {R"({"type":"error","code":"Q","payload":{"message":"this code is already in use"}})"},
      {R"({"type":"error","code":"Q","payload":{"message":"M","code":"UpgradeRequired","minApp":"9"}})"},
      {R"({"type":"error","code":"Q","payload":{"message":"too old","code":"upgradeRequired","minApp":"9.9.9"}})"},
      {block, true},
      {R"({"type":"relayData","code":"Q","payload":{"data":")" + b64(block) + R"("}})"},
      {R"({"type":"relayData","code":"Q","payload":{"data":""}})"},
      {R"({"type":"relayData","code":"Q","payload":{"data":"AA"}})"},
      {R"({"type":"assign","code":"Q","payload":{"room":"Q-2"}})"},
      {R"({"type":"turn","code":"Q","payload":{"urls":["turn:127.0.0.1:3478"],"username":"u","credential":"c"}})"},
      {R"({"type":"turn","code":"Q","payload":{"urls":["turn:other"],"username":"u2"}})"},
      {R"({"type":"limits","code":"","payload":{"plan":"free","maxBytes":524288000}})"},
      {R"({"type":"limits","code":"","payload":{"plan":"","maxBytes":7,"disabledCaps":["fec"]}})"},
      {R"({"type":"limits","code":""})"},
      {R"({"type":"stats","code":"Q","payload":{"transport":"quic","bytes":1,"files":1,"rungs":[]}})"},
      {R"({"type":"tagSub","code":""})"},
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c31) + R"("}})"},
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c33) + R"("}})"},
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c32) + R"(","epoch":5}})"},
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c32) + R"(","phase":"P","epoch":7}})"},
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c32) + R"(","phase":"P","epoch":-1}})"},
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c32) + R"(","phase":"P","epoch":4294967296}})"},
      // The leader's plan; one that is no list of names (another build's
      // form) is read as no plan, the commitment as it came.
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c32) +
       R"(","phase":"ice","epoch":1,"plan":["ice","https"]}})"},
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c32) + R"(","phase":"ice","epoch":1,"plan":"ice"}})"},
      {R"({"type":"sasCommit","code":"Q","payload":{"commit":")" + b64(c32) +
       R"(","phase":"https","epoch":2,"plan":["ice",{"rung":"https"}]}})"},
      {R"({"type":"tagEvent","code":"","payload":{"kind":"message","id":"m1","body":"hi"}})"},
      {R"({"type":"tagEvent","code":"","payload":{"id":"no kind"}})"},
  };
  ScriptedHub hub([&](HubPeer& p) {
    // Waits for the join, so that no frame is sent before the client has entered the room.
    if (!p.read()) return;  // the join
    for (const auto& f : frames) f.binary ? p.send_binary(f.text) : p.send_text(f.text);
    // Closing is what ends recv_all on the client's side.
    p.close();
  });
  Offer o;
  o.ufrag = "u1";
  o.pwd = "p1";
  o.fingerprint = "fp1";
  o.caps = {"fec"};
  std::array<std::uint8_t, 32> commit;
  commit.fill(0x5a);
  ev::RelayData data{std::vector<std::uint8_t>(block.begin(), block.end())};
  TagEvent tag;
  tag.kind = "message";
  tag.id = "m1";
  tag.body = "hi";
  // The order follows the frames. For example, the commitment with an epoch but no phase gives the
  // entry with nullopt, and the one with phase P and epoch 7 gives the next; the two with an epoch
  // out of range come after it and leave no trace.
  std::vector<SignalEvent> expected = {
      ev::PeerJoined{},
      ev::PeerJoined{},
      ev::PeerInfo{o},
      ev::PeerInfo{o},
      ev::Candidate{"c1"},
      ev::Fingerprint{"sha-256 AB"},
      ev::Bye{},
      ev::Bye{std::nullopt, GaveUp::TurnUnusable},
      ev::Bye{std::nullopt, GaveUp::TurnNoPath},
      ev::Bye{},
      ev::Error{""},
      ev::Error{"this code is already in use"},
      ev::Error{"M"},
      ev::Error{"too old"},
      data,
      data,
      ev::RelayData{},
      ev::Assign{"Q-2"},
      ev::SasCommit{commit, std::nullopt},
      ev::SasCommit{commit, SasPhase{"P", 7}},
      ev::SasCommit{commit, SasPhase{"ice", 1, {"ice", "https"}}},
      ev::SasCommit{commit, SasPhase{"ice", 1}},
      ev::SasCommit{commit, SasPhase{"https", 2}},
      ev::Tag{tag},
  };
  // The plan slot outlives a connection, so a plan left by an earlier test in this process could
  // otherwise satisfy the check near the end.
  clear_signal_plan();
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await signal_join(url("127.0.0.1", hub.port()), "Q", SignalRole::Sender, false);
    if (!client) {
      ADD_FAILURE() << client.error().text;
      co_return;
    }
    auto events = co_await recv_all(*client);
    // The sizes are compared first because the loop indexes both lists. ASSERT_EQ cannot be used
    // here: it contains a plain return, which a coroutine does not allow, hence ADD_FAILURE and
    // co_return.
    if (events.size() != expected.size()) {
      ADD_FAILURE() << "got " << events.size() << " events";
      co_return;
    }
    for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i], expected[i]) << "event " << i;
    // The end is reported again at every later call.
    EXPECT_FALSE((co_await signal_recv(*client)).has_value());
    EXPECT_FALSE((co_await signal_recv(*client)).has_value());
    // A turn payload without credential left the slot as it was.
    TurnConfig turn{{"turn:127.0.0.1:3478"}, "u", "c"};
    EXPECT_EQ(client->turn(), turn);
    EXPECT_EQ(cached_turn_config(), turn);
    // A later limits with an empty plan replaces the limits but not the plan.
    Limits later;
    // These values come from the second limits frame. The third one has no payload and must not
    // clear them.
    later.max_bytes = 7;
    later.disabled_caps = {"fec"};
    EXPECT_EQ(client->limits(), later);
    EXPECT_EQ(limits_slot(), later);
    auto plan = plan_slot();
    // Still the first limits frame, with 524288000 bytes, although the limits slot has moved on to
    // 7.
    EXPECT_TRUE(plan && plan->plan == "free" && plan->max_bytes == 524288000u);
    // The refusal is delivered as an Error event with just its message; the code and the lowest
    // accepted version are kept here.
    EXPECT_EQ(upgrade_advice(), (SignalError{"too old", "upgradeRequired", "9.9.9", ""}));
    // The last pairing said that the hub relays no data.
    EXPECT_FALSE(client->hub_relays());
  });
}

// The hub takes the join and then says nothing, so the client has to end the connection by itself
// once the idle time-out has passed.
TEST(SignalJoin, SilentHubIsLeftAfterTheIdleTimeout) {
  std::atomic<bool> client_closed{false};
  ScriptedHub hub([&](HubPeer& p) {
    p.read();  // the join
    // This read returns only when the connection ends, so the flag taken after it tells whether
    // the client was the one to close.
    p.read();  // nothing more comes; the client ends the connection
    client_closed = p.closed_by_client();
  });
  SignalOptions opts;
  opts.idle_timeout = 300ms;
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await signal_join(url("127.0.0.1", hub.port()), "S", SignalRole::Sender, false, opts);
    if (!client) {
      ADD_FAILURE() << client.error().text;
      co_return;
    }
    EXPECT_FALSE((co_await signal_recv(*client)).has_value());
    EXPECT_TRUE(client->inbound_closed());
  });
  // The flag is set by the script, so it may be read only after the script has finished.
  ASSERT_TRUE(hub.wait_finished(1));
  EXPECT_TRUE(client_closed);
}

// The limit is inclusive: a message of 65536 bytes is delivered, one of 65537 ends the connection.
// The bye sent after it must not come through, which is why exactly one event is expected.
TEST(SignalJoin, MessagesAboveSixtyFourKibEndTheConnection) {
  ScriptedHub hub([](HubPeer& p) {
    p.read();  // the join
    p.send_binary(std::string(65'536, 'a'));
    p.send_binary(std::string(65'537, 'b'));
    p.send_text(R"({"type":"bye","code":"L"})");
    // Keeps the hub reading, so that the end of the connection is the client's doing and not the
    // result of a finished script.
    drain(p);
  });
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await signal_join(url("127.0.0.1", hub.port()), "L", SignalRole::Sender, false);
    if (!client) {
      ADD_FAILURE() << client.error().text;
      co_return;
    }
    auto events = co_await recv_all(*client);
    EXPECT_EQ(events.size(), 1u);
    auto* d = events.empty() ? nullptr : std::get_if<ev::RelayData>(&events[0]);
    EXPECT_EQ(d ? d->data.size() : 0u, 65'536u);
  });
}

// Sends 24 blocks of 64 KiB, 1.5 MiB in all, through a backlog cap of 128 KiB. The sender has to
// wait for the connection to drain, and the hub checks that each block arrives whole and in order.
TEST(SignalRelay, PacedDataStaysWithinTheBacklog) {
  constexpr int kBlocks = 24;
  constexpr std::size_t kBlock = 65'536;
  std::atomic<int> good{0};
  ScriptedHub hub([&](HubPeer& p) {
    p.read();  // the join
    for (int i = 0; i < kBlocks; ++i) {
      bool binary = false;
      auto m = p.read(&binary);
      // The block number is the seed on both sides, so the script can rebuild the expected bytes
      // by itself. A block that is lost, altered or out of order stops the count; the bye is still
      // sent, so the client does not wait in vain.
      if (!m || !binary || *m != zorva::test::random_bytes(kBlock, static_cast<std::uint64_t>(i))) break;
      ++good;
    }
    p.send_text(R"({"type":"bye","code":"R"})");
    drain(p);
  });
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await signal_join(url("127.0.0.1", hub.port()), "R", SignalRole::Sender, false);
    if (!client) {
      ADD_FAILURE() << client.error().text;
      co_return;
    }
    auto s = client->sender();
    constexpr std::uint64_t cap = 2 * kBlock;
    std::uint64_t most = 0;
    for (int i = 0; i < kBlocks; ++i) {
      auto bytes = zorva::test::random_bytes(kBlock, static_cast<std::uint64_t>(i));
      auto st = co_await signal_send_data_paced(s, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), cap);
      EXPECT_TRUE(st.has_value());
      // Measured right after each send returns, when the block just handed over may still be
      // queued.
      most = std::max(most, relay_backlog_bytes(s));
    }
    // The bound leaves room for one block on top of the cap: 131072 + 65536 = 196608 bytes.
    EXPECT_LE(most, cap + kBlock);
    // The hub sends its bye after its last block has been read, so by the time this arrives the
    // backlog must be back at zero.
    auto e = co_await signal_recv(*client);
    EXPECT_TRUE(e && std::holds_alternative<ev::Bye>(*e));
    EXPECT_EQ(relay_backlog_bytes(s), 0u);
  });
  // No wait for the script is needed: the count had its final value before the bye was sent, and
  // the client has received that bye.
  EXPECT_EQ(good, kBlocks);
}

// ---- tag feed

struct TagScript {
  std::vector<std::string> frames;  // sent right after the upgrade
  bool close_after = false;         // then close instead of reading on
};

// Subscribing depends on the limits that the hub sends on connecting: they must list "tag" among
// the server's capabilities before the client sends its tagSub. The cases cover limits that offer
// it, limits that do not, and hubs that send none.
TEST(TagFeed, SubscribeOutcomes) {
  const std::string limits_ok = R"({"type":"limits","code":"","payload":{"plan":"pro","maxBytes":0,"serverCaps":["chat","tag"]}})";
  struct Case {
    const char* name;
    TagScript script;
    std::string result;  // "ok" or the error text
  } cases[] = {
      {"tag offered", {{limits_ok}}, "ok"},
      {"unreadable limits first", {{R"({"type":"limits","code":"","payload":{"maxBytes":1}})", limits_ok}}, "ok"},
      {"capital Tag", {{R"({"type":"limits","code":"","payload":{"plan":"","serverCaps":["Tag","tags"]}})"}},
       "no tag capability: the signaling server does not advertise \"tag\""},
      {"no serverCaps", {{R"({"type":"limits","code":"","payload":{"plan":"free"}})"}},
       "no tag capability: the signaling server does not advertise \"tag\""},
      {"anonymous", {{}}, "no tag capability: the signaling server sent no connect-time limits (an older or anonymous server)"},
      {"closed early", {{R"({"type":"error","code":"","payload":{"message":"x"}})"}, true},
       "no tag capability: the signaling server sent no connect-time limits (an older or anonymous server)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex m;
    std::vector<std::string> got;
    bool saw_close = false;
    ScriptedHub hub([&](HubPeer& p) {
      for (const auto& f : c.script.frames) p.send_text(f);
      if (c.script.close_after) {
        p.close();
        return;
      }
      while (auto msg = p.read()) {
        {
          std::lock_guard lk(m);
          got.push_back(*msg);
        }
        // Answers whatever the client sends. Receiving this ack proves to the client that its
        // tagSub has been read, so it can drop the subscription without losing that message.
        p.send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"ack"}})");
      }
      saw_close = p.closed_by_client();
    });
    SignalOptions opts;
    // Long enough for a hub that closes early to be told apart from a silent one.
    opts.tag_limits_wait = std::string(c.name) == "anonymous" ? 300ms : 10s;
    auto start = std::chrono::steady_clock::now();
    std::string result;
    run([&]() -> rt::Awaitable<void> {
      auto sub = co_await tag_subscribe(url("127.0.0.1", hub.port()), opts);
      result = sub ? std::string("ok") : sub.error().text;
      if (sub) {
        // The hub answers the tagSub; then the subscription is dropped.
        auto e = co_await tag_next(*sub);
        EXPECT_TRUE(e && e->kind == "ack");
      }
    });
    EXPECT_EQ(result, c.result);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    // Dropping the subscription (or failing it) ends the connection.
    ASSERT_TRUE(hub.wait_finished(1));
    // Where the script closes first it returns before looking at the client's side, so saw_close
    // stays false and says nothing.
    if (!c.script.close_after) {
      EXPECT_TRUE(saw_close);
    }
    std::lock_guard lk(m);
    // A failed subscription must not have sent a tagSub at all; a successful one sends it exactly
    // once.
    if (c.result == "ok")
      EXPECT_EQ(got, std::vector<std::string>{R"({"type":"tagSub","code":""})"});
    else
      EXPECT_TRUE(got.empty());
  }
}

// Mixes tag events with frames that the feed must pass over: later limits, a tag event whose kind
// is a number, an error and a binary message. None of them ends the feed or appears in it, so two
// events come out, in the order sent.
TEST(TagFeed, EventsInOrderThenTheEnd) {
  ScriptedHub hub([](HubPeer& p) {
    p.send_text(R"({"type":"limits","code":"","payload":{"plan":"pro","serverCaps":["tag"]}})");
    // The later frames wait for the tagSub, so the first limits alone decide whether the
    // subscription succeeds.
    if (!p.read()) return;  // tagSub
    p.send_text(R"({"type":"limits","code":"","payload":{"plan":"later","serverCaps":[]}})");
    p.send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"offer","id":"o1","files":[{"n":"a.txt","s":3}],"totalBytes":3}})");
    p.send_text(R"({"type":"tagEvent","code":"","payload":{"kind":5}})");
    p.send_text(R"({"type":"error","code":"","payload":{"message":"tag requires sign-in"}})");
    p.send_binary("\x01\x02");
    p.send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"message","id":"m1","from":"ann","body":"hi","ts":17,"replay":true}})");
    p.close();
  });
  run([&]() -> rt::Awaitable<void> {
    auto sub = co_await tag_subscribe(url("127.0.0.1", hub.port()));
    if (!sub) {
      ADD_FAILURE() << sub.error().text;
      co_return;
    }
    EXPECT_EQ(sub->limits().plan, std::string("pro"));
    std::vector<TagEvent> events;
    while (auto e = co_await tag_next(*sub)) events.push_back(*e);
    if (events.size() != 2u) {
      ADD_FAILURE() << "got " << events.size() << " events";
      co_return;
    }
    EXPECT_EQ(events[0].kind, std::string("offer"));
    EXPECT_EQ(events[0].files, (std::vector<TagFile>{{"a.txt", 3}}));
    EXPECT_EQ(events[1].kind, std::string("message"));
    EXPECT_EQ(events[1].from, std::string("ann"));
    EXPECT_TRUE(events[1].replay);
    // The end is repeated on a further call, as with signal_recv.
    EXPECT_FALSE((co_await tag_next(*sub)).has_value());
    // The subscription keeps the first limits only.
    EXPECT_EQ(sub->limits().plan, std::string("pro"));
  });
}

// Tells apart the three outcomes of a wait with a deadline. The time-out must leave the
// subscription usable, with the later event still to come.
TEST(TagFeed, AWaitWithADeadlineTimesOutThenGetsTheEventThenTheEnd) {
  ScriptedHub hub([](HubPeer& p) {
    p.send_text(R"({"type":"limits","code":"","payload":{"plan":"pro","serverCaps":["tag"]}})");
    if (!p.read()) return;  // tagSub
    // Far longer than the 50 ms of the first wait, so that wait runs out before the event is sent.
    std::this_thread::sleep_for(1s);
    p.send_text(R"({"type":"tagEvent","code":"","payload":{"kind":"offerAccepted","id":"o1","room":"t#r"}})");
    p.close();
  });
  run([&]() -> rt::Awaitable<void> {
    auto sub = co_await tag_subscribe(url("127.0.0.1", hub.port()));
    if (!sub) {
      ADD_FAILURE() << sub.error().text;
      co_return;
    }
    auto early = co_await tag_next_until(*sub, rt::SteadyClock::now() + 50ms);
    EXPECT_EQ(early.status, rt::RecvStatus::Timeout);
    auto event = co_await tag_next_until(*sub, rt::SteadyClock::now() + 30s);
    EXPECT_EQ(event.status, rt::RecvStatus::Ok);
    EXPECT_TRUE(event.value && event.value->room == "t#r");
    // The hub has closed by now, so this must return Closed well before its deadline and not be
    // reported as another time-out.
    auto end = co_await tag_next_until(*sub, rt::SteadyClock::now() + 30s);
    EXPECT_EQ(end.status, rt::RecvStatus::Closed);
  });
}

// ---- wss

TEST(SignalDial, WssVerifiesTheHubCertificate) {
  zorva::test::TempDir dir;
  auto cert = testing::make_test_cert(dir.path().string());
  ScriptedHub hub(
      [](HubPeer& p) {
        if (!p.read()) return;
        p.send_text(R"({"type":"peerJoined","code":"W"})");
        drain(p);
      },
      tls_hub(cert));
  auto wss = [&](const std::string& host) { return "wss://" + host + ":" + std::to_string(hub.port()) + "/ws"; };
  set_signal_bearer_token("tls-token");
  // The hub's own certificate is given as an extra root; without it the handshake could not be
  // verified. The setting is process-wide and applies to the dials that follow.
  set_signal_extra_ca_file(cert.cert_file);
  run([&]() -> rt::Awaitable<void> {
    auto client = co_await signal_join(wss("127.0.0.1"), "W", SignalRole::Sender, false);
    if (!client) {
      ADD_FAILURE() << client.error().text;
      co_return;
    }
    auto e = co_await signal_recv(*client);
    EXPECT_TRUE(e && std::holds_alternative<ev::PeerJoined>(*e));
    // The peerJoined frame has no payload, and that counts as a hub that relays; it takes an
    // explicit "relay":false to turn this off.
    EXPECT_TRUE(client->hub_relays());  // a pairing that says nothing of it
  });
  ASSERT_TRUE(hub.wait_finished(1));
  EXPECT_EQ(hub.requests().at(0).headers["authorization"], "Bearer tls-token");
  set_signal_bearer_token(std::nullopt);
  // Not signed by a trusted root, or not for this name: refused.
  struct Case {
    std::string url;
    std::string ca;
  } cases[] = {{wss("127.0.0.1"), ""}, {wss("[::1]"), cert.cert_file}};
  for (const auto& c : cases) {
    std::string text;
    set_signal_extra_ca_file(c.ca);
    run([&]() -> rt::Awaitable<void> {
      auto client = co_await signal_join(c.url, "W", SignalRole::Sender, false);
      text = client ? std::string("<joined>") : client.error().text;
    });
    // The start of the text is the client's own and is checked exactly. The reason comes from the
    // TLS library, so just its fixed phrase is searched for.
    EXPECT_EQ(text.rfind("signal dial: ", 0), 0u) << text;
    EXPECT_NE(text.find("certificate verify failed"), std::string::npos) << text;
  }
  set_signal_extra_ca_file("");
}

// ---- the scripted hub

// A client that stays connected and says nothing after its join does not
// hold the hub's script: the read fails once the hub's time-out has passed,
// and the hub does not take that for a close by the client.
TEST(HubFixture, ASilentClientIsLeftAfterTheReadTimeout) {
  zorva::test::TempDir dir;
  auto cert = testing::make_test_cert(dir.path().string());
  struct Case {
    const char* scheme;
    HubOptions opts;
  } cases[] = {{"ws", HubOptions{}}, {"wss", tls_hub(cert)}};
  set_signal_extra_ca_file(cert.cert_file);
  // Taken by non-const reference because the read time-out is written into the case's own options
  // below.
  for (auto& c : cases) {
    SCOPED_TRACE(c.scheme);
    // Well above what a dial's steps take on a loaded machine.
    c.opts.read_timeout = 2s;
    std::atomic<int> reads{0};
    // Starts as true so that the final check for false passes only if the script has stored its
    // result.
    std::atomic<bool> closed_by_client{true};
    ScriptedHub hub(
        [&](HubPeer& p) {
          while (p.read()) ++reads;
          closed_by_client = p.closed_by_client();
        },
        c.opts);
    // Not the run helper: that one destroys its runtime on return, and the client's connection has
    // to live on while the hub waits.
    rt::Runtime rt(2);
    // Kept outside the coroutine so that the client survives it. It is declared after the runtime
    // and the hub, and so is destroyed before either of them.
    std::optional<Result<SignalClient>> client;
    auto join = [&]() -> rt::Awaitable<void> {
      client.emplace(co_await signal_join(std::string(c.scheme) + "://127.0.0.1:" + std::to_string(hub.port()) + "/ws",
                                          "Q", SignalRole::Sender, false));
    };
    rt.block_on(join());
    ASSERT_TRUE(client->has_value()) << client->error().text;
    // The client lives on (its first ping is 25 s away) while the hub waits.
    EXPECT_TRUE(hub.wait_finished(1));
    // The join is the one message read; the next read must fail by time-out, and the flag below
    // must not mistake that for a close.
    EXPECT_EQ(reads.load(), 1);  // the join
    EXPECT_FALSE(closed_by_client.load());
  }
  set_signal_extra_ca_file("");
}

}  // namespace
}  // namespace zorva::signal
