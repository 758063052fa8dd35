// The route table and the router's own answers, in process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <openssl/sha.h>

#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/server/geo.hpp>
#include <zorva/server/server_identity.hpp>
#include <zorva/test/support.hpp>

namespace zorva::server {
namespace {

namespace asio = boost::asio;

// Runs one request to its end on a private io_context. The coroutine refers to r and req by
// reference, which holds because run() returns before they go away; get() rethrows whatever the
// handler threw.
Response call(const Router& r, Request req) {
  asio::io_context ctx;
  auto f = asio::co_spawn(ctx, [&]() -> asio::awaitable<Response> { co_return co_await r.handle(req); },
                          asio::use_future);
  ctx.run();
  return f.get();
}

// Splits the target at the first '?': "/tag/check?tag=a&tag=b" gives the path "/tag/check" and the
// query "tag=a&tag=b". Nothing is percent-decoded here, so the router sees "%FF" or "%00" as sent.
Request req(std::string method, std::string target, std::string body = {},
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.body = std::move(body);
  for (auto& [k, v] : headers) r.headers.add(k, v);
  return r;
}

// The tests of this suite share one router, built once and handed out as const. The 503 answers
// they expect depend on a hub without auth, so the variable is cleared before the build in case
// the environment sets it.
class RouterTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::unsetenv("ZORVA_REQUIRE_AUTH");
    built_ = new BuiltRouter(build_router(ServerConfig{}));
  }
  static const Router& router() { return *built_->router; }
  static BuiltRouter* built_;
};
BuiltRouter* RouterTable::built_ = nullptr;

// Both totals are exact, so a change to the route table has to be matched here.
TEST_F(RouterTable, HoldsEveryPathOnce) {
  EXPECT_EQ(router().path_count(), 80u);
  EXPECT_EQ(router().registration_count(), 98u);
  Router r;
  r.route("/a", "GET", {}, nullptr);
  // The same path and method twice is a programming error and throws, as does a path without its
  // leading slash. The null handlers do no harm because nothing is dispatched.
  EXPECT_THROW(r.route("/a", "GET", {}, nullptr), std::logic_error);
  EXPECT_THROW(r.route("a", "GET", {}, nullptr), std::logic_error);
}

TEST_F(RouterTable, MethodNotAllowedCarriesAllowList) {
  struct Case {
    const char* method;
    const char* path;
    const char* allow;
  };
  // The allow text is compared as a whole, so the order of the methods and the missing spaces
  // matter. OPTIONS gets no automatic answer: it is refused like the others.
  const Case cases[] = {
      {"POST", "/admin/healthz", "GET,HEAD"},
      {"CONNECT", "/ws", "GET,HEAD"},
      {"OPTIONS", "/tag/offers", "POST,GET,HEAD"},
      {"DELETE", "/tag/messages", "POST,GET,HEAD"},
      {"PATCH", "/admin/version-policy", "GET,HEAD,PUT,DELETE"},
      {"POST", "/admin/history", "GET,HEAD,DELETE"},
      {"DELETE", "/tag/contacts/request", "POST"},
      {"POST", "/storage/file", "PUT,GET,HEAD,DELETE"},
      {"GET", "/storage/p/tok/file", "PUT,POST"},
      {"PATCH", "/storage/send", "POST,GET,HEAD"},
      {"DELETE", "/storage/portals/packages", "GET,HEAD"},
      {"GET", "/storage/share/tok", "DELETE,PATCH"},
      {"DELETE", "/storage/p/tok/upload/status", "GET,HEAD,POST"},
      {"GET", "/storage/p/tok/upload/part", "PUT,POST"},
      {"POST", "/storage/branding", "GET,HEAD,PUT"},
      {"POST", "/storage/branding/logo", "GET,HEAD,PUT,DELETE"},
      {"PUT", "/storage/portals", "GET,HEAD,POST"},
      {"GET", "/storage/portals/tok", "PATCH,DELETE"},
      {"POST", "/storage/share/tok", "DELETE,PATCH"},
  };
  for (const auto& c : cases) {
    Response r = call(router(), req(c.method, c.path));
    EXPECT_EQ(r.status, 405) << c.method << " " << c.path;
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_TRUE(r.find_header("allow")) << c.path;
    EXPECT_EQ(*r.find_header("allow"), c.allow) << c.method << " " << c.path;
    EXPECT_TRUE(r.body.empty());
  }
}

TEST_F(RouterTable, UnknownPathsAndParameters) {
  // Matching is exact: a trailing slash, other letter case or an empty last parameter finds no
  // route, and a 404 carries no allow header.
  for (const char* p : {"/tag/me/", "/", "/nope", "/TAG/me", "/tag/resolve/"}) {
    Response r = call(router(), req("GET", p));
    EXPECT_EQ(r.status, 404) << p;
    EXPECT_TRUE(r.body.empty());
    EXPECT_FALSE(r.find_header("allow"));
  }
  // The route matches, but the parameter decodes to a byte that is not UTF-8, hence 400 and not
  // 404.
  Response bad = call(router(), req("GET", "/tag/resolve/%FF"));
  EXPECT_EQ(bad.status, 400);
  // DELETE of another tag reaches the handler (here: sign-in is not required).
  Response other = call(router(), req("DELETE", "/tag/contacts/alice"));
  // DELETE on "/tag/contacts/request" is a 405 in the table above, so the literal path wins over
  // the parameter that "alice" fills here.
  EXPECT_EQ(other.status, 503);
  EXPECT_EQ(other.body, R"x({"error":"zorvatag requires the hub to run with auth (ZORVA_REQUIRE_AUTH)"})x");
}

TEST_F(RouterTable, RequestPartsAreReadBeforeTheHandler) {
  const std::vector<std::pair<std::string, std::string>> json = {{"content-type", "application/json"}};
  // A null body means that the text is not compared. Status 0 marks the rows that may be refused
  // in several ways. The body pointers are borrowed, so a string such as deep must stay unchanged
  // until the loop is done.
  struct Case {
    Request r;
    int status;
    const char* body;
  };
  std::vector<Case> cases;
  cases.push_back({req("POST", "/tag/claim", "{}"), 415,
                   "Expected request with `Content-Type: application/json`"});
  cases.push_back({req("POST", "/storage/mkdir", "{}", {{"content-type", "text/plain"}}), 415, nullptr});
  // The input ends after its single character, which is the column reported.
  cases.push_back({req("POST", "/tag/claim", "{", json), 400,
                   "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"});
  // Nesting stops the reader at its depth limit, however long the body: the
  // position shows that the rest was never looked at.
  const std::string deep = "Failed to parse the request body as JSON: recursion limit exceeded at line 1 column 129";
  cases.push_back({req("POST", "/tag/claim", std::string(200, '[') + std::string(200, ']'), json), 400, deep.c_str()});
  // (Large bodies on a public route: no sign-in check comes first.)
  cases.push_back({req("POST", "/storage/p/tok/package", std::string(kBodyLimit, '['), json), 400, deep.c_str()});
  // The second brace stands where a key must begin, so this body fails at column 2 and never
  // nests.
  cases.push_back({req("POST", "/storage/p/tok/package", std::string(kBodyLimit, '{'), json), 400,
                   "Failed to parse the request body as JSON: key must be a string at line 1 column 2"});
  // A large body goes to the route's sign-in check before it is parsed: a
  // caller who may not send it learns that without the parse.
  cases.push_back({req("POST", "/tag/claim", "{\"tag\":\"" + std::string(kBodyLimit - 16, 'a') + "\"}", json), 503,
                   R"x({"error":"zorvatag requires the hub to run with auth (ZORVA_REQUIRE_AUTH)"})x"});
  // Bodies of more values than their route takes are refused unparsed,
  // small ones (the route's bound) and large ones (after the check).
  std::string many = "[";
  // A thousand objects here and one more before the closing bracket make 1001, just past the
  // bound.
  for (int i = 0; i < 1000; ++i) many += "{},";
  many += "{}]";
  cases.push_back({req("POST", "/tag/claim", many, json), 400,
                   "Failed to parse the request body as JSON: more than 1000 values"});
  // A member the route does not know, with a few values inside, stays within the bound and is no
  // reason for a 400 or 422.
  cases.push_back({req("POST", "/storage/mkdir", R"({"path":"a","x":[1,2,3]})", json), 503, nullptr});
  std::string braces = "[";
  while (braces.size() + 6 < kBodyLimit) braces += "{},";
  // The loop stops once fewer than seven bytes are left, so with these last three the body ends
  // one to three bytes below kBodyLimit. It is thus refused for its content and not with 413.
  braces += "{}]";
  // The status is left open because the routes differ in what they check first.
  for (const char* path : {"/tag/claim", "/admin/forget", "/storage/send", "/storage/dl-ticket", "/storage/portals",
                           "/storage/p/tok/package"})
    cases.push_back({req("POST", path, braces, json), 0, nullptr});
  // Well-formed JSON of the wrong type or shape is a 422; text that is not JSON is a 400. Both
  // come before the 503 that a valid small claim would get.
  cases.push_back({req("POST", "/tag/claim", R"({"tag":5})", json), 422, nullptr});
  cases.push_back({req("POST", "/tag/claim", "[1]", json), 422, nullptr});
  // One byte over the limit. Blanks alone are not JSON either, so the 413 shows that the length is
  // judged before the parse.
  cases.push_back({req("POST", "/tag/claim", std::string(kBodyLimit + 1, ' '), json), 413,
                   "Failed to buffer the request body: length limit exceeded"});
  // This route takes its body as plain text and asks for no content type, yet the same limit
  // holds.
  cases.push_back({req("PUT", "/admin/version-policy", std::string(kBodyLimit + 1, ' ')), 413,
                   "Failed to buffer the request body: length limit exceeded"});
  // No text the server keeps or looks up holds a NUL character or bad UTF-8:
  // the request is refused before any handler (and any database) sees it.
  cases.push_back({req("POST", "/tag/messages", R"({"to":"bob","body":"a\u0000b"})", json), 400,
                   "Failed to parse the request body as JSON: NUL character (\\u0000) in a string"});
  // The check reaches strings nested in arrays and objects.
  cases.push_back({req("POST", "/tag/offers", R"({"to":"bob","files":[{"n":"x\u0000","s":1}]})", json), 400,
                   "Failed to parse the request body as JSON: NUL character (\\u0000) in a string"});
  // Member names are checked like values, even those the route does not know.
  cases.push_back({req("POST", "/admin/forget", R"({"user_sub":"ann","a\u0000":1})", json), 400,
                   "Failed to parse the request body as JSON: NUL character (\\u0000) in a string"});
  // An escaped backslash before "u0000" is no NUL.
  cases.push_back({req("POST", "/tag/messages", R"({"to":"bob","body":"a\\u0000b"})", json), 503, nullptr});
  // The parameter is decoded before the check, so "%00" counts as a NUL character.
  cases.push_back({req("POST", "/tag/offers/ab%00cd/decline"), 400,
                   "Invalid URL: path parameter `id` holds a NUL character"});
  cases.push_back({req("POST", "/tag/messages/%00/delete"), 400,
                   "Invalid URL: path parameter `id` holds a NUL character"});
  cases.push_back({req("GET", "/admin/history?user=%00"), 400,
                   "Failed to deserialize query string: NUL character in a text field"});
  cases.push_back({req("GET", "/admin/history?country=%FF"), 400,
                   "Failed to deserialize query string: invalid UTF-8 in a text field"});
  cases.push_back({req("GET", "/tag/messages?peer=a%00"), 400,
                   "Failed to deserialize query string: NUL character in a text field"});
  cases.push_back({req("GET", "/tag/check"), 400, "Failed to deserialize query string: missing field `tag`"});
  // A repeated field is refused rather than letting the first or last value win, while the unknown
  // field in the next row is ignored.
  cases.push_back({req("GET", "/tag/check?tag=a&tag=b"), 400,
                   "Failed to deserialize query string: duplicate field `tag`"});
  cases.push_back({req("GET", "/tag/check?tag=a&other=1"), 503, nullptr});
  cases.push_back({req("PUT", "/admin/version-policy", "\xFF{}"), 400, "request body is not valid UTF-8"});
  cases.push_back({req("PUT", "/storage/upload/part?id=1&n=x"), 400,
                   "Failed to deserialize query string: invalid digit found in string"});
  // This route reads no body, so neither the text nor the missing content type matters.
  cases.push_back({req("POST", "/tag/offers/7/decline", "anything"), 503, nullptr});
  // The body is optional here: without a content type it is ignored and the handler answers, but a
  // content type other than JSON, as in the next row, is a 415.
  cases.push_back({req("POST", "/storage/send/1/complete", "bytes"), 503,
                   R"({"error":"cloud storage is not configured on this server"})"});
  cases.push_back({req("POST", "/storage/send/1/complete", "{}", {{"content-type", "text/plain"}}), 415, nullptr});
  cases.push_back({req("GET", "/storage/s/tok"), 503, R"({"error":"cloud storage is not configured on this server"})"});
  cases.push_back({req("GET", "/storage/speedtest/ping"), 200, R"({"ok":true})"});
  cases.push_back({req("GET", "/admin/healthz"), 200, "ok"});
  cases.push_back({req("GET", "/geo?ip=192.0.2.1"), 503,
                   R"x({"error":"cloud storage requires the hub to run with auth (ZORVA_REQUIRE_AUTH)"})x"});
  cases.push_back({req("GET", "/ws"), 400, "Connection header did not include 'upgrade'"});
  for (auto& c : cases) {
    // Copied first, because the request is moved into the call below.
    std::string label = c.r.method + " " + c.r.path;
    const bool many_braces = c.status == 0;
    Response r = call(router(), std::move(c.r));
    if (many_braces) {
      // The worst body found (2 MiB of about 700,000 "{}"): refused before
      // any tree is built, by the sign-in check or the value bound.
      EXPECT_TRUE(r.status == 400 || r.status == 401 || r.status == 403 || r.status == 503)
          << label << ": " << r.status << " " << r.body;
      // Only the start of the text is compared, since the bound that follows it depends on the
      // route.
      if (r.status == 400) EXPECT_EQ(r.body.rfind("Failed to parse the request body as JSON: more than ", 0), 0u) << label;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << label << ": " << r.body;
    if (c.body) EXPECT_EQ(r.body, c.body) << label;
  }
  // The loop compares status and body only, so the header needs a call of its own.
  Response ping = call(router(), req("GET", "/storage/speedtest/ping"));
  ASSERT_TRUE(ping.find_header("cache-control"));
  EXPECT_EQ(*ping.find_header("cache-control"), "no-store");
}

TEST(QueryValues, ATextWithNulLeavesItsCharactersToTheHandler) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the full length; as plain C strings "a\0b" would shrink to "a" and "\0" to
  // nothing. An empty refusal means the value is accepted. TextWithNul lifts only the ban on NUL:
  // bad UTF-8 is refused for both kinds.
  const struct {
    std::string_view value;
    QueryKind kind;
    std::optional<std::string_view> refusal;
  } rows[] = {
      {"a\0b"sv, QueryKind::Text, "NUL character in a text field"},
      {"a\0b"sv, QueryKind::TextWithNul, std::nullopt},
      {"\0"sv, QueryKind::TextWithNul, std::nullopt},
      {"plain"sv, QueryKind::TextWithNul, std::nullopt},
      {"\xff"sv, QueryKind::TextWithNul, "invalid UTF-8 in a text field"},
      {"\xff"sv, QueryKind::Text, "invalid UTF-8 in a text field"},
  };
  for (const auto& r : rows) EXPECT_EQ(query_value_refusal(r.value, r.kind), r.refusal) << static_cast<int>(r.kind);
}

TEST(ServerIdentity, FingerprintIsTheDigestOfTheDer) {
  auto a = make_server_identity();
  ASSERT_TRUE(a) << a.error().text;
  auto b = make_server_identity();
  ASSERT_TRUE(b);
  // Each call makes a new identity, so two fingerprints must differ. SHA-256 gives 32 bytes,
  // written as 64 hex digits.
  EXPECT_NE(a->fingerprint, b->fingerprint);
  ASSERT_EQ(a->fingerprint.size(), 64u);

  test::TempDir dir;
  test::write_file(dir / "cert.der", a->certificate_der);
  test::write_file(dir / "key.der", a->private_key_der);
  // The openssl command line tool serves as an independent judge, so it must be installed where
  // the tests run.
  auto fp = test::run_command("openssl x509 -inform DER -in " + (dir / "cert.der").string() +
                              " -noout -fingerprint -sha256");
  ASSERT_EQ(fp.status, 0);
  std::string hex;
  // Takes what follows the '=' and keeps only the hex digits in lower case, so "AB:0C" becomes
  // "ab0c", the form the server publishes.
  for (char c : fp.out.substr(fp.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  EXPECT_EQ(hex, a->fingerprint);

  auto text = test::run_command("openssl x509 -inform DER -in " + (dir / "cert.der").string() + " -noout -text");
  ASSERT_EQ(text.status, 0);
  // These are matched against the tool's printed layout, spaces included.
  for (const char* want : {"Subject: CN = zorva-cloud", "Issuer: CN = zorva-cloud", "DNS:zorva-cloud",
                           "CA:FALSE", "Not Before: Jan  1 00:00:00 1975 GMT",
                           "Not After : Jan  1 00:00:00 4096 GMT", "ecdsa-with-SHA256", "prime256v1"})
    EXPECT_NE(text.out.find(want), std::string::npos) << want << "\n" << text.out;
  auto key = test::run_command("openssl pkey -inform DER -in " + (dir / "key.der").string() +
                               " -noout -text 2>&1");
  EXPECT_EQ(key.status, 0) << key.out;
  // The key belongs to the certificate.
  auto k1 = test::run_command("openssl pkey -inform DER -in " + (dir / "key.der").string() + " -pubout");
  auto k2 = test::run_command("openssl x509 -inform DER -in " + (dir / "cert.der").string() + " -noout -pubkey");
  EXPECT_EQ(k1.out, k2.out);
}

}  // namespace
}  // namespace zorva::server

namespace zorva::server {
namespace {

TEST(SpeedtestListener, HandshakeShowsThePublishedCertificate) {
  // Declared first and so destroyed last: the listener runs on this executor while the test thread
  // is blocked in the openssl commands.
  rt::Runtime rt(2);
  ::setenv("ZORVA_SPEEDTEST_TCP_ADDR", "  127.0.0.1:0 ", 1);
  ::setenv("ZORVA_SPEEDTEST_TCP_PUBLIC", "   ", 1);
  RouterHooks hooks;
  hooks.executor = rt.executor();
  // The build reads both variables, so they are set just before and removed right after, keeping
  // them from other tests in this process. The blanks around the address are trimmed, and a public
  // address of blanks only counts as unset.
  auto built = build_router(ServerConfig{}, hooks);
  ::unsetenv("ZORVA_SPEEDTEST_TCP_ADDR");
  ::unsetenv("ZORVA_SPEEDTEST_TCP_PUBLIC");
  EXPECT_FALSE(built.state->quic_info.get());
  auto info = built.state->speedtest_tcp_info.get();
  ASSERT_TRUE(info);
  ASSERT_EQ(info->cert_sha256.size(), 64u);
  // A search at position 0 only is a prefix test. With the next line it shows that the port
  // actually bound is published, not the 0 that was asked for.
  EXPECT_EQ(info->addr.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(info->addr, "127.0.0.1:0");

  test::TempDir dir;
  // The echo ends the client's input so that it quits after the handshake, and timeout caps a
  // hang. The transcript holds the certificate for the second command, whose exit status is the
  // one checked below.
  auto hs = test::run_command("echo | timeout 10 openssl s_client -connect " + info->addr +
                              " -alpn zorva-st/1 -servername anything 2>/dev/null > " + (dir / "hs.txt").string() +
                              "; openssl x509 -in " + (dir / "hs.txt").string() + " -noout -fingerprint -sha256");
  ASSERT_EQ(hs.status, 0) << hs.out;
  std::string hex;
  for (char c : hs.out.substr(hs.out.find('=') + 1))
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += static_cast<char>(std::tolower(c));
  EXPECT_EQ(hex, info->cert_sha256);
  std::string transcript = test::read_file(dir / "hs.txt");
  EXPECT_NE(transcript.find("ALPN protocol: zorva-st/1"), std::string::npos) << transcript;
  // A client offering another protocol is refused.
  auto other = test::run_command("echo | timeout 10 openssl s_client -connect " + info->addr +
                                 " -alpn h2 2>&1");
  // The handshake may fail in any way, as long as h2 is not agreed on.
  EXPECT_EQ(other.out.find("ALPN protocol: h2"), std::string::npos);
}

}  // namespace
}  // namespace zorva::server
