// Sign-in from the Profile section against the test identity provider: the
// sign-in client of the command line, driven by the window's button, with
// the provider's pages in place of the system browser.
#include "account/account.hpp"
#include "headless_frames.hpp"
#include "main/app_services.hpp"
#include "platform/runtime.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <thread>

namespace zorva::gui {
namespace {

zorva::test::OidcProvider::Options provider_options() {
  zorva::test::OidcProvider::Options o;
  o.native = zorva::test::OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  return o;
}

class SignInNet : public HeadlessFrames {
 protected:
  SignInNet()
      : idp_(provider_options()),
        root_("ZORVA_CONFIG_ROOT", dir_.path().string()),
        issuer_("ZORVA_OIDC_ISSUER", idp_.issuer() + "/"),
        client_("ZORVA_OIDC_CLIENT_ID", nullptr) {
    core::reset_process_state_for_testing();
    core::set_credential_backend(core::make_file_backend());
  }
  ~SignInNet() override { core::reset_process_state_for_testing(); }
  void SetUp() override {
    HeadlessFrames::SetUp();
    auto s = std::make_shared<AppServices>();
    s->account = account_services_with_browser([this](const std::string& url) {
      urls_.push_back(url);
      browser_ = std::thread([this, url] { page_ = zorva::test::OidcBrowser().approve(url, "u-ann"); });
    });
    s->profile = system_profile_env();
    app.services = s;
    app.runtime = std::make_shared<Runtime>(2);
  }
  void TearDown() override {
    app.runtime.reset();
    if (browser_.joinable()) browser_.join();
    HeadlessFrames::TearDown();
  }

  zorva::test::OidcProvider idp_;
  zorva::test::TempDir dir_;
  zorva::test::EnvVar root_, issuer_, client_;
  std::thread browser_;
  zorva::test::OidcBrowser::Page page_;
  std::vector<std::string> urls_;  // what the browser was sent to

  // Frames until the account task that runs has ended.
  bool account_settles() {
    const bool done = wait_until([&] { return !read_shared(app.account).signing_in; }, 3000);
    if (browser_.joinable()) browser_.join();
    return done;
  }
};

TEST_F(SignInNet, TheProfileSectionSignsInAndOutThroughTheSignInClient) {
  open_view(app, View::Settings);
  app.settings_section = 1;  // Profile
  ASSERT_TRUE(press(translate("settings.sign_in")));
  ASSERT_TRUE(account_settles());
  const AccountRecord a = read_shared(app.account);
  ASSERT_EQ(a.error, std::nullopt) << *a.error;
  EXPECT_EQ(a.display, "Ann <ann@example.test>");
  EXPECT_EQ(a.account_id, "u-ann");
  EXPECT_EQ(a.plan, "premium");
  EXPECT_EQ(page_.status, 200);
  // The same stored sign-in the command line reads; the active account is
  // Ann's, so the next frame reads her profile.
  auto stored = core::load_stored_sign_in();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->subject, "u-ann");
  frame();
  EXPECT_EQ(app.settings_account, core::active_account());
  EXPECT_TRUE(app.settings_account.has_value());
  frame();
  EXPECT_TRUE(contains(texts, "Signed in: Ann <ann@example.test>"));
  EXPECT_TRUE(contains(texts, "Plan: Premium · max unlimited"));

  ASSERT_TRUE(press(translate("settings.sign_out")));
  bool gone = false;
  for (int i = 0; i < 1000 && !gone; ++i) {
    frame();
    auto s = core::load_stored_sign_in();
    gone = s && !*s;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
  frame();
  EXPECT_EQ(app.settings_account, std::nullopt);
  EXPECT_TRUE(contains(texts, "\u26A0 " + translate("settings.not_signed_in")));
}

// The account menu's two-factor setup is a sign-in that asks the provider
// for its action; this provider answers without an action status, so the
// outcome is the "check your account" notice, and the account stays.
TEST_F(SignInNet, TwoFactorSetupFromTheAccountMenuKeepsTheAccount) {
  open_view(app, View::Settings);
  app.settings_section = 1;
  ASSERT_TRUE(press(translate("settings.sign_in")));
  ASSERT_TRUE(account_settles());
  ASSERT_EQ(read_shared(app.account).account_id, "u-ann");
  app.show_settings = false;

  ASSERT_TRUE(press("account-chip", 300));
  ASSERT_TRUE(press(translate("settings.twofa"), 300));
  ASSERT_TRUE(account_settles()) << urls_.back();
  ASSERT_EQ(urls_.size(), 2u);
  EXPECT_NE(urls_[1].find("kc_action=CONFIGURE_TOTP"), std::string::npos) << urls_[1];
  EXPECT_EQ(urls_[0].find("kc_action"), std::string::npos);
  EXPECT_EQ(page_.status, 200);
  const AccountRecord a = read_shared(app.account);
  EXPECT_EQ(a.error, std::nullopt) << a.error.value_or("");
  EXPECT_EQ(a.notice, "Two-factor setup finished \u2014 check your account.");
  EXPECT_EQ(a.account_id, "u-ann");
  EXPECT_EQ(a.display, "Ann <ann@example.test>");
}

}  // namespace
}  // namespace zorva::gui
