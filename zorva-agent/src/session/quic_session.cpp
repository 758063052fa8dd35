#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/quic_session.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/nat/ice_candidate.hpp>
#include <zorva/nat/ice_connect.hpp>
#include <zorva/nat/packet_socket.hpp>
#include <zorva/nat/relay_link.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/bonded_quic_conn.hpp>
#include <zorva/transport/quic_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/udp_socket.hpp>
#include <zorva/core/console_lines.hpp>

#include "session/quic_subflows.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace zorva::agent {

namespace asio = boost::asio;

namespace {

// RFC 8489 section 18.6: the default port of STUN over UDP.
constexpr std::string_view kDefaultStunPort = "3478";

std::uint8_t family_of(const std::optional<transport::SocketAddress>& addr) {
  if (!addr) return kFamilyUnknown;
  if (addr->family() == AF_INET) return kFamilyV4;
  if (addr->family() != AF_INET6) return kFamilyUnknown;
  const auto* s = reinterpret_cast<const sockaddr_in6*>(&addr->storage);
  return IN6_IS_ADDR_V4MAPPED(&s->sin6_addr) ? kFamilyV4 : kFamilyV6;
}

// The hub's TURN credentials when it sent some with at least one URL, else
// the configured servers.
std::vector<nat::IceServer> ice_server_list(const signal::SignalClient& client, const RouteOptions& opts) {
  std::vector<nat::IceServer> out;
  if (auto t = client.turn(); t && !t->urls.empty()) {
    for (const auto& u : t->urls) out.push_back({u, t->username, t->credential});
    return out;
  }
  for (const auto& s : opts.ice_servers) out.push_back({s.url, s.username, s.credential});
  return out;
}

// Closes the connection with "link closed" once the link under it ends (the
// relay closed), or ends it as timed out when the peer stopped answering
// there (the ICE pair failed), so that whoever reads why it ended is told
// the truth. A bonded connection closes every
// subflow: it ends with its control subflow anyway, and the extra subflows,
// which mostly share the dead path, would otherwise hold the session's
// streams until their idle timeout. Holds the connection weakly: one the
// session has dropped is left alone, and the task ends when the adapter goes
// with its endpoint.
rt::Awaitable<void> link_watchdog(std::shared_ptr<rt::Watch<bool>> link_closed, std::weak_ptr<nat::DatagramLink> under,
                                  std::weak_ptr<transport::PeerConn> conn) {
  co_await link_closed->wait_until([](bool v) { return v; });
  if (auto c = conn.lock()) {
    const auto link = under.lock();
    if (link && link->stopped_answering())
      if (auto q = c->quic_connection()) q->end_timed_out();
    static constexpr std::string_view kReason = "link closed";
    c->close(0, transport::ByteSpan(reinterpret_cast<const std::uint8_t*>(kReason.data()), kReason.size()));
  }
}

// The lane setup of a TURN path, then the allocations it left unused go
// back to the TURN server.
rt::Awaitable<void> settle_lanes(rt::Awaitable<void> lanes, std::shared_ptr<nat::DatagramLink> link) {
  co_await std::move(lanes);
  link->release_unused_lanes();
}

using ConnSlot = rt::OneShot<Result<std::shared_ptr<transport::QuicConnection>>>;

rt::Awaitable<void> accept_task(std::shared_ptr<transport::QuicEndpoint> endpoint, std::shared_ptr<ConnSlot> out) {
  auto c = co_await endpoint->accept();
  out->set(std::move(c));
}

}  // namespace

std::optional<Error> turn_refusal_in(PeerSignal& session, const RouteOptions& opts) {
  if (!opts.force_turn || opts.force_relay) return std::nullopt;
  const signal::SignalClient* client = session.client();
  if (!client) return std::nullopt;
  auto refused = nat::turn_refusal(ice_server_list(*client, opts));
  if (!refused) return std::nullopt;
  if (opts.on_refusal) {
    RouteRefusal told{RouteRefusal::Kind::NoUsableTurn, {}};
    for (const auto& r : refused->refused) told.refused_urls.push_back(r.url);
    opts.on_refusal(told);
  }
  return route_refused(std::move(refused->text));
}

rt::Awaitable<void> tell_peer_gave_up(PeerSignal& session, signal::GaveUp why) {
  signal::SignalClient* client = session.client();
  if (!client) co_return;
  auto told = signal::signal_give_up(*client, why, std::chrono::milliseconds(2000));
  (void)co_await std::move(told);
}

std::optional<RouteRefusal> forced_turn_refusal(const nat::ForcedTurnEnd& end) {
  using K = nat::ForcedTurnEnd::Kind;
  switch (end.kind) {
    case K::NoAnswer: return RouteRefusal{RouteRefusal::Kind::TurnNoAnswer, end.servers};
    case K::CredentialsRefused: return RouteRefusal{RouteRefusal::Kind::TurnCredentials, end.servers};
    case K::Unusable: return RouteRefusal{RouteRefusal::Kind::NoUsableTurn, end.servers};
    case K::NoPath: return RouteRefusal{RouteRefusal::Kind::TurnNoPath, {}};
    case K::PeerUnusable: return RouteRefusal{RouteRefusal::Kind::PeerTurnUnusable, {}};
    case K::PeerNoPath: return RouteRefusal{RouteRefusal::Kind::PeerTurnNoPath, {}};
  }
  return std::nullopt;
}

Error peer_gave_up_error(signal::GaveUp why, const std::function<void(const RouteRefusal&)>& on_refusal,
                         bool receiver) {
  if (on_refusal) {
    if (why == signal::GaveUp::TransportMismatch) on_refusal(RouteRefusal{RouteRefusal::Kind::PeerTransportMismatch, {}});
    else if (auto end = nat::peer_gave_up_end(why))
      if (auto told = forced_turn_refusal(*end)) on_refusal(*told);
  }
  return nat::peer_gave_up_failure(why, receiver).error;
}

std::string default_stun_url(std::string_view signal_url) {
  std::string_view rest = signal_url;
  if (auto p = rest.find("://"); p != std::string_view::npos) rest.remove_prefix(p + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view host = rest;
  if (rest.starts_with("[")) {
    auto close = rest.find(']');
    host = close == std::string_view::npos ? std::string_view{} : rest.substr(0, close + 1);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
  }
  if (host.empty() || host == "[]") host = "127.0.0.1";
  return "stun:" + std::string(host) + ":" + std::string(kDefaultStunPort);
}

std::string stun_url_from_env(std::string_view signal_url) {
  if (auto v = env_trimmed("ZORVA_STUN_URL"); v && !v->empty()) return *v;
  return default_stun_url(signal_url);
}

std::optional<Error> stun_refusal(std::string_view signal_url) {
  auto stun = nat::parse_ice_url(stun_url_from_env(signal_url));
  if (stun) return std::nullopt;
  return core::error_as(ErrorCode::Signal, "ice stun url: " + stun.error().text, core::Retry::Never);
}

namespace {

// The real-UDP side of the extra subflows, settled before ICE connect: the
// dialer's interfaces and how many paths it offers; the listener's sockets
// and their port.
struct SubflowSockets {
  std::vector<SelectedInterface> interfaces;
  std::uint8_t path_count = 0;
  std::vector<transport::UdpFd> sockets;
  std::uint16_t port = 0;
};

SubflowSockets prepare_subflows(const detail::SubflowPlan& plan, const RouteOptions& o, bool listener) {
  SubflowSockets out;
  if (plan.dialer_mc) {
    out.interfaces = select_interfaces(o.interfaces);
    out.path_count = static_cast<std::uint8_t>(std::min<std::size_t>(out.interfaces.size(), 255));
  } else if (plan.upgrade && !listener) {
    out.path_count = static_cast<std::uint8_t>(detail::upgrade_subflows_from(std::getenv("ZORVA_QUIC_SUBFLOWS")));
  }
  if (plan.listener_mc || (plan.upgrade && listener)) {
    if (auto fds = transport::bind_udp_shards(detail::mc_udp_port_from(std::getenv("ZORVA_MC_UDP_PORT")),
                                              detail::kListenerShards)) {
      out.port = transport::local_port(fds->front());
      if (out.port != 0) out.sockets = std::move(*fds);
    }
  }
  return out;
}

// ICE connect's parameters; the signalling connection moves into it (the
// room keeps an emptied handle).
nat::IceConnectParams ice_params(signal::SignalClient& client, const QuicPhaseArgs& args, nat::PhaseSlot* slot,
                                 const SubflowSockets& subs, std::size_t turn_lanes, std::size_t relay_lanes) {
  const RouteOptions& o = args.opts;
  nat::IceConnectParams p{std::move(client)};
  p.time_limit = args.settings.ice_time_limit;
  p.own_fingerprint = args.identity->fingerprint;
  p.stun_url = stun_url_from_env(args.settings.signal_url);
  p.ice_servers = ice_server_list(p.session, o);
  p.phase = slot;
  p.role = args.receiver ? nat::LinkRole::Listener : nat::LinkRole::Dialer;
  p.relay_link = o.force_relay;
  p.fallback_allowed = !o.no_fallback;
  p.next_rung_follows = args.next_rung_follows;
  p.force_turn = o.force_turn;
  if (o.on_refusal) {
    p.on_forced_turn_end = [told = o.on_refusal](const nat::ForcedTurnEnd& end) {
      if (auto r = forced_turn_refusal(end)) told(*r);
    };
    // As the other phases tell it: a peer whose transport setting allows
    // none of this side's paths is a refusal the pages name.
    p.on_peer_gave_up = [told = o.on_refusal, receiver = args.receiver](signal::GaveUp why) {
      (void)peer_gave_up_error(why, told, receiver);
    };
  }
  p.require_verify = sas_verification_required();
  p.mobile = o.mobile;
  p.mc_udp_port = subs.port;
  p.mc_paths = subs.path_count;
  p.turn_lanes = turn_lanes;
  p.relay_lanes = relay_lanes;
  p.wire_rev_check = [](std::uint32_t rev, std::uint32_t min) { return wire_rev_mismatch_message(rev, min); };
  p.is_rate_limit = [](std::string_view text) { return classify_error(text) == ErrorCode::RateLimited; };
  p.interface_ips = args.settings.host_ips;
  return p;
}

// The primary connection over the ICE link: its endpoint, the connection
// once its handshake is done, and the configuration the TURN lanes reuse.
struct Primary {
  std::shared_ptr<transport::QuicEndpoint> endpoint;
  std::shared_ptr<transport::QuicConnection> conn;
  std::shared_ptr<const transport::QuicServerConfig> server_cfg;
  std::shared_ptr<const transport::QuicClientConfig> client_cfg;
};

// On a direct path the primary connection's engine runs on this session's
// thread when it has one of its own: the control stream's frames and a
// small file's exchange then wake no other thread on their way.
// `server_base`: the listener's TLS configuration (null on the dialer);
// `route_mtu`: the route's toward a direct peer (0 when relayed or unknown).
rt::Awaitable<Result<Primary>> open_primary(asio::io_context& io, const QuicPhaseArgs& args, const nat::IceLink& link,
                                            std::unique_ptr<nat::PacketSocket> socket, std::size_t link_connections,
                                            std::shared_ptr<const transport::QuicServerConfig> server_base,
                                            std::size_t route_mtu) {
  auto ex = co_await asio::this_coro::executor;
  const auto home = link.relayed ? transport::EngineHome::engine_thread : transport::EngineHome::context_thread;
  const char* cc =
      detail::primary_congestion(std::getenv("ZORVA_CC"), !args.receiver, link.relayed, std::getenv("ZORVA_FEC"));
  auto settings = detail::primary_path_settings(link, cc, std::getenv("ZORVA_DEBUG_MC"), route_mtu);
  transport::share_link_budget(settings, link_connections);
  Primary out;
  if (args.receiver) {
    auto cfg = std::make_shared<transport::QuicServerConfig>(*server_base);
    cfg->transport = settings;
    out.server_cfg = cfg;
    out.endpoint = transport::quic_endpoint_over(io, std::move(socket), cfg, home);
    auto slot_in = std::make_shared<ConnSlot>();
    rt::Task accepting = rt::spawn(ex, accept_task(out.endpoint, slot_in));
    auto got = co_await slot_in->wait_for(args.settings.accept_wait);
    if (got.status == rt::RecvStatus::Timeout)
      co_return fail("quic: timed out waiting for the peer to dial (it may have failed its own connect)");
    if (got.status != rt::RecvStatus::Ok) co_return fail("quic: no incoming");
    // The endpoint hands out connections whose handshake has completed, so
    // the accept wait covers the handshake as well.
    if (!*got.value) co_return fail("quic accept: " + got.value->error().text);
    out.conn = **got.value;
    co_return out;
  }
  auto base = transport::quic_client_config(*args.identity, link.peer_fingerprint);
  if (!base) co_return unexpected(std::move(base).error());
  auto cfg = std::make_shared<transport::QuicClientConfig>(**base);
  cfg->transport = settings;
  cfg->transport.handshake_timeout = detail::dialer_handshake_limit(settings.handshake_timeout, args.settings.accept_wait);
  out.endpoint = transport::quic_endpoint_over(io, std::move(socket), nullptr, home);
  std::shared_ptr<const transport::QuicClientConfig> ccfg = cfg;
  out.client_cfg = ccfg;
  auto c = co_await out.endpoint->connect(nat::dummy_peer_addr(), ccfg);
  if (!c) co_return fail("quic dial: " + c.error().text);
  out.conn = *c;
  co_return out;
}

// The listener's endpoint on its real-UDP sockets, accepting the subflows.
Status accept_subflows(asio::io_context& io, const rt::Executor& ex, const transport::QuicServerConfig& base,
                       const nat::IceLink& link, SubflowSockets& subs, std::shared_ptr<detail::BondSlot> bond,
                       bool upgrade, bool peer_grows, std::size_t link_connections, const detail::SubflowStart& how) {
  auto cfg = std::make_shared<transport::QuicServerConfig>(base);
  cfg->transport.congestion = how.cc;
  cfg->transport.initial_window = transport::initial_window_for(how.cc);
  cfg->transport.initial_rtt = how.initial_rtt;
  transport::share_subflow_budget(cfg->transport, link_connections);
  auto real = ZORVA_TRY(transport::quic_endpoint_on_shards(io, std::move(subs.sockets), std::move(cfg)));
  const std::size_t expected = std::min<std::size_t>(link.peer_mc_paths, detail::kMaxListenerSubflows);
  rt::spawn(ex, detail::accept_extra_subflows(std::move(real), std::move(bond), expected, upgrade, upgrade && peer_grows))
      .detach();
  return {};
}

// The dialer's bond: the primary, then the extra subflows as they come up.
// Multiconnect waits up to a second for a second subflow; the direct upgrade
// as upgrade_start_waits says, since data streams stay on the subflow they
// were opened on: those opened before the direct subflows are bonded would
// run on the ICE path's connection for the whole file.
rt::Awaitable<std::shared_ptr<transport::PeerConn>> bond_dialer(const nat::IceLink& link, const Primary& primary,
                                                                detail::BondSlot& bond, const transport::SocketAddress& peer_udp,
                                                                bool multiconnect, std::size_t path_count, bool early) {
  std::string label = "subflow0";
  const auto local_ip = link.local_addr ? IpAddress::parse(link.local_addr->ip_text()) : std::nullopt;
  if (local_ip && local_ip->bytes != std::array<std::uint8_t, 16>{})
    label = local_ip->to_string();
  else if (auto src = local_addr_toward(peer_udp))
    label = src->to_string();
  auto bonded = transport::bonded_dialer({primary.conn}, {primary.endpoint}, {label});
  auto bonded_count = std::make_shared<rt::Watch<std::size_t>>(bonded->subflow_count());
  std::uint64_t seen = bonded_count->version();
  bond.set(detail::Bond{bonded, primary.conn, bonded_count});
  const auto started = rt::SteadyClock::now();
  if (multiconnect) {
    while (bonded->subflow_count() < 2 && rt::SteadyClock::now() - started < std::chrono::seconds(1))
      co_await rt::sleep_for(std::chrono::milliseconds(25));
    co_return bonded;
  }
  std::optional<rt::TimePoint> first_bonded;
  for (;;) {
    const auto now = rt::SteadyClock::now();
    const std::size_t upgrades = bonded->subflow_count() - 1;
    if (upgrades > 0 && !first_bonded) first_bonded = now;
    std::optional<std::chrono::nanoseconds> since_first;
    if (first_bonded) since_first = now - *first_bonded;
    if (!detail::upgrade_start_waits(upgrades, path_count, now - started, since_first)) break;
    // Until the next subflow is bonded (looked at as soon as it is, not at
    // the next turn of a poll) or the wait's end.
    auto until = started + detail::kUpgradeStartWait;
    if (first_bonded) until = std::min(until, *first_bonded + detail::kUpgradeStragglerWait);
    (void)co_await bonded_count->changed_until(seen, until);
  }
  if (std::getenv("ZORVA_DEBUG_MC"))
    core::console_printf(stderr, "[mc-debug] %zu of %u upgrade subflow(s) bonded %.1f ms after the primary (%s)\n",
                         bonded->subflow_count() - 1, static_cast<unsigned>(path_count),
                         std::chrono::duration<double, std::milli>(rt::SteadyClock::now() - started).count(),
                         early ? "started beside it" : "started after it");
  co_return bonded;
}

// The lanes of a relayed link. Through TURN: one more subflow per lane,
// each through allocations of its own at both ends. The dialer opens the lanes it finds (none against a
// peer with one allocation per server), the listener takes what the
// dialer opens; a bond of the one connection alone carries the same
// streams as the plain connection would. Over the hub's WebSocket relay
// link (`link.turn` false) the lanes are the link's own (nat::RelayLink)
// and keep the primary connection's settings.
rt::Awaitable<std::shared_ptr<transport::PeerConn>> bond_lanes(asio::io_context& io, const nat::IceLink& link,
                                                                    const Primary& primary, bool listener,
                                                                    std::size_t turn_lanes) {
  const bool relay = !link.turn;
  auto ex = co_await asio::this_coro::executor;
  std::shared_ptr<nat::DatagramLink> lane_link = link.link;
  if (listener) {
    auto bonded = transport::bonded_listener(io, {primary.conn}, {primary.endpoint});
    detail::NextLane next = [lane_link](rt::TimePoint deadline) {
      return lane_link->next_lane_socket(nat::dummy_peer_addr(), deadline);
    };
    auto lane_cfg = std::make_shared<transport::QuicServerConfig>(*primary.server_cfg);
    if (!relay) transport::fit_turn_lane(lane_cfg->transport, link.turn_route_mtu);
    rt::spawn(ex, settle_lanes(detail::accept_lane_subflows(bonded, primary.conn, std::move(lane_cfg), std::move(next),
                                                            relay),
                               lane_link))
        .detach();
    co_return bonded;
  }
  auto bonded = transport::bonded_dialer({primary.conn}, {primary.endpoint}, {relay ? "relay" : "turn"});
  // Lanes known so far and when the last one became known: the peer's
  // lane candidates follow its first one by a moment.
  auto known = std::make_shared<std::atomic<std::size_t>>(0);
  auto last_known = std::make_shared<std::atomic<rt::TimePoint::rep>>(0);
  detail::MoreLanes more = [lane_link, &io, known, last_known, relay] {
    std::vector<std::shared_ptr<transport::QuicEndpoint>> lanes;
    for (auto& s : lane_link->lane_sockets(nat::dummy_peer_addr()))
      lanes.push_back(transport::quic_endpoint_over(io, std::move(s), nullptr));
    if (!lanes.empty()) {
      *known += lanes.size();
      *last_known = rt::SteadyClock::now().time_since_epoch().count();
    }
    if (std::getenv("ZORVA_DEBUG_MC") && !lanes.empty())
      core::console_printf(stderr, "[mc-debug] %zu %s lane(s)\n", lanes.size(), relay ? "relay" : "TURN");
    return lanes;
  };
  auto first = more();
  const auto started = rt::SteadyClock::now();
  auto lane_cfg = std::make_shared<transport::QuicClientConfig>(*primary.client_cfg);
  if (!relay) transport::fit_turn_lane(lane_cfg->transport, link.turn_route_mtu);
  rt::spawn(ex, settle_lanes(detail::dial_lane_subflows(bonded, primary.conn, std::move(lane_cfg), std::move(first),
                                                        std::move(more), turn_lanes - 1, nat::dummy_peer_addr(),
                                                        relay),
                             lane_link))
      .detach();
  // Over the hub's relay the session starts at once: its lanes come up a
  // few round trips later, and a file under way takes them up as they are
  // bonded (waiting for them added a fifth to a small transfer's time).
  if (relay) co_return bonded;
  // Against a peer with lanes, until those known are up and no further
  // one became known for a while (the streams opened before they are
  // bonded stay on the one connection); against one without, not at all.
  for (;;) {
    const std::size_t k = known->load();
    const auto now = rt::SteadyClock::now();
    const bool more_due =
        k < turn_lanes - 1 && now - rt::TimePoint(rt::TimePoint::duration(last_known->load())) < detail::kLaneSettle;
    if (k == 0 || now - started >= detail::kLaneStartWait || (bonded->subflow_count() >= 1 + k && !more_due)) break;
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
  co_return bonded;
}

// The transfer's view of the path.
PeerLink peer_link_of(const nat::IceLink& link, std::shared_ptr<transport::PeerConn> transport_conn,
                      const std::shared_ptr<transport::QuicConnection>& conn, bool listener, bool multiconnect) {
  PeerLink out;
  out.peer_fingerprint = link.peer_fingerprint;
  out.sas = link.sas;
  out.peer_identity = link.peer_identity;
  out.transport = std::move(transport_conn);
  // Forward error correction runs only on a path that is not relayed.
  if (!link.relayed) out.datagrams = quic_datagram_link(conn);
  if (link.relay_throttled) out.relay_throttled = link.relay_throttled;
  out.role = listener;
  out.relayed = link.relayed;
  out.multiconnect = multiconnect;
  out.peer_require_verify = link.peer_require_verify;
  out.peer_mobile = link.peer_mobile;
  out.turn = link.turn;
  out.path_kind = kPathQuic;
  out.path_family = link.relayed ? kFamilyUnknown : family_of(link.peer_addr);
  if (!link.relayed && link.peer_addr) out.peer_ip = link.peer_addr->ip_text();
  return out;
}

}  // namespace

rt::Awaitable<Result<PeerLink>> quic_endpoint_setup(PeerSignal& session, QuicPhaseArgs args) {
  signal::SignalClient* client = session.client();
  if (!client) co_return fail("quic: the QUIC phase needs a hub connection");
  if (!args.identity) co_return fail("quic: no local certificate identity");
  auto ex = co_await asio::this_coro::executor;
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  const bool listener = args.receiver;
  const RouteOptions& o = args.opts;
  if (auto refused = turn_refusal_in(session, o)) {
    // In the room already: the peer hears why, so that it ends too.
    co_await tell_peer_gave_up(session, signal::GaveUp::TurnUnusable);
    co_return unexpected(std::move(*refused));
  }

  // A forced TURN relay takes no direct subflow either: the path is relayed
  // at this side's end, and no real-UDP socket is bound or offered.
  const auto plan = detail::subflow_plan(o.multiconnect, o.force_relay || o.force_turn, listener,
                                         detail::direct_upgrade_from(std::getenv("ZORVA_QUIC_DIRECT_UPGRADE")));
  SubflowSockets subs = prepare_subflows(plan, o, listener);
  // The relayed lanes and the direct upgrade's start go by the cores other
  // programs hold now (free_cores_of_others): this process's own running
  // threads (a sender's offer hashing, one per core, runs beside this start)
  // and a load that has ended are gone long before the transfer is.
  const double free_cores = detail::free_cores_beside_own();
  if (std::getenv("ZORVA_DEBUG_MC"))
    core::console_printf(stderr, "[mc-debug] cores free %.2f beside this process (%.2f with it and the load average)\n",
                         free_cores, detail::free_cores_now());
  const std::size_t turn_lanes = detail::turn_lanes_from(
      std::getenv("ZORVA_TURN_LANES"),
      detail::default_turn_lanes(detail::turn_route_mtus(ice_server_list(*client, o)), free_cores));
  const std::size_t relay_lanes =
      detail::relay_lanes_from(std::getenv("ZORVA_RELAY_LANES"), detail::default_relay_lanes(free_cores));
  nat::PhaseSlot slot{args.slot.announce, args.slot.peer_commit};
  auto ice = co_await nat::ice_connect(ice_params(*client, args, &slot, subs, turn_lanes, relay_lanes));
  if (!ice) co_return unexpected(std::move(ice).error());
  nat::IceLink link = std::move(*ice);
  if (link.sas.empty()) co_return fail("internal: QUIC connect produced no committed SAS");

  // The listener's TLS configuration, made once for the primary connection
  // and the direct subflows' endpoint (loading and checking the certificate
  // and key takes a while on the thread that will run the handshake).
  std::shared_ptr<const transport::QuicServerConfig> server_base;
  if (listener) {
    auto made = transport::quic_server_config(*args.identity, link.peer_fingerprint);
    if (!made) co_return unexpected(std::move(made).error());
    server_base = *made;
  }
  auto socket = nat::PacketSocket::create(ex, link.link);
  auto link_closed = socket->closed_flag();
  // Extra direct subflows, only on a path that is not relayed and whose peer
  // is known. They start beside the primary connection's handshake when the
  // checks' round trip settles how (subflow_start_from_checks), else once
  // the primary is up; either way they are bonded once it is.
  const auto bonds = detail::bond_sides(plan, listener, link, !subs.sockets.empty());
  std::shared_ptr<detail::BondSlot> bond;
  // The slot closes when the primary does not come up (also when this task
  // is cancelled), which ends the subflows' work.
  struct CloseBond {
    std::shared_ptr<detail::BondSlot>& slot;
    ~CloseBond() {
      if (slot) slot->close();
    }
  } close_bond{bond};
  const std::size_t route_mtu =
      !link.relayed && link.peer_addr ? transport::route_mtu(*link.peer_addr).value_or(0) : 0;
  const auto check_rtt_ns = detail::path_check_rtt(
      link.check_rtt ? static_cast<std::uint64_t>(link.check_rtt->count()) : 0, route_mtu);
  const auto early = detail::subflow_start_from_checks(std::getenv("ZORVA_CC"), check_rtt_ns, plan.upgrade);
  // The connections of this link share one memory budget: the primary and
  // the extra subflows it may gain, or a relayed link's lanes (TURN's, or
  // the hub's relay link's own; 1 without lanes).
  const std::size_t lanes = !link.relayed ? 1 : link.turn ? turn_lanes : link.relay_lanes;
  const std::size_t link_connections =
      link.relayed ? lanes
                   : 1 + (listener ? std::min<std::size_t>(link.peer_mc_paths, detail::kMaxListenerSubflows)
                                   : static_cast<std::size_t>(subs.path_count));
  // Direct-upgrade subflows that pay: when ZORVA_QUIC_SUBFLOWS leaves the
  // count open and the listener takes more later, the dialer starts with a
  // few and adds more while each raises the rate; otherwise it dials all it
  // offered at once.
  const bool peer_grows = std::find(link.peer_caps.begin(), link.peer_caps.end(), signal::kSubflowGrowCap) !=
                          link.peer_caps.end();
  const bool grow =
      plan.upgrade && peer_grows && !detail::upgrade_subflows_fixed(std::getenv("ZORVA_QUIC_SUBFLOWS"));
  // By the cores other programs leave free now, as for the lanes above: a
  // load that began less than a minute ago (a build, or the benchmark's own
  // CPU load started just before) shows in the running threads at once,
  // while this sender's own hashing of the offer is no load the subflows
  // will meet (read as one, it started a quiet machine's link on six
  // subflows instead of four, for 6-8 MiB more at the receiver).
  const std::size_t initial_dials =
      grow && !listener ? detail::initial_upgrade_dials(free_cores, subs.path_count,
                                                        early && early->one_engine)
                        : subs.path_count;
  if (grow && !listener && std::getenv("ZORVA_DEBUG_MC"))
    core::console_printf(stderr, "[mc-debug] upgrade start: %zu subflow(s)\n", initial_dials);
  if (bonds.listener) {
    bond = std::make_shared<detail::BondSlot>();
    if (early)
      if (auto st = accept_subflows(io, ex, *server_base, link, subs, bond, plan.upgrade, peer_grows,
                                    link_connections, *early);
          !st)
        co_return unexpected(std::move(st).error());
  }
  std::optional<transport::SocketAddress> peer_udp;
  if (bonds.dialer) {
    peer_udp = detail::with_port(*link.peer_addr, link.peer_mc_udp_port);
    bond = std::make_shared<detail::BondSlot>();
    rt::spawn(ex, detail::dial_extra_subflows(bond, early, args.identity, link.peer_fingerprint, plan.upgrade,
                                              plan.dialer_mc ? subs.interfaces : std::vector<SelectedInterface>{},
                                              *peer_udp, subs.path_count, initial_dials, grow))
        .detach();
  }
  auto primary = co_await open_primary(io, args, link, std::move(socket), link_connections, server_base, route_mtu);
  if (!primary) {
    // Over the hub's relay both sides must frame alike; when they do not,
    // the hub handed them different descriptions.
    if (auto* relay = dynamic_cast<nat::RelayLink*>(link.link.get()); relay && relay->lanes_disagree())
      co_return fail(std::string(texts::kRelayLanesDisagree));
    co_return unexpected(std::move(primary).error());
  }

  std::shared_ptr<transport::PeerConn> transport_conn;
  if (bonds.dialer) {
    transport_conn = co_await bond_dialer(link, *primary, *bond, *peer_udp, plan.dialer_mc, initial_dials,
                                          early.has_value());
  } else if (bonds.listener) {
    if (!early) {
      const auto how = detail::subflow_start_from_primary(std::getenv("ZORVA_CC"), primary->conn->stats(), plan.upgrade);
      if (auto st = accept_subflows(io, ex, *server_base, link, subs, bond, plan.upgrade, peer_grows,
                                    link_connections, how);
          !st)
        co_return unexpected(std::move(st).error());
    }
    auto bonded = transport::bonded_listener(io, {primary->conn}, {primary->endpoint});
    bond->set(detail::Bond{bonded, primary->conn});
    transport_conn = bonded;
  }
  if (lanes > 1) transport_conn = co_await bond_lanes(io, link, *primary, listener, lanes);
  if (!transport_conn) transport_conn = std::make_shared<transport::QuicConn>(primary->conn, primary->endpoint);
  rt::spawn(ex, link_watchdog(link_closed, link.link, transport_conn)).detach();
  co_return peer_link_of(link, std::move(transport_conn), primary->conn, listener, o.multiconnect);
}

PhaseRunner quic_phase_runner(std::shared_ptr<const transport::TlsIdentity> identity, QuicPhaseSettings settings) {
  return [identity = std::move(identity), settings = std::move(settings)](
             Phase phase, JoinedRoom& room, const RouteOptions& opts, const LadderPlan& plan, PhaseSlot slot,
             bool receiver) -> rt::Awaitable<Result<PeerLink>> {
    QuicPhaseArgs a;
    a.identity = identity;
    a.opts = opts;
    a.slot = std::move(slot);
    a.receiver = receiver;
    a.settings = settings;
    if (plan.forced && (phase == Phase::Ice || phase == Phase::WsRelay)) {
      // The transport setting's own phase: this side's relay switches stand.
      a.opts.force_relay = phase == Phase::WsRelay;
    } else if (phase == Phase::Ice) {
      a.opts.force_relay = false;
      a.opts.no_fallback = true;  // the ladder's last rung is the WS relay
      a.next_rung_follows = true;
    } else if (phase == Phase::WsRelay) {
      a.opts.force_relay = true;
    } else {
      return [](Phase ph) -> rt::Awaitable<Result<PeerLink>> {
        co_return fail(std::string(phase_display_name(ph)) + ": not a QUIC phase");
      }(phase);
    }
    return [](PeerSignal* s, QuicPhaseArgs a) -> rt::Awaitable<Result<PeerLink>> {
      co_return co_await quic_endpoint_setup(*s, std::move(a));
    }(room.session.get(), std::move(a));
  };
}

namespace {
rt::Awaitable<Result<PeerLink>> quic_once_run(JoinedRoom* room, QuicPhaseArgs a) {
  if (!room->session) co_return fail("quic: the QUIC phase needs a hub connection");
  co_return co_await quic_endpoint_setup(*room->session, std::move(a));
}
}  // namespace

// Not a coroutine itself: g++ 12 destroys a coroutine's defaulted parameter twice.
rt::Awaitable<Result<PeerLink>> quic_once(JoinedRoom& room, const RouteOptions& opts,
                                          std::shared_ptr<const transport::TlsIdentity> identity, bool receiver,
                                          QuicPhaseSettings settings, PhaseSlot slot) {
  QuicPhaseArgs a;
  a.identity = std::move(identity);
  a.opts = opts;
  a.receiver = receiver;
  a.settings = std::move(settings);
  a.slot = std::move(slot);
  return quic_once_run(&room, std::move(a));
}

}  // namespace zorva::agent
