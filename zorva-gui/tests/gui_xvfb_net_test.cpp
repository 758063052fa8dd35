// The real program under Xvfb, driven by its scripted input seam: it starts,
// shows its frame in the theme's colours, switches pages and closes cleanly.
#include "http_stub.hpp"
#include "loopback_hub.hpp"
#include "main/app_logic.hpp"
#include "platform/images.hpp"
#include "xvfb_program.hpp"
#include "ui/theme.hpp"
#include "update/update.hpp"


#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(read_all(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class GuiProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("zgui_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    // A chosen security profile: the first-run dialog does not own the keys.
    std::ofstream(dir / "cfg" / "gui_settings.json") << R"({"security_profile": "standard", "theme": "dark"})";
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  // Runs the program with `script`; returns its exit status.
  int run(const std::string& script, const std::string& page, const std::string& extra_env = "") {
    std::ofstream(dir / "script.txt") << script;
    const int display = 200 + static_cast<int>(::getpid() % 700);
    std::string sanitizers;
    for (const auto& [k, v] : testing::window_sanitizer_env()) sanitizers += " '" + k + "=" + v + "'";
    const std::string cmd = "cd " + dir.string() + " && env" + sanitizers + " ZORVA_CONFIG_ROOT=" + (dir / "cfg").string() +
                            " HOME=" + dir.string() + " XDG_RUNTIME_DIR= LANGUAGE=en ZORVA_GUI_PAGE=" + page +
                            " ZORVA_GUI_SCRIPT=" + (dir / "script.txt").string() + " " + extra_env +
                            " timeout 120 xvfb-run -a -n " + std::to_string(display) +
                            " -s '-screen 0 1600x1000x24' " ZORVA_GUI_BIN " > " + (dir / "out.txt").string() +
                            " 2>&1";
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  }

  RgbaImage png(const std::string& name) {
    const std::string bytes = read_all(dir / name);
    auto img = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(img) << name;
    return img.value_or(RgbaImage{});
  }

  fs::path dir;
};

Rgba pixel(const RgbaImage& img, int x, int y) {
  const auto* p = img.rgba.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

TEST_F(GuiProgram, StartsShowsItsFrameSwitchesPagesAndClosesCleanly) {
  const std::string script =
      "frames 3\npress language\nframes 2\nshot settings.png\ntexts settings.txt\nstate state.txt\n"
      "key ctrl+2\nframes 2\nstate state.txt\n"
      "key ctrl+5\nframes 2\nstate state.txt\n"
      "key escape\nframes 2\nstate state.txt\n"
      "key ctrl+1\nframes 2\nstate state.txt\nshot send.png\ntexts send.txt\n"
      "close\n";
  ASSERT_EQ(run(script, "settings"), 0) << read_all(dir / "out.txt");
  std::vector<std::string> states;
  for (auto l : lines(dir / "state.txt")) states.push_back(l.substr(0, l.find(" frames=")));
  EXPECT_EQ(states,
            (std::vector<std::string>{"page=settings collapsed=0", "page=receive collapsed=0",
                                      "page=activity collapsed=0", "page=receive collapsed=0",
                                      "page=send collapsed=0"}));

  const RgbaImage shot = png("settings.png");
  ASSERT_EQ(shot.width, 1280);
  ASSERT_EQ(shot.height, 940);
  const Palette& dark = dark_palette();
  // Navigation column and status bar in the panel colour, the page in the
  // window colour.
  EXPECT_EQ(pixel(shot, 200, 600), (Rgba{dark.panel_fill.r, dark.panel_fill.g, dark.panel_fill.b, 255}));
  EXPECT_EQ(pixel(shot, 640, 936), (Rgba{dark.panel_fill.r, dark.panel_fill.g, dark.panel_fill.b, 255}));
  EXPECT_EQ(pixel(shot, 1000, 700), (Rgba{dark.window_fill.r, dark.window_fill.g, dark.window_fill.b, 255}));

  const auto settings = lines(dir / "settings.txt");
  for (const char* want : {"Settings", "Language", "Polski", "Українська", "Русский", "Idle"})
    EXPECT_NE(std::find(settings.begin(), settings.end(), want), settings.end()) << want;
  const auto send = lines(dir / "send.txt");
  // The Send page opens on its header row.
  EXPECT_NE(std::find(send.begin(), send.end(), "Send and copy code"), send.end());
  const std::regex key_like("^[a-z0-9_]+(\\.[a-z0-9_]+)+$");
  for (const auto& t : settings) EXPECT_FALSE(std::regex_match(t, key_like)) << t;
  for (const auto& t : send) EXPECT_FALSE(std::regex_match(t, key_like)) << t;
  (void)png("send.png");
}

TEST_F(GuiProgram, ScreenshotHookAndPickerSeam) {
  // The picker stand-in answers the Add files button with two files that
  // exist (the picker drops paths the file system cannot confirm).
  fs::create_directories(dir / "zgui-dir");
  std::ofstream(dir / "zgui-a.txt") << "a";
  std::ofstream(dir / "zgui-dir" / "b.bin") << "b";
  std::ofstream(dir / "picker.sh") << "#!/bin/sh\necho " << (dir / "zgui-a.txt").string() << "\necho "
                                   << (dir / "zgui-dir" / "b.bin").string() << "\n";
  fs::permissions(dir / "picker.sh", fs::perms::owner_all);
  const std::string script = "frames 3\npress Drop files or folders to add them\nwait 20000 b.bin\nframes 3\ntexts send.txt\nclose\n";
  ASSERT_EQ(run(script, "send",
                "ZORVA_GUI_SCREENSHOT=" + (dir / "first.png").string() + " ZORVA_PICKER_CMD=" +
                    (dir / "picker.sh").string()),
            0)
      << read_all(dir / "out.txt");
  const RgbaImage first = png("first.png");
  EXPECT_EQ(first.width, 1280);
  const auto send = lines(dir / "send.txt");
  EXPECT_NE(std::find(send.begin(), send.end(), "zgui-a.txt"), send.end()) << read_all(dir / "send.txt");
  EXPECT_NE(std::find(send.begin(), send.end(), "b.bin"), send.end());
}

// Left alone, the window sleeps until input, a deadline or a wake: a second
// and a half of idling runs a handful of frames, not a busy loop.
TEST_F(GuiProgram, IdleWindowSleeps) {
  ASSERT_EQ(run("frames 3\nstate state.txt\nidle 1500\nstate state.txt\nclose\n", "send"), 0)
      << read_all(dir / "out.txt");
  const auto l = lines(dir / "state.txt");
  ASSERT_EQ(l.size(), 2u);
  auto frames = [](const std::string& line) { return std::stoi(line.substr(line.find("frames=") + 7)); };
  EXPECT_LT(frames(l[1]) - frames(l[0]), 40) << l[0] << " / " << l[1];
}

TEST_F(GuiProgram, BadScriptFailsWithItsLine) {
  EXPECT_EQ(run("frames 1\njump\n", "send"), 1);
  EXPECT_NE(read_all(dir / "out.txt").find("Error: script line 2: jump"), std::string::npos);
}

// The Update section against a loopback release endpoint: the check finds
// the release, the download is verified and staged, and both states are
// photographed.
TEST_F(GuiProgram, UpdateSectionChecksAndDownloadsFromTheReleaseEndpoint) {
  testing::HttpStub stub;
  const std::string installer = "#!/bin/sh\nexit 0\n";
  stub.set("/api/latest", {200, R"({"version":"0.29.0","assets":[{"platform":")" + std::string(kUpdatePlatform) +
                                    R"(","kind":"installer","file":"zorva-0.29.0-setup","url":")" +
                                    stub.url("/dl/setup") + R"(","sha256":")" + sha256_hex_of(installer) + R"("}]})"});
  stub.set("/dl/setup", {200, installer});
  const std::string script =
      "frames 3\npress Update\npress Check now\nwait 60000 is available\nframes 2\nshot available.png\n"
      "texts available.txt\npress Download update\nwait 60000 ready to install\nframes 2\nshot ready.png\n"
      "texts ready.txt\nclose\n";
  ASSERT_EQ(run(script, "settings",
                "ZORVA_RELEASE_ENDPOINT=" + stub.url("/api/latest") + " XDG_CACHE_HOME=" + (dir / "cache").string()),
            0)
      << read_all(dir / "out.txt");
  const auto available = lines(dir / "available.txt");
  for (const char* want : {"Zorva 0.29.0 is available.", "zorva-0.29.0-setup", "Download update", "zorva 0.28.1"})
    EXPECT_NE(std::find(available.begin(), available.end(), want), available.end()) << want;
  const auto ready = lines(dir / "ready.txt");
  EXPECT_NE(std::find(ready.begin(), ready.end(), "Zorva 0.29.0 is ready to install."), ready.end());
  EXPECT_NE(std::find(ready.begin(), ready.end(), "Install and restart"), ready.end());
  EXPECT_EQ(read_all(dir / "cache" / "zorva" / "updates" / "0.29.0" / ("zorva-0.29.0" + std::string(kInstallerSuffix))),
            installer);
  EXPECT_EQ(png("available.png").width, 1280);
  EXPECT_EQ(png("ready.png").width, 1280);
}

// One transfer each way through the real widgets, against `zorva` on a
// loopback signalling server: the Start, Send, Receive, Activity, SAS and
// stop views are drawn, photographed and read back.
class GuiTransfer : public GuiProgram {
 protected:
  void SetUp() override {
    GuiProgram::SetUp();
    ASSERT_TRUE(hub.ok()) << hub.output();
    std::ofstream(dir / "cfg" / "gui_settings.json")
        << R"({"security_profile": "paranoid", "theme": "dark", "signal": ")" << hub.url() << R"(", "out_dir": ")"
        << (dir / "got").string() << R"("})";
  }

  // The program in the background, under Xvfb, with `script`.
  zorva::test::Process start_gui(const std::string& script, std::vector<std::string> args, const std::string& page) {
    std::ofstream(dir / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir, page);
    for (const auto& [k, v] : hub.env()) o.env[k] = v;
    return testing::start_gui_under_xvfb(o, args, 240);
  }
  zorva::test::Process start_cli(std::vector<std::string> args, const std::string& code) {
    zorva::test::Process::Options o;
    o.env = hub.env();
    o.env["ZORVA_CONFIG_ROOT"] = (dir / "cli-cfg").string();
    o.env["HOME"] = dir.string();
    o.stdin_data = "y\n";  // the window's side requires the check, so this one asks too
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string a : std::vector<std::string>{"--yes", "--no-usage-stats", "--signal", hub.url(), "--code", code,
                                                  "--wait", "90"})
      argv.push_back(a);
    return zorva::test::Process::spawn(argv, o);
  }
  void expect_text(const std::string& file, const std::string& want) {
    const auto l = lines(dir / file);
    EXPECT_NE(std::find(l.begin(), l.end(), want), l.end()) << want << " in " << file << ":\n" << read_all(dir / file);
  }

  testing::LoopbackHub hub;
};

TEST_F(GuiTransfer, SendsToTheCliThroughTheWidgetsAndStops) {
  const std::string data = testing::write_random_file(dir / "zg-send.bin", 2 << 20, 3);
  // Started without a page: the Start view first; the file dropped onto it
  // opens the Send page with the file in its list.
  const std::string script =
      "frames 3\nwait 10000 Welcome to zorva\nshot start.png\ntexts start.txt\n"
      "drop " + (dir / "zg-send.bin").string() + "\nwait 20000 zg-send.bin\npress Send\nwait 20000 Stop hosting\nframes 3\ntexts code.txt\n"
      "wait 120000 Verify the security code\nshot sas.png\ntexts sas.txt\npress Codes match \u2014 continue\n"
      "wait 120000 Transfer complete\nframes 2\nshot send.png\ntexts send.txt\n"
      "key ctrl+5\nwait 10000 Sending files\nframes 2\nshot activity.png\ntexts activity.txt\n"
      "key ctrl+1\npress Send\nwait 20000 Stop hosting\n"
      "press Stop hosting\nwait 10000 Stop current transfer?\nshot stop.png\npress Stop transfer\n"
      "wait 10000 Disconnected\ntexts stopped.txt\nclose\n";
  auto gui = start_gui(script, {}, "");
  // The code the Send page shows, read from the texts of its frame.
  std::string code;
  for (int i = 0; i < 600 && code.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    const auto l = lines(dir / "code.txt");
    for (std::size_t k = 0; k + 1 < l.size(); ++k)
      if (l[k] == "Code") code = l[k + 1];
  }
  ASSERT_FALSE(code.empty()) << gui.output();
  auto recv = start_cli({"recv", "--out", (dir / "out").string()}, code);
  ASSERT_EQ(recv.wait(180s), std::optional<int>(0)) << recv.output() << gui.output();
  ASSERT_EQ(gui.wait(180s), std::optional<int>(0)) << gui.output();
  EXPECT_TRUE(read_all(dir / "out" / "zg-send.bin") == data);

  expect_text("start.txt", "Welcome to zorva");
  expect_text("sas.txt", "You are sending files.");
  expect_text("sas.txt", "Codes differ \u2014 cancel");
  // The receiver had its file and left: the send says it ended, and a new
  // one starts from the Send button.
  expect_text("send.txt", "Transfer complete");
  EXPECT_EQ(read_all(dir / "send.txt").find("Stop hosting"), std::string::npos) << read_all(dir / "send.txt");
  expect_text("activity.txt", "Transfer complete");
  expect_text("stopped.txt", "Disconnected");
  for (const char* shot : {"start.png", "sas.png", "send.png", "activity.png", "stop.png"}) {
    const RgbaImage img = png(shot);
    EXPECT_EQ(img.width, 1280) << shot;
  }
  // The SAS dialog dims the window: the navigation column is darker than
  // its panel colour under the black veil.
  const Palette& dark = dark_palette();
  const Rgba veiled = pixel(png("sas.png"), 100, 600);
  EXPECT_LT(veiled.r + veiled.g + veiled.b, dark.panel_fill.r + dark.panel_fill.g + dark.panel_fill.b);
}

TEST_F(GuiTransfer, ReceivesFromTheCliThroughTheWidgets) {
  const std::string data = testing::write_random_file(dir / "zg-recv.bin", 2 << 20, 4);
  const std::string code = fresh_code(false);
  auto send = start_cli({"send", (dir / "zg-recv.bin").string()}, code);
  // The Save to folder comes from the folder picker (its stand-in here).
  fs::create_directories(dir / "chosen");
  std::ofstream(dir / "picker.sh") << "#!/bin/sh\necho " << (dir / "chosen").string() << "\n";
  fs::permissions(dir / "picker.sh", fs::perms::owner_all);
  const std::string script =
      "frames 3\npress \u2026\nwait 20000 " + (dir / "chosen").string() + "\npress Receive\nwait 120000 Verify the security code\ntexts sas.txt\n"
      "press Codes match \u2014 continue\nwait 120000 Download all\nshot listed.png\ntexts listed.txt\n"
      "press Download all\nwait 120000 Disconnected\nframes 2\nshot receive.png\ntexts receive.txt\nclose\n";
  auto gui = start_gui(script, {"zorva://r/" + code}, "");
  ASSERT_EQ(gui.wait(200s), std::optional<int>(0)) << gui.output() << send.output();
  ASSERT_EQ(send.wait(60s), std::optional<int>(0)) << send.output();
  EXPECT_TRUE(read_all(dir / "chosen" / "zg-recv.bin") == data);
  expect_text("sas.txt", "You are receiving files.");
  expect_text("listed.txt", "zg-recv.bin");
  // Every file asked for arrived: no row says otherwise.
  EXPECT_EQ(read_all(dir / "receive.txt").find("not received"), std::string::npos) << read_all(dir / "receive.txt");
  EXPECT_EQ(png("receive.png").width, 1280);
  EXPECT_EQ(png("listed.png").width, 1280);
}

}  // namespace
}  // namespace zorva::gui
