// Fixed texts of the storage client: the messages of profiles, secrets,
// connections, the own S3 requests and bucket creation. The programs and the
// user interfaces show them as they are; change none without its readers.
#pragma once

#include <string_view>

namespace zorva::s3::texts {

// ---------------------------------------------------------------- profiles and secrets

inline constexpr std::string_view kProfilesFile = "s3_profiles.json";
inline constexpr std::string_view kSecretPrefix = "s3:";
// "parse <path>: <parser error>", "serialize profiles: <error>"
inline constexpr std::string_view kParse = "parse ";
inline constexpr std::string_view kSerialize = "serialize profiles: ";
// The secrets of removed integrations still to be deleted (a retry list).
inline constexpr std::string_view kSecretRemovalsFile = "s3_secret_removals.json";
// "the stored secret of the removed integration '<name>' could not be deleted
// (<error>); deleting it is tried again at the next removal or start"
inline constexpr std::string_view kSecretLeftHead = "the stored secret of the removed integration '";
inline constexpr std::string_view kSecretLeftMiddle = "' could not be deleted (";
inline constexpr std::string_view kSecretLeftTail = "); deleting it is tried again at the next removal or start";
// The credential store's own text for a missing item (after "OS keychain: ").
inline constexpr std::string_view kNoKeychainEntry = "No matching entry found in secure storage";

// ---------------------------------------------------------------- providers and connections

// "unknown provider '<id>'"
inline constexpr std::string_view kUnknownProvider = "unknown provider '";
// "the <kind> backend is not implemented yet — pick ..."
inline constexpr std::string_view kNotImplementedPrefix = "the ";
inline constexpr std::string_view kNotImplementedSuffix =
    " backend is not implemented yet — pick an S3-compatible, Azure, GCS, Google Drive, or local/mounted provider";
inline constexpr std::string_view kSetFolderPath = "set a folder path";
// "'<key>' already exists — choose another name or delete it first"
inline constexpr std::string_view kNameTakenSuffix = "' already exists — choose another name or delete it first";
// "create folder <folder>: <error>"
inline constexpr std::string_view kCreateFolder = "create folder ";
inline constexpr std::string_view kNoDriveSignIn = "this integration has no Google sign-in yet — edit it and sign in";
inline constexpr std::string_view kDriveNotConfigured =
    "Google Drive is not configured in this build: set ZORVA_GDRIVE_CLIENT_ID and ZORVA_GDRIVE_CLIENT_SECRET to the "
    "client id and secret of a Google OAuth client of the \"Desktop app\" type, and restart.";
// "bad bucket URL: <text>" (a Cloud Storage endpoint that is not gs://<bucket>)
inline constexpr std::string_view kBadBucketUrl = "bad bucket URL: ";
// "enter the region: the endpoint <endpoint> needs it"
inline constexpr std::string_view kEndpointNeedsRegion1 = "enter the region: the endpoint ";
inline constexpr std::string_view kEndpointNeedsRegion2 = " needs it";
// "the region '<region>' is not a region name: ..."
inline constexpr std::string_view kBadRegion1 = "the region '";
inline constexpr std::string_view kBadRegion2 =
    "' is not a region name: use letters, digits and \"-\", with a letter or digit first and last (for example "
    "eu-central-1)";
// "the endpoint <endpoint> is incomplete (...)"
inline constexpr std::string_view kEndpointIncomplete1 = "the endpoint ";
inline constexpr std::string_view kEndpointIncomplete2 =
    " is incomplete (its host has an empty part): enter the region or the whole endpoint URL";
// "<provider name> needs an endpoint URL"
inline constexpr std::string_view kNeedsEndpoint = " needs an endpoint URL";
// "the folder path <path> is relative: ..."
inline constexpr std::string_view kRelativeFolder1 = "the folder path ";
inline constexpr std::string_view kRelativeFolder2 =
    " is relative: give the whole path (for example /mnt/nas/share)";

// ---------------------------------------------------------------- own S3 requests

// "bad endpoint URL: <parser error>"
inline constexpr std::string_view kBadEndpointUrl = "bad endpoint URL: ";
inline constexpr std::string_view kHttpNotAllowed =
    "endpoint uses http:// but allow_http is not enabled for this profile";
inline constexpr std::string_view kNoHost = "endpoint has no host";
// "request <key>: <transport error>"
inline constexpr std::string_view kRequest = "request ";

// ---------------------------------------------------------------- bucket creation

inline constexpr std::string_view kBucketEmpty = "bucket name is empty";
// "create folder: <error>"
inline constexpr std::string_view kCreateFolderPlain = "create folder: ";
// "creating a <kind> container/bucket isn't supported here — ..."
inline constexpr std::string_view kCreateUnsupportedPrefix = "creating a ";
inline constexpr std::string_view kCreateUnsupportedSuffix =
    " container/bucket isn't supported here — create it in the provider's console, then connect";
// "create bucket failed: <status> <reason> <reply text>"
inline constexpr std::string_view kCreateBucketFailed = "create bucket failed: ";
// "create-bucket request failed: <error>"
inline constexpr std::string_view kCreateBucketRequest = "create-bucket request failed: ";

// ---------------------------------------------------------------- transfers

// "open <path>: <error>", "read <path>: <error>", "create <path>: <error>",
// "write <path>: <error>", "flush <path>: <error>", "rename <path>: <error>"
inline constexpr std::string_view kOpen = "open ";
inline constexpr std::string_view kRead = "read ";
inline constexpr std::string_view kCreate = "create ";
inline constexpr std::string_view kWrite = "write ";
inline constexpr std::string_view kFlush = "flush ";
inline constexpr std::string_view kRename = "rename ";
// "build client bound to <address>: <error>"
inline constexpr std::string_view kBuildClient = "build client bound to ";
inline constexpr std::string_view kNotAnAddress = "not an IP address";
// "<what> body: <error>", "<what> failed: <status> <body>"
inline constexpr std::string_view kNoUploadId = "no UploadId in initiate response";
// "read part <n>: <error>", "upload part <n>: <status> <body>"
inline constexpr std::string_view kReadPart = "read part ";
inline constexpr std::string_view kUploadPart = "upload part ";
// "complete multipart error: <body>"
inline constexpr std::string_view kCompleteError = "complete multipart error: ";
// "head <key>: <status>"
inline constexpr std::string_view kHead = "head ";
// "get range <first>-<last>: ..."
inline constexpr std::string_view kGetRange = "get range ";
inline constexpr std::string_view kRangeIgnored =
    " (the server sent the whole object instead of the range; nothing was written)";
// "... Content-Range 'bytes */10'" or "none"
inline constexpr std::string_view kBadContentRange = "unreadable Content-Range ";
// "... the server answered for bytes <first>-<last>"
inline constexpr std::string_view kOtherRange = "the server answered for bytes ";
// "... the object changed size from <s> to <t> bytes"
inline constexpr std::string_view kSizeChanged = "the object changed size from ";
// "... the server sent <n> bytes for a range of <m>"
inline constexpr std::string_view kWrongLength = "the server sent ";
inline constexpr std::string_view kWrongLengthMid = " bytes for a range of ";
// "read range body: <error>", "write range at <offset>: <error>"
inline constexpr std::string_view kReadRangeBody = "read range body: ";
inline constexpr std::string_view kWriteRange = "write range at ";
// "<path>: received <n> of <m> bytes"
inline constexpr std::string_view kReceived = ": received ";
// "<folder> has no files to upload"
inline constexpr std::string_view kNoFiles = " has no files to upload";
inline constexpr std::string_view kPresignNeedsKey = "presign needs an access key";

// ---------------------------------------------------------------- Google Drive

inline constexpr std::string_view kRevokedHint = "\nIf the grant was revoked, edit the integration and sign in again.";
inline constexpr std::string_view kTokenRefreshLabel = "Google token refresh";
inline constexpr std::string_view kTokenExchangeLabel = "Google token exchange";
inline constexpr std::string_view kNoDriveFile = "no such file in Drive: ";
inline constexpr std::string_view kNoDestinationFolder = "could not create the destination folder";
inline constexpr std::string_view kNoFolderMade = "could not create the folder";
inline constexpr std::string_view kDriveRoot = "refusing to delete the Drive root";
// A folder removal of an empty path on any other store.
inline constexpr std::string_view kStorageRoot = "refusing to delete the storage root";
// "bad name '<name>': "." and ".." are not names in an object key" (a new
// folder or a rename target; the store would keep such a key escaped, where
// no listing shows it)
inline constexpr std::string_view kDotNamePrefix = "bad name '";
inline constexpr std::string_view kDotNameSuffix = "': \".\" and \"..\" are not names in an object key";
inline constexpr std::string_view kNoSessionUri = "initiate resumable upload: no session URI";
inline constexpr std::string_view kUploadStalled = "upload stalled (no bytes moved for 2 minutes)";
inline constexpr std::string_view kSessionExpired = "the upload session expired — retry the upload";
inline constexpr std::string_view kFileShrank = "file shrank while uploading";
inline constexpr std::string_view kBadRangeHeader = "unparseable Range header on the status probe: ";
inline constexpr std::string_view kGoogleNative =
    "this is a Google-native document (Docs/Sheets/…) with no binary content — download it from Google Drive itself";
inline constexpr std::string_view kWaitingForHead = "download stalled waiting for Drive's response";
inline constexpr std::string_view kDownloadStalled = "download stalled (no bytes for 2 minutes)";
inline constexpr std::string_view kRangeIgnoredByDrive = "Drive ignored the byte range — retry with Parallel = 1";
inline constexpr std::string_view kProbeTimedOut = "probe upload timed out";
inline constexpr std::string_view kAutotuneTimedOut = "autotune probe timed out";
// Sign-in
inline constexpr std::string_view kSignInTimeout = "timed out waiting for the browser sign-in";
inline constexpr std::string_view kGoogleAuthError = "Google authorization error: ";
inline constexpr std::string_view kNoRefreshToken =
    "Google returned no refresh token — expected with access_type=offline&prompt=consent";
inline constexpr std::string_view kPageConnected = "Google Drive is connected — you can close this tab and return to zorva.";
inline constexpr std::string_view kPageRetry = "Authorization failed — return to zorva and try again.";
inline constexpr std::string_view kPageFailed = "Authorization failed.";

}  // namespace zorva::s3::texts
