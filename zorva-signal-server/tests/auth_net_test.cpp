// Bearer tokens against the pinned identity provider: its own tokens, edge
// tokens signed here with its key, and the key set cache behind a loopback
// endpoint that counts fetches and can rotate, fail or bloat the set.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <nlohmann/json.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/test/services.hpp>

#include "auth/oidc_auth.hpp"

namespace zorva::server::auth {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::OidcProvider;

// A loopback HTTP server standing in front of the key set: answers every
// GET with the configured status and body and counts the requests.
class KeyEndpoint {
 public:
  // The zeroed port field asks the kernel for a free port, and getsockname reads back the one it
  // chose, which url() needs. The socket listens before the thread starts, so a connection made
  // before serve() reaches accept waits in the backlog.
  KeyEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 64);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set first, so that when shutdown wakes the blocked accept the loop ends instead of
  // calling it again. The join comes before the members serve() uses are destroyed.
  ~KeyEndpoint() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/certs"; }
  // Applies from the next reply on. serve() copies both values under the same lock, so a reply
  // never pairs the status of one call with the body of another.
  void set(int status, std::string body) {
    std::lock_guard lk(m_);
    status_ = status;
    body_ = std::move(body);
  }
  int hits() const { return hits_.load(); }

 private:
  // Handles one connection at a time and one request per connection. Reading stops at the blank
  // line that ends the headers, since a GET carries no body.
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      // Counted before the reply is sent, so a test that has the result of a fetch also sees its
      // hit. A client that hangs up before finishing its headers is counted as well.
      ++hits_;
      int status;
      std::string body;
      {
        // The lock covers only the copy, so a slow reader of a large body cannot hold up set().
        std::lock_guard lk(m_);
        status = status_;
        body = body_;
      }
      std::string resp = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n"
                         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      std::size_t off = 0;
      while (off < resp.size()) {
        // A send may take only part of a large body, hence the offset. MSG_NOSIGNAL turns a client
        // that hangs up early into an error return, where SIGPIPE would end the whole test
        // process.
        ssize_t n = ::send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> hits_{0};
  std::mutex m_;
  int status_ = 200;
  std::string body_;
};

// ---------------------------------------------------------------- signing

std::string b64(std::string_view s) { return test::base64url(s); }

// Signs with a test key; the JSON values are written compactly.
struct Signer {
  test::RsaSigner key;
  std::string sign(const nlohmann::json& header, const nlohmann::json& claims) const {
    return key.sign(header.dump(), claims.dump());
  }
  // Parsed back into an object, so a test can nest it in a key set of its own.
  nlohmann::json jwk() const { return nlohmann::json::parse(key.jwk_json()); }
};

// Builds a compact token by hand: the HMAC is taken over "header.claims" in their encoded form,
// and its 32 bytes become the third part. It lets a test sign with an algorithm that Signer does
// not offer.
std::string hs256(const nlohmann::json& header, const nlohmann::json& claims, const std::string& secret) {
  std::string input = b64(header.dump()) + "." + b64(claims.dump());
  unsigned char mac[32];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, &len);
  return input + "." + b64(std::string(reinterpret_cast<char*>(mac), len));
}

std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The provider's key set is copied once into the loopback endpoint, and the checker reads it from
// there. Provider tokens and tokens signed here therefore verify against the same key, while each
// test controls what the next fetch returns and what time the checker sees.
class AuthTest : public ::testing::Test {
 protected:
  AuthTest()
      : idp_({{{"alice", "alice-secret", "premium", "Alice"}, {"bob", "bob-secret", "free", ""}}}),
        clock_(rt::SteadyClock::now(), wall_now() * 1000),
        key_(std::make_unique<Signer>(Signer{idp_.signer()})) {
    // Read straight from the provider, so this request does not show up in endpoint_.hits().
    auto jwks = test::run_command("curl -sS --max-time 10 " + idp_.jwks_url());
    provider_set_ = jwks.out;
    endpoint_.set(200, provider_set_);
    OidcSettings s;
    // The issuer stays the provider's own although the keys come from another address; the iss
    // claim is compared with this setting, not with the key set's URL.
    s.issuer = idp_.issuer();
    s.jwks_url = endpoint_.url();
    s.audience = idp_.audience();
    s.clock = &clock_;
    auth_ = std::make_shared<OidcAuth>(s);
  }
  Result<Claims> check(const std::string& token) { return rt_.block_on(auth_->validate(token)); }
  // Folds success and failure into one string, so a table can list "ok" beside the error texts.
  std::string error(const std::string& token) {
    auto r = check(token);
    return r ? std::string("ok") : r.error().text;
  }
  // Times are taken from the checker's clock: the wall clock runs on while
  // the tokens are signed, and a slow machine would see "expired 61 s ago"
  // as only 59 s old.
  std::int64_t checker_now() const { return clock_.unix_ms() / 1000; }
  // A claim set that passes every check by default. A negative offset puts the expiry in the past:
  // claims(-30) expired 30 s ago on the checker's clock.
  nlohmann::json claims(std::int64_t exp_offset = 300) const {
    return {{"sub", "carol"}, {"iss", idp_.issuer()}, {"aud", idp_.audience()}, {"exp", checker_now() + exp_offset},
            {"plan", "basic"}, {"preferred_username", "Carol"}};
  }
  nlohmann::json header() const { return {{"alg", "RS256"}, {"typ", "JWT"}, {"kid", idp_.kid()}}; }

  OidcProvider idp_;
  KeyEndpoint endpoint_;
  // Starts at wall time so that the provider's real tokens are in date, then moves only through
  // advance(). OidcAuth holds a pointer to it, so it is declared before auth_ and outlives it.
  rt::ManualClock clock_;
  std::unique_ptr<Signer> key_;
  std::string provider_set_;
  std::shared_ptr<OidcAuth> auth_;
  // Declared last, so it is destroyed first, while the checker, clock and endpoint its work may
  // use still exist.
  rt::Runtime rt_{2};
};

TEST_F(AuthTest, ProviderTokensAndTheEdgeTable) {
  auto alice = check(idp_.token("alice"));
  ASSERT_TRUE(alice) << alice.error().text;
  EXPECT_EQ(alice->sub, "alice");
  EXPECT_EQ(alice->plan, "premium");
  EXPECT_EQ(alice->preferred_username, "Alice");

  // Both helpers edit a fresh valid claim set, so each case differs from an accepted token in one
  // claim only.
  auto without = [&](const char* name) {
    auto c = claims();
    c.erase(name);
    return c;
  };
  auto with = [&](const char* name, nlohmann::json v) {
    auto c = claims();
    c[name] = std::move(v);
    return c;
  };
  auto h = header();
  auto no_kid = header();
  no_kid.erase("kid");
  std::string good = key_->sign(h, claims());
  std::string tampered = good;
  // The changed character lies in the claims part, just before the last dot, so the untouched
  // signature no longer fits the text it covers.
  tampered[tampered.rfind('.') - 3] ^= 1;
  // The expiry cases bracket a 60 s leeway: 30 s late passes and 61 s late fails. An exp of the
  // wrong type reads as a missing claim, while an nbf an hour ahead is not enforced.
  struct Case {
    const char* name;
    std::string token;
    std::string expect;
  } cases[] = {
      {"signed here", good, "ok"},
      {"expired 30 s ago", key_->sign(h, claims(-30)), "ok"},
      {"expired 61 s ago", key_->sign(h, claims(-61)), "token rejected: ExpiredSignature"},
      {"no exp", key_->sign(h, without("exp")), "token rejected: Missing required claim: exp"},
      {"exp as text", key_->sign(h, with("exp", "9999999999")), "token rejected: Missing required claim: exp"},
      {"no iss", key_->sign(h, without("iss")), "token rejected: Missing required claim: iss"},
      {"another issuer", key_->sign(h, with("iss", "http://127.0.0.1:1")), "token rejected: InvalidIssuer"},
      {"issuer with a slash", key_->sign(h, with("iss", idp_.issuer() + "/")), "token rejected: InvalidIssuer"},
      {"aud list", key_->sign(h, with("aud", {"other", idp_.audience()})), "ok"},
      {"another aud", key_->sign(h, with("aud", "other")), "token rejected: InvalidAudience"},
      {"no aud", key_->sign(h, without("aud")), "token rejected: Missing required claim: aud"},
      {"nbf ahead", key_->sign(h, with("nbf", checker_now() + 3600)), "ok"},
      {"HS256 under the provider's kid", hs256({{"alg", "HS256"}, {"kid", idp_.kid()}}, claims(), "k"),
       "token rejected: InvalidAlgorithm"},
      {"bad signature", tampered, "token rejected: InvalidSignature"},
      {"one dot", "abc.def", "bad token header: InvalidToken"},
      {"no kid", key_->sign(no_kid, claims()), "token has no `kid`"},
      {"unknown alg", b64("{\"alg\":\"none\",\"kid\":\"x\"}") + ".e30.", "bad token header: JSON error: "},
      {"header not base64url", "%%%.e30.sig", "bad token header: Base64 error: "},
      {"sub a number", key_->sign(h, with("sub", 5)), "token rejected: JSON error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = error(c.token);
    // An expectation ending in a space is a prefix, because the rest of such a message is the
    // detail of the parse error. All others must match in full.
    if (c.expect.back() == ' ')
      EXPECT_EQ(got.rfind(c.expect, 0), 0u) << got;
    else
      EXPECT_EQ(got, c.expect);
  }

  // Claims as handed on.
  struct PlanCase {
    // The plan claim may have any JSON type without the token being refused. A list yields its
    // usable string, here "basic" after an empty string and a number; a bare number yields an
    // empty plan.
    nlohmann::json plan;
    std::string want;
  } plans[] = {{"premium", "premium"}, {nlohmann::json::array({"", 5, "basic"}), "basic"}, {"", ""}, {7, ""}};
  for (const auto& p : plans) {
    auto r = check(key_->sign(h, with("plan", p.plan)));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->plan, p.want) << p.plan.dump();
  }
  // A missing sub is accepted and handed on as empty, unlike the numeric sub above, which rejects
  // the token.
  auto anonymous = check(key_->sign(h, without("sub")));
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->sub, "");
  // Everything above was served by one fetch.
  EXPECT_EQ(endpoint_.hits(), 1);
}

// No key set is cached yet, so all twenty validations need one at about the same time on two
// threads. They have to wait for a single request rather than start one each.
TEST_F(AuthTest, TwentyFirstTokensShareOneFetch) {
  std::string token = idp_.token("bob");
  std::atomic<int> ok{0}, done{0};
  for (int i = 0; i < 20; ++i)
    asio::co_spawn(rt_.executor(), [&]() -> asio::awaitable<void> {
      auto op = auth_->validate(token);
      auto r = co_await std::move(op);
      // ok is raised before done, so once done reaches 20 the value of ok is final.
      if (r && r->sub == "bob") ++ok;
      ++done;
    }, asio::detached);
  // Polls for at most 400 times 25 ms, or 10 s, so a stuck validation fails the test instead of
  // hanging it.
  for (int i = 0; i < 400 && done < 20; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(endpoint_.hits(), 1);
}

// Follows one cache through its life on the manual clock. The steps build on each other: each hit
// count includes the earlier fetches, and the 60 s floor runs from the last successful one.
TEST_F(AuthTest, TheKeySetIsFetchedAgainOnlyAfterTheFloor) {
  ASSERT_TRUE(check(idp_.token("alice")));
  ASSERT_EQ(endpoint_.hits(), 1);

  // A key id the set lacks, within 60 s: no request at all.
  auto rotated = std::make_unique<Signer>(Signer{test::RsaSigner::generate("rotated-1")});
  // Expires 300 s after the start. The clock moves 59 + 2 + 61 = 122 s in this test, so the token
  // never fails for its age.
  std::string new_token = rotated->sign({{"alg", "RS256"}, {"kid", "rotated-1"}}, claims());
  clock_.advance(59s);
  EXPECT_EQ(error(new_token), "no JWKS key for kid rotated-1");
  EXPECT_EQ(endpoint_.hits(), 1);

  // A reply outside 2xx with a JSON body installs nothing: the old keys stay.
  endpoint_.set(500, "{\"keys\":[]}");
  // Now 61 s after the first fetch, just past the floor, so the unknown key id causes a request.
  clock_.advance(2s);
  EXPECT_EQ(error(new_token), "JWKS parse: HTTP 500");
  EXPECT_EQ(endpoint_.hits(), 2);
  EXPECT_EQ(error(key_->sign(header(), claims())), "ok");
  // A failed fetch sets no floor: the next unknown key id fetches at once.
  endpoint_.set(200, std::string(1100000, ' ') + "{\"keys\":[]}");
  // The body is 1100000 spaces plus 11 characters of valid JSON, over the limit of 1 MiB. Only its
  // size can be the reason for the refusal.
  EXPECT_EQ(error(new_token), "JWKS parse: reply body larger than 1048576 bytes");
  EXPECT_EQ(endpoint_.hits(), 3);
  endpoint_.set(200, "<html>not json</html>");
  EXPECT_EQ(error(new_token).rfind("JWKS parse: ", 0), 0u);
  EXPECT_EQ(endpoint_.hits(), 4);

  // The provider rotates: the new key is fetched once and replaces the set.
  nlohmann::json set = {{"keys", {rotated->jwk(), {{"kty", "RSA"}, {"kid", "rotated-1"}, {"n", "AQAB"}, {"e", "AQAB"}}}}};
  endpoint_.set(200, set.dump());
  EXPECT_EQ(error(new_token), "ok");
  EXPECT_EQ(error(new_token), "ok");
  EXPECT_EQ(endpoint_.hits(), 5);
  // The new set replaces the old one instead of being merged, so the provider's former key is
  // unknown. The fetch just made has set the floor again, so this lookup sends no request.
  EXPECT_EQ(error(key_->sign(header(), claims())), "no JWKS key for kid " + idp_.kid());
  EXPECT_EQ(endpoint_.hits(), 5);

  // Unreachable: the fetch error, and the next token tries again.
  clock_.advance(61s);
  OidcSettings s;
  s.issuer = idp_.issuer();
  s.jwks_url = "http://127.0.0.1:" + std::to_string(test::free_tcp_port()) + "/certs";
  s.audience = idp_.audience();
  s.clock = &clock_;
  // A separate checker with an empty cache, pointed at a free port, so the keys held by auth_
  // cannot answer for it.
  OidcAuth down(s);
  auto first = rt_.block_on(down.validate(new_token));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text.rfind("JWKS fetch (" + s.jwks_url + "): ", 0), 0u) << first.error().text;
  (void)rt_.block_on(down.validate(new_token));
  // These attempts never reach the endpoint, so the checker's own counter is read. Two validations
  // made two attempts: a failure is not remembered.
  EXPECT_EQ(down.fetch_count(), 2u);
}

// Unusable entries must not spoil the set. Each one fails only when a token names it, and the good
// key among them keeps working.
TEST_F(AuthTest, KeysOfOtherKindsAndBrokenKeys) {
  nlohmann::json set = {{"keys",
                         {{{"kty", "oct"}, {"kid", "sym"}, {"k", "c2VjcmV0"}},
                          {{"kty", "EC"}, {"kid", "ec"}, {"crv", "P-256"}, {"x", "AA"}, {"y", "AA"}},
                          {{"kty", "XYZ"}, {"kid", "odd"}},
                          {{"kty", "RSA"}, {"kid", "broken"}, {"n", "!!"}, {"e", "AQAB"}},
                          key_->jwk(),
                          {{"kty", "RSA"}, {"n", "AQAB"}, {"e", "AQAB"}}}}};
  // Set before the first validation, and the checker fetches nothing until then, so this is the
  // only set it ever sees.
  endpoint_.set(200, set.dump());
  // Every token has the same RS256 signature key and differs only in the key id, so the outcome
  // depends on the entry found.
  auto signed_as = [&](const char* kid) { return key_->sign({{"alg", "RS256"}, {"kid", kid}}, claims()); };
  EXPECT_EQ(error(signed_as("sym")), "token rejected: InvalidKeyFormat");
  // A token that names the symmetric key and uses its matching algorithm family is still refused,
  // so a key in the set does not widen the accepted algorithms.
  EXPECT_EQ(error(hs256({{"alg", "HS256"}, {"kid", "sym"}}, claims(), "secret")), "token rejected: InvalidAlgorithm");
  EXPECT_EQ(error(signed_as("ec")), "token rejected: InvalidKeyFormat");
  EXPECT_EQ(error(signed_as("odd")), "decoding key: UnsupportedAlgorithm");
  EXPECT_EQ(error(signed_as("broken")).rfind("decoding key: Base64 error: ", 0), 0u);
  EXPECT_EQ(error(signed_as(idp_.kid().c_str())), "ok");
  // Every key id was present in the set, even those whose key cannot be used, so none of the
  // errors led to another fetch.
  EXPECT_EQ(endpoint_.hits(), 1);
}

}  // namespace
}  // namespace zorva::server::auth
