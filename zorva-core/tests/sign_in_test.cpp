// The save of a token reply: labels from the tokens, the refresh token kept,
// the access-token cache and its lifetimes, sign-out, and the auth lock.
#include <zorva/core/base64.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/turn_credentials.hpp>

#include "local_state/fixture.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace zorva::core::testing {
namespace {

// A token whose payload is `claims` (header and signature are never read).
std::string token_with(const std::string& claims) { return "eyJhbGciOiJub25lIn0." + base64url_encode(claims) + ".sig"; }

TEST(TokenClaims, LabelsByTheirRules) {
  struct Case {
    std::string token;
    bool decodes;
    std::string subject, username;
    std::optional<std::string> email, picture, plan;
  } cases[] = {
      {token_with(R"({"sub":"u1","preferred_username":"Ann","email":"a@x.test","picture":"p.png","plan":"pro"})"), true, "u1", "Ann", "a@x.test", "p.png", "pro"},
      // An empty preferred name gives way to the e-mail, then to the subject.
      {token_with(R"({"sub":"u1","preferred_username":"","email":"a@x.test"})"), true, "u1", "a@x.test", "a@x.test", {}, {}},
      {token_with(R"({"sub":"u1","email":""})"), true, "u1", "", "", {}, {}},
      {token_with(R"({"sub":"u1","preferred_username":null})"), true, "u1", "u1", {}, {}, {}},
      {token_with(R"({})"), true, "", "", {}, {}, {}},
      {token_with(R"({"sub":"u1","plan":["premium"]})"), true, "u1", "u1", {}, {}, "premium"},
      {token_with(R"({"sub":"u1","plan":[1,"basic"]})"), true, "u1", "u1", {}, {}, "basic"},
      {token_with(R"({"sub":"u1","plan":[1,2]})"), true, "u1", "u1", {}, {}, {}},
      {token_with(R"({"sub":"u1","plan":7})"), true, "u1", "u1", {}, {}, {}},
      {token_with(R"({"sub":"u1","plan":{"name":"max"}})"), true, "u1", "u1", {}, {}, {}},
      // One full stop: the payload is everything after it.
      {"hdr." + base64url_encode(R"({"sub":"solo"})"), true, "solo", "solo", {}, {}, {}},
      {"opaque-token-without-dots", false, "", {}, {}, {}, {}},
      {token_with(R"({"sub":5})"), false, "", {}, {}, {}, {}},
      {token_with(R"({"sub":"a","sub":"b"})"), false, "", {}, {}, {}, {}},
      {token_with(R"({"sub":"a"} x)"), false, "", {}, {}, {}, {}},
      {token_with(R"(["u1"])"), false, "", {}, {}, {}, {}},
      // Padding and the standard alphabet are refused.
      {"h." + base64_encode(std::string(R"({"sub":"u12"})")) + ".s", false, "", {}, {}, {}, {}},
      {"h." + base64url_encode(R"({"sub":"ab"})") + "=.s", false, "", {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto got = decode_token_claims(c.token);
    ASSERT_EQ(got.has_value(), c.decodes);
    if (!got) continue;
    EXPECT_EQ(got->subject, c.subject);
    EXPECT_EQ(got->username, c.username);
    EXPECT_EQ(got->email, c.email);
    EXPECT_EQ(got->picture, c.picture);
    EXPECT_EQ(got->plan, c.plan);
  }
}

TEST(AccessTokenCache, LifetimesRenewThirtySecondsEarly) {
  const std::uint64_t now = 1'700'000'000;
  struct Case {
    std::optional<std::uint64_t> expires_in;
    std::uint64_t fresh_for;  // seconds
  } cases[] = {{3600, 3570}, {std::nullopt, 270}, {31, 1}, {30, 0}, {5, 0}, {0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expires_in ? std::to_string(*c.expires_in) : "none");
    cache_access_token("tok", c.expires_in, now);
    if (c.fresh_for > 0) {
      EXPECT_EQ(cached_access_token(now), "tok");
      EXPECT_EQ(cached_access_token(now + c.fresh_for - 1), "tok");
    }
    EXPECT_EQ(cached_access_token(now + c.fresh_for), std::nullopt);
  }
  cache_access_token("forever", UINT64_MAX, now);
  EXPECT_EQ(cached_access_token(UINT64_MAX - 1), "forever");
  clear_access_token_cache();
  EXPECT_EQ(cached_access_token(now), std::nullopt);
}

class SaveSignIn : public LocalStateTest {};

TEST_F(SaveSignIn, LabelsComeFromTheAccessTokenThenTheIdToken) {
  const std::uint64_t now = 1'700'000'000;
  TokenResponse r;
  r.access_token = token_with(R"({"sub":"u-1","preferred_username":"Ann","plan":"basic","extra":1})");
  r.id_token = token_with(R"({"sub":"other","preferred_username":"Nope","email":"ann@x.test","plan":"max"})");
  r.refresh_token = "rt-1";
  r.expires_in = 3600;
  auto saved = save_sign_in(r, "https://id.test", "zorva-native", std::nullopt, now);
  ASSERT_TRUE(saved) << saved.error().text;
  EXPECT_EQ(saved->subject, "u-1");
  EXPECT_EQ(saved->username, "Ann");
  EXPECT_EQ(saved->email, "ann@x.test");  // filled in from the id token
  EXPECT_EQ(saved->plan, "basic");        // present: kept
  EXPECT_EQ(active_account(), "u-1");
  EXPECT_EQ(token_store_get("tokens").value(),
            R"({"refresh_token":"rt-1","subject":"u-1","username":"Ann","email":"ann@x.test","picture":null,)"
            R"("plan":"basic","issuer":"https://id.test","client_id":"zorva-native"})");
  EXPECT_EQ(cached_access_token(now + 3569), r.access_token);

  // An opaque access token: the id token names the account. A reply
  // without a refresh token keeps the previous one; an empty one is kept.
  TokenResponse opaque{"opaque", token_with(R"({"sub":"u-2","email":"b@x.test"})"), std::nullopt, std::nullopt};
  saved = save_sign_in(opaque, "https://id.test", "cli", std::string("rt-prev"), now);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->username, "b@x.test");
  auto stored = load_stored_sign_in();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->refresh_token, "rt-prev");
  EXPECT_EQ(cached_access_token(now + 269), "opaque");
  opaque.refresh_token = "";
  ASSERT_TRUE(save_sign_in(opaque, "https://id.test", "cli", std::string("rt-prev"), now));
  EXPECT_EQ((*load_stored_sign_in())->refresh_token, "");

  // No claims anywhere: an unnamed account, and no active account.
  TokenResponse bare{"opaque", std::nullopt, "rt-3", 60};
  saved = save_sign_in(bare, "https://id.test", "cli", std::nullopt, now);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->subject, "");
  EXPECT_EQ(saved->username, "(unknown)");
  EXPECT_EQ(active_account(), std::nullopt);
}

TEST_F(SaveSignIn, AFailedSaveKeepsTheItemButCachesTheToken) {
  const std::uint64_t now = 1'700'000'000;
  ASSERT_TRUE(token_store_set("tokens", "before"));
  TokenResponse r{token_with(R"({"sub":"u"})"), std::nullopt, std::nullopt, 600};
  auto saved = save_sign_in(r, "https://id.test", "cli", std::nullopt, now);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "no refresh token returned (need the offline_access scope)");
  EXPECT_EQ(token_store_get("tokens").value(), "before");
  EXPECT_EQ(cached_access_token(now), r.access_token);

  // A store that refuses the write.
  class Refusing final : public CredentialBackend {
   public:
    Status open(std::string_view, std::string_view) override { return {}; }
    Result<std::optional<std::string>> get(std::string_view, std::string_view) override {
      return std::optional<std::string>("before");
    }
    Status set(std::string_view, std::string_view, std::string_view) override { return fail("value too large"); }
    Result<bool> remove(std::string_view, std::string_view) override { return true; }
    std::string_view kind() const override { return "refusing"; }
  };
  set_credential_backend(std::make_shared<Refusing>());
  clear_access_token_cache();
  r.refresh_token = "rt";
  saved = save_sign_in(r, "https://id.test", "cli", std::nullopt, now);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text, "keychain write: value too large");
  EXPECT_EQ(cached_access_token(now), r.access_token);
}

TEST_F(SaveSignIn, SignOutForgetsEverythingAndNeedsNoItem) {
  TokenResponse r{token_with(R"({"sub":"u-9"})"), std::nullopt, "rt", 600};
  ASSERT_TRUE(save_sign_in(r, "https://id.test", "cli", std::nullopt, unix_now_secs()));
  ASSERT_TRUE(cached_access_token());
  ASSERT_TRUE(sign_out());
  EXPECT_EQ(cached_access_token(), std::nullopt);
  EXPECT_EQ(active_account(), std::nullopt);
  EXPECT_EQ(load_stored_sign_in().value(), std::nullopt);
  EXPECT_TRUE(sign_out());  // nothing stored: still a success
}

// Another program signs another account in (or out) underneath this one:
// the account becomes active here and the last one's token is not handed
// out again, while the same account made active again keeps its own.
TEST_F(SaveSignIn, AnAccountChangeLeavesNoTokenOfTheLastAccount) {
  const std::uint64_t now = unix_now_secs();
  const std::optional<std::string> changes[] = {std::string("u-bob"), std::nullopt};
  for (const auto& next : changes) {
    SCOPED_TRACE(next.value_or("(none)"));
    TokenResponse r{token_with(R"({"sub":"u-ann"})"), std::nullopt, "rt", 600};
    ASSERT_TRUE(save_sign_in(r, "https://id.test", "cli", std::nullopt, now));
    set_active_account("u-ann");
    EXPECT_EQ(cached_access_token(now), r.access_token);
    set_active_account(next);
    EXPECT_EQ(cached_access_token(now), std::nullopt);
    set_active_account("u-ann");
    EXPECT_EQ(cached_access_token(now), std::nullopt);
  }
}

TEST_F(SaveSignIn, TheAuthLockExcludesOtherProgramsAndWaitsAtMostItsLimit) {
  const std::string path = (root() / "auth.lock").string();
  {
    auto held = lock_auth_file();
    ASSERT_TRUE(held) << held.error().text;
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Another program (a child process) cannot take it while it is held.
    const pid_t child = ::fork();
    if (child == 0) {
      auto other = lock_auth_file(std::chrono::milliseconds(200));
      const bool ok =
          !other && other.error().text == "auth lock: " + path + " is held by another zorva program (waited 0 s)";
      ::_exit(ok ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // Sign-out waits for it too, and fails rather than skip it.
    ASSERT_TRUE(token_store_set("tokens", "kept"));
    auto out = sign_out(std::chrono::milliseconds(100));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().text, "auth lock: " + path + " is held by another zorva program (waited 0 s)");
    EXPECT_EQ(token_store_get("tokens").value(), "kept");
  }
  // Released with its holder.
  EXPECT_TRUE(sign_out(std::chrono::milliseconds(100)));
  EXPECT_EQ(token_store_get("tokens").value(), std::nullopt);
}

// A refresh of this program holds the lock while sign-out waits for it, and
// saves its reply (caching the new access token, making the account active)
// before sign-out gets the lock: nothing of that save outlives the sign-out.
TEST_F(SaveSignIn, ARefreshSavedWhileSignOutWaitedGoesWithIt) {
  const std::uint64_t now = unix_now_secs();
  TokenResponse first{token_with(R"({"sub":"u-9"})"), std::nullopt, "rt-1", 600};
  ASSERT_TRUE(save_sign_in(first, "https://id.test", "cli", std::nullopt, now));
  auto held = lock_auth_file();
  ASSERT_TRUE(held) << held.error().text;
  std::optional<AuthLock> refresh(std::move(*held));
  Status out = fail("not run");
  std::thread signing_out([&] { out = sign_out(std::chrono::seconds(30)); });
  // Sign-out forgets the cached token at once, then waits for the lock.
  for (int i = 0; i < 500 && cached_access_token(now); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(cached_access_token(now), std::nullopt);
  TokenResponse renewed{token_with(R"({"sub":"u-9"})"), std::nullopt, "rt-2", 600};
  ASSERT_TRUE(save_sign_in(renewed, "https://id.test", "cli", std::string("rt-1"), now));
  refresh.reset();
  signing_out.join();
  ASSERT_TRUE(out) << out.error().text;
  EXPECT_EQ(load_stored_sign_in().value(), std::nullopt);
  EXPECT_EQ(cached_access_token(now), std::nullopt);
  EXPECT_EQ(active_account(), std::nullopt);
}

}  // namespace
}  // namespace zorva::core::testing
