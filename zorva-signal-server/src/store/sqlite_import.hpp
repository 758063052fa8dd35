// The reader of an old SQLite session history (earlier releases kept the
// history in a SQLite file; the import copies it into PostgreSQL once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::server {

// One row of the old `sessions` table, each field of the storage classes
// the old table allowed for it.
struct LegacySessionRow {
  std::optional<std::int64_t> session_id;
  std::optional<std::string> user_sub, username;
  std::string plan;
  std::optional<std::string> ip, country, city, role, transport;
  std::int64_t bytes = 0;
  std::int64_t connected_at = 0;
  std::optional<std::int64_t> disconnected_at;
};

// Opens the file read-only (never creating or writing it) and reads the
// twelve columns of every row of `sessions`, in the order SQLite returns
// them. A row with a value of a class its column does not allow (REAL or
// TEXT in an integer column, a number in a text column, NULL in a required
// one) or with text that is not UTF-8 is skipped. Blocking: run it on the
// blocking pool. Errors: "open <path>: <error>", "prepare: <error>" (no such
// table or column, not a database), "query: <error>", "read (after <n>
// rows): <error>" when the file cannot be read to its end.
Result<std::vector<LegacySessionRow>> read_sqlite_sessions(std::string path);

}  // namespace zorva::server
