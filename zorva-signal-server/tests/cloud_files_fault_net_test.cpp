// The file API where the store fails half-way (a test double of the store
// interface over the local folder, against a real PostgreSQL): a copy, a
// folder deletion and a move that stop part-way leave the usage equal to
// what is stored; the path rewrite changes all three tables or none. And the
// route table without cloud storage: every route decodes its request first,
// then answers 503.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <zorva/server/app_state.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/file_api.hpp"
#include "cloud_bench.hpp"

namespace zorva::server::cloud {
namespace {

namespace asio = boost::asio;

// The local folder, with copy, remove and rename failing on demand: the
// n-th call after fail_at (counted from 1).
class FailingStore final : public s3::ObjectStore {
 public:
  // The values are indexes into calls_ and fail_at_, so they have to stay 0 to 2 and match the
  // size of both arrays.
  enum Op { Copy = 0, Remove = 1, Rename = 2 };
  explicit FailingStore(std::shared_ptr<s3::ObjectStore> inner) : inner_(std::move(inner)) {}
  // Counting starts over here, so n is relative to this moment and not to the life of the store:
  // fail_at(Copy, 3) lets two more copies pass and fails the third. An n of 0 disarms the
  // operation. The other two operations keep their own settings, which is why the removes that
  // clean up after a failed copy still work.
  void fail_at(Op op, int n) {
    calls_[op] = 0;
    fail_at_[op] = n;
  }
  // A failing rename that copied but did not delete its source (a rename
  // that is a copy and a delete, as on S3).
  bool rename_leaves_source = false;

  asio::awaitable<s3::StoreResult<s3::ObjectMeta>> head(std::string key) override {
    co_return co_await inner_->head(std::move(key));
  }
  asio::awaitable<s3::StoreResult<std::string>> get(std::string key) override {
    co_return co_await inner_->get(std::move(key));
  }
  asio::awaitable<s3::StoreResult<std::string>> get_range(std::string key, std::uint64_t offset,
                                                         std::uint64_t length) override {
    co_return co_await inner_->get_range(std::move(key), offset, length);
  }
  asio::awaitable<s3::StoreResult<std::unique_ptr<s3::ByteStream>>> get_stream(std::string key) override {
    co_return co_await inner_->get_stream(std::move(key));
  }
  asio::awaitable<s3::StoreStatus> put(std::string key, std::string bytes, s3::WriteOptions options) override {
    co_return co_await inner_->put(std::move(key), std::move(bytes), std::move(options));
  }
  asio::awaitable<s3::StoreResult<std::string>> multipart_start(std::string key, s3::WriteOptions options) override {
    co_return co_await inner_->multipart_start(std::move(key), std::move(options));
  }
  asio::awaitable<s3::StoreResult<s3::CompletedPart>> multipart_part(std::string key, std::string upload_id,
                                                                     std::uint32_t number, std::string bytes) override {
    co_return co_await inner_->multipart_part(std::move(key), std::move(upload_id), number, std::move(bytes));
  }
  asio::awaitable<s3::StoreStatus> multipart_complete(std::string key, std::string upload_id,
                                                      std::vector<s3::CompletedPart> parts) override {
    co_return co_await inner_->multipart_complete(std::move(key), std::move(upload_id), std::move(parts));
  }
  asio::awaitable<s3::StoreStatus> multipart_abort(std::string key, std::string upload_id) override {
    co_return co_await inner_->multipart_abort(std::move(key), std::move(upload_id));
  }
  asio::awaitable<s3::StoreStatus> remove(std::string key) override {
    // The failure is returned before the inner store is called, so the object that should have
    // been removed is still there.
    if (failing(Remove)) co_return unexpected(s3::StoreError{"injected remove failure", false, false});
    co_return co_await inner_->remove(std::move(key));
  }
  asio::awaitable<s3::StoreResult<std::vector<s3::ObjectEntry>>> list(std::string prefix) override {
    co_return co_await inner_->list(std::move(prefix));
  }
  asio::awaitable<s3::StoreResult<s3::Listing>> list_level(std::string prefix) override {
    co_return co_await inner_->list_level(std::move(prefix));
  }
  asio::awaitable<s3::StoreStatus> copy(std::string from, std::string to) override {
    // Nothing has been written at the destination when this returns, so a failed copy leaves
    // neither a partial object nor a replaced one.
    if (failing(Copy)) co_return unexpected(s3::StoreError{"injected copy failure", false, false});
    co_return co_await inner_->copy(std::move(from), std::move(to));
  }
  asio::awaitable<s3::StoreStatus> rename(std::string from, std::string to) override {
    if (failing(Rename)) {
      // The keys are passed on without a move and the result of the copy is dropped: the caller
      // sees only the injected failure, while the object now stands at both keys.
      if (rename_leaves_source) (void)co_await inner_->copy(from, to);
      co_return unexpected(s3::StoreError{"injected rename failure", false, false});
    }
    co_return co_await inner_->rename(std::move(from), std::move(to));
  }

 private:
  // The equality makes a failure happen once per arming: with n = 3 the calls count 1, 2, 3, the
  // third fails, and the fourth passes again. Because of the short circuit, calls are counted only
  // while the operation is armed.
  bool failing(Op op) { return fail_at_[op] != 0 && ++calls_[op] == fail_at_[op]; }
  std::shared_ptr<s3::ObjectStore> inner_;
  std::atomic<int> calls_[3] = {0, 0, 0};
  // A plain array beside the atomic counters: arm it between two runs of the bench, not while a
  // store call is under way.
  int fail_at_[3] = {0, 0, 0};
};

// Seeds objects and their usage row for the user alice, calls the file API functions directly on a
// bench whose store is the failing one, and then compares three views: the keys in the store, the
// usage row and the reply. The seeding and the API go through the same store_, so a failure armed
// before a seed could only touch copy, remove and rename, never the put that seeding uses.
class CloudFilesFaults : public ::testing::Test {
 protected:
  CloudFilesFaults() : store_(std::make_shared<FailingStore>(local_store(dir_))), b_(store_) {
    // Runs cloud_db to its end before a test body sends its first SQL statement. The bench comes
    // in as a parameter and not as a capture, since a coroutine's parameters live in its frame
    // while captures live in the lambda object.
    b_.run([](Bench& b) -> asio::awaitable<void> { (void)co_await cloud_db(*b.cfg); }(b_));
  }
  // Objects written straight into the store, with the usage they take.
  void seed(const std::vector<std::pair<std::string, std::size_t>>& files) {
    std::uint64_t bytes = 0, objects = 0;
    for (const auto& [path, size] : files) {
      // A failed ASSERT leaves only seed, before the usage row is written; the calling test goes
      // on.
      auto st = b_.run(store_->put("users/alice/" + path, test::random_bytes(size, size), {}));
      ASSERT_TRUE(st) << st.error().text;
      bytes += size;
      // A ".keep" marker adds its bytes (none in these tests) but no object, the same rule the API
      // is held to.
      if (!path.ends_with(".keep")) ++objects;
    }
    // A second seed in one test adds to the row instead of replacing it: after 600,3 a further
    // 4-byte file gives 604,4. Seeding a path that is already stored would therefore count it
    // twice.
    b_.sql("INSERT INTO cloud_usage (user_sub, plan, bytes, objects) VALUES ('alice', 'basic', " +
           std::to_string(bytes) + ", " + std::to_string(objects) +
           ") ON CONFLICT (user_sub) DO UPDATE SET bytes = cloud_usage.bytes + EXCLUDED.bytes, "
           "objects = cloud_usage.objects + EXCLUDED.objects");
  }
  // "path:size" of every object below users/alice/.
  std::string stored() {
    auto r = b_.run(store_->list("users/alice/"));
    std::string out;
    // 12 is the length of "users/alice/", so only the path the user knows is left. The tests
    // compare the whole string, which relies on the listing coming in key order.
    for (const auto& e : *r) out += (out.empty() ? "" : " ") + e.key.substr(12) + ":" + std::to_string(e.size);
    return out;
  }
  // "bytes,objects" of what the store holds (markers are no objects).
  std::string held() {
    // Computed from the listing alone, without the usage row, so that comparing it with
    // b_.usage("alice") shows any drift between what is charged and what is stored.
    std::uint64_t bytes = 0, objects = 0;
    auto listed = b_.run(store_->list("users/alice/"));
    for (const auto& e : *listed) {
      bytes += e.size;
      if (!e.key.ends_with("/.keep")) ++objects;
    }
    return std::to_string(bytes) + "," + std::to_string(objects);
  }
  // The request is filled by position: source, destination, overwrite, dir. The account is a local
  // of the coroutine, so it lives in the frame until copy_paths has finished, whatever that keeps
  // a reference to.
  Response copy(CopyMoveReq req) {
    return b_.run([](Bench& b, CopyMoveReq req) -> asio::awaitable<Response> {
      Account alice{"alice", Plan::Basic};
      co_return co_await copy_paths(b.cfg, alice, std::move(req));
    }(b_, std::move(req)));
  }
  // Unlike a copy, a move is given only the subject and no plan.
  Response move(CopyMoveReq req) {
    return b_.run([](Bench& b, CopyMoveReq req) -> asio::awaitable<Response> {
      std::string sub = "alice";
      co_return co_await move_paths(b.cfg, sub, std::move(req));
    }(b_, std::move(req)));
  }
  Response delete_dir(std::string path) {
    return b_.run([](Bench& b, std::string path) -> asio::awaitable<Response> {
      std::string sub = "alice";
      co_return co_await delete_folder(b.cfg, sub, std::move(path));
    }(b_, std::move(path)));
  }

  // The order of these members matters: the store is built over the folder and the bench over the
  // store, and destruction runs the other way, so the folder goes last.
  test::TempDir dir_;
  std::shared_ptr<FailingStore> store_;
  Bench b_;
};

// The copy takes the entries in key order, a.bin, b.bin, c.bin and then the marker in/.keep, which
// is what makes "the n-th copy" name a known file in each step below.
TEST_F(CloudFilesFaults, ACopyFailingHalfWayDeletesItsCopiesAndReleasesTheCharge) {
  seed({{"src/a.bin", 100}, {"src/b.bin", 200}, {"src/c.bin", 300}, {"src/in/.keep", 0}});
  const std::string before = stored();
  store_->fail_at(FailingStore::Copy, 3);
  Response r = copy({"src", "dst", false, true});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"copy failed","failed":"src/c.bin"})");
  EXPECT_EQ(stored(), before);
  // The charge made for the copy is gone again: 100 + 200 + 300 bytes in 3 objects, the marker not
  // counted.
  EXPECT_EQ(b_.usage("alice"), "600,3");
  EXPECT_EQ(b_.ingress("alice"), "0");

  // Where the second copy replaced an object, that copy stays (the old
  // object is gone): the usage follows what is stored.
  seed({{"dst/b.bin", 4}});
  // The usage stands at 604,4 here. This time dst/a.bin is new, dst/b.bin replaces the 4-byte
  // object, and the third copy fails.
  store_->fail_at(FailingStore::Copy, 3);
  r = copy({"src", "dst", true, true});
  EXPECT_EQ(r.body, R"({"error":"copy failed","failed":"src/c.bin"})");
  EXPECT_EQ(stored(), "dst/b.bin:200 src/a.bin:100 src/b.bin:200 src/c.bin:300 src/in/.keep:0");
  // 604 + 200 - 4 = 800. The new dst/a.bin was deleted and released, while dst/b.bin was already
  // an object before the copy, so the count stays at 4.
  EXPECT_EQ(b_.usage("alice"), "800,4");
  EXPECT_EQ(held(), "800,4");

  // A failing marker copy ends it too: the three copies made go again.
  store_->fail_at(FailingStore::Copy, 4);
  r = copy({"src", "dst2", false, true});
  EXPECT_EQ(r.body, R"({"error":"copy failed","failed":"src/in/.keep"})");
  EXPECT_EQ(b_.usage("alice"), "800,4");
  EXPECT_EQ(held(), "800,4");

  // Without a failure the whole charge stays.
  store_->fail_at(FailingStore::Copy, 0);
  r = copy({"src", "dst2", false, true});
  EXPECT_EQ(r.body, R"({"bytes":600,"count":3,"ok":true})");
  // 800 + 600 bytes and 4 + 3 objects. The marker is copied too but appears in neither count.
  EXPECT_EQ(b_.usage("alice"), "1400,7");
  EXPECT_EQ(held(), "1400,7");
}

// Entries are deleted in key order, so the third removal is dir/3.bin: 10 and 20 bytes are gone by
// then, and 105,5 becomes 75,3.
TEST_F(CloudFilesFaults, AFolderDeletionFailingPartWayReleasesWhatItDeleted) {
  seed({{"dir/1.bin", 10}, {"dir/2.bin", 20}, {"dir/3.bin", 30}, {"dir/in/.keep", 0}, {"dir/z.bin", 40},
        {"other.bin", 5}});
  store_->fail_at(FailingStore::Remove, 3);
  Response r = delete_dir("dir");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"storage backend error"})");
  EXPECT_EQ(stored(), "dir/3.bin:30 dir/in/.keep:0 dir/z.bin:40 other.bin:5");
  EXPECT_EQ(b_.usage("alice"), "75,3");
  EXPECT_EQ(held(), "75,3");
  // Again, without the failure: the rest goes, the marker counts as no object.
  store_->fail_at(FailingStore::Remove, 0);
  r = delete_dir("dir");
  // The reply's "deleted" counts all three entries removed, the marker among them, but the usage
  // drops by two objects only, from 3 to 1.
  EXPECT_EQ(r.body, R"({"deleted":3,"freed":70,"ok":true})");
  EXPECT_EQ(b_.usage("alice"), "5,1");
  EXPECT_EQ(held(), "5,1");
}

// Paths in the database follow a move only when all of it succeeded. After a partial move the
// share still names src/a.bin although the object is now at dst/a.bin.
TEST_F(CloudFilesFaults, AMoveFailingAtItsThirdEntryKeepsWhatMovedAndNoPathChanges) {
  seed({{"src/a.bin", 1}, {"src/b.bin", 2}, {"src/c.bin", 3}, {"dst/c.bin", 9}});
  b_.sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES ('s1', 'alice', 'src/a.bin', 1)");
  store_->fail_at(FailingStore::Rename, 3);
  Response r = move({"src", "dst", true, true});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"move failed","failed":"src/c.bin","moved":2})");
  EXPECT_EQ(stored(), "dst/a.bin:1 dst/b.bin:2 dst/c.bin:9 src/c.bin:3");
  EXPECT_EQ(b_.sql("SELECT path FROM cloud_shares"), "src/a.bin");
  // Two renames onto free names change nothing in the totals, and the third did not touch the
  // 9-byte dst/c.bin: 1 + 2 + 3 + 9 = 15.
  EXPECT_EQ(b_.usage("alice"), "15,4");

  // A rename that copied but could not delete its source leaves the object
  // at both keys: the second copy is charged, what it replaced released.
  store_->fail_at(FailingStore::Rename, 1);
  // Only src/c.bin is left in the source, so it is the first rename now. It overwrites the 9-byte
  // dst/c.bin and stays at its source as well.
  store_->rename_leaves_source = true;
  r = move({"src", "dst", true, true});
  EXPECT_EQ(r.body, R"({"error":"move failed","failed":"src/c.bin","moved":0})");
  EXPECT_EQ(stored(), "dst/a.bin:1 dst/b.bin:2 dst/c.bin:3 src/c.bin:3");
  // 15 - 9 for the object replaced + 3 for the second copy = 9, and the four keys are still four
  // objects.
  EXPECT_EQ(b_.usage("alice"), "9,4");
  EXPECT_EQ(held(), "9,4");
}

TEST_F(CloudFilesFaults, ThePathRewriteChangesAllThreeTablesOrNone) {
  seed({{"a/x.bin", 1}});
  // One row in each table that keeps a path below "a", and a constraint that makes one of the
  // three updates fail: "a" fits below 8 characters, "a-long-name" has 11. The shares and portals
  // could take the new path, so they show whether the rewrite is undone as a whole.
  b_.sql("INSERT INTO cloud_shares (token, owner_sub, path, created_at) VALUES ('s1', 'alice', 'a/x.bin', 1);"
         "INSERT INTO cloud_portals (token, owner_sub, name, dest_path, max_package_bytes, max_daily_bytes, "
         "created_at) VALUES ('p1', 'alice', 'in', 'a', 1, 1, 1);"
         "INSERT INTO cloud_packages (id, portal_token, owner_sub, grant_token, grant_expires_at, folder, "
         "declared_files, declared_bytes, created_at) VALUES ('k1', 'p1', 'alice', 'g', 1, 'a', 1, 1, 1);"
         "ALTER TABLE cloud_packages ADD CONSTRAINT zk_short_folder CHECK (length(folder) < 8)");
  Response r = move({"a", "a-long-name", false, true});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"storage backend error"})");
  // The objects moved; no path changed.
  EXPECT_EQ(stored(), "a-long-name/x.bin:1");
  EXPECT_EQ(b_.sql("SELECT path FROM cloud_shares") + " " + b_.sql("SELECT dest_path FROM cloud_portals") + " " +
                b_.sql("SELECT folder FROM cloud_packages"),
            "a/x.bin a a");
  // Moved back, objects and paths agree again.
  r = move({"a-long-name", "a", false, true});
  // No row names a-long-name, so moving back has no path to change; the rows still say "a", which
  // is where the object is again.
  EXPECT_EQ(r.body, R"({"bytes":1,"count":1,"ok":true})");
  EXPECT_EQ(b_.sql("SELECT path FROM cloud_shares") + " " + b_.sql("SELECT dest_path FROM cloud_portals") + " " +
                b_.sql("SELECT folder FROM cloud_packages"),
            "a/x.bin a a");
}

// ------------------------------------------------------------------ without cloud storage

Response call(const Router& r, Request req) {
  // Each request gets its own io_context: run() returns once the handler has finished, so the
  // references the lambda captures outlive the coroutine. get() then hands over the reply or
  // rethrows what the handler threw.
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, [&]() -> asio::awaitable<Response> { co_return co_await r.handle(req); },
                          asio::use_future);
  ctx.run();
  return f.get();
}

// Sign-in is required here but no request carries a token. Answering 503 and not 401 shows that
// the missing storage is reported before the token is looked at, and the 400 and 422 replies show
// that decoding comes before both.
TEST(CloudFileRoutes, WithoutCloudStorageEveryRouteDecodesThenAnswers503) {
  test::EnvVar dir("ZORVA_CLOUD_DIR", nullptr), s3("ZORVA_CLOUD_S3_ENDPOINT", nullptr),
      auth("ZORVA_REQUIRE_AUTH", "1"), issuer("ZORVA_OIDC_ISSUER", "http://127.0.0.1:9"),
      audience("ZORVA_OIDC_AUDIENCE", "zorva-signal");
  // Holds back what building the router prints to stderr; the text captured is thrown away after
  // the build.
  testing::internal::CaptureStderr();
  BuiltRouter built = build_router(ServerConfig{});
  (void)testing::internal::GetCapturedStderr();
  const std::string off = R"({"error":"cloud storage is not configured on this server"})";
  const std::string json = "application/json";
  struct Case {
    const char* method;
    const char* target;
    const char* body;  // sent as JSON when set
    int status;
    std::string reply;
  };
  // Each 503 has a counterpart that cannot be decoded: 400 for a query, 422 for a JSON body. The
  // column is where the decoder stopped: `{"size":1}` is 10 characters long and the missing field
  // is noticed at its closing brace. Unknown fields and an overwrite of null decode without
  // complaint, and the reserved name .send is not refused here, since paths are checked later.
  const std::vector<Case> cases = {
      {"GET", "/storage/status", nullptr, 503, off},
      {"GET", "/storage/quic-info", nullptr, 503, off},
      {"GET", "/storage/list?path=.send", nullptr, 503, off},
      {"GET", "/storage/list?dir=256", nullptr, 400, "Failed to deserialize query string: invalid value for `dir`"},
      {"PUT", "/storage/file?path=a", nullptr, 503, off},
      {"GET", "/storage/file?path=a", nullptr, 503, off},
      {"DELETE", "/storage/file?path=a&dir=1", nullptr, 503, off},
      {"DELETE", "/storage/file?path=a&dir=-1", nullptr, 400,
       "Failed to deserialize query string: invalid value for `dir`"},
      {"POST", "/storage/upload/init", R"({"path":"a","size":1})", 503, off},
      {"POST", "/storage/upload/init", R"({"size":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `path` at line 1 column 10"},
      {"GET", "/storage/upload/status?id=x", nullptr, 503, off},
      {"GET", "/storage/upload/status", nullptr, 400, "Failed to deserialize query string: missing field `id`"},
      {"PUT", "/storage/upload/part?id=x&n=0", nullptr, 503, off},
      {"PUT", "/storage/upload/part?id=x", nullptr, 400, "Failed to deserialize query string: missing field `n`"},
      {"POST", "/storage/upload/complete", R"({"uploadId":"x"})", 503, off},
      {"POST", "/storage/upload/abort", R"({"uploadId":"x"})", 503, off},
      {"POST", "/storage/upload/abort", R"({"uploadId":5})", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: integer `5`, expected a string at "
       "line 1 column 13"},
      {"POST", "/storage/mkdir", R"({"path":"a"})", 503, off},
      {"POST", "/storage/mkdir", R"({})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `path` at line 1 column 2"},
      {"POST", "/storage/rename", R"({"from":"a","to":"b","extra":[1]})", 503, off},
      {"POST", "/storage/move", R"({"from":"a","to":"b"})", 503, off},
      {"POST", "/storage/copy", R"({"from":"a","to":"b","overwrite":null,"dir":true})", 503, off},
      {"POST", "/storage/copy", R"({"from":"a"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `to` at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req;
    req.method = c.method;
    std::string target = c.target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    // A null body means no content type header either, as with a plain GET.
    if (c.body) {
      req.body = c.body;
      req.headers.add("content-type", json);
    }
    Response r = call(*built.router, std::move(req));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

}  // namespace
}  // namespace zorva::server::cloud
