// The live progress line of a transfer and the JSON progress events, as pure
// functions of a progress sample, and the percentage-gated printer of the
// storage and cloud commands.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/core/json.hpp>

namespace zorva::cli {

// "{} B" below 1024, else one decimal and KB .. PB on binary divisors.
std::string size_text(std::uint64_t bytes);

// "h:mm:ss" from an hour on, else "m:ss"; "—" for an ETA that is not finite.
std::string eta_text(double seconds);

// "{label}: {pct:>3}% ({done} / {total}) · {rate}/s[ · ETA {eta}]"
std::string format_progress_line(std::string_view label, std::uint64_t done, std::uint64_t total, double rate,
                                 std::optional<double> eta_secs);

// A file name of more than 32 characters as "…" and its last 31 characters.
std::string short_file_name(std::string_view name);

// One sample of the transfer's progress record.
struct ProgressSample {
  std::uint64_t total_chunks = 0, done_chunks = 0;
  std::int64_t total_bytes = 0, done_bytes = 0;
  std::string file;
  std::optional<std::string> bottleneck;
};

// The rate state of one meter: exponential smoothing (0.3 new, 0.7 old) of
// the byte rate between samples; a drop of the counter (a new attempt)
// counts as no progress.
class RateSmoother {
 public:
  explicit RateSmoother(std::chrono::steady_clock::time_point start) : last_sample_(start) {}
  // Takes one sample and returns the smoothed rate in bytes per second.
  double sample(std::int64_t done_bytes, std::chrono::steady_clock::time_point now);
  double rate() const { return smoothed_; }

 private:
  std::int64_t last_bytes_ = 0;
  std::chrono::steady_clock::time_point last_sample_;
  double smoothed_ = 0;
};

// The human line of one tick (without the leading "\r" and trailing blanks).
std::string meter_line(std::string_view label, const ProgressSample& s, double rate);

// {"bottleneck","bytes","bytesPerSec","doneChunks","elapsedMs","event":"progress","file","totalBytes","totalChunks"}
json::Value progress_event(const ProgressSample& s, double rate, std::chrono::nanoseconds elapsed);
// {"event":"file","name":N}
json::Value file_event(std::string_view name);

// The printer of the storage and cloud transfers: redraws only when the whole
// percentage changes (and always at the end).
class StorageProgressPrinter {
 public:
  explicit StorageProgressPrinter(std::string label);
  // The line to draw, or nothing when no redraw is due.
  std::optional<std::string> report_line(std::uint64_t done, std::uint64_t total,
                                         std::chrono::steady_clock::time_point now);
  // Draws "\r{line}     " on standard error when due.
  void report(std::uint64_t done, std::uint64_t total);

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t last_percent_ = UINT64_MAX;
};

}  // namespace zorva::cli
