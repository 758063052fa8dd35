// Fixed texts of the STUN codec and the TURN client. Callers and logs match on
// them: change none without changing every reader.
#pragma once

#include <string_view>

namespace zorva::turn::texts {

// STUN codec.
inline constexpr std::string_view kAttributeNotFound = "attribute not found";
inline constexpr std::string_view kAttributeSizeInvalid = "attribute size is invalid";
inline constexpr std::string_view kAttributeSizeOverflow = "attribute size overflow";
inline constexpr std::string_view kNotStunMessage = "not a STUN message";
inline constexpr std::string_view kStunTooShort = "STUN message too short";
inline constexpr std::string_view kStunBadLength = "STUN message length does not match the datagram";
inline constexpr std::string_view kBadAddressFamily = "unknown address family";
inline constexpr std::string_view kIntegrityMismatch = "integrity check failed";
inline constexpr std::string_view kFingerprintMismatch = "fingerprint check failed";
inline constexpr std::string_view kAttributeAfterIntegrity = "attribute after MESSAGE-INTEGRITY";
inline constexpr std::string_view kAttributeAfterFingerprint = "attribute after FINGERPRINT";
inline constexpr std::string_view kNotUtf8 = "attribute value is not UTF-8";
inline constexpr std::string_view kErrorNumberInvalid = "error code number is not below 100";

// Addresses.
inline constexpr std::string_view kInvalidSocketAddrSyntax = "invalid socket address syntax";
inline constexpr std::string_view kInvalidIpSyntax = "invalid IP address syntax";

// A datagram that neither a Send indication nor ChannelData can carry.
inline constexpr std::string_view kDatagramTooLarge = "datagram too large for a TURN relay";

// Prefix of every TURN client diagnostic line on standard error.
inline constexpr std::string_view kLogTag = "[turn]";

}  // namespace zorva::turn::texts
