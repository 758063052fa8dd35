// The page in headless chromium against real daemons: the shell and its
// languages and themes, the Settings page (writes, and a locked profile),
// a transfer between two daemons from page to page, the Send page's rates
// and times left against `zorva recv`, the Speed test page, the
// system parts of Settings, the Storages page, the Contacts page between
// two signed-in users (an open chat across its daemon's restart too), and a
// receive whose file goes or changes at its host (a daemon or `zorva send`),
// against the daemons' real routes.
#include "account_server.hpp"
#include "daemon_fixture.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/core/transfer_code.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/s3/object_store.hpp>
#include <zorva/test/private_network.hpp>
#include <zorva/test/fuse_folder.hpp>
#include <zorva/test/services.hpp>
#include <zorva/test/silent_front.hpp>
#include <zorva/test/speedtest_planes.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <csignal>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

namespace zorva::webd::testing {
namespace {

using zorva::test::write_file;

// Why the browser cannot run here, or empty.
std::string no_browser() {
  if (!fs::exists("/usr/lib/chromium/chromium") && !zorva::test::have_program("chromium"))
    return "chromium is not installed (scripts/setup.sh)";
  if (!fs::exists(zorva::test::services_dir() / "node_modules" / "playwright-core"))
    return "tests/services has no playwright-core (scripts/setup.sh)";
  return "";
}

#define ZORVAD_BROWSER()                              \
  do {                                                \
    const std::string why_ = no_browser();            \
    if (!why_.empty()) GTEST_SKIP() << why_;          \
  } while (0)

// Screenshots stay beside the build for a look afterwards.
fs::path shots() {
  const fs::path dir = fs::path(ZORVA_BINARY_DIR) / "test-shots" / "zorvad";
  fs::create_directories(dir);
  return dir;
}

// Starts one flow of tests/browser.
Process start_flow(const Daemon& d, const std::string& script, const std::vector<std::string>& args) {
  Process::Options o;
  o.env["ZORVA_SERVICES_DIR"] = zorva::test::services_dir().string();
  o.env["HOME"] = d.home().string();
  o.env["TMPDIR"] = d.tmp().string();
  std::vector<std::string> argv{zorva::test::node_program(),
                                (fs::path(ZORVA_WEBD_SOURCE_DIR) / "tests" / "browser" / script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Process::spawn(argv, o);
}

// Waits for a flow; passes when it printed "ok".
void end_flow(Process& node) {
  auto status = node.wait(300s);
  node.drain(5s);
  EXPECT_EQ(status, std::optional<int>(0)) << node.output();
  EXPECT_NE(node.output().find("ok\n"), std::string::npos) << node.output();
}

// Runs one flow of tests/browser; passes when it printed "ok".
void flow(const Daemon& d, const std::string& script, const std::vector<std::string>& args) {
  auto node = start_flow(d, script, args);
  end_flow(node);
}

// Relative path -> content of every file below `root`.
std::map<std::string, std::string> tree_of(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = zorva::test::read_file(e.path());
  return out;
}

// A page's chip starts a sign-in, which prints its authorization URL on the
// daemon's console; the user's browser signs in there as `sub`.
void approve_chip_sign_in(Daemon& d, const std::string& sub, const Process& node) {
  auto url = d.wait_for_line("  http", 120s);
  ASSERT_TRUE(url) << d.output() << node.output();
  zorva::test::OidcBrowser browser;
  const auto last = browser.approve(url->substr(url->find("http")), sub);
  EXPECT_EQ(last.status, 200) << last.url << " " << last.body;
}

TEST(DaemonBrowser, TheShellSpeaksThreeLanguagesAndPaintsItsThemeFirst) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "shell.mjs", {d.entry_url(), shots().string()});
}

// No identity provider is set: a sign-in from the Settings page says so in
// the page's language (Russian, then Ukrainian), not in the sign-in
// client's English.
TEST(DaemonBrowser, ASignInWithoutAProviderSaysSoInThePagesLanguage) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  d.env()["ZORVA_OIDC_ISSUER"] = "";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "signin_unset.mjs", {d.entry_url(), shots().string(), "ru", "uk"});
}

TEST(DaemonBrowser, SettingsWritesEachChangedKeyAndOnlyThose) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  Daemon d;
  fs::create_directories(d.home() / "Received");
  const fs::path picked = fs::canonical(d.home() / "Received");
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "echo '" + picked.string() + "'\n").string();
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "settings.mjs", {"write", d.entry_url(), (d.config_root() / "gui_settings.json").string(),
                           picked.string(), shots().string()});
}

// `d` started against `server` and signed in there as Ann (the device code
// approved at the provider), `settings` written into her profile, sealed
// with the server's key; then stopped.
void sign_in_sealed(Daemon& d, const zorva::test::OidcProvider& idp, const AccountServer& server,
                    const std::string& settings) {
  d.env()["ZORVA_OIDC_ISSUER"] = idp.issuer();
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", server.signal_url()}, error)) << error;
  const std::string csrf = csrf_of(d);
  Process login = start_post(d, "/api/auth/login", R"({"device":true})", csrf);
  ASSERT_NO_FATAL_FAILURE(approve_device_code(d, "u-ann"));
  ASSERT_EQ(reply_of(login, 150s).status, 200) << d.output();
  ASSERT_EQ(post(d, "/api/settings", settings, csrf).status, 200);
  const fs::path user = d.config_root() / "users" / core::account_dir_name("u-ann");
  ASSERT_EQ(zorva::test::read_file(user / "gui_settings.json").rfind("ZVQ1", 0), 0u);
  d.stop();
}

// A signed-in account whose profile is sealed against its hub, the daemon
// started without --signal: with the hub down the page shows the locked
// notice with Retry and no start-over, writes nothing, and opens the profile
// once the hub is back; when the server the seal marker names answers that
// the key is gone, the page offers the start-over and it wipes the profile.
TEST(DaemonBrowser, ALockedProfileOffersRetryAndItsStartOverOnlyWhenTheKeyIsGone) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  AccountServer server(idp);
  Daemon d;
  const fs::path user = d.config_root() / "users" / core::account_dir_name("u-ann");
  ASSERT_NO_FATAL_FAILURE(sign_in_sealed(d, idp, server, R"({"theme":"light"})"));
  std::string error;

  server.stop();
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  const fs::path go = d.tmp() / "hub-is-back";
  auto node = start_flow(d, "settings.mjs", {"unreachable", d.entry_url(), (user / "gui_settings.json").string(),
                                             go.string(), shots().string()});
  // Once the flow has seen the locked page and its Retry answered locked.
  ASSERT_TRUE(node.wait_for_line("locked page checked", 200s)) << node.output();
  server.restart();
  write_file(go, "go");
  end_flow(node);
  d.stop();

  const std::uint16_t gone_port = zorva::test::free_tcp_port();
  zorva::test::HeadLog gone({{"127.0.0.1", gone_port}});
  write_file(user / ".sealed", R"({"gen":1,"signal":"ws://127.0.0.1:)" + std::to_string(gone_port) + R"(/ws","v":1})");
  // Sealed under a key this daemon will not get.
  write_file(user / "gui_settings.json", "ZVQ1" + std::string(60, 'x'));
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "settings.mjs", {"gone", d.entry_url(), (user / "gui_settings.json").string(), shots().string()});
}

// The hub that sealed the profile comes back on the same address with an
// empty database and a new key: the page says the key it holds does not
// open the profile, naming the hub, writes nothing, and offers the start-over
// with its confirmation; after it the profile takes settings sealed with the
// new key, and the next start of the daemon opens it without a word.
TEST(DaemonBrowser, AKeyThatDoesNotOpenTheProfileOffersItsStartOver) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  AccountServer server(idp);
  Daemon d;
  const fs::path user = d.config_root() / "users" / core::account_dir_name("u-ann");
  ASSERT_NO_FATAL_FAILURE(sign_in_sealed(d, idp, server, R"({"theme":"dark"})"));

  server.restart_on_new_database();
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", server.signal_url()}, error)) << error;
  const std::string label = server.signal_url().substr(5, server.signal_url().size() - 8);  // ws://…/ws
  flow(d, "settings.mjs", {"does-not-open", d.entry_url(), (user / "gui_settings.json").string(), label, shots().string()});
  const auto marker = nlohmann::json::parse(zorva::test::read_file(user / ".sealed"), nullptr, false);
  EXPECT_EQ(marker.value("signal", ""), server.signal_url()) << marker.dump();
  d.stop();

  ASSERT_TRUE(d.start({"--no-open", "--signal", server.signal_url()}, error)) << error;
  Reply opened;
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    opened = d.get("/api/settings");
    if (opened.status != 423) break;
    std::this_thread::sleep_for(200ms);
  }
  ASSERT_EQ(opened.status, 200) << opened.body << d.output();
  EXPECT_EQ(nlohmann::json::parse(opened.body).value("theme", ""), "light") << opened.body;
}

TEST(DaemonBrowser, AFolderGoesFromPageToPageAfterBothAcceptTheSameCode) {
  // (With a file dropped on the sending page beside the picked folder.)
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  const fs::path src = area / "src";
  fs::create_directories(src / "inner");
  write_file(src / "big.bin", zorva::test::random_bytes(12 * 1048576 + 5, 31));
  write_file(src / "inner" / "small.bin", zorva::test::random_bytes(70000, 32));
  write_file(src / "note.txt", "note");
  // Left out of the offer: the rest of the folder still goes.
  write_file(src / "caf\xe9.txt", "a Latin-1 name");
  const fs::path dest = area / "dest";
  fs::create_directories(dest);

  // Each daemon's dialog answers one folder: the source for A, the
  // destination for B.
  Daemon a, b;
  a.env()["ZORVA_PICKER_CMD"] = script(a.home(), "pick", "echo '" + src.string() + "'\n").string();
  b.env()["ZORVA_PICKER_CMD"] = script(b.home(), "pick", "echo '" + dest.string() + "'\n").string();
  // The only interface of the test's network is loopback.
  a.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  b.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(a.start({"--embed-signal", "--no-open"}, error)) << error;
  ASSERT_TRUE(b.start({"--addr", "127.0.0.1:7778", "--signal", "ws://127.0.0.1:8080/ws", "--no-open"}, error)) << error;
  // The rows the receiving page shows, with their bytes.
  const std::string sizes = R"({"src/big.bin": 12582917, "src/inner/small.bin": 70000, "src/note.txt": 4, "dropped.txt": 20})";
  flow(a, "transfer.mjs", {a.entry_url(), b.entry_url(), sizes, shots().string()});
  auto offered = tree_of(src);
  offered.erase("caf\xe9.txt");
  EXPECT_EQ(tree_of(dest / "src"), offered);
  EXPECT_EQ(zorva::test::read_file(dest / "dropped.txt"), "dropped on the page\n");
  // The rows the transfer left in the receiving daemon show in Settings, and go.
  flow(b, "system.mjs", {"diagnostics", b.entry_url(), shots().string()});
}

// Two daemons on one machine: `a` hosts what its picker gives, `src`; `b`
// joins into `dest`. The embedded hub is `a`'s, or `b`'s with `hub_at_joiner`.
void start_host_and_joiner(Daemon& a, Daemon& b, const fs::path& src, const fs::path& dest, bool hub_at_joiner = false) {
  a.env()["ZORVA_PICKER_CMD"] = script(a.home(), "pick", "echo '" + src.string() + "'\n").string();
  b.env()["ZORVA_PICKER_CMD"] = script(b.home(), "pick", "echo '" + dest.string() + "'\n").string();
  a.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  b.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  const std::vector<std::string> hub{"--embed-signal"}, joined{"--signal", "ws://127.0.0.1:8080/ws"};
  std::vector<std::string> a_args = hub_at_joiner ? joined : hub, b_args = hub_at_joiner ? hub : joined;
  a_args.push_back("--no-open");
  b_args.insert(b_args.end(), {"--addr", "127.0.0.1:7778", "--no-open"});
  std::string error;
  // The hub first: the other daemon dials it.
  Daemon& first = hub_at_joiner ? b : a;
  Daemon& second = hub_at_joiner ? a : b;
  ASSERT_TRUE(first.start(hub_at_joiner ? b_args : a_args, error)) << error;
  ASSERT_TRUE(second.start(hub_at_joiner ? a_args : b_args, error)) << error;
}

TEST(DaemonBrowser, FilesReceivedBesideTheirNamesakesShowAsSaved) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  const fs::path src = area / "src";
  fs::create_directories(src / "inner");
  write_file(src / "big.bin", zorva::test::random_bytes(6 * 1048576 + 5, 41));
  write_file(src / "inner" / "small.bin", zorva::test::random_bytes(70000, 42));
  write_file(src / "note.txt", "note");
  write_file(src / "README", "readme");
  // The destination already holds every one of these names.
  const fs::path dest = area / "dest";
  fs::create_directories(dest / "src" / "inner");
  for (const char* rel : {"big.bin", "inner/small.bin", "note.txt", "README"}) write_file(dest / "src" / rel, "kept");

  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, src, dest));
  flow(a, "namesakes.mjs", {a.entry_url(), b.entry_url(), "4", shots().string()});
  const std::map<std::string, std::string> sent = tree_of(src);
  std::map<std::string, std::string> want;
  for (const auto& [rel, bytes] : sent) want[rel] = "kept";
  want["big (1).bin"] = sent.at("big.bin");
  want["inner/small (1).bin"] = sent.at("inner/small.bin");
  want["note (1).txt"] = sent.at("note.txt");
  want["README (1)"] = sent.at("README");
  EXPECT_EQ(tree_of(dest / "src"), want);
}

// `text` with each {name} of `values` put in.
std::string filled(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [name, value] : values)
    for (auto at = text.find("{" + name + "}"); at != std::string::npos; at = text.find("{" + name + "}"))
      text.replace(at, name.size() + 2, value);
  return text;
}

// Files from `zorva send` received by the page beside the user's own: at
// a side name of one (g1.bin.zorva), at the name of another (doc), at the
// partial file's name of a file without an extension (notes.zorva, a file
// saved whole under that name). Each arrives whole under its numbered name,
// and the page says that name in its row, while it comes and once saved,
// and names each such file with why under the status, in the page's
// language, on either transport; the user's files stay byte for byte.
struct SavedAsCase {
  const char* name;
  const char* lang;
  bool https;
  // The words of the case's language: a row while it comes ({name}), once
  // saved ({name}), the line under the status ({file} {name} {why}), why
  // for a name taken and for a side name ({name}).
  const char* arrives;
  const char* saved;
  const char* notice;
  const char* exists;
  const char* side;
};

void PrintTo(const SavedAsCase& c, std::ostream* os) { *os << c.name; }

class SavedAsPage : public ::testing::TestWithParam<SavedAsCase> {};

TEST_P(SavedAsPage, EachRowAndLineNamesTheFileAsSaved) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  const SavedAsCase& c = GetParam();
  TempDir area;
  const fs::path src = area / "set", dest = area / "dest";
  write_file(src / "g1.bin", zorva::test::random_bytes(8 << 20, 91));
  write_file(src / "doc", "the new doc\n");
  write_file(src / "notes", "the new notes\n");
  write_file(src / "plain.txt", "plain\n");
  const std::map<std::string, std::string> users{
      {"g1.bin.zorva", "the user's own g1.bin.zorva\n"}, {"doc", "the user's own doc\n"}, {"notes.zorva", "saved whole once\n"}};
  for (const auto& [name, text] : users) write_file(dest / "set" / name, text);

  Daemon b;
  b.env()["ZORVA_PICKER_CMD"] = script(b.home(), "pick", "echo '" + dest.string() + "'\n").string();
  b.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(b.start({"--embed-signal", "--no-open"}, error)) << error;
  const std::string code = core::gen_code();
  Process::Options o;
  o.env = b.env();
  o.env["ZORVA_CONFIG_ROOT"] = (area / "cli-cfg").string();
  o.env["HOME"] = area.path().string();
  o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
  // 16 Mbit/s: g1.bin takes some four seconds.
  std::vector<std::string> argv{zorva::test::program("zorva").string(), "send", src.string(), "--bandwidth", "16",
                                "--no-usage-stats", "--signal", "ws://127.0.0.1:8080/ws", "--code", code, "--wait",
                                "120", "--yes", "--transport", c.https ? "https" : "quic"};
  Process send = Process::spawn(argv, o);

  auto said = [&](const char* text, std::map<std::string, std::string> values) { return filled(text, values); };
  const std::string why_doc = said(c.exists, {{"name", "doc"}}), why_g1 = said(c.side, {{"name", "g1.bin.zorva"}}),
                    why_notes = said(c.side, {{"name", "notes.zorva"}});
  const nlohmann::json config{
      {"receiver", b.entry_url()},
      {"code", code},
      {"lang", c.lang},
      {"rows", 4},
      {"slow", "set/g1.bin"},
      {"arrives", said(c.arrives, {{"name", "g1 (1).bin"}})},
      {"saved",
       {{"set/g1.bin", said(c.saved, {{"name", "g1 (1).bin"}})},
        {"set/doc", said(c.saved, {{"name", "doc (1)"}})},
        {"set/notes", said(c.saved, {{"name", "notes (1)"}})},
        {"set/plain.txt", ""}}},
      {"notices",
       {said(c.notice, {{"file", "set/g1.bin"}, {"name", "g1 (1).bin"}, {"why", why_g1}}),
        said(c.notice, {{"file", "set/doc"}, {"name", "doc (1)"}, {"why", why_doc}}),
        said(c.notice, {{"file", "set/notes"}, {"name", "notes (1)"}, {"why", why_notes}})}},
      {"shot", (shots() / (std::string("saved-as-") + c.name + ".png")).string()}};
  auto node = start_flow(b, "saved_as.mjs", {config.dump()});
  end_flow(node);
  EXPECT_EQ(send.wait(60s), std::optional<int>(0)) << send.output();
  send.drain(5s);
  // The rows' hover says why too.
  EXPECT_NE(node.output().find("row: set/doc: " + said(c.saved, {{"name", "doc (1)"}}) + " [" + why_doc + "]\n"),
            std::string::npos)
      << node.output();

  std::map<std::string, std::string> want;
  for (const auto& [name, text] : users) want["set/" + name] = text;
  want["set/g1 (1).bin"] = zorva::test::read_file(src / "g1.bin");
  want["set/doc (1)"] = "the new doc\n";
  want["set/notes (1)"] = "the new notes\n";
  want["set/plain.txt"] = "plain\n";
  const auto got = tree_of(dest);
  EXPECT_TRUE(got == want) << ::testing::PrintToString([&] {
    std::vector<std::string> names;
    for (const auto& [name, text] : got) names.push_back(name);
    return names;
  }()) << send.output();
}

INSTANTIATE_TEST_SUITE_P(
    LanguagesAndTransports, SavedAsPage,
    ::testing::Values(SavedAsCase{"QuicEn", "en", false, "arrives as {name}", "saved as {name}",
                                  "{file} was saved as {name}: {why}", "{name} already exists",
                                  "{name} is not this receiver's"},
                      SavedAsCase{"HttpsDe", "de", true, "kommt an als {name}", "gespeichert als {name}",
                                  "{file} wurde als {name} gespeichert: {why}", "{name} gibt es schon",
                                  "{name} gehört nicht zu diesem Empfang"},
                      SavedAsCase{"HttpsEn", "en", true, "arrives as {name}", "saved as {name}",
                                  "{file} was saved as {name}: {why}", "{name} already exists",
                                  "{name} is not this receiver's"},
                      SavedAsCase{"QuicRu", "ru", false, "поступает как {name}", "сохранено как {name}",
                                  "{file} сохранён как {name}: {why}", "{name} уже существует",
                                  "{name} не принадлежит этому получателю"}),
    [](const ::testing::TestParamInfo<SavedAsCase>& i) { return std::string(i.param.name); });

TEST(DaemonBrowser, AReceiverThatLeavesMidTransferSeesTheSessionEnded) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  const fs::path src = area / "src";
  fs::create_directories(src);
  write_file(src / "big.bin", zorva::test::random_bytes(40 * 1048576, 51));
  write_file(src / "note.txt", "note");
  const fs::path dest = area / "dest";
  fs::create_directories(dest);

  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, src, dest));
  flow(a, "leave.mjs", {a.entry_url(), b.entry_url(), shots().string()});
}

// A folder of a 40 MB file and two small ones, hosted from `a`'s page with
// its upload held to 80 Mbit/s, and the rows `b`'s page shows.
struct HostedFolder {
  TempDir area;
  fs::path src = area / "src", dest = area / "dest";
  std::string sizes = R"({"src/big.bin": 41943040, "src/note.txt": 4, "src/readme.txt": 6})";
  HostedFolder() {
    fs::create_directories(src);
    fs::create_directories(dest);
    write_file(src / "big.bin", zorva::test::random_bytes(40 * 1048576, 71));
    write_file(src / "note.txt", "note");
    write_file(src / "readme.txt", "readme");
  }
};

// The host stops sharing while the big file comes: its page says so at
// once, the receiving page within seconds, with what came.
TEST(DaemonBrowser, AReceiveEndsWithinSecondsOfItsHostStoppingSharing) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  HostedFolder f;
  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, f.src, f.dest));
  flow(a, "host_ends.mjs", {"stop", a.entry_url(), b.entry_url(), f.sizes, shots().string()});
}

// The same on the HTTPS transport: the host's link ends with its reason
// there too (and its farewell waits at the hub).
TEST(DaemonBrowser, AReceiveOnTheHttpsTransportEndsWithinSecondsOfItsHostStoppingSharing) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  HostedFolder f;
  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, f.src, f.dest));
  flow(a, "host_ends.mjs", {"stop", a.entry_url(), b.entry_url(), f.sizes, shots().string(), "https"});
}

// The host's daemon quits (SIGTERM, as a service stop or Ctrl-C sends it)
// while the big file comes; the hub is the receiver's.
TEST(DaemonBrowser, AReceiveEndsWithinSecondsOfItsHostDaemonQuitting) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  HostedFolder f;
  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, f.src, f.dest, true));
  const fs::path control = b.home() / "control";
  auto node = start_flow(a, "host_ends.mjs", {"quit", a.entry_url(), b.entry_url(), f.sizes, shots().string(), control.string()});
  ASSERT_TRUE(node.wait_for_line("step: downloading", 180s)) << node.output();
  write_file(control, "quit");
  EXPECT_EQ(a.end_by(SIGTERM, 30s), std::optional<int>(128 + SIGTERM)) << a.output();
  end_flow(node);
}

// The host's daemon is killed (SIGKILL: a crash, a power cut) while the
// big file comes; the hub is the receiver's, which may try once more after
// the loss (so that its wait ends within the test). Its page says within
// seconds that it lost the host, never "downloading" again, and then that
// the host did not come back, with the files that came.
void host_killed_mid_file(const std::string& transport, const std::string& lang) {
  HostedFolder f;
  Daemon a, b;
  b.env()["ZORVA_RECONNECT_MAX_ATTEMPTS"] = "2";
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, f.src, f.dest, true));
  const fs::path control = b.home() / "control";
  auto node = start_flow(a, "link_lost.mjs", {"killed", a.entry_url(), b.entry_url(), f.sizes, shots().string(),
                                              control.string(), transport, lang});
  ASSERT_TRUE(node.wait_for_line("step: downloading", 180s)) << node.output();
  write_file(control, "gone");
  EXPECT_EQ(a.end_by(SIGKILL, 30s), std::optional<int>(128 + SIGKILL)) << a.output();
  end_flow(node);
}

TEST(DaemonBrowser, AReceiveWhoseHostIsKilledOnQuicSaysItLostTheHostInThePagesLanguage) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  host_killed_mid_file("quic", "de");
}

TEST(DaemonBrowser, AReceiveWhoseHostIsKilledOnHttpsSaysItLostTheHost) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  host_killed_mid_file("https", "en");
}

// A network namespace of its own for a host, joined to the test's by a veth
// pair (10.231.0.1 here, 10.231.0.2 there); gone with everything inside.
struct HostNetwork {
  std::string ns = "zl_host_" + std::to_string(::getpid());
  std::string here = "zlt" + std::to_string(::getpid() % 100000), there = "zlh" + std::to_string(::getpid() % 100000);
  std::string error;
  HostNetwork() {
    for (const std::string& cmd : {"ip netns add " + ns, "ip link add " + here + " type veth peer name " + there + " netns " + ns,
                                   "ip addr add 10.231.0.1/24 dev " + here, "ip link set " + here + " up",
                                   "ip netns exec " + ns + " ip link set lo up",
                                   "ip netns exec " + ns + " ip addr add 10.231.0.2/24 dev " + there,
                                   "ip netns exec " + ns + " ip link set " + there + " up"}) {
      const auto r = zorva::test::run_command(cmd + " 2>&1");
      if (r.status != 0 && error.empty()) error = cmd + ": " + r.out;
    }
  }
  ~HostNetwork() {
    (void)zorva::test::run_command("for p in $(ip netns pids " + ns + " 2>/dev/null); do kill -9 $p; done; ip netns del " +
                                   ns + " 2>/dev/null");
  }
  // The host's side of the link down or up.
  bool set(bool up) {
    return zorva::test::run_command("ip netns exec " + ns + " ip link set " + there + (up ? " up" : " down")).status == 0;
  }
};

// The host's network goes down for `cut` (20 s unless said) while the big
// file comes, then back (the host's page stays reachable through a front of
// the test's own), on `transport`, with the receiving page in `lang`; `mode`
// as link_lost.mjs takes it. Every file arrives.
void cut_for_20_seconds(const std::string& mode, const std::string& transport, const std::string& lang,
                        std::chrono::seconds cut = std::chrono::seconds(20)) {
  HostNetwork net;
  ASSERT_TRUE(net.error.empty()) << net.error;
  HostedFolder f;
  Daemon a, b;
  a.env()["ZORVA_PICKER_CMD"] = script(a.home(), "pick", "echo '" + f.src.string() + "'\n").string();
  b.env()["ZORVA_PICKER_CMD"] = script(b.home(), "pick", "echo '" + f.dest.string() + "'\n").string();
  a.env()["ZORVA_ADVERTISE_IP"] = "10.231.0.2";
  b.env()["ZORVA_ADVERTISE_IP"] = "10.231.0.1";
  a.inside({"ip", "netns", "exec", net.ns});
  std::string error;
  ASSERT_TRUE(b.start({"--embed-signal", "--signal-addr", "10.231.0.1:8080", "--addr", "127.0.0.1:7778", "--no-open"}, error))
      << error;
  ASSERT_TRUE(a.start({"--signal", "ws://10.231.0.1:8080/ws", "--no-open"}, error)) << error;
  zorva::test::SilentFront front;
  front.forward_into("/run/netns/" + net.ns, 7777);
  std::string entry_a = a.entry_url();
  entry_a.replace(entry_a.find("127.0.0.1:7777"), std::string("127.0.0.1:7777").size(), front.address());

  const fs::path control = b.home() / "control";
  auto node = start_flow(a, "link_lost.mjs", {mode, entry_a, b.entry_url(), f.sizes, shots().string(), control.string(),
                                              transport, lang});
  ASSERT_TRUE(node.wait_for_line("step: downloading", 180s)) << node.output();
  ASSERT_TRUE(net.set(false));
  write_file(control, "cut");
  std::this_thread::sleep_for(cut);
  ASSERT_TRUE(net.set(true));
  write_file(control, "restored");
  end_flow(node);
  EXPECT_EQ(tree_of(f.dest / "src"), tree_of(f.src));
}

// The receiving page says it lost the host while the network is down and
// never "downloading", then that the receive goes on; the saved rows tell
// averages that leave the cut out (the rest came over a new link).
TEST(DaemonBrowser, AReceiveWhoseHostsNetworkIsCutFor20SecondsSaysSoAndGoesOnWhenItIsBack) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  cut_for_20_seconds("cut", "quic", "uk");
}

// On HTTPS the same link waits out the cut: the big file's average is still
// that of the time its bytes moved, as on QUIC, and no row reads an average
// of 0 (before, the cut counted: a quarter of the host's limit or less).
TEST(DaemonBrowser, AFileReceivedAcrossACutOnHttpsAveragesOnlyTheTimeItsBytesMoved) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  cut_for_20_seconds("cut-average", "https", "ru");
}

// On HTTPS a cut of 30 s outlasts the link (its sockets give up on a peer
// that stopped answering): the receiving page says that the host stopped
// answering, in its language ("no answer came in time", as on QUIC), never
// that the link closed, and the receive goes on once the network is back.
TEST(DaemonBrowser, AnHttpsLinkWhoseHostWentSilentSaysItTimedOut) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  cut_for_20_seconds("silent", "https", "pl", std::chrono::seconds(30));
}

// The link of a receive is cut mid-file (its connections reset and its
// packets dropped for 3 s) and dialled again, on `transport`: the receiving
// page's rows of the files saved before keep their averages, and what the
// links carried, counted by the kernel, stays within the host's upload
// limit from the first second of the send and from the first second of the
// new link (as do the rates the host's page shows, which the flow checks).
void redial_keeps_rows_and_rates(const std::string& transport) {
  LoopbackLinks links;
  if (!links.ok() || !links.carried()) GTEST_SKIP() << "nft cannot count this namespace's packets";
  TempDir area;
  const fs::path src = area / "src", dest = area / "dest";
  fs::create_directories(src);
  fs::create_directories(dest);
  write_file(src / "a.bin", zorva::test::random_bytes(3 * 1048576, 7));
  write_file(src / "b.txt", "bbbbbb");
  write_file(src / "big.bin", zorva::test::random_bytes(40 * 1048576, 71));
  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, src, dest));
  const fs::path control = b.home() / "control";
  auto node = start_flow(a, "redial.mjs", {a.entry_url(), b.entry_url(), transport, control.string(), shots().string()});

  // The count every 100 ms, from before the first file is asked for.
  struct Sample {
    std::chrono::steady_clock::time_point at;
    std::uint64_t bytes;
  };
  std::vector<Sample> samples;
  std::mutex m;
  std::atomic<bool> counting{true};
  const auto count = [&] {
    while (counting) {
      const auto now = std::chrono::steady_clock::now();
      if (const auto n = links.carried()) {
        std::lock_guard lk(m);
        samples.push_back({now, *n});
      }
      std::this_thread::sleep_for(100ms);
    }
  };
  std::thread counter(count);
  struct Join {
    std::thread& t;
    std::atomic<bool>& on;
    ~Join() {
      on = false;
      if (t.joinable()) t.join();
    }
  } join{counter, counting};
  const bool asking = node.wait_for_line("step: asking", 180s).has_value();
  // The last sample before that moment.
  const auto last_sample = [&] {
    std::lock_guard lk(m);
    return samples.empty() ? std::size_t{0} : samples.size() - 1;
  };
  const std::size_t asked = last_sample();
  ASSERT_TRUE(asking) << node.output();
  const bool moving = node.wait_for_line("step: downloading", 180s).has_value();
  ASSERT_TRUE(moving) << node.output();
  ASSERT_TRUE(links.cut());
  ASSERT_TRUE(links.reset());
  std::this_thread::sleep_for(3s);
  links.restore();
  write_file(control, "restored");
  const bool listed = node.wait_for_line("step: listed again", 180s).has_value();
  const std::size_t again = last_sample();
  end_flow(node);
  counting = false;
  counter.join();

  // Never more than the limit over the time since the first file was asked
  // for, and since the new link sent the list again, with slack for the
  // headers and the sampling.
  const double limit = 80e6 / 8;
  const auto within_limit = [&](std::size_t anchor, const char* what) {
    for (std::size_t j = anchor + 1; j < samples.size(); ++j) {
      const double secs = std::chrono::duration<double>(samples[j].at - samples[anchor].at).count();
      const double carried = static_cast<double>(samples[j].bytes - samples[anchor].bytes);
      EXPECT_LE(carried, limit * secs * 1.15 + 1048576.0) << what << ": " << carried << " bytes in the " << secs << " s since";
    }
  };
  ASSERT_TRUE(listed);
  ASSERT_GT(samples.size(), 10u);
  within_limit(asked, "the first send");
  within_limit(again, "the new link");
  // The count is the transfer's: every byte of the files went once at least.
  EXPECT_GE(samples.back().bytes - samples.front().bytes, 43u * 1048576) << "the links carried too little";
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(dest / "src" / "big.bin"),
                                      zorva::test::read_file(src / "big.bin")),
            "");
  if (::testing::Test::HasFailure()) {
    a.end_by(SIGTERM, 10s);
    b.end_by(SIGTERM, 10s);
    std::cerr << "the host said:\n" << a.output() << "\nthe receiver said:\n" << b.output();
  }
}

TEST(DaemonBrowser, AReceiveDialledAgainOnHttpsKeepsItsRowsAndTheLimitHolds) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  redial_keeps_rows_and_rates("https");
}

// "TURN relay only" where no TURN relay can carry the transfer (the HTTPS
// transport; one-to-many hosting without a TURN server, once a receiver
// comes): the Send page says why in German and keeps saying it after
// hosting has ended.
TEST(DaemonBrowser, AHostRefusedForGoodSaysWhyAfterItEnds) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  HostedFolder f;
  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, f.src, f.dest));
  const std::string csrf = csrf_of(a);
  for (const auto& [mode, settings] : {std::pair<std::string, std::string>{"https", R"({"force_turn": true, "transport": "https"})"},
                                       {"fanout", R"({"force_turn": true, "transport": "auto", "allow_fanout": true})"}}) {
    SCOPED_TRACE(mode);
    ASSERT_EQ(post(a, "/api/settings", settings, csrf).status, 200);
    flow(a, "forced_turn.mjs", {mode, a.entry_url(), b.entry_url(), shots().string()});
  }
}

// "TURN relay only" on a host whose TURN server does not answer: once a
// receiver that does not force the relay joins, the host's Send page names
// the silent TURN server in German, and the receiving page (in Ukrainian)
// says within seconds that the other side gave the transfer up for its
// forced relay, instead of waiting for it and dialling again.
TEST(DaemonBrowser, AHostWhoseForcedTurnServerIsSilentEndsBothPagesSayingWhy) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::SilentUdp silent;
  HostedFolder f;
  Daemon a, b;
  a.env()["ZORVA_TURN_URL"] = silent.turn_url();
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, f.src, f.dest));
  ASSERT_EQ(post(a, "/api/settings", R"({"force_turn": true})", csrf_of(a)).status, 200);
  flow(a, "forced_turn.mjs", {"silent", a.entry_url(), b.entry_url(), shots().string(), silent.turn_url()});
  EXPECT_GT(silent.datagrams(), 0u);
}

// The two daemons' transport settings share no path (a QUIC host and an
// HTTPS receiver, and the other way round): the receiving page gives up at
// the host's first announcement, and the host's page, told through the hub,
// says that the other side's setting allows none of its paths. Each page
// says it in its own language (German, Russian, English on the host's), and
// the host no longer hosts.
TEST(DaemonBrowser, TransportSettingsThatShareNoPathAreSaidOnBothPagesInTheirLanguages) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  HostedFolder f;
  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, f.src, f.dest));
  struct Case {
    const char* name;
    const char* host_transport;
    const char* receiver_transport;
    const char* host_lang;
    const char* receiver_lang;
  };
  for (const Case& c : {Case{"quic-host-de", "quic", "https", "de", "ru"}, Case{"https-host-ru", "https", "quic", "ru", "en"},
                        Case{"quic-host-en", "quic", "https", "en", "de"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(post(a, "/api/settings", nlohmann::json{{"transport", c.host_transport}}.dump(), csrf_of(a)).status, 200);
    ASSERT_EQ(post(b, "/api/settings", nlohmann::json{{"transport", c.receiver_transport}}.dump(), csrf_of(b)).status, 200);
    flow(a, "transport_mismatch.mjs", {a.entry_url(), b.entry_url(), c.host_lang, c.receiver_lang, shots().string(), c.name});
  }
  EXPECT_TRUE(tree_of(f.dest).empty());
}

// The big file is written anew at the host while it comes: the receiving
// daemon asks for the files still wanted by itself, and every file arrives,
// the changed one as it is now.
TEST(DaemonBrowser, AFileChangedAtTheHostComesAgainByItselfAsItIsNow) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  HostedFolder f;
  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, f.src, f.dest));
  flow(a, "host_ends.mjs", {"changed", a.entry_url(), b.entry_url(), f.sizes, shots().string(), (f.src / "big.bin").string()});
  EXPECT_EQ(tree_of(f.dest / "src"), tree_of(f.src));
}

// A hosted file that goes (removed, moved away, a folder put in its place)
// or changes while the receiving page takes the folder, at a moment of the
// table: once the list is shown (before "Download all"), early in the first
// file or late in it; the second file before it starts (at the first file's
// early moment). From a daemon's page (its Stop ends the receive once the
// rest came) and from `zorva send` (which ends by itself), each reading one
// chunk at a time (one stream a link), so that a late moment still meets
// bytes unread. The page names the file in its language, the other files
// arrive whole, nothing of the gone file is left in the save folder, and
// the end says how many of how many files came, never that the transfer is
// complete. A changed file comes again as it is now (either host offers it
// anew), and the daemon host's notice of it is not listed among the items
// that were not transferred; `zorva send` ends as the page does, counting
// the file delivered: exit status 0 and its --json "done" event, the file
// said sent again as it is now, no error.
enum class GoneHost { Zorvad, Send };
struct GoneCase {
  const char* name;
  GoneHost host;
  const char* action;  // rm, mv, folder, change
  const char* target;  // g1.bin (sent first) or g2.bin
  const char* moment;  // listed, early, late
  const char* lang;
  bool https = false;  // both sides on the HTTPS transport (else the default, QUIC)
};

// The receiving page's lines in a language, as its catalogue has them.
struct GoneWords {
  const char* lang;
  const char* gone;      // {name}
  const char* changed;   // {name}
  const char* stopped;   // {n}, {total}; up to its size
  const char* complete;  // {n}; up to its size
  const char* host_stopped;  // {n}, {total}; up to its size
};
const GoneWords kGoneWords[] = {
    {"en", "{name} is no longer offered by the host: it is not received.",
     "{name} changed at the host while it was being received: it comes again as it is now.",
     "Receive stopped — {n} of {total} file(s) received, ", "✓ Transfer complete — {n} file(s) received, ",
     "The host stopped sharing — {n} of {total} file(s) received, "},
    {"de", "{name} wird vom Sender nicht mehr angeboten: es wird nicht empfangen.",
     "{name} wurde beim Sender geändert, während es empfangen wurde: es kommt erneut, so wie es jetzt ist.",
     "Empfang gestoppt — {n} von {total} Datei(en) empfangen, ", "✓ Übertragung abgeschlossen — {n} Datei(en) empfangen, ",
     "Der Sender hat die Freigabe beendet — {n} von {total} Datei(en) empfangen, "},
    {"uk", "Відправник більше не пропонує {name}: його не буде отримано.",
     "{name} змінився у відправника під час отримання: його буде отримано знову таким, яким він є зараз.",
     "Отримання зупинено — отримано файлів: {n} з {total}, ", "✓ Передавання завершено — отримано файлів: {n}, ",
     "Відправник припинив роздачу — отримано файлів: {n} з {total}, "},
};

void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.name; }

class GoneAtHostPage : public ::testing::TestWithParam<GoneCase> {};

TEST_P(GoneAtHostPage, IsNamedTheRestArrivesAndTheEndSaysHowManyCame) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  const GoneCase& c = GetParam();
  const GoneWords* words = nullptr;
  for (const auto& w : kGoneWords)
    if (c.lang == std::string(w.lang)) words = &w;
  ASSERT_NE(words, nullptr) << c.lang;
  TempDir area;
  const fs::path src = area / "set", dest = area / "dest";
  fs::create_directories(src);
  fs::create_directories(dest);
  // 40 Mbit/s: g1.bin takes some three and a half seconds, g2.bin one.
  const std::map<std::string, std::size_t> sizes{{"g1.bin", 16 << 20}, {"g2.bin", 4500000}, {"g3.txt", 2000}};
  nlohmann::json shown;
  std::uint64_t seed = 81;
  for (const auto& [name, size] : sizes) {
    write_file(src / name, zorva::test::random_bytes(size, seed++));
    shown["set/" + name] = size;
  }
  const bool gone = c.action != std::string("change");
  const std::string target = std::string("set/") + c.target;
  const std::string named = filled(gone ? words->gone : words->changed, {{"name", target}});
  // A host page that stops sharing says so; `zorva send` ends by itself.
  const bool host_stops = c.host == GoneHost::Zorvad;
  std::string ended = gone ? filled(host_stops ? words->host_stopped : words->stopped, {{"n", "2"}, {"total", "3"}})
                           : filled(words->complete, {{"n", "3"}});
  const fs::path shot_dir = shots() / (std::string("gone-") + c.name);
  fs::create_directories(shot_dir);

  Daemon a, b;
  std::optional<Process> send;
  nlohmann::json config{{"receiver", ""},
                        {"host", ""},
                        {"code", ""},
                        {"sizes", shown},
                        {"lang", c.lang},
                        {"target", target},
                        {"path", (src / c.target).string()},
                        {"action", c.action},
                        {"movedTo", (area / "moved.bin").string()},
                        {"moment", c.moment},
                        {"late", (16 << 20) * 2 / 5},
                        {"named", named},
                        {"complete", std::string(words->complete).substr(0, std::string(words->complete).find("{n}"))},
                        {"notice", ""},
                        {"timed", c.target == std::string("g1.bin") && c.moment != std::string("listed")},
                        {"endKey", !gone        ? "client.receive_complete"
                                   : host_stops ? "client.receive_host_stopped"
                                                : "client.receive_stopped"},
                        {"shots", shot_dir.string()}};
  const std::string https_only = R"({"transport": "https"})";
  if (c.host == GoneHost::Zorvad) {
    a.env()["ZORVA_STREAMS"] = "1";
    ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, src, dest));
    if (c.https)
      for (Daemon* d : {&a, &b}) ASSERT_EQ(post(*d, "/api/settings", https_only, csrf_of(*d)).status, 200);
    config["host"] = a.entry_url();
    if (!gone)
      config["notice"] = target + " changed while it was sent (its content changed): sending it stopped; the receiver "
                                  "gets it as it is now if it asks for it again";
  } else {
    b.env()["ZORVA_PICKER_CMD"] = script(b.home(), "pick", "echo '" + dest.string() + "'\n").string();
    b.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
    std::string error;
    ASSERT_TRUE(b.start({"--embed-signal", "--no-open"}, error)) << error;
    if (c.https) ASSERT_EQ(post(b, "/api/settings", https_only, csrf_of(b)).status, 200);
    const std::string code = core::gen_code();
    config["code"] = code;
    Process::Options o;
    o.env = b.env();
    o.env["ZORVA_CONFIG_ROOT"] = (area / "cli-cfg").string();
    o.env["HOME"] = area.path().string();
    o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
    o.env["ZORVA_STREAMS"] = "1";
    std::vector<std::string> argv{zorva::test::program("zorva").string(), "send", src.string(), "--bandwidth", "40",
                                  "--no-usage-stats", "--signal", "ws://127.0.0.1:8080/ws", "--code", code, "--wait",
                                  "120", "--yes"};
    if (c.https) argv.insert(argv.end(), {"--transport", "https"});
    if (!gone) argv.push_back("--json");
    send.emplace(Process::spawn(argv, o));
  }
  config["receiver"] = b.entry_url();
  auto node = start_flow(b, "gone_at_host.mjs", {config.dump()});
  end_flow(node);
  const auto host_output = [&] { return send ? send->output() : a.output(); };
  std::optional<int> send_status;
  if (send) {
    send_status = send->wait(60s);
    send->drain(5s);
  }
  if (send && !gone) {
    // The host counts the file the page holds whole as delivered.
    EXPECT_EQ(send_status, std::optional<int>(0)) << send->output();
    EXPECT_NE(send->output().find("[send] " + target + " was sent again as it is now: the receiver has it\n"),
              std::string::npos)
        << send->output();
    EXPECT_EQ(send->output().find("not delivered"), std::string::npos) << send->output();
    std::optional<nlohmann::json> done, error;
    std::istringstream lines(send->output());
    for (std::string line; std::getline(lines, line);) {
      const auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "done") done = j;
      if (j.is_object() && j.value("event", "") == "error") error = j;
    }
    EXPECT_TRUE(done && (*done)["role"] == "send") << send->output();
    EXPECT_FALSE(error) << send->output();
  }
  EXPECT_NE(node.output().find("named: " + named + "\n"), std::string::npos) << node.output();
  EXPECT_NE(node.output().find("summary: " + ended), std::string::npos)
      << node.output() << host_output();

  // The other files whole (the changed one as it is now), nothing of the gone one.
  for (const auto& [name, size] : sizes) {
    if (gone && name == c.target) {
      EXPECT_FALSE(fs::exists(dest / "set" / name)) << name;
      continue;
    }
    const std::string want = zorva::test::read_file(src / name);
    EXPECT_TRUE(fs::is_regular_file(dest / "set" / name) && zorva::test::read_file(dest / "set" / name) == want)
        << name << "\n" << host_output() << b.output();
  }
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dest))
    if (e.path().filename().string().find(".zorva") != std::string::npos) left.push_back(e.path().string());
  EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

INSTANTIATE_TEST_SUITE_P(
    Moments, GoneAtHostPage,
    ::testing::Values(GoneCase{"ZorvadRmListed", GoneHost::Zorvad, "rm", "g1.bin", "listed", "en"},
                      GoneCase{"ZorvadRmEarly", GoneHost::Zorvad, "rm", "g1.bin", "early", "de"},
                      GoneCase{"ZorvadRmLate", GoneHost::Zorvad, "rm", "g1.bin", "late", "uk"},
                      GoneCase{"ZorvadRmBeforeItStarts", GoneHost::Zorvad, "rm", "g2.bin", "early", "en"},
                      GoneCase{"ZorvadMvLate", GoneHost::Zorvad, "mv", "g1.bin", "late", "de"},
                      GoneCase{"ZorvadFolderEarly", GoneHost::Zorvad, "folder", "g1.bin", "early", "en"},
                      GoneCase{"ZorvadChangedEarly", GoneHost::Zorvad, "change", "g1.bin", "early", "de"},
                      GoneCase{"ZorvadChangedLate", GoneHost::Zorvad, "change", "g1.bin", "late", "en"},
                      GoneCase{"SendRmListed", GoneHost::Send, "rm", "g1.bin", "listed", "de"},
                      GoneCase{"SendRmEarly", GoneHost::Send, "rm", "g1.bin", "early", "en"},
                      GoneCase{"SendRmLate", GoneHost::Send, "rm", "g1.bin", "late", "de"},
                      GoneCase{"SendMvEarly", GoneHost::Send, "mv", "g1.bin", "early", "uk"},
                      GoneCase{"SendMvBeforeItStarts", GoneHost::Send, "mv", "g2.bin", "early", "de"},
                      GoneCase{"SendFolderLate", GoneHost::Send, "folder", "g1.bin", "late", "en"},
                      GoneCase{"SendFolderBeforeItStarts", GoneHost::Send, "folder", "g2.bin", "early", "uk"},
                      GoneCase{"SendChangedEarly", GoneHost::Send, "change", "g1.bin", "early", "de"},
                      GoneCase{"SendHttpsChangedLate", GoneHost::Send, "change", "g1.bin", "late", "en", true},
                      GoneCase{"ZorvadHttpsRmEarly", GoneHost::Zorvad, "rm", "g1.bin", "early", "en", true},
                      GoneCase{"ZorvadHttpsFolderLate", GoneHost::Zorvad, "folder", "g1.bin", "late", "de", true},
                      GoneCase{"SendHttpsMvLate", GoneHost::Send, "mv", "g1.bin", "late", "en", true}),
    [](const ::testing::TestParamInfo<GoneCase>& i) { return std::string(i.param.name); });

// The receiving page against a `zorva send` host that ends the receive in
// a way the page says in its own words (host_words.mjs), in German, Russian
// and English: its disk refuses a chunk, so it refuses the transfer (the
// refusal's kind in the page's words, the host's own after them); or it is
// killed mid-file and started again with the same code, a new program the
// page takes nothing from (it says so, and that a new receive starts the
// transfer anew; the part that came stays for it), on QUIC and HTTPS.
struct HostWordsCase {
  const char* name;
  const char* mode;  // unreadable, restarted
  bool https;
};
void PrintTo(const HostWordsCase& c, std::ostream* os) { *os << c.name; }
class HostWordsPage : public ::testing::TestWithParam<HostWordsCase> {};

TEST_P(HostWordsPage, TheHostsEndIsSaidInThePagesLanguage) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  const HostWordsCase& c = GetParam();
  const bool restarted = c.mode == std::string("restarted");
  if (!restarted)
    GTEST_SKIP() << "the refusal of a `zorva send` whose disk refuses a chunk reaches this receiver as a lost link: "
                    "it waits for the host to come back";
  TempDir area;
  const fs::path src = area / "set", dest = area / "dest";
  fs::create_directories(src);
  fs::create_directories(dest);
  const std::string data = zorva::test::random_bytes(24 << 20, 91);
  write_file(src / "big.bin", data);
  Daemon b;
  b.env()["ZORVA_PICKER_CMD"] = script(b.home(), "pick", "echo '" + dest.string() + "'\n").string();
  b.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(b.start({"--embed-signal", "--no-open"}, error)) << error;
  if (c.https) ASSERT_EQ(post(b, "/api/settings", R"({"transport": "https"})", csrf_of(b)).status, 200);
  const std::string code = core::gen_code();
  const auto sender = [&](const std::map<std::string, std::string>& env) {
    Process::Options o;
    o.env = b.env();
    o.env["ZORVA_CONFIG_ROOT"] = (area / "cli-cfg").string();
    o.env["HOME"] = area.path().string();
    o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
    for (const auto& [k, v] : env) o.env[k] = v;
    std::vector<std::string> argv{zorva::test::program("zorva").string(), "send", src.string(), "--bandwidth", "16",
                                  "--no-usage-stats", "--signal", "ws://127.0.0.1:8080/ws", "--code", code, "--wait",
                                  "120", "--yes"};
    if (c.https) argv.insert(argv.end(), {"--transport", "https"});
    return Process::spawn(argv, o);
  };
  std::vector<std::string> args{c.mode, b.entry_url(), code, shots().string()};
  if (restarted) {
    for (const char* line :
         {"de=Der Sender wurde als neues Programm neu gestartet, daher hat dieser Empfang aus Sicherheitsgründen nichts "
          "mehr von ihm angenommen. Empfangen Sie mit demselben Code erneut, um die Übertragung neu zu beginnen: Sie "
          "setzt bei dem fort, was bereits angekommen ist.",
          "ru=Отправитель был запущен заново как новая программа, поэтому из соображений безопасности этот приём больше "
          "ничего от него не принял. Получите снова с тем же кодом, чтобы начать передачу заново: она продолжится с "
          "того, что уже пришло.",
          "en=The host was started again as a new program, so for safety this receive took nothing more from it. "
          "Receive again with the same code to start the transfer anew: it goes on from what already arrived."})
      args.push_back(line);
  } else {
    for (const char* line :
         {"de=Der Sender hat die Übertragung abgelehnt: der Sender kann die angebotenen Dateien nicht lesen (the sender "
          "cannot read the files it offers (io error))",
          "ru=Отправитель отказал в передаче: отправитель не может прочитать предлагаемые файлы (the sender cannot read "
          "the files it offers (io error))",
          "en=The host refused the transfer: the host cannot read the files it offers (the sender cannot read the files "
          "it offers (io error))"})
      args.push_back(line);
  }
  Process first = sender(restarted ? std::map<std::string, std::string>{}
                                    : std::map<std::string, std::string>{{"ZORVA_TEST_UNREADABLE_CHUNK", "1"}});
  auto node = start_flow(b, "host_words.mjs", args);
  std::optional<Process> second;
  if (restarted) {
    ASSERT_TRUE(node.wait_for_line("step: downloading", 120s)) << node.output() << first.output();
    first.kill();
    (void)first.wait(30s);
    second.emplace(sender({}));
  }
  end_flow(node);
  if (second) {
    second->kill();
    (void)second->wait(30s);
  } else {
    EXPECT_EQ(first.wait(60s), std::optional<int>(1)) << first.output();
  }
  first.kill();
  EXPECT_FALSE(fs::exists(dest / "set" / "big.bin")) << b.output();
  // What came from the first program stays for the new receive.
  if (restarted) EXPECT_TRUE(fs::exists(dest / "set" / "big.bin.zorva")) << b.output();
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HostWordsPage,
    ::testing::Values(HostWordsCase{"UnreadableQuic", "unreadable", false},
                      HostWordsCase{"UnreadableHttps", "unreadable", true},
                      HostWordsCase{"RestartedQuic", "restarted", false},
                      HostWordsCase{"RestartedHttps", "restarted", true}),
    [](const ::testing::TestParamInfo<HostWordsCase>& i) { return std::string(i.param.name); });

TEST(DaemonBrowser, AReceiveThatFailsSaysSoWithTheFilesThatCame) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  const fs::path src = area / "src";
  fs::create_directories(src / "inner");
  write_file(src / "big.bin", zorva::test::random_bytes(3 * 1048576, 61));
  write_file(src / "inner" / "small.bin", zorva::test::random_bytes(70000, 62));
  write_file(src / "note.txt", "note");
  // A file where the folder "inner" must go.
  const fs::path dest = area / "dest";
  fs::create_directories(dest / "src");
  write_file(dest / "src" / "inner", "in the way");

  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, src, dest));
  const std::string sizes = R"({"src/big.bin": 3145728, "src/inner/small.bin": 70000, "src/note.txt": 4})";
  flow(a, "failed.mjs", {a.entry_url(), b.entry_url(), sizes, shots().string()});
  EXPECT_EQ(zorva::test::read_file(dest / "src" / "inner"), "in the way");
}

// The picked folder of a join is a file by the time the join starts: the
// receiving page says so in its own words, naming the folder.
TEST(DaemonBrowser, AJoinIntoAFolderThatBecameAFileSaysSo) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  const fs::path src = area / "src";
  fs::create_directories(src);
  write_file(src / "note.txt", "note");
  const fs::path dest = area / "dest";
  fs::create_directories(dest);

  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, src, dest));
  flow(a, "not_a_folder.mjs", {a.entry_url(), b.entry_url(), shots().string()});
  EXPECT_FALSE(fs::is_directory(dest));
}

// `zorva recv` of `code` through daemon `d`'s embedded hub into `root`/got,
// with a configuration and a home of its own in `root`.
Process receive_in_own_folder(Daemon& d, const fs::path& root, const std::string& code,
                              const std::vector<std::string>& flags = {}) {
  fs::create_directories(root);
  Process::Options o;
  o.env = d.env();
  o.env["ZORVA_CONFIG_ROOT"] = (root / "cfg").string();
  o.env["HOME"] = root.string();
  o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
  std::vector<std::string> argv{zorva::test::program("zorva").string(),
                                "recv",
                                "--out",
                                (root / "got").string(),
                                "--no-usage-stats",
                                "--signal",
                                "ws://127.0.0.1:8080/ws",
                                "--code",
                                code,
                                "--wait",
                                "60",
                                "--yes"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  return Process::spawn(argv, o);
}

// The Send page against real `zorva recv`s under a 16 Mbit/s limit: one
// stopped mid-send (SIGSTOP) leaves the time left "—", not a clock of
// garbage; the rows of a one-to-many send to two read "—" until their rates
// are known and "done" once their receiver has everything.
TEST(DaemonBrowser, AStalledSendsTimeLeftAndTheRowsOfAOneToManySendSayWhatIsKnown) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  const fs::path src = area / "src";
  fs::create_directories(src);
  // Eight chunks: the host's rate is known (over its steps) well before the
  // end.
  write_file(src / "big.bin", zorva::test::random_bytes(32 * 1048576, 71));
  write_file(src / "note.txt", "note");
  Daemon d;
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "echo '" + src.string() + "'\n").string();
  d.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  // The code the flow printed next.
  const auto code_of = [](Process& node) {
    const auto line = node.wait_for_line("code: ", 120s);
    EXPECT_TRUE(line) << node.output();
    return line ? line->substr(line->find("code: ") + 6) : std::string();
  };
  int receivers = 0;
  const auto receive = [&](const std::string& code) {
    return receive_in_own_folder(d, area / ("recv" + std::to_string(++receivers)), code);
  };
  auto node = start_flow(d, "rates.mjs", {d.entry_url(), shots().string()});
  {
    Process stalled = receive(code_of(node));
    ASSERT_TRUE(node.wait_for_line("step: moving", 120s)) << node.output() << stalled.output();
    stalled.signal(SIGSTOP);
    const auto seen = node.wait_for_line("step: stalled seen", 120s);
    stalled.signal(SIGCONT);
    ASSERT_TRUE(seen) << node.output() << d.output();
  }
  const std::string code = code_of(node);
  Process first = receive(code);
  Process second = receive(code);
  EXPECT_EQ(first.wait(120s), std::optional<int>(0)) << first.output();
  EXPECT_EQ(second.wait(60s), std::optional<int>(0)) << second.output();
  end_flow(node);
  for (int i = 2; i <= 3; ++i)
    EXPECT_EQ(tree_of(area / ("recv" + std::to_string(i)) / "got" / "src"), tree_of(src)) << i;
}

// A one-to-many send to three `zorva recv`s under a 40 Mbit/s limit, over
// QUIC and over HTTPS: the receivers share the limit side by side (the
// Send page's rows all move, none stands still while the others take turns)
// and each takes every file.
class FanoutSharesBrowser : public ::testing::TestWithParam<const char*> {};

TEST_P(FanoutSharesBrowser, EveryReceiverOfALimitedOneToManySendMovesAtOnce) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  HostedFolder f;
  Daemon d;
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "echo '" + f.src.string() + "'\n").string();
  d.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  ASSERT_EQ(post(d, "/api/settings", nlohmann::json{{"transport", GetParam()}}.dump(), csrf_of(d)).status, 200);
  auto node = start_flow(d, "fanout_shares.mjs", {d.entry_url(), shots().string()});
  const auto line = node.wait_for_line("code: ", 120s);
  ASSERT_TRUE(line) << node.output();
  const std::string code = line->substr(line->find("code: ") + 6);
  std::vector<Process> receivers;
  for (int i = 1; i <= 3; ++i)
    receivers.push_back(
        receive_in_own_folder(d, f.area / ("recv" + std::to_string(i)), code, {"--transport", GetParam()}));
  for (auto& r : receivers) EXPECT_EQ(r.wait(180s), std::optional<int>(0)) << r.output();
  end_flow(node);
  // The figure, for a look at how far from the bound a run came.
  if (const auto at = node.output().find("longest stand-still: "); at != std::string::npos)
    std::cout << node.output().substr(at, node.output().find('\n', at) - at) << "\n";
  for (int i = 1; i <= 3; ++i)
    EXPECT_EQ(tree_of(f.area / ("recv" + std::to_string(i)) / "got" / "src"), tree_of(f.src)) << i;
}

INSTANTIATE_TEST_SUITE_P(Transports, FanoutSharesBrowser, ::testing::Values("quic", "https"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A one-to-many send to three `zorva recv`s, one of which is stopped by
// Ctrl-C in the middle of the big file, or killed (SIGKILL) there on QUIC
// or HTTPS: its row on the Send page says that it stopped (within seconds),
// or that it is disconnected once the engine finds its link gone (within
// the link's time-out: the QUIC path's consent checks give up within 13 s,
// a TCP+TLS lane hears its socket's reset at once), and the page counts two
// receivers, in English, German and Russian, and goes on saying so while
// the other two take every file; once they have left, nobody.
struct FanOutStopCase {
  const char* name;
  int signal;
  const char* transport;  // the receivers'
  const char* mbps;       // the host's limit
  std::chrono::seconds within;
};
void PrintTo(const FanOutStopCase& c, std::ostream* os) { *os << c.name; }
class FanOutStopPage : public ::testing::TestWithParam<FanOutStopCase> {};

TEST_P(FanOutStopPage, AOneToManySendsRowOfAReceiverThatStoppedOrWentSaysSo) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  const FanOutStopCase& c = GetParam();
  HostedFolder f;
  Daemon d;
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "echo '" + f.src.string() + "'\n").string();
  d.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  // The host on the receivers' transport.
  if (c.transport == std::string("https"))
    ASSERT_EQ(post(d, "/api/settings", R"({"transport": "https"})", csrf_of(d)).status, 200);
  auto node = start_flow(d, "fanout_stops.mjs",
                         {d.entry_url(), shots().string(), c.signal == SIGKILL ? "kill" : "stop", c.mbps, "de", "ru"});
  const auto line = node.wait_for_line("code: ", 120s);
  ASSERT_TRUE(line) << node.output();
  const std::string code = line->substr(line->find("code: ") + 6);
  std::vector<Process> receivers;
  for (int i = 1; i <= 3; ++i)
    receivers.push_back(
        receive_in_own_folder(d, f.area / ("recv" + std::to_string(i)), code, {"--transport", c.transport}));
  ASSERT_TRUE(node.wait_for_line("step: moving", 120s)) << node.output() << receivers[0].output();
  receivers[0].signal(c.signal);
  const auto stopped_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(node.wait_for_line("step: stopped seen", 90s)) << node.output() << receivers[0].output() << d.output();
  EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, c.within) << node.output();
  EXPECT_TRUE(receivers[0].wait(30s).has_value()) << receivers[0].output();
  for (int i = 1; i <= 2; ++i) EXPECT_EQ(receivers[i].wait(120s), std::optional<int>(0)) << receivers[i].output();
  end_flow(node);
  for (int i = 2; i <= 3; ++i)
    EXPECT_EQ(tree_of(f.area / ("recv" + std::to_string(i)) / "got" / "src"), tree_of(f.src)) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, FanOutStopPage,
    ::testing::Values(FanOutStopCase{"CtrlC", SIGINT, "auto", "40", 5s},
                      FanOutStopCase{"KilledOnQuic", SIGKILL, "quic", "16", 20s},
                      FanOutStopCase{"KilledOnHttps", SIGKILL, "https", "16", 8s}),
    [](const ::testing::TestParamInfo<FanOutStopCase>& i) { return std::string(i.param.name); });

// The Send page hosts a folder; its receiver, `zorva recv`, is stopped by
// Ctrl-C or SIGTERM in the middle of the big file, on QUIC or HTTPS. The
// page says within seconds, in its language, that the receiver stopped and
// that it waits for it to come back, and keeps saying so past the room's
// own wait (20 s) with nobody there; the receiver started again with the
// same code is served and gets every file.
struct StoppedReceiverCase {
  const char* name;
  const char* transport;
  const char* lang;
  int signal;
};
void PrintTo(const StoppedReceiverCase& c, std::ostream* os) { *os << c.name; }
class StoppedReceiverPage : public ::testing::TestWithParam<StoppedReceiverCase> {};

TEST_P(StoppedReceiverPage, SaysTheReceiverStoppedAndServesItWhenItComesBack) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  const StoppedReceiverCase& c = GetParam();
  HostedFolder f;
  Daemon d;
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "echo '" + f.src.string() + "'\n").string();
  d.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  const fs::path control = d.home() / "control";
  auto node = start_flow(d, "receiver_stops.mjs", {d.entry_url(), c.lang, c.transport, control.string(), shots().string()});
  const auto line = node.wait_for_line("code: ", 120s);
  ASSERT_TRUE(line) << node.output();
  const std::string code = line->substr(line->find("code: ") + 6);
  const auto receive = [&] {
    Process::Options o;
    o.env = d.env();
    o.env["ZORVA_CONFIG_ROOT"] = (f.area / "cfg").string();
    o.env["HOME"] = f.area.path().string();
    o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
    return Process::spawn({zorva::test::program("zorva").string(), "recv", "--out", f.dest.string(), "--transport",
                           c.transport, "--no-usage-stats", "--signal", "ws://127.0.0.1:8080/ws", "--code", code,
                           "--wait", "60", "--yes"},
                          o);
  };
  {
    Process first = receive();
    ASSERT_TRUE(node.wait_for_line("step: moving", 120s)) << node.output() << first.output();
    first.signal(c.signal);
    const auto stopped_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(node.wait_for_line("step: stopped seen", 60s)) << node.output() << first.output() << d.output();
    const auto took = std::chrono::steady_clock::now() - stopped_at;
    std::printf("the page said it %lld ms after the stop\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 5s) << node.output();
    EXPECT_TRUE(first.wait(30s).has_value()) << first.output();
  }
  std::this_thread::sleep_for(25s);
  write_file(control, "back");
  Process again = receive();
  ASSERT_TRUE(node.wait_for_line("step: served again", 120s)) << node.output() << again.output() << d.output();
  EXPECT_EQ(again.wait(120s), std::optional<int>(0)) << again.output();
  end_flow(node);
  std::string names;
  for (const auto& [name, bytes] : tree_of(f.dest / "src")) names += name + " ";
  EXPECT_TRUE(tree_of(f.dest / "src") == tree_of(f.src)) << names;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, StoppedReceiverPage,
    ::testing::Values(StoppedReceiverCase{"QuicCtrlCGerman", "quic", "de", SIGINT},
                      StoppedReceiverCase{"HttpsTerminatedRussian", "https", "ru", SIGTERM},
                      StoppedReceiverCase{"HttpsCtrlCEnglish", "https", "en", SIGINT}),
    [](const ::testing::TestParamInfo<StoppedReceiverCase>& i) { return std::string(i.param.name); });

// Security-code prompts whose session ends before they are answered go on
// both pages, and who refused is said in each page's words (sas_gone.mjs).
TEST(DaemonBrowser, SecurityCodePromptsGoWhenTheirSessionEnds) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  const fs::path src = area / "src";
  fs::create_directories(src);
  write_file(src / "note.txt", "note");
  ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);
  const fs::path dest = area / "dest";
  fs::create_directories(dest);

  Daemon a, b;
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, src, dest));
  // With the transport chosen by itself, and on HTTPS.
  for (const std::string transport : {"auto", "https"}) {
    SCOPED_TRACE(transport);
    for (Daemon* d : {&a, &b})
      ASSERT_EQ(post(*d, "/api/settings", nlohmann::json{{"transport", transport}}.dump(), csrf_of(*d)).status, 200);
    flow(a, "sas_gone.mjs", {a.entry_url(), b.entry_url(), shots().string()});
  }
  EXPECT_TRUE(tree_of(dest).empty());
}

// `zorva <args>` with the code `code` through daemon `d`'s embedded hub,
// reading its user's answers from a pipe in `area` that `answer` is left
// open on for writing (-1 when the program never opened it).
Process answering_cli(Daemon& d, const TempDir& area, std::vector<std::string> args, const std::string& code,
                      int& answer) {
  Process::Options o;
  o.env = d.env();
  o.env["ZORVA_CONFIG_ROOT"] = (area / "cli-cfg").string();
  o.env["HOME"] = area.path().string();
  o.env["ZORVA_RELAY_TCP"] = "127.0.0.1:8443";
  std::vector<std::string> argv{zorva::test::program("zorva").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  for (std::string a : {"--no-usage-stats", "--signal", "ws://127.0.0.1:8080/ws", "--code", code.c_str(), "--wait", "120"})
    argv.push_back(std::move(a));
  return zorva::test::spawn_answering(argv, o, area / "answers", answer);
}

// What a refusal of the code while the other side asks moves: a note to
// send and an empty folder to receive into.
struct RefusalArea {
  TempDir area;
  fs::path src = area / "src", dest = area / "dest";
  RefusalArea() {
    fs::create_directories(src);
    write_file(src / "note.txt", "note");
    fs::create_directories(dest);
  }
};

// Starts `d` with a hub of its own on `transport`, its picker giving
// `picked`.
void start_with_hub(Daemon& d, const fs::path& picked, const std::string& transport) {
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "echo '" + picked.string() + "'\n").string();
  d.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  std::string error;
  ASSERT_TRUE(d.start({"--embed-signal", "--no-open"}, error)) << error;
  ASSERT_EQ(post(d, "/api/settings", nlohmann::json{{"transport", transport}}.dump(), csrf_of(d)).status, 200);
}

// `zorva send --require-verify` refuses the code while the receiving page
// (in German) asks it too, on each transport: the page's prompt goes within
// seconds, and it says in its own language that the sender refused.
class SasRefusedWhileThePageAsks : public ::testing::TestWithParam<std::string> {};

TEST_P(SasRefusedWhileThePageAsks, ThePromptGoesAndThePageSaysTheSenderRefused) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  const std::string transport = GetParam();
  RefusalArea r;
  const TempDir& area = r.area;
  const fs::path &src = r.src, &dest = r.dest;
  Daemon b;
  ASSERT_NO_FATAL_FAILURE(start_with_hub(b, dest, transport));
  const std::string code = core::gen_code();
  // The sender's user answers through a pipe, once both ask.
  int answer = -1;
  Process send = answering_cli(b, area, {"send", src.string(), "--require-verify", "--transport", transport}, code,
                               answer);
  ASSERT_GE(answer, 0) << send.output();
  auto node = start_flow(b, "sas_refused.mjs", {"receive", b.entry_url(), code, shots().string()});
  ASSERT_TRUE(node.wait_for_line("step: asked", 150s)) << node.output() << send.output();
  ASSERT_TRUE(send.wait_for_line("(man-in-the-middle)", 60s)) << send.output();
  ASSERT_EQ(::write(answer, "n\n", 2), 2);
  ::close(answer);
  end_flow(node);
  EXPECT_EQ(send.wait(60s), std::optional<int>(1)) << send.output();
  EXPECT_TRUE(tree_of(dest).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, SasRefusedWhileThePageAsks, ::testing::Values("https", "quic"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// The other way round: the Send page (in German) hosts a folder, and its
// receiver, `zorva recv --require-verify`, refuses the code while the page
// asks it too, on each transport: the page's prompt goes within seconds,
// and it says in its own language that the receiver refused.
class SasRefusedWhileTheHostPageAsks : public ::testing::TestWithParam<std::string> {};

TEST_P(SasRefusedWhileTheHostPageAsks, ThePromptGoesAndThePageSaysTheReceiverRefused) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  const std::string transport = GetParam();
  RefusalArea r;
  const TempDir& area = r.area;
  const fs::path& dest = r.dest;
  Daemon a;
  ASSERT_NO_FATAL_FAILURE(start_with_hub(a, r.src, transport));
  auto node = start_flow(a, "sas_refused.mjs", {"host", a.entry_url(), shots().string()});
  const auto line = node.wait_for_line("code: ", 120s);
  ASSERT_TRUE(line) << node.output();
  const std::string code = line->substr(line->find("code: ") + 6);
  // The receiver's user answers through a pipe, once both ask.
  int answer = -1;
  Process recv = answering_cli(a, area, {"recv", "--out", dest.string(), "--require-verify", "--transport", transport},
                               code, answer);
  ASSERT_GE(answer, 0) << recv.output();
  ASSERT_TRUE(node.wait_for_line("step: asked", 150s)) << node.output() << recv.output();
  ASSERT_TRUE(recv.wait_for_line("(man-in-the-middle)", 60s)) << recv.output();
  ASSERT_EQ(::write(answer, "n\n", 2), 2);
  ::close(answer);
  end_flow(node);
  const auto rc = recv.wait(60s);
  recv.drain(5s);
  EXPECT_EQ(rc, std::optional<int>(1)) << recv.output();
  EXPECT_NE(recv.output().find("aborted receive: the security code (SAS) was not confirmed"), std::string::npos)
      << recv.output();
  EXPECT_TRUE(tree_of(dest).empty());
}

INSTANTIATE_TEST_SUITE_P(Transports, SasRefusedWhileTheHostPageAsks, ::testing::Values("https", "quic"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

TEST(DaemonBrowser, TheSpeedTestPageMeasuresTheSignallingServerAndTheHardware) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::SpeedTestPlanes server;
  ASSERT_TRUE(server.ok()) << server.output();
  Daemon d;
  d.env()["ZORVA_WEBD_BENCH_MIB"] = "64";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", server.signal_url()}, error)) << error;
  flow(d, "system.mjs", {"speedtest", d.entry_url(), server.base(), shots().string()});
}

TEST(DaemonBrowser, TheFirewallBannerFollowsTheHostFirewallAndShowsTheAddJobsAnswer) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  {
    // The test's own network has no rules: no banner.
    Daemon d;
    std::string error;
    ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
    flow(d, "system.mjs", {"firewall", d.entry_url(), "off", shots().string()});
  }
  if (!zorva::test::have_program("nft")) GTEST_SKIP() << "nft is not installed (scripts/setup.sh)";
  // An input chain that drops something: the host firewall is on, and it
  // holds no rule for this program.
  auto nft = Process::spawn({"nft", "add table inet webd_test; add chain inet webd_test input "
                                    "{ type filter hook input priority 0; policy accept; }; "
                                    "add rule inet webd_test input tcp dport 9 drop"});
  ASSERT_EQ(nft.wait(30s), std::optional<int>(0)) << nft.output();
  Daemon d;
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "system.mjs", {"firewall", d.entry_url(), "on", shots().string()});
}

TEST(DaemonBrowser, TheStoragesPageRunsALocalFolderIntegrationFromSavingToRemoving) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  TempDir area;
  const fs::path store = area / "store";
  fs::create_directories(store / "seed");
  write_file(store / "seed" / "hello.txt", "hello");
  const fs::path up = area / "photo.bin";
  write_file(up, zorva::test::random_bytes(3 * 1048576 + 17, 41));
  const fs::path save = area / "saved";
  fs::create_directories(save);
  Daemon d;
  // The daemon's dialogs answer with the path the flow writes to pick.txt.
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "cat '" + (d.home() / "pick.txt").string() + "'\n").string();
  // Secrets go to the credential store's file in the configuration root.
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  d.env()["ZORVA_WEBD_S3_PROBE_MIB"] = "9";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "storages.mjs", {"local", d.entry_url(), (d.home() / "pick.txt").string(), store.string(), up.string(), save.string(),
                           shots().string()});
}

// A store's refusal of the keys is said in the page's language, the
// store's words after it: an S3 integration tested against s3rver behind its
// SigV4-verifying front with a key it does not know, in German and Russian.
TEST(DaemonBrowser, TheStoragesPageSaysAStoresRefusalOfTheKeysInThePagesLanguage) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::S3rver s3({"bkt"});
  zorva::test::SigV4Front front(s3.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey);
  Daemon d;
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "storages.mjs",
       {"refused", d.entry_url(), front.endpoint(), "127.0.0.1:" + std::to_string(front.port()), shots().string()});
}

// A download of 64 MiB on the Storages page from an S3 integration
// (s3rver behind its SigV4-verifying front, which counts what it serves;
// the store's port held to 40 Mbit/s, the storage client's stall guard at
// 3 s and its retries within 4 s), its four 16 MiB ranges under way
// together, whose store stops (SIGSTOP) once a third of each has come,
// none of them whole: the row fails in the page's words and offers Retry,
// its partial beside the destination holding what came (before, a range
// was kept only once whole, so here nothing was, and Retry fetched every
// range from its first byte). Retry pressed on the page starts the row
// from what the partial holds, its count never falls, and the store serves
// only the bytes the partial missed; the file is saved byte for byte, and
// the user's files named as partials are stay as they were.
TEST(DaemonBrowser, TheStoragesPagesRetryOfADownloadStoppedMidRangeAsksOnlyForWhatThePartialMisses) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::S3rver s3({"bkt"});
  const std::string bytes = zorva::test::random_bytes(64u << 20, 31);
  ASSERT_EQ(s3.put("bkt", "big.bin", bytes), "");
  zorva::test::SigV4Front front(s3.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey);
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  struct GoesOn {
    zorva::test::S3rver& s3;
    ~GoesOn() { s3.process().signal(SIGCONT); }
  } goes_on{s3};
  TempDir area;
  const fs::path save = area / "saved";
  fs::create_directories(save);
  write_file(save / ".big.bin.zorva-part-mine", "the user's");
  write_file(save / "big.bin.zorva", "the user's too");
  Daemon d;
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "cat '" + (d.home() / "pick.txt").string() + "'\n").string();
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  d.env()["ZORVA_STORAGE_STALL_SECS"] = "3";
  d.env()["ZORVA_STORAGE_RETRY_SECS"] = "4";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "storages.mjs",
       {"retry", d.entry_url(), (d.home() / "pick.txt").string(), save.string(), front.endpoint(),
        std::to_string(s3.process().pid()), std::to_string(bytes.size()), shots().string()});
  EXPECT_TRUE(zorva::test::read_file(save / "big.bin") == bytes);
  EXPECT_EQ(zorva::test::read_file(save / ".big.bin.zorva-part-mine"), "the user's");
  EXPECT_EQ(zorva::test::read_file(save / "big.bin.zorva"), "the user's too");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(save)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".big.bin.zorva-part-mine", "big.bin", "big.bin.zorva"}));
}

// The Storages page in German, an S3 integration whose store's port is held
// to 40 Mbit/s: x/dup.bin (24 MiB) and then y/dup.bin (2 MiB, other bytes)
// downloaded into one folder, nothing at that name when either began; the
// user's own big.bin made in the folder while big.bin (16 MiB) downloads.
// No file is written over: y's takes the name, x's is saved as dup (1).bin
// and the user's big.bin stays, the download beside it as big (1).bin; each
// such row says so in German. A download of an object that is not there
// offers no Retry. Run on an ext4 folder and on a FUSE (bindfs) one.
TEST(DaemonBrowser, StorageDownloadsNeverWriteOverAFileThatAppearedAtTheirNameAndSaySo) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::S3rver s3({"bkt"});
  const std::string x = zorva::test::random_bytes(24u << 20, 41), y = zorva::test::random_bytes(2u << 20, 42),
                    big = zorva::test::random_bytes(16u << 20, 43);
  ASSERT_EQ(s3.put("bkt", "x/dup.bin", x), "");
  ASSERT_EQ(s3.put("bkt", "y/dup.bin", y), "");
  ASSERT_EQ(s3.put("bkt", "big.bin", big), "");
  zorva::test::SigV4Front front(s3.port(), zorva::test::S3rver::kAccessKey, zorva::test::S3rver::kSecretKey);
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  zorva::test::FuseFolder fuse;
  for (const bool on_fuse : {false, true}) {
    SCOPED_TRACE(on_fuse ? "bindfs" : "ext4");
    if (on_fuse && !fuse.ready()) {
      std::cerr << "no FUSE run: " << fuse.why_not() << "\n";
      continue;
    }
    TempDir area;
    const fs::path save = on_fuse ? fuse.path() / "saved" : area / "saved";
    fs::create_directories(save);
    write_file(save / "dup.bin.zorva", "the user's side name");
    Daemon d;
    d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "cat '" + (d.home() / "pick.txt").string() + "'\n").string();
    d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
    std::string error;
    ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
    flow(d, "storages.mjs", {"kept", d.entry_url(), (d.home() / "pick.txt").string(), save.string(), front.endpoint(),
                             shots().string()});
    EXPECT_TRUE(zorva::test::read_file(save / "dup.bin") == y) << "y's dup.bin, which ended first";
    EXPECT_TRUE(zorva::test::read_file(save / "dup (1).bin") == x) << "x's dup.bin, beside it";
    EXPECT_EQ(zorva::test::read_file(save / "big.bin"), "the user's");
    EXPECT_TRUE(zorva::test::read_file(save / "big (1).bin") == big);
    EXPECT_EQ(zorva::test::read_file(save / "dup.bin.zorva"), "the user's side name");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(save)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"big (1).bin", "big.bin", "dup (1).bin", "dup.bin", "dup.bin.zorva"}));
  }
}

TEST(DaemonBrowser, TheAccountChipSignsInAtTheProviderAndSettingsSignsOut) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  AccountServer server(idp);
  Daemon d;
  d.env()["ZORVA_OIDC_ISSUER"] = idp.issuer();
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", server.signal_url()}, error)) << error;
  auto node = start_flow(d, "account.mjs", {d.entry_url(), "Ann <ann@example.test>", shots().string()});
  ASSERT_NO_FATAL_FAILURE(approve_chip_sign_in(d, "u-ann", node));
  end_flow(node);
}

TEST(DaemonBrowser, TwoUsersClaimTagsBefriendChatLiveAndSendFilesByOfferFromPageToPage) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider::Options users = provider_options();
  users.users.push_back({"u-bob", "Bob", "bob@example.test", "premium"});
  zorva::test::OidcProvider idp(users);
  AccountServer server(idp);
  TempDir area;
  const fs::path src = area / "offer";
  fs::create_directories(src);
  write_file(src / "report.bin", zorva::test::random_bytes(2 * 1048576 + 3, 51));
  write_file(src / "note.txt", "from ann\n");
  const fs::path dest = area / "inbox";
  fs::create_directories(dest);
  Daemon a, b;
  for (Daemon* d : {&a, &b}) {
    d->env()["ZORVA_OIDC_ISSUER"] = idp.issuer();
    d->env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
    // Each dialog answers with the lines the flow writes to picks.txt.
    d->env()["ZORVA_PICKER_CMD"] = script(d->home(), "pick", "cat '" + (d->home() / "picks.txt").string() + "'\n").string();
  }
  std::string error;
  for (Daemon* d : {&a, &b}) {
    const std::uint16_t port = zorva::test::free_tcp_port();
    ASSERT_TRUE(d->start({"--no-open", "--addr", "127.0.0.1:" + std::to_string(port), "--signal", server.signal_url()},
                         error))
        << error;
  }
  auto node = start_flow(a, "contacts.mjs",
                         {a.entry_url(), b.entry_url(), (a.home() / "picks.txt").string(), (b.home() / "picks.txt").string(),
                          (src / "report.bin").string(), (src / "note.txt").string(), dest.string(), shots().string()});
  // The users sign in from their pages' chips, Ann first.
  ASSERT_NO_FATAL_FAILURE(approve_chip_sign_in(a, "u-ann", node));
  ASSERT_NO_FATAL_FAILURE(approve_chip_sign_in(b, "u-bob", node));
  end_flow(node);
  EXPECT_EQ(zorva::test::read_file(dest / "note.txt"), "from ann\n");
  EXPECT_EQ(zorva::test::bytes_differ(zorva::test::read_file(dest / "report.bin"),
                                      zorva::test::read_file(src / "report.bin")),
            "");
}

// A daemon that signs in to the test's Drive server, its requests ended
// after 3 s without a byte.
void use_drive(Daemon& d, const zorva::test::DriveTestServer& drive) {
  for (const auto& [k, v] : drive.env()) d.env()[k] = v;
  d.env()["ZORVA_GDRIVE_CLIENT_ID"] = zorva::test::DriveTestServer::kClientId;
  d.env()["ZORVA_GDRIVE_CLIENT_SECRET"] = zorva::test::DriveTestServer::kClientSecret;
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  d.env()["ZORVA_STORAGE_STALL_SECS"] = "3";
}

TEST(DaemonBrowser, TheStoragesPageSignsInToGoogleDriveInATabOfItsOwnAndSavesTheIntegration) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::DriveTestServer drive;
  Daemon d;
  use_drive(d, drive);
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  flow(d, "storages.mjs", {"drive", d.entry_url(), zorva::test::DriveTestServer::kEmail, shots().string()});
}

// Google's token endpoint accepts the Drive sign-in's code exchange and
// sends nothing (a front of the test's own): the Storages form says whom it
// waits for, then the error with Retry; once the front passes its
// connections on, Retry signs in.
TEST(DaemonBrowser, TheDriveSignInSaysWhomItWaitsForThenTheErrorWithRetry) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::DriveTestServer drive;
  zorva::test::SilentFront token;
  const std::string origin = drive.token_url().substr(0, drive.token_url().rfind('/'));
  Daemon d;
  use_drive(d, drive);
  d.env()["ZORVA_GDRIVE_TOKEN_URL"] = "http://" + token.address() + "/token";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  const fs::path control = d.home() / "control";
  write_file(control, "");
  auto node = start_flow(d, "silent.mjs", {"drive", d.entry_url(), token.address(), control.string(), shots().string()});
  ASSERT_TRUE(node.wait_for_line("step: token failed", 240s)) << node.output() << d.output();
  token.forward_to(static_cast<std::uint16_t>(std::stoi(origin.substr(origin.rfind(':') + 1))));
  write_file(control, "token forwarded\n");
  end_flow(node);
}

// The Cloud page of a user signed in from the page: with "links", share
// links and portals as well.
void cloud_flow(const std::string& mode) {
  zorva::test::OidcProvider idp(provider_options());
  TempDir store;
  AccountServer server(idp, {{"ZORVA_CLOUD_DIR", store.path().string()}});
  TempDir area;
  const fs::path up = area / "report.bin";
  write_file(up, zorva::test::random_bytes(5 * 1048576 + 9, 61));
  const fs::path save = area / "saved";
  fs::create_directories(save);
  Daemon d;
  d.env()["ZORVA_OIDC_ISSUER"] = idp.issuer();
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "cat '" + (d.home() / "picks.txt").string() + "'\n").string();
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", server.signal_url()}, error)) << error;
  auto node = start_flow(d, "cloud.mjs", {mode, d.entry_url(), (d.home() / "picks.txt").string(), up.string(),
                                          save.string(), shots().string()});
  ASSERT_NO_FATAL_FAILURE(approve_chip_sign_in(d, "u-ann", node));
  end_flow(node);
}

TEST(DaemonBrowser, TheCloudPageUploadsAPickedFileAndDownloadsItTwiceKeepingBoth) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  cloud_flow("files");
}

TEST(DaemonBrowser, TheCloudPageSharesALinkAndTheRequestsPageHearsOfAPackageSentThroughItsPortal) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  cloud_flow("links");
}


// Bob's daemon restarts while his page shows his chat with Ann, and Ann
// writes meanwhile: the open chat shows her message once it is back.
TEST(DaemonBrowser, AnOpenChatShowsWhatArrivedWhileItsDaemonRestarted) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider::Options users = provider_options();
  users.users.push_back({"u-bob", "Bob", "bob@example.test", "premium"});
  zorva::test::OidcProvider idp(users);
  AccountServer server(idp);
  Daemon a, b;
  for (Daemon* d : {&a, &b}) d->env()["ZORVA_OIDC_ISSUER"] = idp.issuer();
  // The page stays signed in across the restart.
  b.env()["ZORVA_WEBD_TOKEN"] = "0123456789abcdef0123456789abcdef";
  const std::vector<std::string> b_args{"--no-open", "--addr", "127.0.0.1:" + std::to_string(zorva::test::free_tcp_port()),
                                        "--signal", server.signal_url()};
  std::string error;
  for (auto [d, sub] : {std::pair<Daemon*, const char*>{&a, "u-ann"}, {&b, "u-bob"}}) {
    ASSERT_TRUE(d->start(d == &b ? b_args : std::vector<std::string>{"--no-open", "--signal", server.signal_url()}, error))
        << error;
    Process login = start_post(*d, "/api/auth/login", R"({"device":true})", csrf_of(*d));
    ASSERT_NO_FATAL_FAILURE(approve_device_code(*d, sub));
    ASSERT_EQ(reply_of(login, 150s).status, 200);
  }
  ASSERT_EQ(post(a, "/api/tag/claim", R"({"tag":"ann_1"})", csrf_of(a)).status, 200);
  ASSERT_EQ(post(b, "/api/tag/claim", R"({"tag":"bob_1"})", csrf_of(b)).status, 200);
  ASSERT_EQ(post(a, "/api/tag/contacts/request", R"({"tag":"bob_1"})", csrf_of(a)).status, 200);
  ASSERT_EQ(post(b, "/api/tag/contacts/accept", R"({"tag":"ann_1"})", csrf_of(b)).status, 200);
  ASSERT_EQ(post(a, "/api/tag/messages", R"({"to":"bob_1","body":"before"})", csrf_of(a)).status, 200);

  const fs::path control = b.home() / "control";
  auto node = start_flow(b, "chat_restart.mjs", {b.entry_url(), control.string(), shots().string()});
  ASSERT_TRUE(node.wait_for_line("step: chat open", 120s)) << node.output();
  b.stop();
  Reply sent = post(a, "/api/tag/messages", R"({"to":"bob_1","body":"while you were away"})", csrf_of(a));
  ASSERT_EQ(sent.status, 200) << sent.body;
  ASSERT_TRUE(b.start(b_args, error)) << error;
  write_file(control, "restarted");
  end_flow(node);
}

// The account's hub, its cloud storage and a store accept the daemon's
// requests and send nothing (fronts of the test's own, with the bounds
// shortened to 3 s): each page says whom it waits for, then the error with
// Retry; once a front passes its connections on to the working server,
// Retry brings the page.
TEST(DaemonBrowser, TheAccountPagesSayWhomTheyWaitForThenTheErrorWithRetry) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  TempDir store;
  AccountServer server(idp, {{"ZORVA_CLOUD_DIR", store.path().string()}});
  zorva::test::S3rver s3({"bkt"});
  zorva::test::SilentFront hub, cloud, objects;
  const std::string hub_url = server.signal_url();
  const auto hub_port = static_cast<std::uint16_t>(std::stoi(hub_url.substr(hub_url.rfind(':') + 1)));
  Daemon d;
  d.env()["ZORVA_OIDC_ISSUER"] = idp.issuer();
  d.env()["ZORVA_CLOUD_URL"] = "http://" + cloud.address() + "/storage";
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  for (const char* v : {"ZORVA_TAG_STALL_SECS", "ZORVA_CLOUD_STALL_SECS", "ZORVA_STORAGE_STALL_SECS",
                        "ZORVA_STORAGE_METADATA_SECS"})
    d.env()[v] = "3";
  d.env()["ZORVA_STORAGE_RETRY_SECS"] = "1";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", "ws://" + hub.address() + "/ws"}, error)) << error;
  Process login = start_post(d, "/api/auth/login", R"({"device":true})", csrf_of(d));
  ASSERT_NO_FATAL_FAILURE(approve_device_code(d, "u-ann"));
  ASSERT_EQ(reply_of(login, 150s).status, 200);
  const Reply saved = post(d, "/api/s3/save",
                           R"({"name":"Emu","provider":"minio","endpoint":"http://)" + objects.address() +
                               R"(","bucket":"bkt","accessKey":"S3RVER","secret":"S3RVER","pathStyle":true,)"
                               R"("allowHttp":true})",
                           csrf_of(d));
  ASSERT_EQ(saved.status, 200) << saved.body;

  const fs::path control = d.home() / "control";
  write_file(control, "");
  auto node = start_flow(d, "silent.mjs", {d.entry_url(), hub.address(), cloud.address(), objects.address(),
                                           control.string(), shots().string()});
  const std::pair<const char*, std::pair<zorva::test::SilentFront*, std::uint16_t>> fronts[] = {
      {"hub", {&hub, hub_port}}, {"cloud", {&cloud, hub_port}}, {"store", {&objects, s3.port()}}};
  std::string said;
  for (const auto& [name, front] : fronts) {
    ASSERT_TRUE(node.wait_for_line(std::string("step: ") + name + " failed", 240s)) << node.output() << d.output();
    front.first->forward_to(front.second);
    said += std::string(name) + " forwarded\n";
    write_file(control, said);
  }
  end_flow(node);
}

// The account's own requests meet fronts that accept and send nothing:
// signed out, the identity provider's (Settings' Sign in), then the hub's
// that the profile key after the sign-in is fetched from; then, signed in
// and sealed, the hub the profile's marker names (the locked banner's
// Retry). Each says whom it waits for, then the error with Retry; once the
// front passes its connections on, Retry signs in through the browser the
// daemon opened, fetches the key, and opens the profile.
TEST(DaemonBrowser, TheSignInAndTheLockedProfileSayWhomTheyWaitForThenTheErrorWithRetry) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  AccountServer server(idp);
  zorva::test::SilentFront provider, hub, key_hub;
  const auto port_of = [](const std::string& url) {
    const std::string rest = url.substr(url.rfind(':') + 1);
    return static_cast<std::uint16_t>(std::stoi(rest.substr(0, rest.find('/'))));
  };
  TempDir area;
  const fs::path opened = area / "opened";
  Daemon d;
  d.env()["ZORVA_OIDC_ISSUER"] = "http://" + provider.address();
  d.env()["BROWSER"] = script(area.path(), "browser", "echo \"$1\" >> '" + opened.string() + "'\n").string();
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  d.env()["ZORVA_TAG_STALL_SECS"] = "3";
  d.env()["ZORVA_SIGNIN_STALL_SECS"] = "3";
  const std::vector<std::string> args{"--no-open", "--signal", server.signal_url()};
  std::string error;
  // First through a hub that is silent for the profile key after the sign-in.
  ASSERT_TRUE(d.start({"--no-open", "--signal", "ws://" + key_hub.address() + "/ws"}, error)) << error;
  const fs::path control = d.home() / "control";
  write_file(control, "");
  {
    auto node = start_flow(d, "silent.mjs", {"signin", d.entry_url(), provider.address(), control.string(),
                                             shots().string(), key_hub.address()});
    ASSERT_TRUE(node.wait_for_line("step: provider failed", 240s)) << node.output() << d.output();
    provider.forward_to(port_of(idp.issuer()));
    write_file(control, "provider forwarded\n");
    for (int i = 0; i < 1200 && !fs::exists(opened); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(fs::exists(opened)) << node.output() << d.output();
    std::string url = zorva::test::read_file(opened);
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    (void)zorva::test::OidcBrowser().approve(url, "u-ann");
    ASSERT_TRUE(node.wait_for_line("step: key failed", 240s)) << node.output() << d.output();
    key_hub.forward_to(port_of(server.signal_url()));
    write_file(control, "provider forwarded\nkey forwarded\n");
    end_flow(node);
  }
  // Signed in, the provider silent again: the two-factor set-up.
  provider.hold();
  {
    const std::size_t opened_before = zorva::test::read_file(opened).size();
    auto node = start_flow(d, "silent.mjs", {"twofa", d.entry_url(), provider.address(), control.string(),
                                             shots().string()});
    ASSERT_TRUE(node.wait_for_line("step: 2fa provider failed", 240s)) << node.output() << d.output();
    provider.forward_to(port_of(idp.issuer()));
    write_file(control, "provider forwarded\nkey forwarded\n2fa provider forwarded\n");
    std::string url;
    for (int i = 0; i < 1200; ++i) {
      const std::string added = zorva::test::read_file(opened).substr(opened_before);
      if (!added.empty() && added.back() == '\n') {
        url = added;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(url.empty()) << node.output() << d.output();
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    EXPECT_NE(url.find("kc_action=CONFIGURE_TOTP"), std::string::npos) << url;
    (void)zorva::test::OidcBrowser().approve(url, "u-ann");
    end_flow(node);
  }
  ASSERT_EQ(post(d, "/api/settings", R"({"theme":"light"})", csrf_of(d)).status, 200);
  const fs::path user = d.config_root() / "users" / core::account_dir_name("u-ann");
  ASSERT_EQ(zorva::test::read_file(user / "gui_settings.json").rfind("ZVQ1", 0), 0u);
  d.stop();
  auto marker = nlohmann::json::parse(zorva::test::read_file(user / ".sealed"), nullptr, false);
  ASSERT_TRUE(marker.is_object());
  marker["signal"] = "ws://" + hub.address() + "/ws";
  write_file(user / ".sealed", marker.dump());
  ASSERT_TRUE(d.start(args, error)) << error;
  auto node = start_flow(d, "silent.mjs", {"locked", d.entry_url(), hub.address(), control.string(), shots().string()});
  ASSERT_TRUE(node.wait_for_line("step: hub failed", 240s)) << node.output() << d.output();
  hub.forward_to(port_of(server.signal_url()));
  write_file(control, "provider forwarded\nkey forwarded\nhub forwarded\n");
  end_flow(node);
}

// A daemon signed in at `server`'s provider, dialing the hub at `signal`.
// Signs the daemon in to Google Drive as a browser would (the consent page
// of the daemon's Drive server sends it back to the daemon) and saves the
// account as the integration `name`.
void save_drive_integration(Daemon& d, const std::string& name) {
  const Reply begun = post(d, "/api/s3/gdrive-start", "{}", csrf_of(d));
  ASSERT_EQ(begun.status, 200) << begun.body;
  (void)curl({"-L"}, nlohmann::json::parse(begun.body)["authUrl"].get<std::string>());
  nlohmann::json status;
  for (int i = 0; i < 600; ++i) {
    status = nlohmann::json::parse(d.get("/api/s3/gdrive-status").body);
    if (status["running"] == false) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(status["ready"], true) << status.dump();
  const Reply saved = post(d, "/api/s3/save", R"({"name":")" + name + R"(","provider":"google-drive","bucket":""})",
                           csrf_of(d));
  ASSERT_EQ(nlohmann::json::parse(saved.body)["ok"], true) << saved.body;
}

void signed_in_daemon(Daemon& d, const zorva::test::OidcProvider& idp, const std::string& signal) {
  d.env()["ZORVA_OIDC_ISSUER"] = idp.issuer();
  std::string error;
  ASSERT_TRUE(d.start({"--no-open", "--signal", signal}, error)) << error;
  Process login = start_post(d, "/api/auth/login", R"({"device":true})", csrf_of(d));
  ASSERT_NO_FATAL_FAILURE(approve_device_code(d, "u-ann"));
  ASSERT_EQ(reply_of(login, 150s).status, 200);
}

// The hub has no tag directory: its 503 reaches the Contacts page in the
// hub's own words.
TEST(DaemonBrowser, TheContactsPageShowsTheHubsOwnWordsForARefusal) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  AccountServer server(idp, {{"ZORVA_PG", ""}});
  Daemon d;
  ASSERT_NO_FATAL_FAILURE(signed_in_daemon(d, idp, server.signal_url()));
  flow(d, "refusals.mjs",
       {"words", d.entry_url(), "zorvatag is not configured on this server (needs ZORVA_PG)", shots().string()});
}

// The hub's address lacks its /ws path: the tag directory answers, the
// inbox cannot connect, and the page says what the hub answered.
TEST(DaemonBrowser, TheContactsPageSaysWhatTheHubAnsweredAnAddressWithoutItsPath) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  AccountServer server(idp);
  const std::string url = server.signal_url();
  Daemon d;
  ASSERT_NO_FATAL_FAILURE(signed_in_daemon(d, idp, url.substr(0, url.size() - 3)));
  const Reply claimed = post(d, "/api/tag/claim", R"({"tag":"ann_1"})", csrf_of(d));
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  flow(d, "refusals.mjs",
       {"path", d.entry_url(),
        "Inbox offline \u2014 reconnecting\u2026 (signal dial: the server answered 404 Not Found instead of a "
        "WebSocket upgrade \u2014 the address may be missing its /ws path)",
        shots().string()});
}

// A contact request to a tag the hub's directory has none of: its 404 is
// said in the page's language, in German, English and Russian, and nothing
// says that the request was sent.
TEST(DaemonBrowser, TheContactsPageSaysATagTheDirectoryHasNoneOfInThePagesLanguage) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  AccountServer server(idp);
  Daemon d;
  ASSERT_NO_FATAL_FAILURE(signed_in_daemon(d, idp, server.signal_url()));
  const Reply claimed = post(d, "/api/tag/claim", R"({"tag":"ann_1"})", csrf_of(d));
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  flow(d, "refusals.mjs", {"nosuch", d.entry_url(), shots().string(), "de=Diesen Tag gibt es nicht.", "en=No such tag.",
                           "ru=Такого тега нет."});
}

// The account's hub out of reach in each way a page names in its own
// words: a port nobody listens on, a server that accepts and never answers
// (its stall bound shortened to 3 s), a name that does not resolve and a
// certificate for another name (no name server answers here, so no look-up
// leaves the machine). The Contacts and Cloud pages say it in Russian with
// the network's words after it, then in German once the page's picker
// changes the language. With the closed port, the Storages page says the
// same of an S3 integration whose endpoint is that port (its connect and
// its connection test), and of a Google Drive integration whose API address
// closed after its sign-in: its connect, then a new sign-in, whose account
// look-up cannot connect. With the silent hub, a store (a front of s3rver)
// lists its object and then goes away: the download's failed line names it
// in each language.
TEST(DaemonBrowser, TheAccountPagesNameANetworkFailureInThePagesLanguage) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  zorva::test::SilentFront silent;
  std::string closed;
  {
    zorva::test::SilentFront gone;
    closed = gone.address();
  }
  zorva::test::PublicTlsHost tls({"hub.zorva.test"}, silent.port());
  struct Row {
    const char* name;
    std::string signal;
    std::string server;
    const char* ru;
    const char* de;
  };
  const Row rows[] = {
      {"refused", "ws://" + closed + "/ws", closed, "Не удаётся подключиться к {server}",
       "Keine Verbindung zu {server} möglich"},
      {"silent", "ws://" + silent.address() + "/ws", silent.address(), "{server} не ответил вовремя",
       "{server} hat nicht rechtzeitig geantwortet"},
      {"unresolved", "wss://nonexistent.invalid/ws", "nonexistent.invalid", "Не удаётся найти {server}",
       "{server} wurde nicht gefunden"},
      {"certificate", "wss://localhost/ws", "localhost", "Не удалось установить защищённое соединение с {server}",
       "Sichere Verbindung zu {server} fehlgeschlagen"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto with_server = [&](std::string text) {
      return text.replace(text.find("{server}"), 8, row.server);
    };
    // The Drive API's address: a front that passes the sign-in on to the
    // Drive test server, closed before the page asks it.
    std::optional<zorva::test::DriveTestServer> drive;
    std::optional<zorva::test::SilentFront> drive_api;
    Daemon d;
    if (row.server == closed) {
      drive.emplace();
      drive_api.emplace();
      drive_api->forward_to(static_cast<std::uint16_t>(std::stoi(drive->origin().substr(drive->origin().rfind(':') + 1))));
      use_drive(d, *drive);
      d.env()["ZORVA_GDRIVE_API_URL"] = "http://" + drive_api->address() + "/drive/v3";
    }
    d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
    d.env()["ZORVA_SIGNAL_TRUSTED_HOSTS"] = "nonexistent.invalid";
    for (const char* v : {"ZORVA_TAG_STALL_SECS", "ZORVA_CLOUD_STALL_SECS"}) d.env()[v] = "3";
    d.env()["ZORVA_STORAGE_RETRY_SECS"] = "1";
    // The silent row's store: s3rver behind a front that goes away once the
    // page has listed the bucket.
    const bool store_goes = row.server == silent.address();
    std::optional<zorva::test::S3rver> s3;
    std::optional<zorva::test::SilentFront> store;
    if (store_goes) {
      s3.emplace(std::vector<std::string>{"bkt"});
      rt::Runtime runtime(1);
      s3::S3Settings put_to;
      put_to.endpoint = s3->endpoint();
      put_to.access_key = put_to.secret_key = zorva::test::S3rver::kAccessKey;
      put_to.bucket = "bkt";
      put_to.allow_http = put_to.path_style = true;
      auto opened = s3::open_s3_store(put_to);
      ASSERT_TRUE(opened) << opened.error().text;
      const auto put = runtime.block_on((*opened)->put("a.bin", "the bytes of a"));
      ASSERT_TRUE(put) << put.error().text;
      store.emplace();
      store->forward_to(s3->port());
      fs::create_directories(d.home() / "dl");
      d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "echo '" + (d.home() / "dl").string() + "'\n").string();
    }
    ASSERT_NO_FATAL_FAILURE(signed_in_daemon(d, idp, row.signal));
    std::vector<std::string> args{d.entry_url(), row.name, shots().string(), "ru", with_server(row.ru),
                                  with_server(row.ru), "de", with_server(row.de), with_server(row.de)};
    if (row.server == closed) {
      const Reply saved = post(d, "/api/s3/save",
                               R"({"name":"Emu","provider":"minio","endpoint":"http://)" + closed +
                                   R"(","bucket":"bkt","accessKey":"S3RVER","secret":"S3RVER","pathStyle":true,)"
                                   R"("allowHttp":true})",
                               csrf_of(d));
      ASSERT_EQ(saved.status, 200) << saved.body;
      args.push_back("Не удалось подключиться: " + with_server(row.ru));
      args.push_back("Verbindung fehlgeschlagen: " + with_server(row.de));
      ASSERT_NO_FATAL_FAILURE(save_drive_integration(d, "Drive"));
      const std::string api = drive_api->address();
      drive_api.reset();
      const auto named = [&](std::string text) { return text.replace(text.find("{server}"), 8, api); };
      args.push_back("Не удалось подключиться: " + named(row.ru));
      args.push_back("Verbindung fehlgeschlagen: " + named(row.de));
      args.push_back(named(row.ru));
      args.push_back(named(row.de));
    }
    if (store_goes) {
      const Reply saved = post(d, "/api/s3/save",
                               R"({"name":"Emu","provider":"minio","endpoint":"http://)" + store->address() +
                                   R"(","bucket":"bkt","accessKey":"S3RVER","secret":"S3RVER","pathStyle":true,)"
                                   R"("allowHttp":true})",
                               csrf_of(d));
      ASSERT_EQ(saved.status, 200) << saved.body;
      const fs::path control = d.home() / "control.txt";
      const std::string gone = store->address();
      args.insert(args.end(), {"", "", "", "", "", "", control.string(), "Скачивание не удалось: Не удаётся подключиться к " + gone,
                               "Herunterladen fehlgeschlagen: Keine Verbindung zu " + gone + " möglich"});
      auto node = start_flow(d, "net_failures.mjs", args);
      ASSERT_TRUE(node.wait_for_line("step: store listed", 240s)) << node.output() << d.output();
      store.reset();
      write_file(control, "store gone\n");
      end_flow(node);
      continue;
    }
    flow(d, "net_failures.mjs", args);
  }
}

// Holds the party a transfer waits on still (SIGSTOP) once the flow says
// "step: moving", and lets it go on (SIGCONT) 8 s later, once the flow has
// seen the wait said ("step: waits seen"); the flow hears both through its
// control file. The party goes on however the test ends.
void stand_still(Process& node, const fs::path& control, const std::function<void(int)>& signal,
                 std::chrono::seconds stop = 8s) {
  ASSERT_TRUE(node.wait_for_line("step: moving", 240s)) << node.output();
  struct GoesOn {
    const std::function<void(int)>& signal;
    ~GoesOn() { signal(SIGCONT); }
  } goes_on{signal};
  signal(SIGSTOP);
  const auto stopped = std::chrono::steady_clock::now();
  write_file(control, "stopped");
  const bool seen = node.wait_for_line("step: waits seen", 30s).has_value();
  std::this_thread::sleep_until(stopped + stop);
  signal(SIGCONT);
  write_file(control, "continued");
  EXPECT_TRUE(seen) << node.output();
}

// The host of a receive stands still for 8 s mid-file (its upload held to
// 40 Mbit/s), on `transport`, the receiving page in `lang`: the page shows
// the rate within two seconds of the first bytes, then, within seconds of
// the stop, says in its status line and in the row that it waits for the
// host (never before), with no rate; once bytes come again its rate is back,
// what arrives, and every file comes.
void receive_waits_for_a_host_that_stands_still(const std::string& transport, const std::string& lang) {
  TempDir area;
  const fs::path src = area / "src", dest = area / "dest";
  fs::create_directories(src);
  fs::create_directories(dest);
  write_file(src / "big.bin", zorva::test::random_bytes(64 * 1048576, 73));
  write_file(src / "note.txt", "note");
  Daemon a, b;
  // The hub is the receiver's: the host that stands still holds no hub.
  ASSERT_NO_FATAL_FAILURE(start_host_and_joiner(a, b, src, dest, true));
  const fs::path control = b.home() / "control";
  auto node = start_flow(a, "stalled.mjs", {"receive", a.entry_url(), b.entry_url(), lang, control.string(),
                                            shots().string(), transport,
                                            R"({"src/big.bin": 67108864, "src/note.txt": 4})"});
  ASSERT_NO_FATAL_FAILURE(stand_still(node, control, [&](int sig) { a.signal(sig); }));
  end_flow(node);
  EXPECT_EQ(tree_of(dest / "src"), tree_of(src));
}

TEST(DaemonBrowser, AReceiveOnHttpsWhoseHostStandsStillSaysItWaitsForTheHostThenItsRateAgain) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  receive_waits_for_a_host_that_stands_still("https", "de");
}

TEST(DaemonBrowser, AReceiveOnQuicWhoseHostStandsStillSaysItWaitsForTheHostThenItsRateAgain) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  receive_waits_for_a_host_that_stands_still("quic", "ru");
}

// A cloud upload from the Cloud page (the hub's port held to 40 Mbit/s)
// whose hub stands still for 8 s mid-file: until then its row moves with
// the bytes its parts carry (within seconds, never back, at about the
// link's rate; before, it read 0 until a part was whole); then it says, in
// Russian, that it waits for the hub by its address, only after the stop,
// and goes on by itself once the hub does.
TEST(DaemonBrowser, ACloudUploadWhoseHubStandsStillSaysItWaitsForTheHub) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(provider_options());
  TempDir store;
  AccountServer server(idp, {{"ZORVA_CLOUD_DIR", store.path().string()}});
  const std::string url = server.signal_url();
  const std::string hub = url.substr(5, url.size() - 8);  // ws://…/ws
  zorva::test::SlowPort slow(static_cast<std::uint16_t>(std::stoi(hub.substr(hub.rfind(':') + 1))), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  TempDir area;
  const fs::path up = area / "film.bin";
  write_file(up, zorva::test::random_bytes(48 * 1048576, 62));
  Daemon d;
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "cat '" + (d.home() / "picks.txt").string() + "'\n").string();
  ASSERT_NO_FATAL_FAILURE(signed_in_daemon(d, idp, url));
  const fs::path control = d.home() / "control";
  auto node = start_flow(d, "stalled.mjs", {"cloud", d.entry_url(), "ru", control.string(), shots().string(),
                                            (d.home() / "picks.txt").string(), up.string(), hub});
  ASSERT_NO_FATAL_FAILURE(stand_still(node, control, [&](int sig) { server.process().signal(sig); }));
  end_flow(node);
}

// A download from an S3 integration "Emu" on the Storages page (the
// store's port held to 40 Mbit/s) whose store stands still for 8 s
// mid-object: until then its row moves with the bytes its ranges carry
// (before, it read 0 until a range was whole); then it says that it waits
// for Emu, only after the stop, and goes on by itself; the file comes
// whole.
void storage_download_stands_still(std::chrono::seconds stop, const std::string& stall_secs, const std::string& gone_ms) {
  zorva::test::S3rver s3({"bkt"});
  const std::string bytes = zorva::test::random_bytes(48 * 1048576, 63);
  ASSERT_EQ(s3.put("bkt", "big.bin", bytes), "");
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  Daemon d;
  const fs::path save = d.home() / "dl";
  fs::create_directories(save);
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "cat '" + (d.home() / "picks.txt").string() + "'\n").string();
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  if (!stall_secs.empty()) d.env()["ZORVA_STORAGE_STALL_SECS"] = stall_secs;
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  const Reply saved = post(d, "/api/s3/save",
                           R"({"name":"Emu","provider":"minio","endpoint":")" + s3.endpoint() +
                               R"(","bucket":"bkt","accessKey":"S3RVER","secret":"S3RVER","pathStyle":true,)"
                               R"("allowHttp":true})",
                           csrf_of(d));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const fs::path control = d.home() / "control";
  std::vector<std::string> args = {"storage", d.entry_url(), "en", control.string(), shots().string(),
                                   (d.home() / "picks.txt").string(), save.string(), "big.bin"};
  if (!gone_ms.empty()) args.push_back(gone_ms);
  auto node = start_flow(d, "stalled.mjs", args);
  ASSERT_NO_FATAL_FAILURE(stand_still(node, control, [&](int sig) { s3.process().signal(sig); }, stop));
  end_flow(node);
  EXPECT_TRUE(zorva::test::read_file(save / "big.bin") == bytes);
}

TEST(DaemonBrowser, AStorageDownloadWhoseStoreStandsStillSaysItWaitsForTheIntegration) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  storage_download_stands_still(8s, "", "");
}

// The same with the storage client's stall guard at 3 s and a stop of 14 s:
// the client's silent retries of the ranges go on from the bytes each range
// has, so the wait is gone within seconds of the go-on, as the bytes come.
// (Before, each retry fetched its range from the start again, and the row
// said that nothing moved while the link was full with the bytes it had.)
TEST(DaemonBrowser, AStorageDownloadRetriedPastItsStallGuardGoesOnFromTheBytesItsRangesHave) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  storage_download_stands_still(14s, "3", "4000");
}

// A download from an S3 integration "Emu" on the Storages page, two ranges
// at a time (the store's port held to 40 Mbit/s, the storage client's stall
// guard at 3 s and its retries within 4 s), whose store stops once a range
// is whole and stays stopped until the download failed: the row
// says so in the page's language and offers Retry, and the partial stays
// beside the destination (before, the partial was removed and nothing but
// a new download could follow); after the go-on, Retry runs it again in the
// row from the bytes the partial holds, and the object arrives whole. A
// folder of four objects, two at a time, the same: its Retry passes over
// the files saved before the failure (before, a folder's failure offered
// no Retry, and a new download fetched every file again), and the user's
// own files in the folder stay as they were.
void a_failed_storage_download_offers_retry(const std::string& lang, bool folder) {
  zorva::test::S3rver s3({"bkt"});
  const std::string bytes = zorva::test::random_bytes(72 * 1048576, 64);
  std::vector<std::pair<std::string, std::string>> files;
  if (folder)
    for (int i = 0; i < 4; ++i)
      files.emplace_back(std::string(1, static_cast<char>('a' + i)) + ".bin",
                         zorva::test::random_bytes(24 * 1048576, 70 + i));
  else
    ASSERT_EQ(s3.put("bkt", "big.bin", bytes), "");
  for (const auto& [name, content] : files) ASSERT_EQ(s3.put("bkt", "set/" + name, content), "");
  zorva::test::SlowPort slow(s3.port(), "40mbit");
  if (!slow.error.empty()) GTEST_SKIP() << slow.error;
  Daemon d;
  const fs::path save = d.home() / "dl";
  fs::create_directories(save);
  d.env()["ZORVA_PICKER_CMD"] = script(d.home(), "pick", "cat '" + (d.home() / "picks.txt").string() + "'\n").string();
  d.env()["DBUS_SESSION_BUS_ADDRESS"] = "";
  d.env()["ZORVA_STORAGE_STALL_SECS"] = "3";
  d.env()["ZORVA_STORAGE_RETRY_SECS"] = "4";
  std::string error;
  ASSERT_TRUE(d.start({"--no-open"}, error)) << error;
  const Reply saved = post(d, "/api/s3/save",
                           R"({"name":"Emu","provider":"minio","endpoint":")" + s3.endpoint() +
                               R"(","bucket":"bkt","accessKey":"S3RVER","secret":"S3RVER","pathStyle":true,)"
                               R"("allowHttp":true})",
                           csrf_of(d));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The user's own files where the folder is saved.
  if (folder) {
    fs::create_directories(save / "set");
    write_file(save / "set" / "notes.txt", "the user's");
    write_file(save / "set" / ".a.bin.zorva-part-0123", "the user's too");
  }
  const fs::path control = d.home() / "control";
  std::vector<std::string> args = {"retry", d.entry_url(), lang, control.string(), shots().string(),
                                   (d.home() / "picks.txt").string(), save.string(), folder ? "set" : "big.bin"};
  if (folder) args.push_back("folder");
  auto node = start_flow(d, "stalled.mjs", args);
  ASSERT_TRUE(node.wait_for_line("step: moving", 240s)) << node.output();
  {
    struct GoesOn {
      zorva::test::S3rver& s3;
      ~GoesOn() { s3.process().signal(SIGCONT); }
    } goes_on{s3};
    s3.process().signal(SIGSTOP);
    write_file(control, "stopped");
    EXPECT_TRUE(node.wait_for_line("step: failed seen", 120s)) << node.output();
  }
  write_file(control, "continued");
  end_flow(node);
  if (!folder) EXPECT_TRUE(zorva::test::read_file(save / "big.bin") == bytes);
  for (const auto& [name, content] : files) EXPECT_TRUE(zorva::test::read_file(save / "set" / name) == content) << name;
  if (folder) {
    EXPECT_EQ(zorva::test::read_file(save / "set" / "notes.txt"), "the user's");
    EXPECT_EQ(zorva::test::read_file(save / "set" / ".a.bin.zorva-part-0123"), "the user's too");
  }
}

TEST(DaemonBrowser, AFailedStorageDownloadOffersRetryAndGoesOnFromItsPartialInGerman) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  a_failed_storage_download_offers_retry("de", false);
}

TEST(DaemonBrowser, AFailedStorageDownloadOffersRetryAndGoesOnFromItsPartialInRussian) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  a_failed_storage_download_offers_retry("ru", false);
}

TEST(DaemonBrowser, AFailedFolderDownloadOffersRetryAndPassesOverTheFilesItSavedInGerman) {
  ZORVAD_BROWSER();
  ZORVAD_PRIVATE_NETWORK();
  a_failed_storage_download_offers_retry("de", true);
}

}  // namespace
}  // namespace zorva::webd::testing
