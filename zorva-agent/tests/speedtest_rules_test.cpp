// The pure parts of the speed test and the hardware benchmark: documents,
// headers, clamping, acknowledgements, the rate window on a manual clock,
// the benchmark record and its reader.
#include <gtest/gtest.h>

#include <zorva/agent/hw_bench.hpp>
#include <zorva/agent/speedtest.hpp>
#include <zorva/core/blake3.hpp>
#include <zorva/test/fuse_folder.hpp>
#include <zorva/test/support.hpp>

#include <cmath>
#include <iostream>

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;

TEST(SpeedtestInfoDocument, ReadsAcceptsAndRefuses) {
  // Shows what is tolerated: `ping` is no known key and is skipped, a null `quicAlt` reads as
  // absent, and keys left out, such as `tcp`, are no error.
  auto full = parse_speedtest_info(
      R"( {"enabled":true,"name":"Lab","quic":"h:1","quicAlt":null,"tcpAlt":"a:2","certSha256":"ab","clientCity":"Berlin","ping":5} )");
  ASSERT_TRUE(full) << full.error().text;
  EXPECT_TRUE(full->enabled);
  EXPECT_EQ(full->name, "Lab");
  EXPECT_EQ(full->quic, "h:1");
  EXPECT_FALSE(full->quic_alt);
  EXPECT_EQ(full->cert_sha256, "ab");
  // Only `enabled` is required. A repeated key is refused rather than letting the last one win,
  // and the text `"true"` does not pass for a boolean. The messages are compared by their start,
  // so anything after it may vary.
  struct Bad {
    const char* body;
    const char* error_start;
  } bad[] = {
      {R"({"enabled":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"name":"x"})", "missing field `enabled`"},
      {R"({"enabled":true,"name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"enabled":true,"tcp":5})", "invalid type: integer `5`, expected a string"},
      {R"({"enabled":true} x)", "trailing characters"},
  };
  for (const auto& b : bad) {
    auto r = parse_speedtest_info(b.body);
    ASSERT_FALSE(r) << b.body;
    EXPECT_TRUE(r.error().text.starts_with(b.error_start)) << b.body << " -> " << r.error().text;
  }
}

TEST(SpeedtestInfoDocument, BaseUrlLocationsAndEndpointLists) {
  EXPECT_EQ(speedtest_base_url("   ", "http://s:1/"), "http://s:1");
  EXPECT_EQ(speedtest_base_url("  http://e:2//  ", "http://s:1"), "http://e:2");
  EXPECT_EQ(speedtest_base_url(nullptr, "http://s:1///"), "http://s:1");
  EXPECT_EQ(speedtest_location("Berlin", "DE"), "Berlin, DE");
  EXPECT_EQ(speedtest_location("Berlin", std::nullopt), "Berlin");
  EXPECT_EQ(speedtest_location(std::nullopt, "DE"), "DE");
  // A present but empty part still counts as a part, so two of them leave just the separator. Only
  // absent parts are left out.
  EXPECT_EQ(speedtest_location("", ""), ", ");
  EXPECT_EQ(speedtest_location(std::nullopt, std::nullopt), std::nullopt);
  for (auto [v, on] : std::vector<std::pair<const char*, bool>>{{"1", true}, {"true", false}, {" 1", false}, {nullptr, false}})
    EXPECT_EQ(env_flag_is_one(v), on) << (v ? v : "unset");

  SpeedtestInfo info;
  info.quic_alt = "alt:1";
  // The flag asks for the alternative endpoint alone. Without the flag the main endpoint comes
  // first and the alternative follows, and an unset one is skipped.
  EXPECT_EQ(speedtest_quic_endpoints(info, true), std::vector<std::string>{"alt:1"});
  info.quic = "main:1";
  EXPECT_EQ(speedtest_quic_endpoints(info, false), (std::vector<std::string>{"main:1", "alt:1"}));
  EXPECT_EQ(speedtest_quic_endpoints(info, true), std::vector<std::string>{"alt:1"});
  info.tcp = "t:1";
  info.tcp_alt_sni = "ignored.example";
  // With no alternative to offer, the flag falls back to the main endpoint. That one keeps the
  // fixed name `zorva-cloud`; `tcp_alt_sni` goes only with `tcp_alt`.
  EXPECT_EQ(speedtest_tcp_endpoints(info, true), (std::vector<TcpEndpoint>{{"t:1", "zorva-cloud"}}));
  info.tcp_alt = "ta:2";
  EXPECT_EQ(speedtest_tcp_endpoints(info, false),
            (std::vector<TcpEndpoint>{{"t:1", "zorva-cloud"}, {"ta:2", "ignored.example"}}));
  EXPECT_EQ(speedtest_tcp_endpoints(info, true), (std::vector<TcpEndpoint>{{"ta:2", "ignored.example"}}));
}

TEST(SpeedtestWire, HeadersRefusalsAndEchoAnswers) {
  // The header is a four-byte big-endian length followed by compact JSON. The length counts the
  // JSON alone: `{"op":"down","secs":10}` has 23 bytes, which is 0x17, and 4 + 23 = 27.
  auto h = speedtest_request_header("down", 10);
  ASSERT_EQ(h.size(), 27u);
  EXPECT_EQ((std::vector<std::uint8_t>(h.begin(), h.begin() + 4)), (std::vector<std::uint8_t>{0, 0, 0, 0x17}));
  EXPECT_EQ(std::string(h.begin() + 4, h.end()), R"({"op":"down","secs":10})");
  EXPECT_EQ(speedtest_request_header("up", 10).size(), 4u + 21);
  // `secs` is written even when it is zero: `{"op":"ping","secs":0}` has 22 bytes.
  EXPECT_EQ(speedtest_request_header("ping", 0).size(), 4u + 22);

  // A reason is taken only from a complete JSON document whose `error` is a string. An empty,
  // cut-off or differently typed answer falls back to `refused`, so there is always a text to
  // show.
  struct Case {
    std::string bytes, reason;
  } cases[] = {
      {R"({"error":"speedtest daily budget spent","ok":false,"status":429})", "speedtest daily budget spent"},
      {"", "refused"},
      {"not json", "refused"},
      {R"({"ok":false})", "refused"},
      {R"({"error":5})", "refused"},
      {R"({"error":"trunc)", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(speedtest_refusal_reason(c.bytes), c.reason) << c.bytes;

  // The answer is trimmed and otherwise not checked for being an address; only its length counts.
  // It must be 1 to 63 characters long, so 64 gives nothing.
  EXPECT_EQ(public_ip_answer(" 192.0.2.7\n"), "192.0.2.7");
  EXPECT_EQ(public_ip_answer("   "), std::nullopt);
  EXPECT_EQ(public_ip_answer(std::string(63, 'a')), std::string(63, 'a'));
  EXPECT_EQ(public_ip_answer(std::string(64, 'a')), std::nullopt);
}

TEST(SpeedtestCounting, ClampsAcknowledgementsAndRateWindow) {
  // Streams are held to 1..16 and seconds to 1..20. An input of 17 lies between the two upper
  // limits: it becomes 16 streams but stays 17 seconds.
  struct Clamp {
    std::uint64_t in, streams, secs;
  } clamps[] = {{0, 1, 1}, {1, 1, 1}, {16, 16, 16}, {17, 16, 17}, {20, 16, 20}, {30, 16, 20}, {40, 16, 20}};
  for (const auto& c : clamps) {
    EXPECT_EQ(clamp_speedtest_streams(c.in), c.streams) << c.in;
    EXPECT_EQ(clamp_speedtest_secs(c.in), c.secs) << c.in;
  }

  // Acknowledgements carry running totals, and `on_ack` returns the growth over the highest seen.
  // The late 50 adds nothing and does not lower the mark, so 300 then counts 200 and not 250.
  AckCounter acks;
  EXPECT_EQ(acks.on_ack(100), 100u);
  EXPECT_EQ(acks.on_ack(50), 0u);
  EXPECT_EQ(acks.on_ack(300), 200u);
  EXPECT_EQ(acks.on_ack(300), 0u);

  // W = 6: a rate is due once the ring spans 0.45 s; the ring keeps the latest six.
  rt::ManualClock clock;
  RateWindow w(6, 100ms);
  std::vector<std::optional<double>> rates;
  // The count grows by 1000 bytes every 100 ms, a true rate of 10,000 bytes per second. The sixth
  // sample, at 0.5 s, is the first to span the 0.45 s needed.
  for (int i = 0; i < 8; ++i) {
    rates.push_back(w.on_sample(clock.now(), static_cast<std::uint64_t>(i) * 1000));
    clock.advance(100ms);
  }
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(rates[i]) << i;  // spans of 0 .. 0.4 s
  ASSERT_TRUE(rates[5] && rates[6] && rates[7]);
  EXPECT_NEAR(*rates[5], 10'000, 1);  // 5000 bytes over 0.5 s
  EXPECT_NEAR(*rates[7], 10'000, 1);  // (7000 - 2000) over 0.5 s: the oldest dropped
  EXPECT_NEAR(w.peak(), 10'000, 1);
  // Growth stops: the rate falls as the ring forgets it, then nothing is
  // published once every sample in the ring holds the same count.
  std::optional<double> last;
  // The ring starts with counts 2000 to 7000. Taken as newest minus oldest over 0.5 s, the rates
  // go 8000, 6000, 4000, 2000, and from the fifth sample on there is no growth left. The peak
  // keeps its earlier value.
  for (int i = 0; i < 6; ++i) {
    last = w.on_sample(clock.now(), 7000);
    clock.advance(100ms);
  }
  EXPECT_FALSE(last);
  EXPECT_NEAR(w.peak(), 10'000, 1);
}

TEST(SpeedtestRecords, StagesAndTheCallersUpdates) {
  // The table is indexed by stage number, so its order has to match the stage constants. The last
  // entry, 7, lies past the final stage and reads as idle.
  const char* names[] = {"idle", "connecting", "ping", "down", "up", "done", "failed", "idle"};
  for (std::uint8_t s = 0; s < 8; ++s) EXPECT_EQ(speedtest_stage_name(s), names[s]);
  SpeedtestShared shared;
  // Leftovers of an earlier run: `begin_speedtest` has to clear both, or the new run would start
  // with the cancel flag already set and an old error on show.
  shared.cancel = true;
  shared.progress.error = "old";
  begin_speedtest(shared);
  EXPECT_FALSE(shared.cancel);
  EXPECT_EQ(shared.progress.stage, kStageConnecting);
  EXPECT_FALSE(shared.progress.error);
  // A stage change zeroes the live rate, so a figure from one stage is not shown under the next.
  shared.progress.live_bps = 5;
  set_speedtest_stage(shared, kStageDown);
  EXPECT_EQ(shared.progress.live_bps, 0);

  // The text `cancelled` alone tells a cancelled run from a failed one: it leads to idle with no
  // error kept, while other texts lead to failed and are stored. Changing that wording in one
  // place would break this.
  finish_speedtest(shared, fail("cancelled"));
  EXPECT_EQ(shared.progress.stage, kStageIdle);
  EXPECT_FALSE(shared.progress.error);
  finish_speedtest(shared, fail("all streams failed"));
  EXPECT_EQ(shared.progress.stage, kStageFailed);
  EXPECT_EQ(shared.progress.error, "all streams failed");
  SpeedtestResult r;
  r.down_bps = 2;
  r.up_bps = 3;
  r.server_name = "Lab";
  begin_speedtest(shared);
  finish_speedtest(shared, r);
  EXPECT_EQ(shared.progress.stage, kStageDone);
  // The result carried no ping, and its absence is passed on rather than turned into zero.
  EXPECT_FALSE(shared.progress.ping_ms);
  EXPECT_EQ(shared.progress.down_bps, 2);
  EXPECT_EQ(shared.progress.server_name, "Lab");
}

TEST(BenchPayloads, AlignedDeterministicAndDistinct) {
  auto empty = bench_payload(0);
  // Storage comes in whole 4096-byte blocks, at least one, while `size()` gives the length asked
  // for. Direct I/O generally needs buffers and lengths aligned to the device's blocks.
  EXPECT_EQ(empty.storage_size(), 4096u);
  EXPECT_EQ(empty.size(), 0u);
  auto a = bench_payload(100'000), b = bench_payload(4096);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a.data()) % 4096, 0u);
  // A shorter payload is the beginning of a longer one, so the content depends on the position
  // only and repeats from call to call.
  EXPECT_TRUE(std::equal(b.data(), b.data() + 4096, a.data()));
  std::array<std::uint8_t, 32> x{};
  core::Blake3Hasher h;
  h.update(std::string_view("zorva-speedtest-garbage"));
  // The span's 32 bytes set how much output is drawn. The speed-test payload has to begin with
  // exactly these bytes, which pins down both the seed text and the hash.
  h.finalize(std::span<std::uint8_t>(x));
  auto p = speedtest_payload();
  ASSERT_EQ(p.size(), 1'048'576u);
  EXPECT_TRUE(std::equal(x.begin(), x.end(), p.begin()));
  EXPECT_FALSE(std::equal(b.data(), b.data() + 32, p.begin()));
}

TEST(BenchReportRecord, WritesInOrderAndReadsBothForms) {
  BenchReport r;
  r.when_ms = 1;
  r.mib = 64;
  r.dir = "/d";
  // The fields are filled by position, each with a different number, so two swapped fields would
  // show up in the text below.
  r.disk = {1, 2, 3, 4, 5, 6, 7, 8};
  r.hash_bps = 9.5;
  r.crypto_bps = 10;
  const std::string doc = bench_report_json(r, false);
  // Whole-numbered rates keep their `.0` while `when_ms` and `mib` are plain integers. The two
  // optional rates are not set yet and are left out instead of being written as null.
  EXPECT_EQ(doc,
            R"({"when_ms":1,"mib":64,"dir":"/d","disk":{"write_bps":1.0,"read_bps":2.0,"write_head_bps":3.0,)"
            R"("write_tail_bps":4.0,"rand_read_bps":5.0,"rand_read_iops":6.0,"rand_write_bps":7.0,)"
            R"("rand_write_iops":8.0},"hash_bps":9.5,"crypto_bps":10.0})");
  auto back = bench_report_from_json(*json::parse(doc));
  ASSERT_TRUE(back) << back.error().text;
  EXPECT_EQ(*back, r);
  r.crypto_chacha_bps = 11;
  r.loopback_bps = 12;
  EXPECT_EQ(*bench_report_from_json(*json::parse(bench_report_json(r, true))), r);
  // The ceilings put disk read before disk write, the reverse of the report's own order, hence 2
  // before 1.
  EXPECT_EQ(hw_ceilings_of(r), (HwCeilings{2, 1, 9.5, 10, 11}));

  // A report may be an object or an array in field order. The array needs the first six entries,
  // may go on to eight with null for an unset one, and is refused at nine. `disk` may be an array
  // inside an object too, but with all eight figures. Unknown keys are skipped; a negative or
  // fractional `when_ms` is refused.
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"([1,64,"/d",[1,2,3,4,5,6,7,8],9.5,10])", true},
      {R"([1,64,"/d",[1,2,3,4,5,6,7,8],9.5,10,null,11])", true},
      {R"([1,64,"/d",[1,2,3,4,5,6,7,8],9.5,10,12,11,0])", false},
      {R"({"when_ms":-1,"mib":64,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":1,"crypto_bps":1})", false},
      {R"({"when_ms":1.5,"mib":64,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":1,"crypto_bps":1})", false},
      {R"({"when_ms":1,"mib":64,"dir":"/d","disk":[1,2,3,4,5,6,7],"hash_bps":1,"crypto_bps":1})", false},
      {R"({"when_ms":1,"mib":64,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":1})", false},
      {R"({"x":1,"when_ms":1,"mib":64,"dir":"/d","disk":[1,2,3,4,5,6,7,8],"hash_bps":1,"crypto_bps":1})", true},
      {R"({"when_ms":1,"mib":64,"dir":5,"disk":[1,2,3,4,5,6,7,8],"hash_bps":1,"crypto_bps":1})", false},
      {"null", false},
  };
  // Each text is valid JSON, so dereferencing the parse result is fine and a refusal can come only
  // from the report reader.
  for (const auto& c : cases) EXPECT_EQ(bool(bench_report_from_json(*json::parse(c.json))), c.ok) << c.json;
}

TEST(BenchMeasures, ClampsAndWriteWindows) {
  for (auto [in, out] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{
           {0, 64}, {63, 64}, {64, 64}, {65'536, 65'536}, {65'537, 65'536}})
    EXPECT_EQ(clamp_bench_mib(in), out) << in;
  // 20 blocks of 4 MiB: the windows are two blocks each.
  std::vector<double> ts;
  // These are the times at which blocks finished: 0.1 s each for the first two, then 0.4 s each,
  // up to 7.4 s.
  for (int i = 1; i <= 20; ++i) ts.push_back(i <= 2 ? 0.1 * i : 0.2 + 0.4 * (i - 2));
  // The total of 8.0 s is passed separately and is longer than the last block time; the overall
  // rate uses it, giving 80 MiB / 8 s = 10 MiB/s. The head is 8 MiB in 0.2 s, and the tail is 8
  // MiB between 6.6 s and 7.4 s.
  auto f = disk_write_figures(ts, 20 * kDiskBlock, 8.0);
  EXPECT_NEAR(f.write_bps, 20.0 * kDiskBlock / 8.0, 1);
  EXPECT_NEAR(f.head_bps, 2.0 * kDiskBlock / 0.2, 1);
  EXPECT_NEAR(f.tail_bps, 2.0 * kDiskBlock / 0.8, 1);
  // With a single block there is no earlier finish time to measure the tail from, so it takes the
  // overall rate.
  auto one = disk_write_figures(std::vector<double>{0.5}, kDiskBlock, 0.5);
  EXPECT_EQ(one.tail_bps, one.write_bps);
}

TEST(BenchMeasures, DiskFallsBackOnTmpfsAndLeavesNoFile) {
  // A folder on tmpfs (which refuses O_DIRECT before Linux 6.6 and takes it
  // since), one on the root disk and one on FUSE (bindfs, which has no
  // unnamed files): each measures and leaves none of its own files, and the
  // user's file named as its test file once was, two hours old, stays as it
  // was; the disk takes direct I/O.
  test::TempDir disk;
  test::FuseFolder fuse;
  // The process id keeps test processes running side by side out of each other's folder, which
  // must end up empty.
  const std::filesystem::path shm = "/dev/shm/zt_bench_" + std::to_string(::getpid());
  std::filesystem::create_directories(shm);
  std::vector<std::filesystem::path> dirs{shm, disk.path()};
  if (fuse.ready())
    dirs.push_back(fuse.path());
  else
    std::cerr << "no FUSE run: " << fuse.why_not() << "\n";
  for (const auto& dir : dirs) {
    const auto users = dir / "zorva-bench-1.tmp";
    test::write_file(users, "the user's");
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    std::filesystem::last_write_time(users, old);
    // The null pointer means there is no stop flag to watch, and 64 MiB is the smallest size that
    // `clamp_bench_mib` allows.
    auto d = disk_bench_blocking(dir, 64, nullptr);
    ASSERT_TRUE(d) << dir << ": " << d.error().text;
    if (dir == disk.path()) EXPECT_FALSE(d->buffered);
    EXPECT_GT(d->write_bps, 0);
    EXPECT_GT(d->read_bps, 0);
    EXPECT_GT(d->rand_read_iops, 0);
    EXPECT_GT(d->rand_write_iops, 0);
    EXPECT_EQ(test::read_file(users), "the user's") << dir;
    // (bindfs stamps a file it caches anew.)
    if (dir != fuse.path()) EXPECT_EQ(std::filesystem::last_write_time(users), old) << dir;
    // The user's file has to go first, so that the emptiness check speaks only of what the
    // benchmark left behind.
    std::filesystem::remove(users);
    EXPECT_TRUE(std::filesystem::is_empty(dir)) << dir;
  }
  std::filesystem::remove_all(shm);
  // The flag is set before the start, so the run must notice it and return an error rather than
  // partial figures.
  std::atomic<bool> stop{true};
  auto cancelled = disk_bench_blocking(disk.path(), 64, &stop);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().text, "cancelled");
  // A missing folder is reported and not created. The error names the folder, not a file in it,
  // and only the start of the system's message is compared.
  auto missing = disk_bench_blocking(disk.path() / "absent", 64, nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.starts_with("create " + (disk.path() / "absent").string() + ": No such file"))
      << missing.error().text;
  // Speeds depend on the machine, so these checks ask only for a figure above zero.
  EXPECT_TRUE(hash_bench_blocking(64).value() > 0);
  EXPECT_TRUE(cipher_bench_blocking(BenchCipher::Aes256Gcm, 64).value() > 0);
  EXPECT_TRUE(cipher_bench_blocking(BenchCipher::ChaCha20Poly1305, 64).value() > 0);
}

}  // namespace
}  // namespace zorva::agent
