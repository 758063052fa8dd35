// Fixed texts of the session store and its archive: operation errors and the
// console lines on standard error. Operators and tests read these exact
// strings.
#pragma once

namespace zorva::server::store_texts {

inline constexpr const char* kHistoryDisabled = "history is disabled";
inline constexpr const char* kPoolPrefix = "pg pool: ";
inline constexpr const char* kSchemaPrefix = "pg schema: ";
inline constexpr const char* kInsertPrefix = "insert: ";

// "zorva-signal: bad ZORVA_PG url: <error> (history disabled)"
inline constexpr const char* kBadUrl1 = "zorva-signal: bad ZORVA_PG url: ";
inline constexpr const char* kBadUrl2 = " (history disabled)";
// "zorva-signal: db insert failed: <text>"
inline constexpr const char* kInsertFailed = "zorva-signal: db insert failed: ";

// Maintenance pass.
inline constexpr const char* kArchived1 = "zorva-signal: db: archived ";   // <count>
inline constexpr const char* kArchived2 = " session row(s) to ";           // <folder>
inline constexpr const char* kPruned1 = "zorva-signal: db: pruned ";       // <count>
inline constexpr const char* kPruned2 = " session row(s) past the retention window";
inline constexpr const char* kDirUnusable1 = "zorva-signal: db: archive dir ";  // <folder>
inline constexpr const char* kDirUnusable2 = " unusable: ";                     // <error>
inline constexpr const char* kDirUnusable3 = " \u2014 NOT deleting; rows stay in PostgreSQL";
inline constexpr const char* kSelectFailed = "zorva-signal: db: archive select failed: ";
inline constexpr const char* kTaskFailed1 = "zorva-signal: db: archive task failed: ";
inline constexpr const char* kTaskFailed2 = " \u2014 NOT deleting";
inline constexpr const char* kWriteFailed1 = "zorva-signal: db: archive write failed: ";
inline constexpr const char* kWriteFailed2 =
    " \u2014 NOT deleting; rows stay in PostgreSQL for the next pass";
inline constexpr const char* kPassFailed = "zorva-signal: db: maintenance pass failed: ";
inline constexpr const char* kDeleteFailed = "zorva-signal: db: archive delete failed: ";

// Archive files.
inline constexpr const char* kArchivePrefix = "zorva-signal: archive ";  // <path>
inline constexpr const char* kTornCut1 = ": truncating ";              // <count>
inline constexpr const char* kTornCut2 =
    " torn trailing byte(s) left by an interrupted append (those rows were never deleted from "
    "PostgreSQL)";
// A damaged member with complete members behind it: the file is kept whole
// under a new name and the batch starts a fresh file.
inline constexpr const char* kSetAside1 = ": damaged gzip member at byte ";  // <offset>
inline constexpr const char* kSetAside2 = " with complete members after it; set aside as ";  // <path>
inline constexpr const char* kSetAside3 = " and starting a fresh file (no archived row is dropped)";
inline constexpr const char* kTornRead1 = ": torn gzip tail (";  // <error>
inline constexpr const char* kTornRead2 =
    "); anything past the tear was already unreadable and is dropped by this rewrite";
// A damaged member with readable members after it, skipped by a rewrite:
// "zorva-signal: archive <path>: damaged gzip member at byte <offset>
// (<error>); its <n> byte(s) cannot be read and are dropped by this rewrite".
inline constexpr const char* kDamagedRead1 = ": damaged gzip member at byte ";  // <offset>
inline constexpr const char* kDamagedRead2 = "); its ";                          // <count>
inline constexpr const char* kDamagedRead3 = " byte(s) cannot be read and are dropped by this rewrite";
// "zorva-signal: archive <path>: <n> line(s) that are not JSON dropped by
// this rewrite (first: <parser error>)".
inline constexpr const char* kUnparseableDropped1 = " line(s) that are not JSON dropped by this rewrite (first: ";
inline constexpr const char* kUnparseableDropped2 = ")";
// The same three when the rewrite keeps what it cannot read (a history wipe,
// which must leave every row outside its window as it was).
inline constexpr const char* kTornKept2 = "); the bytes past the tear cannot be read and are kept as they were";
inline constexpr const char* kDamagedKept3 = " byte(s) cannot be read and are kept as they were";
inline constexpr const char* kUnparseableKept1 = " line(s) that are not JSON kept as they were (first: ";
// "zorva-signal: archive <temporary path>: removed, left by an interrupted
// rewrite".
inline constexpr const char* kStaleTemp = ": removed, left by an interrupted rewrite";

// Administration of the history.
inline constexpr const char* kNothingToClear = "history is disabled; nothing to clear";
inline constexpr const char* kNothingToErase = "history is disabled; nothing to erase";
inline constexpr const char* kClearFailed = "clear failed: ";  // <database error>
inline constexpr const char* kEraseFailed = "erase failed: ";  // <database error>

// The one-time SQLite import (its errors follow "zorva-signal: migration
// FAILED: ").
inline constexpr const char* kImportOpen = "open ";            // <path>: <error>
inline constexpr const char* kImportPrepare = "prepare: ";     // <error>
inline constexpr const char* kImportQuery = "query: ";         // <error>
inline constexpr const char* kImportTask = "migration task: ";  // <error>
// "read (after <n> rows): <error>": the file could not be read to its end;
// nothing was written to PostgreSQL.
inline constexpr const char* kImportRead1 = "read (after ";
inline constexpr const char* kImportInsert1 = "insert (after ";
inline constexpr const char* kImportAfter2 = " rows): ";
// "zorva-signal: migrated <n> session row(s) from <path> to PostgreSQL"
inline constexpr const char* kMigrated1 = "zorva-signal: migrated ";
inline constexpr const char* kMigrated2 = " session row(s) from ";
inline constexpr const char* kMigrated3 = " to PostgreSQL";
// After it, when rows of the file were there already (an earlier import):
// "zorva-signal: skipped <n> session row(s) already in PostgreSQL"
inline constexpr const char* kSkipped1 = "zorva-signal: skipped ";
inline constexpr const char* kSkipped2 = " session row(s) already in PostgreSQL";
// After it, when imported rows are past the age of the retention or archive
// settings: "zorva-signal: note: <n> imported row(s) are older than <days>
// days; the server's next maintenance pass archives them to <folder>" or
// "...; the server's next maintenance pass DELETES them (no archive folder):
// set ZORVA_LOG_ARCHIVE_DIR to archive them first, or ZORVA_DB_RETAIN_DAYS=0
// to keep them".
inline constexpr const char* kImportPast1 = "zorva-signal: note: ";
inline constexpr const char* kImportPast2 = " imported row(s) are older than ";
inline constexpr const char* kImportPast3 = " days; the server's next maintenance pass ";
inline constexpr const char* kImportPastArchived = "archives them to ";
inline constexpr const char* kImportPastDeleted =
    "DELETES them (no archive folder): set ZORVA_LOG_ARCHIVE_DIR to archive them first, or ZORVA_DB_RETAIN_DAYS=0 "
    "to keep them";

}  // namespace zorva::server::store_texts
