// The one-time import of an old SQLite history: zorva_signal run with
// -migrate-sqlite against files written by the sqlite3 tool, the rows and
// columns checked in PostgreSQL, and the runs that must fail without
// touching it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <ctime>
#include <unistd.h>

#include <zorva/test/services.hpp>

#include "store/store.hpp"

namespace zorva::test {
namespace {

using namespace std::chrono_literals;

// The table as earlier releases made it, with a column the import does not
// read; no constraints, so that rows of every storage class can be written.
constexpr const char* kOldTable =
    "CREATE TABLE sessions (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id INTEGER, user_sub TEXT, "
    "username TEXT, plan TEXT, ip TEXT, country TEXT, city TEXT, role TEXT, transport TEXT, bytes INTEGER, "
    "connected_at INTEGER, disconnected_at INTEGER, note TEXT);";
constexpr const char* kColumns =
    "INSERT INTO sessions (session_id, user_sub, username, plan, ip, country, city, role, transport, bytes, "
    "connected_at, disconnected_at) VALUES ";

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// A SQLite file made by the sqlite3 tool from `script`.
fs::path sqlite_file(const TempDir& dir, const std::string& name, const std::string& script) {
  write_file(dir / (name + ".sql"), script);
  const fs::path db = dir / name;
  auto r = run_command("sqlite3 '" + db.string() + "' < '" + (dir / (name + ".sql")).string() + "' 2>&1");
  EXPECT_EQ(r.status, 0) << r.out;
  return db;
}

struct Run {
  int status = -1;
  std::string output;
};
// zorva_signal with `args` and the environment `env` (ZORVA_PG and
// ZORVA_MIGRATE_SQLITE of the developer's shell never reach it). Unless
// `default_retention`, the retention is switched off, so that the rows of
// 2020 stay for the server's later passes too.
Run signal(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           bool default_retention = false) {
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "ZORVA_PG", "-u", "ZORVA_MIGRATE_SQLITE", "-u",
                                   "ZORVA_DB_PATH", "-u", "ZORVA_LOG_ARCHIVE_DIR", "-u", "ZORVA_LOG_ARCHIVE_DAYS",
                                   "-u", "ZORVA_DB_RETAIN_DAYS"};
  if (!default_retention) argv.push_back("ZORVA_DB_RETAIN_DAYS=0");
  // One env run: the removals first, then the test's own values.
  for (const auto& [k, v] : env) argv.push_back(k + "=" + v);
  argv.push_back(program("zorva_signal").string());
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::spawn(argv);
  auto status = p.wait(60s);
  p.drain(5s);
  return {status.value_or(-1), p.output()};
}

class HistoryImport : public ::testing::Test {
 protected:
  void SetUp() override { db_ = Postgres::shared().create_database(); }
  std::string url() const { return Postgres::shared().url(db_); }
  std::string sql(const std::string& q) const { return trimmed(Postgres::shared().sql(db_, q)); }
  // Whether the import made the table (it is made only after the file was read).
  bool has_table() const { return sql("SELECT to_regclass('sessions') IS NOT NULL") == "t"; }

  TempDir dir_;
  std::string db_;
};

TEST_F(HistoryImport, AnOldFileIsCopiedOnceWithItsColumnsAndTheRunEndsWithoutServing) {
  const std::string rows =
      std::string(kColumns) +
      "(7, 'u1', 'User One', 'basic', '198.51.100.1', 'DE', 'Berlin', 'host', 'quic-direct', 1234, 1600000000, "
      "1600000100),"
      "(NULL, NULL, NULL, 'free', NULL, NULL, NULL, NULL, NULL, -5, 1600000200, NULL),"
      "(9, 'u2', '', 'no-such-plan', '', '', '', '', '', 1152921504606846976, 1600000300, 1600000400),"
      // Rows that do not read: a value of a class the column does not take,
      // or text that is not UTF-8.
      "(1, 'x', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 1, 1600000500, NULL),"
      "(2, 'x', NULL, 'free', NULL, NULL, NULL, NULL, NULL, NULL, 1600000500, NULL),"
      "(3, 'x', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 1.5, 1600000500, NULL),"
      "(4, 'x', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 1, 'yesterday', NULL),"
      "(5, X'0102', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 1, 1600000500, NULL),"
      "(6, 'x', CAST(X'C328' AS TEXT), 'free', NULL, NULL, NULL, NULL, NULL, 1, 1600000500, NULL),"
      "(8, 'x', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 1, 1600000500, 2.5);";
  const auto file = sqlite_file(dir_, "za_old.db", std::string(kOldTable) + rows);
  const std::string before = read_file(file);

  auto run = signal({"-addr", "127.0.0.1:0", "-migrate-sqlite", file.string()}, {{"ZORVA_PG", url()}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("zorva-signal: migrated 3 session row(s) from " + file.string() + " to PostgreSQL\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(run.output.find("listening on"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("zorva-signal: note:"), std::string::npos) << run.output;
  EXPECT_EQ(read_file(file), before);

  EXPECT_EQ(sql("SELECT string_agg(concat_ws('|', coalesce(session_id::text, 'NULL'), coalesce(user_sub, 'NULL'), "
                "coalesce(username, 'NULL'), plan, coalesce(ip, 'NULL'), coalesce(country, 'NULL'), "
                "coalesce(city, 'NULL'), coalesce(role, 'NULL'), coalesce(transport, 'NULL'), bytes, connected_at, "
                "coalesce(disconnected_at::text, 'NULL')), E'\\n' ORDER BY connected_at) FROM sessions"),
            "7|u1|User One|basic|198.51.100.1|DE|Berlin|host|quic-direct|1234|1600000000|1600000100\n"
            "NULL|NULL|NULL|free|NULL|NULL|NULL|NULL|NULL|0|1600000200|NULL\n"
            "9|u2||no-such-plan||||||1125899906842624|1600000300|1600000400");
  EXPECT_EQ(sql("SELECT count(*) FROM sessions WHERE app_version IS NULL AND platform IS NULL AND sig_rev IS NULL "
                "AND wire_rev IS NULL AND rejected IS NULL AND rungs IS NULL AND id IS NOT NULL"),
            "3");

  // The same file again adds nothing and says so (the path of the
  // environment wins over the flag's).
  run = signal({"-migrate-sqlite", (dir_ / "za_missing.db").string()},
               {{"ZORVA_PG", url()}, {"ZORVA_MIGRATE_SQLITE", file.string()}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("zorva-signal: migrated 0 session row(s) from " + file.string() +
                            " to PostgreSQL\nzorva-signal: skipped 3 session row(s) already in PostgreSQL\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(sql("SELECT count(*) || ':' || count(DISTINCT id) FROM sessions"), "3:3");
}

// A second run skips the rows it holds, row by row: a file that has grown
// since adds only its new rows, a row the file holds twice is held twice, and
// a row the server wrote itself that looks alike is not taken for one.
TEST_F(HistoryImport, ASecondRunAddsOnlyTheRowsNotYetHeld) {
  const std::string first = std::string(kOldTable) + kColumns +
                            "(1, 'u1', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 10, 1600000000, NULL),"
                            "(1, 'u1', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 10, 1600000000, NULL),"
                            "(2, 'u2', 'n', 'basic', '', NULL, NULL, NULL, NULL, 20, 1600000100, 1600000200);";
  const auto file = sqlite_file(dir_, "za_twice.db", first);
  auto run = signal({"-migrate-sqlite", file.string()}, {{"ZORVA_PG", url()}});
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("zorva-signal: migrated 3 session row(s)"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("skipped"), std::string::npos) << run.output;
  // One of the server's own rows with the same values and a platform.
  sql("INSERT INTO sessions (session_id, user_sub, plan, bytes, connected_at, platform) "
      "VALUES (3, 'u3', 'free', 30, 1600000300, 'linux')");

  const auto grown = sqlite_file(dir_, "za_grown.db",
                                 first + kColumns +
                                     "(2, 'u2', 'n', 'basic', '', NULL, NULL, NULL, NULL, 20, 1600000100, NULL),"
                                     "(1, 'u1', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 10, 1600000000, NULL),"
                                     "(3, 'u3', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 30, 1600000300, NULL);");
  for (const char* total : {"7", "7"}) {
    run = signal({"-migrate-sqlite", grown.string()}, {{"ZORVA_PG", url()}});
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(sql("SELECT count(*) FROM sessions"), total);
  }
  EXPECT_NE(run.output.find("zorva-signal: migrated 0 session row(s) from " + grown.string() +
                            " to PostgreSQL\nzorva-signal: skipped 6 session row(s) already in PostgreSQL\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(sql("SELECT string_agg(concat_ws('|', session_id, user_sub, coalesce(disconnected_at::text, '-'), "
                "coalesce(platform, '-')), ',' ORDER BY connected_at, id) FROM sessions"),
            "1|u1|-|-,1|u1|-|-,1|u1|-|-,2|u2|1600000200|-,2|u2|-|-,3|u3|-|linux,3|u3|-|-");
}

// Under the default retention (90 days, no archive folder) the import keeps
// every row it reports and says what the server's next pass will do with the
// old ones; with an archive folder it says they will be archived.
TEST_F(HistoryImport, TheDefaultRetentionKeepsEveryImportedRowAndTheRunSaysWhatComesNext) {
  const std::string now = std::to_string(std::time(nullptr));
  const auto file = sqlite_file(
      dir_, "za_retained.db",
      std::string(kOldTable) + kColumns +
          "(1, 'u1', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 1, 1600000000, 1600000001),"
          "(2, 'u1', NULL, 'free', NULL, NULL, NULL, NULL, NULL, 2, 1600000100, NULL),"
          "(3, 'u2', NULL, 'basic', NULL, NULL, NULL, NULL, NULL, 3, 1600000200, NULL),"
          "(4, 'u2', NULL, 'basic', NULL, NULL, NULL, NULL, NULL, 4, " + now + ", NULL);");
  const std::string migrated = "zorva-signal: migrated 4 session row(s) from " + file.string() + " to PostgreSQL\n";
  const std::string deletes =
      "zorva-signal: note: 3 imported row(s) are older than 90 days; the server's next maintenance pass DELETES them "
      "(no archive folder): set ZORVA_LOG_ARCHIVE_DIR to archive them first, or ZORVA_DB_RETAIN_DAYS=0 to keep "
      "them\n";
  auto run = signal({"-migrate-sqlite", file.string()}, {{"ZORVA_PG", url()}}, true);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(migrated + deletes), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("pruned"), std::string::npos) << run.output;
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "4");
  // Nothing new: nothing past the age either.
  run = signal({"-migrate-sqlite", file.string()}, {{"ZORVA_PG", url()}}, true);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("zorva-signal: note:"), std::string::npos) << run.output;
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "4");
  sql("DELETE FROM sessions");

  const fs::path archive = dir_ / "za_archive";
  run = signal({"-migrate-sqlite", file.string()},
                    {{"ZORVA_PG", url()}, {"ZORVA_LOG_ARCHIVE_DIR", archive.string()}, {"ZORVA_DB_RETAIN_DAYS", "1"}},
                    true);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find(migrated + "zorva-signal: note: 3 imported row(s) are older than 30 days; the server's "
                                       "next maintenance pass archives them to " +
                            archive.string() + "\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "4");
  EXPECT_FALSE(fs::exists(archive));
}

TEST_F(HistoryImport, FailuresEndWithStatus1AndReachPostgreSQLOnlyWithAFileThatReadWhole) {
  const auto no_table = sqlite_file(dir_, "za_other.db", "CREATE TABLE other (a INTEGER); INSERT INTO other VALUES (1);");
  const auto no_column = sqlite_file(dir_, "za_narrow.db", "CREATE TABLE sessions (session_id INTEGER, user_sub TEXT);");
  write_file(dir_ / "za_text.db", "this is not a database file, only some text that is long enough to look at");
  const auto empty = sqlite_file(dir_, "za_empty.db", kOldTable);
  // The port of a server that is not there: a run that tried to connect
  // would fail with "pg pool: ...".
  const std::string nowhere = "postgres://postgres@127.0.0.1:" + std::to_string(free_tcp_port()) + "/x";
  const std::string missing = (dir_ / "za_missing.db").string();

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string line;  // a line of the output, or its beginning when it ends in "…"
  } cases[] = {
      {{"-migrate-sqlite", missing}, {}, 1, "zorva-signal: -migrate-sqlite needs ZORVA_PG set"},
      {{"--migrate-sqlite", missing},
       {{"ZORVA_PG", nowhere}},
       1,
       "zorva-signal: migration FAILED: open " + missing + ": unable to open database file"},
      // A blank variable counts as unset: the flag's path is used.
      {{"-migrate-sqlite", missing},
       {{"ZORVA_PG", nowhere}, {"ZORVA_MIGRATE_SQLITE", " \t"}},
       1,
       "zorva-signal: migration FAILED: open " + missing + ": unable to open database file"},
      {{"-migrate-sqlite", no_table.string()}, {{"ZORVA_PG", nowhere}}, 1,
       "zorva-signal: migration FAILED: prepare: no such table: sessions"},
      {{"-migrate-sqlite", no_column.string()}, {{"ZORVA_PG", nowhere}}, 1,
       "zorva-signal: migration FAILED: prepare: no such column: username"},
      {{"-migrate-sqlite", (dir_ / "za_text.db").string()}, {{"ZORVA_PG", nowhere}}, 1,
       "zorva-signal: migration FAILED: prepare: file is not a database"},
      {{"-migrate-sqlite", empty.string()}, {{"ZORVA_PG", nowhere}}, 1, "zorva-signal: migration FAILED: pg pool: …"},
      // A value libpq cannot parse: the file is still read, then the store
      // has no pool.
      {{"-migrate-sqlite", empty.string()},
       {{"ZORVA_PG", "postgres://[oops"}},
       1,
       "zorva-signal: migration FAILED: history is disabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto run = signal(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << run.output;
    if (c.line.ends_with("…")) {
      EXPECT_NE(run.output.find(c.line.substr(0, c.line.size() - 3)), std::string::npos) << run.output;
    } else {
      EXPECT_NE(run.output.find(c.line + "\n"), std::string::npos) << run.output;
    }
    EXPECT_EQ(run.output.find("listening on"), std::string::npos) << run.output;
  }
  EXPECT_FALSE(has_table());

  // An empty old table: 0 rows, and the table exists afterwards.
  auto run = signal({"-migrate-sqlite", empty.string()}, {{"ZORVA_PG", url()}});
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("zorva-signal: migrated 0 session row(s) from " + empty.string() + " to PostgreSQL"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "0");

  // A fourth row that PostgreSQL refuses: the three before it stay.
  sql("ALTER TABLE sessions ADD CONSTRAINT za_no_refused CHECK (username IS DISTINCT FROM 'refuse-me')");
  std::string rows = std::string(kOldTable) + kColumns;
  for (int i = 1; i <= 5; ++i)
    rows += std::string(i > 1 ? "," : "") + "(" + std::to_string(i) + ", 'u', '" + (i == 4 ? "refuse-me" : "ok") +
            "', 'free', NULL, NULL, NULL, NULL, NULL, 1, " + std::to_string(1600000000 + i) + ", NULL)";
  const auto refused = sqlite_file(dir_, "za_refused.db", rows + ";");
  run = signal({"-migrate-sqlite", refused.string()}, {{"ZORVA_PG", url()}});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("zorva-signal: migration FAILED: insert (after 3 rows): ERROR: new row for relation "
                            "\"sessions\" violates check constraint \"za_no_refused\"\n"),
            std::string::npos)
      << run.output;
  EXPECT_EQ(sql("SELECT string_agg(session_id::text, ',' ORDER BY session_id) FROM sessions"), "1,2,3");

  // "-migrate-sqlite" with nothing after it is no import: the server starts.
  auto serving = Process::spawn({"/usr/bin/env", "-u", "ZORVA_PG", "-u", "ZORVA_MIGRATE_SQLITE",
                                 program("zorva_signal").string(), "-addr", "127.0.0.1:0", "-migrate-sqlite"});
  EXPECT_TRUE(serving.wait_for_line("zorva-signal listening on ", 20s)) << serving.output();
}

TEST_F(HistoryImport, AFileThatCannotBeReadToItsEndImportsNothing) {
  // Enough rows for many leaf pages; then one leaf in the middle is
  // overwritten, as a damaged disk would leave it.
  std::string script = std::string(kOldTable) + "BEGIN;";
  for (int i = 0; i < 3000; ++i)
    script += std::string(kColumns) + "(" + std::to_string(i) + ", 'user-" + std::to_string(i) + "', '" +
              std::string(150, 'n') + "', 'free', NULL, NULL, NULL, NULL, NULL, 1, " + std::to_string(1600000000 + i) +
              ", NULL);";
  script += "COMMIT;";
  const auto file = sqlite_file(dir_, "za_damaged.db", script);
  const auto size = fs::file_size(file);
  ASSERT_GT(size, 100u * 4096u);
  {
    int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string junk = random_bytes(4096, 7);
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), static_cast<off_t>((size / 4096 / 2) * 4096)), 4096);
    ::close(fd);
  }
  auto run = signal({"-migrate-sqlite", file.string()}, {{"ZORVA_PG", url()}});
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_NE(run.output.find("zorva-signal: migration FAILED: read (after "), std::string::npos) << run.output;
  EXPECT_FALSE(has_table());
}

}  // namespace
}  // namespace zorva::test
