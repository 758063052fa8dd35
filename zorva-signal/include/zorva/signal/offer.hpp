// The offer/answer payload of a connection phase (snake_case keys).
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/envelope.hpp>
#include <zorva/signal/link.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::signal {

struct Offer {
  std::string ufrag;
  std::string pwd;
  std::string fingerprint;
  std::string direct;
  std::string transport;
  std::string tcp;
  std::string token;
  std::string relay_tcp;
  std::uint16_t mc_udp_port = 0;
  std::uint8_t mc_paths = 0;
  std::string epk;
  bool require_verify = false;
  bool mobile = false;
  std::uint32_t wire_rev = 0;
  std::uint32_t wire_min = 0;
  std::vector<std::string> caps;
  std::string idk;
  std::string idsig;
  friend bool operator==(const Offer&, const Offer&) = default;
};

// The peer-protocol revision this system speaks.
inline constexpr std::uint32_t kWireRev = 1;

// The Offer of an offer/answer envelope; nothing when the payload is absent
// or does not read (the reason is not reported).
std::optional<Offer> parse_offer(const Envelope& e);
std::optional<Offer> parse_offer_value(const json::Value& payload);

// The payload object: the three required keys always, other fields when set.
json::Value offer_to_value(const Offer& o);

// Sends `o` as an envelope of `kind` (offer or answer). Error: "signal:
// connection closed".
Status offer_envelope(const SignalLink& link, EnvelopeKind kind, const Offer& o);

// The capability of a side whose QUIC listener bonds each extra direct
// subflow as it arrives and takes more for as long as the link lives, up to
// the count the dialer offered (`mc_paths`): its dialer may then start with
// a few and add more while each one adds throughput. Without it, a dialer
// opens all it offered at once, as a listener that takes them only within
// a few seconds of the start expects.
inline constexpr std::string_view kSubflowGrowCap = "subflow-grow";

// The capability of a side that carries extra QUIC connections (lanes) over
// the hub's WebSocket relay link beside the first one. Between two sides
// with it every datagram on the link travels as a binary message led by one
// byte, its connection's number (0 for the first, 1.. for the lanes), on the
// same signalling connection, and the dialer may open lanes; toward a side
// without it, the link is the one connection and its datagrams go as they
// are.
inline constexpr std::string_view kRelayLanesCap = "relay-lanes";

// Completes an offer this system sends: with wire_rev 0, sets the window 1..1
// and the capability list "redial", "fec", "cv", "cvlayer", "st-invite",
// "subflow-grow", "relay-lanes" less the server's disabled capabilities.
Offer build_offer_payload(const Offer& o);
Status send_offer(const SignalLink& link, const Offer& o);
Status send_answer(const SignalLink& link, const Offer& o);

}  // namespace zorva::signal
