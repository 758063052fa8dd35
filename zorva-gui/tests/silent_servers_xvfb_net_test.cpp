// The real program under Xvfb against servers that accept and never answer
// a byte, standing in for the account's hub, a store, the identity provider
// and Google's token endpoint: the Contacts, Cloud, Request files and
// Storages pages, the sign-in, the locked profile's banner, the Drive
// sign-in and a cloud upload whose parts cannot connect say whom they wait
// for while the request runs, then the error
// with Retry once its bound passed; the silent server becomes a front of a
// working one, and Retry clicked with the real pointer brings the page.
#include "http_stub.hpp"
#include "signed_in_frames.hpp"
#include "window_fit.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/identity.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/s3/object_store.hpp>
#include <zorva/tag/api.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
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

// The picture of a page's error, kept beside the build for a look.
void keep_shot(const fs::path& dir, const std::string& name) {
  const fs::path kept = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "silent_servers";
  fs::create_directories(kept);
  std::error_code ec;
  fs::copy_file(dir / "failed.png", kept / (name + "-failed.png"), fs::copy_options::overwrite_existing, ec);
}

// Where the pictures of rest_against_pointer_move are kept.
fs::path rest_artifacts() { return fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "silent_servers"; }

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// What the script of one page's run does: it waits for the waiting line,
// then for the error, dumps what is drawn and the buttons, and waits for
// the test's word (after its click on Retry) and for `back`.
std::string silent_script(const std::string& waiting, const std::string& error, const fs::path& go,
                          const std::string& back) {
  return "wait 90000 " + waiting + "\nframes 2\ntexts waiting.txt\nwait 90000 " + error +
         "\nframes 3\ntexts failed.txt\nshot failed.png\nbuttons failed-buttons.txt\nidle 120000 " + go.string() +
         "\nwait 90000 " + back + "\nframes 3\ntexts back.txt\nclose\n";
}

class SilentServersWindow : protected PrivateNetwork, public SignedInFrames {
 protected:
  SilentServersWindow() : SignedInFrames(provider_options(), "u-ann", std::string("store")) {}

  std::optional<std::string> unavailable() {
    if (!entered) return std::string("needs root (a network namespace)");
    if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
      return std::string("Xvfb or xdotool not installed");
    return std::nullopt;
  }
  fs::path user_dir() const { return dir_ / "cfg" / "users" / core::account_dir_name("u-ann"); }
  // Signed in here, the account's settings naming `signal` (the claim dialog
  // off, so that nothing covers the pages).
  void sign_in_with_settings(const std::string& signal, const std::string& language = "en") {
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    idle_frames(3);
    fs::remove(user_dir() / "profile.meta.json");
    testing::write_window_settings(user_dir() / "gui_settings.json", signal, language);
  }
  // Signed in here in a German window: the sign-in got the key and sealed
  // the account's files; then the seal marker names `hub`, whose key
  // request the window makes while the profile is locked.
  void seal_naming(const std::string& hub) {
    fs::create_directories(user_dir());
    testing::write_window_settings(user_dir() / "gui_settings.json", signal_.url(), "de");
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    ASSERT_TRUE(wait_until([&] { return fs::exists(user_dir() / ".sealed"); }));
    idle_frames(3);
    auto marker = nlohmann::json::parse(zorva::test::read_file(user_dir() / ".sealed"), nullptr, false);
    ASSERT_TRUE(marker.is_object()) << zorva::test::read_file(user_dir() / ".sealed");
    marker["signal"] = "ws://" + hub + "/ws";
    zorva::test::write_file(user_dir() / ".sealed", marker.dump());
  }
  zorva::test::Process::Options run_options(const std::string& page, const std::string& script) {
    std::ofstream(dir_ / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir_.path(), page);
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    o.env["ZORVA_TAG_STALL_SECS"] = "5";
    o.env["ZORVA_CLOUD_STALL_SECS"] = "5";
    o.env["ZORVA_STORAGE_STALL_SECS"] = "5";
    o.env["ZORVA_STORAGE_METADATA_SECS"] = "5";
    o.env["ZORVA_STORAGE_RETRY_SECS"] = "1";
    o.env["ZORVA_SIGNIN_STALL_SECS"] = "5";
    return o;
  }
  // The run of `page` up to its error: the texts of the waiting line and of
  // the error are checked, the front turned to `working`, Retry clicked with
  // the pointer (then `after_retry` runs); the run ends once `back` is drawn.
  // `prelude`: script steps that lead to the request; `env`: settings of the
  // run beside run_options'.
  void wait_fail_and_retry(const std::string& page, const std::string& error, const std::string& back,
                           std::uint16_t working, const std::string& prelude = "",
                           const std::map<std::string, std::string>& env = {},
                           const std::function<void()>& after_retry = {}) {
    testing::XDisplay x;
    ASSERT_TRUE(x.ok()) << x.output();
    const fs::path go = dir_ / "go";
    const std::string waiting = "waiting for " + front_.address() + "\u2026";
    auto o = run_options(page, prelude + silent_script(waiting, error, go, back));
    for (const auto& [k, v] : env) o.env[k] = v;
    auto p = testing::start_gui_on(x, o);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    const auto buttons = testing::buttons_when_written(dir_ / "failed-buttons.txt");
    const auto retry = testing::find_button(buttons, "Retry");
    ASSERT_TRUE(retry) << testing::read_when_written(dir_ / "waiting.txt", 1s).value_or("(no waiting line)") << "\n"
                       << p.output();
    const std::string waited = zorva::test::read_file(dir_ / "waiting.txt");
    EXPECT_NE(waited.find(waiting), std::string::npos) << waited;
    const std::string failed = zorva::test::read_file(dir_ / "failed.txt");
    EXPECT_NE(failed.find("\u2715 "), std::string::npos) << failed;
    EXPECT_NE(failed.find(error), std::string::npos) << failed;
    // In the window's words alone: no word of the network library after it.
    EXPECT_EQ(failed.find("network: "), std::string::npos) << failed;
    EXPECT_EQ(failed.find("Operation too slow"), std::string::npos) << failed;
    EXPECT_GT(front_.accepted(), 0u);
    // The error came from the client's thread while no input moved: the
    // screen at rest already shows all of it.
    EXPECT_EQ(testing::rest_against_pointer_move(x, *win, rest_artifacts(), page), 0u);

    front_.forward_to(working);
    ASSERT_TRUE(x.click(*win, retry->x, retry->y));
    std::ofstream(go) << "go";
    ASSERT_TRUE(x.wake(*win));
    if (after_retry) after_retry();
    ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
    keep_shot(dir_.path(), page);
    const std::string shown = zorva::test::read_file(dir_ / "back.txt");
    EXPECT_NE(shown.find(back), std::string::npos) << shown;
    EXPECT_EQ(shown.find(error), std::string::npos) << shown;
  }

  // A primary click of the pointer on `item` of the buttons dump `dump`,
  // then the idle script goes on (`gate` made, the window woken).
  void click_then_go(const testing::XDisplay& x, unsigned long win, zorva::test::Process& p, const std::string& dump,
                     const std::string& item, const std::string& gate) {
    const auto b = testing::find_button(testing::buttons_when_written(dir_ / dump), item);
    ASSERT_TRUE(b) << item << " in " << dump << "\n" << p.output();
    ASSERT_TRUE(x.click(win, b->x, b->y));
    std::this_thread::sleep_for(300ms);
    std::ofstream(dir_ / gate) << "go";
    ASSERT_TRUE(x.wake(win));
  }
  // `page` has loaded (`loaded` drawn); then the hub goes silent and the
  // page's refresh (the real pointer's) asks it again, which it keeps
  // waiting (its bound far off): the page says whom it waits for. Signed
  // out with the pointer, the window asked to close must end at once: it
  // waits on no request to a silent server.
  void quit_while_a_reload_waits(const std::string& page, const std::string& loaded) {
    testing::XDisplay x;
    ASSERT_TRUE(x.ok()) << x.output();
    front_.forward_to(port_of(signal_.http_base()));
    ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + front_.address() + "/ws"));
    testing::write_window_settings(dir_ / "cfg" / "gui_settings.json", "ws://" + front_.address() + "/ws");
    const auto go = [&](const std::string& name) { return (dir_ / name).string(); };
    auto o = run_options(page, "wait 90000 " + loaded + "\nframes 3\nbuttons loaded.txt\nidle 120000 " +
                                   go("refresh.go") + "\nframes 3\nbuttons chip.txt\ntexts waiting.txt\nidle 120000 " + go("chip.go") +
                                   "\nframes 3\nbuttons menu.txt\nidle 120000 " + go("out.go") +
                                   "\nwait 30000 Not signed in\nframes 3\ntexts out.txt\nidle 120000 " + go("quit.go") +
                                   "\nclose\n");
    o.env["ZORVA_CLOUD_STALL_SECS"] = "300";
    o.env["ZORVA_TAG_STALL_SECS"] = "300";
    auto p = testing::start_gui_on(x, o);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    ASSERT_TRUE(testing::read_when_written(dir_ / "loaded.txt", 150s)) << p.output();
    front_.hold();
    const std::size_t before = front_.accepted();
    ASSERT_NO_FATAL_FAILURE(click_then_go(x, *win, p, "loaded.txt", "\u27F3", "refresh.go"));
    // The reload reached the silent hub.
    ASSERT_TRUE(wait_until([&] { return front_.accepted() > before; }));
    // Meanwhile the page says whom it waits for.
    const std::string waiting = "waiting for " + front_.address() + "\u2026";
    EXPECT_NE(testing::read_when_written(dir_ / "waiting.txt").value_or("").find(waiting), std::string::npos)
        << zorva::test::read_file(dir_ / "waiting.txt");
    ASSERT_NO_FATAL_FAILURE(click_then_go(x, *win, p, "chip.txt", "account-chip", "chip.go"));
    ASSERT_NO_FATAL_FAILURE(click_then_go(x, *win, p, "menu.txt", "Sign out", "out.go"));
    ASSERT_TRUE(testing::read_when_written(dir_ / "out.txt", 60s)) << p.output();
    const auto asked_to_quit = std::chrono::steady_clock::now();
    std::ofstream(dir_ / "quit.go") << "go";
    ASSERT_TRUE(x.wake(*win));
    ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
    const auto took = std::chrono::steady_clock::now() - asked_to_quit;
    EXPECT_LT(took, 7s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  }

  // The Request files page's refresh fails in the window of `screen`; the
  // tabs and the toolbar stay where they were (see the tests below).
  void request_error_in_place(const testing::WindowScreen& screen) {
    const std::uint16_t working = port_of(signal_.http_base());
    front_.forward_to(working);
    ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + front_.address() + "/ws", screen.lang));
    testing::place_window(dir_.path(), screen.width, screen.height);
    const auto cat = testing::catalogue_of(screen.lang);
    const std::string tab = testing::text_of(cat, "request.tab_packages");
    const std::string loaded = testing::text_of(cat, "request.empty_title");
    const std::string dismiss = testing::text_of(cat, "common.dismiss");
    testing::XDisplay x;
    ASSERT_TRUE(x.ok()) << x.output();
    const auto go = [&](const std::string& name) { return (dir_ / (screen.name() + name)).string(); };
    auto o = run_options("request", "wait 90000 " + loaded + "\nframes 3\nbuttons " + go("loaded.txt") + "\nidle 120000 " +
                                        go("asked.go") + "\nwait 90000 " + dismiss + "\nframes 3\nbuttons " +
                                        go("failed.txt") + "\nshot " + go("failed.png") + "\nidle 120000 " +
                                        go("dismissed.go") + "\nframes 3\nbuttons " + go("dismissed.txt") + "\nclose\n");
    o.env["LANGUAGE"] = screen.lang;
    auto p = testing::start_gui_on(x, o);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    const auto before = testing::buttons_when_written(go("loaded.txt"));
    const auto refresh = testing::find_button(before, "\u27F3");
    const auto tab_before = testing::find_button(before, tab);
    ASSERT_TRUE(refresh && tab_before) << zorva::test::read_file(go("loaded.txt")) << p.output();
    front_.hold();
    ASSERT_TRUE(x.click(*win, refresh->x, refresh->y));
    std::ofstream(go("asked.go")) << "go";
    ASSERT_TRUE(x.wake(*win));
    const auto failed = testing::buttons_when_written(go("failed.txt"));
    const auto tab_failed = testing::find_button(failed, tab);
    const auto refresh_failed = testing::find_button(failed, "\u27F3");
    const auto dismiss_button = testing::find_button(failed, dismiss);
    ASSERT_TRUE(tab_failed && refresh_failed && dismiss_button) << zorva::test::read_file(go("failed.txt")) << p.output();
    EXPECT_EQ(tab_failed->y, tab_before->y) << "the error moved the tabs";
    EXPECT_EQ(refresh_failed->y, refresh->y) << "the error moved the toolbar";
    EXPECT_LT(dismiss_button->y, refresh_failed->y) << "the error line is above the toolbar";
    ASSERT_TRUE(x.click(*win, dismiss_button->x, dismiss_button->y));
    std::this_thread::sleep_for(300ms);
    std::ofstream(go("dismissed.go")) << "go";
    ASSERT_TRUE(x.wake(*win));
    ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
    const auto dismissed = testing::read_buttons(go("dismissed.txt"));
    EXPECT_FALSE(testing::find_button(dismissed, dismiss)) << zorva::test::read_file(go("dismissed.txt"));
    ASSERT_TRUE(testing::find_button(dismissed, tab));
    EXPECT_EQ(testing::find_button(dismissed, tab)->y, tab_before->y) << "the dismissed error moved the tabs";
  }

  zorva::test::SilentFront front_;
};

// A silent server's request that ran out of time, in the window's words.
std::string no_answer(const zorva::test::SilentFront& front) { return front.address() + " did not answer in time"; }

// Signed out, the identity provider accepts the sign-in's first request and
// sends nothing: the Profile section says whom the sign-in waits for, then
// the error with Retry; the provider reachable again, Retry signs in
// through the browser.
TEST_F(SilentServersWindow, TheSignInSaysWhomItWaitsForThenTheErrorWithRetry) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing::write_window_settings(dir_ / "cfg" / "gui_settings.json", signal_.url());
  const fs::path opened = dir_ / "opened.txt";
  testing::write_browser_stand_in(dir_.path(), opened);
  // The provider's silence is named in the window's words, its server in it.
  wait_fail_and_retry("settings", no_answer(front_), "Signed in: Ann", port_of(idp_.issuer()),
                      // (Profile pressed again: the pointer leaves the button
                      // whose tooltip would follow it.)
                      "frames 3\npress Profile\nframes 2\npress Sign in\nframes 2\npress Profile\n",
                      {{"ZORVA_OIDC_ISSUER", "http://" + front_.address()}, {"BROWSER", (dir_ / "browser.sh").string()}},
                      [&] {
                        ASSERT_TRUE(testing::wait_for_file(opened, 60s));
                        (void)zorva::test::OidcBrowser().approve(zorva::test::read_file(opened), "u-ann");
                      });
}

// The profile is sealed and its marker names a hub that accepts the key
// request and sends nothing: the locked banner says whom it waits for, then
// the error, named in the window's words, beside its Retry; the hub
// reachable again, Retry opens the profile (in the account's own language).
TEST_F(SilentServersWindow, TheLockedProfileSaysWhomItWaitsForThenTheErrorWithRetry) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(seal_naming(front_.address()));
  // The hub's silence is named in the window's words alone.
  wait_fail_and_retry("send", no_answer(front_), "Senden",
                      port_of(signal_.http_base()), "", {{"ZORVA_PROFILE_UNLOCK_RETRY_SECS", "600"}});
}

// The same silent hub, the key asked for again a second after each failure:
// while the first request waits the banner says that the key is waited for,
// not that the service is out of reach; once one failed it says so, and
// each next request ends within its bound as the first did (the pages'
// requests to the same hub, which wait meanwhile and are asked again every
// 15 s, do not hold it up).
TEST_F(SilentServersWindow, TheLockedProfileWaitsForItsKeyThenAsksAgainWithinTheBound) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(seal_naming(front_.address()));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string waiting = "waiting for " + front_.address() + "\u2026";
  const std::string failed = "\u2715 " + no_answer(front_);
  constexpr int kRounds = 6;
  std::string script = "wait 90000 " + waiting + "\nframes 2\ntexts first.txt\nwait 90000 " + failed +
                       "\nframes 2\ntexts failed1.txt\n";
  for (int n = 2; n <= kRounds; ++n)
    script += "wait 90000 " + waiting + "\ntexts asked" + std::to_string(n) + ".txt\nwait 90000 " + failed +
              "\ntexts failed" + std::to_string(n) + ".txt\n";
  auto o = run_options("send", script + "close\n");
  o.env["ZORVA_PROFILE_UNLOCK_RETRY_SECS"] = "1";
  auto p = testing::start_gui_on(x, o);
  ASSERT_EQ(p.wait(180s).value_or(-1), 0) << p.output();
  const std::string waited_for =
      "Profile locked: waiting for its key from the key service \u2014 settings and Storages stay unavailable until "
      "it arrives";
  const std::string unreachable =
      "Profile locked: the key service is unreachable \u2014 settings and Storages stay unavailable until it "
      "reconnects";
  const auto first = testing::read_lines(dir_ / "first.txt");
  EXPECT_TRUE(testing::has_line(first, waited_for)) << zorva::test::read_file(dir_ / "first.txt");
  EXPECT_FALSE(testing::has_line(first, unreachable)) << zorva::test::read_file(dir_ / "first.txt");
  const auto failed1 = testing::read_lines(dir_ / "failed1.txt");
  EXPECT_TRUE(testing::has_line(failed1, unreachable)) << zorva::test::read_file(dir_ / "failed1.txt");
  EXPECT_FALSE(testing::has_line(failed1, waiting)) << zorva::test::read_file(dir_ / "failed1.txt");
  // Asking again, the banner keeps what the last request ended with, the
  // error line gives way to whom it waits for.
  const auto second = testing::read_lines(dir_ / "asked2.txt");
  EXPECT_TRUE(testing::has_line(second, unreachable)) << zorva::test::read_file(dir_ / "asked2.txt");
  EXPECT_FALSE(testing::has_line(second, failed)) << zorva::test::read_file(dir_ / "asked2.txt");
  // The request's bound is 5 s here (ZORVA_TAG_STALL_SECS).
  for (int n = 2; n <= kRounds; ++n) {
    const std::string k = std::to_string(n);
    const auto took =
        fs::last_write_time(dir_ / ("failed" + k + ".txt")) - fs::last_write_time(dir_ / ("asked" + k + ".txt"));
    EXPECT_GE(took, 4s) << "request " << n;
    EXPECT_LT(took, 8s) << "request " << n;
  }
  EXPECT_GE(front_.accepted(), static_cast<std::size_t>(kRounds));
}

// The hub accepts the Contacts page's profile request and sends nothing.
TEST_F(SilentServersWindow, TheContactsPageSaysWhomItWaitsForThenTheErrorWithRetry) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + front_.address() + "/ws"));
  wait_fail_and_retry("contacts", no_answer(front_), "Choose your @tag first \u2014 contacts and chat are tied to it.",
                      port_of(signal_.http_base()));
}

// The tag service answers the profile (a claimed tag) and refuses the first
// list of contacts: the Contacts page says why, beside Retry, and nothing
// else of the list, not "No contacts yet", which no answer said.
TEST_F(SilentServersWindow, AFirstFailedContactsFetchShowsItsErrorAlone) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing::HttpStub tags;
  tags.set("/tag/me", {200, R"({"claimed":true,"tag":"ann_1","hasKey":true,"enabled":true})"});
  tags.set("/tag/contacts", {503, R"({"error":"the contacts are resting"})"});
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings(signal_.url()));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  auto o = run_options("contacts", "wait 90000 the contacts are resting\nframes 3\ntexts failed.txt\n"
                                   "buttons failed-buttons.txt\nshot failed.png\nclose\n");
  o.env["ZORVA_TAG_URL"] = tags.url("/tag");
  auto p = testing::start_gui_on(x, o);
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  const std::string shown = zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_NE(shown.find("\u2715 "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("No contacts yet"), std::string::npos) << shown;
  EXPECT_EQ(shown.find(translate("chat.empty_body")), std::string::npos) << shown;
  EXPECT_TRUE(testing::find_button(testing::read_buttons(dir_ / "failed-buttons.txt"), "Retry"))
      << zorva::test::read_file(dir_ / "failed-buttons.txt");
  keep_shot(dir_.path(), "contacts_first_fetch");
}

// The contact list's states one at a time: an empty list that an answer
// brought, then a refused fetch says why beside Retry and no "No contacts
// yet" under it (the earlier answer is not what the service says now), then
// the fetch that Retry (the real pointer's) starts, which the service keeps
// waiting, says whom it waits for without the old error.
TEST_F(SilentServersWindow, TheContactListShowsOneStateAtATime) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing::HttpStub tags;
  tags.set("/tag/me", {200, R"({"claimed":true,"tag":"ann_1","hasKey":true,"enabled":true})"});
  tags.set("/tag/contacts", {200, "[]"});
  const std::string stub = tags.url("");
  front_.forward_to(port_of(stub));
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings(signal_.url()));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const auto go = [&](const std::string& name) { return (dir_ / name).string(); };
  auto o = run_options("contacts", "wait 90000 No contacts yet\nframes 3\ntexts empty.txt\nidle 120000 " + go("refused.go") +
                                       "\nwait 90000 the contacts are resting\nframes 3\ntexts failed.txt\n"
                                       "buttons failed-buttons.txt\nshot failed.png\nidle 120000 " + go("retry.go") +
                                       "\nwait 30000 waiting for " + front_.address() + "\nframes 3\ntexts waiting.txt\n"
                                       "shot waiting.png\nclose\n");
  o.env["ZORVA_TAG_URL"] = "http://" + front_.address() + "/tag";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_TRUE(testing::read_when_written(dir_ / "empty.txt", 150s)) << p.output();
  // The next look at the list (at most 15 s later) is refused.
  tags.set("/tag/contacts", {503, R"({"error":"the contacts are resting"})"});
  std::ofstream(dir_ / "refused.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto failed_buttons = testing::buttons_when_written(dir_ / "failed-buttons.txt");
  const auto retry = testing::find_button(failed_buttons, "Retry");
  ASSERT_TRUE(retry) << p.output();
  const std::string failed = zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_NE(failed.find("\u2715 "), std::string::npos) << failed;
  EXPECT_EQ(failed.find("No contacts yet"), std::string::npos) << failed;
  // The service goes silent, and Retry asks it again.
  front_.hold();
  ASSERT_TRUE(x.click(*win, retry->x, retry->y));
  std::ofstream(dir_ / "retry.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  const std::string waiting = zorva::test::read_file(dir_ / "waiting.txt");
  EXPECT_EQ(waiting.find("the contacts are resting"), std::string::npos) << waiting;
  EXPECT_EQ(waiting.find("No contacts yet"), std::string::npos) << waiting;
  keep_shot(dir_.path(), "contacts_one_state");
}

// The Request files page has loaded; the hub goes silent and the page's
// refresh (the real pointer's) fails when its bound passes: the error line
// with Retry and Dismiss comes above the tabs in a line kept for it, so the
// tabs and the toolbar stay where they were drawn; Dismiss with the pointer
// leaves them there too. In English, and in the least window in Russian.
TEST_F(SilentServersWindow, TheRequestsPagesErrorMovesNeitherItsTabsNorItsToolbar) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  request_error_in_place({1280, 940, "en"});
}
TEST_F(SilentServersWindow, TheRequestsPagesErrorMovesNothingInTheLeastRussianWindow) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  request_error_in_place({900, 600, "ru"});
}

// Signed in, the hub keeps the tag requests of the pages waiting (their
// bound is far off). Sign out from the account menu with the pointer closes
// the menu, so that the next click on the account chip opens it again; then
// the window closes while those requests still wait, and it ends at once
// and cleanly.
TEST_F(SilentServersWindow, SignOutClosesTheMenuAndTheWindowQuitsWhileTagRequestsWait) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + front_.address() + "/ws"));
  // Signed out, the machine's own settings: no first-run dialog.
  testing::write_window_settings(dir_ / "cfg" / "gui_settings.json", "ws://" + front_.address() + "/ws");
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const auto go = [&](const std::string& name) { return (dir_ / name).string(); };
  auto o = run_options("send", "wait 30000 Ann\nframes 3\nbuttons chip.txt\nidle 120000 " + go("chip.go") +
                                   "\nframes 3\nbuttons menu.txt\nidle 120000 " + go("out.go") +
                                   "\nwait 30000 Not signed in\nframes 3\nbuttons out.txt\nidle 120000 " +
                                   go("again.go") + "\nframes 3\nbuttons again.txt\nidle 120000 " + go("quit.go") +
                                   "\nclose\n");
  o.env["ZORVA_TAG_STALL_SECS"] = "300";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  // The pages' tag requests reached the hub before the sign-out.
  ASSERT_TRUE(wait_until([&] { return front_.accepted() >= 1; }));
  ASSERT_NO_FATAL_FAILURE(click_then_go(x, *win, p, "chip.txt", "account-chip", "chip.go"));
  ASSERT_NO_FATAL_FAILURE(click_then_go(x, *win, p, "menu.txt", "Sign out", "out.go"));
  const auto out = testing::buttons_when_written(dir_ / "out.txt");
  EXPECT_FALSE(testing::find_button(out, "Sign in")) << zorva::test::read_file(dir_ / "out.txt");
  EXPECT_FALSE(testing::find_button(out, "Sign out")) << zorva::test::read_file(dir_ / "out.txt");
  ASSERT_NO_FATAL_FAILURE(click_then_go(x, *win, p, "out.txt", "account-chip", "again.go"));
  EXPECT_TRUE(testing::find_button(testing::buttons_when_written(dir_ / "again.txt"), "Sign in"))
      << zorva::test::read_file(dir_ / "again.txt");
  const auto asked_to_quit = std::chrono::steady_clock::now();
  std::ofstream(dir_ / "quit.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  EXPECT_LT(std::chrono::steady_clock::now() - asked_to_quit, 20s);
  EXPECT_EQ(p.output().find("AddressSanitizer"), std::string::npos) << p.output();
}

// A send started with the pointer dials a hub that accepts and answers
// nothing; asked to close while the send waits there, the window ends within
// 2 s: the held hub connection takes the cancel instead of the send's end
// waiting out its bound.
TEST_F(SilentServersWindow, TheWindowQuitsAtOnceWhileASendWaitsOnASilentHub) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  testing::write_window_settings(dir_ / "cfg" / "gui_settings.json", "ws://" + front_.address() + "/ws");
  std::ofstream(dir_ / "note.txt") << "a note for nobody";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const auto go = [&](const std::string& name) { return (dir_ / name).string(); };
  auto o = run_options("send", "frames 3\ndrop " + go("note.txt") + "\nwait 20000 note.txt\nframes 3\nbuttons send.txt\n"
                                   "idle 120000 " + go("sent.go") + "\nframes 3\nidle 120000 " + go("quit.go") +
                                   "\nclose\n");
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_NO_FATAL_FAILURE(click_then_go(x, *win, p, "send.txt", "Send", "sent.go"));
  // The send's dial reached the silent hub, and waits there.
  ASSERT_TRUE(wait_until([&] { return front_.accepted() > 0; })) << p.output();
  std::this_thread::sleep_for(1500ms);
  const auto asked_to_quit = std::chrono::steady_clock::now();
  std::ofstream(dir_ / "quit.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  const auto took = std::chrono::steady_clock::now() - asked_to_quit;
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

// After a sign-out the window quits at once while the hub keeps the Request
// files page's portal list, or the cloud page's reload, waiting.
TEST_F(SilentServersWindow, AfterASignOutTheWindowQuitsWhileThePortalListWaits) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  quit_while_a_reload_waits("request", "Create your first portal");
}
TEST_F(SilentServersWindow, AfterASignOutTheWindowQuitsWhileTheCloudPagesReloadWaits) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  quit_while_a_reload_waits("cloud", "This folder is empty");
}

// The hub accepts the Cloud page's status request and sends nothing.
TEST_F(SilentServersWindow, TheCloudPageSaysWhomItWaitsForThenTheErrorWithRetry) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + front_.address() + "/ws"));
  wait_fail_and_retry("cloud", no_answer(front_), "This folder is empty", port_of(signal_.http_base()));
}

// The hub accepts the Request files page's status request and sends nothing.
TEST_F(SilentServersWindow, TheRequestsPageSaysWhomItWaitsForThenTheErrorWithRetry) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + front_.address() + "/ws"));
  wait_fail_and_retry("request", no_answer(front_), "Create your first portal", port_of(signal_.http_base()));
}

// The Request files page has loaded; the hub goes silent and the page's
// refresh asks it for the status and the portals, then the hub answers new
// requests again and the received packages load while those two still wait.
// When they fail (their time is up), the packages list is what the hub says
// now: their failure is not shown above it.
TEST_F(SilentServersWindow, TheRequestsPageShowsNoFailureOlderThanTheListThatLoaded) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  const std::uint16_t working = port_of(signal_.http_base());
  front_.forward_to(working);
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + front_.address() + "/ws"));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 90000 Create your first portal\nframes 3\nbuttons loaded.txt\nidle 120000 " + (dir_ / "asked.go").string() +
      "\nframes 3\nbuttons asked.txt\nidle 120000 " + (dir_ / "back.go").string() +
      "\nwait 60000 No packages received yet.\nframes 3\ntexts packages.txt\nidle 120000 " +
      (dir_ / "late.go").string() + "\nframes 3\ntexts late.txt\nshot late.png\nclose\n";
  auto o = run_options("request", script);
  constexpr auto kStall = 15s;
  o.env["ZORVA_CLOUD_STALL_SECS"] = "15";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();

  const auto refresh = testing::find_button(testing::buttons_when_written(dir_ / "loaded.txt"), "\u27F3");
  ASSERT_TRUE(refresh) << p.output();
  front_.hold();
  ASSERT_TRUE(x.click(*win, refresh->x, refresh->y));
  const auto asked = std::chrono::steady_clock::now();
  std::ofstream(dir_ / "asked.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto tab = testing::find_button(testing::buttons_when_written(dir_ / "asked.txt"), "Received packages");
  ASSERT_TRUE(tab) << p.output();
  front_.forward_new_to(working);
  ASSERT_TRUE(x.click(*win, tab->x, tab->y));
  std::ofstream(dir_ / "back.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_TRUE(testing::read_when_written(dir_ / "packages.txt", 60s)) << p.output();
  EXPECT_LT(std::chrono::steady_clock::now(), asked + kStall) << "the packages loaded after the refresh failed";
  // The refresh's requests end unanswered, then the page is looked at.
  std::this_thread::sleep_until(asked + kStall + 5s);
  std::ofstream(dir_ / "late.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  const std::string late = zorva::test::read_file(dir_ / "late.txt");
  EXPECT_NE(late.find("No packages received yet."), std::string::npos) << late;
  EXPECT_EQ(late.find("\u2715 "), std::string::npos) << late;
  EXPECT_EQ(late.find("Operation too slow"), std::string::npos) << late;
  EXPECT_EQ(late.find("listing\u2026"), std::string::npos) << late;
}

// The hub's port is closed in a Russian window: the Contacts page names the
// failure in Russian, libcurl's words after it.
TEST_F(SilentServersWindow, TheContactsPageNamesAFailureInTheWindowsLanguage) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  std::string closed;
  {
    zorva::test::SilentFront gone;
    closed = gone.address();
  }
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + closed + "/ws", "ru"));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string said = "\u2715 Не удаётся подключиться к " + closed + "\n";
  auto p = testing::start_gui_on(
      x, run_options("contacts", "wait 90000 Не удаётся подключиться к " + closed + "\nframes 3\ntexts failed.txt\nclose\n"));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  const std::string shown = zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_NE(shown.find(said), std::string::npos) << shown;
  EXPECT_EQ(shown.find("network: "), std::string::npos) << shown;
}

// A Russian window lists the cloud's empty folder through a front of the
// hub; then the front goes away (its port closed). A new folder made with
// the pointer and the keyboard fails, and the page's error names the
// failure in Russian, without the network library's English.
TEST_F(SilentServersWindow, AFailedCloudChangeNamesTheFailureInTheWindowsLanguage) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  std::optional<zorva::test::SilentFront> hub(std::in_place);
  hub->forward_to(port_of(signal_.http_base()));
  const std::string gone = hub->address();
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + gone + "/ws", "ru"));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path go = dir_ / "go", typed = dir_ / "typed";
  const std::string said = "\u2715 Не удаётся подключиться к " + gone + "\n";
  auto p = testing::start_gui_on(
      x, run_options("cloud", "wait 90000 Эта папка пуста\nframes 2\nbuttons listed.txt\nidle 120000 " + go.string() +
                                  "\nframes 3\nbuttons form.txt\nidle 120000 " + typed.string() +
                                  "\nwait 90000 Не удаётся подключиться\nframes 3\ntexts failed.txt\nclose\n"));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto make = testing::find_button(testing::buttons_when_written(dir_ / "listed.txt"), "\u25A4 Новая папка");
  ASSERT_TRUE(make) << p.output();
  hub.reset();
  ASSERT_TRUE(x.click(*win, make->x, make->y));
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto create = testing::find_button(testing::buttons_when_written(dir_ / "form.txt"), "Создать");
  ASSERT_TRUE(create) << p.output();
  ASSERT_TRUE(x.xdotool("type --delay 40 docs"));
  ASSERT_TRUE(x.click(*win, create->x, create->y));
  std::ofstream(typed) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  const std::string shown = zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_NE(shown.find(said), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Cannot connect"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("network: "), std::string::npos) << shown;
}

// A Russian window uploads a large file to the cloud in parts through a
// front of the hub; once the parts are on their way the front goes away (its
// port closed). While the parts are tried again the upload's row says whom
// it waits for, and the upload ends with the failure named in Russian,
// without the network library's English (before, libcurl's English words
// alone, after minutes without a word of the outage).
TEST_F(SilentServersWindow, ACloudUploadWhosePartsCannotConnectSaysWhomItWaitsForThenTheFailure) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  std::optional<zorva::test::SilentFront> hub(std::in_place);
  hub->forward_to(port_of(signal_.http_base()));
  const std::string gone = hub->address();
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + gone + "/ws", "ru"));
  const fs::path big = dir_ / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 256; ++i) out << block;
  }
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << big.string() << "\n";
  fs::permissions(dir_ / "picker.sh", fs::perms::owner_all);
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string waiting = "\u00B7 ожидание ответа от " + gone + "\u2026";
  const std::string said = "\u2715 Не удаётся подключиться к " + gone + "\n";
  auto o = run_options("cloud", "wait 90000 Эта папка пуста\nframes 2\npress \u2B06 Загрузить файл\u2026\n"
                                "wait 90000 " + waiting + "\nframes 2\ntexts waiting.txt\n"
                                "wait 120000 \u2715 Не удаётся подключиться к " + gone + "\nframes 3\n"
                                "texts failed.txt\nshot failed.png\nclose\n");
  o.env["ZORVA_CLOUD_BUSY_RETRY_SECS"] = "10";
  auto p = testing::start_gui_on(x, o);
  // The parts are on their way once the store holds bytes of them.
  const auto staged = [&] {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_ / "store", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    return bytes;
  };
  for (int i = 0; i < 6000 && staged() < (1u << 20); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_GE(staged(), 1u << 20) << p.output();
  hub.reset();
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  keep_shot(dir_.path(), "cloud-upload");
  const std::string waited = zorva::test::read_file(dir_ / "waiting.txt");
  EXPECT_NE(waited.find(waiting), std::string::npos) << waited;
  const std::string failed = zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_NE(failed.find(said), std::string::npos) << failed;
  EXPECT_EQ(failed.find("Cannot connect"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("upload part "), std::string::npos) << failed;
}

// An English window uploads a large file in parts through a front of the
// hub; once three quarters of it are staged the front goes away, and the
// upload fails. The front back on its address and the test's network held
// to 40 Mbit/s (200 before), the same file uploaded again resumes from the staged parts,
// and its notice's rate is what this run moved: within the limit (the
// staged parts counted in would read about four times that).
TEST_F(SilentServersWindow, AResumedCloudUploadsRateCountsOnlyWhatItMoved) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  std::optional<zorva::test::SilentFront> hub(std::in_place);
  hub->forward_to(port_of(signal_.http_base()));
  const std::uint16_t port = hub->port();
  const std::string gone = hub->address();
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("ws://" + gone + "/ws"));
  // The parts go by HTTPS, whose uploads resume (the QUIC plane's do not).
  testing::write_window_settings(user_dir() / "gui_settings.json", "ws://" + gone + "/ws", "en", "\"cloud_quic\": false, ");
  constexpr std::uintmax_t kSize = 128ull << 20;
  const fs::path big = dir_ / "big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    const std::string block(1 << 20, 'r');
    for (std::uintmax_t i = 0; i < (kSize >> 20); ++i) out << block;
  }
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << big.string() << "\n";
  fs::permissions(dir_ / "picker.sh", fs::perms::owner_all);
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  // This network (the window's, the hub's) at 200 Mbit/s, so that the
  // front goes while parts are still to send.
  const auto limited = zorva::test::run_command("tc qdisc add dev lo root tbf rate 200mbit burst 1mb latency 500ms 2>&1");
  ASSERT_EQ(limited.status, 0) << limited.out;
  struct Unlimited {
    ~Unlimited() { (void)zorva::test::run_command("tc qdisc del dev lo root 2>&1"); }
  } unlimited;
  const std::string upload = "press \u2B06 Upload file\u2026\n";
  auto o = run_options("cloud", "wait 90000 This folder is empty\nframes 2\n" + upload +
                                    "wait 120000 Cannot connect to " + gone + "\nframes 3\ntexts failed.txt\nidle 120000 " +
                                    (dir_ / "again.go").string() + "\n" + upload +
                                    "wait 180000 Uploaded big.bin\nframes 3\ntexts done.txt\nshot done.png\nclose\n");
  o.env["ZORVA_CLOUD_BUSY_RETRY_SECS"] = "10";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto staged = [&] {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir_ / "store", ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file(ec)) bytes += it->file_size(ec);
    return bytes;
  };
  // Half the file staged: the rest (2.7 s at this rate) is still to send
  // when the front goes, also on a loaded machine.
  for (int i = 0; i < 12000 && staged() < kSize / 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(staged(), kSize / 2) << p.output();
  hub.reset();
  ASSERT_TRUE(testing::read_when_written(dir_ / "failed.txt", 150s)) << p.output();
  ASSERT_LT(staged(), kSize) << "the whole file was staged before the front went";

  // From here on at 40 Mbit/s.
  const auto slower = zorva::test::run_command("tc qdisc change dev lo root tbf rate 40mbit burst 1mb latency 500ms 2>&1");
  ASSERT_EQ(slower.status, 0) << slower.out;
  hub.emplace(port);
  hub->forward_to(port_of(signal_.http_base()));
  std::ofstream(dir_ / "again.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(240s).value_or(-1), 0) << p.output();
  const std::string done = zorva::test::read_file(dir_ / "done.txt");
  const std::string head = "\u2713 Uploaded big.bin \u00B7 ";
  const auto at = done.find(head);
  ASSERT_NE(at, std::string::npos) << done;
  std::istringstream rate_text(done.substr(at + head.size()));
  double number = 0;
  std::string unit;
  rate_text >> number >> unit;
  ASSERT_TRUE(unit == "Mbps" || unit == "Gbps") << done;
  const double shown_mbps = number * (unit == "Gbps" ? 1000 : 1);
  EXPECT_GT(shown_mbps, 5) << done;
  EXPECT_LE(shown_mbps, 44) << done;
}

// A store accepts the Storages page's listing and sends nothing (no sign-in
// needed); once it is a front of s3rver, Retry lists the bucket.
TEST_F(SilentServersWindow, TheStoragesPageSaysWhomItWaitsForThenTheErrorWithRetry) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  zorva::test::S3rver s3({"bkt"});
  testing::write_window_settings(dir_ / "cfg" / "gui_settings.json", signal_.url());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path go = dir_ / "go";
  const std::string waiting = "waiting for " + front_.address() + "\u2026";
  const std::string integration =
      "frames 3\npress + New integration\nframes 2\ntype Emu\n"
      "press field:Provider *\nframes 2\npress MinIO\nframes 2\n"
      "press field:Endpoint *\ntype http://" + front_.address() + "\n"
      "press field:Bucket *\ntype bkt\npress field:Access key *\ntype S3RVER\n"
      "press field:Secret key *\ntype S3RVER\npress Allow http:// (Azure: use the Azurite emulator)\nframes 2\n"
      "press Save\nwait 30000 Integration saved.\npress Connect\n";
  auto o = run_options("storages", integration + silent_script(waiting, no_answer(front_), go, "(empty)"));
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/zg_bus";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto buttons = testing::buttons_when_written(dir_ / "failed-buttons.txt");
  const auto retry = testing::find_button(buttons, "Retry");
  ASSERT_TRUE(retry) << testing::read_when_written(dir_ / "waiting.txt", 1s).value_or("(no waiting line)") << "\n"
                     << p.output();
  const std::string waited = zorva::test::read_file(dir_ / "waiting.txt");
  EXPECT_NE(waited.find(waiting), std::string::npos) << waited;
  const std::string failed = zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_NE(failed.find("\u2715 " + no_answer(front_) + "\n"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("Operation timed out"), std::string::npos) << failed;
  // A listing that failed does not pass for an empty folder.
  EXPECT_EQ(failed.find("(empty)"), std::string::npos) << failed;
  EXPECT_EQ(failed.find(waiting), std::string::npos) << failed;
  EXPECT_EQ(testing::rest_against_pointer_move(x, *win, rest_artifacts(), "storages"), 0u);

  front_.forward_to(s3.port());
  ASSERT_TRUE(x.click(*win, retry->x, retry->y));
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  keep_shot(dir_.path(), "storages");
  const std::string shown = zorva::test::read_file(dir_ / "back.txt");
  EXPECT_NE(shown.find("(empty)"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Operation timed out"), std::string::npos) << shown;
}

// An integration saved in an English window whose endpoint is a front of
// s3rver: in a Russian window it lists the bucket, then the store goes away
// (its port closed). The download of its object ends in a failed job whose
// line names the failure in Russian, the store's words after it; so does
// the connect that follows, and a Google Drive sign-in whose API address is
// that port (the browser comes back, the account look-up cannot connect).
TEST_F(SilentServersWindow, TheStoragesPageNamesAFailureInTheWindowsLanguage) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  zorva::test::S3rver s3({"bkt"});
  {
    rt::Runtime runtime(1);
    s3::S3Settings put_to;
    put_to.endpoint = s3.endpoint();
    put_to.access_key = put_to.secret_key = zorva::test::S3rver::kAccessKey;
    put_to.bucket = "bkt";
    put_to.allow_http = put_to.path_style = true;
    auto opened = s3::open_s3_store(put_to);
    ASSERT_TRUE(opened) << opened.error().text;
    const auto put = runtime.block_on((*opened)->put("a.bin", "the bytes of a"));
    ASSERT_TRUE(put) << put.error().text;
  }
  std::optional<zorva::test::SilentFront> store(std::in_place);
  store->forward_to(s3.port());
  const std::string closed = store->address();
  fs::create_directories(dir_ / "cfg");
  fs::create_directories(dir_ / "dl");
  const auto settings = [&](const char* language) {
    testing::write_window_settings(dir_ / "cfg" / "gui_settings.json", signal_.url(), language,
                                   R"("s3_dest_dir": ")" + (dir_ / "dl").string() + R"(", )");
  };
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  settings("en");
  const std::string integration =
      "frames 3\npress + New integration\nframes 2\ntype Emu\n"
      "press field:Provider *\nframes 2\npress MinIO\nframes 2\n"
      "press field:Endpoint *\ntype http://" + closed + "\n"
      "press field:Bucket *\ntype bkt\npress field:Access key *\ntype S3RVER\n"
      "press field:Secret key *\ntype S3RVER\npress Allow http:// (Azure: use the Azurite emulator)\nframes 2\n"
      "press Save\nwait 30000 Integration saved.\nclose\n";
  auto o = run_options("storages", integration);
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/zg_bus";
  {
    auto p = testing::start_gui_on(x, o);
    ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  }
  settings("ru");
  const fs::path go = dir_ / "go";
  o = run_options("storages", "frames 3\npress Подключиться\nwait 90000 a.bin\nframes 2\nbuttons listed.txt\n"
                              "idle 120000 " + go.string() + "\n"
                              "frames 2\npress \u2B07 Скачать\n"
                              "wait 90000 Не удаётся подключиться к " + closed + "\nframes 3\ntexts job.txt\n"
                              "press Отключиться\nframes 3\ntexts disconnected.txt\npress Подключиться\n"
                              "wait 90000 Повторить\nframes 3\ntexts failed.txt\n"
                              "press + Новая интеграция\nframes 2\ntype Drive\n"
                              "press field:Поставщик *\nframes 2\npress Google Drive\nframes 2\n"
                              "press Войти через Google\nwait 90000 \u2715 Не удаётся подключиться к " + closed + "\nframes 3\n"
                              "texts drive.txt\nclose\n");
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/zg_bus";
  o.env["ZORVA_STORAGE_RETRY_SECS"] = "1";
  // Google's pages and token endpoint answer; the Drive API's port is closed.
  zorva::test::DriveTestServer drive;
  for (const auto& [k, v] : drive.env()) o.env[k] = v;
  o.env["ZORVA_GDRIVE_API_URL"] = "http://" + closed + "/drive/v3";
  // The system browser: follows the consent page back to the listener.
  testing::write_browser_stand_in(dir_.path());
  o.env["BROWSER"] = (dir_ / "browser.sh").string();
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto actions = testing::find_button(testing::buttons_when_written(dir_ / "listed.txt"), "actions:a.bin");
  ASSERT_TRUE(actions) << p.output();
  // The store goes away; the object's menu opened with the pointer.
  store.reset();
  ASSERT_TRUE(x.click(*win, actions->x, actions->y));
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  // Each failure in Russian alone: no word of the store's or the network
  // library's English after it.
  const std::string said = "\u2715 Не удаётся подключиться к " + closed + "\n";
  for (const char* file : {"job.txt", "failed.txt", "drive.txt"}) {
    const std::string shown = zorva::test::read_file(dir_ / file);
    EXPECT_NE(shown.find(said), std::string::npos) << file << "\n" << shown;
    for (const char* english : {"s3 HEAD", "s3 LIST", "about.get", "Failed to connect"})
      EXPECT_EQ(shown.find(english), std::string::npos) << file << "\n" << shown;
  }
  EXPECT_FALSE(fs::exists(dir_ / "dl" / "a.bin"));
}

// Google's token endpoint accepts the Drive sign-in's code exchange and
// sends nothing: the form says whom it waits for once the browser came
// back, then the error with Retry; the endpoint reachable again, Retry
// signs in.
TEST_F(SilentServersWindow, TheDriveSignInSaysWhomItWaitsForThenTheErrorWithRetry) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  zorva::test::DriveTestServer drive;
  testing::write_window_settings(dir_ / "cfg" / "gui_settings.json", signal_.url());
  // The system browser: follows the consent page back to the listener.
  testing::write_browser_stand_in(dir_.path());
  auto env = drive.env();
  env["ZORVA_GDRIVE_TOKEN_URL"] = "http://" + front_.address() + "/token";
  env["BROWSER"] = (dir_ / "browser.sh").string();
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=/nonexistent/zg_bus";
  wait_fail_and_retry("storages", no_answer(front_), "Connected as drive.user@zorva.test",
                      port_of(drive.token_url().substr(0, drive.token_url().rfind('/'))),
                      "frames 3\npress + New integration\nframes 2\ntype Drive\n"
                      "press field:Provider *\nframes 2\npress Google Drive\nframes 2\n"
                      "press Sign in with Google\n",
                      env);
}

// The account's hub named without its /ws path: the tag directory answers
// (a tag is claimed), the inbox cannot connect, and the Profile section says
// what the hub answered and that the path may be missing.
TEST_F(SilentServersWindow, TheInboxSaysWhatTheHubAnsweredAnAddressWithoutItsPath) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_here());
  idle_frames(3);
  {
    rt::Runtime rt(2);
    const auto key = core::identity_public_key();
    ASSERT_TRUE(key) << key.error().text;
    const auto claimed = rt.block_on(tag::claim_tag(tag::new_tag_client(signal_.url()), "ann_1", *key));
    ASSERT_TRUE(claimed) << tag::tag_error_message(claimed.error());
  }
  const std::string url = signal_.url();
  fs::remove(user_dir() / "profile.meta.json");
  std::ofstream(user_dir() / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "light", "show_start_page": false, "signal": ")"
      << url.substr(0, url.size() - 3) << R"(", "language": "en"})";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string said =
      "Inbox offline \u2014 reconnecting\u2026 (signal dial: the server answered 404 Not Found instead of a WebSocket "
      "upgrade \u2014 the address may be missing its /ws path)";
  auto p = testing::start_gui_on(
      x, run_options("settings", "frames 3\npress Profile\nwait 90000 the address may be missing its /ws path\n"
                                 "frames 3\ntexts inbox.txt\nclose\n"));
  ASSERT_EQ(p.wait(150s).value_or(-1), 0) << p.output();
  const std::string shown = zorva::test::read_file(dir_ / "inbox.txt");
  EXPECT_NE(shown.find(said), std::string::npos) << shown;
}

}  // namespace
}  // namespace zorva::gui
