// Branding on a started zorva_signal with PostgreSQL and both object stores:
// owners on each plan (pat: premium, max: max, bea: basic, fred: free) set
// a display name and a logo through the owner routes, and visitors of share
// links and upload portals fetch the logo through the public routes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tag_fixture.hpp"

namespace zorva::test {
namespace {

using nlohmann::json;
using Headers = std::map<std::string, std::string>;

// One run of the suite: which object store the server uses, and the name that ends up in the test
// names.
struct Backend {
  const char* name;
  bool s3;
};
// GoogleTest finds this by argument type and prints the name in failures, where it would otherwise
// dump the bytes of the struct.
void PrintTo(const Backend& b, std::ostream* os) { *os << b.name; }

// Read in binary mode, since the tests compare images byte for byte. A file that cannot be opened
// gives an empty string.
std::string logo_file(const std::string& name) {
  std::ifstream in(std::filesystem::path(ZORVA_TEST_DATA_DIR) / "logo" / name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Given to the server through its environment and used as the loop bound in the budget test, so
// the two cannot drift apart.
constexpr int kLogoBudget = 30;

// Each test gets its own server and store. The helpers split by caller: as(), name() and logo()
// speak for an owner with a bearer token, visit() for an anonymous visitor behind a proxy.
class Branding : public ::testing::TestWithParam<Backend> {
 protected:
  Branding()
      : s3_(GetParam().s3 ? std::optional<S3rver>(std::in_place, std::vector<std::string>{"zb-brands"})
                          : std::nullopt),
        server_(TagServer::Options{{{"pat", "pat-secret", "premium", "Pat"},
                                    {"max", "max-secret", "max", "Max"},
                                    {"bea", "bea-secret", "basic", "Bea"},
                                    {"fred", "fred-secret", "free", "Fred"}},
                                   true,
                                   true,
                                   env()}) {}

  // Loopback counts as a trusted proxy here, which is what lets visit() pose as different clients
  // through x-forwarded-for.
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = {{"ZORVA_TRUSTED_PROXIES", "127.0.0.1"},
                                            {"ZORVA_RATE_LOGO", std::to_string(kLogoBudget)}};
    if (s3_) {
      e["ZORVA_CLOUD_S3_ENDPOINT"] = s3_->endpoint();
      e["ZORVA_CLOUD_S3_KEY"] = S3rver::kAccessKey;
      e["ZORVA_CLOUD_S3_SECRET"] = S3rver::kSecretKey;
      // Must be the bucket the constructor has S3rver create.
      e["ZORVA_CLOUD_S3_BUCKET"] = "zb-brands";
    } else {
      e["ZORVA_CLOUD_DIR"] = (dir_ / "zb_store").string();
    }
    return e;
  }

  // An empty user sends no authorization header at all, which is how the 401 case is made.
  HttpReply as(const std::string& user, const std::string& method, const std::string& target,
               const std::string& body = {}, Headers headers = {}) {
    if (!user.empty()) headers["authorization"] = "Bearer " + server_.token(user);
    return http(server_.port(), method, target, headers, body);
  }
  HttpReply name(const std::string& user, const json& body) {
    return as(user, "PUT", "/storage/branding", body.dump(), {{"content-type", "application/json"}});
  }
  // An empty type is passed on as an empty content-type header. The type argument overrides any
  // content-type given in extra.
  HttpReply logo(const std::string& user, const std::string& type, const std::string& bytes, Headers extra = {}) {
    if (!type.empty()) extra["content-type"] = type;
    else extra["content-type"] = "";
    return as(user, "PUT", "/storage/branding/logo", bytes, extra);
  }
  // Visits share one client key unless a test names another, so they draw on one logo budget. The
  // longest test makes 17 logo requests this way, within the budget of 30.
  HttpReply visit(const std::string& target, const std::string& ip = "203.0.113.9", Headers headers = {}) {
    headers["x-forwarded-for"] = ip;
    return http(server_.port(), "GET", target, headers);
  }
  // Also runs updates, where the returned value is ignored. Tests use it to set states directly in
  // the database.
  std::string sql(const std::string& q) { return server_.sql_value(q); }

  // The order matters both ways: the stores are built before the server and destroyed after it.
  TempDir dir_;
  std::optional<S3rver> s3_;
  TagServer server_;
};

// The numbered steps count pat's accepted changes against the daily ten: two names, three uploads
// and two removals make seven, and three more names use up the rest. Adding a successful change
// anywhere in between shifts the point of refusal.
TEST_P(Branding, OwnersSetANameAndThreeKindsOfLogoWithinTenChangesADay) {
  EXPECT_EQ(as("pat", "GET", "/storage/branding").body,
            R"({"allowed":true,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"","updatedAt":null})");
  // Reading is open to every plan; only the flag tells the page that changes are not allowed.
  EXPECT_EQ(as("fred", "GET", "/storage/branding").json()["allowed"], false);
  EXPECT_EQ(as("", "GET", "/storage/branding").status, 401);
  // Free and basic accounts are refused after the body is read, before its rules.
  EXPECT_EQ(name("fred", {{"name", "Fred & Co"}}).status, 403);
  // A name of 100 characters also breaks the length rule, yet the reply is about the plan, so the
  // plan is checked first.
  EXPECT_EQ(name("bea", {{"name", std::string(100, 'x')}}).error(), "branding requires Premium or Max");
  // A body without "name" gives 422 even on the free plan: the shape of the body is checked before
  // the plan.
  EXPECT_EQ(name("fred", {{"other", 1}}).status, 422);
  EXPECT_EQ(logo("bea", "image/png", logo_file("flat-200x100.png")).status, 403);

  // Refusals of the name and the logo use none of the day's changes.
  EXPECT_EQ(name("pat", {{"name", std::string(61, 'a')}}).error(), "brand name too long (max 60 characters)");
  // The tab stands inside the name. At either end it would be trimmed and the name accepted, as a
  // later step shows.
  EXPECT_EQ(name("pat", {{"name", "Acme\tLtd"}}).error(), "brand name contains control characters");
  EXPECT_EQ(name("pat", {{"name", "Acme\xc2\x85Ltd"}}).error(), "brand name contains control characters");
  // Characters encoded in several bytes are caught too, not only ASCII controls. The literal is
  // split because the hex escape would otherwise take in the "e" that follows.
  EXPECT_EQ(name("pat", {{"name", "\xe2\x80\xae" "emcA"}}).error(), "brand name contains control characters");
  EXPECT_EQ(logo("pat", "", logo_file("flat-200x100.png")).status, 415);
  EXPECT_EQ(logo("pat", "application/octet-stream", logo_file("flat-200x100.png")).error(),
            "unsupported image type (use PNG, JPEG or WebP)");
  // The body is four bytes long, but the declared size of 600000 is over 524288, and the
  // declaration alone is enough to refuse it.
  EXPECT_EQ(logo("pat", "image/png", "tiny", {{"x-zorva-size", "600000"}}).error(), "logo too large (max 512 KiB)");
  // One byte over 512 KiB, this time in the actual body.
  EXPECT_EQ(logo("pat", "image/png", std::string(524289, 'x')).status, 413);
  HttpReply wide = logo("pat", "image/png", logo_file("wide-1025x10.png"));
  EXPECT_EQ(wide.status, 400);
  // The width of 1025 is one over the limit while the height is fine; the reply reports both so
  // the page can show them. The literal is split to end the hex escape before the digits.
  EXPECT_EQ(wide.body, "{\"error\":\"logo too large (max 1024\xc3\x97" "1024 pixels)\",\"height\":10,\"width\":1025}");
  EXPECT_EQ(logo("pat", "image/webp", logo_file("flat-200x100.png")).error(),
            "image data does not match its Content-Type");
  // No refused request, from any of the owners, left a row behind.
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_branding"), "0");

  // 1 and 2: the name, trimmed, with 60 two-byte letters accepted.
  std::string sixty;
  // 60 letters take 120 bytes, so the limit of 60 counts characters and not bytes.
  for (int i = 0; i < 60; ++i) sixty += "\xc3\xa9";
  EXPECT_EQ(name("pat", {{"name", sixty}}).json()["name"], sixty);
  // Only the ends are trimmed; the double space inside stays. Unknown fields are ignored, where a
  // missing name is an error.
  HttpReply named = name("pat", {{"name", " \n Acme  Ltd \t"}, {"ignored", true}});
  ASSERT_EQ(named.status, 200) << named.body;
  EXPECT_EQ(named.json()["name"], "Acme  Ltd");
  EXPECT_EQ(named.json()["hasLogo"], false);
  // 3, 4, 5: a PNG, then a JPEG and a WebP that replace it; the name stays.
  const std::string png = logo_file("flat-200x100.png");
  // The type is matched without regard to case or parameters, and the reply reports the plain
  // form.
  HttpReply first = logo("pat", "Image/PNG; x=1", png);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.json()["logoMime"], "image/png");
  EXPECT_EQ(first.json()["logoBytes"], png.size());
  EXPECT_EQ(first.json()["name"], "Acme  Ltd");
  HttpReply jpeg = logo("pat", "image/jpeg", logo_file("baseline-64x48.jpg"));
  EXPECT_EQ(jpeg.json()["logoMime"], "image/jpeg");
  const std::string webp = logo_file("lossy-40x30.webp");
  HttpReply last = logo("pat", "image/webp", webp);
  EXPECT_EQ(last.json()["logoMime"], "image/webp");
  EXPECT_EQ(last.json()["logoBytes"], webp.size());
  // An owner's change also records the plan in the database. The public routes depend on that row,
  // because a visitor brings no token that would name the owner's plan.
  EXPECT_EQ(sql("SELECT plan FROM cloud_usage WHERE user_sub = 'pat'"), "premium");

  // The owner's own copy: every reply "no-store", a 304 for its tag.
  HttpReply own = as("pat", "GET", "/storage/branding/logo");
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.body, webp);
  EXPECT_EQ(own.header("content-type"), "image/webp");
  EXPECT_EQ(own.header("content-disposition"), "inline; filename=\"logo.webp\"");
  EXPECT_EQ(own.header("cache-control"), "no-store");
  EXPECT_EQ(own.header("x-content-type-options"), "nosniff");
  const std::string tag = own.header("etag");
  // The tag is the time of the last change in quotes, so a new image gets a new tag without its
  // bytes being hashed.
  EXPECT_EQ(tag, "\"" + std::to_string(last.json()["updatedAt"].get<std::int64_t>()) + "\"");
  // The header holds a list whose second entry is the tag in its weak form. Both the list and the
  // W/ prefix have to be understood for this to give a 304.
  HttpReply same = as("pat", "GET", "/storage/branding/logo", {}, {{"if-none-match", "\"x\", W/" + tag}});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(same.header("cache-control"), "no-store");
  // An owner on a plan without branding is told there is no logo, not that the plan forbids it.
  EXPECT_EQ(as("bea", "GET", "/storage/branding/logo").error(), "no logo");

  // 6: the removal; the row keeps the name and the store no longer has the image.
  HttpReply removed = as("pat", "DELETE", "/storage/branding/logo");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["hasLogo"], false);
  EXPECT_EQ(removed.json()["logoMime"], nullptr);
  EXPECT_EQ(removed.json()["name"], "Acme  Ltd");
  EXPECT_EQ(as("pat", "GET", "/storage/branding/logo").error(), "no logo");
  // 7: removing again is no error; max's removal without a row makes none.
  EXPECT_EQ(as("pat", "DELETE", "/storage/branding/logo").status, 200);
  // The reply equals that of an owner who never set anything, including the null updatedAt.
  EXPECT_EQ(as("max", "DELETE", "/storage/branding/logo").body,
            R"({"allowed":true,"hasLogo":false,"logoBytes":null,"logoMime":null,"name":"","updatedAt":null})");
  EXPECT_EQ(sql("SELECT count(*) FROM cloud_branding WHERE user_sub = 'max'"), "0");

  // 8 to 10 pass, the 11th is refused until midnight UTC, and a refusal
  // changes nothing.
  for (int i = 8; i <= 10; ++i) EXPECT_EQ(name("pat", {{"name", "Acme " + std::to_string(i)}}).status, 200) << i;
  HttpReply over = name("pat", {{"name", "Acme 11"}});
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(over.error(), "too many branding changes today; try again tomorrow");
  const long wait = std::stol(over.header("retry-after"));
  // The wait runs to the next midnight UTC, so it is at least a second and at most the 86400
  // seconds of a day.
  EXPECT_GE(wait, 1);
  EXPECT_LE(wait, 86400);
  // Names, uploads and removals draw on one count, so all three are refused now.
  EXPECT_EQ(logo("pat", "image/png", png).status, 429);
  EXPECT_EQ(as("pat", "DELETE", "/storage/branding/logo").status, 429);
  // Reading still works once the changes are used up, and the name is the last one accepted.
  EXPECT_EQ(as("pat", "GET", "/storage/branding").json()["name"], "Acme 10");
  // Other owners count on their own; a restart forgets the counts.
  EXPECT_EQ(name("max", {{"name", "Max"}}).status, 200);
  server_.restart();
  EXPECT_EQ(name("pat", {{"name", "Acme 12"}}).status, 200);
}

// Starts with a brand, a share with a password and a portal, then changes rows directly to take
// each link through its states. The steps are cumulative: some states are left in place to show
// which reason wins.
TEST_P(Branding, PublicLogosFollowTheLinkAndTheOwnersRecordedPlan) {
  const std::string png = logo_file("flat-200x100.png");
  ASSERT_EQ(name("pat", {{"name", "Acme"}}).status, 200);
  ASSERT_EQ(logo("pat", "image/png", png).status, 200);
  ASSERT_EQ(as("pat", "PUT", "/storage/file?path=a.txt", "alpha", {{"content-type", "application/octet-stream"}}).status,
            200);
  HttpReply made = as("pat", "POST", "/storage/share", R"({"path":"a.txt","password":"pw"})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string share = made.json()["token"];
  HttpReply portal = as("pat", "POST", "/storage/portals", R"({"name":"Inbox"})");
  ASSERT_EQ(portal.status, 200) << portal.body;
  const std::string box = portal.json()["token"];

  // The meta replies carry the brand; the logo needs no password.
  EXPECT_EQ(visit("/storage/s/" + share + "/meta").json()["brand"], json({{"logo", true}, {"name", "Acme"}}));
  EXPECT_EQ(visit("/storage/p/" + box + "/meta").json()["brand"], json({{"logo", true}, {"name", "Acme"}}));
  // Both routes must behave alike, so they go through the same checks.
  for (const std::string& route : {"/storage/s/" + share + "/logo", "/storage/p/" + box + "/logo"}) {
    SCOPED_TRACE(route);
    HttpReply img = visit(route);
    ASSERT_EQ(img.status, 200) << img.body;
    EXPECT_EQ(img.body, png);
    EXPECT_EQ(img.header("content-type"), "image/png");
    // Visitors may keep the image for an hour, unlike the owner's copy, which is never stored. A
    // changed or removed logo can therefore stay visible in a visitor's cache for that long.
    EXPECT_EQ(img.header("cache-control"), "public, max-age=3600");
    EXPECT_EQ(img.header("referrer-policy"), "no-referrer");
    EXPECT_EQ(img.header("x-robots-tag"), "noindex");
    HttpReply again = visit(route, "203.0.113.9", {{"if-none-match", img.header("etag")}});
    EXPECT_EQ(again.status, 304);
    // The 304 repeats the caching headers, so the stored copy is renewed for another hour under
    // the same tag.
    EXPECT_EQ(again.header("cache-control"), "public, max-age=3600");
    EXPECT_EQ(again.header("etag"), img.header("etag"));
  }
  // Fetching the logo and the meta data does not use up a share's downloads.
  EXPECT_EQ(sql("SELECT downloads FROM cloud_shares WHERE token = '" + share + "'"), "0");

  // Unknown tokens; the plan recorded for the owner decides.
  HttpReply unknown = visit("/storage/s/" + std::string(32, '0') + "/logo");
  EXPECT_EQ(unknown.error(), "no such share");
  // Refusals must not be cached, or a visitor would go on missing a logo that has since become
  // available.
  EXPECT_EQ(unknown.header("cache-control"), "no-store");
  EXPECT_EQ(visit("/storage/p/" + std::string(32, '0') + "/logo").error(), "no such portal");
  // The provider still lists pat as premium; only the recorded plan changes, and that alone hides
  // the logo.
  sql("UPDATE cloud_usage SET plan = 'basic' WHERE user_sub = 'pat'");
  for (const std::string& route : {"/storage/s/" + share + "/logo", "/storage/p/" + box + "/logo"}) {
    HttpReply gone = visit(route);
    EXPECT_EQ(gone.status, 404) << route;
    EXPECT_EQ(gone.error(), "no logo");
    EXPECT_EQ(gone.header("cache-control"), "no-store");
  }
  // The brand is left out altogether, so the name disappears together with the logo.
  EXPECT_FALSE(visit("/storage/s/" + share + "/meta").json().contains("brand"));
  // The recorded plan is compared after trimming and without regard to case.
  sql("UPDATE cloud_usage SET plan = '  Premium ' WHERE user_sub = 'pat'");
  EXPECT_EQ(visit("/storage/s/" + share + "/logo").status, 200);
  // An owner with no recorded plan is treated as one without branding.
  sql("DELETE FROM cloud_usage WHERE user_sub = 'pat'");
  EXPECT_EQ(visit("/storage/p/" + box + "/logo").error(), "no logo");
  // Restores an entitled plan, so the refusals below come from the state of the link and not from
  // the plan.
  sql("INSERT INTO cloud_usage (user_sub, plan, updated_at) VALUES ('pat', 'max', 0)");

  // Links that are no longer live.
  sql("UPDATE cloud_shares SET max_downloads = 0 WHERE token = '" + share + "'");
  // With no downloads made, a limit of 0 is already reached. The next two updates leave the
  // earlier states in place, which shows the order: expiry is reported before the limit, and
  // revocation before expiry.
  EXPECT_EQ(visit("/storage/s/" + share + "/logo").error(), "this share reached its download limit");
  sql("UPDATE cloud_shares SET expires_at = 1 WHERE token = '" + share + "'");
  EXPECT_EQ(visit("/storage/s/" + share + "/logo").error(), "this share has expired");
  sql("UPDATE cloud_shares SET revoked = TRUE WHERE token = '" + share + "'");
  HttpReply revoked = visit("/storage/s/" + share + "/logo");
  EXPECT_EQ(revoked.status, 410);
  EXPECT_EQ(revoked.body, R"({"error":"this share was revoked"})");
  sql("UPDATE cloud_portals SET enabled = FALSE, expires_at = 1 WHERE token = '" + box + "'");
  // The portal is both disabled and expired here, and "closed" wins. Enabling it again brings out
  // "expired", and revoking it then outranks that.
  EXPECT_EQ(visit("/storage/p/" + box + "/logo").body, R"({"error":"this portal is closed","reason":"closed"})");
  sql("UPDATE cloud_portals SET enabled = TRUE WHERE token = '" + box + "'");
  EXPECT_EQ(visit("/storage/p/" + box + "/logo").json()["reason"], "expired");
  sql("UPDATE cloud_portals SET revoked = TRUE WHERE token = '" + box + "'");
  EXPECT_EQ(visit("/storage/p/" + box + "/logo").json()["reason"], "removed");

  // A missing image reads as no logo.
  sql("UPDATE cloud_portals SET revoked = FALSE, expires_at = NULL WHERE token = '" + box + "'");
  ASSERT_EQ(as("pat", "DELETE", "/storage/branding/logo").status, 200);
  // The removal has just deleted the image, so this makes the row claim a logo that the store does
  // not have. The visitor gets the plain refusal instead of a server error.
  sql("UPDATE cloud_branding SET logo_mime = 'image/png', logo_bytes = 1 WHERE user_sub = 'pat'");
  EXPECT_EQ(visit("/storage/p/" + box + "/logo").error(), "no logo");
}

TEST_P(Branding, TheLogoBudgetIsChargedBeforeAnyLookup) {
  // Both routes draw on one budget per client key; refusals and unknown
  // tokens cost a unit too.
  const std::string ip = "198.51.100.7";
  // Even numbers go to the portal route and odd ones to the share route, 15 each. None of the
  // tokens exists, so the 404s show that a failed lookup is charged and that the two routes add up
  // to 30.
  for (int i = 0; i < kLogoBudget; ++i) {
    const std::string route = i % 2 ? "/storage/s/" : "/storage/p/";
    EXPECT_EQ(visit(route + std::to_string(i) + "/logo", ip).status, 404) << i;
  }
  // Each route alone saw only half the budget, yet both now refuse. The same tokens would give 404
  // if they were looked up first.
  for (const char* route : {"/storage/s/x/logo", "/storage/p/x/logo"}) {
    HttpReply spent = visit(route, ip);
    EXPECT_EQ(spent.status, 429);
    EXPECT_EQ(spent.error(), "too many requests from your network; try again later");
    EXPECT_FALSE(spent.header("retry-after").empty());
    EXPECT_EQ(spent.header("cache-control"), "no-store");
  }
  // Another client key still has its full budget and gets as far as the lookup.
  EXPECT_EQ(visit("/storage/s/x/logo", "198.51.100.8").status, 404);
}

// The page is the same HTML with status 200 even for tokens that match no link, so it does not
// reveal whether a link exists. The state of a link is told by the meta route.
TEST_P(Branding, ThePagesAreServedAlikeForEveryToken) {
  const std::string targets[] = {"/storage/s/" + std::string(32, 'a'), "/storage/s/x", "/storage/p/y"};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    HttpReply page = visit(target);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
    // Everything is denied by default. The page may run its inline script and style, call its own
    // origin and show images from it, which the logo needs; no other site may frame it.
    EXPECT_EQ(page.header("content-security-policy"),
              "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
              "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'");
    EXPECT_EQ(page.header("cache-control"), "no-store");
    EXPECT_EQ(page.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(page.body.rfind("<!doctype html>", 0), 0u);
  }
  // Two share tokens give identical bytes, so the token is not written into the page. Shares and
  // portals do have different pages.
  EXPECT_EQ(visit("/storage/s/a").body, visit("/storage/s/b").body);
  EXPECT_NE(visit("/storage/s/a").body, visit("/storage/p/a").body);
}

// Every test runs once per store. The function supplies the suffix of the test name, "Local" or
// "S3", in place of an index; GoogleTest accepts only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Stores, Branding, ::testing::Values(Backend{"Local", false}, Backend{"S3", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::test
