// The machine's adapters as the real program sees them, under Xvfb in a
// network namespace of the test's own: a tunnel adapter that has no address
// yet still raises the start page's VPN banner, which a real click
// dismisses.
#include "platform/images.hpp"
#include "x_display.hpp"
#include "xvfb_program.hpp"

#include <zorva/test/services.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(AdaptersWindow, ATunnelWithoutAnAddressRaisesTheVpnBanner) {
  if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)";
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  // Up, and no address on it: only the adapter list names it.
  const auto made = zorva::test::run_command("ip tuntap add dev tun7 mode tun 2>&1 && ip link set tun7 up 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  const auto addrs = zorva::test::run_command("ip -o addr show dev tun7");
  ASSERT_TRUE(addrs.out.empty()) << addrs.out;

  zorva::test::TempDir dir;
  fs::create_directories(dir.path() / "cfg");
  std::ofstream(dir.path() / "cfg" / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "signal": "ws://127.0.0.1:9/ws"})";
  const fs::path artifacts = fs::path(ZORVA_BINARY_DIR) / "zorva-gui" / "test-artifacts" / "adapters";
  fs::create_directories(artifacts);
  testing::XDisplay x;
  ASSERT_TRUE(x.ok()) << x.output();
  const std::string go = (dir.path() / "go").string();
  std::ofstream(dir.path() / "script.txt")
      << "wait 30000 VPN detected: tun7\nframes 3\nshot vpn.png\ntexts vpn.txt\nbuttons vpn-buttons.txt\n"
         "idle 120000 " + go + "\nframes 3\nshot dismissed.png\ntexts dismissed.txt\nclose\n";
  auto o = testing::scripted_gui_options(dir.path(), "start");
  o.env["DISPLAY"] = x.name();
  auto p = zorva::test::Process::spawn({"timeout", "150", ZORVA_GUI_BIN}, o);
  const auto win = x.find_window("zorva");
  ASSERT_TRUE(win) << p.output();
  const fs::path buttons = dir.path() / "vpn-buttons.txt";
  ASSERT_TRUE(testing::wait_for_file(buttons, 60s)) << p.output();
  std::this_thread::sleep_for(300ms);
  const auto dismiss = testing::find_button(testing::read_buttons(buttons), "Dismiss");
  ASSERT_TRUE(dismiss) << zorva::test::read_file(buttons);
  ASSERT_TRUE(x.click(*win, dismiss->x, dismiss->y));
  std::this_thread::sleep_for(1500ms);
  // The screen at rest after the click, against the next frame drawn.
  const RgbaImage rest = x.capture(*win);
  testing::write_png(artifacts / "dismissed-at-rest.png", rest);
  std::ofstream(go) << "go";
  ASSERT_TRUE(x.wake(*win));
  ASSERT_EQ(p.wait(60s), std::optional<int>(0)) << p.output();

  const auto shot = [&](const char* name) {
    const std::string bytes = zorva::test::read_file(dir.path() / name);
    fs::copy_file(dir.path() / name, artifacts / name, fs::copy_options::overwrite_existing);
    return decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  };
  const auto vpn = shot("vpn.png"), dismissed = shot("dismissed.png");
  ASSERT_TRUE(vpn && dismissed);
  const std::string before = zorva::test::read_file(dir.path() / "vpn.txt");
  EXPECT_NE(before.find("VPN detected: tun7"), std::string::npos) << before;
  // The banner left the picture (the page below it moved up).
  EXPECT_GT(testing::differing_pixels(*vpn, *dismissed), 1000u);
  EXPECT_EQ(zorva::test::read_file(dir.path() / "dismissed.txt").find("VPN detected"), std::string::npos);
  EXPECT_EQ(testing::differing_pixels(rest, *dismissed), 0u);
}

}  // namespace
}  // namespace zorva::gui
