// Windows of the real program that share one profile's settings file, each
// on a virtual screen of its own and driven with real X input: a change made
// in one window survives what the other writes later (each writes only what
// its user changed, over the file as it is then).
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/core/app_settings.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SettingsWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
      GTEST_SKIP() << "Xvfb or xdotool not installed";
    dir = fs::temp_directory_path() / ("zgui_writers_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    artifacts = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "settings_writers";
    fs::create_directories(artifacts);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  // One window on `x` over the shared configuration root, running `script`
  // (kept as `name`.txt) on the Settings page.
  zorva::test::Process window(const testing::XDisplay& x, const std::string& name, const std::string& script) {
    std::ofstream(dir / (name + ".txt")) << script;
    auto o = testing::scripted_gui_options(dir, "settings");
    o.env["ZORVA_GUI_SCRIPT"] = (dir / (name + ".txt")).string();
    return testing::start_gui_on(x, o, 150);
  }
  std::string path(const std::string& name) const { return (dir / name).string(); }
  // The settings file's record, or the all-absent one.
  core::AppSettings settings() const {
    std::error_code ec;
    if (!fs::exists(dir / "cfg" / "gui_settings.json", ec)) return {};
    return core::parse_settings(zorva::test::read_file(dir / "cfg" / "gui_settings.json")).value_or(core::AppSettings{});
  }
  // Waits until the file says `what`.
  template <class Says>
  bool file_says(Says what) const {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms))
      if (what(settings())) return true;
    return false;
  }
  // A click at the drawn item `text` of the dump `buttons`.
  bool click(const testing::XDisplay& x, unsigned long win, const std::string& buttons, const std::string& text) {
    const auto b = testing::find_button(testing::buttons_when_written(dir / buttons), text);
    EXPECT_TRUE(b) << text << " is not drawn:\n" << zorva::test::read_file(dir / buttons);
    return b && x.click(win, b->x, b->y);
  }

  fs::path dir, artifacts;
};

// Two windows read the same settings. In the first the user picks MB/s, in
// the second, whose copy still says Mbit/s, the dark theme, and then the
// first one picks mebibytes: the file ends with all three, none put back by
// the other window's stale copy.
TEST_F(SettingsWriters, AChangeInOneWindowSurvivesTheOthersWrite) {
  testing::write_window_settings(dir / "cfg" / "gui_settings.json", "ws://127.0.0.1:9/ws", "en",
                                 R"("speed_units": "mbps", "storage_units": "mb", )");
  testing::XDisplay x1, x2;
  ASSERT_TRUE(x1.ok() && x2.ok()) << x1.output() << x2.output();
  const std::string script = "wait 60000 Speed units\nframes 3\nbuttons %B\nidle 120000 %G\nframes 3\nbuttons %B\n"
                             "idle 120000 %H\nframes 3\nshot %S\nclose\n";
  const auto script_of = [&](const std::string& n) {
    std::string s = script;
    for (const auto& [mark, file] : {std::pair{"%B", path(n + "-buttons.txt")}, std::pair{"%G", path(n + "-go")},
                                     std::pair{"%H", path(n + "-end")},
                                     std::pair{"%S", (artifacts / (n + ".png")).string()}})
      for (std::size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, 2, file);
    return s;
  };
  auto one = window(x1, "one", script_of("one"));
  auto two = window(x2, "two", script_of("two"));
  const auto w1 = x1.find_window("zorva");
  const auto w2 = x2.find_window("zorva");
  ASSERT_TRUE(w1 && w2) << one.output() << two.output();

  ASSERT_TRUE(click(x1, *w1, "one-buttons.txt", "Megabytes per second (MB/s)"));
  ASSERT_TRUE(file_says([](const core::AppSettings& s) { return s.speed_units == "mbs"; })) << one.output();
  ASSERT_TRUE(click(x2, *w2, "two-buttons.txt", "Dark"));
  ASSERT_TRUE(file_says([](const core::AppSettings& s) { return s.theme == "dark"; })) << two.output();
  std::this_thread::sleep_for(1s);  // any later write of the second window's copy
  EXPECT_EQ(settings().speed_units, "mbs") << "the second window put back its copy's speed units";

  // The first window, whose copy says light, changes the storage units.
  std::ofstream(dir / "one-go") << "go";
  fs::remove(dir / "one-buttons.txt");
  ASSERT_TRUE(x1.wake(*w1));
  ASSERT_TRUE(click(x1, *w1, "one-buttons.txt", "Mebibytes (MiB)"));
  ASSERT_TRUE(file_says([](const core::AppSettings& s) { return s.storage_units == "mib"; })) << one.output();
  std::this_thread::sleep_for(1s);
  const auto end = settings();
  EXPECT_EQ(end.theme, "dark") << "the first window put back its copy's theme";
  EXPECT_EQ(end.speed_units, "mbs");
  EXPECT_EQ(end.storage_units, "mib");
  // Both windows close; their last saves keep what the other wrote.
  for (const auto& [x, w, n] : {std::tuple{&x1, *w1, "one"}, std::tuple{&x2, *w2, "two"}}) {
    std::ofstream(dir / (std::string(n) + "-go")) << "go";
    std::ofstream(dir / (std::string(n) + "-end")) << "go";
    EXPECT_TRUE(x->wake(w));
  }
  EXPECT_EQ(one.wait(60s), std::optional<int>(0)) << one.output();
  EXPECT_EQ(two.wait(60s), std::optional<int>(0)) << two.output();
  EXPECT_EQ(settings().theme, "dark");
  EXPECT_EQ(settings().speed_units, "mbs");
}

}  // namespace
}  // namespace zorva::gui
