#include <zorva/cloud/files.hpp>
#include <zorva/cloud/speedtest.hpp>
#include <zorva/cloud/texts.hpp>
#include <zorva/cloud/transfer.hpp>

#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>

namespace zorva::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return std::max(s, 0.000001);
}

// A file of `size` zero bytes (on the blocking pool).
rt::Awaitable<CloudStatusResult> write_zeros(fs::path path, std::uint64_t size) {
  std::optional<std::string> error = co_await rt::run_blocking([&]() -> std::optional<std::string> {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block(kMiB, '\0');
    for (std::uint64_t left = size; out && left > 0;) {
      const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
      out.write(block.data(), static_cast<std::streamsize>(n));
      left -= n;
    }
    out.flush();
    if (!out) return std::string(std::strerror(errno));
    return std::nullopt;
  });
  if (error) co_return unexpected(CloudClientError::other(fmt::format(fmt::runtime(texts::kTempFile), *error)));
  co_return CloudStatusResult{};
}

// Runs `one(i)` for every lane at the same time; the first error wins.
template <class F>
rt::Awaitable<CloudStatusResult> all_lanes(std::uint64_t lanes, F one) {
  auto first_error = std::make_shared<std::optional<CloudClientError>>();
  std::vector<rt::Task> tasks;
  for (std::uint64_t i = 0; i < lanes; ++i) {
    rt::Awaitable<void> work = [](rt::Awaitable<CloudStatusResult> aw,
                                  std::shared_ptr<std::optional<CloudClientError>> err) -> rt::Awaitable<void> {
      auto r = co_await std::move(aw);
      if (!r && !*err) *err = std::move(r).error();
    }(one(i), first_error);
    tasks.push_back(co_await rt::spawn_here(std::move(work)));
  }
  for (auto& t : tasks) co_await t.join();
  if (*first_error) co_return unexpected(std::move(**first_error));
  co_return CloudStatusResult{};
}

}  // namespace

rt::Awaitable<CloudResult<LaneMeasurement>> measure_lanes(PhaseFn phase, CloudClient lane_client, CloudClient client,
                                                          std::uint64_t lanes, LanePaths paths) {
  lanes = std::max<std::uint64_t>(lanes, 1);
  LaneMeasurement m;
  const auto say = [&](const char* name) {
    if (phase) phase(name);
  };

  say("up1");
  std::uint64_t size = 0;
  double secs = 0;
  for (std::uint64_t mib : {2, 8, 32}) {
    size = mib * kMiB;
    if (auto w = co_await write_zeros(paths.single_payload, size); !w) co_return unexpected(std::move(w).error());
    const auto t0 = std::chrono::steady_clock::now();
    if (auto u = co_await upload_cloud_file(lane_client, paths.single_payload, paths.remote_single); !u)
      co_return unexpected(std::move(u).error());
    secs = seconds_since(t0);
    if (secs >= 1.5) break;
  }
  const double rate = static_cast<double>(size) / secs;
  const std::uint64_t target =
      std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::min(rate * 5.0, 64.0 * kMiB)), 2 * kMiB, 32 * kMiB);
  if (size < target) {
    size = target;
    if (auto w = co_await write_zeros(paths.single_payload, size); !w) co_return unexpected(std::move(w).error());
    const auto t0 = std::chrono::steady_clock::now();
    if (auto u = co_await upload_cloud_file(lane_client, paths.single_payload, paths.remote_single); !u)
      co_return unexpected(std::move(u).error());
    secs = seconds_since(t0);
  }
  m.single_up_bytes = size;
  m.single_up_secs = secs;
  m.single_bytes = size;
  m.lane_bytes = std::max<std::uint64_t>(target / lanes, kMiB);

  say("upn");
  if (auto w = co_await write_zeros(paths.lane_payload, m.lane_bytes); !w) co_return unexpected(std::move(w).error());
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await all_lanes(lanes, [&](std::uint64_t i) {
      return upload_cloud_file(lane_client, paths.lane_payload, paths.remote_lanes.at(i));
    });
    if (!r) co_return unexpected(std::move(r).error());
    m.parallel_up_secs = seconds_since(t0);
  }

  say("dn1");
  {
    const auto t0 = std::chrono::steady_clock::now();
    if (auto d = co_await download_cloud_file(lane_client, paths.remote_single, paths.single_download); !d)
      co_return unexpected(std::move(d).error());
    m.single_down_secs = seconds_since(t0);
  }

  say("dnn");
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = co_await all_lanes(lanes, [&](std::uint64_t i) {
      return download_cloud_file(lane_client, paths.remote_lanes.at(i), paths.lane_downloads.at(i));
    });
    if (!r) co_return unexpected(std::move(r).error());
    m.parallel_down_secs = seconds_since(t0);
  }
  m.protocol = lane_client.label();

  if (client.quic_enabled) {
    say("quic");
    const std::uint64_t quic_size = std::max<std::uint64_t>(target, 16 * kMiB);
    std::error_code ec;
    bool ready = fs::file_size(paths.single_payload, ec) == quic_size && !ec;
    if (!ready) ready = static_cast<bool>(co_await write_zeros(paths.single_payload, quic_size));
    if (ready) {
      CloudClient quic = client;
      quic.quic_enabled = quic.quic_forced = true;
      quic.protocol = std::make_shared<CloudClient::Label>();
      const auto t0 = std::chrono::steady_clock::now();
      auto u = co_await upload_cloud_file(quic, paths.single_payload, paths.remote_folder + "/quic");
      const double s = seconds_since(t0);
      const auto label = quic.label();
      if (u && label && label->find("QUIC") != std::string::npos) m.quic_up_bps = static_cast<double>(quic_size) / s;
    }
  }
  co_return m;
}

SpeedtestRecord speedtest_record(const LaneMeasurement& m, std::uint64_t lanes) {
  SpeedtestRecord r;
  const double lane_total = static_cast<double>(lanes) * static_cast<double>(m.lane_bytes);
  r.mb = m.single_bytes / kMiB;
  r.parallel = lanes;
  r.single_up_bps = static_cast<double>(m.single_up_bytes) / m.single_up_secs;
  r.parallel_up_bps = lane_total / m.parallel_up_secs;
  r.single_down_bps = static_cast<double>(m.single_bytes) / m.single_down_secs;
  r.parallel_down_bps = lane_total / m.parallel_down_secs;
  r.protocol = m.protocol;
  r.quic_up_bps = m.quic_up_bps;
  return r;
}

rt::Awaitable<CloudResult<SpeedtestRecord>> run_cloud_speedtest(CloudClient client, std::uint64_t lanes,
                                                                PhaseFn phase) {
  lanes = std::clamp<std::uint64_t>(lanes, 1, 16);
  CloudClient lane_client = client;
  lane_client.lanes = 1;
  lane_client.lanes_pinned = true;
  lane_client.quic_enabled = lane_client.quic_forced = false;

  std::uint64_t nonce = 0;
  randombytes_buf(&nonce, sizeof nonce);
  std::error_code ec;
  const fs::path scratch =
      fs::temp_directory_path(ec) / fmt::format("zorva-cloud-st-{}-{:016x}", static_cast<long>(::getpid()), nonce);
  if (!ec && !fs::create_directory(scratch, ec) && !ec) ec = std::make_error_code(std::errc::file_exists);
  if (ec)
    co_return unexpected(
        CloudClientError::other(fmt::format(fmt::runtime(texts::kSpeedtestScratch), ec.message())));

  LanePaths paths;
  paths.single_payload = scratch / "payload.bin";
  paths.lane_payload = scratch / "payload-p.bin";
  paths.single_download = scratch / "single.bin";
  paths.remote_folder = std::string(kSpeedtestFolder);
  paths.remote_single = paths.remote_folder + "/single";
  for (std::uint64_t i = 0; i < lanes; ++i) {
    paths.lane_downloads.push_back(scratch / fmt::format("out{}.bin", i));
    paths.remote_lanes.push_back(fmt::format("{}/p{}", paths.remote_folder, i));
  }

  // The scratch folder goes also when the request is dropped mid-way (its
  // remote twin cannot: removing it needs a request of its own).
  struct RemoveScratch {
    fs::path dir;
    ~RemoveScratch() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } remove_scratch{scratch};

  auto measured = co_await measure_lanes(std::move(phase), lane_client, client, lanes, paths);
  (void)co_await remove_cloud_path(lane_client, std::string(kSpeedtestFolder), true);
  co_await rt::run_blocking([&] {
    std::error_code e;
    fs::remove_all(scratch, e);
  });
  if (!measured) co_return unexpected(std::move(measured).error());
  SpeedtestRecord record = speedtest_record(*measured, lanes);
  co_await rt::run_blocking([&] { store_speedtest(client.base_url, record); });
  co_return saved_speedtest(client.base_url).value_or(record);
}

}  // namespace zorva::cloud
