// Two ICE agents in one process on loopback, with coturn as STUN and TURN.
#include <gtest/gtest.h>

#include "test_runtime.hpp"

#include <functional>
#include <set>

#include <zorva/core/rt.hpp>
#include <zorva/nat/ice_agent.hpp>
#include <zorva/nat/packet_socket.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/test/support.hpp>

using namespace zorva::nat;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace rt = zorva::rt;

#define CO_ASSERT_TRUE(c) \
  do {                    \
    EXPECT_TRUE(c);       \
    if (!(c)) co_return;  \
  } while (0)

using zorva::nat::test_support::read_to_end;
using zorva::nat::test_support::TestRuntime;

namespace {

struct Peer {
  std::shared_ptr<IceAgent> agent;
  std::shared_ptr<rt::Channel<Candidate>> cands = std::make_shared<rt::Channel<Candidate>>();
};

IceAgentSettings loopback_settings() {
  IceAgentSettings s;
  s.interface_ips = {"127.0.0.1"};
  return s;
}

rt::Awaitable<Peer> make_peer(IceAgentSettings s) {
  Peer p;
  auto a = co_await IceAgent::create(co_await asio::this_coro::executor, std::move(s));
  EXPECT_TRUE(a.has_value());
  p.agent = *a;
  auto ch = p.cands;
  p.agent->on_candidate([ch](const Candidate* c) {
    if (c) ch->try_send(*c);
  });
  co_return p;
}

// Forwards a's candidates to b as they are gathered (trickle).
rt::Awaitable<void> trickle(std::shared_ptr<rt::Channel<Candidate>> from,
                            std::shared_ptr<IceAgent> to) {
  while (auto c = co_await from->recv()) to->add_remote_candidate(*IceAgent::parse_candidate(c->to_text()));
}

struct Connected {
  std::shared_ptr<IceConnection> a, b;
};

rt::Awaitable<Connected> connect_pair(Peer& a, Peer& b, std::vector<rt::Task>& tasks) {
  auto ex = co_await asio::this_coro::executor;
  tasks.push_back(rt::spawn(ex, trickle(a.cands, b.agent)));
  tasks.push_back(rt::spawn(ex, trickle(b.cands, a.agent)));
  auto [ua, pa] = a.agent->credentials();
  auto [ub, pb] = b.agent->credentials();
  EXPECT_TRUE((co_await a.agent->gather()).has_value());
  EXPECT_TRUE((co_await b.agent->gather()).has_value());
  auto accepted = std::make_shared<rt::OneShot<std::shared_ptr<IceConnection>>>();
  tasks.push_back(rt::spawn(ex, [](std::shared_ptr<IceAgent> b, std::string u, std::string p,
                                   std::shared_ptr<rt::OneShot<std::shared_ptr<IceConnection>>> out)
                                    -> rt::Awaitable<void> {
    auto c = co_await b->accept(u, p);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    out->set(c ? *c : nullptr);
  }(b.agent, ua, pa, accepted)));
  auto ca = co_await a.agent->dial(ub, pb);
  EXPECT_TRUE(ca.has_value()) << (ca ? "" : ca.error().text);
  auto cb = co_await accepted->wait();
  co_return Connected{ca ? *ca : nullptr, cb ? *cb : nullptr};
}

rt::Awaitable<void> echo(std::shared_ptr<IceConnection> c) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto n = co_await c->recv(buf);
    if (!n) co_return;
    (void)co_await c->send(std::span(buf.data(), *n));
  }
}

rt::Awaitable<void> reader(std::shared_ptr<IceConnection> c,
                           std::shared_ptr<rt::Channel<std::vector<std::uint8_t>>> out) {
  std::vector<std::uint8_t> buf(2048);
  for (;;) {
    auto n = co_await c->recv(buf);
    if (!n) break;
    out->try_send(std::vector<std::uint8_t>(buf.begin(), buf.begin() + *n));
  }
  out->close();
}

// Sends `count` numbered datagrams through the echo with a window, resending
// the outstanding ones when the echo is slow; gives the numbers echoed.
rt::Awaitable<std::set<std::uint32_t>> echo_run(std::shared_ptr<IceConnection> c, std::uint32_t count) {
  auto ex = co_await asio::this_coro::executor;
  auto in = std::make_shared<rt::Channel<std::vector<std::uint8_t>>>();
  auto rd = rt::spawn(ex, reader(c, in));
  std::set<std::uint32_t> got;
  std::uint32_t next = 0;
  constexpr std::uint32_t kWindow = 32;
  const auto datagram = [](std::uint32_t i) {
    std::vector<std::uint8_t> d(200, std::uint8_t(i));
    d[0] = 0x40;  // not STUN
    for (int k = 0; k < 4; ++k) d[1 + k] = std::uint8_t(i >> (8 * k));
    return d;
  };
  int stalls = 0;
  while (got.size() < count && stalls < 20) {
    while (next < count && next - std::uint32_t(got.size()) < kWindow) {
      auto d = datagram(next++);
      (void)co_await c->send(d);
    }
    auto r = co_await in->recv_for(2s);
    if (r.status == rt::RecvStatus::Closed) break;
    if (r.status == rt::RecvStatus::Timeout) {
      ++stalls;
      for (std::uint32_t i = 0; i < next; ++i)
        if (!got.count(i)) (void)co_await c->send(datagram(i));
      continue;
    }
    const auto& d = *r.value;
    if (d.size() != 200) continue;
    std::uint32_t i = 0;
    for (int k = 0; k < 4; ++k) i |= std::uint32_t(d[1 + k]) << (8 * k);
    got.insert(i);
  }
  co_return got;
}

}  // namespace

TEST(IceAgentNet, TwoAgentsOnLoopbackEchoTenThousandDatagrams) {
  TestRuntime rt;
  rt.block_on([&]() -> rt::Awaitable<void> {
    std::vector<rt::Task> tasks;
    auto a = co_await make_peer(loopback_settings());
    auto b = co_await make_peer(loopback_settings());
    auto conn = co_await connect_pair(a, b, tasks);
    if (!conn.a || !conn.b) co_return;
    auto sa = a.agent->selected_pair();
    auto sb = b.agent->selected_pair();
    EXPECT_TRUE(sa && sb);
    if (sa && sb) {
      EXPECT_EQ(sa->local.kind, CandidateKind::Host);
      EXPECT_EQ(sa->remote.addr, sb->local.addr);
      EXPECT_EQ(sb->remote.addr, sa->local.addr);
    }
    EXPECT_EQ(a.agent->state(), IceState::Connected);
    EXPECT_FALSE(a.agent->selected_turn_server().has_value());  // a host pair
    tasks.push_back(rt::spawn(co_await asio::this_coro::executor, echo(conn.b)));
    auto got = co_await echo_run(conn.a, 10'000);
    EXPECT_EQ(got.size(), 10'000u);
    // A second connect is refused; after close everything fails plainly.
    auto again = co_await a.agent->dial("x", "y");
    CO_ASSERT_TRUE(!again.has_value());
    EXPECT_EQ(again.error().text, "ice: connect already called");
    co_await a.agent->close();
    std::vector<std::uint8_t> d{0x40};
    auto s = co_await conn.a->send(d);
    CO_ASSERT_TRUE(!s.has_value());
    EXPECT_EQ(s.error().text, "ice agent closed");
    auto r = co_await conn.a->recv(d);
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error().text, "ice agent closed");
  }());
}

// A peer that goes silent after connecting (its agent closed, as a dead
// process or a dropped UDP path would leave it) fails the survivor's pair at
// the failed timeout, and the survivor's pending read ends with the loss.
TEST(IceAgentNet, ConnectedPairThatGoesSilentEndsTheReadAtTheFailedTimeout) {
  TestRuntime rt;
  rt.block_on([&]() -> rt::Awaitable<void> {
    std::vector<rt::Task> tasks;
    auto s = loopback_settings();
    s.keepalive = 200ms;
    s.disconnected_timeout = 400ms;
    s.failed_timeout = 1200ms;
    auto a = co_await make_peer(s);
    auto b = co_await make_peer(s);
    auto conn = co_await connect_pair(a, b, tasks);
    CO_ASSERT_TRUE(conn.a && conn.b);
    // Connected stays connected while both answer.
    co_await rt::sleep_for(1500ms);
    EXPECT_EQ(a.agent->state(), IceState::Connected);
    co_await b.agent->close();
    const auto silent_since = rt::SteadyClock::now();
    std::vector<std::uint8_t> buf(64);
    auto r = co_await conn.a->recv(buf);
    const auto took = rt::SteadyClock::now() - silent_since;
    CO_ASSERT_TRUE(!r.has_value());
    EXPECT_EQ(r.error().text, "ice: connection lost");
    EXPECT_GE(took, 800ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(a.agent->state(), IceState::Failed);
    auto sent = co_await conn.a->send(buf);
    CO_ASSERT_TRUE(!sent.has_value());
    EXPECT_EQ(sent.error().text, "ice: not connected");
    co_await a.agent->close();
  }());
}

TEST(IceAgentNet, CoturnGivesReflexiveCandidate) {
  zorva::test::Coturn turn;
  TestRuntime rt;
  rt.block_on([&]() -> rt::Awaitable<void> {
    auto s = loopback_settings();
    s.urls.push_back(*parse_ice_url(turn.stun_url()));
    auto p = co_await make_peer(s);
    EXPECT_TRUE((co_await p.agent->gather()).has_value());
    std::optional<Candidate> host, srflx;
    while (!srflx) {
      auto r = co_await p.cands->recv_for(10s);
      if (!r.ok()) break;
      if (r.value->kind == CandidateKind::Host) host = r.value;
      if (r.value->kind == CandidateKind::ServerReflexive) srflx = r.value;
    }
    CO_ASSERT_TRUE(host && srflx);
    // No NAT on loopback: the server sees the host address itself.
    EXPECT_EQ(srflx->addr, host->addr);
    CO_ASSERT_TRUE(srflx->related.has_value());
    EXPECT_EQ(*srflx->related, host->addr);
    EXPECT_NE(srflx->to_text().find(" typ srflx raddr 127.0.0.1 rport "), std::string::npos);
  }());
}

TEST(IceAgentNet, RelayOnlyAgentsSelectARelayedPairThroughCoturn) {
  zorva::test::Coturn turn;
  TestRuntime rt;
  rt.block_on([&]() -> rt::Awaitable<void> {
    std::vector<rt::Task> tasks;
    auto s = loopback_settings();
    s.relay_only = true;
    s.urls.push_back(*parse_ice_url(turn.stun_url()));
    auto t = *parse_ice_url(turn.turn_url());
    t.username = "zorva";
    t.credential = "zorva-test-pass";
    s.urls.push_back(t);
    auto a = co_await make_peer(s);
    auto b = co_await make_peer(s);
    auto conn = co_await connect_pair(a, b, tasks);
    if (!conn.a || !conn.b) co_return;
    for (auto& c : a.agent->local_candidates()) EXPECT_EQ(c.kind, CandidateKind::Relayed);
    auto sa = a.agent->selected_pair();
    CO_ASSERT_TRUE(sa.has_value());
    EXPECT_EQ(sa->local.kind, CandidateKind::Relayed);
    EXPECT_EQ(sa->remote.kind, CandidateKind::Relayed);
    EXPECT_EQ(sa->local.addr.port == turn.port(), false);
    const auto server = a.agent->selected_turn_server();
    CO_ASSERT_TRUE(server.has_value());
    EXPECT_EQ(server->port, turn.port());
    tasks.push_back(rt::spawn(co_await asio::this_coro::executor, echo(conn.b)));
    auto got = co_await echo_run(conn.a, 200);
    EXPECT_EQ(got.size(), 200u);
    co_await a.agent->close();
    co_await b.agent->close();
  }());
}

namespace {

IceAgentSettings relay_settings(const zorva::test::Coturn& turn, std::size_t lanes) {
  auto s = loopback_settings();
  s.relay_only = true;
  s.relay_lanes = lanes;
  s.urls.push_back(*parse_ice_url(turn.stun_url()));
  auto t = *parse_ice_url(turn.turn_url());
  t.username = "zorva";
  t.credential = "zorva-test-pass";
  s.urls.push_back(t);
  return s;
}

using LaneSource = std::function<rt::Awaitable<std::unique_ptr<zorva::transport::DatagramSocket>>()>;

// One QUIC connection over a lane: the client on `client_socket` dials and
// sends `payload` on one unidirectional stream; the server's socket comes
// from `server_socket` once the dial is under way (next_lane_socket gives
// it only after the first datagram is in). The bytes the server read.
rt::Awaitable<std::vector<std::uint8_t>> quic_over(asio::io_context& io, LaneSource server_socket,
                                                   std::unique_ptr<zorva::transport::DatagramSocket> client_socket,
                                                   std::vector<std::uint8_t> payload) {
  auto id_a = *zorva::transport::self_signed_cert();
  auto id_b = *zorva::transport::self_signed_cert();
  auto client = zorva::transport::quic_endpoint_over(io, std::move(client_socket), nullptr);
  auto done = std::make_shared<rt::OneShot<bool>>();
  auto sending = rt::spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<zorva::transport::QuicEndpoint> client, std::shared_ptr<const zorva::transport::QuicClientConfig> cfg,
         std::vector<std::uint8_t> payload, std::shared_ptr<rt::OneShot<bool>> done) -> rt::Awaitable<void> {
        auto c = co_await client->connect(dummy_peer_addr(), cfg);
        if (!c) co_return;
        auto s = co_await (*c)->open_uni();
        if (!s) co_return;
        (void)co_await zorva::transport::write_all(**s, payload);
        (void)co_await (*s)->finish();
        (void)co_await done->wait_for(20s);  // the connection lives until the server has read it all
      }(client, *zorva::transport::quic_client_config(id_a, id_b.fingerprint), std::move(payload), done));
  // A lane whose connection does not come up within the bound gives
  // nothing: both endpoints closed end the dial and the accept.
  auto server_end = std::make_shared<std::shared_ptr<zorva::transport::QuicEndpoint>>();
  auto watchdog = rt::spawn(
      co_await asio::this_coro::executor,
      [](std::shared_ptr<zorva::transport::QuicEndpoint> client,
         std::shared_ptr<std::shared_ptr<zorva::transport::QuicEndpoint>> server,
         std::shared_ptr<rt::OneShot<bool>> done) -> rt::Awaitable<void> {
        if ((co_await done->wait_for(30s)).status != rt::RecvStatus::Timeout) co_return;
        if (*server) (*server)->close();
        client->close();
      }(client, server_end, done));
  std::vector<std::uint8_t> all;
  auto socket = co_await server_socket();
  if (socket) {
    auto server = zorva::transport::quic_endpoint_over(io, std::move(socket),
                                                       *zorva::transport::quic_server_config(id_b, id_a.fingerprint));
    *server_end = server;
    auto c = co_await server->accept();
    if (c) {
      auto st = co_await (*c)->accept_uni();
      if (st) all = co_await read_to_end(**st);
    }
    server->close();
  }
  done->set(true);
  client->close();
  co_return all;
}

}  // namespace

// Three allocations a side: the checks select one pair, the other two pairs
// are lanes that carry QUIC connections of their own while the selected pair
// still carries the connection's datagrams. The dialer's lanes are the pairs
// it knows of, the listener's whatever the dialer opens (or the same pairs,
// once it knows all candidates); a peer with one allocation (older builds)
// leaves both sides without lanes.
TEST(IceAgentNet, RelayLanesCarryTheirOwnQuicConnections) {
  zorva::test::Coturn turn;
  TestRuntime rt;
  const auto text = zorva::test::random_bytes(300000);
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  rt.block_on([&]() -> rt::Awaitable<void> {
    std::vector<rt::Task> tasks;
    auto a = co_await make_peer(relay_settings(turn, 3));
    auto b = co_await make_peer(relay_settings(turn, 3));
    auto conn = co_await connect_pair(a, b, tasks);
    if (!conn.a || !conn.b) co_return;
    // The listener's relayed candidates may still be on their way.
    auto la = conn.a->lane_sockets(dummy_peer_addr());
    for (int i = 0; i < 100 && la.size() < 2; ++i) {
      co_await rt::sleep_for(20ms);
      for (auto& s : conn.a->lane_sockets(dummy_peer_addr())) la.push_back(std::move(s));
    }
    EXPECT_EQ(la.size(), 2u);
    EXPECT_TRUE(conn.a->lane_sockets(dummy_peer_addr()).empty());  // each allocation in one lane
    tasks.push_back(rt::spawn(co_await asio::this_coro::executor, echo(conn.b)));
    // A lane is best effort (one that does not come up is left out of the
    // bond), and now and then one of the two does not come up here under
    // the sanitizers: at least one must, and each that does carries its
    // bytes intact.
    auto lane_b = conn.b;
    std::size_t carried = 0;
    for (std::size_t i = 0; i < la.size(); ++i) {
      const LaneSource next = [lane_b]() {
        return lane_b->next_lane_socket(dummy_peer_addr(), std::chrono::steady_clock::now() + 10s);
      };
      auto got = co_await quic_over(rt.context(), next, std::move(la[i]), payload);
      if (got.empty()) continue;
      EXPECT_EQ(got == payload, true) << "lane " << i << ": " << got.size() << " bytes";
      ++carried;
    }
    EXPECT_GE(carried, 1u);
    // Nothing else opened a lane.
    auto none = co_await conn.b->next_lane_socket(dummy_peer_addr(), std::chrono::steady_clock::now() + 200ms);
    EXPECT_TRUE(none == nullptr);
    auto echoed = co_await echo_run(conn.a, 200);
    EXPECT_EQ(echoed.size(), 200u);
    co_await a.agent->close();
    co_await b.agent->close();
  }());
  rt.block_on([&]() -> rt::Awaitable<void> {
    std::vector<rt::Task> tasks;
    auto a = co_await make_peer(relay_settings(turn, 3));
    auto b = co_await make_peer(relay_settings(turn, 1));
    auto conn = co_await connect_pair(a, b, tasks);
    if (!conn.a || !conn.b) co_return;
    EXPECT_TRUE(conn.a->lane_sockets(dummy_peer_addr()).empty());
    EXPECT_TRUE(conn.b->lane_sockets(dummy_peer_addr()).empty());
    tasks.push_back(rt::spawn(co_await asio::this_coro::executor, echo(conn.b)));
    auto echoed = co_await echo_run(conn.a, 200);
    EXPECT_EQ(echoed.size(), 200u);
    co_await a.agent->close();
    co_await b.agent->close();
  }());
}

// Both sides sign in as one user whose allocations the server caps at three,
// and each asks for three: the lanes' allocations wait for the peer's first
// one, so both sides still get the one the pair needs; what is in no lane
// goes back to the server once the lanes are settled (room for another
// allocation of the user), and the pair carries on.
TEST(IceAgentNet, RelayLanesUnderAUserQuotaLeaveThePeerItsFirstAndGiveBackTheUnused) {
  zorva::test::Coturn::Options opts;
  opts.extra_args = {"--user-quota=3"};
  zorva::test::Coturn turn(opts);
  TestRuntime rt;
  rt.block_on([&]() -> rt::Awaitable<void> {
    std::vector<rt::Task> tasks;
    auto a = co_await make_peer(relay_settings(turn, 3));
    auto b = co_await make_peer(relay_settings(turn, 3));
    auto conn = co_await connect_pair(a, b, tasks);
    if (!conn.a || !conn.b) co_return;
    tasks.push_back(rt::spawn(co_await asio::this_coro::executor, echo(conn.b)));
    auto echoed = co_await echo_run(conn.a, 100);
    EXPECT_EQ(echoed.size(), 100u);
    co_await rt::sleep_for(300ms);
    conn.a->release_unused_lanes();
    conn.b->release_unused_lanes();
    // coturn ends a released allocation a moment after the Refresh with
    // lifetime 0: a third allocation of the user fits within a few tries.
    bool relayed = false;
    for (int attempt = 0; attempt < 10 && !relayed; ++attempt) {
      co_await rt::sleep_for(500ms);
      auto c = co_await make_peer(relay_settings(turn, 1));
      EXPECT_TRUE((co_await c.agent->gather()).has_value());
      const auto deadline = std::chrono::steady_clock::now() + 2s;
      for (;;) {
        auto got = co_await c.cands->recv_until(deadline);
        if (got.status != rt::RecvStatus::Ok) break;
        if (got.value->kind == CandidateKind::Relayed) {
          relayed = true;
          break;
        }
      }
      co_await c.agent->close();
    }
    EXPECT_TRUE(relayed) << "the allocation in no lane did not go back to the server";
    // The pair still carries the connection's datagrams.
    echoed = co_await echo_run(conn.a, 100);
    EXPECT_EQ(echoed.size(), 100u);
    co_await a.agent->close();
    co_await b.agent->close();
  }());
}

// An allocation counts as held from the moment it is made until the agent
// that made it has given it back; once turn_allocations_released says so,
// the server has it back: under a quota of one allocation per user the next
// agent gets its own.
TEST(IceAgentNet, AllocationsAreHeldUntilTheClosedAgentHasGivenThemBack) {
  zorva::test::Coturn::Options opts;
  opts.extra_args = {"--user-quota=1"};
  zorva::test::Coturn turn(opts);
  TestRuntime rt;
  rt.block_on([&]() -> rt::Awaitable<void> {
    const auto relayed_candidate = [](Peer& p) -> rt::Awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + 3s;
      for (;;) {
        auto got = co_await p.cands->recv_until(deadline);
        if (got.status != rt::RecvStatus::Ok) co_return false;
        if (got.value->kind == CandidateKind::Relayed) co_return true;
      }
    };
    auto a = co_await make_peer(relay_settings(turn, 1));
    EXPECT_TRUE((co_await a.agent->gather()).has_value());
    EXPECT_TRUE(co_await relayed_candidate(a));
    EXPECT_FALSE(co_await turn_allocations_released(50ms));
    co_await a.agent->close();
    EXPECT_TRUE(co_await turn_allocations_released(3s));
    // coturn ends a released allocation a moment after the Refresh with
    // lifetime 0.
    bool relayed = false;
    for (int attempt = 0; attempt < 10 && !relayed; ++attempt) {
      co_await rt::sleep_for(300ms);
      auto c = co_await make_peer(relay_settings(turn, 1));
      EXPECT_TRUE((co_await c.agent->gather()).has_value());
      relayed = co_await relayed_candidate(c);
      co_await c.agent->close();
    }
    EXPECT_TRUE(relayed) << "the closed agent's allocation did not go back to the server";
    EXPECT_TRUE(co_await turn_allocations_released(3s));
  }());
}

TEST(IceAgentNet, QuicRunsOverTheSelectedPathThroughThePacketSocket) {
  TestRuntime rt;
  auto id_a = *zorva::transport::self_signed_cert();
  auto id_b = *zorva::transport::self_signed_cert();
  std::vector<std::uint8_t> got;
  const auto text = zorva::test::random_bytes(1000000);
  const std::vector<std::uint8_t> payload(text.begin(), text.end());
  rt.block_on([&]() -> rt::Awaitable<void> {
    std::vector<rt::Task> tasks;
    auto a = co_await make_peer(loopback_settings());
    auto b = co_await make_peer(loopback_settings());
    auto conn = co_await connect_pair(a, b, tasks);
    if (!conn.a || !conn.b) co_return;
    auto ex = co_await asio::this_coro::executor;
    auto server = zorva::transport::quic_endpoint_over(
        rt.context(), PacketSocket::create(ex, ice_connection_link(conn.b)),
        *zorva::transport::quic_server_config(id_b, id_a.fingerprint));
    auto client = zorva::transport::quic_endpoint_over(
        rt.context(), PacketSocket::create(ex, ice_connection_link(conn.a)), nullptr);
    auto accepted = std::make_shared<rt::OneShot<bool>>();
    tasks.push_back(rt::spawn(ex, [](std::shared_ptr<zorva::transport::QuicEndpoint> server,
                                     std::vector<std::uint8_t>& got,
                                     std::shared_ptr<rt::OneShot<bool>> done) -> rt::Awaitable<void> {
      auto c = co_await server->accept();
      if (c) {
        auto s = co_await (*c)->accept_uni();
        if (s) got = co_await read_to_end(**s);
      }
      done->set(true);
    }(server, got, accepted)));
    auto c = co_await client->connect(zorva::nat::dummy_peer_addr(),
                                      *zorva::transport::quic_client_config(id_a, id_b.fingerprint));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().text);
    if (c) {
      auto s = co_await (*c)->open_uni();
      if (s) {
        (void)co_await zorva::transport::write_all(**s, payload);
        (void)co_await (*s)->finish();
      }
      co_await accepted->wait();
    }
    client->close();
    server->close();
  }());
  EXPECT_EQ(got, payload);
}
