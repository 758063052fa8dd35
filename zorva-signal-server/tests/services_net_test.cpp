// The npm test services of the shared harness, started and ended by the
// tests that use them: the OpenID Connect provider's client-credentials
// tokens and the S3-compatible store.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/test/services.hpp>

namespace zorva::test {
namespace {

nlohmann::json segment(const std::string& jwt, int index) {
  std::size_t a = 0;
  for (int i = 0; i < index; ++i) a = jwt.find('.', a) + 1;
  std::string s = jwt.substr(a, jwt.find('.', a) - a);
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  auto bytes = core::base64_decode(s);
  return nlohmann::json::parse(std::string(bytes->begin(), bytes->end()));
}

TEST(TestServices, ProviderIssuesOneTokenPerUserWithPlanAndName) {
  OidcProvider idp({{{"alice", "alice-secret", "premium", "Alice"}, {"bob", "bob-secret", "free", "bob"}}});
  for (const auto& [id, plan, name] :
       std::vector<std::tuple<std::string, std::string, std::string>>{{"alice", "premium", "Alice"}, {"bob", "free", "bob"}}) {
    std::string t = idp.token(id);
    auto header = segment(t, 0), claims = segment(t, 1);
    EXPECT_EQ(header["alg"], "RS256");
    EXPECT_EQ(header["kid"], idp.kid());
    EXPECT_EQ(claims["sub"], id);
    EXPECT_EQ(claims["plan"], plan);
    EXPECT_EQ(claims["preferred_username"], name);
    EXPECT_EQ(claims["iss"], idp.issuer());
    EXPECT_EQ(claims["aud"], "zorva-signal");
    EXPECT_TRUE(claims["exp"].is_number_integer());
  }
  auto jwks = run_command("curl -sS --max-time 10 " + idp.jwks_url());
  ASSERT_EQ(jwks.status, 0);
  EXPECT_NE(jwks.out.find("\"kid\":\"" + idp.kid() + "\""), std::string::npos) << jwks.out;
  EXPECT_EQ(idp.key_pem().rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
}

TEST(TestServices, S3StoreStartsAndStops) {
  std::string endpoint;
  {
    S3rver s3;
    endpoint = s3.endpoint();
    auto r = run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 10 " + endpoint + "/");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out, "000");
  }
  auto r = run_command("curl -s -o /dev/null -w '%{http_code}' --max-time 5 " + endpoint + "/");
  EXPECT_EQ(r.out, "000");
}

}  // namespace
}  // namespace zorva::test
