// The session store's operations (private to the server library): pooled
// connections with the schema made once, the insert of finished
// connections, and the maintenance task that prunes or archives old rows.
//
// Every operation may be called from any executor; none blocks its thread
// except the archive file work, which runs on the blocking pool. Problems are
// printed as single "zorva-signal: ..." lines on standard error (texts in
// store_texts.hpp).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/core/rt/wait_list.hpp>
#include <zorva/server/live_sessions.hpp>
#include <zorva/server/session_store.hpp>

#include "store/once_gate.hpp"
#include "store/pg.hpp"

namespace zorva::server {

struct StoreShared {
  std::shared_ptr<pg::Pool> pool;  // null: history disabled
  boost::asio::any_io_executor io;
  StoreSettings settings;

  // Schema cell: set once the schema batch has succeeded.
  OnceGate schema;

  std::atomic<bool> maintenance_started{false};
  // Schema batches run (tests watch that concurrent first callers share one).
  std::atomic<std::uint64_t> schema_runs{0};

  std::int64_t unix_now() const;
};

// The schema batch: the table with its nineteen columns, the six columns an
// older table lacks, and the three indexes.
extern const char* const kSchemaBatch;

// A pooled connection with the schema in place. Errors: "history is
// disabled", "pg pool: <libpq message>", "pg schema: <message>". The first
// success starts the maintenance task (once per store).
boost::asio::awaitable<Result<pg::Conn>> store_client(const SessionStore& store);

// Writes one `sessions` row for a finished connection; prints "zorva-signal:
// db insert failed: <text>" on failure. Never throws for database problems.
boost::asio::awaitable<void> insert_session(SessionStore store, LiveSession record,
                                            std::int64_t disconnected_at);

// The rungs column text: clamped, compact, members rung, ms, err with empty
// ones left out; nothing for an empty list.
std::optional<std::string> rungs_text(const std::optional<std::vector<SessionRung>>& rungs);

// ---- retention and archive

// Settings of one pass, read from the environment each time.
std::optional<std::string> archive_dir();
std::int64_t archive_days(const std::optional<std::string>& value);  // default 30, at least 7
std::int64_t retain_days(const std::optional<std::string>& value);   // default 90, 0 = off
// now - days * 86400; the smallest value (nothing qualifies) when that does
// not fit.
std::int64_t cutoff_for(std::int64_t now, std::int64_t days);

// Moves rows with connected_at < cutoff into the monthly files of `dir`,
// deleting exactly the rows written and flushed; returns the rows deleted.
boost::asio::awaitable<std::uint64_t> archive_old_sessions(SessionStore store, std::string dir,
                                                           std::int64_t cutoff);
// One maintenance pass (archive or prune, as the environment says).
boost::asio::awaitable<void> maintenance_pass(SessionStore store);

// ---- administration of the history
//
// Each operation takes one pooled connection for its statements. Errors are
// the store_client texts ("history is disabled", "pg pool: ...", "pg schema:
// ...") unless said otherwise; database errors are the server's one-line
// text.

// Deletes the rows with from <= connected_at < to (only those of `user`
// when given); the rows deleted. Errors: "history is disabled; nothing to
// clear" without a pool, "clear failed: <database error>".
boost::asio::awaitable<Result<std::uint64_t>> clear_history_window(SessionStore store, std::int64_t from,
                                                                  std::int64_t to,
                                                                  std::optional<std::string> user);

// Deletes (`hard`) or anonymises (user_sub, username, ip, city and rungs set
// to NULL) the rows of `user`; the rows affected. Errors: "history is
// disabled; nothing to erase" without a pool, "erase failed: <database
// error>".
boost::asio::awaitable<Result<std::uint64_t>> erase_user_history(SessionStore store, std::string user, bool hard);

// What the history list selects. Absent texts and zero bounds filter
// nothing; `transports` absent is no transport filter.
struct HistoryFilter {
  std::optional<std::string> user;
  std::optional<std::string> country;
  std::int64_t from = 0;  // inclusive
  std::int64_t to = 0;    // exclusive
  std::int64_t limit = 200;
  std::optional<std::vector<std::string>> transports;
};

// One listed session: the table's columns but session_id, sig_rev and
// wire_rev.
struct HistoryRecord {
  std::int64_t id = 0;
  std::optional<std::string> user_sub, username;
  std::string plan;
  std::optional<std::string> ip, country, city, role, transport;
  std::int64_t bytes = 0;  // never below 0
  std::int64_t connected_at = 0;
  std::optional<std::int64_t> disconnected_at;
  std::optional<std::string> app_version, platform, rejected, rungs;
};

// The newest `limit` rows that pass the filter, newest connected_at first.
boost::asio::awaitable<Result<std::vector<HistoryRecord>>> history_rows(SessionStore store, HistoryFilter filter);

// The grouping columns: "plan", "country", "user_sub", "platform",
// "transport", "app_version". No other text ever reaches a statement.
bool is_group_column(std::string_view name);

struct GroupTotal {
  std::optional<std::string> key;
  std::int64_t sessions = 0;  // never below 0
  std::int64_t bytes = 0;     // never below 0, at most 2^63-1
};
// Sessions and bytes by `column` (which must pass is_group_column; otherwise
// nothing is run and the list is empty), largest byte total first, at most
// `limit` groups, over the rows that pass the transport filter.
boost::asio::awaitable<Result<std::vector<GroupTotal>>> history_groups(
    SessionStore store, std::string column, std::int64_t limit, std::optional<std::vector<std::string>> transports);

// One signed-in user's session totals. The latest session is the one with
// the largest connected_at.
struct UserSessions {
  std::string sub;
  std::optional<std::string> username;  // latest non-null
  std::string plan;                     // of the latest session; "free" when null
  std::uint64_t sessions = 0;
  std::uint64_t bytes = 0;  // clamped into 0 to 2^63-1
  std::int64_t last_seen = 0;
  std::optional<std::string> app_version;  // latest non-null
  std::optional<std::string> platform;     // latest non-null
};
// The `limit` most recently seen users.
boost::asio::awaitable<Result<std::vector<UserSessions>>> user_session_totals(SessionStore store,
                                                                              std::int64_t limit);
// The totals of `sub` (byte for byte), nothing without sessions.
boost::asio::awaitable<Result<std::optional<UserSessions>>> user_session_total(SessionStore store, std::string sub);

// ---- the one-time import of an old SQLite history

// Reads the `sessions` table of the SQLite file at `path` (read-only, on the
// blocking pool) and then inserts its rows one by one in the order read,
// with `bytes` clamped into 0 to 2^50; the rows inserted. A row the table
// already holds (as an earlier import of it wrote it) is skipped and counted
// in `skipped` (when given), so a second run over the same file adds nothing;
// a row the file holds n times is held n times. Errors: those of
// read_sqlite_sessions, "migration task: <error>", the store_client texts,
// "prepare: <error>", "insert (after <n> rows): <error>" (the first n rows
// stay inserted). With `cutoff`, `past` (when given) counts the inserted rows
// whose connected_at lies below it. The import deletes nothing; a store made
// with maintenance off keeps every inserted row.
boost::asio::awaitable<Result<std::uint64_t>> migrate_sqlite(SessionStore store, std::string path,
                                                             std::optional<std::int64_t> cutoff = std::nullopt,
                                                             std::uint64_t* past = nullptr,
                                                             std::uint64_t* skipped = nullptr);

}  // namespace zorva::server
