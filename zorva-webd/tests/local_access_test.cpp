/*
 * Table-driven and direct checks of how the daemon admits a browser or script. A request is judged
 * by its Host and Origin, then by an access token taken from a header, a cookie or the entry
 * page's query, with a separate CSRF header check. The remaining tests cover the answers sent
 * back, the security headers added to a response, and how the token is chosen and stored. Request
 * tests build a HeaderMap by hand and need no running server; the storage test works in a
 * temporary config folder.
 */
#include "main/local_access.hpp"

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

namespace zorva::webd {
namespace {

namespace fs = std::filesystem;
using server::HeaderMap;
using server::IpAddr;

// Serves one-off calls with a braced list. The table loops fill their maps themselves, since a
// vector cannot be passed as an initializer_list.
HeaderMap headers(std::initializer_list<std::pair<std::string, std::string>> fields) {
  HeaderMap h;
  for (const auto& [n, v] : fields) h.add(n, v);
  return h;
}

// 64 lowercase hex digits, the shape random_hex_token must produce. Some rows rely on the last
// digit being f: replacing it with 0 gives a near miss of equal length, and %66 is its
// percent-encoded form.
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Host must be present and acceptable, and a readable Origin must pass as well. Loopback names
// count only for a local or absent peer; a remote peer has to use a listed name, in Origin too.
// Ports are ignored and case is folded, so Zorva-PC.lan:7777 matches the listed zorva-pc.lan.
TEST(OriginGuard, HostAndOriginMustNameTheDaemon) {
  const auto local = IpAddr::parse("127.0.0.1");
  const auto remote = IpAddr::parse("192.168.1.9");
  const auto mapped = IpAddr::parse("::ffff:127.0.0.1");
  const std::vector<std::string> none, listed{"zorva-pc.lan", "with-port:7777"};
  struct Case {
    // A vector keeps the order of the fields and permits repeated names, which a map would lose.
    std::vector<std::pair<std::string, std::string>> h;
    std::optional<IpAddr> peer;
    const std::vector<std::string>* allowed;
    bool ok;
  } cases[] = {
      {{{"Host", "127.0.0.1:7777"}}, local, &none, true},
      {{{"Host", "LOCALHOST:7777"}}, local, &none, true},
      {{{"Host", "[::1]:7777"}, {"Origin", "http://[::1]:7777"}}, local, &none, true},
      {{{"Host", "127.9.8.7:1234"}}, local, &none, true},
      {{{"Host", "127.0.0.1:7777"}, {"Origin", "http://localhost:7777"}}, local, &none, true},
      {{{"Host", "127.0.0.1"}}, std::nullopt, &none, true},  // no peer: judged as local
      {{}, local, &none, false},
      {{{"Host", ""}}, local, &none, false},
      {{{"Host", "rebound.example:7777"}}, local, &none, false},
      {{{"Host", "Zorva-PC.lan:7777"}}, local, &listed, true},
      {{{"Host", "127.0.0.1:7777"}, {"Origin", "null"}}, local, &none, false},
      {{{"Host", "127.0.0.1:7777"}, {"Origin", ""}}, local, &none, false},
      {{{"Host", "127.0.0.1:7777"}, {"Origin", "https://evil.example"}}, local, &none, false},
      {{{"Host", "127.0.0.1:7777"}, {"Origin", "http://evil.example/127.0.0.1"}}, local, &none, false},
      {{{"Host", "127.0.0.1:7777"}, {"Origin", "http://\xc3\xa9vil"}}, local, &none, true},  // unreadable: ignored
      {{{"Host", "localhost.:7777"}}, local, &none, false},
      {{{"Host", "localhost:7777"}}, remote, &none, false},
      {{{"Host", "localhost:7777"}}, mapped, &none, false},  // IPv4-mapped peers are remote
      {{{"Host", "zorva-pc.lan:7777"}, {"Origin", "http://zorva-pc.lan:7777"}}, remote, &listed, true},
      {{{"Host", "zorva-pc.lan:7777"}, {"Origin", "http://127.0.0.1:7777"}}, remote, &listed, false},
      {{{"Host", "with-port:7777"}}, remote, &listed, false},  // a listed entry with a port never matches
      {{{"Host", "127.0.0.1\x80"}}, local, &none, false},
      {{{"Host", "::ffff:127.0.0.1"}}, local, &none, false},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    // All rows fail at the same source line, so the message spells out the row's headers. The peer
    // is printed only when present, because dereferencing an empty optional is undefined.
    std::string label;
    for (const auto& [n, v] : c.h) {
      h.add(n, v);
      label += n + ": " + v + "; ";
    }
    EXPECT_EQ(is_allowed_host(h, *c.allowed, c.peer), c.ok) << label << (c.peer ? c.peer->to_string() : "");
  }
}

// The first readable source decides and later ones are not tried: a wrong or empty header beats a
// good cookie, while an unreadable header falls through to it. Likewise the first zorva_local
// cookie and the first token parameter count, even if a later one is right. The query works only
// for GET on / or /index.html and is compared undecoded, so a token ending in %66 fails.
TEST(TokenGate, HeaderThenCookieThenTheEntryQuery) {
  using K = GateDecision::Kind;
  struct Case {
    std::string method, path, query;
    std::vector<std::pair<std::string, std::string>> h;
    K kind;
    // Empty by default, so every row that is not a redirect also checks that no location is set.
    // Redirect rows expect the bare path: /index.html?a=1&token=... leads to /index.html, dropping
    // the token and a=1 alike.
    std::string location = {};
  } cases[] = {
      {"GET", "/api/settings", "", {{"x-zorva-token", kToken}}, K::Pass},
      {"POST", "/x", "", {{"x-zorva-token", kToken}, {"cookie", "zorva_local=bad"}}, K::Pass},
      {"GET", "/", "", {{"x-zorva-token", "wrong"}, {"cookie", "zorva_local=" + kToken}}, K::TokenPage},
      {"GET", "/", "", {{"x-zorva-token", "\xff"}, {"cookie", "zorva_local=" + kToken}}, K::Pass},
      {"GET", "/", "", {{"x-zorva-token", ""}, {"cookie", "zorva_local=" + kToken}}, K::TokenPage},
      {"GET", "/app.js", "", {{"cookie", "a=1;  zorva_local \t=  " + kToken + " ; b=2"}}, K::Pass},
      {"GET", "/", "", {{"cookie", "zorva_local=bad; zorva_local=" + kToken}}, K::TokenPage},
      {"GET", "/", "", {{"cookie", "Zorva_Local=" + kToken}}, K::TokenPage},
      {"GET", "/", "", {{"cookie", "zorva_local=\"" + kToken + "\""}}, K::TokenPage},
      {"GET", "/", "", {{"cookie", "novalue; zorva_local=" + kToken}}, K::Pass},
      {"GET", "/", "token=" + kToken, {}, K::Redirect, "/"},
      {"GET", "/index.html", "a=1&token=" + kToken, {}, K::Redirect, "/index.html"},
      {"GET", "/", "token=bad&token=" + kToken, {}, K::TokenPage},
      {"GET", "/", "token", {}, K::TokenPage},
      {"GET", "/", "", {}, K::TokenPage},
      {"GET", "/", "TOKEN=" + kToken, {}, K::TokenPage},
      {"GET", "/", "token=" + kToken.substr(0, 63) + "%66", {}, K::TokenPage},
      {"POST", "/", "token=" + kToken, {}, K::TokenPage},
      {"HEAD", "/", "token=" + kToken, {}, K::TokenPage},
      {"GET", "/app.js", "token=" + kToken, {}, K::TokenPage},
      {"GET", "/", "token=" + kToken, {{"cookie", "zorva_local=" + kToken}}, K::Pass},
      {"GET", "/nowhere", "", {}, K::TokenPage},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    for (const auto& [n, v] : c.h) h.add(n, v);
    auto d = gate_decision(c.method, c.path, c.query, h, kToken);
    EXPECT_EQ(d.kind, c.kind) << c.method << " " << c.path << "?" << c.query;
    EXPECT_EQ(d.location, c.location) << c.method << " " << c.path << "?" << c.query;
  }
  // A token that cannot travel in a header is never accepted.
  EXPECT_EQ(gate_decision("GET", "/", "", headers({{"x-zorva-token", "caf\xc3\xa9"}}), "caf\xc3\xa9").kind,
            K::TokenPage);
}

// The redirect moves the token from the query into a cookie, so the follow-up request passes by
// cookie.
TEST(TokenGate, AnswersCarryTheCookieOrThePage) {
  auto r = token_redirect("/index.html", kToken);
  EXPECT_EQ(r.status, 303);
  EXPECT_EQ(*r.find_header("location"), "/index.html");
  EXPECT_EQ(*r.find_header("set-cookie"), "zorva_local=" + kToken + "; Path=/; SameSite=Strict; HttpOnly");
  EXPECT_EQ(r.body, "");

  // The folder name holds markup characters to show the escaping: & becomes &amp; and < becomes
  // &lt;, while > stays as it is. The page names the token's file, not the token.
  auto page = token_page(Result<fs::path>(fs::path("/home/a&b<c>/.config/zorva")));
  EXPECT_EQ(page.status, 401);
  EXPECT_EQ(*page.find_header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(*page.find_header("cache-control"), "no-store");
  EXPECT_EQ(page.body,
            "<!doctype html><meta charset=\"utf-8\"><title>zorva</title><h1>zorva</h1><p>This page needs the local "
            "access token of the running daemon. Start zorva again — it opens an authorized page for you.</p><p>"
            "Scripted clients send the token from <code>/home/a&amp;b&lt;c>/.config/zorva/webd-token</code> in the "
            "<code>x-zorva-token</code> header.</p>");
  // With no config folder known, the page must still render, using a phrase in place of the path.
  auto fallback = token_page(Result<fs::path>(fail("cannot locate a config directory for this platform")));
  EXPECT_NE(fallback.body.find("<code>the zorva config folder</code>"), std::string::npos);
}

// Headers the handler set earlier must be replaced, not joined by a second copy, while unrelated
// ones such as content-type survive.
TEST(SecurityHeaders, ReplaceWhatAHandlerSet) {
  server::Response r = server::Response::text(200, "x");
  r.header("content-security-policy", "default-src *");
  r.header("x-frame-options", "ALLOW");
  r.header("x-frame-options", "SAMEORIGIN");
  add_security_headers(r);
  // Collecting the values per name exposes duplicates: a leftover ALLOW or SAMEORIGIN would make
  // the vector longer than one.
  std::map<std::string, std::vector<std::string>> seen;
  for (const auto& h : r.headers) seen[h.name].push_back(h.value);
  EXPECT_EQ(seen["x-frame-options"], std::vector<std::string>{"DENY"});
  EXPECT_EQ(seen["x-content-type-options"], std::vector<std::string>{"nosniff"});
  EXPECT_EQ(seen["referrer-policy"], std::vector<std::string>{"no-referrer"});
  // Must be an ASSERT, as the next check indexes element 0.
  ASSERT_EQ(seen["content-security-policy"].size(), 1u);
  EXPECT_EQ(seen["content-security-policy"][0],
            "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; object-src 'none'; script-src 'self' "
            "'unsafe-inline'; style-src 'self' 'unsafe-inline'; img-src 'self' data: https:; connect-src 'self' ws:");
  // Changing the policy text means updating this length along with the literal.
  EXPECT_EQ(seen["content-security-policy"][0].size(), 200u);
  EXPECT_EQ(seen["content-type"], std::vector<std::string>{"text/plain; charset=utf-8"});
}

// The header name ignores case but the value must match in full. The near misses are a changed
// last digit, one digit too many and one too few, so comparing only a prefix would be caught.
TEST(Csrf, TheHeaderMustEqualTheTokenExactly) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> h;
    bool ok;
  } cases[] = {
      {{{"x-zorva-csrf", kToken}}, true},
      {{{"X-Zorva-CSRF", kToken}}, true},
      {{}, false},
      {{{"x-zorva-csrf", kToken.substr(0, 63) + "0"}}, false},
      {{{"x-zorva-csrf", kToken + "0"}}, false},
      {{{"x-zorva-csrf", kToken.substr(0, 63)}}, false},
      {{{"x-zorva-csrf", ""}}, false},
      {{{"x-zorva-csrf", "bad"}, {"x-zorva-csrf", kToken}}, false},  // the first one counts
      {{{"x-zorva-csrf", kToken}, {"x-zorva-csrf", "bad"}}, true},
  };
  for (const auto& c : cases) {
    HeaderMap h;
    for (const auto& [n, v] : c.h) h.add(n, v);
    // The empty row has no first element to print, hence the guard.
    EXPECT_EQ(check_csrf(h, kToken), c.ok) << (c.h.empty() ? "(none)" : c.h[0].second);
  }
}

// A configured token is trimmed and need not be hex. When it is absent, blank or made of
// unreadable bytes, a random one is drawn instead.
TEST(AccessToken, ChosenFromTheEnvironmentOrDrawn) {
  const std::regex hex64("[0-9a-f]{64}");
  // 64 hex digits carry 256 bits, so two equal draws would point to a broken generator, not
  // chance.
  const auto a = random_hex_token(), b = random_hex_token();
  EXPECT_TRUE(std::regex_match(a, hex64)) << a;
  EXPECT_NE(a, b);
  EXPECT_EQ(choose_access_token(std::string("  fixed-token \t")), "fixed-token");
  for (const std::optional<std::string>& v : {std::optional<std::string>(), std::optional<std::string>(" \t "),
                                              std::optional<std::string>("\xff\xfe")})
    EXPECT_TRUE(std::regex_match(choose_access_token(v), hex64));
}

TEST(AccessToken, TheFileIsReplacedByANewPrivateOne) {
  zorva::test::TempDir root;
  // Points the config root at the temporary folder, and must be set before publishing so that the
  // token lands there.
  zorva::test::EnvVar cfg("ZORVA_CONFIG_ROOT", root.path().string().c_str());
  const fs::path file = root / "webd-token";
  // A link planted where the file goes: the link is replaced, its target stays untouched.
  zorva::test::write_file(root / "elsewhere", "keep");
  fs::create_symlink(root / "elsewhere", file);
  auto p = publish_access_token(kToken);
  ASSERT_TRUE(p) << p.error().text;
  EXPECT_EQ(*p, file);
  // is_symlink examines the entry itself, whereas the stat call below follows links; this check
  // therefore has to hold for the mode to be that of the new file.
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(zorva::test::read_file(file), kToken);
  EXPECT_EQ(zorva::test::read_file(root / "elsewhere"), "keep");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits, leaving read and write for the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(known_access_token(), kToken);

  // Something the daemon cannot remove stays, and the reason is told.
  fs::remove(file);
  fs::create_directory(file);
  // The directory must not be empty, since a plain remove can delete an empty one and publishing
  // could then succeed.
  zorva::test::write_file(file / "inside", "x");
  auto refused = publish_access_token(kToken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "write \"" + file.string() + "\": File exists");
  // After the refusal no token is known, although kToken was published earlier in this test.
  EXPECT_EQ(known_access_token(), std::nullopt);
}

}  // namespace
}  // namespace zorva::webd
