// Fixed texts of bearer-token validation and the identity provider's key
// set. They follow "invalid token: " in the sign-in gates' 401 replies;
// clients and tests read these exact strings.
#pragma once

namespace zorva::server::auth_texts {

inline constexpr const char* kBadHeader = "bad token header: ";
inline constexpr const char* kNoKid = "token has no `kid`";
inline constexpr const char* kDecodingKey = "decoding key: ";
inline constexpr const char* kRejected = "token rejected: ";
// "JWKS fetch (<url>): <description>"
inline constexpr const char* kJwksFetch1 = "JWKS fetch (";
inline constexpr const char* kJwksFetch2 = "): ";
inline constexpr const char* kJwksParse = "JWKS parse: ";
// "no JWKS key for kid <kid>"
inline constexpr const char* kNoKey = "no JWKS key for kid ";

// Descriptions after the prefixes above.
inline constexpr const char* kInvalidToken = "InvalidToken";
inline constexpr const char* kInvalidAlgorithm = "InvalidAlgorithm";
inline constexpr const char* kInvalidKeyFormat = "InvalidKeyFormat";
inline constexpr const char* kUnsupportedAlgorithm = "UnsupportedAlgorithm";
inline constexpr const char* kInvalidSignature = "InvalidSignature";
inline constexpr const char* kMissingClaim = "Missing required claim: ";  // <name>
inline constexpr const char* kExpired = "ExpiredSignature";
inline constexpr const char* kInvalidIssuer = "InvalidIssuer";
inline constexpr const char* kInvalidAudience = "InvalidAudience";
// A `sub` holding a C0 or C1 control character (NUL included).
inline constexpr const char* kControlInSubject = "the subject holds a control character";
inline constexpr const char* kRsaInvalid = "RSA key invalid: ";
inline constexpr const char* kBase64Error = "Base64 error: ";
inline constexpr const char* kUtf8Error = "UTF-8 error: ";
inline constexpr const char* kJsonError = "JSON error: ";
// The key set reply: a status outside 2xx ("HTTP 500") and a body over the cap.
inline constexpr const char* kHttpStatus = "HTTP ";
inline constexpr const char* kBodyTooLarge = "reply body larger than 1048576 bytes";

}  // namespace zorva::server::auth_texts
