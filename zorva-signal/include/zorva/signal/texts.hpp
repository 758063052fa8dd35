// Fixed texts of the signalling records and the peer protocol.
#pragma once

#include <string_view>

namespace zorva::signal::texts {

// The send functions return this text when the outgoing queue is missing or refuses the message,
// and the paced send also when its wait for backlog room ends without room.
inline constexpr std::string_view kConnectionClosed = "signal: connection closed";
inline constexpr std::string_view kFarewellUnconfirmed = "signal: the hub did not confirm the farewell";
// The three escaped bytes are an em dash in UTF-8, so the literal does not depend on the encoding
// of the source file. The text already starts with the dial prefix and is shown as it stands.
inline constexpr std::string_view kDial401 =
    "signal dial: 401 Unauthorized \xe2\x80\x94 your session expired or you are not signed in. "
    "Sign out and sign in again, then retry.";
inline constexpr std::string_view kDialPrefix = "signal dial: ";
// "the server answered <status> instead of a WebSocket upgrade", and the
// hint for an address whose path is not the hub's "/ws".
inline constexpr std::string_view kDialAnswered = "the server answered ";
// The leading space matters, because the status goes between the two pieces: with 404 they give
// "the server answered 404 instead of a WebSocket upgrade".
inline constexpr std::string_view kDialAnsweredTail = " instead of a WebSocket upgrade";
// The space after the last escape also ends it. A hex escape takes in every hex digit that
// follows, so a digit or a letter from a to f in that place would change the byte.
inline constexpr std::string_view kDialPathHint = " \xe2\x80\x94 the address may be missing its /ws path";
// A code, not a message: the dispatcher compares it exactly, case included, with the code of a hub
// error and adds the upgrade advice on a match.
inline constexpr std::string_view kUpgradeRequired = "upgradeRequired";

// Signalling client: dial failures, the untrusted-host warning and the tag feed.
inline constexpr std::string_view kDialBadUrl = "signal dial: bad url: ";
// Complete as it stands, unlike the neighbours that end in a space and need a detail appended.
inline constexpr std::string_view kDialNoHost = "signal dial: bad url: no host";
inline constexpr std::string_view kDialResolve = "signal dial: resolve ";
inline constexpr std::string_view kDialNoAddress = "signal dial: no address for ";
// Begins with a colon because it is appended to text naming what was being connected to.
inline constexpr std::string_view kDialConnectTimedOut = ": connect timed out";
inline constexpr std::string_view kDialDeadline = "signal dial: timed out";
inline constexpr std::string_view kDialBadScheme = "signal dial: URL scheme is not ws or wss: ";
// Head and tail enclose the refused URL in parentheses; resolve_bearer_header joins the three and
// adds the newline.
inline constexpr std::string_view kUntrustedBearerHead =
    "[signal] refusing to attach bearer token to untrusted or cleartext signal URL (";
inline constexpr std::string_view kUntrustedBearerTail =
    "): dialing without Authorization. Set ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted wss:// server.";
inline constexpr std::string_view kNoTagLimits =
    "no tag capability: the signaling server sent no connect-time limits (an older or anonymous server)";
inline constexpr std::string_view kNoTagCap =
    "no tag capability: the signaling server does not advertise \"tag\"";

// Peer-protocol refusals (ProtoError code / message).
inline constexpr std::string_view kCodeBadFrame = "bad_frame";
inline constexpr std::string_view kCodeBadCatalog = "bad_catalog";
inline constexpr std::string_view kCodeVersionMismatch = "version_mismatch";
inline constexpr std::string_view kCodeBadManifest = "bad_manifest";
inline constexpr std::string_view kCodeIoError = "io_error";
inline constexpr std::string_view kCodeHashMismatch = "hash_mismatch";
inline constexpr std::string_view kCodePaused = "paused";

inline constexpr std::string_view kMsgExpectedCatalog = "expected catalog";
inline constexpr std::string_view kMsgCatalogRejected = "catalog rejected";
inline constexpr std::string_view kMsgUnrequestedHello = "unrequested hello";
inline constexpr std::string_view kMsgVersionMismatch = "version mismatch";
inline constexpr std::string_view kMsgHelloMismatch = "hello does not match catalog";
inline constexpr std::string_view kMsgPlanLimit = "file exceeds this account's plan limit";
inline constexpr std::string_view kMsgInvalidCvMode = "invalid cv mode for manifest";
inline constexpr std::string_view kMsgInvalidFecMode = "invalid fec mode";
inline constexpr std::string_view kMsgCannotOpenDestination = "cannot open destination";
inline constexpr std::string_view kMsgCannotOpenJournal = "cannot open resume journal";
inline constexpr std::string_view kMsgIncompleteTransfer = "incomplete transfer";
inline constexpr std::string_view kMsgRootHashMismatchProto = "whole-file root hash mismatch";
inline constexpr std::string_view kMsgPausedByClient = "paused by client";
// A substring search for this text also finds the "whole-file" variant above, but not the
// receiver's report below, which writes "root-hash" with a hyphen.
inline constexpr std::string_view kMsgRootHashMismatchDone = "root hash mismatch";
inline constexpr std::string_view kMsgReceiverRootMismatch = "receiver reported root-hash mismatch";
inline constexpr std::string_view kMsgInvalidResumeBitmap = "receiver sent an invalid resume bitmap";

}  // namespace zorva::signal::texts
