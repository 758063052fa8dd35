// `zorva speedtest` and `zorva benchmark hardware`: option checks, the live
// progress line, the reports, and the hardware baseline that transfers take
// their ceilings from.
#pragma once

#include <zorva/agent/hw_bench.hpp>
#include <zorva/agent/speedtest.hpp>
#include <zorva/cli/records.hpp>
#include <zorva/core/app_settings.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <string>

namespace zorva::cli {

// "quic" → QUIC; "https" or "tcp" → HTTPS (any letter case); otherwise
// "--transport must be quic or https (got '<lower-cased text>')".
Result<agent::SpeedtestTransport> parse_speedtest_transport(std::string_view text);

// human_bytes of the rate (fraction dropped; negative and NaN give 0) + "/s".
std::string speedtest_rate_text(double bps);
// The report printed on standard output ("Server:", "Transport:", "Ping:",
// "Download:", "Upload:", one line per link).
std::string speedtest_report_text(const agent::SpeedtestResult& r);
// The progress line of a stage (1..4), or nothing for other stages.
std::optional<std::string> speedtest_progress_line(std::uint8_t stage, double live_bps);

// Runs the measurement with the live progress line on standard error.
rt::Awaitable<Status> run_speedtest_command(Speedtest cmd);

// "{:.2} GB/s" from 1e9 bytes/s up, else "{:.0} MB/s" (decimal units).
std::string bench_rate_text(double bps);
// The summary printed after a benchmark (without --json), from its second
// line on; `aes` tells whether the processor has AES instructions.
std::string bench_summary_text(const agent::BenchReport& r, bool aes);

// Runs disk, hash, AES-256-GCM, ChaCha20-Poly1305 (and the loopback QUIC
// diagnostic with `loopback`), stores the report under `hw_bench`, prints
// the summary or the JSON report.
rt::Awaitable<Status> run_benchmark_hardware(benchmark::Hardware cmd, bool json);

// The ledger's hardware ceilings from the stored benchmark (none when the
// stored value is absent or unreadable).
std::optional<agent::HwCeilings> hw_ceilings_from_settings(const core::AppSettings& settings);

}  // namespace zorva::cli
