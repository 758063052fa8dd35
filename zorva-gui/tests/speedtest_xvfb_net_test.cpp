// The speed-test page of the real program under Xvfb, driven by its scripted
// input seam: a run against zorva_signal's planes on loopback reaches the
// history and both exports, a run against a closed port shows its failure,
// a stored hardware report draws its rows, and a history of three runs is
// sorted by clicks on its column headers.
#include "platform/images.hpp"
#include "x_steps.hpp"
#include "xvfb_program.hpp"

#include <zorva/test/speedtest_planes.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SpeedtestWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("gspd_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    // The save dialog's stand-in answers with a path in the test folder.
    std::ofstream(dir / "picker.sh") << "#!/bin/sh\n[ \"$1\" = save ] && echo " << dir.string() << "/$2\n";
    fs::permissions(dir / "picker.sh", fs::perms::owner_all);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }

  // Runs the program on `page` with `settings` and `script` until it exits.
  int run(const std::string& settings, const std::string& script, const std::string& page) {
    std::ofstream(dir / "cfg" / "gui_settings.json") << settings;
    std::ofstream(dir / "script.txt") << script;
    auto p = testing::start_gui_under_xvfb(testing::scripted_gui_options(dir, page));
    const auto rc = p.wait(210s);
    output = p.output();
    return rc.value_or(-1);
  }
  bool drew(const std::string& file, const std::string& part) {
    const std::string all = zorva::test::read_file(dir / file);
    return all.find(part) != std::string::npos;
  }
  void expect_png(const std::string& name) {
    const std::string bytes = zorva::test::read_file(dir / name);
    auto img = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(img) << name;
    EXPECT_EQ(img->width, 1280);
  }

  fs::path dir;
  std::string output;
};

std::string prefs(const std::string& server, const std::string& extra = "") {
  return R"({"security_profile": "standard", "theme": "dark", "speedtest_server": ")" + server +
         R"(", "speedtest_transport": "https", "speedtest_streams": 2, "speedtest_secs": 1)" + extra + "}";
}

TEST_F(SpeedtestWindow, RunOnLoopbackPlanesReachesHistoryAndExports) {
  test::SpeedTestPlanes planes;
  ASSERT_TRUE(planes.ok()) << planes.output();
  const std::string script =
      "frames 3\nshot before.png\npress Start test\n"
      "wait 90000 HTTPS \u00D72 \u00B7 1 s\nframes 3\nshot network.png\ntexts network.txt\n"
      "press Export CSV\u2026\nwait 30000 History exported\nidle 2500\n"
      "press Export HTML\u2026\nwait 30000 History exported\nframes 2\nclose\n";
  ASSERT_EQ(run(prefs(planes.base()), script, "speedtest"), 0) << output;
  expect_png("before.png");
  expect_png("network.png");
  for (const char* want : {"Previous runs", "Download", "Upload", "Ping (RTT)", "zorva server \u00B7 HTTPS \u00D72 \u00B7 1 s"})
    EXPECT_TRUE(drew("network.txt", want)) << want << "\n" << zorva::test::read_file(dir / "network.txt");

  const std::string csv = zorva::test::read_file(dir / "zorva-speedtest.csv");
  const auto first_lf = csv.find('\n');
  ASSERT_NE(first_lf, std::string::npos) << csv;
  EXPECT_EQ(csv.substr(0, first_lf),
            "date_time,server,transport,streams,seconds,multiconnect,links,my_ip,ping_ms,download_mbps,upload_mbps,"
            "per_link_mbps");
  EXPECT_NE(csv.find(",\"zorva server\",HTTPS,2,1,false,\"\",127.0.0.1,"), std::string::npos) << csv;
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 2);
  const std::string html = zorva::test::read_file(dir / "zorva-speedtest.html");
  EXPECT_NE(html.find("<td>zorva server</td><td>HTTPS \u00D72</td><td class=\"n\">1 s</td>"), std::string::npos) << html;
}

TEST_F(SpeedtestWindow, UnreachableServerShowsTheFailureAndNoHistory) {
  const std::string script =
      "frames 3\npress Start test\nwait 60000 Speed test failed: \nframes 2\nshot failed.png\ntexts failed.txt\nclose\n";
  ASSERT_EQ(run(prefs("http://127.0.0.1:1"), script, "speedtest"), 0) << output;
  expect_png("failed.png");
  EXPECT_TRUE(drew("failed.txt", "No runs yet \u2014 start a speed test above.")) << zorva::test::read_file(dir / "failed.txt");
  EXPECT_TRUE(drew("failed.txt", "Start test"));
}

TEST_F(SpeedtestWindow, StoredHardwareReportDrawsItsRows) {
  // Keys out of order, one unknown key; a write rate that sank by 35 %.
  const std::string bench =
      R"(, "hw_bench": {"mib": 1024, "when_ms": 1766000000000, "dir": "/tmp", "extra": 1, "disk": {"write_bps": 1.5e9,
      "read_bps": 2e9, "write_head_bps": 2e9, "write_tail_bps": 1.3e9, "rand_read_bps": 3e8, "rand_read_iops": 4577,
      "rand_write_bps": 2e8, "rand_write_iops": 3051}, "hash_bps": 3e9, "crypto_bps": 1.5e9, "crypto_chacha_bps": 1.2e9})";
  const std::string script = "frames 4\nshot hardware.png\ntexts hardware.txt\nclose\n";
  ASSERT_EQ(run(prefs("http://127.0.0.1:1", bench), script, "speedtest-hardware"), 0) << output;
  expect_png("hardware.png");
  for (const char* want : {"Hardware test", "Start test", "Disk (sequential) \u00B7 write", "Disk (random 64K) \u00B7 read",
                           "BLAKE3", "Wire crypto (AEAD)", "Send ceiling", "Receive ceiling", "(4577 IOPS)",
                           "Write rate sank 35% during the run", "Default order", "Local only, no network."})
    EXPECT_TRUE(drew("hardware.txt", want)) << want << "\n" << zorva::test::read_file(dir / "hardware.txt");
}

// ---------------------------------------------------------------- history sorting

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// The history rows of a frame's texts, top to bottom, each as its
// transport cell and its download rate (the results card's caption starts
// with the server's name, not with the transport).
std::vector<std::string> history_rows(const std::vector<std::string>& texts) {
  std::vector<std::string> rows;
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    const std::string& t = texts[i];
    const bool transport = (t.rfind("QUIC \u00D7", 0) == 0 || t.rfind("HTTPS \u00D7", 0) == 0) &&
                           t.size() > 6 && t.substr(t.size() - 6) == "\u00B7 1 s";
    if (transport) rows.push_back(t + " | " + texts[i + 1]);
  }
  return rows;
}

class SpeedtestHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(x.ok()) << x.output();
    dir = fs::temp_directory_path() / ("gsph_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    artifacts = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "speedtest";
    fs::create_directories(artifacts);
  }
  void TearDown() override {
    if (!HasFailure()) fs::remove_all(dir);
  }
  std::string go(const std::string& name) const { return (dir / name).string(); }
  // Clicks the last item `text` of the dump `buttons`, then lets the script
  // go on past `gate`.
  void click_then_release(const std::string& buttons, const std::string& text, const std::string& gate) {
    ASSERT_TRUE(testing::wait_for_file(dir / buttons, 240s)) << buttons;
    std::this_thread::sleep_for(200ms);
    const auto all = testing::read_buttons(dir / buttons);
    std::optional<testing::DrawnButton> b;
    for (const auto& d : all)
      if (d.text == text) b = d;
    ASSERT_TRUE(b) << text << " not drawn in " << buttons;
    EXPECT_TRUE(x.click(*win, b->x, b->y));
    std::this_thread::sleep_for(600ms);
    std::ofstream(dir / gate) << "go";
    EXPECT_TRUE(x.wake(*win));
  }
  std::vector<std::string> rows_of(const std::string& texts) {
    EXPECT_TRUE(testing::wait_for_file(dir / texts, 120s)) << texts;
    std::this_thread::sleep_for(200ms);
    return history_rows(lines_of(dir / texts));
  }
  bool drew(const std::string& texts, const std::string& text) {
    const auto lines = lines_of(dir / texts);
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  void keep(const std::string& shot, const std::string& name) {
    ASSERT_TRUE(testing::wait_for_file(dir / shot));
    std::this_thread::sleep_for(300ms);
    fs::copy_file(dir / shot, artifacts / name, fs::copy_options::overwrite_existing);
  }

  testing::XDisplay x;
  std::optional<unsigned long> win;
  fs::path dir, artifacts;
};

// Three runs on loopback fill the history; the header carries the arrow on
// the sorted column, and clicks on the headers re-sort the rows: Date flips
// to ascending, Transport sorts descending (runs of one transport keep newest
// first) and flips on a second click.
TEST_F(SpeedtestHistory, HeaderClicksSortTheRunsAndMoveTheArrow) {
  test::SpeedTestPlanes planes;
  ASSERT_TRUE(planes.ok()) << planes.output();
  std::ofstream(dir / "cfg" / "gui_settings.json") << prefs(planes.base());
  // A run has ended once the options take clicks again: the Multiconnect
  // box, pressed twice, is left as it was.
  const std::string mc = "Multiconnect \u2014 bond multiple links";
  const std::string next_run = "press Start test\nwait 30000 Stop\npress " + mc + "\nframes 2\npress " + mc + "\n";
  const std::string script =
      "frames 3\npress Start test\nwait 90000 HTTPS \u00D72 \u00B7 1 s\nframes 3\n" + next_run + next_run +
      "frames 3\nshot date-desc.png\ntexts t1.txt\nbuttons b1.txt\nidle 120000 " + go("go1") +
      "\nframes 3\nshot date-asc.png\ntexts t2.txt\nbuttons b2.txt\nidle 120000 " + go("go2") +
      "\nframes 3\nshot transport-desc.png\ntexts t3.txt\nbuttons b3.txt\nidle 120000 " + go("go3") +
      "\nframes 3\nshot transport-asc.png\ntexts t4.txt\nclose\n";
  std::ofstream(dir / "script.txt") << script;
  auto gui = testing::start_gui_on(x, testing::scripted_gui_options(dir, "speedtest"), 280);
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();

  const auto by_date = rows_of("t1.txt");
  keep("date-desc.png", "history-date-desc.png");
  ASSERT_EQ(by_date.size(), 3u) << gui.output() << zorva::test::read_file(dir / "t1.txt");
  for (const auto& row : by_date) EXPECT_EQ(row.rfind("HTTPS \u00D72 \u00B7 1 s", 0), 0u) << row;
  for (const char* h : {"Date \u25BC", "Transport", "\u2193 Download", "\u2191 Upload", "Ping (RTT)", "IP"})
    EXPECT_TRUE(drew("t1.txt", h)) << h;

  click_then_release("b1.txt", "Date \u25BC", "go1");
  const auto date_up = rows_of("t2.txt");
  keep("date-asc.png", "history-date-asc.png");
  EXPECT_EQ(date_up, std::vector<std::string>(by_date.rbegin(), by_date.rend()));
  EXPECT_TRUE(drew("t2.txt", "Date \u25B2"));
  EXPECT_FALSE(drew("t2.txt", "Date \u25BC"));

  click_then_release("b2.txt", "Transport", "go2");
  const auto transport_down = rows_of("t3.txt");
  keep("transport-desc.png", "history-transport-desc.png");
  EXPECT_EQ(transport_down, by_date);
  EXPECT_TRUE(drew("t3.txt", "Transport \u25BC"));
  EXPECT_TRUE(drew("t3.txt", "Date"));

  click_then_release("b3.txt", "Transport \u25BC", "go3");
  const auto transport_up = rows_of("t4.txt");
  keep("transport-asc.png", "history-transport-asc.png");
  ASSERT_EQ(transport_up.size(), 3u);
  EXPECT_TRUE(std::is_permutation(transport_up.begin(), transport_up.end(), by_date.begin()));
  EXPECT_TRUE(drew("t4.txt", "Transport \u25B2"));
  ASSERT_EQ(gui.wait(120s), std::optional<int>(0)) << gui.output();
}

// A run in a Russian window, started with a real click: its results, the
// history row and the options say seconds, rates and the ping in Russian
// units ("1 с", "Мбит/с", "мс"), never in English ones.
TEST_F(SpeedtestHistory, ARunInARussianWindowSaysItsUnitsInRussian) {
  test::SpeedTestPlanes planes;
  ASSERT_TRUE(planes.ok()) << planes.output();
  std::ofstream(dir / "cfg" / "gui_settings.json") << prefs(planes.base(), R"(, "language": "ru")");
  const std::string script = "frames 3\nbuttons b1.txt\nidle 120000 " + go("go1") +
                             "\nwait 90000 HTTPS \u00D72 \u00B7 1 \u0441\nframes 3\nshot run.png\ntexts run.txt\nclose\n";
  std::ofstream(dir / "script.txt") << script;
  auto o = testing::scripted_gui_options(dir, "speedtest");
  o.env["LANGUAGE"] = "ru";
  auto gui = testing::start_gui_on(x, o, 200);
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  click_then_release("b1.txt", "\u041D\u0430\u0447\u0430\u0442\u044C \u0442\u0435\u0441\u0442", "go1");
  ASSERT_EQ(gui.wait(150s), std::optional<int>(0)) << gui.output();
  keep("run.png", "run-ru.png");
  const auto lines = lines_of(dir / "run.txt");
  const std::string all = zorva::test::read_file(dir / "run.txt");
  // The history row and the results' header in seconds; rates and the ping
  // in Russian units.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "HTTPS \u00D72 \u00B7 1 \u0441"), lines.end()) << all;
  EXPECT_NE(all.find(" \u00B7 HTTPS \u00D72 \u00B7 1 \u0441 \u00B7 "), std::string::npos) << all;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" \u041C\u0431\u0438\u0442/\u0441"); }))
      << all;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" \u043C\u0441"); }))
      << all;
  for (const auto& l : lines)
    for (const char* english : {" Mbps", " Gbps", " MB/s", " KB/s", " ms", "\u00B7 1 s"})
      EXPECT_FALSE(l.ends_with(english) || l.find(std::string(english) + " ") != std::string::npos) << l;
}

// ---------------------------------------------------------------- options row

// The window's settings file as the program last wrote it.
nlohmann::json saved_settings(const fs::path& dir) {
  return nlohmann::json::parse(zorva::test::read_file(dir / "cfg" / "gui_settings.json"), nullptr, false);
}

using SpeedtestOptions = SpeedtestHistory;

// The options rows wrap inside their 430-point column: with a custom server
// and HTTPS every control is on screen, and real clicks on the transport
// choice and the Multiconnect box change them, at the window's 1280 points
// and at its least width, 900.
TEST_F(SpeedtestOptions, TransportAndMulticonnectTakeRealClicksAtDefaultAndLeastWidth) {
  std::ofstream(dir / "cfg" / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "speedtest_server": "https://speed.example.test",)"
         R"( "speedtest_transport": "quic", "speedtest_streams": 4, "speedtest_secs": 3})";
  std::string script = "frames 3\nshot wide.png\n";
  for (int i = 1; i <= 7; ++i) {
    const std::string n = std::to_string(i);
    script += "buttons b" + n + ".txt\ntexts t" + n + ".txt\nidle 120000 " + go("go" + n) + "\nframes 3\n";
    if (i == 3) script += "shot wide-after.png\n";
    if (i == 4) script += "shot narrow.png\n";
  }
  script += "shot narrow-after.png\nclose\n";
  std::ofstream(dir / "script.txt") << script;
  auto gui = testing::start_gui_on(x, testing::scripted_gui_options(dir, "speedtest"), 280);
  win = x.find_window("zorva");
  ASSERT_TRUE(win) << gui.output();
  const std::string mc = "Multiconnect \u2014 bond multiple links";
  auto texts = [](int n) { return "t" + std::to_string(n) + ".txt"; };
  auto reached = [&](int n) {
    const bool ok = testing::wait_for_file(dir / texts(n), 120s);
    std::this_thread::sleep_for(200ms);
    return ok;
  };
  // A click at step n on `text`; at step n + 1 the settings file holds
  // `value` under `key`, and the streams field shows with HTTPS only.
  auto click_changes = [&](int n, const std::string& text, const char* key, const nlohmann::json& value) {
    click_then_release("b" + std::to_string(n) + ".txt", text, "go" + std::to_string(n));
    ASSERT_TRUE(reached(n + 1)) << gui.output();
    const nlohmann::json saved = saved_settings(dir);
    EXPECT_EQ(saved.value(key, nlohmann::json()), value) << "after a click on " << text;
    EXPECT_EQ(drew(texts(n + 1), "Parallel streams"), saved.value("speedtest_transport", "") == "https");
  };

  // 1280 points: QUIC, so no streams field.
  ASSERT_TRUE(reached(1)) << gui.output();
  EXPECT_FALSE(drew(texts(1), "Parallel streams"));
  EXPECT_TRUE(drew(texts(1), "Seconds per direction"));
  click_changes(1, "HTTPS", "speedtest_transport", "https");
  click_changes(2, mc, "speedtest_multiconnect", true);
  click_changes(3, "QUIC", "speedtest_transport", "quic");
  keep("wide.png", "options-1280.png");
  keep("wide-after.png", "options-1280-after.png");

  // The least window: 900 points wide.
  ASSERT_TRUE(x.xdotool("windowsize --sync " + std::to_string(*win) + " 900 600"));
  std::this_thread::sleep_for(300ms);
  std::ofstream(dir / "go4") << "go";
  EXPECT_TRUE(x.wake(*win));
  ASSERT_TRUE(reached(5)) << gui.output();
  EXPECT_EQ(x.capture(*win).width, 900);
  keep("narrow.png", "options-900.png");
  click_changes(5, "HTTPS", "speedtest_transport", "https");
  click_changes(6, mc, "speedtest_multiconnect", false);
  std::ofstream(dir / "go7") << "go";
  EXPECT_TRUE(x.wake(*win));
  keep("narrow-after.png", "options-900-after.png");
  ASSERT_EQ(gui.wait(120s), std::optional<int>(0)) << gui.output();
}

}  // namespace
}  // namespace zorva::gui
