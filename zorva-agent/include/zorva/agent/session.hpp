// One connection attempt of a transfer: the route choice runs the pure policy
// (route_choice.hpp) and then the path it picked: LAN mode, the QUIC phase
// once, or the phase ladder. On a reconnect the previous path names the first
// rung, and a peer whose certificate differs from the confirmed one is
// refused.
#pragma once

#include <zorva/agent/phase_ladder.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <memory>
#include <optional>
#include <string>

namespace zorva::agent {

class HubDialAhead;  // signal_session.hpp

struct RouteRequest {
  std::string signal_url;
  std::string code;
  std::shared_ptr<const transport::TlsIdentity> identity;
  RouteOptions opts;
  bool receiver = false;
  std::optional<PreviousPath> previous;
  // The peer certificate confirmed on an earlier connection of the transfer.
  std::optional<std::string> confirmed_fingerprint;
  // The hub dial made ahead of this attempt, taken by its first join.
  std::shared_ptr<HubDialAhead> hub_dial;
};

// "peer fingerprint changed on reconnect (expected {}, got {}) — aborting
// for safety" when the link's peer differs from the confirmed one, of class
// FingerprintChanged.
Status check_reconnect_fingerprint(const std::optional<std::string>& confirmed, const std::string& got);
// Whether `e` is that failure: no other failure is made with the kind code
// of FingerprintChanged as its class says (the identity alarm's is never
// tried again; a peer's refusal is classed by its text).
bool is_reconnect_fingerprint_change(const Error& e);

// Runs the route choice for one attempt. Errors: the policy's two texts, the
// path's error unchanged, the fingerprint text above.
rt::Awaitable<Result<PeerLink>> choose_route(RouteRequest req);

}  // namespace zorva::agent
