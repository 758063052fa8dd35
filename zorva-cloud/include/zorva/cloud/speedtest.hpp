// Lane measurements against one storage server: single and parallel HTTPS
// uploads and downloads of scratch objects under ".zorva-speedtest/"
// (removed afterwards, with the local scratch folder), and one upload over
// the QUIC plane when the client has it on. The result is stored as the
// server's `SpeedtestRecord` in the upload journal, which later uploads
// follow (the plane choice and the HTTPS fan-out). Every transfer goes
// through the ordinary upload and download operations (transfer.hpp).
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/journal.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zorva::cloud {

inline constexpr std::string_view kSpeedtestFolder = ".zorva-speedtest";

// ---------------------------------------------------------------- self-sizing measurement

struct LaneMeasurement {
  std::optional<std::string> protocol;  // the label right after the download phases
  std::uint64_t single_bytes = 0;
  double single_up_secs = 0;
  std::uint64_t lane_bytes = 0;  // per parallel lane
  double parallel_up_secs = 0, single_down_secs = 0, parallel_down_secs = 0;
  std::optional<double> quic_up_bps;  // only when the upload travelled over QUIC
  friend bool operator==(const LaneMeasurement&, const LaneMeasurement&) = default;
};

// Called with "up1", "upn", "dn1", "dnn", then "quic" (only when that runs).
using PhaseFn = std::function<void(std::string_view phase)>;

struct LaneInputs {
  PhaseFn phase;
  std::filesystem::path payload, parallel_payload;  // local scratch files (rewritten)
  CloudClient lane_client;                          // lanes 1, pinned, QUIC off
  CloudClient full_client;                          // its quic_enabled decides the QUIC phase
  std::string remote_folder, remote_single;
  std::vector<std::string> remote_lanes;
  std::filesystem::path local_single;
  std::vector<std::filesystem::path> local_lanes;
  std::uint64_t lanes = 1;  // 1..16
};

// Probes of 2, 8 and 32 MiB until one takes 1.5 s; the single-lane size is
// then what takes 5 s at the last probe's rate, within 2..32 MiB; each
// parallel lane moves that divided by the lane count, at least 1 MiB.
std::uint64_t speedtest_target_bytes(std::uint64_t probe_bytes, double probe_secs);
std::uint64_t speedtest_lane_bytes(std::uint64_t target, std::uint64_t lanes);

rt::Awaitable<CloudResult<LaneMeasurement>> measure_lanes(LaneInputs inputs);

// The record of a measurement with `lanes` parallel lanes (`at` unset).
SpeedtestRecord lane_record(const LaneMeasurement& m, std::uint64_t lanes);

// The whole self-sizing test with `lanes` (0 → 1, at most 16): scratch
// folder "zorva-cloud-st-<pid>-<random>" in the temporary folder, the
// measurement, clean-up on both sides whatever happened, and the stored
// record. Errors: "speedtest scratch dir: <text>", "temp file: <text>", the
// transfers' own.
rt::Awaitable<CloudResult<SpeedtestRecord>> run_cloud_speedtest(CloudClient client, std::uint64_t lanes,
                                                                PhaseFn phase = {});

// A file of `size` zero bytes at `path` (replaced), on the blocking pool.
// Error: "temp file: <text>".
rt::Awaitable<CloudStatusResult> write_payload(std::filesystem::path path, std::uint64_t size);

// ---------------------------------------------------------------- fixed-size test (the command line's)

struct SpeedtestOutcome {
  std::optional<double> quic_up_bps;
  std::optional<std::string> protocol;
  std::uint64_t mb = 0;        // as asked (0 stays 0)
  std::uint64_t parallel = 1;  // 1..16
  double single_up_bps = 0, parallel_up_bps = 0, single_down_bps = 0, parallel_down_bps = 0;
  friend bool operator==(const SpeedtestOutcome&, const SpeedtestOutcome&) = default;
};

// One object of `mb` MiB (0 → 1 MiB) up and down over one stream, then over
// `parallel` (0 → 1, at most 16) at once, then up over the QUIC plane when
// the client has it on; the figures are stored as the server's record.
rt::Awaitable<CloudResult<SpeedtestOutcome>> cloud_speedtest(CloudClient client, std::uint64_t mb,
                                                             std::uint64_t parallel);

// Seconds of a leg, at least 1e-6.
double leg_seconds(rt::Duration elapsed);

}  // namespace zorva::cloud
