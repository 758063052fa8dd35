// Upload portals of a started zorva_signal as owners and anonymous senders
// meet them: sign-in through the identity provider (pat: premium, fred:
// free), PostgreSQL, both stores, and senders whose addresses come through a
// trusted proxy on loopback ("x-forwarded-for").
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using Headers = std::map<std::string, std::string>;

const std::string kPublic = "https://files.zp.test/storage";
constexpr std::uint64_t kIpDailyBytes = 16 * 1024 * 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

struct Backend {
  const char* name;
  bool s3;
};
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

std::string enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

class Portals : public ::testing::TestWithParam<Backend> {
 protected:
  Portals()
      : s3_(GetParam().s3 ? std::optional<S3rver>(std::in_place, std::vector<std::string>{"zp-portals"})
                          : std::nullopt),
        server_(TagServer::Options{{{"pat", "pat-secret", "premium", "Pat"}, {"fred", "fred-secret", "free", "Fred"}},
                                   true,
                                   true,
                                   env()}) {}

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {{"ZORVA_CLOUD_PUBLIC_URL", kPublic},
                                            {"ZORVA_TRUSTED_PROXIES", "127.0.0.1"},
                                            {"ZORVA_RATE_PORTAL_UPLOAD_BYTES", std::to_string(kIpDailyBytes)}};
    if (s3_) {
      e["ZORVA_CLOUD_S3_ENDPOINT"] = s3_->endpoint();
      e["ZORVA_CLOUD_S3_KEY"] = S3rver::kAccessKey;
      e["ZORVA_CLOUD_S3_SECRET"] = S3rver::kSecretKey;
      e["ZORVA_CLOUD_S3_BUCKET"] = "zp-portals";
    } else {
      e["ZORVA_CLOUD_DIR"] = (dir_ / "zp_store").string();
    }
    return e;
  }

  HttpReply owner(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& user = "pat") {
    Headers h = {{"authorization", "Bearer " + server_.token(user)}};
    return http(server_.port(), method, target, h, body);
  }
  // A new portal of pat's: its token.
  std::string portal(const json& req) {
    HttpReply r = owner("POST", "/storage/portals", req.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("token", "");
  }
  // An anonymous sender's request from `ip` (the proxy's forwarded address).
  HttpReply sender(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::string& ip = "203.0.113.1", Headers headers = {}) {
    headers["x-forwarded-for"] = ip;
    if (!body.empty() && !headers.count("content-type")) headers["content-type"] = "application/json";
    return http(server_.port(), method, target, headers, body);
  }
  struct Package {
    std::string id, grant;
  };
  Package declare(const std::string& token, const json& files, const std::string& ip = "203.0.113.1",
                  json extra = json::object()) {
    extra["files"] = files;
    HttpReply r = sender("POST", "/storage/p/" + token + "/package", extra.dump(), ip);
    EXPECT_EQ(r.status, 200) << r.body;
    return {r.json().value("packageId", ""), r.json().value("grant", "")};
  }
  std::string q(const std::string& token, const Package& p, const std::string& route) {
    return "/storage/p/" + token + route + "?pkg=" + p.id + "&grant=" + p.grant;
  }
  HttpReply put_file(const std::string& token, const Package& p, const std::string& path, const std::string& bytes,
                     const std::string& ip = "203.0.113.1") {
    return sender("PUT", q(token, p, "/file") + "&path=" + enc(path), bytes, ip,
                  {{"content-type", "application/octet-stream"}});
  }
  HttpReply put_part(const std::string& token, const Package& p, const std::string& id, int n,
                     const std::string& bytes) {
    return sender("PUT", q(token, p, "/upload/part") + "&id=" + id + "&n=" + std::to_string(n), bytes, "203.0.113.1",
                  {{"content-type", "application/octet-stream"}, {"x-zorva-size", std::to_string(bytes.size())}});
  }
  json finish(const Package& p, const std::string& upload) {
    return json{{"pkg", p.id}, {"grant", p.grant}, {"uploadId", upload}};
  }
  std::string sql(const std::string& query) {
    std::string out = server_.sql(query);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
  }
  std::string folder(const Package& p) { return sql("SELECT folder FROM cloud_packages WHERE id = '" + p.id + "'"); }

  TempDir dir_;
  std::optional<S3rver> s3_;
  TagServer server_;
};

TEST_P(Portals, ASenderDeliversAPackageThatTheOwnerDownloads) {
  HttpReply made = owner("POST", "/storage/portals", R"({"name":"Client files","destPath":"/Inbox/Clients/"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = made.json()["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  EXPECT_EQ(made.body, R"({"token":")" + token + R"(","url":")" + kPublic + "/p/" + token + R"("})");
  EXPECT_EQ(sql("SELECT dest_path || ',' || require_email || ',' || max_package_bytes || ',' || max_daily_bytes || "
                "',' || (expires_at IS NULL) || ',' || (pass_hash IS NULL) FROM cloud_portals WHERE token = '" +
                token + "'"),
            "Inbox/Clients,true,10737418240,21474836480,true,true");

  HttpReply meta = sender("GET", "/storage/p/" + token + "/meta");
  EXPECT_EQ(meta.status, 200);
  EXPECT_EQ(meta.body, R"({"maxFiles":500,"maxPackageBytes":10737418240,"message":"","name":"Client files",)"
                       R"("passwordRequired":false,"requireEmail":true})");
  EXPECT_EQ(meta.header("cache-control"), "no-store");
  EXPECT_EQ(meta.header("x-robots-tag"), "noindex");
  // The page is the same for every portal.
  HttpReply page = sender("GET", "/storage/p/" + token);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");

  const std::string small = pattern(70000, 1), large = pattern(9 * MiB + 12345, 2);
  const json files = json::array({{{"path", "notes/a.txt"}, {"size", small.size()}},
                                  {{"path", "/scans/b.bin"}, {"size", large.size()}}});
  HttpReply declared = sender("POST", "/storage/p/" + token + "/package",
                              json{{"senderName", "  Anna  Berg "}, {"email", "anna@example.test"},
                                   {"packageName", "Q1: invoices"}, {"files", files}}
                                  .dump());
  ASSERT_EQ(declared.status, 200) << declared.body;
  const Package p{declared.json()["packageId"], declared.json()["grant"]};
  EXPECT_EQ(declared.json()["partSize"], 16777216);
  EXPECT_EQ(sql("SELECT client_ip || ',' || status || ',' || declared_files || ',' || declared_bytes FROM "
                "cloud_packages WHERE id = '" + p.id + "'"),
            "203.0.113.1,uploading,2," + std::to_string(small.size() + large.size()));

  // One file in one request.
  HttpReply one = put_file(token, p, "notes/a.txt", small);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, R"({"ok":true,"size":70000})");
  EXPECT_EQ(put_file(token, p, "notes/a.txt", small).error(), "file already uploaded");

  // The other in parts, resumed from the status after an interruption.
  HttpReply init = sender("POST", "/storage/p/" + token + "/upload/init",
                          json{{"pkg", p.id}, {"grant", p.grant}, {"path", "scans/b.bin"}, {"size", large.size()}}.dump());
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string upload = init.json()["uploadId"];
  const std::uint64_t part = init.json()["partSize"];
  EXPECT_EQ(part, 4194304u);
  EXPECT_EQ(init.json()["partCount"], 3);
  EXPECT_EQ(put_part(token, p, upload, 0, large.substr(0, part)).body, R"({"ok":true})");
  EXPECT_EQ(put_part(token, p, upload, 2, large.substr(2 * part)).body, R"({"ok":true})");
  HttpReply status = sender("GET", q(token, p, "/upload/status") + "&id=" + upload);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["have"], json::array({0, 2}));
  // A completion before the last part is refused; the package waits for it.
  HttpReply early = sender("POST", "/storage/p/" + token + "/package/" + p.id + "/complete",
                           json{{"grant", p.grant}}.dump());
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.error(), "uploads are still in progress");
  const std::vector<int> have = status.json()["have"].get<std::vector<int>>();
  for (int n : {0, 1, 2}) {
    if (std::find(have.begin(), have.end(), n) != have.end()) continue;
    EXPECT_EQ(put_part(token, p, upload, n, large.substr(n * part, part)).body, R"({"ok":true})");
  }
  HttpReply joined = sender("POST", "/storage/p/" + token + "/upload/complete", finish(p, upload).dump());
  EXPECT_EQ(joined.status, 200);
  EXPECT_EQ(joined.body, R"({"ok":true,"size":)" + std::to_string(large.size()) + "}");

  HttpReply done = sender("POST", "/storage/p/" + token + "/package/" + p.id + "/complete",
                          json{{"grant", p.grant}}.dump());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"bytes":)" + std::to_string(small.size() + large.size()) +
                           R"(,"files":2,"manifest":true,"ok":true})");
  EXPECT_EQ(done.header("referrer-policy"), "no-referrer");
  // The grant no longer opens the package.
  HttpReply again = sender("POST", "/storage/p/" + token + "/package/" + p.id + "/complete",
                           json{{"grant", p.grant}}.dump());
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, R"({"error":"this package is closed","reason":"closed"})");
  EXPECT_EQ(sql("SELECT packages || ',' || bytes FROM cloud_portals WHERE token = '" + token + "'"),
            "1," + std::to_string(small.size() + large.size()));

  // The owner finds the package folder with the manifest and both files.
  const std::string dir = folder(p);
  EXPECT_TRUE(std::regex_match(dir, std::regex("Inbox/Clients/\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d Anna Berg Q1_ invoices " +
                                               p.id.substr(0, 8))))
      << dir;
  EXPECT_EQ(owner("GET", "/storage/file?path=" + enc(dir + "/notes/a.txt")).body, small);
  HttpReply got = owner("GET", "/storage/file?path=" + enc(dir + "/scans/b.bin"));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body == large) << got.body.size();
  HttpReply manifest = owner("GET", "/storage/file?path=" + enc(dir + "/zorva-package.json"));
  ASSERT_EQ(manifest.status, 200);
  const json m = json::parse(manifest.body);
  EXPECT_EQ(m["format"], "zorva-package/1");
  EXPECT_EQ(m["packageId"], p.id);
  EXPECT_EQ(m["name"], "Q1: invoices");
  EXPECT_EQ(m["sender"], (json{{"email", "anna@example.test"}, {"emailVerified", false}, {"name", "Anna  Berg"}}));
  EXPECT_EQ(m["portal"], (json{{"name", "Client files"}, {"token", token}}));
  EXPECT_EQ(m["declared"], (json{{"bytes", small.size() + large.size()}, {"files", 2}}));
  ASSERT_EQ(m["files"].size(), 2u);
  EXPECT_EQ(m["files"][0]["path"], "notes/a.txt");
  EXPECT_EQ(m["files"][1]["path"], "scans/b.bin");
  EXPECT_EQ(m["completedAt"], std::stoll(sql("SELECT completed_at FROM cloud_packages WHERE id = '" + p.id + "'")));
  EXPECT_EQ(manifest.body.substr(0, 4), "{\n  ");
  EXPECT_NE(manifest.body.back(), '\n');

  // Every stored byte counts: the files and the manifest in the owner's
  // usage, the files in the portal's window, the owner's portal ingress.
  const std::uint64_t files_bytes = small.size() + large.size();
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"),
            std::to_string(files_bytes + manifest.body.size()) + ",3");
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'"), std::to_string(files_bytes));
  EXPECT_EQ(sql("SELECT portal_ingress FROM cloud_traffic WHERE user_sub = 'pat'"), std::to_string(files_bytes));
}

TEST_P(Portals, AWrongGrantReadsAsAnUnknownPackageAndGoneStatesAnswerTheirTexts) {
  const std::string token = portal({{"name", "Drop"}, {"requireEmail", false}});
  const Package p = declare(token, json::array({{{"path", "a.txt"}, {"size", 3}}}));
  const std::string wrong = std::string(p.grant).replace(0, 1, p.grant[0] == 'a' ? "b" : "a");
  HttpReply bad_grant = put_file(token, Package{p.id, wrong}, "a.txt", "abc");
  HttpReply unknown = put_file(token, Package{"0123456789abcdef0123456789abcdef", p.grant}, "a.txt", "abc");
  EXPECT_EQ(bad_grant.status, 404);
  EXPECT_EQ(bad_grant.body, R"({"error":"no such package"})");
  EXPECT_EQ(unknown.body, bad_grant.body);
  // Another portal's token with this package's grant.
  const std::string other = portal({{"name", "Other"}});
  EXPECT_EQ(put_file(other, p, "a.txt", "abc").body, R"({"error":"no such package"})");

  struct Gone {
    const char* set;
    const char* body;
  };
  for (const auto& g : std::vector<Gone>{
           {"revoked = TRUE, enabled = FALSE, expires_at = 1", R"({"error":"this portal was removed","reason":"removed"})"},
           {"revoked = FALSE, enabled = FALSE, expires_at = 1", R"({"error":"this portal has expired","reason":"expired"})"},
           {"revoked = FALSE, enabled = FALSE, expires_at = NULL", R"({"error":"this portal is closed","reason":"closed"})"},
       }) {
    SCOPED_TRACE(g.set);
    sql(std::string("UPDATE cloud_portals SET ") + g.set + " WHERE token = '" + token + "'");
    for (const HttpReply& r : {sender("GET", "/storage/p/" + token + "/meta"), put_file(token, p, "a.txt", "abc"),
                               sender("POST", "/storage/p/" + token + "/package",
                                      json{{"files", json::array({{{"path", "x"}, {"size", 1}}})}}.dump())}) {
      EXPECT_EQ(r.status, 410);
      EXPECT_EQ(r.body, g.body);
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
  }
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages"), "1");

  // A free plan makes no portal, and a portal whose owner is on the free plan
  // takes no package.
  EXPECT_EQ(owner("POST", "/storage/portals", R"({"name":"x"})", "fred").status, 403);
  sql("UPDATE cloud_usage SET plan = 'free' WHERE user_sub = 'pat'");
  HttpReply free = sender("POST", "/storage/p/" + other + "/package",
                          json{{"email", "a@b.test"}, {"files", json::array({{{"path", "x"}, {"size", 1}}})}}.dump());
  EXPECT_EQ(free.status, 403);
  EXPECT_EQ(free.body, R"({"error":"the recipient cannot accept more files right now"})");
}

TEST_P(Portals, BudgetsRefuseBeforeAnyByteIsStored) {
  const std::string token = portal({{"name", "Small"}, {"requireEmail", false}, {"maxDailyBytes", 1000}});
  const json one = json::array({{{"path", "f.bin"}, {"size", 600}}});

  // Thirty packages an hour from one network (an IPv6 /64), the 31st refused.
  std::vector<Package> made;
  for (int i = 0; i < 30; ++i) made.push_back(declare(token, one, "2001:db8:5::" + std::to_string(i + 1)));
  HttpReply over = sender("POST", "/storage/p/" + token + "/package", json{{"files", one}}.dump(), "2001:db8:5::ff");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, R"({"error":"too many requests from your network; try again later"})");
  const int retry = std::stoi(over.header("retry-after"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 120);
  EXPECT_EQ(sender("POST", "/storage/p/" + token + "/package", json{{"files", one}}.dump(), "2001:db8:6::1").status,
            200);

  // The portal's window: 600 bytes fit, the next 600 do not.
  EXPECT_EQ(put_file(token, made[0], "f.bin", pattern(600, 3)).status, 200);
  HttpReply full = put_file(token, made[1], "f.bin", pattern(600, 4));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.error(), "the recipient cannot accept more files right now");
  EXPECT_GE(std::stoi(full.header("retry-after")), 86000);
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'"), "600");

  // The sender's daily bytes: a declared size past them is refused at once,
  // before the body is read; nothing is stored or reserved.
  const std::string roomy = portal({{"name", "Roomy"}, {"requireEmail", false}});
  const Package big = declare(roomy, json::array({{{"path", "big.bin"}, {"size", kIpDailyBytes + 1}}}), "198.51.100.7");
  HttpReply refused = sender("PUT", q(roomy, big, "/file") + "&path=big.bin", {}, "198.51.100.7",
                             {{"x-zorva-size", std::to_string(kIpDailyBytes + 1)}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "too many requests from your network; try again later");
  EXPECT_FALSE(refused.header("retry-after").empty());
  HttpReply init = sender("POST", "/storage/p/" + roomy + "/upload/init",
                          json{{"pkg", big.id}, {"grant", big.grant}, {"path", "big.bin"}, {"size", kIpDailyBytes + 1}}
                              .dump(),
                          "198.51.100.7");
  EXPECT_EQ(init.status, 429);
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + roomy + "'"), "0");
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"), "600,1");
  EXPECT_EQ(sql("SELECT coalesce(sum(ingress), 0) FROM cloud_traffic WHERE user_sub = 'pat'"), "600");
}

TEST_P(Portals, AnAbortGivesBackWhatNeverArrivedAndKeepsWhatDid) {
  const std::string token = portal({{"name", "Abort"}, {"requireEmail", false}});
  const std::string landed = pattern(5000, 5);
  const std::uint64_t big_size = 9 * MiB, other_size = 5 * MiB;
  const Package p = declare(token, json::array({{{"path", "landed.txt"}, {"size", landed.size()}},
                                                {{"path", "big.bin"}, {"size", big_size}},
                                                {{"path", "other.bin"}, {"size", other_size}}}));
  ASSERT_EQ(put_file(token, p, "landed.txt", landed).status, 200);
  auto start = [&](const std::string& path, std::uint64_t size) {
    HttpReply r = sender("POST", "/storage/p/" + token + "/upload/init",
                         json{{"pkg", p.id}, {"grant", p.grant}, {"path", path}, {"size", size}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("uploadId", "");
  };
  const std::string big = start("big.bin", big_size);
  start("other.bin", other_size);
  ASSERT_EQ(put_part(token, p, big, 0, pattern(4194304, 6)).status, 200);

  const std::uint64_t reserved = landed.size() + big_size + other_size;
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'"), std::to_string(reserved));
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"),
            std::to_string(reserved) + ",3");

  HttpReply aborted = sender("POST", "/storage/p/" + token + "/package/" + p.id + "/abort",
                             json{{"grant", p.grant}}.dump());
  EXPECT_EQ(aborted.status, 200);
  EXPECT_EQ(aborted.body, R"({"ok":true})");
  const std::uint64_t arrived = landed.size() + 4194304;
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'"), std::to_string(arrived));
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"),
            std::to_string(landed.size()) + ",1");
  EXPECT_EQ(sql("SELECT coalesce(sum(ingress), 0) FROM cloud_traffic WHERE user_sub = 'pat'"), std::to_string(arrived));
  EXPECT_EQ(sql("SELECT status || ',' || error || ',' || files FROM cloud_packages WHERE id = '" + p.id + "'"),
            "abandoned,cancelled by the sender,1");
  EXPECT_EQ(owner("GET", "/storage/file?path=" + enc(folder(p) + "/landed.txt")).body, landed);
  EXPECT_EQ(sender("GET", q(token, p, "/upload/status") + "&id=" + big).body,
            R"({"error":"this package is closed","reason":"closed"})");
  EXPECT_EQ(sender("POST", "/storage/p/" + token + "/package/" + p.id + "/abort", json{{"grant", p.grant}}.dump())
                .status,
            410);
}

TEST_P(Portals, OwnersMakePortalsWithTheirSettingsAndPasswords) {
  const std::string row = "SELECT dest_path || '|' || message || '|' || require_email || '|' || max_package_bytes || '|' || "
                          "max_daily_bytes || '|' || notify_emails || '|' || coalesce((expires_at - created_at)::text, "
                          "'never') FROM cloud_portals WHERE token = '";
  struct Made {
    const char* name;
    std::string body;
    std::string stored;
  };
  const std::string i64max = "9223372036854775807";
  for (const auto& c : std::vector<Made>{
           {"defaults", R"({"name":"Hello"})", "Requests/Hello||true|10737418240|21474836480||never"},
           {"a name with a slash", R"({"name":"a / b","destPath":"   "})", "Requests/a _ b||true|10737418240|21474836480||never"},
           {"a name of full stops", R"({"name":"..."})", "Requests/Request||true|10737418240|21474836480||never"},
           {"everything given",
            R"({"name":"X","message":" hi ","destPath":"/In/X/","requireEmail":false,"maxPackageBytes":18446744073709551615,)"
            R"("maxDailyBytes":0,"notifyEmails":"a@b.test; c@d.test,e@f.test","expiresSecs":3600})",
            "In/X|hi|false|" + i64max + "|21474836480|a@b.test, c@d.test, e@f.test|3600"},
       }) {
    SCOPED_TRACE(c.name);
    HttpReply r = owner("POST", "/storage/portals", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(sql(row + r.json()["token"].get<std::string>() + "'"), c.stored);
  }
  struct Refused {
    std::string body;
    int status;
    std::string text;
  };
  for (const auto& c : std::vector<Refused>{
           {R"({"name":"   "})", 400, "name is required"},
           {json{{"name", std::string(101, 'n')}}.dump(), 400, "name too long (max 100 characters)"},
           {R"({"name":"x","destPath":"/"})", 400, "empty path"},
           {R"({"name":"x","destPath":".send/x"})", 400, "'.send' is a reserved name"},
           {R"({"name":"x","destPath":"a//b"})", 400, "invalid path component"},
           {R"({"name":"x","notifyEmails":"ok@b.test x@y"})", 400, "invalid recipient e-mail: x@y"},
           {R"({"name":"x","maxPackageBytes":-1})", 422, ""},
           {R"({"message":"x"})", 422, ""},
       }) {
    SCOPED_TRACE(c.body);
    HttpReply r = owner("POST", "/storage/portals", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.text.empty()) EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_portals"), "4");

  const std::string token = portal({{"name", "Locked"}, {"password", "open  sesame"}, {"requireEmail", false}});
  EXPECT_EQ(sql("SELECT length(pass_salt) || ',' || length(pass_hash) FROM cloud_portals WHERE token = '" + token + "'"),
            "16,32");
  const std::string meta = "/storage/p/" + token + "/meta";
  EXPECT_EQ(sender("GET", meta).body, R"({"error":"password required","passwordRequired":true})");
  EXPECT_EQ(sender("GET", meta, {}, "203.0.113.1", {{"x-zorva-portal-pass", "open sesame"}}).body,
            R"({"error":"wrong password","passwordRequired":true})");
  HttpReply open = sender("GET", meta, {}, "203.0.113.1", {{"x-zorva-portal-pass", "open  sesame"}});
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(open.json()["passwordRequired"], true);
  const std::string files = json{{"files", json::array({{{"path", "a"}, {"size", 1}}})}}.dump();
  EXPECT_EQ(sender("POST", "/storage/p/" + token + "/package", files).status, 401);
  EXPECT_EQ(sender("POST", "/storage/p/" + token + "/package", files, "203.0.113.1",
                   {{"x-zorva-portal-pass", "open  sesame"}})
                .status,
            200);
  EXPECT_EQ(server_.process().output().find("sesame"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Backends, Portals, ::testing::Values(Backend{"local", false}, Backend{"s3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::test
