// The server speed test: one job at a time against a server's speed-test
// planes, its live status, the history of this process, and cancel.
#include <exception>

#include <zorva/webd/texts.hpp>

#include "main/local_access.hpp"
#include "system/system_api.hpp"

namespace zorva::webd {

namespace {


rt::Awaitable<void> run_speedtest_job(agent::SpeedtestOptions options, std::shared_ptr<SpeedTestJob> job) {
  agent::begin_speedtest(*job->shared);
  Result<agent::SpeedtestResult> outcome = fail("");
  try {
    outcome = co_await agent::speedtest_run(std::move(options), job->shared, job->settings);
  } catch (const std::exception& e) {
    outcome = fail(std::string("speedtest task: ") + e.what());
  }
  agent::finish_speedtest(*job->shared, outcome);
  if (outcome) {
    std::lock_guard lock(job->history_mu);
    job->history.insert(job->history.begin(), std::move(*outcome));
  }
}

}  // namespace

Reply st_start(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return bad_csrf();
  auto& job = *st.speedtest_job;
  auto options = st_start_options(*req.json, job.default_server);
  auto ex = co_await boost::asio::this_coro::executor;
  std::lock_guard lock(job.task_mu);
  // One hold of the lock from the check to the store of the new handle: two
  // starts at once start one job.
  if (job.task.valid() && !job.task.done()) co_return Response::text(409, std::string(texts::kSpeedTestRunning));
  job.task = rt::spawn(ex, run_speedtest_job(std::move(options), st.speedtest_job));
  co_return Response::empty(200);
}

Reply st_status(DaemonState st, Request&) {
  auto& job = *st.speedtest_job;
  const auto progress = job.shared->snapshot();
  std::lock_guard lock(job.history_mu);
  co_return Response::json(200, speedtest_status_json(progress, job.history, job.default_server));
}

Reply st_cancel(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return bad_csrf();
  st.speedtest_job->shared->cancel.store(true);
  co_return Response::empty(200);
}

}  // namespace zorva::webd
