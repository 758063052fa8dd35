// Where `zorva` takes the signed-in account's bearer token, run as a user
// runs it in a network namespace of the test's own: a server on an address
// that is not loopback, or reached without TLS, never gets the token (the
// command says why), and the server the settings name is the one the
// profile key and the tag directory are asked of (nothing listens on the
// built-in default's port 8080 there).
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/private_network.hpp>
#include <zorva/test/support.hpp>

#include "tag_signal.hpp"

namespace zorva::cli {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::SignedInRoot;
using testing::TagSignal;

const std::string kTagRefusal =
    "refusing to attach bearer token to untrusted or cleartext tag URL (http://10.77.0.1:24300/tag): not sent. Set "
    "ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// server.";
const std::string kStorageRefusal =
    "refusing to attach bearer token to untrusted or cleartext storage URL (http://10.77.0.1:24300/storage): not "
    "sent. Set ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// server.";

// Secrets go to the configuration root's file store, not to a session bus.
std::map<std::string, std::string> file_secrets() {
  return {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zg_bus"}};
}

#define ENTER_PRIVATE_NETWORK()                                                        \
  do {                                                                                 \
    if (!zorva::test::enter_private_network()) GTEST_SKIP() << "needs root (a network namespace)"; \
  } while (0)

// The hub that sealed the profile comes back on the same address with an
// empty database (a reset, an older backup) and a new key for Ann: the
// profile stays locked and says so, naming the hub; nothing reads the
// defaults as Ann's settings and nothing writes over the sealed files. The
// start-over deletes them and seals a fresh profile with the new key, which
// then takes settings, and the next run asks nothing.
TEST(AccountServers, AProfileKeyThatDoesNotOpenTheProfileOffersTheStartOver) {
  ENTER_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(testing::provider_options());
  TagSignal hub(idp);
  SignedInRoot root(idp, file_secrets());
  const fs::path user = root.path() / "users" / core::account_dir_name("u-ann");
  fs::create_directories(user);
  zorva::test::write_file(user / "gui_settings.json", R"({"signal": ")" + hub.signal_url() + R"(", "language": "de"})");
  const testing::Ended in = root.device_login("u-ann");
  ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  ASSERT_EQ(zorva::test::read_file(user / "gui_settings.json").rfind("ZVQ1", 0), 0u) << in.output;
  EXPECT_RUN(root.run({"config", "set", "relay", "true"}), "relay=true\n");

  hub.restart_on_new_database();
  const auto files = [&] { return testing::files_in(user); };
  const auto sealed = files();
  // What a run says beside the file store's note.
  const auto said = [](const std::string& err) {
    std::string out;
    for (const auto& line : testing::lines_of(err))
      if (!line.starts_with("zorva: no Secret Service")) out += line + "\n";
    return out;
  };
  const std::string why = "the key that 127.0.0.1:" + std::to_string(hub.port()) +
                          " holds for this account does not open this profile \u2014 `zorva profile-reset --confirm` "
                          "starts it over";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"config", "list"}, {"config", "get", "signal"}, {"config", "set", "language", "en"}}) {
    const ProgramRun r = root.run(args);
    EXPECT_EQ(r.status, 1) << args[1] << "\n" << r.err;
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(said(r.err), "zorva: warning: profile stays locked (" + why + ")\nzorva: error: profile is locked: " + why + "\n")
        << args[1];
  }
  EXPECT_EQ(files(), sealed);

  const ProgramRun asked = root.run({"profile-reset"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.err.find("Re-run with --confirm to proceed."), std::string::npos) << asked.err;
  EXPECT_EQ(files(), sealed);
  const ProgramRun reset = root.run({"profile-reset", "--confirm"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_EQ(reset.out,
            "Removed: gui_settings.json, profile.meta.json, .sealed\n"
            "The profile will be rebuilt the next time the key service answers.\n")
      << reset.err;
  // Sealed again at once, with the new key, against the same hub.
  const auto marker = nlohmann::json::parse(zorva::test::read_file(user / ".sealed"), nullptr, false);
  EXPECT_EQ(marker.value("signal", ""), hub.signal_url()) << marker.dump() << reset.err;

  EXPECT_RUN(root.run({"config", "set", "language", "en"}), "language=en\n");
  EXPECT_EQ(zorva::test::read_file(user / "gui_settings.json").rfind("ZVQ1", 0), 0u);
  const ProgramRun next = root.run({"config", "list"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(said(next.err), "");
  EXPECT_NE(next.out.find("language=en\n"), std::string::npos) << next.out;
  EXPECT_EQ(next.out.find("relay="), std::string::npos) << next.out;  // the old profile's setting is gone
}

// Signed in as Ann, every command that talks to a server with the token is
// pointed at a logging server on 10.77.0.1 (plain http, or https to a host
// nobody trusts): none sends anything there, each says why; the same
// command pointed at loopback does send the token, so the witness sees one.
TEST(AccountServers, NoCommandHandsTheTokenToAnUntrustedOrCleartextServer) {
  ENTER_PRIVATE_NETWORK();
  if (const auto e = zorva::test::add_private_address("10.77.0.1/24"); !e.empty()) GTEST_SKIP() << e;
  const std::uint16_t near_port = zorva::test::free_tcp_port();
  zorva::test::HeadLog far({{"10.77.0.1", 24300}});
  zorva::test::HeadLog near({{"127.0.0.1", near_port}});
  zorva::test::OidcProvider idp(testing::provider_options());
  SignedInRoot root(idp, file_secrets());
  const testing::Ended in = root.device_login("u-ann");
  ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;

  const std::string far_ws = "ws://10.77.0.1:24300/ws";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"tag", "--signal", far_ws, "me"}, {}, "zorva: error: " + kTagRefusal + "\n"},
      {{"tag", "--signal", far_ws, "contacts"}, {}, "zorva: error: " + kTagRefusal + "\n"},
      // A listed host is trusted over TLS only.
      {{"tag", "--signal", far_ws, "offers"},
       {{"ZORVA_SIGNAL_TRUSTED_HOSTS", "10.77.0.1"}},
       "zorva: error: " + kTagRefusal + "\n"},
      {{"tag", "me"}, {{"ZORVA_TAG_URL", "http://10.77.0.1:24300/tag"}}, "zorva: error: " + kTagRefusal + "\n"},
      {{"cloud", "ls"}, {{"ZORVA_CLOUD_URL", "http://10.77.0.1:24300/storage"}}, "zorva: error: " + kStorageRefusal + "\n"},
      {{"cloud", "--signal", far_ws, "status"}, {}, "zorva: error: " + kStorageRefusal + "\n"},
      // TLS to a host that is neither built in nor listed.
      {{"cloud", "--signal", "wss://10.77.0.1:24300/ws", "status"},
       {},
       "zorva: error: refusing to attach bearer token to untrusted or cleartext storage URL "
       "(https://10.77.0.1:24300/storage): not sent. Set ZORVA_SIGNAL_TRUSTED_HOSTS to allow a self-hosted https:// "
       "server.\n"},
      // A server no request can reach as written (an empty port, which a
      // dial takes for 80; port 0): refused in the port check's words.
      {{"tag", "--signal", "ws://127.0.0.1:/ws", "me"},
       {},
       "zorva: error: the tag server address http://127.0.0.1:/tag cannot be used: the port is not a number from 1 "
       "to 65535\n"},
      {{"tag", "me"},
       {{"ZORVA_TAG_URL", "http://127.0.0.1:0/tag"}},
       "zorva: error: the tag server address http://127.0.0.1:0/tag cannot be used: port 0 is not a number from 1 to "
       "65535\n"},
      {{"cloud", "ls"},
       {{"ZORVA_CLOUD_URL", "http://127.0.0.1:/storage"}},
       "zorva: error: the storage server address http://127.0.0.1:/storage cannot be used: the port is not a number "
       "from 1 to 65535\n"},
      {{"cloud", "--signal", "ws://127.0.0.1:0/ws", "status"},
       {},
       "zorva: error: the storage server address http://127.0.0.1:0/storage cannot be used: port 0 is not a number "
       "from 1 to 65535\n"},
  };
  for (const auto& c : cases) {
    auto env = root.env();
    for (const auto& [k, v] : c.env) env[k] = v;
    const testing::ProgramRun r = testing::run_program(c.args, env);
    EXPECT_EQ(r.status, 1) << c.args[0] << " " << c.args.back() << ": " << r.out;
    // (Beside the credential store's notice, when it is the file.)
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.args[0] << " " << c.args.back() << ": " << r.err;
  }

  // The witness: the same command aimed at loopback sends the token.
  auto env = root.env();
  env["ZORVA_CLOUD_URL"] = "http://127.0.0.1:" + std::to_string(near_port) + "/storage";
  const testing::ProgramRun control = testing::run_program({"cloud", "ls"}, env);
  EXPECT_EQ(control.status, 1);
  EXPECT_NE(control.err.find("zorva: error: 404: not found\n"), std::string::npos) << control.err;
  EXPECT_EQ(near.with_authorization().size(), 1u);

  // A profile sealed against that server: the key fetch before `logout`
  // stays home too, and says so; the sign-out itself goes on.
  const fs::path user = root.path() / "users" / core::account_dir_name("u-ann");
  zorva::test::write_file(user / ".sealed", R"({"signal":")" + far_ws + R"(","gen":1})");
  const testing::ProgramRun out = root.run({"logout"});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out, "Signed out.\n");
  EXPECT_NE(out.err.find("zorva: warning: profile stays locked (" + kTagRefusal + ")\n"), std::string::npos) << out.err;

  std::string heads;
  for (const auto& s : far.seen()) heads += s.where + "\n" + s.head + "\n\n";
  EXPECT_TRUE(far.seen().empty()) << heads;
}

// With the hub on a port of its own and the settings naming it, `zorva
// login` asks that hub for the profile key (the account's files get
// sealed, the marker names the hub), and `zorva tag` without --signal goes
// there too.
TEST(AccountServers, TheSettingsServerGivesTheProfileKeyAndTheTagDirectory) {
  ENTER_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(testing::provider_options());
  TagSignal hub(idp);
  ASSERT_NE(hub.port(), 8080);
  SignedInRoot root(idp, file_secrets());
  const fs::path user = root.path() / "users" / core::account_dir_name("u-ann");
  fs::create_directories(user);
  zorva::test::write_file(user / "gui_settings.json", R"({"signal": ")" + hub.signal_url() + R"(", "tag_enabled": true})");

  const testing::Ended in = root.device_login("u-ann");
  ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  EXPECT_EQ(in.output.find("zorva: note:"), std::string::npos) << in.output;
  ASSERT_TRUE(fs::exists(user / ".sealed")) << in.output;
  const auto marker = nlohmann::json::parse(zorva::test::read_file(user / ".sealed"), nullptr, false);
  EXPECT_EQ(marker.value("signal", ""), hub.signal_url()) << marker.dump();
  EXPECT_EQ(zorva::test::read_file(user / "gui_settings.json").rfind("ZVQ1", 0), 0u);

  EXPECT_RUN(root.run({"tag", "me"}), "(no @tag yet — claim one with `zorva tag claim <name>`)\n");
  EXPECT_RUN(root.run({"tag", "claim", "ann_1"}), "claimed @ann_1 — people can send to you by name now.\n");
  EXPECT_RUN(root.run({"tag", "me"}), "@ann_1\ndiscoverable: yes\nidentity key: registered\n");
  // --signal still names the server of one command.
  const testing::ProgramRun other = root.run({"tag", "--signal", "ws://127.0.0.1:8080/ws", "me"});
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("zorva: error: network: "), std::string::npos) << other.err;
}

// The hub on a port of its own is the account's (its settings name it, the
// profile is sealed against it), and a logger listens at the built-in
// default 127.0.0.1:8080: no verb without --signal connects there, with the
// hub up (the profile unlocks, the settings name the hub) or down (locked:
// the seal marker names it). Up, the hub answers them; down, they say
// they could not reach it.
TEST(AccountServers, NoVerbWithoutSignalGoesToTheDefaultServer) {
  ENTER_PRIVATE_NETWORK();
  zorva::test::OidcProvider idp(testing::provider_options());
  zorva::test::TempDir store;
  TagSignal hub(idp, {{"ZORVA_CLOUD_DIR", store.path().string()}});
  ASSERT_NE(hub.port(), 8080);
  zorva::test::HeadLog fallback({{"127.0.0.1", 8080}});
  SignedInRoot root(idp, file_secrets());
  // A transfer that finds no peer ends after one attempt.
  root.set_env("ZORVA_RECONNECT_MAX_ATTEMPTS", "1");
  const fs::path user = root.path() / "users" / core::account_dir_name("u-ann");
  fs::create_directories(user);
  zorva::test::write_file(user / "gui_settings.json", R"({"signal": ")" + hub.signal_url() + R"("})");
  const testing::Ended in = root.device_login("u-ann");
  ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  ASSERT_EQ(zorva::test::read_file(user / "gui_settings.json").rfind("ZVQ1", 0), 0u) << in.output;
  fs::remove(user / "profile.meta.json");
  zorva::test::write_file(root.path() / "offer.txt", "offered");
  zorva::test::write_file(root.path() / "queue.json",
                          R"([{"code":"QUEUEDCODEQUEUEDCODEQUEUED","files":[")" + (root.path() / "offer.txt").string() + R"("]}])");
  const std::string code = "ROOMCODEROOMCODEROOMCODE23";
  struct Case {
    std::vector<std::string> args;
    bool ok_when_up;  // exit 0 with the hub up (the transfers find no peer)
  };
  const std::vector<Case> cases = {
      {{"cloud", "status"}, true},
      {{"cloud", "ls"}, true},
      {{"cloud", "portal", "list"}, true},
      {{"tag", "me"}, true},
      {{"tag", "contacts"}, true},
      {{"recv", "--code", code, "--wait", "2"}, false},
      {{"send", "--code", code, "--wait", "2", (root.path() / "offer.txt").string()}, false},
      {{"batch", "--wait", "2", (root.path() / "queue.json").string()}, false},
  };
  for (const bool up : {true, false}) {
    if (!up) hub.stop();
    for (const auto& c : cases) {
      const ProgramRun r = root.run(c.args);
      const std::string what = (up ? "up: " : "down: ") + c.args[0] + " " + c.args[1] + "\n" + r.err;
      if (up) {
        // The hub answered: the account's requests, or the room where no
        // peer came.
        if (c.ok_when_up)
          EXPECT_EQ(r.status, 0) << what;
        else
          EXPECT_TRUE(r.err.find("no sender came") != std::string::npos ||
                      r.err.find("timed out waiting for peer") != std::string::npos)
              << what;
        EXPECT_EQ(r.err.find("network: "), std::string::npos) << what;
        EXPECT_EQ(r.err.find("profile stays locked"), std::string::npos) << what;
      } else {
        // Nothing listens at the hub's port: the failures name it.
        EXPECT_NE(r.status, 0) << what;
        EXPECT_NE(r.err.find("zorva: warning: profile stays locked (network: Failed to connect to 127.0.0.1 port " +
                             std::to_string(hub.port())),
                  std::string::npos)
            << what;
      }
    }
  }
  EXPECT_TRUE(fallback.seen().empty()) << [&] {
    std::string heads;
    for (const auto& s : fallback.seen()) heads += s.where + "\n" + s.head + "\n\n";
    return heads;
  }();
}

}  // namespace
}  // namespace zorva::cli
