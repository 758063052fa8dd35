// Fixed texts of zorvad: console lines, refusals of the request layers and
// the answers of its API. Scripts and the page read them; change none without
// changing every reader.
#pragma once

#include <string_view>

namespace zorva::webd::texts {

// ---------------------------------------------------------------- command line and start-up (standard error)

inline constexpr std::string_view kUsage =
    "zorvad [--addr 127.0.0.1:7777] [--signal <wss-url>] [--embed-signal [--signal-addr 127.0.0.1:8080]] "
    "[--open|--no-open] [--console]\n";
inline constexpr std::string_view kRefuseNonLoopback = "zorvad: refusing to bind non-loopback address ";
inline constexpr std::string_view kRefuseNonLoopbackEnd =
    " without ZORVA_WEBD_ALLOWED_HOSTS set — export it to the hostname(s) you will reach the UI by "
    "(e.g. ZORVA_WEBD_ALLOWED_HOSTS=zorva-pc.local) to opt into network exposure, or bind 127.0.0.1.\n";
inline constexpr std::string_view kCannotBindEmbedded = "zorvad: cannot bind embedded signal ";
inline constexpr std::string_view kEmbeddedOn = "embedded signaling on ";
inline constexpr std::string_view kEmbeddedOnEnd = " (relay enabled)\n";
inline constexpr std::string_view kBanner = "zorva web UI on ";
inline constexpr std::string_view kBannerNote = "  (zorvad: C++20 on Boost.Beast, QUIC by ngtcp2)\n";
inline constexpr std::string_view kTokenIn = "zorvad: local access token in ";
inline constexpr std::string_view kTokenNotPublished = "zorvad: could not publish the local access token (";
inline constexpr std::string_view kTokenNotPublishedEnd =
    ") — only the page this process opens will be authorized\n";
inline constexpr std::string_view kEntryPoint = "zorvad: authorized entry point (carries this session's token): ";
inline constexpr std::string_view kCannotBind = "zorvad: cannot bind ";
inline constexpr std::string_view kNotZorvad = " (the port is in use by something that does not look like zorvad)";
inline constexpr std::string_view kAlreadyRunning = "zorvad: already running at ";
inline constexpr std::string_view kOpeningBrowser = " — opening the browser";
inline constexpr std::string_view kServerError = "zorvad: server error: ";
inline constexpr std::string_view kStagingNotCleared = "zorvad: could not clear the upload staging dir ";
inline constexpr std::string_view kConsoleHidden = "zorvad: console hidden (run with --console to keep it)\n";

// ---------------------------------------------------------------- request layers

inline constexpr std::string_view kOriginRejected = "cross-origin or non-loopback request rejected";
inline constexpr std::string_view kCsrfRejected = "missing or invalid CSRF token";
// The speed-test and benchmark job endpoints' form of the CSRF refusal.
inline constexpr std::string_view kBadCsrf = "bad csrf";
inline constexpr std::string_view kTokenFileName = "webd-token";
inline constexpr std::string_view kConfigFolderFallback = "the zorva config folder";
inline constexpr std::string_view kTokenPageHead =
    "<!doctype html><meta charset=\"utf-8\"><title>zorva</title><h1>zorva</h1><p>This page needs the local "
    "access token of the running daemon. Start zorva again — it opens an authorized page for you.</p><p>Scripted "
    "clients send the token from <code>";
inline constexpr std::string_view kTokenPageMiddle = "</code> in the <code>";
inline constexpr std::string_view kTokenPageTail = "</code> header.</p>";
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'; script-src 'self' "
    "'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; connect-src 'self' ws:";

// ---------------------------------------------------------------- settings, pickers, destinations

inline constexpr std::string_view kPatchNotObject = "the settings patch must be a JSON object";
inline constexpr std::string_view kSettingsPrefix = "settings: ";
// Followed by why no dial could use the address.
inline constexpr std::string_view kSignalRefused = "settings: signal address refused: ";
inline constexpr std::string_view kProfileLocked = "profile is locked — reconnect to unlock";
inline constexpr std::string_view kDialogOpen = "a file dialog is already open — finish or cancel it first";
inline constexpr std::string_view kFilePicker = "file picker: ";
inline constexpr std::string_view kPickerStateUnavailable = "picker state unavailable";
inline constexpr std::string_view kNotPickedFolder =
    "refusing to save into a folder not chosen via the file picker: ";

// ---------------------------------------------------------------- hosting

inline constexpr std::string_view kCodeRequired = "code required";
inline constexpr std::string_view kNotPickedPath = "refusing to host a path not chosen via the file picker: ";
inline constexpr std::string_view kNoHostSession = "no such host session";
inline constexpr std::string_view kBadFileName = "bad file name";
inline constexpr std::string_view kStaging = "staging: ";
inline constexpr std::string_view kUploadInterrupted = "upload interrupted";
inline constexpr std::string_view kStagingFlushFailed = "staging: flush failed";

// ---------------------------------------------------------------- joining, the session controls, the SAS answer

inline constexpr std::string_view kJoinNeedsCodeAndFolder = "code and destination folder are required";
inline constexpr std::string_view kNoClientSession = "no such client session";
inline constexpr std::string_view kNoSession = "no such session";
inline constexpr std::string_view kNoPendingSas = "no pending SAS confirmation";
// Why a host's prompt was taken down: the receiver refused the code, or
// its link ended before anyone answered.
inline constexpr std::string_view kSasRefusedByReceiver =
    "the receiver did not confirm the security code (SAS not confirmed)";
inline constexpr std::string_view kSasReceiverLeft = "the receiver left before the security code was confirmed";
// The catalogue keys that say who refused the security code (or left), in
// the page's language, beside the English text of the event.
inline constexpr std::string_view kSasRefusedByYouKey = "sas.refused_by_you";
inline constexpr std::string_view kSasRefusedByYouHostingKey = "sas.refused_by_you_hosting";
inline constexpr std::string_view kSasRefusedBySenderKey = "sas.refused_by_sender";
inline constexpr std::string_view kSasRefusedByReceiverKey = "sas.refused_by_receiver";
inline constexpr std::string_view kSasReceiverLeftKey = "sas.receiver_left";
inline constexpr std::string_view kSpeedTestPeerOldKey = "speedtest.peer_old";
// A receive's link: up again after a loss, and an end because the host did
// not come back before the reconnect budget was spent.
inline constexpr std::string_view kReconnectedKey = "reconnect.back";
inline constexpr std::string_view kHostNeverBackKey = "reconnect.gave_up";
// A receive's host that ended it on purpose: it stopped sharing, it refused
// ({reason}: its words), it closed the link because a file changed there
// (the receive gets the rest over a new link).
inline constexpr std::string_view kHostStoppedKey = "client.host_stopped";
inline constexpr std::string_view kHostRefusedKey = "client.host_refused";
inline constexpr std::string_view kHostChangedKey = "reconnect.host_changed";
// A receive whose host came back as another program (its certificate is not
// the one this side confirmed): nothing more is taken from it.
inline constexpr std::string_view kHostRestartedKey = "client.host_restarted";
// A host whose receiver stopped (its user, its program told to end), while
// it waits for that receiver to come back.
inline constexpr std::string_view kReceiverStoppedKey = "status.receiver_stopped";
inline constexpr std::string_view kSpeedTestPeerOld = "The other side's zorva is too old for a host-started test.";
// A receive's destination whose path holds something that is no folder.
inline constexpr std::string_view kNotAFolder = ": not a folder";
inline constexpr std::string_view kNotAFolderKey = "web.err_dest_not_folder";
// The end of a receive that gave no result (the engine's task ended early).
inline constexpr std::string_view kReceiveEndedEarly = "the receive ended without a result";

// ---------------------------------------------------------------- cloud and storage names

// A rename whose new name is not one name (the pages refuse it with the key).
inline constexpr std::string_view kNotSingleName = "Use a single name without \u201c/\u201d or \u201c\\\u201d.";
inline constexpr std::string_view kNotSingleNameKey = "s3.err_object_name_characters";
// A new folder without a name (the pages refuse it with the key).
inline constexpr std::string_view kEnterName = "Enter a name.";
inline constexpr std::string_view kEnterNameKey = "s3.err_object_name";

// ---------------------------------------------------------------- the event stream

inline constexpr std::string_view kWebSocketRejected = "cross-origin websocket rejected";
inline constexpr std::string_view kWebSocketExpected = "expected a WebSocket upgrade";

// ---------------------------------------------------------------- endpoints of later builds

// Follows the name of the missing service ("cloud storage is not available in this build").
inline constexpr std::string_view kNotInThisBuild = " is not available in this build";

// ---------------------------------------------------------------- account

inline constexpr std::string_view kSignedOutDuringSignIn = "signed out while the sign-in was pending";
inline constexpr std::string_view kSignedOutDuringSetup = "signed out while the setup was pending";
inline constexpr std::string_view kTotpAction = "CONFIGURE_TOTP";
inline constexpr std::string_view kKeyFetchAfterLogin = "zorvad: profile key fetch after login failed: ";
// A job of an account that is no longer the signed-in one asks for a token.
inline constexpr std::string_view kAccountChanged = "the account changed: this transfer belonged to the previous one";
inline constexpr std::string_view kJobsCleanupLate =
    "zorvad: the clean-up of the previous account's transfers did not end in time; stopped\n";
inline constexpr std::string_view kKeyFetchTimedOut =
    "zorvad: profile key fetch timed out — profile stays locked until the supervisor retries\n";
inline constexpr std::string_view kKeyFetchFailed = "zorvad: profile key fetch failed (";
inline constexpr std::string_view kKeyFetchFailedEnd = ") — profile stays locked until the supervisor retries\n";
// The catalogue key of a profile-key fetch the server answered that it holds
// no key for the account, beside the tag client's "not found".
inline constexpr std::string_view kKeyNotFoundKey = "account.key_not_found";
// A sign-in refused because no identity provider is set (the variable is
// named in the text itself).
inline constexpr std::string_view kSignInNotSetUpKey = "settings.signin_not_configured";

// ---------------------------------------------------------------- system jobs

inline constexpr std::string_view kSpeedTestRunning = "a speedtest is already running";
inline constexpr std::string_view kBenchRunning = "a benchmark is already running";
// The label of the one known speed-test server: the daemon's signalling server.
inline constexpr std::string_view kDefaultSpeedTestServer = "this daemon's signalling server";
inline constexpr std::string_view kFirewallNoRule =
    "firewall: on, and no allow-rule for zorvad (the page offers to add one)\n";
inline constexpr std::string_view kFirewallAdded = "Firewall exception added.";
inline constexpr std::string_view kFirewallRemoved = "Firewall exception removed.";
inline constexpr std::string_view kFirewallAddFailed = "Could not add firewall exception: ";
inline constexpr std::string_view kFirewallRemoveFailed = "Could not remove firewall exception: ";

}  // namespace zorva::webd::texts
