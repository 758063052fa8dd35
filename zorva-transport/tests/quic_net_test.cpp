// QUIC endpoints on loopback: streams, datagrams, pinning, key export,
// stream limits and the single-connection PeerConn.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <optional>
#include <thread>
#include <type_traits>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <zorva/core/rt.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/transport/udp_socket.hpp>
#include <zorva/test/support.hpp>

#include "quic/quic_core.hpp"
#include "transport/signal.hpp"

namespace zt = zorva::transport;
namespace asio = boost::asio;
using zorva::Result;

namespace {

struct Ids {
  zt::TlsIdentity client, server;
  Ids() : client(*zt::self_signed_cert()), server(*zt::self_signed_cert()) {}
};

// A server endpoint on a dual-stack socket and a client endpoint.
struct Pair {
  std::shared_ptr<zt::QuicEndpoint> server, client;
  std::uint16_t port = 0;
};

Pair make_pair(zorva::rt::Runtime& rt, const Ids& ids, std::string client_expects = {},
               std::string server_expects = {}, std::uint64_t server_window = 0,
               std::shared_ptr<zt::LinkShares> shares = nullptr) {
  Pair p;
  auto fd = zt::bind_udp_dual_stack(0);
  EXPECT_TRUE(fd.has_value());
  auto scfg = zt::quic_server_config(ids.server, server_expects.empty() ? ids.client.fingerprint
                                                                        : server_expects);
  EXPECT_TRUE(scfg.has_value());
  if (server_window) {
    auto windowed = std::make_shared<zt::QuicServerConfig>(**scfg);
    windowed->transport.receive_window = server_window;  // the ceiling, where it starts too
    windowed->transport.link_shares = std::move(shares);
    *scfg = std::move(windowed);
  }
  auto se = zt::quic_endpoint_on(rt.context(), std::move(*fd), *scfg);
  EXPECT_TRUE(se.has_value());
  p.server = *se;
  p.port = p.server->local_address().port();
  auto ce = zt::quic_endpoint(rt.context(), std::nullopt);
  EXPECT_TRUE(ce.has_value());
  p.client = *ce;
  (void)client_expects;
  return p;
}

std::shared_ptr<const zt::QuicClientConfig> client_cfg(const Ids& ids, const std::string& fp = {}) {
  auto c = zt::quic_client_config(ids.client, fp.empty() ? ids.server.fingerprint : fp);
  EXPECT_TRUE(c.has_value());
  return *c;
}

// A client's connection to `to`; a failure to connect is reported here.
asio::awaitable<zorva::Result<std::shared_ptr<zt::QuicConnection>>> connected(
    zt::QuicEndpoint& client, const zt::SocketAddress& to, std::shared_ptr<const zt::QuicClientConfig> cfg) {
  auto c = co_await client.connect(to, std::move(cfg));
  if (!c) ADD_FAILURE() << "connect: " << c.error().text;
  co_return c;
}

zt::Bytes pattern(std::size_t n, std::uint8_t seed) {
  zt::Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed + (i >> 12));
  return b;
}

asio::awaitable<zt::Bytes> read_all(zt::PeerRecv& r) {
  zt::Bytes out;
  std::vector<std::uint8_t> buf(65536);
  for (;;) {
    auto n = co_await r.read(buf);
    if (!n) {
      ADD_FAILURE() << "read: " << n.error().text;
      co_return out;
    }
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

// Completion counter awaited by the test's main coroutine.
class Done {
 public:
  explicit Done(zorva::rt::Runtime& rt) : sig_(rt.context().get_executor()) {}
  void signal() {
    ++count_;
    sig_.notify();
  }
  // Waits until `n` signals have arrived in total.
  asio::awaitable<void> wait(int n = 1) {
    while (count_.load() < n) co_await sig_.wait();
  }
  // The same, giving up after `limit`.
  asio::awaitable<void> wait_at_most(std::chrono::seconds limit, int n = 1) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(limit);
    co_await (wait(n) || t.async_wait(asio::use_awaitable));
  }

 private:
  std::atomic<int> count_{0};
  zt::detail::Signal sig_;
};

// The server's half of a test of many streams: takes the first connection
// and `streams` unidirectional streams of it, reads them side by side with
// `read` (a coroutine giving a stream's bytes, given the stream, or the
// connection and the stream) and keeps each stream's bytes in `got` at its
// first byte. Gives the connection once every stream is read, or nothing
// when the connection or a stream never came.
template <class Read>
asio::awaitable<std::shared_ptr<zt::QuicConnection>> read_uni_streams(zt::QuicEndpoint& server, int streams,
                                                                      Read read, std::vector<zt::Bytes>& got,
                                                                      Done& done) {
  auto c = co_await server.accept();
  if (!c) co_return nullptr;
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < streams; ++i) {
    auto s = co_await (*c)->accept_uni();
    if (!s) co_return nullptr;
    auto one = [](Read read, std::shared_ptr<zt::QuicConnection> c, std::shared_ptr<zt::QuicRecvStream> r,
                  std::vector<zt::Bytes>* got, Done* done) -> asio::awaitable<void> {
      zt::Bytes all;
      if constexpr (std::is_invocable_v<Read&, zt::QuicConnection&, zt::QuicRecvStream&>)
        all = co_await read(*c, *r);
      else
        all = co_await read(*r);
      if (!all.empty() && all[0] < got->size()) (*got)[all[0]] = std::move(all);
      done->signal();
    };
    asio::co_spawn(ex, one(read, *c, std::shared_ptr<zt::QuicRecvStream>(std::move(*s)), &got, &done),
                   asio::detached);
  }
  co_await done.wait(streams);
  co_return *c;
}

// The client's half: each payload on a unidirectional stream of its own,
// side by side, its first byte set to its index (read_uni_streams keeps
// each stream's bytes there); `write(stream, payload, index)` writes it
// (true: the stream is finished after it).
template <class Write>
void write_uni_streams(const asio::any_io_executor& ex, const std::shared_ptr<zt::QuicConnection>& c,
                       std::vector<zt::Bytes>& payloads, Write write) {
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    payloads[i][0] = std::uint8_t(i);
    asio::co_spawn(ex, [](std::shared_ptr<zt::QuicConnection> c, const zt::Bytes* p, Write write,
                          std::size_t i) -> asio::awaitable<void> {
      auto s = co_await c->open_uni();
      if (!s) co_return;
      if (co_await write(**s, *p, i)) (void)co_await (*s)->finish();
    }(c, &payloads[i], write, i), asio::detached);
  }
}

void write_uni_streams(const asio::any_io_executor& ex, const std::shared_ptr<zt::QuicConnection>& c,
                       std::vector<zt::Bytes>& payloads) {
  write_uni_streams(ex, c, payloads,
                    [](zt::PeerSend& out, const zt::Bytes& p, std::size_t) -> asio::awaitable<bool> {
                      co_return static_cast<bool>(co_await zt::write_all(out, p));
                    });
}

template <class T>
T run(zorva::rt::Runtime& rt, asio::awaitable<T> a) {
  return rt.block_on(std::move(a));
}

}  // namespace

TEST(QuicConfig, EnvironmentParsingTables) {
  struct MtuCase {
    const char* v;
    std::uint16_t want;
  };
  for (auto c : {MtuCase{nullptr, 1452}, {"9000", 9000}, {"1000", 1200}, {"20000", 9188},
                 {"70000", 1452}, {"-1500", 1452}, {"abc", 1452}, {"+1500", 1500}, {"", 1452},
                 {"+", 1452}, {" 1500 ", 1500}, {"1200", 1200}, {"9188", 9188}})
    EXPECT_EQ(zt::mtu_ceiling_from(c.v), c.want) << (c.v ? c.v : "unset");

  struct GsoCase {
    const char* v;
    bool on;
  };
  for (auto c : {GsoCase{nullptr, true}, {"", true}, {"0", true}, {" 0 ", true}, {"1", false},
                 {"yes", false}, {"false", false}})
    EXPECT_EQ(zt::gso_from(c.v), c.on) << (c.v ? c.v : "unset");

  EXPECT_EQ(zt::congestion_from("BBR"), zt::CongestionControl::Cubic);
  EXPECT_EQ(zt::congestion_from(" bbr "), zt::CongestionControl::Bbr);
  EXPECT_EQ(zt::congestion_from("bbr3"), zt::CongestionControl::Bbr3);
  EXPECT_EQ(zt::congestion_from(nullptr), zt::CongestionControl::Cubic);

  EXPECT_EQ(zt::udp_sndbuf_from("0"), std::nullopt);
  EXPECT_EQ(zt::udp_sndbuf_from("4194304"), 4194304u);
  EXPECT_EQ(zt::udp_sndbuf_from("4M"), 16777216u);
  EXPECT_EQ(zt::udp_sndbuf_from(nullptr), 16777216u);
  EXPECT_EQ(zt::udp_sndbuf_from("+8"), 8u);

  setenv("ZORVA_CC", "bbr", 1);
  auto s = zt::congestion_from_env();
  EXPECT_EQ(s.congestion, zt::CongestionControl::Bbr);
  EXPECT_EQ(s.initial_window, 240000u);
  EXPECT_FALSE(s.mtu_discovery);
  setenv("ZORVA_CC", "bbr3", 1);
  EXPECT_EQ(zt::congestion_from_env().initial_window, 38400u);
  unsetenv("ZORVA_CC");
  EXPECT_EQ(zt::congestion_from_env().initial_window, 12000u);
  setenv("ZORVA_MTU_CEIL", "1350", 1);
  auto full = zt::quic_transport_config();
  EXPECT_TRUE(full.mtu_discovery);
  EXPECT_EQ(full.mtu_upper_bound, 1350);
  unsetenv("ZORVA_MTU_CEIL");
  EXPECT_EQ(full.max_bidi_streams, 36u);
  EXPECT_EQ(full.stream_receive_window, 16777216u);
}

// Large packets only where the route carries them whole; the kernel's
// route MTU for loopback is the loopback interface's.
TEST(QuicConfig, LargePacketsOnlyOnRoutesThatCarryThemWhole) {
  struct Case {
    std::size_t mtu;
    std::uint16_t want;
  };
  for (auto c : {Case{0, 0}, {1280, 0}, {1500, 0}, {9000, 0}, {zt::kLargePacket + 47u, 0},
                 {zt::kLargePacket + 48u, zt::kLargePacket}, {65'536, zt::kLargePacket}})
    EXPECT_EQ(zt::large_packet_for_route(c.mtu), c.want) << c.mtu;
  // Four packets fill one send-offload batch.
  EXPECT_LE(4u * zt::kLargePacket, zorva::transport::quic::kMaxBatchBytes);

  auto v4 = zt::route_mtu(*zt::SocketAddress::parse("127.0.0.1", 9));
  ASSERT_TRUE(v4.has_value());
  if (FILE* f = std::fopen("/sys/class/net/lo/mtu", "r")) {
    unsigned long lo = 0;
    // An IPv4 route tops out at the largest IPv4 packet.
    if (std::fscanf(f, "%lu", &lo) == 1) EXPECT_EQ(*v4, std::min<unsigned long>(lo, 65'535));
    std::fclose(f);
  }
  EXPECT_FALSE(zt::route_mtu(zt::SocketAddress{}).has_value());
}

// On a route of the local machine the dialer sends large packets in long
// bursts; elsewhere it keeps the usual settings.
TEST(QuicConfig, RouteFitChangesOnlyLargePacketRoutes) {
  struct Case {
    std::size_t mtu;
    std::uint16_t packet;
    std::chrono::microseconds burst;
  };
  const zt::QuicTransportSettings base;
  const auto none = std::chrono::microseconds{0};
  for (auto c : {Case{65'536, zt::kLargePacket, zt::kLargeRouteBurst}, Case{zt::kLargePacket + 47u, 0, none},
                 Case{9000, 0, none}, Case{1500, 0, none}, Case{0, 0, none}}) {
    auto s = base;
    zt::fit_route(s, c.mtu);
    EXPECT_EQ(s.fixed_packet_size, c.packet) << c.mtu;
    EXPECT_EQ(s.burst_interval, c.burst) << c.mtu;
    EXPECT_EQ(s.ack_eliciting_threshold, base.ack_eliciting_threshold) << c.mtu;
    EXPECT_EQ(s.congestion, base.congestion) << c.mtu;
  }
}

// The connections of one link share one memory budget: each gets its part,
// never less than the least share and never more than its own setting.
TEST(QuicConfig, ConnectionsOfALinkShareOneBudget) {
  constexpr std::uint64_t M = 1u << 20;
  struct Case {
    std::uint64_t budget;
    std::size_t connections;
    std::uint64_t most, share;
  };
  const Case cases[] = {
      {48 * M, 1, 64 * M, 48 * M},  // one connection alone: the whole budget
      {48 * M, 0, 64 * M, 48 * M},  // none counts as one
      {48 * M, 9, 64 * M, 48 * M / 9},
      {48 * M, 1, 16 * M, 16 * M},  // never above the setting
      {48 * M, 40, 64 * M, zt::kMinConnectionShare},
      {48 * M, 40, M, M},  // a setting below the least share still wins
  };
  for (const auto& c : cases)
    EXPECT_EQ(zt::link_share(c.budget, c.connections, c.most), c.share) << c.connections << " of " << c.budget;
  auto s = zt::quic_transport_config();
  zt::share_link_budget(s, 9);
  EXPECT_EQ(s.receive_window, zt::kLinkBufferBudget / 9);
  EXPECT_EQ(s.send_window, zt::kLinkBufferBudget / 9);
  EXPECT_EQ(s.stream_receive_window, zt::quic_transport_config().stream_receive_window);
}

// The subflows that are open hold what the offered ones would: their part
// of the subflows' budget among those open, never less than their own
// share among the offered ones.
TEST(QuicConfig, OpenSubflowsShareWhatTheOfferedOnesWouldHold) {
  constexpr std::uint64_t M = 1u << 20;
  const std::uint64_t share9 = zt::kLinkBufferBudget / 9;
  struct Budget {
    std::size_t connections, subflows;
    std::uint64_t budget;
  };
  const Budget budgets[] = {
      {9, 8, 8 * share9},  // the primary and 8 offered subflows: 8 shares
      {1, 0, 0},           // no subflows
      {0, 0, 0},
      {3, 2, 2 * (zt::kLinkBufferBudget / 3)},
      {40, 39, 39 * zt::kMinConnectionShare},  // at least the least share each
      {2, 5, 2 * (zt::kLinkBufferBudget / 2)},  // never more subflows than connections
  };
  for (const auto& b : budgets)
    EXPECT_EQ(zt::subflows_budget(b.connections, b.subflows), b.budget) << b.connections << "/" << b.subflows;
  struct Case {
    const char* name;
    std::uint64_t own, budget;
    std::size_t open;
    std::uint64_t share;
  };
  const Case cases[] = {
      {"all offered open: their own share", share9, 8 * share9, 8, share9},
      {"two of eight open: four shares each", share9, 8 * share9, 2, 4 * share9},
      {"one open: the whole budget", share9, 8 * share9, 1, 8 * share9},
      {"none counted yet: as one", share9, 8 * share9, 0, 8 * share9},
      {"more open than offered: never below their own", share9, 8 * share9, 12, share9},
      {"no budget: their own", 4 * M, 0, 3, 4 * M},
  };
  for (const auto& c : cases) EXPECT_EQ(zt::live_share(c.own, c.budget, c.open), c.share) << c.name;
  // Copies of one link's settings count into one tally.
  auto s = zt::quic_transport_config();
  s.link_shares = std::make_shared<zt::LinkShares>(8 * share9);
  const auto copy = s;
  copy.link_shares->join();
  s.link_shares->join();
  EXPECT_EQ(s.link_shares->open(), 2u);
  copy.link_shares->leave();
  EXPECT_EQ(s.link_shares->open(), 1u);
}

// On a short path, up to four subflows of eight offered that carry data
// keep their own share; more split what four would hold, each down to the
// least share. A long path (or one not measured yet) keeps its own.
TEST(QuicConfig, ManySubflowsThatCarryDataOnAShortPathEachHoldLessThanTheirOwnShare) {
  constexpr std::uint64_t M = 1u << 20;
  constexpr std::uint64_t kLoopback = 200'000;  // ns
  const std::uint64_t share9 = zt::kLinkBufferBudget / 9;
  struct Case {
    const char* name;
    std::uint64_t own;
    std::size_t carrying;
    std::uint64_t min_rtt_ns;
    std::uint64_t share;
  };
  const Case cases[] = {
      {"none counted yet: their own", share9, 0, kLoopback, share9},
      {"one: their own", share9, 1, kLoopback, share9},
      {"four: their own", share9, 4, kLoopback, share9},
      {"five: a fifth of the carrying budget", share9, 5, kLoopback, zt::kCarryingBudget / 5},
      {"six: a sixth", share9, 6, kLoopback, zt::kCarryingBudget / 6},
      {"eight: the least share", share9, 8, kLoopback, zt::kMinConnectionShare},
      {"sixteen: never below the least share", share9, 16, kLoopback, zt::kMinConnectionShare},
      {"an own share below the least: unchanged", 1 * M, 8, kLoopback, 1 * M},
      {"a larger own share: the carrying part", 16 * M, 2, kLoopback, zt::kCarryingBudget / 2},
      {"a LAN just short of the long ones", share9, 8, zt::kCarryingShortRtt - 1, zt::kMinConnectionShare},
      {"a long path: their own", share9, 8, zt::kCarryingShortRtt, share9},
      {"100 ms: their own", share9, 8, 100'000'000, share9},
      {"round trip not known: their own", share9, 8, 0, share9},
      {"round trip not known (max): their own", share9, 8, UINT64_MAX, share9},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zt::carrying_share(c.own, c.carrying, c.min_rtt_ns), c.share) << c.name;
  // Six or eight that carry data hold together about what four did with
  // their own.
  EXPECT_LE(6 * zt::carrying_share(share9, 6, kLoopback), 4 * share9 + M);
  EXPECT_LE(8 * zt::carrying_share(share9, 8, kLoopback), 4 * share9 + 2 * M);
}

// Through a TURN server of this machine both sides send large packets and
// acknowledge every few of them; a path that may leave the machine keeps
// the usual settings.
TEST(QuicConfig, TurnRouteFitChangesOnlyLargePacketRoutes) {
  struct Case {
    std::size_t mtu;
    std::uint16_t packet;
    std::uint32_t ack_packets;
    std::chrono::microseconds ack_delay;
  };
  const zt::QuicTransportSettings base;
  const auto none = std::chrono::microseconds{0};
  for (auto c : {Case{65'536, zt::kLargePacket, zt::kTurnAckPackets, zt::kTurnAckDelay},
                 Case{zt::kLargePacket + 48u, zt::kLargePacket, zt::kTurnAckPackets, zt::kTurnAckDelay},
                 Case{zt::kLargePacket + 47u, 0, 0, none}, Case{1500, 0, 0, none}, Case{0, 0, 0, none}}) {
    auto s = base;
    zt::fit_turn_route(s, c.mtu);
    EXPECT_EQ(s.fixed_packet_size, c.packet) << c.mtu;
    EXPECT_EQ(s.fixed_packet_ack_threshold, c.ack_packets) << c.mtu;
    EXPECT_EQ(s.fixed_packet_ack_delay, c.ack_delay) << c.mtu;
    // The relay's bursts stay as they were.
    EXPECT_EQ(s.burst_interval, base.burst_interval) << c.mtu;
    EXPECT_EQ(s.ack_eliciting_threshold, base.ack_eliciting_threshold) << c.mtu;
  }
}

// A TURN lane's connection takes the route's packets and keeps no more in
// flight than the server's queue for one allocation holds, acknowledged
// every few packets, from a send buffer of a few times that; a path that may
// leave the machine keeps the usual settings, the lane's as much as the
// primary's.
TEST(QuicConfig, TurnLaneFitCapsInFlightOnlyOnLargePacketRoutes) {
  struct Case {
    std::size_t mtu;
    std::uint16_t packet;
    std::uint64_t in_flight;
    std::uint32_t ack_packets;
  };
  const zt::QuicTransportSettings base;
  const std::uint64_t queue = std::uint64_t{zt::kTurnQueuePackets} * zt::kLargePacket;
  for (auto c : {Case{65'536, zt::kLargePacket, queue, zt::kTurnLaneAckPackets},
                 Case{zt::kLargePacket + 48u, zt::kLargePacket, queue, zt::kTurnLaneAckPackets},
                 Case{zt::kLargePacket + 47u, 0, 0, 0}, Case{1500, 0, 0, 0}, Case{0, 0, 0, 0}}) {
    auto s = base;
    zt::fit_turn_lane(s, c.mtu);
    EXPECT_EQ(s.fixed_packet_size, c.packet) << c.mtu;
    EXPECT_EQ(s.max_in_flight, c.in_flight) << c.mtu;
    EXPECT_EQ(s.fixed_packet_ack_threshold, c.ack_packets) << c.mtu;
    EXPECT_EQ(s.fixed_packet_ack_delay, c.packet ? zt::kTurnAckDelay : std::chrono::microseconds{0}) << c.mtu;
    EXPECT_EQ(s.burst_interval, base.burst_interval) << c.mtu;
    // A send buffer of a few times what the lane may have in flight, and
    // not a queue of megabytes per lane.
    EXPECT_EQ(s.send_window, c.packet ? zt::kTurnLaneSendWindow : base.send_window) << c.mtu;
    EXPECT_EQ(s.receive_window, base.receive_window) << c.mtu;
    // The primary's fit leaves the congestion window alone.
    auto primary = base;
    zt::fit_turn_route(primary, c.mtu);
    EXPECT_EQ(primary.max_in_flight, 0u) << c.mtu;
  }
  // The cap is at least one packet and leaves room for the queue's last one.
  EXPECT_GE(queue, zt::kLargePacket);
  EXPECT_LT(zt::kTurnLaneAckPackets, zt::kTurnQueuePackets);
  EXPECT_GE(zt::kTurnLaneSendWindow, 4 * queue);
}

// A connection whose client sends large fixed packets over a real UDP socket
// (with send offload) moves a stream intact both ways: with the usual
// acknowledgements for large packets, with the TURN route's (the client's
// acknowledgements of the echo wait for several packets, the stream's last
// ones for the short delay), and with a TURN lane's in-flight cap, which the
// sender never exceeds by more than the packet that reached it.
TEST(QuicLargePackets, StreamCrossesIntactBothWays) {
  auto large = [](zt::QuicTransportSettings& s) { s.fixed_packet_size = zt::kLargePacket; };
  auto turn = [](zt::QuicTransportSettings& s) { zt::fit_turn_route(s, 65'536); };
  auto lane = [](zt::QuicTransportSettings& s) { zt::fit_turn_lane(s, 65'536); };
  for (auto fit : {+large, +turn, +lane}) {
    zorva::rt::Runtime rt(4);
    Ids ids;
    auto p = make_pair(rt, ids);
    auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
    auto cfg = std::make_shared<zt::QuicClientConfig>(*client_cfg(ids));
    fit(cfg->transport);
    const auto big = pattern(6'000'000, 3);
    run(rt, [&]() -> asio::awaitable<void> {
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [&]() -> asio::awaitable<void> {
            auto c = co_await p.server->accept();
            if (!c) co_return;
            auto bi = co_await (*c)->accept_bi();
            if (!bi) co_return;
            auto data = co_await read_all(*bi->recv);
            (void)co_await zt::write_all(*bi->send, data);
            (void)co_await bi->send->finish();
            co_await (*c)->closed();
          },
          asio::detached);
      auto c = co_await connected(*p.client, to, cfg);
      if (!c) co_return;
      auto bi = co_await (*c)->open_bi();
      if (!bi) {
        ADD_FAILURE() << bi.error().text;
        co_return;
      }
      // The most in flight while the stream goes out, sampled between
      // writes of a few packets each.
      std::uint64_t most = 0;
      for (std::size_t off = 0; off < big.size(); off += 65'536) {
        const auto piece = std::span(big).subspan(off, std::min<std::size_t>(65'536, big.size() - off));
        if (!(co_await zt::write_all(*bi->send, piece)).has_value()) {
          ADD_FAILURE() << "write at " << off;
          co_return;
        }
        most = std::max(most, (*c)->stats().bytes_in_flight);
      }
      EXPECT_TRUE((co_await bi->send->finish()).has_value());
      auto echoed = co_await read_all(*bi->recv);
      EXPECT_TRUE(echoed == big) << echoed.size();
      EXPECT_EQ((*c)->stats().max_udp_payload, zt::kLargePacket);
      if (cfg->transport.max_in_flight != 0) {
        EXPECT_GT(most, 0u);
        EXPECT_LE(most, cfg->transport.max_in_flight + zt::kLargePacket);
      }
      (*c)->close(0, {});
    }());
  }
}

TEST(QuicConfig, ForcedCipherWithoutInitialSuite) {
  Ids ids;
  zt::set_cipher_preference(zt::CipherChoice::ChaCha20);
  auto q = zt::quic_client_config(ids.client, ids.server.fingerprint);
  auto qs = zt::quic_server_config(ids.server, ids.client.fingerprint);
  auto t = zt::tls_client_config(ids.client, ids.server.fingerprint);
  zt::set_cipher_preference(zt::CipherChoice::Aes128);
  auto q128 = zt::quic_client_config(ids.client, ids.server.fingerprint);
  zt::set_cipher_preference(zt::CipherChoice::Auto);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().text, "no initial cipher suite found");
  ASSERT_FALSE(qs.has_value());
  EXPECT_EQ(qs.error().text, "no initial cipher suite found");
  EXPECT_TRUE(t.has_value());
  EXPECT_TRUE(q128.has_value());
}

TEST(UdpSocket, BindsAndPins) {
  auto fd = zt::bind_udp_dual_stack(0);
  ASSERT_TRUE(fd.has_value());
  zt::EgressPin pin;
  pin.address = *zt::SocketAddress::parse("127.0.0.1", 0);
  EXPECT_EQ(pin.label(), "127.0.0.1");
  pin.name = "lo";
  EXPECT_EQ(pin.label(), "lo");
  pin.index = 999999;  // no such interface: the warning goes out once, the bind still holds
  testing::internal::CaptureStderr();
  auto a = zt::bind_udp(pin);
  auto b = zt::bind_udp(pin);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getsockname(a->get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&ss)->sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  // Whether the kernel refuses the index decides if the line appears; never twice.
  auto first = err.find("[multiconnect] egress pin failed for lo (");
  if (first != std::string::npos) {
    EXPECT_EQ(err.find("[multiconnect]", first + 1), std::string::npos);
    EXPECT_NE(err.find("): the lanes keep only their source-address bind and may all share the "
                       "default route, so bonding may add nothing.\n"),
              std::string::npos);
  }
}

class QuicLoopback : public testing::TestWithParam<const char*> {};

TEST_P(QuicLoopback, StreamsDatagramsPinsAndExport) {
  zorva::rt::Runtime rt(4);
  Ids ids;
  auto p = make_pair(rt, ids);
  auto to = *zt::SocketAddress::parse(GetParam(), p.port);

  zt::Key32 server_key{};
  Done server_done(rt);
  run(rt, [&]() -> asio::awaitable<void> {
    auto server_task = [&]() -> asio::awaitable<void> {
      auto c = co_await p.server->accept();
      if (!c) {
        ADD_FAILURE() << c.error().text;
        co_return;
      }
      auto conn = std::make_shared<zt::QuicConn>(*c, p.server);
      // Echo one bidirectional stream with a prefix, then read a uni stream and
      // a datagram, answer the datagram.
      auto bi = co_await conn->accept_bi();
      EXPECT_TRUE(bi.has_value());
      auto data = co_await read_all(*bi->recv);
      zt::Bytes reply = {'o', 'k', ':'};
      reply.insert(reply.end(), data.begin(), data.end());
      EXPECT_TRUE((co_await zt::write_all(*bi->send, reply)).has_value());
      EXPECT_TRUE((co_await bi->send->finish()).has_value());
      auto uni = co_await conn->accept_uni();
      EXPECT_TRUE(uni.has_value());
      auto udata = co_await read_all(**uni);
      EXPECT_EQ(udata, pattern(300'000, 7));
      auto d = co_await (*c)->read_datagram();
      EXPECT_TRUE(d.has_value());
      if (d) {
        zt::Bytes back = *d;
        std::reverse(back.begin(), back.end());
        EXPECT_TRUE((*c)->send_datagram(back).has_value());
      }
      EXPECT_EQ(conn->peer_fingerprint(), ids.client.fingerprint);
      auto key = conn->export_keying_material();
      EXPECT_TRUE(key.has_value());
      co_await conn->closed();
      auto reason = (*c)->close_reason();
      EXPECT_EQ(reason.value_or(""), "closed by peer: 7 (bye)");
      // The peer's own words and code, as the link hands them on.
      EXPECT_EQ(conn->peer_close_reason(), std::optional<std::string>("bye"));
      EXPECT_EQ(conn->peer_close_code(), std::optional<std::uint32_t>(7));
      if (key) server_key = *key;
    };
    asio::co_spawn(co_await asio::this_coro::executor,
                   [&]() -> asio::awaitable<void> {
                     co_await server_task();
                     server_done.signal();
                   },
                   asio::detached);

    auto c = co_await connected(*p.client, to, client_cfg(ids));
    if (!c) co_return;
    auto conn = std::make_shared<zt::QuicConn>(*c, p.client);
    EXPECT_EQ(conn->peer_fingerprint(), ids.server.fingerprint);
    EXPECT_EQ(conn->subflow_count(), 1u);
    EXPECT_TRUE(conn->link_counters().empty());
    EXPECT_EQ(conn->quic_connection(), *c);
    conn->warm_lanes(5);

    // Slot-reporting defaults: an ordinary stream, slot 0.
    auto bi = co_await conn->open_bi_on(7);
    EXPECT_TRUE(bi.has_value());
    if (!bi) co_return;
    EXPECT_EQ(bi->slot, 0u);
    auto big = pattern(3'000'000, 1);
    EXPECT_TRUE((co_await zt::write_all(*bi->send, big)).has_value());
    EXPECT_TRUE((co_await bi->send->finish()).has_value());
    auto again = co_await bi->send->finish();
    EXPECT_FALSE(again.has_value());
    if (!again) EXPECT_EQ(again.error().text, "closed stream");
    auto echoed = co_await read_all(*bi->recv);
    EXPECT_EQ(echoed.size(), big.size() + 3);
    EXPECT_TRUE(std::equal(big.begin(), big.end(), echoed.begin() + 3));

    auto uni = co_await conn->open_uni();
    EXPECT_TRUE(uni.has_value());
    EXPECT_TRUE((co_await zt::write_all(**uni, pattern(300'000, 7))).has_value());
    EXPECT_TRUE((co_await (*uni)->finish()).has_value());

    EXPECT_GT((*c)->max_datagram_size(), 1000u);
    auto too_big = (*c)->send_datagram(zt::Bytes(70'000));
    EXPECT_FALSE(too_big.has_value());
    if (!too_big) EXPECT_EQ(too_big.error().text, "datagram too large");
    zt::Bytes dg = {1, 2, 3, 4, 5};
    EXPECT_TRUE((*c)->send_datagram(dg).has_value());
    auto back = co_await (*c)->read_datagram();
    EXPECT_TRUE(back.has_value());
    if (back) EXPECT_EQ(*back, (zt::Bytes{5, 4, 3, 2, 1}));

    auto key = conn->export_keying_material();
    EXPECT_TRUE(key.has_value());
    // Same exporter on the raw session gives the same bytes; another label differs.
    auto raw = (*c)->export_keying_material(zt::SAS_EXPORTER_LABEL);
    EXPECT_TRUE(raw.has_value() && key.has_value() && *raw == *key);
    auto other = (*c)->export_keying_material("EXPORTER-other");
    EXPECT_TRUE(other.has_value() && key.has_value() && *other != *key);

    std::string bye = "bye";
    conn->close(7, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(bye.data()), bye.size()));
    co_await conn->closed();  // completes at once after close
    EXPECT_EQ((*c)->close_reason().value_or(""), "closed");
    EXPECT_EQ(conn->peer_close_reason(), std::nullopt);  // this side's own close
    EXPECT_EQ(conn->peer_close_code(), std::nullopt);
    auto late = co_await conn->open_bi();
    EXPECT_FALSE(late.has_value());
    if (!late) EXPECT_EQ(late.error().text, "closed");
    // The server half sees the close and exports the same keying material.
    co_await server_done.wait();
    if (key) EXPECT_EQ(server_key, *key);
  }());
}

INSTANTIATE_TEST_SUITE_P(Addresses, QuicLoopback, testing::Values("127.0.0.1", "::1"));

// A waiting datagram send keeps every datagram instead of dropping the
// oldest when more is handed over than the send buffer holds; waiters end
// with the connection's error when it closes under them.
TEST(QuicDatagrams, WaitingSendKeepsEverythingAndEndsOnClose) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto p = make_pair(rt, ids);
  auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
  constexpr std::size_t kSize = 1000;
  constexpr std::size_t kCount = 12'000;

  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::atomic<std::size_t> received{0};
    Done server_done(rt);
    std::shared_ptr<zt::QuicConnection> server_conn;
    asio::co_spawn(ex,
                   [&]() -> asio::awaitable<void> {
                     auto c = co_await p.server->accept();
                     if (!c) {
                       ADD_FAILURE() << c.error().text;
                       server_done.signal();
                       server_done.signal();
                       co_return;
                     }
                     server_conn = *c;
                     server_done.signal();
                     for (;;) {
                       auto d = co_await (*c)->read_datagram();
                       if (!d) break;
                       if (d->size() == kSize) ++received;
                     }
                     server_done.signal();  // the loop no longer touches this frame
                   },
                   asio::detached);
    // A small send buffer, so that the queue fills long before the
    // connection's window opens.
    auto cfg = std::make_shared<zt::QuicClientConfig>(*client_cfg(ids));
    cfg->transport.datagram_send_buffer = 64 * 1024;
    std::shared_ptr<const zt::QuicClientConfig> ccfg = cfg;
    auto c = co_await connected(*p.client, to, ccfg);
    if (!c) co_return;
    co_await server_done.wait();
    zt::Bytes dg(kSize, 0x5A);
    for (std::size_t i = 0; i < kCount; ++i) {
      auto st = co_await (*c)->send_datagram_wait(dg);
      if (!st) {
        ADD_FAILURE() << "send " << i << ": " << st.error().text;
        co_return;
      }
    }
    // Loopback may still lose a few packets; the queue itself drops nothing.
    asio::steady_timer t(ex);
    for (int i = 0; i < 100 && received.load() < kCount; ++i) {
      t.expires_after(std::chrono::milliseconds(50));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_GE(received.load(), kCount * 98 / 100);

    // Two senders blocked on a full queue both end when the connection closes.
    std::atomic<int> ended{0};
    std::string first_error;
    Done senders(rt);
    auto flood = [&]() -> asio::awaitable<void> {
      for (;;) {
        auto st = co_await (*c)->send_datagram_wait(dg);
        if (!st) {
          first_error = st.error().text;
          break;
        }
      }
      ++ended;
      senders.signal();
    };
    asio::co_spawn(ex, flood(), asio::detached);
    asio::co_spawn(ex, flood(), asio::detached);
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(asio::use_awaitable);
    std::string bye = "bye";
    (*c)->close(0, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(bye.data()), bye.size()));
    co_await senders.wait(2);
    EXPECT_EQ(ended.load(), 2);
    EXPECT_EQ(first_error, "closed");
    if (server_conn) server_conn->close(0, {});
    co_await server_done.wait(2);
  }());
}

TEST(QuicPinning, WrongPinFailsInBothRoles) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  std::string wrong = ids.server.fingerprint;
  wrong[5] = wrong[5] == 'a' ? 'b' : 'a';
  {
    auto p = make_pair(rt, ids);
    auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
    auto r = run(rt, p.client->connect(to, client_cfg(ids, wrong)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "zorva: peer certificate fingerprint mismatch (pin failed)");
  }
  {
    // The server expects another client certificate. The client is ready
    // before the server's verdict arrives, so the connection ends right
    // after the dial (or the dial itself fails) with the server's refusal.
    std::string wrong_client = ids.client.fingerprint;
    wrong_client[0] = wrong_client[0] == 'a' ? 'b' : 'a';
    auto p = make_pair(rt, ids, {}, wrong_client);
    auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
    auto r = run(rt, p.client->connect(to, client_cfg(ids)));
    std::string why;
    if (r) {
      run(rt, (*r)->closed());
      why = (*r)->close_reason().value_or("");
    } else {
      why = r.error().text;
    }
    EXPECT_EQ(why.rfind("aborted by peer: the cryptographic handshake failed", 0), 0u) << why;
  }
}

TEST(QuicStreams, OpensBeyondTheLimitCompleteAsStreamsCloseInIdOrder) {
  zorva::rt::Runtime rt(4);
  Ids ids;
  auto p = make_pair(rt, ids);
  auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
  constexpr int kStreams = 40;
  std::vector<std::int64_t> accepted_ids;
  Done finished(rt), server_done(rt);
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto server = [&]() -> asio::awaitable<void> {
      auto c = co_await p.server->accept();
      if (!c) co_return;
      for (int i = 0; i < kStreams; ++i) {
        auto bi = co_await (*c)->accept_bi();
        if (!bi) {
          ADD_FAILURE() << bi.error().text;
          co_return;
        }
        accepted_ids.push_back(bi->recv->id());
        auto st = std::make_shared<zt::QuicBiStream>(std::move(*bi));
        asio::co_spawn(ex, [st]() -> asio::awaitable<void> {
          auto data = co_await read_all(*st->recv);
          co_await zt::write_all(*st->send, data);
          co_await st->send->finish();
        }, asio::detached);
      }
      co_await (*c)->closed();
    };
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      co_await server();
      server_done.signal();
    }, asio::detached);
    auto c = co_await connected(*p.client, to, client_cfg(ids));
    if (!c) co_return;
    auto conn = *c;
    std::atomic<int> opened{0}, done{0};
    for (int i = 0; i < kStreams; ++i) {
      asio::co_spawn(ex, [&, i, conn]() -> asio::awaitable<void> {
        auto bi = co_await conn->open_bi();
        if (!bi) {
          ADD_FAILURE() << bi.error().text;
          finished.signal();
          co_return;
        }
        ++opened;
        zt::Bytes msg = pattern(1000 + i, static_cast<std::uint8_t>(i));
        co_await zt::write_all(*bi->send, msg);
        co_await bi->send->finish();
        auto back = co_await read_all(*bi->recv);
        EXPECT_EQ(back, msg);
        ++done;
        finished.signal();
      }, asio::detached);
    }
    co_await finished.wait(kStreams);
    EXPECT_EQ(opened.load(), kStreams);
    EXPECT_EQ(done.load(), kStreams);
    conn->close(0, {});
    co_await server_done.wait();  // the server task lets go of its connection
  }());
  ASSERT_EQ(accepted_ids.size(), static_cast<std::size_t>(kStreams));
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(accepted_ids[i], 4 * i) << i;
}

// The connection's send window is shared: a writer that waits for room in it
// while none of its own bytes are in flight must be woken by the
// acknowledgements of the other streams.
TEST(QuicStreams, WritersWaitingForTheSharedSendWindowAllFinish) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto p = make_pair(rt, ids);
  auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
  auto cfg = std::make_shared<zt::QuicClientConfig>(*client_cfg(ids));
  cfg->transport.send_window = 64 * 1024;
  constexpr int kStreams = 6;
  std::vector<zt::Bytes> payloads;
  for (int i = 0; i < kStreams; ++i) payloads.push_back(pattern(1'500'000 + 1000 * i, std::uint8_t(i)));
  std::vector<zt::Bytes> got(kStreams);
  Done done(rt);
  std::atomic<int> written{0};
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto c = co_await p.server->accept();
      if (!c) co_return;
      for (int i = 0; i < kStreams; ++i) {
        auto s = co_await (*c)->accept_bi();
        if (!s) co_return;
        auto reader = [](std::shared_ptr<zt::QuicRecvStream> r, std::vector<zt::Bytes>* got,
                         Done* done) -> asio::awaitable<void> {
          // The first byte says which stream this is.
          auto all = co_await read_all(*r);
          if (!all.empty() && all[0] < got->size()) (*got)[all[0]] = std::move(all);
          done->signal();
        };
        asio::co_spawn(co_await asio::this_coro::executor,
                       reader(std::shared_ptr<zt::QuicRecvStream>(std::move(s->recv)), &got, &done),
                       asio::detached);
      }
      co_await (*c)->closed();
    }, asio::detached);
    auto c = co_await connected(*p.client, to, cfg);
    if (!c) co_return;
    auto writer = [](std::shared_ptr<zt::QuicConnection> c, const zt::Bytes* payload,
                     std::atomic<int>* written) -> asio::awaitable<void> {
      auto s = co_await c->open_bi();
      if (!s) co_return;
      // Small writes, so that every writer meets a full window often.
      for (std::size_t off = 0; off < payload->size(); off += 16384) {
        const auto n = std::min<std::size_t>(16384, payload->size() - off);
        if (!co_await zt::write_all(*s->send, zt::ByteSpan(payload->data() + off, n))) co_return;
      }
      (void)co_await s->send->finish();
      ++*written;
    };
    for (int i = 0; i < kStreams; ++i) {
      payloads[i][0] = std::uint8_t(i);
      asio::co_spawn(ex, writer(*c, &payloads[i], &written), asio::detached);
    }
    asio::steady_timer t(ex);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (written.load() < kStreams && std::chrono::steady_clock::now() < limit) {
      t.expires_after(std::chrono::milliseconds(10));
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(written.load(), kStreams) << "writers still waiting for the send window";
    if (written.load() == kStreams) co_await done.wait(kStreams);
  }());
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], payloads[i]) << "stream " << i;
}

// Many streams of one connection share a receive window far smaller than
// their readers' parts (each waits for 256 KiB at a time, together three
// times the window): every stream still arrives whole, since a reader that
// waits gives its credit back and a full connection wakes every reader that
// has bytes to read. The window never grows past its ceiling.
TEST(QuicStreams, ManyStreamsShareASmallReceiveWindowWithoutStalling) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto ends = make_pair(rt, ids, {}, {}, 1u << 20);
  auto to = *zt::SocketAddress::parse("127.0.0.1", ends.port);
  constexpr int kStreams = 12;  // within the peer's limit of open streams (16)
  constexpr std::size_t kBytes = 768u << 10;
  std::vector<zt::Bytes> payloads, got(kStreams);
  for (int i = 0; i < kStreams; ++i) payloads.push_back(pattern(kBytes, std::uint8_t(i)));
  Done done(rt), finished(rt);  // each with one waiter
  std::uint64_t window = 0;
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto read = [](zt::QuicRecvStream& r) -> asio::awaitable<zt::Bytes> {
        zt::Bytes all(kBytes);
        // Whole pieces of 256 KiB, as the receiver of chunk records reads.
        for (std::size_t off = 0; off < kBytes; off += 256u << 10)
          if (!co_await r.read_exact(zt::MutByteSpan(all.data() + off, 256u << 10))) break;
        co_return all;
      };
      if (auto c = co_await read_uni_streams(*ends.server, kStreams, read, got, done))
        window = c->stats().receive_window;
      finished.signal();
    }, asio::detached);
    auto c = co_await connected(*ends.client, to, client_cfg(ids));
    if (!c) co_return;
    write_uni_streams(ex, *c, payloads);
    co_await finished.wait_at_most(std::chrono::seconds(30));
  }());
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], payloads[i]) << "stream " << i;
  EXPECT_LE(window, 1u << 20);
}

// Of two subflows of a link only the one that carries data counts among
// those that share the link's budget; the other came up and carries
// nothing. On a path of a fraction of a millisecond the one that carries
// data keeps its own share as its window (1 MiB) although the peer runs
// out of credit all the time (its readers wait for three times that): the
// bytes the path holds are far less, and a larger window would only be
// memory the peer fills.
TEST(QuicStreams, OnlySubflowsThatCarryDataShareTheLinkAndAShortPathKeepsItsOwnWindow) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto shares = std::make_shared<zt::LinkShares>(8u << 20);
  auto ends = make_pair(rt, ids, {}, {}, 1u << 20, shares);
  auto to = *zt::SocketAddress::parse("127.0.0.1", ends.port);
  constexpr int kStreams = 12;
  constexpr std::size_t kBytes = 4u << 20;
  std::vector<zt::Bytes> payloads, got(kStreams);
  for (int i = 0; i < kStreams; ++i) payloads.push_back(pattern(kBytes, std::uint8_t(i)));
  Done done(rt), finished(rt);
  std::atomic<std::uint64_t> largest{0};  // readers run on either thread
  std::atomic<std::size_t> most_open{0};
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto read = [&](zt::QuicConnection& c, zt::QuicRecvStream& r) -> asio::awaitable<zt::Bytes> {
        zt::Bytes all(kBytes);
        // Whole pieces of 256 KiB, as the receiver of chunk records reads.
        for (std::size_t off = 0; off < kBytes; off += 256u << 10) {
          if (!co_await r.read_exact(zt::MutByteSpan(all.data() + off, 256u << 10))) break;
          const std::uint64_t w = c.stats().receive_window;
          for (auto seen = most_open.load();
               shares->open() > seen && !most_open.compare_exchange_weak(seen, shares->open());) {
          }
          for (auto seen = largest.load(); w > seen && !largest.compare_exchange_weak(seen, w);) {
          }
        }
        co_return all;
      };
      (void)co_await read_uni_streams(*ends.server, kStreams, read, got, done);
      finished.signal();
    }, asio::detached);
    auto c = co_await connected(*ends.client, to, client_cfg(ids));
    if (!c) co_return;
    auto idle = co_await connected(*ends.client, to, client_cfg(ids));
    if (!idle) co_return;
    write_uni_streams(ex, *c, payloads);
    co_await finished.wait_at_most(std::chrono::seconds(30));
  }());
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], payloads[i]) << "stream " << i;
  EXPECT_EQ(largest.load(), 1u << 20);
  EXPECT_EQ(most_open.load(), 1u);
}

// In-place halves: writers fill the stream's own send buffers (whole and
// short fills, a failing fill between them, small ordinary writes too) and
// readers take the receive buffers as lent (dropping all, part or none of
// what each borrow lends, and ordinary reads between). Many streams share a
// small receive window, so lends come short while the connection asks its
// readers to read: every stream still arrives whole and in order.
TEST(QuicStreams, InPlaceWritesAndLentReadsCarryEveryStreamWhole) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto ends = make_pair(rt, ids, {}, {}, 1u << 20);
  auto to = *zt::SocketAddress::parse("127.0.0.1", ends.port);
  constexpr int kStreams = 8;
  constexpr std::size_t kBytes = (1u << 20) + 12'345;
  std::vector<zt::Bytes> payloads, got(kStreams);
  for (int i = 0; i < kStreams; ++i) payloads.push_back(pattern(kBytes, std::uint8_t(i)));
  Done done(rt), finished(rt);
  std::atomic<int> fill_errors{0};
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto read = [](zt::QuicRecvStream& r) -> asio::awaitable<zt::Bytes> {
        EXPECT_TRUE(r.lends());
        zt::Bytes all;
        std::vector<zt::ByteSpan> parts;
        std::vector<std::uint8_t> buf(3000);
        for (int round = 0;; ++round) {
          if (round % 5 == 4) {
            auto n = co_await r.read(buf);
            if (!n || *n == 0) break;
            all.insert(all.end(), buf.begin(), buf.begin() + *n);
            continue;
          }
          auto n = co_await r.borrow(256u << 10, parts);
          if (!n) {
            ADD_FAILURE() << n.error().text;
            break;
          }
          if (*n == 0) break;
          std::size_t total = 0;
          for (const auto& p : parts) total += p.size();
          EXPECT_EQ(total, *n);
          // All, about half, or none of it (then lent again).
          const std::size_t take = round % 3 == 0 ? *n : round % 3 == 1 ? (*n + 1) / 2 : 0;
          std::size_t left = take;
          for (const auto& p : parts) {
            const std::size_t k = std::min(left, p.size());
            all.insert(all.end(), p.begin(), p.begin() + k);
            left -= k;
          }
          r.consume(take);
        }
        co_return all;
      };
      (void)co_await read_uni_streams(*ends.server, kStreams, read, got, done);
      finished.signal();
    }, asio::detached);
    auto c = co_await connected(*ends.client, to, client_cfg(ids));
    if (!c) co_return;
    auto* errors = &fill_errors;
    write_uni_streams(ex, *c, payloads,
                      [errors](zt::QuicSendStream& out, const zt::Bytes& p, std::size_t) -> asio::awaitable<bool> {
                        EXPECT_TRUE(out.takes_in_place());
                        std::size_t at = 0;
                        for (int round = 0; at < p.size(); ++round) {
                          if (round % 4 == 3) {
                            const std::size_t n = std::min<std::size_t>(700, p.size() - at);
                            if (!co_await zt::write_all(out, zt::ByteSpan(p.data() + at, n))) co_return false;
                            at += n;
                            continue;
                          }
                          const bool fails = round == 5;
                          auto fill = [&](zt::MutByteSpan room) -> Result<std::size_t> {
                            if (fails) return zorva::fail("disk gone");
                            // Every other fill stops short of the room it was lent.
                            const std::size_t n =
                                std::min(round % 2 ? room.size() / 3 + 1 : room.size(), p.size() - at);
                            std::memcpy(room.data(), p.data() + at, n);
                            return n;
                          };
                          auto n = co_await out.write_in_place(p.size() - at, fill);
                          if (fails) {
                            EXPECT_FALSE(n);
                            if (!n) ++*errors;
                            continue;
                          }
                          if (!n || *n == 0) {
                            ADD_FAILURE() << "in-place write accepted nothing";
                            co_return false;
                          }
                          at += *n;
                        }
                        co_return true;
                      });
    co_await finished.wait_at_most(std::chrono::seconds(30));
  }());
  EXPECT_EQ(fill_errors.load(), kStreams);
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], payloads[i]) << "stream " << i;
}

// Small writes share chunks that come back once acknowledged and carry the
// next small writes, on any stream of the connection: each stream's bytes
// still arrive whole and in order, whatever sizes the writes had and
// however long ago the chunk they went into was last used.
TEST(QuicStreams, SmallWritesInSpentChunksCarryEveryStreamWhole) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto ends = make_pair(rt, ids, {}, {}, 1u << 20);
  auto to = *zt::SocketAddress::parse("127.0.0.1", ends.port);
  // Write sizes, each written in turn; after every few writes the writer
  // waits for their acknowledgement, so that their chunks are spent.
  const std::vector<std::size_t> sizes = {1, 37, 4096, 300, 16383, 2, 4095, 900, 4096, 5};
  constexpr int kStreams = 4;
  constexpr int kRounds = 12;
  std::vector<zt::Bytes> payloads, got(kStreams);
  for (int i = 0; i < kStreams; ++i) {
    std::size_t total = 0;
    for (auto n : sizes) total += n;
    payloads.push_back(pattern(total * kRounds, std::uint8_t(i + 1)));
  }
  Done done(rt), finished(rt);
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      auto read = [](zt::QuicRecvStream& r) { return read_all(r); };
      (void)co_await read_uni_streams(*ends.server, kStreams, read, got, done);
      finished.signal();
    }, asio::detached);
    auto c = co_await connected(*ends.client, to, client_cfg(ids));
    if (!c) co_return;
    const auto* sz = &sizes;
    write_uni_streams(ex, *c, payloads,
                      [sz](zt::QuicSendStream& out, const zt::Bytes& p, std::size_t stream) -> asio::awaitable<bool> {
                        std::size_t at = 0;
                        for (int round = 0; round < kRounds; ++round) {
                          for (std::size_t k = 0; k < sz->size(); ++k) {
                            const std::size_t n = (*sz)[(k + stream) % sz->size()];
                            if (!co_await zt::write_all(out, zt::ByteSpan(p.data() + at, n))) co_return false;
                            at += n;
                            if ((k + round) % 3 == 2 && !co_await out.wait_acked()) co_return false;
                          }
                        }
                        co_return true;
                      });
    co_await finished.wait_at_most(std::chrono::seconds(30));
  }());
  for (int i = 0; i < kStreams; ++i) EXPECT_EQ(got[i], payloads[i]) << "stream " << i;
}

TEST(QuicStreams, OwnControllerGateStillDeliversEverything) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto p = make_pair(rt, ids);
  auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
  auto cfg = std::make_shared<zt::QuicClientConfig>(*client_cfg(ids));
  cfg->transport.congestion = zt::CongestionControl::Bbr3;
  const auto payload = pattern(4'000'000, 3);
  zt::Bytes got;
  Done done(rt);
  run(rt, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto c = co_await p.server->accept();
      if (c) {
        auto s = co_await (*c)->accept_bi();
        if (s) got = co_await read_all(*s->recv);
      }
      done.signal();
    }, asio::detached);
    auto c = co_await connected(*p.client, to, cfg);
    if (!c) co_return;
    auto s = co_await (*c)->open_bi();
    if (!s) co_return;
    EXPECT_TRUE((co_await zt::write_all(*s->send, payload)).has_value());
    EXPECT_TRUE((co_await s->send->finish()).has_value());
    co_await done.wait();
    // The gate's window is what the connection reports as its window.
    EXPECT_GE((*c)->stats().cwnd, 4u * 1200u);
  }());
  EXPECT_EQ(got, payload);
}

// ZORVA_CC names the controller both ends of a real connection run, as
// the configurations read it when they are made: "bbr" ngtcp2's BBR,
// "bbr3" the program's own, anything else (unset, blank, upper case,
// another name) CUBIC.
TEST(QuicConfig, EachEndRunsTheControllerZorvaCcNames) {
  using CC = zt::CongestionControl;
  const struct {
    const char* cc;
    CC expected;
    const char* name;
  } cases[] = {
      {nullptr, CC::Cubic, "cubic"}, {"", CC::Cubic, "cubic"},      {"  ", CC::Cubic, "cubic"},
      {"cubic", CC::Cubic, "cubic"}, {"BBR", CC::Cubic, "cubic"},   {"bbr2", CC::Cubic, "cubic"},
      {"reno", CC::Cubic, "cubic"},  {"bbr", CC::Bbr, "bbr"},       {" bbr\t", CC::Bbr, "bbr"},
      {"bbr3", CC::Bbr3, "bbr3"},    {" bbr3 ", CC::Bbr3, "bbr3"},
  };
  zorva::rt::Runtime rt(2);
  Ids ids;
  const auto payload = pattern(256 * 1024, 9);
  for (const auto& k : cases) {
    const std::string label = k.cc ? "\"" + std::string(k.cc) + "\"" : "(unset)";
    SCOPED_TRACE(label);
    zorva::test::EnvVar cc("ZORVA_CC", k.cc);
    auto p = make_pair(rt, ids);
    auto cfg = client_cfg(ids);
    EXPECT_EQ(cfg->transport.congestion, k.expected);
    EXPECT_EQ(cfg->transport.initial_window, zt::initial_window_for(k.expected));
    auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
    std::optional<zt::CongestionControl> client_runs, server_runs;
    zt::Bytes got;
    Done done(rt);
    run(rt, [&]() -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
        auto c = co_await p.server->accept();
        if (c) {
          auto s = co_await (*c)->accept_bi();
          if (s) got = co_await read_all(*s->recv);
          server_runs = (*c)->stats().controller;
        }
        done.signal();
      }, asio::detached);
      auto c = co_await connected(*p.client, to, cfg);
      if (!c) co_return;
      auto s = co_await (*c)->open_bi();
      if (!s) co_return;
      EXPECT_TRUE((co_await zt::write_all(*s->send, payload)).has_value());
      EXPECT_TRUE((co_await s->send->finish()).has_value());
      co_await done.wait();
      client_runs = (*c)->stats().controller;
    }());
    EXPECT_EQ(got, payload);
    EXPECT_EQ(client_runs, k.expected);
    EXPECT_EQ(server_runs, k.expected);
    if (client_runs) EXPECT_STREQ(zt::congestion_name(*client_runs), k.name);
  }
}

namespace {

// Two in-memory datagram sockets wired to each other (as an ICE path or a
// relay link would be): QUIC must run over any DatagramSocket.
struct MemoryLink {
  struct Queue {
    explicit Queue(const asio::any_io_executor& ex) : sig(ex) {}
    std::mutex m;
    std::deque<zt::Bytes> q;
    bool closed = false;
    zt::detail::Signal sig;
  };
  // Counts closed sockets, so the test can wait for the endpoints' tasks to let go.
  struct Closed {
    explicit Closed(const asio::any_io_executor& ex) : sig(ex) {}
    std::atomic<int> n{0};
    zt::detail::Signal sig;
  };
  class Socket final : public zt::DatagramSocket {
   public:
    Socket(std::shared_ptr<Queue> in, std::shared_ptr<Queue> out, zt::SocketAddress self,
           zt::SocketAddress peer, std::shared_ptr<Closed> closed)
        : in_(std::move(in)), out_(std::move(out)), self_(self), peer_(peer),
          closed_(std::move(closed)) {}
    // The address later datagrams seem to come from (a NAT rebinding).
    void rebind_peer(zt::SocketAddress a) {
      std::lock_guard lk(in_->m);
      peer_ = a;
    }
    zt::SocketAddress local_address() const override { return self_; }
    zt::SendStatus try_send(const zt::SocketAddress&, std::span<const std::uint8_t> data,
                            std::size_t segment) override {
      std::lock_guard lk(out_->m);
      if (out_->closed) return zt::SendStatus::Failed;
      if (refusing_ && refusing_()) {
        ++refused_;
        return zt::SendStatus::WouldBlock;
      }
      if (segment == 0 || segment >= data.size()) segment = data.size();
      for (std::size_t o = 0; o < data.size(); o += segment) {
        if (dropping_ && dropping_()) continue;  // lost on the way
        out_->q.emplace_back(data.begin() + o, data.begin() + std::min(data.size(), o + segment));
      }
      sent_ += 1;
      out_->sig.notify();
      return zt::SendStatus::Ok;
    }
    asio::awaitable<void> wait_writable() override { co_return; }
    asio::awaitable<zorva::Result<std::size_t>> receive(std::span<zt::RecvDatagram> out) override {
      for (;;) {
        {
          std::lock_guard lk(in_->m);
          if (in_->closed) co_return zorva::fail("closed");
          if (!in_->q.empty()) {
            std::size_t n = 0;
            held_.clear();
            while (n < out.size() && !in_->q.empty()) {
              held_.push_back(std::move(in_->q.front()));
              in_->q.pop_front();
              ++n;
            }
            for (std::size_t i = 0; i < n; ++i)
              out[i] = zt::RecvDatagram{held_[i].data(), held_[i].size(), 0, peer_};
            co_return n;
          }
        }
        co_await in_->sig.wait();
      }
    }
    void close() override {
      {
        std::lock_guard lk(in_->m);
        in_->closed = true;
      }
      in_->sig.notify();
      ++closed_->n;
      closed_->sig.notify();
    }
    int sent_ = 0;
    // While it answers true, sends are refused although the socket always
    // reports room (as a kernel short of buffers answers ENOBUFS).
    std::function<bool()> refusing_;
    std::atomic<int> refused_{0};
    // While it answers true, datagrams sent are lost (called under the
    // queue's lock).
    std::function<bool()> dropping_;

   private:
    std::shared_ptr<Queue> in_, out_;
    zt::SocketAddress self_, peer_;
    std::shared_ptr<Closed> closed_;
    std::deque<zt::Bytes> held_;
  };
};

// A client endpoint at 10.0.0.1:1000 and a server endpoint at 10.0.0.2:2000
// over one MemoryLink; `refusing` (if any) is the client socket's.
struct MemoryEndpoints {
  MemoryEndpoints(zorva::rt::Runtime& rt, Ids& ids, std::function<bool()> refusing = {},
                  zt::EngineHome home = zt::EngineHome::engine_thread)
      : addr_a(*zt::SocketAddress::parse("10.0.0.1", 1000)), addr_b(*zt::SocketAddress::parse("10.0.0.2", 2000)),
        closed(std::make_shared<MemoryLink::Closed>(rt.context().get_executor())) {
    auto a_to_b = std::make_shared<MemoryLink::Queue>(rt.context().get_executor());
    auto b_to_a = std::make_shared<MemoryLink::Queue>(rt.context().get_executor());
    auto sock_a = std::make_unique<MemoryLink::Socket>(b_to_a, a_to_b, addr_a, addr_b, closed);
    auto sock_b = std::make_unique<MemoryLink::Socket>(a_to_b, b_to_a, addr_b, addr_a, closed);
    sock_a->refusing_ = std::move(refusing);
    raw_a = sock_a.get();
    raw_b = sock_b.get();
    server = zt::quic_endpoint_over(rt.context(), std::move(sock_b),
                                    *zt::quic_server_config(ids.server, ids.client.fingerprint), home);
    client = zt::quic_endpoint_over(rt.context(), std::move(sock_a), nullptr, home);
  }
  // Closes both endpoints and waits until their sockets are let go.
  void close(zorva::rt::Runtime& rt) {
    server->close();
    client->close();
    rt.block_on([this]() -> asio::awaitable<void> {
      while (closed->n.load() < 2) co_await closed->sig.wait();
    }());
  }
  zt::SocketAddress addr_a, addr_b;
  std::shared_ptr<MemoryLink::Closed> closed;
  MemoryLink::Socket* raw_a = nullptr;
  MemoryLink::Socket* raw_b = nullptr;
  std::shared_ptr<zt::QuicEndpoint> server, client;
};

}  // namespace

TEST(QuicOverDatagramSocket, RunsOverAnInMemoryLink) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  MemoryEndpoints ep(rt, ids);
  auto* raw_a = ep.raw_a;
  auto* raw_b = ep.raw_b;
  auto& server = ep.server;
  auto& client = ep.client;
  const auto addr_b = ep.addr_b;
  zt::Bytes got, got2;
  std::string moved_to;
  Done done(rt);
  const auto payload = pattern(500'000, 9);
  run(rt, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto c = co_await server->accept();
      if (c) {
        EXPECT_EQ((*c)->remote_address().to_string(), "10.0.0.1:1000");
        auto s = co_await (*c)->accept_uni();
        if (s) got = co_await read_all(**s);
        // The client's address changes under the connection: the server
        // validates the new path and follows it.
        raw_b->rebind_peer(*zt::SocketAddress::parse("10.0.0.9", 1900));
        done.signal();
        auto s2 = co_await (*c)->accept_uni();
        if (s2) got2 = co_await read_all(**s2);
        // Data from the new address may all arrive before its path
        // validation ends; the connection follows the address once it has.
        asio::steady_timer t(co_await asio::this_coro::executor);
        for (int i = 0; i < 100 && (*c)->remote_address().to_string() != "10.0.0.9:1900"; ++i) {
          t.expires_after(std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
        }
        moved_to = (*c)->remote_address().to_string();
      }
      done.signal();
    }, asio::detached);
    auto c = co_await connected(*client, addr_b, client_cfg(ids));
    if (!c) co_return;
    auto s = co_await (*c)->open_uni();
    if (!s) co_return;
    EXPECT_TRUE((co_await zt::write_all(**s, payload)).has_value());
    EXPECT_TRUE((co_await (*s)->finish()).has_value());
    co_await done.wait(1);
    auto s2 = co_await (*c)->open_uni();
    if (!s2) co_return;
    EXPECT_TRUE((co_await zt::write_all(**s2, payload)).has_value());
    EXPECT_TRUE((co_await (*s2)->finish()).has_value());
    co_await done.wait(2);
  }());
  EXPECT_EQ(got, payload);
  EXPECT_EQ(got2, payload);
  EXPECT_EQ(moved_to, "10.0.0.9:1900");
  EXPECT_GT(raw_a->sent_, 0);
  ep.close(rt);
}

// Streams opened and given up at every moment of their opening, many times,
// on a path that loses packets both ways, by callers on other threads than
// the connection's engine: a cancellation never reaches the engine's strand
// (under ASan a stale one shows as a use after free), and the connection
// still carries a stream whole at the end.
TEST(QuicStreams, OpensCancelledAtEveryMomentOnALossyPathLeaveTheConnectionSound) {
  zorva::rt::Runtime rt(4);
  Ids ids;
  MemoryEndpoints ep(rt, ids);
  std::mt19937 loss_rng(5);
  std::mutex loss_m;
  auto lossy = [&] {
    std::lock_guard lk(loss_m);
    return loss_rng() % 100 < 5;
  };
  ep.raw_a->dropping_ = lossy;
  ep.raw_b->dropping_ = lossy;
  constexpr int kRounds = 400;
  std::atomic<int> opened{0}, cancelled{0};
  zt::Bytes echoed;
  const auto payload = pattern(200'000, 3);
  // Outlive the test's coroutine: the server's loop and the openers signal
  // them last.
  Done accepted(rt), server_ended(rt), ended(rt);
  run(rt, [&]() -> asio::awaitable<void> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    std::shared_ptr<zt::QuicConnection> served;
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      struct Ending {
        Done& d;
        ~Ending() { d.signal(); }
      } ending{server_ended};
      auto c = co_await ep.server->accept();
      if (c) served = *c;
      accepted.signal();
      if (!c) co_return;
      // Every stream that reaches the server is echoed; the accepts are
      // given up at random moments too.
      for (int i = 0;; ++i) {
        asio::steady_timer t(ex, std::chrono::microseconds(50 * (i % 40)));
        auto r = co_await ((*c)->accept_bi() || t.async_wait(asio::use_awaitable));
        if (r.index() != 0) continue;
        auto bi = std::move(std::get<0>(r));
        if (!bi) co_return;
        auto st = std::make_shared<zt::QuicBiStream>(std::move(*bi));
        asio::co_spawn(ex, [st]() -> asio::awaitable<void> {
          // Streams given up by the client end here with its reset.
          zt::Bytes data;
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            auto n = co_await st->recv->read(buf);
            if (!n) co_return;
            if (*n == 0) break;
            data.insert(data.end(), buf.begin(), buf.begin() + *n);
          }
          co_await zt::write_all(*st->send, data);
          co_await st->send->finish();
        }, asio::detached);
      }
    }, asio::detached);
    auto c = co_await connected(*ep.client, ep.addr_b, client_cfg(ids));
    if (!c) co_return;
    auto conn = *c;
    co_await accepted.wait();
    // Rounds of four openers on the pool's threads, each raced against a
    // timer that ends it somewhere between at once and well after the open.
    for (int round = 0; round < kRounds / 4; ++round) {
      for (int k = 0; k < 4; ++k) {
        const int i = round * 4 + k;
        asio::co_spawn(asio::make_strand(rt.context()), [&, i, conn]() -> asio::awaitable<void> {
          auto sex = co_await asio::this_coro::executor;
          asio::steady_timer t(sex, std::chrono::microseconds(37 * (i % 53)));
          auto r = co_await (conn->open_bi() || t.async_wait(asio::use_awaitable));
          if (r.index() == 0 && std::get<0>(r)) {
            ++opened;
            auto& bi = *std::get<0>(r);
            // Half of the streams are dropped unwritten, the others reset.
            if (i % 2) (void)co_await bi.send->finish();
          } else {
            ++cancelled;
          }
          ended.signal();
        }, asio::detached);
      }
      co_await ended.wait(4 * (round + 1));
    }
    // The connection is still whole: one more stream goes there and back.
    auto bi = co_await conn->open_bi();
    if (!bi) {
      ADD_FAILURE() << bi.error().text;
      co_return;
    }
    EXPECT_TRUE((co_await zt::write_all(*bi->send, payload)).has_value());
    EXPECT_TRUE((co_await bi->send->finish()).has_value());
    echoed = co_await read_all(*bi->recv);
    conn->close(0, {});
    if (served) served->close(0, {});
    co_await server_ended.wait();
  }());
  EXPECT_EQ(opened.load() + cancelled.load(), kRounds);
  EXPECT_GT(opened.load(), 0);
  EXPECT_GT(cancelled.load(), 0);
  EXPECT_EQ(echoed, payload);
  ep.close(rt);
}

TEST(QuicOverDatagramSocket, ASocketThatRefusesWhileReportingRoomIsNotSpunOn) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  // Once armed, the client's socket refuses every send for 300 ms from its
  // first refusal, while its wait for room returns at once.
  std::atomic<bool> armed{false};
  std::mutex m;
  std::optional<std::chrono::steady_clock::time_point> first;
  MemoryEndpoints ep(rt, ids, [&] {
    if (!armed.load()) return false;
    std::lock_guard lk(m);
    const auto now = std::chrono::steady_clock::now();
    if (!first) first = now;
    return now - *first < std::chrono::milliseconds(300);
  });
  auto* raw_a = ep.raw_a;
  auto& server = ep.server;
  auto& client = ep.client;
  const auto addr_b = ep.addr_b;
  zt::Bytes got;
  Done done(rt);
  const auto payload = pattern(2'000'000, 5);
  run(rt, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto c = co_await server->accept();
      if (c) {
        auto s = co_await (*c)->accept_uni();
        if (s) got = co_await read_all(**s);
      }
      done.signal();
    }, asio::detached);
    auto c = co_await connected(*client, addr_b, client_cfg(ids));
    if (!c) co_return;
    auto s = co_await (*c)->open_uni();
    if (!s) co_return;
    armed = true;
    EXPECT_TRUE((co_await zt::write_all(**s, payload)).has_value());
    EXPECT_TRUE((co_await (*s)->finish()).has_value());
    co_await done.wait();
  }());
  EXPECT_EQ(got, payload);
  // Retrying at once would try thousands of times in 300 ms; growing pauses
  // (0.1 ms doubling to 10 ms) try a few dozen times.
  EXPECT_GT(raw_a->refused_.load(), 1);
  EXPECT_LT(raw_a->refused_.load(), 200);
  ep.close(rt);
}

// Bytes written and finished in the same turn as the connection's end (its
// close, its release, its endpoint's stop) reach the peer whole before the
// end does: the end's pass takes the writes queued before it and sends them
// first. Both engines run on the application's own thread, as a command's
// primary connection does.
TEST(QuicOverDatagramSocket, BytesWrittenRightBeforeTheEndReachThePeerWhole) {
  enum class End { close, release, stop };
  struct Case {
    const char* name;
    End end;
  };
  const Case cases[] = {{"closed", End::close}, {"let go of", End::release}, {"endpoint stopped", End::stop}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    zorva::rt::Runtime rt(1, 1, zorva::rt::MainThread::own);
    Ids ids;
    MemoryEndpoints ep(rt, ids, {}, zt::EngineHome::context_thread);
    auto dialed = run(rt, connected(*ep.client, ep.addr_b, client_cfg(ids)));
    ASSERT_TRUE(dialed.has_value());
    auto accepted = run(rt, ep.server->accept());
    ASSERT_TRUE(accepted.has_value());
    // Records of a few hundred bytes, as a session's control messages: a
    // close ends the connection's sending at once, so only what the pass
    // before it may put on the wire reaches the peer (RFC 9000 section 10.2).
    const auto payload = pattern(900, 3);
    zt::Bytes got;
    Done done(rt);
    run(rt, [&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
        auto bi = co_await (*accepted)->accept_bi();
        if (bi) {
          std::uint8_t one[1];
          auto n = co_await bi->recv->read(one);
          if (n && *n == 1 && co_await zt::write_all(*bi->send, zt::ByteSpan(one, 1)))
            got = co_await read_all(*bi->recv);
        }
        done.signal();
      }, asio::detached);
      auto bi = co_await (*dialed)->open_bi();
      if (!bi) {
        ADD_FAILURE() << bi.error().text;
        co_return;
      }
      // One byte there and back: the stream is open at both ends.
      const std::uint8_t hello[1] = {7};
      std::uint8_t back[1];
      EXPECT_TRUE(co_await zt::write_all(*bi->send, zt::ByteSpan(hello, 1)));
      auto n = co_await bi->recv->read(back);
      EXPECT_TRUE(n && *n == 1);
      // The rest, its end and the connection's end, in one turn.
      for (std::size_t at = 0; at < payload.size(); at += 300)
        EXPECT_TRUE(co_await zt::write_all(*bi->send, zt::ByteSpan(payload.data() + at, 300)));
      EXPECT_TRUE(co_await bi->send->finish());
      switch (k.end) {
        case End::close:
          (*dialed)->close(0, {});
          break;
        case End::release:
          bi->send.reset();
          bi->recv.reset();
          dialed->reset();
          break;
        case End::stop:
          ep.client->close();
          break;
      }
      co_await done.wait();
    }());
    EXPECT_TRUE(got == payload) << got.size() << " of " << payload.size() << " bytes";
    dialed->reset();
    accepted->reset();
    ep.close(rt);
  }
}

// A connection the application has let go of, or closed, owes its closing
// packet until its socket has taken it (a program waits for that before it
// ends without its teardown); one still open and held owes nothing.
TEST(QuicEnds, ALetGoConnectionOwesItsCloseUntilItsSocketTakesIt) {
  struct Case {
    const char* name;
    bool release;  // else closed and still held
  };
  const Case cases[] = {{"released", true}, {"closed, still held", false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    zorva::rt::Runtime rt(2);
    Ids ids;
    std::atomic<bool> refuse{false};
    MemoryEndpoints ep(rt, ids, [&refuse] { return refuse.load(); });
    auto dialed = run(rt, connected(*ep.client, ep.addr_b, client_cfg(ids)));
    ASSERT_TRUE(dialed.has_value());
    auto accepted = run(rt, ep.server->accept());
    ASSERT_TRUE(accepted.has_value());
    EXPECT_TRUE(zt::quic_ends_sent(std::chrono::milliseconds(0)));
    auto c = std::move(*dialed);
    refuse = true;
    if (k.release)
      c.reset();
    else
      c->close(0, {});
    EXPECT_FALSE(zt::quic_ends_sent(std::chrono::milliseconds(50)));  // the socket refuses the close
    refuse = false;
    EXPECT_TRUE(zt::quic_ends_sent(std::chrono::seconds(10)));
    run(rt, (*accepted)->closed());  // and it reached the peer
    EXPECT_TRUE((*accepted)->close_reason().has_value());
    c.reset();
    accepted->reset();
    ep.close(rt);
  }
}

TEST(QuicStreams, DroppedReceiveHalfStopsThePeerButNotTheOtherDirection) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto p = make_pair(rt, ids);
  auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
  Done done(rt);
  run(rt, [&]() -> asio::awaitable<void> {
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      auto c = co_await p.server->accept();
      if (c) {
        auto s = co_await (*c)->accept_bi();
        if (s) {
          std::vector<std::uint8_t> buf(10);
          auto n = co_await s->recv->read(buf);
          EXPECT_TRUE(n.has_value());
          s->recv.reset();  // asks the peer to stop sending
          std::string reply = "reply";
          co_await zt::write_all(*s->send, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()));
          co_await s->send->finish();
        }
        co_await (*c)->closed();
      }
      done.signal();
    }, asio::detached);
    auto c = co_await p.client->connect(to, client_cfg(ids));
    if (!c) co_return;
    auto s = co_await (*c)->open_bi();
    if (!s) co_return;
    auto chunk = pattern(65536, 1);
    std::string failure;
    for (int i = 0; i < 2000 && failure.empty(); ++i) {
      auto w = co_await s->send->write(chunk);
      if (!w) failure = w.error().text;
      if (i == 0) {
        auto back = co_await read_all(*s->recv);
        EXPECT_EQ(std::string(back.begin(), back.end()), "reply");
      }
    }
    EXPECT_EQ(failure, "stream stopped by peer: code 0");
    (*c)->close(0, {});
    co_await done.wait();
  }());
}

// Connections dropped while their last written bytes wait for the engine's
// next pass (enough is in flight): that pass takes their requests, releases
// them and goes on to the other connections of the endpoint, which stays
// sound; a connection made afterwards carries its stream whole.
TEST(QuicStreams, ConnectionsDroppedWhileTheirWritesWaitForTheNextPassLeaveTheEndpointSound) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto p = make_pair(rt, ids);
  auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
  constexpr int kRounds = 12, kConns = 6;
  const auto chunk = pattern(65536, 3);
  const auto last = pattern(1u << 20, 7);
  std::vector<zt::Bytes> got(1);
  Done done(rt);
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The server reads whatever comes until each connection goes.
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (;;) {
        auto c = co_await p.server->accept();
        if (!c) co_return;
        asio::co_spawn(ex, [](std::shared_ptr<zt::QuicConnection> c, std::vector<zt::Bytes>* got,
                              Done* done) -> asio::awaitable<void> {
          auto s = co_await c->accept_uni();
          if (!s) co_return;
          // A dropped connection's stream ends in its close.
          zt::Bytes all;
          std::vector<std::uint8_t> buf(65536);
          for (;;) {
            auto n = co_await (*s)->read(buf);
            if (!n || *n == 0) break;
            all.insert(all.end(), buf.begin(), buf.begin() + *n);
          }
          if (all.size() == (1u << 20)) {
            (*got)[0] = std::move(all);
            done->signal();
          }
        }(*c, &got, &done), asio::detached);
      }
    }, asio::detached);
    asio::steady_timer pause(ex);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::shared_ptr<zt::QuicConnection>> conns;
      std::vector<std::shared_ptr<zt::QuicSendStream>> streams;
      for (int i = 0; i < kConns; ++i) {
        auto c = co_await p.client->connect(to, client_cfg(ids));
        if (!c) co_return ADD_FAILURE() << c.error().text;
        auto s = co_await (*c)->open_uni();
        if (!s) co_return ADD_FAILURE() << s.error().text;
        conns.push_back(*c);
        streams.push_back(std::shared_ptr<zt::QuicSendStream>(std::move(*s)));
      }
      // Writes after the first ones find enough in flight and wait for a pass.
      for (int k = 0; k < 8; ++k) {
        if (k > 0) {
          pause.expires_after(std::chrono::microseconds(200));
          co_await pause.async_wait(asio::use_awaitable);
        }
        for (auto& s : streams) (void)co_await s->write(chunk);
      }
      streams.clear();
      conns.clear();  // released with their last writes still waiting
    }
    auto c = co_await p.client->connect(to, client_cfg(ids));
    if (!c) co_return ADD_FAILURE() << c.error().text;
    auto s = co_await (*c)->open_uni();
    if (!s) co_return ADD_FAILURE() << s.error().text;
    if (co_await zt::write_all(**s, last)) (void)co_await (*s)->finish();
    co_await done.wait_at_most(std::chrono::seconds(30));
  }());
  EXPECT_EQ(got[0], last);
}

// The end of a session: the server ends its side first, the client reads
// that end, ends its own and closes the connection. Its FIN may still be
// unsent (or lost) when it closes: end_taken waits until the server has it,
// so the server reads a clean end of the stream, not the connection's close,
// also when the datagrams carrying the FIN are lost.
TEST(QuicStreams, AnEndTakenBeforeTheCloseReachesThePeerAlsoWhenItsFirstSendIsLost) {
  struct Case {
    const char* name;
    int lost_after_finish;  // client datagrams lost right after its FIN was asked for
  };
  const Case cases[] = {{"nothing lost", 0}, {"the FIN's first datagrams lost", 2}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    zorva::rt::Runtime rt(2);
    Ids ids;
    MemoryEndpoints ep(rt, ids);
    std::atomic<int> to_lose{0};
    ep.raw_a->dropping_ = [&to_lose] {
      if (to_lose.load() <= 0) return false;
      --to_lose;
      return true;
    };
    Done done(rt);
    std::string server_end;
    zorva::Status taken;
    run(rt, [&]() -> asio::awaitable<void> {
      asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
        auto c = co_await ep.server->accept();
        if (c) {
          auto s = co_await (*c)->accept_bi();
          if (s) {
            std::vector<std::uint8_t> buf(64);
            auto n = co_await s->recv->read(buf);
            EXPECT_TRUE(n.has_value());
            co_await s->send->finish();  // this side ends first
            for (;;) {
              auto r = co_await s->recv->read(buf);
              if (!r) {
                server_end = r.error().text;
                break;
              }
              if (*r == 0) {
                server_end = "end of stream";
                break;
              }
            }
          }
          co_await (*c)->closed();  // held until the client closes (its FIN acknowledged first)
        }
        done.signal();
      }, asio::detached);
      auto c = co_await ep.client->connect(ep.addr_b, client_cfg(ids));
      if (!c) co_return;
      auto s = co_await (*c)->open_bi();
      if (!s) co_return;
      auto hello = pattern(16, 3);
      (void)co_await zt::write_all(*s->send, hello);
      auto back = co_await read_all(*s->recv);  // until the server's end
      EXPECT_TRUE(back.empty());
      to_lose = k.lost_after_finish;
      (void)co_await s->send->finish();
      taken = co_await s->send->end_taken();
      (*c)->close(0, {});
      co_await done.wait_at_most(std::chrono::seconds(10));
    }());
    EXPECT_TRUE(taken.has_value()) << taken.error().text;
    EXPECT_EQ(server_end, "end of stream");
    ep.close(rt);
  }
}

TEST(QuicEgress, PinnedClientEndpointDialsFromThePinnedAddress) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto p = make_pair(rt, ids);
  zt::EgressPin pin;
  pin.address = *zt::SocketAddress::parse("127.0.0.1", 0);
  auto ep = zt::quic_endpoint(rt.context(), pin);
  ASSERT_TRUE(ep.has_value());
  EXPECT_EQ((*ep)->local_address().ip_text(), "127.0.0.1");
  auto to = *zt::SocketAddress::parse("127.0.0.1", p.port);
  std::string seen_from;
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = co_await (*ep)->connect(to, client_cfg(ids));
    EXPECT_TRUE(c.has_value());
    auto a = co_await p.server->accept();
    EXPECT_TRUE(a.has_value());
    if (a) seen_from = (*a)->remote_address().to_string();
  }());
  EXPECT_EQ(seen_from, "127.0.0.1:" + std::to_string((*ep)->local_address().port()));
}

// Sockets sharing one port, each with an endpoint (and an engine thread) of
// its own: dials steered to different sockets all come up and carry data, as
// they can only when the kernel hands each one's packets to the socket whose
// endpoint knows its connection IDs.
TEST(QuicShards, SteeredDialsReachTheirOwnSocketsOfTheGroup) {
  zorva::rt::Runtime rt(2);
  Ids ids;
  auto fds = zt::bind_udp_shards(0, 4);
  ASSERT_TRUE(fds.has_value()) << fds.error().text;
  const std::size_t shards = fds->size();
  EXPECT_EQ(shards, 4u) << "SO_REUSEPORT with a steering program is available on Linux";
  auto server = zt::quic_endpoint_on_shards(rt.context(), std::move(*fds),
                                            *zt::quic_server_config(ids.server, ids.client.fingerprint));
  ASSERT_TRUE(server.has_value());
  const auto to = *zt::SocketAddress::parse("127.0.0.1", (*server)->local_address().port());
  std::vector<std::shared_ptr<zt::QuicEndpoint>> clients;
  for (std::uint8_t i = 0; i < 6; ++i) {
    auto c = zt::quic_endpoint(rt.context(), std::nullopt, i);
    ASSERT_TRUE(c.has_value());
    clients.push_back(*c);
  }
  int echoed = 0;
  run(rt, [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Done served(rt);
    // Each served connection gets a task of its own (built into locals: g++ 12
    // destroys the temporaries of a statement with a co_await twice).
    auto serve = [&served](std::shared_ptr<zt::QuicConnection> conn) -> asio::awaitable<void> {
      auto s = co_await conn->accept_bi();
      if (s) {
        auto got = co_await read_all(*s->recv);
        co_await zt::write_all(*s->send, got);
        co_await s->send->finish();
        co_await s->send->wait_acked();
      }
      served.signal();
    };
    asio::co_spawn(ex, [&]() -> asio::awaitable<void> {
      for (std::size_t n = 0; n < clients.size(); ++n) {
        auto c = co_await (*server)->accept();
        if (!c) break;
        auto task = serve(*c);
        asio::co_spawn(ex, std::move(task), asio::detached);
      }
    }, asio::detached);
    for (std::size_t i = 0; i < clients.size(); ++i) {
      auto c = co_await clients[i]->connect(to, client_cfg(ids));
      if (!c) {
        ADD_FAILURE() << "dial " << i << ": " << c.error().text;
        continue;
      }
      auto s = co_await (*c)->open_bi();
      if (!s) continue;
      const auto msg = pattern(100'000, static_cast<std::uint8_t>(i));
      co_await zt::write_all(*s->send, msg);
      co_await s->send->finish();
      if (co_await read_all(*s->recv) == msg) ++echoed;
    }
    co_await served.wait(static_cast<int>(clients.size()));
  }());
  EXPECT_EQ(echoed, 6);
}

// A group's port is its own: another group (of this process or another
// one of the same user) can neither be handed it for port 0 nor join it by
// naming it, so no group ever receives datagrams meant for another.
TEST(QuicShards, AGroupsPortIsNeverSharedWithAnotherGroup) {
  auto a = zt::bind_udp_shards(0, 4);
  ASSERT_TRUE(a.has_value()) << a.error().text;
  ASSERT_EQ(a->size(), 4u);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getsockname((*a)[0].get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  EXPECT_FALSE(zt::bind_udp_shards(port, 4).has_value());
  for (int i = 0; i < 200; ++i) {
    auto b = zt::bind_udp_shards(0, 2);
    ASSERT_TRUE(b.has_value()) << b.error().text;
    sockaddr_storage bs{};
    socklen_t blen = sizeof bs;
    ASSERT_EQ(getsockname((*b)[0].get(), reinterpret_cast<sockaddr*>(&bs), &blen), 0);
    ASSERT_NE(ntohs(reinterpret_cast<sockaddr_in6*>(&bs)->sin6_port), port);
  }
}

// The steering program of a socket group: a short header's destination ID
// starts at byte 1, a long header's at byte 6 (RFC 9000 section 17); the
// socket is that byte modulo the group's size.
TEST(QuicShards, KernelSteersByTheConnectionIdsFirstByte) {
  auto fds = zt::bind_udp_shards(0, 4);
  ASSERT_TRUE(fds.has_value()) << fds.error().text;
  ASSERT_EQ(fds->size(), 4u);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ASSERT_EQ(getsockname((*fds)[0].get(), reinterpret_cast<sockaddr*>(&ss), &len), 0);
  const std::uint16_t port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  const auto to = *zt::SocketAddress::parse("127.0.0.1", port);
  struct Case {
    std::vector<std::uint8_t> packet;
    std::size_t socket;
  } cases[] = {
      {{0x40, 0x00, 1, 2, 3}, 0},                     // short header, ID byte 0
      {{0x41, 0x05, 1, 2, 3}, 1},                     // 5 % 4
      {{0x43, 0xfe, 1, 2, 3}, 2},                     // 254 % 4
      {{0xc0, 0, 0, 0, 1, 8, 0x07, 1, 2, 3, 4, 5}, 3}, // long header, ID byte 0x07
      {{0xc3, 0, 0, 0, 1, 8, 0x0c, 1, 2, 3}, 0},       // 12 % 4
  };
  int tx = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(tx, 0);
  for (const auto& c : cases) {
    ASSERT_EQ(::sendto(tx, c.packet.data(), c.packet.size(), 0, to.sa(), to.len),
              static_cast<ssize_t>(c.packet.size()));
    std::optional<std::size_t> got;
    for (int spin = 0; spin < 200 && !got; ++spin) {
      for (std::size_t i = 0; i < fds->size(); ++i) {
        std::uint8_t buf[64];
        if (::recv((*fds)[i].get(), buf, sizeof buf, MSG_DONTWAIT) > 0) got = i;
      }
      if (!got) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(got, std::optional<std::size_t>(c.socket)) << "first byte " << int(c.packet[0]);
  }
  ::close(tx);
}
