/*
 * Shows or clears the local diagnostics ledger. A status request combines the recording setting
 * with the ledger's own status and renders them as text or as a single JSON event. A clear request
 * without confirmation only prints a warning; with it, buffered rows are dropped first, then the
 * files in the ledger folder. The first failed removal becomes the command's error.
 */
#include <zorva/cli/diagnostics_command.hpp>
#include <zorva/cli/json_events.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/civil_date.hpp>
#include <zorva/core/settings_file.hpp>

#include <fmt/format.h>

#include <cstdio>

namespace zorva::cli {
namespace fs = std::filesystem;
namespace {

json::Value optional_u64(const std::optional<std::uint64_t>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

// An unset setting counts as on. run_wide_switches applies the same default, and the two must
// agree or the status would misreport what a run records.
bool recording_on() { return core::load_settings().diagnostics_enabled.value_or(true); }

}  // namespace

std::string utc_date_text(std::uint64_t unix_secs) {
  // Whole days since 1970; the division drops the time of day, so 86399 gives 1970-01-01 and 86400
  // gives 1970-01-02.
  const core::CivilDate c = core::civil_from_days(static_cast<std::int64_t>(unix_secs / 86400));
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string diagnostics_status_text(bool recording, const agent::LedgerStatus& st) {
  std::string out = fmt::format("Recording: {}\n", recording ? "on" : "off (zorva config set diagnostics_enabled true)");
  out += fmt::format("Stored: {} record(s) in {} file(s), {} bytes\n", st.rows, st.files, st.bytes);
  if (st.oldest && st.newest) out += fmt::format("Range: {} .. {}\n", utc_date_text(*st.oldest), utc_date_text(*st.newest));
  if (!st.stored)
    out +=
        "Not stored on disk: no signed-in account with an unlocked profile,\n"
        "so records are kept in memory for this run only and are dropped when\n"
        "this command exits. Sign in with `zorva login`.\n";
  return out;
}

json::Value diagnostics_status_event(bool recording, const agent::LedgerStatus& st) {
  json::Value v = json::Value::object();
  v["event"] = "diagnostics";
  v["enabled"] = recording;
  v["segments"] = st.files;
  v["rows"] = st.rows;
  v["bytes"] = st.bytes;
  // With no records the key stays in the event with a null value, so readers can rely on its
  // presence.
  v["oldest"] = optional_u64(st.oldest);
  v["newest"] = optional_u64(st.newest);
  v["buffered"] = st.buffered;
  v["persisted"] = st.stored;
  return v;
}

std::string diagnostics_clear_warning(const agent::LedgerStatus& st) {
  // The record count adds buffered and stored rows: 3 in memory and 40 on disk are announced as
  // 43.
  return fmt::format(
      "This permanently deletes {} local diagnostic record(s) ({} bytes)\n"
      "on this machine. Nothing was ever sent anywhere, so nothing else\n"
      "is affected.\n\nRe-run with --confirm to proceed.\n",
      st.buffered + st.rows, st.bytes);
}

LedgerClearOutcome clear_ledger_folder(const fs::path& dir) {
  LedgerClearOutcome out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened, a missing one included, counts as nothing to clear, not as a
  // failure.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const bool ledger = agent::parse_ledger_file_name(name).has_value();
    // The salt and temporary files go too, but do not count as removed; files of other names stay.
    if (!ledger && name != "salt.zvq" && !name.ends_with(".zvtmp")) continue;
    std::error_code rec;
    bool removed = fs::remove(path, rec);
    if (rec) {
      // Only the first failure is kept, and the loop goes on to remove what it still can.
      if (!out.failure) out.failure = fmt::format("remove {}: {}", path.string(), rec.message());
      continue;
    }
    if (removed && ledger) ++out.removed;
  }
  return out;
}

Status run_diagnostics_command(const DiagnosticsCommand& cmd) {
  if (std::holds_alternative<diagnostics::Status>(cmd)) {
    const bool recording = recording_on();
    const agent::LedgerStatus st = agent::ledger_status();
    if (json_mode()) {
      emit_json_event(diagnostics_status_event(recording, st));
      return {};
    }
    std::fputs(diagnostics_status_text(recording, st).c_str(), stdout);
    std::fflush(stdout);
    return {};
  }
  const auto& clear = std::get<diagnostics::Clear>(cmd);
  if (!clear.confirm) {
    std::fputs(diagnostics_clear_warning(agent::ledger_status()).c_str(), stderr);
    std::fflush(stderr);
    // Declining to clear is a success, so the process exits with 0.
    return {};
  }
  agent::discard_buffered_rows();
  LedgerClearOutcome outcome;
  if (auto dir = agent::diagnostics_dir()) outcome = clear_ledger_folder(*dir);
  // Files removed before the failure stay removed, though their count is not reported.
  if (outcome.failure) return core::fail_local(*outcome.failure);
  if (json_mode()) {
    json::Value v = json::Value::object();
    v["event"] = "diagnostics_cleared";
    v["removed"] = outcome.removed;
    emit_json_event(v);
  } else {
    std::printf("Cleared. Removed %llu diagnostics file(s).\n", static_cast<unsigned long long>(outcome.removed));
    std::fflush(stdout);
  }
  return {};
}

}  // namespace zorva::cli
