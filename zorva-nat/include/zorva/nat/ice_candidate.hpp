// ICE candidates (RFC 8445 section 5.1) and their text form, the SDP
// "candidate" attribute of RFC 8839 section 5.1:
//   candidate:<foundation> <component> udp <priority> <ip> <port> typ <kind>
//             [raddr <ip> rport <port>]
// and ICE server URLs (RFC 7064 "stun:", RFC 7065 "turn:"). Pure values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/core/result.hpp>
#include <zorva/turn/address.hpp>

namespace zorva::nat {

enum class CandidateKind : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };

// "host", "srflx", "prflx", "relay".
std::string_view kind_name(CandidateKind k);

// Type preferences of RFC 8445 section 5.1.2.2.
std::uint32_t type_preference(CandidateKind k);
// RFC 8445 section 5.1.2.1 for component 1.
std::uint32_t candidate_priority(CandidateKind k, std::uint16_t local_preference);

struct Candidate {
  std::string foundation;
  std::uint16_t component = 1;
  std::uint32_t priority = 0;
  turn::Address addr;
  CandidateKind kind = CandidateKind::Host;
  std::optional<turn::Address> related;

  std::string to_text() const;
  // Accepts the form above with or without the "candidate:" (or
  // "a=candidate:") prefix, extension attributes after it ignored. Only UDP
  // and literal IP addresses: "unsupported candidate transport" for TCP,
  // "invalid candidate text" for everything else that does not read.
  static Result<Candidate> parse(std::string_view text);
  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct IceUrl {
  enum class Scheme : std::uint8_t { Stun, Turn };
  Scheme scheme = Scheme::Stun;
  std::string host;  // name or IP literal (without brackets)
  std::uint16_t port = 3478;
  std::string username;
  std::string credential;
  // "host:port" with brackets around an IPv6 literal.
  std::string host_port() const;
};

// "stun:host[:port]", "turn:host[:port][?transport=udp]" (IPv6 in brackets).
// Errors: "unknown ICE server URL scheme", "missing host in ICE server URL",
// "invalid port in ICE server URL" (with why, "port 99999 is not a number
// from 1 to 65535", when a port is written), "only UDP ICE servers are
// supported".
Result<IceUrl> parse_ice_url(std::string_view url);

}  // namespace zorva::nat
