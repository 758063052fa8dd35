#include <zorva/agent/step_rate.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <string>

using namespace zorva::agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// A counter that grows by `step` bytes every `every`, starting `first` after
// counting began, sampled every `tick` for `length`: what the window reads
// at each tick, and the true rate.
struct Steps {
  const char* what;
  std::uint64_t step;
  std::chrono::milliseconds every, first, tick, length;
  // From `settled` on every reading lies within `tolerance` of the true rate.
  std::chrono::milliseconds settled;
  double tolerance;
};

}  // namespace

TEST(StepRate, StepsReadAsTheirRateAtEveryTick) {
  const Steps cases[] = {
      // 4 MiB chunks of one of two receivers under an 80 Mbit/s limit,
      // sampled every 400 ms, the steps between the ticks.
      {"chunks at 42 Mbit/s, 400 ms ticks", 4194304, 799ms, 130ms, 400ms, 60s, 4s, 0.15},
      {"the same, a 300 ms tick", 4194304, 799ms, 40ms, 300ms, 60s, 4s, 0.12},
      {"the same, settled", 4194304, 799ms, 130ms, 400ms, 60s, 11s, 0.05},
      // A count that moves per packet.
      {"packets at 45 Mbit/s", 65536, 11ms, 0ms, 300ms, 30s, 4s, 0.05},
      // 4 MiB at 1 Mbit/s: a step every 33 s, longer than the window.
      {"chunks at 1 Mbit/s", 4194304, 33554ms, 33554ms, 250ms, 200s, 34s, 0.02},
      // Frames of the window, 150 ms apart, over chunks at 200 Mbit/s.
      {"chunks at 200 Mbit/s, frame times", 4194304, 168ms, 20ms, 150ms, 30s, 4s, 0.06},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const double truth = static_cast<double>(c.step) / std::chrono::duration<double>(c.every).count();
    StepRate w;
    const auto t0 = Clock::time_point{} + 100s;
    double lowest = 1e300, highest = 0;
    for (auto at = 0ms; at <= c.length; at += c.tick) {
      const std::uint64_t steps = at < c.first ? 0 : 1 + (at - c.first) / c.every;
      w.sample(t0 + at, steps * c.step);
      const auto r = w.rate(t0 + at);
      if (at < c.settled) continue;
      ASSERT_TRUE(r) << at.count() << " ms";
      lowest = std::min(lowest, *r);
      highest = std::max(highest, *r);
    }
    EXPECT_GE(lowest, truth * (1 - c.tolerance)) << "true " << truth;
    EXPECT_LE(highest, truth * (1 + c.tolerance)) << "true " << truth;
  }
}

TEST(StepRate, NoFigureBeforeAStepOverTheLeastSpan) {
  StepRate w;
  const auto t0 = Clock::time_point{} + 100s;
  EXPECT_FALSE(w.rate(t0));
  w.sample(t0, 0);
  w.sample(t0 + 2s, 0);
  EXPECT_FALSE(w.rate(t0 + 2s)) << "nothing moved";
  // One step a moment after counting began (a bucket's first burst), then
  // another: too short to say a rate.
  w.sample(t0 + 2200ms, 4194304);
  w.sample(t0 + 2600ms, 4194304);
  EXPECT_FALSE(w.rate(t0 + 2600ms));
  w.sample(t0 + 3000ms, 8388608);
  EXPECT_FALSE(w.rate(t0 + 3000ms));
  // From the first step on, over the least span: the burst before it does
  // not count.
  w.sample(t0 + 5200ms, 12582912);
  ASSERT_TRUE(w.rate(t0 + 5200ms));
  EXPECT_NEAR(*w.rate(t0 + 5200ms), 8388608 / 3.0, 1);
  // A single step after a long wait is measured from the start.
  StepRate slow;
  slow.sample(t0, 0);
  slow.sample(t0 + 20s, 1000);
  ASSERT_TRUE(slow.rate(t0 + 20s));
  EXPECT_NEAR(*slow.rate(t0 + 20s), 50, 1e-9);
  // The next step soon after: too short a span from the first, so the rate
  // measured is held.
  slow.sample(t0 + 21s, 2000);
  ASSERT_TRUE(slow.rate(t0 + 21s));
  EXPECT_NEAR(*slow.rate(t0 + 21s), 50, 1e-9);
  slow.sample(t0 + 24s, 5000);
  EXPECT_NEAR(*slow.rate(t0 + 24s), 1000, 1e-9);
}

TEST(StepRate, AStalledCountFallsAndABackwardCountStartsAgain) {
  StepRate w;
  const auto t0 = Clock::time_point{} + 100s;
  for (int i = 0; i <= 20; ++i) w.sample(t0 + i * 1s, static_cast<std::uint64_t>(i) * 1000000);
  const auto steady = w.rate(t0 + 20s);
  ASSERT_TRUE(steady);
  EXPECT_NEAR(*steady, 1e6, 1);
  // A moment without a step is no stall yet.
  EXPECT_NEAR(*w.rate(t0 + 21400ms), 1e6, 1);
  // Then the rate falls as the time without one grows.
  double before = *steady;
  for (auto at : {25s, 40s, 120s}) {
    w.sample(t0 + at, 20000000);
    const double now = *w.rate(t0 + at);
    EXPECT_LT(now, before) << at.count();
    before = now;
  }
  EXPECT_LT(before, 0.1e6);
  // A new connection's counters: nothing known until they moved a while.
  w.sample(t0 + 121s, 5000);
  EXPECT_FALSE(w.rate(t0 + 121s));
  w.sample(t0 + 122s, 1005000);
  w.sample(t0 + 125s, 4005000);
  ASSERT_TRUE(w.rate(t0 + 125s));
  EXPECT_NEAR(*w.rate(t0 + 125s), 1e6, 1);
  w.reset();
  EXPECT_FALSE(w.rate(t0 + 125s));
}
