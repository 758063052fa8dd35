// The tag service's database frame against a real PostgreSQL: the schema
// made once by concurrent first callers, one sweeper start, and a failed
// schema tried again by the next caller.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/test/services.hpp>

#include "tag/service.hpp"

namespace zorva::server::tag {
namespace {

namespace asio = boost::asio;
using test::Postgres;
using namespace std::chrono_literals;

class TagDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Postgres::shared().create_database();
    service_ = std::make_shared<TagService>(pg::Pool::create(Postgres::shared().url(db_), rt_.executor()));
    service_->set_sweeper([this](std::shared_ptr<pg::Pool> pool) {
      ++sweepers_;
      EXPECT_EQ(pool, service_->pool());
    });
  }
  // The reply text of one `db()`: "ok" or the refusal.
  std::string open() {
    return rt_.block_on([](std::shared_ptr<TagService> s) -> asio::awaitable<std::string> {
      auto op = s->db();
      auto c = co_await std::move(op);
      if (!c) co_return std::to_string(c.error().status) + " " + c.error().error;
      co_return "ok";
    }(service_));
  }

  rt::Runtime rt_{2};
  std::string db_;
  std::shared_ptr<TagService> service_;
  std::atomic<int> sweepers_{0};
};

TEST_F(TagDbTest, ConcurrentFirstCallersShareOneSchemaBatchAndOneSweeper) {
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < 12; ++i)
    asio::co_spawn(rt_.executor(), [&]() -> asio::awaitable<void> {
      auto op = service_->db();
      auto c = co_await std::move(op);
      if (c) ++ok;
      ++done;
    }, asio::detached);
  for (int i = 0; i < 400 && done < 12; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(ok, 12);
  EXPECT_EQ(service_->schema_runs(), 1u);
  EXPECT_EQ(sweepers_, 1);
  EXPECT_EQ(open(), "ok");
  EXPECT_EQ(service_->schema_runs(), 1u);
  EXPECT_EQ(Postgres::shared().sql(db_, "SELECT count(*) FROM pg_tables WHERE tablename IN "
                                        "('tag_users','tag_contacts','tag_offers','tag_messages','profile_keys')"),
            "5");
  // A new process runs the batch again over the same tables, harmlessly.
  TagService again(pg::Pool::create(Postgres::shared().url(db_), rt_.executor()));
  EXPECT_EQ(rt_.block_on([&]() -> asio::awaitable<bool> {
              auto op = again.db();
              co_return (co_await std::move(op)).has_value();
            }()),
            true);
}

TEST_F(TagDbTest, AFailedSchemaIsRefusedAndTriedAgain) {
  // An older table without the indexed column makes the batch fail.
  Postgres::shared().sql(db_, "CREATE TABLE tag_offers (id TEXT PRIMARY KEY);");
  EXPECT_EQ(open(), "500 tag schema: ERROR: column \"recipient_sub\" does not exist");
  EXPECT_EQ(sweepers_, 0);
  Postgres::shared().sql(db_, "DROP TABLE tag_offers;");
  EXPECT_EQ(open(), "ok");
  EXPECT_EQ(service_->schema_runs(), 2u);
  EXPECT_EQ(sweepers_, 1);

  // Without a server: the pool's text.
  TagService down(pg::Pool::create("postgres://postgres@127.0.0.1:1/x?connect_timeout=5", rt_.executor()));
  auto r = rt_.block_on([&]() -> asio::awaitable<std::string> {
    auto op = down.db();
    auto c = co_await std::move(op);
    co_return c ? std::string("ok") : std::to_string(c.error().status) + " " + c.error().error;
  }());
  EXPECT_EQ(r.rfind("500 pg pool: ", 0), 0u) << r;
}

// The sweeper started by the first db() of a service, on a manual clock
// that the test moves, with a short pause between passes.
class TagSweepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = Postgres::shared().create_database();
    TagSettings settings;
    settings.clock = &clock_;
    settings.sweep_period = 20ms;
    service_ = std::make_shared<TagService>(pg::Pool::create(Postgres::shared().url(db_), rt_.executor()), settings);
  }
  std::string sql(const std::string& q) { return Postgres::shared().sql(db_, q); }
  std::int64_t now() const { return clock_.unix_ms() / 1000; }
  // Polls `q` until it gives `want` (the sweeper runs on its own).
  bool eventually(const std::string& q, const std::string& want) {
    for (int i = 0; i < 200; ++i) {
      if (sql(q) == want) return true;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << q << " gives " << sql(q) << ", not " << want;
    return false;
  }

  rt::ManualClock clock_;
  rt::Runtime rt_{2};
  std::string db_;
  std::shared_ptr<TagService> service_;
};

TEST_F(TagSweepTest, PassesExpireAndDeleteByTheClock) {
  // The schema first (without starting anything), then the rows.
  {
    auto pool = pg::Pool::create(Postgres::shared().url(db_), rt_.executor());
    TagService setup(pool);
    setup.set_sweeper([](std::shared_ptr<pg::Pool>) {});
    ASSERT_TRUE(rt_.block_on([&]() -> asio::awaitable<bool> {
      auto op = setup.db();
      co_return (co_await std::move(op)).has_value();
    }()));
  }
  const std::int64_t t = now();
  auto row = [](const std::string& id, const char* state, std::int64_t updated, std::int64_t expires) {
    return "('" + id + "', 'a', 'b', '[]', 1, 1, '" + state + "', " + std::to_string(updated) + ", " +
           std::to_string(updated) + ", " + std::to_string(expires) + ")";
  };
  sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, created_at, "
      "updated_at, expires_at) VALUES " +
      row("open_past", "created", t - 10, t - 1) + "," + row("open_now", "delivered", t - 10, t) + "," +
      row("open_later", "created", t - 10, t + 100) + "," + row("idle", "accepted", t - 604801, t - 604801) + "," +
      row("idle_edge", "accepted", t - 604800, t - 604800) + "," + row("ancient", "accepted", t - 99999999, 0) + "," +
      row("done_old", "done", t - 2592001, 0) + "," + row("done_edge", "done", t - 2592000, 0) + "," +
      row("declined_old", "declined", t - 2592001, 0) + "," + row("canceled_old", "canceled", t - 2592001, 0) + "," +
      row("expired_old", "expired", t - 2592001, 0) + ";" +
      "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) VALUES "
      "('m_old', 'a', 'b', 'x', " + std::to_string(t - 2592001) + ", NULL), "
      "('m_old_read', 'a', 'b', 'x', " + std::to_string(t - 2592001) + ", 1), "
      "('m_edge', 'a', 'b', 'x', " + std::to_string(t - 2592000) + ", NULL);");

  // The first db() starts the sweeper; its first pass runs at once.
  ASSERT_TRUE(rt_.block_on([&]() -> asio::awaitable<bool> {
    auto op = service_->db();
    co_return (co_await std::move(op)).has_value();
  }()));
  const std::string offers = "SELECT string_agg(id || '=' || state, ' ' ORDER BY id) FROM tag_offers";
  EXPECT_TRUE(eventually(offers,
                         "ancient=expired done_edge=done idle=expired idle_edge=accepted open_later=created "
                         "open_now=delivered open_past=expired"));
  EXPECT_TRUE(eventually("SELECT string_agg(id, ' ' ORDER BY id) FROM tag_messages", "m_edge"));
  EXPECT_EQ(sql("SELECT updated_at FROM tag_offers WHERE id = 'idle'"), std::to_string(t));

  // Thirty days and a bit later the expired ones go, and so does the rest.
  clock_.advance(std::chrono::seconds(2592001));
  EXPECT_TRUE(eventually(offers, "idle_edge=expired open_later=expired open_now=expired"));
  EXPECT_TRUE(eventually("SELECT count(*) FROM tag_messages", "0"));
  clock_.advance(std::chrono::seconds(2592001));
  EXPECT_TRUE(eventually("SELECT count(*) FROM tag_offers", "0"));
}

TEST_F(TagSweepTest, AFailingStatementIsSkipped) {
  ASSERT_TRUE(rt_.block_on([&]() -> asio::awaitable<bool> {
    auto op = service_->db();
    co_return (co_await std::move(op)).has_value();
  }()));
  // Updates of offers now fail; the deletions still run.
  sql("CREATE FUNCTION zt_refuse() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'no'; END $$;"
      "CREATE TRIGGER zt_refuse BEFORE UPDATE ON tag_offers FOR EACH ROW EXECUTE FUNCTION zt_refuse();");
  sql("INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, created_at, "
      "updated_at, expires_at) VALUES ('open', 'a', 'b', '[]', 1, 1, 'created', 1, 1, 2), "
      "('done', 'a', 'b', '[]', 1, 1, 'done', 1, 1, 2);"
      "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at) VALUES ('m', 'a', 'b', 'x', 1);");
  EXPECT_TRUE(eventually("SELECT count(*) FROM tag_messages", "0"));
  EXPECT_TRUE(eventually("SELECT string_agg(id || '=' || state, ' ') FROM tag_offers", "open=created"));
}

}  // namespace
}  // namespace zorva::server::tag
