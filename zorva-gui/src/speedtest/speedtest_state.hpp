// The speed-test page's state and its pure parts: the history table's text,
// filter and order, the dials' scale, the CSV and HTML exports, and the
// hardware test's rows.
//
// Names. The run record and the progress record are the speed-test client's
// own (zorva/agent/speedtest.hpp); the page's names map onto them:
//   SpeedTestRun       = agent::SpeedtestResult
//     serverName, downBps, upBps, ping, when, myIp, myGeo, serverGeo
//                      = server_name, down_bps, up_bps, ping_ms, when_ms,
//                        my_ip, my_geo, server_geo
//   LinkRate {label, downBps, upBps} = agent::LinkSpeed {label, down_bps, up_bps}
//   SpeedTestProgress  = agent::SpeedtestProgress (liveBps = live_bps)
//   progress + cancel  = agent::SpeedtestShared (one record, one lock)
//   bench_phase / bench_stage, bench_result / bench_outcome, bench_cancel /
//   bench_flag, hw_bench / bench_report
//                      = BenchState::phase, GuiApp::hardware_result,
//                        BenchState::cancel, Prefs::hw_bench
#pragma once

#include <zorva/agent/hw_bench.hpp>
#include <zorva/agent/speedtest.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorva::gui {

using SpeedTestRun = agent::SpeedtestResult;

// The history list, newest first; shared with the run task.
struct SpeedTestHistory {
  std::mutex lock;
  std::vector<SpeedTestRun> runs;
  std::vector<SpeedTestRun> copy() {
    std::lock_guard lk(lock);
    return runs;
  }
};

// Set by the task as its last step; the frame drops the handle once set.
using TaskDone = std::shared_ptr<std::atomic<bool>>;

struct BenchState {
  std::shared_ptr<std::mutex> phase_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> phase = std::make_shared<std::string>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  TaskDone task;  // absent: no run
  std::uint8_t sort = 0;  // 0 default order, 1 by speed, 2 by name
};

// What the save dialog of an export hands back to the frame.
struct ExportOutcome {
  bool done = false;
  std::optional<std::string> toast;  // absent: cancelled
};

struct SpeedTestPage {
  std::optional<std::size_t> selected;
  bool custom_server = false;  // the custom-address entry of the server menu was picked
  std::vector<std::string> mc_links;
  std::string filter;
  std::shared_ptr<agent::SpeedtestShared> shared = std::make_shared<agent::SpeedtestShared>();
  std::shared_ptr<SpeedTestHistory> history = std::make_shared<SpeedTestHistory>();
  TaskDone task;
  std::uint8_t transport_filter = 0;  // 0 all, 1 QUIC, 2 HTTPS
  std::uint8_t sort_column = 0;       // 0 date, 1 transport, 2 download, 3 upload, 4 ping
  bool sort_descending = true;
  std::shared_ptr<std::mutex> export_lock = std::make_shared<std::mutex>();
  std::shared_ptr<ExportOutcome> export_outcome;  // a save dialog is open
  BenchState bench;
};

inline bool stage_running(std::uint8_t stage) {
  return stage >= agent::kStageConnecting && stage <= agent::kStageUp;
}

// "QUIC ×8", or with Multiconnect "HTTPS · 2×4".
std::string transport_cell(const SpeedTestRun& r);
// The table's Transport column: the cell, " (A+B)" with Multiconnect links,
// " · " and the seconds in the window's unit ("10 s").
std::string history_transport_text(const SpeedTestRun& r);
// `query` is already trimmed and lower-cased.
bool history_filter_match(const SpeedTestRun& r, std::uint8_t transport_filter, std::string_view query);
bool compare_history_rows(std::size_t a, std::size_t b, const std::vector<SpeedTestRun>& history,
                          std::uint8_t column, bool descending);
// Indices of the shown runs, filtered by the raw filter text, stably sorted.
std::vector<std::size_t> history_row_list(const std::vector<SpeedTestRun>& history, std::string_view filter,
                                          std::uint8_t transport_filter, std::uint8_t column, bool descending);
// A header click: the sort column reverses, another column sorts descending.
void history_header_click(std::uint8_t clicked, std::uint8_t& column, bool& descending);

// The dials' shared full scale in display units (megabytes or megabits per
// second): 1 000, 10 000, 100 000 or 1 000 000.
double dial_full_scale(double down_bps, double up_bps, bool megabytes);
// W / 2 − 24 clamped to 100..150 points.
float dial_side(float width);

// Trimmed and lower-cased filter text.
std::string filter_query(std::string_view text);
// Multiconnect link texts read as IPv4, else IPv6; others skipped.
std::vector<agent::IpAddress> multiconnect_addresses(const std::vector<std::string>& links);

// Export texts. "%Y-%m-%d %H:%M:%S" local, "" when not representable.
std::string format_export_time(std::int64_t unix_ms);
std::string html_escape(std::string_view text);
std::string history_csv(const std::vector<SpeedTestRun>& history);
// `now_ms`: the export's wall-clock time.
std::string history_html(const std::vector<SpeedTestRun>& history, std::int64_t now_ms);
// Writes `text` to `path` (created or replaced): "" on success, else the
// system's description of the failure.
std::string write_whole_file(const std::string& path, const std::string& text);

// ---- hardware test

struct HardwareRow {
  std::string label;
  std::string value_text;
  std::string tip;
  double value = 0;
  bool is_ceiling = false;
};
// The eight rows of a report in the order of `sort`.
std::vector<HardwareRow> hardware_rows(const agent::BenchReport& r, std::uint8_t sort);
// Largest of the six measured rates, at least 1; NaN passed over.
double hardware_scale(const agent::BenchReport& r);
// The droop warning's percentage, when the write rate sank by more than 30 %.
std::optional<long> write_droop_percent(double head_bps, double tail_bps);
// The sort combo box's face.
std::string_view bench_sort_key(std::uint8_t sort);

}  // namespace zorva::gui
