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
  slots.candidates = std::make_shared<rt::Channel<std::string>>();
  slots.print_notice = true;
  sig::Offer first, second;
  first.fingerprint = "first";
  second.fingerprint = "second";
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
  rt.block_on(detail::signal_pump(std::make_shared<sig::SignalClient>(s.client()), slots));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(slots.desc->peek()->fingerprint, "first");
  EXPECT_EQ((*slots.commit->peek())[0], 1);
  EXPECT_EQ(slots.candidates->try_recv().value_or(""), "candidate:1 1 udp 1 127.0.0.1 9 typ host");
  EXPECT_TRUE(slots.candidates->closed());
  EXPECT_TRUE(slots.throttled->load());
  EXPECT_EQ(err,
            "[relay] throttled by the signaling relay's byte cap (the public relay defaults to 1 MiB/s) "
            "\xE2\x80\x94 progress will be slow. For full-speed relayed transfers, run your own signaling "
            "server with a higher `--relay-bytes-per-sec` (0 = unlimited).\n");
  // The queue holds what came before the bye, then ends.
  RelayLink link(sig::SignalSender{"ROOM", sig::SignalRole::Sender, s.out}, slots.relay,
                 std::make_unique<StopSignal>());
  rt.block_on([&]() -> rt::Awaitable<void> {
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
  s.in->try_send(sig::ev::SasCommit{{1}, std::nullopt});
  rt.block_on([&]() -> rt::Awaitable<void> {
    auto session = std::make_shared<sig::SignalClient>(s.client());
    rt::Task pump = rt::spawn(co_await boost::asio::this_coro::executor, detail::signal_pump(session, slots));
    (void)co_await slots.commit->wait_for(std::chrono::seconds(5));
    const Bytes d{5, 6};
    EXPECT_TRUE(slots.relay->push_copy(d));  // as the routed reader does
    s.in->try_send(sig::ev::Bye{});          // the peer left: the end
    s.in->try_send(sig::ev::PeerInfo{});     // not read any more
    s.in->close();                           // (the pump ends here at the latest)
    std::uint8_t buf[4];
    RelayLink link(sig::SignalSender{"ROOM", sig::SignalRole::Sender, s.out}, slots.relay,
                   std::make_unique<StopSignal>());
    auto a = co_await link.recv(buf);  // what came before the bye, then the end
    auto b = co_await link.recv(buf);
    EXPECT_EQ(a.value_or(0), 2u);
    EXPECT_FALSE(b.has_value());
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
    s.in->try_send(sig::ev::Error{"peer left"});
    rt.block_on(detail::signal_pump(std::make_shared<sig::SignalClient>(s.client()), slots));
    EXPECT_FALSE(slots.desc->peek().has_value());
  }
  {
    Session s;
    detail::PumpSlots slots;
    auto stop = std::make_unique<StopSignal>();
    slots.stop = stop->receiver();
    stop.reset();  // dropping the holder stops the pump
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
    auto b = co_await link.send(empty);
    EXPECT_EQ(a.value_or(0), 3u);
    EXPECT_TRUE(b.has_value());
    out->close();
    auto c = co_await link.send(d);
    EXPECT_FALSE(c.has_value());
    if (!c) {
      EXPECT_EQ(c.error().text, "signal: connection closed");
    }
  }());
  auto m1 = out->try_recv();
  auto m2 = out->try_recv();
  ASSERT_TRUE(m1 && m2);
  EXPECT_TRUE(m1->binary);
  EXPECT_EQ(m1->data, std::string("\x01\x02\x03", 3));
  EXPECT_TRUE(m2->binary);
  EXPECT_EQ(m2->data, "");
}

TEST(RelayQueue, IsCappedInBytes) {
  RelayQueue q(1000);
  EXPECT_TRUE(q.push(Bytes(600)));
  EXPECT_FALSE(q.push(Bytes(600)));
  EXPECT_TRUE(q.push(Bytes(400)));
}

TEST(ConnectHelpers, MillisecondSettingsKeysAndCounts) {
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
  EXPECT_EQ(o.epk.size(), 44u);
  EXPECT_EQ(decode_key32(o.epk), key);
  EXPECT_EQ(decode_key32(o.epk.substr(0, 43)), std::nullopt);
  EXPECT_EQ(decode_key32(""), std::nullopt);
  EXPECT_EQ(decode_key32("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="), std::nullopt);  // 31 bytes

  CandidateCounts c;
  c.host = 2;
  c.srflx = 1;
  EXPECT_EQ(c.to_text(), "host=2 srflx=1 relay=0 prflx=0");
  c.filtered = 3;
  EXPECT_EQ(c.to_text(), "host=2 srflx=1 relay=0 prflx=0 filtered=3");
}
