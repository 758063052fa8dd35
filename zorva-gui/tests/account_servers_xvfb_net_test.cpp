// The servers the real program asks with the signed-in account's token,
// under Xvfb with real pointer input, in a network namespace of the test's
// own (nothing listens on the built-in default's port 8080 there): a
// server the settings name over plain ws:// on an address that is not
// loopback gets nothing and the pages say why; a hub the settings name on
// a port of its own gives the profile key, and the account's files get
// sealed.
#include "loopback_hub.hpp"
#include "platform/images.hpp"
#include "signed_in_frames.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/user_dirs.hpp>
#include <zorva/test/private_network.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using zorva::test::OidcProvider;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  return o;
}

// Entered before the fixture's servers start, so that they, the X server
// and the program share the namespace.
struct PrivateNetwork {
  bool entered = zorva::test::enter_private_network();
};

class AccountServersWindow : protected PrivateNetwork, public SignedInFrames {
 protected:
  AccountServersWindow() : SignedInFrames(provider_options(), "u-ann") {}

  std::optional<std::string> unavailable() {
    if (!entered) return std::string("needs root (a network namespace)");
    if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
      return std::string("Xvfb or xdotool not installed");
    return std::nullopt;
  }
  fs::path user_dir() const { return dir_ / "cfg" / "users" / core::account_dir_name("u-ann"); }
  // Signed in here (the program finds the stored sign-in), the account's
  // files left as a first start finds them: settings naming `signal`, no
  // profile metadata, nothing sealed.
  void sign_in_with_settings(const std::string& signal) {
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    idle_frames(3);
    ASSERT_FALSE(fs::exists(user_dir() / ".sealed"));
    fs::remove(user_dir() / "profile.meta.json");
    std::ofstream(user_dir() / "gui_settings.json")
        << R"({"security_profile": "standard", "theme": "light", "show_start_page": false, "signal": ")" << signal
        << R"(", "language": "en"})";
  }
  zorva::test::Process::Options run_options(const std::string& page, const std::string& script) {
    std::ofstream(dir_ / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir_.path(), page);
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    return o;
  }
};

constexpr const char* kTagRefusal =
    "refusing to attach bearer token to untrusted or cleartext tag URL (http://10.77.0.1:24300/tag): not sent. Set "
    "ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// server.";
constexpr const char* kStorageRefusal =
    "refusing to attach bearer token to untrusted or cleartext storage URL (http://10.77.0.1:24300/storage): not "
    "sent. Set ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// server.";

// The settings name ws://10.77.0.1:24300/ws, where a logging server
// listens: the Cloud page says why it sends nothing there, the tag
// directory's fetches say it on standard error (as the signalling dial
// does), also once the Contacts page is opened with a click, and the
// logging server never sees the token.
TEST_F(AccountServersWindow, NoPageHandsTheTokenToACleartextServer) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  if (const auto e = zorva::test::add_private_address("10.77.0.1/24"); !e.empty()) GTEST_SKIP() << e;
  zorva::test::HeadLog far({{"10.77.0.1", 24300}});
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://10.77.0.1:24300/ws"));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string go = (dir_ / "go").string();
  const std::string script =
      "wait 90000 refusing to attach bearer token to untrusted or cleartext storage URL\nframes 3\n"
      "texts cloud.txt\nbuttons cloud-buttons.txt\nidle 120000 " + go + "\nframes 10\ntexts contacts.txt\n"
      "idle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto contacts = testing::find_button(testing::buttons_when_written(dir_ / "cloud-buttons.txt"), "Contacts");
  ASSERT_TRUE(contacts) << p.output();
  ASSERT_TRUE(x.click(*win, contacts->x, contacts->y));
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();

  const std::string cloud = zorva::test::read_file(dir_ / "cloud.txt");
  EXPECT_NE(cloud.find(kStorageRefusal), std::string::npos) << cloud;
  const std::string page = zorva::test::read_file(dir_ / "contacts.txt");
  EXPECT_NE(page.find("Contacts"), std::string::npos) << page;
  EXPECT_NE(p.output().find(std::string("[tag] profile fetch failed: ") + kTagRefusal + "\n"), std::string::npos)
      << p.output();
  std::string heads;
  for (const auto& s : far.with_authorization()) heads += s.where + "\n" + s.head + "\n\n";
  EXPECT_TRUE(far.with_authorization().empty()) << heads;
}

// The settings name the fixture's hub, on a port of its own: the program
// asks it for the profile key at its start, the account's files get sealed
// with the marker naming the hub, the claim dialog offers the hub's
// suggestions, and after "Later" and a click on Contacts the page reads
// the hub's tag directory (no tag claimed yet).
TEST_F(AccountServersWindow, TheSettingsHubGivesTheProfileKey) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings(signal_.url()));
  ASSERT_EQ(signal_.url().find(":8080/"), std::string::npos);
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string later = (dir_ / "later").string(), go = (dir_ / "go").string();
  const std::string script = "wait 90000 Choose your zorvatag\nframes 3\ntexts dialog.txt\nbuttons dialog-buttons.txt\n"
                             "idle 120000 " + later + "\nframes 5\nbuttons page-buttons.txt\nidle 120000 " + go +
                             "\nframes 3\nwait 60000 Choose your @tag first\nframes 3\ntexts contacts.txt\nidle 300\n"
                             "close\n";
  auto p = testing::start_gui_on(x, run_options("cloud", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  for (auto until = std::chrono::steady_clock::now() + 90s;
       !fs::exists(user_dir() / ".sealed") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(fs::exists(user_dir() / ".sealed")) << p.output();
  const auto marker = nlohmann::json::parse(zorva::test::read_file(user_dir() / ".sealed"), nullptr, false);
  EXPECT_EQ(marker.value("signal", ""), signal_.url()) << marker.dump();
  for (auto until = std::chrono::steady_clock::now() + 30s;
       zorva::test::read_file(user_dir() / "gui_settings.json").rfind("ZVQ1", 0) != 0 &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(200ms);
  EXPECT_EQ(zorva::test::read_file(user_dir() / "gui_settings.json").rfind("ZVQ1", 0), 0u);

  const auto button = [&](const char* dump, const char* text) {
    return testing::find_button(testing::buttons_when_written(dir_ / dump), text);
  };
  const auto later_button = button("dialog-buttons.txt", "Later");
  ASSERT_TRUE(later_button) << p.output();
  ASSERT_TRUE(x.click(*win, later_button->x, later_button->y));
  std::ofstream(later) << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto contacts = button("page-buttons.txt", "Contacts");
  ASSERT_TRUE(contacts) << p.output();
  ASSERT_TRUE(x.click(*win, contacts->x, contacts->y));
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  const std::string dialog = zorva::test::read_file(dir_ / "dialog.txt");
  EXPECT_NE(dialog.find("@ann_1"), std::string::npos) << dialog;
  const std::string page = zorva::test::read_file(dir_ / "contacts.txt");
  EXPECT_NE(page.find("Choose your @tag first \u2014 contacts and chat are tied to it."), std::string::npos) << page;
  EXPECT_EQ(p.output().find("[tag] profile fetch failed"), std::string::npos) << p.output();
}

// Where the pictures of rest_against_pointer_move are kept.
fs::path rest_artifacts() { return fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "account_servers"; }

// The hub is down when the window starts: the Contacts page says why it
// shows nothing (the tag service's answer, with Retry) instead of its title
// alone, and once the hub is back a click on Retry brings the page.
TEST_F(AccountServersWindow, TheContactsPageSaysWhyTheHubGaveNothingAndAsksAgain) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings(signal_.url()));
  // No claim dialog over the page: the tag feature's switch is off.
  testing::write_window_settings(user_dir() / "gui_settings.json", signal_.url());
  signal_.stop();
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string go = (dir_ / "go").string();
  const std::string script = "wait 90000 Cannot connect to \nframes 3\ntexts down.txt\nbuttons down-buttons.txt\n"
                             "idle 120000 " + go + "\nwait 90000 Choose your @tag first\nframes 3\n"
                             "texts back.txt\nshot back.png\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("contacts", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto buttons = testing::buttons_when_written(dir_ / "down-buttons.txt");
  const auto retry = testing::find_button(buttons, "Retry");
  ASSERT_TRUE(retry) << zorva::test::read_file(dir_ / "down-buttons.txt") << p.output();
  const std::string down = zorva::test::read_file(dir_ / "down.txt");
  // Named in the window's words, without the network library's.
  EXPECT_NE(down.find("\u2715 Cannot connect to "), std::string::npos) << down;
  EXPECT_EQ(down.find("network: "), std::string::npos) << down;
  EXPECT_EQ(down.find("Choose your @tag first"), std::string::npos) << down;
  // The page drew it whole without input.
  EXPECT_EQ(rest_against_pointer_move(x, *win, rest_artifacts(), "contacts-hub-down"), 0u);

  signal_.restart();
  ASSERT_TRUE(x.click(*win, retry->x, retry->y));
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  const std::string back = zorva::test::read_file(dir_ / "back.txt");
  EXPECT_NE(back.find("Choose your @tag first \u2014 contacts and chat are tied to it."), std::string::npos) << back;
  EXPECT_EQ(back.find("network: "), std::string::npos) << back;
  EXPECT_EQ(back.find("Retry"), std::string::npos) << back;
}

// A hub that refuses the tag service (it runs without sign-in): the
// Contacts page names the refusal in the hub's own words and offers Retry,
// not its title alone.
TEST_F(AccountServersWindow, TheContactsPageNamesAHubThatRefusesTheTagService) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing::LoopbackHub open_hub;
  ASSERT_TRUE(open_hub.ok()) << open_hub.output();
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings(open_hub.url()));
  testing::write_window_settings(user_dir() / "gui_settings.json", open_hub.url());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script = "wait 90000 zorvatag requires the hub to run with auth\nframes 3\ntexts refused.txt\n"
                             "buttons refused-buttons.txt\nshot refused.png\nclose\n";
  auto p = testing::start_gui_on(x, run_options("contacts", script));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  const std::string page = zorva::test::read_file(dir_ / "refused.txt");
  EXPECT_NE(page.find("\u2715 zorvatag requires the hub to run with auth (ZORVA_REQUIRE_AUTH)"), std::string::npos)
      << page;
  EXPECT_EQ(page.find("this server does not support zorvatag"), std::string::npos) << page;
  EXPECT_TRUE(testing::find_button(testing::read_buttons(dir_ / "refused-buttons.txt"), "Retry"));
  const std::string png = zorva::test::read_file(dir_ / "refused.png");
  EXPECT_TRUE(decode_image({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()}));
}

// Signed out, "Sign in" clicked in the account menu: once the browser
// approved, the menu is closed (no "Sign out" under the pointer that
// clicked "Sign in"), and the screen shows it without a further input.
TEST_F(AccountServersWindow, TheAccountMenuClosesOnceItsSignInCompletes) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing::write_window_settings(dir_ / "cfg" / "gui_settings.json", signal_.url());
  const fs::path opened = dir_ / "opened.txt";
  testing::write_browser_stand_in(dir_.path(), opened);
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string go0 = (dir_ / "go0").string(), go1 = (dir_ / "go1").string();
  const std::string script = "frames 3\nbuttons chip.txt\nidle 120000 " + go0 + "\nframes 3\nbuttons menu.txt\n"
                             "wait 90000 Ann\nframes 3\nbuttons signed.txt\ntexts signed-texts.txt\n"
                             "idle 120000 " + go1 + "\nframes 2\nclose\n";
  auto o = run_options("receive", script);
  o.env["BROWSER"] = (dir_ / "browser.sh").string();
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto chip = testing::find_button(testing::buttons_when_written(dir_ / "chip.txt"), "account-chip");
  ASSERT_TRUE(chip) << p.output();
  ASSERT_TRUE(x.click(*win, chip->x, chip->y));
  std::ofstream(go0) << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto sign_in = testing::find_button(testing::buttons_when_written(dir_ / "menu.txt"), "Sign in");
  ASSERT_TRUE(sign_in) << zorva::test::read_file(dir_ / "menu.txt") << p.output();
  ASSERT_TRUE(x.click(*win, sign_in->x, sign_in->y));
  ASSERT_TRUE(testing::wait_for_file(opened, 60s)) << p.output();
  (void)zorva::test::OidcBrowser().approve(zorva::test::read_file(opened), "u-ann");
  // The sign-in completes in the background; the pointer stays where it
  // clicked.
  ASSERT_TRUE(testing::read_when_written(dir_ / "signed-texts.txt")) << p.output();
  EXPECT_EQ(rest_against_pointer_move(x, *win, rest_artifacts(), "menu-after-sign-in"), 0u);
  std::ofstream(go1) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  const auto signed_buttons = testing::read_buttons(dir_ / "signed.txt");
  EXPECT_FALSE(testing::find_button(signed_buttons, "Sign out")) << zorva::test::read_file(dir_ / "signed.txt");
  EXPECT_FALSE(testing::find_button(signed_buttons, "Sign in")) << zorva::test::read_file(dir_ / "signed.txt");
  EXPECT_TRUE(testing::find_button(signed_buttons, "account-chip"));
  const std::string texts = zorva::test::read_file(dir_ / "signed-texts.txt");
  EXPECT_NE(texts.find("Ann"), std::string::npos) << texts;
}

}  // namespace
}  // namespace zorva::gui
