// The real `zorva` program past the parser: exit statuses and the error
// event, the room-code rules of send and recv, the code, config, account and
// interfaces commands, each run with a configuration root of its own.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <zorva/core/json.hpp>
#include <zorva/core/transfer_code.hpp>

#include "program_run.hpp"

namespace zorva::cli::testing {
namespace {

// Compares whole lines, so a match also proves that nothing stands before or after the text on its
// line. A message that spans several lines, or one whose tail is left open, has to be looked for
// with find() instead.
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

TEST(ProgramEntry, FailuresPrintTheErrorAndPickTheExitStatus) {
  ProgramEnv env;
  // A setting whose name reads like a version mismatch is an unknown
  // setting: 1 (3 is for a peer that speaks another wire revision).
  ProgramRun r = env.run({"config", "get", "version mismatch"});
  EXPECT_EQ(r.status, 1);
  // The message runs over several lines and the list of keys goes on after the first one, so this
  // searches the raw text for the beginning of the message rather than for one whole line.
  EXPECT_NE(r.err.find("zorva: error: unknown setting 'version mismatch'. Valid keys:\n  language\n"),
            std::string::npos);
  EXPECT_EQ(r.out, "");
  // Any other failure ends with 1 and writes nothing to standard output.
  r = env.run({"config", "get", "language"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has_line(r.err, "zorva: error: 'language' is not set"));
  EXPECT_EQ(r.out, "");
}

TEST(ProgramEntry, JsonModeAddsOneErrorEventLine) {
  ProgramEnv env;
  // The setting names are chosen to read like failures of other classes ("version mismatch",
  // "timeout"), yet the kind expected for them is the same as for a known setting that is not set.
  // The speed test case gives the contrast: a failure of class ConnectionLost that is marked
  // transient but still exits with 1.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* kind;
    bool transient;
  } cases[] = {
      // A setting's name never gives the failure its class.
      {{"--json", "config", "get", "version mismatch"}, 1, "Unknown", false},
      {{"--json", "config", "get", "timeout"}, 1, "Unknown", false},
      {{"--json", "config", "get", "language"}, 1, "Unknown", false},
      // A server that is not there: a network failure, which may pass.
      {{"--json", "speedtest", "--server", "http://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port())}, 1,
       "ConnectionLost", true},
  };
  for (const auto& c : cases) {
    ProgramRun r = env.run(c.args);
    EXPECT_EQ(r.status, c.status);
    auto lines = lines_of(r.out);
    // Has to be an ASSERT: lines[0] is read below, and with no output there would be no such
    // element. The unknown-setting message holds line breaks of its own, so a count of one also
    // shows that they are escaped within the event.
    ASSERT_EQ(lines.size(), 1u) << r.out;
    auto v = json::parse(lines[0]);
    ASSERT_TRUE(v);
    EXPECT_EQ((*v)["event"], "error");
    EXPECT_EQ((*v)["kind"], c.kind);
    EXPECT_EQ((*v)["transient"], c.transient);
    std::string message = (*v)["message"].get<std::string>();
    // Parsing has undone the JSON escapes, so the message can be compared as it is with the text
    // on standard error, line breaks included.
    EXPECT_NE(r.err.find("zorva: error: " + message + "\n"), std::string::npos);
    // Members in ascending key order.
    EXPECT_EQ(lines[0].rfind("{\"event\":\"error\",\"kind\":", 0), 0u);
    // The order of members is lost once the text is parsed, so these checks read the raw line. The
    // quote before the comma is the one that closes the string value in front of "message".
    EXPECT_NE(lines[0].find("\",\"message\":"), std::string::npos);
    EXPECT_NE(lines[0].find(",\"transient\":"), std::string::npos);
  }
}

TEST(ProgramEntry, SuccessExitsZeroAndLaterServicesAnswerPlainly) {
  ProgramEnv env;
  EXPECT_EQ(env.run({"config", "path"}).status, 0);
  // A server that is not there: the speed test says so in one line.
  ProgramRun r = env.run({"speedtest", "--server", "http://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zorva: error: speedtest-info: "), std::string::npos) << r.err;
  // There is no built-in identity provider.
  for (const char* how : {"", "--device"}) {
    std::vector<std::string> args{"login"};
    if (*how) args.push_back(how);
    // The issuer is set to a single blank, not left out: a blank value must count as no issuer at
    // all, for the browser sign-in and the device sign-in alike.
    r = env.run(args, {{"ZORVA_OIDC_ISSUER", " "}});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, "zorva: error: sign-in is not configured: set ZORVA_OIDC_ISSUER to the issuer URL "
                                "of your identity provider"))
        << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CodeCommand, PrintsOneFreshCodeEvenWithJson) {
  ProgramEnv env;
  ProgramRun a = env.run({"code"});
  ProgramRun b = env.run({"--json", "code"});
  for (const ProgramRun* r : {&a, &b}) {
    EXPECT_EQ(r->status, 0);
    // 30 code characters and the line break make 31. The exact size also rules out a JSON wrapper
    // or a second line in the run with --json.
    ASSERT_EQ(r->out.size(), 31u) << r->out;
    EXPECT_TRUE(std::regex_match(r->out, std::regex("[A-Z2-7]{30}\n")));
  }
  // With 32 possible characters at 30 places, two random codes do not meet by chance, so equal
  // output would mean that the code is not made afresh for each run.
  EXPECT_NE(a.out, b.out);
  ProgramRun w = env.run({"--json", "code", "--words"});
  EXPECT_EQ(w.status, 0);
  auto lines = lines_of(w.out);
  ASSERT_EQ(lines.size(), 1u);
  // The shortest possible line: 12 words of at least 3 letters give 36, and the 11 dashes between
  // them bring it to 47.
  EXPECT_GE(lines[0].size(), 47u);
  // The views point into the word list's own storage, and begin() and end() come from two separate
  // calls, so both calls must give the same long-lived container.
  std::set<std::string_view> words(core::bip39_english_words().begin(), core::bip39_english_words().end());
  std::size_t count = 0, start = 0;
  // The last word ends at size(), which sets start to size() + 1 and leaves the loop. With <= a
  // trailing dash still gives one more, empty word, which is not in the list and fails the test;
  // with < it would go unnoticed.
  while (start <= lines[0].size()) {
    std::size_t dash = lines[0].find('-', start);
    if (dash == std::string::npos) dash = lines[0].size();
    EXPECT_TRUE(words.count(lines[0].substr(start, dash - start))) << lines[0];
    ++count;
    start = dash + 1;
  }
  EXPECT_EQ(count, 12u);
}

TEST(RoomCodeRules, GivenCodesAreCheckedBeforeAnyNetworkWork) {
  ProgramEnv env;
  // The two lengths on either side of the limit: 25 characters are refused, 26 pass.
  const std::string c25(25, 'A'), c26(26, 'A');
  const std::string too_short = "zorva: error: --code is too short for a public signaling server: have ";
  const std::string token =
      "zorva: error: that is a zorvatag rendezvous token, not a room code — the offer flow uses it for you "
      "(`zorva tag offers accept <id>`)";
  const std::string reaches = "";  // the code passes: the transfer starts connecting
  // The offered file exists: the offer is checked before any connection too.
  const std::string f = (env.root() / "f").string();
  zorva::test::write_file(f, "offered\n");
  // The cases also fix which source of the code wins: recv with a good --code passes although
  // ZORVA_CODE holds "short", which at 5 characters would be refused on its own. A token is
  // recognised by its "t#" start and gets its own message although it is long enough, while a bare
  // "t" is simply too short.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error_line;
  } cases[] = {
      {{"send", "--code", "", f}, {}, too_short + "0 chars, need at least 26"},
      {{"recv", "--code", ""}, {}, too_short + "0 chars, need at least 26"},
      {{"send", "--code", c25, f}, {}, too_short + "25 chars, need at least 26"},
      {{"recv", "--code", "t"}, {}, too_short + "1 chars, need at least 26"},
      {{"send", "--code", " " + c25, f}, {}, reaches},  // blanks of a given code count
      {{"send", "--code", "t#" + std::string(30, 'A'), f}, {}, token},
      {{"recv"}, {{"ZORVA_CODE", "t#" + std::string(30, 'B')}}, token},
      {{"recv"}, {{"ZORVA_CODE", c25}}, too_short + "25 chars, need at least 26"},
      {{"recv", "--code", c26}, {{"ZORVA_CODE", "short"}}, reaches},
      {{"send", f}, {{"ZORVA_CODE", ""}}, reaches},  // an empty variable: a generated code
  };
  std::vector<std::string> closed_hub{"--signal", "ws://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port()) + "/ws"};
  // Taken by value, because the accepted cases get the hub's address inserted into their arguments
  // below.
  for (auto c : cases) {
    if (c.error_line.empty()) {
      // Goes in right after the command word, so that --signal is read as an option of send or
      // recv and the offered file stays last.
      c.args.insert(c.args.begin() + 1, closed_hub.begin(), closed_hub.end());
      // An accepted code leads to a hub port where nobody listens, and the program goes on to
      // further attempts. The run is therefore followed up to its first lost connection, and no
      // exit status is checked.
      ProgramRun r = env.run_until(c.args, "connection lost (attempt 1)", c.env);
      EXPECT_TRUE(has_line(r.err, "connecting\xe2\x80\xa6")) << r.err;
      EXPECT_EQ(r.err.find("zorva: error:"), std::string::npos) << r.err;
      continue;
    }
    ProgramRun r = env.run(c.args, c.env);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_TRUE(has_line(r.err, c.error_line)) << r.err;
  }
}

TEST(RoomCodeRules, RecvAsksForAMissingCode) {
  ProgramEnv env;
  const std::string c26(26, 'Q');
  const std::string hub = "ws://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port()) + "/ws";
  ProgramRun r = env.run_until({"recv", "--signal", hub}, "connection lost (attempt 1)", {{"ZORVA_CODE", ""}},
                               "   " + c26 + "  \n");
  // The prompt is written to standard error without a line break, so the next message follows on
  // the same line. Standard output stays free of it, which matters to a script that reads it.
  EXPECT_NE(r.err.find("Room code: connecting\xe2\x80\xa6"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Blanks alone count as no answer: the error says that a code is required, not that one of 3
  // characters is too short. This differs from --code, where blanks count towards the length.
  r = env.run({"recv"}, {}, "   \n");
  EXPECT_TRUE(has_line(r.err, "Room code: zorva: error: --code is required: use the code the sender is showing"))
      << r.err;
  r = env.run({"recv"}, {}, "");
  EXPECT_TRUE(has_line(r.err, "Room code: zorva: error: --code is required: use the code the sender is showing"));
}

TEST(BatchCommand, TheWholeQueueIsCheckedFirst) {
  ProgramEnv env;
  const std::string c25(25, 'A'), c26(26, 'B');
  const std::string q = (env.root() / "queue.json").string();
  // Jobs are counted from 1, and a fault in the second job is reported although the first is
  // valid. Columns are counted from 1 as well: in the case without files, the 26-character code
  // ends with its quote at column 37 and the closing brace is at 38; in the duplicate case the
  // second "code" key ends at column 19. The "t#" case writes its job as an array of code and
  // files, the other accepted form.
  struct Case {
    std::string text;
    std::string error_line;
  } cases[] = {
      {"[]", "zorva: error: batch queue is empty"},
      {"[{\"code\":\"" + c26 + "\",\"files\":[\"a\"]},{\"code\":\"" + c25 + "\",\"files\":[\"b\"]}]",
       "zorva: error: job 2: --code is too short for a public signaling server: have 25 chars, need at least 26"},
      {"[[\"t#" + c26 + "\",[\"a\"]]]",
       "zorva: error: job 1: that is a zorvatag rendezvous token, not a room code — the offer flow uses it for you "
       "(`zorva tag offers accept <id>`)"},
      {"[{\"code\":\"" + c26 + "\",\"files\":[\"a\"]},{\"code\":\"" + c26 + "\",\"files\":[]}]",
       "zorva: error: job 2: no files"},
      {"[{\"code\":\"" + c26 + "\"}]", "zorva: error: parse " + q + ": missing field `files` at line 1 column 38"},
      {"[{\"code\":\"x\",\"code\":\"y\",\"files\":[]}]",
       "zorva: error: parse " + q + ": duplicate field `code` at line 1 column 19"},
      {"{}", "zorva: error: parse " + q + ": invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (const auto& c : cases) {
    // The same path is written anew for each case, because the expected parse errors contain it.
    zorva::test::write_file(q, c.text);
    ProgramRun r = env.run({"batch", q});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(has_line(r.err, c.error_line)) << c.text << "\n" << r.err;
    EXPECT_EQ(r.out, "");
  }
  ProgramRun r = env.run({"batch", (env.root() / "missing.json").string()});
  EXPECT_TRUE(has_line(r.err, "zorva: error: read " + (env.root() / "missing.json").string() +
                                  ": No such file or directory"))
      << r.err;
  // Unknown members are ignored; a valid queue reaches the first job's
  // transfer (its files exist: a job's offer is checked before it connects).
  const std::string a = (env.root() / "a").string(), b = (env.root() / "b").string();
  zorva::test::write_file(a, "a\n");
  zorva::test::write_file(b, "b\n");
  zorva::test::write_file(q, "[{\"note\":1,\"code\":\"" + c26 + "\",\"files\":[\"" + a + "\",\"" + b + "\"]},[\"" +
                                 c26 + "\",[\"c\"]]]");
  const std::string hub = "ws://127.0.0.1:" + std::to_string(zorva::test::free_tcp_port()) + "/ws";
  r = env.run_until({"batch", "--signal", hub, q}, "connection lost (attempt 1)");
  // "1/2" counts both jobs of the queue, the object and the array form, and the 2 paths are a and
  // b. The file "c" of the second job is not created, since the run is followed no further than
  // the first job's connection.
  EXPECT_TRUE(has_line(r.err, "[batch 1/2] code " + c26 + " \xe2\x80\x94 offering 2 path(s)\xe2\x80\xa6")) << r.err;
  EXPECT_TRUE(has_line(r.err, "connecting\xe2\x80\xa6")) << r.err;
}

TEST(ConfigCommand, SetChecksKindsAndAllowedValues) {
  ProgramEnv env;
  // The order of the cases matters: they share one settings file, and each get reads what an
  // earlier set stored. A set repeats the text as given, a get prints the typed value: "yes" comes
  // back as true, "+8" as 8, and the address list without its blanks and its empty entry.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds. The "--" keeps
  // "-1" from being read as an option.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_or_error;
  } cases[] = {
      {{"config", "set", "transport", "QUIC"}, 1,
       "zorva: error: 'QUIC' is not a valid transport — expected one of: auto, quic, https"},
      {{"config", "set", "relay", "True"}, 1, "zorva: error: 'True' is not a boolean (true or false)"},
      {{"config", "set", "s3_parallelism", "--", "-1"}, 1, "zorva: error: '-1' is not a whole number"},
      {{"config", "set", "s3_parallelism", "8.0"}, 1, "zorva: error: '8.0' is not a whole number"},
      {{"config", "set", "s3_parallelism", "+"}, 1, "zorva: error: '+' is not a whole number"},
      {{"config", "set", "s3_parallelism", "18446744073709551616"}, 1,
       "zorva: error: '18446744073709551616' is not a whole number"},
      {{"config", "set", "bandwidth_mbps", "fast"}, 1, "zorva: error: 'fast' is not a number"},
      {{"config", "set", "hw_bench", "{}"}, 1,
       "zorva: error: 'hw_bench' is written by the app — run `zorva benchmark hardware` to refresh it"},
      {{"config", "set", "relay", "yes"}, 0, "relay=yes"},
      {{"config", "set", "s3_parallelism", "+8"}, 0, "s3_parallelism=+8"},
      {{"config", "set", "bandwidth_mbps", "12.5"}, 0, "bandwidth_mbps=12.5"},
      {{"config", "set", "selected_ifaces", " 10.0.0.1 ,, 10.0.0.2 "}, 0, "selected_ifaces= 10.0.0.1 ,, 10.0.0.2 "},
      {{"config", "set", "language", "de\x1b[31m"}, 0, "language=de\x1b[31m"},
      {{"config", "unset", "hw_bench"}, 0, "hw_bench unset"},
      {{"config", "get", "relay"}, 0, "true"},
      {{"config", "get", "s3_parallelism"}, 0, "8"},
      {{"config", "get", "bandwidth_mbps"}, 0, "12.5"},
      {{"config", "get", "selected_ifaces"}, 0, "10.0.0.1,10.0.0.2"},
      {{"config", "get", "language"}, 0, "de\\u{1b}[31m"},
      {{"config", "unset", "relay"}, 0, "relay unset"},
      {{"config", "get", "relay"}, 1, "zorva: error: 'relay' is not set"},
  };
  for (const auto& c : cases) {
    ProgramRun r = env.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args.back() << " " << r.err;
    // Success is compared with the whole output, so nothing else may be printed; a failure is
    // looked for as one line of standard error.
    if (c.status == 0)
      EXPECT_EQ(r.out, c.out_or_error + "\n");
    else
      EXPECT_TRUE(has_line(r.err, c.out_or_error)) << r.err;
  }
  // What was stored is the typed value.
  auto stored = json::parse(zorva::test::read_file(env.root() / "gui_settings.json"));
  ASSERT_TRUE(stored);
  // Stored as the number 8, not as the text "+8" that was given.
  EXPECT_EQ((*stored)["s3_parallelism"], 8);
  EXPECT_EQ((*stored)["selected_ifaces"], json::Value::array({"10.0.0.1", "10.0.0.2"}));
  // Unsetting takes the key out of the file instead of leaving a null or false behind, which a
  // later get would have to tell apart from a value.
  EXPECT_FALSE(stored->contains("relay"));
}

TEST(ConfigCommand, ListShowsSetKeysInTableOrder) {
  ProgramEnv env;
  // The keys are written in another order than the one expected below, so the listing cannot pass
  // by following the file.
  zorva::test::write_file(env.root() / "gui_settings.json",
                          R"({"theme":"dark","relay":false,"hw_bench":{"cpu":1},"speedtest_secs":9})");
  ProgramRun r = env.run({"config", "list"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "relay=false\ntheme=dark\nspeedtest_secs=9\nhw_bench=(json — `zorva config get hw_bench`)\n");
  r = env.run({"config", "list", "--all"});
  auto lines = lines_of(r.out);
  // One line for each known setting, set or not. A setting added to or taken from the table
  // changes this count, and possibly the positions 4 and 41 checked below.
  ASSERT_EQ(lines.size(), 42u);
  EXPECT_EQ(lines[0], "language=(unset)");
  EXPECT_EQ(lines[4], "relay=false");
  EXPECT_EQ(lines[41], "hw_bench=(json — `zorva config get hw_bench`)");
  r = env.run({"config", "get", "hw_bench"});
  EXPECT_EQ(r.out, "{\"cpu\":1}\n");
  r = env.run({"config", "path"});
  EXPECT_EQ(r.out, (env.root() / "gui_settings.json").string() + "\n");
  // Setting names are case-sensitive: "Language" is unknown although "language" exists.
  r = env.run({"config", "get", "Language"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zorva: error: unknown setting 'Language'. Valid keys:\n  language\n  signal\n"),
            std::string::npos);
  // Together with the check above, this pins both ends of the key list in the error text.
  EXPECT_NE(r.err.find("\n  speedtest_multiconnect\n  hw_bench\n"), std::string::npos);
}

TEST(AccountCommands, NobodySignedIn) {
  ProgramEnv env;
  ProgramRun r = env.run({"whoami"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Not signed in. Run `zorva login`.\n");
  // The failed refresh is a warning on standard error; whoami still exits with 0 and keeps its
  // answer on standard output.
  EXPECT_NE(r.err.find("warning: session refresh failed — transfers via the public signaling server will be "
                       "rejected.\n  "),
            std::string::npos);
  for (const char* confirm : {"", "--confirm"}) {
    std::vector<std::string> args{"profile-reset"};
    if (*confirm) args.push_back(confirm);
    // The answer is the same with and without --confirm: a profile that is not locked is refused
    // either way, so the option cannot be used to force a reset.
    r = env.run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("zorva: error: this profile is not locked — nothing to reset.\nIf you want to clear local "
                         "state anyway, sign out and remove the\nprofile directory printed by `zorva config path`.\n"),
              std::string::npos);
  }
}

TEST(InterfacesCommand, HeaderAndLoopbackRow) {
  ProgramEnv env;
  ProgramRun r = env.run({"interfaces"});
  EXPECT_EQ(r.status, 0);
  auto lines = lines_of(r.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "INTERFACE                  ADDRESS                                  INDEX");
  // The other interfaces differ from machine to machine, so one row is searched for among all. The
  // blank after "lo" keeps a longer name that starts the same way from matching.
  bool loopback = false;
  for (const auto& l : lines)
    loopback = loopback || (l.rfind("lo ", 0) == 0 && l.find("127.0.0.1") != std::string::npos &&
                            l.ends_with("  (loopback/link-local)"));
  EXPECT_TRUE(loopback) << r.out;
}

}  // namespace
}  // namespace zorva::cli::testing

#include <cstdlib>

#include <zorva/core/keychain.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/stored_sign_in.hpp>

namespace zorva::cli::testing {
namespace {

TEST(AccountCommands, StoredSignInWhoamiAndLogout) {
  ProgramEnv env;
  // Store a sign-in the way the sign-in client keeps it.
  setenv("ZORVA_CONFIG_ROOT", env.root().path().c_str(), 1);
  // The sign-in is written by the test process itself, not by a run of the program, so this
  // process needs the configuration root for a moment. Its state is reset before and after the
  // write, and the variable is removed again so that later tests do not inherit it.
  core::reset_process_state_for_testing();
  core::Stored stored;
  stored.refresh_token = "rt";
  stored.subject = "user-42";
  stored.username = "ann";
  stored.email = "ann@example.test";
  // Blanks and a capital on purpose: whoami has to show the plan as "premium".
  stored.plan = " Premium ";
  stored.issuer = "https://id.example.test";
  stored.client_id = "zorva";
  ASSERT_TRUE(core::token_store_set("tokens", core::write_stored_sign_in(stored)));
  core::reset_process_state_for_testing();
  unsetenv("ZORVA_CONFIG_ROOT");

  ProgramRun r = env.run({"whoami"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "ann <ann@example.test>\nplan: premium (max file size: unlimited)\n");
  // The signed-in account owns the per-account files.
  r = env.run({"config", "path"});
  // The stored subject, not the user name, names the folder. With nobody signed in, the same
  // command prints gui_settings.json directly under the root.
  EXPECT_EQ(r.out, (env.root() / "users" / "user-42" / "gui_settings.json").string() + "\n");
  r = env.run({"logout"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Signed out.\n");
  // A new process finds no sign-in any more, so logout has removed it from the store and not just
  // from its own memory.
  r = env.run({"whoami"});
  EXPECT_EQ(r.out, "Not signed in. Run `zorva login`.\n");
  // Logging out twice still succeeds.
  EXPECT_EQ(env.run({"logout"}).out, "Signed out.\n");
}

}  // namespace
}  // namespace zorva::cli::testing
