// The shell of the real program on a virtual screen, driven with real X
// input: the first-run security dialog of a fresh install (and Escape once
// it is answered), the framed "update required" notice of a server that
// refuses this version, and the start page at two window sizes in three
// languages (its pictures kept in the build folder).
#include "i18n/i18n.hpp"
#include "loopback_hub.hpp"
#include "main/app_logic.hpp"
#include "x_display.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/version.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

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

}  // namespace
}  // namespace zorva::gui
