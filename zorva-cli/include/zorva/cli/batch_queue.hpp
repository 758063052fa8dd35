// The queue file of `zorva batch`: a JSON array of jobs, each a room code and
// the paths to offer under it, checked whole before anything is sent.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::cli {

struct BatchJob {
  std::string code;
  std::vector<std::string> files;
};

// An array of jobs in object form {"code","files"} or array form [code, files];
// the JSON reader's message on failure.
Result<std::vector<BatchJob>> parse_batch_queue(std::string_view text);

// Reads, parses and checks the queue file ("read {}: {}", "parse {}: {}",
// "batch queue is empty", "job {}: {}", "job {}: no files").
Result<std::vector<BatchJob>> load_batch_queue(const std::string& path);

}  // namespace zorva::cli
