// Steps of the window tests on an X server of their own (x_display.hpp):
// the program started on it with a scripted run's options, typing and keys
// through xdotool, and the files the script writes, read once complete.
#pragma once

#include "x_display.hpp"

#include <zorva/test/support.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorva::gui::testing {

// The program on `display`, ended after `timeout_secs` whatever it does.
inline zorva::test::Process start_gui_on(const XDisplay& display, zorva::test::Process::Options o,
                                         int timeout_secs = 200) {
  o.env["DISPLAY"] = display.name();
  return zorva::test::Process::spawn({"timeout", std::to_string(timeout_secs), ZORVA_GUI_BIN}, o);
}

// `text` typed into `window` (it takes the keyboard first). The text is
// passed to the shell in single quotes: no quote of its own.
inline bool type_into(const XDisplay& display, unsigned long window, const std::string& text) {
  return display.xdotool("windowfocus --sync " + std::to_string(window) + " type --delay 30 '" + text + "'");
}

// The content of `path` once the program wrote it (a little later, so that
// the write is complete); none after `limit`.
inline std::optional<std::string> read_when_written(const std::filesystem::path& path,
                                                    std::chrono::seconds limit = std::chrono::seconds(90)) {
  if (!wait_for_file(path, limit)) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  return zorva::test::read_file(path);
}
inline std::vector<DrawnButton> buttons_when_written(const std::filesystem::path& path) {
  if (!read_when_written(path)) return {};
  return read_buttons(path);
}

// What the screen shows once the program went to sleep, against the frame a
// one-point pointer move over the same place draws: the number of differing
// pixels. Both pictures are kept in `artifacts` as "<name>-at-rest.png" and
// "<name>-moved.png".
inline std::size_t rest_against_pointer_move(const XDisplay& x, unsigned long win,
                                             const std::filesystem::path& artifacts, const std::string& name) {
  using namespace std::chrono_literals;
  std::filesystem::create_directories(artifacts);
  std::this_thread::sleep_for(1500ms);
  const RgbaImage rest = x.capture(win);
  write_png(artifacts / (name + "-at-rest.png"), rest);
  EXPECT_TRUE(x.xdotool("mousemove_relative -- 1 0"));
  std::this_thread::sleep_for(1000ms);
  const RgbaImage moved = x.capture(win);
  write_png(artifacts / (name + "-moved.png"), moved);
  return differing_pixels(rest, moved);
}

}  // namespace zorva::gui::testing
