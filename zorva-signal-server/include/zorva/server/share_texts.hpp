// The fixed texts of share links: what owners and visitors read in replies
// (the share page and clients classify some of them) and the log events.
// Texts shared with the file API (backend errors, "no such file", ...) are in
// cloud_texts.hpp.
#pragma once

namespace zorva::server::cloud::texts {

// The access gate.
inline constexpr const char* kNoSuchShare = "no such share";
inline constexpr const char* kShareRevoked = "this share was revoked";
inline constexpr const char* kShareExpired = "this share has expired";
inline constexpr const char* kShareLimitReached = "this share reached its download limit";
inline constexpr const char* kPasswordRequired = "password required";
inline constexpr const char* kWrongPassword = "wrong password";
inline constexpr const char* kTooManyPasswordAttempts = "too many password attempts; try again later";
inline constexpr const char* kShareNoLongerAvailable = "this share is no longer available";

// Public metadata and download.
inline constexpr const char* kSharedFileGone = "the shared file no longer exists";
inline constexpr const char* kStillUploading = "this package is still being uploaded";

// Owner side.
inline constexpr const char* kTooLongMiddle = " too long (max ";
inline constexpr const char* kTooLongSuffix = " characters)";
// "invalid character in <field>", as the path check's "invalid character in
// path".
inline constexpr const char* kInvalidCharacterIn = "invalid character in ";

// Log events.
inline constexpr const char* kEvShareCreated = "cloud_share_created";

}  // namespace zorva::server::cloud::texts
