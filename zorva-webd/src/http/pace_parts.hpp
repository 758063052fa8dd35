// The pace of a transfer row in a JSON reply (the cloud and storage lists):
// the bytes it shows, its rate and the time it has left.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include <zorva/agent/row_meter.hpp>

namespace zorva::webd {

// `v` as a JSON number, null when it is none (NaN, infinite).
inline nlohmann::json finite_or_null(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(nullptr); }

// `ms` as whole milliseconds, held within the 64-bit range (NaN: 0).
inline std::int64_t saturating_ms(double ms) {
  if (std::isnan(ms)) return 0;
  if (ms >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  if (ms <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

// A row's "done", "bytesPerSec" and "etaMs".
struct RowPace {
  std::uint64_t done = 0;
  nlohmann::json rate = nullptr;  // bytes per second; null while unknown
  std::int64_t eta_ms = -1;       // -1 while unknown
};

// The bytes its meter's view `v` shows (never fewer than `done`, the
// transfer's own count), also once it ended: a row that was cancelled or
// failed with parts or ranges under way keeps what it showed, it never
// falls back to its own count. While the row runs: the rate and time left
// the view has. Once it ended: its mean rate, `moved` bytes over the time
// from `started` to `end`.
inline RowPace row_pace(const agent::RowMeter::View& v, bool active, std::uint64_t done, std::uint64_t moved,
                        std::chrono::steady_clock::time_point started, std::chrono::steady_clock::time_point end) {
  RowPace p;
  p.done = std::max(done, v.bytes);
  if (active) {
    if (v.rate) p.rate = finite_or_null(*v.rate);
    if (v.eta) p.eta_ms = saturating_ms(*v.eta * 1000.0);
  } else {
    const double elapsed = end < started ? 0.0 : std::chrono::duration<double>(end - started).count();
    p.rate = finite_or_null(static_cast<double>(moved) / std::max(elapsed, 0.000001));
  }
  return p;
}

}  // namespace zorva::webd
