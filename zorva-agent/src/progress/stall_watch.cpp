/*
 * Tells how long a counter has stood still while progress is wanted, from the times and counts its
 * caller samples.
 */
#include <zorva/agent/stall_watch.hpp>

namespace zorva::agent {

void StallWatch::sample(TimePoint now, std::uint64_t count, bool wanting) {
  if (!wanting) {
    reset();
    return;
  }
  // A changed count or the first sample restarts the clock; an equal count keeps the older start.
  if (!count_ || count != *count_ || !still_since_) still_since_ = now;
  count_ = count;
  wanting_ = true;
}

std::optional<std::chrono::milliseconds> StallWatch::stalled_for(TimePoint now) const {
  if (!wanting_ || !still_since_ || now < *still_since_) return std::nullopt;
  const auto still = std::chrono::duration_cast<std::chrono::milliseconds>(now - *still_since_);
  if (still < kStallAfter) return std::nullopt;
  return still;
}

void StallWatch::reset() {
  count_.reset();
  still_since_.reset();
  wanting_ = false;
}

}  // namespace zorva::agent
