// The real program started on a saved sign-in, against a zorva_signal that
// requires one, clicked with real X input (xdotool): its dial of the hub
// carries the account's current token, so a file that `zorva send` hosts
// for the same account reaches the window.
#include "real_input.hpp"
#include "signed_in_frames.hpp"

#include <zorva/core/transfer_code.hpp>
#include <zorva/core/user_dirs.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorva::test::OidcProvider;
using zorva::test::Process;

OidcProvider::Options provider_options() {
  OidcProvider::Options o;
  o.native = OidcProvider::Native{};
  o.users = {{"u-ann", "Ann", "ann@example.test", "premium"}};
  return o;
}

class SignedInTransferWindow : public SignedInFrames {
 protected:
  SignedInTransferWindow() : SignedInFrames(provider_options(), "u-ann") {}

  // The program and `zorva` share this configuration root, and with it the
  // saved sign-in that the test made.
  std::map<std::string, std::string> shared_env() const {
    return {{"ZORVA_CONFIG_ROOT", (dir_ / "cfg").string()},
            {"HOME", dir_.path().string()},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"XDG_RUNTIME_DIR", ""},
            {"ZORVA_OIDC_ISSUER", idp_.issuer() + "/"},
            {"ZORVA_STUN_URL", stun_},
            {"ZORVA_NAT64_DISCOVERY", "off"}};
  }
  const std::string stun_ = "stun:127.0.0.1:" + std::to_string(zorva::test::free_udp_port());
};

TEST_F(SignedInTransferWindow, AReceiveFromASavedSignInReachesAServerThatRequiresIt) {
  if (!zorva::test::have_program("Xvfb") || !zorva::test::have_program("xdotool"))
    GTEST_SKIP() << "Xvfb or xdotool not installed";
  ASSERT_NO_FATAL_FAILURE(sign_in_here());
  testing::XScreen screen;
  ASSERT_TRUE(screen.ok());

  std::string data(300000, '\0');
  std::mt19937 gen(5);
  for (char& c : data) c = static_cast<char>(gen());
  std::ofstream(dir_ / "one.bin", std::ios::binary) << data;
  fs::create_directories(dir_ / "got");
  const std::string code = core::gen_code();

  Process::Options so;
  so.env = shared_env();
  so.stdin_data = "y\n";
  auto send = Process::spawn({zorva::test::program("zorva").string(), "send", (dir_ / "one.bin").string(),
                              "--no-usage-stats", "--signal", signal_.url(), "--code", code, "--wait", "120", "--yes"},
                             so);

  // The signed-in account's own settings; no tag inbox, whose dial would
  // hand the window a token of its own.
  const auto account_dir = core::user_dir();
  ASSERT_TRUE(account_dir) << account_dir.error().text;
  std::ofstream(*account_dir / "gui_settings.json")
      << R"({"security_profile": "standard", "theme": "dark", "tag_enabled": false, "signal": ")" << signal_.url()
      << R"(", "out_dir": ")" << (dir_ / "got").string() << "\"}";
  std::ofstream(dir_ / "script.txt")
      << "wait 30000 Paste code and receive\nframes 3\nbuttons b-start.txt\n"
         "wait 90000 Download all\nframes 3\nbuttons b-list.txt\n"
         "wait 120000 Disconnected\nframes 3\nshot done.png\nclose\n";
  auto o = testing::scripted_gui_options(dir_.path(), "");
  for (const auto& [k, v] : shared_env()) o.env[k] = v;
  auto gui = testing::start_gui_on(screen, o, {"zorva://r/" + code}, 300);

  auto receive = testing::wait_for_button(dir_ / "b-start.txt", "Receive");
  ASSERT_TRUE(receive) << gui.output();
  ASSERT_TRUE(screen.click(receive->x, receive->y));
  auto all = testing::wait_for_button(dir_ / "b-list.txt", "Download all", 60s);
  // Without the account's token the hub refuses the dial, and the page
  // shows "signal dial: 401 Unauthorized — ..." instead of the files.
  ASSERT_TRUE(all) << gui.output();
  ASSERT_TRUE(screen.click(all->x, all->y));
  ASSERT_EQ(gui.wait(200s), std::optional<int>(0)) << gui.output();
  ASSERT_EQ(send.wait(60s), std::optional<int>(0)) << send.output();
  EXPECT_TRUE(zorva::test::read_file(dir_ / "got" / "one.bin") == data);
}

}  // namespace
}  // namespace zorva::gui
