// The live meter of a transfer: a task that samples the transfer's progress
// record every 200 ms and draws the progress line on standard error, or, in
// JSON mode, writes "file" and "progress" events.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <zorva/agent/transfer_progress.hpp>
#include <zorva/cli/progress_meter.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::cli {

// What one tick produces from a sample.
class MeterState {
 public:
  MeterState(std::string label, std::chrono::steady_clock::time_point start);
  // The events (JSON mode) or the line to draw; nothing while the total
  // chunk count is 0. A file's counts never fall from one tick to the next:
  // what a lost link took with it (a chunk on its way, or counted before
  // the journal the next link reads from) comes again, and the next link's
  // first counts may lag until its resume is told.
  struct Output {
    std::optional<json::Value> file_event;
    json::Value progress_event;
    std::string line;
  };
  std::optional<Output> tick(const ProgressSample& s, std::chrono::steady_clock::time_point now);

 private:
  std::string label_;
  std::chrono::steady_clock::time_point start_;
  RateSmoother rate_;
  std::string last_file_;
  // The last counts shown, and of which file (its name and totals).
  ProgressSample shown_;
};

// The sample of a progress record.
ProgressSample sample_progress(const agent::TransferProgress& p);

// Spawns the meter when standard error is a terminal or JSON mode is on;
// otherwise returns nothing. Dropping the task stops it.
std::optional<rt::Task> start_progress_meter(rt::Executor ex, std::string label,
                                             std::shared_ptr<agent::TransferProgress> progress, bool sending);

}  // namespace zorva::cli
