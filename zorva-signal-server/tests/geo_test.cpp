// GeoIP lookups against small MaxMind DB files written by the test.
#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <zorva/server/app_state.hpp>
#include <zorva/server/geo.hpp>
#include <zorva/test/support.hpp>

namespace zorva::server {
namespace {

namespace asio = boost::asio;

// Writes a test database: 192.0.2.0/24 DE/Berlin, 198.51.100.0/24 FR without
// an English city, 2001:db8::/32 JP/Tokyo (IPv6 database only).
std::string make_db(const test::TempDir& dir, bool v4only) {
  // The two kinds get different file names, so one test can keep both in the same folder.
  std::string out = (dir / (v4only ? "v4.mmdb" : "v6.mmdb")).string();
  // The script's error output is merged into r.out, so a failure message shows why perl stopped.
  auto r = test::run_command("perl " ZORVA_TEST_DATA_DIR "/make_geoip.pl " + out + (v4only ? " ipv4" : "") +
                             " 2>&1");
  // EXPECT rather than ASSERT, because ASSERT can only return from a void function. After a
  // failure the path is still returned.
  EXPECT_EQ(r.status, 0) << r.out;
  return out;
}

using Pair = std::pair<std::optional<std::string>, std::optional<std::string>>;

TEST(GeoLookup, CountryAndCityFromTheDatabase) {
  test::TempDir dir;
  // v6 and v4 own the readers, and the cases hold bare pointers to them, so both must live until
  // the loop is done.
  auto v6 = GeoReader::open(make_db(dir, false));
  ASSERT_TRUE(v6) << v6.error().text;
  auto v4 = GeoReader::open(make_db(dir, true));
  ASSERT_TRUE(v4) << v4.error().text;
  struct Case {
    // Null stands for a server without a database, for which the lookup finds neither country nor
    // city.
    const GeoReader* db;
    const char* ip;
    Pair want;
  };
  const Case cases[] = {
      {v6->get(), "192.0.2.77", {"DE", "Berlin"}},
      {v6->get(), "198.51.100.1", {"FR", std::nullopt}},
      {v6->get(), "10.0.0.1", {}},
      {v6->get(), "2001:db8::1", {"JP", "Tokyo"}},
      {v4->get(), "192.0.2.1", {"DE", "Berlin"}},
      {v4->get(), "2001:db8::1", {}},
      {nullptr, "192.0.2.1", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup_country_city(c.db, *IpAddr::parse(c.ip)), c.want) << c.ip;
  // A file that exists but is no database must fail to open, just like a missing one.
  auto text = GeoReader::open(std::string(ZORVA_TEST_DATA_DIR) + "/make_geoip.pl");
  EXPECT_FALSE(text);
  EXPECT_FALSE(GeoReader::open((dir / "missing").string()));
}

// Stands in for signature checks: "good" gives a full identity, "nosub" passes but has an empty
// subject, and any other token fails.
class FakeValidator : public TokenValidator {
 public:
  asio::awaitable<Result<Claims>> validate(std::string token) override {
    if (token == "good") co_return Claims{"user-1", "alice", "free"};
    if (token == "nosub") co_return Claims{"", "", "free"};
    // The route puts this text after "invalid token: " in its 401 body.
    co_return fail("signature mismatch");
  }
};

// Sends one GET straight to the router, without a socket, and waits for the answer.
Response call(const Router& r, const std::string& target, std::optional<std::string> token) {
  Request req;
  req.method = "GET";
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  if (token) req.headers.add("Authorization", "Bearer " + *token);
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, [&]() -> asio::awaitable<Response> { co_return co_await r.handle(req); },
                          asio::use_future);
  // Must come before get(): the coroutine runs only inside run(), on this thread, so waiting on
  // the future first would block forever.
  ctx.run();
  return f.get();
}

TEST(GeoRoute, AnswersForSignedInCallers) {
  test::TempDir dir;
  ::setenv("ZORVA_REQUIRE_AUTH", " TRUE ", 1);
  ::setenv("ZORVA_OIDC_ISSUER", "https://id.test/realms/z///", 1);
  ::setenv("ZORVA_OIDC_AUDIENCE", "zorva", 1);
  RouterHooks hooks;
  hooks.validator = std::make_shared<FakeValidator>();
  ServerConfig with_db;
  with_db.geoip_db = make_db(dir, false);
  // All three routers are built while the variables are set. These are removed before the first
  // request, so the answers rest on what was taken over by then.
  auto built = build_router(with_db, hooks);
  auto bare = build_router(ServerConfig{}, hooks);
  auto no_validator = build_router(ServerConfig{}, RouterHooks{});
  ::unsetenv("ZORVA_REQUIRE_AUTH");
  ::unsetenv("ZORVA_OIDC_ISSUER");
  ::unsetenv("ZORVA_OIDC_AUDIENCE");
  // The three trailing slashes are gone. Otherwise the key set address below would contain
  // "z///protocol".
  EXPECT_EQ(built.state->auth.issuer, "https://id.test/realms/z");
  EXPECT_EQ(built.state->auth.jwks_url, "https://id.test/realms/z/protocol/openid-connect/certs");

  struct Case {
    const Router* r;
    const char* target;
    // With nullopt no Authorization header is sent at all.
    std::optional<std::string> token;
    int status;
    const char* body;
  };
  // Bare pointers into built and bare, which own the routers and must outlive the loop.
  const Router* db = built.router.get();
  const Router* none = bare.router.get();
  // Of two ip parameters the last one counts. Addresses come back in canonical form, and a mapped
  // IPv4 address is looked up as IPv4 but reported as mapped. "%253" decodes once to "%3", a zone
  // suffix, which is refused. The row with neither token nor ip expects 401, so the token is
  // checked before the address.
  const Case cases[] = {
      {db, "/geo?ip=192.0.2.1", "good", 200, R"({"city":"Berlin","configured":true,"country":"DE","ip":"192.0.2.1"})"},
      {db, "/geo?ip=198.51.100.7&ip=192.0.2.1", "good", 200,
       R"({"city":"Berlin","configured":true,"country":"DE","ip":"192.0.2.1"})"},
      {db, "/geo?ip=198.51.100.7", "good", 200, R"({"city":null,"configured":true,"country":"FR","ip":"198.51.100.7"})"},
      {db, "/geo?ip=10.1.1.1", "good", 200, R"({"city":null,"configured":true,"country":null,"ip":"10.1.1.1"})"},
      {db, "/geo?ip=2001:DB8:0:0::1", "good", 200, R"({"city":"Tokyo","configured":true,"country":"JP","ip":"2001:db8::1"})"},
      {db, "/geo?ip=0:0:0:0:0:0:0:1", "good", 200, R"({"city":null,"configured":true,"country":null,"ip":"::1"})"},
      {db, "/geo?ip=%3A%3Affff%3A192.0.2.1", "good", 200,
       R"({"city":"Berlin","configured":true,"country":"DE","ip":"::ffff:192.0.2.1"})"},
      {none, "/geo?ip=192.0.2.1", "good", 200, R"({"city":null,"configured":false,"country":null,"ip":"192.0.2.1"})"},
      {db, "/geo?ip=192.0.2.1:80", "good", 400, "bad or missing ip"},
      {db, "/geo?ip=01.2.3.4", "good", 400, "bad or missing ip"},
      {db, "/geo?ip=%5B%3A%3A1%5D", "good", 400, "bad or missing ip"},
      {db, "/geo?ip=fe80::1%253", "good", 400, "bad or missing ip"},
      {db, "/geo?ip=+192.0.2.1", "good", 400, "bad or missing ip"},
      {db, "/geo?ip=", "good", 400, "bad or missing ip"},
      {db, "/geo", "good", 400, "bad or missing ip"},
      {db, "/geo", std::nullopt, 401, R"({"error":"missing bearer token"})"},
      {db, "/geo?ip=192.0.2.1", "bad", 401, R"({"error":"invalid token: signature mismatch"})"},
      {db, "/geo?ip=192.0.2.1", "nosub", 401, R"({"error":"token has no subject"})"},
  };
  // Without a validator of its own the router checks tokens against the
  // provider's key set: "good" is no JWT.
  Response unchecked = call(*no_validator.router, "/geo?ip=192.0.2.1", "good");
  EXPECT_EQ(unchecked.status, 401);
  EXPECT_EQ(unchecked.body, R"({"error":"invalid token: bad token header: InvalidToken"})");
  for (const auto& c : cases) {
    Response r = call(*c.r, c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.target;
    // Compared byte for byte: the JSON keys are in alphabetical order, and the 400 answers are
    // plain text.
    EXPECT_EQ(r.body, c.body) << c.target;
  }
}

}  // namespace
}  // namespace zorva::server
