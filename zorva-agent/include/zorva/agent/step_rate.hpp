// The rate a page shows for a transfer, from a cumulative byte count that the
// engine moves in steps (a 4 MiB chunk acknowledged, a record written) and
// the page samples at its own ticks. Dividing the growth since the last tick
// by the tick reads naught between two steps and a burst at each one; here
// the rate is taken between the moments the count changed, over at least
// `kRateMinSpan` and at most `kRateMaxSpan` of them, and never over less than
// one step, however far apart the steps are; the moment counting began
// anchors only the first step. A count that moves per packet reads the same
// way, over the window. When the next step is overdue the rate falls (a
// stalled transfer reads 0 in the end).
//
// Pure: fed with the count and the time; one owner, no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace zorva::agent {

inline constexpr std::chrono::milliseconds kRateMinSpan{3000};
inline constexpr std::chrono::milliseconds kRateMaxSpan{10000};

class StepRate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // `min_span`: the least span of the steps a rate is taken over (a page
  // that must show a rate soon takes a shorter one than kRateMinSpan).
  StepRate() = default;
  explicit StepRate(std::chrono::milliseconds min_span) : min_span_(min_span) {}

  // One sample: the count at `now`. A count below the last one (a new
  // connection's or a new batch's counters) starts the window anew.
  void sample(TimePoint now, std::uint64_t bytes);
  // Bytes per second at `now`; nothing until the window holds a step and
  // spans at least the least span (the count has not moved, or has moved only
  // for a moment). Once known, a rate is held while the window is too short
  // to say a new one (until the count goes back or the window is reset).
  std::optional<double> rate(TimePoint now) const;
  // Forgets every sample.
  void reset();

 private:
  struct Point {
    TimePoint at;
    std::uint64_t bytes = 0;
  };
  std::optional<double> measure(TimePoint now) const;
  // The first sample, then each sample at which the count had changed,
  // oldest first; the points before the window are dropped except one.
  std::deque<Point> points_;
  bool first_is_start_ = false;  // points_.front() is the first sample, not a change
  std::optional<Point> last_;
  std::optional<double> held_;  // the last rate measured at a sample
  std::chrono::milliseconds min_span_ = kRateMinSpan;
};

}  // namespace zorva::agent
