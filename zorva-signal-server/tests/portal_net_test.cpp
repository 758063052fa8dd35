// Upload portals of a started zorva_signal as owners and anonymous senders
// meet them: sign-in through the identity provider (pat: premium, fred:
// free), PostgreSQL, both stores, and senders whose addresses come through a
// trusted proxy on loopback ("x-forwarded-for").
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using Headers = std::map<std::string, std::string>;

// Base of the links that portal replies carry, as in kPublic + "/p/" + token. It is only compared
// as text: the requests go to the server's own port with paths under /storage.
const std::string kPublic = "https://files.zp.test/storage";
// Upload allowance per sender address, 16777216 bytes here. It must stay above what one address
// starts in a single test: the abort case reserves 9 MiB + 5 MiB + 5000 = 14685064 bytes from one
// address, and a lower value would refuse it there instead of in the budget test.
constexpr std::uint64_t kIpDailyBytes = 16 * 1024 * 1024;
constexpr std::uint64_t MiB = 1024 * 1024;

// One run of the suite: `s3` picks the store, `name` becomes the suffix of the test names.
struct Backend {
  const char* name;
  bool s3;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in Backend's namespace;
// without it, failures would print the parameter's raw bytes.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Percent-encodes a path for a query value. The slash stays as it is, so a whole folder path can
// be passed at once; a space (0x20) gives hex[2] and hex[0], so "%20", and a colon gives "%3A".
std::string enc(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a plain char may be negative for bytes from 0x80 up, which
  // std::isalnum does not accept and which would make c >> 4 a negative index.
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

// Runs one server per test against a fresh store. Owners go through owner() with a bearer token,
// anonymous senders through sender() with a forwarded address; declare() yields the id and grant
// that the upload helpers put on each request, and sql() looks past the replies at the rows behind
// them.
class Portals : public ::testing::TestWithParam<Backend> {
 protected:
  // The store comes up first, because env() is called while server_ is being initialized and
  // already reads s3_ and dir_.
  Portals()
      : s3_(GetParam().s3 ? std::optional<S3rver>(std::in_place, std::vector<std::string>{"zp-portals"})
                          : std::nullopt),
        server_(TagServer::Options{{{"pat", "pat-secret", "premium", "Pat"}, {"fred", "fred-secret", "free", "Fred"}},
                                   true,
                                   true,
                                   env()}) {}

  // The server's settings. Loopback is listed as a proxy so that "x-forwarded-for" decides the
  // sender's address; otherwise the senders of a test would share one address and the limits per
  // network could not be told apart. Called during construction, so it may use dir_ and s3_ but
  // not server_.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {{"ZORVA_CLOUD_PUBLIC_URL", kPublic},
                                            {"ZORVA_TRUSTED_PROXIES", "127.0.0.1"},
                                            {"ZORVA_RATE_PORTAL_UPLOAD_BYTES", std::to_string(kIpDailyBytes)}};
    // Exactly one store is configured: the bucket's four settings or the directory, not both.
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

  // A signed-in request; the bearer token is asked for on every call, for "pat" unless another
  // user is named.
  HttpReply owner(const std::string& method, const std::string& target, const std::string& body = {},
                  const std::string& user = "pat") {
    Headers h = {{"authorization", "Bearer " + server_.token(user)}};
    return http(server_.port(), method, target, h, body);
  }
  // A new portal of pat's: its token.
  std::string portal(const json& req) {
    // Only EXPECT works here, since ASSERT needs a void function. After a failed creation the
    // caller gets an empty token and its later requests fail too.
    HttpReply r = owner("POST", "/storage/portals", req.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("token", "");
  }
  // An anonymous sender's request from `ip` (the proxy's forwarded address).
  HttpReply sender(const std::string& method, const std::string& target, const std::string& body = {},
                   const std::string& ip = "203.0.113.1", Headers headers = {}) {
    // `headers` is a copy, so the address can be written into it without touching the caller's
    // map. It replaces any forwarded address already there.
    headers["x-forwarded-for"] = ip;
    // JSON is the default for a request with a body; put_file and put_part name their own type,
    // which is kept.
    if (!body.empty() && !headers.count("content-type")) headers["content-type"] = "application/json";
    return http(server_.port(), method, target, headers, body);
  }
  // What a sender needs to reach a declared package again: both values go with every later
  // request.
  struct Package {
    std::string id, grant;
  };
  // Declares a package and returns its id and grant. `extra` holds the optional members such as
  // senderName or tag and is taken by value, because "files" is added to it.
  Package declare(const std::string& token, const json& files, const std::string& ip = "203.0.113.1",
                  json extra = json::object()) {
    extra["files"] = files;
    HttpReply r = sender("POST", "/storage/p/" + token + "/package", extra.dump(), ip);
    EXPECT_EQ(r.status, 200) << r.body;
    return {r.json().value("packageId", ""), r.json().value("grant", "")};
  }
  // Builds the target with the query already opened, so callers add further parameters with "&",
  // never with "?".
  std::string q(const std::string& token, const Package& p, const std::string& route) {
    return "/storage/p/" + token + route + "?pkg=" + p.id + "&grant=" + p.grant;
  }
  // Sends a whole file in one request. The path is encoded here, so callers pass it plain.
  HttpReply put_file(const std::string& token, const Package& p, const std::string& path, const std::string& bytes,
                     const std::string& ip = "203.0.113.1") {
    return sender("PUT", q(token, p, "/file") + "&path=" + enc(path), bytes, ip,
                  {{"content-type", "application/octet-stream"}});
  }
  // Sends one part of a started upload. `n` counts from 0, and the part's length also travels in
  // "x-zorva-size". The address is fixed, so packages declared from another address should not use
  // this helper.
  HttpReply put_part(const std::string& token, const Package& p, const std::string& id, int n,
                     const std::string& bytes) {
    return sender("PUT", q(token, p, "/upload/part") + "&id=" + id + "&n=" + std::to_string(n), bytes, "203.0.113.1",
                  {{"content-type", "application/octet-stream"}, {"x-zorva-size", std::to_string(bytes.size())}});
  }
  // The body that joins the parts. Here the package and grant travel in JSON, while the part and
  // status routes take them from the query.
  json finish(const Package& p, const std::string& upload) {
    return json{{"pkg", p.id}, {"grant", p.grant}, {"uploadId", upload}};
  }
  std::string sql(const std::string& query) { return server_.sql_value(query); }
  // The package's folder under the owner's root. Ask for it only after a file has landed, as a
  // package without files has none.
  std::string folder(const Package& p) { return sql("SELECT folder FROM cloud_packages WHERE id = '" + p.id + "'"); }

  // The order of these three members is needed: server_ is built last, from the values of the
  // other two, and destroyed first, so it is gone before its directory or bucket disappears.
  TempDir dir_;
  std::optional<S3rver> s3_;
  TagServer server_;
};

// Follows one package from the portal's creation to the owner's download, with one file sent whole
// and one sent in parts with a gap, then compares the manifest and the counters with the bytes
// sent.
TEST_P(Portals, ASenderDeliversAPackageThatTheOwnerDownloads) {
  HttpReply made = owner("POST", "/storage/portals", R"({"name":"Client files","destPath":"/Inbox/Clients/"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string token = made.json()["token"];
  EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << token;
  // The whole body is compared as text, so an added member or another order of members fails too.
  EXPECT_EQ(made.body, R"({"token":")" + token + R"(","url":")" + kPublic + "/p/" + token + R"("})");
  // The defaults are 10 GiB for a package and 20 GiB for a day. In SQL a NULL makes the whole
  // concatenation NULL, so the nullable columns are turned into IS NULL tests, in brackets because
  // || binds tighter than IS.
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

  // The large file has 9437184 + 12345 = 9449529 bytes. With parts of 4194304 bytes that makes two
  // full parts and a last one of 1060921, so the upload has a first, a middle and a short last
  // part.
  const std::string small = pattern(70000, 1), large = pattern(9 * MiB + 12345, 2);
  // The second path is declared with a leading slash but uploaded and listed without it, so both
  // spellings have to name the same file.
  const json files = json::array({{{"path", "notes/a.txt"}, {"size", small.size()}},
                                  {{"path", "/scans/b.bin"}, {"size", large.size()}}});
  // The sender name has outer and doubled inner spaces and the package name a colon. The manifest
  // and the folder name treat these differently, as checked further down.
  HttpReply declared = sender("POST", "/storage/p/" + token + "/package",
                              json{{"senderName", "  Anna  Berg "}, {"email", "anna@example.test"},
                                   {"packageName", "Q1: invoices"}, {"files", files}}
                                  .dump());
  ASSERT_EQ(declared.status, 200) << declared.body;
  const Package p{declared.json()["packageId"], declared.json()["grant"]};
  // This is not the size to cut the parts by: the reply to the upload's init names its own,
  // 4194304, and the parts below follow that one.
  EXPECT_EQ(declared.json()["partSize"], 16777216);
  // The stored address is the forwarded one and not the loopback address of the connection, so the
  // proxy setting works. The declared bytes are 70000 + 9449529 = 9519529.
  EXPECT_EQ(sql("SELECT client_ip || ',' || status || ',' || declared_files || ',' || declared_bytes FROM "
                "cloud_packages WHERE id = '" + p.id + "'"),
            "203.0.113.1,uploading,2," + std::to_string(small.size() + large.size()));

  // One file in one request.
  HttpReply one = put_file(token, p, "notes/a.txt", small);
  EXPECT_EQ(one.status, 200) << one.body;
  EXPECT_EQ(one.body, R"({"ok":true,"size":70000})");
  // The same path and bytes a second time are refused, not taken as a harmless repeat.
  EXPECT_EQ(put_file(token, p, "notes/a.txt", small).error(), "file already uploaded");

  // The other in parts, resumed from the status after an interruption.
  HttpReply init = sender("POST", "/storage/p/" + token + "/upload/init",
                          json{{"pkg", p.id}, {"grant", p.grant}, {"path", "scans/b.bin"}, {"size", large.size()}}.dump());
  ASSERT_EQ(init.status, 200) << init.body;
  const std::string upload = init.json()["uploadId"];
  // The cuts below use the size from this reply; 9449529 bytes at 4194304 each round up to 3
  // parts.
  const std::uint64_t part = init.json()["partSize"];
  EXPECT_EQ(part, 4194304u);
  EXPECT_EQ(init.json()["partCount"], 3);
  // Parts 0 and 2 go first and part 1 is held back, so the status has to report a gap and not just
  // a count.
  EXPECT_EQ(put_part(token, p, upload, 0, large.substr(0, part)).body, R"({"ok":true})");
  // substr without a length takes the rest, the 1060921 bytes of the short last part.
  EXPECT_EQ(put_part(token, p, upload, 2, large.substr(2 * part)).body, R"({"ok":true})");
  HttpReply status = sender("GET", q(token, p, "/upload/status") + "&id=" + upload);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.json()["have"], json::array({0, 2}));
  // A completion before the last part is refused; the package waits for it.
  HttpReply early = sender("POST", "/storage/p/" + token + "/package/" + p.id + "/complete",
                           json{{"grant", p.grant}}.dump());
  // The refusal must not close the package: the missing part and the real completion still follow
  // with the same grant.
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.error(), "uploads are still in progress");
  const std::vector<int> have = status.json()["have"].get<std::vector<int>>();
  // Acts as a resuming client: it skips what the status lists, here 0 and 2, and sends only part
  // 1.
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
  // The totals cover the sender's two files; the manifest is reported by its own flag and is not
  // counted in them.
  EXPECT_EQ(done.body, R"({"bytes":)" + std::to_string(small.size() + large.size()) +
                           R"(,"files":2,"manifest":true,"ok":true})");
  EXPECT_EQ(done.header("referrer-policy"), "no-referrer");
  // The grant no longer opens the package.
  HttpReply again = sender("POST", "/storage/p/" + token + "/package/" + p.id + "/complete",
                           json{{"grant", p.grant}}.dump());
  // With the right grant a closed package answers 410 and its reason, whereas a wrong grant reads
  // as 404.
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(again.body, R"({"error":"this package is closed","reason":"closed"})");
  EXPECT_EQ(sql("SELECT packages || ',' || bytes FROM cloud_portals WHERE token = '" + token + "'"),
            "1," + std::to_string(small.size() + large.size()));

  // The owner finds the package folder with the manifest and both files.
  const std::string dir = folder(p);
  // The folder is the destination, then date and time to the minute, sender, package name and the
  // first 8 characters of the package id. Runs of spaces shrink to one and the colon becomes "_".
  // The id keeps apart packages of equal names sent in the same minute.
  EXPECT_TRUE(std::regex_match(dir, std::regex("Inbox/Clients/\\d{4}-\\d\\d-\\d\\d \\d\\d-\\d\\d Anna Berg Q1_ invoices " +
                                               p.id.substr(0, 8))))
      << dir;
  EXPECT_EQ(owner("GET", "/storage/file?path=" + enc(dir + "/notes/a.txt")).body, small);
  HttpReply got = owner("GET", "/storage/file?path=" + enc(dir + "/scans/b.bin"));
  EXPECT_EQ(got.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch prints the length and not megabytes of binary
  // data.
  EXPECT_TRUE(got.body == large) << got.body.size();
  HttpReply manifest = owner("GET", "/storage/file?path=" + enc(dir + "/zorva-package.json"));
  ASSERT_EQ(manifest.status, 200);
  const json m = json::parse(manifest.body);
  EXPECT_EQ(m["format"], "zorva-package/1");
  EXPECT_EQ(m["packageId"], p.id);
  // The manifest keeps the texts as typed, colon included; only the folder name is adapted.
  EXPECT_EQ(m["name"], "Q1: invoices");
  // The name is trimmed at its ends but keeps the doubled space inside. The address is marked
  // unverified, since the sender merely typed it.
  EXPECT_EQ(m["sender"], (json{{"email", "anna@example.test"}, {"emailVerified", false}, {"name", "Anna  Berg"}}));
  EXPECT_EQ(m["portal"], (json{{"name", "Client files"}, {"token", token}}));
  EXPECT_EQ(m["declared"], (json{{"bytes", small.size() + large.size()}, {"files", 2}}));
  ASSERT_EQ(m["files"].size(), 2u);
  EXPECT_EQ(m["files"][0]["path"], "notes/a.txt");
  EXPECT_EQ(m["files"][1]["path"], "scans/b.bin");
  EXPECT_EQ(m["completedAt"], std::stoll(sql("SELECT completed_at FROM cloud_packages WHERE id = '" + p.id + "'")));
  // Indented by two spaces and without a final newline, so the layout of the stored file is fixed
  // as well.
  EXPECT_EQ(manifest.body.substr(0, 4), "{\n  ");
  EXPECT_NE(manifest.body.back(), '\n');

  // Every stored byte counts: the files and the manifest in the owner's
  // usage, the files in the portal's window, the owner's portal ingress.
  const std::uint64_t files_bytes = small.size() + large.size();
  // Three objects: two files and the manifest. The manifest takes the owner's space, so its size
  // is added here, but it is left out of the portal's window and of the portal ingress below.
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"),
            std::to_string(files_bytes + manifest.body.size()) + ",3");
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'"), std::to_string(files_bytes));
  EXPECT_EQ(sql("SELECT portal_ingress FROM cloud_traffic WHERE user_sub = 'pat'"), std::to_string(files_bytes));
}

// Pairs refusals that must look alike, so that nothing can be learned from them, with those that
// must name their reason, and checks which reason wins when several apply.
TEST_P(Portals, AWrongGrantReadsAsAnUnknownPackageAndGoneStatesAnswerTheirTexts) {
  const std::string token = portal({{"name", "Drop"}, {"requireEmail", false}});
  const Package p = declare(token, json::array({{{"path", "a.txt"}, {"size", 3}}}));
  // Changes just the first character, to "b" if it was "a" and to "a" otherwise, so the grant
  // keeps its length and form but surely differs.
  const std::string wrong = std::string(p.grant).replace(0, 1, p.grant[0] == 'a' ? "b" : "a");
  HttpReply bad_grant = put_file(token, Package{p.id, wrong}, "a.txt", "abc");
  HttpReply unknown = put_file(token, Package{"0123456789abcdef0123456789abcdef", p.grant}, "a.txt", "abc");
  EXPECT_EQ(bad_grant.status, 404);
  EXPECT_EQ(bad_grant.body, R"({"error":"no such package"})");
  // Equal bodies keep a sender from finding out which package ids exist.
  EXPECT_EQ(unknown.body, bad_grant.body);
  // Another portal's token with this package's grant.
  const std::string other = portal({{"name", "Other"}});
  // A valid id and grant are not enough: the package must also belong to the portal in the path.
  EXPECT_EQ(put_file(other, p, "a.txt", "abc").body, R"({"error":"no such package"})");

  // `set` is the SET clause put on the portal's row, `body` the exact answer that each public
  // route then gives.
  struct Gone {
    const char* set;
    const char* body;
  };
  // The rows fix the precedence: removed beats expired, and expired beats closed. Each row sets
  // all three columns, so nothing carries over from the row before. An expires_at of 1 is one
  // second into 1970, long past.
  for (const auto& g : std::vector<Gone>{
           {"revoked = TRUE, enabled = FALSE, expires_at = 1", R"({"error":"this portal was removed","reason":"removed"})"},
           {"revoked = FALSE, enabled = FALSE, expires_at = 1", R"({"error":"this portal has expired","reason":"expired"})"},
           {"revoked = FALSE, enabled = FALSE, expires_at = NULL", R"({"error":"this portal is closed","reason":"closed"})"},
       }) {
    SCOPED_TRACE(g.set);
    sql(std::string("UPDATE cloud_portals SET ") + g.set + " WHERE token = '" + token + "'");
    // The state is checked on the page's data, on an upload with a valid grant and on a new
    // declaration, since each is a route of its own.
    for (const HttpReply& r : {sender("GET", "/storage/p/" + token + "/meta"), put_file(token, p, "a.txt", "abc"),
                               sender("POST", "/storage/p/" + token + "/package",
                                      json{{"files", json::array({{{"path", "x"}, {"size", 1}}})}}.dump())}) {
      EXPECT_EQ(r.status, 410);
      EXPECT_EQ(r.body, g.body);
      EXPECT_EQ(r.header("cache-control"), "no-store");
    }
  }
  // Only the package from the start exists: the refused declarations left no row.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages"), "1");

  // A free plan makes no portal, and a portal whose owner is on the free plan
  // takes no package.
  EXPECT_EQ(owner("POST", "/storage/portals", R"({"name":"x"})", "fred").status, 403);
  // The plan is changed behind the server's back, so it must be read again for the next package
  // and not remembered from the portal's creation. `other` is still open, as the updates above
  // touched only `token`.
  sql("UPDATE cloud_usage SET plan = 'free' WHERE user_sub = 'pat'");
  HttpReply free = sender("POST", "/storage/p/" + other + "/package",
                          json{{"email", "a@b.test"}, {"files", json::array({{{"path", "x"}, {"size", 1}}})}}.dump());
  EXPECT_EQ(free.status, 403);
  // The sender gets a neutral text: the owner's plan is not mentioned.
  EXPECT_EQ(free.body, R"({"error":"the recipient cannot accept more files right now"})");
}

// Runs into three limits in turn, packages per network, the portal's daily bytes and the sender's
// daily bytes, and checks after the refusals that the counters hold only what was stored.
TEST_P(Portals, BudgetsRefuseBeforeAnyByteIsStored) {
  const std::string token = portal({{"name", "Small"}, {"requireEmail", false}, {"maxDailyBytes", 1000}});
  const json one = json::array({{{"path", "f.bin"}, {"size", 600}}});

  // Thirty packages an hour from one network (an IPv6 /64), the 31st refused.
  std::vector<Package> made;
  // The addresses 2001:db8:5::1 to 2001:db8:5::30 differ only in their last group, so they share
  // one /64 and one allowance.
  for (int i = 0; i < 30; ++i) made.push_back(declare(token, one, "2001:db8:5::" + std::to_string(i + 1)));
  HttpReply over = sender("POST", "/storage/p/" + token + "/package", json{{"files", one}}.dump(), "2001:db8:5::ff");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, R"({"error":"too many requests from your network; try again later"})");
  // Thirty an hour is one every 3600 / 30 = 120 seconds, so the wait for the next free place is at
  // most 120.
  const int retry = std::stoi(over.header("retry-after"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 120);
  // Another /64 still gets in, so the limit belongs to the network and not to the portal.
  EXPECT_EQ(sender("POST", "/storage/p/" + token + "/package", json{{"files", one}}.dump(), "2001:db8:6::1").status,
            200);

  // The portal's window: 600 bytes fit, the next 600 do not.
  EXPECT_EQ(put_file(token, made[0], "f.bin", pattern(600, 3)).status, 200);
  // 600 + 600 = 1200 is over the portal's 1000, so the second file is refused although its package
  // was accepted.
  HttpReply full = put_file(token, made[1], "f.bin", pattern(600, 4));
  EXPECT_EQ(full.status, 429);
  EXPECT_EQ(full.error(), "the recipient cannot accept more files right now");
  // Nearly a full day of 86400 seconds is left in the window; the bound leaves 400 seconds for the
  // run itself.
  EXPECT_GE(std::stoi(full.header("retry-after")), 86000);
  // The refused file is not counted, not even for a moment that outlasts the reply.
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'"), "600");

  // The sender's daily bytes: a declared size past them is refused at once,
  // before the body is read; nothing is stored or reserved.
  const std::string roomy = portal({{"name", "Roomy"}, {"requireEmail", false}});
  // Declaring 16777217 bytes is accepted: the sender's allowance is applied when an upload starts.
  // The address is a fresh one, so nothing sent earlier counts against it.
  const Package big = declare(roomy, json::array({{{"path", "big.bin"}, {"size", kIpDailyBytes + 1}}}), "198.51.100.7");
  // The body is empty and only the header claims 16777217 bytes, so the refusal can rest on
  // nothing but the claimed size.
  HttpReply refused = sender("PUT", q(roomy, big, "/file") + "&path=big.bin", {}, "198.51.100.7",
                             {{"x-zorva-size", std::to_string(kIpDailyBytes + 1)}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "too many requests from your network; try again later");
  EXPECT_FALSE(refused.header("retry-after").empty());
  // The route for uploads in parts must apply the same allowance, or a large file could avoid it
  // by being split.
  HttpReply init = sender("POST", "/storage/p/" + roomy + "/upload/init",
                          json{{"pkg", big.id}, {"grant", big.grant}, {"path", "big.bin"}, {"size", kIpDailyBytes + 1}}
                              .dump(),
                          "198.51.100.7");
  EXPECT_EQ(init.status, 429);
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + roomy + "'"), "0");
  // The 600 bytes and the one object are the file accepted by the first portal.
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"), "600,1");
  EXPECT_EQ(sql("SELECT coalesce(sum(ingress), 0) FROM cloud_traffic WHERE user_sub = 'pat'"), "600");
}

// Lets eight equal uploads race for one declared path. Whatever the order, the owner must end with
// one object and be charged once.
TEST_P(Portals, SendsOfOneDeclaredFileAtOnceLeaveTheOwnerOneObject) {
  const std::string token = portal({{"name", "Shared"}, {"requireEmail", false}});
  const Package p = declare(token, json::array({{{"path", "same.bin"}, {"size", 100}}}));
  // Two browser tabs of one sender (or senders sharing the grant) send the
  // same file at once, eight times over.
  std::vector<std::thread> sends;
  // Sized before the threads start, so each thread writes its own element and the vector never
  // moves; `i` is captured by value because the loop changes it.
  std::vector<HttpReply> replies(8);
  for (std::size_t i = 0; i < replies.size(); ++i)
    sends.emplace_back([&, i] { replies[i] = put_file(token, p, "same.bin", pattern(100, 5)); });
  // All threads are joined before the replies are read, which makes the reads below free of races.
  for (auto& t : sends) t.join();
  int stored = 0;
  for (const auto& r : replies) {
    // More than one success is allowed, as the senders may overlap; a loser may only hear that the
    // file is already there.
    if (r.status == 200) {
      EXPECT_EQ(r.body, R"({"ok":true,"size":100})");
      ++stored;
    } else {
      EXPECT_EQ(r.error(), "file already uploaded") << r.status;
    }
  }
  EXPECT_GE(stored, 1);
  EXPECT_EQ(owner("GET", "/storage/file?path=" + enc(folder(p) + "/same.bin")).body, pattern(100, 5));
  // 100 bytes and one object, not up to 800 and eight: the other sends must have given back what
  // they reserved.
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"), "100,1");
}

// Aborts a package that holds a finished file, an upload with one part and an upload with none,
// which are the three states the counters have to treat differently.
TEST_P(Portals, AnAbortGivesBackWhatNeverArrivedAndKeepsWhatDid) {
  const std::string token = portal({{"name", "Abort"}, {"requireEmail", false}});
  const std::string landed = pattern(5000, 5);
  const std::uint64_t big_size = 9 * MiB, other_size = 5 * MiB;
  const Package p = declare(token, json::array({{{"path", "landed.txt"}, {"size", landed.size()}},
                                                {{"path", "big.bin"}, {"size", big_size}},
                                                {{"path", "other.bin"}, {"size", other_size}}}));
  ASSERT_EQ(put_file(token, p, "landed.txt", landed).status, 200);
  // Starts an upload in parts without sending anything; the full size is reserved from here on.
  auto start = [&](const std::string& path, std::uint64_t size) {
    HttpReply r = sender("POST", "/storage/p/" + token + "/upload/init",
                         json{{"pkg", p.id}, {"grant", p.grant}, {"path", path}, {"size", size}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json().value("uploadId", "");
  };
  const std::string big = start("big.bin", big_size);
  start("other.bin", other_size);
  // One part of 4194304 bytes arrives, so `big` is partly there while the other upload stays
  // empty.
  ASSERT_EQ(put_part(token, p, big, 0, pattern(4194304, 6)).status, 200);

  // 5000 + 9437184 + 5242880 = 14685064 bytes are held, and three objects, although only two
  // uploads have brought any data.
  const std::uint64_t reserved = landed.size() + big_size + other_size;
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'"), std::to_string(reserved));
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"),
            std::to_string(reserved) + ",3");

  HttpReply aborted = sender("POST", "/storage/p/" + token + "/package/" + p.id + "/abort",
                             json{{"grant", p.grant}}.dump());
  EXPECT_EQ(aborted.status, 200);
  EXPECT_EQ(aborted.body, R"({"ok":true})");
  // 5000 + 4194304 = 4199304. The part of the cancelled upload did cross the network, so it stays
  // in the day's window and in the traffic, while the owner's storage falls back to the 5000 bytes
  // and one object of the landed file.
  const std::uint64_t arrived = landed.size() + 4194304;
  EXPECT_EQ(sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'"), std::to_string(arrived));
  EXPECT_EQ(sql("SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat'"),
            std::to_string(landed.size()) + ",1");
  EXPECT_EQ(sql("SELECT coalesce(sum(ingress), 0) FROM cloud_traffic WHERE user_sub = 'pat'"), std::to_string(arrived));
  // The count of files is 1: the landed file stays in the record and, as read next, in the owner's
  // storage.
  EXPECT_EQ(sql("SELECT status || ',' || error || ',' || files FROM cloud_packages WHERE id = '" + p.id + "'"),
            "abandoned,cancelled by the sender,1");
  EXPECT_EQ(owner("GET", "/storage/file?path=" + enc(folder(p) + "/landed.txt")).body, landed);
  EXPECT_EQ(sender("GET", q(token, p, "/upload/status") + "&id=" + big).body,
            R"({"error":"this package is closed","reason":"closed"})");
  // A second abort meets a closed package and answers 410, not a repeated success.
  EXPECT_EQ(sender("POST", "/storage/p/" + token + "/package/" + p.id + "/abort", json{{"grant", p.grant}}.dump())
                .status,
            410);
}

// Creates portals from accepted and refused bodies and compares the stored rows, then checks that
// a password guards both the portal's data and new packages and is not written to the log.
TEST_P(Portals, OwnersMakePortalsWithTheirSettingsAndPasswords) {
  // The expiry is read relative to created_at, so the wanted value does not depend on the clock. A
  // portal without one gives "never", since a NULL would blank the whole line.
  const std::string row = "SELECT dest_path || '|' || message || '|' || require_email || '|' || max_package_bytes || '|' || "
                          "max_daily_bytes || '|' || notify_emails || '|' || coalesce((expires_at - created_at)::text, "
                          "'never') FROM cloud_portals WHERE token = '";
  struct Made {
    const char* name;
    std::string body;
    std::string stored;
  };
  // 2^63 - 1, the largest value of a signed 64-bit column; a limit of 2^64 - 1 in a request is cut
  // to it.
  const std::string i64max = "9223372036854775807";
  // A blank destination falls back to "Requests/" and the portal's name, where a slash becomes "_"
  // and "..." becomes "Request". A daily limit of 0 means the default of 20 GiB, not no uploads.
  // Recipients may be split by commas, semicolons or spaces and are stored joined by ", ".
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
  // A value that parses but breaks a rule gives 400 with a text; a negative limit or an absent
  // name gives 422. For the latter `text` is empty and only the status is compared.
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
  // Just the four accepted portals: the refused bodies left no row.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_portals"), "4");

  // Two spaces inside the password show whether it is taken literally; the try with one space
  // below must fail.
  const std::string token = portal({{"name", "Locked"}, {"password", "open  sesame"}, {"requireEmail", false}});
  EXPECT_EQ(sql("SELECT length(pass_salt) || ',' || length(pass_hash) FROM cloud_portals WHERE token = '" + token + "'"),
            "16,32");
  const std::string meta = "/storage/p/" + token + "/meta";
  EXPECT_EQ(sender("GET", meta).body, R"({"error":"password required","passwordRequired":true})");
  EXPECT_EQ(sender("GET", meta, {}, "203.0.113.1", {{"x-zorva-portal-pass", "open sesame"}}).body,
            R"({"error":"wrong password","passwordRequired":true})");
  HttpReply open = sender("GET", meta, {}, "203.0.113.1", {{"x-zorva-portal-pass", "open  sesame"}});
  EXPECT_EQ(open.status, 200);
  // The flag tells that the portal has a password, also to a caller who has just given the right
  // one.
  EXPECT_EQ(open.json()["passwordRequired"], true);
  const std::string files = json{{"files", json::array({{{"path", "a"}, {"size", 1}}})}}.dump();
  // Declaring a package asks for the password itself; having read the portal's data before does
  // not count.
  EXPECT_EQ(sender("POST", "/storage/p/" + token + "/package", files).status, 401);
  EXPECT_EQ(sender("POST", "/storage/p/" + token + "/package", files, "203.0.113.1",
                   {{"x-zorva-portal-pass", "open  sesame"}})
                .status,
            200);
  // Both the wrong and the right attempt contain this word, so neither may show up in the server's
  // output.
  EXPECT_EQ(server_.process().output().find("sesame"), std::string::npos);
}

// The editable columns of a portal row, in one line.
const std::string kSettings =
    "SELECT name || '|' || message || '|' || dest_path || '|' || require_email || '|' || max_package_bytes || '|' || "
    "max_daily_bytes || '|' || notify_emails || '|' || coalesce(expires_at::text, 'never') || '|' || enabled || '|' "
    "|| revoked || '|' || coalesce(length(pass_salt)::text, '-') FROM cloud_portals WHERE token = '";

// Takes one portal through edits, refused edits, closing, copying and revocation in this order, as
// later steps rely on the password, name and counters left by earlier ones, then repeats the main
// steps as another owner on the free plan.
TEST_P(Portals, AnOwnerEditsDuplicatesListsAndRevokesHerPortals) {
  const std::string token = portal({{"name", "Tax returns"}, {"password", "s3cret"}, {"notifyEmails", "me@x.test"}});
  const std::string path = "/storage/portals/" + token;
  auto settings = [&](const std::string& t) { return sql(kSettings + t + "'"); };
  // The salt stands in for the password: if it is unchanged after an edit, the password was not
  // set anew.
  const std::string salt = sql("SELECT encode(pass_salt, 'hex') FROM cloud_portals WHERE token = '" + token + "'");

  // Every member replaces its setting; the rest keep theirs.
  HttpReply edited = owner("PATCH", path,
                           json{{"name", "  Taxes 2026 "}, {"message", " Send them all "}, {"destPath", "/Inbox/Tax/"},
                                {"requireEmail", false}, {"maxPackageBytes", 0}, {"maxDailyBytes", 5000},
                                {"notifyEmails", "a@b.test; a@b.test A@b.test"}, {"expiresSecs", 7200},
                                {"password", nullptr}}
                               .dump());
  ASSERT_EQ(edited.status, 200) << edited.body;
  // The reply holds no portal data, so each effect is read from the row.
  EXPECT_EQ(edited.body, R"({"ok":true})");
  EXPECT_EQ(edited.header("cache-control"), "");
  const std::int64_t created = std::stoll(sql("SELECT created_at FROM cloud_portals WHERE token = '" + token + "'"));
  const std::int64_t expires = std::stoll(sql("SELECT expires_at FROM cloud_portals WHERE token = '" + token + "'"));
  // The new expiry counts from the moment of the edit, not from the creation, so it lies a little
  // above created + 7200; 120 seconds allow for a slow run.
  EXPECT_GE(expires, created + 7200);
  EXPECT_LE(expires, created + 7200 + 120);
  // A package limit of 0 became the default of 10 GiB. The repeated recipient was dropped, while
  // the one that differs in case was kept.
  EXPECT_EQ(settings(token), "Taxes 2026|Send them all|Inbox/Tax|false|10737418240|5000|a@b.test, A@b.test|" +
                                 std::to_string(expires) + "|true|false|16");
  // A null password keeps it; the new destination exists at once.
  EXPECT_EQ(sql("SELECT encode(pass_salt, 'hex') FROM cloud_portals WHERE token = '" + token + "'"), salt);
  HttpReply listing = owner("GET", "/storage/list?path=Inbox");
  EXPECT_NE(listing.body.find(R"("name":"Tax")"), std::string::npos) << listing.body;

  struct Refused {
    json patch;
    int status;
    std::string text;
  };
  // Each patch has a single bad member, so every row shows one rule. The portal must come out
  // unchanged.
  for (const auto& c : std::vector<Refused>{
           {{{"name", "   "}}, 400, "name is required"},
           {{{"name", std::string(101, 'n')}}, 400, "name too long (max 100 characters)"},
           {{{"message", std::string(1001, 'm')}}, 400, "message too long (max 1000 characters)"},
           {{{"destPath", "///"}}, 400, "empty path"},
           {{{"destPath", ".uploads/x"}}, 400, "'.uploads' is a reserved name"},
           {{{"notifyEmails", "ok@b.test nodot@b"}}, 400, "invalid recipient e-mail: nodot@b"},
           {{{"maxDailyBytes", -1}}, 422, ""},
           {{{"enabled", "no"}}, 422, ""},
       }) {
    SCOPED_TRACE(c.patch.dump());
    HttpReply r = owner("PATCH", path, c.patch.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.text.empty()) {
      EXPECT_EQ(r.body, (json{{"error", c.text}}.dump()));
    }
  }
  // "Taxes 2026|" is 11 characters long, so this compares just the name column.
  EXPECT_EQ(settings(token).substr(0, 11), "Taxes 2026|");

  // An empty password removes it, a blank one is a password; limits and the
  // expiry saturate; {} rewrites the row as it is.
  ASSERT_EQ(owner("PATCH", path, R"({"password":""})").status, 200);
  // The salt's length is the last column of the line, and "-" stands for NULL.
  EXPECT_EQ(settings(token).substr(settings(token).rfind('|')), "|-");
  // Now plus 2^64 - 1 seconds would overflow; the expiry stops at 9223372036854775807, as the
  // package limit does. The blank password brings the salt back.
  ASSERT_EQ(owner("PATCH", path,
                  R"({"password":" ","expiresSecs":18446744073709551615,"maxPackageBytes":18446744073709551615})")
                .status,
            200);
  EXPECT_EQ(settings(token), "Taxes 2026|Send them all|Inbox/Tax|false|9223372036854775807|5000|a@b.test, A@b.test|"
                             "9223372036854775807|true|false|16");
  ASSERT_EQ(owner("PATCH", path, R"({"password":"a b"})").status, 200);
  EXPECT_EQ(sender("GET", "/storage/p/" + token + "/meta", {}, "203.0.113.1", {{"x-zorva-portal-pass", "a b"}}).status,
            200);
  // Zero does not end the portal on the spot: it would then answer "expired" below, which comes
  // before "closed".
  ASSERT_EQ(owner("PATCH", path, R"({"expiresSecs":0})").status, 200);
  const std::string before = settings(token);
  ASSERT_EQ(owner("PATCH", path, "{}").status, 200);
  EXPECT_EQ(settings(token), before);

  // Closed and reopened; a closed portal refuses senders.
  ASSERT_EQ(owner("PATCH", path, R"({"enabled":false,"name":null})").status, 200);
  // No password is sent, yet the answer is "closed" and not a demand for one: the portal's state
  // is checked first.
  EXPECT_EQ(sender("GET", "/storage/p/" + token + "/meta").body,
            R"({"error":"this portal is closed","reason":"closed"})");
  ASSERT_EQ(owner("PATCH", path, R"({"enabled":true})").status, 200);
  EXPECT_EQ(sender("GET", "/storage/p/" + token + "/meta", {}, "203.0.113.1", {{"x-zorva-portal-pass", "a b"}}).status,
            200);

  // The copy: a new token and link, the source's settings and password,
  // open and with fresh counters whatever the source's.
  sql("UPDATE cloud_portals SET enabled = FALSE, packages = 7, bytes = 99, day_bytes = 5, day_start = 12 WHERE token "
      "= '" + token + "'");
  // The source is disabled and has nonzero counters at this point, so an open copy with zeros
  // cannot be a plain copy of the row.
  HttpReply copied = owner("POST", path + "/duplicate");
  ASSERT_EQ(copied.status, 200) << copied.body;
  const std::string copy = copied.json()["token"];
  EXPECT_TRUE(std::regex_match(copy, std::regex("[0-9a-f]{32}"))) << copy;
  EXPECT_EQ(copied.body, R"({"token":")" + copy + R"(","url":")" + kPublic + "/p/" + copy + R"("})");
  EXPECT_EQ(settings(copy), "Taxes 2026 (copy)|Send them all|Inbox/Tax|false|9223372036854775807|5000|"
                            "a@b.test, A@b.test|never|true|false|16");
  EXPECT_EQ(sql("SELECT packages || ',' || bytes || ',' || day_bytes || ',' || day_start FROM cloud_portals WHERE "
                "token = '" + copy + "'"),
            "0,0,0,0");
  // The password works on the copy, so the salt and the hash were taken over together.
  EXPECT_EQ(sender("GET", "/storage/p/" + copy + "/meta", {}, "203.0.113.1", {{"x-zorva-portal-pass", "a b"}}).status,
            200);
  // A copy can be copied in turn, and the suffix is added again, not recognized and replaced.
  EXPECT_EQ(owner("POST", "/storage/portals/" + copy + "/duplicate").json()["token"].is_string(), true);
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_portals WHERE name = 'Taxes 2026 (copy) (copy)'"), "1");
  // 92 + 1 + 7 = 100 characters, the longest name allowed. The suffix " (copy)" needs 7, so 93
  // remain, which end in the space; that is trimmed before the suffix, giving 92 letters and "
  // (copy)".
  const std::string long_name = std::string(92, 'x') + " " + std::string(7, 'y');
  ASSERT_EQ(owner("PATCH", "/storage/portals/" + copy, json{{"name", long_name}}.dump()).status, 200);
  const std::string short_copy = owner("POST", "/storage/portals/" + copy + "/duplicate").json()["token"];
  EXPECT_EQ(sql("SELECT name FROM cloud_portals WHERE token = '" + short_copy + "'"),
            std::string(92, 'x') + " (copy)");

  // Revocation: final, twice answered alike, logged once; the public side
  // answers 410 and the owner can no longer edit or copy it.
  EXPECT_EQ(owner("DELETE", path).body, R"({"ok":true})");
  // Repeating the revocation succeeds, so an owner's client can retry it; the counter of 7
  // packages survives.
  EXPECT_EQ(owner("DELETE", path).body, R"({"ok":true})");
  EXPECT_EQ(sql("SELECT revoked || ',' || enabled || ',' || packages FROM cloud_portals WHERE token = '" + token + "'"),
            "true,false,7");
  EXPECT_EQ(sender("GET", "/storage/p/" + token + "/meta").body,
            R"({"error":"this portal was removed","reason":"removed"})");
  // A revoked portal, an unknown token and a malformed one give the same answer. Even reopening
  // with "enabled" cannot bring a revoked portal back.
  for (const HttpReply& r : {owner("PATCH", path, R"({"enabled":true})"), owner("POST", path + "/duplicate"),
                             owner("DELETE", "/storage/portals/0123456789abcdef0123456789abcdef"),
                             owner("PATCH", "/storage/portals/nope", "{}")}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":"no such portal"})");
  }

  // The list: every state, newest first, link and counters, no secrets.
  sql("UPDATE cloud_portals SET expires_at = 1 WHERE token = '" + short_copy + "'");
  HttpReply list = owner("GET", "/storage/portals");
  ASSERT_EQ(list.status, 200);
  const json portals = list.json()["portals"];
  // The revoked source, its copy, the copy of the copy and the one with the shortened name:
  // revoked and expired portals stay listed.
  ASSERT_EQ(portals.size(), 4u);
  std::map<std::string, json> by_token;
  for (const json& p : portals) by_token[p["token"]] = p;
  EXPECT_EQ(by_token[token]["revoked"], true);
  EXPECT_EQ(by_token[token]["enabled"], false);
  EXPECT_EQ(by_token[token]["packages"], 7);
  EXPECT_EQ(by_token[token]["hasPassword"], true);
  EXPECT_EQ(by_token[short_copy]["expiresAt"], 1);
  EXPECT_EQ(by_token[copy]["url"], kPublic + "/p/" + copy);
  EXPECT_EQ(by_token[copy]["notifyEmails"], "a@b.test, A@b.test");
  // The full set of members is compared, so a salt, a hash or any other new column that slipped
  // into the list would fail here.
  const std::set<std::string> keys = {"bytes",         "createdAt",       "destPath", "enabled",      "expiresAt",
                                      "hasPassword",   "maxDailyBytes",   "maxPackageBytes", "message", "name",
                                      "notifyEmails",  "packages",        "requireEmail", "revoked", "token", "url"};
  std::set<std::string> got;
  for (const auto& [k, v] : portals[0].items()) got.insert(k);
  EXPECT_EQ(got, keys);
  // Equal times are allowed, since portals made within one second share their createdAt.
  for (std::size_t i = 1; i < portals.size(); ++i)
    EXPECT_GE(portals[i - 1]["createdAt"].get<std::int64_t>(), portals[i]["createdAt"].get<std::int64_t>());

  // Another owner sees none of them and reaches none of them; a free plan
  // may close, revoke and list, but not edit otherwise or copy.
  EXPECT_EQ(owner("GET", "/storage/portals", {}, "fred").body, R"({"portals":[]})");
  EXPECT_EQ(owner("PATCH", "/storage/portals/" + copy, R"({"enabled":false})", "fred").status, 404);
  EXPECT_EQ(owner("DELETE", "/storage/portals/" + copy, {}, "fred").status, 404);
  // The portal is handed to fred after the 404 checks above: only as its owner does he get as far
  // as the check of his plan.
  sql("UPDATE cloud_portals SET owner_sub = 'fred' WHERE token = '" + copy + "'");
  // The three escaped bytes are a dash in UTF-8. The space after them is needed, as a hex escape
  // goes on for as long as hex digits follow.
  const std::string free_plan =
      "zorvaCloud storage is not included in the Free plan \xE2\x80\x94 upgrade to store files in the cloud";
  // Closing is allowed on the free plan, but one further member in the same patch makes the whole
  // patch count as an edit.
  EXPECT_EQ(owner("PATCH", "/storage/portals/" + copy, R"({"enabled":false,"name":"x"})", "fred").error(), free_plan);
  EXPECT_EQ(owner("POST", "/storage/portals/" + copy + "/duplicate", {}, "fred").error(), free_plan);
  EXPECT_EQ(owner("PATCH", "/storage/portals/" + copy, R"({"enabled":false})", "fred").status, 200);
  EXPECT_EQ(owner("DELETE", "/storage/portals/" + copy, {}, "fred").status, 200);
  // The portal he has just revoked is still in his list.
  EXPECT_EQ(owner("GET", "/storage/portals", {}, "fred").json()["portals"].size(), 1u);
  EXPECT_EQ(http(server_.port(), "GET", "/storage/portals").status, 401);

  // Logged: the copies, and one revocation each of pat's portal and fred's
  // (a repeated revocation logs nothing); never the password.
  Process& log = server_.process();
  EXPECT_TRUE(log.wait_for_line("cloud_portal_duplicate"));
  // The two waits run from left to right and take successive lines. Pat's portal was revoked
  // twice, so if the repeat were logged, the second line would carry her token and not the copy's.
  auto first = log.wait_for_line("cloud_portal_revoke"), second = log.wait_for_line("cloud_portal_revoke");
  ASSERT_TRUE(first && second);
  // The log names a portal by the first 8 characters of its token.
  EXPECT_NE(first->find(token.substr(0, 8)), std::string::npos) << *first;
  EXPECT_NE(second->find(copy.substr(0, 8)), std::string::npos) << *second;
  EXPECT_EQ(log.output().find("s3cret"), std::string::npos);
}

// Sets up a package without files, a completed one and an unfinished one, then moves their times
// in the database to check listing, polling and deletion without waiting for the clock.
TEST_P(Portals, OwnersPollTheirPackagesAndDeleteTheRecordsOnly) {
  const std::string token = portal({{"name", "Drop"}, {"requireEmail", false}});
  const std::string other = portal({{"name", "Other"}, {"requireEmail", false}});
  const json one = json::array({{{"path", "a.txt"}, {"size", 3}}});
  auto complete = [&](const std::string& t, const Package& p) {
    return sender("POST", "/storage/p/" + t + "/package/" + p.id + "/complete", json{{"grant", p.grant}}.dump());
  };
  // Keeps the order of the reply, so comparing with a vector checks the sorting as well.
  auto ids = [](const json& list) {
    std::vector<std::string> out;
    for (const json& k : list) out.push_back(k["id"]);
    return out;
  };

  // A package without any file has no folder and is never listed.
  const Package empty = declare(token, one);
  const Package done = declare(token, one, "203.0.113.1",
                               {{"senderName", "Ann"}, {"email", "ann@x.test"}, {"packageName", "Scans"},
                                {"message", "hi"}, {"tag", "t1"}});
  ASSERT_EQ(put_file(token, done, "a.txt", "abc").status, 200);
  ASSERT_EQ(complete(token, done).status, 200);
  const Package open = declare(other, one);
  ASSERT_EQ(put_file(other, open, "a.txt", "xyz").status, 200);
  // Ten seconds are taken off, because both packages may have been created within the same second
  // and newest first would then be undecided.
  sql("UPDATE cloud_packages SET created_at = created_at - 10 WHERE id = '" + done.id + "'");

  HttpReply all = owner("GET", "/storage/portals/packages");
  ASSERT_EQ(all.status, 200) << all.body;
  // The server's own time, which a poller hands back as the next `since`, so its own clock does
  // not matter.
  const std::int64_t now = all.json()["now"];
  EXPECT_EQ(ids(all.json()["packages"]), (std::vector<std::string>{open.id, done.id}));
  // The older, completed package comes second; its full record is compared, so an added member
  // fails.
  const json record = all.json()["packages"][1];
  const std::string dir = folder(done);
  EXPECT_EQ(record, (json{{"bytes", 3},
                          {"completedAt", std::stoll(sql("SELECT completed_at FROM cloud_packages WHERE id = '" +
                                                         done.id + "'"))},
                          {"createdAt", std::stoll(sql("SELECT created_at FROM cloud_packages WHERE id = '" +
                                                       done.id + "'"))},
                          {"declaredBytes", 3},
                          {"declaredFiles", 1},
                          {"error", nullptr},
                          {"files", 1},
                          {"folder", dir.substr(dir.rfind('/') + 1)},
                          {"id", done.id},
                          {"message", "hi"},
                          {"packageName", "Scans"},
                          {"path", dir},
                          {"portalName", "Drop"},
                          {"portalToken", token},
                          {"senderEmail", "ann@x.test"},
                          {"senderName", "Ann"},
                          {"status", "complete"},
                          {"tag", "t1"}}));
  // Members in byte order (the parser's map orders them so too).
  EXPECT_EQ(json::parse(all.body).dump(), all.body);

  // Polling: only what was created or completed after `since`; a package
  // created before it shows once it completes after it.
  sql("UPDATE cloud_packages SET created_at = " + std::to_string(now - 5) + " WHERE id = '" + open.id + "'");
  // `open` was created 5 seconds before `now` and is not complete, so it is left out, as is the
  // older `done`.
  EXPECT_EQ(owner("GET", "/storage/portals/packages?since=" + std::to_string(now)).json()["packages"], json::array());
  sql("UPDATE cloud_packages SET completed_at = " + std::to_string(now + 1) + " WHERE id = '" + open.id + "'");
  // "%2B" is an encoded plus sign, so a number with a leading "+" is accepted. A bare "+" in a
  // query could be read as a space.
  EXPECT_EQ(ids(owner("GET", "/storage/portals/packages?since=%2B" + std::to_string(now)).json()["packages"]),
            std::vector<std::string>{open.id});
  // A negative time and an unknown parameter are accepted, and both packages with files come back.
  EXPECT_EQ(ids(owner("GET", "/storage/portals/packages?since=-5&other=1").json()["packages"]).size(), 2u);
  // An empty value, a non-number, a repeated parameter and 2^63, one more than a signed 64-bit
  // number holds, are all refused.
  for (const char* bad : {"?since=", "?since=x", "?since=1&since=2", "?since=9223372036854775808"}) {
    SCOPED_TRACE(bad);
    HttpReply r = owner("GET", std::string("/storage/portals/packages") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body.rfind("Failed to deserialize query string", 0), 0u) << r.body;
  }

  // One portal's list: its own packages, also once revoked, and the current
  // portal name; another owner's token reads as unknown.
  ASSERT_EQ(owner("PATCH", "/storage/portals/" + token, R"({"name":"Renamed"})").status, 200);
  ASSERT_EQ(owner("DELETE", "/storage/portals/" + token).status, 200);
  HttpReply mine = owner("GET", "/storage/portals/" + token + "/packages");
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(ids(mine.json()["packages"]), std::vector<std::string>{done.id});
  // The package was made under the name "Drop", so the list takes the name from the portal as it
  // is now.
  EXPECT_EQ(mine.json()["packages"][0]["portalName"], "Renamed");
  EXPECT_FALSE(mine.json().contains("now"));
  EXPECT_EQ(owner("GET", "/storage/portals/" + token + "/packages", {}, "fred").body, R"({"error":"no such portal"})");
  EXPECT_EQ(owner("GET", "/storage/portals/nope/packages").body, R"({"error":"no such portal"})");
  EXPECT_EQ(owner("GET", "/storage/portals/packages", {}, "fred").json()["packages"], json::array());

  // Deletion: the records go, the files and every counter stay.
  const std::string counters =
      "SELECT (SELECT bytes || ',' || objects FROM cloud_usage WHERE user_sub = 'pat') || '|' || (SELECT "
      "string_agg(packages || ',' || bytes || ',' || day_bytes, ';' ORDER BY token) FROM cloud_portals) || '|' || "
      "(SELECT sum(ingress) || ',' || sum(portal_ingress) FROM cloud_traffic WHERE user_sub = 'pat')";
  const std::string before = sql(counters);
  EXPECT_EQ(owner("DELETE", "/storage/portals/packages/" + done.id, {}, "fred").body, R"({"error":"no such package"})");
  // The failed attempt by another owner must not have removed the file rows either.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_package_files WHERE package_id = '" + done.id + "'"), "1");
  EXPECT_EQ(owner("DELETE", "/storage/portals/packages/" + done.id).body, R"({"ok":true})");
  // Unlike the revocation of a portal, a second deletion is not a success: the record is gone and
  // reads as unknown.
  EXPECT_EQ(owner("DELETE", "/storage/portals/packages/" + done.id).body, R"({"error":"no such package"})");
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_packages WHERE id = '" + done.id + "'") + "," +
                sql("SELECT count(*) FROM cloud_package_files WHERE package_id = '" + done.id + "'"),
            "0,0");
  EXPECT_EQ(sql(counters), before);
  EXPECT_EQ(owner("GET", "/storage/file?path=" + enc(dir + "/a.txt")).body, "abc");
  EXPECT_EQ(owner("GET", "/storage/file?path=" + enc(dir + "/zorva-package.json")).status, 200);
  // `empty` still has its record but no folder, so only `open` is left in the list.
  EXPECT_EQ(ids(owner("GET", "/storage/portals/packages").json()["packages"]), std::vector<std::string>{open.id});

  // A package deleted while its sender uploads is unknown to the sender.
  const Package busy = declare(other, json::array({{{"path", "a.txt"}, {"size", 3}}, {{"path", "b.txt"}, {"size", 3}}}));
  ASSERT_EQ(put_file(other, busy, "a.txt", "abc").status, 200);
  EXPECT_EQ(owner("DELETE", "/storage/portals/packages/" + busy.id).status, 200);
  EXPECT_EQ(put_file(other, busy, "b.txt", "def").body, R"({"error":"no such package"})");
  // A package that is never listed can still be deleted by its id.
  EXPECT_EQ(owner("DELETE", "/storage/portals/packages/" + empty.id).status, 200);
}

// Runs every case once per store; the last argument turns each backend's name into the suffix, so
// these must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Backends, Portals, ::testing::Values(Backend{"local", false}, Backend{"s3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::test
