// The public share routes of the server's route table in one process, over
// a real PostgreSQL and the local store, on a manual clock: the access gate's
// order and texts, expiry, the download limit and the hourly recount of a
// folder share, the password lock-out window, and the public headers.
#include <gtest/gtest.h>

#include "share_bench.hpp"

namespace zorva::server::cloud {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ShareGate = ShareBench;

TEST_F(ShareGate, TheGateChecksInItsOrderWithItsTexts) {
  const std::int64_t now = b_.cfg->unix_now();
  const std::string at_now = "expires_at = " + std::to_string(now);
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string query;
    int status;
    std::string body;
  };
  const std::string locked = R"({"error":"password required","passwordRequired":true})";
  const std::string wrong = R"({"error":"wrong password","passwordRequired":true})";
  const std::vector<Case> cases = {
      {"unknown token", "0123456789abcdef0123456789abcdef", {}, "", 404, R"({"error":"no such share"})"},
      {"revoked before expired", share("report.pdf", false, std::nullopt, "revoked = TRUE, " + at_now), {}, "", 410,
       R"({"error":"this share was revoked"})"},
      {"expired at the current second", share("report.pdf", false, std::nullopt, at_now), {}, "", 410,
       R"({"error":"this share has expired"})"},
      {"expired before the limit", share("report.pdf", false, std::nullopt, at_now + ", max_downloads = 0"), {}, "",
       410, R"({"error":"this share has expired"})"},
      {"limit reached", share("report.pdf", false, std::nullopt, "max_downloads = 2, downloads = 2"), {}, "", 410,
       R"({"error":"this share reached its download limit"})"},
      {"limit before the password", share("report.pdf", false, "pw", "max_downloads = 1, downloads = 1"), {}, "", 410,
       R"({"error":"this share reached its download limit"})"},
      {"no password given", share("report.pdf", false, "pw"), {}, "", 401, locked},
      {"header outside header text: the fallback decides", share("report.pdf", false, "pw"),
       {{"x-zorva-share-pass", "pw\x7f"}}, "?p=pw", 200, ""},
      {"header outside header text and no fallback", share("report.pdf", false, "pw"),
       {{"x-zorva-share-pass", "pw\xc3\xa9"}}, "", 401, locked},
      {"an empty header is the empty password", share("report.pdf", false, "pw"), {{"x-zorva-share-pass", ""}}, "",
       401, wrong},
      {"the header wins over p", share("report.pdf", false, "pw"), {{"x-zorva-share-pass", "nope"}}, "?p=pw", 401,
       wrong},
      {"salt without hash asks nothing", share("report.pdf", false, "pw", "pass_hash = NULL"), {}, "", 200, ""},
      {"a hash that is not 32 bytes never matches", share("report.pdf", false, "pw", "pass_hash = decode('0102', 'hex')"),
       {{"x-zorva-share-pass", "pw"}}, "", 401, wrong},
      {"the right password by header", share("report.pdf", false, "pw"), {{"x-zorva-share-pass", "pw"}}, "", 200, ""},
      {"the right password by p", share("report.pdf", false, "p w&"), {}, "?p=p%20w%26", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Got g = get("/storage/s/" + c.token + "/meta" + c.query, c.headers);
    EXPECT_EQ(g.status, c.status) << g.body;
    if (!c.body.empty()) {
      EXPECT_EQ(g.body, c.body);
    }
    EXPECT_EQ(g.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(g.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(g.header("x-robots-tag"), "noindex");
    EXPECT_EQ(g.header("cache-control"), "no-store");
  }
  // A key given twice is the query decoder's refusal, without the headers.
  Got twice = get("/storage/s/0123/meta?p=a&p=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.header("referrer-policy"), "");
}

TEST_F(ShareGate, MetaDescribesAFileAndAFolderAndCountsNothing) {
  const std::string file = share("report.pdf", false, std::nullopt, "max_downloads = 3, downloads = 1");
  Got f = get("/storage/s/" + file + "/meta?path=ignored");
  EXPECT_EQ(f.body, R"({"downloadsLeft":2,"expiresAt":null,"isDir":false,"message":null,"name":"report.pdf",)"
                    R"("size":10,"title":"report.pdf"})");
  const std::string folder = share("album", true, std::nullopt, "name = 'Holiday', message = 'hi'");
  Got top = get("/storage/s/" + folder + "/meta");
  Json j = Json::parse(top.body);
  EXPECT_EQ(j["name"], "album");
  EXPECT_EQ(j["title"], "Holiday");
  EXPECT_EQ(j["path"], "");
  EXPECT_EQ(j["pending"], nullptr);
  ASSERT_EQ(j["entries"].size(), 2u);
  EXPECT_EQ(j["entries"][0].dump(), R"({"isDir":true,"name":"sub","size":0})");
  EXPECT_EQ(j["entries"][1]["name"], "b.jpg");
  Got sub = get("/storage/s/" + folder + "/meta?path=sub/");
  EXPECT_EQ(Json::parse(sub.body)["path"], "sub");
  EXPECT_EQ(Json::parse(sub.body)["name"], "album");
  Got up = get("/storage/s/" + folder + "/meta?path=sub/../..");
  EXPECT_EQ(up.status, 400);
  EXPECT_EQ(up.body, R"({"error":"invalid path component"})");
  EXPECT_EQ(downloads(file) + downloads(folder), "10");

  // The file gone: 410; the folder's file download of a missing name: 404
  // after counting.
  ASSERT_TRUE(b_.run(b_.cfg->store->remove("users/olga/report.pdf")));
  const std::string gone = share("report.pdf", false);
  EXPECT_EQ(get("/storage/s/" + gone + "/meta").body, R"({"error":"the shared file no longer exists"})");
  Got missing = get("/storage/s/" + folder + "/dl?path=nothing.bin");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(downloads(folder), "1");
  EXPECT_EQ(get("/storage/s/" + folder + "/dl").status, 400);
}

TEST_F(ShareGate, ExpiryAndTheDownloadLimitFollowTheClock) {
  const std::string token = share("report.pdf", false, std::nullopt,
                                  "expires_at = " + std::to_string(b_.cfg->unix_now() + 60) + ", max_downloads = 2");
  Got first = get("/storage/s/" + token + "/dl", {{"range", "bytes=0-1"}});
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "the report");
  EXPECT_EQ(first.header("content-disposition"), "attachment; filename=\"report.pdf\"; filename*=UTF-8''report.pdf");
  EXPECT_EQ(first.header("cache-control"), "no-store");
  EXPECT_EQ(Json::parse(get("/storage/s/" + token + "/meta").body)["downloadsLeft"], 1);
  b_.clock.advance(59s);
  EXPECT_EQ(get("/storage/s/" + token + "/dl").status, 200);
  EXPECT_EQ(get("/storage/s/" + token + "/dl").body, R"({"error":"this share reached its download limit"})");
  b_.sql("UPDATE cloud_shares SET max_downloads = NULL WHERE token = '" + token + "'");
  b_.clock.advance(1s);
  EXPECT_EQ(get("/storage/s/" + token + "/dl").body, R"({"error":"this share has expired"})");
  EXPECT_EQ(downloads(token), "2");
  // The owner pays the egress of both downloads.
  EXPECT_TRUE(b_.eventually([&] { return b_.egress("olga") == "20"; })) << b_.egress("olga");
}

TEST_F(ShareGate, AFolderCountsOneDownloadPerVisitorAndHour) {
  const std::string token = share("album", true, std::nullopt, "max_downloads = 2");
  EXPECT_EQ(get("/storage/s/" + token + "/dl?path=b.jpg").body, "bbb");
  EXPECT_EQ(get("/storage/s/" + token + "/dl?path=sub/c.jpg").body, "cc");
  EXPECT_EQ(downloads(token), "1");
  EXPECT_EQ(get("/storage/s/" + token + "/dl?path=b.jpg", {}, "192.0.2.2").status, 200);
  EXPECT_EQ(downloads(token), "2");
  // The limit is reached: visitors counted within the hour still pass.
  b_.clock.advance(10min);
  EXPECT_EQ(get("/storage/s/" + token + "/dl?path=b.jpg").status, 200);
  EXPECT_EQ(get("/storage/s/" + token + "/dl?path=b.jpg", {}, "192.0.2.3").body,
            R"({"error":"this share reached its download limit"})");
  // The limit lowered below the count: a counted visitor reads 0 left.
  b_.sql("UPDATE cloud_shares SET max_downloads = 1 WHERE token = '" + token + "'");
  EXPECT_EQ(Json::parse(get("/storage/s/" + token + "/meta").body)["downloadsLeft"], 0);
  b_.clock.advance(50min);
  EXPECT_EQ(get("/storage/s/" + token + "/dl?path=b.jpg").body, R"({"error":"this share reached its download limit"})");
  EXPECT_EQ(downloads(token), "2");
  // IPv6 visitors are one visitor per /64.
  const std::string v6 = share("album", true);
  EXPECT_EQ(get("/storage/s/" + v6 + "/dl?path=b.jpg", {}, "2001:db8:1:2::1").status, 200);
  EXPECT_EQ(get("/storage/s/" + v6 + "/dl?path=b.jpg", {}, "2001:db8:1:2::ffff").status, 200);
  EXPECT_EQ(downloads(v6), "1");
}

TEST_F(ShareGate, TwentyWrongPasswordsLockTheAddressOutForTheWindow) {
  const std::string token = share("report.pdf", false, "right");
  const std::string other = share("report.pdf", false, "right");
  const std::vector<std::pair<std::string, std::string>> wrong = {{"x-zorva-share-pass", "wrong"}},
                                                         right = {{"x-zorva-share-pass", "right"}};
  for (int i = 0; i < 20; ++i) ASSERT_EQ(get("/storage/s/" + token + "/meta", wrong).status, 401) << i;
  b_.clock.advance(100s);
  Got refused = get("/storage/s/" + token + "/meta", right);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"error":"too many password attempts; try again later"})");
  EXPECT_EQ(refused.header("retry-after"), "800");
  EXPECT_EQ(get("/storage/s/" + token + "/dl", right).status, 429);
  EXPECT_EQ(get("/storage/s/" + token + "/meta", right, "192.0.2.99").status, 200);
  EXPECT_EQ(get("/storage/s/" + other + "/meta", right).status, 200);
  b_.clock.advance(800s);
  EXPECT_EQ(get("/storage/s/" + token + "/meta", right).status, 200);
  EXPECT_EQ(downloads(token), "0");
}

TEST(ShareRoutesOff, WithoutCloudStorageEachRouteDecodesThenAnswers503) {
  test::EnvVar dir("ZORVA_CLOUD_DIR", nullptr), s3("ZORVA_CLOUD_S3_ENDPOINT", nullptr),
      auth("ZORVA_REQUIRE_AUTH", "1"), issuer("ZORVA_OIDC_ISSUER", "http://127.0.0.1:9"),
      audience("ZORVA_OIDC_AUDIENCE", "zorva-signal");
  testing::internal::CaptureStderr();
  BuiltRouter built = build_router(ServerConfig{});
  (void)testing::internal::GetCapturedStderr();
  const std::string off = R"({"error":"cloud storage is not configured on this server"})";
  struct Case {
    const char* method;
    const char* target;
    const char* content_type;
    const char* body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"POST", "/storage/share", "text/plain", "{}", 415, ""},
      {"POST", "/storage/share", "application/json", R"({"dir":true})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `path` at line 1 column 12"},
      {"POST", "/storage/share", "application/json", R"({"path":"a","maxDownloads":-1})", 422, ""},
      {"POST", "/storage/share", "application/json", R"({"path":"a"})", 503, off},
      {"GET", "/storage/share", nullptr, nullptr, 503, off},
      {"PATCH", "/storage/share/t", "application/json", R"({"expiresSecs":1.5})", 422, ""},
      {"PATCH", "/storage/share/t", "application/json", "{}", 503, off},
      {"DELETE", "/storage/share/t", nullptr, nullptr, 503, off},
      {"GET", "/storage/s/t/meta", nullptr, nullptr, 503, off},
      {"GET", "/storage/s/t/dl?path=a", nullptr, nullptr, 503, off},
      {"GET", "/storage/s/t/zip", nullptr, nullptr, 503, off},
      {"GET", "/storage/zip?path=a", nullptr, nullptr, 503, off},
      {"POST", "/storage/dl-ticket", "application/json", R"({"dir":true})", 422, ""},
      {"POST", "/storage/dl-ticket", "application/json", R"({"path":"a"})", 503, off},
      {"GET", "/storage/dl/abc", nullptr, nullptr, 503, off},
      {"POST", "/storage/send", "application/json", R"({"expiresSecs":"3600"})", 422, ""},
      {"POST", "/storage/send", "application/json", "{}", 503, off},
      {"GET", "/storage/send", nullptr, nullptr, 503, off},
      {"DELETE", "/storage/send/abc", nullptr, nullptr, 503, off},
      {"POST", "/storage/send/abc/complete", nullptr, nullptr, 503, off},
      {"POST", "/storage/send/abc/complete", "text/plain", "x", 415, ""},
  };
  rt::Runtime rt(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    Request req;
    req.method = c.method;
    std::string target = c.target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    if (c.content_type) req.headers.add("content-type", c.content_type);
    if (c.body) req.body = c.body;
    Response r = rt.block_on([](const Router& router, Request req) -> asio::awaitable<Response> {
      co_return co_await router.handle(req);
    }(*built.router, std::move(req)));
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply);
    }
  }
}

}  // namespace
}  // namespace zorva::server::cloud
