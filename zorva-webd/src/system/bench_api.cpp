// The hardware benchmark: one job at a time (disk, hashing, the two AEAD
// ciphers), its report saved under `hw_bench` of the account's settings, and
// the page's view of it.
#include <algorithm>
#include <cctype>
#include <chrono>

#include <cmath>

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/webd/texts.hpp>

#include "main/local_access.hpp"
#include "system/system_api.hpp"

namespace zorva::webd {

namespace {


void set_stage(BenchJob& job, const char* stage) {
  std::lock_guard lock(job.stage_mu);
  job.stage = stage;
}

std::uint64_t unix_ms_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return since.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

// The measured directory: `out_dir` as saved when it is not blank, else the
// default download folder.
std::string bench_directory() {
  const auto s = core::load_settings();
  if (s.out_dir && !std::all_of(s.out_dir->begin(), s.out_dir->end(), [](unsigned char c) { return std::isspace(c); }))
    return *s.out_dir;
  return core::default_download_dir();
}

// Saves the report into the account's own settings file. No file yet, or
// one that cannot be read (a locked profile): nothing is saved, rather than
// writing the machine defaults into a new file.
rt::Awaitable<void> record_bench_report(const agent::BenchReport& report) {
  auto saved = zorva::json::parse(agent::bench_report_json(report, false));
  if (!saved) co_return;
  auto permit = co_await settings_write_lock().acquire();
  co_await rt::run_blocking([&] {
    (void)core::update_settings(
        [&](const core::AppSettings& current, bool) -> Result<core::AppSettings> {
          core::AppSettings s = current;
          s.hw_bench = *saved;
          return s;
        },
        true);
  });
}

rt::Awaitable<void> run_bench_job(std::string dir, std::shared_ptr<BenchJob> job) {
  auto end = [&](const Error& e) {
    // The disk phase's answer to the cancel flag ends the job silently.
    if (e.text == "cancelled") return;
    std::lock_guard lock(job->error_mu);
    job->last_error = e.text;
  };
  const std::uint64_t mib = job->mib;
  auto disk = co_await agent::disk_bench(dir, mib, job->cancel);
  if (!disk) co_return end(disk.error());
  set_stage(*job, "hash");
  auto hash = co_await agent::hash_bench(mib);
  if (!hash) co_return end(hash.error());
  set_stage(*job, "crypto");
  auto aes = co_await agent::cipher_bench(agent::BenchCipher::Aes256Gcm, mib);
  if (!aes) co_return end(aes.error());
  auto chacha = co_await agent::cipher_bench(agent::BenchCipher::ChaCha20Poly1305, mib);
  if (!chacha) co_return end(chacha.error());
  agent::BenchReport report;
  report.dir = dir;
  report.when_ms = unix_ms_now();
  report.mib = mib;
  report.disk = *disk;
  report.hash_bps = *hash;
  report.crypto_bps = *aes;
  report.crypto_chacha_bps = *chacha;
  install_bench_report(report);
  co_await record_bench_report(report);
  std::lock_guard lock(job->report_mu);
  job->last_report = std::move(report);
}

}  // namespace

void install_bench_report(const agent::BenchReport& report) {
  agent::set_hw_ceilings(agent::hw_ceilings_of(report));
  if (!report.crypto_chacha_bps) return;
  const double aes = report.crypto_bps, chacha = *report.crypto_chacha_bps;
  const bool good = std::isfinite(aes) && aes > 0 && std::isfinite(chacha) && chacha > 0;
  transport::set_cipher_speeds(good ? aes : 0, good ? chacha : 0);
}

Reply bench_start(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return bad_csrf();
  // Read before the slot is taken: no lock is held across a wait.
  std::string dir = co_await rt::run_blocking(bench_directory);
  auto ex = co_await boost::asio::this_coro::executor;
  auto& job = *st.bench_job;
  std::lock_guard lock(job.task_mu);
  if (job.task.valid() && !job.task.done()) co_return Response::text(409, std::string(texts::kBenchRunning));
  job.cancel->store(false);
  {
    std::lock_guard e(job.error_mu);
    job.last_error.reset();
  }
  set_stage(job, "disk");
  job.task = rt::spawn(ex, run_bench_job(std::move(dir), st.bench_job));
  co_return Response::empty(200);
}

Reply bench_status(DaemonState st, Request&) {
  auto& job = *st.bench_job;
  bool running = false;
  {
    std::lock_guard lock(job.task_mu);
    running = job.task.valid() && !job.task.done();
  }
  std::optional<agent::BenchReport> report;
  {
    std::lock_guard lock(job.report_mu);
    report = job.last_report;
  }
  if (!report) {
    const auto s = co_await rt::run_blocking([] { return core::load_settings(); });
    if (s.hw_bench)
      if (auto saved = agent::bench_report_from_json(*s.hw_bench)) report = std::move(*saved);
  }
  std::string stage;
  {
    std::lock_guard lock(job.stage_mu);
    stage = job.stage;
  }
  std::optional<std::string> error;
  {
    std::lock_guard lock(job.error_mu);
    error = job.last_error;
  }
  co_return Response::json(200, {{"running", running},
                                 {"stage", stage},
                                 {"report", report ? bench_report_view(*report) : nlohmann::json(nullptr)},
                                 {"error", error ? nlohmann::json(*error) : nlohmann::json(nullptr)}});
}

Reply bench_cancel(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return bad_csrf();
  st.bench_job->cancel->store(true);
  co_return Response::empty(200);
}

}  // namespace zorva::webd
