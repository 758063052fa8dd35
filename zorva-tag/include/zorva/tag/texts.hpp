// Fixed texts of the tag client. The display texts of failures are shown by
// the daemon, the desktop application and the command-line program as they
// are; callers compare some of them.
#pragma once

#include <chrono>
#include <string_view>

namespace zorva::tag::texts {

// ---------------------------------------------------------------- settings

inline constexpr std::string_view kTagUrlVariable = "ZORVA_TAG_URL";
inline constexpr std::string_view kPinsPathVariable = "ZORVA_TAG_PINS_PATH";
// Whole seconds a request may go without a byte before it ends.
inline constexpr std::string_view kStallVariable = "ZORVA_TAG_STALL_SECS";
inline constexpr std::chrono::seconds kStallDefault{30};

// ---------------------------------------------------------------- failures

inline constexpr std::string_view kNotSignedIn = "not signed in";
inline constexpr std::string_view kNotFound = "not found";
inline constexpr std::string_view kTagTaken = "that tag is taken";
inline constexpr std::string_view kTagTakenTry = "that tag is taken (try: ";  // <a, b>)
inline constexpr std::string_view kRateLimited = "rate limited — try again shortly";
inline constexpr std::string_view kUnsupported = "this server does not support zorvatag";
// The server's message when its error body carries no `error` text.
inline constexpr std::string_view kRequestFailed = "request failed";
inline constexpr std::string_view kNetwork = "network: ";
inline constexpr std::string_view kBadResponse = "bad response: ";
inline constexpr std::string_view kBadProfileKeyEncoding = "bad profile key encoding: ";
inline constexpr std::string_view kBadProfileKeyLength = "bad profile key length (";  // <n>)
// The profile unlock's text for a key that does not open the sealed files;
// between the two: the server ("host:port").
inline constexpr std::string_view kKeyDoesNotOpenHead = "the key that ";
inline constexpr std::string_view kKeyDoesNotOpenTail = " holds for this account does not open this profile";

// A request whose address the bearer token may not go to (the signalling
// dial's rule): nothing is sent. Between the two: the tag API's base.
inline constexpr std::string_view kUntrustedBearerHead =
    "refusing to attach bearer token to untrusted or cleartext tag URL (";
inline constexpr std::string_view kUntrustedBearerTail =
    "): not sent. Set ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// server.";

// A tag API base whose server no request could reach as written
// (placeholders: the base, then why in the port check's words).
inline constexpr std::string_view kBadServerAddress = "the tag server address {} cannot be used: {}";

inline constexpr std::string_view kJsonContentType = "application/json";

// ---------------------------------------------------------------- pins

inline constexpr std::string_view kPinsFile = "tag_pins.json";
inline constexpr std::string_view kTempPinsFile = "zorva_tag_pins.json";
// Beside the pins file: the lock of its read-modify-write, and the name an
// unreadable file is kept under (followed by the UNIX time).
inline constexpr std::string_view kPinsLockSuffix = ".lock";
inline constexpr std::string_view kPinsSetAsideSuffix = ".unreadable-";
inline constexpr std::string_view kPinsLock = "pins lock: ";

// ---------------------------------------------------------------- chat preferences

inline constexpr std::string_view kChatPrefsFile = "chat_prefs.json";
inline constexpr std::string_view kChatPrefsLockSuffix = ".lock";
inline constexpr std::string_view kChatPrefsLock = "chat prefs lock: ";
inline constexpr std::string_view kNoConfigDirectory = "no config directory for this platform";

// ---------------------------------------------------------------- the listener's accepted offers

inline constexpr std::string_view kListenOffersFile = "tag_listen_offers.json";
inline constexpr std::string_view kListenOffersLockSuffix = ".lock";
inline constexpr std::string_view kListenOffersLock = "accepted offers lock: ";
inline constexpr std::string_view kListenOffersUnreadable = "accepted offers file: ";

}  // namespace zorva::tag::texts
