// The frame loop against real X input: after a click the window settles on
// its own. What the X server shows once the program went to sleep must be
// what a fresh frame draws: a language switch is drawn in full (the
// navigation drawn before the click's effect included) and a popup opened by
// a click is on the screen without a further mouse move. Keys and
// characters typed between two frames are taken in the order typed.
#include "i18n/i18n.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"
#include "x_display.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::read_lines;
using testing::has_line;


class FrameLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.output();
    dir = fs::temp_directory_path() / ("zgui_loop_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    std::ofstream(dir / "cfg" / "gui_settings.json") << R"({"security_profile": "standard", "theme": "dark"})";
    artifacts = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "frame_loop";
    fs::create_directories(artifacts);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  zorva::test::Process start(const std::string& script, const std::string& page) {
    std::ofstream(dir / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir, page);
    o.env["DISPLAY"] = x.name();
    return zorva::test::Process::spawn({"timeout", "150", ZORVA_GUI_BIN}, o);
  }
  template <class Input>
  void type_while_stopped(Input input, std::vector<std::string>& edited, const std::string& first = "qz",
                          bool stop = true);
  // The script's steps up to the Receive page's code field holding `first`
  // (its place dumped to field.txt).
  static std::string typing_script(const std::string& first) {
    return "frames 3\nwait 20000 Paste\nframes 3\nbuttons field.txt\nwait 30000 " + first + "\nframes 2\n";
  }
  // Clicks the code field of the program `gui` (run with typing_script)
  // with the pointer, and types `first` into it with real X input.
  void click_and_type(const zorva::test::Process& gui, unsigned long win, const std::string& first,
                      testing::DrawnButton& field) {
    ASSERT_TRUE(testing::wait_for_file(dir / "field.txt")) << gui.output();
    const auto found = testing::find_button(testing::read_buttons(dir / "field.txt"), "field:code");
    ASSERT_TRUE(found) << zorva::test::read_file(dir / "field.txt");
    field = *found;
    ASSERT_TRUE(x.click(win, field.x, field.y));
    ASSERT_TRUE(x.xdotool("windowfocus --sync " + std::to_string(win) + " type --delay 30 '" + first + "'"));
  }
  // The last frame of a watch dump whose program has ended (each of its
  // frames is whole then): its drawn texts.
  static std::vector<std::string> last_watched_frame(const fs::path& dump) {
    std::vector<std::string> frame;
    for (const auto& l : read_lines(dump)) {
      if (l.rfind("frame ", 0) == 0) frame.clear();
      else frame.push_back(l);
    }
    return frame;
  }

  // Clicks the item drawn as `text` in the dump `buttons`, lets the program
  // go to sleep, and compares the screen with the next frame the program
  // draws (`shot`, released by `go`): the number of differing pixels.
  std::size_t click_and_compare(unsigned long win, const std::string& buttons, const std::string& text,
                                const std::string& go, const std::string& shot, const std::string& name,
                                const std::function<void()>& at_rest = {}) {
    EXPECT_TRUE(testing::wait_for_file(dir / buttons)) << buttons;
    const auto b = testing::find_button(testing::read_buttons(dir / buttons), text);
    EXPECT_TRUE(b) << text << " not drawn";
    if (!b) return SIZE_MAX;
    EXPECT_TRUE(x.click(win, b->x, b->y));
    // No input from here on: whatever the program draws now, it draws on
    // its own.
    std::this_thread::sleep_for(1500ms);
    const RgbaImage rest = x.capture(win);
    testing::write_png(artifacts / (name + "-at-rest.png"), rest);
    if (at_rest) at_rest();
    std::ofstream(dir / go) << "go";
    // A key without meaning wakes the loop for the fresh frame.
    EXPECT_TRUE(x.wake(win));
    // The program puts its outputs in place only once written whole.
    EXPECT_TRUE(testing::wait_for_file(dir / shot));
    const std::string bytes = zorva::test::read_file(dir / shot);
    const auto fresh = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_TRUE(fresh) << shot;
    if (!fresh) return SIZE_MAX;
    fs::copy_file(dir / shot, artifacts / (name + "-fresh.png"), fs::copy_options::overwrite_existing);
    return testing::differing_pixels(rest, *fresh);
  }

  testing::XDisplay x;
  fs::path dir, artifacts;
};

// The firewall window grows by the outcome line when the add's answer comes
// back from its worker: the window is drawn whole, its buttons included,
// without a further input (an auto-fitted window is laid out for content
// that grew only in the frame after it grew).
TEST_F(FrameLoop, AWindowThatGrowsAfterABackgroundAnswerIsDrawnWhole) {
  const std::string script = "firewall asking\nwait 30000 Firewall: exception needed\nframes 3\nbuttons b0.txt\n"
                             "idle 90000 " + (dir / "go0").string() + "\nframes 2\nbuttons b1.txt\nidle 90000 " +
                             (dir / "go1").string() + "\nframes 2\ntexts t1.txt\nclose\n";
  auto gui = start(script, "start");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  ASSERT_TRUE(testing::wait_for_file(dir / "b0.txt")) << gui.output();
  const auto chip = testing::find_button(testing::read_buttons(dir / "b0.txt"), "Firewall: exception needed");
  ASSERT_TRUE(chip) << zorva::test::read_file(dir / "b0.txt");
  ASSERT_TRUE(x.click(*win, chip->x, chip->y));
  std::this_thread::sleep_for(800ms);
  std::ofstream(dir / "go0") << "go";
  EXPECT_TRUE(x.wake(*win));
  ASSERT_TRUE(testing::wait_for_file(dir / "b1.txt")) << gui.output();
  // The window's own button (dialogs are drawn last).
  const auto add = testing::find_button(testing::read_buttons(dir / "b1.txt"), "Add exception");
  ASSERT_TRUE(add) << zorva::test::read_file(dir / "b1.txt");
  ASSERT_TRUE(x.click(*win, add->x, add->y));
  EXPECT_EQ(rest_against_pointer_move(x, *win, artifacts, "firewall-outcome"), 0u);
  std::ofstream(dir / "go1") << "go";
  EXPECT_TRUE(x.wake(*win));
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  const auto t1 = read_lines(dir / "t1.txt");
  EXPECT_TRUE(std::any_of(t1.begin(), t1.end(), [](const std::string& l) {
    return l.starts_with("Could not add firewall exception: ");
  })) << zorva::test::read_file(dir / "t1.txt");
  EXPECT_TRUE(has_line(t1, "Close")) << zorva::test::read_file(dir / "t1.txt");
}

// The program run by `timeout` (pid `parent`): its process id, none when it
// is not there.
std::optional<int> child_of(int parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children");
  int pid = 0;
  if (in >> pid) return pid;
  return std::nullopt;
}
// Whether process `pid` is stopped (the state field of /proc/PID/stat).
bool stopped(int pid) {
  const std::string stat = zorva::test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

TEST_F(FrameLoop, ALanguageSwitchAndANewPopupAreDrawnWithoutFurtherInput) {
  // The fresh frame's picture and texts come from one frame.
  const std::string script =
      "frames 3\nbuttons b0.txt\nidle 90000 " + (dir / "go0").string() + "\nframes 2\nbuttons b1.txt\nidle 90000 " +
      (dir / "go1").string() +
      "\nshot fresh1.png\ntexts t1.txt\nbuttons b2.txt\nidle 90000 " + (dir / "go2").string() +
      "\nshot fresh2.png\ntexts t2.txt\nframes 2\nclose\n";
  auto gui = start(script, "settings");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();

  // The language list of the General section, opened from its combo box;
  // the navigation column, drawn before it, must follow in the same
  // settled picture.
  ASSERT_TRUE(testing::wait_for_file(dir / "b0.txt"));
  const auto combo = testing::find_button(testing::read_buttons(dir / "b0.txt"), "language");
  ASSERT_TRUE(combo);
  EXPECT_TRUE(x.click(*win, combo->x, combo->y));
  std::this_thread::sleep_for(800ms);
  std::ofstream(dir / "go0") << "go";
  EXPECT_TRUE(x.wake(*win));
  // The choice also reaches the settings file without another event.
  auto saved = [&] {
    const std::string settings = zorva::test::read_file(dir / "cfg" / "gui_settings.json");
    EXPECT_NE(settings.find("\"de\""), std::string::npos) << settings;
  };
  EXPECT_EQ(click_and_compare(*win, "b1.txt", "Deutsch", "go1", "fresh1.png", "language", saved), 0u);
  set_language("de");
  const std::string send_de = translate("lan.send"), contacts_de = translate("nav.contacts");
  set_language("en");
  ASSERT_NE(send_de, "Send");
  const auto t1 = read_lines(dir / "t1.txt");
  EXPECT_TRUE(has_line(t1, send_de)) << send_de;
  EXPECT_TRUE(has_line(t1, contacts_de)) << contacts_de;

  // The account chip opens its menu: the popup is on the screen at once
  // (and the fresh frame, equal to the screen, shows it).
  EXPECT_EQ(click_and_compare(*win, "b2.txt", "account-chip", "go2", "fresh2.png", "popup"), 0u);
  set_language("de");
  const std::string sign_in_de = translate("settings.sign_in");
  set_language("en");
  EXPECT_TRUE(has_line(read_lines(dir / "t2.txt"), sign_in_de)) << sign_in_de;

  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
}

// `first` ("qz") typed into the Receive page's code field; then the
// program is stopped while `input(window, field)` sends its X input, so that
// all of it waits for one frame, and let go (with `stop` false it runs on
// and takes the input as it comes). `edited`: the texts of the
// last frame the program drew by itself in the 4 s after (watched: the loop
// sleeps as without the script, so a press left for a frame that never
// comes is never drawn).
template <class Input>
void FrameLoop::type_while_stopped(Input input, std::vector<std::string>& edited, const std::string& first,
                                   bool stop) {
  const fs::path watched = dir / "watched.txt";
  const std::string script = typing_script(first) + "texts typed.txt\nwatch " + watched.string() + "\nidle 120000 " +
                             (dir / "edited.flag").string() + "\nidle 4000\nclose\n";
  auto gui = start(script, "receive");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  testing::DrawnButton field;
  click_and_type(gui, *win, first, field);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(testing::wait_for_file(dir / "typed.txt")) << gui.output();
  ASSERT_TRUE(has_line(read_lines(dir / "typed.txt"), first)) << zorva::test::read_file(dir / "typed.txt");

  const auto pid = child_of(gui.pid());
  ASSERT_TRUE(pid);
  if (stop) {
    ASSERT_EQ(::kill(*pid, SIGSTOP), 0);
    for (int i = 0; i < 500 && !stopped(*pid); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(stopped(*pid));
  }
  std::ofstream(dir / "edited.flag") << "go";
  const bool sent = input(*win, field);
  if (stop) ::kill(*pid, SIGCONT);
  ASSERT_TRUE(sent);
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  edited = last_watched_frame(watched);
}

// Backspace, a letter, Home and another letter typed while the program
// draws no frame (a busy machine): the next frames take them in that order,
// "qz" becomes "yqx".
TEST_F(FrameLoop, KeysAndLettersTypedBetweenTwoFramesAreTakenInOrder) {
  std::vector<std::string> edited;
  type_while_stopped([&](auto, const auto&) {
    return x.xdotool("key BackSpace") && x.xdotool("type x") && x.xdotool("key Home") && x.xdotool("type y");
  }, edited);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(has_line(edited, "yqx")) << zorva::test::read_file(dir / "watched.txt");
  EXPECT_FALSE(has_line(edited, "qz")) << zorva::test::read_file(dir / "watched.txt");
}

// Several presses of one key (BackSpace, Left) typed while the program
// draws no frame, 1 ms or 30 ms apart: each press counts, and a letter
// typed after them comes where they left the cursor, in a frame the loop
// drew by itself.
TEST_F(FrameLoop, EachPressOfOneKeyTypedBetweenTwoFramesCounts) {
  struct Case {
    const char* what;
    const char* keys;  // xdotool's key list
    int delay_ms;
    const char* edited;
  };
  const Case cases[] = {
      {"five BackSpaces 1 ms apart", "BackSpace BackSpace BackSpace BackSpace BackSpace", 1, "abc"},
      {"five BackSpaces 30 ms apart", "BackSpace BackSpace BackSpace BackSpace BackSpace", 30, "abc"},
      {"Left three times and a letter", "Left Left Left x", 1, "abcdexfgh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* f : {"field.txt", "typed.txt", "edited.flag", "watched.txt"}) fs::remove(dir / f);
    std::vector<std::string> edited;
    type_while_stopped([&](auto, const auto&) {
      return x.xdotool("key --delay " + std::to_string(c.delay_ms) + " " + c.keys);
    }, edited, "abcdefgh");
    if (HasFatalFailure()) return;
    EXPECT_TRUE(has_line(edited, c.edited)) << zorva::test::read_file(dir / "watched.txt");
  }
}

// Keys with and without modifiers typed 1 ms apart into a running window,
// and 30 ms apart while it draws no frame: each press keeps the modifiers
// that were down when it was made. Shift pressed right after Home (for the
// next letter) must not make it Shift+Home, which would select the text the
// capital then replaces; Ctrl pressed right after BackSpace (for a paste)
// must not make it Ctrl+BackSpace, which deletes a word. (The screen's
// clipboard is empty: the paste adds nothing.)
TEST_F(FrameLoop, EachKeyKeepsTheModifiersItWasPressedWith) {
  struct Case {
    const char* keys;  // xdotool's key list, after "qz" typed into the field
    const char* edited;
  };
  const Case cases[] = {
      {"BackSpace BackSpace a b c Home shift+x End z", "Xabcz"},
      {"BackSpace BackSpace a b c Left Left shift+x End BackSpace", "aXb"},
      {"BackSpace BackSpace a b c comma d e f BackSpace ctrl+v", "abc,de"},
  };
  struct Way {
    const char* what;
    bool stop;
    int delay_ms;
  };
  for (const Way way : {Way{"running, 1 ms apart", false, 1}, Way{"stopped, 30 ms apart", true, 30}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.keys) + ", " + way.what);
      for (const char* f : {"field.txt", "typed.txt", "edited.flag", "watched.txt"}) fs::remove(dir / f);
      std::vector<std::string> edited;
      type_while_stopped([&](auto, const auto&) {
        return x.xdotool("key --delay " + std::to_string(way.delay_ms) + " " + c.keys);
      }, edited, "qz", way.stop);
      if (HasFatalFailure()) return;
      EXPECT_TRUE(has_line(edited, c.edited)) << zorva::test::read_file(dir / "watched.txt");
    }
  }
}

// Five BackSpaces in one flush of XTest requests while the window's loop
// sleeps (it wakes for them): five characters go, in a frame the loop drew
// by itself.
TEST_F(FrameLoop, FiveBackSpacesInOneFlushDeleteFiveCharacters) {
  const fs::path watched = dir / "watched.txt";
  const std::string script = typing_script("abcdefgh") + "watch " + watched.string() + "\nidle 120000 " +
                             (dir / "sent").string() + "\nidle 4000\nclose\n";
  auto gui = start(script, "receive");
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  testing::DrawnButton field;
  click_and_type(gui, *win, "abcdefgh", field);
  if (HasFatalFailure()) return;
  // The loop is asleep once the typed text is drawn and nothing moves.
  std::this_thread::sleep_for(1500ms);
  std::ofstream(dir / "sent") << "go";
  ASSERT_TRUE(x.key_burst(*win, "BackSpace", 5, 0ms));
  ASSERT_EQ(gui.wait(60s), std::optional<int>(0)) << gui.output();
  EXPECT_TRUE(has_line(last_watched_frame(watched), "abc")) << zorva::test::read_file(watched);
}

// Letters typed and a click away from the field between two frames: the
// letters stay in the field, taken before the click that leaves it.
TEST_F(FrameLoop, LettersTypedRightBeforeAClickAwayStayInTheirField) {
  std::vector<std::string> edited;
  // Below the field, on the page itself: a click that only leaves the field.
  type_while_stopped([&](auto win, const auto& field) {
    return x.xdotool("type wv") && x.click(win, field.x, field.y + 160);
  }, edited);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(has_line(edited, "qzwv")) << zorva::test::read_file(dir / "watched.txt");
}

// Ctrl+A and Backspace, 12 ms apart, while the program draws no frame: the
// release of Ctrl waits for the frame after the one that sees A down, and
// Backspace must not meet Ctrl still down there (Ctrl+Backspace deletes a
// word): the whole text goes, not its last word.
TEST_F(FrameLoop, SelectAllThenBackspaceTypedBetweenTwoFramesDeletesEverything) {
  std::vector<std::string> edited;
  const std::string words = "ab,cd,ef,gh";
  type_while_stopped([&](auto, const auto&) { return x.xdotool("key --delay 12 ctrl+a BackSpace"); }, edited, words);
  if (HasFatalFailure()) return;
  const std::string all = zorva::test::read_file(dir / "watched.txt");
  ASSERT_FALSE(edited.empty());
  EXPECT_FALSE(std::any_of(edited.begin(), edited.end(), [](const std::string& l) { return l.starts_with("ab"); }))
      << all;
}

}  // namespace
}  // namespace zorva::gui
