// The account record's reducers, and in frames of the real update: the chip
// and its menu, sign-in and sign-out through stand-in services, the locked
// profile's start-over and the state reload after an account or key change.
#include "account/account.hpp"
#include "headless_frames.hpp"
#include "main/app_services.hpp"
#include "format/text.hpp"
#include "main/settings_map.hpp"
#include "pages/pages.hpp"
#include "platform/runtime.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <zorva/core/firewall.hpp>
#include <zorva/core/texts.hpp>

#include <thread>

namespace zorva::gui {
namespace {

core::SignedInAccount ann() { return {"u-ann", "Ann", "ann@example.test", "premium", std::nullopt}; }

TEST(AccountRecord, SignInOutcomes) {
  struct Case {
    const char* what;
    std::uint64_t started, now;
    bool ok;
    bool void_result;
    std::optional<std::string> display, error;
  } cases[] = {
      {"success", 0, 0, true, false, "Ann <ann@example.test>", std::nullopt},
      {"failure keeps the account", 0, 0, false, false, "Bob", "denied"},
      {"signed out meanwhile", 0, 1, true, true, "Bob", "old"},
  };
  for (const auto& c : cases) {
    AccountRecord a;
    a.display = "Bob";
    a.account_id = "u-bob";
    a.error = "old";
    a.notice = "kept";
    a.signing_in = true;
    a.generation = c.now;
    const Result<core::AccountInfo> outcome = c.ok ? Result<core::AccountInfo>(ann()) : fail("denied");
    EXPECT_EQ(finish_sign_in(a, c.started, outcome), c.void_result) << c.what;
    EXPECT_FALSE(a.signing_in) << c.what;
    EXPECT_EQ(a.display, c.display) << c.what;
    EXPECT_EQ(a.error, c.error) << c.what;
    EXPECT_EQ(a.notice, "kept") << c.what;
  }
}

TEST(AccountRecord, WatcherRounds) {
  using Session = Result<std::optional<core::SignedInAccount>>;
  AccountRecord a;
  a.error = "e";
  // Another program signed in; then the same subject with another plan is
  // not picked up; a read error changes nothing; a sign-out clears.
  EXPECT_TRUE(watch_round(a, Session(ann())));
  EXPECT_EQ(a.display, "Ann <ann@example.test>");
  auto other = ann();
  other.plan = "free";
  EXPECT_FALSE(watch_round(a, Session(other)));
  EXPECT_EQ(a.plan, "premium");
  EXPECT_FALSE(watch_round(a, Session(fail("keychain"))));
  EXPECT_TRUE(watch_round(a, Session(std::nullopt)));
  EXPECT_EQ(a.display, std::nullopt);
  EXPECT_EQ(a.error, "e");
  EXPECT_FALSE(watch_round(a, Session(std::nullopt)));
  // Nothing while a sign-in runs.
  a.signing_in = true;
  EXPECT_FALSE(watch_round(a, Session(ann())));
  EXPECT_EQ(a.display, std::nullopt);
}

TEST(AccountRecord, PlanLineTexts) {
  EXPECT_EQ(plan_line_texts(std::nullopt), std::nullopt);
  using Line = std::pair<std::string, std::string>;
  // The claim names its plan trimmed and in any letter case; the line shows
  // the plan's name and its limit in the window's language.
  const std::pair<std::string, Line> cases[] = {
      {"premium", {"Premium", "unlimited"}}, {" Premium ", {"Premium", "unlimited"}},
      {"BASIC", {"Basic", "unlimited"}},     {"Max\t", {"Max", "unlimited"}},
      {"gold", {"Free", "500 MB"}},          {"", {"Free", "500 MB"}},
      {" Free", {"Free", "500 MB"}},
  };
  for (const auto& [claim, line] : cases) EXPECT_EQ(plan_line_texts(claim), line) << "[" << claim << "]";
  set_language("ru");
  EXPECT_EQ(plan_line_texts("premium"), (Line{"Премиум", "без ограничений"}));
  EXPECT_EQ(plan_line_texts("gold"), (Line{"Бесплатный", "500 МБ"}));
  set_language("en");
}

// A profile the test controls: which account is active, whether its key is
// held, whether it is sealed, and the settings each account's file holds.
struct FakeProfile {
  std::optional<std::string> account;
  std::optional<std::uint32_t> key;
  bool sealed = false;
  std::map<std::string, core::AppSettings> files;
  int resets = 0;
  int loads = 0;
};

class AccountFrames : public HeadlessFrames {
 protected:
  void SetUp() override {
    HeadlessFrames::SetUp();
    auto s = std::make_shared<AppServices>();
    s->account.sign_in = [this](const SignInAsking&) -> Result<core::AccountInfo> {
      std::unique_lock lk(gate_mutex);
      gate_cv.wait(lk, [&] { return gate_open; });
      return next_sign_in;
    };
    s->account.forget_sign_in = [this](bool) { ++forgets; };
    ProfileEnv& p = s->profile;
    p.active_account = [this] { return profile->account; };
    p.profile_key_version = [this] { return profile->key; };
    p.seal_marker_exists = [this] { return profile->sealed; };
    p.load = [this](bool locked) {
      ++profile->loads;
      if (locked || !profile->account) return core::AppSettings{};
      return profile->files[*profile->account];
    };
    p.download_dir = "/dl";
    p.reset_locked = [this]() -> Result<std::vector<std::string>> {
      if (!(profile->account && !profile->key && profile->sealed))
        return fail("the profile is not locked — nothing to reset");
      ++profile->resets;
      profile->sealed = false;
      profile->files.erase(*profile->account);
      return std::vector<std::string>{"gui_settings.json", ".sealed"};
    };
    app.services = s;
    own_services = s;
    app.runtime = std::make_shared<Runtime>(2);
    services.save.active_account = p.active_account;
    services.save.profile_key_version = p.profile_key_version;
  }
  void TearDown() override {
    open_gate();
    app.runtime.reset();
    HeadlessFrames::TearDown();
  }
  void open_gate() {
    std::lock_guard lk(gate_mutex);
    gate_open = true;
    gate_cv.notify_all();
  }
  // Frames until `pred` holds (the tasks run on the runtime), at most 10 s.
  bool frames_until(const std::function<bool()>& pred) {
    for (int i = 0; i < 1000; ++i) {
      frame();
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::optional<std::string> shown_account() { return read_shared(app.account).display; }
  // A click on the item labelled `text` in the navigation column (the chip
  // and its menu).
  bool press_nav(std::string_view text) { return press(text, 300); }

  std::shared_ptr<FakeProfile> profile = std::make_shared<FakeProfile>();
  std::shared_ptr<AppServices> own_services;
  std::mutex gate_mutex;
  std::condition_variable gate_cv;
  bool gate_open = false;
  Result<core::AccountInfo> next_sign_in = ann();
  std::atomic<int> forgets{0};
};

TEST_F(AccountFrames, ChipAndMenuSignInAndOut) {
  frame();
  EXPECT_TRUE(contains(texts, translate("settings.not_signed_in")));
  EXPECT_TRUE(contains(texts, "?"));
  ASSERT_TRUE(press_nav("account-chip"));
  ASSERT_TRUE(press_nav(translate("settings.sign_in")));
  // The sign-in waits in the browser: the chip says so.
  frame();
  EXPECT_TRUE(read_shared(app.account).signing_in);
  EXPECT_TRUE(contains(texts, translate("settings.signing_in")));
  EXPECT_TRUE(contains(texts, "\u2026"));
  open_gate();
  ASSERT_TRUE(frames_until([&] { return shown_account().has_value(); }));
  EXPECT_EQ(shown_account(), "Ann <ann@example.test>");
  frame();
  // The chip: the name whole, or as far as the chip has room with the rest
  // cut with "…" (no longer at a count of characters).
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
    const std::string name = "Ann <ann@example.test>";
    return t == name || (t.size() > 18 && t.ends_with("\u2026") && name.starts_with(t.substr(0, t.size() - 3)));
  }));
  EXPECT_FALSE(contains(texts, truncate_label_chars("Ann <ann@example.test>", 15)));
  // The completed sign-in closed the menu (its Sign out would sit where
  // Sign in was, under the pointer); opened again it shows the account,
  // its plan line and its actions.
  EXPECT_FALSE(contains(texts, "Plan: Premium · max unlimited"));
  EXPECT_FALSE(std::any_of(buttons.begin(), buttons.end(),
                           [](const ui::LoggedButton& b) { return b.text == translate("settings.sign_out"); }));
  ASSERT_TRUE(press_nav("account-chip"));
  frame();
  EXPECT_TRUE(contains(texts, "Plan: Premium · max unlimited"));
  ASSERT_TRUE(press_nav(translate("settings.sign_out")));
  frame();
  const AccountRecord a = read_shared(app.account);
  EXPECT_EQ(a.display, std::nullopt);
  EXPECT_EQ(a.generation, 1u);
  EXPECT_TRUE(frames_until([&] { return forgets.load() == 1; }));
}

TEST_F(AccountFrames, ASignOutDuringTheSignInVoidsIt) {
  // Signed in already; a two-step: Profile section sign-out while a sign-in
  // started from the menu still waits.
  {
    std::lock_guard lk(app.account->mutex);
    app.account->value.display = "Bob";
    app.account->value.account_id = "u-bob";
  }
  open_view(app, View::Settings);
  app.settings_section = static_cast<std::uint8_t>(SettingsSection::Profile);
  frame();
  EXPECT_TRUE(contains(texts, fill(translate("settings.signed_in_as"), "{user}", "Bob")));
  ASSERT_TRUE(press(translate("settings.sign_out")));
  EXPECT_TRUE(frames_until([&] { return forgets.load() == 1; }));
  ASSERT_TRUE(press(translate("settings.sign_in")));
  {
    // A sign-out (another view) while the browser is still open.
    std::lock_guard lk(app.account->mutex);
    ++app.account->value.generation;
  }
  open_gate();
  ASSERT_TRUE(frames_until([&] { return !read_shared(app.account).signing_in; }));
  EXPECT_EQ(shown_account(), std::nullopt);
  EXPECT_TRUE(frames_until([&] { return forgets.load() == 2; }));  // the void sign-in is forgotten

  // A failed sign-in shows its error in the section, and Retry beside it
  // signs in again.
  next_sign_in = fail("authorization error: access_denied");
  ASSERT_TRUE(press(translate("settings.sign_in")));
  ASSERT_TRUE(frames_until([&] { return !read_shared(app.account).signing_in; }));
  frame();
  EXPECT_TRUE(contains(texts, "\u2715 authorization error: access_denied"));
  next_sign_in = ann();
  ASSERT_TRUE(press(translate("common.retry")));
  ASSERT_TRUE(frames_until([&] { return shown_account().has_value(); }));
  frame();
  EXPECT_FALSE(contains(texts, "\u2715 authorization error: access_denied"));
}

TEST_F(AccountFrames, ALockedProfileStartsOverOnlyWhenTheServerSaysItsKeyIsGone) {
  using S = ProfileUnlockSlot::State;
  auto next = std::make_shared<Locked<ProfileUnlockSlot>>();
  next->value = {S::Failed, 0, "network: refused"};
  own_services->profile.unlock = [next](auto) { return read_shared(next); };
  auto answer = [&](ProfileUnlockSlot v) {
    std::lock_guard lk(next->mutex);
    next->value = std::move(v);
  };
  auto slot = [&] { return read_shared(app.profile_unlock).state; };
  profile->account = "acct-a";
  profile->sealed = true;
  core::AppSettings a_file;
  a_file.share_usage = false;
  profile->files["acct-a"] = a_file;
  ASSERT_TRUE(frames_until([&] { return slot() == S::Failed; }));
  frame();
  EXPECT_TRUE(app.profile_locked);
  EXPECT_EQ(app.settings_account, "acct-a");
  // Locked: the file could not be read, defaults stand.
  EXPECT_TRUE(app.prefs.share_usage);
  // The server out of reach: Retry, and nothing that deletes.
  EXPECT_TRUE(contains(texts, translate("account.profile_locked")));
  EXPECT_FALSE(press(translate("account.reset_profile")));

  // The server answers that the key is gone (asked at once on Retry).
  answer({S::KeyGone, 0, "not found"});
  ASSERT_TRUE(press(translate("common.retry")));
  ASSERT_TRUE(frames_until([&] { return slot() == S::KeyGone; }));
  frame();
  EXPECT_TRUE(contains(texts, translate("account.profile_key_gone")));
  ASSERT_TRUE(press(translate("account.reset_profile")));
  frame();
  EXPECT_TRUE(contains(texts, translate("account.reset_profile_title")));
  EXPECT_TRUE(contains(texts, translate("account.reset_profile_body")));
  ASSERT_TRUE(press(translate("common.cancel")));
  frame();
  EXPECT_EQ(profile->resets, 0);
  EXPECT_TRUE(app.profile_locked);

  // The key arrives (another program unlocked): the profile is read again.
  profile->key = 4;
  frame();
  EXPECT_FALSE(app.profile_locked);
  EXPECT_FALSE(app.prefs.share_usage);
  EXPECT_EQ(app.settings_key_version, 4u);
  EXPECT_FALSE(contains(texts, translate("account.profile_locked")));
  EXPECT_FALSE(contains(texts, translate("account.profile_key_gone")));

  // Key lost again: asked afresh; once the server says it is gone, the
  // start-over deletes and reloads.
  profile->key.reset();
  ASSERT_TRUE(frames_until([&] { return slot() == S::KeyGone; }));
  frame();
  EXPECT_TRUE(app.profile_locked);
  ASSERT_TRUE(press(translate("account.reset_profile")));
  ASSERT_TRUE(press(translate("account.reset_profile_confirm")));
  frame();
  EXPECT_EQ(profile->resets, 1);
  EXPECT_FALSE(app.profile_locked);
  EXPECT_FALSE(app.show_reset_profile);
  EXPECT_FALSE(contains(texts, translate("account.profile_locked")));
  // A second start-over of a profile no longer locked is refused: a notice.
  app.show_reset_profile = true;
  ASSERT_TRUE(press(translate("account.reset_profile_confirm")));
  EXPECT_EQ(profile->resets, 1);
  EXPECT_TRUE(std::find(app.notices.begin(), app.notices.end(), "the profile is not locked — nothing to reset") !=
              app.notices.end());
}

TEST_F(AccountFrames, ALockedProfileAsksForItsKeyAgainAfterGrowingPausesAndAtOnceOnRetry) {
  using S = ProfileUnlockSlot::State;
  std::atomic<int> asked{0};
  auto next = std::make_shared<Locked<ProfileUnlockSlot>>();
  next->value = {S::Failed, 0, "network: refused"};
  own_services->profile.unlock = [&asked, next](auto) {
    ++asked;
    return read_shared(next);
  };
  own_services->profile.unlock_retry_delays = {2s, 4s};
  auto answer = [&](ProfileUnlockSlot v) {
    std::lock_guard lk(next->mutex);
    next->value = std::move(v);
  };
  auto slot = [&] { return read_shared(app.profile_unlock).state; };
  auto locked_notices = [&] {
    return std::count(app.notices.begin(), app.notices.end(), translate("account.profile_locked"));
  };
  profile->account = "acct-a";
  profile->sealed = true;
  ASSERT_TRUE(frames_until([&] { return slot() == S::Failed; }));
  idle_frames(5);
  EXPECT_EQ(asked, 1);  // not before its pause
  EXPECT_EQ(locked_notices(), 1);
  // The pauses: 2 s, then 4 s, then 4 s again.
  for (const auto pause : {2s, 4s, 4s}) {
    const int before = asked;
    clock_ += pause - 500ms;
    idle_frames(3);
    EXPECT_EQ(asked, before) << pause.count();
    clock_ += 500ms;
    ASSERT_TRUE(frames_until([&] { return asked == before + 1 && slot() == S::Failed; })) << pause.count();
  }
  EXPECT_EQ(locked_notices(), 1);  // said once for the locked period
  // Retry asks at once.
  ASSERT_TRUE(press(translate("common.retry")));
  ASSERT_TRUE(frames_until([&] { return asked == 5 && slot() == S::Failed; }));

  // Its key arrives and the profile opens; nothing is asked after that.
  answer({S::Unlocked, 7, {}});
  clock_ += 5s;
  ASSERT_TRUE(frames_until([&] { return slot() == S::Unlocked; }));
  EXPECT_EQ(asked, 6);
  profile->key = 7;
  frame();
  EXPECT_FALSE(app.profile_locked);
  EXPECT_EQ(app.settings_key_version, 7u);
  clock_ += 60s;
  idle_frames(3);
  EXPECT_EQ(asked, 6);

  // A server that says the key is gone is asked again only on Retry.
  answer({S::KeyGone, 0, "not found"});
  profile->key.reset();
  profile->account = "acct-b";
  ASSERT_TRUE(frames_until([&] { return slot() == S::KeyGone; }));
  EXPECT_EQ(asked, 7);
  clock_ += 60s;
  idle_frames(3);
  EXPECT_EQ(asked, 7);

  // A profile that was never sealed on a server without a key service:
  // asked once, silently.
  answer({S::NoKey, 0, {}});
  app.notices.clear();
  profile->sealed = false;
  profile->account = "acct-c";
  ASSERT_TRUE(frames_until([&] { return slot() == S::NoKey; }));
  clock_ += 60s;
  idle_frames(3);
  EXPECT_EQ(asked, 8);
  EXPECT_EQ(locked_notices(), 0);
  // Sealed, the same answer is asked again after its pause (a hub that is
  // still starting answers so too).
  profile->sealed = true;
  profile->account = "acct-d";
  ASSERT_TRUE(frames_until([&] { return slot() == S::NoKey; }));
  clock_ += 3s;
  ASSERT_TRUE(frames_until([&] { return asked == 10; }));
}

TEST_F(AccountFrames, AnAccountSwitchReloadsTheProfileBeforeAnythingIsSaved) {
  core::AppSettings a_file, b_file;
  a_file.transport = "https";
  a_file.enforce_verification = true;
  b_file.theme = "light";
  profile->files = {{"acct-a", a_file}, {"acct-b", b_file}};
  profile->account = "acct-a";
  profile->key = 1;
  app.settings_section = static_cast<std::uint8_t>(SettingsSection::Security);
  frame();
  EXPECT_EQ(app.prefs.transport, 2);
  EXPECT_TRUE(enforce_verification_flag());
  {
    std::lock_guard lk(app.session_peer->mutex);
    app.session_peer->value = SessionPeer{"peer", true};
  }
  app.show_diagnostics_clear = true;
  app.prefs.share_usage = false;  // an unsaved edit under account a
  std::vector<std::optional<std::string>> saved_for;
  services.save.update = [&](const core::SettingsChange&, const core::AppSettings& whole) -> Result<core::AppSettings> {
    saved_for.push_back(profile->account);
    return whole;
  };
  // Another program signs in as b (the key of b is held, other generation).
  profile->account = "acct-b";
  profile->key = 2;
  frame();
  EXPECT_EQ(app.settings_account, "acct-b");
  EXPECT_EQ(app.prefs.transport, 0);     // b's file, over the defaults
  EXPECT_EQ(app.prefs.theme, "light");
  EXPECT_TRUE(app.prefs.share_usage);    // a's edit did not follow
  EXPECT_FALSE(enforce_verification_flag());
  EXPECT_EQ(read_shared(app.session_peer), std::nullopt);
  EXPECT_FALSE(app.show_diagnostics_clear);
  EXPECT_EQ(app.settings_section, static_cast<std::uint8_t>(SettingsSection::Security));
  // Nothing of a's state was written into b's file.
  EXPECT_TRUE(saved_for.empty());
  app.prefs.cipher = 3;
  frame();
  ASSERT_EQ(saved_for.size(), 1u);
  EXPECT_EQ(saved_for[0], "acct-b");
  set_enforce_verification_flag(false);
}

// The firewall window on this system: the host state is reported, and
// adding the rule answers plainly that the host tools keep no per-program
// rules (the core's own text, not a success); the window offers what works
// here instead, the ports to allow with the tool that is on.
TEST_F(AccountFrames, TheFirewallWindowReportsTheHostAndRefusesARule) {
  auto s = std::make_shared<AppServices>(*app.services);
  s->firewall = system_firewall_services();
  s->firewall.probe = [] {
    FirewallStatus f;
    f.probed = f.enabled = true;
    f.tool = "ufw";
    f.allow_commands = core::allow_port_commands("ufw", {{48999, "udp"}});
    return f;
  };
  app.services = s;
  start_firewall_probe(app);
  ASSERT_TRUE(frames_until([&] { return read_shared(app.firewall).enabled; }));
  frame();
  EXPECT_TRUE(contains(texts, translate("firewall.prompt")));
  // The banner's button starts the change at once; as the rule is still
  // missing afterwards, the banner stays and shows the outcome under the
  // prompt, where the user clicked.
  ASSERT_TRUE(press(translate("firewall.add_button")));
  ASSERT_TRUE(frames_until([&] { return read_shared(app.firewall).status_text.has_value(); }));
  const std::string refused = fill(translate("firewall.add_failed"), "{error}", core::texts::kAddRuleUnsupported);
  EXPECT_EQ(read_shared(app.firewall).status_text, refused);
  frame();
  EXPECT_TRUE(contains(texts, translate("firewall.prompt")));
  EXPECT_TRUE(contains(texts, refused));
  EXPECT_FALSE(app.show_firewall);
  // The status bar's shield opens the window, which shows the outcome and
  // the ports to allow with ufw, not a program-wide exception.
  ASSERT_TRUE(press(translate("firewall.prompt")));
  frame();
  EXPECT_TRUE(app.show_firewall);
  EXPECT_TRUE(contains(texts, translate("firewall.enabled_line")));
  EXPECT_TRUE(contains(texts, translate("firewall.rule_line_absent")));
  EXPECT_TRUE(contains(texts, refused));
  EXPECT_TRUE(contains(texts, "Ports: ufw keeps no exception for a single program. Allow these ports for zorva to "
                              "receive connections:"));
  EXPECT_TRUE(contains(texts, "sudo ufw allow 48999/udp"));
  ASSERT_TRUE(press(translate("firewall.add_button")));  // the window's own button
  ASSERT_TRUE(frames_until([&] { return read_shared(app.firewall).status_text.has_value(); }));
  const FirewallStatus f = read_shared(app.firewall);
  EXPECT_FALSE(f.rule_present);
  EXPECT_FALSE(f.fixing);
  EXPECT_EQ(f.status_text, fill(translate("firewall.add_failed"), "{error}", core::texts::kAddRuleUnsupported));
  frame();
  // Shown where the user clicked: in the window, not in the banner.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), *f.status_text), 1);
  // The outcome is put into words when drawn: another language, and the
  // window says it in that one, the tool's own words kept.
  set_language("pl");
  frame();
  EXPECT_TRUE(contains(texts, fill(translate("firewall.add_failed"), "{error}", core::texts::kAddRuleUnsupported)));
  EXPECT_FALSE(contains(texts, refused));
  set_language("en");
  ASSERT_TRUE(press(translate("common.close")));
  EXPECT_FALSE(app.show_firewall);
}

}  // namespace
}  // namespace zorva::gui
