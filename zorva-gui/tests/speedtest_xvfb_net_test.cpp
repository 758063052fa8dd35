// The speed-test page of the real program under Xvfb, driven by its scripted
// input seam: a run against zorva_signal's planes on loopback reaches the
// history and both exports, a run against a closed port shows its failure,
// and a stored hardware report draws its rows.
#include "platform/images.hpp"
#include "xvfb_program.hpp"

#include <zorva/test/speedtest_planes.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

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

}  // namespace
}  // namespace zorva::gui
