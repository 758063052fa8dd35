// Command lines the parser refuses: the exact report and the exit status.
#include "cli_test_util.hpp"

namespace zorva::cli {
namespace {

using testing::argv_of;
using testing::parse_exit;

// A command line paired with the whole report it must produce. The tables below build these as
// braced aggregates, so the order of the two fields matters: the arguments come first, then the
// text.
struct Refusal {
  // Starts with the program name, which the failure label in check skips.
  std::vector<std::string> argv;
  // Compared in full, so spacing, blank lines and the order of listed values all count.
  std::string text;
};

// The closing hint shared by the expected reports in the three tables. It brings its own blank
// line in front, so a case's text stops at its last visible character; a newline there as well
// would make the comparison fail.
const std::string kMore = "\n\nFor more information, try '--help'.\n";

// Runs each case through parse_exit and compares status, output stream and text. The checks are
// EXPECT rather than ASSERT, so one wrong report does not hide the results of the cases after it.
void check(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    ParseExit e = parse_exit(c.argv);
    std::string shown;
    // Begins at 1 to leave out the program name. For zorva, send, a the label is " send a", which
    // tells the reader which row of the table failed.
    for (std::size_t i = 1; i < c.argv.size(); ++i) shown += " " + c.argv[i];
    EXPECT_EQ(e.code, 2) << shown;
    // A refusal must not be marked for standard output, where it would mix with the results a
    // calling script reads.
    EXPECT_FALSE(e.to_stdout) << shown;
    EXPECT_EQ(e.text, c.text) << shown;
  }
}

// Errors met before or just after the subcommand is known. The usage line follows how far parsing
// got: an unknown word is reported against zorva itself, while a repeated --json after code is
// reported against zorva code. Values match by exact case, so Paranoid is refused even though
// paranoid is offered as the tip. A tip needs a near match: sned leads to send, frobnicate to
// nothing.
TEST(Refusals, GlobalAndTopLevel) {
  // The first report lists the subcommands in order, so adding, renaming or moving one in the
  // command table means changing this text too. In the last case the byte 0xff can't occur in
  // UTF-8, and the report does not echo the argument.
  check({
      {argv_of({"--json"}),
       "error: 'zorva' requires a subcommand but one was not provided\n"
       "  [subcommands: send, batch, code, interfaces, egress-check, speed-check, speedtest, benchmark, recv, s3, "
       "cloud, tag, login, logout, whoami, profile-reset, diagnostics, config, help]\n\n"
       "Usage: zorva [OPTIONS] <COMMAND>" + kMore},
      {argv_of({"sned", "a"}),
       "error: unrecognized subcommand 'sned'\n\n  tip: a similar subcommand exists: 'send'\n\n"
       "Usage: zorva [OPTIONS] <COMMAND>" + kMore},
      {argv_of({"frobnicate"}), "error: unrecognized subcommand 'frobnicate'\n\nUsage: zorva [OPTIONS] <COMMAND>" + kMore},
      {argv_of({"code", "--security-profile", "Paranoid"}),
       "error: invalid value 'Paranoid' for '--security-profile <SECURITY_PROFILE>'\n"
       "  [possible values: simple, standard, paranoid]\n\n  tip: a similar value exists: 'paranoid'" + kMore},
      {argv_of({"code", "--security-profile"}),
       "error: a value is required for '--security-profile <SECURITY_PROFILE>' but none was supplied\n"
       "  [possible values: simple, standard, paranoid]" + kMore},
      {argv_of({"code", "--json", "--json"}),
       "error: the argument '--json' cannot be used multiple times\n\nUsage: zorva code [OPTIONS]" + kMore},
      {argv_of({"--", "send", "a"}),
       "error: unexpected argument '--' found\n\n  tip: subcommand 'send' exists; to use it, remove the '--' before it\n\n"
       "Usage: zorva [OPTIONS] <COMMAND>" + kMore},
      {argv_of({"code", "extra"}), "error: unexpected argument 'extra' found\n\nUsage: zorva code [OPTIONS]" + kMore},
      {argv_of({"send", "a\xff"}),
       "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: zorva send [OPTIONS] <FILE>..." + kMore},
  });
}

// The usage line depends on the kind of error. When a required argument is missing it shows the
// options already given, so send --lan yields "--lan <FILE>...", whereas a repeated option yields
// the general "[OPTIONS] <FILE>...". An unknown option with a near match shows that match, as
// --cod does with --code. Reports of an invalid or missing value have no usage line at all.
TEST(Refusals, SendBatchAndConnectionOptions) {
  // Some pairs here differ only in form. --wait=-1 hands -1 to the number parser, which rejects
  // the digit, but --bandwidth followed by a separate -1 is read as an unknown argument.
  // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. In --signal
  // --lan the second option is not swallowed as the value of the first.
  check({
      {argv_of({"send"}),
       "error: the following required arguments were not provided:\n  <FILE>...\n\nUsage: zorva send <FILE>..." + kMore},
      {argv_of({"send", "--lan"}),
       "error: the following required arguments were not provided:\n  <FILE>...\n\n"
       "Usage: zorva send --lan <FILE>..." + kMore},
      {argv_of({"send", "a", "--mirror-s3", "x", "--mirror-s3", "y"}),
       "error: the argument '--mirror-s3 <PROFILE>' cannot be used multiple times\n\n"
       "Usage: zorva send [OPTIONS] <FILE>..." + kMore},
      {argv_of({"send", "a", "--cod", "x"}),
       "error: unexpected argument '--cod' found\n\n  tip: a similar argument exists: '--code'\n\n"
       "Usage: zorva send --code <CODE> <FILE>..." + kMore},
      {argv_of({"send", "a", "--zzzz"}),
       "error: unexpected argument '--zzzz' found\n\n  tip: to pass '--zzzz' as a value, use '-- --zzzz'\n\n"
       "Usage: zorva send <FILE>..." + kMore},
      {argv_of({"send", "a", "--transport", "QUIC"}),
       "error: invalid value 'QUIC' for '--transport <TRANSPORT>'\n  [possible values: auto, quic, https]" + kMore},
      {argv_of({"send", "a", "--cipher", "AES128"}),
       "error: invalid value 'AES128' for '--cipher <CIPHER>'\n  [possible values: auto, aes128, aes256, chacha20]" +
           kMore},
      {argv_of({"send", "a", "--compress", "zstdd"}),
       "error: invalid value 'zstdd' for '--compress <COMPRESS>'\n  [possible values: off, zstd, lz4]\n\n"
       "  tip: a similar value exists: 'zstd'" + kMore},
      {argv_of({"send", "a", "--interface", "eth0"}),
       "error: invalid value 'eth0' for '--interface <IP>': invalid IP address syntax" + kMore},
      {argv_of({"send", "a", "--interface", "10.0.0.5:443"}),
       "error: invalid value '10.0.0.5:443' for '--interface <IP>': invalid IP address syntax" + kMore},
      {argv_of({"send", "a", "--bandwidth", "fast"}),
       "error: invalid value 'fast' for '--bandwidth <MBPS>': invalid float literal" + kMore},
      {argv_of({"send", "a", "--wait", "18446744073709551616"}),
       "error: invalid value '18446744073709551616' for '--wait <SECS>': number too large to fit in target type" +
           kMore},
      {argv_of({"send", "a", "--wait=-1"}),
       "error: invalid value '-1' for '--wait <SECS>': invalid digit found in string" + kMore},
      {argv_of({"send", "a", "--bandwidth", "-1"}),
       "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n\n"
       "Usage: zorva send [OPTIONS] <FILE>..." + kMore},
      {argv_of({"send", "a", "--signal"}), "error: a value is required for '--signal <SIGNAL>' but none was supplied" + kMore},
      {argv_of({"send", "a", "--signal", "--lan"}),
       "error: a value is required for '--signal <SIGNAL>' but none was supplied" + kMore},
      {argv_of({"send", "a", "--lan=yes"}),
       "error: unexpected value 'yes' for '--lan' found; no more were expected\n\nUsage: zorva send --lan <FILE>..." +
           kMore},
      {argv_of({"send", "a", "--relay", "--relay"}),
       "error: the argument '--relay' cannot be used multiple times\n\nUsage: zorva send [OPTIONS] <FILE>..." + kMore},
      {argv_of({"batch"}),
       "error: the following required arguments were not provided:\n  <QUEUE>\n\nUsage: zorva batch <QUEUE>" + kMore},
      {argv_of({"batch", "q.json", "--code", "x"}),
       "error: unexpected argument '--code' found\n\n  tip: a similar argument exists: '--compress'\n\n"
       "Usage: zorva batch --compress <COMPRESS> <QUEUE>" + kMore},
  });
}

// --files is split at commas before its numbers are parsed, so "1,,2" fails on the empty middle
// piece and the report quotes '' rather than the whole list. A lone "-" is accepted as the value
// of --streams and fails only as a number, unlike the separate -1 given to config set.
TEST(Refusals, RecvAndDiagnostics) {
  // For the two login options that exclude each other, the one given first is named first and is
  // the one kept in the usage line, hence both orders. With config set k only <VALUE> is listed as
  // missing, though the usage still shows <KEY>. benchmark --json gets a short error because an
  // option was given; benchmark alone gets the help checked in the next test.
  check({
      {argv_of({"recv", "--files", "1,,2"}),
       "error: invalid value '' for '--files <FILES>': cannot parse integer from empty string" + kMore},
      {argv_of({"recv", "--files=-1"}),
       "error: invalid value '-1' for '--files <FILES>': invalid digit found in string" + kMore},
      {argv_of({"recv", "--files", "x"}),
       "error: invalid value 'x' for '--files <FILES>': invalid digit found in string" + kMore},
      {argv_of({"recv", "--files", "18446744073709551616"}),
       "error: invalid value '18446744073709551616' for '--files <FILES>': number too large to fit in target type" +
           kMore},
      {argv_of({"recv", "--web-seed", "a", "--web-seed", "b"}),
       "error: the argument '--web-seed <URL>' cannot be used multiple times\n\nUsage: zorva recv [OPTIONS]" + kMore},
      {argv_of({"recv", "--mirror-s3", "x"}),
       "error: unexpected argument '--mirror-s3' found\n\nUsage: zorva recv [OPTIONS]" + kMore},
      {argv_of({"interfaces", "--host", "x"}),
       "error: unexpected argument '--host' found\n\nUsage: zorva interfaces [OPTIONS]" + kMore},
      {argv_of({"speed-check", "--mb", "1.5"}),
       "error: invalid value '1.5' for '--mb <MB>': invalid digit found in string" + kMore},
      {argv_of({"speedtest", "--streams", "-"}),
       "error: invalid value '-' for '--streams <STREAMS>': invalid digit found in string" + kMore},
      {argv_of({"login", "--device", "--setup-2fa"}),
       "error: the argument '--device' cannot be used with '--setup-2fa'\n\nUsage: zorva login --device" + kMore},
      {argv_of({"login", "--setup-2fa", "--device"}),
       "error: the argument '--setup-2fa' cannot be used with '--device'\n\nUsage: zorva login --setup-2fa" + kMore},
      {argv_of({"logout", "--confirm"}),
       "error: unexpected argument '--confirm' found\n\nUsage: zorva logout [OPTIONS]" + kMore},
      {argv_of({"config", "set", "k", "-1"}),
       "error: unexpected argument '-1' found\n\n  tip: to pass '-1' as a value, use '-- -1'\n\n"
       "Usage: zorva config set [OPTIONS] <KEY> <VALUE>" + kMore},
      {argv_of({"config", "set", "k"}),
       "error: the following required arguments were not provided:\n  <VALUE>\n\nUsage: zorva config set <KEY> <VALUE>" +
           kMore},
      {argv_of({"config", "get", "a", "b"}),
       "error: unexpected argument 'b' found\n\nUsage: zorva config get [OPTIONS] <KEY>" + kMore},
      {argv_of({"config", "list", "--all=1"}),
       "error: unexpected value '1' for '--all' found; no more were expected\n\nUsage: zorva config list --all" + kMore},
      {argv_of({"benchmark", "--json"}),
       "error: 'zorva benchmark' requires a subcommand but one was not provided\n  [subcommands: hardware, help]\n\n"
       "Usage: zorva benchmark [OPTIONS] <COMMAND>" + kMore},
  });
}

// A command that needs a subcommand and gets nothing at all answers with its help text, yet still
// counts as a refusal: status 2, and not on standard output. Only a fragment of the help is
// compared, so descriptions can change without touching this test.
TEST(Refusals, BareParentsShowTheirHelpAsAnError) {
  // The empty list stands for plain zorva. Each element spells out its vector type because the
  // loop could not deduce one from nested braces alone.
  for (auto words : {std::vector<std::string>{}, std::vector<std::string>{"benchmark"},
                     std::vector<std::string>{"diagnostics"}, std::vector<std::string>{"config"},
                     std::vector<std::string>{"cloud"}, std::vector<std::string>{"cloud", "portal"},
                     std::vector<std::string>{"s3"}, std::vector<std::string>{"tag"}}) {
    std::vector<std::string> argv{"zorva"};
    argv.insert(argv.end(), words.begin(), words.end());
    ParseExit e = parse_exit(argv);
    EXPECT_EQ(e.code, 2);
    EXPECT_FALSE(e.to_stdout);
    // Rebuilds the command path the usage line must show: cloud and portal give "zorva cloud
    // portal", so a nested parent has to name its whole path and not just its last word.
    std::string bin = "zorva";
    for (const std::string& w : words) bin += " " + w;
    // The newline in front requires the usage to start a line of its own below some earlier text,
    // and the list of commands must follow after exactly one blank line.
    EXPECT_NE(e.text.find("\nUsage: " + bin + " [OPTIONS] <COMMAND>\n\nCommands:\n"), std::string::npos) << e.text;
  }
}

}  // namespace
}  // namespace zorva::cli
