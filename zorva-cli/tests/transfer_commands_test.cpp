// Global options, connection options, send, batch, code, recv and the
// diagnostics of links: accepted forms and the records they give.
#include <cstdint>

#include <zorva/cli/dispatch.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/cli/transfer_commands.hpp>

#include "cli_test_util.hpp"

namespace zorva::cli {
namespace {

using testing::argv_of;
using testing::as;
using testing::parse_ok;

// Renders addresses as text so a mismatch prints readable values. Order and duplicates are kept,
// so callers also check the order in which the addresses were given.
std::vector<std::string> ips(const std::vector<IpAddress>& v) {
  std::vector<std::string> out;
  for (const IpAddress& a : v) out.push_back(a.to_string());
  return out;
}

// Used for both `send` and `recv`, which must therefore start from the same connection defaults: a
// default changed for one command alone fails that command's test. The checks are EXPECT, so one
// run reports every default that differs.
void expect_default_conn(const ConnArgs& c) {
  EXPECT_EQ(c.signal, "ws://127.0.0.1:8080/ws");
  // The five switches share one check, so a failure here says that at least one is on but not
  // which.
  EXPECT_FALSE(c.lan || c.relay || c.no_relay_fallback || c.force_turn || c.multiconnect);
  EXPECT_EQ(c.transport, TransportArg::Auto);
  EXPECT_TRUE(c.interface.empty());
  EXPECT_EQ(c.bandwidth, 0.0);
  EXPECT_EQ(c.compress, CompressArg::Off);
  EXPECT_EQ(c.compress_level, CompressLevelArg::Default);
  EXPECT_EQ(c.cipher, CipherArg::Auto);
  EXPECT_FALSE(c.wait.has_value());
}

// The rows put the switch ahead of the subcommand, behind it, and behind commands nested two and
// three words deep.
TEST(GlobalOptions, AcceptedBeforeAndAfterEverySubcommand) {
  struct Case {
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {argv_of({"--json", "code"})},
      {argv_of({"code", "--json"})},
      {argv_of({"send", "a.bin", "--json"})},
      {argv_of({"cloud", "portal", "packages", "--json"})},
      {argv_of({"tag", "contacts", "rm", "bob", "--json"})},
      {argv_of({"--json", "cloud", "ls"})},
  };
  for (const Case& c : cases) {
    Cli cli = parse_ok(c.argv);
    EXPECT_TRUE(cli.json) << c.argv[1];
    // The other global options must stay unset, which shows that `--json` is not mistaken for one
    // of them at any depth.
    EXPECT_FALSE(cli.assume_yes);
    EXPECT_FALSE(cli.security_profile.has_value());
  }
}

TEST(GlobalOptions, YesFormsAndSecurityProfile) {
  // The three spellings feed one field. Each is tried ahead of a plain subcommand and again at the
  // end of a nested one.
  for (const char* form : {"-y", "--yes", "--assume-sas-verified"}) {
    EXPECT_TRUE(parse_ok(argv_of({form, "code"})).assume_yes) << form;
    EXPECT_TRUE(parse_ok(argv_of({"diagnostics", "status", form})).assume_yes) << form;
  }
  Cli cli = parse_ok(argv_of({"code", "--security-profile", "paranoid", "--require-verify", "--no-usage-stats",
                              "--no-connection-diagnostics"}));
  // The field is an optional compared with a plain value. An empty optional is never equal to a
  // value, so this also proves that the option was stored.
  EXPECT_EQ(cli.security_profile, SecurityProfile::Paranoid);
  EXPECT_TRUE(cli.require_verify && cli.no_usage_stats && cli.no_connection_diagnostics);
  EXPECT_EQ(parse_ok(argv_of({"--security-profile=simple", "code"})).security_profile, SecurityProfile::Simple);
}

// One switch may stand both before and after the subcommand. Repeat detection has to work per
// level, or a wrapper that always puts `--yes` first would break users who add it themselves.
TEST(GlobalOptions, SameSwitchOnTwoLevelsIsNotARepeat) {
  Cli cli = parse_ok(argv_of({"--yes", "code", "--yes"}));
  EXPECT_TRUE(cli.assume_yes);
  // With a value on each level the inner one wins: `simple` before `code` and `paranoid` after it
  // give Paranoid.
  EXPECT_EQ(parse_ok(argv_of({"--security-profile", "simple", "code", "--security-profile", "paranoid"}))
                .security_profile,
            SecurityProfile::Paranoid);
}

TEST(Send, PathsAndDefaults) {
  Cli cli = parse_ok(argv_of({"send", "a.bin", "photos/"}));
  const Send s = as<Send>(cli.command);
  EXPECT_EQ(s.file, (std::vector<std::string>{"a.bin", "photos/"}));
  EXPECT_FALSE(s.mirror_s3.has_value());
  EXPECT_TRUE(s.web_seed.empty());
  EXPECT_FALSE(s.path_args.code.has_value());
  expect_default_conn(s.path_args.conn_args);
}

TEST(Send, OptionsBetweenPathsAndRepeats) {
  Cli cli = parse_ok(argv_of({"send", "a.bin", "--web-seed", "a.bin=https://x/a", "b.bin", "--mirror-s3",
                              "My Bucket", "--web-seed=b.bin=https://x/b", "--code", "", "--lan"}));
  const Send s = as<Send>(cli.command);
  EXPECT_EQ(s.file, (std::vector<std::string>{"a.bin", "b.bin"}));
  EXPECT_EQ(s.mirror_s3, "My Bucket");
  EXPECT_EQ(s.web_seed, (std::vector<std::string>{"a.bin=https://x/a", "b.bin=https://x/b"}));
  // An empty code counts as given. The field then holds an empty string, unlike the unset field
  // that the defaults test expects.
  EXPECT_EQ(s.path_args.code, "");
  EXPECT_TRUE(s.path_args.conn_args.lan);
}

// `--lan` and `--compress` are left out of the command line, so their fields show whether a
// neighbouring option spills over.
TEST(ConnectionOptions, EveryOptionLandsInItsField) {
  Cli cli = parse_ok(argv_of({"send", "f", "--signal", "wss://sig.example/ws", "--relay", "--no-relay-fallback",
                              "--force-turn", "--transport", "https", "--multiconnect", "--interface",
                              "192.168.1.10", "--interface=10.0.0.5", "--interface", "fe80::1", "--bandwidth", "0.5",
                              "--compress-level", "max", "--cipher", "chacha20", "--wait", "0"}));
  const ConnArgs c = as<Send>(cli.command).path_args.conn_args;
  EXPECT_EQ(c.signal, "wss://sig.example/ws");
  EXPECT_TRUE(c.relay && c.no_relay_fallback && c.force_turn && c.multiconnect);
  EXPECT_FALSE(c.lan);
  EXPECT_EQ(c.transport, TransportArg::Https);
  // Three occurrences, in both spellings and both address families, add up in command-line order;
  // a later one does not replace an earlier one.
  EXPECT_EQ(ips(c.interface), (std::vector<std::string>{"192.168.1.10", "10.0.0.5", "fe80::1"}));
  EXPECT_EQ(c.bandwidth, 0.5);
  // Choosing a compression level does not switch compression on: the level becomes Max while this
  // field stays Off.
  EXPECT_EQ(c.compress, CompressArg::Off);
  EXPECT_EQ(c.compress_level, CompressLevelArg::Max);
  EXPECT_EQ(c.cipher, CipherArg::Chacha20);
  // A wait of 0 is a stored value, distinct from the empty optional that stands for no `--wait` at
  // all.
  EXPECT_EQ(c.wait, std::optional<std::uint64_t>(0));
}

TEST(ConnectionOptions, NumberForms) {
  struct Case {
    const char* bandwidth;
    double value;
  };
  // A leading plus, an exponent (+1.5e1 is 1.5 x 10 = 15) and a missing digit on either side of
  // the point are accepted. So is a negative number: parsing sets no lower bound. All these values
  // are exact in binary, so comparing with EXPECT_EQ is sound.
  const Case cases[] = {{"50", 50}, {"+1.5e1", 15}, {".5", 0.5}, {"5.", 5}, {"-2", -2}};
  for (const Case& c : cases) {
    // The value is joined with `=`, so `-2` is not a separate word that starts with a dash.
    Cli cli = parse_ok(argv_of({"batch", "q.json", std::string("--bandwidth=") + c.bandwidth}));
    EXPECT_EQ(as<Batch>(cli.command).conn_args.bandwidth, c.value) << c.bandwidth;
  }
  // 18446744073709551615 is 2^64 - 1, the largest value the field can hold. Parsing through a
  // signed integer or a double could not carry it exactly.
  Cli cli = parse_ok(argv_of({"batch", "q.json", "--wait", "18446744073709551615", "--transport", "https"}));
  const Batch b = as<Batch>(cli.command);
  EXPECT_EQ(b.queue, "q.json");
  EXPECT_EQ(b.conn_args.wait, std::optional<std::uint64_t>(UINT64_MAX));
  EXPECT_EQ(b.conn_args.transport, TransportArg::Https);
}

TEST(Code, WordsSwitch) {
  EXPECT_FALSE(as<Code>(parse_ok(argv_of({"code"})).command).words);
  EXPECT_TRUE(as<Code>(parse_ok(argv_of({"code", "--words"})).command).words);
}

TEST(Recv, DefaultsAndSelection) {
  Cli cli = parse_ok(argv_of({"recv"}));
  const Recv r = as<Recv>(cli.command);
  // These three are optionals, so the check is about presence: even an empty string given by the
  // user would count as set.
  EXPECT_FALSE(r.out || r.web_seed || r.path_args.code);
  EXPECT_FALSE(r.all || r.pick);
  EXPECT_TRUE(r.files.empty());
  expect_default_conn(r.path_args.conn_args);

  // Parsing looks only at the form of the words. A folder that does not exist, a web seed that is
  // no URL, and `--all`, `--pick` and `--files` together all pass here.
  Cli sel = parse_ok(argv_of({"recv", "--files", "3", "--out", "/no/such/dir", "--files=1,1", "--all", "--pick",
                              "--files", "+5,18446744073709551615", "--web-seed", "not a url", "--code", "c",
                              "--interface", "::1", "--interface", "::ffff:10.0.0.5"}));
  const Recv s = as<Recv>(sel.command);
  // Each `--files` is split at its commas and appended: 3, then 1,1, then +5 and the 64-bit
  // maximum. The list is neither sorted nor freed of duplicates.
  EXPECT_EQ(s.files, (std::vector<std::uint64_t>{3, 1, 1, 5, UINT64_MAX}));
  EXPECT_EQ(s.out, "/no/such/dir");
  EXPECT_TRUE(s.all && s.pick);
  EXPECT_EQ(s.web_seed, "not a url");
  EXPECT_EQ(s.path_args.code, "c");
  // The IPv4-mapped address keeps its IPv6 form and is not folded into 10.0.0.5.
  EXPECT_EQ(ips(s.path_args.conn_args.interface), (std::vector<std::string>{"::1", "::ffff:10.0.0.5"}));
}

// An empty list gets a sentence of its own instead of a count of 0. An empty path still counts and
// still gets its indented line, hence 3 files in the last row.
TEST(Recv, SummaryText) {
  struct Case {
    std::vector<std::string> saved;
    const char* text;
  } cases[] = {
      {{}, "nothing selected\n"},
      {{"/out/a.bin"}, "receive complete (1 file(s)):\n  /out/a.bin\n"},
      {{"/out/d0/f1.bin", "/out/d0/f10.bin", ""}, "receive complete (3 file(s)):\n  /out/d0/f1.bin\n  /out/d0/f10.bin\n  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(receive_summary_text(c.saved), c.text);
}

// A file saved under a numbered name has a line and a "renamed" event of
// its own, its names escaped on the terminal and kept as they are in JSON; one
// under its own name, or found at a numbered name by its bytes, has none.
TEST(Recv, AFileSavedUnderANumberedNameSaysWhereAndWhy) {
  using Why = agent::NameInTheWay;
  struct Case {
    agent::SavedFile file;
    const char* line;
    // Null means that no event may be produced; the expected line is then empty too.
    const char* event;
  } cases[] = {
      {{"set/g1.bin", "/out/set/g1 (1).bin", Why{Why::Kind::SideName, "g1.bin.zorva"}},
       "[receiver] set/g1.bin saved as g1 (1).bin: g1.bin.zorva is not this receiver's\n",
       "{\"event\":\"renamed\",\"name\":\"set/g1.bin\",\"savedAs\":\"set/g1 (1).bin\",\"why\":\"g1.bin.zorva is not this "
       "receiver's\"}"},
      {{"doc", "/out/doc (2)", Why{Why::Kind::NameTaken, "doc"}}, "[receiver] doc saved as doc (2): doc already exists\n",
       "{\"event\":\"renamed\",\"name\":\"doc\",\"savedAs\":\"doc (2)\",\"why\":\"doc already exists\"}"},
      {{"d/x\x1b.txt", "/out/d/x\x1b (1).txt", Why{Why::Kind::NameTaken, "x\x1b.txt"}},
       "[receiver] d/x\\u{1b}.txt saved as x\\u{1b} (1).txt: x\\u{1b}.txt already exists\n",
       "{\"event\":\"renamed\",\"name\":\"d/x\\u001b.txt\",\"savedAs\":\"d/x\\u001b (1).txt\",\"why\":\"x\\u001b.txt "
       "already exists\"}"},
      {{"set/b.bin", "/out/set/b.bin", std::nullopt}, "", nullptr},
      {{"set/c.bin", "/out/set/c (1).bin", std::nullopt}, "", nullptr},
  };
  for (const auto& c : cases) {
    // The line gives the new name without its folder (`g1 (1).bin`), while the event's `savedAs`
    // keeps the folder inside the transfer (`set/g1 (1).bin`). Neither shows the output folder
    // `/out`.
    EXPECT_EQ(saved_as_line(c.file), c.line) << c.file.path;
    const auto ev = saved_as_event(c.file);
    if (!c.event) {
      EXPECT_FALSE(ev) << c.file.path;
      // Without an event there is nothing to dereference, so the row ends here.
      continue;
    }
    // Fatal on purpose, because the next check dereferences the event.
    ASSERT_TRUE(ev) << c.file.path;
    EXPECT_EQ(event_line(*ev), c.event);
  }
}

// The answer is taken from the parsed command alone, and no transfer runs here. `recv` gives true
// with each transport tried, while `send` and `config` give false.
TEST(Recv, OnlyASuccessfulReceiveEndsWithoutTheTeardown) {
  struct Case {
    std::vector<std::string> argv;
    bool at_once;
  } cases[] = {
      {{"recv", "--code", "c"}, true},
      {{"recv", "--code", "c", "--transport", "https"}, true},
      {{"recv", "--code", "c", "--transport", "quic"}, true},
      {{"send", "--code", "c", "/tmp"}, false},
      {{"send", "--code", "c", "--transport", "quic", "/tmp"}, false},
      {{"config", "get", "language"}, false},
  };
  for (const auto& c : cases) {
    // These rows hold bare words, so the program name is put in front here. The label `c.argv[0]`
    // is therefore the subcommand.
    std::vector<std::string> argv{"zorva"};
    argv.insert(argv.end(), c.argv.begin(), c.argv.end());
    EXPECT_EQ(ends_without_teardown(parse_ok(argv).command), c.at_once) << c.argv[0];
  }
}

TEST(LinkDiagnostics, Defaults) {
  EXPECT_TRUE(std::holds_alternative<Interfaces>(parse_ok(argv_of({"interfaces"})).command));
  const EgressCheck e = as<EgressCheck>(parse_ok(argv_of({"egress-check"})).command);
  EXPECT_TRUE(e.interface.empty());
  // No host is represented by an empty string here, not by an empty optional.
  EXPECT_EQ(e.host, "");
  const SpeedCheck s = as<SpeedCheck>(
      parse_ok(argv_of({"speed-check", "--interface", "10.0.0.1", "--interface", "::1", "--mb", "0"})).command);
  EXPECT_EQ(ips(s.interface), (std::vector<std::string>{"10.0.0.1", "::1"}));
  EXPECT_EQ(s.path, "/100MB.bin");
  // An explicit 0 is kept and not replaced by the default of 6 checked below.
  EXPECT_EQ(s.mb, 0u);
  EXPECT_EQ(as<SpeedCheck>(parse_ok(argv_of({"speed-check"})).command).mb, 6u);
}

TEST(SpeedtestAndBenchmark, DefaultsAndValues) {
  const Speedtest d = as<Speedtest>(parse_ok(argv_of({"speedtest"})).command);
  EXPECT_EQ(d.server, "http://127.0.0.1:8080");
  EXPECT_EQ(d.transport, "quic");
  EXPECT_EQ(d.streams, 8u);
  EXPECT_EQ(d.secs, 10u);
  EXPECT_FALSE(d.multiconnect);
  const Speedtest t = as<Speedtest>(
      parse_ok(argv_of({"speedtest", "--transport", "TCP", "--streams", "0", "--secs", "60", "--interface", "1.2.3.4"}))
          .command);
  // The transport is plain text in this command, unlike the enum in the connection options, so the
  // capitals survive parsing. A stream count of 0 passes as well.
  EXPECT_EQ(t.transport, "TCP");
  EXPECT_EQ(t.streams, 0u);
  EXPECT_EQ(t.secs, 60u);
  // Naming an interface does not switch multiconnect on by itself.
  EXPECT_FALSE(t.multiconnect);
  // Nested commands are unwrapped in two steps: the outer record holds a command of its own, which
  // holds the record with the options.
  const auto h = as<benchmark::Hardware>(as<Benchmark>(parse_ok(argv_of({"benchmark", "hardware"})).command).command);
  EXPECT_EQ(h.mb, 1024u);
  EXPECT_FALSE(h.path || h.loopback);
  const auto h2 = as<benchmark::Hardware>(
      as<Benchmark>(parse_ok(argv_of({"benchmark", "hardware", "--mb", "10", "--path", "/tmp", "--loopback"})).command)
          .command);
  EXPECT_EQ(h2.mb, 10u);
  EXPECT_EQ(h2.path, "/tmp");
  EXPECT_TRUE(h2.loopback);
}

TEST(AccountAndLocalState, Records) {
  const Login l = as<Login>(parse_ok(argv_of({"login"})).command);
  EXPECT_FALSE(l.google || l.device || l.setup_2fa);
  const Login gd = as<Login>(parse_ok(argv_of({"login", "--google", "--device"})).command);
  // The parser lets both login switches through together and picks neither over the other.
  EXPECT_TRUE(gd.google && gd.device && !gd.setup_2fa);
  EXPECT_TRUE(as<Login>(parse_ok(argv_of({"login", "--setup-2fa", "--google"})).command).setup_2fa);
  EXPECT_TRUE(std::holds_alternative<Logout>(parse_ok(argv_of({"logout", "--json"})).command));
  EXPECT_TRUE(std::holds_alternative<Whoami>(parse_ok(argv_of({"whoami"})).command));
  // The global `--yes` and the command's own `--confirm` stay separate fields. Parsing must not
  // turn one into the other; code that acts on the command sees exactly which was given.
  Cli reset = parse_ok(argv_of({"--yes", "profile-reset"}));
  EXPECT_FALSE(as<ProfileReset>(reset.command).confirm);
  EXPECT_TRUE(reset.assume_yes);
  EXPECT_TRUE(as<ProfileReset>(parse_ok(argv_of({"profile-reset", "--confirm"})).command).confirm);

  Cli clear = parse_ok(argv_of({"diagnostics", "clear", "--yes"}));
  // The same separation holds one level deeper, with `--yes` placed after the nested command.
  EXPECT_FALSE(as<diagnostics::Clear>(as<Diagnostics>(clear.command).command).confirm);
  EXPECT_TRUE(as<diagnostics::Clear>(as<Diagnostics>(parse_ok(argv_of({"diagnostics", "clear", "--confirm"})).command).command)
                  .confirm);
  EXPECT_TRUE(std::holds_alternative<diagnostics::Status>(
      as<Diagnostics>(parse_ok(argv_of({"diagnostics", "status"})).command).command));

  // Returns the inner command by value, since the parsed command line it comes from is a temporary
  // that is gone once the lambda returns.
  auto config = [](std::initializer_list<std::string> w) {
    return as<Config>(parse_ok(argv_of(w)).command).command;
  };
  const auto set = as<config::Set>(config({"config", "set", "diagnostics_enabled", "false"}));
  EXPECT_EQ(set.key, "diagnostics_enabled");
  // The value stays text: `false` is not turned into a boolean at this stage.
  EXPECT_EQ(set.value, "false");
  // Commas do not split a config value, in contrast to `--files`.
  EXPECT_EQ(as<config::Set>(config({"config", "set", "k", "a,b,c"})).value, "a,b,c");
  // The `--` ends option parsing so that `-1` can be a value; the marker itself is not stored.
  EXPECT_EQ(as<config::Set>(config({"config", "set", "k", "--", "-1"})).value, "-1");
  EXPECT_EQ(as<config::Set>(config({"config", "set", "k", ""})).value, "");
  EXPECT_EQ(as<config::Get>(config({"config", "get", "k"})).key, "k");
  EXPECT_EQ(as<config::Unset>(config({"config", "unset", "k"})).key, "k");
  EXPECT_FALSE(as<config::List>(config({"config", "list"})).all);
  EXPECT_TRUE(as<config::List>(config({"config", "list", "--all"})).all);
  EXPECT_TRUE(std::holds_alternative<config::Path>(config({"config", "path"})));
}

}  // namespace
}  // namespace zorva::cli
