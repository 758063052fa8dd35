// The shell of the real program on a virtual screen, driven with real X
// input: the first-run security dialog of a fresh install (and Escape once
// it is answered), the framed "update required" notice of a server that
// refuses this version, the start page at two window sizes in three
// languages (its pictures kept in the build folder), the status bar's
// firewall shield over a firewall of the test's own, the usage reports
// that "Share usage data" lets a transfer send, the account menu of a
// signed-out window and the cipher names of the Connection section.
#include "i18n/i18n.hpp"
#include "loopback_hub.hpp"
#include "main/app_logic.hpp"
#include "x_display.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/version.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>
#include <tuple>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::read_lines;
using testing::has_line;
bool has_part(const std::vector<std::string>& lines, const std::string& s) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(s) != std::string::npos; });
}

RgbaImage load_png(const fs::path& p) {
  const std::string bytes = zorva::test::read_file(p);
  return decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}).value_or(RgbaImage{});
}

std::size_t count_lines(const std::vector<std::string>& lines, const std::string& s) {
  return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), s));
}

// Pixels of the colour inside the w x h box centred on (cx, cy).
std::size_t count_colour_around(const RgbaImage& img, int cx, int cy, int w, int h, std::uint8_t r, std::uint8_t g,
                                std::uint8_t b) {
  std::size_t n = 0;
  for (int y = std::max(cy - h / 2, 0); y < std::min(cy + h / 2, img.height); ++y)
    for (int x = std::max(cx - w / 2, 0); x < std::min(cx + w / 2, img.width); ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * img.width + x) * 4;
      if (img.rgba[i] == r && img.rgba[i + 1] == g && img.rgba[i + 2] == b) ++n;
    }
  return n;
}

std::size_t count_colour(const RgbaImage& img, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < img.rgba.size(); i += 4)
    if (img.rgba[i] == r && img.rgba[i + 1] == g && img.rgba[i + 2] == b) ++n;
  return n;
}

class Shell : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.output();
    dir = fs::temp_directory_path() / ("zgui_shell_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    artifacts = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "shell";
    fs::create_directories(artifacts);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  zorva::test::Process start(const std::string& script, const std::string& page,
                             const std::vector<std::string>& args = {},
                             const std::map<std::string, std::string>& env = {}) {
    std::ofstream(dir / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir, page);
    o.env["DISPLAY"] = x.name();
    for (const auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> argv{"timeout", "150", ZORVA_GUI_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return zorva::test::Process::spawn(argv, o);
  }
  // The same in a network namespace of its own whose firewall drops some
  // inbound traffic: what the program's probe of the host firewall finds.
  zorva::test::Process start_behind_firewall(const std::string& script, const std::string& page) {
    std::ofstream(dir / "script.txt") << script;
    std::ofstream(dir / "rules.nft") << "table inet zorva_test {\n  chain input {\n"
                                        "    type filter hook input priority 0; policy accept;\n"
                                        "    tcp dport 9 drop\n  }\n}\n";
    auto o = testing::scripted_gui_options(dir, page);
    o.env["DISPLAY"] = x.name();
    const std::string inner = "ip link set lo up 2>/dev/null; nft -f '" + (dir / "rules.nft").string() +
                              "' && exec timeout 150 '" + std::string(ZORVA_GUI_BIN) + "'";
    return zorva::test::Process::spawn({"unshare", "-n", "sh", "-c", inner}, o);
  }
  std::string go(const std::string& name) const { return (dir / name).string(); }
  // Releases the script's idle stretch `name` and wakes the loop with a key
  // that means nothing to the program.
  void release(const std::string& name) {
    std::ofstream(dir / name) << "go";
    EXPECT_TRUE(win && x.wake(*win));
  }
  std::optional<testing::DrawnButton> button(const std::string& dump, const std::string& text) {
    EXPECT_TRUE(testing::wait_for_file(dir / dump)) << dump;
    std::this_thread::sleep_for(200ms);
    return testing::find_button(testing::read_buttons(dir / dump), text);
  }
  std::string settings() const {
    std::error_code ec;
    if (!fs::exists(dir / "cfg" / "gui_settings.json", ec)) return {};
    return zorva::test::read_file(dir / "cfg" / "gui_settings.json");
  }
  // The screen now against the program's next frame `shot`: equal once the
  // program settled on its own.
  void expect_settled(unsigned long w, const std::string& gate, const std::string& shot, const std::string& name) {
    const RgbaImage rest = x.capture(w);
    testing::write_png(artifacts / (name + "-at-rest.png"), rest);
    release(gate);
    ASSERT_TRUE(testing::wait_for_file(dir / shot));
    std::this_thread::sleep_for(300ms);
    const RgbaImage fresh = load_png(dir / shot);
    fs::copy_file(dir / shot, artifacts / (name + ".png"), fs::copy_options::overwrite_existing);
    EXPECT_EQ(testing::differing_pixels(rest, fresh), 0u) << name;
  }

  testing::XDisplay x;
  std::optional<unsigned long> win;  // the program's window, once found
  fs::path dir, artifacts;
};

// A fresh install: no settings file. The security dialog is drawn over the
// start page and owns the keys until it is answered; after Continue the
// chosen level is saved and Escape closes an open view again.
TEST_F(Shell, FreshInstallAsksForTheSecurityLevelAndEscapeWorksAfterIt) {
  const std::string script = "frames 3\nbuttons b1.txt\ntexts t1.txt\nshot dialog.png\nidle 90000 " + go("go1") +
                             "\nshot answered.png\nstate s.txt\nidle 90000 " + go("go2") +
                             "\nstate s.txt\nidle 90000 " + go("go3") + "\nstate s.txt\nclose\n";
  auto gui = start(script, "");
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  const auto paranoid = button("b1.txt", "Paranoid");
  const auto go_on = button("b1.txt", "Continue");
  ASSERT_TRUE(paranoid && go_on) << gui.output();
  const auto t1 = read_lines(dir / "t1.txt");
  EXPECT_TRUE(has_line(t1, "Choose your security level"));
  EXPECT_TRUE(has_part(t1, "Every transfer shows a 8-digit security code on both sides."));
  ASSERT_TRUE(testing::wait_for_file(dir / "dialog.png"));
  std::this_thread::sleep_for(300ms);
  fs::copy_file(dir / "dialog.png", artifacts / "security-dialog.png", fs::copy_options::overwrite_existing);

  // Escape does not put the dialog off.
  EXPECT_TRUE(x.click(*win, paranoid->x, paranoid->y));
  EXPECT_TRUE(x.xdotool("windowfocus --sync " + std::to_string(*win) + " key Escape"));
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(x.click(*win, go_on->x, go_on->y));
  std::this_thread::sleep_for(1500ms);
  EXPECT_NE(settings().find("\"paranoid\""), std::string::npos) << settings();
  expect_settled(*win, "go1", "answered.png", "security-answered");

  // Ctrl+comma opens Settings, Escape closes it.
  EXPECT_TRUE(x.xdotool("windowfocus --sync " + std::to_string(*win) + " key ctrl+comma"));
  std::this_thread::sleep_for(800ms);
  release("go2");
  ASSERT_TRUE(testing::wait_for_file(dir / "s.txt"));
  for (int i = 0; i < 100 && read_lines(dir / "s.txt").size() < 2; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(x.xdotool("windowfocus --sync " + std::to_string(*win) + " key Escape"));
  std::this_thread::sleep_for(800ms);
  release("go3");
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  const auto states = read_lines(dir / "s.txt");
  ASSERT_EQ(states.size(), 3u);
  EXPECT_EQ(states[0].substr(0, states[0].find(' ')), "page=start");
  EXPECT_EQ(states[1].substr(0, states[1].find(' ')), "page=settings");
  EXPECT_EQ(states[2].substr(0, states[2].find(' ')), "page=send");
}

// The window closed while files given on the command line are still being
// hashed: the hashing ends before the program does (it uses the engine's
// process-wide state), files not begun are left, and the program ends
// cleanly.
TEST_F(Shell, ClosingWhileAddedFilesHashEndsCleanly) {
  std::ofstream(dir / "cfg" / "gui_settings.json") << R"({"security_profile": "standard", "show_start_page": false})";
  std::vector<std::string> args;
  for (int i = 0; i < 40; ++i) {
    const fs::path p = dir / ("big-" + std::to_string(i) + ".bin");
    std::ofstream(p).close();
    fs::resize_file(p, std::uintmax_t{1} << 30);  // sparse: no disk space
    args.push_back(p.string());
  }
  auto gui = start("frames 3\nwait 20000 big-39.bin\nclose\n", "", args);
  ASSERT_EQ(gui.wait(120s), std::optional<int>(0)) << gui.output();
  for (const char* bad : {"AddressSanitizer", "runtime error", "not initialized", "terminate called"})
    EXPECT_EQ(gui.output().find(bad), std::string::npos) << bad << ":\n" << gui.output();
}

// The window's place between runs: the program opens where and as large as
// the last run left its window, and a window moved and resized is kept so
// when it closes.
TEST_F(Shell, TheWindowOpensWhereTheLastRunLeftIt) {
  std::ofstream(dir / "cfg" / "gui_settings.json") << R"({"security_profile": "standard"})";
  const fs::path place = dir / ".local" / "share" / "zorva" / "window.json";
  fs::create_directories(place.parent_path());
  std::ofstream(place) << R"({"x": 50, "y": 40, "width": 1000, "height": 700})";
  auto gui = start("frames 3\nidle 90000 " + go("go1") + "\nclose\n", "");
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  const std::string id = std::to_string(*win);
  auto geometry = [&] {
    const auto r = zorva::test::run_command("DISPLAY=" + x.name() + " xdotool getwindowgeometry " + id + " 2>&1");
    std::smatch m;
    static const std::regex re("Position: (-?[0-9]+),(-?[0-9]+)[^\\n]*\\n\\s*Geometry: ([0-9]+)x([0-9]+)");
    return std::regex_search(r.out, m, re) ? m[1].str() + "," + m[2].str() + " " + m[3].str() + "x" + m[4].str()
                                           : r.out;
  };
  EXPECT_EQ(geometry(), "50,40 1000x700");
  EXPECT_TRUE(x.xdotool("windowsize " + id + " 1100 720"));
  EXPECT_TRUE(x.xdotool("windowmove " + id + " 80 60"));
  for (int i = 0; i < 40 && geometry() != "80,60 1100x720"; ++i) std::this_thread::sleep_for(50ms);
  release("go1");
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  const auto kept = nlohmann::json::parse(zorva::test::read_file(place), nullptr, false);
  EXPECT_EQ(kept, nlohmann::json::parse(R"({"x": 80, "y": 60, "width": 1100, "height": 720})")) << kept.dump();
}

// A server that refuses this version: the Receive page shows the framed
// notice at once, and its button opens the address the server named.
TEST_F(Shell, AVersionRefusalShowsTheFramedUpdateNotice) {
  const std::string update_url = "https://zorva.example/download?from=test";
  testing::LoopbackHub hub({{"ZORVA_VERSION_POLICY", R"({"blockedApps":[")" + std::string(core::app_version()) +
                                                         R"("],"updateUrl":")" + update_url + R"("})"}});
  ASSERT_TRUE(hub.ok()) << hub.output();
  std::ofstream(dir / "cfg" / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "signal": ")" << hub.url() << R"(", "out_dir": ")"
      << (dir / "got").string() << R"("})";
  std::ofstream(dir / "browser.sh") << "#!/bin/sh\nprintf '%s' \"$1\" > " << (dir / "opened.txt").string() << "\n";
  fs::permissions(dir / "browser.sh", fs::perms::owner_all);
  const std::string script = "frames 3\nbuttons b1.txt\nidle 90000 " + go("go1") +
                             "\nshot refused.png\ntexts t2.txt\nbuttons b2.txt\nidle 90000 " + go("go2") +
                             "\nframes 2\nclose\n";
  auto env = hub.env();
  env["BROWSER"] = (dir / "browser.sh").string();
  auto gui = start(script, "receive", {"zorva://r/" + fresh_code(false)}, env);
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  const auto connect = button("b1.txt", "Receive");
  ASSERT_TRUE(connect) << gui.output();
  EXPECT_TRUE(x.click(*win, connect->x, connect->y));
  // The refusal arrives from the server; nothing moves the mouse meanwhile.
  std::this_thread::sleep_for(4s);
  expect_settled(*win, "go1", "refused.png", "update-required");
  const auto t2 = read_lines(dir / "t2.txt");
  EXPECT_TRUE(has_line(t2, "Update required")) << testing::joined(t2);
  EXPECT_TRUE(has_line(t2, "Download update"));
  EXPECT_TRUE(has_part(t2, "has a known critical defect and is refused")) << testing::joined(t2);
  // Only in the frame: not also a line of the notices panel.
  EXPECT_FALSE(has_line(t2, "Some items weren't transferred:")) << testing::joined(t2);
  // The frame's fill, drawn behind the notice.
  EXPECT_GT(count_colour(load_png(dir / "refused.png"), 48, 22, 22), 2000u);

  const auto download = button("b2.txt", "Download update");
  ASSERT_TRUE(download);
  EXPECT_TRUE(x.click(*win, download->x, download->y));
  EXPECT_TRUE(testing::wait_for_file(dir / "opened.txt", 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(zorva::test::read_file(dir / "opened.txt"), update_url);
  release("go2");
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
}

// The start page of a 1280 x 800 and a 600 x 800 window in English, German
// and Russian: the pictures go to the build folder; the captions are drawn
// whole (the texts the frame drew hold each caption in one piece).
TEST_F(Shell, StartPageAtTwoSizesInThreeLanguages) {
  for (const char* lang : {"en", "de", "ru"}) {
    SCOPED_TRACE(lang);
    fs::remove_all(dir / "cfg");
    fs::create_directories(dir / "cfg");
    for (const char* f : {"go1", "go2", "wide.png", "narrow.png", "wide.txt", "narrow.txt", "ready.txt"})
      fs::remove(dir / f);
    std::ofstream(dir / "cfg" / "gui_settings.json")
        << R"({"security_profile": "standard", "theme": "dark", "language": ")" << lang << R"("})";
    const std::string script = "frames 3\nstate ready.txt\nidle 90000 " + go("go1") +
                               "\nframes 3\nshot wide.png\ntexts wide.txt\nidle 90000 " + go("go2") +
                               "\nframes 3\nshot narrow.png\ntexts narrow.txt\nclose\n";
    auto gui = start(script, "", {}, {{"ZORVA_WEBSITE_URL", "https://zorva.example"}});
    win = x.find_window("zorva");
    ASSERT_TRUE(win) << gui.output();
    ASSERT_TRUE(testing::wait_for_file(dir / "ready.txt"));
    // No window manager holds the window to its minimum size here.
    EXPECT_TRUE(x.xdotool("windowsize " + std::to_string(*win) + " 1280 800"));
    std::this_thread::sleep_for(800ms);
    release("go1");
    ASSERT_TRUE(testing::wait_for_file(dir / "wide.txt"));
    EXPECT_TRUE(x.xdotool("windowsize " + std::to_string(*win) + " 600 800"));
    std::this_thread::sleep_for(800ms);
    release("go2");
    ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();

    set_language(lang);
    const std::vector<std::string> captions = {translate("start.send_caption"), translate("start.receive_caption"),
                                               translate("request.caption")};
    set_language("en");
    for (const char* shot : {"wide", "narrow"}) {
      const RgbaImage img = load_png(dir / (std::string(shot) + ".png"));
      EXPECT_EQ(img.width, std::string(shot) == "wide" ? 1280 : 600) << shot;
      EXPECT_EQ(img.height, 800) << shot;
      fs::copy_file(dir / (std::string(shot) + ".png"), artifacts / ("start-" + std::string(lang) + "-" + shot + ".png"),
                    fs::copy_options::overwrite_existing);
      const auto texts = read_lines(dir / (std::string(shot) + ".txt"));
      for (const auto& c : captions) EXPECT_TRUE(has_line(texts, c)) << shot << ": " << c;
    }
  }
}

// A Russian window on the settings: the theme choices stand apart; the rate
// chip opens the multiconnect pop-up, on the screen at once and not covered
// by the chip's hint, and Escape closes the pop-up (not the settings)
// without further input.
TEST_F(Shell, RussianSettingsAndTheMulticonnectPopup) {
  std::ofstream(dir / "cfg" / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "language": "ru"})";
  const std::string script = "frames 3\nshot settings.png\nbuttons b1.txt\nidle 90000 " + go("go1") +
                             "\nshot popup.png\ntexts t2.txt\nidle 90000 " + go("go2") +
                             "\nshot closed.png\ntexts t3.txt\nframes 2\nclose\n";
  auto gui = start(script, "settings");
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  ASSERT_TRUE(testing::wait_for_file(dir / "settings.png"));
  const auto chip = button("b1.txt", "multiconnect");
  ASSERT_TRUE(chip) << gui.output();
  fs::copy_file(dir / "settings.png", artifacts / "settings-ru.png", fs::copy_options::overwrite_existing);
  // The three theme choices left to right, at least their gap apart.
  const auto buttons = testing::read_buttons(dir / "b1.txt");
  set_language("ru");
  std::vector<int> theme_x;
  for (const char* key : {"settings.theme_auto_opt", "settings.theme_light_opt", "settings.theme_dark_opt"}) {
    const auto b = testing::find_button(buttons, translate(key));
    ASSERT_TRUE(b) << key;
    theme_x.push_back(b->x);
  }
  const std::string panel_title = translate("statusbar.mc_panel_title");
  const std::string settings_title = translate("settings.title");
  set_language("en");
  EXPECT_LT(theme_x[0], theme_x[1]);
  EXPECT_LT(theme_x[1], theme_x[2]);

  EXPECT_TRUE(x.click(*win, chip->x, chip->y));
  std::this_thread::sleep_for(1500ms);
  expect_settled(*win, "go1", "popup.png", "multiconnect-open");
  const auto t2 = read_lines(dir / "t2.txt");
  EXPECT_TRUE(has_line(t2, panel_title)) << testing::joined(t2);

  EXPECT_TRUE(x.xdotool("windowfocus --sync " + std::to_string(*win) + " key Escape"));
  std::this_thread::sleep_for(1500ms);
  expect_settled(*win, "go2", "closed.png", "multiconnect-closed");
  // That Escape belongs to the pop-up: the settings stay open.
  const auto t3 = read_lines(dir / "t3.txt");
  EXPECT_FALSE(has_line(t3, panel_title));
  EXPECT_TRUE(has_line(t3, settings_title)) << testing::joined(t3);
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
}

// The status bar's shield over a firewall that filters inbound traffic:
// red while the user is asked (the program's own probe found the firewall),
// amber while the rule is being added, green once it is (the script stands
// in for the add, which the host tools here refuse). Each state's tip shows
// under the pointer, and a click on the shield opens the firewall window.
TEST_F(Shell, TheStatusBarShieldFollowsTheFirewall) {
  if (::geteuid() != 0) GTEST_SKIP() << "a network namespace with a firewall rule needs root";
  const std::string ask = "\u26A0 The firewall is on \u2014 allow zorva to receive connections?";
  const std::string script =
      "frames 3\nwait 60000 " + ask + "\nframes 2\nbuttons b1.txt\nshot red.png\ntexts t1.txt\nidle 90000 " +
      go("go1") + "\nframes 2\nshot red-tip.png\ntexts t2.txt\nidle 90000 " + go("go2") +
      "\nframes 2\nshot window.png\ntexts t3.txt\npress Close\nfirewall adding\nframes 3\nbuttons b4.txt\n"
      "idle 90000 " + go("go4") + "\nframes 2\nshot amber-tip.png\ntexts t4.txt\nfirewall added\nframes 3\n"
      "buttons b5.txt\nidle 90000 " + go("go5") + "\nframes 2\nshot green-tip.png\ntexts t5.txt\nclose\n";
  std::ofstream(dir / "cfg" / "gui_settings.json") << R"({"security_profile": "standard", "theme": "dark"})";
  auto gui = start_behind_firewall(script, "send");
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  const auto shield = button("b1.txt", ask);
  ASSERT_TRUE(shield) << gui.output();
  // In the status bar, at the window's bottom.
  EXPECT_GT(shield->y, 900);
  ASSERT_TRUE(testing::wait_for_file(dir / "t1.txt"));
  std::this_thread::sleep_for(300ms);
  fs::copy_file(dir / "red.png", artifacts / "shield-red.png", fs::copy_options::overwrite_existing);
  EXPECT_GT(count_colour_around(load_png(dir / "red.png"), shield->x, shield->y, 14, 16, 210, 70, 70), 60u);
  // The banner says it once; hovered, the shield's tip says it again, with
  // the add button's name on its second line.
  EXPECT_EQ(count_lines(read_lines(dir / "t1.txt"), ask), 1u);
  auto hover = [&](const testing::DrawnButton& b) {
    return x.xdotool("mousemove --window " + std::to_string(*win) + " " + std::to_string(b.x) + " " +
                     std::to_string(b.y));
  };
  EXPECT_TRUE(hover(*shield));
  std::this_thread::sleep_for(800ms);
  release("go1");
  ASSERT_TRUE(testing::wait_for_file(dir / "t2.txt"));
  std::this_thread::sleep_for(300ms);
  fs::copy_file(dir / "red-tip.png", artifacts / "shield-red-tip.png", fs::copy_options::overwrite_existing);
  const auto t2 = read_lines(dir / "t2.txt");
  EXPECT_EQ(count_lines(t2, ask), 2u) << testing::joined(t2);
  EXPECT_TRUE(has_line(t2, "Add exception"));

  // A click opens the firewall window.
  EXPECT_TRUE(x.click(*win, shield->x, shield->y));
  std::this_thread::sleep_for(800ms);
  release("go2");
  ASSERT_TRUE(testing::wait_for_file(dir / "t3.txt"));
  std::this_thread::sleep_for(300ms);
  fs::copy_file(dir / "window.png", artifacts / "shield-window.png", fs::copy_options::overwrite_existing);
  const auto t3 = read_lines(dir / "t3.txt");
  EXPECT_TRUE(has_line(t3, "The firewall is ON")) << testing::joined(t3);
  EXPECT_TRUE(has_line(t3, "zorva exception: not added"));
  // The commands to open the ports go into the chain the probe found, in
  // its own table, not into a table the host does not have.
  EXPECT_TRUE(has_part(t3, "sudo nft insert rule inet zorva_test input udp dport ")) << testing::joined(t3);
  EXPECT_FALSE(has_part(t3, "inet filter")) << testing::joined(t3);

  // Adding: amber, the tip is the busy text (which the busy line above the
  // page shows as well).
  const auto amber = button("b4.txt", "Adding firewall exception\u2026");
  ASSERT_TRUE(amber) << gui.output();
  EXPECT_TRUE(hover(*amber));
  std::this_thread::sleep_for(800ms);
  release("go4");
  ASSERT_TRUE(testing::wait_for_file(dir / "t4.txt"));
  std::this_thread::sleep_for(300ms);
  fs::copy_file(dir / "amber-tip.png", artifacts / "shield-amber-tip.png", fs::copy_options::overwrite_existing);
  EXPECT_GT(count_colour_around(load_png(dir / "amber-tip.png"), amber->x, amber->y, 14, 16, 220, 170, 30), 60u);
  EXPECT_EQ(count_lines(read_lines(dir / "t4.txt"), "Adding firewall exception\u2026"), 2u);

  // Added: green, "Firewall exception added." under the pointer only.
  const auto green = button("b5.txt", "Firewall exception added.");
  ASSERT_TRUE(green) << gui.output();
  EXPECT_TRUE(hover(*green));
  std::this_thread::sleep_for(800ms);
  release("go5");
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  fs::copy_file(dir / "green-tip.png", artifacts / "shield-green-tip.png", fs::copy_options::overwrite_existing);
  EXPECT_GT(count_colour_around(load_png(dir / "green-tip.png"), green->x, green->y, 14, 16, 60, 180, 75), 60u);
  EXPECT_EQ(count_lines(read_lines(dir / "t5.txt"), "Firewall exception added."), 1u);
}


// "Share usage data" decides whether the window's transfers report to the
// signalling server: one file sent to `zorva` each time, the box as the
// settings file left it or cleared with a click first. The hub logs every
// report it takes ("event":"stats"); the receiving side sends none.
TEST_F(Shell, UsageReportsFollowTheShareUsageBox) {
  struct Case {
    const char* name;
    const char* share_usage;  // the settings file's value, or "" for none
    bool click_box;
    bool reported;
  } cases[] = {
      {"ticked", "", false, true},
      {"cleared in the settings file", R"(, "share_usage": false)", false, false},
      {"cleared with a click", "", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    testing::LoopbackHub hub;
    ASSERT_TRUE(hub.ok()) << hub.output();
    std::ofstream(dir / "cfg" / "gui_settings.json")
        << R"({"security_profile": "paranoid", "theme": "dark", "signal": ")" << hub.url() << '"' << c.share_usage
        << "}";
    const std::string data = testing::write_random_file(dir / "zg-usage.bin", 1 << 20, 5);
    const std::string script =
        "frames 3\npress Security\nframes 2\nbuttons b1.txt\nidle 90000 " + go("go1") +
        "\nframes 2\npress Send\nframes 2\ndrop " + (dir / "zg-usage.bin").string() +
        "\nwait 20000 zg-usage.bin\npress Send\nwait 20000 Stop hosting\nframes 3\ntexts code.txt\n"
        "wait 120000 Verify the security code\npress Codes match \u2014 continue\nwait 120000 Transfer complete\n"
        "frames 2\nclose\n";
    auto gui = start(script, "settings", {}, hub.env());
    win = x.find_window("zorva");
    ASSERT_TRUE(win) << gui.output();
    const auto box = button("b1.txt", "Share usage data");
    ASSERT_TRUE(box) << gui.output();
    if (c.click_box) {
      EXPECT_TRUE(x.click(*win, box->x, box->y));
      for (int i = 0; i < 100 && settings().find("\"share_usage\": false") == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
      EXPECT_NE(settings().find("\"share_usage\": false"), std::string::npos) << settings();
    }
    release("go1");
    std::string code;
    for (int i = 0; i < 600 && code.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      const auto l = read_lines(dir / "code.txt");
      for (std::size_t k = 0; k + 1 < l.size(); ++k)
        if (l[k] == "Code") code = l[k + 1];
    }
    ASSERT_FALSE(code.empty()) << gui.output();
    zorva::test::Process::Options o;
    o.env = hub.env();
    o.env["ZORVA_CONFIG_ROOT"] = (dir / "cli-cfg").string();
    o.env["HOME"] = dir.string();
    o.stdin_data = "y\n";
    auto recv = zorva::test::Process::spawn({zorva::test::program("zorva").string(), "recv", "--out",
                                             (dir / "out").string(), "--yes", "--no-usage-stats", "--signal",
                                             hub.url(), "--code", code, "--wait", "90"},
                                            o);
    ASSERT_EQ(recv.wait(180s), std::optional<int>(0)) << recv.output() << gui.output();
    ASSERT_EQ(gui.wait(180s), std::optional<int>(0)) << gui.output();
    EXPECT_TRUE(zorva::test::read_file(dir / "out" / "zg-usage.bin") == data);
    const std::string log = hub.stop();
    EXPECT_EQ(log.find("\"event\":\"stats\"") != std::string::npos, c.reported) << log;
  }
}


// Signed out, the account chip's menu says who is not signed in and why
// signing in matters, beside the grey "?" avatar, and offers Sign in.
TEST_F(Shell, TheAccountMenuSignedOut) {
  std::ofstream(dir / "cfg" / "gui_settings.json") << R"({"security_profile": "standard", "theme": "dark"})";
  const std::string script = "frames 3\nbuttons b1.txt\nshot closed.png\nidle 90000 " + go("go1") +
                             "\nframes 2\nshot open.png\ntexts t2.txt\nbuttons b2.txt\nframes 2\nclose\n";
  auto gui = start(script, "settings");
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  const auto chip = button("b1.txt", "account-chip");
  ASSERT_TRUE(chip) << gui.output();
  ASSERT_TRUE(testing::wait_for_file(dir / "closed.png"));
  EXPECT_TRUE(x.click(*win, chip->x, chip->y));
  std::this_thread::sleep_for(800ms);
  release("go1");
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  const auto t2 = read_lines(dir / "t2.txt");
  EXPECT_EQ(count_lines(t2, "Not signed in"), 2u) << testing::joined(t2);  // the chip and the menu's title
  EXPECT_TRUE(has_line(t2, "Sign in to use the public signaling server \u2014 transfers there require an account."))
      << testing::joined(t2);
  EXPECT_TRUE(testing::find_button(testing::read_buttons(dir / "b2.txt"), "Sign in"));
  // The menu's 34-point grey disc, beside the chip's own 24-point one.
  const std::size_t grey_closed = count_colour(load_png(dir / "closed.png"), 120, 120, 120);
  const std::size_t grey_open = count_colour(load_png(dir / "open.png"), 120, 120, 120);
  EXPECT_GT(grey_open, grey_closed + 600) << grey_closed << " " << grey_open;
  fs::copy_file(dir / "open.png", artifacts / "account-menu-signed-out.png", fs::copy_options::overwrite_existing);
}


// A Russian window whose machine sets no identity provider, with MB/s as
// its speed unit: Sign in, clicked with the pointer on the Settings page,
// says in Russian that sign-in is not set up (with Retry), never the sign-in
// client's English; the status bar's rates are in Russian byte units.
TEST_F(Shell, ARussianSignInWithoutAProviderSaysSoInRussian) {
  std::ofstream(dir / "cfg" / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "language": "ru", "speed_units": "mbs"})";
  set_language("ru");
  const std::string not_set_up = translate("settings.signin_not_configured");
  const std::string sign_in = translate("settings.sign_in"), retry = translate("common.retry");
  const std::string profile = translate("settings.sec_profile");
  set_language("en");
  const std::string script = "frames 3\nbuttons b1.txt\ntexts t1.txt\nidle 90000 " + go("go1") +
                             "\nframes 3\nbuttons b2.txt\nidle 90000 " + go("go2") + "\nwait 30000 " + not_set_up +
                             "\nframes 3\ntexts t3.txt\nbuttons b3.txt\nshot signin.png\nclose\n";
  auto gui = start(script, "settings", {}, {{"ZORVA_OIDC_ISSUER", ""}, {"LANGUAGE", "ru"}});
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  // The Profile section, then its Sign in.
  for (const auto& [dump, text, gate] : {std::tuple<std::string, std::string, std::string>{"b1.txt", profile, "go1"},
                                         std::tuple<std::string, std::string, std::string>{"b2.txt", sign_in, "go2"}}) {
    const auto at = button(dump, text);
    ASSERT_TRUE(at) << text << "\n" << gui.output();
    EXPECT_TRUE(x.click(*win, at->x, at->y));
    std::this_thread::sleep_for(800ms);
    release(gate);
  }
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  fs::copy_file(dir / "signin.png", artifacts / "signin-not-set-up-ru.png", fs::copy_options::overwrite_existing);
  const auto t3 = read_lines(dir / "t3.txt");
  EXPECT_TRUE(has_line(t3, "\u2715 " + not_set_up)) << testing::joined(t3);
  EXPECT_TRUE(testing::find_button(testing::read_buttons(dir / "b3.txt"), retry));
  for (const auto& l : t3) EXPECT_EQ(l.find("sign-in is not configured"), std::string::npos) << l;
  // The rate chip: "0 КБ/с" for each way, no English unit.
  const auto t1 = read_lines(dir / "t1.txt");
  EXPECT_GE(count_lines(t1, "0 \u041A\u0411/\u0441"), 1u) << testing::joined(t1);
  for (const auto& l : t1) EXPECT_FALSE(l.ends_with(" KB/s") || l.ends_with(" MB/s") || l.ends_with(" Mbps")) << l;
}

// The Encryption box of the Connection section names its ciphers in every
// language as they are, its Auto in the window's language; a pick is in the
// settings file at once.
TEST_F(Shell, TheEncryptionBoxNamesItsCiphers) {
  std::ofstream(dir / "cfg" / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "language": "de"})";
  const std::string script = "frames 3\npress Verbindung\nframes 2\ntexts t1.txt\nbuttons b1.txt\nidle 90000 " +
                             go("go1") + "\nframes 2\ntexts t2.txt\nbuttons b2.txt\nidle 90000 " + go("go2") +
                             "\nframes 2\ntexts t3.txt\nframes 2\nclose\n";
  auto gui = start(script, "settings");
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  const auto box = button("b1.txt", "cipher");
  ASSERT_TRUE(box) << gui.output();
  const auto t1 = read_lines(dir / "t1.txt");
  const std::string automatic = "Automatisch (beste aushandeln)";
  EXPECT_TRUE(has_line(t1, automatic)) << testing::joined(t1);
  EXPECT_FALSE(has_line(t1, "Auto (negotiate best)")) << testing::joined(t1);
  EXPECT_TRUE(x.click(*win, box->x, box->y));
  std::this_thread::sleep_for(800ms);
  release("go1");
  const auto aes = button("b2.txt", "AES-256-GCM");
  ASSERT_TRUE(aes) << zorva::test::read_file(dir / "b2.txt");
  const auto t2 = read_lines(dir / "t2.txt");
  for (const std::string& name : {automatic, std::string("AES-128-GCM"), std::string("AES-256-GCM"),
                                  std::string("ChaCha20-Poly1305")})
    EXPECT_TRUE(has_line(t2, name)) << name;
  EXPECT_TRUE(x.click(*win, aes->x, aes->y));
  std::this_thread::sleep_for(800ms);
  release("go2");
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  EXPECT_TRUE(has_line(read_lines(dir / "t3.txt"), "AES-256-GCM"));
  EXPECT_NE(settings().find("\"cipher\": \"aes256\""), std::string::npos) << settings();
}

}  // namespace
}  // namespace zorva::gui
