// The claim dialog of the real program under Xvfb, with real keyboard and
// pointer input (xdotool) against zorva_signal's tag directory and the test
// identity provider: a name found free and then edited claims exactly what
// the field shows, never the name checked before the edit; the account
// chip's menu offers the claim and then copies the claimed tag.
#include "account/account.hpp"
#include "main/app_services.hpp"
#include "platform/images.hpp"
#include "platform/runtime.hpp"
#include "signed_in_frames.hpp"
#include "tag_ui/tag_state.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

#include <algorithm>
#include <fstream>
#include <optional>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using zorva::test::OidcProvider;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  o.clients = {{"u-bob", "bob-secret", "free", "Bob"}};
  return o;
}

rt::Awaitable<Result<std::string>> fixed_token(std::string token) { co_return token; }

class TagClaimWindow : public SignedInFrames {
 protected:
  TagClaimWindow() : SignedInFrames(provider_options(), "u-ann") {}
  // Signs in here, so that the program finds the stored sign-in; this
  // window then leaves the tag alone (no claim from here).
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    app.prefs.tag_enabled = false;
    idle_frames(3);
    app.signal_url = app.prefs.signal = signal_.url();
  }
  // The program on `x`, with the tag on, running `script` from the start
  // page; its tag service at `tag_url` (else the hub's).
  zorva::test::Process start_program(const testing::XDisplay& x, const std::string& script,
                                     const std::string& tag_url = "") {
    std::ofstream(dir_ / "cfg" / "gui_settings.json")
        << R"({"security_profile": "standard", "theme": "light", "tag_enabled": true, "signal": ")" << signal_.url()
        << "\"}";
    std::ofstream(dir_ / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir_.path(), "start");
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    o.env["ZORVA_TAG_URL"] = tag_url.empty() ? signal_.http_base() + "/tag" : tag_url;
    return testing::start_gui_on(x, o);
  }
};

TEST_F(TagClaimWindow, AClaimSendsTheNameOnScreenAfterAQuickEdit) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  // The script only reports what the window drew; the input comes from the
  // X server, as a user's would. The signed-in account's profile holds no
  // security level yet: the first-run dialog asks before the tag dialog.
  auto p = start_program(x, "press Continue\nwait 60000 Choose your zorvatag\nframes 3\nbuttons ready.txt\n"
                            "wait 60000 \u2713 Available\nframes 2\nbuttons available.txt\n"
                            "shot available.png\n"
                            "wait 60000 annqz\nwait 60000 \u2713 Available\nframes 2\n"
                            "shot edited.png\ntexts edited.txt\n"
                            "wait 60000 You are @\nframes 2\ntexts claimed.txt\nshot claimed.png\n"
                            "idle 500\nclose\n");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();

  ASSERT_TRUE(testing::wait_for_file(dir_ / "ready.txt")) << p.output();
  ASSERT_TRUE(testing::type_into(x, *win, "annq"));
  const auto available = testing::buttons_when_written(dir_ / "available.txt");
  ASSERT_FALSE(available.empty()) << p.output();
  const auto claim = testing::find_button(available, "Claim");
  ASSERT_TRUE(claim) << zorva::test::read_file(dir_ / "available.txt");
  // The status line came: the dialog stayed where it was, Claim under the
  // same point as before the first letter (then disabled).
  const auto before = testing::find_button(testing::read_buttons(dir_ / "ready.txt"), "(disabled) Claim");
  ASSERT_TRUE(before) << zorva::test::read_file(dir_ / "ready.txt");
  EXPECT_EQ(before->x, claim->x);
  EXPECT_EQ(before->y, claim->y);
  // One more letter and at once a click on Claim, well inside the pause
  // before the new name is checked: the click must not claim "annq".
  ASSERT_TRUE(x.xdotool("key z"));
  ASSERT_TRUE(x.click(*win, claim->x, claim->y));
  // The new name is checked and found free; now Claim claims it.
  const auto edited = testing::read_when_written(dir_ / "edited.txt");
  ASSERT_TRUE(edited) << p.output() << zorva::test::read_file(dir_ / "claimed.txt");
  EXPECT_NE(edited->find("annqz"), std::string::npos) << *edited;
  EXPECT_EQ(edited->find("You are @"), std::string::npos) << *edited;
  ASSERT_TRUE(x.click(*win, claim->x, claim->y));
  const auto claimed = testing::read_when_written(dir_ / "claimed.txt");
  ASSERT_TRUE(claimed) << p.output();
  EXPECT_NE(claimed->find("You are @annqz now"), std::string::npos) << *claimed;
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();

  // The service agrees: this account's tag is the one typed last.
  ASSERT_TRUE(app.tag_ui);
  tag_ui::reset_tag_ui(*app.tag_ui);
  ASSERT_TRUE(wait_until([&] { return app.tag_ui->profile_loaded; }, 3000));
  EXPECT_EQ(app.tag_ui->claimed_tag, "annqz");
  for (const char* shot : {"available.png", "edited.png", "claimed.png"}) {
    const std::string png = zorva::test::read_file(dir_ / shot);
    EXPECT_TRUE(decode_image({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()})) << shot;
  }
  if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
    for (const char* shot : {"available.png", "edited.png", "claimed.png"})
      fs::copy_file(dir_ / shot, fs::path(keep) / (std::string("claim_") + shot), fs::copy_options::overwrite_existing);
}

// The tag service goes away (its front closed) once the dialog is open: the
// check of the name typed fails, and the dialog names the failure in the
// window's words, the network's after it.
TEST_F(TagClaimWindow, ACheckThatCannotReachTheServiceNamesTheFailure) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  std::optional<zorva::test::SilentFront> service(std::in_place);
  const auto hub = signal_.http_base();
  service->forward_to(static_cast<std::uint16_t>(std::stoi(hub.substr(hub.rfind(':') + 1))));
  const std::string gone = service->address();
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  auto p = start_program(x, "press Continue\nwait 60000 Choose your zorvatag\nframes 3\nbuttons ready.txt\n"
                            "wait 60000 Could not claim the tag: \nframes 2\ntexts failed.txt\nclose\n",
                         "http://" + gone + "/tag");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_TRUE(testing::wait_for_file(dir_ / "ready.txt")) << p.output();
  service.reset();
  ASSERT_TRUE(testing::type_into(x, *win, "annq"));
  ASSERT_EQ(p.wait(90s).value_or(-1), 0) << p.output();
  const std::string shown = zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_NE(shown.find("Could not claim the tag: Cannot connect to " + gone + "\n"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("network: "), std::string::npos) << shown;
}

// A name a second user holds: the dialog says it is taken and offers the
// service's alternatives for it; one click on an alternative checks it,
// and Claim then claims exactly that one.
TEST_F(TagClaimWindow, ATakenNameOffersItsAlternatives) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  {
    tag::TagClientOptions bo;
    const std::string token = idp_.token("u-bob");
    bo.token = [token] { return fixed_token(token); };
    rt::Runtime r(1);
    auto claimed = r.block_on(tag::claim_tag(tag::new_tag_client(signal_.url(), std::move(bo)), "bobby",
                                             std::string(43, 'B') + "="));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  // As above: the first-run dialog asks for a security level first.
  auto p = start_program(x, "press Continue\nwait 60000 Choose your zorvatag\nframes 3\nbuttons ready.txt\n"
                            "wait 60000 @bobby \u2014 Already taken\nframes 2\ntexts taken.txt\n"
                            "buttons taken-buttons.txt\nshot taken.png\n"
                            "wait 60000 \u2713 Available\nframes 2\nbuttons picked.txt\ntexts picked-texts.txt\n"
                            "shot picked.png\n"
                            "wait 60000 You are @\nframes 2\ntexts claimed.txt\nidle 500\nclose\n");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_TRUE(testing::wait_for_file(dir_ / "ready.txt")) << p.output();
  ASSERT_TRUE(testing::type_into(x, *win, "bobby"));
  const auto taken = testing::buttons_when_written(dir_ / "taken-buttons.txt");
  ASSERT_FALSE(taken.empty()) << p.output();
  EXPECT_FALSE(testing::find_button(taken, "Claim")) << "a taken name cannot be claimed";
  // The proposals are the alternatives for "bobby", each as "@name".
  std::vector<std::string> offered;
  for (const auto& b : taken)
    if (b.text.starts_with("@")) offered.push_back(b.text);
  ASSERT_FALSE(offered.empty()) << zorva::test::read_file(dir_ / "taken-buttons.txt");
  for (const auto& name : offered) EXPECT_NE(name.find("bobby"), std::string::npos) << name;
  EXPECT_EQ(std::find(offered.begin(), offered.end(), "@bobby"), offered.end());
  const auto pick = testing::find_button(taken, offered.front());
  ASSERT_TRUE(x.click(*win, pick->x, pick->y));
  const auto picked = testing::buttons_when_written(dir_ / "picked.txt");
  ASSERT_FALSE(picked.empty()) << p.output();
  EXPECT_NE(zorva::test::read_file(dir_ / "picked-texts.txt").find(offered.front().substr(1)), std::string::npos)
      << "the field holds the picked name";
  const auto claim = testing::find_button(picked, "Claim");
  ASSERT_TRUE(claim) << zorva::test::read_file(dir_ / "picked.txt");
  ASSERT_TRUE(x.click(*win, claim->x, claim->y));
  const auto claimed = testing::read_when_written(dir_ / "claimed.txt");
  ASSERT_TRUE(claimed) << p.output();
  EXPECT_NE(claimed->find("You are " + offered.front() + " now"), std::string::npos) << *claimed;
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
    for (const char* shot : {"taken.png", "picked.png"})
      fs::copy_file(dir_ / shot, fs::path(keep) / (std::string("claim_") + shot), fs::copy_options::overwrite_existing);
}


// The account chip's menu, signed in: without a tag its "Choose your @tag…"
// opens the claim dialog again after it was put off with Escape; with the
// tag claimed the item is the tag itself, and a click copies it.
TEST_F(TagClaimWindow, TheAccountMenuChoosesAndCopiesTheTag) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const auto gate = [&](const char* name) { return " " + (dir_ / name).string(); };
  auto p = start_program(x, "press Continue\nwait 60000 Choose your zorvatag\nframes 3\nbuttons ready.txt\n"
                            "idle 90000" + gate("go1") + "\nframes 2\nbuttons menu1.txt\ntexts menu1-texts.txt\n"
                            "idle 90000" + gate("go2") + "\nwait 60000 Choose your zorvatag\nframes 3\n"
                            "buttons again.txt\nwait 60000 \u2713 Available\nframes 2\nbuttons available.txt\n"
                            "wait 60000 You are @\nframes 2\nbuttons claimed.txt\n"
                            "idle 90000" + gate("go3") + "\nframes 2\nbuttons menu2.txt\ntexts menu2-texts.txt\n"
                            "shot menu2.png\nidle 90000" + gate("go4") + "\nwait 10000 Tag copied to clipboard\n"
                            "frames 1\ntexts copied.txt\nclose\n");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto release = [&](const char* name) {
    std::this_thread::sleep_for(800ms);
    std::ofstream(dir_ / name) << "go";
    EXPECT_TRUE(x.wake(*win));
  };

  // The claim dialog put off, the menu offers the claim.
  const auto ready = testing::buttons_when_written(dir_ / "ready.txt");
  const auto chip = testing::find_button(ready, "account-chip");
  ASSERT_TRUE(chip) << zorva::test::read_file(dir_ / "ready.txt");
  ASSERT_TRUE(x.xdotool("windowfocus --sync " + std::to_string(*win) + " key Escape"));
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(x.click(*win, chip->x, chip->y));
  release("go1");
  const auto menu1 = testing::buttons_when_written(dir_ / "menu1.txt");
  const auto choose = testing::find_button(menu1, "Choose your @tag\u2026");
  ASSERT_TRUE(choose) << zorva::test::read_file(dir_ / "menu1.txt") << zorva::test::read_file(dir_ / "menu1-texts.txt");
  ASSERT_TRUE(x.click(*win, choose->x, choose->y));
  release("go2");

  // Claimed in the dialog it opened.
  ASSERT_TRUE(testing::wait_for_file(dir_ / "again.txt")) << p.output();
  ASSERT_TRUE(testing::type_into(x, *win, "annmenu"));
  const auto available = testing::buttons_when_written(dir_ / "available.txt");
  const auto claim = testing::find_button(available, "Claim");
  ASSERT_TRUE(claim) << zorva::test::read_file(dir_ / "available.txt");
  // The status line came: the dialog stayed where it was, Claim under the
  // same point as before the first letter (then disabled).
  const auto before = testing::find_button(testing::read_buttons(dir_ / "ready.txt"), "(disabled) Claim");
  ASSERT_TRUE(before) << zorva::test::read_file(dir_ / "ready.txt");
  EXPECT_EQ(before->x, claim->x);
  EXPECT_EQ(before->y, claim->y);
  ASSERT_TRUE(x.click(*win, claim->x, claim->y));
  ASSERT_TRUE(testing::wait_for_file(dir_ / "claimed.txt")) << p.output();
  const auto claimed = testing::buttons_when_written(dir_ / "claimed.txt");
  const auto chip2 = testing::find_button(claimed, "account-chip");
  ASSERT_TRUE(chip2);
  // The dialog's last word closes it; the menu opens over the page.
  if (const auto ok = testing::find_button(claimed, "OK")) ASSERT_TRUE(x.click(*win, ok->x, ok->y));
  std::this_thread::sleep_for(800ms);
  ASSERT_TRUE(x.click(*win, chip2->x, chip2->y));
  release("go3");
  const auto menu2 = testing::buttons_when_written(dir_ / "menu2.txt");
  const auto tag = testing::find_button(menu2, "@annmenu");
  ASSERT_TRUE(tag) << zorva::test::read_file(dir_ / "menu2.txt") << zorva::test::read_file(dir_ / "menu2-texts.txt");
  EXPECT_FALSE(testing::find_button(menu2, "Choose your @tag\u2026"));
  ASSERT_TRUE(x.click(*win, tag->x, tag->y));
  release("go4");
  const auto copied = testing::read_when_written(dir_ / "copied.txt");
  ASSERT_TRUE(copied) << p.output();
  EXPECT_NE(copied->find("Tag copied to clipboard"), std::string::npos) << *copied;
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
    fs::copy_file(dir_ / "menu2.png", fs::path(keep) / "account_menu_tag.png", fs::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace zorva::gui
