// The real program under Xvfb, driven by its scripted input seam: the
// environment of one run in a test folder and the start of the program.
#pragma once

#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorva::gui::testing {

// What a run of the window passes to the sanitizers. Mesa's software
// driver (swrast_dri.so, llvmpipe), which draws the window under Xvfb, is
// opened by the GL library when the window is made and closed with it,
// before the leak check at exit: what it still held would be reported as
// leaked by an "<unknown module>" (240 bytes in 3 allocations), and the
// program would end 1 after a run that went right. The runs preload the
// driver, so that it stays loaded and its memory stays its own; the leak
// check itself is left as the environment sets it (on for a test run
// alone, off in scripts/test.sh) and still reports every leak of the
// program's own. The sanitizer's runtime is not the first library then,
// which it is told not to mind. Without the driver on this machine: nothing.
inline std::map<std::string, std::string> window_sanitizer_env() {
  std::map<std::string, std::string> env;
  for (const char* driver : {"/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so", "/usr/lib/aarch64-linux-gnu/dri/swrast_dri.so",
                             "/usr/lib64/dri/swrast_dri.so", "/usr/lib/dri/swrast_dri.so"}) {
    if (!std::filesystem::exists(driver)) continue;
    const char* preload = std::getenv("LD_PRELOAD");
    env["LD_PRELOAD"] = preload && *preload ? std::string(preload) + ":" + driver : std::string(driver);
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = (asan && *asan ? std::string(asan) + ":" : std::string()) + "verify_asan_link_order=0";
    break;
  }
  return env;
}

// A run in `dir`: its configuration root `dir/cfg`, the script `dir/script.txt`,
// the dialogs' stand-in `dir/picker.sh`, English texts, the window on `page`,
// no session bus (secrets go to the credential file of the configuration
// root), the sanitizers' settings of window_sanitizer_env.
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
  for (const auto& [k, v] : window_sanitizer_env()) o.env[k] = v;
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

// The folder `dir` of a test that ended, gone from where the test made it:
// a failed test's (unless ZORVA_TEST_KEEP keeps every one where it is) is
// moved for a look to the build tree's test-artifacts/`group`/<test>,
// in place of one an earlier failure of that test left there. A failed try
// that a later one made good thus leaves nothing in the system's temporary
// folder.
inline void put_away_test_folder(const std::filesystem::path& dir, const std::string& group, bool failed) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (std::getenv("ZORVA_TEST_KEEP") || !fs::exists(dir, ec)) return;
  if (failed) {
    const fs::path look = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / group /
                          ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(look, ec);
    fs::create_directories(look.parent_path(), ec);
    fs::rename(dir, look, ec);
    if (ec) {
      ec.clear();
      fs::copy(dir, look, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    }
  }
  fs::remove_all(dir, ec);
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
// and lock file away with it. One that does not end in time is killed, and
// what it leaves of its display goes too: the lock file only while it names
// this server, and the display's socket with it.
inline void end_x_server(std::optional<zorva::test::Process>& server, std::optional<int> display = std::nullopt) {
  if (!server) return;
  const int pid = server->pid();
  server->signal(SIGTERM);
  const bool ended = server->wait(std::chrono::seconds(10)).has_value();
  server.reset();
  if (ended || !display) return;
  const std::string n = std::to_string(*display);
  const std::filesystem::path lock = "/tmp/.X" + n + "-lock";
  std::ifstream in(lock);
  int holder = 0;
  if (in >> holder && holder == pid) {
    std::error_code ec;
    std::filesystem::remove("/tmp/.X11-unix/X" + n, ec);
    std::filesystem::remove(lock, ec);
  }
}

// Starts the program on a 1600 x 1000 virtual screen of its own, ended
// after `timeout_secs` whatever it does. The screen comes from Xvfb's own
// pick of a free display, and once the program ended it is let end before
// the run does (xvfb-run only signals it, and the run's group is killed
// when it ends: a server killed on its way out leaves its lock behind).
inline zorva::test::Process start_gui_under_xvfb(const zorva::test::Process::Options& o,
                                                 const std::vector<std::string>& args = {}, int timeout_secs = 200) {
  static const char* const kScreen =
      "t=$(mktemp -d) || exit 125\n"
      "Xvfb -displayfd 4 -screen 0 1600x1000x24 -nolisten tcp -noreset 4>\"$t/display\" >/dev/null 2>&1 &\n"
      "x=$!\n"
      "i=0\n"
      "while [ ! -s \"$t/display\" ] && kill -0 $x 2>/dev/null && [ $i -lt 200 ]; do sleep 0.1; i=$((i + 1)); done\n"
      "n=$(head -n 1 \"$t/display\")\n"
      "rm -rf \"$t\"\n"
      "if [ -z \"$n\" ]; then kill $x 2>/dev/null; echo 'no Xvfb display'; exit 125; fi\n"
      // A TERM from `timeout` reaches the whole group; this shell only
      // waits on for the program and then for the server.
      "DISPLAY=:$n \"$@\" &\n"
      "p=$!\n"
      "trap : TERM\n"
      "wait $p\n"
      "st=$?\n"
      "while kill -0 $p 2>/dev/null; do wait $p; st=$?; done\n"
      "kill -TERM $x 2>/dev/null\n"
      "while kill -0 $x 2>/dev/null; do wait $x; done\n"
      "exit $st\n";
  std::vector<std::string> argv{"timeout", std::to_string(timeout_secs), "sh", "-c", kScreen, "sh", ZORVA_GUI_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return zorva::test::Process::spawn(argv, o);
}

}  // namespace zorva::gui::testing
