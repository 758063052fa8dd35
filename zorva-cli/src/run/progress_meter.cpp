#include <zorva/cli/progress_meter.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>

#include <fmt/format.h>

namespace zorva::cli {

namespace {

std::uint64_t percent_of(std::uint64_t done, std::uint64_t total) {
  if (total == 0) return 0;
  // done * 100 / total without overflowing the product.
  unsigned __int128 p = static_cast<unsigned __int128>(done) * 100u / total;
  return p > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(p);
}

std::uint64_t clamp_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

// Unicode scalar values of a UTF-8 text (continuation bytes not counted).
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string size_text(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(bytes) / 1024.0;
  int u = 0;
  while (v >= 1024.0 && u < 4) {
    v /= 1024.0;
    ++u;
  }
  return fmt::format("{:.1f} {}", v, units[u]);
}

std::string eta_text(double seconds) {
  if (!std::isfinite(seconds)) return "—";
  std::uint64_t s = clamp_u64(std::trunc(seconds));
  std::uint64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", h, m, sec);
  return fmt::format("{}:{:02}", m, sec);
}

std::string progress_line_at(std::string_view label, std::uint64_t pct, std::uint64_t done, std::uint64_t total,
                             double rate, std::optional<double> eta_secs) {
  std::string eta = eta_secs ? " · ETA " + eta_text(*eta_secs) : std::string();
  return fmt::format("{}: {:>3}% ({} / {}) · {}/s{}", label, pct, size_text(done), size_text(total),
                     size_text(clamp_u64(rate)), eta);
}

std::string format_progress_line(std::string_view label, std::uint64_t done, std::uint64_t total, double rate,
                                 std::optional<double> eta_secs) {
  return progress_line_at(label, percent_of(done, total), done, total, rate, eta_secs);
}

void RunRate::note(std::uint64_t done, std::uint64_t total, std::chrono::steady_clock::time_point now) {
  if (noted_) return;
  noted_ = true;
  if (done >= total) return;
  base_ = done;
  base_at_ = now;
}

void RunRate::hold(std::uint64_t bytes, std::chrono::steady_clock::time_point now) {
  if (!noted_) {
    // The reports of this transfer start at the held bytes: this run's
    // time starts now, and no report sets a baseline beside them.
    noted_ = true;
    base_at_ = now;
  }
  held_ += bytes;
}

double RunRate::rate(std::uint64_t done, std::chrono::steady_clock::time_point now) const {
  return static_cast<double>(moved(done)) / std::max(elapsed(now).count(), 0.000001);
}

std::uint64_t shown_percent(std::uint64_t done, std::uint64_t total, bool confirmed) {
  const std::uint64_t pct = percent_of(done, total);
  return confirmed || pct < 100 ? pct : 99;
}

std::string short_file_name(std::string_view name) {
  std::size_t n = char_count(name);
  if (n <= 32) return std::string(name);
  // Skip the first n - 31 characters.
  std::size_t skip = n - 31, i = 0;
  while (i < name.size()) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) != 0x80) {
      if (skip == 0) break;
      --skip;
    }
    ++i;
  }
  return "…" + std::string(name.substr(i));
}

double RateSmoother::sample(std::int64_t done_bytes, std::chrono::steady_clock::time_point now) {
  double dt = std::chrono::duration<double>(now - last_sample_).count();
  if (dt > 0) {
    std::int64_t delta = done_bytes > last_bytes_ ? done_bytes - last_bytes_ : 0;
    last_bytes_ = done_bytes;
    last_sample_ = now;
    double inst = static_cast<double>(delta) / dt;
    smoothed_ = smoothed_ <= 0 ? inst : 0.3 * inst + 0.7 * smoothed_;
  }
  return smoothed_;
}

std::string meter_line(std::string_view label, const ProgressSample& s, double rate) {
  std::uint64_t done = s.done_bytes > 0 ? static_cast<std::uint64_t>(s.done_bytes) : 0;
  std::uint64_t total = s.total_bytes > 0 ? static_cast<std::uint64_t>(s.total_bytes) : 0;
  std::optional<double> eta;
  if (s.total_bytes >= s.done_bytes && rate > 1.0) eta = static_cast<double>(s.total_bytes - s.done_bytes) / rate;
  std::string line = format_progress_line(label, done, total, rate, eta);
  if (!s.file.empty()) line += " · " + short_file_name(s.file);
  if (!s.file.empty() && !s.saved_as.empty()) line += " as " + short_file_name(s.saved_as);
  if (s.bottleneck) line += " · " + *s.bottleneck;
  return line;
}

json::Value progress_event(const ProgressSample& s, double rate, std::chrono::nanoseconds elapsed) {
  json::Value v = json::Value::object();
  v["bottleneck"] = s.bottleneck ? json::Value(*s.bottleneck) : json::Value(nullptr);
  v["bytes"] = s.done_bytes;
  // A stalled transfer's smoothed rate decays towards zero without reaching
  // it: below a byte per second it is 0.
  v["bytesPerSec"] = !std::isfinite(rate) ? json::Value(nullptr) : json::Value(rate < 1.0 ? 0.0 : rate);
  v["doneChunks"] = s.done_chunks;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  v["elapsedMs"] = static_cast<std::uint64_t>(secs.count()) * 1000 +
                   static_cast<std::uint64_t>((elapsed - secs).count()) / 1000000;
  v["event"] = "progress";
  v["file"] = s.file;
  v["totalBytes"] = s.total_bytes;
  v["totalChunks"] = s.total_chunks;
  return v;
}

json::Value file_event(std::string_view name) {
  json::Value v = json::Value::object();
  v["event"] = "file";
  v["name"] = std::string(name);
  return v;
}

StorageProgressPrinter::StorageProgressPrinter(std::string label)
    : label_(std::move(label)), start_(std::chrono::steady_clock::now()), rate_(start_) {}

std::optional<std::string> StorageProgressPrinter::report_line(std::uint64_t done, std::uint64_t total,
                                                               std::chrono::steady_clock::time_point now) {
  rate_.note(done, total, now);
  reported_ = true;
  last_done_ = done;
  last_total_ = total;
  std::uint64_t pct = percent_of(done, total);
  std::uint64_t prev = last_percent_;
  last_percent_ = pct;
  if (done != total && pct == prev) return std::nullopt;
  double rate = rate_.rate(done, now);
  double eta = rate > 1 && total >= done ? static_cast<double>(total - done) / rate
                                         : std::numeric_limits<double>::infinity();
  return progress_line_at(label_, shown_percent(done, total, confirmed_), done, total, rate, eta);
}

void StorageProgressPrinter::report(std::uint64_t done, std::uint64_t total) {
  auto line = report_line(done, total, std::chrono::steady_clock::now());
  if (!line) return;
  drawn_ = true;
  std::fprintf(stderr, "\r%s     ", line->c_str());
  std::fflush(stderr);
}

void StorageProgressPrinter::finish() {
  confirmed_ = true;
  if (reported_ && last_done_ == last_total_) report(last_done_, last_total_);
}

void StorageProgressPrinter::abandon() {
  if (!drawn_) return;
  drawn_ = false;
  std::fputs("\n", stderr);
  std::fflush(stderr);
}

}  // namespace zorva::cli
