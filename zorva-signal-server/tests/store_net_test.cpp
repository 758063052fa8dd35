// The session store against a real PostgreSQL cluster: the pool's bound and
// its recovery, the schema made once (also over an older table), the
// connection-string forms, the insert of finished connections and the
// maintenance pass with its archive files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/store_texts.hpp>
#include <zorva/test/services.hpp>

#include "store/archive.hpp"
#include "store/store.hpp"

namespace zorva::server {
namespace {

namespace asio = boost::asio;
using test::Postgres;
using namespace std::chrono_literals;

// A fresh database of the test program's cluster and a store over it.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = pg().create_database();
    store_ = make_store(pg().url(db_));
  }
  virtual Postgres& pg() { return Postgres::shared(); }
  SessionStore make_store(const std::string& url, StoreSettings s = no_maintenance()) {
    return pg_config_from_url(url, rt_.executor(), s);
  }
  static StoreSettings no_maintenance() {
    StoreSettings s;
    s.maintenance = false;
    return s;
  }
  std::string sql(const std::string& q) { return pg().sql(db_, q); }
  // store_client, then one statement; the error text or the first cell.
  Result<std::string> run(const SessionStore& store, std::string q) {
    return rt_.block_on([](SessionStore st, std::string q) -> asio::awaitable<Result<std::string>> {
      auto c = co_await store_client(st);
      if (!c) co_return fail(c.error().text);
      auto r = co_await c->query(q);
      if (!r) co_return fail(r.error().text);
      co_return r->size() ? std::string(r->get(0, 0)) : std::string();
    }(store, std::move(q)));
  }

  rt::Runtime rt_{2};
  std::string db_;
  SessionStore store_;
};

TEST_F(StoreTest, TwentyAtOnceRunTheSchemaOnceOnAtMostEightConnections) {
  // Each operation holds its connection for a while and counts the pool's
  // connections the server sees at that moment.
  std::atomic<int> done{0};
  std::atomic<long> most{0};
  std::atomic<int> failures{0};
  for (int i = 0; i < 20; ++i) {
    asio::co_spawn(rt_.executor(), [&]() -> asio::awaitable<void> {
      auto c = co_await store_client(store_);
      if (!c) {
        ++failures;
      } else {
        auto r = co_await c->query(
            "SELECT (SELECT count(*) FROM pg_stat_activity WHERE application_name = 'zorva-signal' AND "
            "datname = current_database()), pg_sleep(0.15)");
        if (!r) ++failures;
        else {
          long n = std::stol(std::string(r->get(0, 0)));
          long prev = most.load();
          while (n > prev && !most.compare_exchange_weak(prev, n)) {}
        }
      }
      ++done;
    }, asio::detached);
  }
  for (int i = 0; i < 600 && done < 20; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(done, 20);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(store_.shared()->schema_runs.load(), 1u);
  EXPECT_LE(most.load(), 8);
  EXPECT_GE(most.load(), 2);
  EXPECT_LE(store_.pool()->open_count(), 8u);
  EXPECT_EQ(sql("SELECT count(*) FROM information_schema.columns WHERE table_name = 'sessions'"), "19");
}

TEST_F(StoreTest, AnOlderThirteenColumnTableGainsTheOtherSixAndKeepsItsRows) {
  sql("CREATE TABLE sessions (id BIGSERIAL PRIMARY KEY, session_id BIGINT, user_sub TEXT, username TEXT, "
      "plan TEXT NOT NULL DEFAULT 'free', ip TEXT, country TEXT, city TEXT, role TEXT, transport TEXT, "
      "bytes BIGINT NOT NULL DEFAULT 0, connected_at BIGINT NOT NULL, disconnected_at BIGINT);"
      "INSERT INTO sessions (session_id, user_sub, connected_at, bytes) VALUES (1, 'u1', 100, 5), (2, NULL, 200, 0);");
  auto r = run(store_, "SELECT count(*) FROM sessions WHERE app_version IS NULL AND rungs IS NULL");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "2");
  EXPECT_EQ(sql("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                "WHERE table_name = 'sessions'"),
            "id,session_id,user_sub,username,plan,ip,country,city,role,transport,bytes,connected_at,"
            "disconnected_at,app_version,platform,sig_rev,wire_rev,rejected,rungs");
  EXPECT_EQ(sql("SELECT session_id, user_sub, bytes FROM sessions ORDER BY id"), "1|u1|5\n2||0");
}

TEST_F(StoreTest, AFailedSchemaIsTriedAgainByTheNextCall) {
  // A view named sessions lets CREATE TABLE IF NOT EXISTS pass and makes the
  // first ALTER fail.
  sql("CREATE VIEW sessions AS SELECT 1 AS id");
  auto first = run(store_, "SELECT 1");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text.rfind("pg schema: ", 0), 0u) << first.error().text;
  sql("DROP VIEW sessions");
  auto second = run(store_, "SELECT count(*) FROM sessions");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(*second, "0");
  EXPECT_EQ(store_.shared()->schema_runs.load(), 2u);
}

TEST_F(StoreTest, ConnectionStringForms) {
  const std::string port = std::to_string(pg().port());
  struct Case {
    std::string url;
    std::string expect;  // "ok", or a piece of the error text
  } cases[] = {
      {"postgres://postgres@127.0.0.1:" + port + "/" + db_, "ok"},
      {"postgresql://postgres@127.0.0.1:" + port + "/" + db_, "ok"},
      {"postgres://postgres:unused-pass@127.0.0.1:" + port + "/" + db_ + "?connect_timeout=5", "ok"},
      {"host=127.0.0.1 port=" + port + " user=postgres dbname=" + db_, "ok"},
      // The port defaults to 5432, where no server of ours listens.
      {"postgres://postgres@127.0.0.1/" + db_, "port 5432"},
      // The string's sslmode applies: this cluster has no TLS.
      {"postgres://postgres@127.0.0.1:" + port + "/" + db_ + "?sslmode=require", "SSL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = run(make_store(c.url), "SELECT current_database()");
    if (c.expect == "ok") {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(*r, db_);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text.rfind("pg pool: ", 0), 0u) << r.error().text;
      EXPECT_NE(r.error().text.find(c.expect), std::string::npos) << r.error().text;
    }
  }

  // No value: history disabled, nothing printed, no connection tried.
  testing::internal::CaptureStderr();
  auto none = pg_config_from_url(std::nullopt, rt_.executor());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  auto r = run(none, "SELECT 1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "history is disabled");

  // A value that does not parse: one line that never repeats the value.
  for (const std::string bad : {"host=127.0.0.1 password=s3cret-value garbage", "postgresql://u:s%zz@h/d",
                                "postgres://u:s3cret-value@[::1/d"}) {
    testing::internal::CaptureStderr();
    auto store = pg_config_from_url(bad, rt_.executor());
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(store.has_pool());
    EXPECT_EQ(err.rfind("zorva-signal: bad ZORVA_PG url: ", 0), 0u) << err;
    EXPECT_NE(err.find(" (history disabled)\n"), std::string::npos) << err;
    EXPECT_EQ(err.find("s3cret"), std::string::npos) << err;
    EXPECT_EQ(err.find("s%zz"), std::string::npos) << err;
  }
}

TEST_F(StoreTest, ATerminatedBackendIsReplaced) {
  int first_pid = rt_.block_on([](SessionStore st) -> asio::awaitable<int> {
    auto c = co_await store_client(st);
    co_return c ? c->backend_pid() : 0;
  }(store_));
  ASSERT_GT(first_pid, 0);
  EXPECT_EQ(store_.pool()->idle_count(), 1u);
  EXPECT_EQ(sql("SELECT pg_terminate_backend(" + std::to_string(first_pid) + ")"), "t");
  // The server closes the socket; the idle connection notices without a query.
  for (int i = 0; i < 100 && sql("SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(first_pid)) != "0"; ++i)
    std::this_thread::sleep_for(20ms);
  auto r = run(store_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(*r, std::to_string(first_pid));
  EXPECT_EQ(store_.pool()->open_count(), 1u);
}

TEST_F(StoreTest, AConnectionAbandonedMidResultIsClosedNotHandedOn) {
  ASSERT_TRUE(run(store_, "SELECT 1"));
  int pid = 0;
  auto task = rt::spawn(rt_.executor(), [](SessionStore st, int* pid) -> asio::awaitable<void> {
    auto c = co_await store_client(st);
    if (!c) co_return;
    *pid = c->backend_pid();
    auto r = co_await c->query("SELECT pg_sleep(30)");
    (void)r;
  }(store_, &pid));
  for (int i = 0; i < 200 && sql("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT pg_sleep(30)%'") != "1"; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_GT(pid, 0);
  task.cancel();
  for (int i = 0; i < 200 && store_.pool()->open_count() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(store_.pool()->open_count(), 0u);
  auto r = run(store_, "SELECT pg_backend_pid()");
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(*r, std::to_string(pid));
}

// The down-and-up case stops its cluster: it gets one of its own.
class StoreDownTest : public StoreTest {
 protected:
  Postgres& pg() override { return own_; }
  Postgres own_;
};

TEST_F(StoreDownTest, WithTheDatabaseDownOperationsFailThenSucceedOnceItIsBack) {
  own_.stop();
  auto down = run(store_, "SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text.rfind("pg pool: ", 0), 0u) << down.error().text;
  EXPECT_EQ(store_.pool()->open_count(), 0u);
  own_.start();
  auto up = run(store_, "SELECT count(*) FROM sessions");
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_EQ(*up, "0");

  // Lost again with a connection in the pool: the pooled one is replaced.
  own_.stop();
  EXPECT_FALSE(run(store_, "SELECT 1"));
  own_.start();
  auto again = run(store_, "SELECT 1");
  ASSERT_TRUE(again) << again.error().text;
}

// ---------------------------------------------------------------- insert

LiveSession record(std::uint64_t id) {
  LiveSession r;
  r.id = id;
  r.connected_at = 1700000000;
  r.ip = "203.0.113.7";
  r.plan = "unknown";
  return r;
}

TEST_F(StoreTest, FinishedConnectionsBecomeRows) {
  std::vector<LiveSession> recs;
  {
    LiveSession r = record(1);
    r.role = "sender";
    r.transport = "quic";
    r.bytes = 1ull << 60;
    r.user_sub = "user-1";
    r.username = "Ann";
    r.plan = "premium";
    r.country = "PL";
    r.city = "Kraków";
    r.app_version = "0.28.1";
    r.platform = "linux";
    r.sig_rev = 3;
    r.wire_rev = 7;
    std::vector<SessionRung> rungs;
    for (int i = 0; i < 10; ++i) rungs.push_back({"rung" + std::to_string(i), 40, ""});
    rungs[0] = {std::string(30, 'a'), 5000000000ull, "it \"broke\""};
    rungs[1] = {"", 0, ""};
    rungs[2] = {std::string(23, 'b') + "\xc5\x82", 1, std::string(30, 'e')};
    r.rungs = rungs;
    recs.push_back(r);
  }
  {
    LiveSession r = record(2);
    r.rejected = "belowFloor";
    r.ip = "";
    r.bytes = UINT64_MAX;
    r.rungs = std::vector<SessionRung>{};
    recs.push_back(r);
  }
  for (auto& r : recs)
    rt_.block_on(insert_session(store_, r, 1700000100));
  EXPECT_EQ(sql("SELECT session_id, user_sub, username, plan, ip, country, city, role, transport, bytes, "
                "connected_at, disconnected_at, app_version, platform, sig_rev, wire_rev, rejected, "
                "coalesce(rungs, 'NULL'), ip IS NULL FROM sessions ORDER BY session_id"),
            "1|user-1|Ann|premium|203.0.113.7|PL|Kraków|sender|quic|1125899906842624|1700000000|1700000100|"
            "0.28.1|linux|3|7||"
            "[{\"rung\":\"aaaaaaaaaaaaaaaaaaaaaaaa\",\"ms\":4294967295,\"err\":\"it \\\"broke\\\"\"},{},"
            "{\"rung\":\"bbbbbbbbbbbbbbbbbbbbbbb\",\"ms\":1,\"err\":\"eeeeeeeeeeeeeeeeeeeeeeee\"},"
            "{\"rung\":\"rung3\",\"ms\":40},{\"rung\":\"rung4\",\"ms\":40},{\"rung\":\"rung5\",\"ms\":40},"
            "{\"rung\":\"rung6\",\"ms\":40},{\"rung\":\"rung7\",\"ms\":40}]|f\n"
            "2|||unknown||||||1125899906842624|1700000000|1700000100|||||belowFloor|NULL|t");
}

TEST_F(StoreTest, AFailedInsertPrintsOneLine) {
  auto down = make_store("postgres://postgres@127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/x");
  testing::internal::CaptureStderr();
  rt_.block_on(insert_session(down, record(9), 1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("zorva-signal: db insert failed: pg pool: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);

  // A statement the database refuses.
  ASSERT_TRUE(run(store_, "SELECT 1"));
  sql("ALTER TABLE sessions ADD CONSTRAINT small_bytes CHECK (bytes < 10)");
  LiveSession r = record(10);
  r.bytes = 20;
  testing::internal::CaptureStderr();
  rt_.block_on(insert_session(store_, r, 1));
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("zorva-signal: db insert failed: insert: ERROR: ", 0), 0u) << err;
  EXPECT_NE(err.find("small_bytes"), std::string::npos) << err;
}

TEST_F(StoreTest, ErrorsCarrySqlstateAndConstraint) {
  ASSERT_TRUE(run(store_, "SELECT 1"));
  sql("CREATE TABLE t (k TEXT CONSTRAINT t_k_key UNIQUE)");
  auto e = rt_.block_on([](SessionStore st) -> asio::awaitable<pg::PgError> {
    auto c = co_await store_client(st);
    std::vector<pg::Param> p = {pg::Param::text(std::string("a"))};
    auto a = co_await c->query("INSERT INTO t VALUES ($1)", p);
    auto b = co_await c->query("INSERT INTO t VALUES ($1)", p);
    co_return b ? pg::PgError{} : b.error();
  }(store_));
  EXPECT_EQ(e.sqlstate, "23505");
  EXPECT_EQ(e.constraint, "t_k_key");
  EXPECT_EQ(e.text, "ERROR: duplicate key value violates unique constraint \"t_k_key\"");
}

TEST_F(StoreTest, TransactionsAndBatches) {
  auto r = rt_.block_on([](SessionStore st) -> asio::awaitable<std::string> {
    auto c = co_await store_client(st);
    (void)co_await c->batch("CREATE TABLE k (v BIGINT); INSERT INTO k VALUES (1);");
    (void)co_await c->begin();
    std::vector<pg::Param> p = {pg::Param::i64(2)};
    (void)co_await c->query("INSERT INTO k VALUES ($1)", p);
    (void)co_await c->rollback();
    (void)co_await c->begin();
    p = {pg::Param::i64_array({3, 4})};
    (void)co_await c->query("INSERT INTO k SELECT unnest($1::bigint[])", p);
    (void)co_await c->commit();
    auto rows = co_await c->query("SELECT string_agg(v::text, ',' ORDER BY v) FROM k");
    co_return std::string(rows->get(0, 0));
  }(store_));
  EXPECT_EQ(r, "1,3,4");
  // A connection handed back inside a transaction is not reused.
  rt_.block_on([](SessionStore st) -> asio::awaitable<void> {
    auto c = co_await store_client(st);
    (void)co_await c->begin();
  }(store_));
  EXPECT_EQ(store_.pool()->idle_count(), 0u);
}

// ---------------------------------------------------------------- archive

class ArchivePassTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    ASSERT_TRUE(run(store_, "SELECT 1"));
  }
  // Rows of two months (UTC): 2024-01 and 2024-02.
  void add_rows(int jan, int feb) {
    sql("INSERT INTO sessions (session_id, plan, connected_at, bytes, rungs) SELECT g, 'free', 1704067200 + g, g, "
        "CASE WHEN g = 1 THEN 'not json' ELSE '[{\"rung\":\"quic\",\"ms\":5}]' END FROM generate_series(1, " +
        std::to_string(jan) + ") g;"
        "INSERT INTO sessions (session_id, plan, connected_at, bytes) SELECT g, 'free', 1706745600 + g, g FROM "
        "generate_series(1, " + std::to_string(feb) + ") g;");
  }
  std::string zcat(const std::string& name) {
    auto r = test::run_command("zcat " + (dir_ / name).string());
    EXPECT_EQ(r.status, 0);
    return r.out;
  }
  test::TempDir tmp_;
  std::filesystem::path dir_ = tmp_.path() / "archive";
};

TEST_F(ArchivePassTest, RowsOfTwoMonthsGoToTwoFilesAndASecondPassAppends) {
  add_rows(3, 2);
  const std::int64_t cutoff = 1800000000;
  EXPECT_EQ(rt_.block_on(archive_old_sessions(store_, dir_.string(), cutoff)), 5u);
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "0");
  for (const char* f : {"sessions-2024-01.jsonl.gz", "sessions-2024-02.jsonl.gz"})
    EXPECT_EQ(test::run_command(std::string("gzip -t ") + (dir_ / f).string()).status, 0) << f;
  std::string jan = zcat("sessions-2024-01.jsonl.gz");
  EXPECT_EQ(std::count(jan.begin(), jan.end(), '\n'), 3);
  // Members in key order; unparseable rungs text becomes null.
  EXPECT_EQ(jan.substr(0, jan.find('\n')),
            "{\"app_version\":null,\"bytes\":1,\"city\":null,\"connected_at\":1704067201,\"country\":null,"
            "\"disconnected_at\":null,\"id\":1,\"ip\":null,\"plan\":\"free\",\"platform\":null,\"rejected\":null,"
            "\"role\":null,\"rungs\":null,\"session_id\":1,\"sig_rev\":null,\"transport\":null,\"user_sub\":null,"
            "\"username\":null,\"wire_rev\":null}");
  EXPECT_NE(jan.find("\"rungs\":[{\"ms\":5,\"rung\":\"quic\"}]"), std::string::npos);

  add_rows(2, 0);
  EXPECT_EQ(rt_.block_on(archive_old_sessions(store_, dir_.string(), cutoff)), 2u);
  jan = zcat("sessions-2024-01.jsonl.gz");
  EXPECT_EQ(std::count(jan.begin(), jan.end(), '\n'), 5);
  EXPECT_EQ(test::run_command("gzip -t " + (dir_ / "sessions-2024-01.jsonl.gz").string()).status, 0);
  std::string feb = zcat("sessions-2024-02.jsonl.gz");
  EXPECT_EQ(std::count(feb.begin(), feb.end(), '\n'), 2);
}

TEST_F(ArchivePassTest, ABacklogGoesInBatchesAndOneLineReportsIt) {
  add_rows(12000, 0);
  test::EnvVar d("ZORVA_LOG_ARCHIVE_DIR", dir_.string().c_str());
  test::EnvVar days("ZORVA_LOG_ARCHIVE_DAYS", "3");
  testing::internal::CaptureStderr();
  rt_.block_on(maintenance_pass(store_));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "zorva-signal: db: archived 12000 session row(s) to " + dir_.string() + "\n");
  std::string jan = zcat("sessions-2024-01.jsonl.gz");
  EXPECT_EQ(std::count(jan.begin(), jan.end(), '\n'), 12000);
  // Three batches, three members.
  std::string bytes = test::read_file(dir_ / "sessions-2024-01.jsonl.gz");
  std::string_view rest = bytes;
  auto scan = archive::scan_members([&rest](char* b, std::size_t n) -> long {
    std::size_t k = std::min(n, rest.size());
    std::memcpy(b, rest.data(), k);
    rest.remove_prefix(k);
    return static_cast<long>(k);
  });
  EXPECT_EQ(scan.members, 3u);
  EXPECT_EQ(scan.good, bytes.size());
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "0");
}

TEST_F(ArchivePassTest, WithoutAFolderOldRowsArePrunedByTheRetentionAge) {
  add_rows(4, 0);
  sql("INSERT INTO sessions (plan, connected_at) VALUES ('free', extract(epoch from now())::bigint)");
  test::EnvVar d("ZORVA_LOG_ARCHIVE_DIR", nullptr);
  {
    test::EnvVar off("ZORVA_DB_RETAIN_DAYS", "0");
    rt_.block_on(maintenance_pass(store_));
    EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "5");
  }
  test::EnvVar days("ZORVA_DB_RETAIN_DAYS", " +45 ");
  testing::internal::CaptureStderr();
  rt_.block_on(maintenance_pass(store_));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "zorva-signal: db: pruned 4 session row(s) past the retention window\n");
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "1");
}

TEST_F(ArchivePassTest, AnUnusableFolderDeletesNothing) {
  add_rows(2, 0);
  test::write_file(tmp_.path() / "file", "x");
  std::string bad = (tmp_.path() / "file" / "archive").string();
  testing::internal::CaptureStderr();
  EXPECT_EQ(rt_.block_on(archive_old_sessions(store_, bad, 1800000000)), 0u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("zorva-signal: db: archive dir " + bad + " unusable: ", 0), 0u) << err;
  EXPECT_NE(err.find(" \u2014 NOT deleting; rows stay in PostgreSQL\n"), std::string::npos) << err;
  EXPECT_EQ(sql("SELECT count(*) FROM sessions"), "2");
}

TEST_F(StoreTest, TheMaintenanceTaskStartsOnce) {
  test::EnvVar d("ZORVA_LOG_ARCHIVE_DIR", nullptr);
  test::EnvVar days("ZORVA_DB_RETAIN_DAYS", "0");
  StoreSettings s;
  s.maintenance_period = 50ms;
  auto store = make_store(pg().url(db_), s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(run(store, "SELECT 1"));
  EXPECT_TRUE(store.shared()->maintenance_started.load());
  EXPECT_FALSE(store_.shared()->maintenance_started.load());
}

}  // namespace
}  // namespace zorva::server
