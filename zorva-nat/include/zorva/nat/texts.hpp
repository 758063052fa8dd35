// Fixed texts of the NAT traversal layer (contract: callers match on them).
#pragma once

#include <string_view>

namespace zorva::nat::texts {

// Datagram links and the socket adapter.
inline constexpr std::string_view kLinkClosed = "link closed";
inline constexpr std::string_view kRelayClosed = "relay closed";

// ICE agent.
inline constexpr std::string_view kAgentClosed = "ice agent closed";
inline constexpr std::string_view kNotConnected = "ice: not connected";
inline constexpr std::string_view kConnectFailed = "ice: connectivity checks failed";
// The connected pair stopped answering its consent checks.
inline constexpr std::string_view kConnectionLost = "ice: connection lost";
inline constexpr std::string_view kConnectCancelled = "ice: connect cancelled";
inline constexpr std::string_view kAlreadyConnecting = "ice: connect already called";

// Candidate texts and ICE server URLs.
inline constexpr std::string_view kBadCandidate = "invalid candidate text";
inline constexpr std::string_view kUnsupportedTransport = "unsupported candidate transport";
inline constexpr std::string_view kBadUrlScheme = "unknown ICE server URL scheme";
inline constexpr std::string_view kBadUrlHost = "missing host in ICE server URL";
inline constexpr std::string_view kBadUrlPort = "invalid port in ICE server URL";
inline constexpr std::string_view kBadUrlTransport = "only UDP ICE servers are supported";

}  // namespace zorva::nat::texts
