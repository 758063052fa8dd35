#include "session/quic_subflows.hpp"

#include <zorva/agent/link_end.hpp>
#include <zorva/agent/session_env.hpp>

#include <zorva/nat/ice_candidate.hpp>
#include <zorva/nat/relay_link.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/udp_socket.hpp>
#include <zorva/turn/address.hpp>
#include <zorva/core/console_lines.hpp>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zorva::agent::detail {

namespace asio = boost::asio;
using transport::QuicConnection;
using transport::QuicEndpoint;
using ConnResult = Result<std::shared_ptr<QuicConnection>>;

bool direct_upgrade_from(const char* value) { return switch_on_unless_off(value); }

std::uint16_t mc_udp_port_from(const char* value) {
  if (!value) return 0;
  return parse_port_text(trim_ws(value)).value_or(0);
}

SubflowPlan subflow_plan(bool multiconnect, bool relay_only, bool listener, bool upgrade_setting) {
  SubflowPlan p;
  p.upgrade = upgrade_setting && !relay_only && !multiconnect;
  p.dialer_mc = multiconnect && !listener && !relay_only;
  p.listener_mc = multiconnect && listener && !relay_only;
  return p;
}

BondSides bond_sides(const SubflowPlan& plan, bool listener, const nat::IceLink& link, bool have_sockets) {
  BondSides b;
  const bool direct = !link.relayed && link.peer_addr.has_value();
  b.dialer = !listener && direct && (plan.dialer_mc || plan.upgrade) && link.peer_mc_udp_port != 0;
  b.listener = listener && direct && (plan.listener_mc || plan.upgrade) && link.peer_mc_paths != 0 && have_sockets;
  return b;
}

transport::SocketAddress with_port(transport::SocketAddress addr, std::uint16_t port) {
  if (addr.family() == AF_INET6)
    reinterpret_cast<sockaddr_in6*>(&addr.storage)->sin6_port = htons(port);
  else
    reinterpret_cast<sockaddr_in*>(&addr.storage)->sin_port = htons(port);
  return addr;
}

const char* primary_congestion(const char* cc, bool sender, bool relayed, const char* fec) {
  if (cc) return cc;
  return sender && !relayed && fec_setting(fec) ? "bbr" : nullptr;
}

transport::QuicTransportSettings primary_path_settings(const nat::IceLink& link, const char* cc, const char* debug,
                                                       std::size_t route_mtu) {
  const auto check_rtt_ns = link.check_rtt ? static_cast<std::uint64_t>(link.check_rtt->count()) : 0;
  transport::QuicTransportSettings s;
  const char* path = "direct";
  if (!link.relayed) {
    s = transport::quic_transport_config();
    s.initial_rtt = initial_rtt_from(path_check_rtt(check_rtt_ns, route_mtu), s.initial_rtt);
    if (route_mtu) transport::fit_route(s, route_mtu);
  } else if (link.turn) {
    // Through a TURN server of this machine to a peer relayed there too
    // (loopback addresses, routes of 64 KiB datagrams), large fixed
    // packets as on such direct paths, and fewer acknowledgements: the
    // server relays datagram by datagram, waking its other side for each,
    // so its work and its receive buffers go by packets, not bytes.
    path = "turn";
    s = transport::quic_transport_config();
    s.initial_rtt = initial_rtt_from(check_rtt_ns, s.initial_rtt);
    if (link.turn_route_mtu) transport::fit_turn_route(s, link.turn_route_mtu);
  } else {
    path = "relay";
    s = transport::congestion_from_env();
    s.fixed_packet_size = kRelayLinkPacket;
    s.fixed_packet_ack_threshold = kRelayAckPackets;
    s.fixed_packet_ack_delay = kRelayAckDelay;
  }
  // A window that lost datagrams wedged ends the link as datagrams that
  // stalled: both ends then go on over streams.
  s.wedged_close_code = link_end_code(LinkEnd::DatagramsStalled);
  // The controller ZORVA_CC names, whatever the path.
  s.congestion = transport::congestion_from(cc);
  s.initial_window = transport::initial_window_for(s.congestion);
  if (debug)
    core::console_printf(stderr, "[mc-debug] primary controller %s on the %s path, check rtt %.1f ms\n",
                         transport::congestion_name(s.congestion), path,
                         link.check_rtt ? std::chrono::duration<double, std::milli>(*link.check_rtt).count() : -1.0);
  return s;
}

std::chrono::milliseconds dialer_handshake_limit(std::chrono::milliseconds handshake,
                                                 std::chrono::milliseconds accept_wait) {
  if (accept_wait.count() <= 0) return handshake;
  if (handshake.count() <= 0) return accept_wait;
  return std::min(handshake, accept_wait);
}

namespace {

// A count setting of decimal digits, 1..`most` (trimmed); unset or anything
// else is `fallback`.
std::size_t count_setting(const char* value, std::size_t most, std::size_t fallback) {
  if (!value) return fallback;
  const std::string v(trim_ws(value));
  if (v.empty() || v.size() > 3 || v[0] == '0') return fallback;
  std::size_t n = 0;
  for (const char c : v) {
    if (c < '0' || c > '9') return fallback;
    n = n * 10 + static_cast<std::size_t>(c - '0');
  }
  return n <= most ? n : fallback;
}

// The start of subflows whose controller is `cc`, on a path of `rtt_ns`.
SubflowStart start_on(transport::CongestionControl cc, std::uint64_t rtt_ns, bool upgrade) {
  const auto usual = transport::QuicTransportSettings{}.initial_rtt;
  return {cc, upgrade ? initial_rtt_from(rtt_ns, usual) : usual, subflows_share_engine(rtt_ns, upgrade)};
}

}  // namespace

bool subflows_share_engine(std::uint64_t rtt_ns, bool upgrade) {
  if (!upgrade || rtt_ns == 0 || rtt_ns == UINT64_MAX) return false;
  return rtt_ns >= static_cast<std::uint64_t>(kOneEngineRtt.count());
}

bool upgrade_start_waits(std::size_t bonded, std::size_t wanted, std::chrono::nanoseconds waited,
                         std::optional<std::chrono::nanoseconds> since_first) {
  if (bonded >= wanted || waited >= kUpgradeStartWait) return false;
  return !since_first || *since_first < kUpgradeStragglerWait;
}

std::size_t upgrade_subflows_from(const char* value) {
  return count_setting(value, kListenerShards, kDefaultUpgradeSubflows);
}

bool upgrade_subflows_fixed(const char* value) { return count_setting(value, kListenerShards, 0) != 0; }

std::size_t initial_grow_subflows(double free_cores, std::size_t most) {
  const auto by_cores =
      free_cores >= kSaturatedBelow
          ? std::clamp(static_cast<std::size_t>(free_cores / 2), kInitialGrowSubflows, kMostInitialGrowSubflows)
          : kBusyInitialGrowSubflows;
  return std::min(by_cores, std::max<std::size_t>(most, 1));
}

EngineShare subflows_per_engine(bool long_path, double free_cores) {
  if (!long_path) return {1, 1};
  if (free_cores >= kSaturatedBelow) return {kListenerShards, kListenerShards};
  return {1, kListenerShards};
}

std::size_t initial_upgrade_dials(double free_cores, std::size_t most, bool one_engine) {
  if (one_engine) return std::min(kMostInitialGrowSubflows, std::max<std::size_t>(most, 1));
  return initial_grow_subflows(free_cores, most);
}

double free_cores_by_load() {
  const auto now = parse_loadavg(loadavg_text());
  if (!now) return 0;
  return cores_left(std::thread::hardware_concurrency(), now->one_minute);
}

double free_cores_of_loadavg(std::string_view text, unsigned ncpu) {
  const auto now = parse_loadavg(text);
  if (!now || !(now->one_minute >= 0)) return 0;
  return cores_left(ncpu, std::max(now->one_minute, now->others_running()));
}

double free_cores_now() { return free_cores_of_loadavg(loadavg_text(), std::thread::hardware_concurrency()); }

double free_cores_of_others(std::string_view text, unsigned ncpu, unsigned long own_running) {
  const auto now = parse_loadavg(text);
  if (!now) return 0;
  return cores_left(ncpu, now->others_running(own_running));
}

double free_cores_beside_own() {
  const unsigned ncpu = std::thread::hardware_concurrency();
  // Counting this process's threads reads a file per thread (about half a
  // millisecond for 40): only when the others' share would decide.
  const std::string first = loadavg_text();
  const double with_reader_only = free_cores_of_others(first, ncpu, 1);
  if (with_reader_only >= kSaturatedBelow) return with_reader_only;
  // Own threads that wake or sleep between the two reads would be taken
  // for others' that ended or began: the fewer of a count just before and
  // one just after the machine's. A busy machine has no core to spare in
  // that error, a quiet one has many.
  const unsigned long before = own_running_threads();
  const std::string text = loadavg_text();
  const unsigned long after = own_running_threads();
  return free_cores_of_others(text, ncpu, std::min(before, after));
}

std::size_t most_grow_subflows(std::size_t offered, unsigned ncpu) {
  return std::min(offered, std::max<std::size_t>(kInitialGrowSubflows, ncpu / 2));
}

GrowStep SubflowGrowth::next(const GrowthSample& s) {
  if (state_ != State::Stopped && subflows_ >= most_) state_ = State::Stopped;
  if (state_ == State::Stopped) return GrowStep::Stop;
  if (state_ == State::Dialling) return GrowStep::Wait;
  const auto begin_window = [&] {
    since_ = s.at;
    bytes_at_ = s.bytes;
  };
  if (!started_) {
    started_ = true;
    last_at_ = s.at;
    begin_window();
    return GrowStep::Wait;
  }
  last_at_ = std::max(last_at_, s.at);
  if (state_ == State::Settling) {
    if (s.at - since_ < kGrowthSettle) return GrowStep::Wait;
    state_ = State::Measuring;
    begin_window();
    return GrowStep::Wait;
  }
  const auto span = s.at - since_;
  if (span < kGrowthWindow) return GrowStep::Wait;
  const double secs = static_cast<double>(span.count()) / 1e9;
  const double rate = static_cast<double>(s.bytes >= bytes_at_ ? s.bytes - bytes_at_ : 0) / secs;
  begin_window();
  // Between files, or small files only: nothing to judge by.
  if (rate < kGrowthFlowing) return GrowStep::Wait;
  if (rate_before_ > 0 && rate < rate_before_ * (1 + kGrowthGain)) {
    state_ = State::Stopped;
    return GrowStep::Stop;
  }
  rate_before_ = rate;
  state_ = State::Dialling;
  return GrowStep::Add;
}

void SubflowGrowth::bonded() {
  ++subflows_;
  state_ = State::Settling;
  since_ = last_at_;
}

std::chrono::milliseconds initial_rtt_from(std::uint64_t measured_rtt_ns, std::chrono::milliseconds fallback) {
  if (measured_rtt_ns == 0 || measured_rtt_ns == UINT64_MAX) return fallback;
  const std::uint64_t ms = measured_rtt_ns / 1'000'000 + 1;  // whole milliseconds, plus one
  if (ms > static_cast<std::uint64_t>(fallback.count()) / 3) return fallback;
  return std::max(kMinInitialRtt, std::chrono::milliseconds(static_cast<std::int64_t>(ms * 3)));
}

std::uint64_t path_check_rtt(std::uint64_t check_rtt_ns, std::size_t route_mtu) {
  const auto below_long = static_cast<std::uint64_t>(kLongPathRtt.count()) - 1;
  if (transport::large_packet_for_route(route_mtu) == 0 || check_rtt_ns == UINT64_MAX) return check_rtt_ns;
  return std::min(check_rtt_ns, below_long);
}

SubflowStart subflow_start_from_primary(const char* cc, const transport::QuicStats& primary, bool upgrade) {
  return start_on(transport::congestion_from(cc), primary.smoothed_rtt_ns, upgrade);
}

std::optional<SubflowStart> subflow_start_from_checks(const char* cc, std::uint64_t check_rtt_ns, bool upgrade) {
  if (check_rtt_ns == 0 || check_rtt_ns == UINT64_MAX) return std::nullopt;
  return start_on(transport::congestion_from(cc), check_rtt_ns, upgrade);
}

std::size_t turn_lanes_from(const char* value, std::size_t fallback) {
  return count_setting(value, kMaxTurnLanes, fallback);
}

std::size_t relay_lanes_from(const char* value, std::size_t fallback) {
  return count_setting(value, nat::kMostRelayLanes, fallback);
}

std::size_t default_relay_lanes(double free_cores) { return free_cores < kSaturatedBelow ? kBusyRelayLanes : 1; }

std::size_t default_turn_lanes(std::span<const std::size_t> turn_route_mtus, double free_cores) {
  if (turn_route_mtus.empty()) return kDefaultTurnLanes;
  for (const auto mtu : turn_route_mtus)
    if (transport::large_packet_for_route(mtu) == 0) return kDefaultTurnLanes;
  return free_cores < kSaturatedBelow ? kBusyTurnLanes : kLocalTurnLanes;
}

std::vector<std::size_t> turn_route_mtus(const std::vector<nat::IceServer>& servers) {
  std::vector<std::size_t> out;
  for (const auto& s : servers) {
    auto u = nat::parse_ice_url(s.url);
    if (!u || u->scheme != nat::IceUrl::Scheme::Turn) continue;
    const auto ip = turn::Address::parse_ip(u->host);
    const auto addr = ip && ip->is_loopback() ? transport::SocketAddress::parse(u->host, u->port) : std::nullopt;
    const auto mtu = addr ? transport::route_mtu(*addr) : std::nullopt;
    out.push_back(mtu.value_or(0));
  }
  return out;
}

namespace {

asio::io_context& io_of(const asio::any_io_executor& ex) {
  return static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
}

// Runs `op` as its own task; nothing when `deadline` passes first (the task
// is then cancelled).
rt::Awaitable<std::optional<ConnResult>> until(rt::Awaitable<ConnResult> op, rt::TimePoint deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto slot = std::make_shared<rt::OneShot<ConnResult>>();
  rt::Task t = rt::spawn(ex, [](rt::Awaitable<ConnResult> op, std::shared_ptr<rt::OneShot<ConnResult>> slot)
                                 -> rt::Awaitable<void> {
    auto v = co_await std::move(op);
    slot->set(std::move(v));
  }(std::move(op), slot));
  const auto now = rt::SteadyClock::now();
  if (deadline <= now) co_return std::nullopt;
  auto r = co_await slot->wait_for(deadline - now);
  if (r.status != rt::RecvStatus::Ok) co_return std::nullopt;
  co_return std::move(r.value);
}

rt::Awaitable<ConnResult> accept_one(std::shared_ptr<QuicEndpoint> ep) { co_return co_await ep->accept(); }

rt::Awaitable<ConnResult> dial_one(std::shared_ptr<QuicEndpoint> ep, transport::SocketAddress to,
                                   std::shared_ptr<const transport::QuicClientConfig> cfg) {
  co_return co_await ep->connect(to, cfg);
}

struct Dialed {
  std::shared_ptr<QuicEndpoint> endpoint;
  std::shared_ptr<QuicConnection> conn;
  std::string label;
};

// One dial from a fresh client endpoint (pinned to an interface when
// `pinned`), with the TLS side and the link's shares of `base`.
rt::Awaitable<std::optional<Dialed>> dial_subflow(Result<std::shared_ptr<QuicEndpoint>> ep, bool pinned,
                                                  std::shared_ptr<const transport::QuicClientConfig> base,
                                                  transport::SocketAddress peer_udp,
                                                  std::string label, rt::TimePoint deadline,
                                                  transport::CongestionControl cc,
                                                  std::chrono::milliseconds initial_rtt) {
  if (!ep) co_return std::nullopt;
  auto cfg = std::make_shared<transport::QuicClientConfig>(*base);
  cfg->transport.congestion = cc;
  cfg->transport.initial_window = transport::initial_window_for(cc);
  cfg->transport.initial_rtt = initial_rtt;
  // A route that takes large datagrams (loopback) gets large packets from the
  // start, in long bursts; the peer's acknowledgements and the handshake stay
  // small. (A pinned dial leaves by its interface, whose route this look-up
  // ignores.)
  if (const auto mtu = pinned ? std::nullopt : transport::route_mtu(peer_udp))
    transport::fit_route(cfg->transport, *mtu);
  std::shared_ptr<const transport::QuicClientConfig> ccfg = cfg;
  auto r = co_await until(dial_one(*ep, peer_udp, ccfg), deadline);
  if (!r || !*r) co_return std::nullopt;
  co_return Dialed{*ep, **r, std::move(label)};
}

bool primary_open(const std::shared_ptr<QuicConnection>& primary) { return !primary->close_reason().has_value(); }

// Ends `work` early when the primary connection does not come up, or when
// it closes later.
rt::Awaitable<void> raced(std::shared_ptr<BondSlot> bond, rt::Awaitable<void> work) {
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<rt::OneShot<bool>>();
  rt::Task w = rt::spawn(ex, [](rt::Awaitable<void> work, std::shared_ptr<rt::OneShot<bool>> done)
                                 -> rt::Awaitable<void> {
    co_await std::move(work);
    done->set(true);
  }(std::move(work), done));
  rt::Task c = rt::spawn(ex, [](std::shared_ptr<BondSlot> bond, std::shared_ptr<rt::OneShot<bool>> done)
                                 -> rt::Awaitable<void> {
    std::weak_ptr<QuicConnection> p;
    if (auto b = co_await bond->wait()) p = b->primary;
    bond.reset();
    if (auto conn = p.lock()) co_await conn->closed();
    done->set(false);
  }(std::move(bond), done));
  (void)co_await done->wait();
}

// The same for a primary connection that is up.
rt::Awaitable<void> raced(std::shared_ptr<QuicConnection> primary, rt::Awaitable<void> work) {
  auto bond = std::make_shared<BondSlot>();
  bond->set(Bond{nullptr, std::move(primary)});
  co_await raced(std::move(bond), std::move(work));
}

// The subflows a listener has accepted, bonded as they come once the
// primary is up (those that come before it wait for it): the dialer's lanes
// may already use them.
struct AcceptedSubflows {
  std::mutex m;
  std::optional<Bond> bond;  // set once the primary is up
  std::vector<std::shared_ptr<QuicConnection>> kept;  // accepted before that
  std::size_t added = 0;
  std::shared_ptr<QuicEndpoint> endpoint;
  bool upgrade = false;
  // Under `m`.
  void add(const std::shared_ptr<QuicConnection>& c) {
    bond->bonded->add_subflow(c, endpoint, "");
    if (upgrade && added == 0) core::console_write(stderr, "[direct-upgrade] accepted a real-UDP subflow\n");
    ++added;
  }
};

rt::Awaitable<void> bond_when_up(std::shared_ptr<BondSlot> bond, std::shared_ptr<AcceptedSubflows> acc) {
  const auto b = co_await bond->wait();
  if (!b || !primary_open(b->primary)) co_return;
  std::lock_guard lk(acc->m);
  acc->bond = *b;
  for (auto& c : acc->kept) acc->add(c);
  acc->kept.clear();
}

rt::Awaitable<void> accept_work(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<BondSlot> bond,
                                std::size_t expected, bool upgrade, bool grow) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = rt::SteadyClock::now() + kSubflowWindow;
  auto acc = std::make_shared<AcceptedSubflows>();
  acc->endpoint = endpoint;
  acc->upgrade = upgrade;
  rt::Task binder = rt::spawn(ex, bond_when_up(bond, acc));
  std::size_t taken = 0;
  while (taken < expected) {
    // The endpoint hands out connections whose handshake has completed. A
    // dialer that adds subflows while each one pays (signal::kSubflowGrowCap)
    // may dial them at any time of the link; one that does not dials them
    // all within the window.
    std::optional<ConnResult> r;
    if (rt::SteadyClock::now() < deadline)
      r = co_await until(accept_one(endpoint), deadline);
    else if (grow)
      r = co_await accept_one(endpoint);
    else
      break;
    if (!r) continue;  // the window is over (the loop ends there without `grow`)
    if (!*r) break;    // the endpoint yields no more
    ++taken;
    std::lock_guard lk(acc->m);
    if (!acc->bond) {
      acc->kept.push_back(**r);
    } else if (primary_open(acc->bond->primary)) {
      acc->add(**r);
    }
  }
  // Those accepted before the primary came up are bonded once it has.
  co_await binder.join();
  std::lock_guard lk(acc->m);
  if (acc->added != 0 && !upgrade)
    core::console_printf(stderr, "[multiconnect] QUIC bonded %zu extra subflow(s) (listener)\n", acc->added);
}

// The bytes written on the link's data subflows so far (every slot but the
// control subflow's).
std::uint64_t data_bytes(const transport::BondedQuicConn& bonded) {
  std::uint64_t n = 0;
  const auto counts = bonded.link_counters();
  for (std::size_t i = 1; i < counts.size(); ++i) n += counts[i].second;
  return n;
}

rt::Awaitable<void> dial_work(std::shared_ptr<BondSlot> bond, std::optional<SubflowStart> early,
                              std::shared_ptr<const transport::TlsIdentity> identity, std::string peer_fp,
                              bool upgrade, std::vector<SelectedInterface> interfaces,
                              transport::SocketAddress peer_udp, std::size_t path_count, std::size_t initial,
                              bool grow) {
  auto ex = co_await asio::this_coro::executor;
  std::optional<Bond> b;
  if (!early) {
    b = co_await bond->wait();
    if (!b) co_return;
  }
  SubflowStart how =
      early ? *early : subflow_start_from_primary(std::getenv("ZORVA_CC"), b->primary->stats(), upgrade);
  if (upgrade) {
    const auto share = subflows_per_engine(how.one_engine, free_cores_by_load());
    how.per_engine = share.dialer;
    how.per_listener_engine = share.listener;
  }
  // One TLS configuration for all the dials (the certificate and key are
  // loaded and checked once, not once per subflow on the session's thread
  // while the primary's handshake runs there); each connection still makes
  // its own TLS session from it.
  auto base_made = transport::quic_client_config(*identity, peer_fp);
  if (!base_made) co_return;
  // The subflows that come up share what the offered ones would hold.
  auto shared = std::make_shared<transport::QuicClientConfig>(**base_made);
  transport::share_subflow_budget(shared->transport, 1 + path_count);
  const std::shared_ptr<const transport::QuicClientConfig> base = shared;
  auto results = std::make_shared<rt::Channel<std::optional<Dialed>>>();
  std::vector<rt::Task> dials;
  // The first endpoint of each group of upgrade subflows that share an
  // engine (subflows_per_engine), whose engine the others of the group run on.
  std::vector<std::weak_ptr<QuicEndpoint>> engine_of;
  // `k`: the upgrade subflow's number (its group is k / how.per_engine).
  const auto start = [&](std::optional<transport::EgressPin> pin, std::string label, std::optional<std::uint8_t> steer,
                         std::size_t k) {
    const auto deadline = rt::SteadyClock::now() + kSubflowWindow;
    const bool pinned = pin.has_value();
    const bool grouped = upgrade && how.per_engine > 1;
    const std::size_t group = grouped ? k / how.per_engine : 0;
    if (grouped && engine_of.size() <= group) engine_of.resize(group + 1);
    const auto beside = grouped ? engine_of[group].lock() : nullptr;
    auto ep = transport::quic_endpoint(io_of(ex), pin, steer, beside.get());
    if (ep && grouped && !beside) engine_of[group] = *ep;
    dials.push_back(rt::spawn(
        ex, [](rt::Awaitable<std::optional<Dialed>> dial,
               std::shared_ptr<rt::Channel<std::optional<Dialed>>> out) -> rt::Awaitable<void> {
          auto d = co_await std::move(dial);
          out->try_send(std::move(d));
        }(dial_subflow(std::move(ep), pinned, base, peer_udp, std::move(label), deadline, how.cc,
                                   how.initial_rtt),
                      results)));
  };
  if (upgrade) {
    // One dial per subflow, all at once, each from a socket of its own and
    // steered to the listener's socket of its group (subflow_steer).
    for (std::size_t k = 0; k < std::min(initial, path_count); ++k)
      start(std::nullopt, "direct-upgrade", subflow_steer(how, k), k);
  } else {
    // One dial per interface of the peer's family, all at once.
    const bool peer_v6 = peer_udp.family() == AF_INET6;
    for (const auto& i : interfaces) {
      if (dials.size() >= path_count) break;
      if (i.address.v6 != peer_v6) continue;
      auto addr = transport::SocketAddress::parse(i.address.to_string(), 0);
      if (!addr) continue;
      transport::EgressPin pin{i.name.empty() ? std::nullopt : std::optional<std::string>(i.name), i.index, *addr};
      std::string label = i.name.empty() ? i.address.to_string() : i.name;
      start(pin, std::move(label), static_cast<std::uint8_t>(dials.size()), dials.size());
    }
  }
  // The dials run on while the primary comes up; each result is added as it
  // completes once it has.
  if (!b) b = co_await bond->wait();
  if (!b) co_return;
  std::size_t added = 0;
  for (std::size_t n = 0; n < dials.size(); ++n) {
    auto r = co_await results->recv();
    if (!r || !*r || !primary_open(b->primary)) continue;
    b->bonded->add_subflow((*r)->conn, (*r)->endpoint, (*r)->label);
    ++added;
    if (b->bonded_count) b->bonded_count->set(b->bonded->subflow_count());
  }
  // One line per upgrade, however many subflows it dialled.
  if (added == 1 && upgrade) core::console_write(stderr, "[direct-upgrade] bonded a real-UDP subflow\n");
  if (added > 1 && upgrade)
    core::console_printf(stderr, "[direct-upgrade] bonded a real-UDP subflow (%zu in all)\n", added);
  if (added != 0 && !upgrade)
    core::console_printf(stderr, "[multiconnect] QUIC bonded %zu extra subflow(s) (dialer)\n", added);
  if (!upgrade || !grow || added == 0) co_return;

  // Then one more at a time while each pays.
  const bool debug = std::getenv("ZORVA_DEBUG_MC") != nullptr;
  SubflowGrowth growth(added, most_grow_subflows(path_count, std::max(1u, std::thread::hardware_concurrency())));
  std::size_t steer = dials.size();
  const auto origin = rt::SteadyClock::now();
  for (;;) {
    co_await rt::sleep_for(kGrowthWindow / 6);
    if (!primary_open(b->primary)) co_return;
    const auto at = std::chrono::duration_cast<std::chrono::nanoseconds>(rt::SteadyClock::now() - origin);
    const auto step = growth.next({at, data_bytes(*b->bonded)});
    if (step == GrowStep::Stop) break;
    if (step != GrowStep::Add) continue;
    if (debug)
      core::console_printf(stderr, "[mc-debug] subflow %zu pays so far: dialling one more\n", growth.subflows());
    start(std::nullopt, "direct-upgrade", subflow_steer(how, steer), steer);
    ++steer;
    auto r = co_await results->recv();
    if (!r || !*r || !primary_open(b->primary)) {
      growth.failed();
      break;
    }
    b->bonded->add_subflow((*r)->conn, (*r)->endpoint, (*r)->label);
    growth.bonded();
    core::console_write(stderr, "[direct-upgrade] bonded a real-UDP subflow\n");
  }
  if (debug) core::console_printf(stderr, "[mc-debug] direct-upgrade subflows settled at %zu\n", growth.subflows());
}

// One result per endpoint, in the order they come up.
using LaneResult = std::optional<Dialed>;

rt::Awaitable<void> lane_one(rt::Awaitable<ConnResult> op, std::shared_ptr<QuicEndpoint> ep, rt::TimePoint deadline,
                             std::shared_ptr<rt::Channel<LaneResult>> out, bool relay) {
  auto r = co_await until(std::move(op), deadline);
  if (!r || !*r) {
    out->try_send(std::nullopt);
    co_return;
  }
  out->try_send(Dialed{std::move(ep), **r, relay ? "relay-lane" : "turn-lane"});
}

rt::Awaitable<void> dial_lanes_work(std::shared_ptr<transport::BondedQuicConn> bonded,
                                    std::shared_ptr<QuicConnection> primary,
                                    std::shared_ptr<const transport::QuicClientConfig> cfg,
                                    std::vector<std::shared_ptr<QuicEndpoint>> first, MoreLanes more_lanes,
                                    std::size_t most, transport::SocketAddress peer, bool relay) {
  auto ex = co_await asio::this_coro::executor;
  const auto start = rt::SteadyClock::now();
  auto results = std::make_shared<rt::Channel<LaneResult>>();
  std::vector<rt::Task> tasks;
  std::size_t added = 0, taken = 0;
  const auto take = [&](LaneResult r) {
    ++taken;
    if (!r || !primary_open(primary)) return;
    bonded->add_subflow(r->conn, r->endpoint, r->label);
    ++added;
  };
  for (bool asked = false;; asked = true) {
    // Each dial has the whole window from its start.
    for (auto& ep : asked ? more_lanes() : std::move(first))
      tasks.push_back(rt::spawn(
          ex, lane_one(dial_one(ep, peer, cfg), ep, rt::SteadyClock::now() + kSubflowWindow, results, relay)));
    while (auto r = results->try_recv()) take(std::move(*r));
    if (tasks.size() >= most || rt::SteadyClock::now() - start >= kLaneLookout) break;
    co_await rt::sleep_for(std::chrono::milliseconds(100));
  }
  while (taken < tasks.size()) {
    auto r = co_await results->recv();
    if (!r) break;
    take(std::move(*r));
  }
  if (added != 0)
    core::console_printf(stderr,
                         relay ? "[relay] bonded %zu relay lane subflow(s) (dialer)\n"
                               : "[turn] bonded %zu TURN lane subflow(s) (dialer)\n",
                         added);
}

// One lane of the listener: bonded the moment its handshake completes (while
// the primary is open), not when the next lane's socket turns up: the dialer
// may have bonded it already and opened streams on it, which nobody would
// read (their flow-control credit spent) until then.
rt::Awaitable<void> accept_lane(std::shared_ptr<QuicEndpoint> ep, rt::TimePoint deadline,
                                std::shared_ptr<transport::BondedQuicConn> bonded,
                                std::weak_ptr<QuicConnection> primary, bool relay) {
  auto r = co_await until(accept_one(ep), deadline);
  if (!r || !*r) co_return;
  auto p = primary.lock();
  if (!p || !primary_open(p)) co_return;
  bonded->add_subflow(**r, std::move(ep), "");
  core::console_write(stderr,
                      relay ? "[relay] accepted a relay lane subflow\n" : "[turn] accepted a TURN lane subflow\n");
}

// Takes each lane as the dialer opens it (for as long as the dialer may
// open lanes); the accepts run beside the wait for the next one.
rt::Awaitable<void> accept_lanes_work(std::shared_ptr<transport::BondedQuicConn> bonded,
                                      std::shared_ptr<QuicConnection> primary,
                                      std::shared_ptr<const transport::QuicServerConfig> cfg, NextLane next_lane,
                                      bool relay) {
  auto ex = co_await asio::this_coro::executor;
  auto& io = io_of(ex);
  const auto deadline = rt::SteadyClock::now() + kLaneLookout + kSubflowWindow;
  std::vector<rt::Task> tasks;
  for (;;) {
    auto socket = co_await next_lane(deadline);
    if (!socket) break;
    auto ep = transport::quic_endpoint_over(io, std::move(socket), cfg);
    tasks.push_back(rt::spawn(ex, accept_lane(std::move(ep), deadline, bonded, primary, relay)));
  }
  for (auto& t : tasks) co_await t.join();
}

}  // namespace

rt::Awaitable<void> dial_lane_subflows(std::shared_ptr<transport::BondedQuicConn> bonded,
                                       std::shared_ptr<QuicConnection> primary,
                                       std::shared_ptr<const transport::QuicClientConfig> cfg,
                                       std::vector<std::shared_ptr<QuicEndpoint>> first, MoreLanes more_lanes,
                                       std::size_t most, transport::SocketAddress peer, bool relay) {
  auto p = primary;
  co_await raced(std::move(p), dial_lanes_work(std::move(bonded), std::move(primary), std::move(cfg),
                                               std::move(first), std::move(more_lanes), most, peer, relay));
}

rt::Awaitable<void> accept_lane_subflows(std::shared_ptr<transport::BondedQuicConn> bonded,
                                         std::shared_ptr<QuicConnection> primary,
                                         std::shared_ptr<const transport::QuicServerConfig> cfg, NextLane next_lane,
                                         bool relay) {
  auto p = primary;
  co_await raced(std::move(p), accept_lanes_work(std::move(bonded), std::move(primary), std::move(cfg),
                                                 std::move(next_lane), relay));
}

rt::Awaitable<void> accept_extra_subflows(std::shared_ptr<QuicEndpoint> endpoint, std::shared_ptr<BondSlot> bond,
                                          std::size_t expected, bool upgrade, bool grow) {
  if (expected > kMaxListenerSubflows) expected = kMaxListenerSubflows;
  auto w = bond;
  co_await raced(std::move(w), accept_work(std::move(endpoint), std::move(bond), expected, upgrade, grow));
}

rt::Awaitable<void> dial_extra_subflows(std::shared_ptr<BondSlot> bond, std::optional<SubflowStart> start,
                                        std::shared_ptr<const transport::TlsIdentity> identity,
                                        std::string peer_fingerprint, bool upgrade,
                                        std::vector<SelectedInterface> interfaces, transport::SocketAddress peer_udp,
                                        std::size_t path_count, std::size_t initial, bool grow) {
  auto w = bond;
  co_await raced(std::move(w), dial_work(std::move(bond), start, std::move(identity), std::move(peer_fingerprint),
                                         upgrade, std::move(interfaces), peer_udp, path_count, initial, grow));
}

}  // namespace zorva::agent::detail
