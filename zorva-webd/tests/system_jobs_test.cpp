/*
 * Checks the conversions around the speed test and the hardware benchmark by calling them
 * directly: a start body becomes run options, progress and reports become JSON, and an account
 * becomes a label. A start body first passes the shape check on its raw text and is then read into
 * options. Rates that are not finite run through several tests, since they must neither reach the
 * JSON as numbers nor upset a ceiling or a droop. The cipher test is the one that changes settings
 * outside its own objects, so it resets them at its end.
 */
#include "system/system_jobs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/transport/tls_identity.hpp>

#include "account/follow_up.hpp"
#include "system/system_api.hpp"

namespace zorva::webd {
namespace {

using nlohmann::json;

// Passed in as the fallback server; the idle status also lists it as the one known server.
constexpr const char* kDefault = "http://127.0.0.1:8080";

TEST(SpeedTestStart, TheBodyReadsAsTheRunsOptions) {
  struct Case {
    const char* body;
    std::string server;
    // Only "https" and "HTTPS" select Https; "Https" and "tcp" are not refused but run as Quic.
    agent::SpeedtestTransport transport;
    // Absent values give 8 streams and 10 seconds. Given ones are clamped, not refused: 0 and 0
    // become 1 and 1, 100 and 60 become 16 and 20.
    std::uint64_t streams, secs;
    bool multiconnect;
    // Filled only when multiconnect is true; entries that are not IP addresses, such as "eth0",
    // are dropped without an error.
    std::vector<std::string> interfaces;
  } cases[] = {
      {"{}", kDefault, agent::SpeedtestTransport::Quic, 8, 10, false, {}},
      {R"({"server":"   "})", kDefault, agent::SpeedtestTransport::Quic, 8, 10, false, {}},
      {R"({"server":" http://x:1 "})", " http://x:1 ", agent::SpeedtestTransport::Quic, 8, 10, false, {}},
      {R"({"transport":"https"})", kDefault, agent::SpeedtestTransport::Https, 8, 10, false, {}},
      {R"({"transport":"HTTPS"})", kDefault, agent::SpeedtestTransport::Https, 8, 10, false, {}},
      {R"({"transport":"Https"})", kDefault, agent::SpeedtestTransport::Quic, 8, 10, false, {}},
      {R"({"transport":"tcp"})", kDefault, agent::SpeedtestTransport::Quic, 8, 10, false, {}},
      {R"({"streams":0,"secs":0})", kDefault, agent::SpeedtestTransport::Quic, 1, 1, false, {}},
      {R"({"streams":100,"secs":60})", kDefault, agent::SpeedtestTransport::Quic, 16, 20, false, {}},
      {R"({"multiconnect":true,"interfaces":["192.0.2.7","eth0","2001:db8::1"]})", kDefault,
       agent::SpeedtestTransport::Quic, 8, 10, true, {"192.0.2.7", "2001:db8::1"}},
      {R"({"multiconnect":false,"interfaces":["192.0.2.7"]})", kDefault, agent::SpeedtestTransport::Quic, 8, 10,
       false, {}},
      {R"({"interfaces":["192.0.2.7"]})", kDefault, agent::SpeedtestTransport::Quic, 8, 10, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const json body = json::parse(c.body);
    ASSERT_EQ(st_start_shape(c.body), std::nullopt);
    const auto o = st_start_options(body, kDefault);
    EXPECT_EQ(o.server, c.server);
    EXPECT_EQ(o.transport, c.transport);
    EXPECT_EQ(o.streams, c.streams);
    EXPECT_EQ(o.secs, c.secs);
    EXPECT_EQ(o.multiconnect, c.multiconnect);
    std::vector<std::string> got;
    for (const auto& ip : o.interfaces) got.push_back(ip.to_string());
    EXPECT_EQ(got, c.interfaces);
  }
}

// A refusal starts with the member's path, with an index inside an array, and its column is that
// of the value's last character: in {"streams":-1} the 1 stands at column 13. A body that is no
// object has no path and column 0.
TEST(SpeedTestStart, TheBodyReaderRefusesMembersOfTheWrongKind) {
  struct Case {
    const char* body;
    const char* detail;
  } cases[] = {
      {R"({"streams":-1})", "streams: invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"secs":2.5})", "secs: invalid type: floating point `2.5`, expected u64 at line 1 column 11"},
      {R"({"server":5})", "server: invalid type: integer `5`, expected a string at line 1 column 11"},
      {R"({"multiconnect":"yes"})", "multiconnect: invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {R"({"interfaces":["a",1]})", "interfaces[1]: invalid type: integer `1`, expected a string at line 1 column 20"},
      {R"([1])", "invalid type: sequence, expected a map at line 1 column 0"},
  };
  // The check takes the text, not parsed JSON, because a parsed value no longer knows its column.
  for (const auto& c : cases) EXPECT_EQ(st_start_shape(c.body), std::optional<std::string>(c.detail)) << c.body;
}

TEST(SpeedTestStatus, BeforeAnyRunAndWithRatesThatAreNotNumbers) {
  agent::SpeedtestProgress idle;
  EXPECT_EQ(speedtest_status_json(idle, {}, kDefault), json::parse(R"({
    "stage":"idle","liveBps":0.0,"serverName":"","pingMs":null,"downBps":null,"upBps":null,"links":[],
    "error":null,"knownServers":[{"name":"this daemon's signalling server","url":"http://127.0.0.1:8080"}],
    "history":[]})"));

  const double nan = std::numeric_limits<double>::quiet_NaN();
  agent::SpeedtestProgress p;
  p.stage = agent::kStageDone;
  p.live_bps = std::numeric_limits<double>::infinity();
  p.down_bps = nan;
  p.links = {{"eth0", 5.0, nan}};
  agent::SpeedtestResult r;
  r.server_name = "s";
  r.transport = agent::SpeedtestTransport::Https;
  r.down_bps = 1;
  r.up_bps = nan;
  r.when_ms = 9;
  r.my_ip = "192.0.2.1";
  const json s = speedtest_status_json(p, {r}, kDefault);
  EXPECT_EQ(s["stage"], "done");
  // The JSON library keeps an infinity or NaN as a number until it is written out, so null here
  // shows that the conversion itself replaced it.
  EXPECT_TRUE(s["liveBps"].is_null());
  EXPECT_TRUE(s["downBps"].is_null());
  // A bad rate blanks only its own member; the link and its other rate stay.
  EXPECT_EQ(s["links"], json::parse(R"([{"label":"eth0","downBps":5.0,"upBps":null}])"));
  EXPECT_EQ(s["history"][0]["transport"], "HTTPS");
  EXPECT_TRUE(s["history"][0]["upBps"].is_null());
  EXPECT_EQ(s["history"][0]["myIp"], "192.0.2.1");
  EXPECT_TRUE(s["history"][0]["myGeo"].is_null());
}

// The droop is the share of the head rate lost by the tail: (200 - 150) / 200 = 0.25. A gain, a
// zero head or a NaN on either side counts as 0.
TEST(BenchReportView, DroopAndCeilings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double head, tail, droop;
  } droops[] = {
      {"head 0", 0, 100, 0},
      {"tail above head", 100, 150, 0},
      {"a quarter lost", 200, 150, 0.25},
      {"head not a number", nan, 1, 0},
      {"tail not a number", 100, nan, 0},
  };
  for (const auto& c : droops) {
    agent::DiskBench d;
    d.write_head_bps = c.head;
    d.write_tail_bps = c.tail;
    EXPECT_DOUBLE_EQ(write_droop(d), c.droop) << c.what;
  }

  agent::BenchReport r;
  r.when_ms = 5;
  r.mib = 1024;
  r.dir = "/d";
  r.disk.write_bps = 300;
  r.disk.read_bps = 400;
  r.disk.write_head_bps = 200;
  r.disk.write_tail_bps = 150;
  r.hash_bps = 250;
  r.crypto_bps = 500;
  r.loopback_bps = 1;
  json v = bench_report_view(r);
  // The hash rate below both disk rates and the AES rate is both ceilings;
  // the head and tail rates and the loopback rate stay out of the view.
  EXPECT_EQ(v, json::parse(R"({"whenMs":5,"mib":1024,"dir":"/d","disk":{"writeBps":300.0,"readBps":400.0,
    "randReadBps":0.0,"randReadIops":0.0,"randWriteBps":0.0,"randWriteIops":0.0,"writeDroop":0.25},
    "hashBps":250.0,"cryptoBps":500.0,"cryptoChachaBps":null,"sendCeilingBps":250.0,"recvCeilingBps":250.0})"));

  // With these two rates out of play, the disk alone sets the ceilings: sending follows the read
  // rate of 400, receiving the write rate of 300.
  r.hash_bps = nan;
  r.crypto_bps = std::numeric_limits<double>::infinity();
  // Far below every disk rate, yet the ceilings stay at 400 and 300: the ChaCha20 rate is shown
  // but does not limit them.
  r.crypto_chacha_bps = 7;
  v = bench_report_view(r);
  EXPECT_TRUE(v["hashBps"].is_null());
  EXPECT_TRUE(v["cryptoBps"].is_null());
  EXPECT_EQ(v["cryptoChachaBps"], 7.0);
  EXPECT_EQ(v["sendCeilingBps"], 400.0);  // the NaN gives way; infinity is larger
  EXPECT_EQ(v["recvCeilingBps"], 300.0);
}

TEST(BenchReport, AnInstalledReportSetsTheRatesOfTheAutomaticCipherChoice) {
  if (!transport::hardware_aes()) GTEST_SKIP() << "without AES instructions the choice is ChaCha20 whatever the rates";
  // Builds a new provider at each call, so the answer reflects the rates set by then.
  const auto chacha_first = [] { return transport::build_crypto_provider(transport::CipherChoice::Auto)->chacha_first; };
  transport::set_cipher_speeds(0, 0);
  agent::BenchReport r;
  r.crypto_bps = 1e9;
  // No ChaCha20 figure: the rates stay as they were.
  install_bench_report(r);
  EXPECT_FALSE(chacha_first());
  const struct {
    double aes, chacha;
    bool chacha_first;
  } cases[] = {
      {1e9, 1.2e9, true},
      {1e9, 1.1e9, false},  // within 15 %
      {std::numeric_limits<double>::infinity(), 4e9, false},
      {1e9, 0, false},
      {1e9, std::nan(""), false},
  };
  // ChaCha20 must win by more than the margin: 1.2e9 against 1e9 is 20 % faster and goes first,
  // 1.1e9 is not enough. The winning row comes first, so the next one also shows the choice
  // turning back.
  for (const auto& c : cases) {
    r.crypto_bps = c.aes;
    r.crypto_chacha_bps = c.chacha;
    install_bench_report(r);
    EXPECT_EQ(chacha_first(), c.chacha_first) << c.aes << " " << c.chacha;
  }
  // Both settings outlive this test's objects and would otherwise carry over into later tests of
  // the same process.
  transport::set_cipher_speeds(0, 0);
  agent::set_hw_ceilings(std::nullopt);
}

// An email that equals the name, is empty or is absent leaves the name alone, without empty angle
// brackets.
TEST(AccountLabel, TheEmailJoinsTheNameOnlyWhenItSaysMore) {
  EXPECT_EQ(account_label("user1", std::string("u@example.test")), "user1 <u@example.test>");
  EXPECT_EQ(account_label("user1", std::string("user1")), "user1");
  EXPECT_EQ(account_label("user1", std::string()), "user1");
  EXPECT_EQ(account_label("user1", std::nullopt), "user1");
}

}  // namespace
}  // namespace zorva::webd
