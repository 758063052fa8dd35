// Fixed texts and built-in defaults of the command line of `zorva`.
#pragma once

namespace zorva::cli::texts {

inline constexpr const char* kProgram = "zorva";
inline constexpr const char* kVersion = "0.28.1";
inline constexpr const char* kAbout = "Fast, secure peer-to-peer file transfer";

// There is no public service: the defaults name the embedded server that
// `zorvad --embed-signal` runs on this machine.
inline constexpr const char* kDefaultSignal = "ws://127.0.0.1:8080/ws";
inline constexpr const char* kDefaultServer = "http://127.0.0.1:8080";
// No IP-echo or download host is configured by default; the diagnostics ask
// for --host when it is empty.
inline constexpr const char* kDefaultEgressHost = "";
inline constexpr const char* kDefaultSpeedHost = "";
inline constexpr const char* kDefaultSpeedPath = "/100MB.bin";

// Printed by the program's entry for a command whose handler is not part of
// this build: "zorva: error: <command> is not available in this build".
inline constexpr const char* kNotAvailable = "is not available in this build";

}  // namespace zorva::cli::texts

namespace zorva::cli::texts {

// Answers of the commands whose services are not part of this build.
inline constexpr const char* kTransferNotAvailable = "file transfer is not available in this build";

}  // namespace zorva::cli::texts

namespace zorva::cli::texts {

// The line printed after the route choice's refusal of a peer whose
// certificate is not the one confirmed first: the peer was started again
// (with a new identity), and this run never takes another peer.
inline constexpr const char* kRestartedPeerHint =
    "zorva: the other side was started again, so it has a new identity; for safety this run takes no other "
    "peer \xe2\x80\x94 start this side again with the same code, and the receiver resumes from its journal";

// The line of a host that closed its link itself because a file it offers
// changed while it was sent (placeholder: the attempt): nothing was lost,
// and the receiver dials again for the rest.
inline constexpr const char* kClosedForSourceChangeLine =
    "[send] this side closed the link (attempt {}): a file changed here while it was sent, and the receiver dials "
    "again for the rest\n";

}  // namespace zorva::cli::texts

namespace zorva::cli::texts {

// `zorva s3 …`: the storage integration commands.
inline constexpr const char* kNoIntegrationPrefix = "no integration named '";
inline constexpr const char* kNoIntegrationSuffix = "' (see `zorva s3 ls`)";
inline constexpr const char* kSecretUnreadable = "could not read the saved secret: ";
// An upload destination that names "." or "..": object keys have no
// relative parts, and the store would keep them escaped ("%2E%2E").
inline constexpr const char* kRelativeDestPrefix = "bad destination '";
inline constexpr const char* kRelativeDestSuffix = "': \".\" and \"..\" are not folder names in an object key";
inline constexpr const char* kUnknownProviderSuffix = "' (see `zorva s3 providers`)";
inline constexpr const char* kNotInBuildSuffix = "' is not available in this build — it needs credentials that were not compiled in";
inline constexpr const char* kBucketRequired = "--bucket is required for this provider";
inline constexpr const char* kSecretPrompt = "Secret access key: ";
inline constexpr const char* kNoIntegrations = "(no integrations — add one with `zorva s3 add`)";
// The endpoint column of a local folder's row: it has no region (its folder
// is the bucket column).
inline constexpr const char* kLocalFolderEndpoint = "(local folder)";
inline constexpr const char* kMissingBucketHint =
    "\nHint: the bucket doesn't exist yet — create it with `zorva s3 create-bucket ";
inline constexpr const char* kPlanned = "  (planned)";
inline constexpr const char* kEmptyListing = "(empty)";

}  // namespace zorva::cli::texts

namespace zorva::cli::texts {

// `zorva cloud status` and `speedtest` while the profile is locked: the
// account's HTTP mode setting and its stored speedtest cannot be read, and
// a new measurement cannot be kept or an old one forgotten.
inline constexpr const char* kModeHiddenByLock =
    " (the default: the account's setting cannot be read while the profile is locked)";
inline constexpr const char* kSpeedtestHiddenByLock =
    "Speedtest: not known (a stored one cannot be read while the profile is locked)\n";
inline constexpr const char* kSpeedtestNotStored =
    "Not stored: the profile is locked, so the next uploads cannot pick their lane from this measurement.\n";
inline constexpr const char* kSpeedtestNotForgotten = "cannot forget the stored speedtest: ";

}  // namespace zorva::cli::texts

namespace zorva::cli::texts {

// `zorva profile-reset` without --confirm: why the profile's files cannot be
// opened (in the words of the desktop's and zorvad's start-over dialog), what
// a start-over deletes, and how to go on. kResetWhyKeyDoesNotOpen takes the
// server ("host:port").
inline constexpr const char* kResetHead = "This deletes THIS ACCOUNT'S local state on this machine.\n";
inline constexpr const char* kResetWhyKeyGone =
    "The server answered that it has no key for this profile, so its files on this machine can be neither "
    "decrypted nor recovered.";
inline constexpr const char* kResetWhyKeyDoesNotOpen =
    "The key that {} holds for this account does not open this profile, so its files on this machine cannot be "
    "decrypted; they open again only if the server gets back the key it held before (from a backup of its "
    "database, say).";
inline constexpr const char* kResetWhyLocked =
    "No key for this profile could be fetched this time, so its files on this machine cannot be decrypted now; "
    "they open again once the key service hands out the key they were sealed with.";
inline constexpr const char* kResetDeletes =
    " Starting over deletes them for this account: the settings, the Storages list and their saved secrets, the "
    "zorvatag identity key and pins, the chat preferences, the records of unfinished cloud and storage uploads, "
    "and the diagnostics records. Nothing stored on the server is affected.\n\nRe-run with --confirm to "
    "proceed.\n";

}  // namespace zorva::cli::texts

namespace zorva::cli::texts {

// A tag command that meets the other side through the signalling server
// (`tag send`, `tag listen`, `tag offers accept`) refuses a server address
// no dial can reach as written before it makes any request: "the signalling
// server address <url> cannot be used: <why>".
inline constexpr const char* kBadSignalAddress = "the signalling server address {} cannot be used: {}";

}  // namespace zorva::cli::texts
