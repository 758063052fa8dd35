// What a storage or cloud transfer's row shows while its bytes move: the
// bytes, the rate, the time left, and how long the bytes have stood still.
// The transfer's own count often steps a whole range or part at a time
// while its requests carry the bytes piece by piece (core::InFlightBytes):
// the row shows the two together from the first byte, never a byte twice
// (what a step settles leaves the bytes in flight as it joins the count),
// and never less than it showed before, so bytes that a failed or refused
// request gave back and that its next try moves again are not shown again.
// The rate is taken over the shown bytes' steps (agent::StepRate, 1 s at
// least), without what earlier runs had stored; it starts anew once the
// bytes move again after a wait, so that a wait is no part of it. The wait
// counts from the last byte shown, over every try: a retry that moves
// nothing, or moves again what a failed try had moved (a part sent once
// more into a connection that its server does not read), does not end it.
//
// Pure: fed with the counts and the time at the owner's ticks; one owner,
// no lock.
#pragma once

#include <zorva/agent/stall_watch.hpp>
#include <zorva/agent/step_rate.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace zorva::agent {

// The least span a row's rate is taken over: a few of its pieces at most
// rates, so that it reads within a second or two of the first bytes.
inline constexpr std::chrono::milliseconds kRowRateMinSpan{1000};

// The bytes to show after `shown`: `done` and `beyond` together (their sum
// held at the largest count), at most `total` when known (not 0), and never
// fewer than `shown`.
inline std::uint64_t shown_after(std::uint64_t shown, std::uint64_t done, std::uint64_t beyond, std::uint64_t total) {
  std::uint64_t live = done + std::min(beyond, ~std::uint64_t{0} - done);
  if (total > 0) live = std::min(live, total);
  return std::max(shown, live);
}

class RowMeter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  struct Counts {
    std::uint64_t done = 0;       // the transfer's own count (bytes)
    std::uint64_t in_flight = 0;  // bytes its requests carry beyond `done`
    std::uint64_t total = 0;      // 0 while unknown
    std::uint64_t held = 0;       // part of `done` that earlier runs had stored
    bool wanting = true;          // the transfer still wants bytes
  };
  struct View {
    std::uint64_t bytes = 0;  // never falls; at most `total` when known
    std::optional<double> rate;  // bytes per second; none until known and while it waits
    std::optional<double> eta;   // seconds; none without a rate and a total
    std::optional<std::chrono::milliseconds> stalled;  // how long the bytes have stood still
  };

  View sample(TimePoint now, const Counts& c);

 private:
  std::uint64_t shown_ = 0;
  StepRate steps_{kRowRateMinSpan};
  StallWatch stall_;
  std::optional<std::uint64_t> last_;  // the rate's count at the last sample
  bool moved_ = false;   // that count moved since the rate's start
  bool waited_ = false;  // a sample stood still long enough to say so
};

}  // namespace zorva::agent
