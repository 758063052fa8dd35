// The signalling pump and the relay link over a hand-fed session.
#include <gtest/gtest.h>

#include "test_runtime.hpp"

#include "connect/signal_pump.hpp"

#include <zorva/nat/ice_connect.hpp>
#include <zorva/nat/relay_link.hpp>

using namespace zorva::nat;
using namespace std::chrono_literals;
namespace rt = zorva::rt;
namespace sig = zorva::signal;
using Bytes = std::vector<std::uint8_t>;

using zorva::nat::test_support::TestRuntime;

namespace {

// The test's ends of a signalling session without a network. Events pushed to `in` are what the
// client receives, and messages it sends can be read from `out`. The queues are shared, so they
// stay usable after the client has been moved into a pump.
struct Session {
  std::shared_ptr<sig::OutQueue> out = std::make_shared<sig::OutQueue>();
  std::shared_ptr<sig::EventQueue> in = std::make_shared<sig::EventQueue>();
  sig::SignalClient client() {
    sig::SignalClient::Parts p;
    p.code = "ROOM";
    p.role = sig::SignalRole::Sender;
    p.outbound = out;
    p.backlog = std::make_shared<sig::RelayBacklog>(0);
    p.inbound = in;
    p.turn = std::make_shared<sig::SharedSlot<sig::TurnConfig>>();
    p.limits = std::make_shared<sig::SharedSlot<sig::Limits>>();
    return sig::SignalClient(std::move(p));
  }
};

}  // namespace

TEST(SignalPump, RoutesFirstCopiesAndEndsOnByeAfterRelayData) {
  TestRuntime rt;
  Session s;
  detail::PumpSlots slots;
  StopSignal stop;
  slots.stop = stop.receiver();
  // Made by the test because it reads the channel after the pump has ended; `desc`, `commit`,
  // `relay` and `throttled` come with the slots.
  slots.candidates = std::make_shared<rt::Channel<std::string>>();
  slots.print_notice = true;
  sig::Offer first, second;
  first.fingerprint = "first";
  second.fingerprint = "second";
  // The whole script is queued before the pump starts, so its order alone decides the outcome.
  s.in->try_send(sig::ev::PeerInfo{first});
  s.in->try_send(sig::ev::PeerInfo{second});
  s.in->try_send(sig::ev::SasCommit{{1}, std::nullopt});
  s.in->try_send(sig::ev::SasCommit{{2}, std::nullopt});
  s.in->try_send(sig::ev::Candidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host"});
  s.in->try_send(sig::ev::Bye{});  // before relay data: ignored
  s.in->try_send(sig::ev::RelayData{{7, 7}});
  s.in->try_send(sig::ev::Error{"relay rate limit exceeded"});
  s.in->try_send(sig::ev::Error{"relay rate limit exceeded"});
  s.in->try_send(sig::ev::RelayData{{8}});
  s.in->try_send(sig::ev::Bye{});  // after relay data: the end
  s.in->try_send(sig::ev::RelayData{{9}});
  testing::internal::CaptureStderr();
  // Returns because the second bye ends the pump. The queue is never closed here, so a pump that
  // missed that bye would hang the test.
  rt.block_on(detail::signal_pump(std::make_shared<sig::SignalClient>(s.client()), slots));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slots.desc->peek()->fingerprint, "first");
  // The second commitment, starting with 2, must not replace the first. A key commitment that
  // could be swapped later would bind nothing.
  EXPECT_EQ((*slots.commit->peek())[0], 1);
  EXPECT_EQ(slots.candidates->try_recv().value_or(""), "candidate:1 1 udp 1 127.0.0.1 9 typ host");
  // The channel is closed when the pump ends, so a reader of candidates stops waiting.
  EXPECT_TRUE(slots.candidates->closed());
  EXPECT_TRUE(slots.throttled->load());
  // Two throttle errors were queued, but the exact comparison allows the notice once.
  EXPECT_EQ(err,
            "[relay] throttled by the signaling relay's byte cap (the public relay defaults to 1 MiB/s) "
            "\xE2\x80\x94 progress will be slow. For full-speed relayed transfers, run your own signaling "
            "server with a higher `--relay-bytes-per-sec` (0 = unlimited).\n");
  // The queue holds what came before the bye, then ends.
  RelayLink link(sig::SignalSender{"ROOM", sig::SignalRole::Sender, s.out}, slots.relay,
                 std::make_unique<StopSignal>());
  rt.block_on([&]() -> rt::Awaitable<void> {
    // One byte of room: the message `{7, 7}` returns 1 and its second byte is dropped, so the next
    // read gives `{8}` and not the leftover 7. `{9}` came after the bye and was never queued, so
    // the third read fails.
    std::uint8_t buf[1];
    auto a = co_await link.recv(buf);  // cut to the buffer
    auto b = co_await link.recv(buf);
    auto c = co_await link.recv(buf);
    EXPECT_EQ(a.value_or(0), 1u);
    EXPECT_EQ(b.value_or(0), 1u);
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().text, "relay closed");
    }
  }());
}

TEST(SignalPump, EndsOnByeAfterRelayDataThatTheSessionRoutedPastIt) {
  // Once a relay link exists, the session's reader hands the peer's
  // datagrams to the link's queue itself: the pump sees only the hub's bye
  // when the peer leaves. It must still end (closing the link, so that the
  // connection over it ends too) rather than leave this side waiting for a
  // peer that has gone.
  TestRuntime rt;
  Session s;
  detail::PumpSlots slots;
  StopSignal stop;
  slots.stop = stop.receiver();
  s.in->try_send(sig::ev::Bye{});  // before any relay data: ignored
  // Queued behind the bye to act as a marker: once the commitment shows up in its slot, the pump
  // must already have passed that first bye.
  s.in->try_send(sig::ev::SasCommit{{1}, std::nullopt});
  rt.block_on([&]() -> rt::Awaitable<void> {
    auto session = std::make_shared<sig::SignalClient>(s.client());
    rt::Task pump = rt::spawn(co_await boost::asio::this_coro::executor, detail::signal_pump(session, slots));
    (void)co_await slots.commit->wait_for(std::chrono::seconds(5));
    // The wait above has to come before the push below. If relay data were already there when the
    // pump read the first bye, it would end too early and the test would prove nothing.
    const Bytes d{5, 6};
    EXPECT_TRUE(slots.relay->push_copy(d));  // as the routed reader does
    s.in->try_send(sig::ev::Bye{});          // the peer left: the end
    s.in->try_send(sig::ev::PeerInfo{});     // not read any more
    // A guard against hanging: even a pump that overlooked the bye stops when its input closes. It
    // would have stored the `PeerInfo` by then, which the check on `desc` at the end detects.
    s.in->close();                           // (the pump ends here at the latest)
    std::uint8_t buf[4];
    RelayLink link(sig::SignalSender{"ROOM", sig::SignalRole::Sender, s.out}, slots.relay,
                   std::make_unique<StopSignal>());
    // The datagram pushed before the bye is still delivered, and the failure comes after it.
    auto a = co_await link.recv(buf);  // what came before the bye, then the end
    auto b = co_await link.recv(buf);
    EXPECT_EQ(a.value_or(0), 2u);
    EXPECT_FALSE(b.has_value());
    // The pump must be finished before `desc` is examined, or a late write could be missed.
    co_await pump.join();
  }());
  EXPECT_FALSE(slots.desc->peek().has_value());
}

TEST(SignalPump, OtherHubErrorsAndTheStopSignalEndIt) {
  TestRuntime rt;
  {
    Session s;
    detail::PumpSlots slots;
    StopSignal stop;
    slots.stop = stop.receiver();
    // In contrast to the rate limit error, which the pump notes and survives, this one ends it.
    // The queue stays open, so the return of `block_on` is itself the proof.
    s.in->try_send(sig::ev::Error{"peer left"});
    rt.block_on(detail::signal_pump(std::make_shared<sig::SignalClient>(s.client()), slots));
    EXPECT_FALSE(slots.desc->peek().has_value());
  }
  {
    Session s;
    detail::PumpSlots slots;
    // Held by pointer so that it can be destroyed before the pump starts while `slots` keeps the
    // receiving end.
    auto stop = std::make_unique<StopSignal>();
    slots.stop = stop->receiver();
    stop.reset();  // dropping the holder stops the pump
    // No event is queued and the input stays open, so the stop signal is the one thing that can
    // make this return.
    rt.block_on(detail::signal_pump(std::make_shared<sig::SignalClient>(s.client()), slots));
    SUCCEED();
  }
}

TEST(RelayLink, SendsBinaryMessagesAndFailsOnceSignallingEnded) {
  TestRuntime rt;
  auto out = std::make_shared<sig::OutQueue>();
  RelayLink link(sig::SignalSender{"ROOM", sig::SignalRole::Sender, out}, std::make_shared<RelayQueue>(),
                 std::make_unique<StopSignal>());
  rt.block_on([&]() -> rt::Awaitable<void> {
    const Bytes d{1, 2, 3};
    const Bytes empty;
    auto a = co_await link.send(d);
    // An empty datagram is a valid message and must go out as an empty binary one, not be
    // swallowed.
    auto b = co_await link.send(empty);
    EXPECT_EQ(a.value_or(0), 3u);
    EXPECT_TRUE(b.has_value());
    out->close();
    // The link learns of the closed session from the outbound queue and passes its error text on
    // unchanged.
    auto c = co_await link.send(d);
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().text, "signal: connection closed");
    }
  }());
  // Messages queued before the close can still be taken out afterwards, which is what lets them be
  // checked here.
  auto m1 = out->try_recv();
  auto m2 = out->try_recv();
  ASSERT_TRUE(m1 && m2);
  EXPECT_TRUE(m1->binary);
  EXPECT_EQ(m1->data, std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, "");
}

TEST(RelayQueue, IsCappedInBytes) {
  // The cap counts bytes and the limit itself is allowed: 600 fits, 600 + 600 = 1200 is refused,
  // and 600 + 400 = 1000 fits exactly. The refused push must leave the count alone, or the last
  // one would fail. Round brackets matter: `Bytes(600)` is 600 bytes long.
  RelayQueue q(1000);
  EXPECT_TRUE(q.push(Bytes(600)));
  EXPECT_FALSE(q.push(Bytes(600)));
  EXPECT_TRUE(q.push(Bytes(400)));
}

TEST(ConnectHelpers, MillisecondSettingsKeysAndCounts) {
  // Surrounding spaces and a plus sign are accepted; fractions, negative numbers and empty text
  // are not. The last value is 2^64, one more than 64 bits can hold, and must be refused rather
  // than wrap to 0.
  struct Case {
    const char* text;
    std::optional<std::uint64_t> ms;
  } cases[] = {{"2500", 2500}, {" +2500 ", 2500}, {"0", 0}, {"2.5", std::nullopt},
               {"-1", std::nullopt}, {"", std::nullopt}, {"18446744073709551616", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_env_ms(c.text), c.ms) << c.text;
  EXPECT_EQ(parse_env_ms(nullptr), std::nullopt);

  std::array<std::uint8_t, 32> key{};
  for (int i = 0; i < 32; ++i) key[i] = std::uint8_t(i * 7);
  sig::Offer o;
  set_b64_field(o, key);
  // Base64 turns each started group of 3 bytes into 4 characters: 32 bytes make 11 groups, so 44
  // characters with one padding sign.
  EXPECT_EQ(o.epk.size(), 44u);
  EXPECT_EQ(decode_key32(o.epk), key);
  // Without the final padding character the text is no longer complete base64 and is refused. A
  // 31-byte key also encodes to 44 characters, so the decoded size has to be checked and not just
  // the text length.
  EXPECT_EQ(decode_key32(o.epk.substr(0, 43)), std::nullopt);
  EXPECT_EQ(decode_key32(""), std::nullopt);
  EXPECT_EQ(decode_key32("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="), std::nullopt);  // 31 bytes

  CandidateCounts c;
  c.host = 2;
  c.srflx = 1;
  // The four kinds are printed even when zero, while `filtered` appears once it is above zero.
  EXPECT_EQ(c.to_text(), "host=2 srflx=1 relay=0 prflx=0");
  c.filtered = 3;
  EXPECT_EQ(c.to_text(), "host=2 srflx=1 relay=0 prflx=0 filtered=3");
}

TEST(RelayLanes, WhichConnectionAMessageIsFor) {
  // `tagged` says whether messages carry a leading connection number and `lanes` how many
  // connections the link has. No `lane` means the message belongs to none of them and is to be
  // dropped.
  struct Case {
    Bytes message;
    bool tagged;
    std::size_t lanes;
    std::optional<std::size_t> lane;
  } cases[] = {
      // Toward a side without lanes every message is the one connection's,
      // whatever its first byte (QUIC packets with a greased fixed bit too).
      {{0xC3, 1, 2}, false, 1, 0},
      {{0x01, 9}, false, 1, 0},
      {{}, false, 1, 0},
      // Tagged: the leading byte names the connection.
      {{0x00, 0xC3}, true, 3, 0},
      {{0x01, 0x41}, true, 3, 1},
      {{0x02, 0x01}, true, 3, 2},
      {{0x00, 0xC3}, true, 1, 0},
      // A number beyond the link's connections, a bare number or nothing.
      {{0x03, 0x41}, true, 3, std::nullopt},
      {{0xC3, 0x41}, true, 4, std::nullopt},
      {{0x01}, true, 3, std::nullopt},
      {{}, true, 3, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay_lane_of(c.message, c.tagged, c.lanes), c.lane)
        << (c.message.empty() ? -1 : c.message[0]) << " tagged " << c.tagged << " of " << c.lanes;
}

TEST(RelayLanes, ConnectionsOfEachSide) {
  // A peer that does not take lanes gets one connection whatever is wanted. A dialer gets what it
  // wants, held between 1 and `kMostRelayLanes`, so 0 becomes 1 and 9 becomes the maximum. A
  // listener prepares for the maximum even when it wants 1, because the number in use is the
  // dialer's choice.
  struct Case {
    bool peer_takes, listener;
    std::size_t wanted, lanes;
  } cases[] = {
      {false, false, 3, 1}, {false, true, 3, 1},  {true, false, 3, 3}, {true, false, 1, 1},
      {true, false, 0, 1},  {true, false, 9, kMostRelayLanes},         {true, true, 1, kMostRelayLanes},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relay_link_lanes(c.peer_takes, c.listener, c.wanted), c.lanes)
        << c.peer_takes << " " << c.listener << " " << c.wanted;
}

namespace {

// Like `Session`, but with a route through which incoming binary messages bypass the event queue.
// It lets a test act as the connection's reader.
struct RoutedSession {
  std::shared_ptr<sig::OutQueue> out = std::make_shared<sig::OutQueue>();
  // `arrive` calls the sink stored here without testing it, so a link has to be attached first;
  // the tests build the link and take its sockets before they use it.
  std::shared_ptr<sig::RelayRoute> route = std::make_shared<sig::RelayRoute>();
  std::shared_ptr<sig::SignalClient> client() {
    sig::SignalClient::Parts p;
    p.code = "ROOM";
    p.role = sig::SignalRole::Sender;
    p.outbound = out;
    p.backlog = std::make_shared<sig::RelayBacklog>(0);
    p.inbound = std::make_shared<sig::EventQueue>();
    p.turn = std::make_shared<sig::SharedSlot<sig::TurnConfig>>();
    p.limits = std::make_shared<sig::SharedSlot<sig::Limits>>();
    p.relay_route = route;
    return std::make_shared<sig::SignalClient>(std::move(p));
  }
  // A binary message of the peer, as the connection's reader hands it over.
  void arrive(const Bytes& m) { (*route->sink.load())(m); }
  // Takes the next outgoing message. The text `(none)` stands for an empty queue or a message that
  // is not binary, so that neither is mistaken for an empty datagram.
  std::string sent() {
    auto m = out->try_recv();
    return m && m->binary ? m->data : std::string("(none)");
  }
};

// One datagram from `s`, or nothing when none arrives.
std::optional<Bytes> one_datagram(TestRuntime& rt, zorva::transport::DatagramSocket& s) {
  std::optional<Bytes> got;
  rt.block_on([&]() -> rt::Awaitable<void> {
    // Up to four datagrams may be taken in one call but just the first is returned. A test that
    // expects several on one socket would lose the others.
    zorva::transport::RecvDatagram d[4];
    auto n = co_await s.receive(d);
    if (n && *n >= 1) got = Bytes(d[0].data, d[0].data + d[0].len);
  }());
  return got;
}

}  // namespace

TEST(RelayLanes, TaggedLinkLeadsEachMessageWithItsConnection) {
  TestRuntime rt;
  RoutedSession s;
  auto rx = std::make_shared<RelayQueue>();
  // `true, 3` asks for a tagged link with three connections.
  RelayLink link(sig::SignalSender{"ROOM", sig::SignalRole::Sender, s.out}, rx, std::make_unique<StopSignal>(),
                 s.client(), true, 3);
  EXPECT_EQ(link.lanes(), 3u);
  const auto peer = dummy_peer_addr();
  // Connection 0 has its own accessor, and `lane_sockets` hands out the rest: `lanes[0]` is
  // connection 1 and `lanes[1]` is connection 2.
  auto first = link.direct_socket(peer);
  auto lanes = link.lane_sockets(peer);
  ASSERT_EQ(lanes.size(), 2u);
  EXPECT_TRUE(link.lane_sockets(peer).empty());  // handed out once
  const Bytes d{0x41, 7, 8};
  EXPECT_EQ(first->try_send(peer, d, 0), zorva::transport::SendStatus::Ok);
  EXPECT_EQ(lanes[1]->try_send(peer, d, 0), zorva::transport::SendStatus::Ok);
  // The length is given explicitly because the string starts with a zero byte; without it the text
  // would end there and be empty. The number goes in front, so 3 bytes of data become 4 on the
  // wire.
  EXPECT_EQ(s.sent(), std::string("\x00\x41\x07\x08", 4));
  EXPECT_EQ(s.sent(), std::string("\x02\x41\x07\x08", 4));
  // The peer's messages reach the socket of their connection without the
  // number; one for a connection the link does not carry is dropped.
  s.arrive({0x03, 0x41, 1});
  // Numbers 1 and 0 arrive in the opposite order to the sockets' own, so delivery by arrival order
  // would be noticed.
  s.arrive({0x01, 0x41, 2});
  s.arrive({0x00, 0xC3, 3});
  EXPECT_EQ(one_datagram(rt, *lanes[0]), (Bytes{0x41, 2}));
  EXPECT_EQ(one_datagram(rt, *first), (Bytes{0xC3, 3}));
  // Routed messages go straight to the sockets. Nothing may land in the plain relay queue,
  // including the dropped message for connection 3.
  EXPECT_EQ(rx->bytes.load(), 0u);
}

TEST(RelayLanes, ListenerTakesLanesOneByOneAndAnUntaggedLinkHasNone) {
  TestRuntime rt;
  {
    RoutedSession s;
    RelayLink link(sig::SignalSender{"ROOM", sig::SignalRole::Receiver, s.out}, std::make_shared<RelayQueue>(),
                   std::make_unique<StopSignal>(), s.client(), true, kMostRelayLanes);
    // The deadline passed to each call is the present moment, so the loop takes what is ready and
    // ends at the first empty answer. Connection 0 belongs to `direct_socket` and is not handed
    // out here, hence one less than the maximum.
    std::size_t got = 0;
    rt.block_on([&]() -> rt::Awaitable<void> {
      while (co_await link.next_lane_socket(dummy_peer_addr(), rt::SteadyClock::now())) ++got;
    }());
    EXPECT_EQ(got, kMostRelayLanes - 1);
  }
  {
    // Toward a peer without lanes: plain datagrams both ways, no lanes.
    RoutedSession s;
    auto rx = std::make_shared<RelayQueue>();
    RelayLink link(sig::SignalSender{"ROOM", sig::SignalRole::Sender, s.out}, rx, std::make_unique<StopSignal>(),
                   s.client(), false, 3);
    // Three connections are requested, but an untagged link has no way to tell them apart and
    // falls back to one.
    EXPECT_EQ(link.lanes(), 1u);
    EXPECT_TRUE(link.lane_sockets(dummy_peer_addr()).empty());
    auto first = link.direct_socket(dummy_peer_addr());
    // The first byte is chosen to look like a connection number. Untagged, it must pass as
    // ordinary data in both directions, neither stripped nor prefixed.
    const Bytes d{0x01, 0x41};
    EXPECT_EQ(first->try_send(dummy_peer_addr(), d, 0), zorva::transport::SendStatus::Ok);
    EXPECT_EQ(s.sent(), std::string("\x01\x41", 2));
    s.arrive({0x01, 0x41});
    EXPECT_EQ(one_datagram(rt, *first), (Bytes{0x01, 0x41}));
  }
}
