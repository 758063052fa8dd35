// `zorva cloud` as a new user meets it: signed in through the test OpenID
// Connect provider against a zorva_signal that stores files in a local
// folder. Status, uploads of a 40 MiB file and of a folder, the refusal of
// an existing name, listings, downloads byte for byte, the server-side
// operations, and every verb signed out.
#include "cloud_signal.hpp"

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/case_folding_disk.hpp>
#include <zorva/test/script_server.hpp>
#include <zorva/test/services.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>

namespace zorva::cli::testing {
namespace {

class CloudCommands : public ::testing::Test {
 protected:
  void sign_in(SignedInRoot& root, const std::string& sub) {
    Ended in = root.device_login(sub);
    ASSERT_EQ(in.status, std::optional<int>(0)) << in.output;
  }
  OidcProvider idp_{cloud_provider_options()};
  CloudSignal server_{idp_};
  TempDir work_;
};

// A server (or a proxy before it) that refuses with a plain-text body: the
// error is its own words, not "request failed"; markup says nothing.
TEST_F(CloudCommands, APlainTextRefusalIsShownInTheServersWords) {
  const std::string down = "zorvaCloud is down for maintenance until 10:00 UTC";
  zorva::test::ScriptServer plain([&](const zorva::test::SeenRequest& q) {
    if (q.target.find("/status") != std::string::npos)
      return zorva::test::ScriptServer::reply(503, "<html><body>busy</body></html>", "Content-Type: text/html\r\n");
    return zorva::test::ScriptServer::reply(503, down + "\r\n", "Content-Type: text/plain\r\n");
  });
  SignedInRoot ann(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(ann, "u-ann"));
  ann.set_env("ZORVA_CLOUD_URL", plain.url() + "/storage");
  const ProgramRun ls = ann.run(cloud(server_, {"ls"}));
  EXPECT_EQ(ls.status, 1) << ls.err;
  EXPECT_NE(ls.err.find("zorva: error: 503: " + down + "\n"), std::string::npos) << ls.err;
  const ProgramRun mkdir = ann.run(cloud(server_, {"mkdir", "docs"}));
  EXPECT_EQ(mkdir.status, 1) << mkdir.err;
  EXPECT_NE(mkdir.err.find("zorva: error: 503: " + down + "\n"), std::string::npos) << mkdir.err;
  const ProgramRun status = ann.run(cloud(server_, {"status"}));
  EXPECT_EQ(status.status, 1) << status.err;
  EXPECT_NE(status.err.find("zorva: error: 503: request failed\n"), std::string::npos) << status.err;
  EXPECT_GE(plain.seen().size(), 3u);
}

// A 502 of a proxy and a 503 of a server that cannot serve now mean "try
// again later": the --json error event says so, whatever the words, and a
// plain-text body's C1 controls never reach the terminal.
TEST_F(CloudCommands, ABadGatewayOrAnUnavailableServerIsTransient) {
  struct Case {
    int status;
    std::string body, said;
  } cases[] = {
      {502, "Bad \xc2\x9b" "2J gateway \xc2\x9d" "0;pwned\xc2\x9c: no such file\r\n", "502: Bad 2J gateway 0;pwned: no such file"},
      {503, "version_mismatch: down for maintenance\r\n", "503: version_mismatch: down for maintenance"},
      {503, "<html><body>busy</body></html>", "503: request failed"},
  };
  SignedInRoot ann(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(ann, "u-ann"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    zorva::test::ScriptServer refusing([&](const zorva::test::SeenRequest&) {
      return zorva::test::ScriptServer::reply(c.status, c.body, "Content-Type: text/plain\r\n");
    });
    ann.set_env("ZORVA_CLOUD_URL", refusing.url() + "/storage");
    const ProgramRun ls = ann.run(cloud(server_, {"ls"}, true));
    EXPECT_EQ(ls.status, 1) << ls.err;
    EXPECT_NE(ls.err.find("zorva: error: " + c.said + "\n"), std::string::npos) << ls.err;
    EXPECT_EQ(ls.err.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(ls.err.find("\xc2\x9d"), std::string::npos);
    const auto ev = error_event(ls.out);
    ASSERT_TRUE(ev) << ls.out;
    EXPECT_EQ((*ev)["kind"], "ConnectionLost") << ls.out;
    EXPECT_EQ((*ev)["transient"], true) << ls.out;
  }
}

// The identity provider fails on its side when the access token is
// refreshed: the sign-in still holds, so the failure is said as the sign-in
// server being unavailable and is transient (tried again later), never an
// expired session that asks for a new sign-in; a refused refresh still is.
TEST(CloudSignIn, ARefreshTheSignInServerCannotServeNowIsTriedAgainLater) {
  struct Case {
    int status;
    std::string said, kind;
    bool transient;
  } cases[] = {
      {503, "the sign-in server is unavailable (token endpoint: HTTP 503 Service Unavailable) — try again later",
       "ConnectionLost", true},
      {500, "the sign-in server is unavailable (token endpoint: HTTP 500 Internal Server Error) — try again later",
       "ConnectionLost", true},
      {504, "the sign-in server is unavailable (token endpoint: HTTP 504 Gateway Timeout) — try again later", "Timeout",
       true},
      {400, "not signed in: session expired (token endpoint: HTTP 400 Bad Request) — run `zorva login`",
       "AuthRequired", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    std::string issuer;
    zorva::test::ScriptServer idp([&](const zorva::test::SeenRequest& q) {
      if (q.target == "/.well-known/openid-configuration")
        return zorva::test::ScriptServer::reply(
            200,
            "{\"issuer\":\"" + issuer + "\",\"authorization_endpoint\":\"" + issuer + "/auth\",\"token_endpoint\":\"" +
                issuer + "/token\",\"jwks_uri\":\"" + issuer + "/jwks\"}",
            "Content-Type: application/json\r\n");
      return zorva::test::ScriptServer::reply(c.status, "", "Content-Type: text/plain\r\n");
    });
    issuer = idp.url();
    ProgramEnv env;
    // A sign-in kept the way the sign-in client keeps it.
    zorva::test::EnvVar root("ZORVA_CONFIG_ROOT", env.root().path().string());
    core::reset_process_state_for_testing();
    core::Stored stored;
    stored.refresh_token = "rt";
    stored.subject = "u-ann";
    stored.username = "ann";
    stored.issuer = issuer;
    stored.client_id = "zorva-native";
    ASSERT_TRUE(core::token_store_set("tokens", core::write_stored_sign_in(stored)));
    core::reset_process_state_for_testing();
    const std::map<std::string, std::string> settings{{"ZORVA_OIDC_ISSUER", issuer},
                                                      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zr_bus"}};
    const ProgramRun ls = env.run({"--json", "cloud", "--signal", "ws://127.0.0.1:9/ws", "ls"}, settings);
    EXPECT_EQ(ls.status, 1) << ls.err;
    EXPECT_NE(ls.err.find("zorva: error: " + c.said + "\n"), std::string::npos) << ls.err;
    const auto ev = error_event(ls.out);
    ASSERT_TRUE(ev) << ls.out;
    EXPECT_EQ((*ev)["kind"], c.kind) << ls.out;
    EXPECT_EQ((*ev)["transient"], c.transient) << ls.out;
    // The tag directory's client reads the refresh alike.
    const ProgramRun contacts = env.run({"--json", "tag", "--signal", "ws://127.0.0.1:9/ws", "contacts"}, settings);
    EXPECT_EQ(contacts.status, 1) << contacts.err;
    if (c.transient)
      EXPECT_NE(contacts.err.find("zorva: error: " + c.said.substr(0, c.said.find(')') + 1)), std::string::npos)
          << contacts.err;
    const auto tag_ev = error_event(contacts.out);
    ASSERT_TRUE(tag_ev) << contacts.out;
    EXPECT_EQ((*tag_ev)["kind"], c.kind) << contacts.out;
    EXPECT_EQ((*tag_ev)["transient"], c.transient) << contacts.out;
    // The sign-in is kept either way.
    EXPECT_EQ(env.run({"whoami"}, settings).out.rfind("ann", 0), 0u);
  }
}

// Ann's hub comes back on an empty database, with a new key for her that
// does not open her profile. Meanwhile `cloud status` shows neither the
// default HTTP mode as hers nor "none stored" for the speedtest it cannot
// read, `cloud speedtest` says that it keeps nothing (and forgets nothing),
// her sealed files stay as they were, and `profile-reset` says that they
// open again if the hub gets its old key back and names everything a
// start-over deletes.
TEST_F(CloudCommands, AProfileKeyThatDoesNotOpenTheProfileHidesWhatTheProfileHolds) {
  SignedInRoot ann(idp_, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/zg_bus"}});
  const fs::path user = ann.path() / "users" / core::account_dir_name("u-ann");
  fs::create_directories(user);
  zorva::test::write_file(user / "gui_settings.json",
                          R"({"signal": ")" + server_.signal() + R"(", "cloud_http_mode": "h2-adaptive"})");
  ASSERT_NO_FATAL_FAILURE(sign_in(ann, "u-ann"));
  EXPECT_OK(ann.run(cloud(server_, {"speedtest", "--mb", "1"})));
  const ProgramRun open = EXPECT_OK(ann.run(cloud(server_, {"status"})));
  EXPECT_NE(open.out.find("HTTP mode: h2-adaptive\nSpeedtest: measured just now over "), std::string::npos)
      << open.out;
  ASSERT_EQ(zorva::test::read_file(user / "cloud_uploads.json").rfind("ZVQ1", 0), 0u);

  server_.restart_on_new_database();
  const auto files = [&] { return files_in(user); };
  const auto sealed = files();
  const std::string why = "profile is locked: the key that 127.0.0.1:" + std::to_string(server_.port()) +
                          " holds for this account does not open this profile \u2014 `zorva profile-reset --confirm` "
                          "starts it over";
  const std::string hidden_mode =
      "HTTP mode: http1 (the default: the account's setting cannot be read while the profile is locked)\n";
  const ProgramRun locked = EXPECT_OK(ann.run(cloud(server_, {"status"})));
  EXPECT_NE(locked.out.find("Plan:    premium\n"), std::string::npos) << locked.out;
  EXPECT_NE(locked.out.find(hidden_mode + "Speedtest: not known (a stored one cannot be read while the profile is "
                                          "locked)\n"),
            std::string::npos)
      << locked.out;
  EXPECT_EQ(locked.out.find("none stored"), std::string::npos) << locked.out;
  const ProgramRun event = EXPECT_OK(ann.run(cloud(server_, {"status"}, true)));
  ASSERT_EQ(json_lines(event.out).size(), 1u) << event.out;
  EXPECT_EQ(json_lines(event.out)[0]["profileLocked"], true) << event.out;
  // A named mode is the user's own for the run.
  EXPECT_NE(EXPECT_OK(ann.run(cloud(server_, {"--http-mode", "auto", "status"}))).out.find("HTTP mode: auto\n"),
            std::string::npos);

  const ProgramRun measured = EXPECT_OK(ann.run(cloud(server_, {"speedtest", "--mb", "1"})));
  EXPECT_EQ(measured.out.rfind(hidden_mode, 0), 0u) << measured.out;
  EXPECT_NE(measured.out.find("Not stored: the profile is locked, so the next uploads cannot pick their lane from "
                              "this measurement.\n"),
            std::string::npos)
      << measured.out;
  EXPECT_EQ(measured.out.find("Stored as"), std::string::npos) << measured.out;
  const ProgramRun measured_event = EXPECT_OK(ann.run(cloud(server_, {"speedtest", "--mb", "1"}, true)));
  ASSERT_FALSE(json_lines(measured_event.out).empty()) << measured_event.out;
  EXPECT_EQ(json_lines(measured_event.out).back()["stored"], false) << measured_event.out;
  const ProgramRun forget = ann.run(cloud(server_, {"speedtest", "--forget"}));
  EXPECT_EQ(forget.status, 1) << forget.err;
  EXPECT_EQ(forget.out, "");
  EXPECT_NE(forget.err.find("zorva: error: cannot forget the stored speedtest: " + why + "\n"), std::string::npos)
      << forget.err;
  // A failure of this machine's profile, never tried again by a script.
  const ProgramRun forget_event = ann.run(cloud(server_, {"speedtest", "--forget"}, true));
  EXPECT_EQ(forget_event.status, 1) << forget_event.err;
  const auto refused = error_event(forget_event.out);
  ASSERT_TRUE(refused) << forget_event.out;
  EXPECT_EQ((*refused)["kind"], "Io") << forget_event.out;
  EXPECT_EQ((*refused)["transient"], false) << forget_event.out;
  EXPECT_EQ(files(), sealed);

  const ProgramRun asked = ann.run({"profile-reset"});
  EXPECT_EQ(asked.status, 0) << asked.err;
  EXPECT_NE(asked.err.find("This deletes THIS ACCOUNT'S local state on this machine.\nThe key that 127.0.0.1:" +
                           std::to_string(server_.port()) +
                           " holds for this account does not open this profile, so its files on this machine cannot "
                           "be decrypted; they open again only if the server gets back the key it held before (from a "
                           "backup of its database, say). Starting over deletes them for this account: the settings, "
                           "the Storages list and their saved secrets, the zorvatag identity key and pins, the chat "
                           "preferences, the records of unfinished cloud and storage uploads, and the diagnostics "
                           "records. Nothing stored on the server is affected.\n\nRe-run with --confirm to proceed.\n"),
            std::string::npos)
      << asked.err;
  EXPECT_EQ(asked.err.find("unrecoverable"), std::string::npos) << asked.err;
  EXPECT_EQ(files(), sealed);
  const ProgramRun reset = ann.run({"profile-reset", "--confirm"});
  EXPECT_EQ(reset.status, 0) << reset.err;
  EXPECT_NE(reset.out.find("cloud_uploads.json"), std::string::npos) << reset.out;
  EXPECT_FALSE(fs::exists(user / "cloud_uploads.json"));
}

// Ann moves files, Bob works on the server side.
TEST_F(CloudCommands, UpDownAndAroundAsANewUser) {
  SignedInRoot ann(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(ann, "u-ann"));
  const std::string big = zorva::test::random_bytes(40u << 20, 11);
  zorva::test::write_file(work_ / "big.bin", big);
  fs::create_directories(work_ / "pics" / "sub");
  zorva::test::write_file(work_ / "pics" / "a.txt", "alpha");
  zorva::test::write_file(work_ / "pics" / "sub" / "b.txt", zorva::test::random_bytes(300000, 12));

  ProgramRun status = EXPECT_OK(ann.run(cloud(server_, {"status"})));
  EXPECT_NE(status.out.find("Plan:    premium\nStorage: 0 B / "), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("Transport: HTTP · HTTP/1.1 [http1] (not QUIC)\nHTTP mode: http1\n"
                            "Speedtest: none stored (run `zorva cloud speedtest`)\n"),
            std::string::npos)
      << status.out;

  ProgramRun up = EXPECT_OK(ann.run(cloud(server_, {"up", (work_ / "big.bin").string(), "docs"})));
  EXPECT_EQ(up.out.substr(0, 22), "Uploaded docs/big.bin ") << up.out;
  EXPECT_NE(up.err.find("Uploading: 100% (40.0 MB / 40.0 MB)"), std::string::npos) << up.err;
  ProgramRun folder = EXPECT_OK(ann.run(cloud(server_, {"up", (work_ / "pics").string(), "/docs/"}, true)));
  auto events = json_lines(folder.out);
  ASSERT_EQ(events.size(), 1u) << folder.out;
  EXPECT_EQ(events[0]["event"], "uploaded");
  EXPECT_EQ(events[0]["files"], 2);
  EXPECT_EQ(events[0]["bytes"], 300005);
  EXPECT_EQ(events[0]["dest"], "/docs/");

  ProgramRun again = ann.run(cloud(server_, {"up", (work_ / "big.bin").string(), "docs"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_NE(again.err.find("zorva: error: 'docs/big.bin' already exists (40.0 MB, modified "), std::string::npos)
      << again.err;
  // A date, not a count of seconds.
  EXPECT_TRUE(std::regex_search(again.err, std::regex(R"(modified 20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC\))")))
      << again.err;
  EXPECT_NE(again.err.find("). Re-run with --force to overwrite.\n"), std::string::npos) << again.err;

  ProgramRun ls = EXPECT_OK(ann.run(cloud(server_, {"ls", "docs"}, true)));
  std::map<std::string, nlohmann::json> listed;
  for (const auto& e : json_lines(ls.out)) listed[e["name"]] = e;
  ASSERT_EQ(listed.size(), 2u) << ls.out;
  EXPECT_EQ(listed["big.bin"]["size"], 40u << 20);
  EXPECT_EQ(listed["pics"]["isDir"], true);
  EXPECT_EQ(listed["pics"]["modified"], nullptr);
  EXPECT_EQ(listed["pics"]["path"], "docs");

  const fs::path out = work_ / "out";
  ProgramRun down = EXPECT_OK(ann.run(cloud(server_, {"down", "docs/big.bin", "--to", out.string()})));
  EXPECT_EQ(down.out.substr(0, 6 + (out / "big.bin").string().size()), "Saved " + (out / "big.bin").string());
  EXPECT_TRUE(zorva::test::read_file(out / "big.bin") == big);
  ProgramRun tree = EXPECT_OK(ann.run(cloud(server_, {"down", "docs/pics/", "--dir", "--to", out.string()}, true)));
  events = json_lines(tree.out);
  ASSERT_EQ(events.size(), 1u) << tree.out;
  EXPECT_EQ(events[0]["event"], "saved");
  EXPECT_EQ(events[0]["files"], 2);
  EXPECT_EQ(events[0]["local"], (out / "pics").string());
  EXPECT_EQ(zorva::test::read_file(out / "pics" / "a.txt"), "alpha");
  EXPECT_TRUE(zorva::test::read_file(out / "pics" / "sub" / "b.txt") == zorva::test::random_bytes(300000, 12));
  // Below the --to folder no link is followed, the folder's own name
  // included: nothing lands where a planted link points.
  const fs::path planted = work_ / "planted", outside = work_ / "outside";
  fs::create_directories(planted);
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, planted / "pics");
  ProgramRun through = ann.run(cloud(server_, {"down", "docs/pics/", "--dir", "--to", planted.string()}));
  EXPECT_EQ(through.status, 1);
  EXPECT_NE(through.err.find("zorva: error: refusing to follow a symlink in the destination: " +
                             (planted / "pics").string() + "\n"),
            std::string::npos)
      << through.err;
  fs::create_symlink(outside / "big.bin", planted / "big.bin");
  through = ann.run(cloud(server_, {"down", "docs/big.bin", "--to", planted.string()}));
  EXPECT_EQ(through.status, 1);
  EXPECT_NE(through.err.find("zorva: error: refusing to follow a symlink in the destination: " +
                             (planted / "big.bin").string() + "\n"),
            std::string::npos)
      << through.err;
  EXPECT_TRUE(fs::is_empty(outside)) << "a download wrote through a link";

  // Bob's side of the server: a folder, a move, a copy and a removal, each
  // shown by the next listing.
  SignedInRoot bob(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(bob, "u-bob"));
  zorva::test::write_file(work_ / "note.txt", "note");
  EXPECT_OK(bob.run(cloud(server_, {"up", (work_ / "note.txt").string(), ""})));
  EXPECT_EQ(EXPECT_OK(bob.run(cloud(server_, {"mkdir", "box/"}))).out, "Created box//\n");
  EXPECT_EQ(EXPECT_OK(bob.run(cloud(server_, {"mv", "note.txt", "box/note.txt"}))).out, "Moved note.txt → box/note.txt (4 B)\n");
  ProgramRun cp = EXPECT_OK(bob.run(cloud(server_, {"cp", "box", "copy", "--dir"}, true)));
  EXPECT_EQ(cp.out, "{\"bytes\":4,\"count\":1,\"dir\":true,\"event\":\"copied\",\"from\":\"box\",\"to\":\"copy\"}\n");
  ProgramRun clash = bob.run(cloud(server_, {"cp", "box/note.txt", "copy/note.txt"}));
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find(" — re-run with --overwrite to replace the existing file\n"), std::string::npos) << clash.err;
  // A move (the command line's rename) onto a taken name is refused the same way.
  clash = bob.run(cloud(server_, {"mv", "copy/note.txt", "box/note.txt"}));
  EXPECT_EQ(clash.status, 1);
  EXPECT_NE(clash.err.find(" — re-run with --overwrite to replace the existing file\n"), std::string::npos) << clash.err;
  EXPECT_EQ(EXPECT_OK(bob.run(cloud(server_, {"rm", "box", "--dir"}))).out, "Deleted box\n");
  EXPECT_EQ(EXPECT_OK(bob.run(cloud(server_, {"ls", ""}))).out, "         -  copy/\n");
  // A name as typed that hides from the reader (a zero-width space, which
  // the server takes; one that a terminal would act on it refuses) is shown
  // escaped.
  const std::string hidden = "new\xE2\x80\x8B" "dir";
  EXPECT_EQ(EXPECT_OK(bob.run(cloud(server_, {"mkdir", hidden}))).out, "Created new\\u{200b}dir/\n");
  EXPECT_EQ(EXPECT_OK(bob.run(cloud(server_, {"mv", "copy", hidden + "/copy", "--dir"}))).out,
            "Moved copy \u2192 new\\u{200b}dir/copy (1 file(s), 4 B)\n");
  EXPECT_EQ(EXPECT_OK(bob.run(cloud(server_, {"rm", hidden, "--dir"}))).out, "Deleted new\\u{200b}dir\n");
}

// Names the cloud keeps apart that one disk takes for one (case, on exFAT):
// a folder download saves each file, the first listed under its name and
// the next under the first free numbered name; on this machine's own disk
// both keep their names.
TEST_F(CloudCommands, AFolderDownloadKeepsFilesApartThatTheDiskTakesForOne) {
  SignedInRoot ann(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(ann, "u-ann"));
  fs::create_directories(work_ / "upper" / "Docs");
  fs::create_directories(work_ / "lower" / "docs");
  zorva::test::write_file(work_ / "upper" / "Docs" / "Read.me", "upper");
  zorva::test::write_file(work_ / "lower" / "docs" / "read.me", "lower");
  EXPECT_OK(ann.run(cloud(server_, {"up", (work_ / "upper" / "Docs").string(), "box"})));
  EXPECT_OK(ann.run(cloud(server_, {"up", (work_ / "lower" / "docs").string(), "box"})));
  const auto saved = [](const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) {
        std::string rel = fs::relative(e.path(), root).generic_string();
        for (char& c : rel) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out[rel] = zorva::test::read_file(e.path());
      }
    return out;
  };
  const fs::path plain = work_ / "plain";
  ProgramRun own = EXPECT_OK(ann.run(cloud(server_, {"down", "box", "--dir", "--to", plain.string()}, true)));
  EXPECT_EQ(json_lines(own.out).at(0)["files"], 2) << own.out;
  EXPECT_EQ(zorva::test::read_file(plain / "box" / "Docs" / "Read.me"), "upper");
  EXPECT_EQ(zorva::test::read_file(plain / "box" / "docs" / "read.me"), "lower");
  zorva::test::CaseFoldingDisk disk;
  if (!disk.ready()) GTEST_SKIP() << disk.why_not();
  ProgramRun folded = EXPECT_OK(ann.run(cloud(server_, {"down", "box", "--dir", "--to", disk.path().string()}, true)));
  EXPECT_EQ(json_lines(folded.out).at(0)["files"], 2) << folded.out;
  const auto got = saved(disk.path() / "box");
  ASSERT_EQ(got.size(), 2u) << folded.out;
  // Which of the two the listing gives first keeps the name.
  const bool upper_first = got.at("docs/read.me") == "upper";
  EXPECT_EQ(got.at("docs/read (1).me"), upper_first ? "lower" : "upper");
}

// Folders typed with a trailing slash, as a shell completes them: each one
// lands under its own name, and a second upload of it is refused like any
// existing name, so two folders never mix their files.
TEST_F(CloudCommands, FolderTypedWithATrailingSlashKeepsItsName) {
  SignedInRoot bob(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(bob, "u-bob"));
  for (const char* name : {"one", "two"}) {
    fs::create_directories(work_ / name);
    zorva::test::write_file(work_ / name / "x.txt", name);
  }
  const std::string one = (work_ / "one").string() + "/", two = (work_ / "two").string() + "//";
  ProgramRun up = EXPECT_OK(bob.run(cloud(server_, {"up", one, "box"})));
  EXPECT_TRUE(up.out.starts_with("Uploaded 1 file(s) from one/")) << up.out;
  EXPECT_OK(bob.run(cloud(server_, {"up", two, "box/"})));

  std::set<std::string> names;
  for (const auto& e : json_lines(EXPECT_OK(bob.run(cloud(server_, {"ls", "box"}, true))).out)) names.insert(e["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"one", "two"}));
  const fs::path back = work_ / "back";
  ProgramRun down = bob.run(cloud(server_, {"down", "box/one/x.txt", "--to", back.string()}));
  ASSERT_EQ(down.status, 0) << down.err;
  EXPECT_EQ(zorva::test::read_file(back / "x.txt"), "one");

  ProgramRun again = bob.run(cloud(server_, {"up", one, "box"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("zorva: error: 'box/one' already exists (0 B). Re-run with --force to overwrite.\n"),
            std::string::npos)
      << again.err;
}

// A local name that ends in white space is kept by the server without it:
// `up` says, reports and checks the name the server stores.
TEST_F(CloudCommands, AnUploadSaysTheNameTheServerStores) {
  SignedInRoot bob(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(bob, "u-bob"));
  fs::create_directories(work_ / "pfx");
  zorva::test::write_file(work_ / "pfx" / "tb.txt ", "trailing");
  const std::string local = (work_ / "pfx" / "tb.txt ").string();
  ProgramRun up = EXPECT_OK(bob.run(cloud(server_, {"up", local, "cc"}, true)));
  bool reported = false;
  for (const auto& e : json_lines(up.out))
    if (e["event"] == "uploaded") {
      EXPECT_EQ(e["path"], "cc/tb.txt") << up.out;
      reported = true;
    }
  EXPECT_TRUE(reported) << up.out;
  ProgramRun said = EXPECT_OK(bob.run(cloud(server_, {"up", local, "cc", "--force"})));
  EXPECT_TRUE(said.out.starts_with("Uploaded cc/tb.txt ·") || said.out == "Uploaded cc/tb.txt\n") << said.out;
  std::set<std::string> names;
  for (const auto& e : json_lines(EXPECT_OK(bob.run(cloud(server_, {"ls", "cc"}, true))).out)) names.insert(e["name"]);
  EXPECT_EQ(names, (std::set<std::string>{"tb.txt"}));
  // The name taken is found: no overwrite without --force.
  ProgramRun again = bob.run(cloud(server_, {"up", local, "cc"}));
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("zorva: error: 'cc/tb.txt' already exists (8 B"), std::string::npos) << again.err;
}

// `up` killed mid-way: the next `up` resumes from the journal, its first
// progress line already past the parts the server holds, and the file
// arrives whole.
TEST_F(CloudCommands, KilledUploadResumes) {
  SignedInRoot cy(idp_, {{"ZORVA_INFLIGHT_BUDGET_MB", "4"}});  // 4 MiB parts, one at a time
  ASSERT_NO_FATAL_FAILURE(sign_in(cy, "u-cy"));
  const std::string bytes = zorva::test::random_bytes(200u << 20, 21);
  zorva::test::write_file(work_ / "huge.bin", bytes);
  Process p = cy.start(cloud(server_, {"up", (work_ / "huge.bin").string(), "in"}));
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (p.output().find("Uploading:  10%") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
         !p.wait(std::chrono::milliseconds(0)))
    (void)p.read_line(10ms);
  if (p.output().find("Uploading: 100%") != std::string::npos) GTEST_SKIP() << "the upload ended before the cut";
  ASSERT_NE(p.output().find("Uploading:  10%"), std::string::npos) << p.output();
  p.kill();

  ProgramRun again = EXPECT_OK(cy.run(cloud(server_, {"up", (work_ / "huge.bin").string(), "in"})));
  const auto first = again.err.find("Uploading: ");
  ASSERT_NE(first, std::string::npos) << again.err;
  const int pct = std::stoi(again.err.substr(first + 11, 3));
  EXPECT_GE(pct, 10) << again.err;
  EXPECT_LT(pct, 100) << again.err;
  // The parts the server already held moved in no time of this run: they
  // make no rate of their own.
  const std::string first_line = again.err.substr(first, again.err.find("     ", first) - first);
  EXPECT_TRUE(first_line.ends_with(" · 0 B/s")) << first_line;
  EXPECT_OK(cy.run(cloud(server_, {"down", "in/huge.bin", "--to", (work_ / "back").string()})));
  EXPECT_TRUE(zorva::test::read_file(work_ / "back" / "huge.bin") == bytes);
}

// An upload the server refuses once its bytes went out: the meter does not
// claim it done, and the error starts a line of its own.
TEST_F(CloudCommands, ARefusedUploadLeavesNoFinishedMeter) {
  CloudSignal tight(idp_, {{"ZORVA_CLOUD_LIMITS", R"({"basic": [1000, 0, 0]})"}});
  SignedInRoot bob(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(bob, "u-bob"));
  zorva::test::write_file(work_ / "over.bin", zorva::test::random_bytes(50000, 5));
  ProgramRun r = bob.run(cloud(tight, {"up", (work_ / "over.bin").string(), "", "--force"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  const auto at = r.err.find("zorva: error: ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_TRUE(at == 0 || r.err[at - 1] == '\n') << r.err;
  EXPECT_EQ(r.err.find("100%"), std::string::npos) << r.err;
}

// The percentages the progress line has shown so far, in order.
std::vector<int> percents(const std::string& out) {
  std::vector<int> shown;
  for (auto at = out.find("Uploading: "); at != std::string::npos; at = out.find("Uploading: ", at + 1)) {
    const std::string digits = out.substr(at + 11, 3);
    const auto first = digits.find_first_not_of(' ');
    if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(digits[first]))) continue;
    shown.push_back(std::atoi(digits.c_str() + first));
  }
  return shown;
}

// The highest percentage the progress line has shown so far (-1 when none).
int highest_percent(const std::string& out) {
  int best = -1;
  for (const int pct : percents(out)) best = std::max(best, pct);
  return best;
}

// Waits until the progress line shows `pct` or more, but not yet 100.
bool wait_for_percent(Process& p, int pct, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (highest_percent(p.output()) < pct && std::chrono::steady_clock::now() < deadline &&
         !p.wait(std::chrono::milliseconds(0)))
    (void)p.read_line(10ms);
  const int seen = highest_percent(p.output());
  return seen >= pct && seen < 100;
}

// The first percentage a run's progress line showed.
int first_percent(const std::string& err) {
  const auto first = err.find("Uploading: ");
  return first == std::string::npos ? -1 : std::stoi(err.substr(first + 11, 3));
}

// `up` with its usual parallel parts, killed and at once run again, twice:
// each run takes up where the one before stopped (parts still in flight
// when it was killed included), and the file arrives whole.
TEST_F(CloudCommands, UploadKilledTwiceAndRunAgainAtOnceResumes) {
  SignedInRoot cy(idp_);
  ASSERT_NO_FATAL_FAILURE(sign_in(cy, "u-cy"));
  const std::string bytes = zorva::test::random_bytes(160u << 20, 23);
  zorva::test::write_file(work_ / "huge.bin", bytes);
  // A slow path (each connection 12 MB/s each way), so that the kills land
  // mid-way.
  TcpCutter slow(server_.port(), 12'000'000);
  ASSERT_TRUE(slow.ok());
  const std::vector<std::string> up{"cloud", "--signal", "ws://" + slow.address() + "/ws", "up",
                                    (work_ / "huge.bin").string(), "in"};
  int last = 0;
  for (int pct : {30, 60}) {
    Process p = cy.start(up);
    ASSERT_TRUE(wait_for_percent(p, pct, 120s)) << p.output();
    p.kill();
    if (pct == 60) EXPECT_GE(first_percent(p.output()), last - 10) << p.output();
    last = pct;
  }
  ProgramRun again = EXPECT_OK(cy.run(up));
  const int pct = first_percent(again.err);
  EXPECT_GE(pct, 45) << again.err;
  EXPECT_LT(pct, 100) << again.err;
  EXPECT_EQ(again.err.find("already staged"), std::string::npos) << again.err;
  EXPECT_OK(cy.run(cloud(server_, {"down", "in/huge.bin", "--to", (work_ / "back").string()})));
  EXPECT_TRUE(zorva::test::read_file(work_ / "back" / "huge.bin") == bytes);
}

// The server is killed and started again in the middle of an upload: the
// client sends its parts again after a short back-off, the server takes the
// upload up from what it had staged, and the one run ends with the whole
// file.
TEST_F(CloudCommands, UploadOutlivesARestartOfTheServer) {
  SignedInRoot cy(idp_, {{"ZORVA_CLOUD_QUIC_DEBUG", "1"}});
  ASSERT_NO_FATAL_FAILURE(sign_in(cy, "u-cy"));
  const std::string bytes = zorva::test::random_bytes(120u << 20, 24);
  zorva::test::write_file(work_ / "big.bin", bytes);
  TcpCutter slow(server_.port(), 12'000'000);
  ASSERT_TRUE(slow.ok());
  Process p = cy.start({"cloud", "--signal", "ws://" + slow.address() + "/ws", "up", (work_ / "big.bin").string(),
                        "in"});
  ASSERT_TRUE(wait_for_percent(p, 30, 120s)) << p.output();
  server_.restart();
  const auto status = p.wait(180s);
  p.drain(2s);
  ASSERT_EQ(status, std::optional<int>(0)) << p.output();
  EXPECT_NE(p.output().find("multipart: part "), std::string::npos) << p.output();
  EXPECT_NE(p.output().find("Uploaded in/big.bin"), std::string::npos) << p.output();
  EXPECT_OK(cy.run(cloud(server_, {"down", "in/big.bin", "--to", (work_ / "back").string()})));
  EXPECT_TRUE(zorva::test::read_file(work_ / "back" / "big.bin") == bytes);
}

// Entered before the fixture's servers start, so that the test may hold
// their one loopback link to a rate of its own.
struct PrivateNetwork {
  bool entered = zorva::test::enter_private_network();
};
class LimitedCloudCommands : protected PrivateNetwork, public CloudCommands {};

// The first percentage above `floor` that a run's progress line showed (-1
// when none): past a folder's small first file, where its large one starts.
int first_percent_above(const std::string& err, int floor) {
  for (const int pct : percents(err))
    if (pct > floor) return pct;
  return -1;
}

// The rate a final "Uploaded …" line gives, in bytes per second (the
// binary multiples of `human_bytes`); none without one.
std::optional<double> said_rate(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(" \u00B7 ([0-9.]+) (B|KB|MB|GB)/s\n"))) return std::nullopt;
  const std::map<std::string, double> unit{{"B", 1}, {"KB", 1024}, {"MB", 1048576}, {"GB", 1073741824}};
  return std::stod(m[1]) * unit.at(m[2]);
}

// `up` of a large file, and of a folder whose large file comes after a
// small one, killed once half of it is staged; run again with this network
// held to 40 Mbit/s (200 before), it resumes from the staged parts, and the
// rate it ends with counts what this run moved: within the limit, and not
// far below it (the staged parts counted in would read about twice the
// limit; counted out twice, next to nothing).
TEST_F(LimitedCloudCommands, AResumedUploadsRateCountsOnlyWhatThisRunMoved) {
  if (!entered) GTEST_SKIP() << "needs root (a network namespace)";
  SignedInRoot cy(idp_, {{"ZORVA_INFLIGHT_BUDGET_MB", "4"}});  // 4 MiB parts, one at a time
  ASSERT_NO_FATAL_FAILURE(sign_in(cy, "u-cy"));
  fs::create_directories(work_ / "set");
  zorva::test::write_file(work_ / "set" / "a.txt", "the first, small file");
  zorva::test::write_file(work_ / "set" / "big.bin", zorva::test::random_bytes(64u << 20, 25));
  struct Unlimited {
    ~Unlimited() { (void)zorva::test::run_command("tc qdisc del dev lo root 2>&1"); }
  } unlimited;
  struct Case {
    const char* name;
    fs::path local;
    const char* said;
  };
  for (const Case& c : {Case{"file", work_ / "set" / "big.bin", "Uploaded in/big.bin \u00B7 "},
                        Case{"folder", work_ / "set", "Uploaded 2 file(s) from set/ \u00B7 "}}) {
    SCOPED_TRACE(c.name);
    (void)zorva::test::run_command("tc qdisc del dev lo root 2>&1");
    const auto fast = zorva::test::run_command("tc qdisc add dev lo root tbf rate 200mbit burst 1mb latency 500ms 2>&1");
    ASSERT_EQ(fast.status, 0) << fast.out;
    const std::vector<std::string> up = cloud(server_, {"up", c.local.string(), "in", "--force"});
    Process p = cy.start(up);
    ASSERT_TRUE(wait_for_percent(p, 50, 120s)) << p.output();
    p.kill();
    const auto slow = zorva::test::run_command("tc qdisc change dev lo root tbf rate 40mbit burst 1mb latency 500ms 2>&1");
    ASSERT_EQ(slow.status, 0) << slow.out;
    ProgramRun again = EXPECT_OK(cy.run(up));
    EXPECT_GE(first_percent_above(again.err, 1), 40) << "the run did not resume\n" << again.err;
    EXPECT_NE(again.out.find(c.said), std::string::npos) << again.out;
    const auto rate = said_rate(again.out);
    ASSERT_TRUE(rate) << again.out;
    const double limit = 40e6 / 8;
    EXPECT_LE(*rate, limit * 1.1) << again.out;
    EXPECT_GE(*rate, limit * 0.35) << again.out;
  }
  (void)zorva::test::run_command("tc qdisc del dev lo root 2>&1");
  EXPECT_OK(cy.run(cloud(server_, {"down", "in/big.bin", "--to", (work_ / "back").string()})));
  EXPECT_TRUE(zorva::test::read_file(work_ / "back" / "big.bin") == zorva::test::read_file(work_ / "set" / "big.bin"));
}

TEST_F(CloudCommands, SignedOutEveryVerbSaysSo) {
  SignedInRoot nobody(idp_);
  zorva::test::write_file(work_ / "f.txt", "x");
  const std::string want = "zorva: error: not signed in — run `zorva login`\n";
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"status"},
           {"ls", ""},
           {"up", (work_ / "f.txt").string(), ""},
           {"up", (work_ / "f.txt").string(), "", "--force"},
           {"down", "f.txt", "--to", (work_ / "o").string()},
           {"down", "d", "--dir", "--to", (work_ / "o").string()},
           {"down", "d", "--zip", "--to", (work_ / "o").string()},
           {"rm", "f.txt"},
           {"mkdir", "d"},
           {"mv", "a", "b"},
           {"cp", "a", "b"},
           {"share", "f.txt"},
           {"shares"},
           {"edit-share", "t", "--max-downloads", "1"},
           {"unshare", "t"},
           {"portal", "create", "P"},
           {"portal", "list"},
           {"portal", "packages"},
           {"portal", "delete-package", "k"},
           {"brand", "show"},
           {"brand", "clear-logo"}}) {
    ProgramRun r = nobody.run(cloud(server_, args));
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err.find(want), std::string::npos) << args[0] << ": " << r.err;
  }
  EXPECT_FALSE(fs::exists(work_ / "o"));
}

}  // namespace
}  // namespace zorva::cli::testing
