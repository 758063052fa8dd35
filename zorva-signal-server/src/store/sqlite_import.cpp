/*
 * Reads an old session history out of a SQLite file into memory, for the import in store.cpp to
 * insert. The file is opened read-only, one SELECT is prepared, and a loop steps through its rows.
 * Every row gets a fresh Cells, which checks storage classes and UTF-8 and remembers a misfit in
 * one flag, so a bad cell drops its row and not the run. An error from SQLite itself ends the read
 * and discards the rows gathered.
 */
#include "store/sqlite_import.hpp"

#include <sqlite3.h>

#include <memory>

#include <zorva/server/env.hpp>
#include <zorva/server/store_texts.hpp>

namespace zorva::server {

namespace {

// The column order is a contract with the numeric indexes 0 to 11 in read_sqlite_sessions; change
// both together.
constexpr const char* kReadOld =
    "SELECT session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
    "disconnected_at FROM sessions";

// How long a step waits for a lock another process holds on the file.
constexpr int kBusyTimeoutMs = 5000;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// A cell read by the rules of its column; `bad` is set when its storage
// class or text does not fit.
class Cells {
 public:
  explicit Cells(sqlite3_stmt* st) : st_(st) {}
  bool bad = false;

  std::optional<std::int64_t> opt_int(int col) {
    // The class is tested before the value is read, because SQLite's column readers would
    // otherwise convert: the text '12' would come back as the integer 12.
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_NULL: return std::nullopt;
      case SQLITE_INTEGER: return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
      default: bad = true; return std::nullopt;
    }
  }
  std::int64_t req_int(int col) {
    if (sqlite3_column_type(st_, col) != SQLITE_INTEGER) {
      bad = true;
      return 0;
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(st_, col));
  }
  std::optional<std::string> opt_text(int col) {
    switch (sqlite3_column_type(st_, col)) {
      case SQLITE_NULL: return std::nullopt;
      case SQLITE_TEXT: return text(col);
      default: bad = true; return std::nullopt;
    }
  }
  std::string req_text(int col) {
    if (sqlite3_column_type(st_, col) != SQLITE_TEXT) {
      bad = true;
      return {};
    }
    return text(col);
  }

 private:
  std::string text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    // The length comes from SQLite and not from a terminator, so a NUL inside the text is kept.
    // sqlite3_column_bytes is called after sqlite3_column_text, once the text form exists.
    std::string out(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st_, col)));
    if (!valid_utf8(out)) bad = true;
    return out;
  }
  sqlite3_stmt* st_;
};

}  // namespace

Result<std::vector<LegacySessionRow>> read_sqlite_sessions(std::string path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  // Owned before rc is looked at, since a failed open can still hand back a handle that must be
  // closed. The statement is declared later and so is finalized before the close.
  std::unique_ptr<sqlite3, DbClose> db(raw);
  if (rc != SQLITE_OK) {
    std::string why = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    return fail(std::string(store_texts::kImportOpen) + path + ": " + why);
  }
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  sqlite3_stmt* st_raw = nullptr;
  rc = sqlite3_prepare_v2(db.get(), kReadOld, -1, &st_raw, nullptr);
  std::unique_ptr<sqlite3_stmt, StmtFinalize> st(st_raw);
  if (rc != SQLITE_OK) return fail(std::string(store_texts::kImportPrepare) + sqlite3_errmsg(db.get()));

  std::vector<LegacySessionRow> rows;
  std::uint64_t stepped = 0;
  for (;;) {
    rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      // The rows read so far are not the table: an import of them would be
      // reported as a success while the rest stays behind.
      std::string why = sqlite3_errmsg(db.get());
      if (stepped == 0) return fail(std::string(store_texts::kImportQuery) + why);
      return fail(store_texts::kImportRead1 + std::to_string(stepped) + store_texts::kImportAfter2 + why);
    }
    // Counts skipped rows too: if the third step fails, the error says 2 rows, whatever became of
    // them.
    ++stepped;
    Cells c(st.get());
    LegacySessionRow r;
    r.session_id = c.opt_int(0);
    r.user_sub = c.opt_text(1);
    r.username = c.opt_text(2);
    r.plan = c.req_text(3);
    r.ip = c.opt_text(4);
    r.country = c.opt_text(5);
    r.city = c.opt_text(6);
    r.role = c.opt_text(7);
    r.transport = c.opt_text(8);
    r.bytes = c.req_int(9);
    r.connected_at = c.req_int(10);
    r.disconnected_at = c.opt_int(11);
    if (!c.bad) rows.push_back(std::move(r));
  }
  return rows;
}

}  // namespace zorva::server
