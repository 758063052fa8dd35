#include <zorva/agent/https_session.hpp>
#include <zorva/agent/quic_session.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session_utils.hpp>
#include <zorva/nat/ice_connect.hpp>
#include <zorva/core/base64.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/transport/sas.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/random.h>

#include <functional>

namespace zorva::agent {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using transport::Key32;

std::string b64(const Key32& k) { return core::base64_encode(std::span<const std::uint8_t>(k)); }

Result<Key32> random_token() {
  Key32 t{};
  std::size_t got = 0;
  while (got < t.size()) {
    auto n = ::getrandom(t.data() + got, t.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("https: cannot draw a session token");
    }
    got += static_cast<std::size_t>(n);
  }
  return t;
}

std::optional<std::vector<std::uint8_t>> hex_bytes(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::vector<std::uint8_t> out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int a = nib(hex[i]), b = nib(hex[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(a * 16 + b));
  }
  return out;
}

Result<signal::SignalSender> sender_of(PeerSignal& s) {
  auto* c = s.client();
  if (!c) return fail("signal: connection closed");
  return c->sender();
}

// The end of a phase whose peer left saying that it gave the transfer up.
Error peer_gave_up(const HttpsSessionArgs& args, signal::GaveUp why) {
  return peer_gave_up_error(why, args.on_refusal, args.receiver);
}

// Waits for the peer's commitment, re-sending ours every second.
rt::Awaitable<Result<Key32>> await_peer_commit(PeerSignal& session, const signal::SignalSender& out,
                                               const Key32& own_commit, const HttpsSessionArgs& args,
                                               const HttpsSessionTimes& times) {
  const auto& phase = args.slot.announce;
  auto total = rt::SteadyClock::now() + times.commit_wait;
  auto next_resend = rt::SteadyClock::now() + times.commit_resend;
  for (;;) {
    auto ev = co_await session.recv_until(std::min(total, next_resend));
    if (ev.status == rt::RecvStatus::Timeout) {
      if (rt::SteadyClock::now() >= total) co_return fail("https: timed out waiting for the peer's SAS commit");
      (void)signal::sas_commit_envelope(out, own_commit, phase);
      next_resend = rt::SteadyClock::now() + times.commit_resend;
      continue;
    }
    if (ev.status == rt::RecvStatus::Ok)
      if (auto why = signal::peer_gave_up(*ev.value)) co_return unexpected(peer_gave_up(args, *why));
    if (ev.status == rt::RecvStatus::Closed) co_return fail("https: signal closed before the peer's SAS commit");
    // The peer left the room while the hub stays (its side of this path
    // failed): no closed signal, though it ends the attempt as one did.
    if (signal::peer_left(*ev.value))
      co_return unexpected(Error("https: the peer left before its SAS commit", core::kind_code(ErrorCode::Signal)));
    if (auto* c = std::get_if<signal::ev::SasCommit>(&*ev.value)) co_return c->commit;
    if (auto* e = std::get_if<signal::ev::Error>(&*ev.value)) co_return fail("signal: " + e->message);
  }
}

// Ends with the connection, the time-out text, or the peer-left text when the
// sender says bye (or the signalling connection ends) first.
rt::Awaitable<Result<std::shared_ptr<transport::PeerConn>>> await_unless_peer_left(
    rt::Awaitable<Result<std::shared_ptr<transport::PeerConn>>> conn, std::chrono::milliseconds limit,
    std::string timeout_text, PeerSignal& session, const HttpsSessionArgs& args) {
  using namespace asio::experimental::awaitable_operators;
  // A sender whose connection stands drops its signalling at once, so its
  // bye can overtake the last step of the pairing here: the connection gets
  // a short grace after the bye before the attempt counts as abandoned. A
  // sender that gave up is gone for good: no grace.
  auto watch = [](PeerSignal& s, std::optional<signal::GaveUp>* gave_up) -> rt::Awaitable<void> {
    for (;;) {
      auto ev = co_await s.recv_until(rt::SteadyClock::now() + 24h);
      if (ev.status == rt::RecvStatus::Closed) break;
      if (ev.status != rt::RecvStatus::Ok) continue;
      if ((*gave_up = signal::peer_gave_up(*ev.value))) co_return;
      if (signal::peer_left(*ev.value)) break;
    }
    co_await rt::sleep_for(2s);
  };
  std::optional<signal::GaveUp> gave_up;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto left = watch(session, &gave_up);
  auto raced = co_await (std::move(conn) || std::move(expiry) || std::move(left));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  if (raced.index() == 1) co_return fail(timeout_text);
  if (gave_up) co_return unexpected(peer_gave_up(args, *gave_up));
  co_return fail("https: the sender abandoned the direct attempt (peer left)");
}

// A hub that hands a side its own messages back (faulty, or tampering):
// without this the side would wait for a peer that never answers.
Unexpected<Error> reflected() { return nat::reflecting_hub_failure("https: "); }

struct PeerFacts {
  std::string fingerprint;
  Key32 epk{};
  signal::Offer info;
};

Result<PeerFacts> validate_peer(signal::Offer info) {
  auto fp = transport::parse_fingerprint(info.fingerprint);
  if (!fp) return fail("https: peer sent an invalid fingerprint");
  PeerFacts f;
  f.fingerprint = *fp;
  f.epk = ZORVA_TRY(decode_peer_epk(info.epk));
  f.info = std::move(info);
  return f;
}

// Sends this side's description (an offer from the sender, an answer from
// the receiver), then waits for the peer's, the one that opens its
// commitment at the latest, and checks it.
rt::Awaitable<Result<PeerFacts>> trade_descriptions(PeerSignal& session, const signal::SignalSender& out,
                                                    const signal::Offer& own, const HttpsSessionArgs& args,
                                                    const HttpsSessionTimes& times, const DescriptionSettled& opens_commit) {
  ZORVA_CO_TRY(args.receiver ? signal::send_answer(out, own) : signal::send_offer(out, own));
  const std::function<Error(signal::GaveUp)> gave_up = [&args](signal::GaveUp why) { return peer_gave_up(args, why); };
  auto got = co_await wait_peer_description(session, times.description, &opens_commit, &gave_up);
  if (!got) co_return unexpected(std::move(got).error());
  auto peer = ZORVA_CO_TRY(validate_peer(std::move(got).value()));
  if (peer.fingerprint == own.fingerprint) co_return reflected();
  co_return peer;
}

// The receiver's listener: the context its tasks share (this side's token,
// the TLS server setup pinned to the peer) and where they hand connections.
struct Listening {
  transport::HttpsListenerContext ctx;
  transport::HttpsReceivers rx;
};

Result<Listening> listen_for(const transport::TlsIdentity& id, const PeerFacts& peer, const Key32& token) {
  auto tls = ZORVA_TRY(transport::tls_server_config(id, peer.fingerprint));
  auto [inbox, rx] = transport::https_new_inbox();
  return Listening{transport::HttpsListenerContext{std::move(inbox), token, tls}, std::move(rx)};
}

// The sender's control connection, once one of `tasks` took it, within
// `limit` unless the peer leaves first. Only the tasks keep the inbox.
rt::Awaitable<Result<std::shared_ptr<transport::PeerConn>>> accept_sender(PeerSignal& session, Listening l,
                                                                          const PeerFacts& peer,
                                                                          std::vector<transport::HttpsTask> tasks,
                                                                          std::chrono::milliseconds limit,
                                                                          std::string timeout_text,
                                                                          std::optional<std::string>* peer_ip,
                                                                          const HttpsSessionArgs& args) {
  l.ctx.inbox.reset();
  auto accept = transport::https_accept_control(std::move(l.rx), peer.fingerprint, std::move(tasks), false, peer_ip);
  co_return co_await await_unless_peer_left(std::move(accept), limit, std::move(timeout_text), session, args);
}

// Step 1: this side commits to its fresh key before revealing it; the
// peer's commitment is the one the slot brings or the one it sends.
rt::Awaitable<Result<Key32>> exchange_commitments(PeerSignal& session, const signal::SignalSender& out,
                                                  const Key32& own_commit, const HttpsSessionArgs& args,
                                                  const HttpsSessionTimes& times) {
  ZORVA_CO_TRY(signal::sas_commit_envelope(out, own_commit, args.slot.announce));
  Key32 peer_commit{};
  if (args.slot.peer_commit) {
    peer_commit = *args.slot.peer_commit;
  } else {
    auto got = co_await await_peer_commit(session, out, own_commit, args, times);
    if (!got) co_return unexpected(std::move(got).error());
    peer_commit = std::move(got).value();
  }
  if (peer_commit == own_commit) co_return reflected();
  co_return peer_commit;
}

// This side's description before the endpoints: its certificate, the key it
// committed to and its identity binding.
signal::Offer own_description(const HttpsSessionArgs& args, const transport::TlsIdentity& id, const Key32& own_epk) {
  signal::Offer own;
  own.fingerprint = id.fingerprint;
  own.transport = "https";
  own.epk = b64(own_epk);
  own.require_verify = sas_verification_required();
  own.mobile = args.mobile;
  if (auto binding = core::sign_tag_binding(args.context, id.fingerprint, own_epk)) {
    own.idk = binding->idk;
    own.idsig = binding->idsig;
  }
  return own;
}

// What the steps of the connection share.
struct Pairing {
  PeerSignal& session;
  const signal::SignalSender& out;
  const HttpsSessionArgs& args;
  const HttpsSessionTimes& times;
  // The peer's description that opens its commitment is its last word for
  // this attempt: the wait for a newer one ends with it.
  const DescriptionSettled& opens_commit;
};

// The path family of an address of the path (the receiver's as the sender
// dialled it, the sender's as the receiver took its connection): both ends
// of one link tell the same.
std::uint8_t path_family_of_ip(std::string_view text) {
  auto ip = IpAddress::parse(text);
  if (!ip) return kFamilyUnknown;
  return is_real_ipv6(*ip) ? kFamilyV6 : kFamilyV4;
}
std::uint8_t path_family_of(const transport::SocketAddress& a) { return path_family_of_ip(a.ip_text()); }

struct Connected {
  PeerFacts peer;
  std::shared_ptr<transport::PeerConn> conn;
  std::uint8_t family = kFamilyUnknown;
};

// The sender's step 2: the receiver's description, then its endpoints
// dialled (or the relay it parks at).
rt::Awaitable<Result<Connected>> dial_receiver(const Pairing& p, const signal::Offer& own) {
  const auto& id = *p.args.identity;
  auto traded = co_await trade_descriptions(p.session, p.out, own, p.args, p.times, p.opens_commit);
  if (!traded) co_return unexpected(std::move(traded).error());
  Connected c{std::move(traded).value(), nullptr, kFamilyUnknown};
  if (auto refusal = endpoint_refusal(c.peer.info, p.args.relay)) co_return fail(*refusal);
  if (!p.args.relay) {
    auto token = ZORVA_CO_TRY(decode_peer_token(c.peer.info.token));
    auto dialed = co_await https_dial(token, c.peer.info.tcp, c.peer.fingerprint, p.args.identity, p.args.interfaces);
    if (!dialed) co_return unexpected(std::move(dialed).error());
    c.conn = std::move(dialed->conn);
    c.family = path_family_of(dialed->peer);
    co_return c;
  }
  auto relay = co_await resolve_first_addr(c.peer.info.relay_tcp);
  if (!relay) co_return unexpected(std::move(relay).error());
  auto token = ZORVA_CO_TRY(decode_peer_token(c.peer.info.token));
  auto conn = co_await transport::https_connect({}, *relay, true, id, c.peer.fingerprint, token);
  if (!conn) co_return unexpected(std::move(conn).error());
  c.conn = std::move(conn).value();
  co_return c;
}

// The receiver's step 2 once its endpoints are in `own`: the descriptions
// traded, then the sender's connection, taken by the tasks that `start`
// makes over the listening context, within `limit`.
rt::Awaitable<Result<Connected>> take_sender(
    const Pairing& p, const signal::Offer& own, const Key32& token,
    std::function<std::vector<transport::HttpsTask>(const transport::HttpsListenerContext&)> start,
    std::chrono::milliseconds limit, std::string timeout_text) {
  auto traded = co_await trade_descriptions(p.session, p.out, own, p.args, p.times, p.opens_commit);
  if (!traded) co_return unexpected(std::move(traded).error());
  Connected c{std::move(traded).value(), nullptr, kFamilyUnknown};
  auto l = ZORVA_CO_TRY(listen_for(*p.args.identity, c.peer, token));
  auto tasks = start(l.ctx);
  std::optional<std::string> sender_ip;
  auto conn = co_await accept_sender(p.session, std::move(l), c.peer, std::move(tasks), limit, std::move(timeout_text),
                                     &sender_ip, p.args);
  if (!conn) co_return unexpected(std::move(conn).error());
  c.conn = std::move(conn).value();
  if (sender_ip) c.family = path_family_of_ip(*sender_ip);
  co_return c;
}

// The receiver's direct step 2: a listener on this machine's addresses,
// named in its description, and the sender's connection to it.
rt::Awaitable<Result<Connected>> listen_direct(const Pairing& p, signal::Offer& own) {
  auto ex = co_await asio::this_coro::executor;
  auto port = https_port_from_env();
  if (!port) co_return unexpected(std::move(port).error());
  auto bound = transport::https_bind_dual(ex, *port);
  if (!bound) co_return unexpected(wrap_bind_error(bound.error()));
  transport::HttpsListener listener = std::move(bound).value();
  auto token = ZORVA_CO_TRY(random_token());
  own.tcp = advertise_addrs(listener.port());
  own.token = b64(token);
  const auto start = [&](const transport::HttpsListenerContext& ctx) {
    std::vector<transport::HttpsTask> tasks;
    tasks.push_back(transport::start_https_accept_loop(ex, std::move(listener), ctx));
    return tasks;
  };
  co_return co_await take_sender(
      p, own, token, start, p.times.direct_accept,
      "https: the sender never connected (this receiver may be unreachable on the LAN — try Force relay)");
}

// The receiver's relay step 2: connections parked at the server's relay,
// named in its description, until the sender pairs with one.
rt::Awaitable<Result<Connected>> listen_relay(const Pairing& p, signal::Offer& own) {
  auto ex = co_await asio::this_coro::executor;
  std::string relay_text = relay_tcp_addr(p.args.signal_url);
  auto relay = co_await resolve_first_addr(relay_text);
  if (!relay) co_return unexpected(std::move(relay).error());
  auto token = ZORVA_CO_TRY(random_token());
  own.relay_tcp = relay_text;
  own.token = b64(token);
  const auto start = [&](const transport::HttpsListenerContext& ctx) {
    std::vector<transport::HttpsTask> tasks;
    for (std::size_t i = 0; i < transport::HTTPS_PARK_TASKS; ++i)
      tasks.push_back(transport::start_https_park_loop(ex, *relay, ctx));
    return tasks;
  };
  co_return co_await take_sender(p, own, token, start, p.times.relay_accept,
                                 "https relay: the sender never paired via the relay");
}

// Step 3: the peer revealed what it committed to, its binding holds; the
// link with the SAS of both keys.
Result<PeerLink> checked_link(const HttpsSessionArgs& args, const Key32& peer_commit, transport::SasKeyPair pair,
                              const Key32& own_epk, Connected c) {
  const auto& id = *args.identity;
  const PeerFacts& peer = c.peer;
  if (!transport::verify_sas_commitment(peer_commit, transport::as_bytes(peer.fingerprint), peer.epk)) {
    c.conn->close(0, {});
    return fail("https: SAS commitment mismatch — possible man-in-the-middle; aborting");
  }
  auto fp_bytes = hex_bytes(peer.fingerprint).value_or(std::vector<std::uint8_t>{});
  auto identity = core::verify_tag_binding(peer.info.idk, peer.info.idsig, args.context, fp_bytes, peer.epk);
  if (!identity) return fail("https: " + identity.error().text);
  auto secret = ZORVA_TRY(transport::sas_x25519_agree(std::move(pair), peer.epk));
  PeerLink link;
  link.peer_fingerprint = peer.fingerprint;
  link.sas = transport::derive_sas_digits(transport::as_bytes(args.context), transport::as_bytes(id.fingerprint),
                                          transport::as_bytes(peer.fingerprint), own_epk, peer.epk, secret);
  link.peer_identity = *identity;
  link.transport = std::move(c.conn);
  link.role = args.receiver;
  link.relayed = args.relay;
  link.multiconnect = !args.interfaces.empty();
  link.peer_require_verify = peer.info.require_verify;
  link.peer_mobile = peer.info.mobile;
  link.turn = false;
  link.path_kind = kPathHttps;
  link.path_family = args.relay ? kFamilyUnknown : c.family;
  return link;
}

}  // namespace

std::optional<std::string> endpoint_refusal(const signal::Offer& receiver, bool relay) {
  if (!relay && (receiver.transport != "https" || receiver.tcp.empty()))
    return "the other peer did not offer a reachable HTTPS endpoint — select HTTPS on both sides and ensure the "
           "receiver is reachable (LAN, port-forward, or public IP), or turn on Force relay on both";
  if (relay && (receiver.transport != "https" || receiver.relay_tcp.empty()))
    return "the other peer is not using the HTTPS relay — turn on Force relay (and HTTPS) on BOTH sides";
  return std::nullopt;
}

rt::Awaitable<Result<PeerLink>> https_session(PeerSignal& session, HttpsSessionArgs args, HttpsSessionTimes times) {
  const auto& id = *args.identity;
  auto out = ZORVA_CO_TRY(sender_of(session));
  auto pair = ZORVA_CO_TRY(transport::sas_x25519_keypair());
  const Key32 own_epk = pair.public_key();
  const Key32 own_commit = transport::sas_commitment(transport::as_bytes(id.fingerprint), own_epk);
  auto committed = co_await exchange_commitments(session, out, own_commit, args, times);
  if (!committed) co_return unexpected(std::move(committed).error());
  const Key32 peer_commit = *committed;

  // Step 2: descriptions and the connection.
  signal::Offer own = own_description(args, id, own_epk);
  const DescriptionSettled opens_commit = [&peer_commit](const signal::Offer& d) {
    auto facts = validate_peer(d);
    return facts && transport::verify_sas_commitment(peer_commit, transport::as_bytes(facts->fingerprint), facts->epk);
  };
  const Pairing p{session, out, args, times, opens_commit};
  Result<Connected> connected = fail("https: not connected");
  if (!args.receiver)
    connected = co_await dial_receiver(p, own);
  else if (!args.relay)
    connected = co_await listen_direct(p, own);
  else
    connected = co_await listen_relay(p, own);
  if (!connected) co_return unexpected(std::move(connected).error());
  co_return checked_link(args, peer_commit, std::move(pair), own_epk, std::move(connected).value());
}

PhaseRunner https_phase_runner(std::string signal_url, std::shared_ptr<const transport::TlsIdentity> identity,
                               PhaseRunner quic) {
  return [url = std::move(signal_url), identity = std::move(identity), quic = std::move(quic)](
             Phase phase, JoinedRoom& room, const RouteOptions& opts, const LadderPlan& plan, PhaseSlot slot,
             bool receiver) -> rt::Awaitable<Result<PeerLink>> {
    return [](const std::string* url, const std::shared_ptr<const transport::TlsIdentity>* identity,
              const PhaseRunner* quic, Phase phase, JoinedRoom* room, const RouteOptions* opts,
              const LadderPlan* plan, PhaseSlot slot, bool receiver) -> rt::Awaitable<Result<PeerLink>> {
      if (phase == Phase::HttpsDirect || phase == Phase::HttpsRelay) {
        HttpsSessionArgs a;
        a.context = room->room;
        a.identity = *identity;
        a.signal_url = *url;
        a.relay = phase == Phase::HttpsRelay;
        if (!a.relay) a.interfaces = plan->interfaces;
        a.slot = std::move(slot);
        a.receiver = receiver;
        a.mobile = opts->mobile;
        a.on_refusal = opts->on_refusal;
        co_return co_await https_session(*room->session, std::move(a));
      }
      if (!*quic) co_return fail(std::string(phase_display_name(phase)) + ": the QUIC path is not available");
      co_return co_await (*quic)(phase, *room, *opts, *plan, std::move(slot), receiver);
    }(&url, &identity, &quic, phase, &room, &opts, &plan, std::move(slot), receiver);
  };
}

}  // namespace zorva::agent
