// The real program under Xvfb, driven by its scripted input seam: the
// environment of one run in a test folder and the start of the program.
#pragma once

#include <zorva/test/support.hpp>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace zorva::gui::testing {

// A run in `dir`: its configuration root `dir/cfg`, the script `dir/script.txt`,
// the dialogs' stand-in `dir/picker.sh`, English texts, the window on `page`,
// no session bus (secrets go to the credential file of the configuration
// root).
inline zorva::test::Process::Options scripted_gui_options(const std::filesystem::path& dir, const std::string& page) {
  zorva::test::Process::Options o;
  o.cwd = dir;
  o.env["ZORVA_CONFIG_ROOT"] = (dir / "cfg").string();
  o.env["HOME"] = dir.string();
  o.env["XDG_RUNTIME_DIR"] = "";
  o.env["DBUS_SESSION_BUS_ADDRESS"] = "";
  o.env["LANGUAGE"] = "en";
  o.env["ZORVA_GUI_PAGE"] = page;
  o.env["ZORVA_GUI_SCRIPT"] = (dir / "script.txt").string();
  o.env["ZORVA_PICKER_CMD"] = (dir / "picker.sh").string();
  return o;
}

// A window settings file at `path` that keeps the pages free (the standard
// security level, the light theme, no start page, no tag prompt), with the
// hub `signal` and `language`; `extra` adds members ("\"key\": value, ").
inline void write_window_settings(const std::filesystem::path& path, const std::string& signal,
                                  const std::string& language = "en", const std::string& extra = "") {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << R"({"security_profile": "standard", "theme": "light", "show_start_page": false, )"
                      << R"("tag_enabled": false, )" << extra << R"("signal": ")" << signal << R"(", "language": ")"
                      << language << R"("})";
}

// The system browser's stand-in `dir/browser.sh`, for BROWSER. With
// `opened`: it writes the address it is given there (whole, by a rename),
// for the test to play the user; without: it follows the address and its
// redirects back to the program's listener.
inline std::filesystem::path write_browser_stand_in(const std::filesystem::path& dir,
                                                    const std::filesystem::path& opened = {}) {
  const std::filesystem::path script = dir / "browser.sh";
  if (opened.empty())
    std::ofstream(script) << "#!/bin/sh\n(curl -s -L \"$1\" > /dev/null) &\n";
  else
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > " << (dir / "opening").string() << " && mv "
                          << (dir / "opening").string() << " " << opened.string() << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  return script;
}

// Starts a 1600 x 1000 Xvfb screen, 24 bits deep, on a display Xvfb picks
// itself (-displayfd): it passes over the numbers other servers hold and
// takes back those a killed one left. The display's number, or nothing when
// none came within 20 s. Before the number Xvfb prints two lines for every
// display it found taken, so the wait is a deadline, not a count of lines.
inline std::optional<int> start_x_server(std::optional<zorva::test::Process>& server) {
  auto p = zorva::test::Process::spawn(
      {"Xvfb", "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = p.read_line(std::chrono::milliseconds(200));
    if (line && !line->empty() && std::all_of(line->begin(), line->end(), [](unsigned char c) { return std::isdigit(c); })) {
      server.emplace(std::move(p));
      return std::stoi(*line);
    }
    if (!line && p.wait(std::chrono::milliseconds(0))) break;  // it ended
  }
  return std::nullopt;
}

// Ends an X server the test started: SIGTERM first, so it takes its socket
// and lock file away with it (a killed one leaves them behind).
inline void end_x_server(std::optional<zorva::test::Process>& server) {
  if (!server) return;
  server->signal(SIGTERM);
  server->wait(std::chrono::seconds(2));
  server.reset();
}

// Starts the program on a 1600 x 1000 virtual screen, ended after
// `timeout_secs` whatever it does.
inline zorva::test::Process start_gui_under_xvfb(const zorva::test::Process::Options& o,
                                                 const std::vector<std::string>& args = {}, int timeout_secs = 200) {
  std::vector<std::string> argv{"timeout", std::to_string(timeout_secs), "xvfb-run", "-a", "-n",
                                std::to_string(200 + ::getpid() % 700), "-s", "-screen 0 1600x1000x24", ZORVA_GUI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return zorva::test::Process::spawn(argv, o);
}

}  // namespace zorva::gui::testing
