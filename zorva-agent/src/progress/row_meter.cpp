#include <zorva/agent/row_meter.hpp>

#include <algorithm>

namespace zorva::agent {

RowMeter::View RowMeter::sample(TimePoint now, const Counts& c) {
  shown_ = shown_after(shown_, c.done, c.in_flight, c.total);
  View v;
  v.bytes = shown_;
  stall_.sample(now, shown_, c.wanting);
  v.stalled = stall_.stalled_for(now);
  if (v.stalled) {
    waited_ = true;
    return v;
  }
  const std::uint64_t counted = shown_ > c.held ? shown_ - c.held : 0;
  if (!last_ || waited_ || counted < *last_) {
    // A start, or bytes that move again after a wait: the rate starts here.
    steps_.reset();
    steps_.sample(now, counted);
    last_ = counted;
    moved_ = waited_ = false;
    return v;
  }
  if (!moved_) {
    // Until the count moves, its start is the latest sample: the time
    // before the first byte (a connection made, an object's size asked
    // for) is no part of the rate.
    if (counted == *last_) {
      steps_.reset();
      steps_.sample(now, counted);
      return v;
    }
    moved_ = true;
  }
  steps_.sample(now, counted);
  last_ = counted;
  v.rate = steps_.rate(now);
  if (v.rate && *v.rate > 1 && c.total > shown_) v.eta = static_cast<double>(c.total - shown_) / *v.rate;
  return v;
}

}  // namespace zorva::agent
