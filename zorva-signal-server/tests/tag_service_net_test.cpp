// The tag service's database frame against a real PostgreSQL: the schema
// made once by concurrent first callers, one sweeper start, and a failed
// schema tried again by the next caller.
#include <gtest/gtest.h>

#include <atomic>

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

}  // namespace
}  // namespace zorva::server::tag
