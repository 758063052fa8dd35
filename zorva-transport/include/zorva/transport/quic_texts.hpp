// Fixed texts of the TLS identity, QUIC, UDP and bonded-connection layers.
// Callers classify failures by these texts: they are contract.
#pragma once

namespace zorva::transport::texts {

// TLS identity and pinning.
inline constexpr const char* kKeygen = "keygen: ";
// Ends in ": " so that the cause can be appended as it stands. These are `const char*`: two of
// them can't be joined with `+`, and `==` compares addresses, so go through std::string or
// std::string_view.
inline constexpr const char* kCertParams = "cert params: ";
inline constexpr const char* kSanDns = "san dns";
inline constexpr const char* kSelfSign = "self-sign: ";
inline constexpr const char* kPinFailed = "zorva: peer certificate fingerprint mismatch (pin failed)";
// A protocol name, not an error text: ALPN matches names byte for byte, so programs with different
// values share no protocol.
inline constexpr const char* kAlpn = "zorva/1";

// QUIC configuration.
inline constexpr const char* kNoInitialSuite = "no initial cipher suite found";

// Peer connections over QUIC ("export keying material failed" is in texts.hpp).
inline constexpr const char* kClosedStream = "closed stream";

// Bonded QUIC connection.
inline constexpr const char* kBondedNeedsSubflow = "BondedQuicConn needs >= 1 subflow";
inline constexpr const char* kOpenBiOnListener = "open_bi on a listener BondedQuicConn";
inline constexpr const char* kOpenBiOnOnListener = "open_bi_on on a listener BondedQuicConn";
inline constexpr const char* kOpenUniOnListener = "open_uni on a listener BondedQuicConn";
inline constexpr const char* kAcceptBiOnDialer = "accept_bi on a dialer BondedQuicConn";
inline constexpr const char* kAcceptUniOnDialer = "accept_uni on a dialer BondedQuicConn";
inline constexpr const char* kAllSubflowsAreClosed = "all bonded QUIC subflows are closed";
// Differs from the text above only by the missing "are"; neither is a prefix of the other, so a
// comparison with one misses the other.
inline constexpr const char* kAllSubflowsClosed = "all bonded QUIC subflows closed";
inline constexpr const char* kControlClosedEarly = "control subflow closed before the control stream";
inline constexpr const char* kSessionEnding = "session ending";
// Goes before the slot number and kNotLive after it, each bringing its own space: "subflow slot 2
// is not live".
inline constexpr const char* kSubflowSlot = "subflow slot ";
inline constexpr const char* kNotLive = " is not live";

// QUIC connection errors (the wording of this QUIC layer).
inline constexpr const char* kQuicClosedLocally = "closed";
// Starts with the whole of kQuicClosedLocally, so a local close has to be recognised by equality,
// not by prefix.
inline constexpr const char* kQuicClosedByPeer = "closed by peer: ";
inline constexpr const char* kQuicAbortedByPeer = "aborted by peer: ";
inline constexpr const char* kQuicTimedOut = "timed out";
inline constexpr const char* kQuicDatagramsWedged = "lost datagrams filled the congestion window";
inline constexpr const char* kQuicEndpointStopped = "endpoint stopping";
inline constexpr const char* kQuicStreamReset = "stream reset by peer: code ";
// QUIC ends the two directions separately: a reset gives up the peer's sending, a stop refuses
// ours.
inline constexpr const char* kQuicStreamStopped = "stream stopped by peer: code ";
inline constexpr const char* kDatagramsUnsupported = "datagrams not supported by peer";
inline constexpr const char* kDatagramTooLarge = "datagram too large";
inline constexpr const char* kEgressWarning1 = "[multiconnect] egress pin failed for ";
// Opens with ")", so the text put after kEgressWarning1 must supply the matching "(".
inline constexpr const char* kEgressWarning2 =
    "): the lanes keep only their source-address bind and may all share the default route, "
    "so bonding may add nothing.";

}  // namespace zorva::transport::texts
