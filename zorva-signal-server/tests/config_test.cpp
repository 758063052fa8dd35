// Start-up configuration: number forms, flags, environment rule, trusted
// proxies, addresses and the log filter.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <regex>
#include <unistd.h>

#include <zorva/server/env.hpp>
#include <zorva/server/ip.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/server_config.hpp>
#include <zorva/server/trusted_proxies.hpp>
#include <zorva/test/support.hpp>

namespace zorva::server {
namespace {

// The comparisons against plain numbers also prove that a value came back, since a refused text
// yields an empty result. The unsigned form takes one leading plus sign and digits, up to 2^64 -
// 1.
TEST(NumberForms, UnsignedSignedAndFloat) {
  EXPECT_EQ(parse_unsigned("+8080"), 8080u);
  EXPECT_EQ(parse_unsigned("18446744073709551615"), 18446744073709551615ull);
  // 18446744073709551616 is one past the largest 64-bit value, so it is refused rather than
  // wrapped or clamped. Exponents, hex prefixes and leading blanks are refused too.
  for (const char* bad : {"", "+", "-5", "1e3", " 1", "18446744073709551616", "0x10"})
    EXPECT_FALSE(parse_unsigned(bad)) << bad;
  EXPECT_EQ(parse_signed("-1"), -1);
  // The most negative value has no positive 64-bit counterpart, so a parser that reads the digits
  // first and negates afterwards would overflow here.
  EXPECT_EQ(parse_signed("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"+", "-", "9223372036854775808", "--1", "+-1"}) EXPECT_FALSE(parse_signed(bad)) << bad;
  EXPECT_EQ(parse_float("1.5"), 1.5);
  EXPECT_EQ(parse_float("-.5e1"), -5.0);
  EXPECT_TRUE(std::isinf(*parse_float("Infinity")));
  EXPECT_TRUE(std::isnan(*parse_float("NaN")));
  // The whole text has to be a number: "50ms" and "1.5 " fail although they start with valid
  // digits, and "." fails because it has none.
  for (const char* bad : {"abc", "", "1e", " 1", "1.5 ", "50ms", "."}) EXPECT_FALSE(parse_float(bad)) << bad;
}

// Runs read_flags over argument lists and compares the resulting Flags and ServerConfig with the
// expected values. Bad input never raises the usage flag in these rows; it falls back in a way
// that depends on the flag.
TEST(Flags, ReadByTheirRules) {
  struct Case {
    std::vector<std::string> args;
    std::string addr;
    std::uint64_t max_conns;
    std::int64_t rate;
    double loss;
    std::uint64_t delay;
    bool relay;
    // Empty when the flag is absent, and also when its last use has no value after it.
    std::optional<std::string> relay_addr;
  };
  // A bad or missing number for -max-conns keeps what was there, so "7" followed by "bad" stays 7.
  // A trailing -chaos-loss instead resets 0.3 to 0, and a trailing --relay-tcp-addr drops ":9". A
  // flag that takes a value consumes the next argument even if it looks like a flag, so "-addr
  // -enable-relay" sets the address and leaves the relay off. The "-addr=:9000" form has no
  // effect.
  const std::vector<Case> cases = {
      {{}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"--max-conns", "0"}, ":8080", 0, 1048576, 0, 0, false, std::nullopt},
      {{"-max-conns", "-5"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-max-conns", "1e3"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-max-conns", "7", "-max-conns", "bad"}, ":8080", 7, 1048576, 0, 0, false, std::nullopt},
      {{"-max-conns"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-relay-bytes-per-sec", "-1"}, ":8080", 10000, -1, 0, 0, false, std::nullopt},
      {{"-relay-bytes-per-sec", "+"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-chaos-loss", "abc"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-chaos-loss", "0.3", "-chaos-loss"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-chaos-loss", "1.5"}, ":8080", 10000, 1048576, 1.5, 0, false, std::nullopt},
      {{"-chaos-delay-ms", "50ms"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-chaos-delay-ms", "+40"}, ":8080", 10000, 1048576, 0, 40, false, std::nullopt},
      {{"-addr", "-enable-relay"}, "-enable-relay", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-addr=:9000"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-max-rooms", "100", "-allow-origin", "-enable-relay"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-help", "--enable-relay"}, ":8080", 10000, 1048576, 0, 0, true, std::nullopt},
      {{"--relay-tcp-addr", ":9"}, ":8080", 10000, 1048576, 0, 0, false, ":9"},
      {{"--relay-tcp-addr", ":9", "--relay-tcp-addr"}, ":8080", 10000, 1048576, 0, 0, false, std::nullopt},
      {{"-validate-policy", "--addr", "127.0.0.1:1"}, "127.0.0.1:1", 10000, 1048576, 0, 0, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // Fresh objects for each row, so every field a row does not set shows its default.
    Flags f;
    ServerConfig cfg;
    read_flags(c.args, f, cfg);
    // The empty row has no first argument to use as a label, so it needs its own text.
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_FALSE(f.usage) << label;
    EXPECT_EQ(f.listen_addr, c.addr) << label;
    EXPECT_EQ(cfg.max_conns, c.max_conns) << label;
    // No row sets this limit, so it has to keep its default of 64 throughout.
    EXPECT_EQ(cfg.max_conns_per_ip, 64u) << label;
    EXPECT_EQ(cfg.relay_bytes_per_sec, c.rate) << label;
    EXPECT_EQ(cfg.chaos_loss, c.loss) << label;
    EXPECT_EQ(cfg.chaos_delay_ms, c.delay) << label;
    EXPECT_EQ(cfg.enable_relay, c.relay) << label;
    EXPECT_EQ(cfg.relay_tcp_addr, c.relay_addr) << label;
  }
  Flags f;
  ServerConfig cfg;
  read_flags({"-enable-relay", "-h", "-max-conns", "3"}, f, cfg);
  EXPECT_TRUE(f.usage);
  EXPECT_EQ(cfg.max_conns, 10000u);  // nothing after -h is read
  Flags g;
  read_flags({"-chaos-loss", "nan"}, g, cfg);
  // NaN is unequal to everything, itself included, so an equality check could not confirm it.
  EXPECT_TRUE(std::isnan(cfg.chaos_loss));
}

// Blank text, including non-ASCII whitespace, and bytes that are not valid UTF-8 both read as if
// the variable were not set. The variable is removed at the end of its use so that later tests do
// not inherit it.
TEST(Environment, SharedReadingRule) {
  ::setenv("ZORVA_TEST_VAR", "   ", 1);
  EXPECT_FALSE(env_value("ZORVA_TEST_VAR"));
  ::setenv("ZORVA_TEST_VAR", "\xE3\x80\x80", 1);  // U+3000 only
  EXPECT_FALSE(env_value("ZORVA_TEST_VAR"));
  ::setenv("ZORVA_TEST_VAR", "\xFF", 1);
  EXPECT_FALSE(env_value("ZORVA_TEST_VAR"));
  ::setenv("ZORVA_TEST_VAR", " postgres://x ", 1);
  // env_value uses trimming only to decide whether there is a value; the text it returns keeps its
  // outer blanks, and env_trimmed is the one that strips them.
  EXPECT_EQ(env_value("ZORVA_TEST_VAR"), " postgres://x ");
  EXPECT_EQ(env_trimmed("ZORVA_TEST_VAR"), "postgres://x");
  ::unsetenv("ZORVA_TEST_VAR");
  // Case and surrounding blanks do not matter for the accepted words.
  for (const char* on : {"1", "on", "TRUE", " yes ", "On"}) EXPECT_TRUE(switch_value(on)) << on;
  // Anything outside the accepted words means off, so even "enabled", "y" and "2" do not turn a
  // switch on.
  for (const char* off : {"0", "off", "false", "no", "enabled", "maybe", "2", "y", ""})
    EXPECT_FALSE(switch_value(off)) << off;
}

TEST(IpAddr, StrictFormsAndCanonicalText) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  };
  // Octets with a leading zero, ports, brackets, zone suffixes and prefixes are refused. On output
  // the longest run of zero groups becomes "::", and the leftmost run wins a tie:
  // 2001:db8:0:0:1:0:0:1 gives 2001:db8::1:0:0:1. A single zero group is written out.
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"0.0.0.0", "0.0.0.0"},
      {"01.2.3.4", nullptr},
      {"192.0.2.1:80", nullptr},
      {"256.1.1.1", nullptr},
      {"1.2.3", nullptr},
      {"0:0:0:0:0:0:0:1", "::1"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1"},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0"},
      {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
      {"::", "::"},
      {"[::1]", nullptr},
      {"fe80::1%3", nullptr},
      {" ::1", nullptr},
      {"1::2::3", nullptr},
      {"", nullptr},
      {"::/0", nullptr},
  };
  for (const auto& c : cases) {
    auto a = IpAddr::parse(c.in);
    if (!c.out) {
      EXPECT_FALSE(a) << c.in;
      continue;
    }
    // The fatal form leaves the test here, because the next line dereferences the result.
    ASSERT_TRUE(a) << c.in;
    EXPECT_EQ(a->to_string(), c.out) << c.in;
  }
  // Parsing keeps an IPv4-mapped address as IPv6; only canonical() turns it into the plain IPv4
  // address.
  auto mapped = *IpAddr::parse("::ffff:10.1.2.3");
  EXPECT_TRUE(mapped.v6);
  EXPECT_EQ(mapped.canonical().to_string(), "10.1.2.3");
  EXPECT_FALSE(mapped.canonical().v6);
}

TEST(TrustedProxies, ParsingAndMatching) {
  std::vector<std::string> warn;
  auto list = parse_trusted_proxies("10.0.0.0/8, 192.168.1.10", &warn);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].address.to_string(), "10.0.0.0");
  EXPECT_EQ(list[0].prefix, 8);
  // An IPv4 entry without a prefix stands for that one host, hence 32.
  EXPECT_EQ(list[1].prefix, 32);
  EXPECT_TRUE(warn.empty());

  warn.clear();
  list = parse_trusted_proxies("10.0.0.0 / 8", &warn);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].prefix, 32);
  ASSERT_EQ(warn.size(), 2u);
  EXPECT_EQ(warn[0], "zorva-signal: WARNING \u2014 ignoring malformed ZORVA_TRUSTED_PROXIES entry /");
  EXPECT_EQ(warn[1], "zorva-signal: WARNING \u2014 ignoring malformed ZORVA_TRUSTED_PROXIES entry 8");

  warn.clear();
  // Empty pieces between separators are skipped without a warning.
  EXPECT_TRUE(parse_trusted_proxies(",,\t,", &warn).empty());
  EXPECT_TRUE(warn.empty());
  warn.clear();
  // A newline is not a separator, so both addresses form one malformed entry, and the warning
  // quotes it whole.
  EXPECT_TRUE(parse_trusted_proxies("10.0.0.1\n10.0.0.2", &warn).empty());
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0], "zorva-signal: WARNING \u2014 ignoring malformed ZORVA_TRUSTED_PROXIES entry 10.0.0.1\n10.0.0.2");

  // Each bad entry is left out of the list and gives exactly one warning. The prefix limit follows
  // the address family: 32 for IPv4 and 128 for IPv6.
  for (const char* bad : {"10.0.0.1/33", "::/129", "10.0.0.0/", "10.0.0.0/-8", "010.0.0.1", "[::1]",
                          "fe80::1%3", "proxy.example"}) {
    warn.clear();
    EXPECT_TRUE(parse_trusted_proxies(bad, &warn).empty()) << bad;
    EXPECT_EQ(warn.size(), 1u) << bad;
  }
  EXPECT_EQ(parse_trusted_proxies("10.0.0.0/+8")[0].prefix, 8);
  EXPECT_EQ(parse_trusted_proxies("10.0.0.0/08")[0].prefix, 8);
  EXPECT_EQ(parse_trusted_proxies("::/128")[0].prefix, 128);

  auto net = parse_trusted_proxies("10.0.0.5/24")[0];
  EXPECT_EQ(net.address.to_string(), "10.0.0.5");  // kept as written
  EXPECT_TRUE(net.matches(*IpAddr::parse("10.0.0.255")));
  EXPECT_FALSE(net.matches(*IpAddr::parse("10.0.1.0")));
  // A zero prefix matches every address of its own family but none of the other, so covering all
  // peers takes both entries.
  auto all4 = parse_trusted_proxies("10.0.0.0/0")[0];
  auto all6 = parse_trusted_proxies("::/0")[0];
  EXPECT_TRUE(all4.matches(*IpAddr::parse("203.0.113.9")));
  EXPECT_FALSE(all4.matches(*IpAddr::parse("::1")));
  EXPECT_TRUE(all6.matches(*IpAddr::parse("::1")));
  EXPECT_FALSE(all6.matches(*IpAddr::parse("203.0.113.9")));
  // A dual-stack peer is matched in its plain IPv4 form.
  auto eight = parse_trusted_proxies("10.0.0.0/8")[0];
  EXPECT_FALSE(eight.matches(*IpAddr::parse("::ffff:10.1.2.3")));
  EXPECT_TRUE(eight.matches(IpAddr::parse("::ffff:10.1.2.3")->canonical()));
}

TEST(LogFilter, Directives) {
  using L = Level;
  const std::string core = "zorva_signal_server", cloud = "zorva_signal_server::cloud",
                    quic = "zorva_signal_server::cloud_quic", portal = "zorva_signal_server::portal";
  auto f = [](std::optional<std::string> v) { return LogFilter::from_env_value(v); };
  // An unset variable gives the info level for all targets.
  auto unset = f(std::nullopt);
  EXPECT_TRUE(unset.enabled(L::Info, core));
  EXPECT_FALSE(unset.enabled(L::Debug, quic));
  auto warn = f("warn");
  EXPECT_FALSE(warn.enabled(L::Info, core));
  EXPECT_TRUE(warn.enabled(L::Error, cloud));
  auto cloud_debug = f("zorva_signal_server::cloud=debug");
  EXPECT_TRUE(cloud_debug.enabled(L::Debug, cloud));
  // Targets match by plain text prefix, not by "::" segments, so a directive for cloud also covers
  // cloud_quic.
  EXPECT_TRUE(cloud_debug.enabled(L::Debug, quic));
  // With no bare level in the value, targets that no directive names stay silent, errors included.
  EXPECT_FALSE(cloud_debug.enabled(L::Error, core));
  auto mixed = f("info,zorva_signal_server::portal=debug");
  // The directive naming the target takes precedence over the bare info level, which still governs
  // the rest.
  EXPECT_TRUE(mixed.enabled(L::Debug, portal));
  EXPECT_FALSE(mixed.enabled(L::Debug, core));
  EXPECT_TRUE(mixed.enabled(L::Info, core));
  // An unknown level voids only its own directive; portal then falls back to the bare info level.
  auto bad = f("info,zorva_signal_server::portal=loud");
  EXPECT_FALSE(bad.enabled(L::Debug, portal));
  EXPECT_TRUE(bad.enabled(L::Info, portal));
  EXPECT_FALSE(f("").enabled(L::Error, core));
  // A value that is set but holds no directive turns logging off, unlike an unset variable.
  EXPECT_FALSE(f(",,").enabled(L::Error, core));
  EXPECT_FALSE(f("OFF").enabled(L::Error, core));
}

// The time argument is in microseconds since the Unix epoch: 1700000000123456 splits into
// 1700000000 seconds, which is 22:13:20 UTC on that day, and the fraction .123456. Fields keep the
// order given, numbers stay unquoted, and the newline in "a\nb" is escaped so that a record
// remains one line.
TEST(LogLine, MembersInOrder) {
  std::string line = format_log_line(Level::Warn, "zorva_signal_server",
                                     {{"event", "x"}, {"ip", "192.0.2.1"}, {"reason", "a\nb"}, {"n", 3}},
                                     1700000000123456);
  EXPECT_EQ(line,
            "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"level\":\"WARN\",\"fields\":{\"event\":\"x\","
            "\"ip\":\"192.0.2.1\",\"reason\":\"a\\nb\",\"n\":3},\"target\":\"zorva_signal_server\"}");
}

}  // namespace
}  // namespace zorva::server

namespace zorva::server {
namespace {

// Points descriptor 2 at a temporary file while logging, then restores it and inspects what was
// written.
TEST(LogOutput, FilteredJsonLinesOnStandardError) {
  test::TempDir dir;
  std::string path = (dir / "stderr.txt").string();
  // Keeps a second handle on the real standard error, which is needed to put it back afterwards.
  int saved = ::dup(2);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Checked before the redirect, so leaving the test here does not leave standard error pointing
  // elsewhere.
  ASSERT_GE(fd, 0);
  ::dup2(fd, 2);
  ::close(fd);
  ::setenv("NO_COLOR", "1", 1);
  // log_event takes no filter argument, so the filter has to be installed before the first event.
  // The info event below is dropped by the bare warn level, while the debug event passes through
  // the portal directive.
  init_logging_with(LogFilter::from_env_value("warn,zorva_signal_server::portal=debug"));
  log_event(Level::Info, "zorva_signal_server", {{"event", "hidden"}});
  log_event(Level::Warn, "zorva_signal_server", {{"event", "rate_key_is_proxy"}, {"ip", "10.0.0.1"}});
  log_event(Level::Debug, "zorva_signal_server::portal", {{"event", "shown"}, {"ok", true}});
  // Plain text bypasses the JSON format and carries no level; it must come out unchanged, leading
  // blanks included.
  eprint_line("  a banner line");
  ::dup2(saved, 2);
  ::close(saved);
  ::unsetenv("NO_COLOR");
  std::string out = test::read_file(path);
  std::vector<std::string> lines;
  // Collects only pieces that end in a newline, so an unterminated last line would be missing and
  // fail the count below.
  for (std::size_t i = 0, j; (j = out.find('\n', i)) != std::string::npos; i = j + 1) lines.push_back(out.substr(i, j - i));
  ASSERT_EQ(lines.size(), 3u) << out;
  // The timestamp is the current time, so only its shape is checked; the rest of the record must
  // match exactly, from first to last character.
  std::regex warn(R"re(^\{"timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z","level":"WARN","fields":\{"event":"rate_key_is_proxy","ip":"10\.0\.0\.1"\},"target":"zorva_signal_server"\}$)re");
  EXPECT_TRUE(std::regex_match(lines[0], warn)) << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"DEBUG","fields":{"event":"shown","ok":true},"target":"zorva_signal_server::portal")"),
            std::string::npos)
      << lines[1];
  EXPECT_EQ(lines[2], "  a banner line");
  // With NO_COLOR set, no escape byte may appear anywhere in the output.
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace zorva::server
