// The signed-in account's token and its sealed profile as the real program
// starts, under Xvfb with real X input, in a network namespace of the test's
// own whose built-in default address 127.0.0.1:8080 holds a logger that must
// receive nothing: ten starts of a profile sealed against a hub on a port of
// its own; an address typed key by key into Settings → Connection, which
// applies on Enter or when the field loses focus only (listeners at its
// prefixes, and at the port a number past 65535 would wrap to, get nothing);
// a hub down at start, found by itself when it is back and at once on Retry;
// and the start-over, offered only when the server answered that the
// profile's key is gone, or holds one that does not open the profile (the
// hub back on an empty database); and a window that still holds the key of
// a profile another program started over, whose changes cannot be kept.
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
using zorva::test::HeadLog;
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

std::string heads_of(const HeadLog& log) {
  std::string out;
  for (const auto& s : log.seen()) out += s.where + "\n" + s.head + "\n\n";
  return out;
}

// Each request head a logger saw holds the account's token.
bool all_with_token(const HeadLog& log) {
  return log.seen().size() == log.with_authorization().size();
}

class AccountStartWindow : protected PrivateNetwork, public SignedInFrames {
 protected:
  AccountStartWindow() : SignedInFrames(provider_options(), "u-ann") {}

  std::optional<std::string> unavailable() {
    if (!entered) return std::string("needs root (a network namespace)");
    if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
      return std::string("Xvfb or xdotool not installed");
    return std::nullopt;
  }
  fs::path user_dir() const { return dir_ / "cfg" / "users" / core::account_dir_name("u-ann"); }
  // Signed in here (the program finds the stored sign-in), the account's
  // settings naming the fixture's hub, in `language`, without the tag
  // feature's claim dialog. (Written first: the sign-in here asks for the
  // key as the program does, and may seal the profile already.)
  void sign_in_with_settings(const std::string& language) {
    ASSERT_NE(signal_.url().find("127.0.0.1:"), std::string::npos);
    ASSERT_EQ(signal_.url().find(":8080/"), std::string::npos);
    fs::create_directories(user_dir());
    testing::write_window_settings(user_dir() / "gui_settings.json", signal_.url(), language);
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    // Its key request has ended before the program runs.
    using S = ProfileUnlockSlot::State;
    ASSERT_TRUE(wait_until([&] {
      const S st = read_shared(app.profile_unlock).state;
      return app.settings_key_held || (st != S::Idle && st != S::Running);
    }));
    idle_frames(3);
  }
  zorva::test::Process::Options run_options(const std::string& page, const std::string& script) {
    std::ofstream(dir_ / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir_.path(), page);
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    return o;
  }
  // One run of the program that gets the profile key from the hub and
  // seals the account's files, then ends.
  void seal_in_a_first_run(testing::XDisplay& x) {
    const fs::path go = dir_ / "sealed-go";
    auto p = testing::start_gui_on(x, run_options("send", "idle 120000 " + go.string() + "\nclose\n"));
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    for (auto until = std::chrono::steady_clock::now() + 90s;
         zorva::test::read_file(user_dir() / "gui_settings.json").rfind("ZVQ1", 0) != 0 &&
         std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(200ms);
    ASSERT_EQ(zorva::test::read_file(user_dir() / "gui_settings.json").rfind("ZVQ1", 0), 0u) << p.output();
    const auto marker = nlohmann::json::parse(zorva::test::read_file(user_dir() / ".sealed"), nullptr, false);
    ASSERT_EQ(marker.value("signal", ""), signal_.url()) << marker.dump();
    std::ofstream(go) << "go";
    ASSERT_TRUE(x.wake(*win));
    ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  }
  // Where the pictures of these runs are kept for a look afterwards.
  static std::string shot(const std::string& name) {
    const fs::path dir = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "account_start";
    fs::create_directories(dir);
    return (dir / name).string();
  }
  // A fresh name for a script's file in the test folder.
  std::string file(const std::string& name) const { return (dir_ / name).string(); }
};

// A click at `b` that the script answers by writing `file` (it waits for
// what the click opens before it writes): clicked again when the file has
// not come after 15 s, at most three times, so that a click the loaded
// window lost does not end the test.
bool click_for(const testing::XDisplay& x, unsigned long win, const testing::DrawnButton& b, const fs::path& file) {
  for (int i = 0; i < 3; ++i) {
    if (!x.click(win, b.x, b.y) || !x.wake(win)) return false;
    if (testing::wait_for_file(file, 15s)) return true;
  }
  return false;
}

// A texts dump as one line: a wrapped paragraph reads as it was written.
std::string one_line(const fs::path& file) {
  std::string text = zorva::test::read_file(file);
  for (auto& c : text)
    if (c == '\n') c = ' ';
  return text;
}

bool slow_type(const testing::XDisplay& x, unsigned long win, const std::string& text) {
  return x.xdotool("windowfocus --sync " + std::to_string(win) + " type --delay 120 '" + text + "'");
}
bool key(const testing::XDisplay& x, unsigned long win, const std::string& keys) {
  return x.xdotool("windowfocus --sync " + std::to_string(win) + " key " + keys);
}

// Ten starts of a signed-in account whose profile is sealed against a hub
// on a port of its own: each one reads the hub's tag directory and opens the
// profile (its settings' German texts), and the logger at the built-in
// default address never sees a connection, neither then nor in the run that
// sealed the profile.
TEST_F(AccountStartWindow, TenStartsOfASealedProfileSendNothingToTheDefaultServer) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("de"));
  HeadLog fallback({{"127.0.0.1", 8080}});
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  ASSERT_NO_FATAL_FAILURE(seal_in_a_first_run(x));
  for (int run = 0; run < 10; ++run) {
    const std::string texts = file("start-" + std::to_string(run) + ".txt");
    // The Contacts page's answer of the hub's tag directory, in the language
    // of the unlocked settings.
    auto p = testing::start_gui_on(
        x, run_options("contacts", "wait 90000 W\u00e4hlen Sie zuerst Ihren @tag\nframes 3\ntexts " + texts + "\nclose\n"));
    ASSERT_EQ(p.wait(120s).value_or(-1), 0) << "start " << run << "\n" << p.output();
    const std::string drawn = zorva::test::read_file(texts);
    EXPECT_EQ(drawn.find("Profil gesperrt"), std::string::npos) << drawn;
    EXPECT_EQ(drawn.find("Profile locked"), std::string::npos) << drawn;
  }
  EXPECT_TRUE(fallback.seen().empty()) << heads_of(fallback);
}

// The start page unticked in a sealed profile's settings: the window, which
// opens before the profile's key comes (its settings unread until then),
// does not keep the start page once the key opened them; the Send page is
// what shows, as with an unsealed profile.
TEST_F(AccountStartWindow, AStartPageUntickedInASealedProfileDoesNotShowAtStart) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("en"));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  ASSERT_NO_FATAL_FAILURE(seal_in_a_first_run(x));
  const std::string texts = file("opened.txt");
  auto p = testing::start_gui_on(
      x, run_options("", "frames 3\nidle 10000\nframes 3\ntexts " + texts +
                             "\nshot " + shot("start-page-unticked.png") + "\nclose\n"));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  const std::string drawn = zorva::test::read_file(texts);
  EXPECT_EQ(drawn.find("Profile locked"), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("Add files\u2026"), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("Show this page at startup"), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find("Fast, secure peer-to-peer file transfer."), std::string::npos) << drawn;
}

// Settings → Connection: an address typed key by key is not applied while
// it is typed. "ws://127.0.0.1:86537/ws" passes the listeners at 865 and 8653
// on its way, none of which hears a thing; on Enter it is refused with the
// text under the field naming the port, the hub staying in use, and the
// listener at 21001 (86537 - 65536) hears nothing either. An address that
// parses, typed the same way, takes effect when the field loses focus: its
// server then gets the account's requests, its prefix's still nothing.
TEST_F(AccountStartWindow, AnAddressTypedKeyByKeyTakesEffectOnlyWhenTheFieldIsLeft) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("en"));
  HeadLog fallback({{"127.0.0.1", 8080}});
  HeadLog p272({{"127.0.0.1", 272}}), p2729({{"127.0.0.1", 2729}});
  HeadLog p865({{"127.0.0.1", 865}}), p8653({{"127.0.0.1", 8653}}), wrapped({{"127.0.0.1", 21001}});
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string go1 = file("go1"), go2 = file("go2"), go3 = file("go3"), go4 = file("go4");
  const std::string script = "frames 3\nbuttons sections.txt\nidle 120000 " + go1 +
                             "\nwait 90000 Signaling server URL\nframes 3\nbuttons field.txt\n" +
                             "idle 300000 " + go2 + "\nwait 30000 Not applied\nframes 3\ntexts refused.txt\n" +
                             "idle 300000 " + go3 + "\nframes 3\ntexts applied.txt\nidle 120000 " + go4 + "\nclose\n";
  auto p = testing::start_gui_on(x, run_options("settings", script), 400);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto connection = testing::find_button(testing::buttons_when_written(dir_ / "sections.txt"), "Connection");
  ASSERT_TRUE(connection) << zorva::test::read_file(dir_ / "sections.txt") << p.output();
  std::ofstream(go1) << "go";
  ASSERT_TRUE(click_for(x, *win, *connection, dir_ / "field.txt")) << p.output();
  const auto field = testing::find_button(testing::buttons_when_written(dir_ / "field.txt"), "field:signal");
  ASSERT_TRUE(field) << zorva::test::read_file(dir_ / "field.txt") << p.output();

  // The bad address, key by key, then Enter. (The field clicked twice, apart:
  // a click the window missed does not leave the typing without a field.)
  auto into_field = [&] {
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(x.click(*win, field->x, field->y));
      std::this_thread::sleep_for(600ms);
    }
    ASSERT_TRUE(key(x, *win, "ctrl+a"));
  };
  ASSERT_NO_FATAL_FAILURE(into_field());
  ASSERT_TRUE(slow_type(x, *win, "ws://127.0.0.1:86537/ws"));
  std::this_thread::sleep_for(1500ms);  // what a prefix would have started
  EXPECT_TRUE(p865.seen().empty() && p8653.seen().empty()) << heads_of(p865) << heads_of(p8653);
  ASSERT_TRUE(key(x, *win, "Return"));
  std::ofstream(go2) << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto refused = testing::read_when_written(dir_ / "refused.txt");
  ASSERT_TRUE(refused) << p.output();
  EXPECT_NE(refused->find("Not applied: 86537 is not a port number (1 to 65535). Still in use: " + signal_.url()),
            std::string::npos)
      << *refused;

  // A good one, key by key, then a click beside the field.
  ASSERT_NO_FATAL_FAILURE(into_field());
  ASSERT_TRUE(slow_type(x, *win, "ws://127.0.0.1:2729/ws"));
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(p2729.seen().empty()) << heads_of(p2729);
  ASSERT_TRUE(x.click(*win, connection->x, connection->y));
  std::ofstream(go3) << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto applied = testing::read_when_written(dir_ / "applied.txt");
  ASSERT_TRUE(applied) << p.output();
  EXPECT_EQ(applied->find("Not applied"), std::string::npos) << *applied;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       p2729.with_authorization().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(p2729.with_authorization().empty()) << p.output();
  EXPECT_TRUE(all_with_token(p2729)) << heads_of(p2729);
  std::ofstream(go4) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  EXPECT_TRUE(p272.seen().empty()) << heads_of(p272);
  EXPECT_TRUE(p865.seen().empty() && p8653.seen().empty()) << heads_of(p865) << heads_of(p8653);
  EXPECT_TRUE(wrapped.seen().empty()) << heads_of(wrapped);
  EXPECT_TRUE(fallback.seen().empty()) << heads_of(fallback);
}

// The hub is down when the window starts: the profile stays locked with
// Retry beside the banner and no start-over (neither there nor in the
// account menu); the hub back, the profile opens without a restart, by
// itself (the growing pauses) or at once on Retry (pauses of ten minutes).
// Nothing reaches the built-in default meanwhile.
TEST_F(AccountStartWindow, AHubDownAtStartIsFoundWhenItIsBack) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("de"));
  HeadLog fallback({{"127.0.0.1", 8080}});
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  ASSERT_NO_FATAL_FAILURE(seal_in_a_first_run(x));

  for (const bool by_retry : {false, true}) {
    SCOPED_TRACE(by_retry ? "Retry" : "by itself");
    signal_.stop();
    const std::string tag = by_retry ? "retry-" : "self-";
    const std::string go1 = file(tag + "go1"), go2 = file(tag + "go2"), go3 = file(tag + "go3");
    const std::string script = "wait 90000 Profile locked: the key service is unreachable\nframes 3\nbuttons " +
                               file(tag + "locked.txt") + "\ntexts " +
                               file(tag + "locked-texts.txt") + "\nidle 120000 " + go1 + "\nwait 60000 Sign out\nframes 3\nbuttons " +
                               file(tag + "menu.txt") + "\nidle 120000 " + go2 + "\nwait 90000 Senden\nframes 3\n" +
                               "texts " + file(tag + "open.txt") + "\nidle 120000 " + go3 + "\nclose\n";
    auto o = run_options("send", script);
    if (by_retry) o.env["ZORVA_PROFILE_UNLOCK_RETRY_SECS"] = "600";
    auto p = testing::start_gui_on(x, o, 300);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    const auto locked = testing::buttons_when_written(dir_ / (tag + "locked.txt"));
    // Greyed while a key request of the back-off runs; the click below
    // comes after it ended (nothing listens).
    auto retry = testing::find_button(locked, "Retry");
    if (!retry) retry = testing::find_button(locked, "(disabled) Retry");
    ASSERT_TRUE(retry) << zorva::test::read_file(dir_ / (tag + "locked.txt")) << p.output();
    EXPECT_FALSE(testing::find_button(locked, "Start this profile over\u2026"));
    const std::string texts = zorva::test::read_file(dir_ / (tag + "locked-texts.txt"));
    EXPECT_NE(texts.find("Profile locked: the key service is unreachable"), std::string::npos) << texts;
    // The account menu offers no start-over either.
    const auto chip = testing::find_button(locked, "account-chip");
    ASSERT_TRUE(chip) << p.output();
    std::ofstream(go1) << "go";
    ASSERT_TRUE(click_for(x, *win, *chip, dir_ / (tag + "menu.txt"))) << p.output();
    const auto menu = testing::buttons_when_written(dir_ / (tag + "menu.txt"));
    EXPECT_TRUE(testing::find_button(menu, "Sign out")) << zorva::test::read_file(dir_ / (tag + "menu.txt"));
    EXPECT_FALSE(testing::find_button(menu, "Start this profile over\u2026"));
    ASSERT_TRUE(key(x, *win, "Escape"));
    if (by_retry) {
      // Asked again while the hub is still down: locked still.
      ASSERT_TRUE(x.click(*win, retry->x, retry->y));
      std::this_thread::sleep_for(2s);
    } else {
      std::this_thread::sleep_for(12s);  // a few of the growing pauses pass
    }
    signal_.restart();
    const auto back = std::chrono::steady_clock::now();
    // (The request of the click before ended at once: nothing listened.)
    if (by_retry) ASSERT_TRUE(x.click(*win, retry->x, retry->y));
    std::ofstream(go2) << "go";
    ASSERT_TRUE(x.wake(*win));
    const auto open = testing::read_when_written(dir_ / (tag + "open.txt"), 120s);
    ASSERT_TRUE(open) << p.output();
    EXPECT_LT(std::chrono::steady_clock::now() - back, by_retry ? 40s : 60s);
    EXPECT_EQ(open->find("Profil gesperrt"), std::string::npos) << *open;
    std::ofstream(go3) << "go";
    ASSERT_TRUE(x.wake(*win));
    ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  }
  EXPECT_TRUE(fallback.seen().empty()) << heads_of(fallback);
}

// The server the marker names answers the profile-key request with 404:
// the banner says the key is gone and offers the start-over beside Retry;
// its confirmation says what goes, and "Start over" deletes the profile's
// files, after which the account keeps its server (profile.meta.json names
// it) and the built-in default still hears nothing.
TEST_F(AccountStartWindow, TheStartOverIsOfferedWhenTheServerSaysTheKeyIsGone) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("en"));
  HeadLog fallback({{"127.0.0.1", 8080}});
  const std::uint16_t gone_port = zorva::test::free_tcp_port();
  HeadLog gone({{"127.0.0.1", gone_port}});
  const std::string gone_url = "ws://127.0.0.1:" + std::to_string(gone_port) + "/ws";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  ASSERT_NO_FATAL_FAILURE(seal_in_a_first_run(x));
  zorva::test::write_file(user_dir() / ".sealed", R"({"gen":1,"signal":")" + gone_url + R"(","v":1})");
  fs::remove(user_dir() / "profile.meta.json");

  const std::string go1 = file("go1"), go2 = file("go2");
  const std::string script = "wait 90000 no key for this profile\nframes 3\nbuttons banner.txt\ntexts banner-texts.txt\n"
                             "shot " + shot("key-gone-banner.png") + "\nidle 120000 " + go1 +
                             "\nwait 60000 Start this profile over?\nframes 3\nbuttons dialog.txt\ntexts dialog-texts.txt\n"
                             "shot " + shot("key-gone-dialog.png") + "\nidle 120000 " + go2 + "\nframes 10\nclose\n";
  auto p = testing::start_gui_on(x, run_options("send", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto banner = testing::buttons_when_written(dir_ / "banner.txt");
  const std::string banner_texts = zorva::test::read_file(dir_ / "banner-texts.txt");
  EXPECT_NE(banner_texts.find("Profile locked: the server answered that it has no key for this profile, so its files "
                              "on this machine cannot be decrypted"),
            std::string::npos)
      << banner_texts;
  EXPECT_TRUE(testing::find_button(banner, "Retry"));
  const auto over = testing::find_button(banner, "Start this profile over\u2026");
  ASSERT_TRUE(over) << zorva::test::read_file(dir_ / "banner.txt");
  std::ofstream(go1) << "go";
  ASSERT_TRUE(click_for(x, *win, *over, dir_ / "dialog.txt")) << p.output();
  const auto dialog = testing::buttons_when_written(dir_ / "dialog.txt");
  const std::string body = one_line(dir_ / "dialog-texts.txt");
  for (const char* part : {"no key for this profile", "the settings", "the Storages list and their saved secrets",
                           "the zorvatag identity key and pins", "the chat preferences",
                           "unfinished cloud and storage uploads", "the diagnostics records",
                           "Nothing stored on the server is affected."})
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  const auto confirm = testing::find_button(dialog, "Start over");
  ASSERT_TRUE(confirm) << zorva::test::read_file(dir_ / "dialog.txt");
  ASSERT_TRUE(x.click(*win, confirm->x, confirm->y));
  // The marker goes last but for the new profile.meta.json, written after it.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       (fs::exists(user_dir() / ".sealed") || !fs::exists(user_dir() / "profile.meta.json")) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(fs::exists(user_dir() / ".sealed"));
  EXPECT_FALSE(fs::exists(user_dir() / "secrets.json.enc"));
  EXPECT_FALSE(fs::exists(user_dir() / "gui_settings.json"));
  // The fresh profile keeps the account's server.
  const auto meta = nlohmann::json::parse(zorva::test::read_file(user_dir() / "profile.meta.json"), nullptr, false);
  EXPECT_EQ(meta.value("signal", ""), gone_url) << meta.dump();
  std::ofstream(go2) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  EXPECT_FALSE(gone.with_authorization().empty());  // the 404 came from the marker's server
  EXPECT_TRUE(fallback.seen().empty()) << heads_of(fallback);
}

// The hub that sealed the profile comes back on the same address with an
// empty database and a new key: the window stays locked, its banner says
// that the key the hub holds does not open this profile and offers the
// start-over beside Retry, no first-run dialog asks for what the sealed
// settings hold, and nothing is written over the sealed files. The
// confirmation says why and what goes; after "Start over" the profile is
// sealed again with the new key, the fresh profile's first-run level is
// chosen and written, and the next start opens the profile without asking
// for it again.
TEST_F(AccountStartWindow, AKeyThatDoesNotOpenTheProfileOffersTheStartOver) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("en"));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  ASSERT_NO_FATAL_FAILURE(seal_in_a_first_run(x));
  signal_.restart_on_new_database();
  const std::string hub = signal_.url().substr(5, signal_.url().size() - 8);  // ws://…/ws
  const std::string sealed = zorva::test::read_file(user_dir() / "gui_settings.json");

  const std::string go1 = file("go1"), go2 = file("go2"), go3 = file("go3");
  const std::string script = "wait 90000 does not open this profile\nframes 3\nbuttons " + file("locked.txt") +
                             "\ntexts " + file("locked-texts.txt") + "\nshot " + shot("key-does-not-open-banner.png") +
                             "\nidle 120000 " + go1 + "\nwait 60000 Start this profile over?\nframes 3\nbuttons " +
                             file("dialog.txt") + "\ntexts " + file("dialog-texts.txt") + "\nshot " +
                             shot("key-does-not-open-dialog.png") + "\nidle 120000 " + go2 +
                             "\nwait 60000 Choose your security level\nframes 3\ntexts " + file("open-texts.txt") +
                             "\nbuttons " + file("open.txt") + "\nidle 120000 " + go3 + "\nframes 3\nclose\n";
  auto p = testing::start_gui_on(x, run_options("settings", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto locked = testing::buttons_when_written(dir_ / "locked.txt");
  const std::string banner = zorva::test::read_file(dir_ / "locked-texts.txt");
  EXPECT_NE(banner.find("Profile locked: the key that " + hub +
                        " holds for this account does not open this profile, so its files on this machine cannot be "
                        "decrypted"),
            std::string::npos)
      << banner;
  for (const char* asked : {"\u2715", "Choose your security level", "Choose your zorvatag"})
    EXPECT_EQ(banner.find(asked), std::string::npos) << asked << "\n" << banner;
  EXPECT_TRUE(testing::find_button(locked, "Retry"));
  const auto over = testing::find_button(locked, "Start this profile over\u2026");
  ASSERT_TRUE(over) << zorva::test::read_file(dir_ / "locked.txt");
  EXPECT_EQ(zorva::test::read_file(user_dir() / "gui_settings.json"), sealed);
  std::ofstream(go1) << "go";
  ASSERT_TRUE(click_for(x, *win, *over, dir_ / "dialog.txt")) << p.output();
  const auto dialog = testing::buttons_when_written(dir_ / "dialog.txt");
  const std::string body = one_line(dir_ / "dialog-texts.txt");
  for (const std::string part : {"The key that " + hub + " holds for this account does not open this profile",
                                 std::string("the server gets back the key it held before"), std::string("the settings"),
                                 std::string("the Storages list and their saved secrets"),
                                 std::string("the zorvatag identity key and pins"), std::string("the diagnostics records"),
                                 std::string("Nothing stored on the server is affected.")})
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  const auto confirm = testing::find_button(dialog, "Start over");
  ASSERT_TRUE(confirm) << zorva::test::read_file(dir_ / "dialog.txt");
  ASSERT_TRUE(x.click(*win, confirm->x, confirm->y));
  // Deleted, then sealed again against the hub with its new key.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       (fs::exists(user_dir() / "gui_settings.json") || !fs::exists(user_dir() / ".sealed")) &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(fs::exists(user_dir() / "gui_settings.json")) << p.output();
  ASSERT_TRUE(fs::exists(user_dir() / ".sealed")) << p.output();
  std::ofstream(go2) << "go";
  ASSERT_TRUE(x.wake(*win));
  // The fresh profile asks for its level, as a new one does; the choice is
  // written sealed.
  const auto open = testing::buttons_when_written(dir_ / "open.txt");
  const std::string open_texts = zorva::test::read_file(dir_ / "open-texts.txt");
  EXPECT_EQ(open_texts.find("Profile locked"), std::string::npos) << open_texts;
  const auto paranoid = testing::find_button(open, "Paranoid");
  const auto chosen = testing::find_button(open, "Continue");
  ASSERT_TRUE(paranoid && chosen) << zorva::test::read_file(dir_ / "open.txt");
  ASSERT_TRUE(x.click(*win, paranoid->x, paranoid->y) && x.wake(*win));
  std::this_thread::sleep_for(600ms);
  ASSERT_TRUE(x.click(*win, chosen->x, chosen->y) && x.wake(*win));
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !fs::exists(user_dir() / "gui_settings.json") && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(zorva::test::read_file(user_dir() / "gui_settings.json").rfind("ZVQ1", 0), 0u);
  std::ofstream(go3) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();

  // The next start opens the profile and asks for nothing it holds.
  const std::string next = file("next.txt");
  auto again = testing::start_gui_on(
      x, run_options("settings", "wait 90000 Security\nframes 10\ntexts " + next + "\nclose\n"));
  ASSERT_EQ(again.wait(120s).value_or(-1), 0) << again.output();
  const std::string drawn = zorva::test::read_file(next);
  for (const char* asked : {"Profile locked", "Start this profile over", "Choose your security level"})
    EXPECT_EQ(drawn.find(asked), std::string::npos) << asked << "\n" << drawn;
}

// A German window holds the profile's key; meanwhile the hub comes back on
// an empty database and the command line starts the profile over with the
// new key, and saves a setting in it. The window's key no longer opens the
// profile: the theme the user picks there cannot be kept, the window says
// so in German, and the new profile's sealed settings stay as they were.
TEST_F(AccountStartWindow, AWindowWhoseKeyNoLongerOpensTheProfileSaysItsChangesCannotBeKept) {
  if (auto why = unavailable()) GTEST_SKIP() << *why;
  ASSERT_NO_FATAL_FAILURE(sign_in_with_settings("de"));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  ASSERT_NO_FATAL_FAILURE(seal_in_a_first_run(x));
  const std::string go = file("go"), shown = file("shown.txt");
  const std::string kept_not = "Diese Änderung kann nicht gespeichert werden: Ein anderes zorva-Programm hat dieses "
                               "Profil neu begonnen, und der Schlüssel dieses Fensters öffnet es nicht mehr. "
                               "Schließen Sie zorva und öffnen Sie es erneut, um das Profil so zu verwenden, wie es "
                               "jetzt ist.";
  const std::string script = "wait 90000 Geschwindigkeitseinheit\nframes 3\nbuttons " + file("open.txt") +
                             "\nidle 120000 " + go + "\nwait 60000 Diese Änderung kann nicht gespeichert werden\n"
                             "frames 3\ntexts " + shown + "\nshot " + shot("key-no-longer-opens.png") + "\nclose\n";
  auto p = testing::start_gui_on(x, run_options("settings", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto open = testing::buttons_when_written(dir_ / "open.txt");
  const auto dark = testing::find_button(open, "Dunkel");
  ASSERT_TRUE(dark) << zorva::test::read_file(dir_ / "open.txt") << p.output();

  // Another program starts the profile over with the hub's new key.
  signal_.restart_on_new_database();
  zorva::test::Process::Options cli;
  cli.env = run_options("settings", script).env;
  const auto zorva = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = zorva::test::Process::spawn(argv, cli);
    const auto rc = run.wait(90s);
    run.drain(2s);
    EXPECT_EQ(rc, std::optional<int>(0)) << run.output();
  };
  zorva({"profile-reset", "--confirm"});
  zorva({"config", "set", "relay", "true"});
  const std::string sealed = zorva::test::read_file(user_dir() / "gui_settings.json");
  ASSERT_EQ(sealed.rfind("ZVQ1", 0), 0u);

  ASSERT_TRUE(x.click(*win, dark->x, dark->y));
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  EXPECT_TRUE(testing::has_line(testing::read_lines(shown), kept_not)) << zorva::test::read_file(shown);
  EXPECT_EQ(zorva::test::read_file(user_dir() / "gui_settings.json"), sealed) << "the window wrote over the new profile";
}

}  // namespace
}  // namespace zorva::gui
