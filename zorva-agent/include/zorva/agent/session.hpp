// One connection attempt of a transfer: the route choice runs the pure policy
// (route_choice.hpp) and then the path it picked: LAN mode, the QUIC phase
// once, or the phase ladder. On a reconnect the previous path names the first
// rung, and a peer whose certificate differs from the confirmed one is
// refused.
#pragma once

#include <zorva/agent/phase_ladder.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace zorva::agent {

struct RouteRequest {
  std::string signal_url;
  std::string code;
  std::shared_ptr<const transport::TlsIdentity> identity;
  RouteOptions opts;
  bool receiver = false;
  std::optional<PreviousPath> previous;
  // The peer certificate confirmed on an earlier connection of the transfer.
  std::optional<std::string> confirmed_fingerprint;
};

// The QUIC paths beside the HTTPS and LAN ones. Each may be empty; an empty
// path fails with "... is not available in this build".
struct RoutePaths {
  // Phases 0 (UDP/ICE) and 3 (WS relay) of the ladder.
  PhaseRunner quic;
  // The QUIC phase once on a joined room, over ICE or (ws_relay) over the
  // hub's WebSocket relay link.
  std::function<rt::Awaitable<Result<PeerLink>>(JoinedRoom&, const RouteRequest&, bool ws_relay)> quic_once;
};

// The process-wide paths, installed by a program at start-up (before the
// first transfer).
void set_route_paths(RoutePaths paths);

// "peer fingerprint changed on reconnect (expected {}, got {}) — aborting
// for safety" when the link's peer differs from the confirmed one.
Status check_reconnect_fingerprint(const std::optional<std::string>& confirmed, const std::string& got);

// Runs the route choice for one attempt. Errors: the policy's two texts, the
// path's error unchanged, the fingerprint text above.
rt::Awaitable<Result<PeerLink>> choose_route(RouteRequest req);

}  // namespace zorva::agent
