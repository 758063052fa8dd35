// A virtual X screen of the test's own, real X input on it and what the
// screen shows: Xvfb picks a free display itself (-displayfd), xdotool types
// and clicks through the XTEST extension, and the window's pixels are read
// back from the server, so a test sees the last frame the program put on the
// screen, not a frame it draws on request.
#pragma once

#include "platform/images.hpp"
#include "xvfb_program.hpp"

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorva::gui::testing {

// The window's pixels as the X server of `display` holds them now (an empty
// picture when it cannot be read). In x_capture.cpp, which alone sees Xlib.
RgbaImage capture_x_window(const std::string& display, unsigned long window);
// A tap at point (x, y) of `window`: the pointer moves there (and rests
// there `rest` first, when not zero), then the primary button is pressed and
// released in one flush of XTest requests, as a touchpad's tap sends them.
bool tap_x_window(const std::string& display, unsigned long window, int x, int y, std::chrono::milliseconds rest);
// The key of `keysym` ("BackSpace", "Left") pressed and let go `count`
// times through the XTEST extension, to the window that has the keyboard:
// `gap` apart, or with no gap all in one flush of requests (the server
// stamps the presses a millisecond apart).
bool key_burst_x_window(const std::string& display, const std::string& keysym, int count,
                        std::chrono::milliseconds gap);

class XDisplay {
 public:
  // A 1600 x 1000 screen, 24 bits deep.
  XDisplay() {
    number_ = start_x_server(xvfb_);
    if (number_) name_ = ":" + std::to_string(*number_);
  }
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;
  ~XDisplay() { end_x_server(xvfb_, number_); }

  bool ok() const { return !name_.empty(); }
  const std::string& name() const { return name_; }
  std::string output() const { return xvfb_ ? xvfb_->output() : std::string(); }

  // xdotool with its arguments on this display; true when it exited with 0.
  bool xdotool(const std::string& args) const {
    return zorva::test::run_command("DISPLAY=" + name_ + " xdotool " + args + " 2>&1").status == 0;
  }
  // The first window of the X class `cls`, once mapped (waits up to 60 s),
  // given the keyboard focus.
  std::optional<unsigned long> find_window(const std::string& cls) const {
    const auto r = zorva::test::run_command("DISPLAY=" + name_ + " timeout 60 xdotool search --sync --onlyvisible --class " +
                                            cls + " 2>/dev/null | head -n 1");
    if (r.status != 0 || r.out.empty()) return std::nullopt;
    const unsigned long w = std::stoul(r.out);
    // No window manager gives it the keyboard: the test does.
    xdotool("windowfocus --sync " + std::to_string(w));
    return w;
  }
  // A key that means nothing to the program, sent to `window` (focused
  // first): it wakes a sleeping frame loop without moving the pointer.
  bool wake(unsigned long window) const {
    return xdotool("windowfocus --sync " + std::to_string(window) + " key shift");
  }
  // A primary click at window point (x, y) of `window`.
  bool click(unsigned long window, int x, int y) const {
    return xdotool("mousemove --window " + std::to_string(window) + " " + std::to_string(x) + " " + std::to_string(y) +
                   " click 1");
  }

  // A tap at window point (x, y) of `window`, its press and release in one
  // flush (tap_x_window).
  bool tap(unsigned long window, int x, int y, std::chrono::milliseconds rest) const {
    return tap_x_window(name_, window, x, y, rest);
  }

  // The window's pixels as the X server holds them now.
  RgbaImage capture(unsigned long window) const { return capture_x_window(name_, window); }

  // `keysym` pressed `count` times, `gap` apart (none: in one flush), to
  // `window` (focused first).
  bool key_burst(unsigned long window, const std::string& keysym, int count, std::chrono::milliseconds gap) const {
    return xdotool("windowfocus --sync " + std::to_string(window)) && key_burst_x_window(name_, keysym, count, gap);
  }

 private:
  std::optional<zorva::test::Process> xvfb_;
  std::optional<int> number_;
  std::string name_;
};

// One clickable item of the program's "buttons" dump.
struct DrawnButton {
  int x = 0, y = 0;
  std::string text;
};
// The items of a "buttons" dump's content, and of the file it was written to.
inline std::vector<DrawnButton> read_buttons_text(const std::string& content) {
  std::vector<DrawnButton> out;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    DrawnButton b;
    if (!(words >> b.x >> b.y)) continue;
    std::getline(words >> std::ws, b.text);
    out.push_back(std::move(b));
  }
  return out;
}
inline std::vector<DrawnButton> read_buttons(const std::filesystem::path& file) {
  std::ifstream in(file);
  return read_buttons_text(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}
inline std::optional<DrawnButton> find_button(const std::vector<DrawnButton>& buttons, const std::string& text) {
  for (auto it = buttons.rbegin(); it != buttons.rend(); ++it)
    if (it->text == text) return *it;
  return std::nullopt;
}

// The lines of a file the program wrote (a "texts" dump: one drawn text a
// line), and whether `text` is one of them.
inline std::vector<std::string> read_lines(const std::filesystem::path& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}
inline bool has_line(const std::vector<std::string>& lines, const std::string& text) {
  return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// Waits until `file` exists (the program writes it after a frame).
inline bool wait_for_file(const std::filesystem::path& file, std::chrono::seconds timeout = std::chrono::seconds(90)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::error_code ec;
  while (!std::filesystem::exists(file, ec)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// The number of pixels whose colour differs between two pictures of one
// size (the alpha channel left out); every pixel when the sizes differ.
inline std::size_t differing_pixels(const RgbaImage& a, const RgbaImage& b) {
  if (a.width != b.width || a.height != b.height) return static_cast<std::size_t>(std::max(a.width * a.height, b.width * b.height));
  std::size_t n = 0;
  for (std::size_t i = 0; i + 3 < a.rgba.size(); i += 4)
    if (a.rgba[i] != b.rgba[i] || a.rgba[i + 1] != b.rgba[i + 1] || a.rgba[i + 2] != b.rgba[i + 2]) ++n;
  return n;
}

inline void write_png(const std::filesystem::path& file, const RgbaImage& img) {
  const auto png = encode_png(img);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

}  // namespace zorva::gui::testing
