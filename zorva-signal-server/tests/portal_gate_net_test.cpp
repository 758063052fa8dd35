// The public portal routes of the server's route table in one process, over
// a real PostgreSQL and the local store, on a manual clock: the portal and
// grant gates in their order, the portal's 24-hour window at declaration and
// at admission, and the per-address budgets (packages by the hour, bytes by
// the UTC day).
#include <gtest/gtest.h>

#include "share_bench.hpp"

namespace zorva::server::cloud {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class PortalGate : public ShareBench {
 protected:
  PortalGate() {
    IpBudgets budgets = read_ip_budgets();
    budgets.limits[static_cast<std::size_t>(BudgetKind::portal_upload_bytes)] = 1000;
    s_->rate_limiter = std::make_shared<IpRateLimiter>(budgets, &b_.clock);
    auto ready = b_.run([](std::shared_ptr<CloudConfig> c) -> asio::awaitable<bool> {
      co_return bool(co_await cloud_db(*c));
    }(b_.cfg));
    EXPECT_TRUE(ready);
    b_.sql("INSERT INTO cloud_usage (user_sub, plan) VALUES ('olga', 'premium')");
  }

  std::int64_t now() const { return b_.cfg->unix_now(); }
  // An open portal of olga's with `max_daily` bytes a window; `set` changes
  // its row afterwards.
  std::string portal(std::int64_t max_daily = 1000000, const std::string& set = {}) {
    const std::string token = random_token();
    b_.sql("INSERT INTO cloud_portals (token, owner_sub, name, dest_path, require_email, max_package_bytes, "
           "max_daily_bytes, created_at) VALUES ('" + token + "', 'olga', 'P', 'Inbox', FALSE, 1000000000, " +
           std::to_string(max_daily) + ", " + std::to_string(now()) + ")");
    if (!set.empty()) update(token, set);
    return token;
  }
  void update(const std::string& token, const std::string& set) {
    b_.sql("UPDATE cloud_portals SET " + set + " WHERE token = '" + token + "'");
  }
  Got declare(const std::string& token, std::uint64_t size, const char* from = "192.0.2.1") {
    Json body = {{"files", Json::array({{{"path", "f.bin"}, {"size", size}}})}};
    return call("POST", "/storage/p/" + token + "/package", {}, body.dump(), from);
  }
  struct Package {
    std::string id, grant;
  };
  Package package(const std::string& token, std::uint64_t size, const char* from = "192.0.2.1") {
    Got g = declare(token, size, from);
    EXPECT_EQ(g.status, 200) << g.body;
    Json j = Json::parse(g.body, nullptr, false);
    return {j.value("packageId", ""), j.value("grant", "")};
  }
  Got init(const std::string& token, const Package& p, std::uint64_t size, const char* from = "192.0.2.1") {
    Json body = {{"pkg", p.id}, {"grant", p.grant}, {"path", "f.bin"}, {"size", size}};
    return call("POST", "/storage/p/" + token + "/upload/init", {}, body.dump(), from);
  }
  Got status(const std::string& token, const Package& p) {
    return get("/storage/p/" + token + "/upload/status?pkg=" + p.id + "&grant=" + p.grant +
               "&id=0123456789abcdef0123456789abcdef");
  }
  std::string day_bytes(const std::string& token) {
    return b_.sql("SELECT day_bytes FROM cloud_portals WHERE token = '" + token + "'");
  }
};

const std::string kRemoved = R"({"error":"this portal was removed","reason":"removed"})";
const std::string kExpired = R"({"error":"this portal has expired","reason":"expired"})";
const std::string kClosed = R"({"error":"this portal is closed","reason":"closed"})";
const std::string kNoUpload = R"({"error":"no such upload"})";

TEST_F(PortalGate, PortalStatesDecideInTheirOrderOnEveryPublicRoute) {
  const std::string t = std::to_string(now());
  struct Case {
    const char* name;
    std::string set;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"removed before expired and closed", "revoked = TRUE, enabled = FALSE, expires_at = " + t, 410, kRemoved},
      {"expired at the current second", "expires_at = " + t, 410, kExpired},
      {"expired before closed", "enabled = FALSE, expires_at = " + t + " - 5", 410, kExpired},
      {"closed", "enabled = FALSE", 410, kClosed},
      {"open until the next second", "expires_at = " + t + " + 1", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string token = portal();
    const Package p = package(token, 10);
    update(token, c.set);
    const Got meta = get("/storage/p/" + token + "/meta");
    const Got declared = declare(token, 10);
    const Got upload = status(token, p);
    for (const Got* g : {&meta, &declared, &upload}) {
      EXPECT_EQ(g->header("cache-control"), "no-store");
      EXPECT_EQ(g->header("x-robots-tag"), "noindex");
      if (c.status == 0) continue;
      EXPECT_EQ(g->status, c.status);
      EXPECT_EQ(g->body, c.body);
    }
    if (c.status == 0) {
      EXPECT_EQ(meta.status, 200);
      EXPECT_EQ(declared.status, 200);
      EXPECT_EQ(upload.body, kNoUpload);
    }
  }
  Got unknown = get("/storage/p/0123456789abcdef0123456789abcdef/meta");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"no such portal"})");
}

TEST_F(PortalGate, AGrantOpensItsPackageForADayWhileItIsUploading) {
  const std::string token = portal();
  const Package p = package(token, 10);
  const Package other = package(portal(), 10);

  struct Case {
    const char* name;
    std::string token;
    Package pkg;
    std::string body;
  };
  const std::string unknown = R"({"error":"no such package"})";
  for (const auto& c : std::vector<Case>{
           {"the right grant", token, p, kNoUpload},
           {"a grant that differs in its last character", token, {p.id, p.grant.substr(0, 31) + "x"}, unknown},
           {"an empty grant", token, {p.id, ""}, unknown},
           {"an unknown package", token, {"0123456789abcdef0123456789abcdef", p.grant}, unknown},
           {"a package of another portal", token, other, unknown},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(status(c.token, c.pkg).body, c.body);
  }

  b_.clock.advance(86399s);
  EXPECT_EQ(status(token, p).body, kNoUpload);
  b_.clock.advance(1s);
  EXPECT_EQ(status(token, p).body, R"({"error":"this upload link has expired","reason":"expired"})");
  // The portal's gates come before the grant's.
  update(token, "enabled = FALSE");
  EXPECT_EQ(status(token, p).body, kClosed);

  const Package done = package(portal(), 10);
  const Package gone = package(portal(), 10);
  b_.sql("UPDATE cloud_packages SET status = 'complete' WHERE id = '" + done.id + "'");
  b_.sql("UPDATE cloud_packages SET status = 'abandoned' WHERE id = '" + gone.id + "'");
  const std::string closed = R"({"error":"this package is closed","reason":"closed"})";
  for (const Package* k : {&done, &gone}) {
    const std::string tok = b_.sql("SELECT portal_token FROM cloud_packages WHERE id = '" + k->id + "'");
    EXPECT_EQ(status(tok, *k).body, closed);
    Got abort = call("POST", "/storage/p/" + tok + "/package/" + k->id + "/abort", {},
                     Json{{"grant", k->grant}}.dump());
    EXPECT_EQ(abort.body, closed);
  }
}

TEST_F(PortalGate, TheWindowAtDeclarationCountsOnlyARunningWindow) {
  struct Case {
    const char* name;
    std::int64_t started_ago;
    std::int64_t day_bytes;
    std::uint64_t total;
    int status;
    std::string retry_after;
  };
  for (const auto& c : std::vector<Case>{
           {"full window started 100 s ago", 100, 100, 1, 429, "86300"},
           {"fits exactly", 100, 60, 40, 200, ""},
           {"one byte over", 100, 60, 41, 429, "86300"},
           {"a window that ran out no longer counts", 86400, 100, 100, 200, ""},
           {"larger than the window itself", 86400, 0, 101, 429, "86400"},
           {"a window ending in one second", 86399, 100, 1, 429, "1"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string token =
        portal(100, "day_start = " + std::to_string(now() - c.started_ago) + ", day_bytes = " + std::to_string(c.day_bytes));
    Got g = declare(token, c.total);
    EXPECT_EQ(g.status, c.status) << g.body;
    EXPECT_EQ(g.header("retry-after"), c.retry_after);
    if (c.status == 429) EXPECT_EQ(g.body, R"({"error":"the recipient cannot accept more files right now"})");
    EXPECT_EQ(day_bytes(token), std::to_string(c.day_bytes));
  }
}

TEST_F(PortalGate, AdmissionReservesTheWindowInOneStatement) {
  struct Case {
    const char* name;
    std::int64_t started_ago;
    std::int64_t day_bytes;
    std::uint64_t size;
    int status;
    std::string retry_after;
    std::string day_bytes_after;
    std::int64_t day_start_ago_after;
  };
  for (const auto& c : std::vector<Case>{
           {"adds to a running window", 100, 60, 40, 200, "", "100", 100},
           {"one byte over waits for the window's end", 100, 60, 41, 429, "86300", "60", 100},
           {"a window that ran out starts anew at now", 86400, 100, 100, 200, "", "100", 0},
           {"larger than the window waits a whole window", 86400, 0, 101, 429, "86400", "0", 86400},
       }) {
    SCOPED_TRACE(c.name);
    // Declared while the window was roomy.
    const std::string token = portal();
    const Package p = package(token, c.size, "198.51.100.1");
    update(token, "max_daily_bytes = 100, day_start = " + std::to_string(now() - c.started_ago) + ", day_bytes = " + std::to_string(c.day_bytes));
    Got g = init(token, p, c.size, "198.51.100.1");
    EXPECT_EQ(g.status, c.status) << g.body;
    EXPECT_EQ(g.header("retry-after"), c.retry_after);
    EXPECT_EQ(day_bytes(token), c.day_bytes_after);
    EXPECT_EQ(b_.sql("SELECT day_start FROM cloud_portals WHERE token = '" + token + "'"),
              std::to_string(now() - c.day_start_ago_after));
  }
  // Refused later, by the engine: the reservation goes back whole.
  const std::string token = portal(100);
  const Package p = package(token, 50, "198.51.100.2");
  b_.sql("UPDATE cloud_usage SET plan = 'free' WHERE user_sub = 'olga'");
  Got free = init(token, p, 50, "198.51.100.2");
  EXPECT_EQ(free.status, 403);
  EXPECT_EQ(day_bytes(token), "0");
  // A file that is not declared, or not of its declared size, reserves nothing.
  b_.sql("UPDATE cloud_usage SET plan = 'premium' WHERE user_sub = 'olga'");
  EXPECT_EQ(init(token, p, 51, "198.51.100.2").body, R"({"error":"size differs from the declared size"})");
  Json other = {{"pkg", p.id}, {"grant", p.grant}, {"path", "g.bin"}, {"size", 50}};
  EXPECT_EQ(call("POST", "/storage/p/" + token + "/upload/init", {}, other.dump(), "198.51.100.2").body,
            R"({"error":"file is not declared in this package"})");
  EXPECT_EQ(day_bytes(token), "0");
}

TEST_F(PortalGate, PerAddressBudgetsRunByTheHourAndByTheUtcDay) {
  // Packages: 30 an hour, one more every 120 s.
  const std::string token = portal();
  for (int i = 0; i < 30; ++i) ASSERT_EQ(declare(token, 1, "2001:db8:7::1").status, 200) << i;
  Got refused = declare(token, 1, "2001:db8:7::2");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("retry-after"), "120");
  b_.clock.advance(119s);
  EXPECT_EQ(declare(token, 1, "2001:db8:7::3").header("retry-after"), "1");
  b_.clock.advance(1s);
  EXPECT_EQ(declare(token, 1, "2001:db8:7::4").status, 200);

  // Bytes: 1000 a UTC day per address; the clock starts 6,280 s before
  // midnight (now 22:13:20 + 120 s).
  const std::string roomy = portal();
  const Package a = package(roomy, 600, "203.0.113.5"), b = package(roomy, 600, "203.0.113.5");
  EXPECT_EQ(init(roomy, a, 600, "203.0.113.5").status, 200);
  Got over = init(roomy, b, 600, "203.0.113.5");
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.body, R"({"error":"too many requests from your network; try again later"})");
  EXPECT_EQ(over.header("retry-after"), "6280");
  EXPECT_EQ(day_bytes(roomy), "600");
  EXPECT_EQ(init(roomy, b, 600, "203.0.113.6").status, 200);
  const Package c = package(roomy, 600, "203.0.113.5");
  b_.clock.advance(6279s);
  EXPECT_EQ(init(roomy, c, 600, "203.0.113.5").header("retry-after"), "1");
  b_.clock.advance(1s);
  EXPECT_EQ(init(roomy, c, 600, "203.0.113.5").status, 200);
}

}  // namespace
}  // namespace zorva::server::cloud
