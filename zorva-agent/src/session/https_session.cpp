#include <zorva/agent/https_session.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/session_utils.hpp>
#include <zorva/core/base64.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/transport/sas.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <sys/random.h>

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

// Waits for the peer's commitment, re-sending ours every second.
rt::Awaitable<Result<Key32>> await_peer_commit(PeerSignal& session, const signal::SignalSender& out,
                                               const Key32& own_commit, const std::optional<signal::SasPhase>& phase,
                                               const HttpsSessionTimes& times) {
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
    if (ev.status == rt::RecvStatus::Closed || std::holds_alternative<signal::ev::Bye>(*ev.value))
      co_return fail("https: signal closed before the peer's SAS commit");
    if (auto* c = std::get_if<signal::ev::SasCommit>(&*ev.value)) co_return c->commit;
    if (auto* e = std::get_if<signal::ev::Error>(&*ev.value)) co_return fail("signal: " + e->message);
  }
}

// Ends with the connection, the time-out text, or the peer-left text when the
// sender says bye (or the signalling connection ends) first.
rt::Awaitable<Result<std::shared_ptr<transport::PeerConn>>> await_unless_peer_left(
    rt::Awaitable<Result<std::shared_ptr<transport::PeerConn>>> conn, std::chrono::milliseconds limit,
    std::string timeout_text, PeerSignal& session) {
  using namespace asio::experimental::awaitable_operators;
  // A sender whose connection stands drops its signalling at once, so its
  // bye can overtake the last step of the pairing here: the connection gets
  // a short grace after the bye before the attempt counts as abandoned.
  auto watch = [](PeerSignal& s) -> rt::Awaitable<void> {
    for (;;) {
      auto ev = co_await s.recv_until(rt::SteadyClock::now() + 24h);
      if (ev.status == rt::RecvStatus::Closed) break;
      if (ev.status == rt::RecvStatus::Ok && std::holds_alternative<signal::ev::Bye>(*ev.value)) break;
    }
    co_await rt::sleep_for(2s);
  };
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto left = watch(session);
  auto raced = co_await (std::move(conn) || std::move(expiry) || std::move(left));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  if (raced.index() == 1) co_return fail(timeout_text);
  co_return fail("https: the sender abandoned the direct attempt (peer left)");
}

// A hub that hands a side its own messages back (faulty, or tampering):
// without this the side would wait for a peer that never answers.
constexpr const char* kReflected =
    "https: the signalling server sent this side's own messages back (a faulty or tampering server)";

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
                                                    const signal::Offer& own, bool receiver,
                                                    const HttpsSessionTimes& times, const DescriptionSettled& opens_commit) {
  ZORVA_CO_TRY(receiver ? signal::send_answer(out, own) : signal::send_offer(out, own));
  auto got = co_await wait_peer_description(session, times.description, &opens_commit);
  if (!got) co_return unexpected(std::move(got).error());
  auto peer = ZORVA_CO_TRY(validate_peer(std::move(got).value()));
  if (peer.fingerprint == own.fingerprint) co_return fail(std::string(kReflected));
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
                                                                          std::string timeout_text) {
  l.ctx.inbox.reset();
  auto accept = transport::https_accept_control(std::move(l.rx), peer.fingerprint, std::move(tasks), false);
  co_return co_await await_unless_peer_left(std::move(accept), limit, std::move(timeout_text), session);
}

}  // namespace

rt::Awaitable<Result<PeerLink>> https_session(PeerSignal& session, HttpsSessionArgs args, HttpsSessionTimes times) {
  auto ex = co_await asio::this_coro::executor;
  const auto& id = *args.identity;
  auto out = ZORVA_CO_TRY(sender_of(session));

  // Step 1: commit to a fresh key before revealing it.
  auto pair = ZORVA_CO_TRY(transport::sas_x25519_keypair());
  const Key32 own_epk = pair.public_key();
  const Key32 own_commit = transport::sas_commitment(transport::as_bytes(id.fingerprint), own_epk);
  ZORVA_CO_TRY(signal::sas_commit_envelope(out, own_commit, args.slot.announce));
  Key32 peer_commit{};
  if (args.slot.peer_commit) {
    peer_commit = *args.slot.peer_commit;
  } else {
    auto r1_ = co_await await_peer_commit(session, out, own_commit, args.slot.announce, times);
    if (!r1_) co_return unexpected(std::move(r1_).error());
    peer_commit = std::move(r1_).value();
  }
  if (peer_commit == own_commit) co_return fail(std::string(kReflected));

  // Step 2: descriptions and the connection.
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

  // The peer's description that opens its commitment is its last word for
  // this attempt: the wait for a newer one ends with it.
  const DescriptionSettled opens_commit = [&peer_commit](const signal::Offer& d) {
    auto facts = validate_peer(d);
    return facts && transport::verify_sas_commitment(peer_commit, transport::as_bytes(facts->fingerprint), facts->epk);
  };

  std::optional<PeerFacts> peer;
  std::shared_ptr<transport::PeerConn> conn;
  std::uint8_t family = kFamilyUnknown;

  if (!args.receiver) {
    auto traded = co_await trade_descriptions(session, out, own, false, times, opens_commit);
    if (!traded) co_return unexpected(std::move(traded).error());
    peer = std::move(traded).value();
    if (!args.relay) {
      if (peer->info.transport != "https" || peer->info.tcp.empty())
        co_return fail(
            "the other peer did not offer a reachable HTTPS endpoint — select HTTPS on both sides and ensure the "
            "receiver is reachable (LAN, port-forward, or public IP), or turn on Force relay on both");
      auto token = ZORVA_CO_TRY(decode_peer_token(peer->info.token));
      auto r3_ = co_await https_dial(token, peer->info.tcp, peer->fingerprint, args.identity,
                                                     args.interfaces);
      if (!r3_) co_return unexpected(std::move(r3_).error());
      auto dialed = std::move(r3_).value();
      conn = std::move(dialed.conn);
      auto ip = IpAddress::parse(dialed.peer.ip_text());
      family = ip ? (is_real_ipv6(*ip) ? kFamilyV6 : kFamilyV4) : kFamilyUnknown;
    } else {
      if (peer->info.transport != "https" || peer->info.relay_tcp.empty())
        co_return fail("the other peer is not using the HTTPS relay — turn on Force relay (and HTTPS) on BOTH sides");
      auto r4_ = co_await resolve_first_addr(peer->info.relay_tcp);
      if (!r4_) co_return unexpected(std::move(r4_).error());
      auto relay = std::move(r4_).value();
      auto token = ZORVA_CO_TRY(decode_peer_token(peer->info.token));
      auto r5_ = co_await transport::https_connect({}, relay, true, id, peer->fingerprint, token);
      if (!r5_) co_return unexpected(std::move(r5_).error());
      conn = std::move(r5_).value();
    }
  } else if (!args.relay) {
    std::uint16_t port = https_port_from_env().value_or(0);
    auto bound = transport::https_bind_dual(ex, port);
    if (!bound) co_return unexpected(wrap_bind_error(bound.error()));
    transport::HttpsListener listener = std::move(bound).value();
    std::uint16_t local_port = listener.port();
    auto token = ZORVA_CO_TRY(random_token());
    own.tcp = advertise_addrs(local_port);
    own.token = b64(token);
    auto traded = co_await trade_descriptions(session, out, own, true, times, opens_commit);
    if (!traded) co_return unexpected(std::move(traded).error());
    peer = std::move(traded).value();
    auto l = ZORVA_CO_TRY(listen_for(id, *peer, token));
    std::vector<transport::HttpsTask> tasks;
    tasks.push_back(transport::start_https_accept_loop(ex, std::move(listener), l.ctx));
    auto r7_ = co_await accept_sender(
        session, std::move(l), *peer, std::move(tasks), times.direct_accept,
        "https: the sender never connected (this receiver may be unreachable on the LAN — try Force relay)");
    if (!r7_) co_return unexpected(std::move(r7_).error());
    conn = std::move(r7_).value();
  } else {
    std::string relay_text = relay_tcp_addr(args.signal_url);
    auto r8_ = co_await resolve_first_addr(relay_text);
    if (!r8_) co_return unexpected(std::move(r8_).error());
    auto relay = std::move(r8_).value();
    auto token = ZORVA_CO_TRY(random_token());
    own.relay_tcp = relay_text;
    own.token = b64(token);
    auto traded = co_await trade_descriptions(session, out, own, true, times, opens_commit);
    if (!traded) co_return unexpected(std::move(traded).error());
    peer = std::move(traded).value();
    auto l = ZORVA_CO_TRY(listen_for(id, *peer, token));
    std::vector<transport::HttpsTask> tasks;
    for (std::size_t i = 0; i < transport::HTTPS_PARK_TASKS; ++i)
      tasks.push_back(transport::start_https_park_loop(ex, relay, l.ctx));
    auto r10_ = co_await accept_sender(session, std::move(l), *peer, std::move(tasks), times.relay_accept,
                                       "https relay: the sender never paired via the relay");
    if (!r10_) co_return unexpected(std::move(r10_).error());
    conn = std::move(r10_).value();
  }

  // Step 3: the peer revealed what it committed to, its binding holds, SAS.
  if (!transport::verify_sas_commitment(peer_commit, transport::as_bytes(peer->fingerprint), peer->epk)) {
    conn->close(0, {});
    co_return fail("https: SAS commitment mismatch — possible man-in-the-middle; aborting");
  }
  auto fp_bytes = hex_bytes(peer->fingerprint).value_or(std::vector<std::uint8_t>{});
  auto identity = core::verify_tag_binding(peer->info.idk, peer->info.idsig, args.context, fp_bytes, peer->epk);
  if (!identity) co_return fail("https: " + identity.error().text);
  auto secret = ZORVA_CO_TRY(transport::sas_x25519_agree(std::move(pair), peer->epk));
  PeerLink link;
  link.peer_fingerprint = peer->fingerprint;
  link.sas = transport::derive_sas_digits(transport::as_bytes(args.context), transport::as_bytes(id.fingerprint),
                                          transport::as_bytes(peer->fingerprint), own_epk, peer->epk, secret);
  link.peer_identity = *identity;
  link.transport = std::move(conn);
  link.role = args.receiver;
  link.relayed = args.relay;
  link.multiconnect = !args.interfaces.empty();
  link.peer_require_verify = peer->info.require_verify;
  link.peer_mobile = peer->info.mobile;
  link.turn = false;
  link.path_kind = kPathHttps;
  link.path_family = args.relay ? kFamilyUnknown : family;
  co_return link;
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
        co_return co_await https_session(*room->session, std::move(a));
      }
      if (!*quic) co_return fail(std::string(phase_display_name(phase)) + ": the QUIC path is not available");
      co_return co_await (*quic)(phase, *room, *opts, *plan, std::move(slot), receiver);
    }(&url, &identity, &quic, phase, &room, &opts, &plan, std::move(slot), receiver);
  };
}

}  // namespace zorva::agent
