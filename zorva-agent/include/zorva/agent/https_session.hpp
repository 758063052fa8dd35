// The HTTPS phase of a peer session: the transfer over TCP and TLS, direct
// (the receiver listens, the sender dials its advertised endpoints) or through
// the server's TCP rendezvous relay. Signalling carries each side's SAS
// commitment, then each side's description; once the connection stands the
// phase checks the peer's commitment and identity binding and derives the SAS.
#pragma once

#include <zorva/agent/phase_ladder.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/transport/https.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

struct HttpsSessionArgs {
  std::string context;  // the binding context (the room code; "t#..." in tag rooms)
  std::shared_ptr<const transport::TlsIdentity> identity;
  std::string signal_url;
  std::vector<SelectedInterface> interfaces;  // empty in relay mode
  PhaseSlot slot;
  bool receiver = false;
  bool relay = false;
  bool mobile = false;
  // Told of the peer's end when it gave the transfer up in the room for its
  // forced TURN relay (RouteOptions::on_refusal).
  std::function<void(const RouteRefusal&)> on_refusal;
};

// Time limits of the phase (the defaults are the protocol's).
struct HttpsSessionTimes {
  std::chrono::milliseconds commit_wait{30'000};
  std::chrono::milliseconds commit_resend{1'000};
  std::chrono::milliseconds direct_accept{25'000};
  std::chrono::milliseconds relay_accept{30'000};
  DescriptionWaitTimes description{};
};

// Runs on an io_context executor. May be dropped at any suspension point.
rt::Awaitable<Result<PeerLink>> https_session(PeerSignal& session, HttpsSessionArgs args,
                                              HttpsSessionTimes times = {});

// Why the sender cannot reach the receiver its description (`receiver`)
// stands for: no HTTPS endpoint for a direct attempt, no relay address for a
// relayed one; nothing when it can.
std::optional<std::string> endpoint_refusal(const signal::Offer& receiver, bool relay);

// ---- dialer

// "host:port" through the system resolver; the first answer. Errors:
// "https: cannot resolve <text>: <error>", "https: no address for <text>".
rt::Awaitable<Result<transport::SocketAddress>> resolve_first_addr(std::string text);

struct DialResult {
  std::shared_ptr<transport::PeerConn> conn;
  transport::SocketAddress peer;
};

// Candidates from the receiver's comma-separated endpoints, NAT64 forms of
// public IPv4 candidates, a staggered TCP probe race, then the transport
// connection to the winner first. Fails with the unreachable text naming the
// endpoints and the last error.
rt::Awaitable<Result<DialResult>> https_dial(transport::TransportToken token, std::string endpoints,
                                             std::string peer_fingerprint,
                                             std::shared_ptr<const transport::TlsIdentity> identity,
                                             std::vector<SelectedInterface> interfaces);

// NAT64 discovery (nat64.hpp) runs at most once per process; this switches
// it on (system resolver) or off (no query, no prefix) before the first dial.
void set_nat64_discovery(bool on);
// The 12-byte prefix + the IPv4 candidate, for public IPv4 addresses only.
std::optional<transport::SocketAddress> nat64_synthesize(const std::array<std::uint8_t, 12>& prefix,
                                                         const transport::SocketAddress& v4);

// A phase runner for the ladder that runs the HTTPS phases itself and hands
// phases 0 and 3 to `quic` (which may be empty: those phases then fail).
PhaseRunner https_phase_runner(std::string signal_url, std::shared_ptr<const transport::TlsIdentity> identity,
                               PhaseRunner quic);

}  // namespace zorva::agent
