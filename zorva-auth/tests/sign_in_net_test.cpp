// The sign-ins and the refresh against the test OpenID Connect provider
// (oidc-provider with a public native client), the test playing the user on
// the provider's pages. The saved sign-in goes to the private file store of a
// fresh configuration root.
#include <zorva/auth/sign_in.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/services.hpp>

#include "signin/flows.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace zorva::auth {
namespace {

using namespace std::chrono_literals;
using test::OidcBrowser;
using test::OidcProvider;

OidcProvider::Options provider_options(int token_ttl_secs) {
  OidcProvider::Options o;
  o.token_ttl_secs = token_ttl_secs;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}, {"u-bob", "Bob", "bob@example.test", "basic"}};
  return o;
}

class SignInNet : public ::testing::Test {
 protected:
  explicit SignInNet(int token_ttl_secs = 600)
      : idp_(provider_options(token_ttl_secs)),
        root_("ZORVA_CONFIG_ROOT", dir_.path().string()),
        issuer_("ZORVA_OIDC_ISSUER", idp_.issuer() + "/"),
        client_("ZORVA_OIDC_CLIENT_ID", nullptr) {
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
  }
  ~SignInNet() override { core::reset_process_state_for_testing(); }

  // Options whose notices are kept, and whose browser runs `browse(url)` on a
  // thread of its own (joined by `join_browser`).
  SignInOptions options(std::function<void(const std::string&)> browse = {}) {
    SignInOptions o;
    o.notice = [this](std::string_view line) {
      std::lock_guard lock(m_);
      notices_.emplace_back(line);
      if (on_notice_) on_notice_(std::string(line));
    };
    o.open_browser = [this, browse](const std::string& url) {
      if (browse) browser_thread_ = std::thread(browse, url);
    };
    o.asking = [this](const std::string& url) {
      std::lock_guard lock(m_);
      asked_.push_back(url);
    };
    return o;
  }
  // What the `asking` hook of `options()` was told since the last call.
  std::vector<std::string> take_asked() {
    std::lock_guard lock(m_);
    return std::exchange(asked_, {});
  }
  void join_browser() {
    if (browser_thread_.joinable()) browser_thread_.join();
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(m_);
    return notices_;
  }

  core::Stored stored() {
    auto s = core::load_stored_sign_in();
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : core::Stored{};
  }
  int refreshes() { return idp_.token_requests()["refresh_token"]; }

  // A device-code sign-in approved as `sub`.
  Result<core::AccountInfo> device_sign_in(rt::Runtime& rt, const std::string& sub, bool refuse = false) {
    std::string uri, code;
    on_notice_ = [&, sub, refuse](const std::string& line) {
      if (line.rfind("  http", 0) == 0) uri = line.substr(2);
      if (line.rfind("and enter the code:  ", 0) == 0) code = line.substr(21);
      if (line == "Waiting for approval…")
        browser_thread_ = std::thread([this, uri, code, sub, refuse] {
          OidcBrowser b;
          device_page_ = refuse ? b.refuse_device(uri, code) : b.approve_device(uri, code, sub);
        });
    };
    auto r = rt.block_on(device_code_sign_in(options()));
    join_browser();
    on_notice_ = nullptr;
    return r;
  }

  OidcProvider idp_;
  test::TempDir dir_;
  test::EnvVar root_, issuer_, client_;
  std::mutex m_;
  std::vector<std::string> notices_;
  std::vector<std::string> asked_;
  std::function<void(const std::string&)> on_notice_;
  std::thread browser_thread_;
  OidcBrowser::Page device_page_;
};

rt::Awaitable<void> refresh_into(Result<std::string>* out) { *out = co_await refresh_access_token(); }

// The query parameter `name` of a URL, decoded.
std::string param(const std::string& url, const std::string& name) {
  auto p = redirect_params(url);
  return p.count(name) ? p[name] : "";
}

TEST_F(SignInNet, BrowserSignInWithPkceAndTheLoopbackRedirect) {
  rt::Runtime rt(2, 4);
  OidcBrowser::Page page, stray;
  std::string url;
  SignInOptions o = options([&](const std::string& u) {
    url = u;
    OidcBrowser b;
    const std::string callback = param(u, "redirect_uri");  // http://127.0.0.1:<port>/callback
    stray = b.get(callback.substr(0, callback.size() - 9) + "/favicon.ico");
    page = b.approve(u, "u-ann");
  });
  // The requests to the provider are told as they start, and "" while the
  // sign-in waits for the browser and after.
  std::mutex asked_m;
  std::vector<std::string> asked;
  o.asking = [&](const std::string& u) {
    std::lock_guard lk(asked_m);
    asked.push_back(u);
  };
  auto r = rt.block_on(browser_sign_in(std::nullopt, false, std::move(o)));
  join_browser();
  ASSERT_TRUE(r) << r.error().text;
  {
    std::lock_guard lk(asked_m);
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], idp_.issuer());
    EXPECT_EQ(asked[1], "");
    EXPECT_EQ(asked[2].rfind(idp_.issuer() + "/", 0), 0u) << asked[2];  // its token endpoint
    EXPECT_EQ(asked[3], "");
  }
  EXPECT_EQ(r->account.subject, "u-ann");
  EXPECT_EQ(r->account.username, "Ann");
  EXPECT_EQ(r->account.email, "ann@example.test");  // from the id token
  EXPECT_EQ(r->account.plan, "premium");
  EXPECT_EQ(r->action_status, std::nullopt);
  EXPECT_EQ(stray.status, 404);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<h2>Signed in ✓</h2><p>zorva has your sign-in. You can close this tab.</p>"),
            std::string::npos);
  const auto n = notices();
  ASSERT_EQ(n.size(), 3u);
  EXPECT_EQ(n[0], "Opening your browser to sign in…");
  EXPECT_EQ(n[1], "If it doesn't open, visit:");
  EXPECT_EQ(n[2], "  " + url);
  EXPECT_EQ(url.rfind(idp_.issuer() + "/auth?response_type=code&client_id=zorva-native&redirect_uri=http%3A%2F%2F127.0.0.1%3A", 0), 0u);
  EXPECT_TRUE(url.ends_with("&code_challenge_method=S256&prompt=select_account")) << url;

  const core::Stored first = stored();
  EXPECT_EQ(first.issuer, idp_.issuer());  // without the trailing "/"
  EXPECT_EQ(first.client_id, "zorva-native");
  EXPECT_FALSE(first.refresh_token.empty());
  EXPECT_EQ(core::active_account(), "u-ann");
  auto cached = core::cached_access_token();
  ASSERT_TRUE(cached);
  EXPECT_EQ(core::decode_token_claims(*cached)->plan, "premium");

  // A redirect with a state of someone else's making (a code or an error):
  // answered with a failure page and passed over; the user's own redirect
  // still signs in.
  OidcBrowser::Page forged, foreign_error;
  r = rt.block_on(browser_sign_in(std::nullopt, false, options([&](const std::string& u) {
    forged = OidcBrowser().get(param(u, "redirect_uri") + "?code=forged&state=" + std::string(22, 'A'));
    foreign_error = OidcBrowser().get(param(u, "redirect_uri") + "?error=access_denied&state=" + std::string(22, 'B'));
    page = OidcBrowser().approve(u, "u-ann");
  })));
  join_browser();
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_NE(forged.body.find("<h2>Sign-in failed</h2><p>You can close this tab.</p>"), std::string::npos);
  EXPECT_NE(foreign_error.body.find("<h2>Sign-in failed</h2>"), std::string::npos);
  EXPECT_NE(page.body.find("<h2>Signed in ✓</h2>"), std::string::npos);
  EXPECT_EQ(idp_.token_requests()["authorization_code"], 2);
  const core::Stored second = stored();
  EXPECT_NE(second.refresh_token, first.refresh_token);

  // An error without any state (a provider that refuses before it reads the
  // request) ends the sign-in with it at once: no other sign-in can claim
  // it. Nothing is stored.
  OidcBrowser::Page stateless;
  r = rt.block_on(browser_sign_in(std::nullopt, false, options([&](const std::string& u) {
    stateless = OidcBrowser().get(param(u, "redirect_uri") + "?error=invalid_request&error_description=Bad+client");
  })));
  join_browser();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "authorization error: invalid_request Bad client");
  EXPECT_NE(stateless.body.find("<h2>Sign-in failed</h2>"), std::string::npos);
  EXPECT_EQ(stored().refresh_token, second.refresh_token);
  EXPECT_EQ(idp_.token_requests()["authorization_code"], 2);

  // The user refuses on the provider's page.
  r = rt.block_on(browser_sign_in(std::nullopt, true, options([&](const std::string& u) {
    EXPECT_TRUE(u.ends_with("&prompt=select_account&kc_idp_hint=google")) << u;
    page = OidcBrowser().refuse(u);
  })));
  join_browser();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "authorization error: access_denied End-User aborted interaction");
  EXPECT_NE(page.body.find("<h2>Sign-in failed</h2>"), std::string::npos);
  EXPECT_EQ(stored().refresh_token, second.refresh_token);
  EXPECT_EQ(idp_.token_requests()["authorization_code"], 2);

  // No provider configured: nothing is started.
  test::EnvVar none("ZORVA_OIDC_ISSUER", nullptr);
  const auto before = notices().size();
  r = rt.block_on(browser_sign_in(std::nullopt, false, options()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text,
            "sign-in is not configured: set ZORVA_OIDC_ISSUER to the issuer URL of your identity provider");
  EXPECT_EQ(notices().size(), before);
}

TEST_F(SignInNet, DeviceCodeApprovedThenRefused) {
  rt::Runtime rt(2, 4);
  auto r = device_sign_in(rt, "u-bob");
  ASSERT_TRUE(r) << r.error().text;
  // Each request is told as it starts and "" as it ends: discovery at the
  // issuer, the device authorization, then the token endpoint at each poll.
  {
    const auto asked = take_asked();
    ASSERT_GE(asked.size(), 6u);
    ASSERT_EQ(asked.size() % 2, 0u);
    EXPECT_EQ(asked[0], idp_.issuer());
    EXPECT_EQ(asked[2].rfind(idp_.issuer() + "/", 0), 0u) << asked[2];
    const std::string token_endpoint = asked[4];
    EXPECT_EQ(token_endpoint.rfind(idp_.issuer() + "/", 0), 0u) << token_endpoint;
    EXPECT_NE(token_endpoint, asked[2]);
    for (std::size_t i = 0; i < asked.size(); i += 2) {
      EXPECT_EQ(asked[i + 1], "") << i;
      if (i >= 4) EXPECT_EQ(asked[i], token_endpoint) << i;
    }
  }
  EXPECT_EQ(r->username, "Bob");
  EXPECT_EQ(r->email, "bob@example.test");
  EXPECT_EQ(r->plan, "basic");
  EXPECT_NE(device_page_.body.find("Sign-in Success"), std::string::npos);
  const auto n = notices();
  ASSERT_EQ(n.size(), 5u);
  EXPECT_EQ(n[0], "To sign in, visit:");
  EXPECT_EQ(n[1], "  " + idp_.issuer() + "/device");
  EXPECT_EQ(n[2].rfind("and enter the code:  ", 0), 0u);
  EXPECT_EQ(n[3], "(or open directly: " + idp_.issuer() + "/device?user_code=" + n[2].substr(21) + ")");
  EXPECT_EQ(n[4], "Waiting for approval…");
  const core::Stored bob = stored();
  EXPECT_EQ(bob.username, "Bob");

  r = device_sign_in(rt, "u-ann", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "device grant failed: access_denied: End-User aborted interaction");
  EXPECT_EQ(stored().refresh_token, bob.refresh_token);
  EXPECT_EQ(stored().username, "Bob");
}

// The provider goes away while the code waits for approval: the poll that
// cannot reach it says so in its words and carries the kind of failure, for
// a page to name it in its own language.
TEST_F(SignInNet, ADevicePollThatCannotConnectKeepsTheKindOfFailure) {
  std::optional<OidcProvider> leaving(std::in_place, provider_options(600));
  test::EnvVar issuer("ZORVA_OIDC_ISSUER", leaving->issuer() + "/");
  rt::Runtime rt(2, 4);
  on_notice_ = [&leaving](const std::string& line) {
    if (line == "Waiting for approval…") leaving.reset();
  };
  auto r = rt.block_on(device_code_sign_in(options()));
  on_notice_ = nullptr;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("device token poll: ", 0), 0u) << r.error().text;
  EXPECT_EQ(core::net_failure_of_code(r.error().code), core::NetFailure::CannotConnect) << r.error().text;
  const auto saved = core::load_stored_sign_in();
  ASSERT_TRUE(saved);
  EXPECT_FALSE(*saved);
}

TEST_F(SignInNet, RefreshIsSingleFlightRotatesAndServesTheCache) {
  rt::Runtime rt(4, 4);
  ASSERT_TRUE(device_sign_in(rt, "u-ann"));
  const core::Stored before = stored();
  core::clear_access_token_cache();

  // Three callers miss the cache at once: one refresh grant.
  std::vector<Result<std::string>> got(3, fail("not run"));
  rt.block_on([&]() -> rt::Awaitable<void> {
    std::vector<rt::Task> tasks;
    for (auto& g : got) tasks.push_back(co_await rt::spawn_here(refresh_into(&g)));
    for (auto& t : tasks) co_await t.join();
  }());
  for (const auto& g : got) {
    ASSERT_TRUE(g) << g.error().text;
    EXPECT_EQ(*g, *got[0]);
  }
  EXPECT_EQ(refreshes(), 1);
  const core::Stored after = stored();
  EXPECT_NE(after.refresh_token, before.refresh_token);  // rotated
  EXPECT_EQ(after.username, "Ann");
  EXPECT_EQ(after.issuer, idp_.issuer());

  // Fresh in the cache: no request.
  auto again = rt.block_on(refresh_access_token());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *got[0]);
  EXPECT_EQ(refreshes(), 1);

  // The saved sign-in keeps its provider whatever the settings say now;
  // the refresh tells its requests as they start and end: discovery, then
  // the token endpoint.
  core::clear_access_token_cache();
  (void)take_asked();
  {
    test::EnvVar elsewhere("ZORVA_OIDC_ISSUER", "http://127.0.0.1:9");
    ASSERT_TRUE(rt.block_on(refresh_access_token(options())));
  }
  EXPECT_EQ(refreshes(), 2);
  {
    const auto asked = take_asked();
    ASSERT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked[0], idp_.issuer());
    EXPECT_EQ(asked[1], "");
    EXPECT_EQ(asked[2].rfind(idp_.issuer() + "/", 0), 0u) << asked[2];
    EXPECT_EQ(asked[3], "");
  }
  // A fresh cached token asks nobody.
  ASSERT_TRUE(rt.block_on(refresh_access_token(options())));
  EXPECT_TRUE(take_asked().empty());

  ASSERT_TRUE(core::sign_out());
  auto out = rt.block_on(refresh_access_token());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().text, "not signed in — run `zorva login`");
  EXPECT_EQ(refreshes(), 2);
}

class ShortLivedSignInNet : public SignInNet {
 protected:
  ShortLivedSignInNet() : SignInNet(20) {}
};

TEST_F(ShortLivedSignInNet, ShortTokensAreHandedOutAndAReplayedGrantExpiresTheSession) {
  rt::Runtime rt(2, 4);
  ASSERT_TRUE(device_sign_in(rt, "u-ann"));
  const core::Stored signed_in = stored();
  // A 20 s token is stale in the cache at once, and still handed out.
  auto a = rt.block_on(refresh_access_token());
  ASSERT_TRUE(a) << a.error().text;
  auto b = rt.block_on(refresh_access_token());
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_NE(*a, *b);
  EXPECT_EQ(refreshes(), 2);
  EXPECT_EQ(core::decode_token_claims(*b)->subject, "u-ann");

  // A refresh token used before: the provider refuses it (and revokes the
  // grant). The saved sign-in stays until the user signs in again.
  ASSERT_TRUE(core::token_store_set("tokens", core::write_stored_sign_in(signed_in)));
  auto replayed = rt.block_on(refresh_access_token());
  ASSERT_FALSE(replayed);
  EXPECT_EQ(replayed.error().text,
            "session expired (token endpoint: invalid_grant: grant request is invalid (HTTP 400 Bad Request)) — run "
            "`zorva login`");
  EXPECT_EQ(stored().refresh_token, signed_in.refresh_token);
}

}  // namespace
}  // namespace zorva::auth
