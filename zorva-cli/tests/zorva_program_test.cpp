// The real `zorva` program: exit statuses, which stream each text goes to,
// and the help texts, as a user sees them.
#include <gtest/gtest.h>

#include <zorva/test/support.hpp>

#include <string>
#include <vector>

#include "program_run.hpp"

namespace {

using zorva::cli::testing::ProgramRun;

// The notice of the file credential store, printed once per run on a
// machine without a Secret Service; not part of what these tests check.
std::string without_store_notice(std::string text) {
  const std::string notice = "zorva: no Secret Service on the session bus";
  if (text.rfind(notice, 0) == 0) {
    auto nl = text.find('\n');
    text.erase(0, nl == std::string::npos ? text.size() : nl + 1);
  }
  return text;
}

// Runs the built `zorva` with `args`, both streams apart and whole; every
// run keeps its state in a configuration root of the test's own.
ProgramRun run_program(const std::vector<std::string>& args) {
  static zorva::test::TempDir config_root;
  return zorva::cli::testing::run_program(args, {{"ZORVA_CONFIG_ROOT", config_root.path().string()}});
}

ProgramRun run_zorva(const std::vector<std::string>& args) {
  ProgramRun r = run_program(args);
  r.err = without_store_notice(r.err);
  return r;
}

TEST(ZorvaProgram, ExitStatusAndStreams) {
  struct Case {
    std::vector<std::string> args;
    int status;
    bool on_stdout;
    std::string starts_with;
  };
  const Case cases[] = {
      {{}, 2, false, "Fast, secure peer-to-peer file transfer\n\nUsage: zorva [OPTIONS] <COMMAND>\n"},
      {{"--help"}, 0, true, "Fast, secure peer-to-peer file transfer\n\nUsage: zorva [OPTIONS] <COMMAND>\n"},
      {{"--version"}, 0, true, "zorva 0.28.1\n"},
      {{"-V"}, 0, true, "zorva 0.28.1\n"},
      {{"send", "--version"}, 2, false, "error: unexpected argument '--version' found\n"},
      {{"help", "recv"}, 0, true, "Receive files from a peer that runs `zorva send` with the same code\n"},
      {{"cloud", "help", "portal"}, 0, true, "Request-files portals:"},
      {{"cloud", "portal", "enable", "--help"}, 0, true, "Open a portal to senders again\n\nUsage: zorva cloud portal enable [OPTIONS] <TOKEN>\n"},
      {{"cloud", "portal", "enable", "--bogus", "--help"}, 2, false, "error: unexpected argument '--bogus' found\n"},
      {{"cloud"}, 2, false, "zorva Cloud"},
      {{"cloud", "--quic"}, 2, false, "error: 'zorva cloud' requires a subcommand but one was not provided\n"},
      {{"send", "--code", "short", "a.bin"}, 1, false,
       "zorva: error: --code is too short for a public signaling server: have 5 chars, need at least 26\n"},
      {{"cloud", "portal", "packages"}, 1, false, "zorva: error: not signed in — run `zorva login`\n"},
      {{"send"}, 2, false, "error: the following required arguments were not provided:\n  <FILE>...\n"},
  };
  for (const Case& c : cases) {
    ProgramRun r = run_zorva(c.args);
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    EXPECT_EQ(r.status, c.status) << shown;
    const std::string& text = c.on_stdout ? r.out : r.err;
    EXPECT_EQ(text.substr(0, c.starts_with.size()), c.starts_with) << shown << "\n" << text;
    EXPECT_TRUE((c.on_stdout ? r.err : r.out).empty()) << shown;
  }
}

// libcurl and libsecret are opened when a request or the credential store
// first needs them, so a run starts without them or what they pull in. The
// dynamic loader lists what it maps at start and runs nothing else.
TEST(ZorvaProgram, StartsWithoutTheHttpAndKeyringLibraries) {
  setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
  ProgramRun r = run_zorva({"--version"});
  unsetenv("LD_TRACE_LOADED_OBJECTS");
  ASSERT_EQ(r.status, 0);
  ASSERT_NE(r.out.find("libc.so.6"), std::string::npos) << r.out;
  for (const char* lib : {"libcurl", "libsecret", "libglib", "libgio", "libkrb5", "libldap"}) {
    EXPECT_EQ(r.out.find(lib), std::string::npos) << lib << "\n" << r.out;
  }
}

TEST(ZorvaProgram, AnUnexpectedWordNamesTheCommandInUsage) {
  ProgramRun r = run_zorva({"code", "x"});
  EXPECT_EQ(r.err, "error: unexpected argument 'x' found\n\nUsage: zorva code [OPTIONS]\n\n"
                   "For more information, try '--help'.\n");
}

TEST(ZorvaProgram, SendHelpListsOwnOptionsThenCodeThenConnectionOptions) {
  ProgramRun r = run_zorva({"send", "--help"});
  ASSERT_EQ(r.status, 0);
  const std::string& h = r.out;
  EXPECT_EQ(h.rfind("Offer one or more files to a peer that runs `zorva recv` with the same code\n\n"
                    "Usage: zorva send [OPTIONS] <FILE>...\n\nArguments:\n"
                    "  <FILE>...  Path(s) of the file(s) OR folder(s) to offer.",
                    0),
            0u)
      << h;
  std::vector<std::string> order{"--mirror-s3 <PROFILE>", "--web-seed <NAME=URL>", "--code <CODE>",
                                 "--signal <SIGNAL>",     "--lan",                "--relay",
                                 "--no-relay-fallback",   "--force-turn",         "--transport <TRANSPORT>",
                                 "--multiconnect",        "--interface <IP>",     "--bandwidth <MBPS>",
                                 "--compress <COMPRESS>", "--compress-level <COMPRESS_LEVEL>",
                                 "--cipher <CIPHER>",     "--wait <SECS>"};
  order.push_back("--no-usage-stats");  // the global options follow the command's own
  order.push_back("--json");
  order.push_back("-h, --help");
  std::size_t at = 0;
  for (const std::string& o : order) {
    std::size_t p = h.find(o + "\n", at);
    ASSERT_NE(p, std::string::npos) << o;
    at = p;
  }
  // Help texts wrap at 100 columns; compare them as one line.
  std::string flat;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '\n') {
      while (i + 1 < h.size() && h[i + 1] == ' ') ++i;
      flat += ' ';
    } else {
      flat += h[i];
    }
  }
  for (const char* shown : {"[default: ws://127.0.0.1:8080/ws]", "[default: auto] [possible values: auto, quic, https]",
                            "[default: 0]", "[default: off] [possible values: off, zstd, lz4]",
                            "[default: default] [possible values: fast, default, max]",
                            "[default: auto] [possible values: auto, aes128, aes256, chacha20]"}) {
    EXPECT_NE(flat.find(shown), std::string::npos) << shown;
  }
}

TEST(ZorvaProgram, ShortHelpPages) {
  ProgramRun login = run_zorva({"login", "-h"});
  EXPECT_EQ(login.status, 0);
  EXPECT_EQ(login.out.substr(0, login.out.find("Options:")),
            "Sign in to zorva (opens your system browser). Needed to use the public signaling server. Tokens are\n"
            "stored in your OS keychain\n\nUsage: zorva login [OPTIONS]\n\n");
  std::size_t g = login.out.find("--google"), d = login.out.find("--device"), s = login.out.find("--setup-2fa");
  EXPECT_TRUE(g < d && d < s) << login.out;

  ProgramRun code = run_zorva({"code", "--help"});
  EXPECT_NE(code.out.find("      --words\n          Generate a human-readable 12-word code instead of random base32\n"),
            std::string::npos)
      << code.out;

  ProgramRun config = run_zorva({"config", "--help"});
  EXPECT_EQ(config.out.substr(0, config.out.find("\nUsage:")),
            "Read and change the settings profile shared by the GUI, the web UI and this CLI (download folder,\n"
            "transport, security posture, units, …).\n\n"
            "Every change rewrites the WHOLE file and the last writer wins: a GUI or zorvad running right now\n"
            "will overwrite what you set here on its next settings save, so close them first. Run `zorva config\n"
            "list --all` for the keys.\n");
  ProgramRun config_short = run_zorva({"config", "-h"});
  EXPECT_EQ(config_short.out.substr(0, config_short.out.find("\nUsage:")),
            "Read and change the settings profile shared by the GUI, the web UI and this CLI (download folder,\n"
            "transport, security posture, units, …)\n");
  ProgramRun top = run_zorva({"--help"});
  EXPECT_NE(top.out.find("  config         Read and change the settings profile shared by the GUI, the web UI and this "
                         "CLI\n                 (download folder, transport, security posture, units, …)\n"),
            std::string::npos);
}

// Help texts wrap at 100 columns: one line of words.
std::string flat_help(const std::string& h) {
  std::string flat;
  for (std::size_t i = 0; i < h.size(); ++i) {
    if (h[i] == '\n') {
      while (i + 1 < h.size() && h[i + 1] == ' ') ++i;
      flat += ' ';
    } else {
      flat += h[i];
    }
  }
  return flat;
}

// The help tells which commands answer --json with event lines; the storage
// commands and the speed test keep their text, as it says.
TEST(ZorvaProgram, HelpNamesTheCommandsWithJsonOutput) {
  const std::string top = flat_help(run_zorva({"--help"}).out);
  EXPECT_NE(top.find("Commands with JSON output: send, recv, batch, tag, cloud, diagnostics, and benchmark (its "
                     "report as one object); the others (s3, speedtest, interfaces, code, login, whoami, config, …) "
                     "print their usual lines, and a failure of any command still ends with one `error` object."),
            std::string::npos)
      << top;
  for (const std::vector<std::string>& args : {std::vector<std::string>{"s3", "--help"}, {"speedtest", "--help"}})
    EXPECT_NE(flat_help(run_zorva(args).out).find("(no JSON output, also with --json)"), std::string::npos)
        << args[0];
  ProgramRun listed = run_zorva({"--json", "s3", "ls"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "(no integrations — add one with `zorva s3 add`)\n");
}

}  // namespace

namespace {

// Commands that need no stored secret leave the credential store closed: on
// a machine without a Secret Service they print no note about the file
// store; a command that reads the sign-in still does.
TEST(ZorvaProgram, OnlyCommandsThatNeedTheCredentialStoreOpenIt) {
  const std::string notice = "zorva: no Secret Service on the session bus";
  // Without a session bus there is no Secret Service.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::string saved_bus = bus ? bus : "";
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
  const ProgramRun whoami = run_program({"whoami"});
  EXPECT_EQ(whoami.err.rfind(notice, 0), 0u) << "a command that reads the sign-in notes the file store:\n" << whoami.err;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"code"}, {"code", "--words"}}) {
    const ProgramRun r = run_program(args);
    EXPECT_EQ(r.status, 0) << args.back();
    EXPECT_EQ(r.err, "") << args.back();
    EXPECT_FALSE(r.out.empty()) << args.back();
  }
  if (bus) setenv("DBUS_SESSION_BUS_ADDRESS", saved_bus.c_str(), 1);
}

}  // namespace
