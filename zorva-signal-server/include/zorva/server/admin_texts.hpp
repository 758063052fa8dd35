// Fixed texts of the administration of the session history: refusals and
// failures of /admin/history, /admin/forget, /admin/users and /admin/usage
// (plain-text replies), and the console lines they print. Operators and
// tests read these exact strings.
#pragma once

namespace zorva::server::admin_texts {

// The target of the administration's log events.
inline constexpr const char* kLogTarget = "zorva_signal_server::admin";

inline constexpr const char* kErasureDisabled = "admin: erasure disabled";
inline constexpr const char* kUserSubRequired = "admin: user_sub is required";
inline constexpr const char* kUserSubEmpty = "admin: user_sub must not be empty when given";
inline constexpr const char* kWindowRequired =
    "admin: from and to are required (unix seconds, window [from,to)) \u2014 refusing an unbounded wipe; "
    "whole-log retention is ZORVA_DB_RETAIN_DAYS";

// The transport filter of GET /admin/history.
inline constexpr const char* kBadTransport = "transport: expected comma-separated labels like quic-direct";
inline constexpr const char* kTooManyTransports = "transport: too many labels";

// Work left half done: "<what is done> but the <part> FAILED: <text>; RETRY".
inline constexpr const char* kRetry = "; RETRY";
// "history cleared (<n> rows) but the archive scrub FAILED: <text>; RETRY"
inline constexpr const char* kCleared1 = "history cleared (";
// "history erased (<n> rows) but the archive scrub FAILED: <text>; RETRY"
// "history erased (<n> rows) but the zorvatag erasure FAILED: <text>; RETRY"
// "history erased (<n> rows, <m> archived) but the cloud purge FAILED: <text>; RETRY"
inline constexpr const char* kErased1 = "history erased (";
inline constexpr const char* kRows = " rows";
inline constexpr const char* kArchived = " archived";
inline constexpr const char* kArchiveScrubFailed = ") but the archive scrub FAILED: ";
inline constexpr const char* kTagFailed = ") but the zorvatag erasure FAILED: ";
inline constexpr const char* kCloudFailed = ") but the cloud purge FAILED: ";
// The log reason of a tag erasure that failed beside a failed history part
// (whose text is the reply): "the zorvatag erasure FAILED: <text>".
inline constexpr const char* kTagFailedAlone = "the zorvatag erasure FAILED: ";
inline constexpr const char* kArchiveClearFailed = "archive clear failed: ";
inline constexpr const char* kArchiveClearTask = "archive clear task: ";
inline constexpr const char* kArchiveEraseFailed = "archive erase failed: ";
inline constexpr const char* kArchiveEraseTask = "archive erase task: ";
// "zorvatag db unavailable (500 Internal Server Error)"
inline constexpr const char* kTagDbUnavailable = "zorvatag db unavailable (";
inline constexpr const char* kCloudList = "list: ";      // <object-store error>
inline constexpr const char* kCloudDelete = "delete ";   // <location>: <object-store error>

// Reads of the history: the reply's reason and, after "zorva-signal: db: ",
// the console line.
inline constexpr const char* kDbLine = "zorva-signal: db: ";
inline constexpr const char* kHistoryQueryFailed = "history query failed: ";       // <error>
inline constexpr const char* kAggregateBy = "aggregate by ";                       // <column> failed: <error>
inline constexpr const char* kFailed = " failed: ";
inline constexpr const char* kPerUserFailed = "per-user aggregate failed: ";        // <error>
inline constexpr const char* kSingleUserFailed = "single-user aggregate failed: ";  // <error>
// GET /admin/usage answers every failure with this reason; the line tells
// the operator what failed.
inline constexpr const char* kUsageQueryFailed = "usage query failed";
inline constexpr const char* kUsageCloudLine = "zorva-signal: /admin/usage cloud query failed: ";  // <error>
// GET /admin/users: "cloud usage query failed: <error>", and the line
// "zorva-signal: /admin/users cloud query failed: <error>".
inline constexpr const char* kUsersCloudFailed = "cloud usage query failed: ";
inline constexpr const char* kUsersCloudLine = "zorva-signal: /admin/users cloud query failed: ";

}  // namespace zorva::server::admin_texts
