// Fixed texts of the transfer session (route choice, ladder, SAS gate,
// environment, utilities). They are contract: callers and tests match them.
#pragma once

#include <string_view>

#ifndef ZORVA_DOWNLOAD_PAGE
#define ZORVA_DOWNLOAD_PAGE "https://zorva.example/download"
#endif

namespace zorva::agent::texts {

// Where users get a current build; named in the version-mismatch text.
inline constexpr std::string_view kDownloadPage = ZORVA_DOWNLOAD_PAGE;

inline constexpr std::string_view kConnectPrefix = "connect: ";

// Route choice.
inline constexpr std::string_view kTurnOnlyOnHttps =
    "route policy 'TURN relay only' has no path on the HTTPS (TCP) transport — switch the transport "
    "setting to UDP, or pick another connection policy";
inline constexpr std::string_view kTurnOnlyInLan =
    "route policy 'TURN relay only' has no path in LAN mode, which connects straight to the peer \xe2\x80\x94 leave "
    "LAN mode off, or pick another connection policy";
inline constexpr std::string_view kAutoMulticonnectNotice =
    "[multiconnect] transport 'auto' can't choose a bonding mode; using QUIC\n";

// Refusals told to the peer (ProtoError code, message; the message is also
// the QUIC close reason). Each message holds the needle of its class, so a
// peer that reads it ends its run instead of reconnecting.
inline constexpr std::string_view kSasRejectedCode = "sas_rejected";
inline constexpr std::string_view kSasRejectedBySender =
    "the sender did not confirm the security code (SAS not confirmed)";
inline constexpr std::string_view kSasRejectedByReceiver =
    "the receiver did not confirm the security code (SAS not confirmed)";
inline constexpr std::string_view kFingerprintChangedCode = "fingerprint_changed";
inline constexpr std::string_view kSenderBoundToFirstReceiver =
    "peer fingerprint changed: this sender is bound to the receiver it first confirmed and, for safety, takes no "
    "other \xe2\x80\x94 start the sender again, and the receiver resumes from its journal";
inline constexpr std::string_view kReceiverBoundToFirstSender =
    "peer fingerprint changed: this receiver is bound to the sender it first confirmed and, for safety, takes no "
    "other \xe2\x80\x94 start the receiver again, and it resumes from its journal";

// What a receiver is told of a sender that cannot read what it offers (the
// sender's own text names its local paths).
inline constexpr std::string_view kSenderCannotRead =
    "the sender cannot read the files it offers (io error)";
// What a receiver is told of its selection frame that the sender could not
// read: the fault is on the receiver's side.
inline constexpr std::string_view kReceiverSelectUnreadable =
    "the sender could not read the receiver's selection (its Select frame is malformed)";

// The peer's farewell (it ended the transfer while this side was away).
inline constexpr std::string_view kPeerFinished = "the peer has already finished this transfer";
// The two sides framed the hub relay's messages differently: the hub took
// "relay-lanes" out of one side's description (or changed it otherwise).
inline constexpr std::string_view kRelayLanesDisagree =
    "relay: the two sides were handed different descriptions by the signalling server (it took \"relay-lanes\" out "
    "of one side's offer), so nothing gets through its relay \xe2\x80\x94 a faulty or tampering server";
// The room's wait ended with no peer in it (every such text begins so).
inline constexpr std::string_view kPeerWaitTimedOut = "timed out waiting for peer";
inline constexpr std::string_view kFarewellThenTimeout = "timed out waiting for peer after its farewell";
inline constexpr std::string_view kReceiverFinishedNotice =
    "the receiver has already received everything and ended the transfer (it said so through the signalling "
    "server)\n";
inline constexpr std::string_view kSenderFinishedNotice =
    "the sender has already sent everything and ended the transfer (it said so through the signalling server)\n";
inline constexpr std::string_view kReceiverFinishedHint =
    "[signal] the receiver of this code ended a transfer earlier and said so through the signalling server; this "
    "run cannot tell whether it was this one \xe2\x80\x94 waiting for a receiver\n";
inline constexpr std::string_view kSenderFinishedHint =
    "[signal] the sender of this code ended a transfer earlier and said so through the signalling server; this run "
    "cannot tell whether it was this one \xe2\x80\x94 waiting for a sender\n";
// The hub's word of an earlier run's peer that gave the transfer up in the
// room (its forced TURN relay had no path); this run waits on for its own.
inline constexpr std::string_view kReceiverGaveUpHint =
    "[signal] the receiver of this code gave an earlier transfer up (its forced TURN relay found no usable TURN "
    "server or no path) \xe2\x80\x94 waiting for a receiver\n";
inline constexpr std::string_view kSenderGaveUpHint =
    "[signal] the sender of this code gave an earlier transfer up (its forced TURN relay found no usable TURN server "
    "or no path) \xe2\x80\x94 waiting for a sender\n";
inline constexpr std::string_view kReceiverFinishedTimeout =
    "timed out waiting for peer: the receiver had already ended a transfer with this code (said by the signalling "
    "server) \xe2\x80\x94 if it was this one, nothing is left to send";
inline constexpr std::string_view kSenderFinishedTimeout =
    "timed out waiting for peer: the sender had already ended a transfer with this code (said by the signalling "
    "server) \xe2\x80\x94 if it was this one, check the destination folder: what arrived is there";

// A sender whose link went after every byte had gone out (placeholder: the
// seconds of its bound), before and at the end of its wait.
inline constexpr std::string_view kAllSentWaiting =
    "[send] every byte had been sent when the connection was lost; waiting up to {} s for the receiver to come "
    "back or to say that it has everything\n";
inline constexpr std::string_view kAllSentEnd =
    "the connection was lost after every byte had been sent, and the receiver did not come back within {} s "
    "\xe2\x80\x94 it may already hold everything: check at the receiver";
// The end of a run whose peer never came within the first-link bound
// (placeholders: the peer's role, the seconds of the bound), and the end of
// one whose peer was in the room but no link came up with it within the
// bound (placeholders: the last attempt's failure, the peer's role, the
// seconds).
inline constexpr std::string_view kNoPeerCame = "no {} came within {} s";
inline constexpr std::string_view kNoLinkCame = "{} \xe2\x80\x94 no link with the {} came up within {} s";
// The end of a run whose peer went away: its link was lost and it did not
// come back to the room within the room wait (placeholders: the peer's role,
// the seconds of the wait).
inline constexpr std::string_view kPeerWentAway =
    "the {} went away (peer gone): the connection to it ended and it did not come back within {} s (its program "
    "was stopped, or its network is down) \xe2\x80\x94 start both sides again with the same code to go on; the "
    "receiver resumes from what it has";
// A side leaving its farewell while the hub is out of reach (placeholders:
// the peer's role, then the reason and the bound in seconds).
inline constexpr std::string_view kFarewellRetrying =
    "[signal] cannot reach the signalling server to tell the {} that the transfer is complete ({}); trying again "
    "for up to {} s\n";
inline constexpr std::string_view kFarewellLate =
    "[signal] the {} has now been told through the signalling server that the transfer is complete\n";
inline constexpr std::string_view kFarewellGaveUp =
    "[signal] the signalling server stayed out of reach: the {} was not told that the transfer is complete (it "
    "stops on its own)\n";

// A receiver still waiting for the sender's list of files once the usual
// reply time has passed since its own security-code step (placeholders:
// those seconds, then the whole bound).
inline constexpr std::string_view kCatalogLate =
    "[recv] waiting for the sender's list of files ({} s so far): the sender sends it once its user has confirmed "
    "the security code and its offer is hashed; waiting up to {} s in all\n";
// A sender whose peer has come while its offer is still being hashed
// (placeholders: files hashed, files, bytes hashed, bytes).
inline constexpr std::string_view kStillHashing =
    "\r[send] the receiver is connected; still hashing the offer: {} of {} file(s), {} of {} so far \xe2\x80\x94 "
    "the list of files goes to the receiver once every file is hashed\n";
// A hosted batch that a file changed at the sender ended: the host closed
// the link itself, and the receiver dials again for the rest (the text is
// of the transient kind, so that a host waits for that dial).
inline constexpr std::string_view kHostedSourceChanged =
    "connection closed: a file changed at the sender while it was sent; the receiver dials again for the rest";
// A receive that ended removed what an earlier run had left at the
// destination (a partial file, its journal) of a file the sender no longer
// offers (placeholder: its relative path).
inline constexpr std::string_view kLeftoverRemoved =
    "[receiver] {} is no longer offered by the sender: what an earlier run left of it is removed\n";
// The close reason of a host that stops offering its files (its user
// stopped it, or the program quits): a receiver that reads it ends its
// receive instead of dialling again.
inline constexpr std::string_view kSenderStopped = "the sender stopped sharing";
// The close reason of a receiver stopped before its transfer ended (its
// program was interrupted or told to end): a sender that reads it ends
// instead of waiting for the receiver to come back.
inline constexpr std::string_view kReceiverStopped = "the receiver stopped receiving";
// The reasons of the other ends a side closes its link with on purpose
// (see link_end.hpp): its part of the transfer failed; it is done.
inline constexpr std::string_view kTransferFailedReason = "transfer failed";
inline constexpr std::string_view kLinkDoneReason = "done";
// The reason of a receiver that takes a link's files through another
// transfer of the same bytes (LinkEnd::TakenOver), and how its sender's
// run ends on it.
inline constexpr std::string_view kTakenOverReason =
    "the receiver takes these files through another transfer of the same files";
inline constexpr std::string_view kTakenOverEnd =
    "the receiver takes these files through another transfer of the same files, which goes on from what arrived "
    "\xe2\x80\x94 this one ends here";
// What a receiver goes on with whose host closed the link because a file
// changed there while it was sent.
inline constexpr std::string_view kPeerSourceChanged =
    "the sender closed the link: a file changed at the sender while it was sent \xe2\x80\x94 dialling again for "
    "the rest";
// What a side goes on with whose peer closed the link because its own part
// of the transfer failed (placeholder: the peer's role).
inline constexpr std::string_view kPeerFailed = "the {} closed the link: its side of the transfer failed";
// How a command-line run ends whose peer closed the link with one of those.
inline constexpr std::string_view kSenderStoppedEnd =
    "incomplete transfer: the sender stopped sharing before every file arrived (its program was stopped) "
    "\xe2\x80\x94 what arrived is kept: start both sides again with the same code to go on, and the receiver "
    "resumes from what it has";
inline constexpr std::string_view kReceiverStoppedEnd =
    "incomplete transfer: the receiver stopped receiving before every file arrived (its program was stopped) "
    "\xe2\x80\x94 start both sides again with the same code to go on, and the receiver resumes from what it has";
// A sender whose receiver has the list of files but has not chosen yet
// (placeholders: the seconds so far, the whole bound).
inline constexpr std::string_view kSelectLate =
    "[send] the receiver has the list of files and may be checking copies it already holds (or its user is "
    "choosing): waiting for its selection ({} s so far, up to {} s in all)\n";
// The link ended while the receiver waited for that list.
inline constexpr std::string_view kCatalogLinkClosed =
    "connection lost: the link closed while waiting for the sender's list of files";
// The start of what a side tells its peer when it gives up waiting for a
// frame the peer must send (the catalog, a hello; the selection).
inline constexpr std::string_view kReceiverGaveUp = "the receiver gave up: ";
inline constexpr std::string_view kSenderGaveUp = "the sender gave up: ";

// Environment.
// A test-only setting found set (placeholder: its name).
inline constexpr std::string_view kTestSettingSet =
    "warning: {} is set: a test setting that breaks transfers on purpose \xe2\x80\x94 unset it for real "
    "transfers\n";
inline constexpr std::string_view kBindPrefix = "https: cannot bind a listener: ";
// A ZORVA_HTTPS_PORT that is no port (placeholder: why, from the shared
// port check).
inline constexpr std::string_view kHttpsPortRefused =
    "ZORVA_HTTPS_PORT: {} (unset it, or set 0, to listen on any free port)";

// Utilities.
inline constexpr std::string_view kBadPeerEpk = "https: peer offer/answer missing/invalid SAS ephemeral key";
inline constexpr std::string_view kMalformedToken = "https: peer sent a malformed token";
inline constexpr std::string_view kTokenNot32 = "https: peer token is not 32 bytes";
inline constexpr std::string_view kLinkClosed = "link closed";
// A receive's link whose peer stopped answering (its idle timeout, or the
// path under it): a time-out, not a close.
inline constexpr std::string_view kLinkTimedOut = "timed out: the peer stopped answering on the link";

}  // namespace zorva::agent::texts
