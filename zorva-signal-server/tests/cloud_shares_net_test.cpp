// Share links of a started zorva_signal as owners and visitors meet them:
// sign-in through the identity provider (pat: premium, bea: basic, fred:
// free), PostgreSQL, the local store, and visitors whose addresses come
// through a trusted proxy on loopback ("x-forwarded-for").
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

// The server is given this address with a slash at the end (see env), while the links are expected
// without it, so the tests also show that no double slash gets into a URL.
const std::string kPublic = "https://files.zk.test/storage";

// The store of a deployment: the local folder, or a bucket of s3rver.
struct Backend {
  // The name becomes the suffix of the test's name, where gtest accepts only letters, digits and
  // underscores.
  const char* name;
  bool s3;
};
// gtest finds this by argument lookup and uses it in failure messages; without it the parameter
// would be shown as raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Each test runs once per store, with a server started for it alone. Requests go out either as a
// signed-in owner (as) or as a visitor with a forwarded address (visit), and sql looks behind the
// API at the rows that resulted.
class CloudShares : public ::testing::TestWithParam<Backend> {
 protected:
  // env() is called while the object is still being built, and it reads `dir_` and `s3_`. That
  // works only because both are declared before `server_` and so are ready by then. std::in_place
  // builds the S3 server inside the optional, with the bucket that env() names.
  CloudShares()
      : s3_(GetParam().s3 ? std::optional<S3rver>(std::in_place, std::vector<std::string>{"zs-shares"})
                          : std::nullopt),
        server_(TagServer::Options{{{"pat", "pat-secret", "premium", "Pat"},
                                    {"bea", "bea-secret", "basic", "Bea"},
                                    {"fred", "fred-secret", "free", "Fred"}},
                                   true,
                                   true,
                                   env()}) {}

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {{"ZORVA_CLOUD_PUBLIC_URL", kPublic + "/"},
                                            {"ZORVA_TRUSTED_PROXIES", "127.0.0.1"}};
    if (s3_) {
      e["ZORVA_CLOUD_S3_ENDPOINT"] = s3_->endpoint();
      e["ZORVA_CLOUD_S3_KEY"] = S3rver::kAccessKey;
      e["ZORVA_CLOUD_S3_SECRET"] = S3rver::kSecretKey;
      e["ZORVA_CLOUD_S3_BUCKET"] = "zs-shares";
    } else {
      e["ZORVA_CLOUD_DIR"] = (dir_ / "zs_store").string();
    }
    return e;
  }

  // `headers` is taken by value because the token is added to it. An empty user sends no
  // authorization header at all.
  HttpReply as(const std::string& user, const std::string& method, const std::string& target,
               const std::string& body = {}, Headers headers = {}) {
    if (!user.empty()) headers["authorization"] = "Bearer " + server_.token(user);
    return http(server_.port(), method, target, headers, body);
  }
  void upload(const std::string& path, const std::string& bytes) {
    HttpReply r = as("pat", "PUT", "/storage/file?path=" + path, bytes, {{"content-type", "application/octet-stream"}});
    // A failed ASSERT leaves only this helper, and the calling test goes on without the file. Look
    // for this failure first when later checks of a test fail as well.
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A link of pat's: its token.
  std::string link(const json& req) {
    HttpReply r = as("pat", "POST", "/storage/share", req.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    // This helper returns a value, so it cannot use ASSERT, which needs a void function. A refused
    // request gives "" instead of a token, which callers can test for before they build paths with
    // it.
    return r.json().value("token", "");
  }
  // A visitor's GET from `ip` (the proxy's forwarded address).
  HttpReply visit(const std::string& target, const std::string& ip = "203.0.113.1", Headers headers = {}) {
    // This replaces an x-forwarded-for passed in `headers`; a longer chain goes into `ip` as a
    // comma-separated list.
    headers["x-forwarded-for"] = ip;
    return http(server_.port(), "GET", target, headers);
  }
  std::string sql(const std::string& q) { return server_.sql_value(q); }

  // The order matters both ways: the store has to exist before the server starts, and since
  // members are destroyed in reverse, the server goes away before its bucket or folder does.
  TempDir dir_;
  std::optional<S3rver> s3_;
  TagServer server_;
};

TEST_P(CloudShares, OwnersOnPaidPlansMakeLinksThatVisitorsOpen) {
  upload("docs/a.txt", "alpha");
  upload("docs/deep/b.txt", "beta!");

  // The slashes at both ends are trimmed, so the row below holds "docs/a.txt".
  HttpReply made = as("pat", "POST", "/storage/share", R"({"path":"/docs/a.txt/","password":"s3cret"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string file = made.json()["token"];
  EXPECT_TRUE(std::regex_match(file, std::regex("[0-9a-f]{32}"))) << file;
  // Comparing the whole text proves that the reply holds the token and the URL and nothing else,
  // in this order.
  EXPECT_EQ(made.body, R"({"token":")" + file + R"(","url":")" + kPublic + "/s/" + file + R"("})");
  EXPECT_EQ(sql("SELECT path || ',' || is_dir || ',' || length(pass_salt) || ',' || length(pass_hash) "
                "FROM cloud_shares WHERE token = '" + file + "'"),
            "docs/a.txt,false,16,32");

  // The name is stored without its outer blanks, and a maxDownloads of 0 becomes NULL in the row,
  // not a limit of zero downloads.
  const std::string folder = link({{"path", "docs"}, {"dir", true}, {"name", "  Docs  "}, {"maxDownloads", 0}});
  EXPECT_EQ(sql("SELECT name || ',' || (max_downloads IS NULL) FROM cloud_shares WHERE token = '" + folder + "'"),
            "Docs,true");

  // A visitor with the password reads the meta and downloads, by header and by p.
  HttpReply meta = visit("/storage/s/" + file + "/meta", "203.0.113.1", {{"x-zorva-share-pass", "s3cret"}});
  EXPECT_EQ(meta.status, 200);
  // The link was made without a name, so the title falls back to the file's own name. The size 5
  // is the length of "alpha".
  EXPECT_EQ(meta.body, R"({"downloadsLeft":null,"expiresAt":null,"isDir":false,"message":null,"name":"a.txt",)"
                       R"("size":5,"title":"a.txt"})");
  EXPECT_EQ(meta.header("referrer-policy"), "no-referrer");
  EXPECT_EQ(meta.header("cache-control"), "no-store");
  HttpReply dl = visit("/storage/s/" + file + "/dl", "203.0.113.1", {{"x-zorva-share-pass", "s3cret"}});
  EXPECT_EQ(dl.status, 200);
  EXPECT_EQ(dl.body, "alpha");
  EXPECT_EQ(visit("/storage/s/" + file + "/dl?p=s3cret").body, "alpha");
  EXPECT_EQ(visit("/storage/s/" + file + "/dl").body, R"({"error":"password required","passwordRequired":true})");
  // The two full downloads count, one by header and one by p. Reading the meta and the download
  // refused for want of a password do not.
  EXPECT_EQ(sql("SELECT downloads FROM cloud_shares WHERE token = '" + file + "'"), "2");
  // No log line carries the password of a plain download link.
  EXPECT_EQ(server_.process().output().find("s3cret"), std::string::npos);

  // The owner's list: newest first, no salt or hash.
  HttpReply listed = as("pat", "GET", "/storage/share");
  ASSERT_EQ(listed.status, 200);
  json shares = listed.json()["shares"];
  ASSERT_EQ(shares.size(), 2u);
  // The row is found by its token, so this check does not depend on the order of the list.
  json f = *std::find_if(shares.begin(), shares.end(), [&](const json& s) { return s["token"] == file; });
  EXPECT_EQ(f["hasPassword"], true);
  EXPECT_EQ(f["downloads"], 2);
  EXPECT_EQ(f["url"], kPublic + "/s/" + file);
  // The exact number of fields guards the list: a salt, a hash or any other field added to it
  // would make this fail.
  EXPECT_EQ(f.size(), 12u);

  // Updates: {} changes nothing, "" removes the password, huge numbers are
  // the largest signed value.
  EXPECT_EQ(as("pat", "PATCH", "/storage/share/" + file, "{}").body, R"({"ok":true})");
  // 18446744073709551615 is the largest unsigned 64-bit number, and 9223372036854775808 is one
  // more than a signed one can hold. Both end up as 9223372036854775807: the expiry does so even
  // after the current time is added, instead of wrapping round into the past.
  EXPECT_EQ(as("pat", "PATCH", "/storage/share/" + file,
               R"({"password":"","expiresSecs":18446744073709551615,"maxDownloads":9223372036854775808})")
                .body,
            R"({"ok":true})");
  EXPECT_EQ(sql("SELECT (pass_hash IS NULL) || ',' || expires_at || ',' || max_downloads FROM cloud_shares "
                "WHERE token = '" + file + "'"),
            "true,9223372036854775807,9223372036854775807");
  // With the password removed, the request that was refused above now goes through.
  EXPECT_EQ(visit("/storage/s/" + file + "/dl").body, "alpha");
  EXPECT_EQ(as("pat", "PATCH", "/storage/share/" + file, json{{"name", std::string(101, 'n')}}.dump()).body,
            R"x({"error":"name too long (max 100 characters)"})x");
  // No share has this token, yet the answer is about the message, so lengths are checked before
  // the share is looked up. 256 is one character over the limit, like the 101 of the name above.
  EXPECT_EQ(as("pat", "PATCH", "/storage/share/0123456789abcdef0123456789abcdef",
               json{{"message", std::string(256, 'm')}}.dump())
                .body,
            R"x({"error":"message too long (max 255 characters)"})x");
  // The body reader refuses before anything else.
  EXPECT_EQ(as("pat", "POST", "/storage/share", "{}", {{"content-type", "text/plain"}}).status, 415);
  HttpReply no_path = as("pat", "POST", "/storage/share", R"({"dir":true})");
  EXPECT_EQ(no_path.status, 422);
  // The column is where the object ends: {"dir":true} has 12 characters, and only at the closing
  // brace is it certain that `path` is missing.
  EXPECT_EQ(no_path.body,
            "Failed to deserialize the JSON body into the target type: missing field `path` at line 1 column 12");

  struct Refusal {
    const char* body;
    int status;
    const char* text;
  };
  // "/" is empty once its slashes are trimmed. The third row asks for an existing file as a
  // folder, and nothing lies below that name, so it is told that there is no such folder.
  for (const auto& c : std::vector<Refusal>{
           {R"({"path":"/"})", 400, "empty path"},
           {R"({"path":".send/x"})", 400, "'.send' is a reserved name"},
           {R"({"path":"docs/a.txt","dir":true})", 404, "no such folder (or it is empty)"},
           {R"({"path":"docs/none.txt"})", 404, "no such file"},
       }) {
    SCOPED_TRACE(c.body);
    HttpReply r = as("pat", "POST", "/storage/share", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error(), c.text);
  }

  // A free-plan owner lists and revokes, but neither creates nor changes.
  const std::string fred_link = "f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0";
  // The API lets a free user create no link, so fred's is written straight into the table, as if
  // it had been made on an earlier plan.
  sql("INSERT INTO cloud_shares (token, owner_sub, path, is_dir, created_at) VALUES ('" + fred_link +
      "', 'fred', 'old.txt', FALSE, 1)");
  const std::string kFree =
      "zorvaCloud storage is not included in the Free plan \u2014 upgrade to store files in the cloud";
  EXPECT_EQ(as("fred", "POST", "/storage/share", R"({"path":"old.txt"})").error(), kFree);
  EXPECT_EQ(as("fred", "PATCH", "/storage/share/" + fred_link, "{}").error(), kFree);
  EXPECT_EQ(as("fred", "GET", "/storage/share").json()["shares"][0]["token"], fred_link);
  // Someone else's link gets the same answer as one that does not exist, so the reply does not
  // tell fred that the token is real.
  EXPECT_EQ(as("fred", "DELETE", "/storage/share/" + file).body, R"({"error":"no such share"})");
  EXPECT_EQ(as("fred", "DELETE", "/storage/share/" + fred_link).body, R"({"ok":true})");
  // Revoking twice succeeds both times. The row is kept and marked, which is why the list below
  // still shows it.
  EXPECT_EQ(as("fred", "DELETE", "/storage/share/" + fred_link).body, R"({"ok":true})");
  EXPECT_EQ(as("fred", "GET", "/storage/share").json()["shares"][0]["revoked"], true);
  // bea's plan allows links, so she gets past the plan check; the path is then looked up among her
  // own files, where it does not exist.
  EXPECT_EQ(as("bea", "POST", "/storage/share", R"({"path":"docs/a.txt"})").status, 404);

  // Revocation is final for visitors and for updates.
  EXPECT_EQ(as("pat", "DELETE", "/storage/share/" + folder).body, R"({"ok":true})");
  // Visitors are told that the link was revoked, while the owner's update treats it as missing.
  EXPECT_EQ(visit("/storage/s/" + folder + "/meta").body, R"({"error":"this share was revoked"})");
  EXPECT_EQ(as("pat", "PATCH", "/storage/share/" + folder, "{}").body, R"({"error":"no such share"})");
}

TEST_P(CloudShares, WrongPasswordsLockOutTheForwardedAddress) {
  upload("secret.bin", "hidden");
  const std::string token = link({{"path", "secret.bin"}, {"password", "open sesame"}});
  const std::string meta = "/storage/s/" + token + "/meta";
  // All twenty guesses are still answered as wrong passwords; the lock shows from the next attempt
  // on, and it then refuses the right password too.
  for (int i = 0; i < 20; ++i) {
    HttpReply r = visit(meta, "198.51.100.20", {{"x-zorva-share-pass", "guess" + std::to_string(i)}});
    ASSERT_EQ(r.status, 401) << r.body;
    ASSERT_EQ(r.error(), "wrong password");
  }
  HttpReply locked = visit(meta, "198.51.100.20", {{"x-zorva-share-pass", "open sesame"}});
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, R"({"error":"too many password attempts; try again later"})");
  const int retry = std::atoi(locked.header("retry-after").c_str());
  // The lock lasts 900 seconds at most. The lower bound of 800 leaves room for the time that has
  // passed since the guesses on a slow machine.
  EXPECT_GE(retry, 800);
  EXPECT_LE(retry, 900);
  // Another address passes; one that puts another address in front of the
  // chain is still the right-most entry the proxy added.
  EXPECT_EQ(visit(meta, "198.51.100.21", {{"x-zorva-share-pass", "open sesame"}}).status, 200);
  EXPECT_EQ(visit(meta, "198.51.100.21, 198.51.100.20", {{"x-zorva-share-pass", "open sesame"}}).status, 429);
  // The lock covers the download as well as the meta, and the password in the query as well as the
  // one in the header. The "%20" stands for the blank in "open sesame".
  EXPECT_EQ(visit("/storage/s/" + token + "/dl?p=open%20sesame", "198.51.100.20").status, 429);
}

TEST_P(CloudShares, TheLastDownloadHasOneWinner) {
  upload("one.bin", "only once");
  // Whether the requests really overlap is a matter of timing, so the race is run three times,
  // each with a new link that has its one download left.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string token = link({{"path", "one.bin"}, {"maxDownloads", 1}});
    // The vector has its full size before the threads start and each one writes only its own
    // element, so no lock is needed.
    std::vector<HttpReply> got(6);
    at_once(6, [&](int i) { got[i] = visit("/storage/s/" + token + "/dl", "192.0.2." + std::to_string(10 + i)); });
    int wins = 0;
    for (const auto& r : got) {
      if (r.status == 200) {
        ++wins;
        EXPECT_EQ(r.body, "only once");
        continue;
      }
      EXPECT_EQ(r.status, 410);
      // Which of the two texts a loser gets depends on how the requests fall together, so both are
      // accepted; the status is 410 either way.
      EXPECT_TRUE(r.error() == "this share is no longer available" ||
                  r.error() == "this share reached its download limit")
          << r.body;
    }
    EXPECT_EQ(wins, 1);
    // The losers must not raise the counter either, or it would pass the limit of 1.
    EXPECT_EQ(sql("SELECT downloads FROM cloud_shares WHERE token = '" + token + "'"), "1");
  }
}

TEST_P(CloudShares, AFolderLinkBrowsesAndGuessesHoldNothingUp) {
  upload("trip/z.jpg", "zz");
  upload("trip/a/one.jpg", "1");
  upload("trip/b/two.jpg", "22");
  const std::string token = link({{"path", "trip"}, {"dir", true}});
  HttpReply top = visit("/storage/s/" + token + "/meta");
  ASSERT_EQ(top.status, 200) << top.body;
  std::string names;
  // The document is kept in a variable because a range-for over a part of a temporary would read
  // it after its destruction.
  const json listing = top.json();
  for (const auto& e : listing["entries"]) names += e["name"].get<std::string>() + (e["isDir"] == true ? "/ " : " ");
  // Folders come first, then files. The uploads were made in the order z.jpg, a, b, so the list
  // does not simply follow the order of arrival.
  EXPECT_EQ(names, "a/ b/ z.jpg ");
  HttpReply inner = visit("/storage/s/" + token + "/meta?path=b");
  EXPECT_EQ(inner.json()["entries"][0]["name"], "two.jpg");
  EXPECT_EQ(visit("/storage/s/" + token + "/dl?path=b/two.jpg").body, "22");
  // A ".." is refused wherever it stands, and paths are not resolved first. In the last row it is
  // partly written as %2e%2e, which has to be decoded before the check.
  for (const char* bad : {"..", "a/../..", "b/%2e%2e/../x"}) {
    SCOPED_TRACE(bad);
    HttpReply r = visit("/storage/s/" + token + "/dl?path=" + std::string(bad));
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), "invalid path component");
  }

  // 50 wrong passwords on five links from ten addresses at once; meanwhile
  // other requests of the server are answered.
  std::vector<std::string> locked;
  for (int i = 0; i < 5; ++i) locked.push_back(link({{"path", "trip"}, {"dir", true}, {"password", "pw"}}));
  // The side thread and the test share these three, so they are atomic. Only the side thread
  // writes `worst_ms`, so reading it and storing the maximum as two steps loses nothing.
  std::atomic<bool> done{false};
  std::atomic<int> side_ok{0};
  std::atomic<long long> worst_ms{0};
  std::thread side([&] {
    while (!done) {
      auto t = std::chrono::steady_clock::now();
      bool ok = visit("/storage/s/" + token + "/dl?path=z.jpg", "192.0.2.200").body == "zz" &&
                as("pat", "GET", "/storage/status").status == 200;
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
      worst_ms = std::max<long long>(worst_ms, ms);
      if (ok) ++side_ok;
    }
  });
  std::vector<int> statuses(50);
  at_once(50, [&](int i) {
    statuses[i] = visit("/storage/s/" + locked[i % 5] + "/meta", "198.51.100." + std::to_string(i % 10),
                        {{"x-zorva-share-pass", "nope"}})
                      .status;
  });
  // The side thread runs until it sees this flag, so it must be set before the join, which would
  // otherwise never return.
  done = true;
  side.join();
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 50);
  // One good round is enough to show that the server went on serving; the next check bounds the
  // slowest round, two requests together, at five seconds.
  EXPECT_GE(side_ok.load(), 1);
  EXPECT_LT(worst_ms.load(), 5000);
}

TEST_P(CloudShares, AnOwnerDownloadsAFolderAsAnArchive) {
  upload("docs/a.txt", "alpha");
  upload("docs/deep/b.txt", "beta!");
  EXPECT_EQ(as("pat", "GET", "/storage/zip").error(), "empty path");
  EXPECT_EQ(as("pat", "GET", "/storage/zip?path=.send").error(), "'.send' is a reserved name");
  // The answer is about the folder and not about the plan: a free user may ask for an archive, but
  // fred has no "docs" of his own.
  EXPECT_EQ(as("fred", "GET", "/storage/zip?path=docs").error(), "no such folder (or it is empty)");
  HttpReply z = as("pat", "GET", "/storage/zip?path=docs");
  ASSERT_EQ(z.status, 200) << z.body;
  EXPECT_EQ(z.header("x-zorva-total"), std::to_string(z.body.size()));
  // The size follows from the names and contents: 98 bytes, plus content, twice the name and 140
  // per file. A zip holds each name twice, in front of the file and in the central directory. Here
  // that is 98 + 155 + 165 = 418, with the five bytes of each file stored uncompressed.
  EXPECT_EQ(z.body.size(), 98u + (5 + 2 * 5 + 140) + (5 + 2 * 10 + 140));
  write_file(dir_ / "zs_docs.zip", z.body);
  auto listed = run_command("unzip -Z1 '" + (dir_ / "zs_docs.zip").string() + "'");
  // Names in the archive are relative to the folder asked for, so "docs/" does not appear.
  EXPECT_EQ(listed.out, "a.txt\ndeep/b.txt\n");
  // Two independent programs check the archive, joined by &&, so the status is 0 only if both
  // accept it.
  auto tested = run_command("unzip -t '" + (dir_ / "zs_docs.zip").string() + "' >/dev/null && 7z t '" +
                            (dir_ / "zs_docs.zip").string() + "' >/dev/null");
  EXPECT_EQ(tested.status, 0);
  // The owner's status shows the archive's bytes as egress.
  EXPECT_EQ(as("pat", "GET", "/storage/status").json()["traffic"]["egress"], z.body.size());
}

TEST_P(CloudShares, AFreeUserSendsTwoFilesAsOneLink) {
  // The name has blanks to be trimmed, and the lifetime is longer than the 86400 seconds a free
  // user may have; it is cut down and not refused, as the row below shows.
  HttpReply made = as("fred", "POST", "/storage/send", R"({"name":"  Holiday  ","expiresSecs":100000})");
  ASSERT_EQ(made.status, 200) << made.body;
  json m = made.json();
  const std::string id = m["id"];
  ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{32}"))) << id;
  EXPECT_EQ(m["path"], ".send/" + id);
  EXPECT_EQ(m["maxFileBytes"], 524288000);
  EXPECT_EQ(m["maxTtlSecs"], 86400);
  EXPECT_EQ(m["limits"].dump(), R"({"egressBytes":10737418240,"ingressBytes":10737418240,"storageBytes":2147483648})");
  EXPECT_EQ(sql("SELECT name || ',' || (expires_at - created_at) FROM cloud_sends WHERE id = '" + id + "'"),
            "Holiday,86400");

  // One file in one request, one in parts; the free plan is refused outside the send.
  // A path that ends in "/" names a folder, which no file becomes.
  HttpReply folder = as("fred", "PUT", "/storage/file?path=/.send/" + id + "/notes.txt/", "hello",
                        {{"content-type", "application/octet-stream"}});
  EXPECT_EQ(folder.status, 400) << folder.body;
  EXPECT_EQ(folder.body, R"({"error":"a path that ends in \"/\" names a folder, not a file"})");
  HttpReply put = as("fred", "PUT", "/storage/file?path=/.send/" + id + "/notes.txt", "hello",
                     {{"content-type", "application/octet-stream"}});
  EXPECT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(as("fred", "PUT", "/storage/file?path=notes.txt", "x", {{"content-type", "application/octet-stream"}})
                .status,
            403);
  // The file goes up in parts of the size the server names in its reply to init, so the test has
  // to read that size and cannot assume one.
  const std::string big = random_bytes(5000000, 8);
  HttpReply init = as("fred", "POST", "/storage/upload/init",
                      json{{"path", ".send/" + id + "/pics/big.bin"}, {"size", big.size()}}.dump());
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string upload = init.json()["uploadId"];
  const std::uint64_t part = init.json()["partSize"];
  // While a part is missing the link cannot be made.
  EXPECT_EQ(as("fred", "POST", "/storage/send/" + id + "/complete").error(),
            "files are still uploading \u2014 finish them before creating the link");
  // Parts are numbered from 0, and substr cuts the last one short where the file ends. With a part
  // size of 2000000, for example, it would send three parts, the last of 1000000 bytes.
  for (std::uint64_t n = 0; n * part < big.size(); ++n) {
    HttpReply r = as("fred", "PUT", "/storage/upload/part?id=" + upload + "&n=" + std::to_string(n),
                     big.substr(n * part, part), {{"content-type", "application/octet-stream"}});
    ASSERT_EQ(r.status, 200) << r.body;
  }
  ASSERT_EQ(as("fred", "POST", "/storage/upload/complete", json{{"uploadId", upload}}.dump()).status, 200);

  // Two completions at once: one link.
  std::vector<HttpReply> done(2);
  // Each request brings a password of its own, so two separate links would be told apart. Equal
  // replies and a single row below show that the slower one got the link the faster one had made.
  at_once(2, [&](int i) {
    done[i] = as("fred", "POST", "/storage/send/" + id + "/complete",
                 json{{"password", "pw" + std::to_string(i)}, {"maxDownloads", 5}}.dump());
  });
  ASSERT_EQ(done[0].status, 200) << done[0].body;
  ASSERT_EQ(done[1].status, 200) << done[1].body;
  EXPECT_EQ(done[0].body, done[1].body);
  const std::string token = done[0].json()["token"];
  EXPECT_EQ(done[0].json()["url"], kPublic + "/s/" + token);
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_shares WHERE owner_sub = 'fred'"), "1");
  EXPECT_EQ(as("fred", "PUT", "/storage/file?path=.send/" + id + "/late.txt", "x",
               {{"content-type", "application/octet-stream"}})
                .error(),
            "this send is already finished \u2014 start a new one to add files");

  // A visitor opens the link with the winner's password.
  HttpReply meta;
  // Either request may have won, so both passwords are tried. At most one wrong guess is made, far
  // from a lockout.
  for (const char* guess : {"pw0", "pw1"}) {
    meta = visit("/storage/s/" + token + "/meta", "203.0.113.50", {{"x-zorva-share-pass", guess}});
    if (meta.status == 200) break;
  }
  ASSERT_EQ(meta.status, 200) << meta.body;
  EXPECT_EQ(meta.json()["title"], "Holiday");
  // The two entries at the top are notes.txt and the folder pics. The 2 in the owner's list below
  // counts files at any depth, so it includes pics/big.bin.
  EXPECT_EQ(meta.json()["entries"].size(), 2u);
  HttpReply listed = as("fred", "GET", "/storage/send");
  ASSERT_EQ(listed.status, 200) << listed.body;
  json row = listed.json()["sends"][0];
  EXPECT_EQ(row["files"], 2);
  EXPECT_EQ(row["bytes"], 5 + big.size());
  EXPECT_EQ(row["token"], token);
  EXPECT_EQ(row["hasPassword"], true);
  EXPECT_EQ(listed.json()["usage"]["bytes"], 5 + big.size());

  // Deleting the send purges its files and gives their usage back.
  EXPECT_EQ(as("fred", "DELETE", "/storage/send/" + id).body, R"({"ok":true})");
  EXPECT_EQ(as("fred", "GET", "/storage/send").json()["sends"].size(), 0u);
  EXPECT_EQ(as("fred", "GET", "/storage/status").json()["usage"]["bytes"], 0);
  // Only the local store can be looked into as a folder; with the bucket, the usage of 0 above has
  // to do.
  if (!s3_) {
    EXPECT_FALSE(fs::exists(dir_ / "zs_store" / "users" / "fred" / ".send" / id / "notes.txt"));
  }
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_shares WHERE owner_sub = 'fred'"), "0");
  EXPECT_EQ(visit("/storage/s/" + token + "/meta").error(), "no such share");
  EXPECT_EQ(as("fred", "POST", "/storage/send/" + id + "/complete").error(), "this send has expired");
}

TEST_P(CloudShares, FiftyActiveSendsHoldForCreationsAtOnce) {
  // The limit is 50, and 60 requests arrive together. Exactly 50 may pass: if counting the sends
  // and adding one were not tied together, several requests could see 49 and all go ahead.
  std::vector<int> statuses(60);
  at_once(60, [&](int i) { statuses[i] = as("bea", "POST", "/storage/send", "{}").status; });
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 50);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 10);
  EXPECT_EQ(as("bea", "POST", "/storage/send", "{}").error(),
            "too many active sends \u2014 delete some before starting another");
  // Deleting one makes room at once.
  const std::string id = sql("SELECT id FROM cloud_sends WHERE owner_sub = 'bea' LIMIT 1");
  EXPECT_EQ(as("bea", "DELETE", "/storage/send/" + id).body, R"({"ok":true})");
  EXPECT_EQ(as("bea", "POST", "/storage/send", "{}").status, 200);
}

// A download whose statement is waiting on the database when the database
// drops the connection answers as the database being away does (503 with
// retry-after), not as a fault of the server; the next one goes through.
TEST_P(CloudShares, ADownloadInFlightWhenTheDatabaseGoesAwayIsBusy) {
  upload("docs/a.txt", "alpha");
  const std::string token = link({{"path", "docs/a.txt"}});
  ASSERT_FALSE(token.empty());
  // This thread holds the table lock for as long as its session sleeps. The session is ended from
  // outside below, which makes sql() throw; the exception is caught here because one that leaves a
  // thread function ends the whole program.
  std::thread locker([&] {
    try {
      // ACCESS EXCLUSIVE conflicts with every other lock mode, even the one a plain SELECT takes,
      // so any statement on cloud_shares has to wait.
      server_.sql("BEGIN; LOCK TABLE cloud_shares IN ACCESS EXCLUSIVE MODE; SELECT pg_sleep(60);");
    } catch (const std::exception&) {
      // ended below
    }
  });
  // Polls for up to 400 times 25 ms, about ten seconds, and returns false after that, so a state
  // that never comes fails a check and does not hang the test.
  auto wait_for = [&](const std::string& q) {
    for (int i = 0; i < 400; ++i) {
      if (sql(q) == "1") return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  };
  // Matches sessions of this database that are waiting for a lock. The locker already has its lock
  // and is merely sleeping, so it is not among them. The count and the termination below share
  // this text and so pick by the same rule.
  const std::string waiting = "FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()";
  // The lock must be in place before the visitor starts, or the download could finish without ever
  // waiting.
  EXPECT_TRUE(wait_for("SELECT count(*) FROM pg_locks WHERE relation = 'cloud_shares'::regclass AND granted AND "
                       "mode = 'AccessExclusiveLock'"));
  HttpReply dl;
  std::thread visitor([&] { dl = visit("/storage/s/" + token + "/dl"); });
  EXPECT_TRUE(wait_for("SELECT count(*) " + waiting));
  // Ends the session that waits and not the one that holds the lock, so the download loses its
  // connection in the middle of a statement.
  sql("SELECT pg_terminate_backend(pid) " + waiting);
  visitor.join();
  // Ends the sleeping session, which releases the lock and lets the locker thread finish. This
  // query contains the searched text itself, so it has to leave out its own session.
  sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE '%pg_sleep(60)%' AND "
      "pid <> pg_backend_pid()");
  locker.join();
  EXPECT_EQ(dl.status, 503) << dl.body;
  EXPECT_EQ(dl.header("retry-after"), "5");
  EXPECT_EQ(dl.json()["busy"], true) << dl.body;
  const HttpReply again = visit("/storage/s/" + token + "/dl");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, "alpha");
}

// A download read a piece at a time on a connection of its own, from a
// visitor behind the trusted proxy.
class SlowDownload {
 public:
  SlowDownload(std::uint16_t port, const std::string& target) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A read gives up after 30 seconds without data, so a server that stalls ends the download
    // early and does not hang the test.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A small window: the server is held at the reader's pace.
    int small = 64 * 1024;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // The receive buffer was set before this call because TCP agrees on its window scaling during
    // the handshake.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect");
    // "Connection: close" makes the server close the connection after the body, and that close is
    // what ends read_all.
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nx-forwarded-for: 203.0.113.9\r\n"
                            "Connection: close\r\n\r\n";
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
      throw std::runtime_error("send");
  }
  // The object owns its socket, and a copy would close the same descriptor a second time.
  SlowDownload(const SlowDownload&) = delete;
  SlowDownload& operator=(const SlowDownload&) = delete;
  ~SlowDownload() { ::close(fd_); }
  // Reads until `body_bytes` of the body are in (or the end); the status
  // line once the header is in.
  void read_to(std::size_t body_bytes) {
    char buf[16384];
    // May read past the mark by up to one buffer, as data is taken in whatever pieces arrive. The
    // end of the stream, an error and a timeout all stop the loop silently, so callers check
    // body() for what really came.
    while (body() < body_bytes) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // The limit cannot be reached, so this reads until the server closes the connection.
  void read_all() { read_to(std::numeric_limits<std::size_t>::max()); }
  std::string status_line() const { return got_.substr(0, got_.find("\r\n")); }
  // Until the blank line has arrived there is no body, and the answer is 0, which keeps read_to
  // going through the header. The 4 is the length of that blank line's "\r\n\r\n".
  std::size_t body() const {
    const auto end = got_.find("\r\n\r\n");
    return end == std::string::npos ? 0 : got_.size() - end - 4;
  }

 private:
  int fd_;
  std::string got_;
};

// Downloads still running when PostgreSQL stops end as usual, and their
// traffic is counted as the owner's egress once the database is back.
TEST_P(CloudShares, DownloadsInFlightWhenTheDatabaseStopsAreCountedOnceItIsBack) {
  // 16 MiB is far more than the 1 MiB read before the database stops, so that with the small
  // receive buffer there is still data to come at that point.
  constexpr std::size_t kSize = 16u << 20;
  const std::string bytes = pattern(kSize, 7);
  upload("docs/big.bin", bytes);
  upload("media/big.bin", bytes);
  const std::string file = link({{"path", "docs/big.bin"}});
  const std::string folder = link({{"path", "media"}, {"dir", true}});
  ASSERT_FALSE(file.empty());
  ASSERT_FALSE(folder.empty());
  // The count must start from zero, because the sum awaited at the end is exact.
  EXPECT_EQ(sql("SELECT coalesce(sum(egress), 0) FROM cloud_traffic WHERE user_sub = 'pat'"), "0");

  struct Row {
    const char* name;
    std::string target;
  };
  const std::vector<Row> rows = {{"file link", "/storage/s/" + file + "/dl"},
                                 {"file of a folder link", "/storage/s/" + folder + "/dl?path=big.bin"}};
  std::vector<std::unique_ptr<SlowDownload>> downloads;
  for (const auto& r : rows) {
    downloads.push_back(std::make_unique<SlowDownload>(server_.port(), r.target));
    downloads.back()->read_to(1u << 20);
    EXPECT_EQ(downloads.back()->status_line(), "HTTP/1.1 200 OK") << r.name;
  }
  // This PostgreSQL is shared with other tests. From here until start() below only EXPECTs are
  // used, so a failed check does not leave the function while the database is down.
  test::Postgres::shared().stop();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    downloads[i]->read_all();
    EXPECT_EQ(downloads[i]->body(), kSize) << rows[i].name;
  }
  downloads.clear();
  // The server says that the count waits for the database.
  EXPECT_TRUE(server_.process().wait_for_line("the database is away", 30s)) << server_.process().output();
  test::Postgres::shared().start();
  std::string egress;
  // Waits up to 600 times 100 ms, about a minute, for 2 * 16777216 = 33554432 bytes. The traffic
  // of both downloads must arrive in full, whether the file was linked itself or through its
  // folder.
  for (int i = 0; i < 600 && egress != std::to_string(2 * kSize); ++i) {
    std::this_thread::sleep_for(100ms);
    egress = sql("SELECT coalesce(sum(egress), 0) FROM cloud_traffic WHERE user_sub = 'pat'");
  }
  EXPECT_EQ(egress, std::to_string(2 * kSize)) << server_.process().output();
  // Counted once: it stays so.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(sql("SELECT coalesce(sum(egress), 0) FROM cloud_traffic WHERE user_sub = 'pat'"),
            std::to_string(2 * kSize));
  // The links work again on the restarted database, without a restart of the server.
  EXPECT_EQ(visit("/storage/s/" + file + "/dl").body.size(), kSize);
}

// The last argument turns each parameter into the ending of the test's name, "local" or "s3", in
// place of a bare index, so one store can be picked with a filter.
INSTANTIATE_TEST_SUITE_P(Backends, CloudShares, ::testing::Values(Backend{"local", false}, Backend{"s3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::test
