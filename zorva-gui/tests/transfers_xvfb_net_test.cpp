// Transfers between the real program on a virtual screen of the test's own
// and `zorva` on a loopback signalling server, clicked with real X input
// (xdotool): a folder of three files from `zorva send` through "Download
// all"; the peer speed test against a host that has none; a refused SAS on
// either side; and a settings file with one wrongly typed member, kept
// before the first save over it.
#include "loopback_hub.hpp"
#include "platform/images.hpp"
#include "real_input.hpp"

#include <zorva/core/transfer_code.hpp>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zorva::test::Process;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(zorva::test::read_file(p));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

bool has_line_with(const fs::path& p, std::string_view part) {
  if (!fs::exists(p)) return false;
  for (const auto& l : lines_of(p))
    if (l.find(part) != std::string::npos) return true;
  return false;
}

class TransfersWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen.ok()) << "no Xvfb display";
    ASSERT_TRUE(hub.ok()) << hub.output();
    dir = fs::temp_directory_path() / ("gxfer_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir / "cfg");
    fs::create_directories(dir / "got");
    settings(R"("security_profile": "paranoid")");
  }
  void TearDown() override {
    // ZORVA_TEST_KEEP keeps the screenshots and texts for a look.
    if (!HasFailure() && !std::getenv("ZORVA_TEST_KEEP")) fs::remove_all(dir);
  }
  void settings(const std::string& extra) {
    std::ofstream(dir / "cfg" / "gui_settings.json")
        << R"({"theme": "dark", "signal": ")" << hub.url() << R"(", "out_dir": ")" << (dir / "got").string()
        << "\", " << extra << "}";
  }

  Process start_gui(const std::string& script, std::vector<std::string> args, const std::string& page) {
    std::ofstream(dir / "script.txt") << script;
    auto o = testing::scripted_gui_options(dir, page);
    for (const auto& [k, v] : hub.env()) o.env[k] = v;
    return testing::start_gui_on(screen, o, args, 300);
  }
  // `zorva` with `code`; it answers its SAS question with `answer` (none:
  // "y", and it trusts the code where nobody demands the check).
  Process start_cli(std::vector<std::string> args, const std::string& code, std::optional<std::string> answer) {
    Process::Options o;
    o.env = hub.env();
    o.env["ZORVA_CONFIG_ROOT"] = (dir / "cli-cfg").string();
    o.env["HOME"] = dir.string();
    o.stdin_data = answer.value_or("y") + "\n";
    std::vector<std::string> argv{zorva::test::program("zorva").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    for (std::string a : std::vector<std::string>{"--no-usage-stats", "--signal", hub.url(), "--code", code, "--wait", "120"})
      argv.push_back(a);
    if (!answer) argv.push_back("--yes");
    return Process::spawn(argv, o);
  }
  // The button `text` of the buttons file `name`, clicked with the pointer.
  void click(const std::string& name, const std::string& text, Process& gui) {
    auto b = testing::wait_for_button(dir / name, text);
    ASSERT_TRUE(b) << text << " not in " << name << "\n" << gui.output();
    ASSERT_TRUE(screen.click(b->x, b->y)) << text;
  }
  void expect_png(const std::string& name) {
    const std::string bytes = zorva::test::read_file(dir / name);
    auto img = decode_image({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_TRUE(img) << name;
    EXPECT_EQ(img->width, 1280) << name;
  }

  testing::XScreen screen;
  testing::LoopbackHub hub;
  fs::path dir;
};

// A folder of three files, one of them over 20 MiB, from the command line's
// host (which takes one selection): "Download all" brings every one.
TEST_F(TransfersWindow, DownloadAllReceivesEveryFileOfAFolderFromZorvaSend) {
  fs::create_directories(dir / "set" / "docs");
  const std::string big = testing::write_random_file(dir / "set" / "big.bin", 21 << 20, 7);
  const std::string mid = testing::write_random_file(dir / "set" / "docs" / "mid.bin", 1 << 20, 8);
  const std::string small = testing::write_random_file(dir / "set" / "small.txt", 1500, 9);
  const std::string code = core::gen_code();
  auto send = start_cli({"send", (dir / "set").string()}, code, std::nullopt);
  const std::string script =
      "frames 3\nwait 30000 Paste code and receive\nframes 3\nbuttons b-start.txt\n"
      "wait 120000 Verify the security code\nframes 3\nshot sas.png\nbuttons b-sas.txt\n"
      "wait 120000 Download all\nframes 3\nshot listed.png\ntexts listed.txt\nbuttons b-list.txt\n"
      "wait 300000 Disconnected\nframes 3\nshot done.png\ntexts done.txt\nclose\n";
  auto gui = start_gui(script, {"zorva://r/" + code}, "");
  click("b-start.txt", "Receive", gui);
  click("b-sas.txt", "Codes match \u2014 continue", gui);
  click("b-list.txt", "Download all", gui);
  ASSERT_EQ(gui.wait(300s), std::optional<int>(0)) << gui.output() << send.output();
  ASSERT_EQ(send.wait(60s), std::optional<int>(0)) << send.output();
  EXPECT_TRUE(zorva::test::read_file(dir / "got" / "set" / "big.bin") == big);
  EXPECT_TRUE(zorva::test::read_file(dir / "got" / "set" / "docs" / "mid.bin") == mid);
  EXPECT_TRUE(zorva::test::read_file(dir / "got" / "set" / "small.txt") == small);
  for (const char* want : {"Files on the host \u2014 click Download:", "big.bin", "mid.bin", "small.txt", "set/docs/"})
    EXPECT_TRUE(has_line_with(dir / "listed.txt", want)) << want << "\n" << zorva::test::read_file(dir / "listed.txt");
  EXPECT_FALSE(has_line_with(dir / "done.txt", "not received")) << zorva::test::read_file(dir / "done.txt");
  for (const char* shot : {"sas.png", "listed.png", "done.png"}) expect_png(shot);
}

// The command line's host offers no peer speed test: the button stays off
// and says why; the transfer is not disturbed.
TEST_F(TransfersWindow, SpeedTestIsOnlyAskedOfAHostThatOffersIt) {
  const std::string data = testing::write_random_file(dir / "one.bin", 300000, 3);
  const std::string code = core::gen_code();
  auto send = start_cli({"send", (dir / "one.bin").string()}, code, std::nullopt);
  settings(R"("security_profile": "standard")");
  const std::string script =
      "frames 3\nwait 30000 Paste code and receive\nframes 3\nbuttons b-start.txt\n"
      "wait 120000 Download all\nframes 3\nbuttons b-list.txt\n"
      "wait 60000 offers no speed test\nframes 2\nshot tip.png\ntexts tip.txt\nbuttons b-tip.txt\n"
      "wait 120000 Disconnected\nframes 2\nclose\n";
  auto gui = start_gui(script, {"zorva://r/" + code}, "");
  click("b-start.txt", "Receive", gui);
  // The pointer rests on the disabled button: its hover text says why.
  auto st = testing::wait_for_button(dir / "b-list.txt", "(disabled) \u26A1 Speedtest");
  ASSERT_TRUE(st) << gui.output();
  auto w = screen.window();
  ASSERT_TRUE(w);
  ASSERT_EQ(screen.run("xdotool mousemove --window " + *w + " " + std::to_string(st->x) + " " + std::to_string(st->y))
                .status,
            0);
  click("b-tip.txt", "Download all", gui);
  ASSERT_EQ(gui.wait(240s), std::optional<int>(0)) << gui.output() << send.output();
  ASSERT_EQ(send.wait(60s), std::optional<int>(0)) << send.output();
  EXPECT_TRUE(zorva::test::read_file(dir / "got" / "one.bin") == data);
  EXPECT_EQ(send.output().find("expected Select"), std::string::npos) << send.output();
  expect_png("tip.png");
}

// The window hosts a dropped file under a generated code of words; the
// command line's receiver gets it whole, and the window hosts on.
TEST_F(TransfersWindow, HostedFileReachesZorvaRecv) {
  settings(R"("security_profile": "standard", "gen_words": true)");
  const std::string data = testing::write_random_file(dir / "four.bin", 3 << 20, 6);
  const std::string script =
      "frames 3\ndrop " + (dir / "four.bin").string() + "\nwait 20000 four.bin\nframes 3\nbuttons b-send.txt\n"
      "wait 60000 Stop hosting\nframes 3\nshot hosting.png\ntexts code.txt\n"
      "idle 600000 " + (dir / "received").string() + "\nframes 3\nshot after.png\ntexts after.txt\nclose\n";
  auto gui = start_gui(script, {}, "send");
  click("b-send.txt", "Send", gui);
  std::string code;
  for (int i = 0; i < 600 && code.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    if (!fs::exists(dir / "code.txt")) continue;
    const auto l = lines_of(dir / "code.txt");
    for (std::size_t k = 0; k + 1 < l.size(); ++k)
      if (l[k] == "Code" && l[k + 1].find('-') != std::string::npos) code = l[k + 1];
  }
  ASSERT_FALSE(code.empty()) << gui.output();
  EXPECT_EQ(std::count(code.begin(), code.end(), '-'), 11) << code;
  auto recv = start_cli({"recv", "--out", (dir / "cli-got").string()}, code, std::nullopt);
  ASSERT_EQ(recv.wait(120s), std::optional<int>(0)) << recv.output() << gui.output();
  std::ofstream(dir / "received") << "done";
  ASSERT_EQ(gui.wait(120s), std::optional<int>(0)) << gui.output();
  EXPECT_TRUE(zorva::test::read_file(dir / "cli-got" / "four.bin") == data);
  EXPECT_TRUE(has_line_with(dir / "after.txt", "Stop hosting")) << zorva::test::read_file(dir / "after.txt");
  expect_png("hosting.png");
  expect_png("after.png");
}

// A folder that holds a named pipe, dropped onto the Send page: the page
// lists its files with the skipped notice naming the pipe, and the command
// line's receiver gets the folder without it (before, the folder was
// refused whole with "stat …: Operation not supported").
TEST_F(TransfersWindow, AFolderWithANamedPipeIsHostedWithoutItAndSaysSo) {
  settings(R"("security_profile": "standard")");
  fs::create_directories(dir / "box" / "inner");
  const std::string one = testing::write_random_file(dir / "box" / "one.bin", 300000, 11);
  const std::string two = testing::write_random_file(dir / "box" / "inner" / "two.bin", 200000, 12);
  ASSERT_EQ(::mkfifo((dir / "box" / "inner" / "pipe").c_str(), 0600), 0);
  const std::string script =
      "frames 3\ndrop " + (dir / "box").string() + "\nwait 20000 item(s) skipped\nwait 20000 two.bin\nframes 3\n"
      "shot listed.png\ntexts listed.txt\nbuttons b-send.txt\n"
      "wait 60000 Stop hosting\nframes 3\ntexts code.txt\n"
      "idle 600000 " + (dir / "received").string() + "\nframes 3\nclose\n";
  auto gui = start_gui(script, {}, "send");
  click("b-send.txt", "Send", gui);
  std::string code;
  for (int i = 0; i < 600 && code.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    if (!fs::exists(dir / "code.txt")) continue;
    const auto l = lines_of(dir / "code.txt");
    for (std::size_t k = 0; k + 1 < l.size(); ++k)
      if (l[k] == "Code") code = l[k + 1];
  }
  ASSERT_FALSE(code.empty()) << gui.output();
  auto recv = start_cli({"recv", "--out", (dir / "cli-got").string()}, code, std::nullopt);
  ASSERT_EQ(recv.wait(120s), std::optional<int>(0)) << recv.output() << gui.output();
  std::ofstream(dir / "received") << "done";
  ASSERT_EQ(gui.wait(120s), std::optional<int>(0)) << gui.output();
  EXPECT_TRUE(has_line_with(dir / "listed.txt", "box: 1 item(s) skipped (box/inner/pipe (named pipe))"))
      << zorva::test::read_file(dir / "listed.txt");
  EXPECT_FALSE(has_line_with(dir / "listed.txt", "Operation not supported")) << zorva::test::read_file(dir / "listed.txt");
  EXPECT_TRUE(zorva::test::read_file(dir / "cli-got" / "box" / "one.bin") == one);
  EXPECT_TRUE(zorva::test::read_file(dir / "cli-got" / "box" / "inner" / "two.bin") == two);
  EXPECT_FALSE(fs::exists(dir / "cli-got" / "box" / "inner" / "pipe"));
  expect_png("listed.png");
}

// The receiver refuses its SAS: the window says so in the engine's words and
// stops hosting (no "reconnecting…"), and the command line ends too.
TEST_F(TransfersWindow, ReceiverRefusingTheSasEndsTheHostedSession) {
  testing::write_random_file(dir / "two.bin", 200000, 4);
  const std::string script =
      "frames 3\ndrop " + (dir / "two.bin").string() + "\nwait 20000 two.bin\nframes 3\nbuttons b-send.txt\n"
      "wait 60000 Stop hosting\nframes 3\ntexts code.txt\n"
      "wait 120000 did not confirm the security code\nframes 3\nshot refused.png\n"
      "texts refused.txt\nidle 4000\nframes 3\ntexts later.txt\nclose\n";
  auto gui = start_gui(script, {}, "send");
  click("b-send.txt", "Send", gui);
  // The code the Send page shows once the session runs.
  std::string code;
  for (int i = 0; i < 600 && code.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    if (!fs::exists(dir / "code.txt")) continue;
    const auto l = lines_of(dir / "code.txt");
    for (std::size_t k = 0; k + 1 < l.size(); ++k)
      if (l[k] == "Code" && l[k + 1].size() >= 26) code = l[k + 1];
  }
  ASSERT_FALSE(code.empty()) << gui.output();
  auto recv = start_cli({"recv", "--out", (dir / "cli-got").string()}, code, std::string("n"));
  ASSERT_EQ(gui.wait(240s), std::optional<int>(0)) << gui.output() << recv.output();
  const auto rc = recv.wait(60s);
  recv.drain(5s);
  ASSERT_TRUE(rc) << recv.output();
  EXPECT_NE(*rc, 0) << recv.output();
  EXPECT_NE(recv.output().find("aborted receive: the security code (SAS) was not confirmed"), std::string::npos)
      << recv.output();
  EXPECT_TRUE(has_line_with(dir / "refused.txt", "Error \u2716")) << zorva::test::read_file(dir / "refused.txt");
  EXPECT_FALSE(has_line_with(dir / "later.txt", "reconnecting")) << zorva::test::read_file(dir / "later.txt");
  EXPECT_TRUE(has_line_with(dir / "later.txt", "did not confirm the security code"));
  expect_png("refused.png");
}

// The sender refuses its SAS: the window ends the receive with the
// sender's reason (not "expected Catalog"), without asking on.
TEST_F(TransfersWindow, SenderRefusingTheSasEndsTheReceive) {
  testing::write_random_file(dir / "three.bin", 200000, 5);
  const std::string code = core::gen_code();
  auto send = start_cli({"send", (dir / "three.bin").string()}, code, std::string("n"));
  const std::string script =
      "frames 3\nwait 30000 Paste code and receive\nframes 3\nbuttons b-start.txt\n"
      "wait 120000 the sender did not confirm the security code\nframes 3\nshot refused.png\ntexts refused.txt\n"
      "close\n";
  auto gui = start_gui(script, {"zorva://r/" + code}, "");
  click("b-start.txt", "Receive", gui);
  ASSERT_EQ(gui.wait(240s), std::optional<int>(0)) << gui.output() << send.output();
  const auto rc = send.wait(60s);
  send.drain(5s);
  ASSERT_TRUE(rc) << send.output();
  EXPECT_NE(*rc, 0) << send.output();
  EXPECT_NE(send.output().find("aborted send: the security code (SAS) was not confirmed"), std::string::npos)
      << send.output();
  EXPECT_FALSE(has_line_with(dir / "refused.txt", "expected Catalog")) << zorva::test::read_file(dir / "refused.txt");
  EXPECT_FALSE(has_line_with(dir / "refused.txt", "Verify the security code"))
      << "the question went with the link\n" << zorva::test::read_file(dir / "refused.txt");
  expect_png("refused.png");
}

// The window's user refuses the SAS of a `zorva recv` that confirmed its
// own: the command line hears why and ends at once, over QUIC and over
// HTTPS alike (where a bare close reads as a lost link to reconnect to).
TEST_F(TransfersWindow, RefusingTheSasInTheWindowEndsTheReceiverWithTheReason) {
  testing::write_random_file(dir / "six.bin", 200000, 10);
  const struct {
    const char* transport;  // the setting and the command line's option
  } cases[] = {{"auto"}, {"https"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    for (const char* f : {"b-send.txt", "code.txt", "b-sas.txt", "refused.txt"}) fs::remove(dir / f);
    settings(std::string(R"("security_profile": "paranoid", "transport": ")") + c.transport + "\"");
    const std::string script =
        "frames 3\ndrop " + (dir / "six.bin").string() + "\nwait 20000 six.bin\nframes 3\nbuttons b-send.txt\n"
        "wait 60000 Stop hosting\nframes 3\ntexts code.txt\n"
        "wait 120000 Verify the security code\nframes 3\nbuttons b-sas.txt\n"
        "wait 60000 was not confirmed\nframes 3\ntexts refused.txt\nclose\n";
    auto gui = start_gui(script, {}, "send");
    click("b-send.txt", "Send", gui);
    std::string code;
    for (int i = 0; i < 600 && code.empty(); ++i) {
      std::this_thread::sleep_for(100ms);
      if (!fs::exists(dir / "code.txt")) continue;
      const auto l = lines_of(dir / "code.txt");
      for (std::size_t k = 0; k + 1 < l.size(); ++k)
        if (l[k] == "Code" && l[k + 1].size() >= 26) code = l[k + 1];
    }
    ASSERT_FALSE(code.empty()) << gui.output();
    auto recv = start_cli({"recv", "--transport", c.transport, "--out", (dir / "cli-got").string()}, code,
                          std::string("y"));
    click("b-sas.txt", "Codes differ \u2014 cancel", gui);
    ASSERT_EQ(gui.wait(120s), std::optional<int>(0)) << gui.output() << recv.output();
    EXPECT_TRUE(has_line_with(dir / "refused.txt", "aborted send: the security code (SAS) was not confirmed"))
        << zorva::test::read_file(dir / "refused.txt");
    // Refused, the receiver neither reconnects nor waits for a host that is gone.
    const auto rc = recv.wait(30s);
    recv.drain(5s);
    ASSERT_TRUE(rc) << "the receiver still runs\n" << recv.output();
    EXPECT_NE(*rc, 0) << recv.output();
    EXPECT_NE(recv.output().find("the sender did not confirm the security code"), std::string::npos)
        << recv.output();
    EXPECT_EQ(recv.output().find("reconnecting"), std::string::npos) << recv.output();
    EXPECT_FALSE(fs::exists(dir / "cli-got" / "six.bin"));
  }
}

// A code typed on the Receive page longer than the field is wide: it goes
// on in a second line of the field, and what the field holds is the code
// alone, without the breaks.
TEST_F(TransfersWindow, ALongTypedCodeWrapsInItsField) {
  const std::string first(30, 'k'), second(90, 'm');
  const std::string script = "frames 3\nwait 20000 Paste\nframes 3\nbuttons b-field.txt\nidle 60000 " +
                             (dir / "typed").string() + "\nframes 5\nshot typed.png\ntexts typed.txt\nclose\n";
  auto gui = start_gui(script, {}, "receive");
  click("b-field.txt", "field:code", gui);
  ASSERT_TRUE(screen.type(first + " " + second)) << gui.output();
  std::this_thread::sleep_for(500ms);
  std::ofstream(dir / "typed") << "go";
  // A pointer move wakes the idle window to read the go file.
  if (const auto w = screen.window()) screen.run("xdotool mousemove --window " + *w + " 700 700");
  ASSERT_EQ(gui.wait(120s), std::optional<int>(0)) << gui.output();
  const auto texts = lines_of(dir / "typed.txt");
  // The code (typed space dropped), then the field's lines: the first one
  // as wide as the field allows, the rest on the next.
  const std::string code = first + second;
  auto at = std::find(texts.begin(), texts.end(), code);
  ASSERT_NE(at, texts.end()) << zorva::test::read_file(dir / "typed.txt");
  ASSERT_GE(texts.end() - at, 3);
  const std::string l1 = *(at + 1), l2 = *(at + 2);
  EXPECT_GT(l1.size(), first.size() + 10);  // broken by the width, not where the blank was typed
  EXPECT_LT(l1.size(), code.size());
  EXPECT_EQ(l1 + l2, code);
  expect_png("typed.png");
}

// One wrongly typed member: the file reads as none, and the first save over
// it keeps it beside itself and says where, once.
TEST_F(TransfersWindow, UnreadableSettingsFileIsKeptBeforeTheFirstSave) {
  const std::string bad = R"({"theme": "light", "security_profile": "standard", "relay": "yes"})";
  std::ofstream(dir / "cfg" / "gui_settings.json") << bad;
  const std::string script =
      // Read as empty, the file holds no security level: the first-run question comes first.
      "press Continue\nframes 3\nwait 20000 Code style:\nframes 3\nbuttons b-style.txt\n"
      "wait 20000 Words\nframes 3\nbuttons b-words.txt\nidle 60000 " + (dir / "go-words").string() +
      "\nframes 3\nwait 20000 could not be read\nframes 3\n"
      "shot notice.png\ntexts notice.txt\nclose\n";
  auto gui = start_gui(script, {}, "send");
  click("b-style.txt", "Random", gui);
  click("b-words.txt", "Words", gui);
  // The click is drawn and saved before the script goes on.
  std::this_thread::sleep_for(800ms);
  std::ofstream(dir / "go-words") << "go";
  if (const auto w = screen.window()) screen.run("xdotool mousemove --window " + *w + " 700 700");
  ASSERT_EQ(gui.wait(120s), std::optional<int>(0)) << gui.output();
  std::vector<fs::path> copies;
  for (const auto& e : fs::directory_iterator(dir / "cfg"))
    if (e.path().filename().string().rfind("gui_settings.json.unreadable-", 0) == 0) copies.push_back(e.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(zorva::test::read_file(copies[0]), bad);
  const std::string saved = zorva::test::read_file(dir / "cfg" / "gui_settings.json");
  EXPECT_NE(saved.find("\"gen_words\": true"), std::string::npos) << saved;
  EXPECT_TRUE(has_line_with(dir / "notice.txt", copies[0].string())) << zorva::test::read_file(dir / "notice.txt");
  expect_png("notice.png");
}

}  // namespace
}  // namespace zorva::gui
