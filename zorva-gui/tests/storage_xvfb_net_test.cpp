// The Storages page of the real program under Xvfb, driven by its scripted
// input seam: a local-folder integration is created in the editor, tested,
// connected, filled, browsed and emptied, and removed again; an S3
// integration against s3rver on loopback carries uploads, a download, a
// rename, the speed test and the auto-tune; a transfer's row follows a
// switch of language.
#include "platform/images.hpp"
#include "ui/ui.hpp"
#include "x_display.hpp"
#include "watched_frames.hpp"
#include "x_steps.hpp"
#include "window_fit.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/base64.hpp>
#include <zorva/test/fuse_folder.hpp>
#include <zorva/test/private_network.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class StorageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("gstor_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "src" / "tree" / "sub");
    fs::create_directories(dir / "dl");
    std::ofstream(dir / "src" / "a.txt") << "alpha bytes";
    std::ofstream(dir / "src" / "tree" / "one.txt") << "one";
    std::ofstream(dir / "src" / "tree" / "sub" / "two.txt") << "two two";
    // The native dialogs' stand-in: a file for "files", a folder for "folders".
    std::ofstream(dir / "picker.sh") << "#!/bin/sh\n[ \"$1\" = files ] && echo " << (dir / "src" / "a.txt").string()
                                     << "\n[ \"$1\" = folders ] && echo " << (dir / "src" / "tree").string() << "\n";
    fs::permissions(dir / "picker.sh", fs::perms::owner_all);
  }
  void TearDown() override {
    // ZORVA_TEST_KEEP keeps the screenshots and texts for a look.
    if (!HasFailure() && !std::getenv("ZORVA_TEST_KEEP")) fs::remove_all(dir);
  }

  // The settings, the script and the environment of one run.
  zorva::test::Process::Options options(const std::string& script, const std::map<std::string, std::string>& extra = {}) {
    std::ofstream(dir / "cfg" / "gui_settings.json")
        << R"({"security_profile": "standard", "theme": "dark", "s3_dest_dir": ")" << (dir / "dl").string() << "\"}";
    std::ofstream(dir / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir, "storages");
    o.env["ZORVA_GUI_S3_PROBE_MIB"] = "1";
    for (const auto& [k, v] : extra) o.env[k] = v;
    return o;
  }
  int run(const std::string& script, const std::map<std::string, std::string>& extra = {}) {
    auto p = testing::start_gui_under_xvfb(options(script, extra));
    const auto rc = p.wait(210s);
    output = p.output();
    return rc.value_or(-1);
  }
  std::string file(const std::string& name) { return zorva::test::read_file(dir / name); }

  // The script's steps while the test chooses a language in Settings (by
  // its name in the window's language now) with the pointer
  // (`choose_language`), then back to the page named `page` in the language
  // chosen; `tag` names the files of one choice among several.
  std::string language_steps(const std::string& page, const std::string& tag = "",
                             const std::string& settings = "Settings") const {
    const auto go = [&](const char* name) { return (dir / (name + tag)).string(); };
    return "press " + settings + "\nframes 5\nbuttons " + go("lang0") + ".txt\nidle 90000 " + go("lang0") +
           "\nframes 2\nbuttons " + go("lang1") + ".txt\nidle 90000 " + go("lang1") + "\nframes 3\nbuttons " +
           go("lang2") + ".txt\nidle 90000 " + go("lang2") + "\nwait 30000 " + page + "\npress " + page + "\n";
  }
  // Opens the language list and picks `name` in it; the list shows its first
  // eight languages, and one past them (`past_the_eighth`) is brought into
  // view with the wheel first.
  void choose_language(const testing::XDisplay& x, unsigned long win, const std::string& name, bool past_the_eighth,
                       const std::string& tag = "") {
    const auto at = [&](const char* step) { return dir / (step + tag); };
    const auto next = [&](const char* step) {
      std::ofstream(at(step)) << "go";
      ASSERT_TRUE(x.wake(win));
    };
    const auto listed = [&](const char* step) { return at(step).string() + ".txt"; };
    const auto combo = testing::find_button(testing::buttons_when_written(listed("lang0")), "language");
    ASSERT_TRUE(combo) << zorva::test::read_file(listed("lang0"));
    ASSERT_TRUE(x.click(win, combo->x, combo->y));
    std::this_thread::sleep_for(800ms);
    ASSERT_NO_FATAL_FAILURE(next("lang0"));
    if (past_the_eighth) {
      const auto first = testing::find_button(testing::buttons_when_written(listed("lang1")), "Deutsch");
      ASSERT_TRUE(first) << zorva::test::read_file(listed("lang1"));
      ASSERT_TRUE(x.xdotool("mousemove --window " + std::to_string(win) + " " + std::to_string(first->x) + " " +
                            std::to_string(first->y) + " click 5 click 5 click 5 click 5"));
      std::this_thread::sleep_for(500ms);
    }
    ASSERT_NO_FATAL_FAILURE(next("lang1"));
    const auto chosen = testing::find_button(testing::buttons_when_written(listed("lang2")), name);
    ASSERT_TRUE(chosen) << zorva::test::read_file(listed("lang2"));
    ASSERT_TRUE(x.click(win, chosen->x, chosen->y));
    std::this_thread::sleep_for(800ms);
    ASSERT_NO_FATAL_FAILURE(next("lang2"));
  }

  // The script's steps while the test opens the menu of a row and picks an
  // item of it with the pointer (`choose_from_row_menu`).
  std::string row_menu_steps() const {
    return "frames 3\nbuttons menu0.txt\nidle 90000 " + (dir / "menu0").string() + "\nframes 3\nbuttons menu1.txt\n";
  }
  void choose_from_row_menu(const testing::XDisplay& x, unsigned long win, const std::string& row,
                            const std::string& item) {
    const auto rows = testing::read_when_written(dir / "menu0.txt", 90s);
    ASSERT_TRUE(rows) << "the rows were never listed";
    const auto actions = testing::find_button(testing::read_buttons_text(*rows), "actions:" + row);
    ASSERT_TRUE(actions) << *rows;
    ASSERT_TRUE(x.click(win, actions->x, actions->y));
    std::this_thread::sleep_for(800ms);
    std::ofstream(dir / "menu0") << "go";
    ASSERT_TRUE(x.wake(win));
    const auto chosen = testing::find_button(testing::buttons_when_written(dir / "menu1.txt"), item);
    ASSERT_TRUE(chosen) << file("menu1.txt");
    ASSERT_TRUE(x.click(win, chosen->x, chosen->y));
  }

  // The bytes a storage row shows before " / <total>", in the figures of the
  // window's language, whose word for MB is `unit`.
  static std::optional<double> row_bytes(const testing::FrameLines& f, const std::string& total,
                                         const std::string& unit) {
    for (auto l : f) {
      const auto at = l.find(" / " + total);
      if (at == std::string::npos) continue;
      l = l.substr(0, at);
      const auto mb = l.find(" " + unit);
      if (mb == std::string::npos) continue;
      l = l.substr(0, mb) + " MB";
      std::replace(l.begin(), l.end(), ',', '.');
      if (const auto n = testing::size_in_bytes(l)) return n;
    }
    return std::nullopt;
  }
  // The script's steps after a download began, its frames watched: the
  // window's loop sleeps as without the script while the test's Retry
  // (`fail_and_retry`) waits for what the window draws by itself, the
  // failure and then the saved file.
  std::string retry_steps() const {
    return "idle 120000 " + (dir / "failed").string() +
           "\nframes 3\nbuttons failed.txt\ntexts failed-texts.txt\nshot failed.png\nidle 120000 " +
           (dir / "retry").string() + "\nframes 3\ntexts end.txt\nshot end.png\nclose\n";
  }
  // Stops the store once the row shows more than `stop_after` bytes, until
  // the window has drawn `retry_label`; then `at_failure` looks, the store
  // goes on, and Retry is clicked with the pointer, until the window has
  // drawn `saved_text`. The window must end well; `first` is the first count
  // the retried row showed.
  void fail_and_retry(const testing::XDisplay& x, unsigned long win, zorva::test::Process& p, test::S3rver& s3,
                      const fs::path& frames, const std::function<std::optional<double>(const testing::FrameLines&)>& shown,
                      double stop_after, const std::string& retry_label, const std::string& saved_text,
                      const std::function<void()>& at_failure, std::optional<double>& first) {
    const auto drawn = [&](const std::string& text) {
      return testing::frame_when(
          frames,
          [&](const testing::FrameLines& f) {
            return std::any_of(f.begin(), f.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
          },
          120s);
    };
    ASSERT_TRUE(testing::frame_when(
        frames, [&](const testing::FrameLines& f) { return shown(f).value_or(0) > stop_after; }, 90s))
        << zorva::test::read_file(frames) << p.output();
    struct GoesOn {
      test::S3rver& s3;
      ~GoesOn() { s3.process().signal(SIGCONT); }
    } goes_on{s3};
    s3.process().signal(SIGSTOP);
    ASSERT_TRUE(drawn(retry_label)) << "the window never drew its failure by itself\n" << p.output();
    std::ofstream(dir / "failed") << "go";
    ASSERT_TRUE(x.wake(win));
    const auto failed_dump = testing::read_when_written(dir / "failed.txt", 120s);
    ASSERT_TRUE(failed_dump) << p.output();
    const auto retry = testing::find_button(testing::read_buttons_text(*failed_dump), retry_label);
    ASSERT_TRUE(retry) << *failed_dump;
    at_failure();
    s3.process().signal(SIGCONT);
    const std::size_t before = testing::whole_frames(frames).size();
    ASSERT_TRUE(x.click(win, retry->x, retry->y));
    const bool saved = drawn(saved_text).has_value();
    std::ofstream(dir / "retry") << "go";
    ASSERT_TRUE(x.wake(win));
    ASSERT_TRUE(saved) << "the window never drew the saved file by itself\n" << p.output();
    ASSERT_EQ(p.wait(120s), std::optional<int>(0)) << p.output();
    const auto all = testing::whole_frames(frames);
    for (std::size_t i = before; i < all.size() && !first; ++i) first = shown(all[i]);
  }

  void expect_png(const std::string& name) {
    const std::string bytes = file(name);
    auto img = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(img) << name;
  }

  fs::path dir;
  std::string output;
};

TEST_F(StorageWindow, LocalFolderIntegrationFromEditorToRemoval) {
  const std::string store = (dir / "store").string();
  const std::string script =
      "frames 3\ntexts empty.txt\n"
      "press + New integration\nframes 2\ntype Local\n"
      "press field:Provider *\nframes 2\npress Desktop / mounted storage (NAS)\nframes 2\n"
      "press field:Folder path *\ntype " + store + "\n"
      "press Test connection\nwait 30000 \u2713 reachable\n"
      "press Save\nwait 30000 Integration saved.\n"
      "press Connect\nwait 30000 (empty)\n"
      "press \u2B06 Upload file\u2026\nwait 30000 Uploaded a.txt\n"
      "press \u2B06 Upload file\u2026\nwait 30000 An item with this name already exists\nframes 2\n"
      "shot conflict.png\npress Keep both\nwait 30000 Uploaded a (1).txt\n"
      "press \u2B06 Upload folder\u2026\nwait 30000 Uploaded 2 file(s) from tree/\n"
      "press \u25A4 New folder\nframes 2\npress field:New folder\ntype docs\npress Create\n"
      "wait 30000 Created folder docs\nframes 3\nshot browser.png\ntexts browser.txt\n"
      "press actions:a.txt\nframes 2\npress \u2B07 Download\nwait 30000 Saved a.txt\n"
      "press actions:a (1).txt\nframes 2\npress Rename\nframes 3\n"
      "type b.txt\npress Rename\nwait 30000 Renamed to b.txt\n"
      "press actions:b.txt\nframes 2\npress Delete\nwait 30000 Delete object?\nframes 2\npress Delete\n"
      "wait 30000 Deleted b.txt\n"
      "press \u25A4 tree\nwait 30000 sub\nframes 2\ntexts tree.txt\npress \u2B06 Up\nwait 30000 docs\n"
      "press Disconnect\nframes 3\npress \u2022\u2022\u2022\nframes 2\npress Remove\nframes 2\n"
      "press Remove integration\nwait 30000 Removed \u201cLocal\u201d.\nframes 2\ntexts removed.txt\nclose\n";
  ASSERT_EQ(run(script), 0) << output;
  expect_png("conflict.png");
  expect_png("browser.png");
  EXPECT_NE(file("empty.txt").find("No integrations yet."), std::string::npos) << file("empty.txt");
  for (const char* want : {"a.txt", "a (1).txt", "tree", "docs", "Created folder docs", "Connection settings"})
    EXPECT_NE(file("browser.txt").find(want), std::string::npos) << want << "\n" << file("browser.txt");
  EXPECT_NE(file("tree.txt").find("one.txt"), std::string::npos) << file("tree.txt");
  EXPECT_EQ(zorva::test::read_file(dir / "dl" / "a.txt"), "alpha bytes");
  EXPECT_EQ(zorva::test::read_file(dir / "store" / "a.txt"), "alpha bytes");
  EXPECT_EQ(zorva::test::read_file(dir / "store" / "tree" / "sub" / "two.txt"), "two two");
  EXPECT_TRUE(fs::exists(dir / "store" / "docs" / ".keep"));
  EXPECT_FALSE(fs::exists(dir / "store" / "a (1).txt"));
  EXPECT_FALSE(fs::exists(dir / "store" / "b.txt"));
  EXPECT_NE(file("removed.txt").find("No integrations yet."), std::string::npos) << file("removed.txt");
  EXPECT_EQ(file("cfg/s3_profiles.json").find("Local"), std::string::npos) << file("cfg/s3_profiles.json");
}

// A folder whose objects' names meet on one local name (a backslash, ":"
// and "_"), downloaded with real clicks on its row's menu: every object is
// saved, the first in key order under the name and the next under the
// first free numbered name beside it, and the row counts what was saved.
TEST_F(StorageWindow, AFolderDownloadSavesEveryObjectWhoseNameMeetsAnother) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  const fs::path store = dir / "store";
  for (const auto& [key, bytes] : std::map<std::string, std::string>{{"pfx/one\\same.txt", "one"},
                                                                     {"pfx/two\\same.txt", "two"},
                                                                     {"pfx/t:1.txt", "colon"},
                                                                     {"pfx/t_1.txt", "underscore"}}) {
    fs::create_directories((store / key).parent_path());
    std::ofstream(store / key) << bytes;
  }
  const std::string script =
      "frames 3\npress + New integration\nframes 2\ntype Local\n"
      "press field:Provider *\nframes 2\npress Desktop / mounted storage (NAS)\nframes 2\n"
      "press field:Folder path *\ntype " + store.string() + "\n"
      "press Save\nwait 30000 Integration saved.\n"
      "press Connect\nwait 30000 pfx\nframes 3\nbuttons rows.txt\nidle 120000 menu.go\n"
      "frames 3\nbuttons menu.txt\nidle 120000 down.go\n"
      "wait 30000 Saved 4 object(s) from pfx/\nframes 3\ntexts saved.txt\nshot saved.png\nclose\n";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  auto p = testing::start_gui_on(x, options(script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto row = testing::find_button(testing::buttons_when_written(dir / "rows.txt"), "actions:pfx");
  ASSERT_TRUE(row) << zorva::test::read_file(dir / "rows.txt");
  ASSERT_TRUE(x.click(*win, row->x, row->y));
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir / "menu.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto folder = testing::find_button(testing::buttons_when_written(dir / "menu.txt"), "\u2B07 Folder");
  ASSERT_TRUE(folder) << zorva::test::read_file(dir / "menu.txt");
  ASSERT_TRUE(x.click(*win, folder->x, folder->y));
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir / "down.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  expect_png("saved.png");
  if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
    fs::copy_file(dir / "saved.png", fs::path(keep) / "storage_names_meet.png", fs::copy_options::overwrite_existing);
  EXPECT_NE(file("saved.txt").find("Saved 4 object(s) from pfx/"), std::string::npos) << file("saved.txt");
  std::map<std::string, std::string> got;
  for (const auto& e : fs::recursive_directory_iterator(dir / "dl" / "pfx"))
    if (e.is_regular_file()) got[fs::relative(e.path(), dir / "dl" / "pfx").generic_string()] = zorva::test::read_file(e.path());
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"same.txt", "one"}, {"same (1).txt", "two"}, {"t_1.txt", "colon"}, {"t_1 (1).txt", "underscore"}}));
}

// The file dialog runs beside the frame (the window keeps drawing while it
// is open), and every file picked in it is uploaded, one check at a time.
TEST_F(StorageWindow, PickerRunsBesideTheFrameAndEveryPickedFileUploads) {
  std::ofstream(dir / "src" / "b.txt") << "bravo";
  std::ofstream(dir / "src" / "c.txt") << "charlie!";
  // The stand-in holds the dialog open until the test lets it go.
  std::ofstream(dir / "picker.sh") << "#!/bin/sh\ntouch " << (dir / "picker-open").string() << "\n"
                                   << "while [ ! -e " << (dir / "release").string() << " ]; do sleep 0.1; done\n"
                                   << "echo " << (dir / "src" / "a.txt").string() << "\necho "
                                   << (dir / "src" / "b.txt").string() << "\necho " << (dir / "src" / "c.txt").string()
                                   << "\n";
  fs::permissions(dir / "picker.sh", fs::perms::owner_all);
  const std::string store = (dir / "store").string();
  const std::string script =
      "frames 3\npress + New integration\nframes 2\ntype Local\n"
      "press field:Provider *\nframes 2\npress Desktop / mounted storage (NAS)\nframes 2\n"
      "press field:Folder path *\ntype " + store + "\n"
      "press Save\nwait 30000 Integration saved.\n"
      "press Connect\nwait 30000 (empty)\n"
      "press \u2B06 Upload file\u2026\nframes 10\ntexts during.txt\n"
      "wait 60000 c.txt\nwait 60000 b.txt\nwait 60000 a.txt\nframes 3\ntexts after.txt\nclose\n";
  std::ofstream(dir / "cfg" / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "s3_dest_dir": ")" << (dir / "dl").string() << "\"}";
  std::ofstream(dir / "script.txt") << script;
  auto o = testing::scripted_gui_options(dir, "storages");
  auto p = testing::start_gui_under_xvfb(o);
  // Frames were drawn while the dialog stood open.
  for (int i = 0; i < 600 && !fs::exists(dir / "during.txt"); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(fs::exists(dir / "picker-open"));
  ASSERT_TRUE(fs::exists(dir / "during.txt")) << p.output();
  std::ofstream(dir / "release") << "go";
  ASSERT_EQ(p.wait(210s), std::optional<int>(0)) << p.output();
  EXPECT_EQ(zorva::test::read_file(dir / "store" / "a.txt"), "alpha bytes");
  EXPECT_EQ(zorva::test::read_file(dir / "store" / "b.txt"), "bravo");
  EXPECT_EQ(zorva::test::read_file(dir / "store" / "c.txt"), "charlie!");
}

// The editor filled for a MinIO-style integration of s3rver (or of a front
// of it at `endpoint`), saved.
std::string s3_integration_at(const std::string& endpoint, const std::string& bucket) {
  return "frames 3\npress + New integration\nframes 2\ntype Emu\n"
         "press field:Provider *\nframes 2\npress MinIO\nframes 2\n"
         "press field:Endpoint *\ntype " + endpoint + "\n"
         "press field:Bucket *\ntype " + bucket + "\npress field:Access key *\ntype S3RVER\n"
         "press field:Secret key *\ntype S3RVER\npress Allow http:// (Azure: use the Azurite emulator)\nframes 2\n"
         "press Save\nwait 30000 Integration saved.\n";
}
std::string s3_integration(const test::S3rver& s3, const std::string& bucket) {
  return s3_integration_at(s3.endpoint(), bucket);
}

// A regional provider's integration is saved with its template's region
// filled in once the region is typed; until then the editor says what is
// missing (and its Save is not offered).
TEST_F(StorageWindow, ARegionalTemplateIsSavedWithTheRegionTyped) {
  const std::string script =
      "frames 3\npress + New integration\nframes 2\ntype W\n"
      "press field:Provider *\nframes 2\npress Wasabi\nframes 2\n"
      "press field:Bucket *\ntype zr-gui\npress field:Access key *\ntype K\npress field:Secret key *\ntype S\n"
      "wait 30000 Enter the region: this provider's endpoint needs it.\nframes 2\ntexts refused.txt\n"
      "press field:Region\ntype eu-central-1\nframes 2\ntexts typed.txt\n"
      "press Save\nwait 30000 Integration saved.\nclose\n";
  ASSERT_EQ(run(script), 0) << output;
  EXPECT_NE(file("refused.txt").find("https://s3.{region}.wasabisys.com"), std::string::npos) << file("refused.txt");
  EXPECT_NE(file("typed.txt").find("https://s3.eu-central-1.wasabisys.com"), std::string::npos) << file("typed.txt");
  const std::string saved = file("cfg/s3_profiles.json");
  EXPECT_NE(saved.find("\"endpoint\": \"https://s3.eu-central-1.wasabisys.com\""), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"region\": \"eu-central-1\""), std::string::npos) << saved;
}

// A store's refusal is said in the window's language, with the store's own
// words after it as a detail: an S3 integration of s3rver behind its
// SigV4-verifying front, with an access key it does not know, a secret that
// does not match, or a bucket it does not have, filled in in German or
// Russian and connected with the pointer. Before, the line was the store's
// English ("s3 LIST : 403 InvalidAccessKeyId: …") in every language.
TEST_F(StorageWindow, AStoresRefusalIsSaidInTheWindowsLanguageWithItsWordsAfter) {
  struct Case {
    const char* lang;
    const char* key;
    const char* secret;
    const char* bucket;
    const char* text;  // the catalogue key of the line
    const char* code;  // the store's error code among its words
  };
  const Case cases[] = {
      {"de", "FALSCH", test::S3rver::kSecretKey, "bkt", "neterr.wrong_keys", "InvalidAccessKeyId"},
      {"ru", test::S3rver::kAccessKey, "wrong-secret", "bkt", "neterr.wrong_keys", "SignatureDoesNotMatch"},
      {"ru", test::S3rver::kAccessKey, test::S3rver::kSecretKey, "absent", "neterr.no_such_bucket", "NoSuchBucket"},
  };
  test::S3rver s3({"bkt"});
  test::SigV4Front front(s3.port(), test::S3rver::kAccessKey, test::S3rver::kSecretKey);
  const std::string server = "127.0.0.1:" + std::to_string(front.port());
  int run_no = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + c.code);
    fs::remove(dir / "cfg" / "s3_profiles.json");
    const auto cat = testing::catalogue_of(c.lang);
    const auto t = [&](const char* key) { return ui::display_text(testing::text_of(cat, key)); };
    std::string line = t(c.text);
    line.replace(line.find("{server}"), 8, server);
    const std::string n = std::to_string(++run_no);
    const std::string script =
        "frames 3\npress " + t("s3.new_integration_button") + "\nframes 2\ntype Emu\n"
        "press field:" + t("s3.provider") + " *\nframes 2\npress MinIO\nframes 2\n"
        "press field:" + t("s3.endpoint") + " *\ntype " + front.endpoint() + "\n"
        "press field:" + t("s3.bucket") + " *\ntype " + c.bucket + "\npress field:" + t("s3.access_key") + " *\ntype " +
        c.key + "\npress field:" + t("s3.secret_key") + " *\ntype " + c.secret + "\npress " + t("s3.allow_http") +
        "\nframes 2\npress " + t("common.save") + "\nwait 30000 " + t("s3.integration_saved") + "\nframes 3\nbuttons b" +
        n + ".txt\nidle 90000 " + (dir / ("go" + n)).string() + "\nwait 30000 \u2715 " + line +
        "\nframes 3\ntexts refused" + n + ".txt\nshot refused" + n + ".png\nclose\n";
    std::map<std::string, std::string> env{{"LANGUAGE", c.lang}};
    testing::XDisplay x;
    ASSERT_TRUE(x.ok()) << x.output();
    auto p = testing::start_gui_on(x, options(script, env), 200);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    const auto connect = testing::find_button(testing::buttons_when_written(dir / ("b" + n + ".txt")), t("common.connect"));
    ASSERT_TRUE(connect) << file("b" + n + ".txt") << p.output();
    ASSERT_TRUE(x.click(*win, connect->x, connect->y));
    std::this_thread::sleep_for(300ms);
    std::ofstream(dir / ("go" + n)) << "go";
    ASSERT_TRUE(x.wake(*win));
    ASSERT_EQ(p.wait(120s), std::optional<int>(0)) << p.output();
    // One line: the window's words, then the store's in brackets.
    const std::string shown = file("refused" + n + ".txt");
    const auto at = ("\n" + shown).find("\n\u2715 " + line + " (s3 LIST ");
    ASSERT_NE(at, std::string::npos) << shown;
    const std::string drawn = shown.substr(at, shown.find('\n', at) - at);
    EXPECT_NE(drawn.find(c.code), std::string::npos) << drawn;
    EXPECT_EQ(("\n" + shown).find("\n\u2715 s3 "), std::string::npos) << shown;
    expect_png("refused" + n + ".png");
  }
}

// The banner's bucket is made, the page connects again (the notice of the
// creation gives way to the new connect at once) and takes an upload.
TEST_F(StorageWindow, AMissingBucketIsOfferedAndCreated) {
  test::S3rver s3({"bkt"});
  const std::string script = s3_integration(s3, "fresh") +
                             "press Connect\nwait 30000 doesn't exist yet.\nframes 2\nshot missing.png\n"
                             "press Create \u201cfresh\u201d\nidle 3000\nframes 3\n"
                             "press \u2B06 Upload file\u2026\nwait 30000 Uploaded a.txt\nframes 2\ntexts created.txt\n"
                             "close\n";
  ASSERT_EQ(run(script), 0) << output;
  expect_png("missing.png");
  EXPECT_EQ(file("created.txt").find("doesn't exist yet."), std::string::npos) << file("created.txt");
}

TEST_F(StorageWindow, S3IntegrationCarriesTransfersSpeedTestAndAutotune) {
  test::S3rver s3({"bkt"});
  const std::string script =
      s3_integration(s3, "bkt") + "press Connect\nwait 30000 (empty)\n"
      "press \u2B06 Upload file\u2026\nwait 30000 Uploaded a.txt\n"
      "press \u2B06 Upload folder\u2026\nwait 30000 Uploaded 2 file(s) from tree/\n"
      "press actions:tree\nframes 2\npress \u2B07 Folder\nwait 30000 Saved 2 object(s) from tree/\n"
      "press Connection settings\nframes 2\npress \u26A1 Speedtest\nwait 60000 \u2191 \n"
      "press Auto\nwait 60000 Autotune \u2192 parallel \nframes 3\nshot s3.png\ntexts s3.txt\nclose\n";
  ASSERT_EQ(run(script), 0) << output;
  expect_png("s3.png");
  EXPECT_EQ(zorva::test::read_file(dir / "dl" / "tree" / "sub" / "two.txt"), "two two");
  for (const char* want : {"a.txt", "tree", "Parallel:", "Autotune \u2192 parallel "})
    EXPECT_NE(file("s3.txt").find(want), std::string::npos) << want << "\n" << file("s3.txt");
  EXPECT_NE(file("cfg/s3_profiles.json").find("\"bkt\""), std::string::npos) << file("cfg/s3_profiles.json");
  EXPECT_EQ(file("cfg/s3_profiles.json").find("secret"), std::string::npos) << "the secret stays out of the file";
}

TEST_F(StorageWindow, GoogleDriveSignInThroughTheBrowserBecomesAnIntegration) {
  test::DriveTestServer drive;
  auto env = drive.env();
  // The system browser: follows the consent page back to the listener.
  std::ofstream(dir / "browser.sh") << "#!/bin/sh\n(curl -s -L \"$1\" > " << (dir / "page.html").string()
                                    << ") &\n";
  fs::permissions(dir / "browser.sh", fs::perms::owner_all);
  env["BROWSER"] = (dir / "browser.sh").string();
  const std::string script =
      "frames 3\npress + New integration\nframes 2\ntype Drive\n"
      "press field:Provider *\nframes 2\npress Google Drive\nframes 2\n"
      "press Sign in with Google\nwait 60000 Connected as drive.user@zorva.test\nframes 2\nshot signed.png\n"
      "press Save\nwait 30000 Integration saved.\npress Connect\nwait 30000 (empty)\n"
      "press \u2B06 Upload file\u2026\nwait 30000 Uploaded a.txt\n"
      "press \u25A4 New folder\nframes 2\ntype docs\npress Create\nwait 30000 Created folder docs\n"
      "press actions:a.txt\nframes 2\npress Delete\nwait 30000 Delete object?\nframes 2\npress Delete\n"
      "wait 30000 Deleted a.txt\nframes 2\ntexts drive.txt\nclose\n";
  ASSERT_EQ(run(script, env), 0) << output;
  expect_png("signed.png");
  EXPECT_NE(file("page.html").find("Google Drive is connected"), std::string::npos) << file("page.html");
  EXPECT_NE(file("drive.txt").find("docs"), std::string::npos) << file("drive.txt");
  const std::string saved = file("cfg/s3_profiles.json");
  EXPECT_NE(saved.find("\"Google Drive\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(test::DriveTestServer::kEmail), std::string::npos) << saved;
}

// A local-folder integration made in the editor, saved (and selected).
std::string saved_local_integration(const std::string& name, const fs::path& store) {
  return "frames 3\npress + New integration\nframes 2\ntype " + name + "\n"
         "press field:Provider *\nframes 2\npress Desktop / mounted storage (NAS)\nframes 2\n"
         "press field:Folder path *\ntype " + store.string() + "\n"
         "press Save\nwait 30000 Integration saved.\n";
}
// The same, connected.
std::string local_integration(const fs::path& store) {
  return saved_local_integration("Local", store) + "press Connect\nwait 30000 (empty)\n";
}

// The rename and new-folder rows under real keys typed on the X server:
// Enter in the field renames or creates, Escape closes the row with
// nothing changed; the same keys through the script seam do the same.
TEST_F(StorageWindow, TheNameRowsTakeEnterAndEscapeFromTheKeyboard) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string folder = ui::display_text("\U0001F4C1 New folder");
  const std::string script =
      local_integration(dir / "store") + "press \u2B06 Upload file\u2026\nwait 30000 Uploaded a.txt\n"
      "press actions:a.txt\nframes 2\npress Rename\nframes 3\nbuttons rename.txt\nidle 120000 renamed.flag\n"
      "wait 30000 Renamed to b.txt\nframes 3\n"
      "press " + folder + "\nframes 3\nbuttons folder.txt\nidle 120000 folder.flag\n"
      "wait 30000 Created folder docs\nframes 3\n"
      "press actions:b.txt\nframes 2\npress Rename\nframes 3\nbuttons escape.txt\nidle 120000 escape.flag\n"
      "frames 3\ntexts escaped.txt\n"
      // The script seam's keys: Enter makes a second folder, Escape leaves
      // a third one unmade.
      "press " + folder + "\nframes 3\ntype more\nkey enter\nwait 30000 Created folder more\nframes 3\n"
      "press " + folder + "\nframes 3\ntype none\nkey escape\nframes 3\ntexts seam.txt\nclose\n";
  auto p = testing::start_gui_on(x, options(script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  // Types into the row once it is drawn, then lets the script go on.
  const auto type_then = [&](const char* shown, const std::string& text, const char* key, const char* flag) {
    const auto ready = testing::read_when_written(dir / shown, 120s);
    if (!ready) p.wait(5s);
    ASSERT_TRUE(ready) << p.output();
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(testing::type_into(x, *win, text));
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(x.xdotool(std::string("keydown ") + key + " sleep 0.1 keyup " + key));
    std::this_thread::sleep_for(300ms);
    std::ofstream(dir / flag) << "";
    ASSERT_TRUE(x.wake(*win));
  };
  ASSERT_NO_FATAL_FAILURE(type_then("rename.txt", "b.txt", "Return", "renamed.flag"));
  ASSERT_NO_FATAL_FAILURE(type_then("folder.txt", "docs", "Return", "folder.flag"));
  ASSERT_NO_FATAL_FAILURE(type_then("escape.txt", "zzz.txt", "Escape", "escape.flag"));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  EXPECT_TRUE(fs::exists(dir / "store" / "b.txt"));
  EXPECT_FALSE(fs::exists(dir / "store" / "a.txt"));
  EXPECT_FALSE(fs::exists(dir / "store" / "zzz.txt"));
  EXPECT_TRUE(fs::exists(dir / "store" / "docs" / ".keep"));
  EXPECT_TRUE(fs::exists(dir / "store" / "more" / ".keep"));
  EXPECT_FALSE(fs::exists(dir / "store" / "none"));
  const std::string escaped = file("escaped.txt");
  EXPECT_EQ(escaped.find("Rename \u201cb.txt\u201d to:"), std::string::npos) << "Escape closes the row\n" << escaped;
  EXPECT_EQ(file("seam.txt").find("New folder:"), std::string::npos) << file("seam.txt");
}

// The file dialog stays open beside the window; files picked in it for one
// connection are not uploaded into another one that the user connected
// meanwhile (here: another integration, picked with the pointer).
TEST_F(StorageWindow, FilesPickedForAClosedConnectionAreNotUploadedElsewhere) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  std::ofstream(dir / "picker.sh") << "#!/bin/sh\ntouch " << (dir / "picker-open").string() << "\n"
                                   << "while [ ! -e " << (dir / "release").string() << " ]; do sleep 0.1; done\n"
                                   << "echo " << (dir / "src" / "a.txt").string() << "\n";
  fs::permissions(dir / "picker.sh", fs::perms::owner_all);
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      saved_local_integration("Alpha", dir / "alpha") + saved_local_integration("Beta", dir / "beta") +
      "press Connect\nwait 30000 (empty)\npress \u2B06 Upload file\u2026\nframes 5\n"
      "press Disconnect\nframes 3\nbuttons rows.txt\nidle 120000 clicked.flag\nframes 3\n"
      "press Connect\nwait 30000 (empty)\nframes 3\ntexts alpha.txt\nidle 120000 release\n"
      "idle 3000\nframes 3\ntexts after.txt\nclose\n";
  auto p = testing::start_gui_on(x, options(script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto rows = testing::read_when_written(dir / "rows.txt", 120s);
  if (!rows) p.wait(5s);
  ASSERT_TRUE(rows) << p.output();
  EXPECT_TRUE(fs::exists(dir / "picker-open")) << "the dialog is open while the page is used";
  const auto alpha = testing::find_button(testing::read_buttons_text(*rows), "Alpha");
  ASSERT_TRUE(alpha) << *rows;
  ASSERT_TRUE(x.click(*win, alpha->x, alpha->y));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir / "clicked.flag") << "";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_TRUE(testing::read_when_written(dir / "alpha.txt", 120s)) << p.output();
  std::ofstream(dir / "release") << "go";
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  EXPECT_FALSE(fs::exists(dir / "alpha" / "a.txt")) << "uploaded into the integration connected afterwards";
  EXPECT_FALSE(fs::exists(dir / "beta" / "a.txt"));
  EXPECT_FALSE(testing::has_line(testing::read_lines(dir / "after.txt"), "Uploaded a.txt")) << file("after.txt");
}

// Escape typed in a field of the editor asks whether to discard the
// changes; "Keep editing" keeps the form as it was, with the text typed
// into that field just before (real keys, then the script seam's).
TEST_F(StorageWindow, KeepEditingAfterEscapeKeepsWhatWasTyped) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string store = (dir / "store").string();
  const std::string script =
      "frames 3\npress + New integration\nframes 3\nbuttons editor.txt\nidle 120000 typed.flag\n"
      "wait 30000 Discard unsaved changes?\nframes 2\npress Keep editing\nframes 3\ntexts kept.txt\n"
      "press field:Provider *\nframes 2\npress Desktop / mounted storage (NAS)\nframes 2\n"
      "press field:Folder path *\ntype " + store + "\nkey escape\n"
      "wait 30000 Discard unsaved changes?\nframes 2\npress Keep editing\nframes 3\ntexts kept2.txt\n"
      "press Save\nwait 30000 Integration saved.\nframes 2\nclose\n";
  auto p = testing::start_gui_on(x, options(script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto ready = testing::read_when_written(dir / "editor.txt", 120s);
  if (!ready) p.wait(5s);
  ASSERT_TRUE(ready) << p.output();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(testing::type_into(x, *win, "Typed name"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.xdotool("keydown Escape sleep 0.1 keyup Escape"));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir / "typed.flag") << "";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  EXPECT_TRUE(testing::has_line(testing::read_lines(dir / "kept.txt"), "Typed name")) << file("kept.txt");
  EXPECT_TRUE(testing::has_line(testing::read_lines(dir / "kept2.txt"), store)) << file("kept2.txt");
  const std::string saved = file("cfg/s3_profiles.json");
  EXPECT_NE(saved.find("\"Typed name\""), std::string::npos) << saved;
  EXPECT_NE(saved.find(store), std::string::npos) << saved;
}

// An empty folder offers Upload file and New folder under its text; a
// folder row shows "—" for its size and for the time it has none of.
TEST_F(StorageWindow, EmptyFolderStepsAndTheDashesOfAFolderRow) {
  const std::string folder = ui::display_text("\U0001F4C1 New folder");
  const std::string script = local_integration(dir / "store") +
                             "frames 3\nbuttons empty.txt\n"
                             "press " + folder + "\nframes 2\ntype docs\npress Create\n"
                             "wait 30000 Created folder docs\nframes 3\ntexts folder.txt\nshot folder.png\nclose\n";
  ASSERT_EQ(run(script), 0) << output;
  expect_png("folder.png");
  std::size_t uploads = 0, folders = 0;
  for (const auto& b : testing::read_buttons(dir / "empty.txt")) {
    uploads += b.text == "\u2B06 Upload file\u2026";
    folders += b.text == folder;
  }
  EXPECT_EQ(uploads, 2u) << file("empty.txt");
  EXPECT_EQ(folders, 2u) << file("empty.txt");
  // The row: its name, then its size and its time.
  const auto lines = testing::read_lines(dir / "folder.txt");
  const auto row = std::find(lines.begin(), lines.end(), "\u25A4 docs");
  ASSERT_NE(row, lines.end()) << file("folder.txt");
  ASSERT_GE(lines.end() - row, 3) << file("folder.txt");
  EXPECT_EQ(row[1], "\u2014") << file("folder.txt");
  EXPECT_EQ(row[2], "\u2014") << file("folder.txt");
}

// While a task of the browser runs (here the auto-tune), the row menu
// offers no download; Rename and Delete stay off too.
TEST_F(StorageWindow, TheRowMenuWaitsWhileTheBrowserIsBusy) {
  test::S3rver s3({"bkt"});
  const std::string script =
      s3_integration(s3, "bkt") + "press Connect\nwait 30000 (empty)\n"
      "press \u2B06 Upload file\u2026\nwait 30000 Uploaded a.txt\nframes 3\n"
      "press Connection settings\nframes 2\npress Auto\nframes 2\npress actions:a.txt\nframes 2\n"
      "buttons busy.txt\npress field:Search\nwait 120000 Autotune \u2192 parallel \nframes 3\n"
      "press actions:a.txt\nframes 2\nbuttons idle.txt\nclose\n";
  ASSERT_EQ(run(script, {{"ZORVA_GUI_S3_PROBE_MIB", "48"}}), 0) << output;
  const auto busy = testing::read_lines(dir / "busy.txt");
  const auto idle = testing::read_lines(dir / "idle.txt");
  const auto has = [](const std::vector<std::string>& lines, const std::string& tail) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(" " + tail); });
  };
  EXPECT_TRUE(has(busy, "(disabled) \u2B07 Download")) << file("busy.txt");
  EXPECT_TRUE(has(busy, "(disabled) Delete")) << file("busy.txt");
  EXPECT_TRUE(has(idle, "\u2B07 Download") && !has(idle, "(disabled) \u2B07 Download")) << file("idle.txt");
}

// The "Save to:" row: the folder chooser "…" comes first and the path
// takes the rest of the row; the chooser fills the path.
TEST_F(StorageWindow, TheSaveToRowPutsItsChooserFirst) {
  const std::string script = local_integration(dir / "store") +
                             "frames 3\nbuttons row.txt\npress \u2026\nwait 30000 " + (dir / "src" / "tree").string() +
                             "\nframes 2\nclose\n";
  ASSERT_EQ(run(script), 0) << output;
  const auto buttons = testing::read_buttons(dir / "row.txt");
  const auto chooser = testing::find_button(buttons, "\u2026");
  const auto field = testing::find_button(buttons, "field:Save to");
  ASSERT_TRUE(chooser && field) << file("row.txt");
  EXPECT_LT(chooser->x, field->x) << file("row.txt");
  EXPECT_NEAR(chooser->y, field->y, 4) << file("row.txt");
  // The path runs on to the row's end, past where a fixed-width field ends.
  const auto search = testing::find_button(buttons, "field:Search");
  ASSERT_TRUE(search) << file("row.txt");
  EXPECT_GT(field->x, search->x - 120) << file("row.txt");
}

// Each row of the integration list carries its provider's badge: the
// brand colour (MinIO's red here) left of the row's text.
TEST_F(StorageWindow, IntegrationRowsCarryTheProvidersBadge) {
  const std::string script =
      "frames 3\npress + New integration\nframes 2\ntype Emu\n"
      "press field:Provider *\nframes 2\npress MinIO\nframes 2\n"
      "press field:Endpoint *\ntype http://127.0.0.1:9\npress field:Bucket *\ntype bkt\n"
      "press field:Access key *\ntype key\npress field:Secret key *\ntype secret\n"
      "press Allow http:// (Azure: use the Azurite emulator)\nframes 2\n"
      "press Save\nwait 30000 Integration saved.\nframes 3\nbuttons rows.txt\nshot rows.png\nclose\n";
  ASSERT_EQ(run(script), 0) << output;
  const auto row = testing::find_button(testing::read_buttons(dir / "rows.txt"), "Emu");
  ASSERT_TRUE(row) << file("rows.txt");
  const std::string bytes = file("rows.png");
  auto img = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  ASSERT_TRUE(img);
  // Pixels of MinIO's #c72e49 between the column's left edge and the row's text.
  std::size_t brand = 0;
  for (int y = std::max(row->y - 30, 0); y < std::min(row->y + 30, img->height); ++y)
    for (int x = std::max(row->x - 140, 0); x < row->x; ++x) {
      const std::uint8_t* px = &img->rgba[(static_cast<std::size_t>(y) * img->width + x) * 4];
      brand += std::abs(px[0] - 199) < 16 && std::abs(px[1] - 46) < 16 && std::abs(px[2] - 73) < 16;
    }
  EXPECT_GE(brand, 10u) << "no badge in the row";
}

// A running transfer's row: its Cancel sits at the row's right edge, not
// right after the label.
TEST_F(StorageWindow, ATransfersCancelSitsAtTheRowsEnd) {
  test::S3rver s3({"bkt"});
  {
    std::ofstream big(dir / "src" / "a.txt", std::ios::binary | std::ios::trunc);
    const std::string block(1 << 20, 'z');
    for (int i = 0; i < 160; ++i) big << block;
  }
  const std::string script = s3_integration(s3, "bkt") + "press Connect\nwait 30000 (empty)\n"
                             "press \u2B06 Upload file\u2026\nwait 30000 Uploading a.txt\nframes 2\n"
                             "buttons row.txt\nshot row.png\npress Cancel\nwait 30000 Transfer canceled\nclose\n";
  ASSERT_EQ(run(script), 0) << output;
  expect_png("row.png");
  const auto buttons = testing::read_buttons(dir / "row.txt");
  const auto cancel = testing::find_button(buttons, "Cancel");
  const auto search = testing::find_button(buttons, "field:Search");
  ASSERT_TRUE(cancel && search) << file("row.txt");
  // The search field spans the row up to its sort labels: its centre is
  // well left of the row's end.
  EXPECT_GT(cancel->x, search->x + 300) << file("row.txt");
}

// A download's row says what it does in the window's language: it is put
// into words as it is drawn, so a switch to German in Settings (the language
// list opened and chosen with the pointer) reaches a row that started in
// English; before, the row kept its English words. The store stops
// answering once the file is up, so the download stays on its row until it
// is cancelled.
TEST_F(StorageWindow, ATransfersRowFollowsALanguageSwitch) {
  test::S3rver s3({"bkt"});
  zorva::test::SilentFront front;
  front.forward_to(s3.port());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path held = dir / "held";
  const std::string script =
      s3_integration_at("http://" + front.address(), "bkt") + "press Connect\nwait 30000 (empty)\n"
      "press \u2B06 Upload file\u2026\nwait 30000 Uploaded a.txt\nframes 2\ntexts listed.txt\n"
      "idle 90000 " + held.string() + "\n"
      "press actions:a.txt\nframes 2\npress \u2B07 Download\nwait 30000 Downloading a.txt\nframes 2\ntexts en.txt\n"
      + language_steps("Speicher") +
      "wait 30000 a.txt wird heruntergeladen\nframes 3\ntexts de.txt\nshot de.png\npress Abbrechen\n"
      "wait 60000 \u00DCbertragung abgebrochen\nclose\n";
  auto p = testing::start_gui_on(x, options(script, {{"ZORVA_STORAGE_STALL_SECS", "150"}}), 240);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_TRUE(testing::read_when_written(dir / "listed.txt", 120s)) << p.output();
  front.hold();
  std::ofstream(held) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_NO_FATAL_FAILURE(choose_language(x, *win, "Deutsch", false)) << p.output();
  ASSERT_EQ(p.wait(240s), std::optional<int>(0)) << p.output();
  const auto has = [&](const std::string& name, const std::string& line) {
    return ("\n" + file(name)).find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("en.txt", "\u2B07 Downloading a.txt \u00B7 Emu")) << file("en.txt");
  EXPECT_TRUE(has("de.txt", "\u2B07 a.txt wird heruntergeladen \u00B7 Emu")) << file("de.txt");
  EXPECT_EQ(file("de.txt").find("Downloading"), std::string::npos) << file("de.txt");
  expect_png("de.png");
}

// A download from an S3 integration "Emu" whose store (its port held to
// 40 Mbit/s) stands still (SIGSTOP) for 8 s mid-object, asked for with the
// pointer: while its ranges came slowly the row never said that it waits;
// within seconds of the stop the row and the status bar say that it waits
// for Emu, and since when, in place of a rate and time left; once the store
// goes on the words go and the object is saved whole.
TEST_F(StorageWindow, ADownloadWhoseStoreStandsStillSaysItWaitsForTheIntegration) {
  if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  test::S3rver s3({"bkt"});
  const std::string bytes = zorva::test::random_bytes(48 << 20, 65);
  ASSERT_EQ(s3.put("bkt", "big.bin", bytes), "");
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path frames = dir / "frames.txt";
  const std::string script = s3_integration(s3, "bkt") + "press Connect\nwait 30000 big.bin\n" + row_menu_steps() +
                             "watch " + frames.string() +
                             "\nidle 240000 " + (dir / "seen-end").string() + "\nframes 3\ntexts end.txt\nshot end.png\nclose\n";
  auto p = testing::start_gui_on(x, options(script), 300);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_from_row_menu(x, *win, "big.bin", "\u2B07 Download")) << p.output();
  const auto rate = [](const testing::FrameLines& f) {
    return std::any_of(f.begin(), f.end(), [](const std::string& l) { return l.find(" \u00B7 ETA ") != std::string::npos; });
  };
  ASSERT_TRUE(testing::frame_when(frames, rate, 60s)) << zorva::test::read_file(frames) << p.output();
  // Longer than the wait takes to be said: ranges that come slowly never say it.
  std::this_thread::sleep_for(6500ms);
  const std::string waits = "waiting for Emu \u2014 nothing has moved for ";
  const auto waiting = [&](const testing::FrameLines& f) { return testing::draws_line_from(f, waits); };
  ASSERT_NO_FATAL_FAILURE(testing::stand_still(
      frames, [&](int sig) { s3.process().signal(sig); }, waiting,
      [&](const testing::FrameLines& f) { return !waiting(f); },
      [&](const testing::FrameLines& frame) {
        // The row and the status bar; no rate or time left.
        EXPECT_EQ(std::count_if(frame.begin(), frame.end(), [&](const std::string& l) { return l.rfind(waits, 0) == 0; }),
                  2)
            << testing::joined_frame(frame);
        EXPECT_FALSE(rate(frame)) << testing::joined_frame(frame);
        testing::write_png(dir / "waiting.png", x.capture(*win));
      }));
  const auto saved = [](const testing::FrameLines& f) {
    return std::any_of(f.begin(), f.end(), [](const std::string& l) { return l.find("Saved big.bin") != std::string::npos; });
  };
  ASSERT_TRUE(testing::frame_when(frames, saved, 120s)) << zorva::test::read_file(frames);
  std::ofstream(dir / "seen-end") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(60s), std::optional<int>(0)) << p.output();
  EXPECT_TRUE(zorva::test::read_file(dir / "dl" / "big.bin") == bytes);
  expect_png("end.png");
  expect_png("waiting.png");
}

// The rate a storage row's line draws ("38 Mbps · ETA 0:09"), in megabits
// per second; none while it draws "—" or no such line.
std::optional<double> row_mbps(const testing::FrameLines& frame) {
  for (const auto& l : frame) {
    const auto at = l.find(" Mbps \u00B7 ETA ");
    if (at == std::string::npos) continue;
    try {
      return std::stod(l.substr(0, at));
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// A download of a 48 MiB object from an S3 integration "Emu" whose port is
// held to 40 Mbit/s, asked for with the pointer: its row counts the bytes
// as they arrive, from the first second, with a rate near the link's and a
// time left within a few seconds, and never counts back. (Before, the row
// counted whole ranges of 16 MiB: "0 B / 50.3 MB · 0 Mbps · ETA —" until
// the first range was whole, then a rate far below the link's.)
TEST_F(StorageWindow, ADownloadBehindASlowLinkMovesWithItsBytesFromTheFirstSecond) {
  if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  test::S3rver s3({"bkt"});
  const std::string bytes = zorva::test::random_bytes(48 << 20, 67);
  ASSERT_EQ(s3.put("bkt", "big.bin", bytes), "");
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path frames = dir / "frames.txt";
  const std::string script = s3_integration(s3, "bkt") + "press Connect\nwait 30000 big.bin\n" + row_menu_steps() +
                             "watch " + frames.string() +
                             "\nidle 240000 " + (dir / "seen-end").string() + "\nframes 3\ntexts end.txt\nclose\n";
  auto p = testing::start_gui_on(x, options(script), 300);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_from_row_menu(x, *win, "big.bin", "\u2B07 Download")) << p.output();
  const auto row = testing::frame_when(
      frames, [](const testing::FrameLines& f) { return testing::draws_line_from(f, "\u2B07 Downloading big.bin"); }, 60s);
  ASSERT_TRUE(row) << zorva::test::read_file(frames) << p.output();
  const auto samples = testing::sample_frames(frames, 6s);
  ASSERT_GT(samples.size(), 10u);
  double last = 0;
  std::optional<std::chrono::milliseconds> first_bytes, first_rate;
  for (const auto& s : samples) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(s.at - row->second);
    const auto done = testing::bytes_before(s.lines, "50.3 MB");
    if (!done) continue;  // saved already
    EXPECT_GE(*done, last) << "the row counted back at " << since.count() << " ms:\n" << testing::joined_frame(s.lines);
    last = std::max(last, *done);
    if (*done > 0 && !first_bytes) first_bytes = since;
    if (const auto mbps = row_mbps(s.lines); mbps && *done > 0) {
      if (!first_rate) first_rate = since;
      EXPECT_GE(*mbps, 20) << since.count() << " ms:\n" << testing::joined_frame(s.lines);
      EXPECT_LE(*mbps, 48) << since.count() << " ms:\n" << testing::joined_frame(s.lines);
    }
  }
  ASSERT_TRUE(first_bytes) << zorva::test::read_file(frames);
  EXPECT_LE(*first_bytes, 1500ms) << "the first bytes showed " << first_bytes->count() << " ms after the row";
  ASSERT_TRUE(first_rate) << testing::joined_frame(samples.back().lines);
  EXPECT_LE(*first_rate, 3500ms) << "the first rate showed " << first_rate->count() << " ms after the row";
  // Six seconds at about 5 MB/s.
  EXPECT_GE(last, 20e6) << testing::joined_frame(samples.back().lines);
  const auto saved = [](const testing::FrameLines& f) {
    return std::any_of(f.begin(), f.end(), [](const std::string& l) { return l.find("Saved big.bin") != std::string::npos; });
  };
  ASSERT_TRUE(testing::frame_when(frames, saved, 120s)) << zorva::test::read_file(frames);
  std::ofstream(dir / "seen-end") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(60s), std::optional<int>(0)) << p.output();
  EXPECT_TRUE(zorva::test::read_file(dir / "dl" / "big.bin") == bytes);
}

// An upload of a 48 MiB file, clicked with the pointer, to an S3
// integration "Emu" (its port held to 40 Mbit/s) whose store stands still
// (SIGSTOP) for 26 s once the parts are on their way, the client's stall
// guard at 5 s: the row knows the file's size from the start and says it
// all along, and its wait counts from the last byte moved, on and on
// through the client's silent retries, which send the parts again into
// connections that the store does not read. (Before, the row read
// "0 B / 0 B" until a part was whole, and each retry's bytes started the
// wait again.) Once the store goes on, the file is uploaded.
TEST_F(StorageWindow, AnUploadWhoseStoreStandsStillKnowsItsTotalAndWaitsAcrossTheRetries) {
  if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  test::S3rver s3({"bkt"});
  {
    std::ofstream big(dir / "src" / "a.txt", std::ios::binary | std::ios::trunc);
    big << zorva::test::random_bytes(48 << 20, 68);
  }
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path frames = dir / "frames.txt";
  const std::string script = s3_integration(s3, "bkt") + "press Connect\nwait 30000 (empty)\nframes 3\nbuttons b0.txt\nwatch " +
                             frames.string() + "\nidle 240000 " + (dir / "seen-end").string() +
                             "\nframes 3\ntexts end.txt\nclose\n";
  auto p = testing::start_gui_on(x, options(script, {{"ZORVA_STORAGE_STALL_SECS", "5"}}), 300);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto upload = testing::find_button(testing::buttons_when_written(dir / "b0.txt"), "\u2B06 Upload file\u2026");
  ASSERT_TRUE(upload) << file("b0.txt") << p.output();
  ASSERT_TRUE(x.click(*win, upload->x, upload->y));
  const auto row = testing::frame_when(
      frames, [](const testing::FrameLines& f) { return testing::draws_line_from(f, "\u2B06 Uploading a.txt"); }, 60s);
  ASSERT_TRUE(row) << zorva::test::read_file(frames) << p.output();
  std::this_thread::sleep_for(1s);
  struct GoesOn {
    test::S3rver& s3;
    ~GoesOn() { s3.process().signal(SIGCONT); }
  } goes_on{s3};
  s3.process().signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  const auto samples = testing::sample_frames(frames, 26s, 300ms);
  s3.process().signal(SIGCONT);
  const std::string waits = "waiting for Emu \u2014 nothing has moved for ";
  // The wait's time in a frame's row: "m:ss" in seconds.
  const auto waited = [&](const testing::FrameLines& f) -> std::optional<int> {
    for (const auto& l : f)
      if (l.rfind(waits, 0) == 0) {
        const std::string t = l.substr(waits.size());
        const auto colon = t.find(':');
        if (colon == std::string::npos) return std::nullopt;
        return std::stoi(t.substr(0, colon)) * 60 + std::stoi(t.substr(colon + 1, 2));
      }
    return std::nullopt;
  };
  int longest = 0;
  std::optional<std::chrono::milliseconds> said;
  for (const auto& s : samples) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(s.at - stopped);
    // The total, all along.
    EXPECT_TRUE(testing::bytes_before(s.lines, "50.3 MB")) << since.count() << " ms:\n" << testing::joined_frame(s.lines);
    EXPECT_FALSE(testing::bytes_before(s.lines, "0 B")) << since.count() << " ms:\n" << testing::joined_frame(s.lines);
    const auto w = waited(s.lines);
    if (!w) {
      EXPECT_FALSE(said) << "the wait went at " << since.count() << " ms:\n" << testing::joined_frame(s.lines);
      continue;
    }
    if (!said) said = since;
    EXPECT_GE(*w, longest) << "the wait started again at " << since.count() << " ms:\n" << testing::joined_frame(s.lines);
    longest = std::max(longest, *w);
  }
  ASSERT_TRUE(said) << zorva::test::read_file(frames);
  EXPECT_LE(*said, 12s);
  EXPECT_GE(longest, 17) << testing::joined_frame(samples.back().lines);
  const auto uploaded = [](const testing::FrameLines& f) {
    return std::any_of(f.begin(), f.end(), [](const std::string& l) { return l.find("Uploaded a.txt") != std::string::npos; });
  };
  ASSERT_TRUE(testing::frame_when(frames, uploaded, 150s)) << p.output();
  std::ofstream(dir / "seen-end") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(60s), std::optional<int>(0)) << p.output();
}

// A download of 60 MiB from an S3 integration "Emu" (s3rver behind its
// SigV4-verifying front, which counts what it serves; the store's port held
// to 20 Mbit/s, the storage client's stall guard at 3 s and its retries
// within 4 s), asked for with the pointer in a German window, its four
// ranges under way together, whose store stops while none of them is whole
// and stays stopped until the download failed: the error line says so in
// German and offers "Erneut versuchen" (Retry), and the partial stays
// beside the destination with what the ranges brought (before, a range was
// kept only once whole, so here nothing was, and Retry fetched every range
// from its first byte); once the store goes on, Retry clicked with the
// pointer starts the row from the bytes the partial holds, the store serves
// only what the partial missed, each range from where it stopped, and the
// object is saved whole.
TEST_F(StorageWindow, AFailedDownloadOffersRetryAndGoesOnFromItsPartial) {
  if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  test::S3rver s3({"bkt"});
  const std::string bytes = zorva::test::random_bytes(60 << 20, 69);
  ASSERT_EQ(s3.put("bkt", "big.bin", bytes), "");
  test::SigV4Front front(s3.port(), test::S3rver::kAccessKey, test::S3rver::kSecretKey);
  zorva::test::SlowPort slow(s3.port(), "20mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path frames = dir / "frames.txt";
  const std::string script = s3_integration_at(front.endpoint(), "bkt") + "press Connect\nwait 30000 big.bin\n" +
                             language_steps("Speicher") + "wait 30000 big.bin\n" + row_menu_steps() + "watch " +
                             frames.string() + "\n" + retry_steps();
  auto p = testing::start_gui_on(
      x, options(script, {{"ZORVA_STORAGE_STALL_SECS", "3"}, {"ZORVA_STORAGE_RETRY_SECS", "4"}}), 300);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_language(x, *win, "Deutsch", false)) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_from_row_menu(x, *win, "big.bin", "\u2B07 Herunterladen")) << p.output();
  // "8,4 MB / 62,9 MB": the bytes the row shows, in German figures.
  const auto shown = [](const testing::FrameLines& f) { return row_bytes(f, "62,9 MB", "MB"); };
  std::optional<double> first;
  double held = 0;
  const auto at_failure = [&] {
    const std::string failed_texts = file("failed-texts.txt");
    EXPECT_NE(failed_texts.find("\u2715 " + std::string("127.0.0.1:") + std::to_string(front.port()) +
                                " hat nicht rechtzeitig geantwortet"),
              std::string::npos)
        << failed_texts;
    EXPECT_EQ(failed_texts.find("did not answer"), std::string::npos) << failed_texts;
    // What the failed row last showed: the bytes the partial holds.
    const auto all = testing::whole_frames(frames);
    for (auto f = all.rbegin(); f != all.rend() && held == 0; ++f) held = shown(*f).value_or(0);
    EXPECT_GE(held, 7e6) << "the partial keeps what the ranges brought";
    bool partial = false;
    for (const auto& e : fs::directory_iterator(dir / "dl"))
      partial = partial || e.path().filename().string().rfind(".big.bin.zorva-part-", 0) == 0;
    EXPECT_TRUE(partial) << "no partial beside the destination";
    EXPECT_FALSE(fs::exists(dir / "dl" / "big.bin"));
    front.forget_served();
  };
  // A third of each range at most: none of them whole.
  ASSERT_NO_FATAL_FAILURE(
      fail_and_retry(x, *win, p, s3, frames, shown, 7e6, "Erneut versuchen", "big.bin gespeichert", at_failure, first));
  // The retried row never showed less than the partial's bytes (to the
  // figure's last digit).
  ASSERT_TRUE(first) << "no row of the retry";
  EXPECT_GE(*first, held - 1e5) << "the retried row started from " << *first;
  EXPECT_NE(file("end.txt").find("big.bin gespeichert"), std::string::npos) << file("end.txt");
  EXPECT_TRUE(zorva::test::read_file(dir / "dl" / "big.bin") == bytes);
  for (const auto& e : fs::directory_iterator(dir / "dl"))
    EXPECT_EQ(e.path().filename().string().find(".zorva-part-"), std::string::npos) << e.path();
  // The store served what the partial missed, no range from its first byte
  // again.
  double served = 0;
  for (const auto& e : front.served()) {
    if (e["path"] != "/bkt/big.bin") continue;
    served += e["bytes"].get<double>();
    unsigned long from = 0, to = 0;
    ASSERT_EQ(std::sscanf(e["range"].get<std::string>().c_str(), "bytes=%lu-%lu", &from, &to), 2) << e.dump();
    EXPECT_NE(from % (16u << 20), 0u) << "a range asked from its first byte again: " << e.dump();
  }
  EXPECT_LE(served, static_cast<double>(bytes.size()) - held + 2e5);
  EXPECT_GE(served, static_cast<double>(bytes.size()) - held - 2e5);
  expect_png("failed.png");
}

// A Google Drive download in a Russian window, its ranges asked for with the
// pointer, whose server cuts every answer at 20 MiB (the second range
// part-way): the error line says that the connection to Drive broke off,
// in Russian (before, in libcurl's English words: "ranged download:
// transfer closed with … bytes remaining to read"), then in German and in
// English as the language is chosen again with the pointer, and offers
// Retry in each.
TEST_F(StorageWindow, ADriveDownloadCutMidRangeSaysSoInTheWindowsLanguage) {
  test::DriveTestServer drive;
  const std::string bytes = zorva::test::random_bytes((40u << 20) + 5, 71);
  nlohmann::json file_doc = {{"name", "big.bin"}, {"mimeType", "application/octet-stream"},
                             {"data", core::base64_encode(bytes)}};
  ASSERT_NE(drive.control("/_test/files", file_doc.dump()).find("\"id\""), std::string::npos);
  drive.control("/_test/faults", R"([{"cutDownloadAfter":20971520}])");
  auto env = drive.env();
  // The system browser: follows the consent page back to the listener.
  std::ofstream(dir / "browser.sh") << "#!/bin/sh\n(curl -s -L \"$1\" > " << (dir / "page.html").string() << ") &\n";
  fs::permissions(dir / "browser.sh", fs::perms::owner_all);
  env["BROWSER"] = (dir / "browser.sh").string();
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "frames 3\npress + New integration\nframes 2\ntype Drive\n"
      "press field:Provider *\nframes 2\npress Google Drive\nframes 2\n"
      "press Sign in with Google\nwait 60000 Connected as drive.user@zorva.test\nframes 2\n"
      "press Save\nwait 30000 Integration saved.\npress Connect\nwait 30000 big.bin\n" +
      language_steps("Хранилища", "-ru") + "wait 30000 big.bin\n" + row_menu_steps() +
      "wait 120000 Повторить\nframes 3\ntexts ru.txt\nbuttons ru-buttons.txt\nshot ru.png\n" +
      language_steps("Speicher", "-de", "Настройки") + "wait 30000 Erneut versuchen\nframes 3\ntexts de.txt\n" +
      language_steps("Storages", "-en", "Einstellungen") + "wait 30000 Retry\nframes 3\ntexts en.txt\nclose\n";
  auto p = testing::start_gui_on(x, options(script, env), 300);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_language(x, *win, "Русский", true, "-ru")) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_from_row_menu(x, *win, "big.bin", "\u2B07 Скачать")) << p.output();
  ASSERT_TRUE(testing::read_when_written(dir / "ru.txt", 150s)) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_language(x, *win, "Deutsch", false, "-de")) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_language(x, *win, "English", false, "-en")) << p.output();
  ASSERT_EQ(p.wait(120s), std::optional<int>(0)) << p.output();
  const std::string server = "127.0.0.1:" + drive.origin().substr(drive.origin().rfind(':') + 1);
  const std::pair<const char*, std::string> said[] = {
      {"ru.txt", "\u2715 Соединение с " + server + " оборвалось до завершения передачи"},
      {"de.txt", "\u2715 Die Verbindung zu " + server + " brach ab, bevor die Übertragung vollständig war"},
      {"en.txt", "\u2715 The connection to " + server + " broke off before the transfer was complete"},
  };
  for (const auto& [name, line] : said) {
    EXPECT_NE(file(name).find(line), std::string::npos) << name << "\n" << file(name);
    EXPECT_EQ(file(name).find("transfer closed"), std::string::npos) << name << "\n" << file(name);
    EXPECT_EQ(file(name).find("ranged download"), std::string::npos) << name << "\n" << file(name);
  }
  EXPECT_TRUE(testing::find_button(testing::read_buttons_text(file("ru-buttons.txt")), "Повторить"))
      << file("ru-buttons.txt");
  expect_png("ru.png");
}

// A folder download in a Russian window into a folder of the user's (the
// window asks, and the user merges) whose store stops while two small
// files are saved and two large ones are on their way: the row fails,
// offers Retry (before, a folder's failure offered none), and the retry,
// pressed with the pointer, passes over the saved files (neither is
// written again), starts from no fewer bytes than they hold, and saves the
// folder whole; the user's own files in it stay as they were.
TEST_F(StorageWindow, AFailedFolderDownloadOffersRetryAndPassesOverTheFilesItSaved) {
  if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  test::S3rver s3({"bkt"});
  const std::map<std::string, std::string> objects = {{"a.bin", zorva::test::random_bytes(2 << 20, 80)},
                                                      {"b.bin", zorva::test::random_bytes(2 << 20, 81)},
                                                      {"c.bin", zorva::test::random_bytes(40 << 20, 82)},
                                                      {"d.bin", zorva::test::random_bytes(40 << 20, 83)}};
  for (const auto& [name, bytes] : objects) ASSERT_EQ(s3.put("bkt", "set/" + name, bytes), "");
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  const fs::path set = dir / "dl" / "set";
  fs::create_directories(set);
  zorva::test::write_file(set / "notes.txt", "the user's");
  zorva::test::write_file(set / ".c.bin.zorva-part-0123", "the user's too");
  const auto saved_files = [&] {
    std::map<std::string, std::pair<std::uint64_t, std::int64_t>> out;  // name: inode, mtime
    for (const auto& e : fs::directory_iterator(set)) {
      struct stat st {};
      if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
        out[e.path().filename().string()] = {st.st_ino, st.st_mtim.tv_sec * 1000000000ll + st.st_mtim.tv_nsec};
    }
    return out;
  };
  const auto mine = saved_files();
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path frames = dir / "frames.txt";
  const std::string script = s3_integration(s3, "bkt") + "press Connect\nwait 30000 set\n" +
                             language_steps("Хранилища") + "wait 30000 set\n" + row_menu_steps() +
                             "press Заменить\nwatch " + frames.string() + "\n" +
                             retry_steps();
  auto p = testing::start_gui_on(
      x, options(script, {{"ZORVA_STORAGE_STALL_SECS", "3"}, {"ZORVA_STORAGE_RETRY_SECS", "4"}}), 300);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_language(x, *win, "Русский", true)) << p.output();
  ASSERT_NO_FATAL_FAILURE(choose_from_row_menu(x, *win, "set", "⬇ Папка")) << p.output();
  // "12,4 МБ / 88,1 МБ": the bytes the row shows, in Russian figures.
  const auto shown = [](const testing::FrameLines& f) { return row_bytes(f, "88,1 МБ", "МБ"); };
  std::optional<double> first;
  std::map<std::string, std::pair<std::uint64_t, std::int64_t>> at_failure;
  const auto looked = [&] {
    const std::string failed_texts = file("failed-texts.txt");
    EXPECT_EQ(failed_texts.find("did not answer"), std::string::npos) << failed_texts;
    at_failure = saved_files();
    for (const char* small : {"a.bin", "b.bin"})
      EXPECT_TRUE(at_failure.count(small)) << small << " was not saved before the stop";
  };
  ASSERT_NO_FATAL_FAILURE(fail_and_retry(x, *win, p, s3, frames, shown, 20e6, "Повторить",
                                         "Сохранено объектов из set/: 4", looked, first));
  ASSERT_TRUE(first) << "no row of the retry";
  EXPECT_GE(*first, 4e6) << "the retried row started from " << *first;
  const auto at_end = saved_files();
  const auto now = [&](const std::string& name) {
    auto it = at_end.find(name);
    return it == at_end.end() ? std::pair<std::uint64_t, std::int64_t>{} : it->second;
  };
  for (const char* small : {"a.bin", "b.bin"})
    if (at_failure.count(small)) EXPECT_EQ(now(small), at_failure.at(small)) << small << " was written again";
  for (const auto& [name, id] : mine) EXPECT_EQ(now(name), id) << "the user's " << name;
  for (const auto& [name, bytes] : objects) EXPECT_TRUE(zorva::test::read_file(set / name) == bytes) << name;
  EXPECT_EQ(zorva::test::read_file(set / "notes.txt"), "the user's");
  EXPECT_EQ(zorva::test::read_file(set / ".c.bin.zorva-part-0123"), "the user's too");
  EXPECT_EQ(at_end.size(), objects.size() + mine.size()) << "a partial stayed";
  expect_png("failed.png");
}

// The plainly green pixels (the notice green is RGB 90, 170, 100; the grey
// edges of plain text are no green) of the page's own area of `img`: right
// of the side bar (210 points), above the status bar (its last 40 points,
// whose green badge counts the links).
int green_pixels(const RgbaImage& img) {
  int n = 0;
  for (int y = 0; y < img.height - 40; ++y)
    for (int x = 210; x < img.width; ++x) {
      const std::uint8_t* px = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
      n += px[1] > 120 && px[1] > px[0] + 45 && px[1] > px[2] + 35;
    }
  return n;
}

// A download held by a store that stopped answering is cancelled with the
// real pointer on its row's Cancel: the page says "Transfer canceled" in
// its plain text colour, while the upload done before it was told in the
// notice green. (Before, the cancel too was told in green, as a success.)
TEST_F(StorageWindow, ACancelledTransferIsNoGreenNotice) {
  test::S3rver s3({"bkt"});
  zorva::test::SilentFront front;
  front.forward_to(s3.port());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path held = dir / "held", go = dir / "go";
  const std::string script =
      s3_integration_at("http://" + front.address(), "bkt") + "press Connect\nwait 30000 (empty)\n"
      "press \u2B06 Upload file\u2026\nwait 30000 Uploaded a.txt\nframes 3\ntexts done.txt\nshot done.png\n"
      "idle 90000 " + held.string() + "\n"
      "press actions:a.txt\nframes 2\npress \u2B07 Download\nwait 30000 Downloading a.txt\nframes 3\nbuttons row.txt\n"
      "idle 90000 " + go.string() + "\nwait 30000 Transfer canceled\nframes 3\ntexts canceled.txt\nshot canceled.png\n"
      "close\n";
  auto p = testing::start_gui_on(x, options(script, {{"ZORVA_STORAGE_STALL_SECS", "150"}}), 240);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  ASSERT_TRUE(testing::read_when_written(dir / "done.txt", 120s)) << p.output();
  front.hold();
  std::ofstream(held) << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto cancel = testing::find_button(testing::buttons_when_written(dir / "row.txt"), "Cancel");
  ASSERT_TRUE(cancel) << file("row.txt") << p.output();
  ASSERT_TRUE(x.click(*win, cancel->x, cancel->y));
  std::this_thread::sleep_for(300ms);
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(240s), std::optional<int>(0)) << p.output();
  const auto has = [&](const std::string& name, const std::string& line) {
    return ("\n" + file(name)).find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("done.txt", "Uploaded a.txt")) << file("done.txt");
  EXPECT_TRUE(has("canceled.txt", "Transfer canceled")) << file("canceled.txt");
  EXPECT_FALSE(has("canceled.txt", "Downloading a.txt")) << file("canceled.txt");
  const auto picture = [&](const std::string& name) {
    const std::string bytes = file(name);
    return decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  const auto done = picture("done.png"), canceled = picture("canceled.png");
  ASSERT_TRUE(done && canceled);
  EXPECT_GT(green_pixels(*done), 40) << "the upload's notice is not green";
  EXPECT_LT(green_pixels(*canceled), 5) << "the cancel is told in green";
}

// Two local-folder integrations, each on a folder of its own that holds one
// file. The pointer rests on the selected integration's row (the window drew
// it there), then moves onto the other row and presses in the same motion,
// as a quick hand does (xdotool's mousemove and click with no pause between):
// the press selects the row it lands on, each of four times, and a Connect
// pressed the same way connects that integration (its folder's file is
// listed). Every other time the window is held (SIGSTOP) while the hand
// moves and clicks, as a window busy with a frame is: the move, the press
// and the release then reach it together; the last time the pointer also
// goes back to where it rested before the window goes on, and the click
// still lands where it was made. Before, such a press was lost on a row (the
// other integration stayed selected, and Connect connected it): the window
// gave the toolkit the move and the press in one frame, before it had seen
// the pointer over the row, and at the place the pointer had when the frame
// began rather than where it was pressed.
TEST_F(StorageWindow, APressThatComesWithThePointersMoveLandsWhereThePointerIs) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  const std::vector<std::string> names{"One", "Two"};
  std::string script = "frames 3\n";
  for (const auto& name : names) {
    const fs::path store = dir / ("store-" + name);
    fs::create_directories(store);
    std::ofstream(store / ("only-" + name + ".txt")) << name;
    script += "press + New integration\nframes 2\ntype " + name + "\n"
              "press field:Provider *\nframes 2\npress Desktop / mounted storage (NAS)\nframes 2\n"
              "press field:Folder path *\ntype " + store.string() + "\n"
              "press Save\nwait 30000 Integration saved.\nframes 3\n";
  }
  constexpr int kTurns = 4;
  script += "buttons rows.txt\nplaces p0.txt\n";
  for (int k = 1; k <= kTurns + 1; ++k)
    script += "idle 120000 " + (dir / ("go" + std::to_string(k))).string() + "\nframes 2\nplaces p" +
              std::to_string(k) + ".txt\nbuttons b" + std::to_string(k) + ".txt\n";
  script += "wait 30000 only-\nframes 3\ntexts end.txt\nclose\n";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  auto p = testing::start_gui_on(x, options(script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto rows = testing::buttons_when_written(dir / "rows.txt");
  std::map<std::string, testing::DrawnButton> row;
  for (const auto& name : names) {
    const auto b = testing::find_button(rows, name);
    ASSERT_TRUE(b) << name << "\n" << file("rows.txt") << p.output();
    row[name] = *b;
  }
  // The integration whose name the selection's panel shows: right of the
  // rows, which show both.
  const auto selected = [&](int k) {
    const fs::path places = dir / ("p" + std::to_string(k) + ".txt");
    EXPECT_TRUE(testing::read_when_written(places)) << p.output();
    std::optional<testing::PlacedLabel> shown;
    for (const auto& l : testing::read_places(places))
      if ((l.text == names[0] || l.text == names[1]) && (!shown || l.x0 > shown->x0)) shown = l;
    return shown ? shown->text : std::string("none");
  };
  // The program's own process (the window's), which the test may hold.
  const auto pid_text = zorva::test::run_command("DISPLAY=" + x.name() + " xdotool getwindowpid " + std::to_string(*win));
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text.out.c_str()));
  ASSERT_GT(pid, 1) << pid_text.out;
  // The pointer at rest on `name`'s row, drawn there; then the move onto
  // `to` with its press, the window held meanwhile unless the hand is
  // `Plain` (and with `Back`, the pointer back on `name`'s row before it
  // goes on).
  enum class Hand { Plain, Held, Back };
  const auto move_and_press = [&](const std::string& name, int to_x, int to_y, Hand hand) {
    const std::string rest = "mousemove --window " + std::to_string(*win) + " " + std::to_string(row[name].x) + " " +
                             std::to_string(row[name].y);
    EXPECT_TRUE(x.xdotool(rest));
    std::this_thread::sleep_for(400ms);
    if (hand != Hand::Plain) ::kill(pid, SIGSTOP);
    EXPECT_TRUE(x.click(*win, to_x, to_y));
    if (hand == Hand::Back) {
      EXPECT_TRUE(x.xdotool(rest));
    }
    if (hand != Hand::Plain) {
      std::this_thread::sleep_for(100ms);
      ::kill(pid, SIGCONT);
    }
    std::this_thread::sleep_for(400ms);
  };
  const Hand hands[kTurns] = {Hand::Plain, Hand::Held, Hand::Plain, Hand::Back};
  const char* hand_names[] = {"", " (held)", " (held, the pointer back)"};
  std::string now = selected(0);
  ASSERT_NE(now, "none") << file("p0.txt");
  for (int k = 1; k <= kTurns; ++k) {
    const std::string other = now == names[0] ? names[1] : names[0];
    const Hand hand = hands[k - 1];
    move_and_press(now, row[other].x, row[other].y, hand);
    std::ofstream(dir / ("go" + std::to_string(k))) << "go";
    ASSERT_TRUE(x.wake(*win));
    now = selected(k);
    EXPECT_EQ(now, other) << "turn " << k << hand_names[static_cast<int>(hand)] << ": the press on " << other
                          << "'s row was lost";
  }
  // Connect, pressed with the move from the selected row.
  const auto connect = testing::find_button(testing::read_buttons(dir / ("b" + std::to_string(kTurns) + ".txt")), "Connect");
  ASSERT_TRUE(connect) << file("b" + std::to_string(kTurns) + ".txt");
  move_and_press(now, connect->x, connect->y, Hand::Held);
  std::ofstream(dir / ("go" + std::to_string(kTurns + 1))) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s), std::optional<int>(0)) << p.output();
  const std::string end = file("end.txt");
  const std::string other = now == names[0] ? names[1] : names[0];
  EXPECT_NE(end.find("only-" + now + ".txt"), std::string::npos) << end;
  EXPECT_EQ(end.find("only-" + other + ".txt"), std::string::npos) << end;
}

}  // namespace
// Taps whose press and release come in one flush (as a touchpad's tap sends
// them), each on what the last frame drew: a navigation row, an
// integration's row, the Connect and Disconnect buttons, round after round.
// The pointer rests on the target first, or moves there with the tap in the
// same flush, or the window is held (SIGSTOP) while the tap comes, as a
// window busy with a long frame is. Every tap lands.
TEST_F(StorageWindow, TapsWhosePressAndReleaseComeInOneFlushLandEveryTime) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  const std::vector<std::string> names{"One", "Two"};
  std::string script = "frames 3\n";
  for (const auto& name : names) {
    const fs::path store = dir / ("store-" + name);
    fs::create_directories(store);
    std::ofstream(store / ("only-" + name + ".txt")) << name;
    script += "press + New integration\nframes 2\ntype " + name + "\n"
              "press field:Provider *\nframes 2\npress Desktop / mounted storage (NAS)\nframes 2\n"
              "press field:Folder path *\ntype " + store.string() + "\n"
              "press Save\nwait 30000 Integration saved.\nframes 3\n";
  }
  // Each round: Activity, Storages, the other integration's row, Connect,
  // Disconnect.
  constexpr int kRounds = 6, kTaps = 5 * kRounds;
  script += "buttons b0.txt\ntexts t0.txt\n";
  for (int k = 1; k <= kTaps; ++k)
    script += "idle 120000 " + (dir / ("go" + std::to_string(k))).string() + "\nframes 2\nbuttons b" +
              std::to_string(k) + ".txt\ntexts t" + std::to_string(k) + ".txt\n";
  script += "close\n";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  auto p = testing::start_gui_on(x, options(script), 400);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto pid_text = zorva::test::run_command("DISPLAY=" + x.name() + " xdotool getwindowpid " + std::to_string(*win));
  const pid_t pid = static_cast<pid_t>(std::atoi(pid_text.out.c_str()));
  ASSERT_GT(pid, 1) << pid_text.out;
  ASSERT_TRUE(testing::read_when_written(dir / "t0.txt")) << p.output();
  // The integration whose folder the selection's panel shows.
  const auto selected = [&](const std::vector<std::string>& lines) {
    const auto at = std::find(lines.begin(), lines.end(), "Folder path");
    return at != lines.end() && at + 1 != lines.end() ? at[1].substr(at[1].rfind('-') + 1) : std::string("none");
  };
  std::string now = selected(testing::read_lines(dir / "t0.txt"));
  ASSERT_NE(now, "none") << file("t0.txt");
  int lost = 0;
  for (int k = 1; k <= kTaps; ++k) {
    const auto buttons = testing::read_buttons(dir / ("b" + std::to_string(k - 1) + ".txt"));
    const std::string other = now == names[0] ? names[1] : names[0];
    const int step = (k - 1) % 5;
    const std::string target = step == 0 ? "Activity" : step == 1 ? "Storages" : step == 2 ? other
                             : step == 3 ? "Connect" : "Disconnect";
    const auto b = testing::find_button(buttons, target);
    ASSERT_TRUE(b) << "tap " << k << ": no " << target << "\n" << file("b" + std::to_string(k - 1) + ".txt");
    // The pointer rests there first, comes with the tap, or comes with it
    // to a window held meanwhile.
    const int hand = (k / 5 + step) % 3;
    if (hand == 2) ::kill(pid, SIGSTOP);
    EXPECT_TRUE(x.tap(*win, b->x, b->y, hand == 0 ? 300ms : 0ms));
    if (hand == 2) {
      std::this_thread::sleep_for(100ms);
      ::kill(pid, SIGCONT);
    }
    std::this_thread::sleep_for(500ms);
    std::ofstream(dir / ("go" + std::to_string(k))) << "go";
    ASSERT_TRUE(x.wake(*win));
    const fs::path texts = dir / ("t" + std::to_string(k) + ".txt");
    ASSERT_TRUE(testing::read_when_written(texts)) << p.output();
    const auto lines = testing::read_lines(texts);
    const auto drawn = testing::read_buttons(dir / ("b" + std::to_string(k) + ".txt"));
    const bool has_new = testing::find_button(drawn, "+ New integration").has_value();
    bool landed = false;
    if (step == 0) landed = !has_new && std::find(lines.begin(), lines.end(), "No transfer activity") != lines.end();
    if (step == 1) landed = has_new;
    if (step == 2) landed = selected(lines) == other;
    if (step == 3) landed = testing::find_button(drawn, "Disconnect").has_value();
    if (step == 4) landed = testing::find_button(drawn, "Connect").has_value();
    const char* hands[] = {"after a rest", "with its move", "with its move, the window held"};
    if (!landed) ++lost;
    EXPECT_TRUE(landed) << "tap " << k << " on " << target << " (" << hands[hand] << ") did nothing\n"
                        << zorva::test::read_file(texts);
    if (step == 2 && landed) now = other;
  }
  EXPECT_EQ(lost, 0);
  ASSERT_EQ(p.wait(60s), std::optional<int>(0)) << p.output();
}

// The two conflict dialogs of a folder (an upload onto a remote folder of
// its name, a download onto a local one) in each of the nine languages, in
// the least window and in the default one: the folder hint, which says that
// same-named files will be replaced, is drawn whole inside its dialog, down
// to its last word and stop (before, it ran on in one line past the
// dialog's edge in German and Russian).
TEST_F(StorageWindow, TheFolderConflictDialogsShowTheirWholeHintInEveryLanguage) {
  if (!zorva::test::have_program("Xvfb")) GTEST_SKIP() << "Xvfb not installed";
  const fs::path store = dir / "store";
  fs::create_directories(store / "tree");
  std::ofstream(store / "tree" / "one.txt") << "one";
  fs::create_directories(dir / "dl" / "tree");
  const fs::path shots = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "conflict-hints";
  fs::create_directories(shots);
  for (const auto& lang : {"en", "de", "es", "fr", "it", "pl", "sv", "uk", "ru"})
    for (const auto& [w, h] : {std::pair{900, 600}, std::pair{1280, 940}}) {
      const testing::WindowScreen screen{w, h, lang};
      SCOPED_TRACE(screen.name());
      using testing::text_of;
      const auto t = testing::catalogue_of(lang);
      fs::remove(dir / "cfg" / "s3_profiles.json");
      std::ofstream(dir / "cfg" / "gui_settings.json")
          << R"({"security_profile": "standard", "theme": "dark", "show_start_page": false, "language": ")" << lang
          << R"(", "s3_dest_dir": ")" << (dir / "dl").string() << "\"}";
      testing::place_window(dir, w, h);
      const auto look = [&](const std::string& name) {
        const std::string p = (dir / (screen.name() + "-" + name)).string();
        return "frames 3\ncuts " + p + ".cuts\ntexts " + p + ".texts\nshot " + p + ".png\n";
      };
      const std::string script =
          "frames 3\npress " + text_of(t, "s3.new_integration_button") + "\nframes 2\ntype Local\n"
          "press field:" + text_of(t, "s3.provider") + " *\nframes 2\npress " + text_of(t, "s3.provider_local") +
          "\nframes 2\npress field:" + text_of(t, "s3.folder_path") + " *\ntype " + store.string() + "\nframes 2\n"
          "press " + text_of(t, "common.save") + "\nwait 30000 " + text_of(t, "s3.integration_saved") + "\npress " +
          text_of(t, "common.connect") + "\nwait 30000 tree\npress " + text_of(t, "s3.upload_folder") +
          "\nwait 30000 " + text_of(t, "s3.remote_conflict_title") + "\n" + look("upload") + "key escape\nframes 3\n"
          "press actions:tree\nframes 2\npress " + text_of(t, "s3.download_folder") + "\nwait 30000 " +
          text_of(t, "s3.local_conflict_title") + "\n" + look("download") + "key escape\nframes 2\nclose\n";
      std::ofstream(dir / "script.txt") << script;
      auto o = testing::scripted_gui_options(dir, "storages");
      o.env["LANGUAGE"] = lang;
      auto p = testing::start_gui_under_xvfb(o);
      ASSERT_EQ(p.wait(150s), std::optional<int>(0)) << p.output();
      for (const auto& [name, key] : {std::pair{"upload", "s3.replace_folder_hint"},
                                      std::pair{"download", "s3.replace_local_folder_hint"}}) {
        const std::string base = screen.name() + "-" + name;
        fs::copy_file(dir / (base + ".png"), shots / (base + ".png"), fs::copy_options::overwrite_existing);
        const std::string hint = text_of(t, key);
        const auto texts = testing::read_lines(dir / (base + ".texts"));
        EXPECT_TRUE(std::find(texts.begin(), texts.end(), hint) != texts.end())
            << name << ": the hint is not drawn: " << hint << "\n" << testing::joined_lines(texts);
        for (const auto& cut : testing::cut_lines(dir / (base + ".cuts")))
          EXPECT_EQ(cut.find(hint.substr(0, 20)), std::string::npos)
              << name << ": the hint runs past its dialog: " << cut << "\nsee " << (shots / (base + ".png"));
      }
    }
}

// A folder typed into "Save to" with real keys and Enter is kept in the
// settings (s3_dest_dir) and offered again by the next start; one chosen
// with the folder picker too.
TEST_F(StorageWindow, TheSaveToFolderTypedWithEnterIsOfferedAgainAfterARestart) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path typed = dir / "typed here";
  const std::string script = local_integration(dir / "store") + "frames 3\nbuttons row.txt\nidle 120000 " +
                             (dir / "typed").string() + "\nframes 3\nclose\n";
  auto p = testing::start_gui_on(x, options(script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto field = testing::find_button(testing::buttons_when_written(dir / "row.txt"), "field:Save to");
  ASSERT_TRUE(field) << file("row.txt");
  ASSERT_TRUE(x.click(*win, field->x, field->y));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.xdotool("key --clearmodifiers ctrl+a"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(testing::type_into(x, *win, typed.string()));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.xdotool("keydown Return sleep 0.1 keyup Return"));
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir / "typed") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s), std::optional<int>(0)) << p.output();
  const std::string settings = file("cfg/gui_settings.json");
  EXPECT_NE(settings.find("\"s3_dest_dir\": \"" + typed.string() + "\""), std::string::npos) << settings;
  // The next start, its settings as the first left them.
  std::ofstream(dir / "script.txt") << "frames 3\npress Connect\nwait 30000 (empty)\nframes 3\n"
                                       "texts again.txt\nclose\n";
  auto again = testing::start_gui_on(x, testing::scripted_gui_options(dir, "storages"));
  ASSERT_EQ(again.wait(120s), std::optional<int>(0)) << again.output();
  const auto texts = testing::read_lines(dir / "again.txt");
  EXPECT_TRUE(std::find(texts.begin(), texts.end(), typed.string()) != texts.end()) << file("again.txt");
}

// Downloads on an S3 integration whose store's port is held to 40 Mbit/s,
// clicked with the pointer: "a:dup.bin" (48 MiB, saved as a_dup.bin) and
// right after it "a_dup.bin" (2 MiB), nothing at that name when either
// began; then big.bin onto the user's big.bin, Replace chosen, the user's
// file changed while it downloads. Nothing is written over that the user
// did not choose to replace as it was: the second takes the name, the first
// is saved as a_dup (1).bin; the changed big.bin stays and the download is
// saved beside it; each notice says so. Then Keep both twice at once for
// the same big.bin: two files of their own.
TEST_F(StorageWindow, DownloadsNeverWriteOverAFileThatAppearedOrChangedAtTheirNameAndSaySo) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  test::S3rver s3({"bkt"});
  const std::string big_one = zorva::test::random_bytes(48 << 20, 71), small_one = zorva::test::random_bytes(2 << 20, 72),
                    big = zorva::test::random_bytes(16 << 20, 73);
  ASSERT_EQ(s3.put("bkt", "a:dup.bin", big_one), "");
  ASSERT_EQ(s3.put("bkt", "a_dup.bin", small_one), "");
  ASSERT_EQ(s3.put("bkt", "big.bin", big), "");
  std::ofstream(dir / "dl" / "big.bin") << "the user's";
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path frames = dir / "frames.txt";
  // The row menus and the dialog the test clicks through, each drawn and
  // listed before it clicks.
  const auto listed = [&](const std::string& tag) {
    return "frames 3\nbuttons " + tag + ".txt\nidle 90000 " + (dir / tag).string() + "\n";
  };
  const std::string script = s3_integration(s3, "bkt") + "press Connect\nwait 30000 big.bin\nwatch " + frames.string() +
                             "\n" + listed("rows1") + listed("menu1") + listed("rows2") + listed("menu2") +
                             listed("rows3") + listed("menu3") + listed("dialog3") + listed("rows4") + listed("menu4") +
                             listed("dialog4") + listed("rows5") + listed("menu5") + listed("dialog5") +
                             "idle 240000 " + (dir / "seen-end").string() + "\nframes 3\ntexts end.txt\nshot end.png\nclose\n";
  auto p = testing::start_gui_on(x, options(script), 400);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto click_listed = [&](const std::string& tag, const std::string& text) {
    const auto b = testing::find_button(testing::buttons_when_written(dir / (tag + ".txt")), text);
    ASSERT_TRUE(b) << tag << ": " << text << "\n" << file(tag + ".txt") << p.output();
    ASSERT_TRUE(x.click(*win, b->x, b->y));
    std::this_thread::sleep_for(600ms);
    std::ofstream(dir / tag) << "go";
    ASSERT_TRUE(x.wake(*win));
  };
  const auto drawn = [&](const std::string& text, std::chrono::seconds within) {
    return testing::frame_when(
        frames,
        [&](const testing::FrameLines& f) {
          return std::any_of(f.begin(), f.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
        },
        within);
  };
  ASSERT_NO_FATAL_FAILURE(click_listed("rows1", "actions:a:dup.bin"));
  ASSERT_NO_FATAL_FAILURE(click_listed("menu1", "\u2B07 Download"));
  ASSERT_TRUE(drawn("Downloading a:dup.bin", 60s)) << p.output();
  ASSERT_NO_FATAL_FAILURE(click_listed("rows2", "actions:a_dup.bin"));
  ASSERT_NO_FATAL_FAILURE(click_listed("menu2", "\u2B07 Download"));
  ASSERT_TRUE(drawn("Saved a_dup.bin \u2192 " + (dir / "dl" / "a_dup.bin").string(), 120s)) << p.output();
  ASSERT_TRUE(drawn("Saved a:dup.bin \u2192 " + (dir / "dl" / "a_dup (1).bin").string() +
                        " a_dup.bin appeared there meanwhile and was kept: saved as a_dup (1).bin.",
                    120s))
      << zorva::test::read_file(frames) << p.output();
  // Replace, chosen for the user's big.bin, which the user changes while
  // the download runs.
  ASSERT_NO_FATAL_FAILURE(click_listed("rows3", "actions:big.bin"));
  ASSERT_NO_FATAL_FAILURE(click_listed("menu3", "\u2B07 Download"));
  ASSERT_NO_FATAL_FAILURE(click_listed("dialog3", "Replace"));
  ASSERT_TRUE(drawn("Downloading big.bin", 60s)) << p.output();
  std::ofstream(dir / "dl" / "big.bin", std::ios::app) << " and what the user added";
  ASSERT_TRUE(drawn("Saved big.bin \u2192 " + (dir / "dl" / "big (1).bin").string() +
                        " big.bin appeared there meanwhile and was kept: saved as big (1).bin.",
                    120s))
      << zorva::test::read_file(frames) << p.output();
  // Keep both twice, the second while the first runs: each its own file.
  ASSERT_NO_FATAL_FAILURE(click_listed("rows4", "actions:big.bin"));
  ASSERT_NO_FATAL_FAILURE(click_listed("menu4", "\u2B07 Download"));
  ASSERT_NO_FATAL_FAILURE(click_listed("dialog4", "Keep both"));
  ASSERT_TRUE(drawn("Downloading big.bin", 60s)) << p.output();
  ASSERT_NO_FATAL_FAILURE(click_listed("rows5", "actions:big.bin"));
  ASSERT_NO_FATAL_FAILURE(click_listed("menu5", "\u2B07 Download"));
  ASSERT_NO_FATAL_FAILURE(click_listed("dialog5", "Keep both"));
  ASSERT_TRUE(drawn("saved as big (3).bin.", 180s)) << zorva::test::read_file(frames) << p.output();
  std::ofstream(dir / "seen-end") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(60s), std::optional<int>(0)) << p.output();
  EXPECT_TRUE(file("dl/a_dup.bin") == small_one);
  EXPECT_TRUE(file("dl/a_dup (1).bin") == big_one);
  EXPECT_EQ(file("dl/big.bin"), "the user's and what the user added");
  EXPECT_TRUE(file("dl/big (1).bin") == big);
  EXPECT_TRUE(file("dl/big (2).bin") == big);
  EXPECT_TRUE(file("dl/big (3).bin") == big);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "dl")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a_dup (1).bin", "a_dup.bin", "big (1).bin", "big (2).bin", "big (3).bin",
                                             "big.bin"}));
}

// x/dup.bin (48 MiB) and then y/dup.bin (2 MiB, other bytes) downloaded
// with the pointer into one folder from an S3 integration whose store's
// port is held to 40 Mbit/s, nothing at that name when either began; once
// y's is saved the user makes "dup (1).bin" there while x's still runs. No
// file is written over: y's takes the name, x's is saved as "dup (2).bin"
// and its notice names that file and says why; the user's files stay as
// they were. On an ext4 folder and on a FUSE (bindfs) one.
TEST_F(StorageWindow, TwoDownloadsOfOneNameFromTwoFoldersKeepBothAndEveryFileTheUserMade) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  test::S3rver s3({"bkt"});
  const std::string x_bytes = zorva::test::random_bytes(48 << 20, 81), y_bytes = zorva::test::random_bytes(2 << 20, 82);
  ASSERT_EQ(s3.put("bkt", "x/dup.bin", x_bytes), "");
  ASSERT_EQ(s3.put("bkt", "y/dup.bin", y_bytes), "");
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  zorva::test::FuseFolder fuse;
  for (const bool on_fuse : {false, true}) {
    SCOPED_TRACE(on_fuse ? "bindfs" : "ext4");
    if (on_fuse && !fuse.ready()) {
      std::cerr << "no FUSE run: " << fuse.why_not() << "\n";
      continue;
    }
    const std::string run = on_fuse ? "fuse-" : "ext4-";
    // The folder the settings name; on the FUSE run a link to the mounted
    // folder (links in the chosen folder's own path are followed).
    const fs::path dl = dir / "dl";
    fuse.place_folder(dl, on_fuse);
    std::ofstream(dl / "dup.bin.zorva") << "the user's side name";
    testing::XDisplay x;
    ASSERT_TRUE(x.ok()) << x.output();
    const fs::path frames = dir / (run + "frames.txt");
    const auto listed = [&](const std::string& tag) {
      return "frames 3\nbuttons " + run + tag + ".txt\nidle 90000 " + (dir / (run + tag)).string() + "\n";
    };
    std::string script = s3_integration(s3, "bkt") + "press Connect\nwait 30000 " + ui::display_text("\U0001F4C1 y") +
                         "\nwatch " + frames.string() + "\n";
    for (const char* tag : {"rows1", "rows2", "menu2", "rows3", "rows4", "rows5", "menu5"}) script += listed(tag);
    script += "idle 240000 " + (dir / (run + "seen-end")).string() + "\nframes 3\nshot " + run + "end.png\nclose\n";
    auto p = testing::start_gui_on(x, options(script), 400);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    const auto click_listed = [&](const std::string& tag, const std::string& text) {
      const auto b = testing::find_button(testing::buttons_when_written(dir / (run + tag + ".txt")), text);
      ASSERT_TRUE(b) << tag << ": " << text << "\n" << file(run + tag + ".txt") << p.output();
      ASSERT_TRUE(x.click(*win, b->x, b->y));
      std::this_thread::sleep_for(600ms);
      std::ofstream(dir / (run + tag)) << "go";
      ASSERT_TRUE(x.wake(*win));
    };
    const auto drawn = [&](const std::string& text, std::chrono::seconds within) {
      return testing::frame_when(
          frames,
          [&](const testing::FrameLines& f) {
            return std::any_of(f.begin(), f.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
          },
          within);
    };
    ASSERT_NO_FATAL_FAILURE(click_listed("rows1", ui::display_text("\U0001F4C1 x")));
    ASSERT_NO_FATAL_FAILURE(click_listed("rows2", "actions:dup.bin"));
    ASSERT_NO_FATAL_FAILURE(click_listed("menu2", "\u2B07 Download"));
    ASSERT_TRUE(drawn("Downloading dup.bin", 60s)) << p.output();
    ASSERT_NO_FATAL_FAILURE(click_listed("rows3", "\u2B06 Up"));
    ASSERT_NO_FATAL_FAILURE(click_listed("rows4", ui::display_text("\U0001F4C1 y")));
    ASSERT_NO_FATAL_FAILURE(click_listed("rows5", "actions:dup.bin"));
    ASSERT_NO_FATAL_FAILURE(click_listed("menu5", "\u2B07 Download"));
    const auto y_saved = drawn("Saved dup.bin \u2192 " + (dl / "dup.bin").string(), 120s);
    ASSERT_TRUE(y_saved) << zorva::test::read_file(frames) << p.output();
    // The user's own file at the next numbered name, while x's still runs.
    std::ofstream(dl / "dup (1).bin") << "the user's numbered one";
    EXPECT_TRUE(std::any_of(y_saved->first.begin(), y_saved->first.end(), [](const std::string& l) {
      return l.find("Downloading dup.bin") != std::string::npos;
    })) << "x's download ended before y's: " << testing::joined_frame(y_saved->first);
    ASSERT_TRUE(drawn("Saved dup.bin \u2192 " + (dl / "dup (2).bin").string() +
                          " dup.bin appeared there meanwhile and was kept: saved as dup (2).bin.",
                      120s))
        << zorva::test::read_file(frames) << p.output();
    std::ofstream(dir / (run + "seen-end")) << "go";
    ASSERT_TRUE(x.wake(*win));
    ASSERT_EQ(p.wait(60s), std::optional<int>(0)) << p.output();
    EXPECT_TRUE(zorva::test::read_file(dl / "dup.bin") == y_bytes) << "y's dup.bin, which ended first";
    EXPECT_TRUE(zorva::test::read_file(dl / "dup (2).bin") == x_bytes) << "x's dup.bin, beside the user's";
    EXPECT_EQ(zorva::test::read_file(dl / "dup (1).bin"), "the user's numbered one");
    EXPECT_EQ(zorva::test::read_file(dl / "dup.bin.zorva"), "the user's side name");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dl)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"dup (1).bin", "dup (2).bin", "dup.bin", "dup.bin.zorva"}));
    if (on_fuse) {
      fs::remove_all(fuse.path() / "saved");
      fs::remove(dl);
    }
  }
}

}  // namespace zorva::gui
