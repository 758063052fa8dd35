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

// A forced TURN relay whose TURN servers gave this side no relayed address:
// "{lead}{server}{why}; {server}{why}{advice}", each why one of these (with
// its detail in parentheses where it has one), the advice that of the first.
inline constexpr std::string_view kTurnNoAnswer = " did not answer";
inline constexpr std::string_view kTurnCredentialsRefused = " refused the credentials";
inline constexpr std::string_view kTurnAllocationRefused = " refused the allocation";
inline constexpr std::string_view kTurnUnusable = " cannot be used";
inline constexpr std::string_view kTurnNoAnswerAdvice =
    " \xE2\x80\x94 check that the TURN server runs and can be reached, or pick another connection policy";
inline constexpr std::string_view kTurnCredentialsAdvice =
    " \xE2\x80\x94 check the TURN user name and password (ZORVA_TURN_USER and ZORVA_TURN_PASS, or the signalling "
    "server's TURN secret), or pick another connection policy";
inline constexpr std::string_view kTurnServerAdvice =
    " \xE2\x80\x94 check the TURN server, or pick another connection policy";
// A forced TURN relay whose relayed addresses reached no peer.
inline constexpr std::string_view kForcedTurnNoPath =
    "the forced TURN relay found no path to the peer: no connectivity check through the TURN server succeeded "
    "\xE2\x80\x94 check that the TURN server can reach the peer, or pick another connection policy";
// The same said of the peer, which gave the transfer up for it and told
// this side through the hub (placeholders: the peer's role, twice).
inline constexpr std::string_view kPeerTurnUnusable =
    "the {}'s forced TURN relay found no usable TURN server, and it gave the transfer up (it said so through the "
    "signalling server) \xE2\x80\x94 the {} needs a working TURN server, or another connection policy";
inline constexpr std::string_view kPeerTurnNoPath =
    "the {}'s forced TURN relay found no path to this side, and it gave the transfer up (it said so through the "
    "signalling server) \xE2\x80\x94 the {} needs another connection policy";

// ICE found no pair and hands no relay link over: the user switched the
// relay fallback off, or (the ladder's ICE rung) a later rung follows.
inline constexpr std::string_view kIceNoPathNoFallback = "ICE connectivity failed and relay fallback is disabled";
inline constexpr std::string_view kIceNoPath = "ICE found no path to the peer";

// A hub that said on pairing that it relays no data: a forced relay through
// it, or ICE that found no path (nothing to fall back to), ends the connect.
inline constexpr std::string_view kForcedRelayHubRelaysNothing =
    "the signalling server relays no data (it runs without its relay), so the forced relay has no path to the "
    "peer \xE2\x80\x94 pick another connection policy, or a signalling server that relays";
inline constexpr std::string_view kIceNoPathHubRelaysNothing =
    "ICE found no path to the peer, and the signalling server relays no data (it runs without its relay), so no "
    "relay is left to fall back to \xE2\x80\x94 check that UDP passes between the two sides, or use a signalling "
    "server that relays";

}  // namespace zorva::nat::texts
