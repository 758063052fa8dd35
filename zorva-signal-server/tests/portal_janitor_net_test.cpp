// The janitor's passes over a real PostgreSQL and either store, on a manual
// clock shifted past grants, ages and purge delays: every step checked row
// by row in the database and object by object in the store, and a second
// pass that changes nothing.
#include <gtest/gtest.h>

#include "cloud/cloud_store.hpp"
#include "cloud_bench.hpp"
#include "portal/janitor.hpp"

namespace zorva::server::cloud {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

struct Backend {
  const char* name;
  bool s3;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// A send id of the accepted form: `c` 32 times.
std::string send_id(char c) { return std::string(32, c); }

class Janitor : public ::testing::TestWithParam<Backend> {
 protected:
  Janitor()
      : s3_(GetParam().s3 ? std::optional<test::S3rver>(std::in_place, std::vector<std::string>{"zo-janitor"})
                          : std::nullopt),
        b_(s3_ ? s3_store(*s3_, "zo-janitor") : local_store(dir_)) {
    auto ready = b_.run([](std::shared_ptr<CloudConfig> c) -> asio::awaitable<bool> {
      co_return bool(co_await cloud_db(*c));
    }(b_.cfg));
    EXPECT_TRUE(ready);
    portal::install_janitor(b_.cfg);
    t0_ = b_.cfg->unix_now();
    b_.sql("INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('olga', 'premium', 1000, 20)");
    b_.sql("INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, "
           "created_at) VALUES ('tok', 'olga', 'P', 'Inbox', 1000, 1000, " + std::to_string(t0_) + ")");
  }

  std::int64_t now() const { return b_.cfg->unix_now(); }
  void pass() { b_.run(janitor_pass(b_.cfg)); }
  void put(const std::string& path, const std::string& bytes = {}) {
    auto r = b_.run(b_.cfg->store->put("users/olga/" + path, bytes, {}));
    ASSERT_TRUE(r) << r.error().text;
  }
  // Every key below olga's root, without the root, in key order.
  std::vector<std::string> keys() {
    auto listed = b_.run(b_.cfg->store->list("users/olga/"));
    EXPECT_TRUE(listed);
    std::vector<std::string> out;
    if (listed)
      for (const auto& o : *listed) out.push_back(o.key.substr(std::string("users/olga/").size()));
    return out;
  }
  // A package of portal "tok" with one declared file row.
  void package(const std::string& id, const std::string& status, const std::string& folder, int files,
               std::int64_t grant_expires_at, std::int64_t created_at) {
    b_.sql("INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, folder, status, "
           "files, declared_files, declared_bytes, created_at, client_ip) VALUES ('" + id + "', 'tok', 'olga', 'g', " +
           std::to_string(grant_expires_at) + ", " + (folder.empty() ? "NULL" : "'" + folder + "'") + ", '" + status +
           "', " + std::to_string(files) + ", 1, 1, " + std::to_string(created_at) + ", '198.51.100.7')");
    b_.sql("INSERT INTO cloud_package_files (package_id, path, size) VALUES ('" + id + "', 'a.txt', 1)");
  }
  // An upload of the package in the engine's table, last active at `touched`.
  void upload(const std::string& id, const std::string& package_id, std::int64_t touched) {
    std::lock_guard lk(b_.cfg->uploads_m);
    Upload u;
    u.owner_sub = "olga";
    u.path = "Inbox/" + package_id + "/f.bin";
    u.month_key = b_.month();
    u.package_id = package_id;
    u.size = 10;
    u.part_size = 10;
    u.part_count = 1;
    u.created_at = touched;
    u.touched_at = touched;
    b_.cfg->uploads[id] = u;
  }
  // "id status error files ip" of every package, then "id:count" of the
  // file rows, in id order.
  std::string packages() {
    return b_.sql("SELECT string_agg(id || ' ' || status || ' ' || coalesce(error, '-') || ' ' || files || ' ' || "
                  "coalesce(client_ip, '-'), E'\\n' ORDER BY id) FROM cloud_packages") +
           "\n" +
           b_.sql("SELECT string_agg(package_id || ':' || n, ' ' ORDER BY package_id) FROM (SELECT package_id, "
                  "count(*) AS n FROM cloud_package_files GROUP BY package_id) f");
  }
  // "id expires purged" of every send, in id order ("-" for NULL).
  std::string sends() {
    return b_.sql("SELECT string_agg(id || ' ' || (expires_at - " + std::to_string(t0_) + ") || ' ' || "
                  "coalesce((purged_at - " + std::to_string(t0_) + ")::text, '-'), E'\\n' ORDER BY id) FROM "
                  "cloud_sends");
  }
  void send(const std::string& id, std::int64_t expires_at, std::optional<std::int64_t> purged_at) {
    b_.sql("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at, purged_at) VALUES ('" + id +
           "', 'olga', " + std::to_string(t0_ - 100000) + ", " + std::to_string(expires_at) + ", " +
           (purged_at ? std::to_string(*purged_at) : "NULL") + ")");
  }

  test::TempDir dir_;
  std::optional<test::S3rver> s3_;
  Bench b_;
  std::int64_t t0_ = 0;
};

TEST_P(Janitor, OnePassDoesEveryStepInItsOrderAndASecondChangesNothing) {
  const std::int64_t day = 86400, t = t0_ + day;  // the pass runs one day on
  // A grant that ends exactly at the pass: abandoned, kept (it has a file).
  package("p01-edge", "uploading", "Inbox/p01-edge", 1, t, t0_);
  put("Inbox/p01-edge/.keep");
  put("Inbox/p01-edge/a.txt", "a");
  // A grant one second longer: untouched, also without a folder.
  package("p02-live-grant", "uploading", "", 0, t + 1, t0_);
  // Abandoned without a folder, then deleted in the same pass.
  package("p03-no-folder", "uploading", "", 0, t, t0_);
  // Not uploading and without a folder: deleted.
  package("p04-complete-no-folder", "complete", "", 0, t + day, t0_);
  // An empty abandoned folder: its marker and rows go, a sibling whose name
  // extends it does not keep it.
  package("p05-empty", "abandoned", "Inbox/p05-empty", 0, t0_, t0_);
  put("Inbox/p05-empty/.keep");
  put("Inbox/p05-empty two/f.bin", "x");
  // Something else at any depth: left alone.
  package("p06-deep", "abandoned", "Inbox/p06-deep", 0, t0_, t0_);
  put("Inbox/p06-deep/.keep");
  put("Inbox/p06-deep/sub/x/y.bin", "y");
  // A live upload of it in the engine's table: left alone.
  package("p07-live-upload", "abandoned", "Inbox/p07-live-upload", 0, t0_, t0_);
  put("Inbox/p07-live-upload/.keep");
  // An idle upload: the pass drops it first, then empties the folder.
  package("p08-idle-upload", "abandoned", "Inbox/p08-idle-upload", 0, t0_, t0_);
  put("Inbox/p08-idle-upload/.keep");
  // A marker that is already gone: the rows still go.
  package("p09-no-marker", "abandoned", "Inbox/p09-no-marker", 0, t0_, t0_);
  // Addresses: exactly 30 days old is forgotten, a second younger is kept.
  package("p10-30-days", "complete", "Inbox/p10", 1, t, t - 2592000);
  package("p11-younger", "complete", "Inbox/p11", 1, t, t - 2591999);

  // Sends: expired (purged now), active, purged 7 hours ago (the record
  // goes and its leftovers with it), purged a second less (stays).
  const std::string expired = send_id('a'), active = send_id('b'), old = send_id('c'), recent = send_id('d');
  send(expired, t - 1, std::nullopt);
  put(".send/" + expired + "/big.bin", "12345");
  b_.sql("INSERT INTO cloud_shares (token, owner_sub, path, is_dir, created_at) VALUES ('sh1', 'olga', '.send/" +
         expired + "', TRUE, 0)");
  send(active, t + 1, std::nullopt);
  put(".send/" + active + "/keep.bin", "k");
  send(old, t - 30000, t - 25200);
  put(".send/" + old + "/late.bin", "late");
  send(recent, t - 30000, t - 25199);
  put(".send/" + recent + "/late.bin", "late");

  b_.clock.advance(std::chrono::seconds(day));
  ASSERT_EQ(now(), t);
  upload("u-live", "p07-live-upload", t);
  upload("u-idle", "p08-idle-upload", t - 3601);
  pass();

  EXPECT_EQ(packages(),
            "p01-edge abandoned no activity for 24 hours 1 198.51.100.7\n"
            "p02-live-grant uploading - 0 198.51.100.7\n"
            "p06-deep abandoned - 0 198.51.100.7\n"
            "p07-live-upload abandoned - 0 198.51.100.7\n"
            "p10-30-days complete - 1 -\n"
            "p11-younger complete - 1 198.51.100.7\n"
            "p01-edge:1 p02-live-grant:1 p06-deep:1 p07-live-upload:1 p10-30-days:1 p11-younger:1");
  EXPECT_EQ(sends(), expired + " 86399 86400\n" + active + " 86401 -\n" + recent + " 56400 61201");
  std::vector<std::string> got = keys();
  EXPECT_EQ(got, (std::vector<std::string>{".send/" + active + "/keep.bin", ".send/" + recent + "/late.bin",
                                           "Inbox/p01-edge/.keep", "Inbox/p01-edge/a.txt",
                                           "Inbox/p05-empty two/f.bin", "Inbox/p06-deep/.keep",
                                           "Inbox/p06-deep/sub/x/y.bin", "Inbox/p07-live-upload/.keep"}));
  // The purge released the send's bytes and deleted its link, the leftover
  // object of the removed record was released too, and so was the idle
  // upload's reservation (by the engine, in the background).
  EXPECT_TRUE(b_.eventually([&] { return b_.usage("olga") == std::to_string(1000 - 5 - 4 - 10) + ",17"; }))
      << b_.usage("olga");
  EXPECT_EQ(b_.sql("SELECT count(*) FROM cloud_shares"), "0");
  {
    std::lock_guard lk(b_.cfg->uploads_m);
    EXPECT_EQ(b_.cfg->uploads.count("u-idle"), 0u);
    EXPECT_EQ(b_.cfg->uploads.count("u-live"), 1u);
  }

  // Nothing is left for a second pass at the same time.
  const std::string rows = packages(), sent = sends(), usage = b_.usage("olga");
  pass();
  EXPECT_EQ(packages(), rows);
  EXPECT_EQ(sends(), sent);
  EXPECT_EQ(keys(), got);
  EXPECT_EQ(b_.usage("olga"), usage);

  // Seven hours on, the records purged by then go (the first pass's purge
  // included), the send that expired meanwhile is purged; the live upload
  // gone, its package's folder empties.
  b_.clock.advance(25200s);
  {
    std::lock_guard lk(b_.cfg->uploads_m);
    b_.cfg->uploads.erase("u-live");
  }
  pass();
  EXPECT_EQ(sends(), active + " 86401 " + std::to_string(day + 25200));
  EXPECT_EQ(b_.sql("SELECT count(*) FROM cloud_packages WHERE id = 'p07-live-upload'"), "0");
  EXPECT_EQ(b_.sql("SELECT count(*) FROM cloud_package_files WHERE package_id = 'p07-live-upload'"), "0");
  got = keys();
  EXPECT_EQ(got, (std::vector<std::string>{"Inbox/p01-edge/.keep", "Inbox/p01-edge/a.txt", "Inbox/p05-empty two/f.bin",
                                           "Inbox/p06-deep/.keep", "Inbox/p06-deep/sub/x/y.bin"}));
}

TEST_P(Janitor, ExpiredSendsArePurgedTwoHundredAPassEarliestFirst) {
  // 250 expired sends, each with one object, expiring one second apart.
  b_.sql("INSERT INTO cloud_sends (id, owner_sub, created_at, expires_at) SELECT lpad(to_hex(i), 32, '0'), 'olga', 0, " +
         std::to_string(t0_ - 1000) + " + i FROM generate_series(1, 250) AS i");
  for (int i : {1, 200, 201, 250}) {
    char id[40];
    std::snprintf(id, sizeof id, "%032x", i);
    put(std::string(".send/") + id + "/f.bin", "f");
  }
  pass();
  EXPECT_EQ(b_.sql("SELECT count(*) || ',' || coalesce(max(expires_at) - " + std::to_string(t0_ - 1000) +
                   ", 0) FROM cloud_sends WHERE purged_at IS NOT NULL"),
            "200,200");
  EXPECT_EQ(keys(), (std::vector<std::string>{".send/" + std::string(29, '0') + "0c9/f.bin",
                                              ".send/" + std::string(29, '0') + "0fa/f.bin"}));
  pass();
  EXPECT_EQ(b_.sql("SELECT count(*) FROM cloud_sends WHERE purged_at IS NULL"), "0");
  EXPECT_EQ(keys(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Backends, Janitor, ::testing::Values(Backend{"local", false}, Backend{"s3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::server::cloud
