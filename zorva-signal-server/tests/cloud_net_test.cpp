// The cloud storage engine against a real PostgreSQL (a fresh database per
// test) and both object stores: the accounting under concurrency, and one
// table of upload and download scenarios run on the local folder and on
// s3rver (started once for its test).
#include <gtest/gtest.h>

#include <atomic>

#include <zorva/core/rt.hpp>
#include <zorva/test/services.hpp>

#include "cloud/cloud.hpp"
#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "cloud_bench.hpp"
#include "store/pg.hpp"

namespace zorva::server::cloud {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::random_bytes;

constexpr std::uint64_t MiB = 1048576;

// How concurrent reservations ended: granted, refused for the quota, or
// failed otherwise.
struct Outcomes {
  std::atomic<int> ok{0}, quota{0}, other{0};
  // The counters are atomic because reservations running at the same time report here. Errors
  // other than the quota go to their own counter, so a backend failure cannot pass for a refusal.
  void count(const CloudStatus& r) {
    if (r) ++ok;
    else if (r.error().kind == CloudError::Kind::QuotaExceeded) ++quota;
    else ++other;
  }
};

// Blocks the test until the last task has ended, so the counters and the database are final when
// it returns. The tasks hold references to the test's locals, so call this before those go out of
// scope.
void join_all(Bench& b, std::vector<rt::Task>& tasks) {
  b.run([](std::vector<rt::Task>& t) -> asio::awaitable<void> {
    for (auto& x : t) co_await x.join();
  }(tasks));
}

TEST(CloudAccounting, TwentyConcurrentReservationsNeverPassTheQuota) {
  test::TempDir dir;
  Bench b(local_store(dir));
  // The first number is the storage quota, with room for 10 of the 20 reservations of 1000 bytes.
  // The zeros in the other two places refuse nothing: 10 ingress reservations are expected to
  // pass.
  b.cfg->limits["basic"] = CloudLimits{10000, 0, 0};
  Outcomes out;
  std::vector<rt::Task> tasks;
  for (int i = 0; i < 20; ++i)
    tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, Outcomes& out) -> asio::awaitable<void> {
      // The bench and the counters come in as arguments, not as captures. The lambda is a
      // temporary that dies with the statement, while a coroutine's arguments live in its own
      // frame; a capture would dangle after the first suspension.
      out.count(co_await reserve_ingress(*b.cfg, "alice", Plan::Basic, 1000, plan_limits(*b.cfg, Plan::Basic),
                                         b.month()));
    }(b, out)));
  join_all(b, tasks);
  EXPECT_EQ(out.ok.load(), 10);
  EXPECT_EQ(out.quota.load(), 10);
  EXPECT_EQ(out.other.load(), 0);
  EXPECT_EQ(b.usage("alice"), "10000,10");
  EXPECT_EQ(b.ingress("alice"), "10000");
}

// Upload and storage reservations, egress additions and status reads of one
// account at once: all lock its usage row before its month row, so none fails
// (a deadlock would come back as a backend error) and the sums hold.
TEST(CloudAccounting, MixedReservationsOfOneAccountShareTheQuotaWithoutDeadlock) {
  test::TempDir dir;
  Bench b(local_store(dir));
  b.cfg->limits["basic"] = CloudLimits{10000, 0, 0};
  const CloudLimits limits = plan_limits(*b.cfg, Plan::Basic);
  const std::string m = b.month();
  Outcomes uploads, stored;
  std::vector<rt::Task> tasks;
  // Ten rounds of four kinds of task put 40 tasks on the same account. The two reserving kinds ask
  // for 20 * 1000 bytes together, twice the quota.
  for (int i = 0; i < 10; ++i) {
    tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, CloudLimits l, std::string m,
                                                   Outcomes& out) -> asio::awaitable<void> {
      out.count(co_await reserve_ingress(*b.cfg, "alice", Plan::Basic, 1000, l, m));
    }(b, limits, m, uploads)));
    tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, CloudLimits l, Outcomes& out) -> asio::awaitable<void> {
      out.count(co_await reserve_storage(*b.cfg, "alice", Plan::Basic, 1000, 1, l));
    }(b, limits, stored)));
    // The egress call is already an awaitable, so it is spawned without a wrapper.
    tasks.push_back(rt::spawn(b.rt.executor(), add_egress(*b.cfg, "alice", m, 3)));
    tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, std::string m) -> asio::awaitable<void> {
      (void)co_await account_status(*b.cfg, "alice", Plan::Basic, m);
    }(b, m)));
  }
  join_all(b, tasks);
  // Which kind wins the quota depends on scheduling, so only the sums are fixed: 10 granted and 10
  // refused.
  EXPECT_EQ(uploads.ok.load() + stored.ok.load(), 10);
  EXPECT_EQ(uploads.quota.load() + stored.quota.load(), 10);
  EXPECT_EQ(uploads.other.load() + stored.other.load(), 0);
  EXPECT_EQ(b.usage("alice"), "10000,10");
  // Only uploads count as ingress. With 6 uploads and 4 storage reservations granted, usage is
  // "10000,10" while ingress is 6000.
  EXPECT_EQ(b.ingress("alice"), std::to_string(1000 * uploads.ok.load()));
  // Egress is outside the storage quota, so all ten additions of 3 bytes count.
  EXPECT_EQ(b.egress("alice"), "30");
}

TEST(CloudAccounting, RefundsReleasesAndEgressStayExactAndNeverNegative) {
  test::TempDir dir;
  Bench b(local_store(dir));
  CloudConfig& c = *b.cfg;
  const std::string m = b.month();
  // A refused reservation leaves nothing behind, not even the plan row.
  auto refused = b.run(reserve_ingress(c, "newbie", Plan::Free, 2, plan_limits(c, Plan::Free), m));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, CloudError::Kind::QuotaExceeded);
  EXPECT_EQ(b.sql("SELECT count(*) FROM cloud_usage WHERE user_sub = 'newbie'"), "0");
  EXPECT_EQ(b.sql("SELECT count(*) FROM cloud_traffic WHERE user_sub = 'newbie'"), "0");
  // This is 2 to the power 63, one more than a signed 64-bit BIGINT can hold. It gets an error of
  // its own instead of a quota refusal.
  auto out_of_range = b.run(reserve_ingress(c, "bob", Plan::Max, 9223372036854775808ull, {}, m));
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().text, "declared size is out of range");

  // The basic quota edge: 10 bytes left pass, 11 do not.
  b.sql("INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('bob', 'basic', 107374182390, 3)");
  EXPECT_TRUE(b.run(reserve_ingress(c, "bob", Plan::Basic, 10, plan_limits(c, Plan::Basic), m)));
  // The quota is now full, so a single byte is refused, and the 507 reply shows used equal to
  // limit. The refusal must not change the count of 4 either.
  auto over = b.run(reserve_ingress(c, "bob", Plan::Basic, 1, plan_limits(c, Plan::Basic), m));
  ASSERT_FALSE(over);
  auto reply = cloud_error_response(over.error());
  EXPECT_EQ(reply.status, 507);
  EXPECT_EQ(reply.body, R"({"error":"storage quota exceeded","limit":107374182400,"used":107374182400})");
  EXPECT_EQ(b.usage("bob"), "107374182400,4");

  // Reserve 100, 40 arrive, refund: usage back, the 40 stay as ingress.
  EXPECT_TRUE(b.run(reserve_ingress(c, "carol", Plan::Premium, 100, plan_limits(c, Plan::Premium), m)));
  // The arguments are the reserved and the received bytes. Usage drops by the full 100 and by one
  // object, ingress only by the 60 that never came, which leaves 40.
  b.run(refund_ingress(c, "carol", m, 100, 40));
  EXPECT_EQ(b.usage("carol"), "0,0");
  EXPECT_EQ(b.ingress("carol"), "40");
  // Refunds and releases beyond what is counted stop at 0.
  b.run(refund_ingress(c, "carol", m, 1000, 0));
  b.run(release_usage(c, "carol", 5000, 7));
  EXPECT_EQ(b.usage("carol"), "0,0");
  EXPECT_EQ(b.ingress("carol"), "0");
  // A release for an account without a row must not create one.
  b.run(release_usage(c, "nobody", 5, 1));
  EXPECT_EQ(b.sql("SELECT count(*) FROM cloud_usage WHERE user_sub = 'nobody'"), "0");

  // Egress: nothing for 0 bytes, a new month row for 5, additions add up.
  b.run(add_egress(c, "dave", m, 0));
  EXPECT_EQ(b.sql("SELECT count(*) FROM cloud_traffic WHERE user_sub = 'dave'"), "0");
  b.run(add_egress(c, "dave", m, 5));
  b.run(add_egress(c, "dave", m, 7));
  EXPECT_EQ(b.sql("SELECT ingress || ',' || egress FROM cloud_traffic WHERE user_sub = 'dave'"), "0,12");
  // Without a plan and without a usage row the free plan's 10 GiB apply.
  EXPECT_TRUE(b.run(sync_plan_and_egress(c, "dave", m, 10737418240ull - 12, std::nullopt)));
  auto spent = b.run(sync_plan_and_egress(c, "dave", m, 10737418240ull - 11, std::nullopt));
  ASSERT_FALSE(spent);
  // The text still says 12: the call checks the bytes asked for but does not add them, so the
  // caller has to count egress itself through add_egress.
  EXPECT_EQ(cloud_error_text(spent.error()), "egress 12/10737418240");
  // A given plan is recorded.
  EXPECT_TRUE(b.run(sync_plan_and_egress(c, "dave", m, 1, Plan::Max)));
  EXPECT_EQ(b.sql("SELECT plan FROM cloud_usage WHERE user_sub = 'dave'"), "max");
  // Concurrent additions lose nothing.
  std::vector<rt::Task> tasks;
  // There is no row for erin yet, so the tasks also race to create it. 16 * 3 = 48 shows that
  // neither the insert nor an update was lost.
  for (int i = 0; i < 16; ++i)
    tasks.push_back(rt::spawn(b.rt.executor(), add_egress(c, "erin", m, 3)));
  join_all(b, tasks);
  EXPECT_EQ(b.sql("SELECT egress FROM cloud_traffic WHERE user_sub = 'erin'"), "48");
}

TEST(CloudAccounting, SchemaOnceOverAnOlderDatabase) {
  test::TempDir dir;
  Bench b(local_store(dir));
  // These tables lack columns that the checks below look for, such as name in cloud_shares and
  // portal_ingress in cloud_traffic. The seeded rows show that the upgrade keeps existing data.
  b.sql("CREATE TABLE cloud_shares (token TEXT PRIMARY KEY, owner_sub TEXT NOT NULL, path TEXT NOT NULL, "
        "is_dir BOOLEAN NOT NULL DEFAULT FALSE, pass_salt BYTEA, pass_hash BYTEA, expires_at BIGINT, "
        "max_downloads BIGINT, downloads BIGINT NOT NULL DEFAULT 0, created_at BIGINT NOT NULL, "
        "revoked BOOLEAN NOT NULL DEFAULT FALSE);"
        "INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES ('t', 'o', 'p', 1);"
        "CREATE TABLE cloud_traffic (user_sub TEXT NOT NULL, ym TEXT NOT NULL, ingress BIGINT NOT NULL DEFAULT 0, "
        "egress BIGINT NOT NULL DEFAULT 0, PRIMARY KEY (user_sub, ym));"
        "CREATE TABLE cloud_portals (token TEXT PRIMARY KEY, owner_sub TEXT NOT NULL, name TEXT NOT NULL, "
        "message TEXT NOT NULL DEFAULT '', dest_path TEXT NOT NULL, require_email BOOLEAN NOT NULL DEFAULT TRUE, "
        "pass_salt BYTEA, pass_hash BYTEA, max_package_bytes BIGINT NOT NULL, max_daily_bytes BIGINT NOT NULL, "
        "day_bytes BIGINT NOT NULL DEFAULT 0, day_start BIGINT NOT NULL DEFAULT 0, notify_emails TEXT NOT NULL "
        "DEFAULT '', expires_at BIGINT, enabled BOOLEAN NOT NULL DEFAULT TRUE, revoked BOOLEAN NOT NULL DEFAULT "
        "FALSE, created_at BIGINT NOT NULL, packages INTEGER NOT NULL DEFAULT 0, bytes BIGINT NOT NULL DEFAULT 0);"
        "INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, "
        "created_at) VALUES ('pt', 'o', 'n', 'inbox', 1, 1, 1);");
  std::vector<rt::Task> tasks;
  std::atomic<int> fails{0};
  // Two first uses at once race to set up the schema, and neither may fail because the other got
  // there first.
  for (int i = 0; i < 2; ++i)
    tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, std::atomic<int>& fails) -> asio::awaitable<void> {
      auto c = co_await cloud_db(*b.cfg);
      if (!c) ++fails;
    }(b, fails)));
  b.run([](std::vector<rt::Task>& t) -> asio::awaitable<void> {
    for (auto& x : t) co_await x.join();
  }(tasks));
  EXPECT_EQ(fails.load(), 0);
  // The backslash makes the underscore literal; a bare one in LIKE matches any character.
  EXPECT_EQ(b.sql("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE 'cloud\\_%'"), "8");
  EXPECT_EQ(b.sql("SELECT count(*) FROM pg_indexes WHERE indexname LIKE 'idx_cloud_%'"), "6");
  // The old row survives, and its new name column is NULL, which is printed as "-".
  EXPECT_EQ(b.sql("SELECT token || ',' || coalesce(name, '-') FROM cloud_shares"), "t,-");
  EXPECT_EQ(b.sql("SELECT count(*) FROM information_schema.columns WHERE table_name = 'cloud_traffic' AND "
                  "column_name = 'portal_ingress'"),
            "1");
  // Old package folders move below their portal's destination, once.
  b.sql("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, folder, "
        "declared_files, declared_bytes, created_at) VALUES ('k', 'pt', 'o', 'g', 1, 'Ann 2024-05-01', 1, 1, 1)");
  // The first round moves the folder and the second must leave it alone. A batch that did not
  // recognise its own result would give "inbox/inbox/Ann 2024-05-01".
  for (int i = 0; i < 2; ++i) {
    auto r = b.run([](Bench& b) -> asio::awaitable<Result<std::string>> {
      auto c = co_await b.cfg->pool->acquire();
      if (!c) co_return fail(c.error().text);
      // Sent directly on a pooled connection, so the statements run in both rounds.
      auto r = co_await c->batch(kCloudSchemaBatch);
      if (!r) co_return fail(r.error().text);
      co_return std::string();
    }(b));
    EXPECT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(b.sql("SELECT folder FROM cloud_packages"), "inbox/Ann 2024-05-01");
}

TEST(CloudRegistry, ConcurrentStartsNeverPassTheInProgressLimit) {
  test::TempDir dir;
  Bench b(local_store(dir));
  std::atomic<int> ok{0}, busy{0};
  std::vector<rt::Task> tasks;
  // Forty starts against a limit of 32. Each has its own path, so they compete only for the number
  // of open uploads.
  for (int i = 0; i < 40; ++i)
    tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, std::atomic<int>& ok, std::atomic<int>& busy,
                                                   int i) -> asio::awaitable<void> {
      UploadActor a = UserActor{"alice"};
      std::string path = "f" + std::to_string(i);
      // Any other answer is counted in neither number, so an unexpected failure shows up as a sum
      // below 40.
      auto r = co_await init_upload(std::nullopt, b.cfg, a, path, 10, Plan::Basic);
      if (r.status == 200) ++ok;
      else if (r.status == 429 && r.body == R"({"error":"too many uploads in progress; finish or abort some first"})") ++busy;
    }(b, ok, busy, i)));
  b.run([](std::vector<rt::Task>& t) -> asio::awaitable<void> {
    for (auto& x : t) co_await x.join();
  }(tasks));
  EXPECT_EQ(ok.load(), 32);
  EXPECT_EQ(busy.load(), 8);
  // Each open upload reserves its 10 declared bytes, and the 8 refused ones reserve nothing.
  EXPECT_EQ(b.usage("alice"), "320,32");
  // A package's uploads count apart: 8 of them, then the same refusal.
  UploadActor pkg = PortalActor{"alice", "pkg1", "ptok"};
  // Indexes 0 to 7 pass and index 8, the ninth, is refused, although alice's own 32 are still
  // open.
  for (int i = 0; i < 9; ++i) {
    std::string path = "inbox/p" + std::to_string(i);
    auto r = b.run(init_upload(std::nullopt, b.cfg, pkg, path, 10, Plan::Basic));
    EXPECT_EQ(r.status, i < 8 ? 200 : 429) << i;
  }
  // With true the 8 package uploads are found, 8 * 10 = 80 bytes. With false nothing is, since
  // alice's own files are not below "inbox". The shortened "inbo" shows that a folder matches as a
  // whole name, not as a text prefix.
  auto st = pending_uploads_under(*b.cfg, "alice", "inbox", true);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->count, 8u);
  EXPECT_EQ(st->declared_bytes, 80u);
  EXPECT_FALSE(pending_uploads_under(*b.cfg, "alice", "inbox", false));
  EXPECT_FALSE(pending_uploads_under(*b.cfg, "alice", "inbo", true));
  // Access: another account, the owner on a package upload, a sender on the owner's.
  std::string own, package;
  // Keeps the last id of each sort; which one it is does not matter to the access checks.
  for (const auto& [id, u] : b.cfg->uploads) (u.package_id ? package : own) = id;
  UploadActor bob = UserActor{"bob"}, alice = UserActor{"alice"};
  // The refusals differ on purpose of the checks: another account is told that the upload is not
  // its own, while owner and sender are each told that the other's upload does not exist.
  EXPECT_EQ(b.run(upload_status(b.cfg, bob, own)).body, R"({"error":"not your upload"})");
  EXPECT_EQ(b.run(upload_status(b.cfg, alice, package)).body, R"({"error":"no such upload"})");
  EXPECT_EQ(b.run(upload_status(b.cfg, pkg, own)).status, 404);
  // Aborting an unknown id succeeds, so a client may repeat an abort whose reply it missed.
  EXPECT_EQ(b.run(abort_upload(b.cfg, alice, "00000000000000000000000000000000")).body, R"({"ok":true})");
}

TEST(CloudJanitor, PassesComeOnePeriodApartNeverAtStart) {
  test::TempDir dir;
  Bench b(local_store(dir));
  b.cfg->settings.janitor_period = std::chrono::milliseconds(300);
  // Shared between the test and the step stored in the config, so the counter outlives whichever
  // goes first.
  auto passes = std::make_shared<std::atomic<int>>(0);
  b.cfg->janitor_steps.push_back([passes]() -> asio::awaitable<void> {
    ++*passes;
    co_return;
  });
  // An idle upload is expired by a pass.
  UploadActor alice = UserActor{"alice"};
  auto init = b.run(init_upload(std::nullopt, b.cfg, alice, "j.bin", 5, Plan::Basic));
  ASSERT_EQ(init.status, 200);
  // Moves the bench clock 6 hours and 1 second on, which makes the upload idle for long enough.
  // The period between passes still runs in real time, as no further advance is needed for the
  // passes to come.
  b.clock.advance(std::chrono::seconds(21601));
  auto loop = rt::spawn(b.rt.executor(), janitor_loop(b.cfg, nullptr));
  // 100 ms is well inside the first period of 300 ms. The upload is already due, so a pass at the
  // start would show both in the counter and in the usage.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(passes->load(), 0);
  EXPECT_EQ(b.usage("alice"), "5,1");
  // A second pass shows that the loop goes on after the first.
  EXPECT_TRUE(b.eventually([&] { return passes->load() >= 2; }));
  EXPECT_TRUE(b.eventually([&] { return b.usage("alice") == "0,0"; }));
}

// A store whose final writes report a lost reply: applied or not, as the
// test says. It keeps writer tags as S3 does.
class LostReplyStore final : public s3::ObjectStore {
 public:
  explicit LostReplyStore(std::shared_ptr<s3::ObjectStore> inner) : inner_(std::move(inner)) {}
  // True completes the object and then reports the loss; false reports the loss without
  // completing. Change it only between uploads.
  bool apply = true;

  asio::awaitable<s3::StoreResult<s3::ObjectMeta>> head(std::string key) override {
    auto m = co_await inner_->head(key);
    if (m) {
      // Locked after the await, so the mutex is not held while the coroutine is suspended, when it
      // could resume on another thread.
      std::lock_guard lk(m_);
      if (auto it = writers_.find(key); it != writers_.end()) m->writer = it->second;
    }
    co_return m;
  }
  asio::awaitable<s3::StoreResult<std::string>> get(std::string key) override { return inner_->get(key); }
  asio::awaitable<s3::StoreResult<std::string>> get_range(std::string k, std::uint64_t o, std::uint64_t l) override {
    return inner_->get_range(k, o, l);
  }
  asio::awaitable<s3::StoreResult<std::unique_ptr<s3::ByteStream>>> get_stream(std::string key) override {
    return inner_->get_stream(key);
  }
  asio::awaitable<s3::StoreStatus> put(std::string key, std::string bytes, s3::WriteOptions w) override {
    auto st = co_await inner_->put(key, std::move(bytes), w);
    remember(key, w);
    co_return st;
  }
  asio::awaitable<s3::StoreResult<std::string>> multipart_start(std::string key, s3::WriteOptions w) override {
    {
      std::lock_guard lk(m_);
      // Stored by object key and not by upload id, so this holds one open multipart upload per
      // key.
      pending_[key] = w.writer.value_or("");
    }
    return inner_->multipart_start(key, w);
  }
  asio::awaitable<s3::StoreResult<s3::CompletedPart>> multipart_part(std::string k, std::string id, std::uint32_t n,
                                                                     std::string b) override {
    return inner_->multipart_part(k, id, n, std::move(b));
  }
  asio::awaitable<s3::StoreStatus> multipart_complete(std::string key, std::string id,
                                                      std::vector<s3::CompletedPart> parts) override {
    if (apply) {
      auto st = co_await inner_->multipart_complete(key, id, parts);
      // A real failure of the inner store is passed on as it is; only a completion that worked is
      // turned into a lost reply.
      if (!st) co_return st;
      std::lock_guard lk(m_);
      writers_[key] = pending_[key];
    }
    // Both settings end in this same error, so the caller cannot tell them apart from the reply
    // and has to look at the object's writer tag.
    co_return unexpected(s3::StoreError{"complete: the reply was lost", false, true});
  }
  asio::awaitable<s3::StoreStatus> multipart_abort(std::string k, std::string id) override {
    return inner_->multipart_abort(k, id);
  }
  asio::awaitable<s3::StoreStatus> remove(std::string key) override { return inner_->remove(key); }
  asio::awaitable<s3::StoreResult<std::vector<s3::ObjectEntry>>> list(std::string p) override { return inner_->list(p); }
  asio::awaitable<s3::StoreResult<s3::Listing>> list_level(std::string p) override { return inner_->list_level(p); }
  asio::awaitable<s3::StoreStatus> copy(std::string a, std::string b) override { return inner_->copy(a, b); }
  asio::awaitable<s3::StoreStatus> rename(std::string a, std::string b) override { return inner_->rename(a, b); }

 private:
  void remember(const std::string& key, const s3::WriteOptions& w) {
    std::lock_guard lk(m_);
    writers_[key] = w.writer.value_or("");
  }
  std::shared_ptr<s3::ObjectStore> inner_;
  std::mutex m_;
  // Tags by object key: writers_ for objects that stand in the store, pending_ for uploads not yet
  // completed. Both are guarded by m_.
  std::map<std::string, std::string> writers_, pending_;
};

TEST(CloudEngineFaults, AFinalWriteWithALostReplyIsSettledByItsWriterTag) {
  test::TempDir dir;
  auto lossy = std::make_shared<LostReplyStore>(local_store(dir));
  Bench b(lossy);
  UploadActor alice = UserActor{"alice"};
  // Runs one upload to its end before returning. The data is a coroutine argument, so it stays in
  // the frame for as long as the body reads from it, and the declared size is its exact length.
  auto upload = [&](const std::string& path, std::string data) {
    return b.run([](Bench& b, UploadActor a, std::string path, std::string data) -> asio::awaitable<ObjectResult> {
      ScriptedBody body(data);
      co_return co_await stream_body_to_object(b.cfg, a, path, body, data.size(), Plan::Basic);
    }(b, alice, path, std::move(data)));
  };
  // The completion went through unseen: the object is this upload's own and
  // complete, so the upload succeeded.
  std::string data = random_bytes(9 * MiB, 21);
  auto ok = upload("lost/a.bin", data);
  ASSERT_TRUE(ok) << ok.error().body;
  EXPECT_TRUE(b.run(lossy->get("users/alice/lost/a.bin")).value_or("") == data);
  EXPECT_EQ(b.usage("alice"), std::to_string(9 * MiB) + ",1");
  // It did not go through, and another upload's object stands at the key:
  // refunded, and the other object is left alone.
  lossy->apply = false;
  auto failed = upload("lost/a.bin", random_bytes(9 * MiB, 22));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().status, 500);
  EXPECT_TRUE(b.run(lossy->get("users/alice/lost/a.bin")).value_or("") == data);
  // The second reservation of 9 MiB and one object has been given back; what remains is the first
  // upload's.
  EXPECT_EQ(b.usage("alice"), std::to_string(9 * MiB) + ",1");
}

// The real server: the start lines of cloud storage.
TEST(CloudStart, StartLinesOfTheRealServer) {
  test::TempDir dir;
  // One database serves all the cases, so the later servers start over a schema that is already
  // there.
  std::string db = test::Postgres::shared().create_database();
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> lines;  // "{addr}" stands for the bound address
  };
  // In order: no public URL, so links use the bound address; a URL with spaces and a trailing
  // slash, which the expected link shows trimmed, beside limits of 2 elements, which are ignored
  // without disabling storage; a folder without PostgreSQL; an S3 endpoint without keys. The last
  // two leave cloud storage disabled while the server still starts.
  std::vector<Case> cases = {
      {{{"ZORVA_CLOUD_DIR", (dir / "zc_cloud").string()}, {"ZORVA_PG", test::Postgres::shared().url(db)}},
       {"zorva-signal: cloud: ZORVA_CLOUD_PUBLIC_URL is unset \u2014 share links use the listen address "
        "http://{addr}/storage",
        "zorva-signal: cloud storage ENABLED (share links at http://{addr}/storage/s/\u2026)"}},
      {{{"ZORVA_CLOUD_DIR", (dir / "zc_cloud").string()},
        {"ZORVA_PG", test::Postgres::shared().url(db)},
        {"ZORVA_CLOUD_PUBLIC_URL", " https://files.example.org/storage/ "},
        {"ZORVA_CLOUD_LIMITS", "{\"basic\": [1, 2]}"}},
       {"zorva-signal: cloud: bad ZORVA_CLOUD_LIMITS: invalid length 2, expected struct CloudLimits with 3 elements "
        "at line 1 column 16 (ignored)",
        "zorva-signal: cloud storage ENABLED (share links at https://files.example.org/storage/s/\u2026)"}},
      {{{"ZORVA_CLOUD_DIR", (dir / "zc_cloud").string()}},
       {"zorva-signal: cloud: backend configured but ZORVA_PG is not \u2014 accounting is required, cloud storage "
        "DISABLED"}},
      {{{"ZORVA_CLOUD_S3_ENDPOINT", "http://127.0.0.1:9"}, {"ZORVA_PG", test::Postgres::shared().url(db)}},
       {"zorva-signal: cloud: ZORVA_CLOUD_S3_ENDPOINT is set but ZORVA_CLOUD_S3_KEY/SECRET are not (cloud "
        "disabled)"}},
  };
  for (const auto& c : cases) {
    auto env = c.env;
    // The expected lines must appear even with the log turned off.
    env["ZORVA_LOG"] = "off";
    auto p = test::Process::spawn({test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"},
                                  test::Process::Options{env, std::nullopt, std::nullopt});
    auto listening = p.wait_for_line("zorva-signal listening on ", std::chrono::seconds(20));
    ASSERT_TRUE(listening) << p.output();
    // Skips the 4 characters of " on " and cuts at the next space. Without a further space, find
    // gives npos and the rest of the line is kept.
    std::string addr = listening->substr(listening->find(" on ") + 4);
    addr = addr.substr(0, addr.find(' '));
    // Taken by value because the placeholder is replaced in place. The search restarts from the
    // front each time and ends because an address never contains "{addr}", whose length is the 6
    // below.
    for (std::string line : c.lines) {
      for (auto at = line.find("{addr}"); at != std::string::npos; at = line.find("{addr}"))
        line.replace(at, 6, addr);
      EXPECT_TRUE(p.wait_for_line(line, std::chrono::seconds(10))) << line << "\n" << p.output();
    }
    p.kill();
  }
}

}  // namespace
}  // namespace zorva::server::cloud
