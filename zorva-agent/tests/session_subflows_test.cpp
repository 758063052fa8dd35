// The extra direct subflows of a QUIC link against real endpoints on
// loopback: dialled beside the primary connection's handshake or after it,
// they are bonded at both ends once the primary is up, and they end at once
// when the primary does not come up.
#include "session/quic_subflows.hpp"

#include <zorva/transport/bonded_quic_conn.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <gtest/gtest.h>

#include "quic_loopback.hpp"

#include <chrono>
#include <optional>
#include <thread>

namespace zorva::agent::detail {
namespace {

using namespace std::chrono_literals;

struct TestRuntime : rt::Runtime {
  TestRuntime() : rt::Runtime(2) {}
  ~TestRuntime() { block_on(rt::sleep_for(300ms)); }
};

constexpr std::size_t kSubflows = 2;

// The listener's real-UDP endpoint, pinned to the dialer's identity, and the
// address the dialer reaches it at.
struct RealUdp {
  std::shared_ptr<transport::QuicEndpoint> endpoint;
  transport::SocketAddress address;
};
std::optional<RealUdp> real_udp(rt::Runtime& rt, const loopback::LoopbackQuic& quic) {
  auto fds = transport::bind_udp_shards(0, kListenerShards);
  auto cfg = transport::quic_server_config(*quic.server_identity(), quic.client_identity()->fingerprint);
  if (!fds || !cfg) return std::nullopt;
  auto ep = transport::quic_endpoint_on_shards(rt.context(), std::move(*fds), *cfg);
  if (!ep) return std::nullopt;
  auto addr = transport::SocketAddress::parse("127.0.0.1", (*ep)->local_address().port());
  if (!addr) return std::nullopt;
  return RealUdp{*ep, *addr};
}

// Both sides' subflow work, started before the primary is up; returns the
// two tasks.
std::pair<rt::Task, rt::Task> start_subflows(rt::Runtime& rt, const loopback::LoopbackQuic& quic, const RealUdp& real,
                                             std::shared_ptr<BondSlot> dialer, std::shared_ptr<BondSlot> listener,
                                             std::optional<SubflowStart> start) {
  auto ex = rt.executor();
  rt::Task d = rt::spawn(ex, dial_extra_subflows(std::move(dialer), start, quic.client_identity(),
                                                 quic.server_identity()->fingerprint, true, {}, real.address,
                                                 kSubflows));
  rt::Task l = rt::spawn(ex, accept_extra_subflows(real.endpoint, std::move(listener), kSubflows, true));
  return {std::move(d), std::move(l)};
}

void wait_for_subflows(const transport::BondedQuicConn& c, std::size_t n) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (c.subflow_count() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
}

TEST(QuicSubflows, BondAtBothEndsOnceThePrimaryIsUpWhetherTheyStartBesideItOrAfter) {
  const struct {
    const char* name;
    std::optional<SubflowStart> start;
  } cases[] = {
      {"beside the handshake", SubflowStart{transport::CongestionControl::Cubic, 10ms}},
      {"after the primary", std::nullopt},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    TestRuntime rt;
    loopback::LoopbackQuic quic(rt);
    ASSERT_TRUE(quic.ok());
    auto real = real_udp(rt, quic);
    ASSERT_TRUE(real);
    auto dialer = std::make_shared<BondSlot>(), listener = std::make_shared<BondSlot>();
    auto tasks = start_subflows(rt, quic, *real, dialer, listener, k.start);
    // The primary's handshake runs meanwhile.
    auto [tx, rx] = quic.connect();
    ASSERT_TRUE(tx && rx);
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

TEST(QuicSubflows, EndAtOnceWhenThePrimaryDoesNotComeUp) {
  TestRuntime rt;
  loopback::LoopbackQuic quic(rt);
  ASSERT_TRUE(quic.ok());
  auto real = real_udp(rt, quic);
  ASSERT_TRUE(real);
  for (const auto& start : {std::optional<SubflowStart>(SubflowStart{transport::CongestionControl::Cubic, 10ms}),
                            std::optional<SubflowStart>()}) {
    auto dialer = std::make_shared<BondSlot>(), listener = std::make_shared<BondSlot>();
    auto [d, l] = start_subflows(rt, quic, *real, dialer, listener, start);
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
