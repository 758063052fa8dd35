// Pieces of the diagnostics ledger shared by its source files.
#pragma once

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/core/json.hpp>

#include <deque>
#include <mutex>

namespace zorva::agent::ledger {

// The process-wide row buffer and recording switch.
struct RowBuffer {
  std::mutex mu;
  std::deque<Row> rows;
  std::atomic<bool> enabled{true};
};
RowBuffer& row_buffer();

void write_row(json::Writer& w, const Row& row);
Row read_row(json::Reader& r);

// Forget the cached salt (the next fingerprint reads or makes it again) and
// the cached row counts of the summary.
void forget_salt();
void forget_row_counts();
// Unix seconds now (0 before 1970).
std::uint64_t unix_secs_now();

}  // namespace zorva::agent::ledger
