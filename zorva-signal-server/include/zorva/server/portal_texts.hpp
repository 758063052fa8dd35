// The fixed texts of upload portals: what senders and owners read in replies
// (the portal page classifies some of them), the package manifest's fixed
// values and the log events. Texts shared with the storage engine (backend
// errors, "the recipient cannot accept more files right now", the path rules)
// are in cloud_texts.hpp, the password texts in share_texts.hpp.
#pragma once

namespace zorva::server::portal::texts {

inline constexpr const char* kLogTarget = "zorva_signal_server::portal";

// Portals and their states.
inline constexpr const char* kNoSuchPortal = "no such portal";
inline constexpr const char* kPortalRemoved = "this portal was removed";
inline constexpr const char* kPortalExpired = "this portal has expired";
inline constexpr const char* kPortalClosed = "this portal is closed";
inline constexpr const char* kReasonRemoved = "removed";
inline constexpr const char* kReasonExpired = "expired";
inline constexpr const char* kReasonClosed = "closed";

// Packages and grants.
inline constexpr const char* kNoSuchPackage = "no such package";
inline constexpr const char* kGrantExpired = "this upload link has expired";
inline constexpr const char* kPackageClosed = "this package is closed";

// Declarations.
inline constexpr const char* kInvalidEmail = "invalid e-mail address";
inline constexpr const char* kEmailRequired = "e-mail is required";
inline constexpr const char* kFileCountPrefix = "a package holds 1 to ";
inline constexpr const char* kFileCountSuffix = " files";
inline constexpr const char* kFileSizeZero = "file sizes must be > 0";
inline constexpr const char* kFileSizeRange = "file size is out of range";
inline constexpr const char* kDuplicatePathPrefix = "duplicate file path: ";
inline constexpr const char* kPackageSizeRange = "package size is out of range";
inline constexpr const char* kDotNamesReserved = "names starting with '.' are reserved";
inline constexpr const char* kPackageTooLarge = "package too large";

// Files of a package.
inline constexpr const char* kNotDeclared = "file is not declared in this package";
inline constexpr const char* kAlreadyUploaded = "file already uploaded";
inline constexpr const char* kSizeDiffers = "size differs from the declared size";
inline constexpr const char* kNoFilesUploaded = "no files were uploaded";
inline constexpr const char* kUploadsInProgress = "uploads are still in progress";
inline constexpr const char* kTooManyFiles = "too many files";

// Package states as stored.
inline constexpr const char* kStatusUploading = "uploading";
inline constexpr const char* kStatusComplete = "complete";
inline constexpr const char* kStatusAbandoned = "abandoned";
inline constexpr const char* kCancelledBySender = "cancelled by the sender";
inline constexpr const char* kManifestNotWrittenPrefix = "manifest not written (";

// The manifest.
inline constexpr const char* kManifestName = "zorva-package.json";
inline constexpr const char* kManifestFormat = "zorva-package/1";

// Folder names of packages.
inline constexpr const char* kUndated = "undated";
inline constexpr const char* kAnonymous = "anonymous";
inline constexpr const char* kPackageFallback = "package";
inline constexpr const char* kRequestFallback = "Request";
inline constexpr const char* kRequestsFolder = "Requests/";

// The owner's portal creation.
inline constexpr const char* kNameRequired = "name is required";
inline constexpr const char* kInvalidRecipientPrefix = "invalid recipient e-mail: ";
inline constexpr const char* kRecipientsTooLongPrefix = "recipients too long (max ";
// Appended to the name of a duplicated portal.
inline constexpr const char* kCopySuffix = " (copy)";

// Given by the janitor to a package whose grant ran out while uploading.
inline constexpr const char* kNoActivity = "no activity for 24 hours";

// Log events and messages.
inline constexpr const char* kEvPortalCreate = "cloud_portal_create";
inline constexpr const char* kEvPortalDuplicate = "cloud_portal_duplicate";
inline constexpr const char* kEvPortalRevoke = "cloud_portal_revoke";
inline constexpr const char* kEvPortalUpdate = "cloud_portal_update";
inline constexpr const char* kEvPortalSweep = "cloud_portal_sweep";
inline constexpr const char* kEvPortalSweepSkipped = "cloud_portal_sweep_skipped";
inline constexpr const char* kEvPackageSweepError = "cloud_package_sweep_error";
inline constexpr const char* kEvPackageCreate = "cloud_package_create";
inline constexpr const char* kEvPackageComplete = "cloud_package_complete";
inline constexpr const char* kEvPackageAbort = "cloud_package_abort";
inline constexpr const char* kEvFileUnbooked = "cloud_package_file_unbooked";
inline constexpr const char* kUnbookedMessage = "stored path no longer under the package folder (destination moved?)";

}  // namespace zorva::server::portal::texts
