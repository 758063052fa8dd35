// Whether a transfer's bytes stand still while it still wants some: a page
// says then that the transfer waits, and for whom, instead of a rate that
// dies away and a time left that grows. Fed with a count that grows while
// bytes move (a transfer's moved bytes, or its progress plus the bytes its
// connections carried) at the owner's ticks; a count that goes back (a new
// link's counters) is a move too.
//
// Pure: fed with the count and the time; one owner, no lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace zorva::agent {

// How long a count must stand still before its transfer is said to wait.
inline constexpr std::chrono::milliseconds kStallAfter{5000};

class StallWatch {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The count at `now`. `wanting`: the transfer still wants bytes; a sample
  // without it starts the watch anew (nothing is awaited), and the first
  // sample that wants bytes starts the clock.
  void sample(TimePoint now, std::uint64_t count, bool wanting);
  // How long the count has stood still at `now` (whole milliseconds), once
  // that is kStallAfter or more and the last sample wanted bytes; else
  // nothing.
  std::optional<std::chrono::milliseconds> stalled_for(TimePoint now) const;
  void reset();

 private:
  std::optional<std::uint64_t> count_;
  std::optional<TimePoint> still_since_;  // the last move, or the first sample that wanted bytes
  bool wanting_ = false;
};

}  // namespace zorva::agent
