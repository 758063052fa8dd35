#include <zorva/agent/step_rate.hpp>

#include <algorithm>

namespace zorva::agent {

void StepRate::reset() {
  points_.clear();
  first_is_start_ = false;
  last_.reset();
  held_.reset();
}

void StepRate::sample(TimePoint now, std::uint64_t bytes) {
  if (!last_ || bytes < last_->bytes) {
    points_.assign(1, Point{now, bytes});
    first_is_start_ = true;
    last_ = Point{now, bytes};
    held_.reset();
    return;
  }
  last_ = Point{now, bytes};
  if (bytes == points_.back().bytes) return;
  points_.push_back(Point{now, bytes});
  // One point older than the window stays: the anchor when the steps are
  // further apart than the window is long.
  while (points_.size() > 2 && points_.back().at - points_[1].at > kRateMaxSpan) {
    points_.pop_front();
    first_is_start_ = false;
  }
  if (const auto r = measure(now)) held_ = r;
}

std::optional<double> StepRate::rate(TimePoint now) const {
  if (const auto r = measure(now)) return r;
  return held_;
}

std::optional<double> StepRate::measure(TimePoint now) const {
  const std::size_t n = points_.size();
  if (n < 2) return std::nullopt;
  const Point& last = points_[n - 1];
  // The first sample stands for the moment counting began, and anchors
  // only the first step: from the second on the steps measure without it
  // (the first of them often carries what a limit's full bucket let through
  // at once).
  const std::size_t lowest = first_is_start_ && n >= 3 ? 1 : 0;
  // The oldest point within the window, else the step before the last.
  std::size_t first = n - 2;
  for (std::size_t i = lowest; i + 1 < n; ++i) {
    if (last.at - points_[i].at <= kRateMaxSpan) {
      first = i;
      break;
    }
  }
  const Point& anchor = points_[first];
  const auto span = last.at - anchor.at;
  if (span < min_span_) return std::nullopt;
  const double span_s = std::chrono::duration<double>(span).count();
  const double gap_s = span_s / static_cast<double>(n - 1 - first);
  // The next step is due about a gap after the last one; past half a gap
  // more the time without it counts.
  const double since_s = std::chrono::duration<double>(now - last.at).count();
  const double overdue_s = std::max(0.0, since_s - 1.5 * gap_s);
  return static_cast<double>(last.bytes - anchor.bytes) / (span_s + overdue_s);
}

}  // namespace zorva::agent
