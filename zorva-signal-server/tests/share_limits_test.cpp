// The tables that key share visitors by address (the password lock-out and
// the hourly recount of folder shares) on a manual clock, and the stored
// form of passwords against the reference Argon2 implementation.
#include <gtest/gtest.h>

#include <sodium.h>

#include "cloud/share_limits.hpp"

namespace zorva::server::cloud {
namespace {

using namespace std::chrono_literals;

IpAddr ip(const char* text) { return *IpAddr::parse(text); }

std::string hex(const PassHash& h) {
  std::string out(h.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), h.data(), h.size());
  out.pop_back();
  return out;
}

const rt::TimePoint t0 = rt::TimePoint{} + 10h;

TEST(SharePassLimit, TheTwentyFirstAttemptInTheWindowIsRefused) {
  struct Case {
    const char* name;
    int failures;                 // all at t0
    std::vector<rt::Duration> more;  // further failures at t0 + d
    rt::Duration ask_at;
    std::optional<std::uint64_t> retry;
  };
  const std::vector<Case> cases = {
      {"19 failures leave the pair open", 19, {}, 1s, std::nullopt},
      {"20 failures lock it at once", 20, {}, 0s, 900},
      {"a fraction of a second is dropped", 20, {}, 400ms, 899},
      {"the last half second still says 1", 20, {}, 899500ms, 1},
      {"the window ends 900 s after its first failure", 1, std::vector<rt::Duration>(19, 899s), 900s, std::nullopt},
      {"later failures do not extend it", 1, std::vector<rt::Duration>(19, 899s), 899s, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AddressWindows t(kPassWindow);
    for (int i = 0; i < c.failures; ++i) t.note("tok", ip("192.0.2.1"), t0);
    for (auto d : c.more) t.note("tok", ip("192.0.2.1"), t0 + d);
    EXPECT_EQ(pass_blocked(t, "tok", ip("192.0.2.1"), t0 + c.ask_at), c.retry);
    // Another address, another key: their own counters.
    EXPECT_EQ(pass_blocked(t, "tok", ip("192.0.2.2"), t0 + c.ask_at), std::nullopt);
    EXPECT_EQ(pass_blocked(t, "other", ip("192.0.2.1"), t0 + c.ask_at), std::nullopt);
  }
}

TEST(SharePassLimit, AFailureAfterTheWindowOpensANewOne) {
  AddressWindows t(kPassWindow);
  for (int i = 0; i < 20; ++i) t.note("tok", ip("2001:db8::1"), t0);
  ASSERT_TRUE(pass_blocked(t, "tok", ip("2001:db8::1"), t0 + 1s));
  t.note("tok", ip("2001:db8::1"), t0 + 900s);
  auto open = t.open("tok", ip("2001:db8::1"), t0 + 900s);
  ASSERT_TRUE(open);
  EXPECT_EQ(open->count, 1u);
  // A start after `now` (a clock read late by another task) keeps the window.
  EXPECT_TRUE(t.open("tok", ip("2001:db8::1"), t0 + 899s));
}

TEST(SharePassLimit, AFullTableEvictsTheOldestStartsForANewKeyOnly) {
  AddressWindows t(kPassWindow);
  const IpAddr a = ip("198.51.100.7");
  // 50,000 keys, key i opened at t0 + i ms: all younger than 900 s.
  for (std::size_t i = 0; i < AddressWindows::kMaxKeys; ++i)
    t.note("k" + std::to_string(i), a, t0 + std::chrono::milliseconds(i));
  const rt::TimePoint now = t0 + 60s;
  t.note("k7", a, now);  // a known key: nothing evicted
  EXPECT_EQ(t.size(), 50000u);
  t.note("new", a, now);
  EXPECT_EQ(t.size(), 45000u);
  EXPECT_FALSE(t.open("k5000", a, now));
  EXPECT_TRUE(t.open("k5001", a, now));
  EXPECT_TRUE(t.open("new", a, now));

  // Windows 900 s old go in the pruning first; no eviction is needed then.
  AddressWindows u(kPassWindow);
  for (std::size_t i = 0; i < AddressWindows::kMaxKeys; ++i)
    u.note("k" + std::to_string(i), a, i < 10 ? t0 : t0 + 500s);
  u.note("new", a, t0 + 900s);
  EXPECT_EQ(u.size(), 49991u);
  EXPECT_TRUE(u.open("k10", a, t0 + 900s));
}

TEST(ShareRecount, AFolderVisitorIsCountedOncePerHour) {
  AddressWindows t(kRecountWindow);
  const IpAddr a = ip("203.0.113.9");
  EXPECT_FALSE(t.open("tok", a, t0));
  t.stamp("tok", a, t0);
  EXPECT_TRUE(t.open("tok", a, t0 + 600s));
  EXPECT_TRUE(t.open("tok", a, t0 + 3599s));
  EXPECT_FALSE(t.open("tok", a, t0 + 3600s));
  EXPECT_FALSE(t.open("tok", ip("203.0.113.10"), t0 + 1s));
  // A later count overwrites the instant.
  t.stamp("tok", a, t0 + 3000s);
  EXPECT_TRUE(t.open("tok", a, t0 + 6000s));
}

TEST(SharePasswordHash, MatchesTheReferenceArgon2id) {
  // libargon2 0~20171227 (argon2id_hash_raw, t = 2, m = 19456 KiB, p = 1,
  // 32 bytes) with the salt "0123456789abcdef".
  const std::string salt = "0123456789abcdef";
  auto h = share_password_hash(salt, "correct horse");
  ASSERT_TRUE(h);
  EXPECT_EQ(hex(*h), "ae4d8c8b713876044c8347c76986a9b5655944aaacfffe9bea4dff9e7b6a1899");
  auto empty = share_password_hash(salt, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(hex(*empty), "a7d738b9c3bf47628f0cdf8f9161ca27c04587bdac59202fa01e621fda4da826");

  // Two salts, two hashes; the comparison wants exactly 32 equal bytes.
  const std::string other = new_password_salt();
  ASSERT_EQ(other.size(), 16u);
  auto h2 = share_password_hash(other, "correct horse");
  ASSERT_TRUE(h2);
  EXPECT_NE(*h, *h2);
  const std::string stored(h->begin(), h->end());
  EXPECT_TRUE(password_hash_matches(stored, *h));
  EXPECT_FALSE(password_hash_matches(stored, *h2));
  EXPECT_FALSE(password_hash_matches(stored.substr(0, 31), *h));
  EXPECT_FALSE(password_hash_matches(stored + "x", *h));
  EXPECT_FALSE(share_password_hash("short", "correct horse"));
}

}  // namespace
}  // namespace zorva::server::cloud
