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
  const std::string file = share("report.pdf", false, std::nullopt, "max_downloads = 3, downloads = 5");
  Got f = get("/storage/s/" + file + "/meta?path=ignored");
  EXPECT_EQ(f.body, R"({"downloadsLeft":0,"expiresAt":null,"isDir":false,"message":null,"name":"report.pdf",)"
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
  EXPECT_EQ(downloads(file) + downloads(folder), "50");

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

}  // namespace
}  // namespace zorva::server::cloud
