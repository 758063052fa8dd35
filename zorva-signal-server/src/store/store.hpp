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

}  // namespace zorva::server
