// ICE connect: settles the SAS with the peer over signalling (commitment,
// then description, then the checks), runs the ICE agent and gives the
// datagram link QUIC runs over: the selected candidate pair, or the hub's
// WebSocket relay link (as a fallback, or from the start with `relay_link`).
//
// Error texts are contract (see texts below and the transport's SAS texts);
// every text comes back unchanged to the QUIC phase.
//
// A forced TURN relay (`force_turn`) without the fallback (switched off, or
// a hub that said on pairing that it relays no data) that finds no path
// gives the transfer up: its peer hears why through the hub
// (signal::signal_give_up, before the connect fails), and the failure names
// the TURN servers that gave no relayed address (a silent one ends the
// checks once its allocation is given up, some 8 s in). A peer that gave up
// so ends every wait of the connect at once with peer_gave_up_failure.
//
// A hub that said on pairing that it relays no data is never asked to: a
// connect over its relay link (`relay_link`) ends once the commitments are
// exchanged, and ICE that found no path ends instead of falling back (when
// the peer sent relayed candidates only, after waiting up to 8 s for its
// word that it gave up, unless it leaves first), both never to be tried again
// (texts::kForcedRelayHubRelaysNothing, texts::kIceNoPathHubRelaysNothing).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/nat/packet_socket.hpp>
#include <zorva/signal/client.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace zorva::nat {

struct IceServer {
  std::string url;
  std::string username;
  std::string credential;
};

// The ladder's phase slot: the announcement sent with the commitment, and
// the peer's commitment when the ladder already holds it.
struct PhaseSlot {
  std::optional<signal::SasPhase> announce;
  std::optional<std::array<std::uint8_t, 32>> peer_commit;
};

enum class LinkRole : std::uint8_t { Listener, Dialer };

// Counters of candidates by kind (atomic; shared by the writer and the
// diagnostic line).
struct CandidateCounts {
  std::atomic<std::uint32_t> host{0}, srflx{0}, relay{0}, prflx{0}, filtered{0};
  // "host=H srflx=S relay=R prflx=P", then " filtered=F" when F is not 0.
  std::string to_text() const;
};

// How a forced TURN relay ended a connect, this side's or (told through the
// hub) the peer's: what `IceConnectParams::on_forced_turn_end` hears just
// before the connect fails with it.
struct ForcedTurnEnd {
  enum class Kind : std::uint8_t {
    NoAnswer,            // this side's TURN servers did not answer (`servers`)
    CredentialsRefused,  // a TURN server refused this side's credentials (`servers`: those that did)
    Unusable,            // they gave no relayed address otherwise (refused the allocation, could not be used)
    NoPath,              // relayed addresses, but no check through them succeeded
    PeerUnusable,        // the peer's forced TURN relay found no usable TURN server
    PeerNoPath,          // the peer's found no path to this side
  };
  Kind kind = Kind::NoAnswer;
  std::vector<std::string> servers;  // "turn:host:port"
  friend bool operator==(const ForcedTurnEnd&, const ForcedTurnEnd&) = default;
};

struct IceConnectParams {
  signal::SignalClient session;
  std::chrono::milliseconds time_limit{20'000};
  std::string own_fingerprint;
  std::string stun_url;
  std::vector<IceServer> ice_servers;
  PhaseSlot* phase = nullptr;  // may be null (no ladder)
  std::uint16_t mc_udp_port = 0;
  LinkRole role = LinkRole::Dialer;
  bool relay_link = false;
  bool fallback_allowed = true;
  // With the fallback off: a later step of the caller follows when ICE finds
  // no path (the ladder's next rung), so the failure says no more than that
  // ICE found none (kIceNoPath); otherwise the user switched the fallback off
  // (kIceNoPathNoFallback).
  bool next_rung_follows = false;
  bool force_turn = false;
  bool require_verify = false;
  bool mobile = false;
  std::uint8_t mc_paths = 0;
  // TURN allocations per TURN server (IceAgentSettings::relay_lanes).
  std::size_t turn_lanes = 1;
  // Connections a dialer carries over the hub's WebSocket relay link when
  // the peer takes lanes (relay_link_lanes; 1: the one alone).
  std::size_t relay_lanes = 1;
  // The transfer session's checks: the version-mismatch text for a peer's
  // wire window (nothing when acceptable) and whether a hub error text is a
  // rate-limit report. Unset: a window whose minimum is 2 or more is refused
  // with "version mismatch: the other side speaks p2p wire rev MIN..REV,
  // this build speaks 1..1", and texts holding "rate limit" are reports.
  std::function<std::optional<std::string>(std::uint32_t wire_rev, std::uint32_t wire_min)>
      wire_rev_check;
  std::function<bool(std::string_view)> is_rate_limit;
  // Host-candidate addresses (empty: every interface).
  std::vector<std::string> interface_ips;
  // How long a selected pair whose remote end the peer's signalling has not
  // named yet (peer-reflexive: its check came first) waits for that name
  // before the link is described: a relayed candidate of the peer's may be
  // on its way through the hub. Past it the pair is taken for what such an
  // address otherwise is, a mapping of the peer's NAT (direct).
  std::chrono::milliseconds peer_reflexive_wait{1000};
  // Told how a forced TURN relay ends the connect (see ForcedTurnEnd), on
  // the connect's task, just before it fails with that end's text.
  std::function<void(const ForcedTurnEnd&)> on_forced_turn_end;
  // Told the peer's word that it gave the transfer up (through the hub), on
  // the connect's task, just before the connect fails with
  // peer_gave_up_failure. When set, the peer's forced TURN ends are told
  // here instead of to on_forced_turn_end.
  std::function<void(signal::GaveUp)> on_peer_gave_up;
  // How long a side that gives its forced TURN relay up waits for the hub to
  // confirm its word to the peer (signal::signal_give_up).
  std::chrono::milliseconds give_up_linger{2000};
};

struct IceLink {
  std::string peer_fingerprint;
  std::string sas;
  std::optional<std::string> peer_identity;
  std::optional<transport::SocketAddress> peer_addr;
  std::optional<transport::SocketAddress> local_addr;
  // Least round trip of the selected pair's connectivity checks, through the
  // TURN server on a relayed pair (nothing when no check was answered on the
  // first send).
  std::optional<std::chrono::nanoseconds> check_rtt;
  // Through TURN: the least route MTU, as the kernel knows it, of the hops
  // this side can see (toward its TURN server when its candidate on the pair
  // is relayed, and toward the peer's address on the pair) when they are
  // all loopback addresses (so that the hop it does not see is on this
  // machine too); 0 otherwise, or when a route is not known.
  std::size_t turn_route_mtu = 0;
  std::shared_ptr<DatagramLink> link;
  std::shared_ptr<std::atomic<bool>> relay_throttled;
  std::uint16_t peer_mc_udp_port = 0;
  bool relayed = false;
  bool turn = false;
  bool peer_require_verify = false;
  bool peer_mobile = false;
  std::uint8_t peer_mc_paths = 0;
  // The capability list of the peer's offer or answer.
  std::vector<std::string> peer_caps;
  // Over the hub's WebSocket relay: the connections this side's link
  // carries (nat::relay_link_lanes; 1 without lanes).
  std::size_t relay_lanes = 1;
};

rt::Awaitable<Result<IceLink>> ice_connect(IceConnectParams params);

// A forced TURN relay (`force_turn`) that has no TURN server to relay
// through: the servers given whose URL was refused, each with why (the URL
// parser's text, or kNotTurnUrl), none when none was given, and the whole
// text (texts::kNoUsableTurnLead...). Gathering host or reflexive candidates
// instead would hand the peer this side's addresses, which forcing the relay
// is there to keep from it.
struct TurnRefusal {
  struct Refused {
    std::string url;
    std::string why;
    friend bool operator==(const Refused&, const Refused&) = default;
  };
  std::vector<Refused> refused;
  std::string text;
};

// Nothing when one of `servers` has a URL that parses as a TURN server's.
std::optional<TurnRefusal> turn_refusal(const std::vector<IceServer>& servers);

// The failure of a side whose peer gave the transfer up in the room for its
// forced TURN relay, or for a transport setting that allows none of the
// paths this side tried, and said so through the hub (`peer_is_sender`: the
// peer is the sender): texts::kPeerTurnUnusable, kPeerTurnNoPath or
// kPeerTransportMismatch with the peer's role. No attempt reaches a peer
// that is gone for good: class NoPath, never tried again.
Unexpected<Error> peer_gave_up_failure(signal::GaveUp why, bool peer_is_sender);
// The ForcedTurnEnd of the peer's word; none for a word that is not its
// forced TURN relay's.
std::optional<ForcedTurnEnd> peer_gave_up_end(signal::GaveUp why);

// The failure of a side whose hub handed it its own messages back:
// "{prefix}{texts::kReflectingHub}". No attempt through that hub can reach
// the peer: class Unknown, never tried again.
Unexpected<Error> reflecting_hub_failure(std::string_view prefix);

// Reads a millisecond setting: trimmed, one leading "+", decimal digits,
// fits 64 bits; anything else (and unset) gives nothing.
std::optional<std::uint64_t> parse_env_ms(const char* value);

// 32 bytes from standard base64 with padding, or nothing.
std::optional<std::array<std::uint8_t, 32>> decode_key32(std::string_view text);
// Sets the description's `epk` to the key's base64 text (44 characters).
void set_b64_field(signal::Offer& o, const std::array<std::uint8_t, 32>& key);

// Writes the multiconnect egress-pin warning once per process.
void egress_pin_warning(const std::string& interface_text, const std::string& error_text);

}  // namespace zorva::nat
