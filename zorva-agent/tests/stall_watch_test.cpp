#include <zorva/agent/stall_watch.hpp>

#include <gtest/gtest.h>

using namespace zorva::agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A count sampled once a second: how long it stood still, once that is 5 s,
// while its transfer wants bytes; a move, a count that goes back (a new
// link's) or a sample that wants nothing ends the wait.
TEST(StallWatch, SaysHowLongACountStoodStillWhileBytesAreWanted) {
  const auto t0 = Clock::time_point{} + 100s;
  struct Step {
    int at_s;
    std::uint64_t count;
    bool wanting;
    std::optional<std::int64_t> stalled_ms;  // at the sample
  };
  const Step steps[] = {
      {0, 0, true, std::nullopt},       // the clock starts
      {4, 0, true, std::nullopt},
      {5, 0, true, 5000},               // nothing came since the start
      {6, 100, true, std::nullopt},     // a move
      {10, 100, true, std::nullopt},
      {11, 100, true, 5000},
      {30, 100, true, 24000},
      {31, 40, true, std::nullopt},     // a new link's count
      {36, 40, true, 5000},
      {37, 40, false, std::nullopt},    // everything came: nothing awaited
      {50, 40, false, std::nullopt},
      {51, 40, true, std::nullopt},     // wanted again: the clock starts again
      {56, 40, true, 5000},
  };
  StallWatch w;
  EXPECT_FALSE(w.stalled_for(t0));
  for (const auto& s : steps) {
    const auto now = t0 + std::chrono::seconds(s.at_s);
    w.sample(now, s.count, s.wanting);
    const auto got = w.stalled_for(now);
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->count()) : std::nullopt, s.stalled_ms) << s.at_s;
  }
  // Between samples the time goes on; before the last move there is none.
  EXPECT_EQ(w.stalled_for(t0 + 58500ms)->count(), 7500);
  EXPECT_FALSE(w.stalled_for(t0 + 50s));
  w.reset();
  EXPECT_FALSE(w.stalled_for(t0 + 60s));
}
