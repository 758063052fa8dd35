// The daemon's system jobs and records: the server speed test, the hardware
// benchmark and the firewall record, each one per process in `DaemonState`,
// and the pure readers and views their endpoints use.
//
// Threading: every mutex here is held only for a copy or a single update,
// never across a wait; the jobs run as tasks on the daemon's runtime (their
// measuring phases on the blocking pool).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/agent/hw_bench.hpp>
#include <zorva/agent/speedtest.hpp>
#include <zorva/core/firewall.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::webd {

// ---------------------------------------------------------------- server speed test

struct SpeedTestJob {
  // Live view of the current or last run, and the cancel flag the run
  // watches (the engine holds its own share while it runs).
  std::shared_ptr<agent::SpeedtestShared> shared = std::make_shared<agent::SpeedtestShared>();
  // The current or last job task; a test runs while it is not done.
  std::mutex task_mu;
  rt::Task task;
  // Successful runs of this process, newest first.
  std::mutex history_mu;
  std::vector<agent::SpeedtestResult> history;
  // Limits of every run (timeouts, sample period, the address-echo service).
  agent::SpeedtestSettings settings;
  // The server measured when the page names none: the daemon's signalling
  // server's HTTP base, set at start.
  std::string default_server;
};

// What POST /api/st/start asks for (its body, admitted by `st_start_shape`):
// the server (blank: `default_server`, else as given), the plane ("https" or
// "HTTPS" only select TCP+TLS), streams and seconds clamped to 1..16 and
// 1..20 (absent: 8 and 10), and the interfaces that read as IP addresses, in
// order, only with `multiconnect` true.
agent::SpeedtestOptions st_start_options(const nlohmann::json& body, const std::string& default_server);
// The 422 detail of a start body, or nothing when it fits.
std::optional<std::string> st_start_shape(std::string_view body);
// The status reply: the progress, the one known server and the history.
nlohmann::json speedtest_status_json(const agent::SpeedtestProgress& p,
                                     const std::vector<agent::SpeedtestResult>& history,
                                     const std::string& default_server);

// ---------------------------------------------------------------- hardware benchmark

struct BenchJob {
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::mutex task_mu;
  rt::Task task;
  std::mutex stage_mu;
  std::string stage;  // "", "disk", "hash" or "crypto": the phase last entered
  std::mutex report_mu;
  std::optional<agent::BenchReport> last_report;
  std::mutex error_mu;
  std::optional<std::string> last_error;
  // Data size of every phase, MiB (clamped by the measurements).
  std::uint64_t mib = 1024;
};

// The page's view of a report: camelCase keys, the write droop and the send
// and receive ceilings; every number that is not finite is null.
nlohmann::json bench_report_view(const agent::BenchReport& r);
// 1 - tail/head, 0 when the head rate is not above 0; never below 0.
double write_droop(const agent::DiskBench& d);

// ---------------------------------------------------------------- firewall

struct FirewallState {
  std::mutex mu;
  bool checked = false;
  bool enabled = false;
  bool rule_present = false;
  bool busy = false;
  std::optional<std::string> message;
  // Where the host tools are looked for and how long each may run.
  core::FirewallProbe probe;
};

// {"checked", "enabled", "rulePresent", "busy", "message"} of a copy taken
// under the lock.
nlohmann::json firewall_state_json(FirewallState& f);

}  // namespace zorva::webd
