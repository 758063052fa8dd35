// One table of upload and download scenarios of the cloud engine, run on the
// local folder and on s3rver (one server for the whole table), each scenario
// in a fresh database.
#include <gtest/gtest.h>

#include <algorithm>

#include <zorva/server/http.hpp>

#include "cloud_bench.hpp"
#include "cloud/cloud_store.hpp"

namespace zorva::server::cloud {
namespace {

namespace asio = boost::asio;
using test::random_bytes;
// Typed as 64-bit, so that products such as 40 * MiB are worked out in the type the engine takes
// for sizes.
constexpr std::uint64_t MiB = 1048576;
const UploadActor kAlice = UserActor{"alice"};

// Throws when the body is not JSON, which ends the whole test and not just the one expectation.
nlohmann::json json_of(const Response& r) { return nlohmann::json::parse(r.body); }

// Gives a failed read back as its error text in angle brackets, so a comparison with the wanted
// content fails and prints the reason.
std::string store_get(Bench& b, const std::string& key) {
  auto r = b.run(b.cfg->store->get(key));
  return r ? *r : "<" + r.error().text + ">";
}
// Keeps no reason: whatever head gives that converts to false reads as "not there".
bool store_has(Bench& b, const std::string& key) { return static_cast<bool>(b.run(b.cfg->store->head(key))); }
// Staged parts of every upload of `sub` (each upload's record beside them
// is no part).
std::size_t staged(Bench& b, const std::string& sub) {
  auto r = b.run(b.cfg->store->list(user_root(sub) + "/.uploads/"));
  // A listing that fails must not look like an empty one, since the callers compare with 0; 999
  // makes that comparison fail.
  if (!r) return 999;
  return static_cast<std::size_t>(
      std::count_if(r->begin(), r->end(), [](const auto& e) { return !e.key.ends_with("/upload.json"); }));
}

// Starts an upload for alice on the Basic plan and gives its id. The check on the status is not
// fatal, as a function with a return value cannot use ASSERT; a refused start is reported with its
// body.
std::string init(Bench& b, std::uint64_t size, const std::string& path = "big/file.bin") {
  auto r = b.run(init_upload(std::nullopt, b.cfg, kAlice, path, size, Plan::Basic));
  EXPECT_EQ(r.status, 200) << r.body;
  return json_of(r).value("uploadId", "");
}

// Sends one part and waits for the reply. `data` is what really arrives and `declared` is the
// length announced beforehand; keeping them apart lets a test announce a wrong length or none.
Response put_part(Bench& b, const std::string& id, std::uint32_t n, std::string data,
                  std::optional<std::uint64_t> declared = std::nullopt) {
  // The lambda captures nothing and takes everything as parameters, because parameters are kept in
  // the coroutine frame while captures live in the lambda object, which is a temporary. The
  // spawned tasks below need this even more, as they outlive the statement that starts them.
  return b.run([](Bench& b, std::string id, std::uint32_t n, std::string data,
                  std::optional<std::uint64_t> declared) -> asio::awaitable<Response> {
    ScriptedBody body(std::move(data));
    co_return co_await put_upload_part(declared, b.cfg, kAlice, id, body, n);
  }(b, id, n, std::move(data), declared));
}

// A named step list run against a Bench of its own. A failing ASSERT returns from `run` alone, so
// the scenarios after it still run.
struct Scenario {
  const char* name;
  std::function<void(Bench&)> run;
};

// Built once, at the first call. The S3 test also uses the length of the table to make its
// buckets, so a new scenario needs no change there.
const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> table = {
      {"40 MiB in parts out of order assembles byte for byte",
       [](Bench& b) {
         // Random content differs from part to part, so two parts joined in the wrong order would
         // show in the byte comparison at the end.
         std::string data = random_bytes(40 * MiB, 11);
         std::string id = init(b, data.size());
         auto st = json_of(b.run(upload_status(b.cfg, kAlice, id)));
         // The engine picks the part size from the total: 40 MiB gives 8 MiB parts, numbered 0 to
         // 4, while the 20 MiB uploads further down get 4 MiB parts.
         EXPECT_EQ(st["partSize"], 8 * MiB);
         EXPECT_EQ(st["partCount"], 5);
         EXPECT_TRUE(st["have"].empty());
         // Parts at once, in a shuffled order.
         std::vector<rt::Task> tasks;
         // Sized before any task starts: each task holds a reference to its own element, which a
         // growing vector would invalidate.
         std::vector<Response> replies(5);
         for (std::uint32_t n : {4u, 1u, 3u, 0u, 2u})
           tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, std::string id, std::uint32_t n, std::string part,
                                                         Response& out) -> asio::awaitable<void> {
             // The chunk size does not divide the part: 8388608 bytes come as 83 chunks of 100000
             // and a last one of 88608, so the engine has to cope with uneven pieces.
             ScriptedBody body(std::move(part), 100000);
             out = co_await put_upload_part(8 * MiB, b.cfg, kAlice, id, body, n);
           }(b, id, n, data.substr(n * 8 * MiB, 8 * MiB), replies[n])));
         // The replies may be read only after every task has been joined, since the tasks write
         // them on the runtime.
         b.run([](std::vector<rt::Task>& t) -> asio::awaitable<void> {
           for (auto& x : t) co_await x.join();
         }(tasks));
         for (const auto& r : replies) EXPECT_EQ(r.body, R"({"ok":true})");
         // The list is in ascending order, although the parts were started as 4, 1, 3, 0, 2.
         EXPECT_EQ(json_of(b.run(upload_status(b.cfg, kAlice, id)))["have"], nlohmann::json({0, 1, 2, 3, 4}));
         // The one-byte body would be malformed too, yet the answer is 409 and not 400: a part
         // already held is refused before its length is judged. The byte is not charged either, as
         // the exact ingress figure below shows.
         EXPECT_EQ(put_part(b, id, 2, "x").status, 409);
         auto done = b.run(complete_upload(b.cfg, kAlice, id));
         ASSERT_TRUE(done) << done.error().body;
         EXPECT_EQ(done->dump(), R"({"ok":true,"size":41943040})");
         EXPECT_TRUE(store_get(b, "users/alice/big/file.bin") == data);
         EXPECT_EQ(staged(b, "alice"), 0u);
         EXPECT_EQ(b.usage("alice"), "41943040,1");
         EXPECT_EQ(b.ingress("alice"), "41943040");
         // Completing removes the upload, so a second call finds nothing to complete and cannot
         // book the file twice.
         auto again = b.run(complete_upload(b.cfg, kAlice, id));
         ASSERT_FALSE(again);
         EXPECT_EQ(again.error().body, R"({"error":"no such upload"})");
       }},
      {"the eighth malformed part drops the upload and refunds it",
       [](Bench& b) {
         std::string id = init(b, 20 * MiB);
         // Seven strikes, one short of the limit. Each is answered with the plain length error,
         // and the upload stays open.
         for (int i = 1; i <= 7; ++i) {
           auto r = put_part(b, id, 0, "abc");
           EXPECT_EQ(r.status, 400);
           EXPECT_EQ(json_of(r)["error"], "part 0 is 3 bytes, expected 4194304");
         }
         // A wrong announced length is refused without counting as a strike: otherwise this would
         // be the eighth and would bring the "dropped" reply. Its 3 bytes are not charged, so the
         // ingress below holds 7 x 3 and not 8 x 3.
         auto declared = put_part(b, id, 1, "abc", 3);
         EXPECT_EQ(json_of(declared)["error"], "part 1 declares 3 bytes, expected 4194304");
         // One byte over the 4 MiB part size. Too long counts as malformed just like too short,
         // which makes this the eighth strike.
         auto over = put_part(b, id, 4, std::string(4 * MiB + 1, 'x'));
         EXPECT_EQ(over.status, 400);
         EXPECT_EQ(json_of(over)["error"], "upload dropped after 8 malformed parts; init again");
         // This part has the right length, so the 404 can come only from the upload being gone.
         auto gone = put_part(b, id, 0, std::string(4 * MiB, 'x'));
         EXPECT_EQ(gone.status, 404);
         EXPECT_EQ(json_of(gone)["error"], "no such upload (init first)");
         EXPECT_EQ(b.usage("alice"), "0,0");
         // What arrived stays charged: 7 x 3 bytes and the over-long part.
         EXPECT_EQ(b.ingress("alice"), std::to_string(21 + 4 * MiB + 1));
         EXPECT_EQ(staged(b, "alice"), 0u);
       }},
      {"a part over the in-flight limit gets the busy reply",
       [](Bench& b) {
         // The configuration belongs to this scenario's Bench, so the changed limits need not be
         // put back.
         b.cfg->inflight.user_limit = 1;
         std::string id = init(b, 20 * MiB);
         // Shared between the task that reads the body and the test that watches `sent` and opens
         // `gate`; the body has to live as long as both.
         auto body = std::make_shared<ScriptedBody>(std::string(4 * MiB, 'a'));
         // The first call of next() is cut from 65536 to 1000 bytes, and the second waits at the
         // gate, so the request holds its slot for as long as the test wants.
         body->hang_after = 1000;
         Response first;
         auto held = rt::spawn(b.rt.executor(), [](Bench& b, std::string id, std::shared_ptr<ScriptedBody> body,
                                                   Response& out) -> asio::awaitable<void> {
           out = co_await put_upload_part(std::nullopt, b.cfg, kAlice, id, *body, 0);
         }(b, id, body, first));
         // Bytes handed out mean that the held request already has its slot. Without this wait the
         // next part could get there first and be accepted.
         ASSERT_TRUE(b.eventually([&] { return body->sent.load() >= 1000; }));
         auto busy = put_part(b, id, 1, std::string(4 * MiB, 'b'));
         EXPECT_EQ(busy.status, 429);
         EXPECT_EQ(busy.body,
                   R"({"busy":true,"error":"too many parts in flight for this account; retry shortly","retryAfterMs":500})");
         ASSERT_TRUE(busy.find_header("x-zorva-busy"));
         EXPECT_EQ(*busy.find_header("x-zorva-busy"), "1");
         // Now both limits are reached, and the reply changes from 429 to 503: the global limit
         // takes precedence over that of the account.
         b.cfg->inflight.global_limit = 1;
         // The empty body would be malformed, but the limit is checked before any of it is judged,
         // so this is no strike.
         EXPECT_EQ(put_part(b, id, 1, "").status, 503);
         // The refused part is free again; the held one finishes and frees its slot.
         body->gate->set(true);
         // The join comes before the reply is read, and it also means that the slot is free for
         // the next part, as both limits are still 1.
         b.run([](rt::Task& t) -> asio::awaitable<void> { co_await t.join(); }(held));
         EXPECT_EQ(first.body, R"({"ok":true})");
         EXPECT_EQ(put_part(b, id, 1, std::string(4 * MiB, 'b')).body, R"({"ok":true})");
         // A request abandoned mid-body gives its claim and its slot back.
         auto stuck = std::make_shared<ScriptedBody>(std::string(4 * MiB, 'c'));
         // Stops after 10 bytes, and this gate is never set: only the cancellation ends the wait.
         stuck->hang_after = 10;
         Response none;
         auto dropped = rt::spawn(b.rt.executor(), [](Bench& b, std::string id, std::shared_ptr<ScriptedBody> body,
                                                      Response& out) -> asio::awaitable<void> {
           out = co_await put_upload_part(std::nullopt, b.cfg, kAlice, id, *body, 2);
         }(b, id, stuck, none));
         ASSERT_TRUE(b.eventually([&] { return stuck->sent.load() >= 10; }));
         dropped.cancel();
         // Join returns once the cancelled coroutine has unwound. The slot and the claim on part 2
         // must be back by then, because the next line sends that part once, without polling.
         b.run([](rt::Task& t) -> asio::awaitable<void> { co_await t.join(); }(dropped));
         EXPECT_EQ(put_part(b, id, 2, std::string(4 * MiB, 'c')).body, R"({"ok":true})");
         // The counters are shared with the engine, so they are read under its mutex. The map must
         // be empty, not filled with zeros: an account's entry goes away with its last slot.
         std::lock_guard lk(b.cfg->inflight.m);
         EXPECT_EQ(b.cfg->inflight.global, 0u);
         EXPECT_TRUE(b.cfg->inflight.per_key.empty());
       }},
      {"an idle upload expires and is refunded",
       [](Bench& b) {
         std::string id = init(b, 20 * MiB);
         EXPECT_EQ(put_part(b, id, 0, std::string(4 * MiB, 'a')).body, R"({"ok":true})");
         // The time-out is 21600 s, six hours. The manual clock jumps there at once, and no real
         // time passes.
         b.clock.advance(std::chrono::seconds(21600));
         expire_stale_uploads(b.cfg);
         EXPECT_EQ(b.run(upload_status(b.cfg, kAlice, id)).status, 200);  // idle exactly its time-out: stays
         // Second 21601 is past the time-out. The status request just before did not count as
         // activity, or the upload would have had another six hours.
         b.clock.advance(std::chrono::seconds(1));
         // The next start expires it first.
         std::string other = init(b, 10, "small.txt");
         EXPECT_EQ(b.run(upload_status(b.cfg, kAlice, id)).body, R"({"error":"no such upload"})");
         // The old 20 MiB are given back by detached work, hence the polling. What remains is the
         // new upload, whose 10 bytes and one object are booked at its start, before any part
         // arrives.
         EXPECT_TRUE(b.eventually([&] { return b.usage("alice") == "10,1"; })) << b.usage("alice");
         // The start books the ingress as well. Of the old upload the 4 MiB that arrived stay
         // charged and the other 16 MiB are returned; the new one still holds its full 10 bytes:
         // 4194304 + 10 = 4194314.
         EXPECT_EQ(b.ingress("alice"), std::to_string(4 * MiB + 10));
         // Only the old upload had a part. The new one has at most its record in the store, which
         // staged() leaves out.
         EXPECT_TRUE(b.eventually([&] { return staged(b, "alice") == 0; }));
         EXPECT_EQ(b.run(abort_upload(b.cfg, kAlice, other)).body, R"({"ok":true})");
         // Read without polling: an abort, unlike the expiry, has refunded by the time it replies.
         EXPECT_EQ(b.usage("alice"), "0,0");
       }},
      {"bodies: exact sizes, replacement, refusals",
       [](Bench& b) {
         // The size is passed apart from the data, so that a body can be shorter or longer than it
         // claims.
         auto put = [&](const std::string& path, std::string data, std::uint64_t size) {
           return b.run([](Bench& b, std::string path, std::string data, std::uint64_t size)
                            -> asio::awaitable<ObjectResult> {
             ScriptedBody body(std::move(data));
             co_return co_await put_body(b.cfg, kAlice, path, body, size, Plan::Basic);
           }(b, path, std::move(data), size));
         };
         auto ok = put("docs/a.txt", std::string(100, 'a'), 100);
         ASSERT_TRUE(ok);
         EXPECT_EQ(ok->dump(), R"({"ok":true,"size":100})");
         EXPECT_EQ(b.usage("alice"), "100,1");
         // Replacing books the difference: 100 bytes become 40, and the object count stays at 1.
         EXPECT_TRUE(put("docs/a.txt", std::string(40, 'b'), 40));
         EXPECT_EQ(b.usage("alice"), "40,1");
         EXPECT_EQ(store_get(b, "users/alice/docs/a.txt"), std::string(40, 'b'));
         // Short and long bodies, small and multipart: refused, refunded,
         // the old object untouched, no object where there was none.
         struct Bad {
           std::string path;
           // The size the request declares; `sent` is what the body really holds.
           std::uint64_t size;
           std::size_t sent;
           const char* error;
         };
         // The first case aims at a key that already has a file, the others at keys that are free.
         // The two large sizes are above 8 MiB, so they fail in the middle of a multipart upload.
         for (const auto& c : std::vector<Bad>{{"docs/a.txt", 50, 49, "body shorter than the declared size"},
                                               {"docs/new.txt", 50, 51, "body exceeds the declared size"},
                                               {"docs/big.bin", 12 * MiB, 12 * MiB - 1, "body shorter than the declared size"},
                                               {"docs/big.bin", 9 * MiB, 9 * MiB + 1, "body exceeds the declared size"}}) {
           auto r = put(c.path, std::string(c.sent, 'z'), c.size);
           ASSERT_FALSE(r) << c.path;
           EXPECT_EQ(json_of(r.error())["error"], c.error);
           // Checked at once after each failure: on this path the refund is finished before the
           // error is returned.
           EXPECT_EQ(b.usage("alice"), "40,1");
         }
         EXPECT_EQ(store_get(b, "users/alice/docs/a.txt"), std::string(40, 'b'));
         EXPECT_FALSE(store_has(b, "users/alice/docs/new.txt"));
         EXPECT_FALSE(store_has(b, "users/alice/docs/big.bin"));
         // 8 MiB and one byte more: one write and a multipart upload.
         for (std::uint64_t size : {8 * MiB, 8 * MiB + 1}) {
           std::string data = random_bytes(size, size);
           // Both sizes go to the same key, so the second round also replaces a single-write
           // object with a multipart one.
           EXPECT_TRUE(put("docs/edge.bin", data, size));
           EXPECT_TRUE(store_get(b, "users/alice/docs/edge.bin") == data);
         }
         auto free_user = b.run([](Bench& b) -> asio::awaitable<ObjectResult> {
           ScriptedBody body("x");
           co_return co_await put_body(b.cfg, kAlice, "docs/x", body, 1, Plan::Free);
         }(b));
         ASSERT_FALSE(free_user);
         EXPECT_EQ(free_user.error().status, 403);
         auto recipient = b.run([](Bench& b) -> asio::awaitable<ObjectResult> {
           ScriptedBody body("x");
           // Replaces the Basic limits for the rest of this Bench, so any step that needs the
           // usual ones has to come before this.
           b.cfg->limits["basic"] = CloudLimits{1, 0, 0};
           // A named actor: GCC 12 destroys aggregate temporaries of a co_await
           // expression twice.
           UploadActor sender = PortalActor{"alice", "pkg", "tok"};
           co_return co_await put_body(b.cfg, sender, "inbox/x", body, 1, Plan::Basic);
         }(b));
         ASSERT_FALSE(recipient);
         // The sender is not the owner of the space, so the reply speaks of the recipient and
         // tells nothing about that account's figures.
         EXPECT_EQ(recipient.error().status, 507);
         EXPECT_EQ(recipient.error().body, R"({"error":"the recipient cannot accept more files right now"})");
       }},
      {"abandoned bodies and racing uploads of one key",
       [](Bench& b) {
         // The request task is dropped mid-body: usage and store as before.
         auto body = std::make_shared<ScriptedBody>(random_bytes(12 * MiB, 5));
         // Half of the 12 MiB arrive, as 96 chunks of 64 KiB, and then the body waits at its gate.
         body->hang_after = 6 * MiB;
         auto task = rt::spawn(b.rt.executor(), [](Bench& b, std::shared_ptr<ScriptedBody> body) -> asio::awaitable<void> {
           (void)co_await stream_body_to_object(b.cfg, kAlice, "race/k.bin", *body, 12 * MiB, Plan::Basic);
         }(b, body));
         ASSERT_TRUE(b.eventually([&] { return body->sent.load() >= 6 * MiB; }));
         // The whole declared size and the object are booked before the body has been read: 6 MiB
         // have arrived, but 12582912 bytes are held.
         EXPECT_EQ(b.usage("alice"), std::to_string(12 * MiB) + ",1");
         task.cancel();
         b.run([](rt::Task& t) -> asio::awaitable<void> { co_await t.join(); }(task));
         // A cancelled request cannot wait for its own refund, so that runs detached and has to be
         // polled for.
         EXPECT_TRUE(b.eventually([&] { return b.usage("alice") == "0,0"; })) << b.usage("alice");
         EXPECT_FALSE(store_has(b, "users/alice/race/k.bin"));

         // A fails after B published the same key: B's file stays.
         auto slow = std::make_shared<ScriptedBody>(random_bytes(12 * MiB, 6));
         // Pauses at 1 MiB so that B can publish. Once the gate opens it gives another 1 MiB and
         // then fails, so the failure surely comes after B is done.
         slow->hang_after = 1 * MiB;
         slow->fail_after = 2 * MiB;
         ObjectResult a_result;
         auto a = rt::spawn(b.rt.executor(), [](Bench& b, std::shared_ptr<ScriptedBody> body,
                                                ObjectResult& out) -> asio::awaitable<void> {
           out = co_await stream_body_to_object(b.cfg, kAlice, "race/k.bin", *body, 12 * MiB, Plan::Basic);
         }(b, slow, a_result));
         ASSERT_TRUE(b.eventually([&] { return slow->sent.load() >= 1 * MiB; }));
         auto b_result = b.run([](Bench& b) -> asio::awaitable<ObjectResult> {
           ScriptedBody body("winner");
           co_return co_await stream_body_to_object(b.cfg, kAlice, "race/k.bin", body, 6, Plan::Basic);
         }(b));
         EXPECT_TRUE(b_result);
         slow->gate->set(true);
         b.run([](rt::Task& t) -> asio::awaitable<void> { co_await t.join(); }(a));
         ASSERT_FALSE(a_result);
         // The engine puts "body read: " before the error text that the body itself gave.
         EXPECT_EQ(json_of(a_result.error())["error"], "body read: the connection was reset");
         EXPECT_EQ(store_get(b, "users/alice/race/k.bin"), "winner");
         // A gives back its own 12 MiB and its own object, no more: B's 6 bytes must stay booked,
         // just as B's file must stay in the store.
         EXPECT_EQ(b.usage("alice"), "6,1");
       }},
      {"overlapping uploads of one key leave the usage at the object that stands",
       [](Bench& b) {
         // One upload waits inside its body while another of the same key
         // publishes, then finishes last: its object stands, and the usage
         // is that one object, whatever stood at the key before either.
         struct Case {
           const char* name;
           std::uint64_t before;  // a file at the key first (0: none)
           // Size of the upload that starts first, pauses halfway and publishes last.
           std::uint64_t held;
           // Size of the upload that runs from start to end during that pause.
           std::uint64_t other;
           bool other_in_parts;  // the other one a registered multipart upload
         };
         const std::vector<Case> cases = {
             {"a new key, another single write meanwhile", 0, 300, 100, false},
             {"a new key, a multipart upload completed meanwhile", 0, 300, 5000, true},
             {"a file replaced meanwhile", 1000, 300, 100, false},
             {"a file replaced by a multipart upload meanwhile", 1000, 300, 5000, true},
             {"a held body past the single-write limit", 0, 9 * MiB, 100, false},
         };
         // Numbers the accounts k0 to k4, so that the cases share one database without sharing a
         // usage row. It also shifts the second argument of random_bytes, so the contents differ
         // from case to case.
         int i = 0;
         for (const auto& c : cases) {
           SCOPED_TRACE(c.name);
           const UploadActor who = UserActor{"k" + std::to_string(i)};
           const std::string sub = owner_of(who), path = "same/k.bin", key = "users/" + sub + "/" + path;
           auto put = [&](std::string data) {
             return b.run([](Bench& b, UploadActor who, std::string path, std::string data) -> asio::awaitable<ObjectResult> {
               // Copied, not moved: the next line still needs data.size() for the declared size.
               ScriptedBody body(data);
               co_return co_await stream_body_to_object(b.cfg, who, path, body, data.size(), Plan::Basic);
             }(b, who, path, std::move(data)));
           };
           if (c.before) ASSERT_TRUE(put(random_bytes(c.before, 40 + i)));
           const std::string held_data = random_bytes(c.held, 50 + i);
           auto body = std::make_shared<ScriptedBody>(held_data);
           body->hang_after = c.held / 2;
           ObjectResult held;
           auto task = rt::spawn(b.rt.executor(), [](Bench& b, UploadActor who, std::string path,
                                                     std::shared_ptr<ScriptedBody> body, std::uint64_t size,
                                                     ObjectResult& out) -> asio::awaitable<void> {
             out = co_await stream_body_to_object(b.cfg, who, path, *body, size, Plan::Basic);
           }(b, who, path, body, c.held, held));
           // From here on the held upload has begun, and the other one falls entirely within its
           // pause.
           ASSERT_TRUE(b.eventually([&] { return body->sent.load() >= c.held / 2; }));
           const std::string other = random_bytes(c.other, 60 + i);
           if (c.other_in_parts) {
             auto r = b.run(init_upload(std::nullopt, b.cfg, who, path, other.size(), Plan::Basic));
             ASSERT_EQ(r.status, 200) << r.body;
             const std::string id = json_of(r)["uploadId"];
             // Part 0 is the whole upload: 5000 bytes fit into one part, so it can be completed
             // right after.
             auto part = b.run([](Bench& b, UploadActor who, std::string id, std::string data) -> asio::awaitable<Response> {
               ScriptedBody body(std::move(data));
               co_return co_await put_upload_part(std::nullopt, b.cfg, who, id, body, 0);
             }(b, who, id, other));
             EXPECT_EQ(part.body, R"({"ok":true})");
             auto done = b.run(complete_upload(b.cfg, who, id));
             ASSERT_TRUE(done) << done.error().body;
           } else {
             ASSERT_TRUE(put(other));
           }
           EXPECT_TRUE(store_get(b, key) == other);
           body->gate->set(true);
           b.run([](rt::Task& t) -> asio::awaitable<void> { co_await t.join(); }(task));
           ASSERT_TRUE(held) << held.error().body;
           EXPECT_TRUE(store_get(b, key) == held_data);
           // The sizes must not simply add up, nor may an old file be taken off twice. With 1000
           // bytes before, then 100 and 300, subtracting the 1000 in both uploads would leave
           // -600, while the row must say "300,1".
           EXPECT_EQ(b.usage(sub), std::to_string(c.held) + ",1");
           ++i;
         }

         // Many writes and completions of one new key at once: one object
         // stands, and it is all the usage holds.
         const UploadActor who = UserActor{"many"};
         std::vector<std::string> ids;
         // Four uploads of the same key are open side by side. Their sizes, 2000 to 2003, differ
         // from each other and from the 100 to 107 of the single writes, so the size alone tells
         // which one stands in the end.
         for (std::uint64_t n = 0; n < 4; ++n) {
           auto r = b.run(init_upload(std::nullopt, b.cfg, who, "same/m.bin", 2000 + n, Plan::Basic));
           ASSERT_EQ(r.status, 200) << r.body;
           ids.push_back(json_of(r)["uploadId"]);
           auto part = b.run([](Bench& b, UploadActor who, std::string id, std::string data) -> asio::awaitable<Response> {
             ScriptedBody body(std::move(data));
             co_return co_await put_upload_part(std::nullopt, b.cfg, who, id, body, 0);
           }(b, who, ids.back(), random_bytes(2000 + n, 70)));
           EXPECT_EQ(part.body, R"({"ok":true})");
         }
         std::vector<rt::Task> tasks;
         std::atomic<int> ok{0};
         for (std::uint64_t n = 0; n < 8; ++n)
           tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, UploadActor who, std::uint64_t size,
                                                         std::atomic<int>& ok) -> asio::awaitable<void> {
             // Chunks of 16 bytes turn each body into 7 reads, for example 6 x 16 + 4 for 100
             // bytes, instead of a single one.
             ScriptedBody body(random_bytes(size, 80), 16);
             if (co_await stream_body_to_object(b.cfg, who, "same/m.bin", body, size, Plan::Basic)) ++ok;
           }(b, who, 100 + n, ok)));
         for (const auto& id : ids)
           tasks.push_back(rt::spawn(b.rt.executor(), [](Bench& b, UploadActor who, std::string id,
                                                         std::atomic<int>& ok) -> asio::awaitable<void> {
             if (co_await complete_upload(b.cfg, who, id)) ++ok;
           }(b, who, id, ok)));
         b.run([](std::vector<rt::Task>& t) -> asio::awaitable<void> {
           for (auto& x : t) co_await x.join();
         }(tasks));
         // Eight writes and four completions: losing the race for the key is no error, so all
         // twelve report success.
         EXPECT_EQ(ok.load(), 12);
         // Which of the twelve is published last is not fixed, so the expected usage is taken from
         // the object that stands.
         auto standing = b.run(b.cfg->store->head("users/many/same/m.bin"));
         ASSERT_TRUE(standing);
         EXPECT_EQ(b.usage("many"), std::to_string(standing->size) + ",1");
       }},
      {"downloads stream and count what was handed out",
       [](Bench& b) {
         std::string data = random_bytes(3 * MiB + 5, 9);
         // Written straight into the store, past the engine; a download needs no usage row for the
         // file.
         ASSERT_TRUE(b.run(b.cfg->store->put("users/alice/dl/f.bin", data)));
         auto r = b.run(stream_download(b.cfg, "users/alice/dl/f.bin", "report 2024.pdf", "alice", Plan::Basic));
         ASSERT_EQ(r.status, 200) << r.body;
         EXPECT_EQ(*r.find_header("content-length"), std::to_string(data.size()));
         EXPECT_EQ(*r.find_header("content-type"), "application/octet-stream");
         // The plain name has its space replaced by an underscore, while the encoded one keeps it
         // as %20.
         EXPECT_EQ(*r.find_header("content-disposition"),
                   "attachment; filename=\"report_2024.pdf\"; filename*=UTF-8''report%202024.pdf");
         ASSERT_TRUE(r.stream);
         std::string got;
         std::size_t largest = 0;
         // Reads until the stream ends or fails. A failure is not reported here but leaves `got`
         // short, which the comparison below catches.
         b.run([](ResponseStream& s, std::string& got, std::size_t& largest) -> asio::awaitable<void> {
           for (;;) {
             auto c = co_await s.next();
             if (!c || !*c) break;
             largest = std::max(largest, (*c)->size());
             got += **c;
           }
         }(*r.stream, got, largest));
         EXPECT_TRUE(got == data);
         // No chunk may exceed 1 MiB, so this file of 3 MiB and 5 bytes needs at least four.
         EXPECT_LE(largest, 1u << 20);
         // The stream is dropped before the count is checked, and the egress is written by
         // detached work, hence the polling.
         r.stream.reset();
         EXPECT_TRUE(b.eventually([&] { return b.egress("alice") == std::to_string(data.size()); }));
         // Dropped after the first chunk: only that chunk counts.
         auto part = b.run(stream_download(b.cfg, "users/alice/dl/f.bin", "f", "alice", std::nullopt));
         // Takes one chunk and gives its size, which is not fixed and therefore has to be carried
         // into the expected sum below.
         std::size_t first = b.run([](ResponseStream& s) -> asio::awaitable<std::size_t> {
           auto c = co_await s.next();
           co_return c && *c ? (*c)->size() : 0;
         }(*part.stream));
         part.stream.reset();
         EXPECT_TRUE(b.eventually([&] { return b.egress("alice") == std::to_string(data.size() + first); }));
         EXPECT_EQ(b.run(stream_download(b.cfg, "users/alice/dl/none", "n", "alice", Plan::Basic)).body,
                   R"({"error":"no such file"})");
         // Another account pays: its spent egress gives the recipient text.
         b.sql("INSERT INTO cloud_traffic (user_sub, ym, egress) VALUES ('bob', '" + b.month() + "', 10737418240)");
         // The file is alice's but bob is charged, and his row for the current month is already at
         // 10 GiB. The month comes from the Bench's clock, the one the engine uses, so both mean
         // the same row.
         auto spent = b.run(stream_download(b.cfg, "users/alice/dl/f.bin", "f", "bob", std::nullopt));
         EXPECT_EQ(spent.status, 429);
         EXPECT_EQ(spent.body, R"({"error":"the recipient cannot accept more files right now"})");
       }},
  };
  return table;
}

// Runs the whole table on one kind of store. `make_store` gets the position of the scenario and
// must give an empty store for each, since the scenarios reuse the account alice and its paths.
void run_scenarios(const std::function<std::shared_ptr<s3::ObjectStore>(int)>& make_store, const char* backend) {
  int i = 0;
  for (const auto& s : scenarios()) {
    SCOPED_TRACE(std::string(backend) + ": " + s.name);
    // Lives for one round of the loop. Its destructor stops the runtime, so no detached work of
    // one scenario runs on into the next.
    Bench b(make_store(i++));
    s.run(b);
  }
}

// The search for leftovers comes after run_scenarios, when every Bench is gone and nothing writes
// any more. It looks at regular files whose names begin with ".zorva-"; empty directories may
// remain.
TEST(CloudEngine, LocalFolder) {
  test::TempDir dir;
  run_scenarios(
      [&](int i) {
        auto root = dir / ("zc_" + std::to_string(i));
        std::filesystem::create_directories(root);
        return *s3::open_local_store(root);
      },
      "local");
  // Nothing of dropped multipart uploads is left behind.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
    if (e.path().filename().string().rfind(".zorva-", 0) == 0 && e.is_regular_file())
      ADD_FAILURE() << "left behind: " << e.path();
}

TEST(CloudEngine, S3OnS3rver) {
  std::vector<std::string> buckets;
  // One bucket per scenario, named before the server starts because it takes the list when it is
  // constructed.
  for (std::size_t i = 0; i < scenarios().size(); ++i) buckets.push_back("zc-engine-" + std::to_string(i));
  test::S3rver server(buckets);
  run_scenarios([&](int i) { return s3_store(server, buckets[static_cast<std::size_t>(i)]); }, "s3");
}

}  // namespace
}  // namespace zorva::server::cloud
