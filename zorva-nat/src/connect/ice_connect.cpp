#include <zorva/core/console_lines.hpp>
#include <zorva/nat/ice_agent.hpp>
#include <zorva/nat/ice_connect.hpp>
#include <zorva/nat/relay_link.hpp>
#include <zorva/nat/texts.hpp>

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
#include <zorva/core/error_kind.hpp>
#include <zorva/core/fingerprint.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/transport/udp_socket.hpp>

#include "connect/connect_rules.hpp"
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
    core::console_printf(stderr,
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
  // Without this the side would wait for a peer that never answers.
  if (*fp == own_fp) return reflecting_hub_failure(prefix);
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

// Until the selected pair's route is known (detail::route_kind_pending), at
// most `most`. The peer's candidate of the address went out before its
// check did, but through the hub; while the pump runs it reaches the agent,
// which gives the address its kind.
rt::Awaitable<void> await_route_kind(const IceAgent& agent, std::chrono::milliseconds most) {
  const auto until = rt::SteadyClock::now() + most;
  for (;;) {
    const auto sel = agent.selected_pair();
    if (!sel || !detail::route_kind_pending(*sel) || rt::SteadyClock::now() >= until) co_return;
    co_await rt::sleep_for(std::chrono::milliseconds(10));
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
    detail::count_candidate(*counts, c->kind);
    ++accepted;
  }
}

// The signalling side of one connect: the pump that alone reads the
// session while the connect runs, and the slots it fills. Dropping it stops
// the pump (unless a relay link has taken `stop` over).
struct Signalling {
  signal::SignalSender sender;
  std::string code;
  detail::PumpSlots slots;
  std::unique_ptr<StopSignal> stop = std::make_unique<StopSignal>();
  std::shared_ptr<signal::SignalClient> session;
};

// With `ice`, trickled candidates are queued and the throttle notice is
// printed; the relay-only variant drops candidates.
std::unique_ptr<Signalling> start_signalling(const rt::Executor& ex, IceConnectParams& p, bool ice) {
  auto s = std::make_unique<Signalling>();
  s->sender = p.session.sender();
  s->code = s->sender.code;
  s->slots.stop = s->stop->receiver();
  if (ice) s->slots.candidates = std::make_shared<rt::Channel<std::string>>();
  s->slots.is_rate_limit = p.is_rate_limit;
  s->slots.print_notice = ice;
  s->session = std::make_shared<signal::SignalClient>(std::move(p.session));
  rt::spawn(ex, detail::signal_pump(s->session, s->slots)).detach();
  return s;
}

// The peer's word that it gave the transfer up (the pump keeps it), as this
// side's failure, told to on_peer_gave_up (or a forced TURN end of the
// peer's to on_forced_turn_end) first; nothing without one.
std::optional<Unexpected<Error>> peer_gave_up(const IceConnectParams& p, const Signalling& sig) {
  const auto why = sig.slots.gave_up->peek();
  if (!why) return std::nullopt;
  if (p.on_peer_gave_up)
    p.on_peer_gave_up(*why);
  else if (p.on_forced_turn_end)
    if (auto end = peer_gave_up_end(*why)) p.on_forced_turn_end(*end);
  return peer_gave_up_failure(*why, p.role == LinkRole::Listener);
}

// This side's SAS keys and commitment, and the peer's commitment.
struct Commitments {
  transport::SasKeyPair keys;
  Key32 epk{};
  Key32 commit{};
  Key32 peer_commit{};
  std::optional<signal::SasPhase> phase;
};

// Sends this side's commitment and waits for the peer's (unless the ladder
// holds it already), repeating ours every second for 15 seconds. `prefix`
// starts every error text.
rt::Awaitable<Result<Commitments>> exchange_commitments(std::string_view prefix, const IceConnectParams& p,
                                                       const Signalling& sig) {
  auto keys = transport::sas_x25519_keypair();
  if (!keys) co_return unexpected(keys.error());
  Commitments c{std::move(*keys)};
  c.epk = c.keys.public_key();
  c.commit = transport::sas_commitment(as_bytes(p.own_fingerprint), c.epk);
  c.phase = announcement(p);
  if (auto st = signal::sas_commit_envelope(sig.sender, c.commit, c.phase); !st) co_return unexpected(st.error());
  if (p.phase && p.phase->peer_commit) {
    c.peer_commit = *p.phase->peer_commit;
    co_return c;
  }
  const auto deadline = rt::SteadyClock::now() + std::chrono::seconds(15);
  for (;;) {
    auto r = co_await sig.slots.commit->wait_for(std::chrono::seconds(1));
    if (r.status == rt::RecvStatus::Ok) {
      c.peer_commit = *r.value;
      if (c.peer_commit == c.commit) co_return reflecting_hub_failure(prefix);
      co_return c;
    }
    if (r.status == rt::RecvStatus::Closed) {
      if (auto gone = peer_gave_up(p, sig)) co_return std::move(*gone);
      co_return fail(std::string(prefix) + "signaling closed before SAS commit");
    }
    if (rt::SteadyClock::now() >= deadline)
      co_return fail(std::string(prefix) + "timed out waiting for the peer's SAS commit");
    (void)signal::sas_commit_envelope(sig.sender, c.commit, c.phase);
  }
}

// Sends this side's description and waits for the peer's, in one-second
// rounds that repeat both of this side's messages: after a reconnect the
// hub may have paired us with the peer's previous session, which leaves
// without reading them, and the peer's new session would then wait for a
// commitment that never comes. Copies are dropped.
rt::Awaitable<Result<signal::Offer>> exchange_descriptions(std::string_view prefix, const IceConnectParams& p,
                                                           const Signalling& sig, const Commitments& c,
                                                           const signal::Offer& own) {
  if (auto st = send_description(sig.sender, p.role, own); !st) co_return unexpected(st.error());
  for (int round = 0;;) {
    auto got = co_await sig.slots.desc->wait_for(std::chrono::seconds(1));
    if (got.status == rt::RecvStatus::Ok) co_return *got.value;
    if (got.status == rt::RecvStatus::Closed) {
      if (auto gone = peer_gave_up(p, sig)) co_return std::move(*gone);
      co_return fail(std::string(prefix) + "signaling closed before offer/answer");
    }
    if (++round >= 15) co_return fail(std::string(prefix) + "timed out waiting for the peer's offer/answer");
    (void)signal::sas_commit_envelope(sig.sender, c.commit, c.phase);
    (void)send_description(sig.sender, p.role, own);
  }
}

// The checked peer and its description's switches, on every kind of link.
IceLink link_to(const Checked& checked, const signal::Offer& peer) {
  IceLink link;
  link.peer_fingerprint = checked.peer_fingerprint;
  link.sas = checked.sas;
  link.peer_identity = checked.peer_identity;
  link.peer_require_verify = peer.require_verify;
  link.peer_mobile = peer.mobile;
  link.peer_caps = peer.caps;
  return link;
}

// The hub's WebSocket relay as the link: it takes the pump's stop signal
// over, so the pump runs as long as the link. Its lanes (relay_link_lanes)
// when both descriptions offered them: ours unless the hub disabled them.
IceLink relay_link_to(IceLink link, Signalling& sig, const IceConnectParams& p) {
  const auto has = [](const std::vector<std::string>& caps) {
    return std::find(caps.begin(), caps.end(), signal::kRelayLanesCap) != caps.end();
  };
  const bool agreed = has(link.peer_caps) && !has(signal::disabled_capabilities());
  const std::size_t lanes = relay_link_lanes(agreed, p.role == LinkRole::Listener, p.relay_lanes);
  auto relay = std::make_shared<RelayLink>(sig.sender, sig.slots.relay, std::move(sig.stop), sig.session, agreed,
                                           lanes);
  link.relay_lanes = relay->lanes();
  link.link = std::move(relay);
  link.relay_throttled = sig.slots.throttled;
  link.relayed = true;
  return link;
}

// A connect that needs the hub's data relay from a hub that said it has
// none: no attempt through that hub can mend it.
Unexpected<Error> hub_relays_nothing(std::string_view text) {
  return core::fail_as(core::ErrorCode::NoPath, std::string(text), core::Retry::Never);
}

// How long ICE that found no path, with no relay to fall back to, waits for
// the peer's word that it gave up (its checks may end a few seconds after
// these), unless the peer leaves the room first.
constexpr std::chrono::seconds kPeerWordWait{8};

// The relay-only variant: no agent.
rt::Awaitable<Result<IceLink>> relay_connect(IceConnectParams p) {
  auto ex = co_await asio::this_coro::executor;
  auto sig = start_signalling(ex, p, false);
  auto c = co_await exchange_commitments("relay: ", p, *sig);
  if (!c) co_return unexpected(c.error());
  // After the commitments, so that a peer on the same rung of a ladder
  // reads the same word from the hub and ends as well, instead of waiting
  // for this side's next rung.
  if (!sig->session->hub_relays()) co_return hub_relays_nothing(texts::kForcedRelayHubRelaysNothing);
  const signal::Offer own = own_description(p, sig->code, c->epk);
  auto peer = co_await exchange_descriptions("relay: ", p, *sig, *c, own);
  if (!peer) co_return unexpected(peer.error());
  auto checked = check_peer("relay: ", *peer, c->peer_commit, std::move(c->keys), p.own_fingerprint, sig->code, p);
  if (!checked) co_return unexpected(checked.error());
  co_return relay_link_to(link_to(*checked, *peer), *sig, p);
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

// Creates the agent and sends each local candidate to the peer as it is
// gathered, counted in `counts`.
rt::Awaitable<Result<std::shared_ptr<IceAgent>>> start_agent(const rt::Executor& ex, const IceConnectParams& p,
                                                             const signal::SignalSender& sender,
                                                             std::shared_ptr<CandidateCounts> counts,
                                                             std::shared_ptr<rt::OneShot<bool>> gathered) {
  auto plan = detail::agent_plan(p, std::getenv("ZORVA_ICE_DISCONNECTED_MS"), std::getenv("ZORVA_ICE_FAILED_MS"));
  if (!plan) co_return unexpected(plan.error());
  for (const auto& n : plan->notices) core::console_write(stderr, n);
  auto created = co_await IceAgent::create(ex, plan->settings);
  if (!created) co_return fail("ice agent: " + created.error().text);
  std::shared_ptr<IceAgent> agent = *created;
  agent->on_candidate([sender, counts, gathered](const Candidate* c) {
    if (!c) {
      gathered->set(true);
      return;
    }
    detail::count_candidate(*counts, c->kind);
    // A closed queue drops the candidate silently.
    (void)signal::signal_send(sender, signal::EnvelopeKind::Candidate,
                              signal::candidate_to_value(signal::Candidate{c->to_text()}));
  });
  co_return agent;
}

// The selected pair's round trip and addresses (or, relayed, the TURN
// route's MTU) on the link.
void describe_pair(IceLink& link, const IceAgent& agent) {
  const auto sel = agent.selected_pair();
  if (!sel) return;
  if (sel->min_rtt) link.check_rtt = std::chrono::duration_cast<std::chrono::nanoseconds>(*sel->min_rtt);
  if (detail::is_relayed_pair(*sel)) {
    link.relayed = true;
    link.turn = true;
    link.turn_route_mtu = turn_route_mtu(agent, *sel);
    return;
  }
  link.peer_addr = to_socket_address(sel->remote.addr);
  link.local_addr = sel->local.related && !sel->local.related->ip_string().empty()
                        ? to_socket_address(*sel->local.related)
                        : to_socket_address(sel->local.addr);
}

using ConnSlot = rt::OneShot<std::shared_ptr<IceConnection>>;

// Ends the checks (closes `slot`) once the peer said that it gave up.
rt::Awaitable<void> end_when_peer_gave_up(std::shared_ptr<rt::OneShot<signal::GaveUp>> gave_up,
                                          std::shared_ptr<ConnSlot> slot) {
  // Plain statements: g++ 12 mishandles a co_await inside a condition.
  const std::optional<signal::GaveUp> why = co_await gave_up->wait();
  if (why) slot->close();
}

// Ends the checks once gathering has ended without a relayed candidate: with
// the relay forced nothing else is gathered, and nothing is left to check.
rt::Awaitable<void> end_when_nothing_relayed(std::shared_ptr<rt::OneShot<bool>> gathered,
                                             std::shared_ptr<const CandidateCounts> local, std::shared_ptr<ConnSlot> slot) {
  const std::optional<bool> ended = co_await gathered->wait();
  if (ended && local->relay.load() == 0) slot->close();
}

// Runs the connectivity checks until a pair is selected, the agent fails,
// the time limit passes, the peer gives up, or (the relay forced) gathering
// ends without a relayed address. The agent's connection, or nothing.
rt::Awaitable<std::shared_ptr<IceConnection>> dial_pair(const rt::Executor& ex, std::shared_ptr<IceAgent> agent,
                                                       const IceConnectParams& p, const signal::Offer& peer,
                                                       const Signalling& sig, std::shared_ptr<rt::OneShot<bool>> gathered,
                                                       std::shared_ptr<const CandidateCounts> local) {
  auto failed = std::make_shared<rt::OneShot<bool>>();
  agent->on_state([failed](IceState s) {
    if (s == IceState::Failed) failed->set(true);
  });
  auto conn_slot = std::make_shared<ConnSlot>();
  rt::Task dial = rt::spawn(ex, dial_task(agent, p.role == LinkRole::Dialer, peer.ufrag, peer.pwd, conn_slot));
  rt::Task peer_watch = rt::spawn(ex, end_when_peer_gave_up(sig.slots.gave_up, conn_slot));
  rt::Task relayed_watch;
  if (p.force_turn) relayed_watch = rt::spawn(ex, end_when_nothing_relayed(std::move(gathered), std::move(local), conn_slot));
  // The agent's own failed state also ends the dial (its slot closes).
  auto r = co_await conn_slot->wait_for(p.time_limit);
  if (r.status == rt::RecvStatus::Ok && !failed->peek()) co_return *r.value;
  dial.cancel();
  co_return nullptr;
}

// A forced TURN relay that found no path: the peer hears why through the
// hub (this side's word of giving up), so that it ends too instead of
// waiting for this side; the failure says which TURN servers gave nothing.
rt::Awaitable<Error> give_forced_turn_up(const IceConnectParams& p, Signalling& sig,
                                         const std::vector<TurnTrouble>& troubles) {
  ForcedTurnEnd end;
  Error failure = detail::forced_turn_failure(troubles, end).error;
  if (p.on_forced_turn_end) p.on_forced_turn_end(end);
  // The pump stops reading (it closes its slots as it ends): the give-up
  // reads the connection to its end.
  sig.stop->fire();
  (void)co_await sig.slots.gave_up->wait();
  auto told = signal::signal_give_up(*sig.session, troubles.empty() ? signal::GaveUp::TurnNoPath
                                                                    : signal::GaveUp::TurnUnusable,
                                     p.give_up_linger);
  (void)co_await std::move(told);
  co_return failure;
}

}  // namespace

rt::Awaitable<Result<IceLink>> ice_connect(IceConnectParams p) {
  if (p.relay_link) co_return co_await relay_connect(std::move(p));
  auto ex = co_await asio::this_coro::executor;

  auto local_counts = std::make_shared<CandidateCounts>();
  auto gathered = std::make_shared<rt::OneShot<bool>>();
  auto agent = co_await start_agent(ex, p, p.session.sender(), local_counts, gathered);
  if (!agent) co_return unexpected(agent.error());
  auto [ufrag, pwd] = (*agent)->credentials();
  auto sig = start_signalling(ex, p, true);

  auto c = co_await exchange_commitments("connect: ", p, *sig);
  if (!c) co_return unexpected(c.error());
  signal::Offer own = own_description(p, sig->code, c->epk);
  own.ufrag = ufrag;
  own.pwd = pwd;
  own.mc_udp_port = p.mc_udp_port;
  own.mc_paths = p.mc_paths;
  auto peer = co_await exchange_descriptions("connect: ", p, *sig, *c, own);
  if (!peer) co_return unexpected(peer.error());
  auto checked = check_peer("connect: ", *peer, c->peer_commit, std::move(c->keys), p.own_fingerprint, sig->code, p);
  if (!checked) co_return unexpected(checked.error());

  auto peer_counts = std::make_shared<CandidateCounts>();
  rt::spawn(ex, remote_candidate_task(sig->slots.candidates, *agent, peer_counts)).detach();
  if (auto st = co_await (*agent)->gather(); !st) co_return fail("ice gather: " + st.error().text);

  IceLink link = link_to(*checked, *peer);
  link.peer_mc_udp_port = peer->mc_udp_port;
  link.peer_mc_paths = peer->mc_paths;
  const auto started = rt::SteadyClock::now();
  std::vector<TurnTrouble> troubles;
  if (std::getenv("ZORVA_FORCE_RELAY_FALLBACK") == nullptr) {
    if (auto conn = co_await dial_pair(ex, *agent, p, *peer, *sig, gathered, local_counts)) {
      // Before the lanes: a pair found relayed at both ends has them.
      co_await await_route_kind(**agent, p.peer_reflexive_wait);
      if (p.turn_lanes > 1) co_await await_lane_candidates(**agent, *peer_counts, p.turn_lanes);
      sig->stop->fire();
      describe_pair(link, **agent);
      link.link = ice_connection_link(conn, sig->session);
      link.relay_throttled = sig->slots.throttled;
      co_return link;
    }
    troubles = (*agent)->turn_troubles();
    // Checks cut short by the peer's giving up say nothing of connectivity.
    if (!sig->slots.gave_up->peek()) {
      const std::string line = detail::no_connectivity_line(rt::SteadyClock::now() - started, *local_counts,
                                                            *peer_counts, p.force_turn, troubles);
      core::console_write(stderr, line);
    }
  }
  co_await (*agent)->close();
  // This side's own TURN servers gave it no relayed address at all: that is
  // what its user can mend, also when the peer has given up meanwhile. With
  // one, no path came through it. A hub that said it relays no data leaves
  // a forced relay no fallback either.
  const bool forced_end = p.force_turn && (!p.fallback_allowed || !sig->session->hub_relays());
  if (local_counts->relay.load() != 0) troubles.clear();
  if (forced_end && !troubles.empty()) {
    auto given_up = give_forced_turn_up(p, *sig, troubles);
    co_return unexpected(co_await std::move(given_up));
  }
  if (auto gone = peer_gave_up(p, *sig)) co_return std::move(*gone);
  if (forced_end) {
    auto given_up = give_forced_turn_up(p, *sig, troubles);
    co_return unexpected(co_await std::move(given_up));
  }
  if (!p.fallback_allowed)
    co_return fail(std::string(p.next_rung_follows ? texts::kIceNoPath : texts::kIceNoPathNoFallback));
  if (!sig->session->hub_relays()) {
    // No relay to fall back to. A peer whose forced TURN relay found no path
    // either gives the transfer up about now (its checks end about when
    // these do): its word, when it comes, says more than this side can. Only
    // such a peer hands out no host and no server-reflexive address; one
    // that leaves without a word ended on its own.
    const bool relay_forced_there = peer_counts->host.load() == 0 && peer_counts->srflx.load() == 0;
    const auto until = rt::SteadyClock::now() + (relay_forced_there ? kPeerWordWait : std::chrono::seconds(0));
    while (!sig->slots.gave_up->peek() && !sig->slots.peer_left->load() && rt::SteadyClock::now() < until) {
      auto word = co_await sig->slots.gave_up->wait_for(std::chrono::milliseconds(100));
      if (word.status == rt::RecvStatus::Closed) break;
    }
    if (auto gone = peer_gave_up(p, *sig)) co_return std::move(*gone);
    co_return hub_relays_nothing(texts::kIceNoPathHubRelaysNothing);
  }
  co_return relay_link_to(std::move(link), *sig, p);
}

}  // namespace zorva::nat
