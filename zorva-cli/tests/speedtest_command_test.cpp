// The texts of `zorva speedtest` and `zorva benchmark hardware`.
#include <gtest/gtest.h>

#include <zorva/cli/speedtest_command.hpp>

namespace zorva::cli {
namespace {

TEST(SpeedtestCommandTexts, TransportRatesAndReport) {
  // Case is folded before the name is matched, and the error quotes the folded form: "UDP" comes
  // back as 'udp'. "tcp" is a second spelling of https.
  EXPECT_EQ(parse_speedtest_transport("HTTPS").value(), agent::SpeedtestTransport::Https);
  EXPECT_EQ(parse_speedtest_transport("tcp").value(), agent::SpeedtestTransport::Https);
  EXPECT_EQ(parse_speedtest_transport("Quic").value(), agent::SpeedtestTransport::Quic);
  EXPECT_EQ(parse_speedtest_transport("UDP").error().text, "--transport must be quic or https (got 'udp')");
  EXPECT_EQ(parse_speedtest_transport("").error().text, "--transport must be quic or https (got '')");

  // Speedtest units step by 1024: 1'572'864 / 1'048'576 = 1.5 MB/s, and 1023 is still plain bytes.
  // Negative and NaN rates read as 0 B/s.
  EXPECT_EQ(speedtest_rate_text(1'572'864), "1.5 MB/s");
  EXPECT_EQ(speedtest_rate_text(1023), "1023 B/s");
  EXPECT_EQ(speedtest_rate_text(-5), "0 B/s");
  EXPECT_EQ(speedtest_rate_text(std::nan("")), "0 B/s");

  agent::SpeedtestResult r;
  r.server_name = "Lab";
  r.transport = agent::SpeedtestTransport::Https;
  r.streams = 3;
  r.secs = 10;
  r.multiconnect = true;
  r.down_bps = 1'572'864;
  r.up_bps = 1023;
  r.links = {{"eth0", 1024, 0}};
  // With ping_ms left unset the report has no Ping line at all.
  EXPECT_EQ(speedtest_report_text(r),
            "Server:    Lab\n"
            "Transport: HTTPS \u00d7 3 streams, 10 s each way  (multiconnect)\n"
            "Download:  1.5 MB/s\n"
            "Upload:    1023 B/s\n"
            "  link eth0                 \u2193 1.0 KB/s   \u2191 0 B/s\n");
  // 1.25 is exact in binary, so one decimal is a tie that rounds to the even digit and prints 1.2,
  // not 1.3.
  r.ping_ms = 1.25;
  r.multiconnect = false;
  r.links.clear();
  EXPECT_NE(speedtest_report_text(r).find("10 s each way\nPing:      1.2 ms\n"), std::string::npos);
  // The leading carriage return redraws the same terminal line, and the trailing blanks cover the
  // end of a longer previous one.
  EXPECT_EQ(speedtest_progress_line(agent::kStageDown, 1023), "\r[download  ]     1023 B/s   ");
  EXPECT_FALSE(speedtest_progress_line(agent::kStageDone, 0));
}

TEST(BenchmarkCommandTexts, RatesVerdictsAndWarnings) {
  // Benchmark rates are decimal, unlike the speedtest's. The unit is picked before rounding, so
  // 999'999'999 stays in MB/s and shows as 1000.
  EXPECT_EQ(bench_rate_text(1e9), "1.00 GB/s");
  EXPECT_EQ(bench_rate_text(999'999'999), "1000 MB/s");
  EXPECT_EQ(bench_rate_text(0), "0 MB/s");

  agent::BenchReport r;
  r.mib = 4096;
  r.disk.read_bps = 3e9;
  r.disk.write_bps = 2e9;
  r.hash_bps = 4e9;
  r.crypto_bps = 1e9;
  r.crypto_chacha_bps = 1.15e9;
  r.disk.write_head_bps = 100;
  r.disk.write_tail_bps = 75;
  std::string s = bench_summary_text(r, true);
  // Each ceiling is the slowest of its stages: sending is min(3, 4, 1) GB/s, receiving min(1, 4,
  // 2). The ratio 1.15 is not above 1.15, so AES stays first. Writes falling from 100 to 75 add no
  // warning.
  EXPECT_EQ(s,
            "\nsend ceiling     \u2248 1.00 GB/s  (source read + hash + encrypt)\n"
            "receive ceiling  \u2248 1.00 GB/s  (decrypt + verify + destination write)\n"
            "crypto ceiling   \u2248 1.00 GB/s  (AEAD per role, one core)\n"
            "cipher auto      \u2192 AES-GCM first  (ChaCha20 1.15 GB/s vs AES-256-GCM 1.00 GB/s, ratio 1.15; "
            "ChaCha20 wins when > 1.15 or without AES acceleration)\n"
            "A transfer runs at the slowest stage: compare these with `zorva speedtest`.\n");
  // Without AES acceleration ChaCha20 leads even at the same ratio of 1.15.
  EXPECT_NE(bench_summary_text(r, false).find("\u2192 ChaCha20-Poly1305 first"), std::string::npos);
  r.crypto_chacha_bps = 1.16e9;
  EXPECT_NE(bench_summary_text(r, true).find("\u2192 ChaCha20-Poly1305 first"), std::string::npos);

  // Against a head rate of 100, a tail of 60 is a 40% drop and warns. The advice to rerun with a
  // longer write appears at 4095 MiB but not at 4096.
  struct Case {
    double tail;
    std::uint64_t mib;
    const char* line;  // nothing: no warning
  } cases[] = {
      {75, 4096, nullptr},
      {60, 4096, "\u26a0 write rate sank 40% during the run (0 MB/s \u2192 0 MB/s): SLC-cache exhaustion or thermal throttling\n"},
      {60, 4095, "\u26a0 write rate sank 40% during the run (0 MB/s \u2192 0 MB/s): SLC-cache exhaustion or thermal "
                 "throttling \u2014 rerun with --mb 8192 to confirm on a longer write\n"},
  };
  for (const auto& c : cases) {
    r.disk.write_tail_bps = c.tail;
    r.mib = c.mib;
    s = bench_summary_text(r, true);
    EXPECT_EQ(s.find("\u26a0") != std::string::npos, c.line != nullptr) << c.tail;
    if (c.line) EXPECT_NE(s.find(c.line), std::string::npos) << s;
  }
  // The tail is still 60 from the last case; a zero head rate leaves nothing to compare it with,
  // so no warning appears.
  r.disk.write_head_bps = 0;
  EXPECT_EQ(bench_summary_text(r, true).find("\u26a0"), std::string::npos);
  // Below 1'000'000 bytes per second the loopback line says stalled; exactly that rate does not.
  r.loopback_bps = 999'999;
  EXPECT_NE(bench_summary_text(r, true).find("(OS loopback stack diagnostic \u2014 NOT the NIC path \u2014 stalled"),
            std::string::npos);
  r.loopback_bps = 1'000'000;
  EXPECT_NE(bench_summary_text(r, true).find("NOT the NIC path)\n"), std::string::npos);
}

TEST(BenchmarkCommandTexts, StoredBenchmarkGivesTheCeilings) {
  core::AppSettings s;
  EXPECT_FALSE(hw_ceilings_from_settings(s));
  // A stored value of the wrong shape counts as no benchmark, just like an unset one.
  s.hw_bench = json::Value("not a report");
  EXPECT_FALSE(hw_ceilings_from_settings(s));
  s.hw_bench = *json::parse(
      R"({"when_ms":1,"mib":64,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":3,"crypto_bps":4,"crypto_chacha_bps":5})");
  // The first two disk numbers come out swapped, 2 before 1, followed by the hash and the two
  // cipher rates.
  EXPECT_EQ(hw_ceilings_from_settings(s), (agent::HwCeilings{2, 1, 3, 4, 5}));
}

}  // namespace
}  // namespace zorva::cli
