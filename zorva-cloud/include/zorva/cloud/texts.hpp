// Fixed texts of the cloud client. Callers show them as they are; some
// (the "404" fallback of the dispatcher, the 409 of a move) are compared.
#pragma once

#include <string_view>

namespace zorva::cloud::texts {

// ---------------------------------------------------------------- settings

inline constexpr std::string_view kCloudUrlVariable = "ZORVA_CLOUD_URL";
inline constexpr std::string_view kCloudHttpVariable = "ZORVA_CLOUD_HTTP";
inline constexpr std::string_view kCloudQuicVariable = "ZORVA_CLOUD_QUIC";
inline constexpr std::string_view kCloudQuicForceVariable = "ZORVA_CLOUD_QUIC_FORCE";
inline constexpr std::string_view kCloudQuicDebugVariable = "ZORVA_CLOUD_QUIC_DEBUG";
inline constexpr std::string_view kBusyRetryVariable = "ZORVA_CLOUD_BUSY_RETRY_SECS";
inline constexpr std::string_view kInflightBudgetVariable = "ZORVA_INFLIGHT_BUDGET_MB";
inline constexpr std::string_view kSpeedtestTuneVariable = "ZORVA_CLOUD_SPEEDTEST_TUNE";
// Whole seconds a request may go without a byte before it ends.
inline constexpr std::string_view kStallVariable = "ZORVA_CLOUD_STALL_SECS";

inline constexpr std::string_view kJournalFile = "cloud_uploads.json";
inline constexpr std::string_view kJournalLockFile = "cloud_uploads.json.lock";

// ---------------------------------------------------------------- failures

inline constexpr std::string_view kNotSignedIn = "not signed in: ";  // <sign-in text>
inline constexpr std::string_view kNetwork = "network: ";
// A storage API base the bearer token may not go to (the signalling dial's
// rule): nothing is sent. Between the two: the base.
inline constexpr std::string_view kUntrustedBearerHead =
    "refusing to attach bearer token to untrusted or cleartext storage URL (";
inline constexpr std::string_view kUntrustedBearerTail =
    "): not sent. Set ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// server.";
// A storage API base whose server no request could reach as written
// (placeholders: the base, then why in the port check's words).
inline constexpr std::string_view kBadServerAddress = "the storage server address {} cannot be used: {}";
inline constexpr std::string_view kBadResponse = "bad response: ";
inline constexpr std::string_view kRequestFailed = "request failed";
inline constexpr std::string_view kQuota = "storage quota exceeded ({} of {} used)";
inline constexpr std::string_view kMonthlyLimit = "monthly {} limit exceeded ({} of {})";
inline constexpr std::string_view kStoppedAt = "{} (stopped at {})";
inline constexpr std::string_view kMovedStoppedAt = "{} ({} moved; stopped at {})";

// Uploads.
inline constexpr std::string_view kOpen = "open {}: {}";
inline constexpr std::string_view kUpload = "upload: {}";
inline constexpr std::string_view kUploadInit = "upload init: {}";
inline constexpr std::string_view kBadInitResponse = "bad init response: {}";
inline constexpr std::string_view kBadPartSize = "bad upload plan: part size {} outside {}..={}";
inline constexpr std::string_view kBadTiling = "bad upload plan: {} parts of {} B do not tile {} B (expected {})";
inline constexpr std::string_view kReadPart = "read {}: {}";
inline constexpr std::string_view kUploadPart = "upload part {}: {}";
inline constexpr std::string_view kPartBusy =
    "{}: server busy — part {} was refused {} times over {} s (ZORVA_CLOUD_BUSY_RETRY_SECS raises the window)";
inline constexpr std::string_view kUploadComplete = "upload complete: {}";
inline constexpr std::string_view kShortRead = "short read";

// Downloads.
inline constexpr std::string_view kDownload = "download: {}";
inline constexpr std::string_view kDownloadZip = "download zip: {}";
inline constexpr std::string_view kArchiveBusy =
    "{}: server busy — the archive was refused {} times over {} s (ZORVA_CLOUD_BUSY_RETRY_SECS raises the window)";
inline constexpr std::string_view kNoTotal = "download zip: the server sent no X-Zorva-Total";
inline constexpr std::string_view kCreate = "create {}: {}";
inline constexpr std::string_view kWrite = "write {}: {}";
inline constexpr std::string_view kZipBodyFailed = "download zip: {} (after {} of {} bytes)";
inline constexpr std::string_view kZipTooLong = "download zip: archive longer than the declared {} bytes";
inline constexpr std::string_view kZipTooShort = "download zip: the archive ended after {} of {} bytes";
inline constexpr std::string_view kWriteArchive = "write archive: {}";
inline constexpr std::string_view kRename = "rename {} → {}: {}";
inline constexpr std::string_view kBackgroundTaskFailed = "background task failed";
// The file download's own length check (the reply declared more or fewer
// bytes than arrived).
inline constexpr std::string_view kDownloadShort = "download: the file ended after {} of {} bytes";

// Branding.
inline constexpr std::string_view kUnsupportedLogoType = "unsupported image type {} (use PNG, JPEG or WebP)";
inline constexpr std::string_view kLogoTooLarge = "logo too large ({}; max {})";

// The speed test.
inline constexpr std::string_view kSpeedtestScratch = "speedtest scratch dir: {}";
inline constexpr std::string_view kTempFile = "temp file: {}";

// ---------------------------------------------------------------- debug lines

inline constexpr std::string_view kDebugNotTried = "dispatch: QUIC not tried (enabled={}, forced={}, measured={}, total={})\n";
inline constexpr std::string_view kDebugTrying = "dispatch: trying QUIC (enabled; measurement/toggle favours it)\n";
inline constexpr std::string_view kDebugQuicDone = "dispatch: QUIC done\n";
inline constexpr std::string_view kDebugQuicUnavailable = "dispatch: QUIC unavailable → HTTPS\n";
inline constexpr std::string_view kDebugMultipart = "multipart: {} parts × {} B, {}-way (budget {} B)\n";
inline constexpr std::string_view kDebugUnreadablePlan = "resume: unreadable status plan ({}); starting over\n";
inline constexpr std::string_view kDebugRefusedPlan = "resume: refused stored plan ({}); starting over\n";

}  // namespace zorva::cloud::texts
