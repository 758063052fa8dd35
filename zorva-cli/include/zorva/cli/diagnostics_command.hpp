// `zorva diagnostics status|clear`: what the on-device diagnostics ledger
// holds, and deleting it. Nothing of the ledger is ever sent anywhere.
#pragma once

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/cli/records.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace zorva::cli {

// "YYYY-MM-DD" (UTC, proleptic Gregorian) of a Unix time in seconds.
std::string utc_date_text(std::uint64_t unix_secs);

// The text of `status` (standard output) and its JSON event.
std::string diagnostics_status_text(bool recording, const agent::LedgerStatus& st);
json::Value diagnostics_status_event(bool recording, const agent::LedgerStatus& st);

// The warning of `clear` without --confirm (standard error).
std::string diagnostics_clear_warning(const agent::LedgerStatus& st);

// Removes the ledger files, the salt file and temporary files of `dir`;
// counts the ledger files. The first removal failure (other than a file
// already gone) is kept while the rest is still tried.
struct LedgerClearOutcome {
  std::uint64_t removed = 0;
  std::optional<std::string> failure;
};
LedgerClearOutcome clear_ledger_folder(const std::filesystem::path& dir);

Status run_diagnostics_command(const DiagnosticsCommand& cmd);

}  // namespace zorva::cli
