// The settings, the readers of the provider's replies with their exact
// texts, the form encoding and PKCE.
#include <zorva/auth/oidc.hpp>
#include <zorva/auth/pkce.hpp>
#include <zorva/core/base64.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/net_failure.hpp>

#include <gtest/gtest.h>

#include <set>

namespace zorva::auth {
namespace {

using core::ErrorCode;

// A request that got no reply, as the HTTP client fails it.
Result<core::HttpResponse> no_reply(std::string text, core::NetFailure kind = core::NetFailure::None) {
  // The kind travels in the error code and the text stays as given. With the default, None, the
  // tables below expect the class Unknown.
  return fail(std::move(text), core::net_failure_code(kind));
}

core::HttpResponse reply(long status, std::string body) {
  core::HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// An issuer that is unset, empty, blank or not valid UTF-8 is refused with one and the same text.
// A client id that is unset or blank falls back to "zorva-native" instead.
TEST(SignInSettings, IssuerRequiredClientDefaulted) {
  const std::string no_issuer =
      "sign-in is not configured: set ZORVA_OIDC_ISSUER to the issuer URL of your identity provider";
  struct Case {
    const char* issuer;
    const char* client;
    const char* want_issuer;  // nullptr: refused
    // Blankness is judged on the trimmed text, but the value itself is kept whole: "  " gives the
    // default, while " cli " keeps its spaces.
    const char* want_client;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr},
      {"", "x", nullptr, nullptr},
      {" \t\n", "x", nullptr, nullptr},
      {"\xff\xfe", "x", nullptr, nullptr},
      {"https://id.example/realms/zorva", nullptr, "https://id.example/realms/zorva", "zorva-native"},
      {"https://id.example///", "  ", "https://id.example", "zorva-native"},
      // Used untrimmed: the "/" before the space stays.
      {"https://id.example/ ", " cli ", "https://id.example/ ", " cli "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.issuer ? c.issuer : "(unset)");
    auto s = sign_in_settings_from(c.issuer, c.client);
    // A refused row ends here, because there are no settings to compare.
    if (!c.want_issuer) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text, no_issuer);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text;
    EXPECT_EQ(s->issuer, c.want_issuer);
    EXPECT_EQ(s->client_id, c.want_client);
  }
}

// Each failure's class is given where it is made, from the kind of its
// network failure or the status of the reply, never from the address asked
// (an issuer path that reads "quic" or "timeout") or the reply's words.
TEST(ProviderReplies, DiscoveryTexts) {
  // The path holds words that sound like network failures, so a class guessed from the error text,
  // which quotes this address, would make the 404 row fail.
  const std::string url = "http://id.test/realms/relay-timeout-quic/.well-known/openid-configuration";
  // Space around the object and the unknown member "issuer" are accepted, and a null device
  // endpoint counts as absent.
  auto ok = read_discovery_reply(
      url, reply(200, R"( {"issuer":"x","token_endpoint":"T","authorization_endpoint":"A","device_authorization_endpoint":null} )"));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->authorization_endpoint, "A");
  EXPECT_EQ(ok->token_endpoint, "T");
  EXPECT_EQ(ok->device_authorization_endpoint, std::nullopt);
  // Calls the parser directly, without a status, to show that a device endpoint is kept when the
  // provider names one.
  EXPECT_EQ(parse_discovery(R"({"token_endpoint":"T","authorization_endpoint":"A","device_authorization_endpoint":"D"})")
                ->device_authorization_endpoint,
            "D");

  struct Case {
    // Holding a Result lets one table cover both requests that got no reply and replies with any
    // status or body.
    Result<core::HttpResponse> reply;
    // Transport and status failures quote the address, parse failures do not. In the null row,
    // column 51 is the last letter of "null": a required endpoint may not be null, unlike the
    // optional device endpoint.
    std::string error;
    // A failure to connect maps to ConnectionLost and status 504 to Timeout. The 404, the 599 and
    // every parse error in the table stay Unknown.
    ErrorCode kind;
  } cases[] = {
      {no_reply("http request: Failed to connect to id.test port 80", core::NetFailure::CannotConnect),
       "OIDC discovery (" + url + "): http request: Failed to connect to id.test port 80", ErrorCode::ConnectionLost},
      {no_reply("http request: URL using bad/illegal format or missing URL"),
       "OIDC discovery (" + url + "): http request: URL using bad/illegal format or missing URL", ErrorCode::Unknown},
      {reply(404, "{}"), "OIDC discovery (" + url + "): HTTP 404 Not Found", ErrorCode::Unknown},
      {reply(599, ""), "OIDC discovery (" + url + "): HTTP 599 <unknown status code>", ErrorCode::Unknown},
      {reply(504, ""), "OIDC discovery (" + url + "): HTTP 504 Gateway Timeout", ErrorCode::Timeout},
      {reply(200, R"({"authorization_endpoint":"A"})"),
       "OIDC discovery parse: missing field `token_endpoint` at line 1 column 30", ErrorCode::Unknown},
      {reply(200, R"({"authorization_endpoint":"A","token_endpoint":null})"),
       "OIDC discovery parse: invalid type: null, expected a string at line 1 column 51", ErrorCode::Unknown},
      {reply(200, R"(["A","T"])"), "OIDC discovery parse: invalid type: sequence, expected struct Discovery at line 1 column 0",
       ErrorCode::Unknown},
      {reply(200, "<html>"), "OIDC discovery parse: expected value at line 1 column 1", ErrorCode::Unknown},
  };
  for (const auto& c : cases) {
    auto r = read_discovery_reply(url, c.reply);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text, c.error);
    EXPECT_EQ(core::kind_of_code(r.error().code), c.kind) << c.error;
  }
}

TEST(ProviderReplies, TokenEndpointTexts) {
  // A null expires_in means no known lifetime, and members the reader does not use, such as
  // token_type and scope, do no harm.
  auto t = read_token_reply(reply(200, R"({"access_token":"a","expires_in":null,"token_type":"Bearer","scope":""})"));
  ASSERT_TRUE(t) << t.error().text;
  EXPECT_EQ(t->access_token, "a");
  EXPECT_EQ(t->expires_in, std::nullopt);
  EXPECT_EQ(t->refresh_token, std::nullopt);
  // Any caller must tell an empty refresh token from a missing one: "" is kept as a value, while
  // the reply above gives nullopt. Status 201 is read as success just like 200.
  t = read_token_reply(reply(201, R"({"access_token":"a","id_token":"i","refresh_token":"","expires_in":300})"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->id_token, "i");
  EXPECT_EQ(t->refresh_token, "");
  EXPECT_EQ(t->expires_in, 300u);

  struct Case {
    Result<core::HttpResponse> reply;
    // If the body names an OAuth error, that comes first and the status follows in parentheses; an
    // empty description is left out with its colon. Without an "error" member the status stands
    // alone, even when a description is present. Under a success status the text begins with
    // "token parse" instead. For the repeated access_token, column 34 is the end of the second
    // key, so the duplicate is refused before its value is read.
    const char* error;
    // The status decides: 401 is AuthRequired, 429 RateLimited and 502 ConnectionLost, while 400
    // stays Unknown whatever its body says. Without a reply, the network failure's kind decides,
    // so NoReply gives Timeout.
    ErrorCode kind;
  } cases[] = {
      {no_reply("http request: Operation timed out after 30000 milliseconds", core::NetFailure::NoReply),
       "token endpoint: http request: Operation timed out after 30000 milliseconds", ErrorCode::Timeout},
      {reply(400, R"({"error":"invalid_grant","error_description":"grant request is invalid"})"),
       "token endpoint: invalid_grant: grant request is invalid (HTTP 400 Bad Request)", ErrorCode::Unknown},
      // The provider's words are never read for the class.
      {reply(400, R"({"error":"invalid_grant","error_description":"quic timeout, connection lost"})"),
       "token endpoint: invalid_grant: quic timeout, connection lost (HTTP 400 Bad Request)", ErrorCode::Unknown},
      {reply(400, R"({"error":"invalid_grant","error_description":""})"),
       "token endpoint: invalid_grant (HTTP 400 Bad Request)", ErrorCode::Unknown},
      {reply(401, R"({"error_description":"no code"})"), "token endpoint: HTTP 401 Unauthorized",
       ErrorCode::AuthRequired},
      {reply(429, ""), "token endpoint: HTTP 429 Too Many Requests", ErrorCode::RateLimited},
      // "Try again later".
      {reply(502, "<html><body>Bad Gateway</body></html>"), "token endpoint: HTTP 502 Bad Gateway",
       ErrorCode::ConnectionLost},
      {reply(200, R"({"access_token":"a","expires_in":300.0})"),
       "token parse: invalid type: floating point `300.0`, expected u64 at line 1 column 38", ErrorCode::Unknown},
      {reply(200, R"({"access_token":"a","expires_in":-1})"),
       "token parse: invalid value: integer `-1`, expected u64 at line 1 column 35", ErrorCode::Unknown},
      {reply(200, R"({"access_token":"a","expires_in":"300"})"),
       "token parse: invalid type: string \"300\", expected u64 at line 1 column 38", ErrorCode::Unknown},
      // An OAuth error under a success status lacks the token.
      {reply(200, R"({"error":"invalid_request"})"), "token parse: missing field `access_token` at line 1 column 27",
       ErrorCode::Unknown},
      {reply(200, R"({"access_token":"a","access_token":"b"})"),
       "token parse: duplicate field `access_token` at line 1 column 34", ErrorCode::Unknown},
      {reply(200, R"({"access_token":"a"} {})"), "token parse: trailing characters at line 1 column 22",
       ErrorCode::Unknown},
  };
  for (const auto& c : cases) {
    auto r = read_token_reply(c.reply);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text, c.error);
    // Text and class are checked apart, since either could change without the other.
    EXPECT_EQ(core::kind_of_code(r.error().code), c.kind) << c.error;
  }
}

// nullopt means the body is not a usable OAuth error, and callers then fall back on something
// else: the token reader on the status, the device poller on the raw body.
TEST(ProviderReplies, OAuthErrorMessages) {
  struct Case {
    const char* body;
    // The "error" member must be a string and appear once; a number, a duplicate or a description
    // alone gives nullopt. The order of members is free, extra ones are ignored, and a null
    // description is treated as none.
    std::optional<std::string> message;
  } cases[] = {
      {R"({"error":"access_denied"})", "access_denied"},
      {R"({"error":"access_denied","error_description":null})", "access_denied"},
      {R"( {"error_description":"why","error":"slow_down","interval":10} )", "slow_down: why"},
      {R"({"error":"a","error":"b"})", std::nullopt},
      {R"({"error":5})", std::nullopt},
      {R"({"error_description":"only"})", std::nullopt},
      {"", std::nullopt},
      {"<html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(oauth_error_message(c.body), c.message) << c.body;
}

TEST(FormEncoding, WhatwgRulesBothWays) {
  // Letters, digits and "*-._" stay as they are, a space becomes "+", and the rest is escaped byte
  // by byte. So "~" turns into %7E, unlike in plain URL encoding, and "ä" into its two UTF-8
  // bytes, %C3%A4.
  EXPECT_EQ(form_encode({{"scope", "openid profile"}, {"redirect_uri", "http://127.0.0.1:5/cb?x=1&y"}, {"k*-._~", "ä"}}),
            "scope=openid+profile&redirect_uri=http%3A%2F%2F127.0.0.1%3A5%2Fcb%3Fx%3D1%26y&k*-._%7E=%C3%A4");
  // Decoding does not fail on bad input. Empty segments are skipped, "c" gets an empty value and
  // "=v" an empty name. The broken escapes %zz and %4 stay literal, and the lone byte FF becomes
  // U+FFFD, the bytes EF BF BD. Both "a" pairs survive in their order, so a reader must choose
  // between first and last.
  const FormPairs decoded = form_decode("a=1&&b=x+y%2Bz&c&d=%zz%4&e=%C3%A4%FF&a=2&=v");
  const FormPairs want = {{"a", "1"},      {"b", "x y+z"}, {"c", ""}, {"d", "%zz%4"},
                          {"e", "ä\xef\xbf\xbd"}, {"a", "2"},     {"", "v"}};
  EXPECT_EQ(decoded, want);
  EXPECT_TRUE(form_decode("").empty());
}

TEST(Pkce, Rfc7636AppendixBAndFreshValues) {
  // RFC 7636, Appendix B: the 32 octets, their verifier and its S256 challenge.
  const unsigned char octets[] = {116, 24,  223, 180, 151, 153, 224, 37, 79, 250, 96,  125, 216, 173, 187, 186,
                                  22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,   88,  83,  132, 141, 121};
  // The length is given because the array has no terminating zero for string_view to find.
  const std::string verifier = core::base64url_encode(std::string_view(reinterpret_cast<const char*>(octets), 32));
  EXPECT_EQ(verifier, "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
  // The challenge hashes the ASCII characters of the verifier, not the 32 octets behind it.
  EXPECT_EQ(pkce_challenge(verifier), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

  // Verifiers and states share one set, so a value repeated within a kind or across the two is
  // caught.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto v = pkce_verifier();
    auto s = oauth_state();
    // Both results must hold a value before they are dereferenced below.
    ASSERT_TRUE(v && s);
    // 43 characters are 32 octets in base64url without padding, and also the shortest verifier
    // that RFC 7636 allows.
    EXPECT_EQ(v->size(), 43u);
    // 22 characters correspond to 16 octets, again without padding.
    EXPECT_EQ(s->size(), 22u);
    // A SHA-256 digest has 32 octets, so the challenge is 43 characters long as well.
    EXPECT_EQ(pkce_challenge(*v).size(), 43u);
    // npos means no character falls outside the base64url alphabet, so there is no "+", "/" or "="
    // that would need escaping in a URL.
    EXPECT_EQ(v->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // insert reports false in second when the value is already in the set.
    EXPECT_TRUE(seen.insert(*v).second);
    EXPECT_TRUE(seen.insert(*s).second);
  }
}

}  // namespace
}  // namespace zorva::auth
