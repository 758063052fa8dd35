#include <zorva/nat/ice_agent.hpp>
#include <zorva/nat/ice_connect.hpp>
#include <zorva/nat/relay_link.hpp>

#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/core/fingerprint.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/transport/udp_socket.hpp>

#include "connect/signal_pump.hpp"

namespace zorva::nat {

namespace asio = boost::asio;
using detail::Key32;
using transport::as_bytes;

std::string CandidateCounts::to_text() const {
  std::string t = "host=" + std::to_string(host.load()) + " srflx=" + std::to_string(srflx.load()) +
                  " relay=" + std::to_string(relay.load()) + " prflx=" + std::to_string(prflx.load());
  if (auto f = filtered.load(); f != 0) t += " filtered=" + std::to_string(f);
  return t;
}

std::optional<std::uint64_t> parse_env_ms(const char* value) {
  if (!value) return std::nullopt;
  std::string_view v(value);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!v.empty() && space(v.front())) v.remove_prefix(1);
  while (!v.empty() && space(v.back())) v.remove_suffix(1);
  if (v.starts_with("+")) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<Key32> decode_key32(std::string_view text) {
  auto b = core::base64_decode(text);
  if (!b || b->size() != 32) return std::nullopt;
  Key32 k;
  std::copy(b->begin(), b->end(), k.begin());
  return k;
}

void set_b64_field(signal::Offer& o, const Key32& key) { o.epk = core::base64_encode(std::span<const std::uint8_t>(key)); }

void egress_pin_warning(const std::string& interface_text, const std::string& error_text) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::fprintf(stderr,
                 "[multiconnect] egress pin failed for %s (%s): the lanes keep only their "
                 "source-address bind and may all share the default route, so bonding may add "
                 "nothing.\n",
                 interface_text.c_str(), error_text.c_str());
  });
}

namespace {

std::optional<transport::SocketAddress> to_socket_address(const turn::Address& a) {
  return transport::SocketAddress::parse(a.ip_string(), a.port);
}

// The least route MTU toward the relayed pair's hops this side sees (see
// IceLink::turn_route_mtu), or 0 unless they are all loopback addresses:
// the hop it does not see, from the peer's TURN server to the peer, is on
// this machine as well only then (a TURN server of this machine with a
// public address may relay to a peer across the Internet).
std::size_t turn_route_mtu(const IceAgent& agent, const SelectedPair& sel) {
  std::vector<turn::Address> hops{sel.remote.addr};
  if (sel.local.kind == CandidateKind::Relayed) {
    const auto server = agent.selected_turn_server();
    if (!server) return 0;
    hops.push_back(*server);
  }
  std::size_t least = SIZE_MAX;
  for (const auto& h : hops) {
    if (!h.is_loopback()) return 0;
    const auto to = to_socket_address(h);
    const auto mtu = to ? transport::route_mtu(*to) : std::nullopt;
    if (!mtu) return 0;
    least = std::min(least, *mtu);
  }
  return least;
}

std::optional<std::string> default_wire_check(std::uint32_t rev, std::uint32_t min) {
  if (min < 2) return std::nullopt;
  return "version mismatch: the other side speaks p2p wire rev " + std::to_string(min) + ".." +
         std::to_string(rev == 0 ? 1u : rev) + ", this build speaks 1..1";
}

// A hub that hands a side its own messages back (faulty, or tampering):
// without this the side would wait for a peer that never answers.
constexpr const char* kReflected =
    "the signalling server sent this side's own messages back (a faulty or tampering server)";

struct Checked {
  std::string peer_fingerprint;
  std::string sas;
  std::optional<std::string> peer_identity;
};

// The checks on the peer's description, in order; `prefix` is "connect: "
// on the ICE path and "relay: " on the relay-only path.
Result<Checked> check_peer(std::string_view prefix, const signal::Offer& peer, const Key32& peer_commit,
                           transport::SasKeyPair own, const std::string& own_fp,
                           const std::string& code, const IceConnectParams& p) {
  const auto wire = p.wire_rev_check ? p.wire_rev_check : default_wire_check;
  if (auto m = wire(peer.wire_rev, peer.wire_min)) return fail(*m);
  auto fp = transport::parse_fingerprint(peer.fingerprint);
  if (!fp) return fail(std::string(prefix) + "peer offer/answer has an invalid fingerprint");
  // Certificates are made per session: the peer's is never this side's own.
  if (*fp == own_fp) return fail(std::string(prefix) + kReflected);
  auto epk = decode_key32(peer.epk);
  if (!epk) return fail(std::string(prefix) + "peer offer/answer missing/invalid SAS ephemeral key");
  if (!transport::verify_sas_commitment(peer_commit, as_bytes(*fp), *epk))
    return fail(std::string(prefix) +
                "SAS commitment mismatch \xE2\x80\x94 possible man-in-the-middle; aborting");
  // The peer signs the fingerprint's 32 bytes, not its text.
  auto fp_bytes = core::parse_fingerprint(*fp);
  if (!fp_bytes) return fail(std::string(prefix) + "peer offer/answer has an invalid fingerprint");
  auto identity = core::verify_tag_binding(peer.idk, peer.idsig, code, *fp_bytes, *epk);
  if (!identity) return fail(std::string(prefix) + identity.error().text);
  const Key32 own_epk = own.public_key();
  auto secret = transport::sas_x25519_agree(std::move(own), *epk);
  if (!secret) return unexpected(secret.error());
  Checked c;
  c.peer_fingerprint = *fp;
  c.peer_identity = *identity;
  c.sas = transport::derive_sas_digits(as_bytes(code), as_bytes(own_fp), as_bytes(*fp), own_epk,
                                       *epk, *secret);
  return c;
}

signal::Offer own_description(const IceConnectParams& p, const std::string& code, const Key32& epk) {
  signal::Offer o;
  o.fingerprint = p.own_fingerprint;
  set_b64_field(o, epk);
  o.require_verify = p.require_verify;
  o.mobile = p.mobile;
  if (auto b = core::sign_tag_binding(code, p.own_fingerprint, epk)) {
    o.idk = b->idk;
    o.idsig = b->idsig;
  }
  return o;
}

Status send_description(const signal::SignalSender& s, LinkRole role, const signal::Offer& o) {
  return role == LinkRole::Listener ? signal::send_answer(s, o) : signal::send_offer(s, o);
}

std::optional<signal::SasPhase> announcement(const IceConnectParams& p) {
  return p.phase ? p.phase->announce : std::nullopt;
}

// On a relayed pair with lanes: the peer's lanes' candidates follow its
// first relayed one (their allocations start once that one has reached this
// side), and none arrives once the pump stops. Waits until none has come
// for a short while, at most a little longer, or until as many as this
// side has lanes have come (a peer with the same lane count has sent them
// all).
constexpr auto kLaneCandidateQuiet = std::chrono::milliseconds(150);
constexpr auto kLaneCandidateWait = std::chrono::milliseconds(500);

rt::Awaitable<void> await_lane_candidates(const IceAgent& agent, const CandidateCounts& peer, std::size_t lanes) {
  const auto sel = agent.selected_pair();
  if (!sel || sel->local.kind != CandidateKind::Relayed || sel->remote.kind != CandidateKind::Relayed) co_return;
  const auto start = rt::SteadyClock::now();
  auto seen = peer.relay.load();
  auto last = start;
  for (;;) {
    const auto now = rt::SteadyClock::now();
    if (seen >= lanes || now - last >= kLaneCandidateQuiet || now - start >= kLaneCandidateWait) co_return;
    co_await rt::sleep_for(std::chrono::milliseconds(10));
    if (const auto n = peer.relay.load(); n != seen) {
      seen = n;
      last = rt::SteadyClock::now();
    }
  }
}

rt::Awaitable<void> remote_candidate_task(std::shared_ptr<rt::Channel<std::string>> queue,
                                          std::shared_ptr<IceAgent> agent,
                                          std::shared_ptr<CandidateCounts> counts) {
  std::uint64_t accepted = 0;
  while (auto text = co_await queue->recv()) {
    if (accepted >= 64) continue;
    auto c = IceAgent::parse_candidate(*text);
    if (!c) continue;
    auto addr = to_socket_address(c->addr);
    if (!addr || !is_dialable_addr(*addr)) {
      counts->filtered++;
      continue;
    }
    agent->add_remote_candidate(*c);
    switch (c->kind) {
      case CandidateKind::Host: counts->host++; break;
      case CandidateKind::ServerReflexive: counts->srflx++; break;
      case CandidateKind::Relayed: counts->relay++; break;
      default: counts->prflx++; break;
    }
    ++accepted;
  }
}

// The relay-only variant: no agent, both waits in one-second rounds that
// repeat this side's own message.
rt::Awaitable<Result<IceLink>> relay_connect(IceConnectParams p) {
  auto ex = co_await asio::this_coro::executor;
  const signal::SignalSender sender = p.session.sender();
  const std::string code = sender.code;
  detail::PumpSlots slots;
  auto stop = std::make_unique<StopSignal>();
  slots.stop = stop->receiver();
  slots.is_rate_limit = p.is_rate_limit;
  auto desc_slot = slots.desc;
  auto commit_slot = slots.commit;
  auto relay_queue = slots.relay;
  auto throttled = slots.throttled;
  auto session = std::make_shared<signal::SignalClient>(std::move(p.session));
  rt::spawn(ex, detail::signal_pump(session, slots)).detach();

  auto keys = transport::sas_x25519_keypair();
  if (!keys) co_return unexpected(keys.error());
  const Key32 epk = keys->public_key();
  const Key32 commit = transport::sas_commitment(as_bytes(p.own_fingerprint), epk);
  const auto phase = announcement(p);
  if (auto st = signal::sas_commit_envelope(sender, commit, phase); !st) co_return unexpected(st.error());

  Key32 peer_commit{};
  if (p.phase && p.phase->peer_commit) {
    peer_commit = *p.phase->peer_commit;
  } else {
    for (int round = 0;;) {
      auto r = co_await commit_slot->wait_for(std::chrono::seconds(1));
      if (r.status == rt::RecvStatus::Ok) {
        peer_commit = *r.value;
        if (peer_commit == commit) co_return fail(std::string("relay: ") + kReflected);
        break;
      }
      if (r.status == rt::RecvStatus::Closed) co_return fail("relay: signaling closed before SAS commit");
      if (++round >= 15) co_return fail("relay: timed out waiting for the peer's SAS commit");
      (void)signal::sas_commit_envelope(sender, commit, phase);
    }
  }

  const signal::Offer own = own_description(p, code, epk);
  if (auto st = send_description(sender, p.role, own); !st) co_return unexpected(st.error());
  signal::Offer peer;
  for (int round = 0;;) {
    auto r = co_await desc_slot->wait_for(std::chrono::seconds(1));
    if (r.status == rt::RecvStatus::Ok) {
      peer = *r.value;
      break;
    }
    if (r.status == rt::RecvStatus::Closed) co_return fail("relay: signaling closed before offer/answer");
    if (++round >= 15) co_return fail("relay: timed out waiting for the peer's offer/answer");
    (void)signal::sas_commit_envelope(sender, commit, phase);
    (void)signal::offer_envelope(sender,
                                 p.role == LinkRole::Listener ? signal::EnvelopeKind::Answer
                                                              : signal::EnvelopeKind::Offer,
                                 signal::build_offer_payload(own));
  }
  auto checked = check_peer("relay: ", peer, peer_commit, std::move(*keys), p.own_fingerprint, code, p);
  if (!checked) co_return unexpected(checked.error());

  IceLink link;
  link.peer_fingerprint = checked->peer_fingerprint;
  link.sas = checked->sas;
  link.peer_identity = checked->peer_identity;
  link.link = std::make_shared<RelayLink>(sender, relay_queue, std::move(stop), session);
  link.relay_throttled = throttled;
  link.relayed = true;
  link.peer_require_verify = peer.require_verify;
  link.peer_mobile = peer.mobile;
  co_return link;
}

rt::Awaitable<void> dial_task(std::shared_ptr<IceAgent> agent, bool controlling, std::string ufrag,
                              std::string pwd,
                              std::shared_ptr<rt::OneShot<std::shared_ptr<IceConnection>>> out) {
  // Two plain statements: g++ 12 destroys the result of a co_await inside a
  // conditional expression twice.
  Result<std::shared_ptr<IceConnection>> c = fail("");
  if (controlling)
    c = co_await agent->dial(std::move(ufrag), std::move(pwd));
  else
    c = co_await agent->accept(std::move(ufrag), std::move(pwd));
  if (c) out->set(*c);
  else out->close();  // the agent's text is not used
}

}  // namespace

rt::Awaitable<Result<IceLink>> ice_connect(IceConnectParams p) {
  if (p.relay_link) co_return co_await relay_connect(std::move(p));
  auto ex = co_await asio::this_coro::executor;

  // Server URLs: the STUN server first, then each TURN server that parses.
  auto stun = parse_ice_url(p.stun_url);
  if (!stun) co_return fail("ice stun url: " + stun.error().text);
  IceAgentSettings settings;
  settings.urls.push_back(*stun);
  for (const auto& s : p.ice_servers) {
    auto u = parse_ice_url(s.url);
    if (!u) {
      std::fprintf(stderr, "[turn] ignoring bad TURN url %s: %s\n", s.url.c_str(), u.error().text.c_str());
      continue;
    }
    u->username = s.username;
    u->credential = s.credential;
    settings.urls.push_back(*u);
  }
  settings.relay_only = p.force_turn && settings.urls.size() >= 2;
  settings.relay_lanes = p.turn_lanes;
  if (auto v = parse_env_ms(std::getenv("ZORVA_ICE_DISCONNECTED_MS")); v && *v != 0)
    settings.disconnected_timeout = std::chrono::milliseconds(*v);
  if (auto v = parse_env_ms(std::getenv("ZORVA_ICE_FAILED_MS")); v && *v != 0)
    settings.failed_timeout = std::chrono::milliseconds(*v);
  settings.interface_ips = p.interface_ips;

  auto created = co_await IceAgent::create(ex, settings);
  if (!created) co_return fail("ice agent: " + created.error().text);
  std::shared_ptr<IceAgent> agent = *created;

  const signal::SignalSender sender = p.session.sender();
  const std::string code = sender.code;
  auto local_counts = std::make_shared<CandidateCounts>();
  agent->on_candidate([sender, local_counts](const Candidate* c) {
    if (!c) return;
    switch (c->kind) {
      case CandidateKind::Host: local_counts->host++; break;
      case CandidateKind::ServerReflexive: local_counts->srflx++; break;
      case CandidateKind::Relayed: local_counts->relay++; break;
      default: local_counts->prflx++; break;
    }
    // A closed queue drops the candidate silently.
    (void)signal::signal_send(sender, signal::EnvelopeKind::Candidate,
                              signal::candidate_to_value(signal::Candidate{c->to_text()}));
  });
  auto [ufrag, pwd] = agent->credentials();

  detail::PumpSlots slots;
  auto stop = std::make_unique<StopSignal>();
  slots.stop = stop->receiver();
  slots.candidates = std::make_shared<rt::Channel<std::string>>();
  slots.is_rate_limit = p.is_rate_limit;
  slots.print_notice = true;
  auto desc_slot = slots.desc;
  auto commit_slot = slots.commit;
  auto candidates = slots.candidates;
  auto relay_queue = slots.relay;
  auto throttled = slots.throttled;
  auto session = std::make_shared<signal::SignalClient>(std::move(p.session));
  rt::spawn(ex, detail::signal_pump(session, slots)).detach();

  auto keys = transport::sas_x25519_keypair();
  if (!keys) co_return unexpected(keys.error());
  const Key32 epk = keys->public_key();
  const Key32 commit = transport::sas_commitment(as_bytes(p.own_fingerprint), epk);
  const auto phase = announcement(p);
  if (auto st = signal::sas_commit_envelope(sender, commit, phase); !st) co_return unexpected(st.error());

  Key32 peer_commit{};
  if (p.phase && p.phase->peer_commit) {
    peer_commit = *p.phase->peer_commit;
  } else {
    const auto deadline = rt::SteadyClock::now() + std::chrono::seconds(15);
    for (;;) {
      auto r = co_await commit_slot->wait_for(std::chrono::seconds(1));
      if (r.status == rt::RecvStatus::Ok) {
        peer_commit = *r.value;
        if (peer_commit == commit) co_return fail(std::string("connect: ") + kReflected);
        break;
      }
      if (r.status == rt::RecvStatus::Closed) co_return fail("connect: signaling closed before SAS commit");
      if (rt::SteadyClock::now() >= deadline)
        co_return fail("connect: timed out waiting for the peer's SAS commit");
      (void)signal::sas_commit_envelope(sender, commit, phase);
    }
  }

  signal::Offer own = own_description(p, code, epk);
  own.ufrag = ufrag;
  own.pwd = pwd;
  own.mc_udp_port = p.mc_udp_port;
  own.mc_paths = p.mc_paths;
  if (auto st = send_description(sender, p.role, own); !st) co_return unexpected(st.error());
  // One-second rounds that repeat both of this side's messages: after a
  // reconnect the hub may have paired us with the peer's previous session,
  // which leaves without reading them, and the peer's new session would
  // then wait for a commitment that never comes. Copies are dropped.
  signal::Offer peer;
  for (int round = 0;;) {
    auto got = co_await desc_slot->wait_for(std::chrono::seconds(1));
    if (got.status == rt::RecvStatus::Ok) {
      peer = *got.value;
      break;
    }
    if (got.status == rt::RecvStatus::Closed) co_return fail("connect: signaling closed before offer/answer");
    if (++round >= 15) co_return fail("connect: timed out waiting for the peer's offer/answer");
    (void)signal::sas_commit_envelope(sender, commit, phase);
    (void)send_description(sender, p.role, own);
  }
  auto checked = check_peer("connect: ", peer, peer_commit, std::move(*keys), p.own_fingerprint, code, p);
  if (!checked) co_return unexpected(checked.error());

  auto peer_counts = std::make_shared<CandidateCounts>();
  rt::spawn(ex, remote_candidate_task(candidates, agent, peer_counts)).detach();
  if (auto st = co_await agent->gather(); !st) co_return fail("ice gather: " + st.error().text);

  auto failed = std::make_shared<rt::OneShot<bool>>();
  agent->on_state([failed](IceState s) {
    if (s == IceState::Failed) failed->set(true);
  });
  const auto started = rt::SteadyClock::now();
  const bool forced = std::getenv("ZORVA_FORCE_RELAY_FALLBACK") != nullptr;
  if (!forced) {
    auto conn_slot = std::make_shared<rt::OneShot<std::shared_ptr<IceConnection>>>();
    rt::Task dial = rt::spawn(ex, dial_task(agent, p.role == LinkRole::Dialer, peer.ufrag, peer.pwd, conn_slot));
    // The agent's own failed state also ends the dial (its slot closes).
    auto r = co_await conn_slot->wait_for(p.time_limit);
    if (r.status == rt::RecvStatus::Ok && !failed->peek()) {
      if (p.turn_lanes > 1) co_await await_lane_candidates(*agent, *peer_counts, p.turn_lanes);
      stop->fire();
      IceLink link;
      link.peer_fingerprint = checked->peer_fingerprint;
      link.sas = checked->sas;
      link.peer_identity = checked->peer_identity;
      if (auto sel = agent->selected_pair()) {
        if (sel->min_rtt) link.check_rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(*sel->min_rtt);
        if (sel->local.kind == CandidateKind::Relayed || sel->remote.kind == CandidateKind::Relayed) {
          link.relayed = true;
          link.turn = true;
          link.turn_route_mtu = turn_route_mtu(*agent, *sel);
        } else {
          link.peer_addr = to_socket_address(sel->remote.addr);
          link.local_addr = sel->local.related && !sel->local.related->ip_string().empty()
                                ? to_socket_address(*sel->local.related)
                                : to_socket_address(sel->local.addr);
        }
      }
      link.link = ice_connection_link(*r.value, session);
      link.relay_throttled = throttled;
      link.peer_mc_udp_port = peer.mc_udp_port;
      link.peer_require_verify = peer.require_verify;
      link.peer_mobile = peer.mobile;
      link.peer_mc_paths = peer.mc_paths;
      co_return link;
    }
    dial.cancel();
    const double secs = std::chrono::duration<double>(rt::SteadyClock::now() - started).count();
    char secs_text[32];
    std::snprintf(secs_text, sizeof secs_text, "%.1f", secs);
    std::string line = "[ice] no connectivity after " + std::string(secs_text) +
                       "s \xE2\x80\x94 local " + local_counts->to_text() + " | peer " + peer_counts->to_text();
    if (local_counts->host.load() == 0)
      line += " (no local HOST candidates: interface enumeration returned none, so even a same-LAN peer had nothing to pair with)";
    line += "\n";
    std::fputs(line.c_str(), stderr);
  }
  co_await agent->close();
  if (!p.fallback_allowed) co_return fail("ICE connectivity failed and relay fallback is disabled");
  IceLink link;
  link.peer_fingerprint = checked->peer_fingerprint;
  link.sas = checked->sas;
  link.peer_identity = checked->peer_identity;
  link.link = std::make_shared<RelayLink>(sender, relay_queue, std::move(stop), session);
  link.relay_throttled = throttled;
  link.relayed = true;
  link.peer_mc_udp_port = peer.mc_udp_port;
  link.peer_require_verify = peer.require_verify;
  link.peer_mobile = peer.mobile;
  link.peer_mc_paths = peer.mc_paths;
  co_return link;
}

}  // namespace zorva::nat
