// Pure pieces of the program's local state: the interface rows, the lock test
// and reset of a sealed profile, the run-wide switches, plan names and labels.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <zorva/cli/account_commands.hpp>
#include <zorva/cli/config_command.hpp>
#include <zorva/cli/dispatch.hpp>
#include <zorva/cli/interfaces_command.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/profile_unlock.hpp>
#include <zorva/cli/room_code.hpp>
#include <zorva/tag/profile_unlock.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/quic_session.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/process_state.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/test/support.hpp>

namespace zorva::cli {
namespace {

namespace fs = std::filesystem;

// Dereferences the parse result without a check, so pass only literals that are valid addresses.
IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The rows go in unsorted, and the expected table shows three groups: ordinary adapters with a
// usable address, then a virtual adapter with one (docker0), then the loopback and link-local
// addresses. An adapter with two addresses is two rows, so eth0 appears in both the first and the
// last group.
TEST(Interfaces, UsableVirtualAndOrder) {
  std::vector<LocalInterface> rows = {
      make_interface("lo", 1, ip("127.0.0.1")),
      make_interface("vEthernet (WSL)", 7, ip("169.254.3.4")),
      make_interface("docker0", 5, ip("172.17.0.1")),
      make_interface("eth0", 2, ip("fe80::1")),
      make_interface("eth0", 2, ip("192.0.2.10")),
      make_interface("wlan0", std::nullopt, ip("2001:db8::5")),
  };
  sort_interfaces(rows);
  // The last row fits both notes, a virtual name and a link-local address: the address puts it in
  // the last group, but the note printed is the virtual one. An interface without an index shows a
  // dash.
  EXPECT_EQ(interfaces_table(rows),
            "INTERFACE                  ADDRESS                                  INDEX\n"
            "eth0                       192.0.2.10                                   2\n"
            "wlan0                      2001:db8::5                                  -\n"
            "docker0                    172.17.0.1                                   5  (virtual — not for bonding)\n"
            "lo                         127.0.0.1                                    1  (loopback/link-local)\n"
            "eth0                       fe80::1                                      2  (loopback/link-local)\n"
            "vEthernet (WSL)            169.254.3.4                                  7  (virtual — not for bonding)\n");
  EXPECT_FALSE(is_usable_address(ip("::1")));
  EXPECT_FALSE(is_usable_address(ip("febf::1")));
  EXPECT_TRUE(is_usable_address(ip("fec0::1")));
  EXPECT_TRUE(is_usable_address(ip("169.255.0.1")));
  // The verdict rests on the name alone; no address is passed.
  EXPECT_TRUE(is_virtual_adapter("VMnet8"));
  EXPECT_FALSE(is_virtual_adapter("enp3s0"));
}

TEST(RoomCode, MinimumLengthAndTokens) {
  // 26 characters is the shortest code accepted; the next call, with 25, is refused.
  EXPECT_TRUE(check_room_code(std::string(26, 'x')));
  auto r = check_room_code(std::string(25, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "--code is too short for a public signaling server: have 25 chars, need at least 26");
  // At 42 characters this is long enough, so it is the prefix that gets it refused. The rfind from
  // position 0 below is a starts-with test, which leaves the rest of the message free to change.
  r = check_room_code("t#" + std::string(40, 'x'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("that is a zorvatag rendezvous token", 0), 0u);
  // A generated send code is never refused and the variable is used as given.
  auto generated = send_code(std::nullopt, std::nullopt);
  ASSERT_TRUE(generated);
  EXPECT_TRUE(check_room_code(*generated));
  // The leading blank survives, giving 27 characters: trimming it would make a different code from
  // the one the user set.
  EXPECT_EQ(*send_code(std::nullopt, std::string(" ") + std::string(26, 'Z')), " " + std::string(26, 'Z'));
  // The first argument wins over the second, and the callback, which has no code to give, is not
  // needed for a result.
  EXPECT_EQ(*receive_code(std::string(26, 'Y'), std::string(26, 'Z'), [] { return std::optional<std::string>(); }),
            std::string(26, 'Y'));
}

TEST(RunSwitches, CommandLineAndSettingsCombine) {
  Cli cli;
  core::AppSettings s;
  // With no option given and settings left at their defaults, sharing and recording are on and
  // verification is not required.
  RunSwitches d = run_wide_switches(cli, s);
  EXPECT_EQ(d.security_profile, SecurityProfile::Standard);
  EXPECT_FALSE(d.require_verify);
  EXPECT_TRUE(d.usage_stats);
  EXPECT_TRUE(d.connection_diagnostics);
  EXPECT_TRUE(d.diagnostics_recording);

  // The two sources disagree on purpose: the command line wins while it holds a value, and once
  // that is reset the setting shows through.
  s.security_profile = "simple";
  cli.security_profile = SecurityProfile::Paranoid;
  EXPECT_EQ(run_wide_switches(cli, s).security_profile, SecurityProfile::Paranoid);
  cli.security_profile.reset();
  EXPECT_EQ(run_wide_switches(cli, s).security_profile, SecurityProfile::Simple);
  // The setting is matched by exact case. "PARANOID" is neither an error nor Paranoid but falls
  // back to Standard, so a changed spelling of a stored value would quietly change the profile.
  s.security_profile = "PARANOID";
  EXPECT_EQ(run_wide_switches(cli, s).security_profile, SecurityProfile::Standard);

  s.enforce_verification = true;
  s.share_usage = false;
  s.share_diagnostics = true;
  // Sharing and recording are set to opposite values to show that they are separate switches:
  // turning recording off leaves connection_diagnostics on.
  s.diagnostics_enabled = false;
  d = run_wide_switches(cli, s);
  EXPECT_TRUE(d.require_verify);
  EXPECT_FALSE(d.usage_stats);
  EXPECT_TRUE(d.connection_diagnostics);
  EXPECT_FALSE(d.diagnostics_recording);
  // The option turns diagnostics off even though the setting, still true from above, asks for
  // them.
  cli.no_connection_diagnostics = true;
  EXPECT_FALSE(run_wide_switches(cli, s).connection_diagnostics);
}

TEST(RunSwitches, TagServerFromTheCommandLineOrTheSettings) {
  // The last member decides whether the URL beside it outranks the settings: true keeps it
  // whatever they say, false makes it a fallback for when they name no server.
  Tag given{tag::Me{}, "wss://given.test/ws", true};
  Tag bare{tag::Me{}, "ws://127.0.0.1:8080/ws", false};
  core::AppSettings s;
  EXPECT_EQ(tag_signal_url(bare, s), "ws://127.0.0.1:8080/ws");
  // A setting of blanks only counts as no server, and the one after it is used with its outer
  // blanks trimmed.
  s.signal = " \t";
  EXPECT_EQ(tag_signal_url(bare, s), "ws://127.0.0.1:8080/ws");
  s.signal = " ws://127.0.0.1:24301/ws ";
  EXPECT_EQ(tag_signal_url(bare, s), "ws://127.0.0.1:24301/ws");
  EXPECT_EQ(tag_signal_url(given, s), "wss://given.test/ws");
}

TEST(WorkerThreads, SettingAndDefault) {
  struct Case {
    const char* env;
    unsigned hardware;
    std::optional<unsigned> want;
  };
  // An empty want means an error is expected. A null env is the unset variable and takes a default
  // from the processor count: 15 gives 3, 2 gives 2, and 0, an unknown count, gives 1. An empty
  // string is not the same as unset and is refused. A given number is not capped by the processors
  // (32 on 4), a leading plus is allowed, and a trailing blank or a number too large for unsigned
  // is refused.
  const Case cases[] = {
      {nullptr, 15, 3u}, {nullptr, 2, 2u}, {nullptr, 0, 1u}, {"6", 15, 6u},  {"+2", 15, 2u},
      {"32", 4, 32u},    {"0", 15, {}},    {"", 15, {}},     {"+", 15, {}}, {"-4", 15, {}},
      {"four", 15, {}},  {"4 ", 15, {}},   {"99999999999", 15, {}},
  };
  for (const auto& c : cases) {
    auto got = cli_worker_threads(c.env, c.hardware);
    const std::string label = c.env ? c.env : "(unset)";
    // This has to be an ASSERT: the lines below read the value or the error according to what the
    // case wants, and must not run when the result is the other one.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << label;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << label;
    } else {
      // Building a string from a null env would be undefined; it can't happen here because each
      // row with a null env wants a value.
      EXPECT_EQ(got.error().text, "ZORVA_WORKER_THREADS must be a positive number, got \"" + std::string(c.env) + "\"");
    }
  }
}

// The exit status and the error event follow the failure's class: 3 only
// for a peer that speaks another wire revision, never for a name that reads
// like one; "transient" only where a new attempt may mend the failure.
TEST(ReportFailure, TheStatusAndTheEventFollowTheClass) {
  using core::ErrorCode;
  struct Case {
    Error error;
    int status;
    const char* kind;
    bool transient;
  };
  // Some rows carry a text that points elsewhere than their class. Both peer_end_error rows wrap a
  // "connection lost" error, yet the end the peer reported decides: SasRejected and
  // IncompleteTransfer, neither transient. The row with that text and no code is ConnectionLost
  // and transient.
  const Case cases[] = {
      {Error(*agent::wire_rev_mismatch_message(3, 2)), 3, "VersionMismatch", false},
      {core::error_as(ErrorCode::Io, "MISSING/version_mismatch.bin: No such file or directory"), 1, "Io", false},
      {core::error_as(ErrorCode::Unknown, "unknown setting 'noquic'. Valid keys:\n  cloud_quic"), 1, "Unknown", false},
      {Error("speedtest-info: http request: Failed to connect to 127.0.0.1 port 1",
             core::net_failure_code(core::NetFailure::CannotConnect)),
       1, "ConnectionLost", true},
      {core::error_as(ErrorCode::Signal, "signal dial: bad url: port 86537 is not a number from 1 to 65535",
                      core::Retry::Never),
       1, "Signal", false},
      {Error("connection lost: all bonded subflows dropped before completion"), 1, "ConnectionLost", true},
      // The ends of transfers, as they are made: no path the settings
      // allow (this side's or the peer's, told through the hub), a peer's
      // refusal or stop, a link that timed out, a link this side closed
      // itself so that the peer dials again.
      {agent::route_refused("https: none of the paths the sender's transport setting allows (UDP/ICE) is one this "
                            "side's allows (HTTPS direct)"),
       1, "NoPath", false},
      {agent::peer_gave_up_error(signal::GaveUp::TransportMismatch, {}, false), 1, "NoPath", false},
      {agent::peer_gave_up_error(signal::GaveUp::TurnNoPath, {}, true), 1, "NoPath", false},
      {agent::peer_end_error(agent::LinkEnd::SasRejected, true, "the sender did not confirm the security code",
                             Error("connection lost: closed by peer")),
       1, "SasRejected", false},
      {agent::peer_end_error(agent::LinkEnd::SenderStopped, true, "", Error("connection lost: link closed")), 1,
       "IncompleteTransfer", false},
      {Error(std::string(agent::texts::kLinkTimedOut), core::kind_code(ErrorCode::Timeout)), 1, "Timeout", true},
      {Error(std::string(agent::texts::kHostedSourceChanged), agent::kClosedForSourceChange), 1, "ConnectionLost",
       true},
  };
  // The mode outlives this test, so it is switched back after the loop. The loop uses EXPECT and
  // not ASSERT, since an early return would leave JSON mode on for the tests that follow.
  set_json_mode(true);
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int status = report_failure(c.error);
    // Both captures end before the first expectation: gtest prints failures to stdout, and it
    // allows one capture of a stream at a time.
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status) << c.error.text;
    // Only the first line of the text is compared on stderr, as one of the errors has two lines.
    // Without a line break find gives npos and substr takes the whole text.
    EXPECT_EQ(err.rfind("zorva: error: " + c.error.text.substr(0, c.error.text.find('\n')), 0), 0u) << err;
    // The event carries the full text, and equality on all of stdout also proves that nothing else
    // was printed there.
    EXPECT_EQ(out, event_line(error_event(c.kind, c.error.text, c.transient)) + "\n") << c.error.text;
  }
  set_json_mode(false);
}

TEST(JobThreads, FourWhileAThirdOfTheProcessorsOrMoreAreFree) {
  struct Case {
    double free_cores;
    unsigned hardware;
    unsigned want;
  };
  // The limit is free_cores against a third of hardware. With 15 processors 5.0 is enough and 4.9
  // is not; with 4 the limit is about 1.33, so 1.0 falls short. A hardware count of 0 gives 0
  // however many cores are said to be free.
  const Case cases[] = {
      {14.0, 15, kCliJobThreads}, {7.4, 15, kCliJobThreads}, {5.0, 15, kCliJobThreads}, {4.9, 15, 0},
      {0.0, 15, 0},               {2.0, 6, kCliJobThreads},  {1.9, 6, 0},              {1.0, 4, 0},
      {1.0, 1, kCliJobThreads},   {5.0, 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(cli_job_threads(c.free_cores, c.hardware), c.want) << c.free_cores << " of " << c.hardware;
}

// The pauses while the server's rate limit holds the key back grow to 8 s,
// and stop once a minute of waiting would be passed.
TEST(ProfileUnlock, RateLimitPauses) {
  using namespace std::chrono_literals;
  using ms = std::chrono::milliseconds;
  // The pause doubles with each refusal, 1, 2, 4, then 8 s, and waited is the sum so far (1 + 2 +
  // 4 = 7 s before the fourth). A pause may end exactly on the minute: 52 + 8 = 60 is allowed, 53
  // + 8 = 61 gives none.
  const struct {
    std::size_t refusals;
    ms waited;
    std::optional<ms> pause;
  } cases[] = {
      {0, 0ms, 1s}, {1, 1s, 2s}, {2, 3s, 4s}, {3, 7s, 8s}, {9, 52s, 8s}, {9, 53s, std::nullopt}, {0, 60s, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rate_limit_pause(c.refusals, c.waited), c.pause) << c.refusals << " " << c.waited.count();
}

TEST(AccountText, PlansAndLabels) {
  // The plan name is matched after trimming and without regard to case. An unknown plan gets the
  // limits of the free one, just as a missing plan does.
  EXPECT_STREQ(plan_info(std::string("  Premium ")).name, "premium");
  EXPECT_STREQ(plan_info(std::string("  Premium ")).max_file_size, "unlimited");
  EXPECT_STREQ(plan_info(std::string("gold")).name, "free");
  EXPECT_STREQ(plan_info(std::string("gold")).max_file_size, "500 MB");
  EXPECT_STREQ(plan_info(std::nullopt).name, "free");
  EXPECT_EQ(account_label("ann", std::string("ann@x.test")), "ann <ann@x.test>");
  // The address is left out when it would add nothing: equal to the name, empty or absent.
  EXPECT_EQ(account_label("ann", std::string("ann")), "ann");
  EXPECT_EQ(account_label("ann", std::string("")), "ann");
  EXPECT_EQ(account_label("ann", std::nullopt), "ann");

  // The status is matched by exact case, so "Success" is reported like an unknown status, quoted
  // as received, and not as a finished setup.
  struct Case {
    std::optional<std::string> status;
    const char* line;
  } cases[] = {
      {std::nullopt, "Signed in as ann <a@x.test> — the server didn't report a 2FA setup status.\n"},
      {"success", "Two-factor authentication is set up for ann <a@x.test>.\n"},
      {"cancelled", "Two-factor setup was cancelled — nothing changed.\n"},
      {"error", "Two-factor setup ended with status \"error\" (signed in as ann <a@x.test>).\n"},
      {"Success", "Two-factor setup ended with status \"Success\" (signed in as ann <a@x.test>).\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(two_factor_outcome("ann <a@x.test>", c.status), c.line);
}

// Gives each test a config root of its own. The root is set through the environment and the active
// account is process state, so both are undone after each test.
class LockedProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZORVA_CONFIG_ROOT", root_.path().c_str(), 1);
    core::reset_process_state_for_testing();
  }
  // Runs before root_ is destroyed, so neither the environment nor the process state still refers
  // to the folder when it goes.
  void TearDown() override {
    core::reset_process_state_for_testing();
    unsetenv("ZORVA_CONFIG_ROOT");
  }
  // The account must be made active before user_dir() is asked, because the folder returned is
  // that account's.
  fs::path activate(const char* account) {
    core::set_active_account(std::string_view(account));
    return *core::user_dir();
  }
  zorva::test::TempDir root_;
};

TEST_F(LockedProfile, LockTestNeedsAnAccountAndTheMarker) {
  EXPECT_FALSE(profile_is_locked());
  // This marker lies in the config root, not in an account's folder, and stays there to the end:
  // it must not lock alice either, until she has a marker of her own.
  zorva::test::write_file(root_.path() / ".sealed", "{}");
  EXPECT_FALSE(profile_is_locked());  // no account active
  auto r = reset_local_profile();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the profile is not locked — nothing to reset");
  fs::path dir = activate("alice");
  EXPECT_FALSE(profile_is_locked());  // no marker for alice
  zorva::test::write_file(dir / ".sealed", "{}");
  EXPECT_TRUE(profile_is_locked());
}

TEST_F(LockedProfile, ResetRemovesTheProfileInOrder) {
  fs::path dir = activate("bob");
  // The marker holds plain "x" here and the reset still goes ahead, so a profile counts as locked
  // by the marker's presence, not its content.
  for (const char* f : {"profile.meta.json", ".sealed", "secrets.json.enc", "gui_settings.json", "a.zvtmp",
                        "b.tmp", "keep.txt"})
    zorva::test::write_file(dir / f, "x");
  fs::create_directories(dir / "diagnostics" / "sub");
  zorva::test::write_file(dir / "diagnostics" / "sub" / "seg", "x");
  auto r = reset_local_profile();
  ASSERT_TRUE(r) << r.error().text;
  // The marker comes last in the list. A reset refuses a profile without one, so removing it
  // earlier would leave a reset that stopped halfway impossible to repeat. The diagnostics folder
  // goes with all it holds but is listed as one entry.
  EXPECT_EQ(*r, (std::vector<std::string>{"gui_settings.json", "secrets.json.enc", "profile.meta.json", "diagnostics",
                                          ".sealed"}));
  // Temporary files are removed without being listed, and a file the reset does not know stays, so
  // the folder is not simply emptied.
  EXPECT_FALSE(fs::exists(dir / "a.zvtmp"));
  EXPECT_FALSE(fs::exists(dir / "b.tmp"));
  EXPECT_TRUE(fs::exists(dir / "keep.txt"));
  // The marker is gone: a second reset refuses.
  auto again = reset_local_profile();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text, "the profile is not locked — nothing to reset");
}

TEST_F(LockedProfile, OnlySecretsAndMarker) {
  fs::path dir = activate("carol");
  zorva::test::write_file(dir / ".sealed", "{}");
  zorva::test::write_file(dir / "secrets.json.enc", "x");
  auto r = reset_local_profile();
  ASSERT_TRUE(r);
  // Files that are not there are neither an error nor listed.
  EXPECT_EQ(*r, (std::vector<std::string>{"secrets.json.enc", ".sealed"}));
}

// The steps build on one another in the same folder, each adding or rewriting a file that outranks
// or uncovers another, so their order matters. The order of choice they show is the marker's
// server, the settings while they can be read, the metadata file, then the local default.
TEST_F(LockedProfile, UnlockUrlChoice) {
  fs::path dir = activate("dave");
  EXPECT_EQ(::zorva::tag::profile_unlock_url(), "ws://127.0.0.1:8080/ws");
  zorva::test::write_file(dir / "profile.meta.json", R"({"signal":" wss://meta.test/ws ","v":1})");
  // The metadata's URL comes back with its blanks, while those from the settings and the marker
  // come back trimmed.
  EXPECT_EQ(::zorva::tag::profile_unlock_url(), " wss://meta.test/ws ");
  // The account's settings name the server it uses: they come before the
  // metadata file; a blank `signal` names none.
  zorva::test::write_file(dir / "gui_settings.json", R"({"signal":"  "})");
  EXPECT_EQ(::zorva::tag::profile_unlock_url(), " wss://meta.test/ws ");
  zorva::test::write_file(dir / "gui_settings.json", R"({"signal":" ws://127.0.0.1:24301/ws "})");
  EXPECT_EQ(::zorva::tag::profile_unlock_url(), "ws://127.0.0.1:24301/ws");
  // Sealed (a marker without a server) and locked, the settings cannot be
  // read: the metadata file names the server.
  zorva::test::write_file(dir / ".sealed", R"({"signal":"  "})");
  EXPECT_EQ(::zorva::tag::profile_unlock_url(), " wss://meta.test/ws ");
  zorva::test::write_file(dir / ".sealed", R"({"signal":" wss://sealed.test/ws "})");
  EXPECT_EQ(::zorva::tag::profile_unlock_url(), "wss://sealed.test/ws");
}

TEST(ConfigValues, FormattingAndListSplitting) {
  // Control characters and U+202E, which reverses the direction of text, are shown as escapes, so
  // a stored value cannot disturb the terminal or the way the line reads.
  EXPECT_EQ(format_setting_value(json::Value("a\tb\u202e")), "a\\u{9}b\\u{202e}");
  EXPECT_EQ(format_setting_value(json::Value::array({"x", "y"})), "x,y");
  EXPECT_EQ(format_setting_value(json::Value(2.5)), "2.5");
  const ConfigKey* list = *lookup_setting_key("s3_ifaces");
  // Empty text means an empty list, not a list holding one empty string.
  EXPECT_EQ(*setting_value_from_text(*list, ""), json::Value::array());
  const ConfigKey* number = *lookup_setting_key("bandwidth_mbps");
  // "inf" is accepted and stored as null, since JSON has no infinity. A leading blank or an
  // unfinished exponent is refused.
  EXPECT_TRUE(setting_value_from_text(*number, "inf")->is_null());
  EXPECT_FALSE(setting_value_from_text(*number, " 1"));
  EXPECT_FALSE(setting_value_from_text(*number, "1e"));
  // Pins the number of settings: adding or removing a key means changing this count too.
  EXPECT_EQ(config_keys().size(), 42u);
}

}  // namespace
}  // namespace zorva::cli
