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

// The same line with the percentage given (a meter that holds back 100 %).
std::string progress_line_at(std::string_view label, std::uint64_t pct, std::uint64_t done, std::uint64_t total,
                             double rate, std::optional<double> eta_secs);

// A file name of more than 32 characters as "…" and its last 31 characters.
std::string short_file_name(std::string_view name);

// One sample of the transfer's progress record.
struct ProgressSample {
  std::uint64_t total_chunks = 0, done_chunks = 0;
  std::int64_t total_bytes = 0, done_bytes = 0;
  std::string file;
  std::optional<std::string> bottleneck;
  // The name the file arrives under, when the receiver chose another one.
  std::string saved_as = {};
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

// The human line of one tick (without the leading "\r" and trailing blanks);
// a file that arrives under another name says it: "· <file> as <name>".
std::string meter_line(std::string_view label, const ProgressSample& s, double rate);

// {"bottleneck","bytes","bytesPerSec","doneChunks","elapsedMs","event":"progress","file","totalBytes","totalChunks"}
json::Value progress_event(const ProgressSample& s, double rate, std::chrono::nanoseconds elapsed);
// {"event":"file","name":N}
json::Value file_event(std::string_view name);

// The bytes and seconds of one transfer as this run moves them. A resumed
// transfer first reports the bytes it found already in place, before it
// moves any: a first report that is not the last one sets the baseline, so
// those bytes never count as moved now. A transfer done in one report
// counts from the start. Bytes that earlier runs had stored, told by
// `hold` (a resumed cloud upload's parts, also those of a folder's later
// files), never count either; told before the first report, they take the
// baseline's place. Not thread-safe.
class RunRate {
 public:
  explicit RunRate(std::chrono::steady_clock::time_point start) : base_at_(start) {}
  void note(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::time_point now);
  void hold(std::uint64_t bytes, std::chrono::steady_clock::time_point now);
  std::uint64_t moved(std::uint64_t done) const { return done > base_ + held_ ? done - base_ - held_ : 0; }
  std::chrono::duration<double> elapsed(std::chrono::steady_clock::time_point now) const { return now - base_at_; }
  // Bytes per second moved since the baseline (at least 0.000001 s).
  double rate(std::uint64_t done, std::chrono::steady_clock::time_point now) const;

 private:
  bool noted_ = false;
  std::uint64_t base_ = 0, held_ = 0;
  std::chrono::steady_clock::time_point base_at_;
};

// The whole percentage a meter shows: below 100 until the transfer is
// confirmed (every byte may be sent while the store still refuses it).
std::uint64_t shown_percent(std::uint64_t done, std::uint64_t total, bool confirmed);

// The printer of the storage and cloud transfers: redraws only when the whole
// percentage changes (and always at the end).
class StorageProgressPrinter {
 public:
  explicit StorageProgressPrinter(std::string label);
  // The line to draw, or nothing when no redraw is due. Until `finish` the
  // percentage stays below 100.
  std::optional<std::string> report_line(std::uint64_t done, std::uint64_t total,
                                         std::chrono::steady_clock::time_point now);
  // Draws "\r{line}     " on standard error when due.
  void report(std::uint64_t done, std::uint64_t total);
  // The transfer is confirmed: draws its last report at 100 %.
  void finish();
  // The transfer failed: ends the drawn line, so that the error that follows
  // starts a line of its own.
  void abandon();

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t last_percent_ = UINT64_MAX;
  RunRate rate_;
  std::uint64_t last_done_ = 0, last_total_ = 0;
  bool reported_ = false;
  bool confirmed_ = false;
  bool drawn_ = false;
};

}  // namespace zorva::cli
