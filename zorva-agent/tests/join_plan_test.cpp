#include <zorva/agent/error_code.hpp>
#include <zorva/agent/join_loop.hpp>

#include <gtest/gtest.h>

using namespace zorva;
using namespace zorva::agent;
using namespace std::chrono_literals;

// Every delay lies in [half, all] of min(cap, base x 2^min(attempt-1, 20)):
// the draw 0 gives the low end, the draw `half` the high end.
TEST(JoinBackoff, DelaysByAttemptAndPolicy) {
  const ReconnectPolicy defaults{};
  const ReconnectPolicy no_base{0ms, 20000ms, 0s, 12};
  const ReconnectPolicy huge{std::chrono::milliseconds(INT64_MAX / 4), std::chrono::milliseconds(INT64_MAX), 0s, 0};
  const ReconnectPolicy odd{3ms, 1000ms, 0s, 0};
  const struct {
    ReconnectPolicy policy;
    std::uint32_t attempt;
    std::int64_t low, high;
  } rows[] = {
      {defaults, 0, 500, 1000},      {defaults, 1, 500, 1000},       {defaults, 2, 1000, 2000},
      {defaults, 3, 2000, 4000},     {defaults, 4, 4000, 8000},      {defaults, 5, 8000, 16000},
      {defaults, 6, 10000, 20000},   {defaults, 21, 10000, 20000},   {defaults, 4000000000u, 10000, 20000},
      {no_base, 1, 0, 0},            {no_base, 30, 0, 0},
      // 2^20 x base overflows: saturated, then the cap.
      {huge, 22, INT64_MAX / 2, INT64_MAX - 1},
      // An odd span: half is rounded down and the top is half + half.
      {odd, 1, 1, 2},
  };
  for (const auto& r : rows) {
    const auto d = std::max<std::int64_t>(r.high - r.low, 0);
    EXPECT_EQ(reconnect_delay(r.policy, r.attempt, 0).count(), r.low) << r.attempt;
    EXPECT_EQ(reconnect_delay(r.policy, r.attempt, static_cast<std::uint64_t>(d)).count(), r.high) << r.attempt;
    // Any draw stays inside.
    for (std::uint64_t draw : {1ull, 77777ull, ~0ull}) {
      const auto got = reconnect_delay(r.policy, r.attempt, draw).count();
      EXPECT_TRUE(got >= r.low && got <= r.high) << r.attempt << " " << draw << " " << got;
    }
  }
}

namespace {

// Runs failures through a plan: how many attempts were made before it gave up.
std::uint32_t attempts_until_given_up(JoinPlan& plan, const Error& error, rt::TimePoint& now,
                                      std::chrono::milliseconds step = 1000ms, std::uint32_t limit = 1000) {
  for (std::uint32_t i = 0; i < limit; ++i) {
    plan.begin_attempt();
    if (!plan.on_failure(error, now, 0)) return plan.attempts();
    now += step;
  }
  return 0;
}

}  // namespace

TEST(JoinPlan, WhichFailuresAreTriedAgainAndHowOften) {
  const auto t0 = rt::SteadyClock::now();
  const struct {
    Error error;
    bool retried;
  } texts[] = {
      {Error("connection reset by peer"), true},
      {Error("timed out waiting for peer"), true},
      {Error("no incoming connection"), true},
      {Error("peer error: io_error disk full"), false},  // the named cause wins over the peer
      {Error("peer error: paused"), true},
      {Error("signal closed before peer joined"), true},
      {Error("version mismatch: the other side speaks p2p wire rev 2..2"), false},
      {Error("bad catalog"), false},
      {Error("\"x\" (9 bytes) exceeds your free plan limit (1 bytes)"), false},
      {Error("SAS not confirmed"), false},
      {Error("peer fingerprint changed on reconnect (expected a, got b) \xe2\x80\x94 aborting for safety"), false},
      {Error("something nobody wrote down"), false},
      {Error("signal dial: bad url: no host", kPermanentFailure), false},
      // This machine's destination cannot take the file: whatever its path
      // or the system's words hold, no new link mends that.
      {Error("create partial: refusing to follow a symlink in the destination: /home/me/Quick notes/big.bin.zorva",
             kLocalFailure),
       false},
      {Error("create partial: Connection timed out", kLocalFailure), false},
  };
  for (const auto& t : texts) {
    JoinPlan plan(ReconnectPolicy{}, 600000ms);
    auto now = t0;
    const std::uint32_t made = attempts_until_given_up(plan, t.error, now);
    EXPECT_EQ(made, t.retried ? 12u : 1u) << t.error.text;
  }

  // A busy room ends the first attempt, but not a later one: then it is
  // this side's own earlier hub session.
  JoinPlan busy(ReconnectPolicy{}, 600000ms);
  auto at = t0;
  busy.begin_attempt();
  EXPECT_FALSE(busy.on_failure(Error("signal: this code is already in use"), at, 0));
  JoinPlan again(ReconnectPolicy{}, 600000ms);
  again.begin_attempt();
  ASSERT_TRUE(again.on_failure(Error("connection lost"), at, 0));
  again.begin_attempt();
  EXPECT_TRUE(again.on_failure(Error("signal: this code is already in use"), at, 0));

  // A good link does not reset the count: after a fourth failed attempt at
  // most eight more are made.
  JoinPlan plan(ReconnectPolicy{}, 600000ms);
  auto now = t0;
  for (int i = 0; i < 4; ++i) {
    plan.begin_attempt();
    plan.on_link(kPathQuic, false, false);
    ASSERT_TRUE(plan.on_failure(Error("connection lost"), now, 0));
  }
  EXPECT_EQ(attempts_until_given_up(plan, Error("connection lost"), now) - 4, 8u);

  // No attempt limit; the outage budget counts from the first failure after
  // the last good link.
  JoinPlan timed(ReconnectPolicy{1000ms, 20000ms, 60s, 0}, 600000ms);
  now = t0;
  EXPECT_EQ(attempts_until_given_up(timed, Error("timed out"), now, 10000ms), 7u);
  timed.begin_attempt();
  timed.on_link(kPathQuic, false, false);
  EXPECT_TRUE(timed.on_failure(Error("timed out"), now, 0));
}

TEST(JoinPlan, RoomWaitIsClampedFromTheSecondAttemptAndRaisedByALongWindowLink) {
  const struct {
    std::optional<std::chrono::milliseconds> given;
    std::optional<std::chrono::milliseconds> first, second;
  } rows[] = {
      {600000ms, 600000ms, 30000ms},
      {10000ms, 10000ms, 10000ms},
      {std::nullopt, std::nullopt, 30000ms},
      {0ms, 0ms, 0ms},
  };
  for (const auto& r : rows) {
    JoinPlan plan(ReconnectPolicy{}, r.given);
    plan.begin_attempt();
    EXPECT_EQ(plan.room_wait(), r.first);
    plan.begin_attempt();
    EXPECT_EQ(plan.room_wait(), r.second);
    plan.begin_attempt();
    EXPECT_EQ(plan.room_wait(), r.second);
  }

  // A flagged link under the default policy: 900 s outage budget, and the
  // room wait raised to it.
  JoinPlan plan(ReconnectPolicy{}, 600000ms);
  plan.begin_attempt();
  plan.begin_attempt();
  plan.on_link(kPathQuic, false, true);
  EXPECT_EQ(plan.policy().time_budget, 900s);
  EXPECT_EQ(plan.policy().max_attempts, 12u);
  EXPECT_EQ(plan.room_wait(), std::optional(900000ms));
  // A policy of its own keeps its budget; an unflagged link changes nothing.
  JoinPlan own(ReconnectPolicy{1000ms, 20000ms, 0s, 3}, 600000ms);
  own.begin_attempt();
  own.on_link(kPathQuic, false, true);
  EXPECT_EQ(own.policy().time_budget, 0s);
  EXPECT_EQ(own.room_wait(), std::optional(600000ms));
}

TEST(JoinPlan, ARouteHintServesOneAttemptUnlessALinkRefreshesIt) {
  JoinPlan plan(ReconnectPolicy{}, 600000ms);
  plan.begin_attempt();
  EXPECT_FALSE(plan.take_hint());
  plan.on_link(kPathHttps, true, false);
  plan.begin_attempt();
  auto hint = plan.take_hint();
  ASSERT_TRUE(hint);
  EXPECT_EQ(hint->path_kind, kPathHttps);
  EXPECT_TRUE(hint->relayed);
  // The attempt failed before a link: the next has no hint.
  plan.begin_attempt();
  EXPECT_FALSE(plan.take_hint());
  // A link on the path of no hint sets one; a link on the very path its
  // hint named clears it.
  plan.on_link(kPathQuic, false, false);
  plan.begin_attempt();
  ASSERT_TRUE(plan.take_hint());
  plan.on_link(kPathQuic, false, false);
  plan.begin_attempt();
  EXPECT_FALSE(plan.take_hint());
}
