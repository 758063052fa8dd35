// Fixed texts of the transport. They are contract: the transfer session
// classifies failures by them, so they never change wording.
#pragma once

#include <string_view>

namespace zorva::transport::texts {

// Frames and chunk records.
inline constexpr std::string_view kEarlyEof = "early eof";
// Being string_views, these compare by content with `==`.
inline constexpr std::string_view kWriteZero = "write zero";
inline constexpr std::string_view kNotInPlace = "stream does not lend its buffers";
inline constexpr std::string_view kUvarintTooLong = "uvarint too long";
// In the usual encoding of 7 value bits per byte, ten bytes carry 70 bits, so a uvarint of
// acceptable length can still exceed 64 bits; hence a text apart from kUvarintTooLong.
inline constexpr std::string_view kUvarintOverflow = "uvarint overflows u64";
inline constexpr std::string_view kPayloadTooLong = "bad_frame: payload length exceeds chunk size";
// Shares the "bad_frame: " start with kPayloadTooLong; only the next word tells which of the two
// lengths broke the limit.
inline constexpr std::string_view kWireTooLong = "bad_frame: wire length exceeds chunk size";
inline constexpr std::string_view kCvLayerShort = "cv layer: short header";
inline constexpr std::string_view kCvLayerMismatch = "cv layer: body length mismatch";
inline constexpr std::string_view kStreamTagMismatch = "stream tag mismatch";

// SAS primitives.
inline constexpr std::string_view kBadFingerprint = "invalid fingerprint: need 64 lowercase hex chars";
inline constexpr std::string_view kX25519Keygen = "sas x25519: keygen failed";
inline constexpr std::string_view kX25519Public = "sas x25519: public-key derivation failed";
inline constexpr std::string_view kX25519PublicLen = "sas x25519: unexpected public-key length";
// Covers a peer key of the wrong length and a low-order point alike, so a 31-byte key can't be
// told from an all-zero result by the text.
inline constexpr std::string_view kX25519Agree = "sas x25519: agreement failed (bad peer key)";
// Carries no cause and no "sas" prefix. export_sas_material reports the GnuTLS error text instead,
// so a failed export can't be recognised by this constant at every level.
inline constexpr std::string_view kExportFailed = "export keying material failed";

// HTTPS transport: connection object.
inline constexpr std::string_view kHttpsOpenBiListener =
    "https: open_bi is not supported on the listener (receiver) side";
// "https: open_bi" also begins this text, so telling it from kHttpsOpenBiListener takes a match
// that includes the following space or "_on".
inline constexpr std::string_view kHttpsOpenBiOnListener =
    "https: open_bi_on is not supported on the listener (receiver) side";
inline constexpr std::string_view kHttpsOpenUniListener =
    "https: open_uni is not supported on the listener (receiver) side";
inline constexpr std::string_view kHttpsAcceptBiDialer =
    "https: accept_bi is not supported on the dialer (sender) side";
inline constexpr std::string_view kHttpsAcceptUniDialer =
    "https: accept_uni is not supported on the dialer (sender) side";
// The slot number completes it, as in "https: no bonded interface at slot 2".
inline constexpr std::string_view kHttpsNoSlot = "https: no bonded interface at slot ";
inline constexpr std::string_view kHttpsClosed = "https: connection closed";
inline constexpr std::string_view kHttpsNoControl = "https: control connection never arrived";

// HTTPS transport: dialing.
inline constexpr std::string_view kHttpsConnect = "https connect ";
// Has no colon, unlike the TLS and preamble prefixes: what follows reads as the object of
// "connect", and a separator before any further detail must come from the caller.
inline constexpr std::string_view kHttpsTls = "https tls: ";
inline constexpr std::string_view kHttpsPreamble = "https preamble: ";
inline constexpr std::string_view kHttpsFlush = "https flush: ";
// The relay texts put "relay" right after "https", so a prefix test for a direct step, such as
// "https tls: ", doesn't match the same step through a relay.
inline constexpr std::string_view kHttpsRelayConnect = "https relay connect ";
inline constexpr std::string_view kHttpsRelayPreamble = "https relay preamble: ";
inline constexpr std::string_view kHttpsRelayTls = "https relay tls: ";
// Not covered by a prefix test for kHttpsRelayPreamble, because "stream" comes before "preamble".
inline constexpr std::string_view kHttpsRelayStreamPreamble = "https relay stream preamble: ";
inline constexpr std::string_view kHttpsRelayStreamFlush = "https relay stream flush: ";
inline constexpr std::string_view kHttpsRelayNoPartner =
    "https relay: no partner connection (peer not parked at the relay)";
inline constexpr std::string_view kServerName = "server name";
// Also found inside "https tls: " and "https relay tls: ", so test for it at the start of a text,
// not anywhere in it. The handshake timeout of tls_accept starts with it too.
inline constexpr std::string_view kTlsPrefix = "tls: ";

// HTTPS transport: listener diagnostics (standard error, one line each).
inline constexpr std::string_view kHttpsNoPreamble =
    "[https] accepted connection closed before its preamble; dropping";
inline constexpr std::string_view kHttpsDropPrefix = "[https] dropping an accepted connection: ";
// Starts with a space and closes the line that kHttpsDropPrefix opens; a reason such as kBadToken
// fits between the two.
inline constexpr std::string_view kHttpsDropSuffix = " (stale dial from an earlier pairing attempt?)";
inline constexpr std::string_view kBadMagic = "bad preamble magic";
inline constexpr std::string_view kBadVersion = "unsupported preamble version";
inline constexpr std::string_view kBadToken = "preamble token mismatch";
// The cap goes between this and kHttpsCapSuffix, which closes the parenthesis: a cap of 8 reads
// "cap (8); dropping".
inline constexpr std::string_view kHttpsCapPrefix = "[https] at the live data-connection cap (";
inline constexpr std::string_view kHttpsCapSuffix = "); dropping";
inline constexpr std::string_view kHttpsDataLate =
    "[https] a data connection arrived after its session ended; dropping";
// Complete as it stands but without a newline; whoever prints it has to end the line.
inline constexpr std::string_view kHttpsControlExport =
    "[https] control connection: keying-material export failed; dropping";
inline constexpr std::string_view kHttpsControlLate =
    "[https] a control connection arrived after its pairing phase ended; dropping";

}  // namespace zorva::transport::texts
