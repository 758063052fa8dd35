// The cloud and Storages pages of the real program under Xvfb, with real
// keyboard and pointer input (xdotool), against zorva_signal's cloud
// storage and the test identity provider: the share dialog checks its
// download limit while it is typed; a refused folder name shows its error
// in view; in German neither page shows an English text of the catalogue;
// the logo's crop dialog of the Branding settings follows the pointer and
// the arrow keys.
#include "account/account.hpp"
#include "headless_frames.hpp"
#include "main/app_services.hpp"
#include "platform/images.hpp"
#include "platform/runtime.hpp"
#include "signed_in_frames.hpp"
#include "ui/ui.hpp"
#include "window_fit.hpp"
#include "watched_frames.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/shares.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/test/fuse_folder.hpp>
#include <zorva/test/private_network.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/support.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <csignal>
#include <functional>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
namespace cl = zorva::cloud;
using zorva::test::OidcProvider;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  return o;
}

// A catalogue of the tree, as key -> text.
std::map<std::string, std::string> catalogue(const std::string& lang) {
  const auto j = nlohmann::json::parse(zorva::test::read_file(fs::path(ZORVA_LOCALES_DIR) / (lang + ".json")));
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : j.items()) out[k] = v.get<std::string>();
  return out;
}

// The drawn texts that are an English catalogue text whose German text
// differs (placeholders filled with anything, a leading status glyph
// allowed): each as "<text>  (key)".
std::vector<std::string> english_texts(const std::string& drawn) {
  static const auto en = catalogue("en");
  static const auto de = catalogue("de");
  struct Pattern {
    std::string key;
    std::regex re;
  };
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> out;
    for (const auto& [k, e] : en) {
      const auto d = de.find(k);
      if (d == de.end() || d->second == e || e.size() < 3) continue;
      std::string re = "(\u2715 |\u2713 |\u26A0 )?";
      for (std::size_t i = 0; i < e.size();) {
        if (e[i] == '{') {
          const auto close = e.find('}', i);
          if (close != std::string::npos) {
            re += ".*";
            i = close + 1;
            continue;
          }
        }
        const char c = e[i++];
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
        re += c;
      }
      out.push_back({k, std::regex(re)});
    }
    return out;
  }();
  std::vector<std::string> hits;
  std::istringstream in(drawn);
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    for (const auto& p : patterns) {
      if (std::regex_match(line, p.re)) {
        hits.push_back(line + "  (" + p.key + ")");
        break;
      }
    }
  }
  return hits;
}

// A catalogue text as the window draws it (the emoji policy applied).
std::string t_of(const std::map<std::string, std::string>& cat, const std::string& key) {
  const auto it = cat.find(key);
  return ui::display_text(it == cat.end() ? key : it->second);
}

class CloudStorageWindow : public SignedInFrames {
 protected:
  CloudStorageWindow() : SignedInFrames(provider_options(), "u-ann", "gc_store") {
    fs::create_directories(dir_ / "local");
    fs::create_directories(dir_ / "downloads");
    fs::create_directories(dir_ / "store");
    std::ofstream(dir_ / "local" / "a.txt") << "hello cloud";
    std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "a.txt").string() << "\n";
    fs::permissions(dir_ / "picker.sh", fs::perms::owner_all);
  }
  bool have_tools() { return zorva::test::have_program("Xvfb") && zorva::test::have_program("xdotool"); }
  // Signs in here, so that the program finds the stored sign-in.
  void sign_in() {
    ASSERT_NO_FATAL_FAILURE(sign_in_here());
    idle_frames(3);
  }
  // The program's settings and environment for a run on `page`.
  // `extra` adds members to the settings ("\"key\": value, ").
  zorva::test::Process::Options run_options(const std::string& page, const std::string& lang,
                                            const std::string& script, const std::string& extra = "") {
    // The settings of the machine and, once signed in, of the account.
    std::vector<fs::path> places{dir_ / "cfg"};
    std::error_code ec;
    // A run without a sign-in finds no folder yet: without it the settings
    // would not be written and the program would start as a fresh install.
    fs::create_directories(dir_ / "cfg", ec);
    for (const auto& e : fs::directory_iterator(dir_ / "cfg" / "users", ec))
      if (e.is_directory()) places.push_back(e.path());
    for (const auto& d : places)
      std::ofstream(d / "gui_settings.json")
          << R"({"security_profile": "standard", "theme": "light", "tag_enabled": false, "show_start_page": false, )"
          << extra << R"("signal": ")" << signal_.url()
          << R"(", "cloud_dest_dir": ")" << (dir_ / "downloads").string() << R"(", "s3_dest_dir": ")"
          << (dir_ / "downloads").string() << R"(", "language": ")" << lang << "\"}";
    std::ofstream(dir_ / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir_.path(), page);
    o.env["LANGUAGE"] = lang;
    o.env["ZORVA_OIDC_ISSUER"] = idp_.issuer() + "/";
    // The tag service stays out of reach: no claim dialog over the pages.
    o.env["ZORVA_CLOUD_URL"] = signal_.storage();
    return o;
  }
  // The hub's own port, for a front that stands before it.
  std::uint16_t hub_port() const {
    const std::string base = signal_.http_base();
    return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
  }
  // A run on the cloud page whose requests go through the front `hub`, with
  // their stall guard `stall_secs`.
  zorva::test::Process::Options through_front(const zorva::test::SilentFront& hub, const std::string& script,
                                              const std::string& stall_secs) {
    auto o = run_options("cloud", "en", script);
    o.env["ZORVA_CLOUD_URL"] = "http://" + hub.address() + "/storage";
    o.env["ZORVA_CLOUD_STALL_SECS"] = stall_secs;
    return o;
  }
  void keep_shots(const std::vector<std::string>& shots, const std::string& prefix) {
    for (const auto& shot : shots) {
      const std::string png = zorva::test::read_file(dir_ / shot);
      EXPECT_TRUE(decode_image({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()})) << shot;
      if (const char* keep = std::getenv("ZORVA_TEST_KEEP_SHOTS"))
        fs::copy_file(dir_ / shot, fs::path(keep) / (prefix + shot), fs::copy_options::overwrite_existing);
    }
  }
};

// The last row of a file list drawn for `name` (its item ends " <name>").
std::optional<testing::DrawnButton> row_named(const std::vector<testing::DrawnButton>& buttons, const std::string& name) {
  std::optional<testing::DrawnButton> row;
  for (const auto& b : buttons)
    if (b.text.ends_with(" " + name)) row = b;
  return row;
}

// The frames of a "watch" dump: for each frame, whether it drew `text`.
std::vector<bool> frames_drawing(const std::string& dump, const std::string& text) {
  std::vector<bool> out;
  std::istringstream in(dump);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("frame ", 0) == 0)
      out.push_back(false);
    else if (!out.empty() && line == text)
      out.back() = true;
  }
  return out;
}

// The cloud page's Advanced section and the environment's switch, with two
// real clicks on its header while the window draws only as it does for a
// user: with ZORVA_GUI_ADVANCED set (empty, "0" or "1") the section is open
// in every frame drawn, those of the clicks included; without it, it starts
// closed, opens on the first click and closes on the second.
TEST_F(CloudStorageWindow, TheAdvancedSectionFollowsTheEnvironmentsSwitch) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  for (const std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>(""),
                                                 std::optional<std::string>("0"), std::optional<std::string>("1")}) {
    SCOPED_TRACE(value ? "ZORVA_GUI_ADVANCED=\"" + *value + "\"" : std::string("ZORVA_GUI_ADVANCED unset"));
    for (const char* f : {"b0.txt", "frames.txt", "c1.go", "c2.go"}) fs::remove(dir_ / f);
    const std::string script = "wait 60000 This folder is empty\nframes 3\nbuttons b0.txt\nwatch frames.txt\n"
                               "idle 120000 c1.go\nidle 120000 c2.go\nframes 2\nclose\n";
    auto o = run_options("cloud", "en", script);
    if (value) o.env["ZORVA_GUI_ADVANCED"] = *value;
    auto p = testing::start_gui_on(x, o);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    const auto header = testing::find_button(testing::buttons_when_written(dir_ / "b0.txt"), "Advanced");
    ASSERT_TRUE(header) << p.output();
    for (const char* go : {"c1.go", "c2.go"}) {
      ASSERT_TRUE(x.click(*win, header->x, header->y));
      std::this_thread::sleep_for(1200ms);
      std::ofstream(dir_ / go) << "go";
      ASSERT_TRUE(x.wake(*win));
    }
    ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
    const auto open = frames_drawing(zorva::test::read_file(dir_ / "frames.txt"), "HTTPS lane");
    ASSERT_GE(open.size(), 4u) << zorva::test::read_file(dir_ / "frames.txt");
    if (value) {
      EXPECT_EQ(std::count(open.begin(), open.end(), false), 0) << zorva::test::read_file(dir_ / "frames.txt");
    } else {
      // Closed, then open from the first click, then closed from the second.
      std::vector<bool> runs;
      for (const bool o : open)
        if (runs.empty() || runs.back() != o) runs.push_back(o);
      EXPECT_EQ(runs, (std::vector<bool>{false, true, false})) << zorva::test::read_file(dir_ / "frames.txt");
    }
  }
}

// A limit of 0 typed into the share dialog: the dialog's text tells what
// it takes and Create link is off; a limit it takes brings both back.
TEST_F(CloudStorageWindow, AShareLimitOfZeroDisablesCreate) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 This folder is empty\npress \u2B06 Upload file\u2026\nwait 60000 Uploaded a.txt\nwait 30000 11 B\n"
      "press \u2022\u2022\u2022\nframes 2\npress " + ui::display_text("\U0001F517 Share") + "\n"
      "wait 30000 Blank means unlimited downloads.\nframes 3\nbuttons ready.txt\n"
      "wait 30000 Enter a whole number greater than zero, or leave this blank.\nframes 2\n"
      "texts zero.txt\nbuttons zero-buttons.txt\nshot zero.png\n"
      "wait 30000 Blank means unlimited downloads.\nframes 2\nbuttons fixed.txt\nshot fixed.png\n"
      // The link, then the table with it, its menu and the edit dialog.
      "press Create link\nwait 30000 Link created \u2014 anyone with it can download:\nframes 3\n"
      "texts created.txt\nshot created.png\npress Close\nwait 30000 Shared links (1)\npress Shared links (1)\n"
      "wait 30000 0 / 5 downloads\nframes 3\ntexts table.txt\nshot table.png\n"
      "press \u2022\u2022\u2022\nframes 3\ntexts menu.txt\nshot menu.png\n"
      "press Edit link\nwait 30000 Blank keeps the current limit; 0 means unlimited.\nframes 3\nshot edit.png\n"
      "key escape\nframes 2\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto ready = testing::read_when_written(dir_ / "ready.txt", 120s);
  ASSERT_TRUE(ready) << p.output();
  const auto field = testing::find_button(testing::read_buttons_text(*ready), "field:share-limit");
  ASSERT_TRUE(field) << *ready;
  EXPECT_TRUE(testing::find_button(testing::read_buttons_text(*ready), "Create link"));
  ASSERT_TRUE(x.click(*win, field->x, field->y));
  ASSERT_TRUE(testing::type_into(x, *win, "0"));
  const auto zero = testing::read_when_written(dir_ / "zero.txt");
  ASSERT_TRUE(zero) << p.output();
  EXPECT_NE(zero->find("Enter a whole number greater than zero, or leave this blank."), std::string::npos) << *zero;
  // A disabled button takes no clicks: the seam does not list it.
  const auto zero_buttons = testing::read_buttons(dir_ / "zero-buttons.txt");
  EXPECT_FALSE(testing::find_button(zero_buttons, "Create link"));
  EXPECT_TRUE(testing::find_button(zero_buttons, "Cancel"));
  ASSERT_TRUE(x.xdotool("key BackSpace"));
  ASSERT_TRUE(testing::type_into(x, *win, "5"));
  const auto fixed = testing::read_when_written(dir_ / "fixed.txt");
  ASSERT_TRUE(fixed) << p.output();
  EXPECT_TRUE(testing::find_button(testing::read_buttons_text(*fixed), "Create link")) << *fixed;
  ASSERT_EQ(p.wait(90s).value_or(-1), 0) << p.output();
  // The created link is shown whole, the table lists it with its limit, the
  // creation line and the menu in its order.
  const std::string created = zorva::test::read_file(dir_ / "created.txt");
  EXPECT_NE(created.find("/s/"), std::string::npos) << created;
  const std::string table = zorva::test::read_file(dir_ / "table.txt");
  for (const char* want : {"My shares", "Manage every link created from your Zorva Cloud files.", "Shared item", "Access",
                           "Downloads", "Expiry", "Actions", "Anyone with the link", "0 / 5 downloads", "expires in ",
                           "a.txt \u00B7 created 20"})
    EXPECT_NE(table.find(want), std::string::npos) << want << "\n" << table;
  const std::string menu = zorva::test::read_file(dir_ / "menu.txt");
  const auto open = menu.find("\nOpen\n"), copy = menu.find("\nCopy\n"), edit = menu.find("\nEdit link\n"),
             revoke = menu.find("\nRevoke\n");
  ASSERT_TRUE(open != std::string::npos && copy != std::string::npos && edit != std::string::npos &&
              revoke != std::string::npos)
      << menu;
  EXPECT_TRUE(open < copy && copy < edit && edit < revoke) << menu;
  keep_shots({"zero.png", "fixed.png", "created.png", "table.png", "menu.png", "edit.png"}, "share_");
}

// A folder three levels down: the crumbs lead back up and the last one is
// plain text; a folder's and a file's menus hold their entries in order;
// F2 renames the selected file and Delete asks first; a file dragged with the pointer shows the hint beside it and, dropped on
// a crumb, moves there. Signed out, the page shows both tabs over the
// sign-in card.
TEST_F(CloudStorageWindow, CrumbsMenusAndADragOntoACrumb) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  {
    auto p = testing::start_gui_on(x, run_options("cloud", "en", "frames 5\ntexts signin.txt\nshot signin.png\nclose\n"));
    ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
    const std::string signin = zorva::test::read_file(dir_ / "signin.txt");
    for (const char* want : {"Files", "Shared links (0)"})
      EXPECT_NE(signin.find(want), std::string::npos) << want << "\n" << signin;
  }
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string new_folder = ui::display_text("\U0001F4C1 New folder");
  auto make_and_open = [&](const std::string& name) {
    return "press " + new_folder + "\nframes 2\ntype " + name + "\npress Create\nwait 30000 Created folder " + name +
           "\nwait 30000 \u203A\nframes 2\n";
  };
  const std::string script =
      "wait 60000 This folder is empty\n" + make_and_open("alpha") + "press \u203A\nwait 30000 This folder is empty\n" +
      make_and_open("beta") + "press \u2022\u2022\u2022\nframes 3\ntexts folder-menu.txt\nshot folder-menu.png\n"
      "click 700 820\nframes 2\npress \u203A\nwait 30000 This folder is empty\n" + make_and_open("gamma") +
      "press \u203A\nwait 30000 This folder is empty\n"
      "press \u2B06 Upload file\u2026\nwait 60000 Uploaded a.txt\nwait 30000 11 B\nframes 3\n"
      "texts deep.txt\nbuttons deep-buttons.txt\nshot deep.png\n"
      "press \u2022\u2022\u2022\nframes 3\ntexts file-menu.txt\nshot file-menu.png\nclick 700 820\nframes 3\n"
      "buttons ready.txt\n"
      "wait 60000 Renamed to b.txt\nwait 30000 \uE000 b.txt\nframes 3\nbuttons renamed.txt\n"
      "wait 60000 Delete \u201Cb.txt\u201D?\nframes 3\ntexts delete.txt\n"
      "wait 60000 hold Ctrl to copy\nframes 3\ntexts drag.txt\nshot drag.png\n"
      "wait 60000 Moved 1 item(s)\nwait 30000 This folder is empty\nframes 3\ntexts moved.txt\n"
      "press alpha\nwait 30000 11 B\nframes 3\ntexts alpha.txt\nshot alpha.png\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto ready = testing::read_when_written(dir_ / "ready.txt", 150s);
  if (!ready) {
    p.wait(5s);
    std::string written;
    for (const auto& e : fs::directory_iterator(dir_.path())) written += " " + e.path().filename().string();
    ADD_FAILURE() << "written:" << written;
    if (fs::exists(dir_ / "deep.txt")) ADD_FAILURE() << zorva::test::read_file(dir_ / "deep.txt");
  }
  ASSERT_TRUE(ready) << p.output();
  // The file's row and the crumb of the top folder, by where they are drawn.
  std::optional<testing::DrawnButton> row, crumb;
  for (const auto& b : testing::read_buttons_text(*ready)) {
    if (b.text.ends_with(" a.txt")) row = b;
    if (b.text == "alpha") crumb = b;
  }
  ASSERT_TRUE(row && crumb) << *ready;
  // The keyboard of the file list: F2 renames the selected file, Delete
  // asks before deleting it, Escape answers no. Each key is held for a
  // moment, as a hand does.
  auto hold = [&](const std::string& key) { return x.xdotool("keydown " + key + " sleep 0.1 keyup " + key); };
  ASSERT_TRUE(x.click(*win, row->x, row->y));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(hold("F2"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.xdotool("keydown ctrl keydown a sleep 0.1 keyup a keyup ctrl"));
  ASSERT_TRUE(testing::type_into(x, *win, "b.txt"));
  ASSERT_TRUE(hold("Return"));
  const auto renamed = testing::read_when_written(dir_ / "renamed.txt");
  ASSERT_TRUE(renamed) << p.output();
  row.reset();
  for (const auto& b : testing::read_buttons_text(*renamed))
    if (b.text.ends_with(" b.txt")) row = b;
  ASSERT_TRUE(row) << *renamed;
  ASSERT_TRUE(x.click(*win, row->x, row->y));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(hold("Delete"));
  ASSERT_TRUE(testing::read_when_written(dir_ / "delete.txt")) << p.output();
  ASSERT_TRUE(hold("Escape"));
  std::this_thread::sleep_for(500ms);
  const std::string w = std::to_string(*win);
  ASSERT_TRUE(x.xdotool("mousemove --window " + w + " " + std::to_string(row->x) + " " + std::to_string(row->y) +
                        " mousedown 1"));
  // Step by step, so that the window sees the drag begin and follow.
  for (int i = 1; i <= 10; ++i) {
    const int px = row->x + (crumb->x - row->x) * i / 10, py = row->y + (crumb->y - row->y) * i / 10;
    ASSERT_TRUE(x.xdotool("mousemove --window " + w + " " + std::to_string(px) + " " + std::to_string(py)));
    std::this_thread::sleep_for(60ms);
  }
  ASSERT_TRUE(testing::read_when_written(dir_ / "drag.txt")) << p.output();
  ASSERT_TRUE(x.xdotool("mouseup 1"));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();

  // The crumbs: the root and the two folders above as buttons, "/" between,
  // the current folder as text, then Up.
  const auto deep = testing::read_buttons(dir_ / "deep-buttons.txt");
  for (const char* want : {"Cloud", "alpha", "beta", "\u2B06 Up"})
    EXPECT_TRUE(testing::find_button(deep, want)) << want;
  EXPECT_FALSE(testing::find_button(deep, "gamma")) << "the current folder is no button";
  const std::string deep_texts = zorva::test::read_file(dir_ / "deep.txt");
  EXPECT_NE(deep_texts.find("gamma"), std::string::npos) << deep_texts;
  // The menus in their order.
  auto in_order = [](const std::string& drawn, const std::vector<std::string>& items) {
    std::size_t at = 0;
    for (const auto& i : items) {
      const auto f = drawn.find("\n" + i + "\n", at);
      if (f == std::string::npos) return i;
      at = f + 1;
    }
    return std::string();
  };
  const std::string folder_menu = zorva::test::read_file(dir_ / "folder-menu.txt");
  EXPECT_EQ(in_order(folder_menu, {"Copy", "Cut", "Move to\u2026", "Copy to\u2026", ui::display_text("\u2B07 Download (ZIP)"),
                                   "Download files one by one", ui::display_text("\U0001F517 Share"), "Delete"}),
            "")
      << folder_menu;
  EXPECT_EQ(folder_menu.find("\nRename\n"), std::string::npos) << folder_menu;
  const std::string file_menu = zorva::test::read_file(dir_ / "file-menu.txt");
  EXPECT_EQ(in_order(file_menu, {"Copy", "Cut", "Move to\u2026", "Copy to\u2026", ui::display_text("\u2B07 Download"),
                                 ui::display_text("\U0001F517 Share"), "Rename", "Delete"}),
            "")
      << file_menu;
  // The hint: the file's sign and name, and how to copy instead.
  const std::string drag = zorva::test::read_file(dir_ / "drag.txt");
  EXPECT_NE(drag.find(ui::display_text("\U0001F4C4") + " b.txt"), std::string::npos) << drag;
  EXPECT_NE(drag.find("hold Ctrl to copy"), std::string::npos) << drag;
  // Dropped on "alpha": moved there, gone from here.
  EXPECT_NE(zorva::test::read_file(dir_ / "alpha.txt").find("b.txt"), std::string::npos);
  // The delete was asked and refused: the file is still there.
  EXPECT_NE(zorva::test::read_file(dir_ / "delete.txt").find("The file will be permanently deleted."), std::string::npos);
  keep_shots({"signin.png", "folder-menu.png", "deep.png", "file-menu.png", "drag.png", "alpha.png"}, "crumbs_");
}

// F2 on the selected file opens the rename row: "Rename “a.txt” to:", the
// field holding the name, Save and Cancel, in that order on one line. Save
// renames the file in the cloud; Cancel closes the row and renames nothing.
TEST_F(CloudStorageWindow, TheRenameRowSavesAndCancelsWithItsButtons) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 This folder is empty\npress \u2B06 Upload file\u2026\nwait 60000 Uploaded a.txt\nwait 30000 11 B\n"
      "frames 3\nbuttons ready.txt\n"
      "wait 30000 Rename \u201Ca.txt\u201D to:\nframes 3\ntexts row.txt\nbuttons row-buttons.txt\nshot row.png\n"
      "wait 60000 Renamed to b.txt\nwait 30000 \uE000 b.txt\nframes 3\nbuttons renamed.txt\n"
      "wait 30000 Rename \u201Cb.txt\u201D to:\nframes 3\nbuttons again.txt\n"
      "idle 60000 cancelled.flag\nidle 500\nframes 3\ntexts cancelled.txt\nshot cancelled.png\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  auto hold = [&](const std::string& key) {
    return x.xdotool("windowfocus --sync " + std::to_string(*win) + " keydown " + key + " sleep 0.1 keyup " + key);
  };
  auto file_row = [](const std::string& dump, const std::string& name) {
    std::optional<testing::DrawnButton> row;
    for (const auto& b : testing::read_buttons_text(dump))
      if (b.text.ends_with(" " + name)) row = b;
    return row;
  };
  // Selects the file's row and opens its rename row with F2.
  auto open_rename = [&](const std::string& dump, const std::string& name) {
    const auto row = file_row(dump, name);
    if (!row || !x.click(*win, row->x, row->y)) return false;
    std::this_thread::sleep_for(200ms);
    return hold("F2");
  };
  const auto ready = testing::read_when_written(dir_ / "ready.txt", 150s);
  if (!ready) p.wait(5s);
  ASSERT_TRUE(ready) << p.output();
  ASSERT_TRUE(open_rename(*ready, "a.txt")) << *ready;
  const auto row = testing::read_when_written(dir_ / "row.txt");
  if (!row) p.wait(5s);
  ASSERT_TRUE(row) << "no rename row with its label\n" << p.output();
  const auto row_dump = testing::read_when_written(dir_ / "row-buttons.txt");
  ASSERT_TRUE(row_dump) << p.output();
  const auto row_buttons = testing::read_buttons_text(*row_dump);
  const auto save = testing::find_button(row_buttons, "Save");
  const auto cancel = testing::find_button(row_buttons, "Cancel");
  ASSERT_TRUE(save && cancel) << *row_dump;
  // Label, field, Save, Cancel: one line, left to right.
  EXPECT_NE(row->find("Rename \u201Ca.txt\u201D to:"), std::string::npos) << *row;
  EXPECT_LT(save->x, cancel->x);
  EXPECT_NEAR(save->y, cancel->y, 2);
  // The field has the keyboard: the name typed over it, then Save.
  ASSERT_TRUE(x.xdotool("keydown ctrl keydown a sleep 0.1 keyup a keyup ctrl"));
  ASSERT_TRUE(testing::type_into(x, *win, "b.txt"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(x.click(*win, save->x, save->y));
  const auto renamed = testing::read_when_written(dir_ / "renamed.txt");
  if (!renamed) p.wait(5s);
  ASSERT_TRUE(renamed) << p.output();
  const fs::path stored = dir_ / "gc_store" / "users" / "u-ann";
  EXPECT_TRUE(fs::exists(stored / "b.txt"));
  EXPECT_FALSE(fs::exists(stored / "a.txt"));

  // Once more, with another name typed and Cancel.
  ASSERT_TRUE(open_rename(*renamed, "b.txt")) << *renamed;
  const auto again = testing::read_when_written(dir_ / "again.txt");
  if (!again) p.wait(5s);
  ASSERT_TRUE(again) << p.output();
  const auto cancel2 = testing::find_button(testing::read_buttons_text(*again), "Cancel");
  ASSERT_TRUE(cancel2) << *again;
  ASSERT_TRUE(x.xdotool("keydown ctrl keydown a sleep 0.1 keyup a keyup ctrl"));
  ASSERT_TRUE(testing::type_into(x, *win, "c.txt"));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(x.click(*win, cancel2->x, cancel2->y));
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir_ / "cancelled.flag") << "";
  const auto cancelled = testing::read_when_written(dir_ / "cancelled.txt");
  if (!cancelled) p.wait(5s);
  ASSERT_TRUE(cancelled) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_EQ(cancelled->find("Rename \u201Cb.txt\u201D to:"), std::string::npos) << "the row is closed\n" << *cancelled;
  EXPECT_EQ(cancelled->find("c.txt"), std::string::npos) << *cancelled;
  EXPECT_NE(cancelled->find("b.txt"), std::string::npos) << *cancelled;
  EXPECT_TRUE(fs::exists(stored / "b.txt"));
  EXPECT_FALSE(fs::exists(stored / "c.txt"));
  keep_shots({"row.png", "cancelled.png"}, "rename_");
}

// A rename onto the name of another file of the folder asks first: Cancel
// keeps both files, Replace replaces the other one. A name with a "/" is
// refused in the row, as the Storages page refuses it, and makes no folder.
TEST_F(CloudStorageWindow, ARenameOntoATakenNameAsksAndASlashIsRefused) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  std::ofstream(dir_ / "local" / "b.txt") << "second";
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "a.txt").string() << "\necho "
                                    << (dir_ / "local" / "b.txt").string() << "\n";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 This folder is empty\npress \u2B06 Upload file\u2026\nwait 60000 \uE000 a.txt\n"
      "wait 60000 \uE000 b.txt\nwait 30000 6 B\nframes 3\nbuttons ready.txt\n"
      "wait 30000 Replace \u201Ca.txt\u201D?\nframes 3\ntexts ask.txt\nbuttons ask-buttons.txt\nshot ask.png\n"
      "idle 60000 cancelled.flag\nframes 3\ntexts kept.txt\nbuttons kept-buttons.txt\n"
      "wait 30000 Use a single name without\nframes 3\ntexts refused.txt\nbuttons refused-buttons.txt\n"
      "wait 30000 Replace \u201Ca.txt\u201D?\nframes 3\nbuttons ask2-buttons.txt\n"
      "wait 60000 Renamed to a.txt\nframes 3\ntexts renamed.txt\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  auto hold = [&](const std::string& key) {
    return x.xdotool("windowfocus --sync " + std::to_string(*win) + " keydown " + key + " sleep 0.1 keyup " + key);
  };
  // Selects b.txt's row, opens its rename row with F2 and types `name`.
  auto rename_b = [&](const std::string& dump, const std::string& name) {
    std::optional<testing::DrawnButton> row;
    for (const auto& b : testing::read_buttons_text(dump))
      if (b.text.ends_with(" b.txt")) row = b;
    if (!row || !x.click(*win, row->x, row->y)) return false;
    std::this_thread::sleep_for(200ms);
    if (!hold("F2")) return false;
    std::this_thread::sleep_for(300ms);
    return x.xdotool("keydown ctrl keydown a sleep 0.1 keyup a keyup ctrl") && testing::type_into(x, *win, name) &&
           hold("Return");
  };
  const fs::path stored = dir_ / "gc_store" / "users" / "u-ann";
  const auto ready = testing::read_when_written(dir_ / "ready.txt", 150s);
  if (!ready) p.wait(5s);
  ASSERT_TRUE(ready) << p.output();
  ASSERT_TRUE(rename_b(*ready, "a.txt")) << *ready;
  const auto ask = testing::read_when_written(dir_ / "ask.txt");
  if (!ask) p.wait(5s);
  ASSERT_TRUE(ask) << "no question before the replace\n" << p.output();
  EXPECT_NE(ask->find("A file with this name already exists in \u201CCloud\u201D."), std::string::npos) << *ask;
  const auto cancel = testing::find_button(testing::read_buttons(dir_ / "ask-buttons.txt"), "Cancel");
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(x.click(*win, cancel->x, cancel->y));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(zorva::test::read_file(stored / "a.txt"), "hello cloud");
  EXPECT_EQ(zorva::test::read_file(stored / "b.txt"), "second");
  std::ofstream(dir_ / "cancelled.flag") << "";
  const auto kept = testing::read_when_written(dir_ / "kept-buttons.txt");
  ASSERT_TRUE(kept) << p.output();

  // A slash in the name: refused where it was typed.
  ASSERT_TRUE(rename_b(*kept, "x/y")) << *kept;
  const auto refused = testing::read_when_written(dir_ / "refused.txt");
  if (!refused) p.wait(5s);
  ASSERT_TRUE(refused) << p.output();
  EXPECT_NE(refused->find("Use a single name without \u201C/\u201D or \u201C\\\u201D."), std::string::npos) << *refused;
  EXPECT_FALSE(fs::exists(stored / "x"));
  EXPECT_EQ(zorva::test::read_file(stored / "b.txt"), "second");

  // The row still open: the name typed over, and Replace.
  ASSERT_TRUE(x.xdotool("keydown ctrl keydown a sleep 0.1 keyup a keyup ctrl"));
  ASSERT_TRUE(testing::type_into(x, *win, "a.txt"));
  ASSERT_TRUE(hold("Return"));
  const auto ask2 = testing::read_when_written(dir_ / "ask2-buttons.txt");
  if (!ask2) p.wait(5s);
  ASSERT_TRUE(ask2) << p.output();
  const auto replace = testing::find_button(testing::read_buttons_text(*ask2), "Replace");
  ASSERT_TRUE(replace) << *ask2;
  ASSERT_TRUE(x.click(*win, replace->x, replace->y));
  const auto renamed = testing::read_when_written(dir_ / "renamed.txt");
  if (!renamed) p.wait(5s);
  ASSERT_TRUE(renamed) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_EQ(zorva::test::read_file(stored / "a.txt"), "second");
  EXPECT_FALSE(fs::exists(stored / "b.txt"));
  keep_shots({"ask.png"}, "rename_conflict_");
}

// A copied file pasted two folders down, where a file of its name exists:
// the dialog names the target folder by its last name, and Enter right
// after it opens replaces the file (the confirm button has the focus).
TEST_F(CloudStorageWindow, ThePasteConflictNamesTheFolderAndEnterReplaces) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string new_folder = ui::display_text("\U0001F4C1 New folder");
  auto make_and_open = [&](const std::string& name) {
    return "press " + new_folder + "\nframes 2\ntype " + name + "\npress Create\nwait 30000 Created folder " + name +
           "\nwait 30000 \u203A\nframes 2\npress \u203A\nwait 30000 This folder is empty\n";
  };
  const std::string script =
      "wait 60000 This folder is empty\npress \u2B06 Upload file\u2026\nwait 60000 Uploaded a.txt\nwait 30000 11 B\n"
      "press \u2022\u2022\u2022\nframes 3\npress Copy\nframes 3\n" + make_and_open("alpha") + make_and_open("beta") +
      "press \u2B06 Upload file\u2026\nwait 60000 Uploaded a.txt\nwait 30000 11 B\nframes 3\n"
      "press " + ui::display_text("\U0001F4CB Paste") + "\nwait 30000 Replace \u201Ca.txt\u201D?\nframes 3\n"
      "texts conflict.txt\nshot conflict.png\nidle 60000 entered.flag\n"
      "wait 60000 Copied 1 item(s)\nframes 3\ntexts copied.txt\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto conflict = testing::read_when_written(dir_ / "conflict.txt", 150s);
  if (!conflict) p.wait(5s);
  ASSERT_TRUE(conflict) << p.output();
  EXPECT_NE(conflict->find("A file with this name already exists in \u201Cbeta\u201D."), std::string::npos) << *conflict;
  EXPECT_EQ(conflict->find("alpha/beta"), std::string::npos) << *conflict;
  ASSERT_TRUE(x.xdotool("windowfocus --sync " + std::to_string(*win) + " keydown Return sleep 0.1 keyup Return"));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "entered.flag") << "";
  const auto copied = testing::read_when_written(dir_ / "copied.txt");
  if (!copied) p.wait(5s);
  ASSERT_TRUE(copied) << "Enter did not confirm the paste\n" << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_EQ(copied->find("Replace \u201Ca.txt\u201D?"), std::string::npos) << *copied;
  const fs::path stored = dir_ / "gc_store" / "users" / "u-ann";
  EXPECT_EQ(zorva::test::read_file(stored / "alpha" / "beta" / "a.txt"), "hello cloud");
  EXPECT_TRUE(fs::exists(stored / "a.txt"));
  keep_shots({"conflict.png"}, "paste_");
}

// Three files deleted at once, the middle one removed meanwhile by another
// client: the first is deleted, the third is not tried, and the error line
// names the file that failed and how many went before it.
TEST_F(CloudStorageWindow, AFailedDeleteNamesTheItemAndTheCountBeforeIt) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  std::ofstream(dir_ / "local" / "b.txt") << std::string(22, 'b');
  std::ofstream(dir_ / "local" / "c.txt") << std::string(33, 'c');
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\nfor f in a b c; do echo " << (dir_ / "local").string()
                                    << "/$f.txt; done\n";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 This folder is empty\npress \u2B06 Upload file\u2026\n"
      "wait 60000 11 B\nwait 60000 22 B\nwait 60000 33 B\nidle 1500\nframes 3\nbuttons ready.txt\n"
      "wait 60000 1 selected\nframes 2\ntexts one.txt\nwait 60000 3 selected\nframes 2\ntexts selected.txt\nwait 60000 Delete 3 items?\nframes 3\ntexts ask.txt\n"
      "wait 60000 404: no such file\nframes 3\ntexts failed.txt\nshot failed.png\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto ready = testing::read_when_written(dir_ / "ready.txt", 150s);
  if (!ready) p.wait(5s);
  ASSERT_TRUE(ready) << p.output();
  std::optional<testing::DrawnButton> first, last;
  for (const auto& b : testing::read_buttons_text(*ready)) {
    if (b.text.ends_with(" a.txt")) first = b;
    if (b.text.ends_with(" c.txt")) last = b;
  }
  ASSERT_TRUE(first && last) << *ready;
  // Another client removes b.txt while the window still lists it.
  const fs::path stored = dir_ / "gc_store" / "users" / "u-ann";
  ASSERT_TRUE(fs::remove(stored / "b.txt"));
  auto hold = [&](const std::string& key) {
    return x.xdotool("windowfocus --sync " + std::to_string(*win) + " keydown " + key + " sleep 0.1 keyup " + key);
  };
  // The three rows: a click on the first, then Shift held over a click on
  // the last; each step waits until the window shows it took the one before.
  ASSERT_TRUE(x.click(*win, first->x, first->y));
  ASSERT_TRUE(testing::read_when_written(dir_ / "one.txt")) << p.output();
  ASSERT_TRUE(x.xdotool("keydown shift"));
  ASSERT_TRUE(x.click(*win, last->x, last->y));
  const bool three = testing::read_when_written(dir_ / "selected.txt").has_value();
  ASSERT_TRUE(x.xdotool("keyup shift"));
  ASSERT_TRUE(three) << p.output();
  ASSERT_TRUE(hold("Delete"));
  ASSERT_TRUE(testing::read_when_written(dir_ / "ask.txt")) << p.output();
  ASSERT_TRUE(hold("Return"));
  const auto failed = testing::read_when_written(dir_ / "failed.txt");
  if (!failed) p.wait(5s);
  ASSERT_TRUE(failed) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_NE(failed->find("\u2715 b.txt: 404: no such file (1 deleted)"), std::string::npos) << *failed;
  EXPECT_FALSE(fs::exists(stored / "a.txt")) << "the first file is deleted";
  EXPECT_TRUE(fs::exists(stored / "c.txt")) << "after the failure nothing more is tried";
  keep_shots({"failed.png"}, "delete_");
}

// An upload starts while the hub holds its requests (it accepts and answers
// nothing): its Transfers card appears below the list, so the toolbar and
// the rows stay where they were drawn, a click aimed at a row right after
// the start selects that row, and the card's Cancel, in the window, ends
// the upload.
TEST_F(CloudStorageWindow, ATransfersCardThatAppearsMovesNeitherTheToolbarNorTheList) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path stored = dir_ / "gc_store" / "users" / "u-ann";
  fs::create_directories(stored);
  std::ofstream(stored / "a.txt") << "hello cloud";
  {
    std::ofstream big(dir_ / "local" / "big.bin", std::ios::binary);
    big.seekp((64 << 20) - 1);
    big.put('\0');
  }
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "big.bin").string() << "\n";
  zorva::test::SilentFront hub;
  const std::string base = signal_.http_base();
  hub.forward_to(static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))));
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script = "wait 60000 11 B\nframes 3\nbuttons before.txt\nidle 120000 upload.go\n"
                             "press \u2B06 Upload file\u2026\nwait 30000 Uploading big.bin\nframes 3\n"
                             "buttons during.txt\nshot during.png\nwait 30000 1 selected\nframes 3\nbuttons selected.txt\n"
                             "idle 120000 cancelled.go\nframes 3\ntexts end.txt\nclose\n";
  auto o = run_options("cloud", "en", script);
  o.env["ZORVA_CLOUD_URL"] = "http://" + hub.address() + "/storage";
  auto p = testing::start_gui_on(x, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();

  const auto before_dump = testing::read_when_written(dir_ / "before.txt", 150s);
  if (!before_dump) p.wait(5s);
  ASSERT_TRUE(before_dump) << p.output();
  const std::string upload = "\u2B06 Upload file\u2026";
  const auto before = testing::read_buttons_text(*before_dump);
  const auto row = row_named(before, "a.txt");
  const auto toolbar = testing::find_button(before, upload);
  ASSERT_TRUE(row && toolbar) << *before_dump;
  hub.hold();
  std::ofstream(dir_ / "upload.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto during_dump = testing::read_when_written(dir_ / "during.txt", 60s);
  ASSERT_TRUE(during_dump) << p.output();
  const auto during = testing::read_buttons_text(*during_dump);
  const auto row_now = row_named(during, "a.txt");
  const auto toolbar_now = testing::find_button(during, upload);
  const auto cancel = testing::find_button(during, "Cancel");
  ASSERT_TRUE(row_now && toolbar_now && cancel) << *during_dump;
  EXPECT_EQ(toolbar_now->y, toolbar->y) << *during_dump;
  EXPECT_EQ(row_now->y, row->y) << *during_dump;
  EXPECT_GT(cancel->y, row->y) << "the card is drawn below the list";

  // The click aimed at the row where it was drawn before the card came.
  ASSERT_TRUE(x.click(*win, row->x, row->y));
  ASSERT_TRUE(testing::read_when_written(dir_ / "selected.txt", 60s)) << p.output();
  ASSERT_TRUE(x.click(*win, cancel->x, cancel->y));
  std::this_thread::sleep_for(1500ms);
  std::ofstream(dir_ / "cancelled.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto end = testing::read_when_written(dir_ / "end.txt", 60s);
  hub.forward_to(static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1))));
  ASSERT_TRUE(end) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_EQ(end->find("Uploading big.bin"), std::string::npos) << *end;
  EXPECT_EQ(end->find("Transfers ("), std::string::npos) << *end;
  // The cancel is said plainly, not with the mark of a change made.
  EXPECT_NE(end->find("Transfer canceled"), std::string::npos) << *end;
  EXPECT_EQ(end->find("\u2713 Transfer canceled"), std::string::npos) << *end;
  EXPECT_FALSE(fs::exists(stored / "big.bin"));
  keep_shots({"during.png"}, "transfers_card_");
}

// Entered before the fixture's servers start, so that they, the X server
// and the program share a namespace whose loopback the test may slow down.
struct PrivateNetwork {
  bool entered = zorva::test::enter_private_network();
};

class StandingStillWindow : protected PrivateNetwork, public CloudStorageWindow {};

// An upload, started with the pointer in a German window, whose hub (its
// port held to 40 Mbit/s) stands still (SIGSTOP) for 8 s mid-file: while
// its parts went slowly its row never said that it waits; within seconds
// of the stop the row and the status bar say that it waits for the hub by
// its address, and since when, in place of a rate; once the hub goes on
// the words go and the file is stored whole.
TEST_F(StandingStillWindow, AnUploadWhoseHubStandsStillSaysItWaitsForTheHub) {
  if (!entered) GTEST_SKIP() << "needs root (a network namespace)";
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string bytes = zorva::test::random_bytes(48 << 20, 64);
  zorva::test::write_file(dir_ / "local" / "big.bin", bytes);
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "big.bin").string() << "\n";
  zorva::test::SlowPort slow(hub_port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  const auto de = catalogue("de");
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path frames = dir_ / "frames.txt";
  const std::string script = "wait 60000 " + t_of(de, "cloud.empty_title") + "\nframes 3\nbuttons before.txt\nwatch " +
                             frames.string() + "\nidle 240000 seen-end\nframes 3\ntexts end.txt\nshot end.png\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "de", script), 300);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto before = testing::buttons_when_written(dir_ / "before.txt");
  const auto upload = testing::find_button(before, t_of(de, "s3.upload_file"));
  ASSERT_TRUE(upload) << p.output();
  ASSERT_TRUE(x.click(*win, upload->x, upload->y));
  const auto named = [&](const std::string& key) {
    std::string t = t_of(de, key);
    return t.replace(t.find("{name}"), 6, "big.bin");
  };
  const std::string row = "\u2B06 " + named("s3.uploading");
  ASSERT_TRUE(testing::frame_when(frames, [&](const testing::FrameLines& f) { return testing::draws_line_from(f, row); }, 60s))
      << zorva::test::read_file(frames) << p.output();
  // Longer than the wait takes to be said: parts that go slowly never say it.
  std::this_thread::sleep_for(6500ms);
  const std::string hub = "127.0.0.1:" + std::to_string(hub_port());
  // Whom it waits for (the bar and the row may cut what follows).
  std::string waits = t_of(de, "status.stalled_for");
  waits = waits.substr(0, waits.find(" \u2014 "));
  waits.replace(waits.find("{who}"), 5, hub);
  const auto row_waits = [&](const std::string& l) { return l.find(" \u00B7 " + waits) != std::string::npos; };
  const auto waiting = [&](const testing::FrameLines& f) { return std::any_of(f.begin(), f.end(), row_waits); };
  ASSERT_NO_FATAL_FAILURE(testing::stand_still(
      frames, [&](int sig) { signal_.signal(sig); }, waiting, [&](const testing::FrameLines& f) { return !waiting(f); },
      [&](const testing::FrameLines& frame) {
        // The row and the status bar.
        EXPECT_TRUE(waiting(frame)) << testing::joined_frame(frame);
        EXPECT_TRUE(testing::draws_line_from(frame, waits)) << testing::joined_frame(frame);
        testing::write_png(dir_ / "waiting.png", x.capture(*win));
      }));
  const std::string done = named("s3.uploaded");
  ASSERT_TRUE(testing::frame_when(
      frames, [&](const testing::FrameLines& f) {
        return std::any_of(f.begin(), f.end(), [&](const std::string& l) { return l.find(done) != std::string::npos; });
      }, 120s))
      << zorva::test::read_file(frames);
  std::ofstream(dir_ / "seen-end") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_TRUE(zorva::test::read_file(dir_ / "gc_store" / "users" / "u-ann" / "big.bin") == bytes);
  keep_shots({"waiting.png", "end.png"}, "standing_still_");
}

// An upload of a 48 MiB file, clicked with the pointer in an English
// window, to a hub whose port is held to 40 Mbit/s: its row counts the
// bytes its parts carry from the first second, with a rate near the link's,
// and never counts back. Once it is stored, the window is switched to
// German with the pointer: the upload's notice, rate included, is German
// on the cloud page. (Before, the row read "0 B / 50.3 MB" with no rate
// until a part of 16 MiB was whole, and the notice kept its English rate,
// "… hochgeladen · 38 Mbps".)
TEST_F(StandingStillWindow, AnUploadBehindASlowLinkMovesFromTheFirstSecondAndItsNoticeFollowsALanguageSwitch) {
  if (!entered) GTEST_SKIP() << "needs root (a network namespace)";
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::string bytes = zorva::test::random_bytes(48 << 20, 69);
  zorva::test::write_file(dir_ / "local" / "big.bin", bytes);
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "big.bin").string() << "\n";
  zorva::test::SlowPort slow(hub_port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  const auto de = catalogue("de");
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const fs::path frames = dir_ / "frames.txt";
  const std::string script = "wait 60000 This folder is empty\nframes 3\nbuttons before.txt\nwatch " + frames.string() +
                             "\nidle 240000 stored.go\npress Settings\nframes 5\nbuttons b0.txt\nidle 90000 go0\nframes 2\n"
                             "buttons b1.txt\nidle 90000 go1\nwait 30000 Speicher\npress zorvaCloud\nframes 5\n"
                             "texts de.txt\nshot de.png\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script), 300);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto upload = testing::find_button(testing::buttons_when_written(dir_ / "before.txt"), "\u2B06 Upload file\u2026");
  ASSERT_TRUE(upload) << p.output();
  ASSERT_TRUE(x.click(*win, upload->x, upload->y));
  const auto row = testing::frame_when(
      frames, [](const testing::FrameLines& f) { return testing::draws_line_from(f, "\u2B06 Uploading big.bin"); }, 60s);
  ASSERT_TRUE(row) << zorva::test::read_file(frames) << p.output();
  const auto samples = testing::sample_frames(frames, 6s);
  ASSERT_GT(samples.size(), 10u);
  // The row's line: "<done> / 50.3 MB · <rate> · <seconds>".
  const auto mbps = [](const testing::FrameLines& f) -> std::optional<double> {
    for (const auto& l : f) {
      const auto at = l.find(" / 50.3 MB \u00B7 ");
      if (at == std::string::npos) continue;
      const std::string rest = l.substr(at + std::string(" / 50.3 MB \u00B7 ").size());
      const auto unit = rest.find(" Mbps");
      if (unit == std::string::npos) return std::nullopt;
      return std::stod(rest.substr(0, unit));
    }
    return std::nullopt;
  };
  double last = 0;
  std::optional<std::chrono::milliseconds> first_bytes, first_rate;
  for (const auto& s : samples) {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(s.at - row->second);
    const auto done = testing::bytes_before(s.lines, "50.3 MB");
    if (!done) continue;
    EXPECT_GE(*done, last) << "the row counted back at " << since.count() << " ms:\n" << testing::joined_frame(s.lines);
    last = std::max(last, *done);
    if (*done > 0 && !first_bytes) first_bytes = since;
    if (const auto r = mbps(s.lines)) {
      if (!first_rate) first_rate = since;
      EXPECT_GE(*r, 20) << since.count() << " ms:\n" << testing::joined_frame(s.lines);
      EXPECT_LE(*r, 48) << since.count() << " ms:\n" << testing::joined_frame(s.lines);
    }
  }
  ASSERT_TRUE(first_bytes) << zorva::test::read_file(frames);
  EXPECT_LE(*first_bytes, 2000ms) << "the first bytes showed " << first_bytes->count() << " ms after the row";
  ASSERT_TRUE(first_rate) << testing::joined_frame(samples.back().lines);
  EXPECT_LE(*first_rate, 4000ms) << "the first rate showed " << first_rate->count() << " ms after the row";
  EXPECT_GE(last, 15e6) << testing::joined_frame(samples.back().lines);
  // Stored: the notice with its rate, in English.
  const std::string done = "Uploaded big.bin \u00B7 ";
  const auto saying = [&](const testing::FrameLines& f) {
    return std::any_of(f.begin(), f.end(), [&](const std::string& l) { return l.find(done) != std::string::npos; });
  };
  const auto notice = testing::frame_when(frames, saying, 120s);
  ASSERT_TRUE(notice) << p.output();
  std::string said;
  for (const auto& l : notice->first)
    if (l.find(done) != std::string::npos) said = l.substr(l.find(done));
  ASSERT_TRUE(said.ends_with(" Mbps")) << said;
  const std::string rate = said.substr(done.size(), said.size() - done.size() - 5);
  // German, with the pointer.
  std::ofstream(dir_ / "stored.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto combo = testing::find_button(testing::buttons_when_written(dir_ / "b0.txt"), "language");
  ASSERT_TRUE(combo) << p.output();
  ASSERT_TRUE(x.click(*win, combo->x, combo->y));
  std::this_thread::sleep_for(800ms);
  std::ofstream(dir_ / "go0") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto german = testing::find_button(testing::buttons_when_written(dir_ / "b1.txt"), "Deutsch");
  ASSERT_TRUE(german) << zorva::test::read_file(dir_ / "b1.txt");
  ASSERT_TRUE(x.click(*win, german->x, german->y));
  std::this_thread::sleep_for(800ms);
  std::ofstream(dir_ / "go1") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  const std::string shown = zorva::test::read_file(dir_ / "de.txt");
  std::string uploaded = t_of(de, "s3.uploaded");
  uploaded.replace(uploaded.find("{name}"), 6, "big.bin");
  EXPECT_NE(shown.find(uploaded + " \u00B7 " + rate + " Mbit/s\n"), std::string::npos)
      << "the notice was \"" << said << "\"; in German:\n" << shown;
  EXPECT_EQ(shown.find("Mbps"), std::string::npos) << shown;
  EXPECT_TRUE(zorva::test::read_file(dir_ / "gc_store" / "users" / "u-ann" / "big.bin") == bytes);
  keep_shots({"de.png"}, "notice_language_");
}

// An upload resumed after the window was killed mid-file while its link to
// the hub was cut (the hub never heard the old connections end, so it still
// holds their parts, 409, for its body time-out): once the parts it may
// send went, the row and the status bar say, in German, that it waits for
// the hub to release the parts of the earlier attempt, and since when; the
// user's Cancel ends it.
TEST_F(StandingStillWindow, AResumedUploadWhosePartsTheHubStillHoldsSaysSo) {
  if (!entered) GTEST_SKIP() << "needs root (a network namespace)";
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  if (!zorva::test::have_program("nft")) GTEST_SKIP() << "nft not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  zorva::test::write_file(dir_ / "local" / "big.bin", zorva::test::random_bytes(48 << 20, 66));
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "big.bin").string() << "\n";
  zorva::test::SlowPort slow(hub_port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  const auto de = catalogue("de");
  const auto named = [&](const std::string& key) {
    std::string t = t_of(de, key);
    return t.replace(t.find("{name}"), 6, "big.bin");
  };
  const std::string row = "\u2B06 " + named("s3.uploading");
  const std::string port = std::to_string(hub_port());
  struct Rules {
    ~Rules() { (void)zorva::test::run_command("nft delete table inet zstall 2>/dev/null"); }
  } rules;
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  // A run that uploads the picked file, clicked with the pointer; its frames
  // go to `frames`.
  const auto upload = [&](const fs::path& frames, const std::string& rest) {
    fs::remove(dir_ / "before.txt");
    const std::string script = "wait 60000 " + t_of(de, "cloud.empty_title") + "\nframes 3\nbuttons before.txt\nwatch " +
                               frames.string() + "\n" + rest;
    auto p = testing::start_gui_on(x, run_options("cloud", "de", script), 300);
    const auto win = x.find_window("zorva");
    EXPECT_TRUE(win) << p.output();
    const auto button = testing::find_button(testing::buttons_when_written(dir_ / "before.txt"), t_of(de, "s3.upload_file"));
    EXPECT_TRUE(button) << p.output();
    if (win && button) EXPECT_TRUE(x.click(*win, button->x, button->y));
    return std::make_pair(std::move(p), win);
  };
  {
    auto [first, win] = upload(dir_ / "frames1.txt", "idle 240000 never\n");
    // A part has gone whole: the next ones are on their way.
    const auto part_done = [](const testing::FrameLines& f) {
      return std::any_of(f.begin(), f.end(), [](const std::string& l) {
        return l.find(" / 50,3 MB \u00B7 ") != std::string::npos && l.rfind("0 B /", 0) != 0;
      });
    };
    ASSERT_TRUE(testing::frame_when(dir_ / "frames1.txt", part_done, 90s)) << first.output();
    // The link to the hub cut, then the window gone: the hub hears neither
    // the end of its connections then nor, once the link is back, a close
    // of theirs sent again (a connection of the hub's own goes on as ever).
    const auto cut = zorva::test::run_command(
        "nft 'add table inet zstall; add chain inet zstall out { type filter hook output priority 0; }; "
        "add rule inet zstall out tcp dport " + port + " drop; add rule inet zstall out tcp sport " + port + " drop' 2>&1");
    ASSERT_EQ(cut.status, 0) << cut.out;
    ::kill(-first.pid(), SIGKILL);
    first.wait(30s);
    std::this_thread::sleep_for(1s);
    const auto back = zorva::test::run_command(
        "nft 'flush chain inet zstall out; add rule inet zstall out tcp dport " + port +
        " tcp flags & (fin | rst) != 0 drop' 2>&1");
    ASSERT_EQ(back.status, 0) << back.out;
  }
  const fs::path frames = dir_ / "frames2.txt";
  auto [p, win] = upload(frames, "idle 240000 held.go\nframes 3\nbuttons during.txt\nidle 240000 cancelled.go\nframes 3\n"
                                 "texts end.txt\nclose\n");
  ASSERT_TRUE(win);
  const std::string hub = "127.0.0.1:" + std::to_string(hub_port());
  // Whom it waits for, and why (the bar and the row may cut what follows).
  std::string held = t_of(de, "status.stalled_parts_held");
  held = held.substr(0, held.find(" \u2014 "));
  held.replace(held.find("{who}"), 5, hub);
  const auto row_holds = [&](const testing::FrameLines& f) {
    return std::any_of(f.begin(), f.end(), [&](const std::string& l) { return l.find(" \u00B7 " + held) != std::string::npos; });
  };
  // The row and the status bar say it in one frame (the wait may end soon
  // after on a busy machine: the frame is the one that showed it).
  const auto both_hold = [&](const testing::FrameLines& f) { return row_holds(f) && testing::draws_line_from(f, held); };
  const auto said = testing::frame_when(frames, both_hold, 90s);
  ASSERT_TRUE(said) << zorva::test::read_file(frames) << p.output();
  testing::write_png(dir_ / "held.png", x.capture(*win));
  // The row's Cancel, with the pointer.
  std::ofstream(dir_ / "held.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto cancel = testing::find_button(testing::buttons_when_written(dir_ / "during.txt"), t_of(de, "common.cancel"));
  ASSERT_TRUE(cancel) << p.output();
  ASSERT_TRUE(x.click(*win, cancel->x, cancel->y));
  std::this_thread::sleep_for(1500ms);
  std::ofstream(dir_ / "cancelled.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto end = testing::read_when_written(dir_ / "end.txt", 60s);
  ASSERT_TRUE(end) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_EQ(end->find(row), std::string::npos) << *end;
  keep_shots({"held.png"}, "parts_held_");
}

// A cloud download of a 48 MiB file, clicked with the pointer from a hub
// whose port is held to 40 Mbit/s, and cancelled with the row's Cancel
// while its bytes come: the download's own temporary file goes, and every
// file of the user's beside it stays as it was, those whose names look like
// a download's partial (".big.bin.zorva-1.partial.partial" included) too;
// no big.bin is left. On an ext4 folder and on a FUSE (bindfs) one.
TEST_F(StandingStillWindow, ACancelledDownloadRemovesOnlyItsOwnTemporaryFile) {
  if (!entered) GTEST_SKIP() << "needs root (a network namespace)";
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path stored = dir_ / "gc_store" / "users" / "u-ann";
  fs::create_directories(stored);
  zorva::test::write_file(stored / "big.bin", zorva::test::random_bytes(48 << 20, 67));
  zorva::test::SlowPort slow(hub_port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  const std::map<std::string, std::string> users = {
      {".big.bin.zorva-1.partial.partial", "one"}, {".big.bin.zorva-2.partial.partial", "two"},
      {".big.bin.zorva-1.partial", "three"},        {"big.bin.partial", "four"},
      {"big.bin.partial-mine", "five"},             {"big.bin.zorva", "six"},
  };
  zorva::test::FuseFolder fuse;
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string download = ui::display_text("\u2B07 Download");
  for (const bool on_fuse : {false, true}) {
    SCOPED_TRACE(on_fuse ? "bindfs" : "ext4");
    if (on_fuse && !fuse.ready()) {
      std::cerr << "no FUSE run: " << fuse.why_not() << "\n";
      continue;
    }
    const std::string run = on_fuse ? "fuse-" : "ext4-";
    // The settings' download folder; on the FUSE run a link to the mounted
    // folder (links in the chosen folder's own path are followed).
    const fs::path downloads = dir_ / "downloads";
    fuse.place_folder(downloads, on_fuse);
    for (const auto& [name, bytes] : users) zorva::test::write_file(downloads / name, bytes);
    const fs::path frames = dir_ / (run + "frames.txt");
    const std::string script = "wait 60000 50.3 MB\nwatch " + frames.string() + "\nframes 3\nbuttons " + run +
                               "rows.txt\nidle 120000 " + run + "rows.go\nframes 3\nbuttons " + run + "menu.txt\nidle 120000 " +
                               run + "menu.go\nidle 120000 " + run + "moving.go\nframes 3\nbuttons " + run +
                               "during.txt\nidle 120000 " + run + "cancelled.go\nframes 3\ntexts " + run + "end.txt\nclose\n";
    auto p = testing::start_gui_on(x, run_options("cloud", "en", script), 300);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    const auto click = [&](const std::string& listed, const std::string& text, const std::string& go) {
      const auto b = testing::find_button(testing::buttons_when_written(dir_ / (run + listed)), text);
      ASSERT_TRUE(b) << text << "\n" << zorva::test::read_file(dir_ / (run + listed)) << p.output();
      ASSERT_TRUE(x.click(*win, b->x, b->y));
      std::this_thread::sleep_for(800ms);
      std::ofstream(dir_ / (run + go)) << "go";
      ASSERT_TRUE(x.wake(*win));
    };
    ASSERT_NO_FATAL_FAILURE(click("rows.txt", "\u2022\u2022\u2022", "rows.go"));
    ASSERT_NO_FATAL_FAILURE(click("menu.txt", download, "menu.go"));
    // Bytes have come: the download's own file stands beside the user's.
    const auto moving = testing::frame_when(
        frames,
        [](const testing::FrameLines& f) {
          const auto done = testing::bytes_before(f, "50.3 MB");
          return done && *done > 4e6;
        },
        60s);
    ASSERT_TRUE(moving) << zorva::test::read_file(frames) << p.output();
    std::set<std::string> theirs;
    for (const auto& e : fs::directory_iterator(downloads))
      if (!users.count(e.path().filename().string())) theirs.insert(e.path().filename().string());
    EXPECT_EQ(theirs.size(), 1u) << "the download's own file, beside the user's";
    // The row's Cancel, where the card is drawn once bytes move. The button
    // follows the end of its row's line, whose figures change as bytes
    // come: the hub stands still for the click (its line then holds), and
    // a click that lands as the button moves is made again.
    struct GoesOn {
      std::function<void()> on;
      ~GoesOn() { on(); }
    } goes_on{[&] { signal_.signal(SIGCONT); }};
    signal_.signal(SIGSTOP);
    std::this_thread::sleep_for(300ms);
    std::ofstream(dir_ / (run + "moving.go")) << "go";
    ASSERT_TRUE(x.wake(*win));
    const auto cancel = testing::find_button(testing::buttons_when_written(dir_ / (run + "during.txt")), "Cancel");
    ASSERT_TRUE(cancel) << zorva::test::read_file(dir_ / (run + "during.txt")) << p.output();
    const auto ended = [](const testing::FrameLines& f) {
      return std::none_of(f.begin(), f.end(),
                          [](const std::string& l) { return l.find("Downloading big.bin") != std::string::npos; });
    };
    bool gone = false;
    for (int i = 0; i < 3 && !gone; ++i) {
      ASSERT_TRUE(x.click(*win, cancel->x, cancel->y));
      gone = testing::frame_when(frames, ended, 1500ms).has_value();
    }
    signal_.signal(SIGCONT);
    EXPECT_TRUE(gone) << zorva::test::read_file(dir_ / (run + "during.txt"));
    std::ofstream(dir_ / (run + "cancelled.go")) << "go";
    ASSERT_TRUE(x.wake(*win));
    const auto end = testing::read_when_written(dir_ / (run + "end.txt"), 60s);
    ASSERT_TRUE(end) << p.output();
    ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
    EXPECT_NE(end->find("Transfer canceled"), std::string::npos) << *end;
    // What the download made goes with it (a moment after the window's
    // last frame at most); nothing else does.
    std::map<std::string, std::string> left;
    for (int i = 0; i < 50; ++i) {
      left.clear();
      for (const auto& e : fs::directory_iterator(downloads))
        left[e.path().filename().string()] = zorva::test::read_file(e.path());
      if (left.size() == users.size()) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(left, users);
    if (on_fuse) {
      fs::remove_all(fuse.path() / "saved");
      fs::remove(downloads);
    }
  }
}

// The line above the cloud toolbar keeps its height with a message in it,
// so that nothing under the pointer moves: a rename refused in its row puts
// its error there beside "dismiss" alone (a Retry would only reload, and the
// row is where the name is typed again); a reload that the hub keeps
// waiting says whom it waits for on the line of "listing…" above the rows
// that stay, and its failure offers the Retry that loads again, which
// brings the folder back once the hub answers. Every click is the real
// pointer's.
TEST_F(CloudStorageWindow, TheMessageLineMovesNothingAndOffersRetryOnlyForALoad) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path stored = dir_ / "gc_store" / "users" / "u-ann";
  fs::create_directories(stored);
  std::ofstream(stored / "a.txt") << "hello cloud";
  std::ofstream(stored / "b.txt") << "second";
  zorva::test::SilentFront hub;
  hub.forward_to(hub_port());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 11 B\nwait 30000 6 B\nframes 3\nbuttons before.txt\n"
      "wait 60000 Use a single name without\nframes 3\nbuttons refused.txt\ntexts refused-texts.txt\n"
      "idle 120000 dismissed.go\nframes 3\nbuttons dismissed.txt\ntexts dismissed-texts.txt\n"
      "idle 120000 refresh.go\nwait 30000 listing\u2026\nframes 3\ntexts listing.txt\nbuttons listing-buttons.txt\n"
      "wait 60000 did not answer in time\nframes 3\nbuttons failed.txt\ntexts failed-texts.txt\nidle 120000 retry.go\n"
      "wait 60000 11 B\nframes 3\ntexts back.txt\nclose\n";
  auto p = testing::start_gui_on(x, through_front(hub, script, "5"));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  auto hold = [&](const std::string& key) {
    return x.xdotool("windowfocus --sync " + std::to_string(*win) + " keydown " + key + " sleep 0.1 keyup " + key);
  };
  const std::string upload = "\u2B06 Upload file\u2026";
  const auto before_dump = testing::read_when_written(dir_ / "before.txt", 150s);
  if (!before_dump) p.wait(5s);
  ASSERT_TRUE(before_dump) << p.output();
  const auto before = testing::read_buttons_text(*before_dump);
  const auto row_a = row_named(before, "a.txt"), row_b = row_named(before, "b.txt");
  const auto toolbar = testing::find_button(before, upload);
  ASSERT_TRUE(row_a && row_b && toolbar) << *before_dump;
  // b.txt's rename row, a name with a "/" in it.
  ASSERT_TRUE(x.click(*win, row_b->x, row_b->y));
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(hold("F2"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.xdotool("keydown ctrl keydown a sleep 0.1 keyup a keyup ctrl"));
  ASSERT_TRUE(testing::type_into(x, *win, "x/y"));
  ASSERT_TRUE(hold("Return"));
  const auto refused_dump = testing::read_when_written(dir_ / "refused.txt");
  if (!refused_dump) p.wait(5s);
  ASSERT_TRUE(refused_dump) << p.output();
  const auto refused = testing::read_buttons_text(*refused_dump);
  EXPECT_NE(zorva::test::read_file(dir_ / "refused-texts.txt").find("\u2715 Use a single name without"),
            std::string::npos);
  EXPECT_FALSE(testing::find_button(refused, "Retry")) << *refused_dump;
  const auto dismiss = testing::find_button(refused, "dismiss");
  ASSERT_TRUE(dismiss) << *refused_dump;
  ASSERT_TRUE(testing::find_button(refused, upload));
  EXPECT_EQ(testing::find_button(refused, upload)->y, toolbar->y) << *refused_dump;
  ASSERT_TRUE(row_named(refused, "a.txt"));
  EXPECT_EQ(row_named(refused, "a.txt")->y, row_a->y) << *refused_dump;
  ASSERT_TRUE(hold("Escape"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.click(*win, dismiss->x, dismiss->y));
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir_ / "dismissed.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto dismissed_dump = testing::read_when_written(dir_ / "dismissed.txt");
  ASSERT_TRUE(dismissed_dump) << p.output();
  EXPECT_EQ(zorva::test::read_file(dir_ / "dismissed-texts.txt").find("Use a single name"), std::string::npos);
  const auto dismissed = testing::read_buttons_text(*dismissed_dump);
  const auto refresh = testing::find_button(dismissed, "\u27F3");
  ASSERT_TRUE(refresh && row_named(dismissed, "a.txt")) << *dismissed_dump;
  EXPECT_EQ(row_named(dismissed, "a.txt")->y, row_a->y) << *dismissed_dump;
  EXPECT_FALSE(fs::exists(stored / "x"));

  // The hub keeps the reload waiting.
  hub.hold();
  ASSERT_TRUE(x.click(*win, refresh->x, refresh->y));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "refresh.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto listing = testing::read_when_written(dir_ / "listing.txt");
  ASSERT_TRUE(listing) << p.output();
  EXPECT_NE(listing->find("listing\u2026  waiting for " + hub.address() + "\u2026"), std::string::npos) << *listing;
  const auto during = testing::read_buttons(dir_ / "listing-buttons.txt");
  ASSERT_TRUE(row_named(during, "a.txt")) << zorva::test::read_file(dir_ / "listing-buttons.txt");
  EXPECT_EQ(row_named(during, "a.txt")->y, row_a->y);
  // The reload failed: its Retry loads again.
  const auto failed_dump = testing::read_when_written(dir_ / "failed.txt", 90s);
  ASSERT_TRUE(failed_dump) << p.output();
  const auto retry = testing::find_button(testing::read_buttons_text(*failed_dump), "Retry");
  ASSERT_TRUE(retry) << *failed_dump;
  // Said in the window's words alone, not the network library's.
  const std::string failed_texts = zorva::test::read_file(dir_ / "failed-texts.txt");
  EXPECT_NE(failed_texts.find(hub.address() + " did not answer in time"), std::string::npos) << failed_texts;
  EXPECT_EQ(failed_texts.find("Operation too slow"), std::string::npos) << failed_texts;
  hub.forward_to(hub_port());
  ASSERT_TRUE(x.click(*win, retry->x, retry->y));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "retry.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(90s).value_or(-1), 0) << p.output();
  const std::string back = zorva::test::read_file(dir_ / "back.txt");
  EXPECT_EQ(back.find("\u2715"), std::string::npos) << back;
  EXPECT_EQ(zorva::test::read_file(stored / "b.txt"), "second");
}

// In the least window, an upload that the hub keeps waiting fails: the
// message's line keeps its height (a text longer than the line ends in "…"
// before dismiss, and shows whole under the pointer), so
// the toolbar and the rows stay where they were drawn and nothing passes the
// card's edge; dismiss, clicked with the real pointer where it is drawn,
// leaves them there too. A connect that fails the same way keeps its Retry
// inside the window.
TEST_F(CloudStorageWindow, ALongErrorKeepsItsOneLineInTheLeastWindow) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path stored = dir_ / "gc_store" / "users" / "u-ann";
  fs::create_directories(stored);
  std::ofstream(stored / "a.txt") << "hello cloud";
  std::ofstream(dir_ / "local" / "b.txt") << "for a silent hub";
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "b.txt").string() << "\n";
  zorva::test::SilentFront hub;
  hub.forward_to(hub_port());
  testing::place_window(dir_.path(), 900, 600);
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 11 B\nframes 3\nbuttons before.txt\nidle 120000 upload.go\n"
      "wait 90000 did not answer in time\nframes 3\nbuttons failed.txt\ntexts failed-texts.txt\ncuts cuts.txt\n"
      "shot failed.png\nidle 120000 dismissed.go\nframes 3\nbuttons dismissed.txt\nidle 120000 refresh.go\n"
      "wait 90000 Retry\nframes 3\nbuttons connect.txt\ncuts connect-cuts.txt\nshot connect.png\nclose\n";
  auto p = testing::start_gui_on(x, through_front(hub, script, "5"));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const std::string upload = "\u2B06 Upload file\u2026";
  const auto before_dump = testing::read_when_written(dir_ / "before.txt", 150s);
  if (!before_dump) p.wait(5s);
  ASSERT_TRUE(before_dump) << p.output();
  const auto before = testing::read_buttons_text(*before_dump);
  const auto row = row_named(before, "a.txt");
  const auto toolbar = testing::find_button(before, upload);
  const auto refresh = testing::find_button(before, "\u27F3");
  ASSERT_TRUE(row && toolbar && refresh) << *before_dump;
  hub.hold();
  ASSERT_TRUE(x.click(*win, toolbar->x, toolbar->y));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "upload.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto failed_dump = testing::read_when_written(dir_ / "failed.txt", 120s);
  ASSERT_TRUE(failed_dump) << p.output();
  const auto failed = testing::read_buttons_text(*failed_dump);
  const auto dismiss = testing::find_button(failed, "dismiss");
  ASSERT_TRUE(dismiss && testing::find_button(failed, upload) && row_named(failed, "a.txt"))
      << *failed_dump << zorva::test::read_file(dir_ / "failed-texts.txt");
  EXPECT_EQ(testing::find_button(failed, upload)->y, toolbar->y) << *failed_dump;
  EXPECT_EQ(row_named(failed, "a.txt")->y, row->y) << *failed_dump;
  EXPECT_LT(dismiss->y, toolbar->y) << "dismiss is on the message's line";
  EXPECT_LT(dismiss->x, 900) << *failed_dump;
  const std::string texts = zorva::test::read_file(dir_ / "failed-texts.txt");
  const std::string said = "\u2715 " + hub.address() + " did not answer in time";
  const auto line = texts.find(said);
  ASSERT_NE(line, std::string::npos) << texts;
  // The hub's failure is said in the window's own words, which fit this
  // line; a longer one would end in "…" on it.
  const std::string shown = texts.substr(line, texts.find('\n', line) - line);
  EXPECT_TRUE(shown == said || shown.ends_with("\u2026")) << "the message is whole or cut to its line\n" << texts;
  EXPECT_EQ(testing::joined_lines(testing::cut_lines(dir_ / "cuts.txt")), "");
  ASSERT_TRUE(x.click(*win, dismiss->x, dismiss->y));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "dismissed.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto dismissed_dump = testing::read_when_written(dir_ / "dismissed.txt", 60s);
  ASSERT_TRUE(dismissed_dump) << p.output();
  const auto dismissed = testing::read_buttons_text(*dismissed_dump);
  EXPECT_FALSE(testing::find_button(dismissed, "dismiss")) << *dismissed_dump;
  ASSERT_TRUE(row_named(dismissed, "a.txt")) << *dismissed_dump;
  EXPECT_EQ(row_named(dismissed, "a.txt")->y, row->y) << *dismissed_dump;
  // The refresh asks for the status too, which the silent hub fails: the
  // connect's card keeps its Retry in the window.
  ASSERT_TRUE(x.click(*win, refresh->x, refresh->y));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "refresh.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  const auto retry = testing::find_button(testing::read_buttons(dir_ / "connect.txt"), "Retry");
  ASSERT_TRUE(retry) << zorva::test::read_file(dir_ / "connect.txt");
  EXPECT_LT(retry->x, 900) << zorva::test::read_file(dir_ / "connect.txt");
  EXPECT_EQ(testing::joined_lines(testing::cut_lines(dir_ / "connect-cuts.txt")), "");
  keep_shots({"failed.png", "connect.png"}, "long_error_");
}

// A cloud transfer's row says what it does in the window's language: it is
// put into words as it is drawn, so a switch to Russian in Settings (the
// language list opened and chosen with the pointer) reaches an upload that
// started in English. The hub holds the upload's requests, so that it stays
// on its row until it is cancelled.
TEST_F(CloudStorageWindow, ATransfersRowFollowsALanguageSwitch) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  {
    std::ofstream big(dir_ / "local" / "big.bin", std::ios::binary);
    big.seekp((64 << 20) - 1);
    big.put('\0');
  }
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "local" / "big.bin").string() << "\n";
  zorva::test::SilentFront hub;
  hub.forward_to(hub_port());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 This folder is empty\nframes 2\ntexts listed.txt\nidle 120000 upload.go\n"
      "press \u2B06 Upload file\u2026\nwait 30000 Uploading big.bin\nframes 2\ntexts en.txt\npress Settings\nframes 5\nbuttons b0.txt\n"
      "idle 90000 go0\nframes 2\nbuttons b1.txt\nidle 90000 go1\nwait 30000 \u0425\u0440\u0430\u043D\u0438\u043B\u0438\u0449\u0430\n"
      "press zorvaCloud\nwait 30000 \u0417\u0430\u0433\u0440\u0443\u0437\u043A\u0430 big.bin\nframes 3\n"
      "texts ru.txt\nshot ru.png\npress \u041E\u0442\u043C\u0435\u043D\u0430\nframes 5\nidle 500\nclose\n";
  auto p = testing::start_gui_on(x, through_front(hub, script, "150"));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  // Listed: the hub holds what comes next.
  ASSERT_TRUE(testing::read_when_written(dir_ / "listed.txt", 150s)) << p.output();
  hub.hold();
  std::ofstream(dir_ / "upload.go") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto combo = testing::find_button(testing::buttons_when_written(dir_ / "b0.txt"), "language");
  ASSERT_TRUE(combo) << p.output();
  ASSERT_TRUE(x.click(*win, combo->x, combo->y));
  std::this_thread::sleep_for(800ms);
  // The last entries of the list are reached with the wheel.
  ASSERT_TRUE(x.xdotool("mousemove --window " + std::to_string(*win) + " " + std::to_string(combo->x) + " " +
                        std::to_string(combo->y + 100) + " click --repeat 4 --delay 100 5"));
  std::this_thread::sleep_for(800ms);
  std::ofstream(dir_ / "go0") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto russian = testing::find_button(testing::buttons_when_written(dir_ / "b1.txt"), "\u0420\u0443\u0441\u0441\u043A\u0438\u0439");
  ASSERT_TRUE(russian) << zorva::test::read_file(dir_ / "b1.txt");
  ASSERT_TRUE(x.click(*win, russian->x, russian->y));
  std::this_thread::sleep_for(800ms);
  std::ofstream(dir_ / "go1") << "go";
  ASSERT_TRUE(x.wake(*win));
  const auto ended = p.wait(150s);
  hub.forward_to(hub_port());

  ASSERT_EQ(ended, std::optional<int>(0)) << p.output();
  const auto has = [&](const std::string& name, const std::string& line) {
    return ("\n" + zorva::test::read_file(dir_ / name)).find("\n" + line + "\n") != std::string::npos;
  };
  EXPECT_TRUE(has("en.txt", "\u2B06 Uploading big.bin")) << zorva::test::read_file(dir_ / "en.txt");
  EXPECT_TRUE(has("ru.txt", "\u2B06 \u0417\u0430\u0433\u0440\u0443\u0437\u043A\u0430 big.bin"))
      << zorva::test::read_file(dir_ / "ru.txt");
  EXPECT_EQ(zorva::test::read_file(dir_ / "ru.txt").find("Uploading"), std::string::npos)
      << zorva::test::read_file(dir_ / "ru.txt");
  keep_shots({"ru.png"}, "cloud_row_language_");
}

// A download onto a name the download folder holds: the dialog names the
// cloud item and shows the local path that is taken; for a folder fetched
// as a ZIP the name is the folder's and the path the archive's. Keep both
// has the focus: Enter saves beside the old file, which stays as it was;
// Escape cancels.
TEST_F(CloudStorageWindow, TheDownloadConflictShowsThePathAndEnterKeepsBoth) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const fs::path downloads = dir_ / "downloads";
  std::ofstream(downloads / "a.txt") << "old";
  std::ofstream(downloads / "docs.zip") << "old zip";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 This folder is empty\npress " + ui::display_text("\U0001F4C1 New folder") +
      "\nframes 2\ntype docs\npress Create\nwait 30000 Created folder docs\nframes 2\n"
      "press \u2022\u2022\u2022\nframes 3\npress " + ui::display_text("\u2B07 Download (ZIP)") + "\n"
      "wait 30000 An item already exists\nframes 3\ntexts zip.txt\n"
      "idle 120000 zip.flag\nframes 3\ntexts zip-closed.txt\n"
      "press \u2B06 Upload file\u2026\nwait 60000 Uploaded a.txt\nwait 30000 11 B\nframes 2\n"
      "press \u2022\u2022\u2022\nframes 3\npress " + ui::display_text("\u2B07 Download") + "\n"
      "wait 30000 An item already exists\nframes 3\ntexts file.txt\nshot file.png\n"
      "wait 60000 Saved a.txt\nframes 3\ntexts saved.txt\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  auto hold = [&](const std::string& key) {
    return x.xdotool("windowfocus --sync " + std::to_string(*win) + " keydown " + key + " sleep 0.1 keyup " + key);
  };
  const auto zip = testing::read_when_written(dir_ / "zip.txt", 120s);
  if (!zip) p.wait(5s);
  ASSERT_TRUE(zip) << p.output();
  EXPECT_NE(zip->find("\u201Cdocs\u201D already exists in the download folder."), std::string::npos) << *zip;
  EXPECT_NE(zip->find("\n" + (downloads / "docs.zip").string() + "\n"), std::string::npos) << *zip;
  ASSERT_TRUE(hold("Escape"));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "zip.flag") << "";
  ASSERT_TRUE(x.wake(*win));
  const auto file = testing::read_when_written(dir_ / "file.txt", 120s);
  if (!file) p.wait(5s);
  ASSERT_TRUE(file) << p.output();
  for (const std::string& want : std::vector<std::string>{"\u201Ca.txt\u201D already exists in the download folder.",
                                                          (downloads / "a.txt").string(),
                                                          "Choose how Zorva should save this download:"})
    EXPECT_NE(file->find("\n" + want + "\n"), std::string::npos) << want << "\n" << *file;
  ASSERT_TRUE(hold("Return"));
  const auto saved = testing::read_when_written(dir_ / "saved.txt");
  if (!saved) p.wait(5s);
  ASSERT_TRUE(saved) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();

  EXPECT_EQ(zorva::test::read_file(dir_ / "zip-closed.txt").find("An item already exists"), std::string::npos)
      << "Escape closes the dialog";
  EXPECT_EQ(zorva::test::read_file(downloads / "docs.zip"), "old zip");
  EXPECT_NE(saved->find("Saved a.txt \u2192 " + (downloads / "a (1).txt").string()), std::string::npos) << *saved;
  EXPECT_EQ(zorva::test::read_file(downloads / "a (1).txt"), "hello cloud");
  EXPECT_EQ(zorva::test::read_file(downloads / "a.txt"), "old");
  keep_shots({"file.png"}, "conflict_");
}

// The new-folder row opened with a click on an idle window: the name typed
// afterwards reaches its field whole, the first key included.
TEST_F(CloudStorageWindow, ANewFolderNameTypedAfterTheClickKeepsItsFirstKey) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  // The window sleeps between the steps, as without the script.
  const std::string script =
      "wait 60000 This folder is empty\nframes 3\nbuttons ready.txt\nidle 120000 typed.flag\n"
      "wait 30000 Created folder\nframes 3\ntexts created.txt\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("cloud", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto ready = testing::read_when_written(dir_ / "ready.txt", 120s);
  if (!ready) p.wait(5s);
  ASSERT_TRUE(ready) << p.output();
  const auto button = testing::find_button(testing::read_buttons_text(*ready), ui::display_text("\U0001F4C1 New folder"));
  ASSERT_TRUE(button) << *ready;
  ASSERT_TRUE(x.click(*win, button->x, button->y));
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(testing::type_into(x, *win, "inbox"));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(x.xdotool("keydown Return sleep 0.1 keyup Return"));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "typed.flag") << "";
  ASSERT_TRUE(x.wake(*win));
  const auto created = testing::read_when_written(dir_ / "created.txt");
  if (!created) p.wait(5s);
  ASSERT_TRUE(created) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_NE(created->find("Created folder inbox\n"), std::string::npos) << *created;
  EXPECT_TRUE(fs::exists(dir_ / "gc_store" / "users" / "u-ann" / "inbox"));
}

// The editor's fields of a local-folder integration and its connection, by
// the window's own texts in `lang`.
std::string local_integration(const std::map<std::string, std::string>& t, const std::string& folder) {
  return "frames 3\npress " + t_of(t, "s3.new_integration_button") + "\nframes 2\ntype Local\n"
         "press field:" + t_of(t, "s3.provider") + " *\nframes 2\npress " + t_of(t, "s3.provider_local") + "\nframes 2\n"
         "press field:" + t_of(t, "s3.folder_path") + " *\ntype " + folder + "\n"
         "frames 2\ntexts editor.txt\n"
         "press " + t_of(t, "common.save") + "\nwait 30000 " + t_of(t, "s3.integration_saved") + "\n"
         "press " + t_of(t, "common.connect") + "\nwait 30000 " + t_of(t, "s3.empty") + "\n";
}

// A folder name with a slash is refused: the error shows under the page,
// in the window, without scrolling, and the row keeps the typed name.
TEST_F(CloudStorageWindow, ARefusedFolderNameShowsItsErrorInView) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const auto en = catalogue("en");
  const std::string script = local_integration(en, (dir_ / "store").string()) +
                             "press " + ui::display_text("\U0001F4C1 New folder") + "\nframes 3\nbuttons ready.txt\n"
                             "wait 30000 Use a single name without\nframes 3\n"
                             "texts refused.txt\nbuttons refused-buttons.txt\nshot refused.png\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("storages", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto ready = testing::read_when_written(dir_ / "ready.txt", 120s);
  if (!ready) p.wait(5s);
  ASSERT_TRUE(ready) << p.output();
  const auto buttons = testing::read_buttons_text(*ready);
  const auto field = testing::find_button(buttons, "field:New folder");
  const auto create = testing::find_button(buttons, "Create");
  ASSERT_TRUE(field && create) << *ready;
  ASSERT_TRUE(x.click(*win, field->x, field->y));
  ASSERT_TRUE(testing::type_into(x, *win, "a/b"));
  ASSERT_TRUE(x.click(*win, create->x, create->y));
  const auto refused = testing::read_when_written(dir_ / "refused.txt");
  ASSERT_TRUE(refused) << p.output();
  EXPECT_NE(refused->find("\u2715 Use a single name without \u201C/\u201D or \u201C\\\u201D."), std::string::npos) << *refused;
  EXPECT_NE(refused->find("a/b"), std::string::npos) << "the row keeps the typed name\n" << *refused;
  // The notice from before ("Connected.") gave way to the error.
  EXPECT_EQ(refused->find("Connected."), std::string::npos) << *refused;
  const auto dismiss = testing::find_button(testing::read_buttons(dir_ / "refused-buttons.txt"),
                                            "dismiss");
  ASSERT_TRUE(dismiss);
  // In the window (1280 x 940, the status bar at its foot), not below it.
  EXPECT_GT(dismiss->y, 100);
  EXPECT_LT(dismiss->y, 940 - 40) << "the error line is below the visible area";
  EXPECT_FALSE(fs::exists(dir_ / "store" / "a"));
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  keep_shots({"refused.png"}, "storage_");
}

// On the Storages page too, a rename onto another file's name asks first:
// Cancel keeps both, Replace replaces the other file.
TEST_F(CloudStorageWindow, AStorageRenameOntoATakenNameAsksFirst) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  std::ofstream(dir_ / "store" / "a.txt") << "alpha";
  std::ofstream(dir_ / "store" / "b.txt") << "beta";
  const auto en = catalogue("en");
  const std::string rename_b = "wait 30000 b.txt\npress actions:b.txt\nframes 2\npress Rename\nframes 3\n"
                               "type a.txt\nframes 2\npress Rename\n";
  // The integration's steps up to its connection (the folder is not empty,
  // so its listing is waited for instead of the empty folder's text).
  std::string connect = local_integration(en, (dir_ / "store").string());
  connect.resize(connect.rfind("wait 30000 "));
  const std::string script = connect + rename_b +
                             "wait 30000 already exists here. Replace it?\nframes 3\ntexts ask.txt\n"
                             "buttons ask-buttons.txt\nshot ask.png\nidle 60000 cancelled.flag\nframes 3\n" +
                             rename_b +
                             "wait 30000 already exists here. Replace it?\nframes 3\nbuttons ask2-buttons.txt\n"
                             "wait 30000 Renamed to a.txt\nframes 3\ntexts renamed.txt\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("storages", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto ask = testing::read_when_written(dir_ / "ask.txt", 150s);
  if (!ask) p.wait(5s);
  ASSERT_TRUE(ask) << "no question before the replace\n" << p.output();
  EXPECT_NE(ask->find("A file named \u201Ca.txt\u201D already exists here. Replace it?"), std::string::npos) << *ask;
  const auto cancel = testing::find_button(testing::read_buttons(dir_ / "ask-buttons.txt"), "Cancel");
  ASSERT_TRUE(cancel);
  ASSERT_TRUE(x.click(*win, cancel->x, cancel->y));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(zorva::test::read_file(dir_ / "store" / "a.txt"), "alpha");
  EXPECT_EQ(zorva::test::read_file(dir_ / "store" / "b.txt"), "beta");
  std::ofstream(dir_ / "cancelled.flag") << "";
  const auto ask2 = testing::read_when_written(dir_ / "ask2-buttons.txt");
  if (!ask2) p.wait(5s);
  ASSERT_TRUE(ask2) << p.output();
  const auto replace = testing::find_button(testing::read_buttons_text(*ask2), "Replace");
  ASSERT_TRUE(replace) << *ask2;
  ASSERT_TRUE(x.click(*win, replace->x, replace->y));
  const auto renamed = testing::read_when_written(dir_ / "renamed.txt");
  if (!renamed) p.wait(5s);
  ASSERT_TRUE(renamed) << p.output();
  ASSERT_EQ(p.wait(60s).value_or(-1), 0) << p.output();
  EXPECT_EQ(zorva::test::read_file(dir_ / "store" / "a.txt"), "beta");
  EXPECT_FALSE(fs::exists(dir_ / "store" / "b.txt"));
  keep_shots({"ask.png"}, "storage_rename_");
}

// In German, the cloud page (files, shared links, the share dialog) and
// the Storages page (editor, browser, an error) show no English text of the
// catalogue.
TEST_F(CloudStorageWindow, AGermanWindowShowsNoEnglishText) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const auto de = catalogue("de");
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  {
    const std::string script =
        "wait 60000 " + t_of(de, "cloud.empty_title") + "\nframes 3\ntexts empty.txt\n"
        "press " + t_of(de, "s3.upload_file") + "\nwait 60000 a.txt\nwait 30000 11 B\nframes 3\n"
        "texts files.txt\nshot files.png\n"
        "press " + t_of(de, "settings.advanced") + "\nframes 3\ntexts advanced.txt\n"
        "press \u2022\u2022\u2022\nframes 3\ntexts menu.txt\n"
        "press " + ui::display_text(t_of(de, "cloud.share")) + "\nframes 3\ntexts share.txt\nshot share.png\n"
        "key escape\nframes 3\n"
        "press " + std::regex_replace(t_of(de, "cloud.shared_links_count"), std::regex("\\{n\\}"), "0") + "\n"
        "wait 30000 " + t_of(de, "cloud.shares_none") + "\nframes 3\ntexts shares.txt\nshot shares.png\n"
        "idle 300\nclose\n";
    auto p = testing::start_gui_on(x, run_options("cloud", "de", script));
    ASSERT_EQ(p.wait(180s).value_or(-1), 0) << p.output();
  }
  {
    const std::string script = local_integration(de, (dir_ / "store").string()) +
                               "frames 3\ntexts storage.txt\nshot storage.png\n"
                               "press " + ui::display_text(t_of(de, "s3.new_folder")) + "\nframes 3\n"
                               "press field:New folder\ntype x/y\npress " + t_of(de, "common.create") + "\n"
                               "wait 30000 \u2715\nframes 3\ntexts folder.txt\nshot folder.png\nidle 300\nclose\n";
    auto p = testing::start_gui_on(x, run_options("storages", "de", script));
    ASSERT_EQ(p.wait(180s).value_or(-1), 0) << p.output();
  }
  for (const char* f : {"empty.txt", "files.txt", "advanced.txt", "menu.txt", "share.txt", "shares.txt", "editor.txt",
                        "storage.txt", "folder.txt"}) {
    const std::string drawn = zorva::test::read_file(dir_ / f);
    EXPECT_FALSE(drawn.empty()) << f;
    const auto hits = english_texts(drawn);
    std::string all;
    for (const auto& h : hits) all += "  " + h + "\n";
    EXPECT_TRUE(hits.empty()) << f << " shows English:\n" << all;
  }
  // The German texts are there.
  EXPECT_NE(zorva::test::read_file(dir_ / "files.txt").find(t_of(de, "cloud.files")), std::string::npos);
  EXPECT_NE(zorva::test::read_file(dir_ / "shares.txt").find(t_of(de, "cloud.shares_help")), std::string::npos);
  EXPECT_NE(zorva::test::read_file(dir_ / "folder.txt").find(t_of(de, "s3.err_object_name_characters")),
            std::string::npos);
  keep_shots({"files.png", "share.png", "shares.png", "storage.png", "folder.png"}, "german_");
}

// A Russian window at 1280 points, signed in with a premium plan, MB/s its
// speed unit; its save folder's parent is replaced by a file before a
// download is asked for. Every click is the real pointer's. The status bar names the plan in Russian; a
// cloud download fails in Russian words (the step, the path and why), never
// the system's English; the shared links list says the time left and who
// may open the link whole, in Russian; a download from a local-folder
// integration of the Storages page fails the same way. No frame draws an
// English unit, a decimal point in a size or the plan's own English word.
TEST_F(CloudStorageWindow, ARussianWindowSaysFailuresUnitsAndThePlanInRussian) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const auto ru = catalogue("ru");
  // a.txt in the cloud, shared for six days and an hour.
  {
    rt::Runtime runtime(1);
    const cl::CloudClient c = cl::new_cloud_client(signal_.storage(), cl::CloudHttpMode::Http1);
    auto up = runtime.block_on(cl::upload_cloud_file(c, dir_ / "local" / "a.txt", "a.txt", {}));
    ASSERT_TRUE(up) << cl::cloud_limit_text(up.error());
    cl::NewShare share;
    share.path = "a.txt";
    share.expires_secs = 6 * 86400 + 3600;
    auto made = runtime.block_on(cl::create_share(c, share));
    ASSERT_TRUE(made) << cl::cloud_limit_text(made.error());
  }
  std::ofstream(dir_ / "store" / "b.txt") << "hello store";
  // The save folder; a file takes its parent's place once the page is up.
  const std::string blocked = (dir_ / "box" / "dl").string();
  const auto block = [&](bool on) {
    fs::remove_all(dir_ / "box");
    if (on)
      std::ofstream(dir_ / "box") << "a file";
    else
      fs::create_directories(blocked);
  };
  const std::string extra = R"("speed_units": "mbs", )";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const auto gate = [&](const std::string& name) { return (dir_ / name).string(); };
  const auto click = [&](unsigned long win, const std::string& dump, const std::string& text, const std::string& go) {
    const auto b = testing::find_button(testing::buttons_when_written(dir_ / dump), text);
    ASSERT_TRUE(b) << text << " not in " << dump << "\n" << zorva::test::read_file(dir_ / dump);
    ASSERT_TRUE(x.click(win, b->x, b->y));
    std::this_thread::sleep_for(400ms);
    std::ofstream(dir_ / go) << "go";
    ASSERT_TRUE(x.wake(win));
  };
  // The machine's and the account's settings save into `folder`.
  const auto save_into = [&](const std::string& folder) {
    std::vector<fs::path> files{dir_ / "cfg" / "gui_settings.json"};
    for (const auto& e : fs::directory_iterator(dir_ / "cfg" / "users")) files.push_back(e.path() / "gui_settings.json");
    for (const auto& f : files) {
      if (!fs::exists(f)) continue;
      auto j = nlohmann::json::parse(zorva::test::read_file(f));
      j["cloud_dest_dir"] = j["s3_dest_dir"] = folder;
      std::ofstream(f) << j.dump();
    }
  };
  const std::string cant_create = t_of(ru, "localerr.create");
  const std::string create_head = cant_create.substr(0, cant_create.find('{'));
  const std::string why = t_of(ru, "localerr.not_a_folder");
  {
    const std::string script =
        "wait 60000 a.txt\nframes 3\nbuttons list.txt\nwatch " + gate("cloud-frames.txt") + "\nidle 120000 " +
        gate("go1") + "\nframes 3\nbuttons menu.txt\nidle 120000 " + gate("go2") + "\nwait 60000 " + create_head +
        "\nframes 3\ntexts failed.txt\nshot failed.png\nbuttons failed-buttons.txt\nidle 120000 " + gate("go3") +
        "\nwait 60000 " + t_of(ru, "cloud.shares_help") + "\nframes 3\ntexts shares.txt\ncuts cuts.txt\nshot shares.png\nclose\n";
    auto o = run_options("cloud", "ru", script, extra);
    save_into(blocked);
    block(false);
    auto p = testing::start_gui_on(x, o);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    ASSERT_NO_FATAL_FAILURE(click(*win, "list.txt", "\u2022\u2022\u2022", "go1"));
    block(true);
    ASSERT_NO_FATAL_FAILURE(click(*win, "menu.txt", t_of(ru, "s3.download"), "go2"));
    ASSERT_NO_FATAL_FAILURE(
        click(*win, "failed-buttons.txt", std::regex_replace(t_of(ru, "cloud.shared_links_count"), std::regex("\\{n\\}"), "1"), "go3"));
    ASSERT_EQ(p.wait(180s).value_or(-1), 0) << p.output();
  }
  {
    const std::string script =
        "frames 3\npress " + t_of(ru, "s3.new_integration_button") + "\nframes 2\ntype Local\n"
        "press field:" + t_of(ru, "s3.provider") + " *\nframes 2\npress " + t_of(ru, "s3.provider_local") + "\nframes 2\n"
        "press field:" + t_of(ru, "s3.folder_path") + " *\ntype " + (dir_ / "store").string() + "\nframes 2\n"
        "press " + t_of(ru, "common.save") + "\nwait 30000 " + t_of(ru, "s3.integration_saved") + "\n"
        "press " + t_of(ru, "common.connect") + "\nwait 30000 b.txt\nframes 3\nbuttons objects.txt\nwatch " +
        gate("storage-frames.txt") + "\nidle 120000 " + gate("go4") + "\nwait 30000 " + blocked +
        "\nframes 3\nbuttons chosen.txt\nidle 120000 " + gate("go5") + "\nframes 3\nbuttons object-menu.txt\nidle 120000 " +
        gate("go6") + "\nwait 60000 " + create_head + "\nframes 3\ntexts storage.txt\nshot storage.png\nclose\n";
    auto o = run_options("storages", "ru", script, extra);
    block(false);
    // The folder dialog's stand-in answers with the save folder.
    std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\n[ \"$1\" = folders ] && echo " << blocked << " && exit 0\necho "
                                      << (dir_ / "local" / "a.txt").string() << "\n";
    auto p = testing::start_gui_on(x, o);
    const auto win = x.find_window("zorva");
    ASSERT_TRUE(win) << p.output();
    // "Save to" chosen with its button, then the object's download.
    ASSERT_NO_FATAL_FAILURE(click(*win, "objects.txt", "\u2026", "go4"));
    ASSERT_NO_FATAL_FAILURE(click(*win, "chosen.txt", "actions:b.txt", "go5"));
    block(true);
    ASSERT_NO_FATAL_FAILURE(click(*win, "object-menu.txt", t_of(ru, "s3.download"), "go6"));
    const int rc = p.wait(180s).value_or(-1);
    const std::string frames = zorva::test::read_file(dir_ / "storage-frames.txt");
    ASSERT_EQ(rc, 0) << p.output() << frames.substr(frames.size() > 4000 ? frames.size() - 4000 : 0);
  }
  keep_shots({"failed.png", "shares.png", "storage.png"}, "russian_");
  // The failed downloads: the step and its path, and why, in Russian.
  const auto said_in_russian = [&](const std::string& file) {
    for (const auto& l : testing::read_lines(dir_ / file)) {
      const auto at = l.find(create_head);
      if (at != std::string::npos && l.ends_with(": " + why) && l.find((dir_ / "box").string()) != std::string::npos)
        return true;
    }
    return false;
  };
  EXPECT_TRUE(said_in_russian("failed.txt")) << zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_TRUE(said_in_russian("storage.txt")) << zorva::test::read_file(dir_ / "storage.txt");
  // The status bar's account: the plan in Russian.
  const std::string failed = zorva::test::read_file(dir_ / "failed.txt");
  EXPECT_NE(failed.find(t_of(ru, "plan.name_premium") + " \u00B7 "), std::string::npos) << failed;
  // The shared link: the time left and who may open it, whole.
  const auto shares = testing::read_lines(dir_ / "shares.txt");
  EXPECT_TRUE(testing::has_line(shares, std::regex_replace(t_of(ru, "cloud.share_expires_in"), std::regex("\\{d\\}"),
                                                           "6 \u0434\u043D.")))
      << zorva::test::read_file(dir_ / "shares.txt");
  EXPECT_TRUE(testing::has_line(shares, t_of(ru, "cloud.access_anyone"))) << zorva::test::read_file(dir_ / "shares.txt");
  const std::string cuts = zorva::test::read_file(dir_ / "cuts.txt");
  for (const char* key : {"cloud.access_anyone", "cloud.share_expires_in", "cloud.col_access", "cloud.col_expiry"}) {
    const std::string head = t_of(ru, key).substr(0, t_of(ru, key).find('{'));
    EXPECT_EQ(cuts.find(head), std::string::npos) << key << "\n" << cuts;
  }
  // No frame of either page in English units, with a decimal point in a
  // size, the plan's English word or the system's words for the failure.
  const std::regex point_size("[0-9]\\.[0-9]+ (B|KB|MB|GB|TB|\u0411|\u041A\u0411|\u041C\u0411|\u0413\u0411|\u0422\u0411)");
  for (const char* file : {"cloud-frames.txt", "storage-frames.txt"}) {
    std::set<std::string> wrong;
    for (const auto& l : testing::read_lines(dir_ / file)) {
      for (const char* english : {"Mbps", " KB/s", " MB/s", " KB", " MB", "premium", "Not a directory", "network:"})
        if (l.find(english) != std::string::npos) wrong.insert(l);
      if (std::regex_search(l, point_size)) wrong.insert(l);
    }
    std::string all;
    for (const auto& w : wrong) all += "  " + w + "\n";
    EXPECT_TRUE(wrong.empty()) << file << ":\n" << all;
  }
}

// A Russian window's local-folder integration whose folder cannot be made (a
// file stands where its parent folder should be): "Test connection" and
// then "Connect" (a real click) say the step, the folder and why in Russian,
// never the system's English.
TEST_F(CloudStorageWindow, ALocalFolderThatCannotBeMadeIsSaidInRussian) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const auto ru = catalogue("ru");
  std::ofstream(dir_ / "box") << "a file";
  const std::string folder = (dir_ / "box" / "store").string();
  const std::string cant_create = t_of(ru, "localerr.create");
  const std::string create_head = cant_create.substr(0, cant_create.find('{'));
  const std::string said = std::regex_replace(
      std::regex_replace(cant_create, std::regex("\\{path\\}"), folder), std::regex("\\{reason\\}"),
      t_of(ru, "localerr.not_a_folder"));
  const std::string script =
      "frames 3\npress " + t_of(ru, "s3.new_integration_button") + "\nframes 2\ntype Local\n"
      "press field:" + t_of(ru, "s3.provider") + " *\nframes 2\npress " + t_of(ru, "s3.provider_local") + "\nframes 2\n"
      "press field:" + t_of(ru, "s3.folder_path") + " *\ntype " + folder + "\nframes 2\n"
      "press " + t_of(ru, "s3.test_connection") + "\nwait 30000 " + create_head + "\nframes 3\ntexts tested.txt\n"
      "press " + t_of(ru, "common.save") + "\nwait 30000 " + t_of(ru, "s3.integration_saved") +
      "\nframes 3\nbuttons saved.txt\nwait 30000 " + create_head + "\nframes 3\ntexts connected.txt\nshot connect.png\nclose\n";
  auto p = testing::start_gui_on(x, run_options("storages", "ru", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const auto saved = testing::read_when_written(dir_ / "saved.txt", 120s);
  if (!saved) p.wait(5s);
  ASSERT_TRUE(saved) << p.output();
  const auto connect = testing::find_button(testing::read_buttons_text(*saved), t_of(ru, "common.connect"));
  ASSERT_TRUE(connect) << *saved;
  ASSERT_TRUE(x.click(*win, connect->x, connect->y));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  keep_shots({"connect.png"}, "russian_local_");
  for (const char* file : {"tested.txt", "connected.txt"}) {
    const std::string shown = zorva::test::read_file(dir_ / file);
    EXPECT_NE(shown.find(said), std::string::npos) << file << "\n" << shown;
    EXPECT_EQ(shown.find("Not a directory"), std::string::npos) << file << "\n" << shown;
  }
}

// At the window's 1280 points the portal table keeps its last column: the
// row's menu button is drawn inside the window, not cut off at its edge.
TEST_F(CloudStorageWindow, RequestPagesKeepTheirActionsColumn) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "wait 60000 Create your first portal\npress New portal\nframes 3\ntype Invoices\nframes 2\n"
      "press Create portal\nwait 60000 Portal created\nframes 5\nbuttons portal.txt\ntexts portal-texts.txt\n"
      "shot portal.png\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("request", "en", script));
  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  const auto buttons = testing::read_buttons(dir_ / "portal.txt");
  const std::string texts = zorva::test::read_file(dir_ / "portal-texts.txt");
  EXPECT_NE(texts.find("Actions"), std::string::npos) << texts;
  std::optional<testing::DrawnButton> menu;
  for (const auto& b : buttons)
    if (b.text == "\u2022\u2022\u2022" && (!menu || b.y > menu->y)) menu = b;
  ASSERT_TRUE(menu) << zorva::test::read_file(dir_ / "portal.txt");
  EXPECT_LT(menu->x + 20, 1280 - 8) << "the row menu is cut off at the window's edge";
  keep_shots({"portal.png"}, "requests_");
}

// Where the pixels of colour `c` lie in a screenshot, between rows `y0` and
// `y1`: left, top, right, bottom (inclusive); none when there are none.
std::optional<std::array<int, 4>> colour_box(const RgbaImage& img, std::array<std::uint8_t, 3> c, int y0, int y1) {
  std::optional<std::array<int, 4>> box;
  for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y)
    for (int x = 0; x < img.width; ++x) {
      const std::uint8_t* px = &img.rgba[(static_cast<std::size_t>(y) * img.width + x) * 4];
      if (px[0] != c[0] || px[1] != c[1] || px[2] != c[2]) continue;
      if (!box) box = std::array<int, 4>{x, y, x, y};
      auto& b = *box;
      b = {std::min(b[0], x), std::min(b[1], y), std::max(b[2], x), std::max(b[3], y)};
    }
  return box;
}

// A 96 x 64 picture of one colour in the crop dialog (drawn 320 points
// wide: 10/3 points a pixel). The square, as high as the picture, is drawn
// clear over the shaded rest; dragged by its middle 30 points left, then
// nudged by the arrow keys 3 pixels and, with Shift, 10 more to the right,
// it ends 4 pixels right of where it began; its bottom-right corner pulled
// 40 points in shrinks it about its top-left corner, and its top-left
// handle, taken where it lies over the square, 30 points in shrinks it about
// its bottom-right corner. Save uploads it.
TEST_F(CloudStorageWindow, TheLogoCropDialogFollowsThePointerAndTheArrowKeys) {
  if (!have_tools()) GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in());
  const std::array<std::uint8_t, 3> colour{30, 160, 90};
  RgbaImage pic{96, 64, {}};
  for (int i = 0; i < 96 * 64; ++i) pic.rgba.insert(pic.rgba.end(), {colour[0], colour[1], colour[2], 255});
  const auto png = encode_png(pic);
  std::ofstream(dir_ / "logo.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
  std::ofstream(dir_ / "picker.sh") << "#!/bin/sh\necho " << (dir_ / "logo.png").string() << "\n";
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string script =
      "press Branding\npress Choose logo\u2026\nwait 60000 Crop your logo\nframes 3\ntexts open.txt\n"
      "idle 120000 scrolled.flag\nidle 1000\nframes 3\n"
      "buttons crop.txt\nshot crop.png\nidle 120000 moved.flag\nframes 3\nshot moved.png\n"
      "idle 120000 resized.flag\nidle 1000\nframes 3\nshot resized.png\n"
      "idle 120000 inner.flag\nidle 1000\nframes 3\nshot inner.png\n"
      "press Save\nwait 60000 Logo saved.\nframes 3\ntexts saved.txt\nshot saved.png\nidle 300\nclose\n";
  auto p = testing::start_gui_on(x, run_options("settings", "en", script));
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const std::string w = std::to_string(*win);
  auto move = [&](int px, int py) {
    return x.xdotool("mousemove --window " + w + " " + std::to_string(px) + " " + std::to_string(py));
  };
  // The dialog may open below the window's lower edge: the page is scrolled
  // to its end (the script waits for the flag when a step of the pointer
  // wakes the window).
  ASSERT_TRUE(testing::read_when_written(dir_ / "open.txt", 120s)) << p.output();
  ASSERT_TRUE(move(640, 500));
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(x.xdotool("click 5"));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "scrolled.flag") << "";
  ASSERT_TRUE(move(641, 500));
  const auto crop = testing::read_when_written(dir_ / "crop.txt", 120s);
  ASSERT_TRUE(crop) << p.output();
  // The canvas is above the Zoom row and the Save button.
  const auto save = testing::find_button(testing::read_buttons_text(*crop), "Save");
  ASSERT_TRUE(save) << *crop;
  auto square = [&](const char* shot) -> std::optional<std::array<int, 4>> {
    if (!testing::read_when_written(dir_ / shot)) return std::nullopt;
    const std::string bytes = zorva::test::read_file(dir_ / shot);
    const auto img = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    if (!img) return std::nullopt;
    return colour_box(*img, colour, save->y - 420, save->y);
  };
  const auto s0 = square("crop.png");
  ASSERT_TRUE(s0) << p.output();
  const int side0 = (*s0)[2] - (*s0)[0];
  EXPECT_NEAR(side0, 213, 4);
  EXPECT_NEAR((*s0)[3] - (*s0)[1], side0, 2);

  // Step by step, so that the window follows the drag.
  auto drag = [&](int fx, int fy, int dx, int dy) {
    if (!move(fx, fy)) return false;
    std::this_thread::sleep_for(200ms);
    if (!x.xdotool("mousedown 1")) return false;
    std::this_thread::sleep_for(200ms);
    for (int i = 1; i <= 10; ++i) {
      if (!move(fx + dx * i / 10, fy + dy * i / 10)) return false;
      std::this_thread::sleep_for(60ms);
    }
    std::this_thread::sleep_for(200ms);
    return x.xdotool("mouseup 1");
  };
  auto hold = [&](const std::string& key) { return x.xdotool("keydown " + key + " sleep 0.1 keyup " + key); };
  const int cx = ((*s0)[0] + (*s0)[2]) / 2, cy = ((*s0)[1] + (*s0)[3]) / 2;
  ASSERT_TRUE(drag(cx, cy, -30, 0));
  // The keys act while the pointer is over the canvas: here below the
  // picture, which is less high than the canvas.
  ASSERT_TRUE(move(cx, (*s0)[3] + 30));
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(hold("Right"));
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(x.xdotool("keydown shift sleep 0.1 keydown Right sleep 0.1 keyup Right sleep 0.1 keyup shift"));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "moved.flag") << "";
  ASSERT_TRUE(move(cx + 1, (*s0)[3] + 30));
  const auto s1 = square("moved.png");
  ASSERT_TRUE(s1) << p.output();
  EXPECT_NEAR((*s1)[0] - (*s0)[0], 13, 3) << "4 source pixels to the right";
  EXPECT_NEAR((*s1)[2] - (*s1)[0], side0, 2);
  EXPECT_NEAR((*s1)[1], (*s0)[1], 2);

  // The handle taken at its outer half, outside the square.
  ASSERT_TRUE(drag((*s1)[2] + 4, (*s1)[3] + 4, -40, -40));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "resized.flag") << "";
  ASSERT_TRUE(move((*s1)[2] - 37, (*s1)[3] - 37));
  const auto s2 = square("resized.png");
  ASSERT_TRUE(s2) << p.output();
  EXPECT_NEAR((*s2)[0], (*s1)[0], 2) << "the top-left corner stays";
  EXPECT_NEAR((*s2)[1], (*s1)[1], 2);
  EXPECT_NEAR((*s2)[2] - (*s2)[0], side0 - 40, 4) << "12 source pixels smaller";
  EXPECT_NEAR((*s2)[3] - (*s2)[1], side0 - 40, 4);

  // The top-left handle taken at its inner half, over the square: it
  // resizes about the bottom-right corner, the square does not move.
  ASSERT_TRUE(drag((*s2)[0] + 4, (*s2)[1] + 4, 30, 30));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir_ / "inner.flag") << "";
  ASSERT_TRUE(move((*s2)[0] + 35, (*s2)[1] + 35));
  const auto s3 = square("inner.png");
  ASSERT_TRUE(s3) << p.output();
  EXPECT_NEAR((*s3)[2], (*s2)[2], 2) << "the bottom-right corner stays";
  EXPECT_NEAR((*s3)[3], (*s2)[3], 2);
  EXPECT_NEAR((*s3)[2] - (*s3)[0], side0 - 70, 4) << "9 source pixels smaller";
  EXPECT_NEAR((*s3)[3] - (*s3)[1], side0 - 70, 4);

  ASSERT_EQ(p.wait(120s).value_or(-1), 0) << p.output();
  const std::string saved = zorva::test::read_file(dir_ / "saved.txt");
  for (const char* want : {"Logo saved.", "Replace\u2026", "Remove logo"})
    EXPECT_NE(saved.find(want), std::string::npos) << want << "\n" << saved;
  EXPECT_EQ(saved.find("Crop your logo"), std::string::npos) << saved;
  keep_shots({"crop.png", "moved.png", "resized.png", "inner.png", "saved.png"}, "branding_");
}

}  // namespace
}  // namespace zorva::gui
