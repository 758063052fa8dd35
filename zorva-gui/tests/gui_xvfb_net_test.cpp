// The real program under Xvfb, driven by its scripted input seam: it starts,
// shows its frame in the theme's colours, switches pages and closes cleanly.
#include "platform/images.hpp"
#include "ui/theme.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;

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
    const std::string cmd = "cd " + dir.string() + " && env ZORVA_CONFIG_ROOT=" + (dir / "cfg").string() +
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
      "frames 3\nshot settings.png\ntexts settings.txt\nstate state.txt\n"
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
  EXPECT_NE(std::find(send.begin(), send.end(), "Send files"), send.end());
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
  // "Add files…" where the Send page lays it out at 1280 x 940.
  const std::string script = "frames 3\nclick 264 180\nframes 5\ntexts send.txt\nclose\n";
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

}  // namespace
}  // namespace zorva::gui
