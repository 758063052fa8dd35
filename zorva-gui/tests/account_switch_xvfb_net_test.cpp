// Another account in the same window: the real program under Xvfb, signed in
// and out with real X input (xdotool) on its account chip, against
// zorva_signal with its cloud storage, the test identity provider and s3rver
// behind the SigV4 front, which logs every request it is sent. Ann's S3
// integration, her cloud files and her plan stay hers: after her sign-out
// and Bob's sign-in no page shows them and nothing reaches her storage with
// her key; she finds her integration again when she signs back in; and a
// sign-in that `zorva login` makes underneath the window counts the same.
// How her last send ended follows the window's language and goes with her.
#include "signal_server.hpp"
#include "window_fit.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/test/services.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorva::test::OidcProvider;
using zorva::test::Process;
using nlohmann::json;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}, {"u-bob", "Bob", "bob@example.test", "free"}};
  return o;
}

bool has_part(const std::string& drawn, const std::string& part) { return drawn.find(part) != std::string::npos; }

class AccountSwitchWindow : public ::testing::Test {
 protected:
  AccountSwitchWindow()
      : idp_(provider_options()),
        signal_(idp_, dir_ / "cloud"),
        s3_({"bkt"}),
        front_(s3_.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey, dir_ / "front.log") {
    fs::create_directories(dir_ / "cfg");
    fs::create_directories(dir_ / "dl");
    fs::create_directories(dir_ / "src");
    std::ofstream(dir_ / "src" / "ann.txt") << "ann's own bytes";
    // The file dialogs' stand-in, and the system browser's: it hands the
    // sign-in address to the test, which answers the provider's pages.
    std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "src" / "ann.txt").string() << "\n";
    std::ofstream(dir_ / "browser.sh") << "#!/bin/sh\nprintf '%s' \"$1\" > " << (dir_ / "auth.part").string()
                                       << " && mv " << (dir_ / "auth.part").string() << " "
                                       << (dir_ / "auth.url").string() << "\n";
    for (const char* s : {"picker.sh", "browser.sh"}) fs::permissions(dir_ / s, fs::perms::owner_all);
  }
  void TearDown() override {
    if (approver_.joinable()) approver_.join();
  }

  // What the program and `zorva` share: the configuration root (and with it
  // the stored sign-in and the credential file), the provider, the browser.
  std::map<std::string, std::string> shared_env() const {
    return {{"ZORVA_CONFIG_ROOT", (dir_ / "cfg").string()},
            {"HOME", dir_.path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"XDG_RUNTIME_DIR", ""},
            {"ZORVA_OIDC_ISSUER", idp_.issuer() + "/"},
            {"BROWSER", (dir_ / "browser.sh").string()}};
  }
  // The settings of the machine and of each account: this server, no tag
  // service (no claim dialog over the pages), the test's download folder.
  void write_settings() {
    for (const fs::path d : {dir_ / "cfg", dir_ / "cfg" / "users" / "u-ann", dir_ / "cfg" / "users" / "u-bob"}) {
      fs::create_directories(d);
      std::ofstream(d / "gui_settings.json")
          << R"({"security_profile": "standard", "theme": "dark", "tag_enabled": false, "show_start_page": false, "signal": ")"
          << signal_.url() << R"(", "cloud_dest_dir": ")" << (dir_ / "dl").string() << R"(", "s3_dest_dir": ")"
          << (dir_ / "dl").string() << "\"}";
    }
  }
  // The next sign-in address the browser is sent to, approved as `sub`.
  void approve_next(const std::string& sub) {
    if (approver_.joinable()) approver_.join();
    approver_ = std::thread([this, sub] {
      if (!testing::wait_for_file(dir_ / "auth.url", 90s)) return;
      std::this_thread::sleep_for(100ms);
      const std::string url = zorva::test::read_file(dir_ / "auth.url");
      fs::remove(dir_ / "auth.url");
      (void)zorva::test::OidcBrowser().approve(url, sub);
    });
  }
  // `zorva` with the shared environment; its exit status (output in `cli_out_`).
  int zorva(const std::vector<std::string>& args, std::chrono::seconds limit = 90s) {
    Process::Options o;
    o.env = shared_env();
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto p = Process::spawn(argv, o);
    const auto rc = p.wait(limit);
    p.drain(2s);
    cli_out_ = p.output();
    return rc.value_or(-1);
  }
  std::size_t front_requests() const {
    std::error_code ec;
    if (!fs::exists(dir_ / "front.log", ec)) return 0;
    return testing::read_lines(dir_ / "front.log").size();
  }
  std::string file(const std::string& name) const { return zorva::test::read_file(dir_ / name); }
  // The parts of cloud uploads that the server holds staged.
  std::vector<std::string> staged_parts() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_ / "cloud", ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file() && it->path().string().find("/.uploads/") != std::string::npos &&
          it->path().filename() != "upload.json")
        out.push_back(it->path().string());
    return out;
  }
  // Ann's month at the server, as `zorva cloud status` tells it (she signs in for it).
  nlohmann::json ann_status() {
    approve_next("u-ann");
    if (zorva({"login"}) != 0) return nullptr;
    approver_.join();
    if (zorva({"--json", "cloud", "--signal", signal_.url(), "status"}) != 0) return nullptr;
    const auto line = cli_out_.find("{\"event\":\"status\"");
    if (line == std::string::npos) return nullptr;
    return nlohmann::json::parse(cli_out_.substr(line, cli_out_.find('\n', line) - line), nullptr, false);
  }
  // A sparse file of `size` bytes below src/: nothing but zeros is read.
  void sparse(const std::string& name, std::uint64_t size) {
    std::ofstream f(dir_ / "src" / name, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(size) - 1);
    f.put('\0');
  }
  std::string go(const std::string& name) const { return (dir_ / name).string(); }

  // Clicks the item `text` of the dump `dump` once the program wrote it,
  // then releases the script's idle stretch `gate`.
  void click_then(unsigned long win, Process& gui, const std::string& dump, const std::string& text,
                  const std::string& gate) {
    const auto shown = testing::read_when_written(dir_ / dump, 150s);
    if (!shown) { gui.wait(120s); gui.drain(2s); }
    ASSERT_TRUE(shown) << dump << "\n" << gui.output();
    const auto b = testing::find_button(testing::read_buttons_text(*shown), text);
    ASSERT_TRUE(b) << text << " in " << dump << "\n" << *shown;
    ASSERT_TRUE(x_.click(win, b->x, b->y));
    std::this_thread::sleep_for(300ms);
    std::ofstream(dir_ / gate) << "go";
    ASSERT_TRUE(x_.wake(win));
  }
  // The script's part of one pass through the account menu: the chip, then
  // the menu's item, each dumped and waited on (`name`-chip, `name`-menu).
  std::string menu_steps(const std::string& name) const {
    return "frames 3\nbuttons " + name + "-chip.txt\nidle 120000 " + go(name + "-chip.go") + "\nframes 3\nbuttons " +
           name + "-menu.txt\nidle 120000 " + go(name + "-menu.go") + "\n";
  }
  // The test's part: the chip, then `item` in its menu.
  void use_menu(unsigned long win, Process& gui, const std::string& name, const std::string& item) {
    ASSERT_NO_FATAL_FAILURE(click_then(win, gui, name + "-chip.txt", "account-chip", name + "-chip.go"));
    ASSERT_NO_FATAL_FAILURE(click_then(win, gui, name + "-menu.txt", item, name + "-menu.go"));
  }

  zorva::test::TempDir dir_;
  OidcProvider idp_;
  SignalServer signal_;
  zorva::test::S3rver s3_;
  zorva::test::SigV4Front front_;
  testing::XDisplay x_;
  std::thread approver_;
  std::string cli_out_;
};

TEST_F(AccountSwitchWindow, AnotherAccountFindsNothingOfTheFirstAndTheFirstFindsHersAgain) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();

  // Ann's S3 integration, saved by the command line under her account
  // before the window starts.
  approve_next("u-ann");
  ASSERT_EQ(zorva({"login"}), 0) << cli_out_;
  approver_.join();
  ASSERT_EQ(zorva({"s3", "add", "--name", "Ann S3", "--provider", "minio", "--bucket", "bkt", "--endpoint",
                   front_.endpoint(), "--access-key", zorva::test::S3rver::kAccessKey, "--secret",
                   zorva::test::S3rver::kSecretKey, "--allow-http", "--path-style"}),
            0)
      << cli_out_;
  ASSERT_EQ(zorva({"logout"}), 0) << cli_out_;
  write_settings();

  const std::string upload = "\u2B06 Upload file\u2026";
  // The account menu stays open over its new content after a sign-in or
  // sign-out; Escape closes it, so that the next click reaches the page.
  const std::string close_menu = "key escape\nframes 2\n";
  const std::string script =
      // Signed out on the Storages page; Ann signs in and finds her
      // integration, connects it and uploads.
      "frames 3\n" + menu_steps("ann1") + "wait 60000 Ann <ann\n" + close_menu + "wait 30000 Ann S3\nframes 2\n"
      "press Connect\nwait 30000 (empty)\npress " + upload + "\nwait 30000 Uploaded ann.txt\nframes 3\n"
      "texts ann-storage.txt\nshot ann-storage.png\n"
      // Her cloud: a file uploaded and selected, her plan in the status bar.
      "press zorvaCloud\nwait 60000 This folder is empty\npress " + upload + "\nwait 60000 Uploaded ann.txt\n"
      "wait 30000 Premium \u00B7\nframes 3\nbuttons ann-cloud-buttons.txt\nidle 120000 " + go("ann-cloud.go") +
      "\nframes 3\ntexts ann-cloud.txt\nshot ann-cloud.png\n" +
      // She signs out: the window is signed out, on the cloud page and on
      // the Storages page.
      menu_steps("ann-out") + "wait 30000 Not signed in\n" + close_menu + "idle 1500\nframes 3\ntexts out-cloud.txt\nshot out-cloud.png\n"
      "press Storages\nidle 1500\nframes 3\ntexts out-storage.txt\nshot out-storage.png\n" +
      // Bob signs in here; whatever the Storages page offers him, he
      // refreshes; then his cloud page.
      menu_steps("bob") + "wait 60000 Bob <bob\n" + close_menu + "idle 2000\nframes 3\ntexts bob-storage.txt\n"
      "buttons bob-storage-buttons.txt\nshot bob-storage.png\nidle 120000 " + go("bob-storage.go") +
      "\nidle 2000\nframes 3\ntexts bob-storage2.txt\n"
      "press zorvaCloud\nidle 3000\nframes 3\ntexts bob-cloud.txt\nshot bob-cloud.png\n"
      "press Storages\nframes 3\n" +
      // Bob signs out, Ann signs in again: her integration is listed.
      menu_steps("bob-out") + "wait 30000 Not signed in\n" + close_menu + menu_steps("ann2") +
      "wait 60000 Ann <ann\n" + close_menu + "wait 30000 Ann S3\nframes 2\npress Connect\nwait 30000 ann.txt\nframes 3\n"
      "texts ann-again.txt\nshot ann-again.png\nidle 120000 " + go("cli-bob.go") +
      // Meanwhile `zorva login` signs Bob in underneath the window.
      "\nwait 40000 Bob <bob\nidle 2000\nframes 3\ntexts under.txt\nbuttons under-buttons.txt\nshot under.png\n"
      "idle 120000 " + go("under.go") + "\nidle 2000\nframes 3\ntexts under2.txt\nclose\n";
  std::ofstream(dir_ / "script.txt") << script;
  auto o = testing::scripted_gui_options(dir_.path(), "storages");
  for (const auto& [k, v] : shared_env()) o.env[k] = v;
  auto gui = testing::start_gui_on(x_, o, 300);
  const auto win = x_.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();

  approve_next("u-ann");
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "ann1", "Sign in"));
  // Her file selected in the list, the account window opened from the
  // status bar.
  {
    const auto shown = testing::read_when_written(dir_ / "ann-cloud-buttons.txt", 150s);
    if (!shown) { gui.wait(120s); gui.drain(2s); }
    ASSERT_TRUE(shown) << gui.output();
    std::optional<testing::DrawnButton> row, summary;
    for (const auto& b : testing::read_buttons_text(*shown)) {
      if (b.text.ends_with(" ann.txt")) row = b;
      if (b.text.starts_with("Premium \u00B7")) summary = b;
    }
    ASSERT_TRUE(row && summary) << *shown;
    ASSERT_TRUE(x_.click(*win, row->x, row->y));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(x_.click(*win, summary->x, summary->y));
    std::this_thread::sleep_for(300ms);
    std::ofstream(dir_ / "ann-cloud.go") << "go";
    ASSERT_TRUE(x_.wake(*win));
  }
  ASSERT_TRUE(testing::read_when_written(dir_ / "ann-cloud.txt")) << gui.output();
  // From here on nothing may reach Ann's storage with her key.
  const std::size_t ann_requests = front_requests();
  ASSERT_GT(ann_requests, 0u) << "her connection went through the front";
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "ann-out", "Sign out"));

  approve_next("u-bob");
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "bob", "Sign in"));
  {
    const auto shown = testing::read_when_written(dir_ / "bob-storage-buttons.txt", 150s);
    if (!shown) { gui.wait(120s); gui.drain(2s); }
    ASSERT_TRUE(shown) << gui.output();
    // A refresh of the listing, if the page offers one.
    if (const auto refresh = testing::find_button(testing::read_buttons_text(*shown), "\u27F3"))
      ASSERT_TRUE(x_.click(*win, refresh->x, refresh->y));
    std::this_thread::sleep_for(300ms);
    std::ofstream(dir_ / "bob-storage.go") << "go";
    ASSERT_TRUE(x_.wake(*win));
  }
  ASSERT_TRUE(testing::read_when_written(dir_ / "bob-cloud.txt")) << gui.output();
  EXPECT_EQ(front_requests(), ann_requests) << file("front.log");

  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "bob-out", "Sign out"));
  approve_next("u-ann");
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "ann2", "Sign in"));
  ASSERT_TRUE(testing::read_when_written(dir_ / "ann-again.txt", 150s)) << gui.output();

  // Bob signs in with the command line; the window follows within a round
  // of its account watcher.
  approve_next("u-bob");
  ASSERT_EQ(zorva({"login"}), 0) << cli_out_;
  approver_.join();
  const std::size_t before_under = front_requests();
  std::ofstream(dir_ / "cli-bob.go") << "go";
  ASSERT_TRUE(x_.wake(*win));
  {
    const auto shown = testing::read_when_written(dir_ / "under-buttons.txt", 150s);
    if (!shown) { gui.wait(120s); gui.drain(2s); }
    ASSERT_TRUE(shown) << gui.output();
    if (const auto refresh = testing::find_button(testing::read_buttons_text(*shown), "\u27F3"))
      ASSERT_TRUE(x_.click(*win, refresh->x, refresh->y));
    std::this_thread::sleep_for(300ms);
    std::ofstream(dir_ / "under.go") << "go";
    ASSERT_TRUE(x_.wake(*win));
  }
  ASSERT_EQ(gui.wait(120s).value_or(-1), 0) << gui.output();
  EXPECT_EQ(front_requests(), before_under) << file("front.log");

  // Ann's own pages, as she left them.
  EXPECT_TRUE(has_part(file("ann-storage.txt"), "ann.txt")) << file("ann-storage.txt");
  const std::string ann_cloud = file("ann-cloud.txt");
  for (const char* want : {"ann.txt", "Premium \u00B7", "Plan: PREMIUM"})
    EXPECT_TRUE(has_part(ann_cloud, want)) << want << "\n" << ann_cloud;
  // Signed out, then Bob: none of it on any page.
  for (const char* name : {"out-cloud.txt", "out-storage.txt", "bob-storage.txt", "bob-storage2.txt", "bob-cloud.txt",
                           "under.txt", "under2.txt"}) {
    SCOPED_TRACE(name);
    const std::string drawn = file(name);
    for (const char* gone : {"Ann S3", "ann.txt", "Premium", "PREMIUM", "Ann <ann"})
      EXPECT_FALSE(has_part(drawn, gone)) << gone << "\n" << drawn;
  }
  EXPECT_TRUE(has_part(file("out-storage.txt"), "No integrations yet.")) << file("out-storage.txt");
  EXPECT_TRUE(has_part(file("bob-storage.txt"), "No integrations yet.")) << file("bob-storage.txt");
  EXPECT_TRUE(has_part(file("bob-cloud.txt"), "This folder is empty")) << file("bob-cloud.txt");
  EXPECT_TRUE(has_part(file("under.txt"), "No integrations yet.")) << file("under.txt");
  // Signed in again, Ann's integration lists her object once more.
  EXPECT_TRUE(has_part(file("ann-again.txt"), "ann.txt")) << file("ann-again.txt");
  for (const char* shot : {"ann-storage.png", "ann-cloud.png", "out-cloud.png", "out-storage.png", "bob-storage.png",
                           "bob-cloud.png", "ann-again.png", "under.png"})
    EXPECT_GT(fs::file_size(dir_ / shot), 0u) << shot;
}

// The part of a catalogue text before its placeholder `stop` (what comes
// there is another program's words), the others filled from `with`.
std::string text_before(const std::map<std::string, std::string>& cat, const std::string& key, const std::string& stop,
                        const std::map<std::string, std::string>& with = {}) {
  const std::string t = testing::text_of(cat, key, with);
  return t.substr(0, t.find("{" + stop + "}"));
}

// Ann's window, in German, hosts a file that `zorva recv` takes: the status
// bar says the transfer is complete in German, a path that cannot be added
// is in the notices and the Request files page says her portal was created;
// the language chosen in the settings with the pointer turns each of them
// Polish there and then; and once Bob signs in underneath the window
// (`zorva login`), none of them is shown in any language.
TEST_F(AccountSwitchWindow, TheLastSendsEndFollowsTheLanguageAndGoesWithTheAccount) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  approve_next("u-ann");
  ASSERT_EQ(zorva({"login"}), 0) << cli_out_;
  approver_.join();
  for (const fs::path d : {dir_ / "cfg", dir_ / "cfg" / "users" / "u-ann", dir_ / "cfg" / "users" / "u-bob"}) {
    fs::create_directories(d);
    std::ofstream(d / "gui_settings.json")
        << R"({"security_profile": "standard", "theme": "light", "tag_enabled": false, "show_start_page": false, "signal": ")"
        << signal_.url() << R"(", "out_dir": ")" << (dir_ / "dl").string() << R"(", "language": "de"})";
  }
  const auto de = testing::catalogue_of("de"), pl = testing::catalogue_of("pl");
  const std::string de_done = testing::text_of(de, "mobile.transfer_complete");
  const std::string pl_done = testing::text_of(pl, "mobile.transfer_complete");
  // Each text the window keeps after it was made, and the part of it the
  // catalogue gives (the engine's error and the portal's address follow).
  const std::string gone = (dir_ / "src" / "gone.txt").string();
  struct Kept {
    const char* what;
    std::string de, pl;
  };
  const std::vector<Kept> kept = {
      {"the send's end in the status bar", de_done, pl_done},
      {"a notice", text_before(de, "notices.add_failed", "error", {{"path", gone}}),
       text_before(pl, "notices.add_failed", "error", {{"path", gone}})},
      {"the Request files notice", text_before(de, "request.created", "url"), text_before(pl, "request.created", "url")},
  };
  const std::string script =
      "frames 3\ndrop " + gone + "\nframes 3\ndrop " + (dir_ / "src" / "ann.txt").string() +
      "\nwait 20000 ann.txt\nframes 3\nbuttons send.txt\n"
      "idle 120000 " + go("send.go") + "\nwait 60000 " + testing::text_of(de, "host.stop") + "\nframes 3\ntexts code.txt\n"
      "wait 120000 " + de_done + "\nframes 3\nshot de-done.png\npress " + testing::text_of(de, "request.title") +
      "\nwait 60000 " + testing::text_of(de, "request.new_portal") + "\nframes 3\npress " +
      testing::text_of(de, "request.new_portal") + "\nframes 3\ntype Ann portal\nframes 2\npress " +
      testing::text_of(de, "request.create") + "\nwait 60000 " + kept[2].de + "\nframes 3\ntexts de-done.txt\n"
      "buttons de-done-buttons.txt\nidle 120000 " + go("de-done.go") + "\nframes 3\nbuttons settings.txt\nidle 120000 " +
      go("settings.go") + "\nframes 3\nbuttons languages.txt\nidle 120000 " + go("languages.go") + "\nwait 30000 " +
      pl_done + "\nframes 3\npress " + testing::text_of(pl, "request.title") + "\nwait 30000 " + kept[2].pl +
      "\nframes 3\ntexts pl-done.txt\nshot pl-done.png\nidle 120000 " + go("cli-bob.go") +
      "\nwait 40000 Bob <bob\nidle 2000\nframes 3\ntexts bob.txt\nshot bob.png\nclose\n";
  std::ofstream(dir_ / "script.txt") << script;
  auto o = testing::scripted_gui_options(dir_.path(), "send");
  for (const auto& [k, v] : shared_env()) o.env[k] = v;
  auto gui = testing::start_gui_on(x_, o, 300);
  const auto win = x_.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();

  ASSERT_NO_FATAL_FAILURE(click_then(*win, gui, "send.txt", testing::text_of(de, "lan.send"), "send.go"));
  // The code under its label.
  std::string code;
  {
    const auto shown = testing::read_when_written(dir_ / "code.txt", 150s);
    if (!shown) { gui.wait(120s); gui.drain(2s); }
    ASSERT_TRUE(shown) << gui.output();
    const auto lines = testing::read_lines(dir_ / "code.txt");
    for (std::size_t k = 0; k + 1 < lines.size() && code.empty(); ++k)
      if (lines[k] == testing::text_of(de, "form.code") && lines[k + 1].size() >= 16) code = lines[k + 1];
    ASSERT_FALSE(code.empty()) << *shown;
  }
  ASSERT_EQ(zorva({"recv", "--no-usage-stats", "--signal", signal_.url(), "--code", code, "--out",
                   (dir_ / "cli-got").string(), "--yes", "--wait", "120"}, 150s),
            0)
      << cli_out_;
  EXPECT_EQ(zorva::test::read_file(dir_ / "cli-got" / "ann.txt"), "ann's own bytes");
  ASSERT_NO_FATAL_FAILURE(click_then(*win, gui, "de-done-buttons.txt", testing::text_of(de, "settings.title"), "de-done.go"));
  ASSERT_NO_FATAL_FAILURE(click_then(*win, gui, "settings.txt", "language", "settings.go"));
  ASSERT_NO_FATAL_FAILURE(click_then(*win, gui, "languages.txt", "Polski", "languages.go"));
  if (!testing::read_when_written(dir_ / "pl-done.txt", 150s)) {
    gui.wait(60s);
    gui.drain(2s);
    FAIL() << gui.output();
  }

  approve_next("u-bob");
  ASSERT_EQ(zorva({"login"}), 0) << cli_out_;
  approver_.join();
  std::ofstream(dir_ / "cli-bob.go") << "go";
  ASSERT_TRUE(x_.wake(*win));
  ASSERT_EQ(gui.wait(120s).value_or(-1), 0) << gui.output();

  for (const auto& k : kept) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(has_part(file("de-done.txt"), k.de)) << k.de << "\n" << file("de-done.txt");
    // Polish the moment the language is: not a word of the German.
    EXPECT_TRUE(has_part(file("pl-done.txt"), k.pl)) << k.pl << "\n" << file("pl-done.txt");
    EXPECT_FALSE(has_part(file("pl-done.txt"), k.de)) << k.de << "\n" << file("pl-done.txt");
    // Bob's window: nothing of Ann's, in either language.
    for (const std::string& text : {k.de, k.pl}) EXPECT_FALSE(has_part(file("bob.txt"), text)) << text << "\n" << file("bob.txt");
  }
  EXPECT_FALSE(has_part(file("bob.txt"), "ann.txt")) << file("bob.txt");
  EXPECT_FALSE(has_part(file("bob.txt"), "gone.txt")) << file("bob.txt");
  // Bob's window in his own settings (German), and not Ann's portals.
  EXPECT_TRUE(has_part(file("bob.txt"), testing::text_of(de, "request.title"))) << file("bob.txt");
  EXPECT_FALSE(has_part(file("bob.txt"), "Ann portal")) << file("bob.txt");
  for (const char* shot : {"de-done.png", "pl-done.png", "bob.png"}) EXPECT_GT(fs::file_size(dir_ / shot), 0u) << shot;
}

// Ann signs out while a storage upload and a cloud upload of hers run: both
// end with her sign-out (the store's multipart upload aborted, the cloud's
// staged parts dropped, her month counting only what arrived), their rows go,
// and once Bob has signed in the store hears nothing more with her key.
TEST_F(AccountSwitchWindow, ASignOutEndsTheRunningUploadsOfTheAccount) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  approve_next("u-ann");
  ASSERT_EQ(zorva({"login"}), 0) << cli_out_;
  approver_.join();
  ASSERT_EQ(zorva({"s3", "add", "--name", "Ann S3", "--provider", "minio", "--bucket", "bkt", "--endpoint",
                   front_.endpoint(), "--access-key", zorva::test::S3rver::kAccessKey, "--secret",
                   zorva::test::S3rver::kSecretKey, "--allow-http", "--path-style"}),
            0)
      << cli_out_;
  ASSERT_EQ(zorva({"logout"}), 0) << cli_out_;
  write_settings();
  // Large enough to be on their way when she signs out; sparse, so that
  // nothing is read from the disk but zeros.
  constexpr std::uint64_t kStore = 1600ull << 20, kCloud = 2ull << 30;
  sparse("big.bin", kStore);
  sparse("huge.bin", kCloud);
  // The dialogs answer with what `pick.txt` names at the time.
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\ncat " << (dir_ / "pick.txt").string() << "\n";
  fs::permissions(dir_ / "picker.sh", fs::perms::owner_all);
  std::ofstream(dir_ / "pick.txt") << (dir_ / "src" / "big.bin").string() << "\n";

  const std::string upload = "\u2B06 Upload file\u2026";
  const std::string close_menu = "key escape\nframes 2\n";
  const std::string script =
      "frames 3\n" + menu_steps("ann") + "wait 60000 Ann <ann\n" + close_menu + "wait 30000 Ann S3\nframes 2\n"
      "press Connect\nwait 30000 (empty)\npress " + upload + "\nwait 30000 Uploading big.bin\n"
      "idle 60000 " + go("cloud.go") + "\npress zorvaCloud\nwait 60000 This folder is empty\npress " + upload +
      "\nwait 30000 Uploading huge.bin\nframes 3\ntexts running.txt\nshot running.png\n" +
      menu_steps("ann-out") + "wait 30000 Not signed in\n" + close_menu + "idle 1000\nframes 3\ntexts out-cloud.txt\n"
      "press Storages\nidle 1000\nframes 3\ntexts out-storage.txt\nshot out-storage.png\n" +
      menu_steps("bob") + "wait 90000 Bob <bob\n" + close_menu + "idle 1500\nframes 3\ntexts bob-storage.txt\n"
      "press zorvaCloud\nwait 30000 This folder is empty\nframes 3\ntexts bob-cloud.txt\nshot bob-cloud.png\n"
      "idle 120000 " + go("end.go") + "\nclose\n";
  std::ofstream(dir_ / "script.txt") << script;
  auto o = testing::scripted_gui_options(dir_.path(), "storages");
  for (const auto& [k, v] : shared_env()) o.env[k] = v;
  auto gui = testing::start_gui_on(x_, o, 400);
  const auto win = x_.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();

  approve_next("u-ann");
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "ann", "Sign in"));
  // Her storage upload runs: its multipart upload is open at the store.
  json open;
  for (int i = 0; i < 600 && open.empty(); ++i) {
    std::this_thread::sleep_for(50ms);
    open = front_.open_uploads();
  }
  ASSERT_EQ(open.size(), 1u) << gui.output();
  std::ofstream(dir_ / "pick.txt") << (dir_ / "src" / "huge.bin").string() << "\n";
  std::ofstream(dir_ / "cloud.go") << "go";
  ASSERT_TRUE(x_.wake(*win));
  // Her cloud upload runs: parts are staged at the server.
  auto staged = [&] { return staged_parts(); };
  ASSERT_TRUE(testing::wait_for_file(dir_ / "ann-out-chip.txt", 150s)) << gui.output();
  for (int i = 0; i < 600 && staged().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(staged().empty()) << "no part of the cloud upload arrived";
  ASSERT_EQ(front_.open_uploads().size(), 1u) << "the storage upload ended before the sign-out";
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "ann-out", "Sign out"));

  approve_next("u-bob");
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "bob", "Sign in"));
  ASSERT_TRUE(testing::read_when_written(dir_ / "bob-cloud.txt", 150s)) << gui.output();
  // Bob is signed in: Ann's uploads ended before, with what they left. The
  // requests signed with a key (the test's look at the open uploads has none).
  auto signed_requests = [&] {
    std::size_t n = 0;
    for (const auto& line : testing::read_lines(dir_ / "front.log"))
      if (!line.ends_with(" -")) ++n;
    return n;
  };
  const std::size_t seen = signed_requests();
  EXPECT_EQ(front_.open_uploads(), json::array()) << file("front.log");
  EXPECT_TRUE(has_part(file("front.log"), "DELETE /bkt/big.bin?uploadId=")) << file("front.log");
  for (int i = 0; i < 100 && !staged().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(staged(), std::vector<std::string>{}) << "staged parts stayed";
  std::this_thread::sleep_for(2s);
  std::ofstream(dir_ / "end.go") << "go";
  ASSERT_TRUE(x_.wake(*win));
  ASSERT_EQ(gui.wait(120s).value_or(-1), 0) << gui.output();
  EXPECT_EQ(signed_requests(), seen) << file("front.log");

  EXPECT_TRUE(has_part(file("running.txt"), "Uploading huge.bin")) << file("running.txt");
  for (const char* name : {"out-cloud.txt", "out-storage.txt", "bob-storage.txt", "bob-cloud.txt"}) {
    SCOPED_TRACE(name);
    const std::string drawn = file(name);
    for (const char* gone : {"big.bin", "huge.bin", "Uploading", "Cancel all", "Ann S3"})
      EXPECT_FALSE(has_part(drawn, gone)) << gone << "\n" << drawn;
  }
  // Her month counts only what arrived of the cloud upload.
  const json status = ann_status();
  ASSERT_TRUE(status.is_object()) << cli_out_;
  EXPECT_LT(status["traffic"]["ingress"].get<std::uint64_t>(), kCloud) << cli_out_;
  EXPECT_GT(status["traffic"]["ingress"].get<std::uint64_t>(), 0u) << cli_out_;
}

// Ann signs out while her cloud upload retries parts that the hub keeps
// waiting (it accepts and answers nothing), and the sign-out's wait for the
// upload's clean-up gives up; Bob signs in before the hub answers again.
// Once it does, her upload is dropped there all the same, with her token:
// no part stays staged, and her month counts only what arrived.
TEST_F(AccountSwitchWindow, ASignOutWhileAnUploadRetriesStalledPartsDropsItWithTheAccountsToken) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_TRUE(x_.ok()) << x_.output();
  write_settings();
  constexpr std::uint64_t kCloud = 2ull << 30;
  sparse("huge.bin", kCloud);
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "src" / "huge.bin").string() << "\n";
  fs::permissions(dir_ / "picker.sh", fs::perms::owner_all);
  // The window reaches the cloud storage through a front that forwards to
  // the hub until the test has it hold every new connection silent.
  zorva::test::SilentFront hub;
  const std::string base = signal_.http_base();
  const auto hub_port = static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  hub.forward_to(hub_port);

  const std::string upload = "\u2B06 Upload file\u2026";
  const std::string close_menu = "key escape\nframes 2\n";
  const std::string script =
      "frames 3\n" + menu_steps("ann") + "wait 60000 Ann <ann\n" + close_menu + "wait 60000 This folder is empty\n"
      "press " + upload + "\nwait 30000 Uploading huge.bin\n" + menu_steps("ann-out") + "wait 30000 Not signed in\n" +
      close_menu + menu_steps("bob") + "wait 120000 Bob <bob\n" + close_menu + "frames 3\ntexts bob.txt\n"
      "idle 120000 " + go("end.go") + "\nclose\n";
  std::ofstream(dir_ / "script.txt") << script;
  auto o = testing::scripted_gui_options(dir_.path(), "cloud");
  for (const auto& [k, v] : shared_env()) o.env[k] = v;
  o.env["ZORVA_CLOUD_URL"] = "http://" + hub.address() + "/storage";
  o.env["ZORVA_CLOUD_STALL_SECS"] = "5";
  auto gui = testing::start_gui_on(x_, o, 400);
  const auto win = x_.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();

  approve_next("u-ann");
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "ann", "Sign in"));
  ASSERT_TRUE(testing::wait_for_file(dir_ / "ann-out-chip.txt", 150s)) << gui.output();
  for (int i = 0; i < 600 && staged_parts().empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_FALSE(staged_parts().empty()) << "no part of the cloud upload arrived";
  // The hub goes silent: the parts on their way break off and are sent
  // again, into connections that get no answer.
  hub.hold();
  const std::size_t held_from = hub.accepted();
  for (int i = 0; i < 600 && hub.accepted() == held_from; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_GT(hub.accepted(), held_from) << "no part was sent again";
  const std::size_t kept = staged_parts().size();
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "ann-out", "Sign out"));

  // Bob's sign-in goes on once her sign-out is over, its wait for the
  // upload's clean-up given up while the hub stays silent.
  approve_next("u-bob");
  ASSERT_NO_FATAL_FAILURE(use_menu(*win, gui, "bob", "Sign in"));
  ASSERT_TRUE(testing::read_when_written(dir_ / "bob.txt", 150s)) << gui.output();
  EXPECT_EQ(staged_parts().size(), kept) << "the hub was silent, yet a part went";
  hub.forward_to(hub_port);
  for (int i = 0; i < 600 && !staged_parts().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(staged_parts(), std::vector<std::string>{}) << "staged parts stayed";
  std::ofstream(dir_ / "end.go") << "go";
  ASSERT_TRUE(x_.wake(*win));
  ASSERT_EQ(gui.wait(120s).value_or(-1), 0) << gui.output();

  const json status = ann_status();
  ASSERT_TRUE(status.is_object()) << cli_out_;
  EXPECT_LT(status["traffic"]["ingress"].get<std::uint64_t>(), kCloud) << cli_out_;
}

}  // namespace
}  // namespace zorva::gui
