// The fixed texts of the cloud storage engine: reply texts clients see (and
// some classify), start-up lines and log event names. Texts of the sign-in
// gate shared with other routes are in texts.hpp.
#pragma once

namespace zorva::server::cloud::texts {

// Start-up lines.
inline constexpr const char* kCreateDirPrefix = "zorva-signal: cloud: create ";
// Opens with a space and closes the line, so the cause goes directly before it: "zorva-signal:
// cloud: create <what failed> (cloud disabled)".
inline constexpr const char* kDisabledSuffix = " (cloud disabled)";
inline constexpr const char* kLocalBackendPrefix = "zorva-signal: cloud: local backend: ";
// A complete line, unlike its neighbours: nothing is appended, and it already carries the wording
// of kDisabledSuffix. A change to that wording has to be made in both.
inline constexpr const char* kS3KeysMissing =
    "zorva-signal: cloud: ZORVA_CLOUD_S3_ENDPOINT is set but ZORVA_CLOUD_S3_KEY/SECRET are not (cloud disabled)";
inline constexpr const char* kS3BackendPrefix = "zorva-signal: cloud: s3 backend: ";
inline constexpr const char* kNeedsPg =
    "zorva-signal: cloud: backend configured but ZORVA_PG is not \u2014 accounting is required, cloud storage "
    "DISABLED";
// Followed by the parse problem and then kIgnoredSuffix, which tells the operator that the value
// had no effect.
inline constexpr const char* kBadLimitsPrefix = "zorva-signal: cloud: bad ZORVA_CLOUD_LIMITS: ";
inline constexpr const char* kIgnoredSuffix = " (ignored)";
inline constexpr const char* kEnabledPrefix = "zorva-signal: cloud storage ENABLED (share links at ";
// Begins with the slash, so a base address B gives "(share links at B/s/…)". A base that kept its
// own trailing slash would print "//s/".
inline constexpr const char* kEnabledSuffix = "/s/\u2026)";
inline constexpr const char* kPublicUrlDefaultPrefix =
    "zorva-signal: cloud: ZORVA_CLOUD_PUBLIC_URL is unset \u2014 share links use the listen address ";

// The layout settled at start (moved folders of the former naming).
inline constexpr const char* kLayoutPrefix = "layout: ";
// The same text as kLayoutMoved1 and kLayoutHeld1. The three are separate constants, so rewording
// one leaves the other two as they are.
inline constexpr const char* kLayoutFailedPrefix = "zorva-signal: cloud: ";
inline constexpr const char* kLayoutUnreadable = "unreadable layout record";
// The numbered pieces go in order with a value between each. With 3 folders, 120 objects and a
// record R: "zorva-signal: cloud: 3 account folder(s) moved to the present naming (120 objects;
// the record is R in the store)".
inline constexpr const char* kLayoutMoved1 = "zorva-signal: cloud: ";
inline constexpr const char* kLayoutMoved2 = " account folder(s) moved to the present naming (";
inline constexpr const char* kLayoutMoved3 = " objects; the record is ";
inline constexpr const char* kLayoutMoved4 = " in the store)";
inline constexpr const char* kLayoutHeld1 = "zorva-signal: cloud: ";
// Opens a parenthesis that neither kLayoutHeld3 nor kLayoutHeld4 closes. The text placed after the
// record's name has to close it, as kLayoutMoved4 does in the line above.
inline constexpr const char* kLayoutHeld2 =
    " folder(s) that two accounts may both have stored files in held apart from both until the operator hands "
    "the files back (";
inline constexpr const char* kLayoutHeld3 = " objects under ";
inline constexpr const char* kLayoutHeld4 = "; the record is ";

// Replies (Part texts of the storage routes).
inline constexpr const char* kQuotaExceeded = "storage quota exceeded";
// Takes the name of the limit between prefix and suffix. The spaces at the joint belong to the
// constants, so the name is inserted bare.
inline constexpr const char* kMonthlyPrefix = "monthly ";
inline constexpr const char* kMonthlySuffix = " limit exceeded";
inline constexpr const char* kBackendError = "storage backend error";
// The three escapes are the UTF-8 bytes of an em dash. A hex escape runs on for as long as hex
// digits follow, so the space after \x94 also ends it; a letter such as "a" placed there would be
// read as part of the escape.
inline constexpr const char* kDatabaseUnavailable =
    "the storage database is unavailable for the moment \xe2\x80\x94 try again in a few seconds";
inline constexpr const char* kRecipientFull = "the recipient cannot accept more files right now";
inline constexpr const char* kFreePlan =
    "zorvaCloud storage is not included in the Free plan \u2014 upgrade to store files in the cloud";
// The 500 MB is written into the text and not computed from a limit, so it has to be kept in step
// with the plan's limit by hand.
inline constexpr const char* kSendFileTooLarge = "this file is larger than your plan allows per file (500 MB)";
// This reply and the next two differ in what is full: one account, one portal or the whole server.
// All three end in "; retry shortly", which marks them as temporary.
inline constexpr const char* kBusyAccount = "too many parts in flight for this account; retry shortly";
inline constexpr const char* kBusyPortal = "too many parts in flight for this portal; retry shortly";
inline constexpr const char* kBusyServer = "server is busy staging parts; retry shortly";
inline constexpr const char* kSizeOutOfRange = "declared size is out of range";

// Paths.
inline constexpr const char* kEmptyPath = "empty path";
inline constexpr const char* kPathTooLong = "path too long";
// Starts with the closing quote, so the opening quote and the name have to come before it.
// kSendReserved spells out the same sentence for '.send'.
inline constexpr const char* kReservedSuffix = "' is a reserved name";
inline constexpr const char* kInvalidComponent = "invalid path component";
inline constexpr const char* kComponentTooLongPrefix = "path component too long: ";
// The limit counts bytes, not characters. A name of 130 two-byte characters is 260 bytes and reads
// "path component too long: 260 bytes (max 255 per folder or file name)".
inline constexpr const char* kComponentTooLongSuffix = " bytes (max 255 per folder or file name)";
inline constexpr const char* kInvalidCharacter = "invalid character in path";
// A file's path that ends in "/" (the file's name would be cut away).
inline constexpr const char* kFolderPathForFile = "a path that ends in \"/\" names a folder, not a file";
inline constexpr const char* kSameSourceAndDestination = "source and destination are the same";
inline constexpr const char* kMoveIntoItself = "cannot move a folder into itself";

// Upload registry and staging.
inline constexpr const char* kSizeZero = "size must be > 0";
inline constexpr const char* kTooManyUploads = "too many uploads in progress; finish or abort some first";
inline constexpr const char* kSizeTooLarge = "size is too large to upload";
inline constexpr const char* kNoSuchUpload = "no such upload";
inline constexpr const char* kNotYourUpload = "not your upload";
// Differs from kNoSuchUpload by the hint to init first. Clients may classify replies by their
// text, so the two are not interchangeable.
inline constexpr const char* kNoSuchUploadInit = "no such upload (init first)";
inline constexpr const char* kPartOutOfRange = "part index out of range";
inline constexpr const char* kPartStaged = "that part is already staged";
inline constexpr const char* kPartExceeds = "part exceeds the part size";
inline constexpr const char* kBodyReadPrefix = "body read: ";
// The count goes between prefix and suffix: 3 gives "upload dropped after 3 malformed parts; init
// again". The ending tells the client that the upload cannot be resumed.
inline constexpr const char* kDroppedPrefix = "upload dropped after ";
inline constexpr const char* kDroppedSuffix = " malformed parts; init again";
// With 10 bytes declared, a body of 11 is described by this text and a body of 9 by the next one.
inline constexpr const char* kBodyExceeds = "body exceeds the declared size";
inline constexpr const char* kBodyShort = "body shorter than the declared size";
inline constexpr const char* kAssembledExceed = "assembled parts exceed the declared size";
inline constexpr const char* kAssembledMismatch = "assembled size does not match the declared size";
inline constexpr const char* kNoSuchFile = "no such file";

// The file API.
inline constexpr const char* kSizeRequired = "Content-Length or X-Zorva-Size is required";
inline constexpr const char* kInvalidSendPath = "invalid send path";
inline constexpr const char* kInvalidSendId = "invalid send id";
inline constexpr const char* kSendReserved = "'.send' is a reserved name";
// One text for two cases, so a client cannot tell from it whether the folder is absent or merely
// has nothing in it.
inline constexpr const char* kNoSuchFolder = "no such folder (or it is empty)";
inline constexpr const char* kCopyTooLarge = "file too large to copy server-side";
inline constexpr const char* kDestinationExists = "destination exists";
// A name taken by the other kind (409): "a folder named '<name>' already
// exists", "a file named '<name>' already exists", "'<name>' is a file, not a
// folder".
inline constexpr const char* kFolderNamed = "a folder named '";
inline constexpr const char* kFileNamed = "a file named '";
// Closes the quote opened by kFolderNamed or kFileNamed: "a file named 'a.txt' already exists".
inline constexpr const char* kNameExists = "' already exists";
inline constexpr const char* kNameIsAFile = "' is a file, not a folder";
inline constexpr const char* kMoveFailed = "move failed";
inline constexpr const char* kCopyFailed = "copy failed";
// These words also end kSizeOutOfRange, so a search for them within a reply matches both texts.
// Telling the two apart takes a comparison of the whole text.
inline constexpr const char* kCopySizeOutOfRange = "size is out of range";
inline constexpr const char* kDownloadName = "download.bin";

// Log events, under the cloud module's target (shares and the file API
// included).
inline constexpr const char* kLogTarget = "zorva_signal_server::cloud";
inline constexpr const char* kEvCloudError = "cloud_error";
// The reason of the warning when egress starts to wait for the database.
inline constexpr const char* kEgressWaits =
    "egress: the database is away; the traffic of downloads that end now is counted once it is back";
// This name is also the beginning of the four upload events below it, so a log filter has to match
// it exactly to count plain uploads alone. The same holds for cloud_move and cloud_copy with the
// longer names that start with them.
inline constexpr const char* kEvUpload = "cloud_upload";
inline constexpr const char* kEvUploadMultipart = "cloud_upload_multipart";
inline constexpr const char* kEvUploadSwept = "cloud_upload_swept";
inline constexpr const char* kEvUploadDropped = "cloud_upload_dropped";
inline constexpr const char* kEvUploadUncertain = "cloud_upload_uncertain";
inline constexpr const char* kEvMove = "cloud_move";
inline constexpr const char* kEvMoveError = "cloud_move_error";
inline constexpr const char* kEvMoveOrphanUnknown = "cloud_move_orphan_unknown";
inline constexpr const char* kEvCopy = "cloud_copy";
inline constexpr const char* kEvCopyError = "cloud_copy_error";

}  // namespace zorva::server::cloud::texts
