// The account endpoints of a real zorvad as a new user meets them: signing in
// with a device code at the test OpenID Connect provider, against a
// zorva_signal that requires sign-in and keeps its tag directory (and with it
// the profile keys) in PostgreSQL. The profile key unlocks and seals the
// account's files and moves a storage secret into the sealed store; sign-out
// overtakes a pending sign-in; a profile whose key cannot be had is locked,
// and its reset wipes it.
#include "account_server.hpp"
#include "daemon_fixture.hpp"

#include "event_socket.hpp"

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/core/account.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/test/private_network.hpp>
#include <zorva/test/services.hpp>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace zorva::webd::testing {
namespace {

using nlohmann::json;
using zorva::test::OidcProvider;
using zorva::test::Postgres;

bool sealed_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::string(magic, 4) == "ZVQ1";
}

// A POST the daemon answers only later (a sign-in waiting for its approval).
class AccountNet : public ::testing::Test, protected InPrivateNetwork {
 protected:
  void SetUp() override {
    if (!why_not.empty()) GTEST_SKIP() << why_not;
    // The test reads and writes the daemon's credential store and user
    // folder through core, as another program on the machine would.
    ::setenv("ZORVA_CONFIG_ROOT", d_.config_root().c_str(), 1);
    d_.env()["ZORVA_OIDC_ISSUER"] = idp_.issuer();
    user_ = d_.config_root() / "users" / core::account_dir_name("u-ann");
  }

  void start() {
    std::string error;
    ASSERT_TRUE(d_.start({"--no-open", "--signal", server_.signal_url()}, error)) << error;
    csrf_ = csrf_of(d_);
  }

  // A device-code sign-in from the page, approved as Ann.
  Reply sign_in() {
    Process login = start_post(d_, "/api/auth/login", R"({"device":true,"google":true})", csrf_);
    approve_device_code(d_, "u-ann");
    return reply_of(login, 150s);
  }

  OidcProvider idp_{provider_options()};
  AccountServer server_{idp_};
  Daemon d_;
  fs::path user_;
  std::string csrf_;
};

TEST_F(AccountNet, SignInUnlocksAndSealsTheProfileAndSignOutOvertakesAPendingSignIn) {
  // A storage profile kept by an earlier, unsealed run: its list in the user
  // folder, its secret in the credential store.
  s3::Profile profile;
  profile.id = "p1";
  profile.name = "backup";
  profile.bucket = "b";
  zorva::test::write_file(user_ / "s3_profiles.json", s3::write_profiles({profile}));
  ASSERT_TRUE(core::CredentialItem::open("zorva.s3", "p1")->set("s3-secret-key"));
  ASSERT_NO_FATAL_FAILURE(start());

  EXPECT_EQ(post(d_, "/api/auth/login", "{}", "").body, "missing or invalid CSRF token");
  EXPECT_EQ(post(d_, "/api/auth/login", R"({"device":"yes"})", csrf_).status, 422);

  const Reply in = sign_in();
  ASSERT_EQ(in.status, 200) << in.body << d_.output();
  EXPECT_EQ(json::parse(in.body), json::parse(R"({"user":"Ann <ann@example.test>","subject":"u-ann"})"));
  json who = json::parse(d_.get("/api/auth/whoami").body);
  EXPECT_EQ(who["signedIn"], true);
  EXPECT_EQ(who["user"], "Ann <ann@example.test>");

  // The profile key arrived: the marker exists, the profile list is sealed,
  // and the storage secret left the credential store for the sealed store.
  EXPECT_TRUE(fs::exists(user_ / ".sealed"));
  EXPECT_TRUE(sealed_file(user_ / "s3_profiles.json"));
  EXPECT_TRUE(sealed_file(user_ / "secrets.json.enc"));
  auto item = core::CredentialItem::open("zorva.s3", "p1");
  ASSERT_TRUE(item);
  auto left = item->get();
  ASSERT_TRUE(left) << left.error().text;
  EXPECT_FALSE(left->has_value());
  EXPECT_EQ(d_.output().find("migration"), std::string::npos) << d_.output();

  // Unlocked: the settings read and write, sealed; the reset refuses.
  EXPECT_EQ(d_.get("/api/settings").status, 200);
  ASSERT_EQ(post(d_, "/api/settings", R"({"share_usage":false})", csrf_).status, 200);
  EXPECT_TRUE(sealed_file(user_ / "gui_settings.json"));
  const Reply refused = post(d_, "/api/profile/reset", "", csrf_);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "the profile is not locked — nothing to reset");

  // Diagnostics of the unlocked account: the ledger files are counted and
  // cleared, other files stay.
  const fs::path diag = user_ / "diagnostics";
  fs::create_directories(diag);
  for (const char* name : {"ledger-42.zvq", "ledger-43-1.zvq", "salt.zvq", "x.zvtmp", "notes.txt"})
    zorva::test::write_file(diag / name, "{}");
  json summary = json::parse(d_.get("/api/diagnostics").body);
  EXPECT_EQ(summary["segments"], 2);
  EXPECT_EQ(summary["oldest"], 42);
  EXPECT_EQ(summary["newest"], 43);
  EXPECT_EQ(summary["persisted"], true);
  EXPECT_EQ(json::parse(post(d_, "/api/diagnostics/clear", "", csrf_).body), json::parse(R"({"ok":true,"removed":2})"));
  EXPECT_TRUE(fs::exists(diag / "notes.txt"));
  EXPECT_FALSE(fs::exists(diag / "salt.zvq") || fs::exists(diag / "x.zvtmp") || fs::exists(diag / "ledger-42.zvq"));

  // Sign-out: the account, its token and its plan are gone.
  const Reply out = post(d_, "/api/auth/logout", "", csrf_);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  who = json::parse(d_.get("/api/auth/whoami").body);
  EXPECT_EQ(who["signedIn"], false);
  EXPECT_TRUE(who["plan"].is_null()) << who.dump();
  EXPECT_EQ(post(d_, "/api/auth/logout", "", csrf_).status, 200);  // nobody signed in

  // A sign-out while a sign-in waits for its approval: the sign-in answers
  // 409 and does not survive.
  Process pending = start_post(d_, "/api/auth/login", R"({"device":true})", csrf_);
  ASSERT_TRUE(d_.wait_for_line("Waiting for approval", 90s)) << d_.output();
  ASSERT_EQ(post(d_, "/api/auth/logout", "", csrf_).status, 200);
  // The code shown is the one just printed: approve it from the output.
  const std::string all = d_.output();
  std::string code, uri;
  const std::regex code_re("and enter the code:  (\\S+)"), uri_re("  (http\\S+)");
  for (std::sregex_iterator it(all.begin(), all.end(), code_re), end; it != end; ++it) code = (*it)[1];
  for (std::sregex_iterator it(all.begin(), all.end(), uri_re), end; it != end; ++it) uri = (*it)[1];
  ASSERT_FALSE(code.empty() || uri.empty()) << all;
  zorva::test::OidcBrowser().approve_device(uri, code, "u-ann");
  const Reply overtaken = reply_of(pending, 150s);
  EXPECT_EQ(overtaken.status, 409) << overtaken.body;
  EXPECT_EQ(overtaken.body, "signed out while the sign-in was pending");
  EXPECT_EQ(json::parse(d_.get("/api/auth/whoami").body)["signedIn"], false);
}

// The rows of the account's usage ledger (sealed with its profile key, which
// the test takes from the server's database as the daemon got it).
json ledger_rows(const fs::path& user, const std::string& database) {
  const std::string row =
      Postgres::shared().sql_value(database, "SELECT encode(key, 'hex') || ' ' || gen FROM profile_keys "
                                             "WHERE user_sub = 'u-ann'");
  core::ServerProfileKey key;
  key.account = "u-ann";
  key.generation = static_cast<std::uint32_t>(std::stoul(row.substr(65)));
  for (std::size_t i = 0; i < 32; ++i) key.key.bytes[i] = static_cast<std::uint8_t>(std::stoul(row.substr(2 * i, 2), nullptr, 16));
  core::activate_account("u-ann");
  core::install_profile_key(key);
  json rows = json::array();
  for (const auto& f : agent::list_ledger_files(user / "diagnostics")) {
    auto text = core::read_protected(f.path);
    if (!text || !*text) continue;
    json doc = json::parse(**text);
    for (auto& r : doc["rows"]) rows.push_back(std::move(r));
  }
  return rows;
}

// The daemon is the receiving side here and so the TLS server, whose
// preference decides the suite. Its own transfers write no transfer rows (the
// command line's send and receive sessions do): the ceilings of the saved
// benchmark ride in the row of a `zorva send` run in the same account.
TEST_F(AccountNet, ASavedBenchmarkChoosesTheCipherOfTheNextTransferAndRidesInTheAccountsUsageRows) {
  if (!transport::hardware_aes()) GTEST_SKIP() << "without AES instructions the automatic choice is ChaCha20 anyway";
  // `zorva send` meets the daemon on a hub of its own; the account's server
  // gives the daemon its profile key.
  auto hub = Process::spawn({zorva::test::program("zorva_signal").string(), "-addr", "127.0.0.1:0"});
  auto banner = hub.wait_for_line("zorva-signal listening on ", 20s);
  std::smatch m;
  ASSERT_TRUE(banner && std::regex_search(*banner, m, std::regex("127\\.0\\.0\\.1:([0-9]+)"))) << hub.output();
  const std::string hub_url = "ws://127.0.0.1:" + std::string(m[1]) + "/ws";
  zorva::test::TempDir area, sender_root;
  const fs::path dest = area / "dest";
  fs::create_directories(dest);
  d_.env()["ZORVA_PICKER_CMD"] = script(area.path(), "pick", "echo '" + dest.string() + "'\n").string();
  d_.env()["ZORVA_ADVERTISE_IP"] = "127.0.0.1";
  ASSERT_NO_FATAL_FAILURE(start());

  // One file from `zorva send` into the daemon; the TLS library's log of the
  // sender names the cipher suites its handshakes chose. The log goes to a
  // file: it is far larger than a pipe holds while the test waits.
  int n = 0;
  // `in_account`: the sender runs in the daemon's own settings and account.
  auto transfer = [&](bool in_account = false) -> std::string {
    const std::string code = "ACCOUNTNETBENCHCODEABCDEFGH" + std::to_string(n++);
    const fs::path file = area / ("f" + std::to_string(n) + ".bin");
    const fs::path tls_log = area / ("sender" + std::to_string(n) + ".log");
    zorva::test::write_file(file, zorva::test::random_bytes(3 * 1048576 + 7, 50 + n));
    EXPECT_EQ(post(d_, "/api/pick", R"({"kind":"folders"})", csrf_).status, 200);
    Process::Options o;
    o.env = {{"ZORVA_CONFIG_ROOT", sender_root.path().string()}, {"HOME", sender_root.path().string()},
             {"ZORVA_ADVERTISE_IP", "127.0.0.1"}, {"ZORVA_NAT64_DISCOVERY", "off"},
             {"ZORVA_STUN_URL", d_.env()["ZORVA_STUN_URL"]},
             {"DBUS_SESSION_BUS_ADDRESS", ""}, {"GNUTLS_DEBUG_LEVEL", "4"},
             {"TLS_LOG", tls_log.string()}};
    if (in_account)
      for (const char* name : {"ZORVA_CONFIG_ROOT", "HOME", "TMPDIR", "ZORVA_OIDC_ISSUER"}) o.env[name] = d_.env()[name];
    o.stdin_data = "y\n";
    auto sender = Process::spawn({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"$TLS_LOG\"",
                                  zorva::test::program("zorva").string(), "send", "--signal", hub_url, "--code", code,
                                  "--transport", "quic", "--no-usage-stats", "--yes", file.string()},
                                 o);
    EventSocket page(7777, d_.token());
    const Reply joined = post(d_, "/api/join",
                              json{{"code", code}, {"outDir", dest.string()}, {"signalUrl", hub_url}, {"transport", "quic"}}
                                  .dump(),
                              csrf_);
    EXPECT_EQ(joined.status, 200) << joined.body;
    const std::string id = joined.status == 200 ? json::parse(joined.body)["transferId"].get<std::string>() : "";
    // Signed in, this side asks for the security code to be confirmed (and
    // the sender, told so, asks on its terminal): both say yes.
    auto catalog = page.wait_for(
        [&](const json& f) { return event_of(id, "catalog")(f) || f.value("state", "") == "sasConfirm"; }, 0, nullptr,
        90s);
    if (catalog && (*catalog)["state"] == "sasConfirm") {
      EXPECT_EQ(post(d_, "/api/confirm-sas", json{{"confirmId", (*catalog)["confirmId"]}, {"accept", true}}.dump(), csrf_)
                    .status,
                200);
      catalog = page.wait_for(event_of(id, "catalog"), 0, nullptr, 90s);
    }
    if (!catalog) {
      sender.drain(2s);
      std::string lines = sender.output();
      std::istringstream in(zorva::test::read_file(tls_log));
      for (std::string l; std::getline(in, l);)
        if (l.rfind("gnutls[", 0) != 0) lines += l + "\n";
      ADD_FAILURE() << json(page.frames()).dump() << "\nsender:\n" << lines << "\ndaemon:\n" << d_.output();
      return "";
    }
    EXPECT_EQ(post(d_, "/api/download", json{{"transferId", id}, {"indices", {0}}}.dump(), csrf_).status, 200);
    EXPECT_TRUE(page.wait_for(event_of(id, "fileReady"), 0, nullptr, 90s)) << json(page.frames()).dump();
    (void)sender.wait(60s);
    sender.drain(5s);
    EXPECT_EQ(zorva::test::read_file(dest / file.filename()), zorva::test::read_file(file));
    EXPECT_EQ(post(d_, "/api/disconnect", json{{"transferId", id}}.dump(), csrf_).status, 200);
    return zorva::test::read_file(tls_log);
  };
  const std::regex chosen("Selected cipher suite: (\\S+)");
  auto suites = [&](const std::string& log) {
    std::set<std::string> out;
    for (std::sregex_iterator it(log.begin(), log.end(), chosen), end; it != end; ++it) out.insert((*it)[1]);
    return out;
  };

  // No benchmark yet: the automatic choice takes AES-GCM on this machine.
  const auto before = suites(transfer());
  ASSERT_FALSE(before.empty());
  for (const auto& s : before) EXPECT_NE(s.find("AES"), std::string::npos) << s;

  // Signed in, the account's usage rows reach its ledger.
  ASSERT_EQ(sign_in().status, 200) << d_.output();

  // A benchmark saved by an earlier run, in which ChaCha20-Poly1305 sealed
  // four times as fast as AES-256-GCM: the next daemon takes it at its start.
  const json bench = {{"when_ms", 1700000000000},
                      {"mib", 1024},
                      {"dir", dest.string()},
                      {"disk",
                       {{"write_bps", 9.0e8}, {"read_bps", 1.1e9}, {"write_head_bps", 9.5e8}, {"write_tail_bps", 8.5e8},
                        {"rand_read_bps", 4.0e8}, {"rand_read_iops", 6100.0}, {"rand_write_bps", 3.0e8},
                        {"rand_write_iops", 4500.0}}},
                      {"hash_bps", 3.0e9},
                      {"crypto_bps", 1.0e9},
                      {"crypto_chacha_bps", 4.0e9}};
  ASSERT_EQ(post(d_, "/api/settings", json{{"hw_bench", bench}}.dump(), csrf_).status, 200);
  d_.stop();
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(json::parse(d_.get("/api/bench/status").body)["report"]["cryptoChachaBps"], 4.0e9);
  // The sender, without a benchmark of its own, offers AES-GCM first; the
  // daemon puts ChaCha20-Poly1305 first and, as the server, has its way.
  const auto after = suites(transfer());
  ASSERT_FALSE(after.empty());
  for (const auto& s : after) EXPECT_NE(s.find("CHACHA20"), std::string::npos) << s;

  // The daemon's transfers left no transfer row in the account's ledger; the
  // command line's transfer in the same account leaves one with the ceilings
  // of the saved benchmark.
  for (const auto& r : ledger_rows(user_, server_.database())) EXPECT_NE(r.value("kind", ""), "transfer") << r.dump();
  ASSERT_FALSE(transfer(true).empty());
  json row;
  for (int i = 0; i < 100 && row.is_null(); ++i) {
    for (const auto& r : ledger_rows(user_, server_.database()))
      if (r.value("kind", "") == "transfer") row = r;
    if (row.is_null()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(row.is_null()) << d_.output();
  EXPECT_EQ(row["role"], "sender");
  EXPECT_EQ(row["bytes"], 3 * 1048576 + 7);
  EXPECT_EQ(row["hw"], json::parse(R"({"disk_read_bps":1.1e9,"disk_write_bps":9.0e8,"hash_bps":3.0e9,)"
                                   R"("crypto_bps":1.0e9,"crypto_chacha_bps":4.0e9})"));
}

// A locked profile's 423 after the start's key fetch failed: the server the
// key is asked of, and the fetch's error (whether one runs again meanwhile
// is the daemon's retry's affair).
void expect_locked(const std::string& body, bool key_gone, const std::string& key_server) {
  const json b = json::parse(body);
  EXPECT_EQ(b["locked"], true) << body;
  EXPECT_EQ(b["keyGone"], key_gone) << body;
  EXPECT_EQ(b["keyServer"], key_server) << body;
  EXPECT_TRUE(b["asking"].is_null() || b["asking"] == key_server) << body;
  ASSERT_TRUE(b["error"].is_string()) << body;
  EXPECT_FALSE(b["error"].get<std::string>().empty()) << body;
}

TEST_F(AccountNet, AProfileWithoutItsKeyIsLockedAndItsResetWipesIt) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(sign_in().status, 200) << d_.output();
  ASSERT_EQ(post(d_, "/api/settings", "{}", csrf_).status, 200);
  ASSERT_TRUE(fs::exists(user_ / ".sealed"));
  zorva::test::write_file(user_ / "upload.tmp", "x");
  zorva::test::write_file(user_ / "notes.txt", "kept");

  // The daemon starts again while the signalling server is gone: the key
  // does not come, and the sealed profile stays locked.
  d_.stop();
  server_.stop();
  ASSERT_NO_FATAL_FAILURE(start());
  EXPECT_NE(d_.output().find("zorvad: profile key fetch failed ("), std::string::npos) << d_.output();
  const Reply locked = d_.get("/api/settings");
  EXPECT_EQ(locked.status, 423);
  EXPECT_NO_FATAL_FAILURE(expect_locked(locked.body, false, server_.signal_url()));
  EXPECT_EQ(post(d_, "/api/settings", "{}", csrf_).body, "profile is locked — reconnect to unlock");

  const Reply reset = post(d_, "/api/profile/reset", "", csrf_);
  ASSERT_EQ(reset.status, 200) << reset.body;
  json body = json::parse(reset.body);
  EXPECT_EQ(body["ok"], true);
  const auto removed = body["removed"].get<std::vector<std::string>>();
  ASSERT_FALSE(removed.empty());
  EXPECT_EQ(removed.front(), "gui_settings.json");
  EXPECT_EQ(removed.back(), ".sealed");
  for (const char* name : {"gui_settings.json", "secrets.json.enc", ".sealed", "upload.tmp"})
    EXPECT_FALSE(fs::exists(user_ / name)) << name;
  // The fresh profile keeps the server it used, in a new metadata file.
  EXPECT_EQ(json::parse(zorva::test::read_file(user_ / "profile.meta.json")),
            json::parse(R"({"signal":")" + server_.signal_url() + R"(","v":1})"));
  EXPECT_TRUE(fs::exists(user_ / "notes.txt"));

  // A fresh, plain profile of the same account: settings read again.
  EXPECT_EQ(d_.get("/api/settings").status, 200);
  EXPECT_EQ(post(d_, "/api/profile/reset", "", csrf_).body, "the profile is not locked — nothing to reset");
  EXPECT_EQ(json::parse(d_.get("/api/auth/whoami").body)["signedIn"], true);
}

// Started without --signal, the daemon talks to the account's own server
// (named by the seal marker, its settings naming none), never to the
// built-in default, where a logger listens: unlocked with the hub up, also
// with a settings file it cannot read; locked
// with it down, its unlock tried again until the hub is back, and at once
// through /api/profile/unlock; and told that the key is gone only by a
// server that answers so.
TEST_F(AccountNet, WithoutSignalTheAccountsServerIsUsedAndFoundWhenItIsBack) {
  zorva::test::HeadLog fallback({{"127.0.0.1", 8080}});
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_EQ(sign_in().status, 200) << d_.output();
  ASSERT_EQ(post(d_, "/api/settings", R"({"theme":"light"})", csrf_).status, 200);
  ASSERT_TRUE(sealed_file(user_ / "gui_settings.json"));
  d_.stop();
  auto start_plain = [&] {
    std::string error;
    ASSERT_TRUE(d_.start({"--no-open"}, error)) << error;
    csrf_ = csrf_of(d_);
  };
  auto settings_status = [&] { return d_.get("/api/settings").status; };

  // The hub up: the profile opens, and the tag routes reach the hub.
  ASSERT_NO_FATAL_FAILURE(start_plain());
  EXPECT_EQ(settings_status(), 200) << d_.output();
  EXPECT_EQ(json::parse(d_.get("/api/defaults").body).value("signalUrl", ""), server_.signal_url());
  EXPECT_EQ(d_.get("/api/tag/contacts").status, 200) << d_.output();
  d_.stop();

  // Its settings file unreadable (broken bytes under the seal): the settings
  // name no server, and the daemon still takes the account's.
  const std::string settings_bytes = zorva::test::read_file(user_ / "gui_settings.json");
  zorva::test::write_file(user_ / "gui_settings.json", "ZVQ1" + std::string(60, 'x'));
  ASSERT_NO_FATAL_FAILURE(start_plain());
  EXPECT_EQ(json::parse(d_.get("/api/defaults").body).value("signalUrl", ""), server_.signal_url()) << d_.output();
  EXPECT_EQ(d_.get("/api/tag/contacts").status, 200) << d_.output();
  d_.stop();
  zorva::test::write_file(user_ / "gui_settings.json", settings_bytes);

  // The hub down at the start: locked, the key only unreachable; once it is
  // back the daemon's own retry opens the profile.
  server_.stop();
  ASSERT_NO_FATAL_FAILURE(start_plain());
  const Reply locked = d_.get("/api/settings");
  EXPECT_EQ(locked.status, 423);
  EXPECT_NO_FATAL_FAILURE(expect_locked(locked.body, false, server_.signal_url()));
  const json retried = json::parse(post(d_, "/api/profile/unlock", "{}", csrf_).body);
  EXPECT_EQ(retried["locked"], true) << retried.dump();
  EXPECT_EQ(retried["keyGone"], false) << retried.dump();
  EXPECT_NE(retried.value("error", "").find("network: "), std::string::npos) << retried.dump();
  server_.restart();
  const auto back = std::chrono::steady_clock::now();
  while (settings_status() != 200 && std::chrono::steady_clock::now() - back < 60s) std::this_thread::sleep_for(500ms);
  EXPECT_EQ(settings_status(), 200) << d_.output();
  d_.stop();

  // Down at the start again, back meanwhile: the Retry route opens it at once.
  server_.stop();
  ASSERT_NO_FATAL_FAILURE(start_plain());
  EXPECT_EQ(settings_status(), 423);
  server_.restart();
  const Reply unlocked = post(d_, "/api/profile/unlock", "{}", csrf_);
  EXPECT_EQ(json::parse(unlocked.body), json::parse(R"({"locked":false,"keyGone":false,"keyDoesNotOpen":false,"error":null})"))
      << unlocked.body << d_.output();
  EXPECT_EQ(settings_status(), 200);
  d_.stop();

  // A server that answers the key request with 404: the key is gone.
  const std::uint16_t gone_port = zorva::test::free_tcp_port();
  zorva::test::HeadLog gone({{"127.0.0.1", gone_port}});
  zorva::test::write_file(user_ / ".sealed",
                          R"({"gen":1,"signal":"ws://127.0.0.1:)" + std::to_string(gone_port) + R"(/ws","v":1})");
  ASSERT_NO_FATAL_FAILURE(start_plain());
  EXPECT_NO_FATAL_FAILURE(expect_locked(d_.get("/api/settings").body, true,
                                        "ws://127.0.0.1:" + std::to_string(gone_port) + "/ws"));
  const json again = json::parse(post(d_, "/api/profile/unlock", "{}", csrf_).body);
  EXPECT_EQ(again["keyGone"], true) << again.dump();
  EXPECT_FALSE(gone.with_authorization().empty());

  std::string heads;
  for (const auto& s : fallback.seen()) heads += s.where + "\n" + s.head + "\n\n";
  EXPECT_TRUE(fallback.seen().empty()) << heads;
}

}  // namespace
}  // namespace zorva::webd::testing
