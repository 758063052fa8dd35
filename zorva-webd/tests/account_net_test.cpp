// The account endpoints of a real zorvad as a new user meets them: signing in
// with a device code at the test OpenID Connect provider, against a
// zorva_signal that requires sign-in and keeps its tag directory (and with it
// the profile keys) in PostgreSQL. The profile key unlocks and seals the
// account's files and moves a storage secret into the sealed store; sign-out
// overtakes a pending sign-in; a profile whose key cannot be had is locked,
// and its reset wipes it.
#include "account_server.hpp"
#include "daemon_fixture.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/test/services.hpp>

#include <cstdlib>
#include <fstream>
#include <regex>

namespace zorva::webd::testing {
namespace {

using nlohmann::json;
using zorva::test::OidcProvider;
using zorva::test::Postgres;

bool sealed_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string(magic, 4) == "ZVQ1";
}

// A POST the daemon answers only later (a sign-in waiting for its approval).
class AccountNet : public ::testing::Test, protected InPrivateNetwork {
 protected:
  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    // The test reads and writes the daemon's credential store and user
    // folder through core, as another program on the machine would.
    ::setenv("ZORVA_CONFIG_ROOT", d_.config_root().c_str(), 1);
    d_.env()["ZORVA_OIDC_ISSUER"] = idp_.issuer();
    user_ = d_.config_root() / "users" / core::account_dir_name("u-ann");
  }

  void start() {
    std::string error;
    ASSERT_TRUE(d_.start({"--no-open", "--signal", server_.signal_url()}, error)) << error;
    csrf_ = csrf_of(d_);
  }

  // A device-code sign-in from the page, approved as Ann.
  Reply sign_in() {
    Process login = start_post(d_, "/api/auth/login", R"({"device":true,"google":true})", csrf_);
    approve_device_code(d_, "u-ann");
    return reply_of(login, 150s);
  }

  OidcProvider idp_{provider_options()};
  AccountServer server_{idp_};
  Daemon d_;
  fs::path user_;
  std::string csrf_;
};

TEST_F(AccountNet, SignInUnlocksAndSealsTheProfileAndSignOutOvertakesAPendingSignIn) {
  // A storage profile kept by an earlier, unsealed run: its list in the user
  // folder, its secret in the credential store.
  s3::Profile profile;
  profile.id = "p1";
  profile.name = "backup";
  profile.bucket = "b";
  zorva::test::write_file(user_ / "s3_profiles.json", s3::write_profiles({profile}));
  ASSERT_TRUE(core::CredentialItem::open("zorva.s3", "p1")->set("s3-secret-key"));
  ASSERT_NO_FATAL_FAILURE(start());

  EXPECT_EQ(post(d_, "/api/auth/login", "{}", "").body, "missing or invalid CSRF token");
  EXPECT_EQ(post(d_, "/api/auth/login", R"({"device":"yes"})", csrf_).status, 422);

  const Reply in = sign_in();
  ASSERT_EQ(in.status, 200) << in.body << d_.output();
  EXPECT_EQ(json::parse(in.body), json::parse(R"({"user":"Ann <ann@example.test>","subject":"u-ann"})"));
  json who = json::parse(d_.get("/api/auth/whoami").body);
  EXPECT_EQ(who["signedIn"], true);
  EXPECT_EQ(who["user"], "Ann <ann@example.test>");

  // The profile key arrived: the marker exists, the profile list is sealed,
  // and the storage secret left the credential store for the sealed store.
  EXPECT_TRUE(fs::exists(user_ / ".sealed"));
  EXPECT_TRUE(sealed_file(user_ / "s3_profiles.json"));
  EXPECT_TRUE(sealed_file(user_ / "secrets.json.enc"));
  auto item = core::CredentialItem::open("zorva.s3", "p1");
  ASSERT_TRUE(item);
  auto left = item->get();
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_FALSE(left->has_value());
  EXPECT_EQ(d_.output().find("migration"), std::string::npos) << d_.output();

  // Unlocked: the settings read and write, sealed; the reset refuses.
  EXPECT_EQ(d_.get("/api/settings").status, 200);
  ASSERT_EQ(post(d_, "/api/settings", R"({"share_usage":false})", csrf_).status, 200);
  EXPECT_TRUE(sealed_file(user_ / "gui_settings.json"));
  const Reply refused = post(d_, "/api/profile/reset", "", csrf_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "the profile is not locked — nothing to reset");

  // Diagnostics of the unlocked account: the ledger files are counted and
  // cleared, other files stay.
  const fs::path diag = user_ / "diagnostics";
  fs::create_directories(diag);
  for (const char* name : {"ledger-42.zvq", "ledger-43-1.zvq", "salt.zvq", "x.zvtmp", "notes.txt"})
    zorva::test::write_file(diag / name, "{}");
  json summary = json::parse(d_.get("/api/diagnostics").body);
  EXPECT_EQ(summary["segments"], 2);
  EXPECT_EQ(summary["oldest"], 42);
  EXPECT_EQ(summary["newest"], 43);
  EXPECT_EQ(summary["persisted"], true);
  EXPECT_EQ(json::parse(post(d_, "/api/diagnostics/clear", "", csrf_).body), json::parse(R"({"ok":true,"removed":2})"));
  EXPECT_TRUE(fs::exists(diag / "notes.txt"));
  EXPECT_FALSE(fs::exists(diag / "salt.zvq") || fs::exists(diag / "x.zvtmp") || fs::exists(diag / "ledger-42.zvq"));

  // Sign-out: the account, its token and its plan are gone.
  const Reply out = post(d_, "/api/auth/logout", "", csrf_);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  who = json::parse(d_.get("/api/auth/whoami").body);
  EXPECT_EQ(who["signedIn"], false);
  EXPECT_TRUE(who["plan"].is_null()) << who.dump();
  EXPECT_EQ(post(d_, "/api/auth/logout", "", csrf_).status, 200);  // nobody signed in

  // A sign-out while a sign-in waits for its approval: the sign-in answers
  // 409 and does not survive.
  Process pending = start_post(d_, "/api/auth/login", R"({"device":true})", csrf_);
  ASSERT_TRUE(d_.wait_for_line("Waiting for approval", 90s)) << d_.output();
  ASSERT_EQ(post(d_, "/api/auth/logout", "", csrf_).status, 200);
  // The code shown is the one just printed: approve it from the output.
  const std::string all = d_.output();
  std::string code, uri;
  const std::regex code_re("and enter the code:  (\\S+)"), uri_re("  (http\\S+)");
  for (std::sregex_iterator it(all.begin(), all.end(), code_re), end; it != end; ++it) code = (*it)[1];
  for (std::sregex_iterator it(all.begin(), all.end(), uri_re), end; it != end; ++it) uri = (*it)[1];
  ASSERT_FALSE(code.empty() || uri.empty()) << all;
  zorva::test::OidcBrowser().approve_device(uri, code, "u-ann");
  const Reply overtaken = reply_of(pending, 150s);
  EXPECT_EQ(overtaken.status, 409) << overtaken.body;
  EXPECT_EQ(overtaken.body, "signed out while the sign-in was pending");
  EXPECT_EQ(json::parse(d_.get("/api/auth/whoami").body)["signedIn"], false);
}

TEST_F(AccountNet, AProfileWithoutItsKeyIsLockedAndItsResetWipesIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(sign_in().status, 200) << d_.output();
  ASSERT_EQ(post(d_, "/api/settings", "{}", csrf_).status, 200);
  ASSERT_TRUE(fs::exists(user_ / ".sealed"));
  zorva::test::write_file(user_ / "upload.tmp", "x");
  zorva::test::write_file(user_ / "notes.txt", "kept");

  // The daemon starts again while the signalling server is gone: the key
  // does not come, and the sealed profile stays locked.
  d_.stop();
  server_.stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(d_.output().find("zorvad: profile key fetch failed ("), std::string::npos) << d_.output();
  const Reply locked = d_.get("/api/settings");
  EXPECT_EQ(locked.status, 423);
  EXPECT_EQ(json::parse(locked.body), json::parse(R"({"locked":true})"));
  EXPECT_EQ(post(d_, "/api/settings", "{}", csrf_).body, "profile is locked — reconnect to unlock");

  const Reply reset = post(d_, "/api/profile/reset", "", csrf_);
  ASSERT_EQ(reset.status, 200) << reset.body;
  json body = json::parse(reset.body);
  EXPECT_EQ(body["ok"], true);
  const auto removed = body["removed"].get<std::vector<std::string>>();
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.front(), "gui_settings.json");
  EXPECT_EQ(removed.back(), ".sealed");
  for (const char* name : {"gui_settings.json", "secrets.json.enc", ".sealed", "profile.meta.json", "upload.tmp"})
    EXPECT_FALSE(fs::exists(user_ / name)) << name;
  EXPECT_TRUE(fs::exists(user_ / "notes.txt"));

  // A fresh, plain profile of the same account: settings read again.
  EXPECT_EQ(d_.get("/api/settings").status, 200);
  EXPECT_EQ(post(d_, "/api/profile/reset", "", csrf_).body, "the profile is not locked — nothing to reset");
  EXPECT_EQ(json::parse(d_.get("/api/auth/whoami").body)["signedIn"], true);
}

}  // namespace
}  // namespace zorva::webd::testing
