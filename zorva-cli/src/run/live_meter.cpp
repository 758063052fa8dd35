#include "run/live_meter.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <zorva/core/console_lines.hpp>
#include <zorva/cli/json_events.hpp>

namespace zorva::cli {

MeterState::MeterState(std::string label, std::chrono::steady_clock::time_point start)
    : label_(std::move(label)), start_(start), rate_(start) {}

std::optional<MeterState::Output> MeterState::tick(const ProgressSample& sample,
                                                  std::chrono::steady_clock::time_point now) {
  if (sample.total_chunks == 0) return std::nullopt;
  ProgressSample s = sample;
  if (s.file == shown_.file && s.total_chunks == shown_.total_chunks && s.total_bytes == shown_.total_bytes) {
    s.done_chunks = std::max(s.done_chunks, shown_.done_chunks);
    s.done_bytes = std::max(s.done_bytes, shown_.done_bytes);
  }
  shown_ = s;
  double rate = rate_.sample(s.done_bytes, now);
  Output out;
  if (!s.file.empty() && s.file != last_file_) {
    last_file_ = s.file;
    out.file_event = file_event(s.file);
  }
  out.progress_event = progress_event(s, rate, now - start_);
  out.line = meter_line(label_, s, rate);
  return out;
}

ProgressSample sample_progress(const agent::TransferProgress& p) {
  ProgressSample s;
  s.total_chunks = p.total_chunks.load();
  s.done_chunks = p.done_chunks.load();
  auto as_signed = [](std::uint64_t v) {
    return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(v);
  };
  s.total_bytes = as_signed(p.total_bytes.load());
  s.done_bytes = as_signed(p.done_bytes.load());
  auto current = p.current_file();
  s.file = std::move(current.name);
  s.saved_as = std::move(current.saved_as);
  // The stage classification of the engine is not part of this build: no
  // bottleneck is named.
  return s;
}

namespace {

rt::Awaitable<void> meter_task(std::string label, std::shared_ptr<agent::TransferProgress> progress) {
  MeterState state(std::move(label), std::chrono::steady_clock::now());
  for (;;) {
    co_await rt::sleep_for(std::chrono::milliseconds(200));
    auto out = state.tick(sample_progress(*progress), std::chrono::steady_clock::now());
    if (!out) continue;
    if (json_mode()) {
      if (out->file_event) emit_json_event(*out->file_event);
      emit_json_event(out->progress_event);
    } else if (!core::question_open()) {
      // Redrawn in place, it would overwrite an open question's prompt:
      // it waits for the answer instead (the next tick draws it).
      std::fprintf(stderr, "\r%s     ", out->line.c_str());
      std::fflush(stderr);
    }
  }
}

}  // namespace

std::optional<rt::Task> start_progress_meter(rt::Executor ex, std::string label,
                                             std::shared_ptr<agent::TransferProgress> progress, bool sending) {
  (void)sending;
  if (!json_mode() && isatty(STDERR_FILENO) == 0) return std::nullopt;
  return rt::spawn(ex, meter_task(std::move(label), std::move(progress)));
}

}  // namespace zorva::cli
