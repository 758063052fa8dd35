// The public-endpoint budgets on a manual clock: hourly buckets, the daily
// byte allowance, keys (IPv4-mapped as IPv4, IPv6 by /64), eviction of a
// full table, the proxy-aware client address and the 429 reply.
#include <gtest/gtest.h>

#include <zorva/core/rt.hpp>

#include "ratelimit/ip_rate_limiter.hpp"

namespace zorva::server {
namespace {

using namespace std::chrono_literals;

IpAddr ip(const char* s) { return *IpAddr::parse(s); }

IpBudgets defaults() {
  IpBudgets b;
  b.limits = {30, 600, 600, 600, 20, 600, 1000};
  return b;
}

// 2024-01-01T23:00:00Z.
constexpr std::int64_t kLateEvening = 1704150000;

TEST(RateLimit, RequestBucketsRefillAtTheHourlyRate) {
  rt::ManualClock clock(rt::TimePoint{} + 1h, kLateEvening * 1000);
  IpRateLimiter lim(defaults(), &clock);
  const IpAddr a = ip("192.0.2.7");
  for (int i = 0; i < 30; ++i) ASSERT_FALSE(lim.check(BudgetKind::portal_package, a, 1).refused) << i;
  auto r = lim.check(BudgetKind::portal_package, a, 1);
  EXPECT_TRUE(r.refused);
  EXPECT_GE(r.retry_after, 119u);
  EXPECT_LE(r.retry_after, 120u);
  clock.advance(119s);
  EXPECT_TRUE(lim.check(BudgetKind::portal_package, a, 1).refused);
  clock.advance(1s);
  EXPECT_FALSE(lim.check(BudgetKind::portal_package, a, 1).refused);
  EXPECT_TRUE(lim.check(BudgetKind::portal_package, a, 1).refused);

  // share_zip: 20 an hour, 180 s apart.
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(lim.check(BudgetKind::share_zip, a, 1).refused);
  r = lim.check(BudgetKind::share_zip, a, 1);
  EXPECT_TRUE(r.refused);
  EXPECT_LE(r.retry_after, 180u);
  // Every kind has its own bucket.
  EXPECT_FALSE(lim.check(BudgetKind::share_meta, a, 1).refused);

  // A budget of 1 an hour waits up to the hour, never longer.
  IpBudgets one = defaults();
  one.limits[static_cast<std::size_t>(BudgetKind::logo)] = 1;
  IpRateLimiter slow(one, &clock);
  EXPECT_FALSE(slow.check(BudgetKind::logo, a, 1).refused);
  EXPECT_EQ(slow.check(BudgetKind::logo, a, 1).retry_after, 3600u);
}

TEST(RateLimit, KeysShareBucketsByAddressAndSlash64) {
  rt::ManualClock clock(rt::TimePoint{} + 1h, kLateEvening * 1000);
  IpRateLimiter lim(defaults(), &clock);
  struct Case {
    const char* first;
    const char* second;
    bool shared;
  } cases[] = {
      {"192.0.2.7", "::ffff:192.0.2.7", true},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"192.0.2.7", "192.0.2.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    IpRateLimiter l(defaults(), &clock);
    for (int i = 0; i < 30; ++i) ASSERT_FALSE(l.check(BudgetKind::portal_package, ip(c.first), 1).refused);
    EXPECT_EQ(l.check(BudgetKind::portal_package, ip(c.second), 1).refused, c.shared);
  }
}

TEST(RateLimit, TheDailyByteAllowanceEndsAtMidnightUtc) {
  rt::ManualClock clock(rt::TimePoint{} + 1h, kLateEvening * 1000);
  IpRateLimiter lim(defaults(), &clock);
  const IpAddr a = ip("198.51.100.1");
  auto r = lim.check(BudgetKind::portal_upload_bytes, a, 1001);
  EXPECT_TRUE(r.refused);
  EXPECT_EQ(r.retry_after, 3600u);
  EXPECT_FALSE(lim.check(BudgetKind::portal_upload_bytes, a, 600).refused);
  EXPECT_FALSE(lim.check(BudgetKind::portal_upload_bytes, a, 400).refused);  // exactly the limit
  EXPECT_TRUE(lim.check(BudgetKind::portal_upload_bytes, a, 1).refused);
  EXPECT_TRUE(lim.check(BudgetKind::portal_upload_bytes, a, UINT64_MAX).refused);
  clock.advance(3600s);
  EXPECT_FALSE(lim.check(BudgetKind::portal_upload_bytes, a, 1000).refused);
}

TEST(RateLimit, OffBudgetsRecordNothingAndAFullTableEvictsTheOldest) {
  rt::ManualClock clock(rt::TimePoint{} + 1h, kLateEvening * 1000);
  IpBudgets b = defaults();
  b.limits[static_cast<std::size_t>(BudgetKind::share_dl)] = 0;
  b.max_entries = 3;
  IpRateLimiter lim(b, &clock);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(lim.check(BudgetKind::share_dl, ip("192.0.2.1"), 1).refused);
  EXPECT_EQ(lim.size(), 0u);

  // Three spent buckets (none prunable), used one after another.
  const char* addrs[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3"};
  for (const char* a : addrs) {
    for (int i = 0; i < 30; ++i) lim.check(BudgetKind::portal_package, ip(a), 1);
    clock.advance(1s);
  }
  lim.check(BudgetKind::portal_package, ip("192.0.2.1"), 1);  // .1 is now the most recent
  EXPECT_EQ(lim.size(), 3u);
  EXPECT_FALSE(lim.check(BudgetKind::portal_package, ip("192.0.2.4"), 1).refused);
  EXPECT_EQ(lim.size(), 3u);
  // .2 was used longest ago: it starts afresh; .1 and .3 are still spent.
  EXPECT_TRUE(lim.check(BudgetKind::portal_package, ip("192.0.2.1"), 1).refused);
  EXPECT_FALSE(lim.check(BudgetKind::portal_package, ip("192.0.2.2"), 1).refused);
}

TEST(RateLimit, ClientAddressAndReply) {
  AppState s;
  s.config.trusted_proxies = parse_trusted_proxies("10.0.0.0/8");
  HeaderMap h;
  h.add("x-forwarded-for", "203.0.113.50, 198.51.100.9");
  // Behind a trusted proxy the right-most entry is the one it vouches for.
  EXPECT_EQ(client_rate_key(s, ip("10.1.2.3"), h), ip("198.51.100.9"));
  EXPECT_EQ(client_rate_key(s, ip("192.0.2.99"), h), ip("192.0.2.99"));
  HeaderMap none;
  EXPECT_EQ(client_rate_key(s, ip("10.1.2.3"), none), ip("10.1.2.3"));

  Response r = too_many_requests_reply(42);
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "{\"error\":\"too many requests from your network; try again later\"}");
  ASSERT_NE(r.find_header("retry-after"), nullptr);
  EXPECT_EQ(*r.find_header("retry-after"), "42");
}

}  // namespace
}  // namespace zorva::server
