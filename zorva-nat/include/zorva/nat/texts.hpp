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

// A hub that hands a side its own messages back (faulty, or tampering).
inline constexpr std::string_view kReflectingHub =
    "the signalling server sent this side's own messages back (a faulty or tampering server)";

// Candidate texts and ICE server URLs.
inline constexpr std::string_view kBadCandidate = "invalid candidate text";
inline constexpr std::string_view kUnsupportedTransport = "unsupported candidate transport";
inline constexpr std::string_view kBadUrlScheme = "unknown ICE server URL scheme";
inline constexpr std::string_view kBadUrlHost = "missing host in ICE server URL";
inline constexpr std::string_view kBadUrlPort = "invalid port in ICE server URL";
inline constexpr std::string_view kBadUrlTransport = "only UDP ICE servers are supported";

// A forced TURN relay with no TURN server to relay through:
// "{lead}{kNoTurnGiven}{kNoTurnAdvice}", or, when the servers given were all
// refused, "{lead}{url} refused ({why}); {url} refused ({why}){kTurnRefusedAdvice}".
inline constexpr std::string_view kNoUsableTurnLead = "no TURN server is usable for the forced TURN relay: ";
inline constexpr std::string_view kNoTurnGiven = "the hub hands out none and ZORVA_TURN_URL names none";
inline constexpr std::string_view kNoTurnAdvice = " \xE2\x80\x94 set up a TURN server, or pick another connection policy";
inline constexpr std::string_view kTurnRefusedAdvice =
    " \xE2\x80\x94 correct the TURN URL, or pick another connection policy";
// Why a STUN URL among the TURN servers is refused.
inline constexpr std::string_view kNotTurnUrl = "a STUN server relays nothing";

}  // namespace zorva::nat::texts
