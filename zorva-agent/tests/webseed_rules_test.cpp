/*
 * Checks the web-seed rules that need no server: which addresses and URLs are refused, how URLs
 * map to seed keys, which outcome of a pull is kept, when a range counts as slow, and how chunk
 * ranges and retry waits are worked out. Several tests are tables walked by one loop, with the
 * input printed on failure. ResolveAndCheck changes ZORVA_WEBSEED_ALLOW_LOCAL, which is
 * process-wide, so its steps depend on their order.
 */
#include <zorva/agent/webseed_puller.hpp>
#include <zorva/agent/webseed_rules.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

namespace zorva::agent {
namespace {

TEST(WebSeedRules, DisallowedAddressClasses) {
  struct Case {
    const char* ip;
    bool refused;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.8.9.10", true},
      {"169.254.1.1", true},
      {"224.0.0.1", true},
      {"239.255.255.255", true},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"0.0.0.0", true},
      {"255.255.255.255", true},
      {"10.0.0.5", true},
      {"172.16.0.1", true},
      {"172.31.255.255", true},
      {"192.168.1.20", true},
      {"::", true},
      {"::1", true},
      {"ff02::1", true},
      {"fe80::1", true},
      {"fec0::1", true},
      {"fd00::1", true},
      {"fc00::1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:10.1.2.3", true},
      {"64:ff9b::7f00:1", true},
      {"64:ff9b:1::1", true},
      {"8.8.8.8", false},
      {"100.128.0.1", false},
      {"172.32.0.1", false},
      {"240.0.0.1", false},
      {"2001:db8::1", false},
      {"::ffff:8.8.8.8", false},
      {"64:ff9b::808:808", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_disallowed_addr(IpAddress::parse(c.ip).value()), c.refused) << c.ip;
}

TEST(WebSeedRules, SeedKeys) {
  // A key is the scheme in lower case, the host as written and the port, filled in from the scheme
  // when absent; path and query are dropped. Text that does not parse is its own key.
  EXPECT_EQ(seed_key("https://seed.example/a/b.bin?x=1"), "https://seed.example:443");
  EXPECT_EQ(seed_key("https://seed.example:443/other"), "https://seed.example:443");
  EXPECT_EQ(seed_key("http://seed.example/a"), "http://seed.example:80");
  EXPECT_EQ(seed_key("HTTPS://Seed.example:8443/"), "https://Seed.example:8443");
  EXPECT_EQ(seed_key("https://[2001:db8::1]/x"), "https://[2001:db8::1]:443");
  EXPECT_EQ(seed_key("not a url"), "not a url");
  EjectedSeeds set;
  eject_seed(&set, "https://seed.example/a.bin");
  EXPECT_TRUE(is_seed_ejected(&set, "https://seed.example:443/b.bin"));
  EXPECT_FALSE(is_seed_ejected(&set, "http://seed.example/a.bin"));
  // A null set reads as nothing ejected, and ejecting into it does nothing.
  EXPECT_FALSE(is_seed_ejected(nullptr, "https://seed.example/a.bin"));
  eject_seed(nullptr, "https://seed.example/a.bin");
}

TEST(WebSeedRules, ResolveAndCheck) {
  ::unsetenv("ZORVA_WEBSEED_ALLOW_LOCAL");
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"not a url", "web-seed: unparseable url"},
      {"http://8.8.8.8/f", "web-seed: scheme not allowed"},
      {"ftp://8.8.8.8/f", "web-seed: scheme not allowed"},
      {"file:///etc/passwd", "web-seed: scheme not allowed"},
      {"https://127.0.0.1/f", "web-seed: 127.0.0.1 resolves to a disallowed address"},
      {"https://[::1]:8443/f", "web-seed: ::1 resolves to a disallowed address"},
      {"https://192.168.1.20/f", "web-seed: 192.168.1.20 resolves to a disallowed address"},
      {"https://localhost/f", "web-seed: localhost resolves to a disallowed address"},
      {"https://8.8.8.8/f", nullptr},
      {"https://[2001:db8::1]/f", nullptr},
  };
  for (const auto& c : cases) {
    auto r = resolve_seed(c.url);
    if (c.error) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().text, c.error) << c.url;
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().text;
      EXPECT_FALSE(r->has_value()) << c.url;  // literals are not pinned
    }
    EXPECT_EQ(check_seed_url(c.url), c.error == nullptr) << c.url;
  }
  // With the switch on, check_seed_url accepts even text that is no URL, so a true result does not
  // mean the URL can be parsed.
  for (const char* on : {"1", "TRUE", "true"}) {
    ::setenv("ZORVA_WEBSEED_ALLOW_LOCAL", on, 1);
    EXPECT_TRUE(check_seed_url("http://127.0.0.1/f")) << on;
    EXPECT_TRUE(check_seed_url("not a url")) << on;
  }
  // The value is not trimmed: " 1" counts as off although "1" is on.
  for (const char* off : {"yes", "on", " 1"}) {
    ::setenv("ZORVA_WEBSEED_ALLOW_LOCAL", off, 1);
    EXPECT_FALSE(check_seed_url("https://127.0.0.1/f")) << off;
  }
  ::unsetenv("ZORVA_WEBSEED_ALLOW_LOCAL");
  rt::Runtime rt(1);
  EXPECT_FALSE(rt.block_on(seed_allowed("https://localhost/f")));
  EXPECT_TRUE(rt.block_on(seed_allowed("https://8.8.8.8/f")));
}

TEST(WebSeedRules, FirstOutcomeWins) {
  WebSeedShared sh;
  set_result_once(sh, {WebSeedOutcome::Kind::Ejected, "chunk 1: http 200 OK (not a usable Range server)"});
  EXPECT_TRUE(sh.stop);
  // Reset by hand to show that the losing call raises stop again while leaving the stored outcome
  // alone.
  sh.stop = false;
  set_result_once(sh, {WebSeedOutcome::Kind::DeadlineReached, ""});
  EXPECT_TRUE(sh.stop);
  EXPECT_EQ(sh.outcome.kind, WebSeedOutcome::Kind::Ejected);
  EXPECT_EQ(sh.outcome.text, "chunk 1: http 200 OK (not a usable Range server)");
}

TEST(WebSeedRules, StatusTextsAndSlowRanges) {
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(429), "429 Too Many Requests");
  EXPECT_EQ(http_status_text(299), "299 <unknown status code>");

  std::vector<std::uint64_t> w;
  // Fewer than four earlier values: never slow.
  for (std::uint64_t v : {100, 100, 100, 100}) EXPECT_FALSE(record_latency(w, v * 1000));
  // Median 100 s: slow only above 400 s.
  EXPECT_FALSE(record_latency(w, 400'000));
  // A value is judged against the earlier ones. 400'000 is in the window by now, but the median of
  // four times 100'000 and one 400'000 is still 100'000, so the limit has not moved.
  EXPECT_TRUE(record_latency(w, 400'001));
  // Four times this median is near 100 ms, so the floor decides.
  std::vector<std::uint64_t> fast{10, 20, 30, 40};
  EXPECT_FALSE(record_latency(fast, 5000));  // the 5000 ms floor
  EXPECT_TRUE(record_latency(fast, 5001));
  // A full window gives up a value to admit the new one, so it stays at 64.
  std::vector<std::uint64_t> full(64, 7);
  record_latency(full, 9);
  EXPECT_EQ(full.size(), 64u);
  EXPECT_EQ(full.back(), 9u);
}

TEST(WebSeedRules, ChunkRangesAndRetries) {
  signal::FileManifest m;
  m.size = 10'000;
  m.chunk_size = 4096;
  m.chunk_count = 3;
  // Two chunks of 4096 take 8192 of the 10'000 bytes and leave 1808 for chunk 2. An index past the
  // end gives length 0, and so must the huge one, although its product with 4096 does not fit in
  // 64 bits.
  struct RangeCase {
    std::uint64_t index, offset, length;
  } ranges[] = {{0, 0, 4096}, {1, 4096, 4096}, {2, 8192, 1808}, {3, 12288, 0}, {~0ull >> 1, 0, 0}};
  for (const auto& c : ranges) {
    const auto r = seed_chunk_range(m, c.index);
    EXPECT_EQ(r.length, c.length) << c.index;
    if (c.length) EXPECT_EQ(r.offset, c.offset) << c.index;
  }
  signal::FileManifest empty;
  empty.chunk_size = 4096;
  empty.chunk_count = 1;
  EXPECT_EQ(seed_chunk_range(empty, 0).length, 0u);

  using std::chrono::milliseconds;
  using K = RangeRetry::Kind;
  const std::optional<milliseconds> no_deadline;
  // A wait must be strictly shorter than the time left: 2000 ms fits into 2001, but 200 does not
  // fit into 200. The retry count is tested first, then the range budget, then the deadline, so
  // the last row is exhausted although no time is left either. BudgetSpent and Deadline carry the
  // wait that did not fit.
  struct RetryCase {
    std::uint32_t retries;
    milliseconds range_left;
    std::optional<milliseconds> deadline_left;
    RangeRetry next;
  } retries[] = {
      {0, milliseconds(60'000), no_deadline, {K::Wait, milliseconds(200)}},
      {1, milliseconds(60'000), no_deadline, {K::Wait, milliseconds(800)}},
      {2, milliseconds(60'000), milliseconds(2001), {K::Wait, milliseconds(2000)}},
      {3, milliseconds(60'000), no_deadline, {K::RetriesExhausted, milliseconds(0)}},
      {0, milliseconds(200), no_deadline, {K::BudgetSpent, milliseconds(200)}},
      {2, milliseconds(2000), milliseconds(100), {K::BudgetSpent, milliseconds(2000)}},  // the budget first
      {1, milliseconds(60'000), milliseconds(800), {K::Deadline, milliseconds(800)}},
      {3, milliseconds(0), milliseconds(0), {K::RetriesExhausted, milliseconds(0)}},
  };
  for (const auto& c : retries)
    EXPECT_EQ(next_range_retry(c.retries, c.range_left, c.deadline_left), c.next)
        << c.retries << " " << c.range_left.count() << " " << c.deadline_left.value_or(milliseconds(-1)).count();
}

}  // namespace
}  // namespace zorva::agent
