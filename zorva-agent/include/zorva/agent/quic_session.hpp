// The QUIC phase of a peer session: ICE connect through the hub (commitments,
// descriptions, trickled candidates; the SAS settled on the way) finds a
// datagram path to the peer (direct UDP, through TURN, or the hub's WebSocket
// relay link), then one QUIC connection runs over it with both certificates
// pinned to the fingerprints exchanged over signalling. The receiver listens
// (accepts the connection), the sender dials. On a direct (not relayed) path
// the connection becomes subflow 0 of a bonded connection that gains extra
// subflows over real UDP in the background: one direct subflow (on unless
// ZORVA_QUIC_DIRECT_UPGRADE is "false", "off" or "0") or, with multiconnect,
// one per selected interface (the listener's socket: ZORVA_MC_UDP_PORT).
//
// The STUN server is ZORVA_STUN_URL, else port 3478 on the signalling
// server's host: no address outside the user's own servers is contacted.
//
// Use:
//   // On the ladder (phases UDP/ICE and the WS relay), next to the HTTPS phases:
//   auto run = https_phase_runner(url, identity, quic_phase_runner(identity));
//   // The route decision's QuicOnce kind (forced QUIC, or force_relay: QUIC
//   // over the WS relay without a ladder), for a sender on a room that
//   // join_and_await_peer joined (a receiver follows the sender's
//   // announcement first, run_phase_ladder with the decision's forced plan):
//   auto link = co_await quic_once(room, opts, identity, false, {}, slot);
//
// The phase takes over the room's signalling connection (its inbound events
// are read by ICE connect's pump from then on); the connection stays open as
// long as the returned link's transport, so that late candidates and relay
// datagrams still go out. Error texts come back unchanged (ICE connect's
// "connect: "/"relay: " texts, "quic: ", "quic accept: ", "quic dial: ").
#pragma once

#include <zorva/agent/phase_ladder.hpp>
#include <zorva/nat/ice_connect.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

// Settings of the QUIC phase beyond the connection options.
struct QuicPhaseSettings {
  // The hub's URL ("ws://host:port/path"): its host is the default STUN
  // server's. Empty: 127.0.0.1, the embedded hub's host.
  std::string signal_url;
  // Addresses the ICE agent gathers host candidates on; empty: every address
  // of every interface that is up.
  std::vector<std::string> host_ips;
  // The ICE connectivity attempt.
  std::chrono::milliseconds ice_time_limit{20'000};
  // The listener's waits for the incoming connection and its handshake.
  std::chrono::milliseconds accept_wait{30'000};
  std::chrono::milliseconds handshake_wait{30'000};
};

struct QuicPhaseArgs {
  std::shared_ptr<const transport::TlsIdentity> identity;
  // Read: interfaces, ice_servers (the configured TURN servers), force_relay
  // (the relay link from the start), no_fallback, multiconnect, force_turn,
  // mobile.
  RouteOptions opts;
  PhaseSlot slot;
  bool receiver = false;  // the receiver listens, the sender dials
  QuicPhaseSettings settings;
  // The ladder's ICE rung: its next rung follows when ICE finds no path
  // (nat::IceConnectParams::next_rung_follows).
  bool next_rung_follows = false;
};

// The refusal of a phase that forces the TURN relay (force_turn, and not
// force_relay) when none of the TURN servers it would use, the hub's or else
// the configured ones, is usable: nat::turn_refusal's text as
// `route_refused`, after opts.on_refusal has been told. Nothing otherwise.
// The hub names its TURN servers as the room is joined.
std::optional<Error> turn_refusal_in(PeerSignal& session, const RouteOptions& opts);

// Tells the peer through the hub, on the room's connection, that this side
// gives the transfer up in the room for `why` (signal::signal_give_up: the
// peer ends at once instead of waiting for this side; the connection is
// done afterwards). A hub out of reach only costs the peer its wait.
rt::Awaitable<void> tell_peer_gave_up(PeerSignal& session, signal::GaveUp why);

// The end of a side whose peer gave the transfer up in the room for its
// forced TURN relay and said so through the hub: nat::peer_gave_up_failure's
// error (class NoPath, never tried again), after `on_refusal` (when set)
// has been told (PeerTurnUnusable or PeerTurnNoPath).
Error peer_gave_up_error(signal::GaveUp why, const std::function<void(const RouteRefusal&)>& on_refusal,
                         bool receiver);

// What opts.on_refusal hears of a forced TURN relay's end (this side's or
// the peer's); nothing for one that has no words of its own.
std::optional<RouteRefusal> forced_turn_refusal(const nat::ForcedTurnEnd& end);

// One run of the phase on a joined room. Runs on an io_context executor; may
// be dropped at any suspension point. Refuses as turn_refusal_in says before
// anything else is sent, once the peer has been told why
// (tell_peer_gave_up, signal::GaveUp::TurnUnusable); a forced TURN relay
// that finds no path tells the peer as well (nat::ice_connect).
// opts.on_refusal hears how a forced TURN relay ended the phase, this
// side's or the peer's (forced_turn_refusal).
rt::Awaitable<Result<PeerLink>> quic_endpoint_setup(PeerSignal& session, QuicPhaseArgs args);

// The ladder's runner for Phase::Ice (ICE with the relay fallback off) and
// Phase::WsRelay (the relay link at once); other phases fail.
PhaseRunner quic_phase_runner(std::shared_ptr<const transport::TlsIdentity> identity,
                              QuicPhaseSettings settings = {});

// The QUIC phase once, as the options ask (force_relay: the relay link at
// once; no_fallback: no relay link after a failed ICE attempt), with the
// announcement of `slot` (a sender's: its one phase, which a receiver whose
// transport setting allows no such phase refuses at once).
rt::Awaitable<Result<PeerLink>> quic_once(JoinedRoom& room, const RouteOptions& opts,
                                          std::shared_ptr<const transport::TlsIdentity> identity, bool receiver,
                                          QuicPhaseSettings settings = {}, PhaseSlot slot = {});

// The refusal of the STUN server a QUIC phase over ICE would use
// (stun_url_from_env) as the phase makes it before it sends anything:
// "ice stun url: {parser text}", of class Signal and never tried again.
// Nothing when it reads.
std::optional<Error> stun_refusal(std::string_view signal_url);

// "stun:HOST:3478" for the host of a signalling URL (scheme, user
// information, port, path, query and fragment dropped; an IPv6 host keeps
// its brackets); "stun:127.0.0.1:3478" when the URL names no host.
std::string default_stun_url(std::string_view signal_url);
// The STUN server for ICE: ZORVA_STUN_URL when its trimmed value is not
// empty, else default_stun_url(signal_url).
std::string stun_url_from_env(std::string_view signal_url);

}  // namespace zorva::agent
