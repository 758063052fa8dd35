// The speed-test service's pure parts: the per-address stream cap and daily
// budget, the payload, the budget setting, private peers, PROXY v1 lines and
// the two request headers.
#include <gtest/gtest.h>

#include <thread>

#include <zorva/core/rt.hpp>
#include <zorva/test/support.hpp>

#include "speedtest/conn_limits.hpp"
#include "speedtest/headers.hpp"
#include "speedtest/limits.hpp"
#include "speedtest/ops.hpp"

namespace zorva::server::speedtest {
namespace {

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

TEST(SpeedtestLimits, StreamCapPerAddressSharedByMappedAndSameSlash64) {
  auto limits = SpeedtestLimits::create(nullptr, 1000);
  std::vector<StreamSlot> held;
  for (int i = 0; i < 40; ++i) {
    // Alternate the two forms of one IPv4 address: they share one count.
    auto s = limits->try_acquire_stream(ip(i % 2 ? "::ffff:192.0.2.1" : "192.0.2.1").canonical());
    ASSERT_TRUE(s) << i;
    held.push_back(std::move(*s));
  }
  EXPECT_FALSE(limits->try_acquire_stream(ip("192.0.2.1")));
  EXPECT_TRUE(limits->try_acquire_stream(ip("192.0.2.2")));  // another address is served
  held.pop_back();
  auto again = limits->try_acquire_stream(ip("192.0.2.1"));
  EXPECT_TRUE(again);
  EXPECT_FALSE(limits->try_acquire_stream(ip("192.0.2.1")));
  again.reset();
  held.clear();
  EXPECT_FALSE(limits->has_stream_entry(ip("192.0.2.1")));

  // IPv6 addresses count by their /64.
  std::vector<StreamSlot> v6;
  for (int i = 0; i < 40; ++i) v6.push_back(std::move(*limits->try_acquire_stream(ip("2001:db8:1:2::1"))));
  EXPECT_FALSE(limits->try_acquire_stream(ip("2001:db8:1:2:ffff::9")));
  EXPECT_TRUE(limits->try_acquire_stream(ip("2001:db8:1:3::1")));
}

TEST(SpeedtestLimits, DailyBudgetChargesAndDays) {
  rt::ManualClock clock(rt::TimePoint{} + std::chrono::hours(1), 86400000ll * 20000 + 1000);
  auto limits = SpeedtestLimits::create(&clock, 1000);
  const IpAddr a = ip("198.51.100.7");
  EXPECT_TRUE(limits->charge_daily_bytes(a, 0));
  EXPECT_EQ(limits->daily_entry(a), std::make_pair(std::uint64_t{20000}, std::uint64_t{0}));
  EXPECT_TRUE(limits->charge_daily_bytes(a, 600));
  EXPECT_TRUE(limits->charge_daily_bytes(a, 400));  // equal to the budget is within
  EXPECT_FALSE(limits->charge_daily_bytes(a, 1));
  EXPECT_EQ(limits->daily_entry(a)->second, 1001u);
  EXPECT_FALSE(limits->charge_daily_bytes(a, 0));
  // The mapped form is the same address.
  EXPECT_FALSE(limits->charge_daily_bytes(ip("::ffff:198.51.100.7").canonical(), 0));

  // A new UTC day starts from zero.
  clock.advance(std::chrono::hours(24));
  EXPECT_TRUE(limits->charge_daily_bytes(a, 1000));
  EXPECT_EQ(limits->daily_entry(a), std::make_pair(std::uint64_t{20001}, std::uint64_t{1000}));

  // Saturation: the total stays at the largest value and is over the budget.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  limits->put_daily(a, 20001, max - 1);
  EXPECT_FALSE(limits->charge_daily_bytes(a, 5));
  EXPECT_EQ(limits->daily_entry(a)->second, max);
  auto unlimited = SpeedtestLimits::create(&clock, max);
  unlimited->put_daily(a, 20001, max - 1);
  EXPECT_TRUE(unlimited->charge_daily_bytes(a, 5));
}

TEST(SpeedtestLimits, StaleDaysAreSweptOnlyAboveTheThreshold) {
  rt::ManualClock clock(rt::TimePoint{} + std::chrono::hours(1), 86400000ll * 30000);
  for (std::size_t entries : {4096u, 4097u}) {
    SCOPED_TRACE(entries);
    auto limits = SpeedtestLimits::create(&clock, 1000);
    for (std::size_t i = 0; i < entries; ++i) {
      IpAddr a = IpAddr::v4_from(10, static_cast<std::uint8_t>(i >> 16), static_cast<std::uint8_t>(i >> 8),
                                 static_cast<std::uint8_t>(i));
      limits->put_daily(a, i < 100 ? 29999 : 30000, 5);
    }
    limits->charge_daily_bytes(ip("203.0.113.1"), 1);
    EXPECT_EQ(limits->daily_entries(), entries == 4097 ? 4097u - 100 + 1 : 4097u);
  }
}

TEST(SpeedtestLimits, BudgetSetting) {
  struct Case {
    std::optional<std::string_view> value;
    std::uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, 68719476736ull}, {"", 68719476736ull},  {"0", 68719476736ull},  {"-1", 68719476736ull},
      {"5e3", 68719476736ull},        {"+", 68719476736ull}, {" 5000 ", 5000},        {"+5000", 5000},
      {"18446744073709551616", 68719476736ull},               {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_daily_budget(c.value), c.want) << c.value.value_or("(unset)");
}

TEST(SpeedtestPayload, IsTheBlake3OutputAndSharedOnce) {
  std::span<const std::uint8_t> seen[2];
  std::thread t1([&] { seen[0] = speedtest_payload(); });
  std::thread t2([&] { seen[1] = speedtest_payload(); });
  t1.join();
  t2.join();
  EXPECT_EQ(seen[0].data(), seen[1].data());
  ASSERT_EQ(seen[0].size(), 1048576u);
  // b3sum of the label with 1,048,576 bytes of output, as an independent oracle.
  auto r = test::run_command("printf zorva-speedtest-garbage | b3sum --raw -l 1048576");
  ASSERT_EQ(r.status, 0);
  ASSERT_EQ(r.out.size(), 1048576u);
  EXPECT_EQ(std::memcmp(r.out.data(), seen[0].data(), seen[0].size()), 0);
}

TEST(SpeedtestPeers, PrivatePeersAndProxyLines) {
  const std::pair<const char*, bool> peers[] = {
      {"10.0.0.5", true},      {"127.0.0.1", true},  {"172.16.0.1", true},  {"172.31.255.255", true},
      {"172.32.0.1", false},   {"192.168.4.4", true}, {"169.254.1.1", false}, {"100.64.0.1", false},
      {"203.0.113.7", false},  {"::1", true},         {"fc00::1", true},      {"fd12::1", true},
      {"fe80::1", false},      {"2001:db8::1", false}, {"::ffff:10.1.2.3", true},
  };
  for (const auto& [text, want] : peers) EXPECT_EQ(is_private_peer(ip(text)), want) << text;

  const std::pair<const char*, const char*> lines[] = {
      {"PROXY TCP4 203.0.113.7 10.0.0.1 51234 8443\r", "203.0.113.7"},
      {"PROXY TCP6 2001:db8::7 2001:db8::1 51234 8443", "2001:db8::7"},
      {"PROXY TCP6 ::ffff:203.0.113.7 ::1 1 2\r\r", "203.0.113.7"},
      {"PROXY UNKNOWN", nullptr},
      {"PROXY TCP4 host.example 10.0.0.1 1 2", nullptr},
      {"PROXY  TCP4 203.0.113.7 10.0.0.1 1 2", nullptr},
  };
  for (const auto& [line, want] : lines) {
    auto got = proxy_v1_source(line);
    if (!want) EXPECT_FALSE(got) << line;
    else EXPECT_EQ(got ? got->to_string() : "-", want) << line;
  }
}

TEST(SpeedtestHeaders, TcpAndStreamHeaders) {
  struct Case {
    const char* text;
    bool ok;
    std::optional<std::string> op;
    std::optional<std::uint64_t> secs;
  };
  const Case tcp[] = {
      {R"({"op":"ping"})", true, "ping", std::nullopt},
      {R"({})", true, std::nullopt, std::nullopt},
      {R"({"op":null,"secs":null})", true, std::nullopt, std::nullopt},
      {R"(["down", 3])", true, "down", 3},
      {R"({"op":"up","secs":18446744073709551615,"x":[1]} )", true, "up", 18446744073709551615ull},
      {R"(["down"])", false, {}, {}},
      {R"(["down", 3, 4])", false, {}, {}},
      {R"({"op":"ping","secs":-1})", false, {}, {}},
      {R"({"op":"ping","secs":1.5})", false, {}, {}},
      {R"({"op":"ping","secs":1e3})", false, {}, {}},
      {R"({"op":"ping","op":"down"})", false, {}, {}},
      {R"({"op":"ping"} x)", false, {}, {}},
      {R"({"secs":"3"})", false, {}, {}},
  };
  for (const auto& c : tcp) {
    auto h = parse_tcp_header(c.text);
    ASSERT_EQ(h.has_value(), c.ok) << c.text << (h ? "" : " " + h.error().text);
    if (!h) continue;
    EXPECT_EQ(h->op, c.op) << c.text;
    EXPECT_EQ(h->secs, c.secs) << c.text;
  }
  EXPECT_EQ(parse_tcp_header(R"({"op":"ping","secs":-1})").error().text,
            "invalid value: integer `-1`, expected u64 at line 1 column 22");

  auto up = parse_stream_header(R"({"token":"t","path":"a/b.bin","size":300,"op":null,"extra":{"k":1}})");
  ASSERT_TRUE(up) << up.error().text;
  EXPECT_FALSE(up->op);
  EXPECT_EQ(up->token, "t");
  EXPECT_EQ(up->path, "a/b.bin");
  EXPECT_EQ(up->size, 300u);
  auto arr = parse_stream_header(R"(["down", 2, null, null, null])");
  ASSERT_TRUE(arr);
  EXPECT_EQ(arr->op, "down");
  EXPECT_EQ(arr->secs, 2u);
  for (const char* bad : {R"({"size":-1})", R"({"path":"a","path":"b"})", R"({"op":"up"}{})", R"(["up"])"})
    EXPECT_FALSE(parse_stream_header(bad)) << bad;
}

TEST(SpeedtestReplies, ErrorObjectAndDuration) {
  EXPECT_EQ(error_object(429, "speedtest daily budget spent"),
            R"({"error":"speedtest daily budget spent","ok":false,"status":429})");
  EXPECT_EQ(error_object(400, unknown_op_text("a\"b")), R"({"error":"unknown speedtest op 'a\"b'","ok":false,"status":400})");
  EXPECT_EQ(clamp_secs(0), 1u);
  EXPECT_EQ(clamp_secs(7), 7u);
  EXPECT_EQ(clamp_secs(600), 20u);
  EXPECT_EQ(parse_op("PING"), std::nullopt);
  EXPECT_EQ(parse_op("up"), Op::Up);
}

TEST(SpeedtestConnLimits, PermitsAndPerAddressCounts) {
  auto limits = ConnLimits::create(3, 2);
  auto a1 = limits->admit(ip("192.0.2.1"));
  auto a2 = limits->admit(ip("192.0.2.1"));
  ASSERT_TRUE(a1 && a2);
  EXPECT_FALSE(limits->admit(ip("192.0.2.1")));  // the address's third
  EXPECT_EQ(limits->free_permits(), 1u);          // the refused attempt gave its permit back
  auto b = limits->admit(ip("2001:db8::1"));
  ASSERT_TRUE(b);
  EXPECT_FALSE(limits->admit(ip("192.0.2.9")));   // no permit left
  EXPECT_EQ(limits->open(ip("192.0.2.9")), 0u);
  a1.reset();
  EXPECT_EQ(limits->open(ip("192.0.2.1")), 1u);
  auto b2 = limits->admit(ip("2001:db8::ffff"));  // the same /64 as `b`: its second
  EXPECT_TRUE(b2);
  EXPECT_FALSE(limits->admit(ip("2001:db8::2")));  // the /64's third
  b2.reset();
  b.reset();
  EXPECT_EQ(limits->free_permits(), 2u);
}

}  // namespace
}  // namespace zorva::server::speedtest
