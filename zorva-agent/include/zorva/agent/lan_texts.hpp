// Fixed texts of LAN mode. The route choice hands them to the user unchanged:
// they are contract ("{}" marks where a value goes).
#pragma once

#include <string_view>

namespace zorva::agent::lan_texts {

// The bytes \xE2\x80\x94 are the UTF-8 em dash, written as escapes so that the text does not
// depend on the source file's encoding. A hex escape takes in every hex digit that follows, so the
// space after \x94 must stay: "\x94a" would be read as one longer escape.
inline constexpr std::string_view kWeakCode =
    "LAN code is too weak \xE2\x80\x94 use a generated code or a 12-word phrase (it is the only secret protecting a "
    "LAN transfer)";
inline constexpr std::string_view kNoInterface = "no reachable LAN IPv4 interface for --lan discovery";
inline constexpr std::string_view kBindQuic = "bind LAN QUIC socket: {}";
inline constexpr std::string_view kQuicAddr = "LAN QUIC addr: {}";
inline constexpr std::string_view kBindMulticast = "bind LAN multicast: {}";
inline constexpr std::string_view kMulticastSocket = "multicast socket: {}";
// The slot has room for a reason such as the two below: with kNoPeer it reads "LAN discovery timed
// out, no peer answered on this network", with the dash for the comma. kOtherVersion spells out
// the same opening itself, so a rewording here must be repeated there.
inline constexpr std::string_view kTimedOut = "LAN discovery timed out \xE2\x80\x94 {}";
inline constexpr std::string_view kNoPeer = "no peer answered on this network";
inline constexpr std::string_view kNoHost = "no host found on this network";
// Followed by " (update at {download page})".
inline constexpr std::string_view kOtherVersion =
    "LAN discovery timed out \xE2\x80\x94 a peer is here but running a different zorva version; both devices need a "
    "compatible version";

inline constexpr std::string_view kListen = "LAN QUIC listen: {}";
inline constexpr std::string_view kEndpointClosed = "LAN QUIC: endpoint closed before a connection";
inline constexpr std::string_view kAccept = "LAN QUIC accept: {}";
inline constexpr std::string_view kHandshakeTimedOut = "LAN QUIC handshake timed out";
inline constexpr std::string_view kClient = "LAN QUIC client: {}";
inline constexpr std::string_view kNoneConnected = "LAN QUIC: none of the host's advertised addresses connected ({})";
// Without a slot: derive_lan_sas reports this failure with no cause attached.
inline constexpr std::string_view kExportFailed = "export keying material failed";

// Diagnostic lines (standard error).
inline constexpr std::string_view kReceiverAccepting = "[lan] receiver accepting on 0.0.0.0:{}; advertising {}\n";
inline constexpr std::string_view kPeerFound = "[lan] peer found on {}; accepting a direct QUIC connection\n";
// The slots go by position: where the host was found, then what is dialed. The newline belongs to
// the text, so a writer adding its own would leave a blank line.
inline constexpr std::string_view kHostFound = "[lan] host found on {}; dialing {} (direct QUIC)\n";

}  // namespace zorva::agent::lan_texts
