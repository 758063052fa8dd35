// The socket adapter over a scripted link, and the dialable-address rule.
#include <gtest/gtest.h>

#include "test_runtime.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/nat/packet_socket.hpp>

using namespace zorva::nat;
using namespace std::chrono_literals;
namespace rt = zorva::rt;
namespace zt = zorva::transport;
using Bytes = std::vector<std::uint8_t>;

using zorva::nat::test_support::TestRuntime;

namespace {

// Datagrams (or a failure: nullopt) fed by the test; sends recorded.
struct FakeLink final : DatagramLink {
  // What the socket will read from the link. An entry of `nullopt`, or the end of the channel,
  // makes `recv` fail, which is how a test ends the inbound side at an exact point.
  rt::Channel<std::optional<Bytes>> in;
  rt::Channel<Bytes> sent;
  std::atomic<bool> send_fails{false};
  rt::Awaitable<zorva::Result<std::size_t>> recv(std::span<std::uint8_t> buf) override {
    auto v = co_await in.recv();
    if (!v || !*v) co_return zorva::fail("link recv failed", kIoOther);
    // Copies no more than the caller's buffer holds and drops the rest, as a datagram read does:
    // 70,000 bytes into a 65,536-byte buffer return 65,536.
    const auto n = std::min(buf.size(), (*v)->size());
    std::copy_n((*v)->begin(), n, buf.begin());
    co_return n;
  }
  rt::Awaitable<zorva::Result<std::size_t>> send(std::span<const std::uint8_t> d) override {
    if (send_fails) co_return zorva::fail("link send failed", kIoOther);
    // The span only borrows the caller's bytes, so a copy is recorded. A failing send returns
    // before this and records nothing.
    sent.try_send(Bytes(d.begin(), d.end()));
    co_return d.size();
  }
};

// A destination for tests where the address does not matter; the fake link is never told where a
// datagram is headed.
const zt::SocketAddress kAny = *zt::SocketAddress::parse("192.0.2.1", 1);

rt::Awaitable<zorva::Result<Bytes>> receive_one(PacketSocket& s) {
  zt::RecvDatagram d[1];
  auto n = co_await s.receive(d);
  if (!n) co_return zorva::unexpected(n.error());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(d[0].from.to_string(), "198.18.0.1:9");
  co_return Bytes(d[0].data, d[0].data + d[0].len);
}

}  // namespace

TEST(PacketSocket, CarriesDatagramsBothWaysAndEndsInboundWithLinkClosed) {
  TestRuntime rt;
  auto link = std::make_shared<FakeLink>();
  auto sock = PacketSocket::create(rt.executor(), link);
  EXPECT_EQ(sock->debug_text(), "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)");
  rt.block_on([&]() -> rt::Awaitable<void> {
    // Any destination goes to the link; a segmented send is split.
    const Bytes out(250, 7);
    const auto far = *zt::SocketAddress::parse("203.0.113.5", 443);
    // 250 bytes with a segment size of 100 must reach the link as 100, 100 and 50.
    EXPECT_EQ(sock->try_send(far, out, 100),
              zt::SendStatus::Ok);
    const std::array<std::size_t, 3> wants{100, 100, 50};
    for (std::size_t want : wants) {
      auto got = co_await link->sent.recv_for(10s);
      EXPECT_TRUE(got.ok());
      if (got.ok()) EXPECT_EQ(got.value->size(), want);
    }
    // Empty datagrams are skipped; one longer than 64 KiB is cut.
    link->in.try_send(Bytes{});
    link->in.try_send(Bytes(70'000, 1));
    link->in.try_send(Bytes{1});
    link->in.try_send(Bytes{2});
    link->in.try_send(std::nullopt);  // the link fails after these
    // Receiving the long datagram first shows that the empty one ahead of it produced nothing.
    auto first = co_await receive_one(*sock);
    EXPECT_TRUE(first.has_value());
    if (first) EXPECT_EQ(first->size(), 65'536u);
    // From here on no more input is taken, yet datagrams 1 and 2 are still queued. They must be
    // delivered before the error appears, so the end of the link loses no data already read.
    co_await sock->closed();  // the inbound pump has ended
    EXPECT_TRUE(sock->closed_flag()->get());
    auto one = co_await receive_one(*sock);
    auto two = co_await receive_one(*sock);
    // With braces, `Bytes{1}` is one byte of value 1. A failed receive becomes an empty vector and
    // so cannot match.
    EXPECT_EQ(one.value_or(Bytes{}), Bytes{1});
    EXPECT_EQ(two.value_or(Bytes{}), Bytes{2});
    auto end = co_await receive_one(*sock);
    EXPECT_FALSE(end.has_value());
    if (!end) {
      EXPECT_EQ(end.error().text, "link closed");
      EXPECT_EQ(end.error().code, kIoBrokenPipe);
    }
    // The outbound side still works.
    EXPECT_EQ(sock->try_send(kAny, Bytes{9}, 0), zt::SendStatus::Ok);
    auto sent = co_await link->sent.recv_for(10s);
    EXPECT_TRUE(sent.ok());
  }());
}

TEST(PacketSocket, FailedSendEndsOnlyTheOutboundSide) {
  TestRuntime rt;
  auto link = std::make_shared<FakeLink>();
  auto sock = PacketSocket::create(rt.executor(), link);
  link->send_fails = true;
  rt.block_on([&]() -> rt::Awaitable<void> {
    // The first send reports `Ok` although the link will refuse it: `Ok` means the datagram was
    // accepted, and the failure shows up in later calls.
    EXPECT_EQ(sock->try_send(kAny, Bytes{1}, 0), zt::SendStatus::Ok);
    // Polls for up to 1000 * 5 ms = 5 s. Sleeping gives the runtime a chance to attempt the send
    // and notice the error.
    for (int i = 0; i < 1000 && sock->try_send(kAny, Bytes{1}, 0) == zt::SendStatus::Ok; ++i)
      co_await rt::sleep_for(5ms);
    EXPECT_EQ(sock->try_send(kAny, Bytes{1}, 0), zt::SendStatus::Failed);
    link->in.try_send(Bytes{5});
    auto five = co_await receive_one(*sock);
    EXPECT_EQ(five.value_or(Bytes{}), Bytes{5});
    // The flag follows the inbound side, which is still running after the outbound one has failed.
    EXPECT_FALSE(sock->closed_flag()->get());
  }());
}

TEST(PacketSocket, InboundQueueIsCappedInBytes) {
  TestRuntime rt;
  auto link = std::make_shared<FakeLink>();
  // The last argument is the cap of the inbound queue, here 1000 bytes: 400 + 400 = 800 fits, and
  // a third 400 would make 1200.
  auto sock = PacketSocket::create(rt.executor(), link, 1000);
  rt.block_on([&]() -> rt::Awaitable<void> {
    for (int i = 0; i < 3; ++i) link->in.try_send(Bytes(400, std::uint8_t(i)));
    link->in.try_send(std::nullopt);
    // Nothing may be received before the pump has ended. An earlier receive could free room, and
    // the third datagram would then fit.
    co_await sock->closed();
    // The third did not fit beside the first two and was dropped.
    auto a = co_await receive_one(*sock);
    auto b = co_await receive_one(*sock);
    auto c = co_await receive_one(*sock);
    // The fallback `Bytes{9}` turns a failed receive into a value that matches neither 0 nor 1,
    // and keeps `at(0)` from throwing.
    EXPECT_EQ(a.value_or(Bytes{9}).at(0), 0);
    EXPECT_EQ(b.value_or(Bytes{9}).at(0), 1);
    EXPECT_FALSE(c.has_value());
  }());
}

TEST(PacketSocket, ReleasingTheSocketReleasesTheLink) {
  TestRuntime rt;
  auto link = std::make_shared<FakeLink>();
  std::weak_ptr<FakeLink> weak = link;
  // Moving the pointer in leaves the test with just the weak one, so its expiry shows that the
  // socket side has let go of the link.
  auto sock = PacketSocket::create(rt.executor(), std::move(link));
  // Taken before the socket is released, since the flag has to be readable afterwards.
  auto flag = sock->closed_flag();
  sock.reset();
  rt.block_on([&]() -> rt::Awaitable<void> {
    // The release need not happen inside `reset`, so the loop gives the runtime up to 2000 * 1 ms
    // = 2 s to let go.
    for (int i = 0; i < 2000 && !weak.expired(); ++i) co_await rt::sleep_for(1ms);
  }());
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(flag->get());
}

TEST(DialableAddr, Table) {
  struct Case {
    const char* ip;
    bool dialable;
  } cases[] = {
      {"127.0.0.1", true},       {"::1", true},           {"10.0.0.1", true},
      {"240.0.0.1", true},       {"fc00::1", true},       {"0.0.0.0", false},
      {"255.255.255.255", false}, {"169.254.1.1", false},  {"224.0.0.1", false},
      {"239.255.255.255", false}, {"::", false},           {"ff02::1", false},
      {"fe80::1", false},        {"::ffff:169.254.1.1", false},
      {"64:ff9b::a9fe:101", false}, {"::ffff:192.0.2.1", true},
      {"64:ff9b::c000:201", true}, {"::169.254.1.1", false}, {"::192.0.2.1", true},
  };
  for (const auto& c : cases) {
    // The port is the same in each row, so the address alone decides the result.
    auto a = zt::SocketAddress::parse(c.ip, 9);
    ASSERT_TRUE(a.has_value()) << c.ip;
    EXPECT_EQ(is_dialable_addr(*a), c.dialable) << c.ip;
  }
}

TEST(PacketSocket, OneReceiveTakesEveryQueuedDatagram) {
  TestRuntime rt;
  auto link = std::make_shared<FakeLink>();
  auto sock = PacketSocket::create(rt.executor(), link);
  rt.block_on([&]() -> rt::Awaitable<void> {
    link->in.try_send(Bytes{1});
    link->in.try_send(Bytes{2, 2});
    link->in.try_send(Bytes{3, 3, 3});
    link->in.try_send(std::nullopt);
    co_await sock->closed();  // all three are queued by now
    // One slot more than there are datagrams: the call must return 3 and not wait for a fourth.
    zt::RecvDatagram d[4];
    auto n = co_await sock->receive(d);
    EXPECT_TRUE(n.has_value());
    if (!n) co_return;
    EXPECT_EQ(*n, 3u);
    for (std::size_t i = 0; i < 3 && i < *n; ++i) {
      // Datagram i was built as i + 1 bytes of value i + 1, so length and content together prove
      // the order and the boundaries.
      EXPECT_EQ(d[i].len, i + 1);
      EXPECT_EQ(d[i].data[0], i + 1);
    }
  }());
}
