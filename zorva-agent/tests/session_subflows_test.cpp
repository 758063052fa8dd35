// The extra direct subflows of a QUIC link against real endpoints on
// loopback: dialled beside the primary connection's handshake or after it
// (also against a listener that opens its endpoint only once the primary is
// up), they are bonded at both ends once the primary is up, and they end at
// once when the primary does not come up; a listener whose dialer adds
// subflows while each pays takes them after its window too.
#include "session/quic_subflows.hpp"

#include <zorva/transport/bonded_quic_conn.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <gtest/gtest.h>

#include "quic_loopback.hpp"

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

namespace zorva::agent::detail {
namespace {

using namespace std::chrono_literals;

struct TestRuntime : rt::Runtime {
  TestRuntime() : rt::Runtime(2) {}
  ~TestRuntime() { block_on(rt::sleep_for(300ms)); }
};

constexpr std::size_t kSubflows = 2;

// The listener's real-UDP sockets, bound before anything is dialled (their
// port travels in the answer), and the address the dialer reaches them at.
struct RealUdp {
  std::vector<transport::UdpFd> fds;
  transport::SocketAddress address;
};
std::optional<RealUdp> real_udp() {
  auto fds = transport::bind_udp_shards(0, kListenerShards);
  if (!fds) return std::nullopt;
  auto addr = transport::SocketAddress::parse("127.0.0.1", transport::local_port(fds->front()));
  if (!addr) return std::nullopt;
  return RealUdp{std::move(*fds), *addr};
}

// The listener's endpoint on those sockets, pinned to the dialer's identity,
// accepting the subflows.
rt::Task start_accepts(rt::Runtime& rt, const loopback::LoopbackQuic& quic, RealUdp& real,
                       std::shared_ptr<BondSlot> listener, bool grow = false) {
  auto cfg = transport::quic_server_config(*quic.server_identity(), quic.client_identity()->fingerprint);
  EXPECT_TRUE(cfg);
  if (!cfg) return {};
  auto ep = transport::quic_endpoint_on_shards(rt.context(), std::move(real.fds), *cfg);
  EXPECT_TRUE(ep);
  if (!ep) return {};
  return rt::spawn(rt.executor(), accept_extra_subflows(*ep, std::move(listener), kSubflows, true, grow));
}

rt::Task start_dials(rt::Runtime& rt, const loopback::LoopbackQuic& quic, const RealUdp& real,
                     std::shared_ptr<BondSlot> dialer, std::optional<SubflowStart> start,
                     std::size_t count = kSubflows) {
  return rt::spawn(rt.executor(), dial_extra_subflows(std::move(dialer), start, quic.client_identity(),
                                                      quic.server_identity()->fingerprint, true, {}, real.address,
                                                      kSubflows, count, false));
}

void wait_for_subflows(const transport::BondedQuicConn& c, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (c.subflow_count() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

TEST(QuicSubflows, BondAtBothEndsOnceThePrimaryIsUpWhetherTheyStartBesideItOrAfter) {
  const std::optional<SubflowStart> beside = SubflowStart{transport::CongestionControl::Cubic, 10ms};
  const struct {
    const char* name;
    std::optional<SubflowStart> start;  // the dialer's; none: after the primary
    bool listener_after;  // the listener opens its endpoint once the primary is up
  } cases[] = {
      {"both beside the handshake", beside, false},
      {"both after the primary", std::nullopt, false},
      // Against a listener that starts only then, the early dials wait in
      // its sockets.
      {"dialer beside, listener after", beside, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestRuntime rt;
    loopback::LoopbackQuic quic(rt);
    ASSERT_TRUE(quic.ok());
    auto real = real_udp();
    ASSERT_TRUE(real);
    auto dialer = std::make_shared<BondSlot>(), listener = std::make_shared<BondSlot>();
    rt::Task dials = start_dials(rt, quic, *real, dialer, k.start);
    rt::Task accepts;
    if (!k.listener_after) accepts = start_accepts(rt, quic, *real, listener);
    // The primary's handshake runs meanwhile.
    auto [tx, rx] = quic.connect();
    ASSERT_TRUE(tx && rx);
    if (k.listener_after) accepts = start_accepts(rt, quic, *real, listener);
    auto tx_bond = transport::bonded_dialer({tx}, {quic.client()}, {"primary"});
    auto rx_bond = transport::bonded_listener(rt.context(), {rx}, {quic.server()});
    dialer->set(Bond{tx_bond, tx});
    listener->set(Bond{rx_bond, rx});
    wait_for_subflows(*tx_bond, 1 + kSubflows);
    wait_for_subflows(*rx_bond, 1 + kSubflows);
    EXPECT_EQ(tx_bond->subflow_count(), 1 + kSubflows);
    EXPECT_EQ(rx_bond->subflow_count(), 1 + kSubflows);
    tx_bond->close(0, {});
    rx_bond->close(0, {});
  }
}

// A listener whose dialer adds subflows while each pays keeps taking them
// after its window: one dialled 3 s after the primary is bonded at both ends.
TEST(QuicSubflows, AListenerThatTakesMoreBondsOneDialledAfterItsWindow) {
  TestRuntime rt;
  loopback::LoopbackQuic quic(rt);
  ASSERT_TRUE(quic.ok());
  auto real = real_udp();
  ASSERT_TRUE(real);
  auto dialer = std::make_shared<BondSlot>(), listener = std::make_shared<BondSlot>();
  rt::Task accepts = start_accepts(rt, quic, *real, listener, true);
  auto [tx, rx] = quic.connect();
  ASSERT_TRUE(tx && rx);
  auto tx_bond = transport::bonded_dialer({tx}, {quic.client()}, {"primary"});
  auto rx_bond = transport::bonded_listener(rt.context(), {rx}, {quic.server()});
  dialer->set(Bond{tx_bond, tx});
  listener->set(Bond{rx_bond, rx});
  rt.block_on(rt::sleep_for(kSubflowWindow + 200ms));
  rt::Task dials = start_dials(rt, quic, *real, dialer, std::nullopt, 1);
  wait_for_subflows(*tx_bond, 2);
  wait_for_subflows(*rx_bond, 2);
  EXPECT_EQ(tx_bond->subflow_count(), 2u);
  EXPECT_EQ(rx_bond->subflow_count(), 2u);
  tx_bond->close(0, {});
  rx_bond->close(0, {});
}

TEST(QuicSubflows, EndAtOnceWhenThePrimaryDoesNotComeUp) {
  TestRuntime rt;
  loopback::LoopbackQuic quic(rt);
  ASSERT_TRUE(quic.ok());
  for (const auto& start : {std::optional<SubflowStart>(SubflowStart{transport::CongestionControl::Cubic, 10ms}),
                            std::optional<SubflowStart>()}) {
    auto real = real_udp();
    ASSERT_TRUE(real);
    auto dialer = std::make_shared<BondSlot>(), listener = std::make_shared<BondSlot>();
    rt::Task d = start_dials(rt, quic, *real, dialer, start);
    rt::Task l = start_accepts(rt, quic, *real, listener);
    rt.block_on(rt::sleep_for(100ms));
    dialer->close();
    listener->close();
    // Long before the subflows' own window would end their work.
    const auto within = rt::SteadyClock::now() + kSubflowWindow / 3;
    EXPECT_TRUE(rt.block_on(d.join_until(within))) << (start ? "started beside" : "waiting for the primary");
    EXPECT_TRUE(rt.block_on(l.join_until(within)));
  }
}

}  // namespace
}  // namespace zorva::agent::detail
