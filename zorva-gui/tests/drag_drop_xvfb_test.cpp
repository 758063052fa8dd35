// Files dragged from another program onto the real window on a virtual
// screen: a drag source of the test's own speaks the X drag-and-drop
// protocol to the window as a file manager does. While the files are over
// the Send page the whole window is dimmed under "Drop files or folders to
// add them"; the hint goes when the drag leaves, and a drop adds the files
// to the send list (their pictures kept in the build folder).
#include "x_display.hpp"
#include "x_drag_source.hpp"
#include "xvfb_program.hpp"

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

const std::string kHint = "Drop files or folders to add them";

using testing::read_lines;
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}
long count_of(const std::vector<std::string>& lines, const std::string& s) {
  return std::count(lines.begin(), lines.end(), s);
}

struct Pixel {
  int r = 0, g = 0, b = 0;
};
Pixel pixel(const RgbaImage& img, int x, int y) {
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) return {-1, -1, -1};
  const auto* p = img.rgba.data() + (static_cast<std::size_t>(y) * img.width + x) * 4;
  return {p[0], p[1], p[2]};
}
// The points of `img` in the box (x0, y0)-(x1, y1) that are near white.
std::size_t white_in(const RgbaImage& img, int x0, int y0, int x1, int y1) {
  std::size_t n = 0;
  for (int y = std::max(y0, 0); y < std::min(y1, img.height); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, img.width); ++x) {
      const Pixel p = pixel(img, x, y);
      n += p.r >= 200 && p.g >= 200 && p.b >= 200;
    }
  return n;
}
// `veiled` is `under` behind black at alpha 160 (a step of rounding apart).
bool veiled_over(Pixel veiled, Pixel under) {
  auto near = [](int v, int u) { return std::abs(v - u * 95 / 255) <= 2; };
  return near(veiled.r, under.r) && near(veiled.g, under.g) && near(veiled.b, under.b);
}

class FileDrag : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.output();
    dir = fs::temp_directory_path() / ("zgui_drag_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "files");
    artifacts = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "drag";
    fs::create_directories(artifacts);
    std::ofstream(dir / "cfg" / "gui_settings.json") << R"({"security_profile": "standard", "theme": "dark"})";
    std::ofstream(dir / "files" / "two words.bin") << "first file";
    std::ofstream(dir / "files" / "b.bin") << "second";
    uris = {testing::file_uri((dir / "files" / "two words.bin").string()),
            testing::file_uri((dir / "files" / "b.bin").string())};
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  zorva::test::Process start(const std::string& script) {
    std::ofstream(dir / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir, "send");
    o.env["DISPLAY"] = x.name();
    return zorva::test::Process::spawn({"timeout", "150", ZORVA_GUI_BIN}, o);
  }
  std::string go(const std::string& name) const { return (dir / name).string(); }
  void release(const std::string& name) {
    std::ofstream(dir / name) << "go";
    EXPECT_TRUE(x.wake(*win));
  }
  std::vector<std::string> texts(const std::string& file) {
    EXPECT_TRUE(testing::wait_for_file(dir / file)) << file;
    std::this_thread::sleep_for(200ms);
    return read_lines(dir / file);
  }
  // The window with the pointer resting at (px, py), once it settled.
  RgbaImage at_rest() {
    EXPECT_TRUE(x.xdotool("mousemove --window " + std::to_string(*win) + " " + std::to_string(px) + " " +
                          std::to_string(py)));
    std::this_thread::sleep_for(800ms);
    return x.capture(*win);
  }
  // Checks the picture shows the hint: every corner veiled, white text in the middle.
  void expect_hint(const RgbaImage& shot, const RgbaImage& rest, const std::string& name) {
    testing::write_png(artifacts / (name + ".png"), shot);
    ASSERT_EQ(shot.width, rest.width);
    const int w = shot.width, h = shot.height;
    for (const auto& [cx, cy] : {std::pair{12, 12}, std::pair{w - 12, 12}, std::pair{12, h - 12}, std::pair{w - 12, h - 12}})
      EXPECT_TRUE(veiled_over(pixel(shot, cx, cy), pixel(rest, cx, cy))) << name << " at " << cx << "," << cy;
    EXPECT_GT(white_in(shot, w / 2 - 200, h / 2 - 20, w / 2 + 200, h / 2 + 20), 300u) << name;
    EXPECT_EQ(white_in(rest, w / 2 - 200, h / 2 - 20, w / 2 + 200, h / 2 + 20), 0u) << name;
  }

  testing::XDisplay x;
  std::optional<unsigned long> win;
  fs::path dir, artifacts;
  std::vector<std::string> uris;
  const int px = 900, py = 700;  // where the drag points, clear of the page's controls
};

// A file manager's drag (its types listed on its window) over the Send
// page, then away again: the hint is on the screen while the files are
// over the window and gone, without any other input, once they leave.
TEST_F(FileDrag, TheHintCoversTheWindowWhileFilesAreOverItAndGoesOnLeave) {
  auto gui = start("frames 3\ntexts t0.txt\nidle 90000 " + go("go1") + "\ntexts t-over.txt\nidle 90000 " + go("go2") +
                   "\ntexts t-left.txt\nframes 2\nclose\n");
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  const auto t0 = texts("t0.txt");
  const RgbaImage rest = at_rest();
  testing::write_png(artifacts / "send-at-rest.png", rest);

  testing::XDragSource source(x.name(), uris, true);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source.enter(*win)) << "the window is not a drop target";
  EXPECT_EQ(source.move_to(px, py), std::optional<bool>(true));
  std::this_thread::sleep_for(600ms);
  expect_hint(x.capture(*win), rest, "send-files-over");
  release("go1");
  EXPECT_EQ(count_of(texts("t-over.txt"), kHint), count_of(t0, kHint) + 1);
  // A drag that only passes asks nothing of the source.
  EXPECT_EQ(source.list_requests(), 0);

  source.leave();
  std::this_thread::sleep_for(800ms);
  const RgbaImage left = x.capture(*win);
  testing::write_png(artifacts / "send-after-leave.png", left);
  EXPECT_EQ(testing::differing_pixels(rest, left), 0u);
  release("go2");
  EXPECT_EQ(count_of(texts("t-left.txt"), kHint), count_of(t0, kHint));
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
}

// A drop (the file list among the first three types): the window asks the
// source for the list once and finishes the drop, the hint goes and both
// files, one with a space in its name, join the send list.
TEST_F(FileDrag, ADropAddsTheFilesAndEndsTheHint) {
  auto gui = start("frames 3\ntexts t0.txt\nwait 90000 two words.bin\nwait 20000 b.bin\nframes 3\ntexts t-dropped.txt\n"
                   "idle 90000 " + go("go1") + "\nframes 2\nclose\n");
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  texts("t0.txt");
  const RgbaImage rest = at_rest();

  testing::XDragSource source(x.name(), uris, false);
  ASSERT_TRUE(source.ok());
  ASSERT_TRUE(source.enter(*win));
  EXPECT_EQ(source.move_to(px, py), std::optional<bool>(true));
  std::this_thread::sleep_for(600ms);
  expect_hint(x.capture(*win), rest, "send-before-drop");
  EXPECT_TRUE(source.drop());
  EXPECT_EQ(source.list_requests(), 1);

  const auto dropped = texts("t-dropped.txt");
  EXPECT_EQ(count_of(dropped, "two words.bin"), 1) << joined(dropped);
  EXPECT_EQ(count_of(dropped, "b.bin"), 1);
  std::this_thread::sleep_for(500ms);
  const RgbaImage after = x.capture(*win);
  testing::write_png(artifacts / "send-after-drop.png", after);
  for (const auto& [cx, cy] : {std::pair{12, 12}, std::pair{after.width - 12, after.height - 12}}) {
    const Pixel a = pixel(after, cx, cy), r = pixel(rest, cx, cy);
    EXPECT_TRUE(a.r == r.r && a.g == r.g && a.b == r.b) << "still veiled at " << cx << "," << cy;
  }
  release("go1");
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
}

}  // namespace
}  // namespace zorva::gui
