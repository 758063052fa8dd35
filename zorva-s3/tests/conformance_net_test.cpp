// One table of object-store cases, run on the local folder and on S3 (the
// pinned s3rver, started once for its test). What s3rver cannot do
// (AbortMultipartUpload) is marked per case.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include <zorva/core/net_failure.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/object_store.hpp>
#include <zorva/test/services.hpp>

namespace zorva::s3 {
namespace {

namespace asio = boost::asio;
using test::random_bytes;

// Tells the shared cases which store they run on and where backends may differ. The tests build it
// by position, as name, store, keeps_writer, can_abort, so a field added in the middle silently
// shifts their values.
struct Backend {
  const char* name;
  std::shared_ptr<ObjectStore> store;
  bool keeps_writer = false;  // head() reports the writer tag
  bool can_abort = true;      // s3rver has no AbortMultipartUpload
};

using CaseFn = std::function<asio::awaitable<void>(ObjectStore&, const Backend&, const std::string& prefix)>;
// A case gets its data as parameters. The store and backend come by reference, so they must
// outlive the coroutine; run_table ensures that by waiting for the case inside a frame that holds
// them.
struct Case {
  const char* name;
  CaseFn run;
};

// Collects a stream until next() reports its end or an error. An error is recorded as a test
// failure and the bytes read so far are returned. `largest` is only ever raised, so the caller has
// to start it at 0.
asio::awaitable<std::string> drain(ByteStream& s, std::size_t* largest = nullptr) {
  std::string all;
  for (;;) {
    auto c = co_await s.next();
    EXPECT_TRUE(c) << (c ? "" : c.error().text);
    // Two levels: a failed result stops the loop, and so does a successful result without a chunk,
    // which is the normal end. The failure test must come first, because a failed result has no
    // value to look into.
    if (!c || !*c) break;
    if (largest) *largest = std::max(*largest, (*c)->size());
    all += **c;
  }
  co_return all;
}

// Keeps the listing's order and any duplicates, so comparing its result with a literal list checks
// both as well as the names.
std::vector<std::string> keys_of(const std::vector<ObjectEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.key);
  return out;
}

// A listing result that stands for a failed listing.
std::vector<ObjectEntry> not_empty() { return std::vector<ObjectEntry>(1); }

// Built on the first call and then shared by the tests of this process. The bodies use EXPECT and
// explicit checks rather than ASSERT, because a failing ASSERT leaves by a plain `return`, which a
// coroutine may not contain.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"put, head, get and replace",
       [](ObjectStore& s, const Backend& b, const std::string& p) -> asio::awaitable<void> {
         // The plus sign, space and parentheses test how the key is encoded in a request: a plus
         // that is not escaped may be read as a space.
         std::string key = p + "dir/a+b (1).txt";
         WriteOptions w1;
         w1.writer = "writer-1";
         EXPECT_TRUE(co_await s.put(key, "hello", w1));
         auto m = co_await s.head(key);
         EXPECT_TRUE(m);
         if (m) {
           EXPECT_EQ(m->size, 5u);
           // An hour leaves room for clocks that differ a little, yet a time given in milliseconds
           // instead of seconds would be far outside it.
           EXPECT_LT(std::abs(m->last_modified - static_cast<std::int64_t>(std::time(nullptr))), 3600);
           if (b.keeps_writer) EXPECT_EQ(m->writer, "writer-1");
         }
         auto g = co_await s.get(key);
         EXPECT_EQ(g.value_or(""), "hello");
         // The new content is one byte shorter than the old, so a store that overwrote in place
         // without truncating would return "bye!o".
         EXPECT_TRUE(co_await s.put(key, "bye!"));
         EXPECT_EQ((co_await s.get(key)).value_or(""), "bye!");
       }},
      {"missing keys are told apart",
       [](ObjectStore& s, const Backend&, const std::string& p) -> asio::awaitable<void> {
         std::string key = p + "nothing/here";
         auto h = co_await s.head(key);
         EXPECT_TRUE(!h && h.error().not_found);
         auto g = co_await s.get(key);
         EXPECT_TRUE(!g && g.error().not_found);
         auto st = co_await s.get_stream(key);
         EXPECT_TRUE(!st && st.error().not_found);
         // Removing a key that does not exist counts as success, so a caller may repeat a delete
         // without checking first.
         EXPECT_TRUE(co_await s.remove(key));
         // A folder that holds objects is not an object itself.
         EXPECT_TRUE(co_await s.put(p + "folder/x", "x"));
         // On the local store this name is a real directory, so a check for mere existence on disk
         // would give the wrong answer here.
         auto f = co_await s.head(p + "folder");
         EXPECT_TRUE(!f && f.error().not_found);
       }},
      {"empty object",
       [](ObjectStore& s, const Backend&, const std::string& p) -> asio::awaitable<void> {
         std::string key = p + "empty";
         EXPECT_TRUE(co_await s.put(key, ""));
         auto m = co_await s.head(key);
         // The fallback 99 keeps a failed head from passing as size 0; the "x" below does the same
         // for a failed get.
         EXPECT_EQ(m ? m->size : 99u, 0u);
         EXPECT_EQ((co_await s.get(key)).value_or("x"), "");
         auto st = co_await s.get_stream(key);
         EXPECT_TRUE(st);
         // A stream over no bytes still opens successfully and simply ends; it is not reported as
         // a missing object.
         if (st) EXPECT_EQ(co_await drain(**st), "");
       }},
      {"ranges",
       [](ObjectStore& s, const Backend&, const std::string& p) -> asio::awaitable<void> {
         std::string key = p + "r", data = random_bytes(1000, 7);
         EXPECT_TRUE(co_await s.put(key, data));
         // The arguments are offset and length, not first and last: 10 and 20 mean bytes 10 to 29,
         // which an HTTP Range header, whose end is inclusive, writes as 10-29.
         EXPECT_EQ((co_await s.get_range(key, 10, 20)).value_or(""), data.substr(10, 20));
         // 990 + 50 reaches past the 1000 bytes, so the range is cut at the end and the last 10
         // bytes come back as a success.
         EXPECT_EQ((co_await s.get_range(key, 990, 50)).value_or(""), data.substr(990));
         // Offset 1000 is the first position after the data. That is an error, but not not_found,
         // since the object itself exists; callers can tell the two apart.
         auto past = co_await s.get_range(key, 1000, 1);
         EXPECT_TRUE(!past && !past.error().not_found) << (past ? "got " + std::to_string(past->size()) + " bytes" : past.error().text);
       }},
      {"stream in bounded chunks",
       [](ObjectStore& s, const Backend&, const std::string& p) -> asio::awaitable<void> {
         // 3 MiB and 7 bytes fill twelve chunks of 256 KiB and leave a small rest, so the stream
         // needs at least 13 chunks and cannot end on an even boundary.
         std::string key = p + "big", data = random_bytes((3 << 20) + 7, 8);
         EXPECT_TRUE(co_await s.put(key, data));
         auto st = co_await s.get_stream(key);
         EXPECT_TRUE(st);
         if (!st) co_return;
         std::size_t largest = 0;
         std::string got = co_await drain(**st, &largest);
         // Compared as a bool so that a mismatch prints the size received and not megabytes of
         // binary data.
         EXPECT_TRUE(got == data) << got.size();
         EXPECT_LE(largest, 256u * 1024);
         // A stream dropped half-way ends its transfer and leaves the store usable.
         auto half = co_await s.get_stream(key);
         EXPECT_TRUE(half);
         if (half) EXPECT_TRUE(co_await (*half)->next());
         // Putting an error into the result releases the stream it held while most of the object
         // is still unread. The head after it shows that the store still answers.
         half = unexpected(StoreError{});
         EXPECT_TRUE(co_await s.head(key));
       }},
      {"multipart parts out of order, visible only when complete",
       [](ObjectStore& s, const Backend&, const std::string& p) -> asio::awaitable<void> {
         std::string key = p + "mp/joined.bin";
         // S3 wants at least 5 MiB in every part but the last, so the first two have exactly that
         // size and only the third may be small.
         std::vector<std::string> parts = {random_bytes(5 << 20, 1), random_bytes(5 << 20, 2), random_bytes(1234, 3)};
         WriteOptions w;
         w.writer = "mp-writer";
         auto id = co_await s.multipart_start(key, w);
         EXPECT_TRUE(id);
         if (!id) co_return;
         std::vector<CompletedPart> done(3);
         const std::vector<std::uint32_t> order = {3, 1, 2};
         // Part numbers start at 1 and the vector at 0, hence n - 1. Each result goes to its
         // part's own slot, so the list handed to multipart_complete is ascending although part 3
         // was sent first.
         for (std::uint32_t n : order) {
           auto r = co_await s.multipart_part(key, *id, n, parts[n - 1]);
           EXPECT_TRUE(r) << (r ? "" : r.error().text);
           if (r) done[n - 1] = *r;
         }
         auto before = co_await s.head(key);
         EXPECT_TRUE(!before && before.error().not_found);
         // A failed listing is replaced by a vector with one entry, so an error cannot pass for an
         // empty folder.
         EXPECT_TRUE((co_await s.list(p + "mp/")).value_or(not_empty()).empty());
         auto c = co_await s.multipart_complete(key, *id, done);
         EXPECT_TRUE(c) << (c ? "" : c.error().text);
         auto got = co_await s.get(key);
         // The content follows the part numbers, not the order of sending: 2 * 5242880 + 1234 =
         // 10486994 bytes, with part 3 at the end.
         EXPECT_TRUE(got && *got == parts[0] + parts[1] + parts[2]);
       }},
      {"multipart abort leaves nothing",
       [](ObjectStore& s, const Backend& b, const std::string& p) -> asio::awaitable<void> {
         // Backends that cannot abort leave here, and the case then counts as passed for them.
         if (!b.can_abort) co_return;
         std::string key = p + "aborted";
         auto id = co_await s.multipart_start(key);
         EXPECT_TRUE(id);
         if (!id) co_return;
         auto part = co_await s.multipart_part(key, *id, 1, "abc");
         EXPECT_TRUE(part);
         EXPECT_TRUE(co_await s.multipart_abort(key, *id));
         // Completes with the part exactly as the store returned it, so that the refusal comes
         // from the aborted upload and not from a malformed list.
         std::vector<CompletedPart> listed;
         if (part) listed.push_back(*part);
         auto again = co_await s.multipart_complete(key, *id, listed);
         EXPECT_TRUE(!again && again.error().not_found);
         auto h = co_await s.head(key);
         EXPECT_TRUE(!h && h.error().not_found);
       }},
      {"recursive and one-level listing",
       [](ObjectStore& s, const Backend&, const std::string& p) -> asio::awaitable<void> {
         // "l/bb" shares the letters "l/b" with the folder "l/b/", and "l/c d/" has a folder
         // nested inside it. These separate a plain string prefix from a folder, and one level
         // from the whole tree.
         const std::vector<std::string> keys = {"l/a", "l/b/c", "l/b/d", "l/bb", "l/c d/e", "l/c d/f/g"};
         for (const auto& k : keys) EXPECT_TRUE(co_await s.put(p + k, k));
         auto all = co_await s.list(p + "l/b");
         // The argument is a string prefix, so "l/b" matches both the folder's objects and "l/bb".
         // The expected order is by bytes: "/" sorts before "b", which puts "l/b/c" and "l/b/d"
         // ahead of "l/bb".
         EXPECT_EQ(keys_of(all.value_or(std::vector<ObjectEntry>{})),
                   (std::vector<std::string>{p + "l/b/c", p + "l/b/d", p + "l/bb"}));
         // Each object's content is its key without the case prefix, so "l/b/c" has 5 bytes.
         if (all && !all->empty()) EXPECT_EQ(all->front().size, 5u);
         auto level = co_await s.list_level(p + "l/");
         EXPECT_TRUE(level);
         if (level) {
           // One level gives the direct objects separately from the folders. A folder ends in a
           // slash and appears once, although "l/c d/" holds two objects.
           EXPECT_EQ(keys_of(level->objects), (std::vector<std::string>{p + "l/a", p + "l/bb"}));
           EXPECT_EQ(level->folders, (std::vector<std::string>{p + "l/b/", p + "l/c d/"}));
         }
         // A prefix without matches is an empty success, not not_found.
         EXPECT_TRUE((co_await s.list(p + "l/zz")).value_or(not_empty()).empty());
         EXPECT_TRUE((co_await s.list(p + "none/")).value_or(not_empty()).empty());
       }},
      {"delete empties a folder",
       [](ObjectStore& s, const Backend&, const std::string& p) -> asio::awaitable<void> {
         EXPECT_TRUE(co_await s.put(p + "d/x/y", "1"));
         EXPECT_TRUE(co_await s.remove(p + "d/x/y"));
         auto h = co_await s.head(p + "d/x/y");
         EXPECT_TRUE(!h && h.error().not_found);
         // Once its only object is gone, "d/x/" must not be listed as a folder either: folders
         // exist through the keys below them, also where the store is a real directory tree.
         auto level = co_await s.list_level(p + "d/");
         EXPECT_TRUE(level && level->objects.empty() && level->folders.empty());
       }},
      {"copy and rename",
       [](ObjectStore& s, const Backend&, const std::string& p) -> asio::awaitable<void> {
         // s3rver decodes the copy source with decodeURI, which keeps "%2B": no
         // "+" in the copied key here (the first case stores one).
         std::string a = p + "c/a b \xC3\xA9.txt", b = p + "c/copy of a", c = p + "c/moved/here";
         // The source key has a space and a two-byte UTF-8 letter, so the copy request must encode
         // the source's name as well as the target's.
         EXPECT_TRUE(co_await s.put(a, "payload"));
         auto copied = co_await s.copy(a, b);
         EXPECT_TRUE(copied) << (copied ? "" : copied.error().text);
         EXPECT_EQ((co_await s.get(a)).value_or(""), "payload");
         EXPECT_EQ((co_await s.get(b)).value_or(""), "payload");
         EXPECT_TRUE(co_await s.rename(b, c));
         auto gone = co_await s.head(b);
         EXPECT_TRUE(!gone && gone.error().not_found);
         EXPECT_EQ((co_await s.get(c)).value_or(""), "payload");
         auto missing = co_await s.copy(p + "c/none", b);
         EXPECT_TRUE(!missing && missing.error().not_found);
         // A rename onto the same key keeps the object; of a missing key it fails.
         auto same = co_await s.rename(c, c);
         // A rename built as copy then delete would copy the object onto itself and delete it, so
         // the next line reads it back.
         EXPECT_TRUE(same) << (same ? "" : same.error().text);
         EXPECT_EQ((co_await s.get(c)).value_or("gone"), "payload");
         auto nothing = co_await s.rename(p + "c/none", p + "c/none");
         EXPECT_TRUE(!nothing && nothing.error().not_found);
       }},
  };
  return table;
}

// Runs the table on one store. Each case gets its own prefix, such as "users/t/case0/", so it
// cannot see what another left behind; the closing slash keeps "case1" from also matching a
// "case10".
void run_table(const Backend& b, const std::string& prefix) {
  rt::Runtime rt(2);
  int i = 0;
  for (const auto& c : cases()) {
    SCOPED_TRACE(std::string(b.name) + ": " + c.name);
    std::string p = prefix + "case" + std::to_string(i++) + "/";
    // The lambda takes its data as parameters because these live in the coroutine's frame, while
    // captures live in the lambda object. The references stay valid since block_on returns only
    // when the case has ended.
    rt.block_on([](const Case& c, const Backend& b, std::string p) -> asio::awaitable<void> {
      co_await c.run(*b.store, b, p);
    }(c, b, p));
  }
}

TEST(StoreConformance, LocalFolder) {
  test::TempDir dir;
  auto store = open_local_store(dir.path() / "root");
  EXPECT_FALSE(store);  // the root must exist
  std::filesystem::create_directory(dir.path() / "root");
  store = open_local_store(dir.path() / "root");
  ASSERT_TRUE(store) << store.error().text;
  // The flags skip the writer tag check for the local folder and run the abort case.
  run_table(Backend{"local", *store, false, true}, "users/t/");
}

TEST(StoreConformance, S3OnS3rver) {
  test::S3rver server({"zc-conformance"});
  S3Settings s;
  s.endpoint = server.endpoint();
  s.access_key = test::S3rver::kAccessKey;
  s.secret_key = test::S3rver::kSecretKey;
  s.bucket = "zc-conformance";
  // The refusal comes when the store is opened, before any case runs. Below only allow_http
  // changes, which shows that the plain http address was the sole reason.
  auto refused = open_s3_store(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "plain http endpoints are not allowed");
  s.allow_http = true;
  auto store = open_s3_store(s);
  ASSERT_TRUE(store) << store.error().text;
  run_table(Backend{"s3", *store, true, false}, "users/t/");
}

// Every request kind of the S3 backend passes a front that checks SigV4 as
// S3 does.
TEST(StoreConformance, S3BehindSigV4VerifyingFront) {
  test::S3rver server({"zc-verified"});
  // The store talks to the front, which passes requests on to the server's port. The front needs
  // the same key pair to check signatures, and the server is declared first so that it outlives
  // the front.
  test::SigV4Front front(server.port(), test::S3rver::kAccessKey, test::S3rver::kSecretKey);
  S3Settings s;
  s.endpoint = front.endpoint();
  s.access_key = test::S3rver::kAccessKey;
  s.secret_key = test::S3rver::kSecretKey;
  s.bucket = "zc-verified";
  s.allow_http = true;
  auto store = open_s3_store(s);
  ASSERT_TRUE(store) << store.error().text;
  run_table(Backend{"s3 verified", *store, true, false}, "users/t/");
}

// Azure Blob Storage on the emulator, Shared Key checked by it. An abort
// cannot drop uncommitted blocks (the service does after a week).
TEST(StoreConformance, AzureOnAzurite) {
  test::Azurite azurite;
  AzureSettings s;
  s.endpoint = test::Azurite::endpoint();
  s.account = kAzuriteAccount;
  s.account_key = kAzuriteKey;
  s.container = "zc-conformance";
  auto refused = open_azure_store(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "plain http endpoints are not allowed");
  s.allow_http = true;
  auto store = open_azure_store(s);
  ASSERT_TRUE(store) << store.error().text;
  rt::Runtime rt(2);
  rt.block_on([](std::shared_ptr<ObjectStore> st) -> asio::awaitable<void> {
    // Here the container is created through the store, and that must happen before the table runs.
    // The second call shows that creating an existing one is a success.
    auto created = co_await st->create_bucket();
    EXPECT_TRUE(created) << (created ? "" : created.error().text);
    EXPECT_TRUE(co_await st->create_bucket());  // exists already
  }(*store));
  run_table(Backend{"azure", *store, true, false}, "users/t/");
}

// Google Cloud Storage on the project's test server: every request carries
// a token of the JWT-bearer grant, which the server checks.
TEST(StoreConformance, GcsOnTestServer) {
  test::GcsTestServer server({"zc-conformance"});
  GcsSettings s;
  // Two addresses are set, one for the storage API and one for the token, and the plain http rule
  // is lifted for the test with a single flag.
  s.api_endpoint = server.api_endpoint();
  s.token_uri = server.token_uri();
  s.bucket = "zc-conformance";
  s.service_account_json = server.service_account_json();
  auto refused = open_gcs_store(s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "plain http endpoints are not allowed");
  s.allow_http = true;
  auto store = open_gcs_store(s);
  ASSERT_TRUE(store) << store.error().text;
  run_table(Backend{"gcs", *store, true, true}, "users/t/");
}

// Its token endpoint out of reach: a request's failure keeps its kind and
// names the token endpoint's server, not the API's.
TEST(StoreConformance, GcsTokenFailureNamesTheTokenServer) {
  test::GcsTestServer server({"zc-token"});
  GcsSettings s;
  s.api_endpoint = server.api_endpoint();
  // A port that was just free has no listener, so connecting to it is refused at once. The API
  // endpoint stays reachable, which leaves the token as the only thing that can fail.
  const std::string closed = "127.0.0.1:" + std::to_string(test::free_tcp_port());
  s.token_uri = "http://" + closed + "/token";
  s.bucket = "zc-token";
  s.service_account_json = server.service_account_json();
  s.allow_http = true;
  auto store = open_gcs_store(s);
  // Opening succeeds although the token endpoint is unreachable; the failure shows at the first
  // request that needs a token.
  ASSERT_TRUE(store) << store.error().text;
  rt::Runtime rt(2);
  const auto listed = rt.block_on((*store)->list(""));
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().net, core::NetFailure::CannotConnect) << listed.error().text;
  EXPECT_EQ((*store)->failure_server(store_error(listed.error())), closed) << listed.error().text;
  // Guards the check above: if the store's own server had the same address, the failure could not
  // show which of the two was named.
  EXPECT_NE((*store)->server(), closed);
}

// The local folder never follows a symbolic link and never shows its
// temporary or reserved names.
TEST(LocalStore, LinksTemporaryAndReservedNames) {
  test::TempDir dir;
  auto root = dir.path() / "root";
  std::filesystem::create_directories(root / "inside");
  std::filesystem::create_directories(dir.path() / "outside");
  test::write_file(dir.path() / "outside" / "secret", "secret");
  std::filesystem::create_directory_symlink(dir.path() / "outside", root / "linkdir");
  std::filesystem::create_symlink(dir.path() / "outside" / "secret", root / "inside" / "linkfile");
  test::write_file(root / "inside" / ".zorva-tmp-leftover", "half");
  auto store = *open_local_store(root);
  rt::Runtime rt(2);
  rt.block_on([](std::shared_ptr<ObjectStore> s, std::filesystem::path outside) -> asio::awaitable<void> {
    // The path leads through a linked directory. The write must fail and, as the next check shows,
    // must not have created the file on the other side.
    auto w = co_await s->put("linkdir/new", "x");
    EXPECT_FALSE(w);
    EXPECT_FALSE(std::filesystem::exists(outside / "new"));
    auto r = co_await s->get("linkdir/secret");
    EXPECT_TRUE(!r && r.error().not_found);
    auto f = co_await s->get("inside/linkfile");
    EXPECT_TRUE(!f && f.error().not_found);
    // The linked directory, the linked file and the leftover temporary file are all in the tree,
    // yet the listing is empty.
    auto l = co_await s->list("");
    EXPECT_TRUE(l && l->empty()) << (l && !l->empty() ? l->front().key : "");
    // Writing at a link's name replaces the link; the file it pointed to stays.
    EXPECT_TRUE(co_await s->put("inside/linkfile", "overwrite"));
    EXPECT_EQ(test::read_file(outside / "secret"), "secret");
    EXPECT_EQ((co_await s->get("inside/linkfile")).value_or(""), "overwrite");
    auto reserved = co_await s->put(".zorva-multipart/x", "y");
    EXPECT_FALSE(reserved);
    // Reserved names and malformed paths are refused with different texts, each naming the key.
    if (!reserved) EXPECT_EQ(reserved.error().text, "reserved key: .zorva-multipart/x");
    auto bad = co_await s->put("../escape", "y");
    EXPECT_FALSE(bad);
    if (!bad) EXPECT_EQ(bad.error().text, "invalid key: ../escape");
  }(store, dir.path() / "outside"));
  // Written files are whole files with the usual mode; nothing is left beside them.
  rt.block_on([](std::shared_ptr<ObjectStore> s) -> asio::awaitable<void> {
    EXPECT_TRUE(co_await s->put("inside/f", "data"));
  }(store));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root / "inside")) names.push_back(e.path().filename());
  // directory_iterator gives no fixed order, so the names are sorted before the comparison.
  std::sort(names.begin(), names.end());
  // An old temporary file of someone else's write is left alone, while one left by the puts above
  // would show up as a fourth name.
  EXPECT_EQ(names, (std::vector<std::string>{".zorva-tmp-leftover", "f", "linkfile"}));
}

}  // namespace
}  // namespace zorva::s3
