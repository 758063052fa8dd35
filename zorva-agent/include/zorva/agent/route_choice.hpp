// Route choice of one connection attempt: LAN mode, a forced QUIC path or the
// phase ladder, decided from the connection options. `decide_route` is the
// pure policy (table below); `choose_route` (session.hpp) runs it.
//
//   transport  switch        path
//   auto       force_relay   QUIC over the hub's WebSocket relay, no ladder
//   auto       force_turn    ladder [UDP/ICE]
//   auto       no_fallback   ladder [UDP/ICE, HTTPS direct]
//   auto       none          ladder [UDP/ICE, HTTPS direct, HTTPS relay, WS relay]
//   auto + multiconnect      as quic
//   quic       any           the QUIC phase once
//   https      force_turn    error
//   https      force_relay   ladder [HTTPS relay, WS relay]
//   https      no_fallback   ladder [HTTPS direct]
//   https      none          ladder [HTTPS direct, HTTPS relay, WS relay]
//
// Forcing the TURN relay keeps this side's addresses from the peer: LAN mode
// with it is refused (LAN mode connects straight to the peer), and so is a
// QUIC phase that has no usable TURN server (quic_session.hpp).
#pragma once

#include <zorva/agent/peer_link.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/payloads.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

enum class TransportMode : std::uint8_t { Auto = 0, Quic = 1, Https = 2 };

struct IceServer {
  std::string url;
  std::string username;
  std::string credential;
  friend bool operator==(const IceServer&, const IceServer&) = default;
};

// A route refused for its options, before any path was tried or once the
// forced TURN relay (this side's or the peer's) has none, as a program puts
// it in its own words (the error's text says it in English; the error is
// never tried again).
struct RouteRefusal {
  enum class Kind : std::uint8_t {
    NoUsableTurn,     // the TURN relay is forced and no TURN server is usable
    TurnOnlyInLan,    // the TURN relay is forced, and LAN mode is asked for
    TurnOnlyOnHttps,  // the TURN relay is forced on the HTTPS (TCP) transport
    TurnNoAnswer,     // the TURN relay is forced and its TURN servers did not answer
    TurnCredentials,  // the TURN relay is forced and a TURN server refused the credentials
    TurnNoPath,       // the TURN relay is forced and no path through it connected
    PeerTurnUnusable,  // the peer forced the TURN relay, found no usable TURN server and gave up
    PeerTurnNoPath,    // the peer forced the TURN relay, found no path through it and gave up
    TransportMismatch,      // the peer tried only paths this side's transport setting does not allow
    PeerTransportMismatch,  // this side tried only paths the peer's transport setting does not allow; it gave up
  };
  Kind kind = Kind::NoUsableTurn;
  // NoUsableTurn: the URLs of the TURN servers given, all refused (empty
  // when none was given); TurnNoAnswer, TurnCredentials: the TURN servers
  // that did not answer or refused the credentials ("turn:host:port").
  std::vector<std::string> refused_urls;
  friend bool operator==(const RouteRefusal&, const RouteRefusal&) = default;
};

// The catalogue key of a refusal's text on zorvad's pages and in the desktop
// window: "status.turn_none", "status.turn_refused" (its value {urls} is
// route_refusal_urls), "status.turn_lan", "status.turn_https",
// "status.turn_no_answer" and "status.turn_credentials" (both with {urls}),
// "status.turn_no_path", "status.peer_turn_none", "status.peer_turn_no_path",
// "status.transport_mismatch" or "status.peer_transport_mismatch".
std::string_view route_refusal_key(const RouteRefusal& r);
// The refused URLs as one text, ", " between them.
std::string route_refusal_urls(const RouteRefusal& r);

// The error of a route refused for its settings (a RouteRefusal's `text`):
// class NoPath, and never tried again (`core::Retry::Never`: no attempt
// changes the settings), whatever the text names (a refused TURN URL may
// read "quic" or "timeout").
Error route_refused(std::string text);

struct RouteOptions {
  std::vector<IpAddress> interfaces;  // bonding request; empty when none named
  std::vector<IceServer> ice_servers;
  std::optional<std::chrono::milliseconds> wait_timeout;
  std::uint64_t carried = 0;  // owned by the programs; not read here
  bool force_relay = false;
  bool no_fallback = false;
  bool multiconnect = false;
  bool allow_fanout = false;
  bool force_turn = false;
  bool lan = false;
  bool mobile = false;
  // This side joined the room earlier in the same transfer, so its own
  // earlier hub session may still hold it: a busy room is waited out (as a
  // receiver always does) instead of ending the join.
  bool rejoin = false;
  TransportMode transport = TransportMode::Auto;
  // Told of the peer's farewell (it ended the transfer, see
  // signal::Farewell) while this side waits for it in the room: true ends
  // the wait at once with "the peer has already finished this transfer",
  // false waits on (a farewell this side cannot prove to be its
  // transfer's).
  std::function<bool(const signal::Farewell&)> on_farewell;
  // Told that the hub has paired this side with the peer (each time it
  // does, on a rejoin as well), before the link is set up.
  std::function<void()> on_peer_joined;
  // Told of a refusal of these options, or of the end of a forced TURN
  // relay (this side's or, said through the hub, the peer's), just before
  // the route ends with it.
  std::function<void(const RouteRefusal&)> on_refusal;
  // Told of the peer's word, kept by the hub, that it gave the transfer up
  // in the room (signal::GaveUp) while this side waits for it there: true
  // ends the wait at once with the peer's failure (the word is this
  // transfer's: this run met that peer), false waits on (a word of an
  // earlier run). Unset: waits on.
  std::function<bool(signal::GaveUp)> on_peer_gave_up;
};

// One step of the ladder.
enum class Phase : std::uint8_t { Ice = 0, HttpsDirect = 1, HttpsRelay = 2, WsRelay = 3 };
inline constexpr std::uint8_t kNoRung = 4;

std::string_view phase_display_name(Phase p);  // "UDP/ICE", "HTTPS direct", ...
std::string_view phase_rung_name(Phase p);     // "ice", "https", "https-relay", "relay"
std::optional<Phase> phase_from_rung_name(std::string_view name);

struct LadderPlan {
  std::vector<Phase> phases;
  std::string label;  // "auto", "https" or "quic"
  std::vector<SelectedInterface> interfaces;
  std::optional<std::chrono::milliseconds> https_budget;  // none: no limit
  // The QUIC phase once, as a forced QUIC transport (or a forced relay) takes
  // it: one phase, run with this side's own relay switches; a receiver still
  // reads the sender's announcement first, so that a sender whose paths it
  // cannot take is told so.
  bool forced = false;
};

// What the route choice does for the options.
struct RouteDecision {
  enum class Kind { Lan, QuicOnce, Ladder } kind = Kind::Ladder;
  bool ws_relay = false;  // QuicOnce over the hub's WebSocket relay link (force_relay)
  // Ladder; for QuicOnce the one phase it is (UDP/ICE, or the WS relay with
  // ws_relay), forced, labelled "quic".
  LadderPlan plan;
  std::vector<std::string> notices;  // lines for standard error, each ending in "\n"
};

// The first rung of a reconnect: 4 (none) without a previous path; else the
// phase the previous path was on (a TURN path counts as relayed QUIC: 3).
std::uint8_t first_rung(const std::optional<PreviousPath>& prev);

// `ZORVA_AUTO_HTTPS_BUDGET_MS` read as an unsigned 64-bit decimal with one
// optional "+": 0 is no limit, another number that many ms; unset or
// unreadable is 8 s.
std::optional<std::chrono::milliseconds> auto_https_budget(const char* value);

using InterfaceSelector = std::function<std::vector<SelectedInterface>(const std::vector<IpAddress>&)>;

// The policy. `select` is asked only for an HTTPS sender that bonds. Fails
// only with the TURN-only-on-HTTPS text, the TURN-only-in-LAN text (both
// told to `opts.on_refusal`, `route_refused`) or the no-usable-interfaces
// text.
Result<RouteDecision> decide_route(const RouteOptions& opts, bool receiver, const char* budget_env,
                                   const InterfaceSelector& select);

// "quic-direct", "quic-direct-v6", "https-direct", "https-direct-v6",
// "https-relay", "quic-turn" or "ws-relay".
std::string transport_label(const PeerLink& link);

// One record per successful route choice while diagnostics recording is on.
struct ConnectRow {
  std::uint64_t ts = 0;
  std::string role;  // "sender" or "receiver"
  std::string transport;
  bool relayed = false;
  bool turn = false;
  bool multiconnect = false;
  std::uint32_t subflows = 1;
  std::vector<RungOutcome> rungs;
  std::string net;
};
ConnectRow make_connect_row(const PeerLink& link, std::uint64_t now_secs, std::string net);

// The process-wide diagnostics buffer (at most 2048 rows, oldest dropped).
inline constexpr std::size_t kDiagnosticsCap = 2048;
void set_diagnostics_enabled(bool on);  // switching off empties the buffer
bool diagnostics_enabled();
void record_connect_row(ConnectRow row);  // no-op while recording is off
std::vector<ConnectRow> diagnostics_rows();

}  // namespace zorva::agent
