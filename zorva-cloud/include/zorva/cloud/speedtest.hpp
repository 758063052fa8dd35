// The cloud speed test: a calibrated single-stream upload, a parallel upload
// over several lanes, the two matching downloads and, when the client may
// use it, one upload over the QUIC plane; the result is kept in the journal
// under the storage base URL (journal.hpp), where later uploads read it.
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

// Called with "up1", "upn", "dn1", "dnn" and "quic" as each phase starts.
using PhaseFn = std::function<void(const std::string& phase)>;

// The remote folder of a run, relative to the account's root.
inline constexpr std::string_view kSpeedtestFolder = ".zorva-speedtest";

struct LaneMeasurement {
  std::optional<std::string> protocol;  // the label after the parallel download
  std::uint64_t single_up_bytes = 0;
  double single_up_secs = 0;
  std::uint64_t lane_bytes = 0;
  double parallel_up_secs = 0;
  std::uint64_t single_bytes = 0;  // the size of the single file downloaded
  double single_down_secs = 0, parallel_down_secs = 0;
  std::optional<double> quic_up_bps;
};

struct LanePaths {
  std::filesystem::path single_payload, lane_payload, single_download;
  std::vector<std::filesystem::path> lane_downloads;  // one per lane
  std::string remote_folder, remote_single;
  std::vector<std::string> remote_lanes;  // one per lane
};

// The phases in order; every duration is monotonic and at least 1 µs.
// Payloads are zero bytes written before their timer starts ("temp file:
// <error>" when that fails). `lane_client` sends each upload as one request;
// `client`'s QUIC switch decides the "quic" phase, whose failure is no
// failure (no rate then). Any other failed transfer fails the measurement.
rt::Awaitable<CloudResult<LaneMeasurement>> measure_lanes(PhaseFn phase, CloudClient lane_client, CloudClient client,
                                                          std::uint64_t lanes, LanePaths paths);

// The record a measurement gives (`at` left 0).
SpeedtestRecord speedtest_record(const LaneMeasurement& m, std::uint64_t lanes);

// The whole test: lanes brought into 1..16, a scratch folder of its own in
// the system's temporary folder ("speedtest scratch dir: <error>"), the
// measurement, then — however it ended — the remote test folder and the
// scratch folder removed (outcomes ignored); on success the record is
// stored under `client.base_url` and returned.
rt::Awaitable<CloudResult<SpeedtestRecord>> run_cloud_speedtest(CloudClient client, std::uint64_t lanes,
                                                                PhaseFn phase);

}  // namespace zorva::cloud
