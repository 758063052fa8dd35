// The real program on a virtual screen of the test's own, clicked with real
// X input: an Xvfb server on a free display, the program started on it, and
// xdotool moving the pointer and pressing the button inside the program's
// window. Where to click comes from the program's script hook ("buttons
// FILE" writes the centres of the clickable items of a frame); the click
// itself is an X event the window system delivers like any user's.
#pragma once

#include "xvfb_program.hpp"

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zorva::gui::testing {

using namespace std::chrono_literals;

class XScreen {
 public:
  XScreen() : number_(start_x_server(proc_)) {}
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;
  // Ended with SIGTERM first, so the server takes its socket and lock file
  // away with it.
  ~XScreen() { end_x_server(proc_, number_); }
  bool ok() const { return number_.has_value(); }
  std::string display() const { return ":" + std::to_string(number_.value_or(-1)); }

  // Runs an X client against this screen; its exit status and output.
  zorva::test::CommandResult run(const std::string& command) const {
    return zorva::test::run_command("env DISPLAY=" + display() + " " + command + " 2>&1");
  }
  // The program's window (its X class is "zorva"), once it is mapped.
  std::optional<std::string> window() const {
    for (int i = 0; i < 100; ++i) {
      auto r = run("xdotool search --onlyvisible --class zorva");
      std::istringstream in(r.out);
      std::string id;
      if (r.status == 0 && std::getline(in, id) && !id.empty()) return id;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }
  // Every mapped window of the program's class, in the order the server
  // lists them (two programs on one screen).
  std::vector<std::string> windows() const {
    std::vector<std::string> out;
    auto r = run("xdotool search --onlyvisible --class zorva");
    std::istringstream in(r.out);
    for (std::string id; std::getline(in, id);)
      if (!id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isdigit(c); }))
        out.push_back(id);
    return out;
  }
  // A primary click at point (x, y) of the window `id`.
  bool click_in(const std::string& id, int x, int y) const {
    const std::string xy = std::to_string(x) + " " + std::to_string(y);
    if (run("xdotool mousemove --window " + id + " " + xy).status != 0) return false;
    std::this_thread::sleep_for(60ms);
    return run("xdotool click 1").status == 0;
  }
  // A primary click at window point (x, y), as a user's pointer makes it.
  bool click(int x, int y) const {
    auto w = window();
    if (!w) return false;
    const std::string xy = std::to_string(x) + " " + std::to_string(y);
    if (run("xdotool mousemove --window " + *w + " " + xy).status != 0) return false;
    std::this_thread::sleep_for(60ms);
    return run("xdotool click 1").status == 0;
  }
  // Text typed by the keyboard into the focused field.
  bool type(const std::string& text) const {
    return run("xdotool type --delay 20 '" + text + "'").status == 0;
  }

 private:
  std::optional<zorva::test::Process> proc_;
  std::optional<int> number_;
};

// The clickable items a "buttons FILE" step wrote: (x, y, text).
struct ShownButton {
  int x = 0, y = 0;
  std::string text;
};
inline std::vector<ShownButton> read_buttons(const std::filesystem::path& file) {
  std::vector<ShownButton> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    ShownButton b;
    if (!(words >> b.x >> b.y)) continue;
    std::getline(words, b.text);
    if (!b.text.empty() && b.text.front() == ' ') b.text.erase(0, 1);
    out.push_back(std::move(b));
  }
  return out;
}

// Waits until `file` exists and lists a button `text`; its last entry.
inline std::optional<ShownButton> wait_for_button(const std::filesystem::path& file, const std::string& text,
                                                  std::chrono::seconds limit = 120s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (std::filesystem::exists(file)) {
      std::optional<ShownButton> hit;
      for (auto& b : read_buttons(file))
        if (b.text == text) hit = b;
      if (hit) return hit;
    }
    std::this_thread::sleep_for(100ms);
  }
  return std::nullopt;
}

// Starts the program on `screen` (no xvfb-run: the test's own server).
inline zorva::test::Process start_gui_on(const XScreen& screen, zorva::test::Process::Options o,
                                         const std::vector<std::string>& args = {}, int timeout_secs = 240) {
  o.env["DISPLAY"] = screen.display();
  std::vector<std::string> argv{"timeout", std::to_string(timeout_secs), ZORVA_GUI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return zorva::test::Process::spawn(argv, o);
}

}  // namespace zorva::gui::testing
