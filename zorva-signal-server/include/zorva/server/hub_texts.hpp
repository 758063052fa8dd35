// Fixed texts of the signalling hub: the messages of its error frames, the
// 401 bodies of the WebSocket upgrade and its console lines. Clients and
// tests read these exact strings.
#pragma once

namespace zorva::server::hub_texts {

inline constexpr const char* kServerBusy = "server busy: connection limit reached";
inline constexpr const char* kAlreadyJoined = "already joined";
inline constexpr const char* kCodeTooLong = "code too long";
inline constexpr const char* kThrottled = "too many different codes attempted \u2014 slow down";
inline constexpr const char* kTagRoomNotAuthorized = "tag room not authorized";
inline constexpr const char* kCodeInUse = "this code is already in use";
inline constexpr const char* kTagNeedsSignIn = "tag requires sign-in";
inline constexpr const char* kReauthenticate = "session expired \u2014 re-authenticate";
inline constexpr const char* kReconnect = "session expired \u2014 reconnect";
inline constexpr const char* kRelayDisabled = "data relay disabled";
inline constexpr const char* kRelayRateExceeded = "relay rate limit exceeded";

inline constexpr const char* kUpgradeRequired = "upgradeRequired";
// The end of a version refusal: " — update at <url>", or, when neither the
// policy nor the settings name an update address, this text after " — ".
inline constexpr const char* kNoUpdateAddress = "no update address is configured on this server";

// 401 bodies of the upgrade.
inline constexpr const char* kMissingBearer = "missing bearer token";
inline constexpr const char* kInvalidTokenPrefix = "invalid token: ";

// Console line written when the history insert cannot be started.
inline constexpr const char* kDbInsertSkipped = "zorva-signal: db insert skipped (no async runtime)";

}  // namespace zorva::server::hub_texts
