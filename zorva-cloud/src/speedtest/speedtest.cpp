/*
 * Measures upload and download speed against the cloud with one transfer and with several at once,
 * plus an optional QUIC upload. run_cloud_speedtest sizes its files from short probe uploads
 * through measure_lanes, while cloud_speedtest uses the size the caller gives. Both work in a
 * fresh local scratch folder and one remote folder, and the order of legs matters because the
 * downloads fetch what the uploads left there. The remote folder is removed before a failure is
 * reported, and a record is stored only when the required legs succeeded.
 */
#include <zorva/cloud/files.hpp>
#include <zorva/cloud/speedtest.hpp>
#include <zorva/cloud/transfer.hpp>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <system_error>

#include <unistd.h>

namespace zorva::cloud {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
// Tried in this order until an upload lasts kLongEnoughSecs. The last one equals kMaxSingle, so
// after it no larger target can be asked for.
constexpr std::uint64_t kProbes[] = {2 * kMiB, 8 * kMiB, 32 * kMiB};
constexpr double kLongEnoughSecs = 1.5;
constexpr double kTargetSecs = 5.0;
constexpr std::uint64_t kMinSingle = 2 * kMiB, kMaxSingle = 32 * kMiB;
constexpr std::uint64_t kMinLane = kMiB;
constexpr std::uint64_t kMinQuic = 16 * kMiB;
constexpr std::uint64_t kMaxLanes = 16;

// Both tests and lane_record pass the requested count through here, so they agree on it: 0 becomes
// 1 and 40 becomes 16.
std::uint64_t lane_count(std::uint64_t asked) { return std::clamp<std::uint64_t>(asked, 1, kMaxLanes); }

// A copy sharing the HTTP driver and the label, with its fan-out pinned.
CloudClient pinned_copy(const CloudClient& c, bool quic) {
  CloudClient copy = c;
  // One lane per transfer keeps the single leg single; the parallel legs get their width from
  // all_at_once instead.
  copy.lanes = 1;
  copy.lanes_pinned = true;
  copy.quic_enabled = quic;
  if (quic) copy.quic_forced = true;
  return copy;
}

std::string label_of(const CloudClient& c) { return c.label().value_or(""); }

// Deletes the local folder when the owning coroutine ends, on failure paths too. It must not be
// copied, because the copy's destructor would delete the folder while it is still in use.
struct Scratch {
  fs::path dir;
  ~Scratch() {
    std::error_code ec;
    // The error_code overload keeps a failed delete from throwing out of the destructor.
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

Result<fs::path> make_scratch_dir() {
  std::random_device rd;
  // Joins two 32-bit draws into the 64-bit number that makes the folder name hard to repeat, even
  // within one process.
  const std::uint64_t random = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) return fail("speedtest scratch dir: " + ec.message());
  fs::path dir = base / fmt::format("zorva-cloud-st-{}-{:016x}", static_cast<long>(::getpid()), random);
  // create_directory returns false without an error when the folder is already there. That counts
  // as a failure, because Scratch later deletes the whole folder and must not take over one it did
  // not create.
  if (!fs::create_directory(dir, ec)) return fail("speedtest scratch dir: " + (ec ? ec.message() : "exists"));
  return dir;
}

// Times one operation on the monotonic clock.
template <class F>
rt::Awaitable<std::pair<CloudStatusResult, double>> timed(F op) {
  const auto started = rt::SteadyClock::now();
  CloudStatusResult r = co_await op();
  // The clock is read again only once the operation has ended. The time is reported for failures
  // too, so callers check the status before using it.
  co_return std::pair{std::move(r), leg_seconds(rt::SteadyClock::now() - started)};
}

// N transfers at once; the lowest-index failure, after all have ended.
rt::Awaitable<CloudStatusResult> all_at_once(std::vector<std::function<rt::Awaitable<CloudStatusResult>()>> ops) {
  // One slot for each operation, so no two tasks write to the same element, and shared ownership
  // keeps the slots alive as long as a task holds them.
  auto results = std::make_shared<std::vector<CloudStatusResult>>(ops.size());
  std::vector<rt::Task> tasks;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    // The lambda captures nothing and takes all it needs as parameters, which are copied into the
    // coroutine frame. Captures would live in body itself, which is gone at the end of this loop
    // pass while the task may still be running.
    auto body = [](std::function<rt::Awaitable<CloudStatusResult>()> op,
                   std::shared_ptr<std::vector<CloudStatusResult>> out, std::size_t i) -> rt::Awaitable<void> {
      (*out)[i] = co_await op();
    };
    rt::Awaitable<void> work = body(ops[i], results, i);
    tasks.push_back(co_await rt::spawn_here(std::move(work)));
  }
  // Each task is joined before any result is looked at. Returning at the first failure would leave
  // transfers running while the caller deletes their files.
  for (auto& t : tasks) co_await t.join();
  for (auto& r : *results)
    if (!r) co_return r;
  co_return CloudStatusResult{};
}

// The closure holds its own copies of client, path and name, so it can be called later, and copied
// into all_at_once, without depending on the caller's variables.
std::function<rt::Awaitable<CloudStatusResult>()> upload_op(const CloudClient& c, fs::path local, std::string remote) {
  return [c, local = std::move(local), remote = std::move(remote)]() {
    return upload_cloud_file(c, local, remote);
  };
}
// A download into the test's own folder, which only the test writes: where
// the file went says nothing here.
rt::Awaitable<CloudStatusResult> download_here(CloudClient c, std::string remote, fs::path local) {
  auto r = co_await download_cloud_file(std::move(c), std::move(remote), std::move(local));
  if (!r) co_return unexpected(std::move(r).error());
  co_return CloudStatusResult{};
}
std::function<rt::Awaitable<CloudStatusResult>()> download_op(const CloudClient& c, std::string remote, fs::path local) {
  return [c, remote = std::move(remote), local = std::move(local)]() { return download_here(c, remote, local); };
}

// Gives 0 when the length cannot be read. measure_lanes compares it with at least 16 MiB, so an
// unreadable payload is simply written again.
std::uintmax_t file_length(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// The QUIC leg: the rate when the upload travelled over the plane.
rt::Awaitable<std::optional<double>> quic_leg(const CloudClient& full, fs::path payload, std::string remote,
                                              std::uint64_t bytes) {
  const CloudClient quic = pinned_copy(full, true);
  auto op_r = upload_op(quic, std::move(payload), std::move(remote));
  auto [r, secs] = co_await timed(std::move(op_r));
  // The label is read through full although the upload used its copy, as the two share it. A
  // failed upload, or one whose label lacks QUIC, gives nullopt rather than an error, so this leg
  // cannot fail the whole test.
  if (!r || label_of(full).find("QUIC") == std::string::npos) co_return std::nullopt;
  co_return static_cast<double>(bytes) / secs;
}

// The callback is optional; calling an empty std::function would throw.
void announce(const PhaseFn& phase, std::string_view label) {
  if (phase) phase(label);
}

}  // namespace

// Adds whole seconds and the remaining nanoseconds separately: 2,500,000,000 ns gives 2 + 0.5 =
// 2.5. The floor of one microsecond lets callers divide by the result.
double leg_seconds(rt::Duration elapsed) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  const double secs = static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  return std::max(secs, 1e-6);
}

// Scales the probe to the size that should take kTargetSecs at the same rate, within 2 to 32 MiB.
// 8 MiB in 2 s is 4 MiB/s and gives 20 MiB; 2 MiB in 0.1 s would give 100 MiB and is cut to 32.
std::uint64_t speedtest_target_bytes(std::uint64_t probe_bytes, double probe_secs) {
  const double raw = static_cast<double>(probe_bytes) / std::max(probe_secs, 1e-6) * kTargetSecs;
  std::uint64_t target = 0;
  // NaN and values too large for 64 bits are sorted out first, because converting them to an
  // integer is undefined behaviour. NaN ends up at the 2 MiB minimum and a huge rate at the 32 MiB
  // maximum.
  if (std::isnan(raw))
    target = 0;
  else if (raw >= 18446744073709551615.0)
    target = std::numeric_limits<std::uint64_t>::max();
  else
    target = static_cast<std::uint64_t>(raw);
  return std::clamp(target, kMinSingle, kMaxSingle);
}

// Shares the target among the lanes but gives each at least 1 MiB. 20 MiB over 4 lanes is 5 MiB
// each; 10 MiB over 16 would be 640 KiB and is raised to 1 MiB, so the lanes together may exceed
// the target.
std::uint64_t speedtest_lane_bytes(std::uint64_t target, std::uint64_t lanes) {
  return std::max(target / std::max<std::uint64_t>(lanes, 1), kMinLane);
}

rt::Awaitable<CloudStatusResult> write_payload(fs::path path, std::uint64_t size) {
  // The file work runs through run_blocking, away from the coroutine's own flow. Capturing by
  // reference holds up because path and size sit in this frame, which waits for the result.
  auto r = co_await rt::run_blocking([&]() -> Status {
    std::string zeros(size, '\0');
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return fail(std::error_code(errno, std::generic_category()).message());
    const bool ok = std::fwrite(zeros.data(), 1, zeros.size(), f) == zeros.size();
    // Saved now because fclose may overwrite errno. The message below uses this value for a failed
    // write and the later errno for a failed close.
    const int err = errno;
    // Closed even after a short write, so the handle is not leaked. Its result counts as well,
    // since buffered bytes may reach the disk only here.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) return fail(std::error_code(ok ? errno : err, std::generic_category()).message());
    return {};
  });
  if (!r) co_return unexpected(CloudClientError::other("temp file: " + r.error().text));
  co_return CloudStatusResult{};
}

// Runs the legs in a fixed order: up1, upn, dn1, dnn, then quic if enabled. Any failure before the
// QUIC upload ends the measurement and leaves the remote files to the caller. remote_lanes should
// hold lane_count(lanes) names, because lane_record multiplies lane_bytes by that count.
rt::Awaitable<CloudResult<LaneMeasurement>> measure_lanes(LaneInputs in) {
  LaneMeasurement m;
  const std::uint64_t n = lane_count(in.lanes);
  announce(in.phase, "up1");
  std::uint64_t s = 0;
  double d = 0;
  for (std::uint64_t probe : kProbes) {
    if (auto w = co_await write_payload(in.payload, probe); !w) co_return unexpected(std::move(w).error());
    auto op_r = upload_op(in.lane_client, in.payload, in.remote_single);
    auto [r, secs] = co_await timed(std::move(op_r));
    if (!r) co_return unexpected(std::move(r).error());
    // s and d keep the last probe's size and time. With 2 MiB in 0.5 s and then 8 MiB in 2 s, the
    // loop stops with s at 8 MiB and d at 2, and the target becomes 20 MiB.
    s = probe;
    d = secs;
    if (secs >= kLongEnoughSecs) break;
  }
  const std::uint64_t target = speedtest_target_bytes(s, d);
  m.lane_bytes = speedtest_lane_bytes(target, n);
  // A probe smaller than the target is replaced by a full-size upload to the same remote name.
  // Otherwise the probe itself counts: 32 MiB in 10 s gives a 16 MiB target, and the 32 MiB result
  // is kept. Either way single_bytes is the size of the last upload, which the dn1 leg then
  // fetches.
  if (s < target) {
    if (auto w = co_await write_payload(in.payload, target); !w) co_return unexpected(std::move(w).error());
    auto op_r = upload_op(in.lane_client, in.payload, in.remote_single);
    auto [r, secs] = co_await timed(std::move(op_r));
    if (!r) co_return unexpected(std::move(r).error());
    m.single_bytes = target;
    m.single_up_secs = secs;
  } else {
    m.single_bytes = s;
    m.single_up_secs = d;
  }

  announce(in.phase, "upn");
  // The lanes have a payload file of their own, so the single payload keeps its size for the
  // length check in the QUIC leg. All lanes read this one file and differ in their remote name.
  if (auto w = co_await write_payload(in.parallel_payload, m.lane_bytes); !w) co_return unexpected(std::move(w).error());
  std::vector<std::function<rt::Awaitable<CloudStatusResult>()>> ups;
  for (const std::string& remote : in.remote_lanes) ups.push_back(upload_op(in.lane_client, in.parallel_payload, remote));
  // Captures ups by reference, which works because ups stays in this frame until the timed call is
  // done.
  auto op_up_all = [&] { return all_at_once(ups); };
  auto [up_all, up_secs] = co_await timed(std::move(op_up_all));
  if (!up_all) co_return unexpected(std::move(up_all).error());
  m.parallel_up_secs = up_secs;

  announce(in.phase, "dn1");
  auto op_down1 = download_op(in.lane_client, in.remote_single, in.local_single);
  auto [down1, down1_secs] = co_await timed(std::move(op_down1));
  if (!down1) co_return unexpected(std::move(down1).error());
  m.single_down_secs = down1_secs;

  announce(in.phase, "dnn");
  std::vector<std::function<rt::Awaitable<CloudStatusResult>()>> downs;
  // Stops at the shorter list, so neither index can run past its end.
  for (std::size_t i = 0; i < std::min(in.remote_lanes.size(), in.local_lanes.size()); ++i)
    downs.push_back(download_op(in.lane_client, in.remote_lanes[i], in.local_lanes[i]));
  auto op_down_all = [&] { return all_at_once(downs); };
  auto [down_all, down_secs] = co_await timed(std::move(op_down_all));
  if (!down_all) co_return unexpected(std::move(down_all).error());
  m.parallel_down_secs = down_secs;

  // Read before the QUIC leg, whose client shares the label and could change it.
  m.protocol = in.lane_client.label();

  if (in.full_client.quic_enabled) {
    announce(in.phase, "quic");
    // At least 16 MiB, even when the target is smaller. A 10 MiB payload is rewritten to 16 MiB,
    // while a 32 MiB payload with a 32 MiB target is used as it is.
    const std::uint64_t quic_bytes = std::max(target, kMinQuic);
    if (file_length(in.payload) != quic_bytes)
      if (auto w = co_await write_payload(in.payload, quic_bytes); !w) co_return unexpected(std::move(w).error());
    std::string remote = in.remote_folder + "/quic";
    m.quic_up_bps = co_await quic_leg(in.full_client, in.payload, std::move(remote), quic_bytes);
  }
  co_return m;
}

// Turns sizes and times into bytes per second. Four lanes of 5 MiB in 2 s count as 20 MiB over 2
// s, or 10 MiB/s. Times are floored again here, since a LaneMeasurement may hold zeros.
SpeedtestRecord lane_record(const LaneMeasurement& m, std::uint64_t lanes) {
  const std::uint64_t n = lane_count(lanes);
  SpeedtestRecord r;
  // Whole MiB, rounded down, but never less than 1.
  r.mb = std::max<std::uint64_t>(m.single_bytes / kMiB, 1);
  r.parallel = n;
  const double all = static_cast<double>(n * m.lane_bytes);
  r.single_up_bps = static_cast<double>(m.single_bytes) / std::max(m.single_up_secs, 1e-6);
  r.parallel_up_bps = all / std::max(m.parallel_up_secs, 1e-6);
  r.single_down_bps = static_cast<double>(m.single_bytes) / std::max(m.single_down_secs, 1e-6);
  r.parallel_down_bps = all / std::max(m.parallel_down_secs, 1e-6);
  r.protocol = m.protocol;
  r.quic_up_bps = m.quic_up_bps;
  return r;
}

rt::Awaitable<CloudResult<SpeedtestRecord>> run_cloud_speedtest(CloudClient client, std::uint64_t lanes,
                                                                PhaseFn phase) {
  const std::uint64_t n = lane_count(lanes);
  auto dir = make_scratch_dir();
  if (!dir) co_return unexpected(CloudClientError::other(dir.error().text));
  // From here the folder is deleted on each way out of the coroutine.
  Scratch scratch{*dir};
  LaneInputs in;
  in.phase = std::move(phase);
  in.payload = *dir / "payload.bin";
  in.parallel_payload = *dir / "payload-p.bin";
  in.lane_client = pinned_copy(client, false);
  in.full_client = client;
  in.remote_folder = std::string(kSpeedtestFolder);
  in.remote_single = in.remote_folder + "/single";
  for (std::uint64_t i = 0; i < n; ++i) {
    in.remote_lanes.push_back(fmt::format("{}/p{}", in.remote_folder, i));
    in.local_lanes.push_back(*dir / fmt::format("out{}.bin", i));
  }
  in.local_single = *dir / "single.bin";
  in.lanes = n;
  // Copied out before in is moved away, because the cleanup below still needs this client.
  const CloudClient lane_client = in.lane_client;
  // The error is not examined until the remote folder has been removed, so a failed run is cleaned
  // up as well. The outcome of that removal is ignored and cannot hide the measurement.
  auto m = co_await measure_lanes(std::move(in));
  std::string folder(kSpeedtestFolder);
  (void)co_await remove_cloud_path(lane_client, std::move(folder), true);
  if (!m) co_return unexpected(std::move(m).error());
  SpeedtestRecord record = lane_record(*m, n);
  store_speedtest(client.base_url, record);
  // The time comes from the stored record, so the returned one matches it. If it cannot be read
  // back, at stays as it was.
  if (auto saved = saved_speedtest(client.base_url)) record.at = saved->at;
  co_return record;
}

rt::Awaitable<CloudResult<SpeedtestOutcome>> cloud_speedtest(CloudClient client, std::uint64_t mb,
                                                             std::uint64_t parallel) {
  const std::uint64_t n = lane_count(parallel);
  // A request for 0 still transfers 1 MiB, so the legs have something to measure.
  const std::uint64_t size = mb == 0 ? kMiB : mb * kMiB;
  const CloudClient lanes = pinned_copy(client, false);
  auto dir = make_scratch_dir();
  if (!dir) co_return unexpected(CloudClientError::other(dir.error().text));
  Scratch scratch{*dir};
  const fs::path payload = *dir / "payload.bin";
  const std::string folder(kSpeedtestFolder);

  SpeedtestOutcome out;
  out.mb = mb;
  out.parallel = n;
  // Keeps the early exits in one place, so the cleanup after it runs whichever leg failed. The
  // coroutine reaches its captures through this lambda object, so legs must stay a named local
  // until it has been awaited.
  auto legs = [&]() -> rt::Awaitable<CloudStatusResult> {
    if (auto w = co_await write_payload(payload, size); !w) co_return w;
    auto op_up1 = upload_op(lanes, payload, folder + "/single");
    auto [up1, t1] = co_await timed(std::move(op_up1));
    if (!up1) co_return up1;
    std::vector<std::function<rt::Awaitable<CloudStatusResult>()>> ups, downs;
    for (std::uint64_t i = 0; i < n; ++i) {
      ups.push_back(upload_op(lanes, payload, fmt::format("{}/p{}", folder, i)));
      // Fetches the names the upload beside it creates, so ups has to finish before downs starts.
      downs.push_back(download_op(lanes, fmt::format("{}/p{}", folder, i), *dir / fmt::format("out{}.bin", i)));
    }
    auto op_upn = [&] { return all_at_once(ups); };
    auto [upn, t2] = co_await timed(std::move(op_upn));
    if (!upn) co_return upn;
    auto op_down1 = download_op(lanes, folder + "/single", *dir / "single.bin");
    auto [down1, t3] = co_await timed(std::move(op_down1));
    if (!down1) co_return down1;
    auto op_downn = [&] { return all_at_once(downs); };
    auto [downn, t4] = co_await timed(std::move(op_downn));
    if (!downn) co_return downn;
    // Taken before the QUIC leg, as the shared label may change there.
    out.protocol = lanes.label();
    const double one = static_cast<double>(size), all = static_cast<double>(size * n);
    // No guard against zero is needed: the times come from leg_seconds, which returns at least
    // 1e-6.
    out.single_up_bps = one / t1;
    out.parallel_up_bps = all / t2;
    out.single_down_bps = one / t3;
    out.parallel_down_bps = all / t4;
    if (client.quic_enabled) {
      std::string remote = folder + "/quic";
      // Reuses the payload at its given size, without the 16 MiB minimum that measure_lanes
      // applies.
      out.quic_up_bps = co_await quic_leg(client, payload, std::move(remote), size);
    }
    co_return CloudStatusResult{};
  };
  CloudStatusResult ran = co_await legs();
  std::string remote = folder;
  (void)co_await remove_cloud_path(lanes, std::move(remote), true);
  // A failed run returns here, after the cleanup and before anything is stored, so an earlier
  // saved result is not replaced by a partial one.
  if (!ran) co_return unexpected(std::move(ran).error());

  SpeedtestRecord record;
  record.mb = out.mb;
  record.parallel = out.parallel;
  record.single_up_bps = out.single_up_bps;
  record.parallel_up_bps = out.parallel_up_bps;
  record.single_down_bps = out.single_down_bps;
  record.parallel_down_bps = out.parallel_down_bps;
  record.protocol = out.protocol;
  record.quic_up_bps = out.quic_up_bps;
  store_speedtest(client.base_url, record);
  co_return out;
}

}  // namespace zorva::cloud
