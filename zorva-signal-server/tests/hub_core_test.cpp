// The hub's protocol core without sockets: connections are HubConnections
// whose outgoing queues the test reads directly, on a manual clock.
#include <gtest/gtest.h>

#include <sodium.h>

#include <regex>

#include <zorva/core/rt.hpp>
#include <zorva/core/turn_credentials.hpp>
#include <zorva/server/hub_texts.hpp>
#include <zorva/signal/tag_event.hpp>

#include "lib/keyed_hash.hpp"
#include "session/frames.hpp"
#include "session/hub_core.hpp"
#include "session/hub_util.hpp"

namespace zorva::server {
namespace {

using namespace std::chrono_literals;

// Simulated clients talk to one hub, and the tests compare the exact frames it queues for them.
// The fixture builds the hub, connect() gives a client its connection and the reading end of its
// queue, and text(), binary() and tick() run a handler to its end before the next step. Reading a
// queue also empties it, so a check sees just the frames since the last one. Rooms, farewells and
// live sessions belong to the shared hub, so the order of joins and finishes within a test
// matters. Further tests exercise the tables and text builders alone, with times passed in.
struct Peer {
  std::shared_ptr<OutChannel> ch;
  std::unique_ptr<HubConnection> conn;
  // Takes frames until the queue has none ready and never waits for more. An empty result
  // therefore means that the hub has said nothing since the last call, which holds because the
  // handlers have run to their end by then.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    while (auto f = ch->try_recv()) out.push_back(f->data);
    return out;
  }
};

// Accepts the one token "good", which connect() gives to signed-in users, and refuses others as
// expired. The call count lets a test see whether the hub asked again.
class FakeValidator : public TokenValidator {
 public:
  boost::asio::awaitable<Result<Claims>> validate(std::string token) override {
    ++calls;
    if (token == "good") co_return Claims{"user-1", "alice", "basic"};
    co_return fail("token expired");
  }
  int calls = 0;
};

class HubCore : public ::testing::Test {
 protected:
  void SetUp() override { make(nullptr); }
  // Replaces the hub with a new one. SetUp() makes one without a tag store; a test that needs tags
  // calls this again before it connects anyone, because earlier connections were built on the
  // previous hub and would not share rooms with later ones.
  void make(std::shared_ptr<TagStore> tags) {
    HubSettings s;
    s.default_update_url = "https://up.example/dl";
    hub = std::make_shared<Hub>(s, std::move(tags), nullptr, &clock);
  }
  // Builds a client and starts it. For a signed-in user start() already queues a limits frame, so
  // a test drains it, or expects it, before it looks at later frames. Without an address of its
  // own a client shares the default one with the others.
  Peer connect(std::optional<ConnUser> user = std::nullopt, const char* ip = "198.51.100.7") {
    // The queue is bounded twice, by number of frames and by bytes, with the hub's own settings. A
    // test that needs a smaller queue makes its own sender.
    auto [sender, ch] = OutSender::make(hub->settings.queue_capacity, hub->settings.queue_bytes);
    ConnInfo info;
    info.ip = *IpAddr::parse(ip);
    info.user = user;
    if (user) info.token = "good";
    Peer p{ch, std::make_unique<HubConnection>(hub, app, info, std::move(sender))};
    p.conn->start();
    return p;
  }
  // Blocks until the handler has finished, so the frames it queued, for this client or for its
  // peer, can be read right after the call.
  Step text(Peer& p, std::string t) { return rt.block_on(p.conn->on_text(std::move(t))); }
  Step binary(Peer& p, std::string b) { return rt.block_on(p.conn->on_binary(std::move(b))); }
  Step tick(Peer& p) { return rt.block_on(p.conn->on_tick()); }
  // Just the code is quoted as JSON. The role and the payload are pasted in as they are, so the
  // caller must pass a plain word and a valid JSON value.
  static std::string join(const std::string& code, const std::string& role, const std::string& payload = "") {
    std::string s = "{\"type\":\"join\",\"code\":" + json::quote(code) + ",\"role\":\"" + role + "\"";
    if (!payload.empty()) s += ",\"payload\":" + payload;
    return s + "}";
  }

  rt::Runtime rt{1};
  // The hub is given a pointer to this clock. Members are destroyed in reverse order, so the clock
  // has to stay declared before the hub. Time stands still unless a test advances it.
  rt::ManualClock clock;
  std::shared_ptr<AppState> app = std::make_shared<AppState>();
  std::shared_ptr<Hub> hub;
};

// What drain() returns for an empty queue.
const std::vector<std::string> kNone;
std::vector<std::string> one(std::string s) { return {std::move(s)}; }

TEST_F(HubCore, PairingForwardingRefusalAndLeaving) {
  Peer s = connect(), r = connect(), third = connect();
  EXPECT_EQ(text(s, join("K", "sender")), Step::Continue);
  // The first side to join hears nothing. The second join pairs the room, and then both sides get
  // the same peerJoined frame.
  EXPECT_EQ(s.drain(), kNone);
  EXPECT_EQ(text(r, join("K", "receiver")), Step::Continue);
  EXPECT_EQ(r.drain(), one("{\"type\":\"peerJoined\",\"code\":\"K\",\"payload\":{\"relay\":false}}"));
  EXPECT_EQ(s.drain(), one("{\"type\":\"peerJoined\",\"code\":\"K\",\"payload\":{\"relay\":false}}"));

  // The sender's slot is held by a connection whose queue is still open, so the newcomer is
  // refused and ended, and the pair is not disturbed. A slot whose queue has closed is treated
  // differently, as StaleMemberSlotIsTakenOver shows.
  EXPECT_EQ(text(third, join("K", "sender")), Step::End);
  EXPECT_EQ(third.drain(), one("{\"type\":\"error\",\"code\":\"K\",\"payload\":{\"message\":\"this code is already in use\"}}"));

  const std::string cand = "{\"type\":\"candidate\",\"code\":\"K\",\"payload\":{\"candidate\":\"x\"}}";
  text(s, cand);
  // The frame reaches the peer as the same text, byte for byte. Many checks below rely on this and
  // compare whole strings.
  EXPECT_EQ(r.drain(), one(cand));
  // A join without a role is ignored; kinds only the hub sends are not forwarded.
  text(r, "{\"type\":\"limits\",\"code\":\"K\"}");
  EXPECT_EQ(s.drain(), kNone);
  // A second join ends the connection with "already joined".
  EXPECT_EQ(text(r, join("Z", "receiver")), Step::End);
  // The error names the code of the refused second join, Z, and not the room K that the connection
  // is in.
  EXPECT_EQ(r.drain(), one("{\"type\":\"error\",\"code\":\"Z\",\"payload\":{\"message\":\"already joined\"}}"));
  // Finishing takes the connection out of its room and says bye to the one left behind. When that
  // one finishes too, the empty room must disappear from the table.
  r.conn->finish();
  EXPECT_EQ(s.drain(), one("{\"type\":\"bye\",\"code\":\"K\"}"));
  s.conn->finish();
  EXPECT_EQ(hub->rooms.size(), 0u);
  // A bye before any join just ends the connection.
  Peer lone = connect();
  EXPECT_EQ(text(lone, "{\"type\":\"bye\",\"code\":\"K\"}"), Step::End);
  EXPECT_EQ(lone.drain(), kNone);
}

// A side's farewell (it ended the transfer) is kept for the room's other
// role: handed to that role's later joiners until it expires, forwarded at
// once to one waiting there, and dropped when its own role joins again. A
// farewell may come on a connection that joined no room; a plain bye there
// still changes nothing.
TEST_F(HubCore, FarewellsWaitForTheOtherRole) {
  // A farewell names the role it comes from and carries "finished" with a transfer id and a mac of
  // 64 characters. Below, one bye without "finished" and one with the mac "zz" are not kept.
  const std::string farewell =
      "{\"type\":\"bye\",\"code\":\"F\",\"role\":\"receiver\",\"payload\":{\"message\":\"\",\"finished\":"
      "{\"transferId\":\"t1\",\"mac\":\"" + std::string(64, 'a') + "\"}}}";
  Peer leaving = connect(std::nullopt, "203.0.113.1");
  EXPECT_EQ(text(leaving, farewell), Step::End);
  EXPECT_EQ(hub->farewells.size(), 1u);
  EXPECT_EQ(hub->rooms.size(), 0u);  // no room was joined for it
  // The sender comes back: the farewell is its first word from the hub.
  Peer sender = connect(std::nullopt, "203.0.113.2");
  EXPECT_EQ(text(sender, join("F", "sender")), Step::Continue);
  EXPECT_EQ(sender.drain(), one(farewell));
  // Another sender later hears it too; a receiver does not.
  sender.conn->finish();
  // Handing a farewell over does not use it up: the first sender has already heard it, and the
  // second must hear the same text.
  Peer again = connect(std::nullopt, "203.0.113.3"), receiver = connect(std::nullopt, "203.0.113.4");
  text(again, join("F", "sender"));
  EXPECT_EQ(again.drain(), one(farewell));
  again.conn->finish();
  // A sender waiting in the room hears a new farewell at once.
  Peer waiting = connect(std::nullopt, "203.0.113.5");
  text(waiting, join("G", "sender"));
  (void)waiting.drain();
  std::string live = farewell;
  // Replaces the three characters of the quoted code, so that the same farewell now belongs to G.
  // The search finds the code because no other value in the text is "F".
  live.replace(live.find("\"F\""), 3, "\"G\"");
  Peer poster = connect(std::nullopt, "203.0.113.6");
  EXPECT_EQ(text(poster, live), Step::End);
  EXPECT_EQ(waiting.drain(), one(live));
  // The receiver of F starting again drops its own old farewell.
  text(receiver, join("F", "receiver"));
  // The receiver connected long before but joins just now, and that join is what drops the
  // farewell. Its own queue stays empty because a farewell goes to the other role and no sender is
  // in the room.
  EXPECT_EQ(receiver.drain(), kNone);
  receiver.conn->finish();
  Peer late = connect(std::nullopt, "203.0.113.7");
  text(late, join("F", "sender"));
  EXPECT_EQ(late.drain(), kNone);
  late.conn->finish();
  // Malformed farewells and plain byes without a room keep nothing.
  const std::size_t kept = hub->farewells.size();
  // The size of the table was noted beforehand, since the farewell for G is still in it. The two
  // byes that follow must leave that number as it is.
  Peer odd = connect(std::nullopt, "203.0.113.8");
  EXPECT_EQ(text(odd, "{\"type\":\"bye\",\"code\":\"H\",\"role\":\"receiver\",\"payload\":{\"message\":\"\"}}"),
            Step::End);
  Peer bad = connect(std::nullopt, "203.0.113.9");
  EXPECT_EQ(text(bad, "{\"type\":\"bye\",\"code\":\"H\",\"role\":\"receiver\",\"payload\":{\"finished\":"
                      "{\"transferId\":\"t\",\"mac\":\"zz\"}}}"),
            Step::End);
  EXPECT_EQ(hub->farewells.size(), kept);
  // Fifteen minutes later a farewell is gone.
  Peer poster2 = connect(std::nullopt, "203.0.113.10");
  std::string h = farewell;
  h.replace(h.find("\"F\""), 3, "\"H\"");
  text(poster2, h);
  // The farewell is exactly fifteen minutes old after this, so one of that age no longer counts.
  // The sender that joins next hears nothing.
  clock.advance(std::chrono::minutes(15));
  Peer too_late = connect(std::nullopt, "203.0.113.11");
  text(too_late, join("H", "sender"));
  EXPECT_EQ(too_late.drain(), kNone);
}

// A side that gives the transfer up in the room (its forced TURN relay has
// no usable server) says why on its joined connection: the paired peer
// hears it at once, and a peer of the other role that joins later hears it
// first, as a farewell. The same word from a connection that joined no room
// is forwarded to nobody and kept for nobody: only the side the hub paired
// stands behind it.
TEST_F(HubCore, GaveUpWordReachesThePeerNowAndLater) {
  // Builds the bye with its members in a fixed order. The hub passes the text on unchanged, so the
  // same call also gives the expected frame.
  const auto gave_up = [](const std::string& code, const std::string& role) {
    return "{\"type\":\"bye\",\"code\":\"" + code + "\",\"role\":\"" + role +
           "\",\"payload\":{\"gaveUp\":\"turnUnusable\",\"message\":\"\"}}";
  };
  Peer s = connect(std::nullopt, "203.0.113.21"), r = connect(std::nullopt, "203.0.113.22");
  text(r, join("U", "receiver"));
  text(s, join("U", "sender"));
  (void)s.drain();
  (void)r.drain();
  // The word ends the connection of the side that says it, yet its peer must still receive it. The
  // peerJoined frames were drained before, so this is the one frame in the peer's queue.
  EXPECT_EQ(text(s, gave_up("U", "sender")), Step::End);
  EXPECT_EQ(r.drain(), one(gave_up("U", "sender")));
  s.conn->finish();
  r.conn->finish();
  // Both members have finished by now, so room U is empty. What this receiver hears can come just
  // from the table of kept farewells.
  Peer back = connect(std::nullopt, "203.0.113.23");
  text(back, join("U", "receiver"));
  EXPECT_EQ(back.drain(), one(gave_up("U", "sender")));
  back.conn->finish();
  // Unjoined: nothing kept, nothing forwarded.
  Peer waiting = connect(std::nullopt, "203.0.113.24");
  text(waiting, join("V", "receiver"));
  (void)waiting.drain();
  // The word kept for room U still counts here. The checks that follow compare with this number to
  // show that nothing was added for V.
  const std::size_t kept = hub->farewells.size();
  Peer poster = connect(std::nullopt, "203.0.113.25");
  EXPECT_EQ(text(poster, gave_up("V", "sender")), Step::End);
  EXPECT_EQ(waiting.drain(), kNone);
  EXPECT_EQ(hub->farewells.size(), kept);
  // Nor does a farewell member beside the word carry it in: such a bye,
  // whatever its word, reaches nobody now or later.
  const std::string mac = std::string(64, 'a');
  // The last word is one the other cases do not use. It shows that the refusal for an unjoined
  // connection does not depend on which word is sent.
  for (const char* word : {"turnUnusable", "turnNoPath", "someLaterWord"}) {
    const std::string both = "{\"type\":\"bye\",\"code\":\"V\",\"role\":\"sender\",\"payload\":{\"gaveUp\":\"" +
                             std::string(word) + "\",\"message\":\"\",\"finished\":{\"transferId\":\"t1\",\"mac\":\"" +
                             mac + "\"}}}";
    Peer stranger = connect(std::nullopt, "203.0.113.26");
    EXPECT_EQ(text(stranger, both), Step::End) << word;
    EXPECT_EQ(waiting.drain(), kNone) << word;
    EXPECT_EQ(hub->farewells.size(), kept) << word;
  }
  waiting.conn->finish();
  Peer later = connect(std::nullopt, "203.0.113.27");
  text(later, join("V", "receiver"));
  EXPECT_EQ(later.drain(), kNone);
  // A member's bye with both is kept and forwarded as it came.
  Peer ms = connect(std::nullopt, "203.0.113.28");
  text(ms, join("V", "sender"));
  (void)ms.drain();
  (void)later.drain();
  const std::string members = "{\"type\":\"bye\",\"code\":\"V\",\"role\":\"sender\",\"payload\":{\"gaveUp\":"
                              "\"turnNoPath\",\"message\":\"\",\"finished\":{\"transferId\":\"t1\",\"mac\":\"" +
                              mac + "\"}}}";
  EXPECT_EQ(text(ms, members), Step::End);
  EXPECT_EQ(later.drain(), one(members));
  // One entry more than before: the word of V's sender now stands beside that of U's sender.
  EXPECT_EQ(hub->farewells.size(), kept + 1);
}

TEST(HubFarewells, TableKeepsItsBound) {
  // Entries live for 60 seconds and the table holds three. Five farewells arrive one second apart,
  // so c0 and c1 must make room and c2 to c4 stay.
  Farewells f(std::chrono::seconds(60), 3);
  const rt::TimePoint t0{};
  for (int i = 0; i < 5; ++i) f.put("c" + std::to_string(i), SignalRole::Receiver, "x", t0 + std::chrono::seconds(i));
  EXPECT_EQ(f.size(), 3u);
  // The oldest went first.
  EXPECT_FALSE(f.for_joiner("c0", SignalRole::Sender, t0 + std::chrono::seconds(5)));
  EXPECT_TRUE(f.for_joiner("c4", SignalRole::Sender, t0 + std::chrono::seconds(5)));
  // The entry came from a receiver, so a joining receiver gets nothing although the same entry was
  // just found for a sender. At five seconds none has expired, so c0 is missing because of the
  // bound and not because of its age.
  EXPECT_FALSE(f.for_joiner("c4", SignalRole::Receiver, t0 + std::chrono::seconds(5)));
}

TEST_F(HubCore, DecodingStatsAndTransportIntent) {
  Peer p = connect();
  const std::string deep200 = std::string(200, '[') + std::string(200, ']');
  const std::string deep100 = std::string(100, '[') + std::string(100, ']');
  // A frame that cannot be read never ends the connection; it is dropped and counted. The list
  // shows the strict points: names of types and roles are case-sensitive, a known key may not come
  // twice, nothing but white space may follow the envelope, and an array of one or of five items
  // is refused.
  const char* rejected[] = {
      "not json",
      "{\"type\":\"join\"}",
      "{\"code\":\"x\"}",
      "{\"type\":\"Join\",\"code\":\"x\"}",
      "{\"type\":\"ping\",\"code\":\"x\"}",
      "{\"type\":\"bye\",\"code\":\"\",\"code\":\"y\"}",
      "{\"type\":\"stats\",\"code\":\"x\"} {}",
      "[\"stats\"]",
      "[\"stats\",\"x\",null,null,5]",
      "{\"type\":\"join\",\"code\":\"x\",\"role\":\"Sender\"}",
      "{\"type\":{\"join\":1},\"code\":\"x\"}",
      "{\"type\":\"stats\",\"code\":null}",
      "\"stats\"",
  };
  for (const char* t : rejected) EXPECT_EQ(text(p, t), Step::Continue) << t;
  EXPECT_EQ(text(p, "{\"type\":\"stats\",\"code\":\"\",\"payload\":" + deep200 + "}"), Step::Continue);
  // 127 levels in all (the envelope's object is the first) are read; a 128th
  // rejects the frame, also inside a skipped member.
  const auto levels = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // The envelope is level 1, so 127 nested arrays inside it reach level 128 and the frame is
  // dropped. With 126 arrays, further down, the deepest level is 127 and the frame is read.
  text(p, "{\"type\":\"stats\",\"code\":\"\",\"x\":" + levels(127) + "}");
  text(p, "{\"type\":\"stats\",\"code\":\"\",\"payload\":" + levels(127) + "}");
  text(p, "[\"stats\",\"\",null," + levels(127) + "]");
  // The four drops beyond the list are the payload of 200 levels and the three frames of 128
  // levels. The two frames sent after this must not raise the number.
  EXPECT_EQ(app->unknown_drops.load(), std::size(rejected) + 4);
  text(p, "{\"type\":\"stats\",\"code\":\"\",\"x\":" + levels(126) + "}");
  text(p, "{\"type\":\"stats\",\"code\":\"\",\"payload\":" + levels(126) + "}");
  EXPECT_EQ(app->unknown_drops.load(), std::size(rejected) + 4);
  // Accepted forms: a stats array, extra keys, repeated unknown keys, trailing white space.
  text(p, "[\"stats\",\"x\",null,{\"bytes\":5}]");
  text(p, "{\"type\":\"stats\",\"code\":\"\",\"x\":[1],\"x\":2,\"payload\":{\"transport\":\"quic-direct\",\"bytes\":7,"
          "\"rungs\":[{\"rung\":\"quic-direct\",\"ms\":120},[\"quic-turn\",900,\"timeout\"]]}} \n");
  text(p, "{\"type\":\"stats\",\"code\":\"\",\"payload\":{\"bytes\":-5}}");
  text(p, "{\"type\":\"stats\",\"code\":\"\",\"payload\":{\"bytes\":1.5}}");
  text(p, "{\"type\":\"stats\",\"code\":\"\",\"payload\":" + deep100 + "}");
  EXPECT_EQ(app->unknown_drops.load(), std::size(rejected) + 4);
  auto rec = hub->live.snapshot()[0];
  // Byte counts add up over the frames: 5 from the array form and 7 from the object form. The
  // frames with -5 and 1.5 are accepted and not counted as drops, but they add nothing.
  EXPECT_EQ(rec.bytes, 12u);
  EXPECT_EQ(rec.transport, "quic-direct");
  ASSERT_TRUE(rec.rungs);
  // A rung may come as an object or as an array. The one sent without an outcome is stored with an
  // empty text in that place.
  EXPECT_EQ(*rec.rungs, (std::vector<SessionRung>{{"quic-direct", 120, ""}, {"quic-turn", 900, "timeout"}}));

  // The object forms of type and role; a join payload without a role still joins.
  Peer q = connect(), r = connect();
  EXPECT_EQ(text(q, "{\"type\":{\"join\":null},\"code\":\"A\",\"role\":{\"receiver\":null},\"payload\":{\"code\":\"A\"}}"),
            Step::Continue);
  EXPECT_EQ(hub->rooms.members("A"), std::vector<SignalRole>{SignalRole::Receiver});
  // The payload carries the client's version details beside the join. The sigRev value is the
  // largest unsigned 32-bit number and must be stored without loss.
  text(r, join("A", "sender", "{\"code\":\"A\",\"role\":\"sender\",\"appVersion\":\"1.2.3\",\"platform\":\"linux\",\"sigRev\":4294967295}"));
  const std::string offer = "{\"type\":\"offer\",\"code\":\"A\",\"payload\":{\"ufrag\":\"u\",\"pwd\":\"p\",\"fingerprint\":\"f\",\"transport\":\"https\"}}";
  text(r, offer);
  // The peerJoined frame comes before the offer, so the waiting side knows it is paired before it
  // reads the first forwarded frame.
  EXPECT_EQ(q.drain(), (std::vector<std::string>{"{\"type\":\"peerJoined\",\"code\":\"A\",\"payload\":{\"relay\":false}}", offer}));
  // The snapshot also holds the records of the other two connections, so the record is picked by
  // its session number.
  for (const auto& l : hub->live.snapshot())
    if (l.id == r.conn->session()) {
      // The transport named in an offer is no more than a plan, so it is stored with the ending
      // "-intent".
      EXPECT_EQ(l.transport, "https-intent");
      EXPECT_EQ(l.app_version, "1.2.3");
      // The revision that the client did not send stays empty instead of becoming 0.
      EXPECT_EQ(l.sig_rev, 4294967295u);
      EXPECT_EQ(l.wire_rev, std::nullopt);
      EXPECT_EQ(l.code, "A");
      EXPECT_EQ(l.role, "sender");
    }
}

TEST_F(HubCore, FanOutAssignsSubRooms) {
  // A sender that allows fan-out keeps the parent room for itself. A receiver that joins the
  // parent is not paired there: it is told the code of a new room and its connection ends.
  const std::string fan = "{\"code\":\"F\",\"role\":\"sender\",\"allowFanout\":true}";
  Peer s = connect(), r1 = connect(), r2 = connect();
  text(s, join("F", "sender", fan));
  EXPECT_EQ(text(r1, join("F", "receiver")), Step::End);
  auto a1 = r1.drain();
  ASSERT_EQ(a1.size(), 1u);
  // A sub-room code is the parent code, a "#" and 32 lowercase hexadecimal digits.
  std::regex assign("\\{\"type\":\"assign\",\"code\":\"F\",\"payload\":\\{\"room\":\"F#[0-9a-f]{32}\"\\}\\}");
  EXPECT_TRUE(std::regex_match(a1[0], assign)) << a1[0];
  // The sender gets the very frame the receiver got, so both know which room to meet in.
  EXPECT_EQ(s.drain(), a1);
  EXPECT_EQ(text(r2, join("F", "receiver")), Step::End);
  auto a2 = r2.drain();
  ASSERT_EQ(a2.size(), 1u);
  // The second receiver must get another room than the first, or two transfers would meet in one.
  EXPECT_NE(a2, a1);
  EXPECT_EQ(hub->rooms.members("F"), std::vector<SignalRole>{SignalRole::Sender});

  // A receiver already waiting when a fan-out sender arrives is moved too.
  Peer w = connect(), s2 = connect();
  text(w, join("G", "receiver"));
  text(s2, join("G", "sender", fan));
  auto aw = w.drain();
  ASSERT_EQ(aw.size(), 1u);
  EXPECT_TRUE(std::regex_search(aw[0], std::regex("\"room\":\"G#[0-9a-f]{32}\"")));
  EXPECT_EQ(s2.drain(), aw);  // and no peer-joined frame
  EXPECT_EQ(hub->rooms.members("G"), std::vector<SignalRole>{SignalRole::Sender});

  // The sub-room code of a 128-byte code is longer than 128 bytes and still joins.
  const std::string parent(128, 'p');
  // By the form above, a parent of 128 characters gives a code of 128 + 1 + 32 = 161. The hub must
  // accept the codes it hands out itself, while one character more is refused below as too long.
  std::string sub = subroom_code(parent);
  Peer x = connect(), y = connect();
  EXPECT_EQ(text(x, join(sub, "sender")), Step::Continue);
  EXPECT_EQ(text(y, join(sub + "0", "receiver")), Step::End);
  // The error leaves the code empty instead of sending the overlong one back.
  EXPECT_EQ(y.drain(), one("{\"type\":\"error\",\"code\":\"\",\"payload\":{\"message\":\"code too long\"}}"));
  Peer z = connect();
  EXPECT_EQ(text(z, join(std::string(128, 'q'), "sender")), Step::Continue);
}

TEST_F(HubCore, StaleMemberSlotIsTakenOver) {
  Peer s = connect(), old = connect(), fresh = connect();
  text(s, join("S", "sender"));
  text(old, join("S", "receiver"));
  s.drain();
  // The old receiver never finishes before the new one joins. Its closed queue alone makes the
  // slot free to take, and the sender is told again that a peer has joined.
  old.ch->close();  // its writer has ended
  EXPECT_EQ(text(fresh, join("S", "receiver")), Step::Continue);
  EXPECT_EQ(s.drain(), one("{\"type\":\"peerJoined\",\"code\":\"S\",\"payload\":{\"relay\":false}}"));
  // The old member's end finds a foreign queue in its slot and changes nothing.
  old.conn->finish();
  // If the late end were taken for that of the current member, the sender would get a bye here and
  // the new pair would break.
  EXPECT_EQ(s.drain(), kNone);
  EXPECT_EQ(fresh.drain(), one("{\"type\":\"peerJoined\",\"code\":\"S\",\"payload\":{\"relay\":false}}"));
}

TEST_F(HubCore, InboundBudget) {
  Peer s = connect(), r = connect();
  text(s, join("B", "sender"));
  text(r, join("B", "receiver"));
  s.drain(), r.drain();
  const std::string cand = "{\"type\":\"candidate\",\"code\":\"B\"}";
  // The clock stands still, so the sender lives on what its join left: 32 - 1 = 31 frames pass and
  // the other 9 are dropped without a word to the receiver.
  for (int i = 0; i < 40; ++i) text(s, cand);
  EXPECT_EQ(r.drain().size(), 31u);  // 32 tokens, one spent on the join, nothing refilled
  // Half a second brings back 8 tokens, that is 16 a second. Of the ten frames that follow, two
  // are dropped.
  clock.advance(500ms);
  for (int i = 0; i < 10; ++i) text(s, cand);
  EXPECT_EQ(r.drain().size(), 8u);
}

TEST_F(HubCore, DataRelaySwitchAndRate) {
  // With the relay off the hub says so as it pairs the room.
  Peer s = connect(), r = connect();
  text(s, join("D", "sender"));
  text(r, join("D", "receiver"));
  for (Peer* p : {&s, &r})
    EXPECT_EQ(p->drain(), one("{\"type\":\"peerJoined\",\"code\":\"D\",\"payload\":{\"relay\":false}}"));
  binary(s, "abc");
  binary(s, "def");
  // Two binary frames were refused but the notice comes once, so a client that keeps sending does
  // not fill its own queue with errors.
  EXPECT_EQ(s.drain(), one("{\"type\":\"error\",\"code\":\"D\",\"payload\":{\"message\":\"data relay disabled\"}}"));
  EXPECT_EQ(r.drain(), kNone);

  // The switch is changed on the running hub. Rooms paired from now on get a peerJoined frame
  // without the "relay":false payload.
  app->config.enable_relay = true;
  app->config.relay_bytes_per_sec = 100000;
  Peer a = connect(), b = connect();
  text(a, join("E", "sender"));
  text(b, join("E", "receiver"));
  for (Peer* p : {&a, &b}) EXPECT_EQ(p->drain(), one("{\"type\":\"peerJoined\",\"code\":\"E\"}"));
  const std::string big(60000, 'x');
  // At 100000 bytes a second, half a second yields 50000 bytes of allowance, too little for a
  // frame of 60000. This also shows that the bucket does not start full.
  clock.advance(500ms);
  binary(a, big);
  EXPECT_EQ(a.drain(), one("{\"type\":\"error\",\"code\":\"E\",\"payload\":{\"message\":\"relay rate limit exceeded\"}}"));
  // Another half second brings the allowance to 100000. The refused frame must not have used any
  // of it, and now the same frame passes.
  clock.advance(500ms);
  binary(a, big);
  EXPECT_EQ(b.drain(), one(big));
  for (const auto& rec : hub->live.snapshot()) {
    // The relay is noted as the transport of the side that sent the data. The record of the
    // receiving side stays without one.
    if (rec.id == a.conn->session()) EXPECT_EQ(rec.transport, "ws-relay");
    if (rec.id == b.conn->session()) EXPECT_EQ(rec.transport, std::nullopt);
  }

  // Never admitted: a frame larger than one second of traffic.
  app->config.relay_bytes_per_sec = 10000;
  double tokens = 0;
  auto at = clock.now();
  // Ten seconds at 10000 bytes a second would add up to 100000, but the bucket holds one second's
  // worth, 10000. A frame of 10001 bytes therefore never fits, however long the pause.
  EXPECT_FALSE(RelayBucket::take(tokens, at, at + 10s, 10000, 10001));
  // A rate of 0 switches the limit off, so even 1 GiB passes.
  EXPECT_TRUE(RelayBucket::take(tokens, at, at + 10s, 0, 1 << 30));
}

TEST_F(HubCore, QueueOfAClientThatDoesNotReadStopsAtItsByteBound) {
  app->config.enable_relay = true;
  // With 0 the rate limit is off, so just the bound of the receiver's queue can drop frames in
  // this test.
  app->config.relay_bytes_per_sec = 0;
  Peer s = connect(), r = connect();
  text(s, join("Q", "sender"));
  text(r, join("Q", "receiver"));
  s.drain(), r.drain();
  // The receiver reads nothing while its peer relays 8 MiB.
  const std::string chunk(60000, 'x');
  for (int i = 0; i < 140; ++i) binary(s, chunk);
  // The bound is 4194304 bytes: 69 frames make 4140000, and a 70th would make 4200000. The other
  // 71 of the 140 frames are dropped.
  EXPECT_EQ(r.ch->bytes(), 69u * 60000);  // 4 MiB holds 69 such frames
  EXPECT_EQ(r.drain().size(), 69u);
  EXPECT_EQ(r.ch->bytes(), 0u);
  // Read again, the queue takes frames again; a frame larger than the bound
  // still passes an empty queue.
  binary(s, chunk);
  EXPECT_EQ(r.drain(), one(chunk));
  // One byte more than the bound. It passes because the queue is empty; without that exception
  // such a frame could never be delivered. The chunk sent after it finds the queue over its bound
  // and is dropped.
  const std::string huge((4u << 20) + 1, 'y');
  binary(s, huge);
  binary(s, chunk);
  auto got = r.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].size(), huge.size());
}

TEST(HubChaos, DecisionsAndSeeds) {
  ChaosRng rng{12345};
  // The numbers after the generator are the chance of a drop, the chance of a copy and the delay.
  // A chance of exactly 1 or 0 is decided without a random draw, so the state must not move.
  auto v = chaos_decide(rng, 1.0, 0, 0);
  EXPECT_EQ(v.copies, 0);
  EXPECT_EQ(rng.state, 12345u);  // no draw
  EXPECT_EQ(chaos_decide(rng, 0, 1.0, 0).copies, 2);
  EXPECT_EQ(rng.state, 12345u);
  struct Case {
    std::uint64_t d, lo, hi;
  } cases[] = {{5, 5, 5}, {7, 7, 7}, {16, 16, 18}, {100, 100, 105}};
  for (auto c : cases)
    for (int i = 0; i < 200; ++i) {
      auto r = chaos_decide(rng, 0, 0, c.d);
      EXPECT_GE(r.delay_ms, c.lo);
      EXPECT_LE(r.delay_ms, c.hi);
    }
  // SplitMix64 of the first counter value, lowest bit set.
  EXPECT_EQ(ChaosRng::seed_from(0x9e3779b97f4a7c15ull), 0xe220a8397b1dcdafull | 1);
  int dropped = 0;
  // The seed is fixed, so the count of drops is the same on each run. The range from 400 to 600
  // leaves room around the expected 500 of 1000.
  ChaosRng half{ChaosRng::seed_from(0x9e3779b97f4a7c15ull)};
  for (int i = 0; i < 1000; ++i) dropped += chaos_decide(half, 0.5, 0, 0).copies == 0;
  EXPECT_GT(dropped, 400);
  EXPECT_LT(dropped, 600);
}

TEST(HubThrottle, CodeChangesCostTokens) {
  JoinThrottle t;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const IpAddr ip = *IpAddr::parse("203.0.113.9");
  // The first code of an address costs nothing. After it, 120 changes of code are allowed at one
  // moment and the next change is refused.
  EXPECT_TRUE(t.allow(ip, "A", t0));
  for (int i = 1; i <= 120; ++i) EXPECT_TRUE(t.allow(ip, "B" + std::to_string(i), t0)) << i;
  EXPECT_FALSE(t.allow(ip, "C", t0));
  // The refused code did not become the last code.
  EXPECT_FALSE(t.allow(ip, "C", t0 + 100ms));
  // One token takes more than 100 ms and at most 200 ms to come back. This change to C spends it.
  EXPECT_TRUE(t.allow(ip, "C", t0 + 200ms));
  // Repeating the last accepted code is free, so a client may rejoin its own room as often as it
  // likes even with an empty bucket.
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(t.allow(ip, "C", t0 + 200ms));
  // Another address has its own bucket; an IPv4-mapped form shares the IPv4 one.
  EXPECT_TRUE(t.allow(*IpAddr::parse("203.0.113.10"), "X", t0));
  // The IPv4 bucket is empty after the change to C, so a new code from the mapped form of that
  // address has to be refused. With a bucket of its own it would pass.
  EXPECT_FALSE(t.allow(*IpAddr::parse("::ffff:203.0.113.9"), "D", t0 + 200ms));
  // IPv6 clients share a bucket per /64.
  JoinThrottle v6;
  EXPECT_TRUE(v6.allow(*IpAddr::parse("2001:db8:1:2::1"), "A", t0));
  for (int i = 1; i <= 120; ++i) EXPECT_TRUE(v6.allow(*IpAddr::parse("2001:db8:1:2::" + std::to_string(i + 1)), "B" + std::to_string(i), t0));
  // The address differs just below the first 64 bits, so it meets the bucket that the 120 changes
  // have emptied. The next line changes the fourth group, which lies within the 64 bits, and
  // starts afresh.
  EXPECT_FALSE(v6.allow(*IpAddr::parse("2001:db8:1:2:ffff::9"), "C", t0));
  EXPECT_TRUE(v6.allow(*IpAddr::parse("2001:db8:1:3::1"), "C", t0));
  // A clock that went back adds nothing.
  EXPECT_FALSE(v6.allow(*IpAddr::parse("2001:db8:1:2::1"), "E", t0 - 10s));

  // Pruning removes full buckets only, once the table is over 100,000 entries.
  JoinThrottle big;
  for (std::uint32_t i = 0; i < 100001; ++i) {
    // The three low bytes of the counter become the last three parts of a 10.x.x.x address, so no
    // two entries share one.
    IpAddr a = IpAddr::v4_from(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i));
    // Odd numbers get a full bucket of 120 tokens and even ones 119.5. From 0 to 100000 that makes
    // 50000 full buckets and 50001 others.
    big.put_entry(a, {i % 2 ? 120.0 : 119.5, 0, t0});
  }
  // This call finds the table over its limit and prunes it. A full bucket may go because a new one
  // would be just as good; one that is not full must stay, or its address would get its tokens
  // back early.
  big.allow(*IpAddr::parse("192.0.2.1"), "A", t0);
  EXPECT_EQ(big.size(), 50001u + 1u);
}

TEST(HubAdmission, PerAddressTable) {
  ConnTable t;
  const IpAddr a = *IpAddr::parse("198.51.100.7"), mapped = *IpAddr::parse("::ffff:198.51.100.7");
  EXPECT_TRUE(t.acquire(a, 2));
  // The mapped form counts for the same address as the plain one, so together they use up the
  // limit of 2.
  EXPECT_TRUE(t.acquire(mapped, 2));
  EXPECT_FALSE(t.acquire(a, 2));
  t.release(a);
  EXPECT_TRUE(t.acquire(a, 2));
  t.release(a);
  t.release(mapped);
  // An address whose count falls to zero must leave the table, or the table would grow with each
  // address ever seen.
  EXPECT_EQ(t.size(), 0u);
  // IPv6 by /64.
  EXPECT_TRUE(t.acquire(*IpAddr::parse("2001:db8::1"), 1));
  // Both addresses lie in the same /64 and share its single place. The next one has another fourth
  // group and so a place of its own.
  EXPECT_FALSE(t.acquire(*IpAddr::parse("2001:db8::2"), 1));
  EXPECT_TRUE(t.acquire(*IpAddr::parse("2001:db8:0:1::2"), 1));
}

TEST_F(HubCore, ConnectionLimits) {
  app->config.max_conns = 2;
  // A limit of 0 means no limit, so two connections from one address are stopped here by the total
  // alone. Further down the roles are swapped.
  app->config.max_conns_per_ip = 0;
  auto ip = *IpAddr::parse("192.0.2.1");
  auto a = admit_connection(hub, app, ip), b = admit_connection(hub, app, ip);
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(admit_connection(hub, app, ip));
  // The refused third try must not stay in the count.
  EXPECT_EQ(app->conn_count.load(), 2u);
  a.reset();
  // The result is a temporary that is destroyed at the end of this statement, which gives the
  // place back at once. Just b still holds one afterwards.
  EXPECT_TRUE(admit_connection(hub, app, ip));
  app->config.max_conns = 0;
  app->config.max_conns_per_ip = 1;
  b.reset();
  auto c = admit_connection(hub, app, ip);
  EXPECT_TRUE(c);
  EXPECT_FALSE(admit_connection(hub, app, ip));
  // The address limit refused the last try while the total had no limit. That try must not leave
  // the total raised, so c alone is counted.
  EXPECT_EQ(app->conn_count.load(), 1u);
}

TEST(HubLiveSessions, RecordRules) {
  LiveSessions reg;
  // The records go in out of order, and the snapshot must list them by connection time. The
  // indexes below rely on that: 0 is the record 10, 1 is 20 and 2 is 30.
  for (std::int64_t t : {30, 10, 20}) {
    LiveSession r;
    r.id = static_cast<std::uint64_t>(t);
    r.connected_at = t;
    r.ip = "192.0.2.1";
    r.user_sub = "u";
    r.city = "Paris";
    r.plan = "free";
    reg.insert(r);
  }
  auto snap = reg.snapshot();
  ASSERT_EQ(snap.size(), 3u);
  EXPECT_EQ(snap[0].connected_at, 10);
  EXPECT_EQ(snap[2].connected_at, 30);

  // 40 bytes of transport keep 32; a two-byte character across the cut is dropped whole.
  reg.record_stats(10, std::string(31, 'a') + "\xc3\xa9" + "zzzzzzz", 5, {}, 100);
  EXPECT_EQ(reg.snapshot()[0].transport, std::string(31, 'a'));
  // An empty transport means that the report names none, so the known one stays.
  reg.record_stats(10, "", 0, {}, 101);
  EXPECT_EQ(reg.snapshot()[0].transport, std::string(31, 'a'));
  // An intent never replaces a transport that was reported as in use, but it still counts as a
  // sign of life and moves last_seen.
  reg.note_transport_intent(10, "quic-intent", 102);
  EXPECT_EQ(reg.snapshot()[0].transport, std::string(31, 'a'));
  EXPECT_EQ(reg.snapshot()[0].last_seen, 102);

  std::vector<SessionRung> ten(10, SessionRung{std::string(30, 'r'), 5000000000ull, "e"});
  reg.record_stats(20, "quic", 1, ten, 103);
  // The first list of rungs stays and the second is ignored, while the bytes of both reports are
  // added: 1 + 2 = 3.
  reg.record_stats(20, "quic", 2, {SessionRung{"other", 1, ""}}, 104);
  auto r20 = reg.snapshot()[1];
  ASSERT_TRUE(r20.rungs);
  // Client data is cut to fixed bounds: 8 of the 10 rungs are kept, 24 of the 30 characters of a
  // name, and 5000000000 ms becomes the largest 32-bit number.
  EXPECT_EQ(r20.rungs->size(), 8u);
  EXPECT_EQ((*r20.rungs)[0].rung, std::string(24, 'r'));
  EXPECT_EQ((*r20.rungs)[0].ms, 4294967295ull);
  EXPECT_EQ(r20.bytes, 3u);
  reg.record_stats(30, "", ~0ull, {}, 1);
  // Adding 7 to the largest 64-bit number would wrap round to 6. The counter has to stay at its
  // top instead.
  reg.record_stats(30, "", 7, {}, 1);
  EXPECT_EQ(reg.snapshot()[2].bytes, ~0ull);

  // Returns how many records of that user were cleared. What points to a person goes, while the
  // plan and the record itself stay, so the session is still listed.
  EXPECT_EQ(reg.scrub("u"), 3u);
  auto scrubbed = reg.snapshot()[1];
  EXPECT_EQ(scrubbed.ip, "");
  EXPECT_FALSE(scrubbed.user_sub || scrubbed.city || scrubbed.rungs);
  EXPECT_EQ(scrubbed.plan, "free");
  EXPECT_EQ(reg.remove(20)->id, 20u);
  EXPECT_FALSE(reg.remove(20));
  reg.set_join_info(20, "K", "sender", 1);  // no record: nothing happens
  EXPECT_EQ(reg.size(), 2u);
}

// The update address of a refusal when the version policy names none: the
// setting ZORVA_UPDATE_URL, trimmed; with it the refusal keeps its "update
// at" text.
TEST(HubFrames, TheUpdateAddressSettingFillsTheRefusal) {
  ::setenv("ZORVA_UPDATE_URL", "  https://dl.example/zorva \t", 1);
  // The variable is read during this call, so the object keeps the value of this moment although
  // the variable is changed right after.
  const HubSettings set = HubSettings::from_env();
  ::setenv("ZORVA_UPDATE_URL", " ", 1);
  const HubSettings blank = HubSettings::from_env();
  ::unsetenv("ZORVA_UPDATE_URL");
  EXPECT_EQ(set.default_update_url, "https://dl.example/zorva");
  // A value of nothing but white space counts as no address, the same as an unset variable.
  EXPECT_EQ(blank.default_update_url, "");
  EXPECT_EQ(HubSettings::from_env().default_update_url, "");
  auto r = version_refusal_message(set.default_update_url, "blocked", "0.27.0", "");
  EXPECT_EQ(r.message,
            "version mismatch: zorva 0.27.0 has a known critical defect and is refused \u2014 update at "
            "https://dl.example/zorva");
  EXPECT_EQ(r.update_url, "https://dl.example/zorva");
}

TEST(HubFrames, Texts) {
  // The quote and the backslash in the code must be escaped, or a client could break out of the
  // string and the frame would not be valid JSON.
  EXPECT_EQ(error_frame("a\"b\\c", "server busy: connection limit reached"),
            "{\"type\":\"error\",\"code\":\"a\\\"b\\\\c\",\"payload\":{\"message\":\"server busy: connection limit reached\"}}");
  LimitsInfo l;
  l.plan = "free";
  // The free plan allows 524288000 bytes, which is 500 MiB.
  l.max_bytes = plan_max_bytes("free");
  l.server_caps = server_caps(true);
  EXPECT_EQ(limits_frame("", l),
            "{\"type\":\"limits\",\"code\":\"\",\"payload\":{\"maxBytes\":524288000,\"plan\":\"free\",\"serverCaps\":[\"tag\",\"chat\"]}}");
  EXPECT_EQ(plan_max_bytes("max"), 0u);
  auto blocked = version_refusal_message("https://u", "blocked", "2.0.0", "");
  // A blocked version has no minimum to name, so the frame leaves minApp out instead of sending it
  // empty. Likewise updateUrl is missing below when no address is configured.
  EXPECT_EQ(version_reject_frame("K", blocked.message, blocked.min_app, blocked.update_url),
            "{\"type\":\"error\",\"code\":\"K\",\"payload\":{\"code\":\"upgradeRequired\",\"message\":\"version mismatch: "
            "zorva 2.0.0 has a known critical defect and is refused \u2014 update at https://u\",\"updateUrl\":\"https://u\"}}");
  EXPECT_EQ(version_refusal_message("https://u", "unversioned", "", "").message,
            "version mismatch: (unversioned) predates the supported baseline \u2014 update at https://u");
  // Without an update address the refusal says so instead of ending in "update at ".
  auto no_url = version_refusal_message("", "belowFloor", "1.0.0", "2.0.0");
  EXPECT_EQ(no_url.message,
            "version mismatch: zorva 1.0.0 is below the supported minimum 2.0.0 \u2014 no update address is "
            "configured on this server");
  EXPECT_EQ(version_reject_frame("K", no_url.message, no_url.min_app, no_url.update_url),
            "{\"type\":\"error\",\"code\":\"K\",\"payload\":{\"code\":\"upgradeRequired\",\"message\":\"version "
            "mismatch: zorva 1.0.0 is below the supported minimum 2.0.0 \u2014 no update address is configured on "
            "this server\",\"minApp\":\"2.0.0\"}}");

  // The username is the time at which the credential expires, the given now plus the lifetime:
  // 1700000000 + 600 = 1700000600. A lifetime that cannot be used ("-5", "10s" or empty) becomes
  // 3600 seconds, while "0" is taken as it stands. Without a key or without any address there is
  // no frame.
  struct TurnCase {
    TurnEnv env;
    std::optional<std::string> username;  // nothing: no frame
  } cases[] = {
      {{" turn:a:1 , ,turn:b:2 ", "k", "+600"}, "1700000600"},
      {{"turn:a:1", "k", "-5"}, "1700003600"},
      {{"turn:a:1", "k", "10s"}, "1700003600"},
      {{"turn:a:1", "k", ""}, "1700003600"},
      {{"turn:a:1", "k", "0"}, "1700000000"},
      {{"turn:a:1", "  ", "0"}, std::nullopt},
      {{"turn:a:1", std::nullopt, "0"}, std::nullopt},
      {{" , ", "k", "0"}, std::nullopt},
      {{std::nullopt, "k", "0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = turn_frame(c.env, "K", 1700000000);
    ASSERT_EQ(f.has_value(), c.username.has_value()) << c.env.urls.value_or("-");
    if (!f) continue;
    auto j = json::parse(*f);
    EXPECT_EQ((*j)["payload"]["username"], *c.username);
    EXPECT_EQ((*j)["payload"]["credential"].get<std::string>().size(), 28u);
  }
  // The first case is also compared as a whole. The spaces and the blank entry in the address list
  // are gone, and the members of the payload come in alphabetical order.
  EXPECT_EQ(*turn_frame(cases[0].env, "K", 1700000000),
            "{\"type\":\"turn\",\"code\":\"K\",\"payload\":{\"credential\":\"" +
                core::turn_rest_credential("k", 600, 1700000000).password +
                "\",\"urls\":[\"turn:a:1\",\"turn:b:2\"],\"username\":\"1700000600\"}}");
}

TEST(HubUtil, TablesHashUnderAProcessKey) {
  // Not the key anyone outside could know: the all-zero one.
  unsigned char zero[crypto_shorthash_KEYBYTES] = {}, out[crypto_shorthash_BYTES];
  crypto_shorthash(out, reinterpret_cast<const unsigned char*>("ROOMCODE"), 8, zero);
  std::uint64_t unkeyed = 0;
  // Joins the eight hash bytes into one number with the first byte lowest, so that it can be
  // compared with the result of keyed_hash.
  for (int i = 7; i >= 0; --i) unkeyed = (unkeyed << 8) | out[i];
  EXPECT_NE(keyed_hash("ROOMCODE", 8), unkeyed);
  EXPECT_EQ(keyed_hash("ROOMCODE", 8), keyed_hash("ROOMCODE", 8));
  KeyedHash h;
  // A string and a view of the same text must hash alike, or a table keyed by strings could not be
  // searched with a view.
  EXPECT_EQ(h(std::string("ROOMCODE")), h(std::string_view("ROOMCODE")));
  EXPECT_EQ(h(*IpAddr::parse("2001:db8::1")), h(*IpAddr::parse("2001:db8::1")));
  EXPECT_NE(h(*IpAddr::parse("2001:db8::1")), h(*IpAddr::parse("2001:db8::2")));
}

TEST(HubUtil, AddressesTokensAndPlans) {
  // The text names a network and not the host: IPv4 is cut to /24 and IPv6 to /48.
  EXPECT_EQ(peer_ip_text(*IpAddr::parse("203.0.113.200")), "203.0.113.0/24");
  EXPECT_EQ(peer_ip_text(*IpAddr::parse("2001:db8:abcd:12::1")), "2001:db8:abcd::/48");
  EXPECT_EQ(log_user_hash("x").size(), 8u);
  EXPECT_EQ(log_user_hash("x"), log_user_hash("x"));

  HeaderMap h;
  h.add("x-forwarded-for", "198.51.100.1, 203.0.113.5 ");
  h.add("x-real-ip", "192.0.2.99");
  const IpAddr proxy = *IpAddr::parse("::ffff:10.0.0.1");
  std::vector<ProxyNet> nets = {{*IpAddr::parse("10.0.0.0"), 8}};
  // The header is ignored when neither the general switch nor the list of proxies covers the peer.
  // The peer's own address is then used, with the mapped form written as plain IPv4.
  EXPECT_EQ(resolve_client_ip(proxy, h, false, {}).to_string(), "10.0.0.1");
  EXPECT_EQ(resolve_client_ip(proxy, h, true, {}).to_string(), "203.0.113.5");
  EXPECT_EQ(resolve_client_ip(proxy, h, false, nets).to_string(), "203.0.113.5");
  EXPECT_EQ(resolve_client_ip(*IpAddr::parse("192.0.2.1"), h, false, nets).to_string(), "192.0.2.1");
  HeaderMap bad;
  bad.add("x-forwarded-for", "nonsense");
  bad.add("x-real-ip", " 192.0.2.99 ");
  // A forwarded list that is not an address is passed over, and x-real-ip is used after its spaces
  // are trimmed.
  EXPECT_EQ(resolve_client_ip(proxy, bad, true, {}).to_string(), "192.0.2.99");

  struct Case {
    const char* header;
    std::optional<std::string> token;
  } cases[] = {{"Bearer abc", "abc"}, {"bearer  abc ", "abc"}, {"Bearer ", std::nullopt},
               {"Basic abc", std::nullopt}, {"BEARER abc", std::nullopt}, {"Bearer a\x01", std::nullopt}};
  for (const auto& c : cases) {
    HeaderMap m;
    m.add("authorization", c.header);
    EXPECT_EQ(bearer_token(m), c.token) << c.header;
  }
  EXPECT_EQ(parse_plan(" Premium "), "premium");
  // An unknown plan falls back to "free", so a misspelt name never gives more than the lowest
  // plan.
  EXPECT_EQ(parse_plan("gold"), "free");
  EXPECT_EQ(parse_plan(""), "free");
}

TEST_F(HubCore, VersionPolicy) {
  VersionPolicy p;
  p.min_app = PerPlatform{"2.0.0", {}};
  // The grace period is over, so a version below the minimum is refused. The same version is let
  // in further down, where the date lies in the future.
  p.grace_until = PerPlatform{"2000-01-01", {}};
  p.blocked_apps = {"2.1.0"};
  p.reject_unversioned = true;
  app->version_policy = p;
  const auto info = [](const std::string& v) {
    return "{\"code\":\"V\",\"role\":\"sender\",\"appVersion\":\"" + v + "\",\"platform\":\"linux\"}";
  };
  Peer low = connect();
  EXPECT_EQ(text(low, join("V", "sender", info("1.9.9"))), Step::End);
  EXPECT_EQ(low.drain(), one("{\"type\":\"error\",\"code\":\"V\",\"payload\":{\"code\":\"upgradeRequired\",\"message\":"
                             "\"version mismatch: zorva 1.9.9 is below the supported minimum 2.0.0 \u2014 update at "
                             "https://up.example/dl\",\"minApp\":\"2.0.0\",\"updateUrl\":\"https://up.example/dl\"}}"));
  // The refused connection keeps its record, which now holds the reason.
  EXPECT_EQ(hub->live.snapshot()[0].rejected, "belowFloor");
  Peer blocked = connect(), unversioned = connect();
  EXPECT_EQ(text(blocked, join("V", "sender", info("2.1.0"))), Step::End);
  EXPECT_EQ(text(unversioned, join("V", "sender")), Step::End);
  EXPECT_EQ(app->version_rejects, (std::map<std::string, std::uint64_t>{{"belowFloor", 1}, {"blocked", 1}, {"unversioned", 1}}));

  // Before the grace deadline the client is only advised, in the limits frame.
  p.grace_until = PerPlatform{"2999-01-01", {}};
  app->version_policy = p;
  Peer advised = connect();
  EXPECT_EQ(text(advised, join("W", "sender", info("1.9.9"))), Step::Continue);
  EXPECT_EQ(advised.drain(), one("{\"type\":\"limits\",\"code\":\"W\",\"payload\":{\"hardAfter\":\"2999-01-01\",\"maxBytes\":0,"
                                 "\"minApp\":\"2.0.0\",\"plan\":\"\",\"updateUrl\":\"https://up.example/dl\"}}"));
}

TEST_F(HubCore, SignedInLimitsAndReauthentication) {
  auto validator = std::make_shared<FakeValidator>();
  app->auth.required = true;
  app->auth.validator = validator;
  Peer p = connect(ConnUser{"user-1", "alice", "free"});
  EXPECT_EQ(p.drain(), one("{\"type\":\"limits\",\"code\":\"\",\"payload\":{\"maxBytes\":524288000,\"plan\":\"free\"}}"));
  EXPECT_EQ(tick(p), Step::Continue);
  // More than a quarter of an hour passes. The tick that follows has the token checked again, and
  // the connection goes on because the validator still accepts it.
  clock.advance(901s);
  EXPECT_EQ(tick(p), Step::Continue);
  EXPECT_EQ(validator->calls, 1);
  // Twelve more hours bring the connection to its greatest age. The validator would accept the
  // token even now, so it is the age of the session that ends it.
  clock.advance(43200s);
  EXPECT_EQ(tick(p), Step::End);
  EXPECT_EQ(p.drain(), one("{\"type\":\"error\",\"code\":\"\",\"payload\":{\"message\":\"session expired \u2014 reconnect\"}}"));

  // Anonymous tag subscription.
  Peer anon = connect();
  text(anon, "{\"type\":\"tagSub\",\"code\":\"\"}");
  EXPECT_EQ(anon.drain(), one("{\"type\":\"error\",\"code\":\"\",\"payload\":{\"message\":\"tag requires sign-in\"}}"));
}

// A tag store with fixed answers. It records which offers and messages the hub marks as delivered,
// and in what order, so the tests can compare the marks with the frames that were queued.
class FakeTags : public TagStore {
 public:
  boost::asio::awaitable<Result<std::optional<TagRoomParties>>> accepted_room(std::string token) override {
    if (token == "t#room") co_return std::optional<TagRoomParties>(TagRoomParties{"alice", "bob"});
    co_return std::optional<TagRoomParties>();
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> pending_contact_requests(std::string) override {
    // This failure makes one of the queries behind a subscription fail while the others would
    // still succeed.
    if (fail_contacts) co_return fail("connection refused");
    co_return std::vector<std::string>{"carol"};
  }
  boost::asio::awaitable<Result<std::vector<TagOfferRow>>> open_offers(std::string, std::int64_t) override {
    co_return std::vector<TagOfferRow>{{"o1", "dave", std::nullopt, "[{\"n\":\"a.txt\",\"s\":3}]", -4, 99}};
  }
  boost::asio::awaitable<Status> mark_offers_delivered(std::string, std::vector<std::string> ids,
                                                       std::int64_t) override {
    offers_marked.insert(offers_marked.end(), ids.begin(), ids.end());
    co_return Status{};
  }
  boost::asio::awaitable<Result<std::vector<TagAcceptedRow>>> accepted_offers(std::string) override {
    co_return std::vector<TagAcceptedRow>{{"o2", "erin", std::string("t#room")}};
  }
  boost::asio::awaitable<Result<std::vector<TagMessageRow>>> undelivered_messages(std::string,
                                                                                 std::int64_t limit) override {
    std::vector<TagMessageRow> rows;
    // Rows come newest first and stop at the limit, so the hub has to reverse them to replay the
    // oldest first.
    for (int i = messages; i > 0 && static_cast<std::int64_t>(rows.size()) < limit; --i)
      rows.push_back({"m" + std::to_string(i), "frank", "hi " + std::to_string(i), i});
    co_return rows;
  }
  boost::asio::awaitable<Status> mark_messages_delivered(std::string, std::vector<std::string> ids,
                                                         std::int64_t) override {
    messages_marked.insert(messages_marked.end(), ids.begin(), ids.end());
    co_return Status{};
  }
  bool fail_contacts = false;
  int messages = 2;
  std::vector<std::string> offers_marked, messages_marked;
};

TEST_F(HubCore, TagRoomsReplayAndPushes) {
  auto tags = std::make_shared<FakeTags>();
  make(tags);
  Peer bob = connect(ConnUser{"bob", std::nullopt, "premium"});
  EXPECT_EQ(bob.drain(), one("{\"type\":\"limits\",\"code\":\"\",\"payload\":{\"maxBytes\":0,\"plan\":\"premium\",\"serverCaps\":[\"tag\",\"chat\"]}}"));
  text(bob, "{\"type\":\"tagSub\",\"code\":\"\"}");
  auto events = bob.drain();
  // One contact request, one open offer, one accepted offer and two messages, in this order.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "{\"type\":\"tagEvent\",\"code\":\"\",\"payload\":{\"from\":\"carol\",\"kind\":\"contactRequest\",\"replay\":true}}");
  EXPECT_NE(events[1].find("\"files\":[{\"n\":\"a.txt\",\"s\":3}]"), std::string::npos) << events[1];
  // The row holds -4 as its size, and a negative size must not be sent to the client.
  EXPECT_EQ(events[1].find("totalBytes"), std::string::npos);
  EXPECT_NE(events[2].find("\"room\":\"t#room\""), std::string::npos);
  EXPECT_NE(events[3].find("\"id\":\"m1\""), std::string::npos);  // oldest first
  EXPECT_NE(events[4].find("\"id\":\"m2\""), std::string::npos);
  EXPECT_EQ(tags->offers_marked, std::vector<std::string>{"o1"});
  EXPECT_EQ(tags->messages_marked, (std::vector<std::string>{"m1", "m2"}));

  // Only what fitted into the queue is marked delivered.
  tags->messages = 300;
  tags->offers_marked.clear();
  tags->messages_marked.clear();
  // This queue holds 100 frames. The limits frame and three events come first, which leaves 96
  // places for messages.
  auto [small_sender, small_ch] = OutSender::make(100, hub->settings.queue_bytes);
  ConnInfo info;
  info.ip = *IpAddr::parse("192.0.2.5");
  info.user = ConnUser{"bob", std::nullopt, "free"};
  HubConnection small(hub, app, info, small_sender);
  small.start();  // one limits frame
  rt.block_on(small.on_text("{\"type\":\"tagSub\",\"code\":\"\"}"));
  EXPECT_EQ(tags->messages_marked.size(), 100u - 1 - 3);
  // Of 300 messages the 200 newest are m101 to m300. Replay begins with the oldest of these, so
  // the marks run from m101 to m196, and the rest can be sent at the next subscription.
  EXPECT_EQ(tags->messages_marked.front(), "m101");  // the 200 newest, oldest first

  // A failing query queues and marks nothing.
  tags->fail_contacts = true;
  tags->messages_marked.clear();
  text(bob, "{\"type\":\"tagSub\",\"code\":\"\"}");
  // The offers and messages could have been read, but nothing of a partly failed replay may be
  // sent or marked.
  EXPECT_EQ(bob.drain(), kNone);
  EXPECT_TRUE(tags->messages_marked.empty());

  // Pushes reach the last eight registered connections of a user.
  std::vector<Peer> peers;
  for (int i = 0; i < 9; ++i) {
    peers.push_back(connect(ConnUser{"gina", std::nullopt, "free"}));
    // The contact query is still failing, so nothing is replayed. The subscription itself takes
    // effect all the same, as the push below shows.
    text(peers.back(), "{\"type\":\"tagSub\",\"code\":\"\"}");
  }
  for (auto& p : peers) p.drain();
  signal::TagEvent ev;
  ev.kind = "message";
  ev.body = "x";
  rt.block_on(push_to_user(*hub, "gina", ev));
  // The ninth subscription pushed out the first one, so the oldest connection no longer gets
  // events.
  EXPECT_EQ(peers[0].drain(), kNone);
  EXPECT_EQ(peers[8].drain(), one("{\"type\":\"tagEvent\",\"code\":\"\",\"payload\":{\"body\":\"x\",\"kind\":\"message\"}}"));
  EXPECT_TRUE(rt.block_on(is_user_online(*hub, "gina")));
  // A signed-in connection is online whether it takes tag events or not:
  // the first one no longer does, and still counts.
  for (int i = 1; i < 9; ++i) peers[i].ch->close();
  EXPECT_TRUE(rt.block_on(is_user_online(*hub, "gina")));
  peers[0].ch->close();
  EXPECT_FALSE(rt.block_on(is_user_online(*hub, "gina")));
  // One that never subscribed (a transfer in a room) is online until it
  // ends; an anonymous one makes nobody online.
  {
    Peer mover = connect(ConnUser{"gina", std::nullopt, "free"});
    Peer anonymous = connect();
    EXPECT_TRUE(rt.block_on(is_user_online(*hub, "gina")));
    mover.conn->finish();
    EXPECT_FALSE(rt.block_on(is_user_online(*hub, "gina")));
  }

  // Tag rooms: only the parties of the accepted offer, in their roles.
  Peer anon = connect(), alice = connect(ConnUser{"alice", std::nullopt, "free"}),
       bob2 = connect(ConnUser{"bob", std::nullopt, "free"}), bob3 = connect(ConnUser{"bob", std::nullopt, "free"});
  alice.drain(), bob2.drain(), bob3.drain();
  const std::string refused = "{\"type\":\"error\",\"code\":\"t#room\",\"payload\":{\"message\":\"tag room not authorized\"}}";
  EXPECT_EQ(text(anon, join("t#room", "receiver")), Step::End);
  EXPECT_EQ(anon.drain(), one(refused));
  // Bob is a party to the offer, but as its receiver. Joining as sender is refused like a
  // stranger's join, with the same text.
  EXPECT_EQ(text(bob3, join("t#room", "sender")), Step::End);
  EXPECT_EQ(bob3.drain(), one(refused));
  EXPECT_EQ(text(alice, join("t#room", "sender")), Step::Continue);
  EXPECT_EQ(text(bob2, join("t#room", "receiver")), Step::Continue);
  // The sender joined first, so the receiver's join pairs the room, and a tag room then works like
  // any other.
  EXPECT_EQ(bob2.drain(), one("{\"type\":\"peerJoined\",\"code\":\"t#room\",\"payload\":{\"relay\":false}}"));
}

}  // namespace
}  // namespace zorva::server
