// Two peers meet on a real zorva_signal hub and connect by the QUIC phase:
// over the path ICE finds on loopback, through coturn when TURN is forced,
// and through the hub's WebSocket relay; a stream of 8 MB crosses each one.
// On the ladder, with the UDP rung switched off, both fall to HTTPS direct.
#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/https_session.hpp>
#include <zorva/agent/quic_session.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/test/support.hpp>
#include <zorva/transport/bonded_quic_conn.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/transport/tls_identity.hpp>

#include "session/quic_subflows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;

class Hub {
 public:
  Hub() {
    auto prog = zorva::test::program("zorva_signal");
    if (!std::filesystem::exists(prog)) return;
    std::vector<std::string> argv{prog.string(), "-addr", "127.0.0.1:0", "-enable-relay",
                                  "-relay-bytes-per-sec", "0", "-relay-tcp-addr",
                                  "127.0.0.1:" + std::to_string(zorva::test::free_tcp_port())};
    proc_.emplace(zorva::test::Process::spawn(argv, {}));
    auto line = proc_->wait_for_line("zorva-signal listening on ", 15s);
    std::smatch m;
    if (line && std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)")))
      port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  }
  bool ok() const { return port_ != 0; }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }
  std::string output() const { return proc_ ? proc_->output() : "no zorva_signal program"; }

 private:
  std::optional<zorva::test::Process> proc_;
  std::uint16_t port_ = 0;
};

using zorva::test::EnvVar;

// Runs on for a moment before it goes: the cancellations and pump ends that
// dropping the links started must run, or their suspended tasks would leak.
struct TestRuntime : rt::Runtime {
  TestRuntime() : rt::Runtime(2) {}
  ~TestRuntime() { block_on(rt::sleep_for(500ms)); }
};

QuicPhaseSettings loopback_settings() {
  QuicPhaseSettings s;
  s.host_ips = {"127.0.0.1"};
  return s;
}

std::shared_ptr<const transport::TlsIdentity> new_identity() {
  return std::make_shared<const transport::TlsIdentity>(*transport::self_signed_cert());
}

struct Side {
  std::shared_ptr<const transport::TlsIdentity> identity = new_identity();
  Result<PeerLink> link = fail("not run");
};

rt::Awaitable<void> run_once(std::string url, std::string code, bool receiver, RouteOptions opts, Side* out) {
  auto joined = co_await join_and_await_peer(hub_joiner(url), code, opts, receiver);
  if (!joined) {
    out->link = fail(joined.error().text);
    co_return;
  }
  out->link = co_await quic_once(*joined, opts, out->identity, receiver, loopback_settings());
}

rt::Awaitable<void> run_ladder(std::string url, std::string code, bool receiver, RouteOptions opts, LadderPlan plan,
                               Side* out) {
  LadderEnv env;
  env.join = hub_joiner(url);
  env.run = https_phase_runner(url, out->identity, quic_phase_runner(out->identity, loopback_settings()));
  env.pause = 200ms;
  LadderArgs a;
  a.code = std::move(code);
  a.opts = std::move(opts);
  a.plan = std::move(plan);
  a.receiver = receiver;
  out->link = co_await run_phase_ladder(env, std::move(a));
}

void both(rt::Runtime& rt, rt::Awaitable<void> receiver, rt::Awaitable<void> sender) {
  auto rx = rt::spawn(rt.executor(), std::move(receiver));
  auto tx = rt::spawn(rt.executor(), std::move(sender));
  rt.block_on([](rt::Task& a, rt::Task& b) -> rt::Awaitable<void> {
    co_await a.join();
    co_await b.join();
  }(rx, tx));
}

// The sender writes `data` on one unidirectional stream; the receiver reads
// it to the end.
rt::Awaitable<void> send_all(std::shared_ptr<transport::PeerConn> conn, const std::vector<std::uint8_t>* data,
                             Status* out) {
  auto s = co_await conn->open_uni();
  if (!s) {
    *out = fail(s.error().text);
    co_return;
  }
  std::size_t off = 0;
  while (off < data->size()) {
    const std::size_t n = std::min<std::size_t>(256 * 1024, data->size() - off);
    auto w = co_await (*s)->write(transport::ByteSpan(data->data() + off, n));
    if (!w) {
      *out = fail(w.error().text);
      co_return;
    }
    off += *w;
  }
  auto f = co_await (*s)->finish();
  *out = f ? Status{} : fail(f.error().text);
}

rt::Awaitable<void> read_all(std::shared_ptr<transport::PeerConn> conn, std::vector<std::uint8_t>* got,
                             Status* out) {
  auto s = co_await conn->accept_uni();
  if (!s) {
    *out = fail(s.error().text);
    co_return;
  }
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = co_await (*s)->read(transport::MutByteSpan(buf.data(), buf.size()));
    if (!n) {
      *out = fail(n.error().text);
      co_return;
    }
    if (*n == 0) break;
    got->insert(got->end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  *out = Status{};
}

void expect_stream_crosses(rt::Runtime& rt, Side& sender, Side& receiver) {
  const auto bytes = zorva::test::random_bytes(8u << 20);
  const std::vector<std::uint8_t> data(bytes.begin(), bytes.end());
  std::vector<std::uint8_t> got;
  Status sent = fail("not run"), read = fail("not run");
  both(rt, read_all(receiver.link->transport, &got, &read), send_all(sender.link->transport, &data, &sent));
  ASSERT_TRUE(sent) << sent.error().text;
  ASSERT_TRUE(read) << read.error().text;
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

void expect_linked(const Side& sender, const Side& receiver, const char* label) {
  ASSERT_TRUE(sender.link) << sender.link.error().text;
  ASSERT_TRUE(receiver.link) << receiver.link.error().text;
  EXPECT_EQ(sender.link->sas.size(), 8u);
  EXPECT_EQ(sender.link->sas, receiver.link->sas);
  EXPECT_EQ(sender.link->peer_fingerprint, receiver.identity->fingerprint);
  EXPECT_EQ(receiver.link->peer_fingerprint, sender.identity->fingerprint);
  EXPECT_EQ(sender.link->path_kind, std::string_view(label).starts_with("https") ? kPathHttps : kPathQuic);
  EXPECT_FALSE(sender.link->role);
  EXPECT_TRUE(receiver.link->role);
  EXPECT_EQ(transport_label(*sender.link), label);
  EXPECT_EQ(transport_label(*receiver.link), label);
  ASSERT_TRUE(sender.link->transport);
  ASSERT_TRUE(receiver.link->transport);
  EXPECT_EQ(sender.link->transport->peer_fingerprint(), receiver.identity->fingerprint);
}

class QuicSessionNet : public ::testing::Test {
 protected:
  void SetUp() override {
    set_nat64_discovery(false);
    if (!hub_.ok()) GTEST_SKIP() << hub_.output();
  }
  zorva::test::Coturn turn_;
  EnvVar stun_{"ZORVA_STUN_URL", turn_.stun_url()};
  Hub hub_;
};

struct QuicCase {
  const char* code;
  bool force_turn;
  bool force_relay;
  const char* upgrade_env;  // ZORVA_QUIC_DIRECT_UPGRADE, null: unset
  bool multiconnect;
  const char* label;
  // The direct upgrade, or multiconnect from each named interface, adds
  // subflows on a direct path, the TURN lanes through TURN and the relay
  // link's lanes over the hub's relay; the dialer's labels of its subflows.
  std::vector<std::string> subflow_labels;
  const char* turn_lanes_env = nullptr;   // ZORVA_TURN_LANES, null: unset
  const char* relay_lanes_env = nullptr;  // ZORVA_RELAY_LANES, null: unset
  // The labels instead when the machine has no core free as either side
  // reads its load (the TURN lanes' default follows it); empty: none.
  std::vector<std::string> busy_labels = {};
};

// Both peers run the QUIC phase once on `k`'s options; then an 8 MB stream
// crosses from the sender to the receiver. Each side sees `identity` as the
// peer's verified identity key (tag rooms; nothing elsewhere).
void check_quic_path(const QuicCase& k, const Hub& hub, const zorva::test::Coturn& turn,
                     const std::optional<std::string>& identity = std::nullopt) {
  SCOPED_TRACE(k.code);
  std::optional<EnvVar> upgrade, lanes, fixed, relay_lanes;
  if (k.upgrade_env) upgrade.emplace("ZORVA_QUIC_DIRECT_UPGRADE", k.upgrade_env);
  // The direct upgrade's subflows at the count the case expects (left open,
  // the dialer adds them only while each one raises the rate).
  const auto upgrades = std::count(k.subflow_labels.begin(), k.subflow_labels.end(), "direct-upgrade");
  const std::string upgrade_count = std::to_string(upgrades);
  if (upgrades > 0) fixed.emplace("ZORVA_QUIC_SUBFLOWS", upgrade_count.c_str());
  if (k.turn_lanes_env) lanes.emplace("ZORVA_TURN_LANES", k.turn_lanes_env);
  if (k.relay_lanes_env) relay_lanes.emplace("ZORVA_RELAY_LANES", k.relay_lanes_env);
  RouteOptions opts;
  opts.wait_timeout = 15s;
  opts.no_fallback = true;
  opts.force_turn = k.force_turn;
  opts.force_relay = k.force_relay;
  opts.multiconnect = k.multiconnect;
  if (k.multiconnect) opts.interfaces = {*IpAddress::parse("127.0.0.1")};
  if (k.force_turn) opts.ice_servers = {{turn.turn_url(), "zorva", "zorva-test-pass"}};
  TestRuntime rt;
  Side sender, receiver;
  both(rt, run_once(hub.url(), k.code, true, opts, &receiver), run_once(hub.url(), k.code, false, opts, &sender));
  expect_linked(sender, receiver, k.label);
  if (!sender.link || !receiver.link) return;
  EXPECT_EQ(sender.link->relayed, k.force_turn || k.force_relay);
  EXPECT_EQ(sender.link->turn, k.force_turn);
  EXPECT_EQ(receiver.link->turn, k.force_turn);
  EXPECT_EQ(sender.link->path_family, k.force_turn || k.force_relay ? kFamilyUnknown : kFamilyV4);
  EXPECT_EQ(sender.link->peer_identity, identity);
  EXPECT_EQ(receiver.link->peer_identity, identity);
  // Extra subflows come up in the background, within a few seconds; where
  // the count may be either of two, until it is the larger or has stayed
  // the smaller for a second.
  const std::size_t subflows = std::max<std::size_t>(1, k.subflow_labels.size());
  const std::size_t busy_subflows = k.busy_labels.empty() ? subflows : k.busy_labels.size();
  for (const Side* s : {&sender, &receiver}) {
    EXPECT_EQ(s->link->multiconnect, k.multiconnect);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (s->link->transport->subflow_count() < subflows && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(20ms);
    for (auto n = s->link->transport->subflow_count();
         n < busy_subflows && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1s);
      const auto now = s->link->transport->subflow_count();
      if (now == n && now == subflows) break;
      n = now;
    }
    // On a busy machine a lane may not come up within the wait (an
    // allocation or its handshake late): the link carries on without it.
    const auto got = s->link->transport->subflow_count();
    EXPECT_TRUE(got == subflows || (busy_subflows > subflows && got > subflows && got <= busy_subflows)) << got;
  }
  expect_stream_crosses(rt, sender, receiver);
  // FEC datagrams only on a path that no relay carries.
  const bool relayed = k.force_turn || k.force_relay;
  EXPECT_EQ(sender.link->datagrams == nullptr, relayed);
  EXPECT_EQ(receiver.link->datagrams == nullptr, relayed);
  if (!relayed && sender.link->datagrams && receiver.link->datagrams) {
    EXPECT_GE(sender.link->datagrams->max_datagram_size(), FEC_DATAGRAM_LEN);
    const std::vector<std::uint8_t> dg(FEC_DATAGRAM_LEN, 0xFD);
    auto got = rt.block_on([](std::shared_ptr<DatagramLink> tx, std::shared_ptr<DatagramLink> rx,
                              std::vector<std::uint8_t> d) -> rt::Awaitable<Result<std::vector<std::uint8_t>>> {
      // Unreliable: repeated until one arrives.
      auto repeat = [](std::shared_ptr<DatagramLink> link, std::vector<std::uint8_t> bytes) -> rt::Awaitable<void> {
        for (int i = 0; i < 100; ++i) {
          if (!co_await link->send_datagram(bytes)) co_return;
          co_await rt::sleep_for(50ms);
        }
      };
      const auto ex = co_await rt::asio::this_coro::executor;
      rt::Task sending = rt::spawn(ex, repeat(tx, d));
      auto r = co_await rx->recv_datagram();
      co_return r;
    }(sender.link->datagrams, receiver.link->datagrams, dg));
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(*got, dg);
  }
  if (!k.subflow_labels.empty() || !k.busy_labels.empty()) {
    std::vector<std::string> labels;
    for (const auto& [label, bytes] : sender.link->transport->link_counters()) labels.push_back(label);
    if (!k.busy_labels.empty() && labels.size() > k.subflow_labels.size() && labels.size() <= k.busy_labels.size())
      EXPECT_EQ(labels, std::vector<std::string>(k.busy_labels.begin(), k.busy_labels.begin() + labels.size()));
    else if (!k.subflow_labels.empty())
      EXPECT_EQ(labels, k.subflow_labels);
  }
}

// The sender's links on a direct path with the direct upgrade: the ICE
// path's connection and the default count of real-UDP subflows.
std::vector<std::string> upgraded_labels() {
  std::vector<std::string> labels{"127.0.0.1"};
  labels.insert(labels.end(), detail::kDefaultUpgradeSubflows, "direct-upgrade");
  return labels;
}

// The sender's links through a TURN server of this machine by default: the
// selected pair's connection and a lane for each further allocation
// (`lanes` allocations a side).
std::vector<std::string> local_turn_labels(std::size_t lanes = detail::kLocalTurnLanes) {
  std::vector<std::string> labels{"turn"};
  labels.insert(labels.end(), lanes - 1, "turn-lane");
  return labels;
}

// The sender's links over the hub's WebSocket relay with `connections`
// connections (by default those of a machine with no core free): the first
// connection and its lanes beside it.
std::vector<std::string> relay_labels(std::size_t connections = detail::kBusyRelayLanes) {
  std::vector<std::string> labels{"relay"};
  labels.insert(labels.end(), connections - 1, "relay-lane");
  return labels;
}

TEST_F(QuicSessionNet, ReachesThePeerOnEachQuicPath) {
  const QuicCase cases[] = {
      // The direct upgrade dials its default count of real-UDP subflows;
      // TURN through a server of this machine makes kLocalTurnLanes
      // allocations a side by default (kBusyTurnLanes on a machine with no
      // core free), a lane for each beyond the first; over the hub's relay
      // the link carries one connection, or kBusyRelayLanes with no core
      // free.
      {"5-quic-direct", false, false, nullptr, false, "quic-direct", upgraded_labels()},
      {"5-quic-turn", true, false, nullptr, false, "quic-turn", local_turn_labels(), nullptr, nullptr,
       local_turn_labels(detail::kBusyTurnLanes)},
      {"5-quic-ws-relay", false, true, nullptr, false, "ws-relay", {}, nullptr, nullptr, relay_labels()},
  };
  for (const auto& k : cases) check_quic_path(k, hub_, turn_);
}

TEST_F(QuicSessionNet, BondsExtraSubflowsOnADirectPathAsTheSettingsSay) {
  const QuicCase cases[] = {
      {"5-quic-no-upgrade", false, false, " OFF ", false, "quic-direct", {}},
      {"5-quic-multiconnect", false, false, nullptr, true, "quic-direct", {"127.0.0.1", "lo"}},
      // One TURN allocation a side: the selected pair alone.
      {"5-quic-turn-one-lane", true, false, nullptr, false, "quic-turn", {}, "1"},
      // Four TURN allocations a side: three lanes next to the selected pair.
      {"5-quic-turn-lanes", true, false, nullptr, false, "quic-turn", {"turn", "turn-lane", "turn-lane", "turn-lane"}, "4"},
      // Over the hub's relay: the one connection alone, or three lanes.
      {"5-quic-relay-one-lane", false, true, nullptr, false, "ws-relay", {}, nullptr, "1"},
      {"5-quic-relay-lanes", false, true, nullptr, false, "ws-relay", {"relay", "relay-lane", "relay-lane", "relay-lane"},
       nullptr, "4"},
  };
  for (const auto& k : cases) check_quic_path(k, hub_, turn_);
}

// In a tag room each side proves its identity key over its certificate
// fingerprint and key; the check passes on the ICE path (direct and through
// TURN) and on the relay link, and the peer's key comes back verified.
TEST_F(QuicSessionNet, TagRoomLinksOnEachQuicPathWithTheVerifiedIdentity) {
  std::array<std::uint8_t, 32> seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(200 - i);
  zorva::core::set_identity_seed(zorva::core::SecretKey32(seed));
  const auto binding = zorva::core::sign_tag_binding("t#x", transport::self_signed_cert()->fingerprint,
                                                      transport::sas_x25519_keypair()->public_key());
  ASSERT_TRUE(binding);
  const QuicCase cases[] = {
      {"t#5-tag-direct", false, false, nullptr, false, "quic-direct", upgraded_labels()},
      {"t#5-tag-turn", true, false, nullptr, false, "quic-turn", {"turn", "turn-lane", "turn-lane", "turn-lane"}, "4"},
      {"t#5-tag-ws-relay", false, true, nullptr, false, "ws-relay", relay_labels(3), nullptr, "3"},
  };
  for (const auto& k : cases) check_quic_path(k, hub_, turn_, binding->idk);
  zorva::core::set_identity_seed(std::nullopt);
}

// Every QUIC connection of a link (the primary, the direct upgrade's
// subflows, the TURN lanes, the relay link's lanes), at both ends, runs the
// controller ZORVA_CC names, whatever the path: unset or anything but
// "bbr" and "bbr3" (also "BBR") is CUBIC.
TEST_F(QuicSessionNet, EveryConnectionOfEachPathRunsTheControllerZorvaCcNames) {
  using CC = transport::CongestionControl;
  struct Path {
    const char* name;
    bool force_turn, force_relay;
  };
  const Path direct{"direct", false, false}, turn{"turn", true, false}, relay{"relay", false, true};
  const struct {
    Path path;
    const char* cc;
    CC expected;
  } cases[] = {
      {direct, nullptr, CC::Cubic}, {direct, "bbr", CC::Bbr}, {direct, " bbr3 ", CC::Bbr3}, {direct, "BBR", CC::Cubic},
      {turn, nullptr, CC::Cubic},   {turn, "bbr", CC::Bbr},   {turn, "bbr3", CC::Bbr3},
      {relay, nullptr, CC::Cubic},  {relay, "bbr", CC::Bbr},  {relay, "bbr3", CC::Bbr3},
  };
  // Two connections on each path: the first and one more.
  EnvVar subflows("ZORVA_QUIC_SUBFLOWS", "1"), turn_lanes("ZORVA_TURN_LANES", "2"),
      relay_lanes("ZORVA_RELAY_LANES", "2");
  int n = 0;
  for (const auto& k : cases) {
    const std::string code = "5-cc-" + std::string(k.path.name) + "-" + std::to_string(++n);
    SCOPED_TRACE(code + (k.cc ? " ZORVA_CC=\"" + std::string(k.cc) + "\"" : " ZORVA_CC unset"));
    EnvVar cc("ZORVA_CC", k.cc);
    RouteOptions opts;
    opts.wait_timeout = 15s;
    opts.no_fallback = true;
    opts.force_turn = k.path.force_turn;
    opts.force_relay = k.path.force_relay;
    if (k.path.force_turn) opts.ice_servers = {{turn_.turn_url(), "zorva", "zorva-test-pass"}};
    TestRuntime rt;
    Side sender, receiver;
    both(rt, run_once(hub_.url(), code, true, opts, &receiver), run_once(hub_.url(), code, false, opts, &sender));
    ASSERT_TRUE(sender.link) << sender.link.error().text;
    ASSERT_TRUE(receiver.link) << receiver.link.error().text;
    for (const Side* s : {&sender, &receiver}) {
      const auto& conn = s->link->transport;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (conn->subflow_count() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
      std::vector<std::shared_ptr<transport::QuicConnection>> quic;
      if (auto bonded = std::dynamic_pointer_cast<transport::BondedQuicConn>(conn))
        quic = bonded->subflows();
      else
        quic = {conn->quic_connection()};
      EXPECT_EQ(quic.size(), 2u) << (s == &sender ? "sender" : "receiver");
      for (std::size_t i = 0; i < quic.size(); ++i)
        EXPECT_EQ(quic[i]->stats().controller, k.expected)
            << (s == &sender ? "sender" : "receiver") << ", connection " << i << " runs "
            << transport::congestion_name(quic[i]->stats().controller);
    }
  }
}

TEST_F(QuicSessionNet, LadderTakesTheUdpRungOrFallsToHttps) {
  EnvVar adv("ZORVA_ADVERTISE_IP", "127.0.0.1");
  struct Case {
    const char* code;
    bool udp_off;
    const char* label;
    std::vector<RungOutcome> rungs;
  } cases[] = {
      {"5-ladder-ice", false, "quic-direct", {{"ice", 0, ""}}},
      {"5-ladder-https", true, "https-direct", {{"ice", 0, "Unknown"}, {"https", 0, ""}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.code);
    std::optional<EnvVar> udp_off;
    if (k.udp_off) udp_off.emplace("ZORVA_FORCE_RELAY_FALLBACK", "");
    RouteOptions opts;
    opts.wait_timeout = 15s;
    LadderPlan plan;
    plan.phases = {Phase::Ice, Phase::HttpsDirect};
    plan.label = "auto";
    TestRuntime rt;
    Side sender, receiver;
    both(rt, run_ladder(hub_.url(), k.code, true, opts, plan, &receiver),
         run_ladder(hub_.url(), k.code, false, opts, plan, &sender));
    expect_linked(sender, receiver, k.label);
    if (!sender.link || !receiver.link) continue;
    for (const Side* s : {&sender, &receiver}) {
      ASSERT_EQ(s->link->rungs.size(), k.rungs.size());
      for (std::size_t i = 0; i < k.rungs.size(); ++i) {
        EXPECT_EQ(s->link->rungs[i].rung, k.rungs[i].rung);
        EXPECT_EQ(s->link->rungs[i].err, k.rungs[i].err);
      }
    }
  }
}

}  // namespace
}  // namespace zorva::agent
