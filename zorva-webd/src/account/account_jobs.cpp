#include "account/account_jobs.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <mutex>
#include <vector>

#include <zorva/agent/peer_refusal.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/core/rt/cleanup_on_cancel.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/webd/texts.hpp>

#include "cloud/cloud_state.hpp"
#include "events/session_registry.hpp"
#include "storage/storage_state.hpp"

namespace zorva::webd {

namespace {

// The last token a job source handed out, by account (one account at a
// time is active), and the account whose jobs are being ended.
struct Tokens {
  std::mutex m;
  std::optional<std::string> account, token;
  std::optional<std::string> ending;
};

Tokens& tokens() {
  static Tokens t;
  return t;
}

std::optional<std::string> farewell_token(const std::string& account) {
  auto& t = tokens();
  std::lock_guard lk(t.m);
  if (t.ending == account && t.account == account) return t.token;
  return std::nullopt;
}

void remember(const std::string& account, const std::string& token) {
  auto& t = tokens();
  std::lock_guard lk(t.m);
  t.account = account;
  t.token = token;
}

void set_ending(std::optional<std::string> account) {
  auto& t = tokens();
  std::lock_guard lk(t.m);
  t.ending = std::move(account);
}

// A job of an account that is no longer the active one: while the change
// that ended it is under way (its jobs being stopped), the account's last
// token, for what their cancel cleans up; a job that no change is ending
// (started late, by a request that began before the change) gets none.
// The change may still be on its way to `end_account_jobs`: a little wait.
rt::Awaitable<Result<std::string>> token_of_gone(std::string account) {
  const auto until = rt::SteadyClock::now() + std::chrono::seconds(5);
  for (;;) {
    if (auto last = farewell_token(account)) co_return *last;
    if (rt::SteadyClock::now() >= until) co_return fail(std::string(texts::kAccountChanged));
    co_await rt::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

cloud::TokenSource account_token_source() {
  const std::optional<std::string> account = core::active_account();
  return [account]() -> rt::Awaitable<Result<std::string>> {
    if (!account) {
      auto any = co_await auth::refresh_access_token();
      co_return any;
    }
    if (core::active_account() == account) {
      auto token = co_await auth::refresh_access_token();
      if (!token) co_return token;
      // A sign-in of another account caches its token before it becomes the
      // active account: the token's own subject tells, where it names one.
      const auto claims = core::decode_token_claims(*token);
      const bool other = claims && !claims->subject.empty() && claims->subject != *account;
      if (!other && core::active_account() == account) {
        remember(*account, *token);
        co_return token;
      }
    }
    auto last = co_await token_of_gone(*account);
    co_return last;
  };
}

rt::Awaitable<void> end_account_jobs(DaemonState st, std::optional<std::string> gone, std::chrono::milliseconds limit) {
  const rt::TimePoint deadline = rt::SteadyClock::now() + limit;
  set_ending(gone);
  std::vector<rt::Task> cloud_jobs;
  std::vector<DetachedJob> storage_jobs;
  if (st.cloud) cloud_jobs = end_cloud_transfers(*st.cloud);
  if (st.storage) storage_jobs = end_storage_transfers(*st.storage);
  // The jobs first: their cancel starts the clean-ups as their frames unwind.
  for (auto& t : cloud_jobs) (void)co_await t.join_until(deadline);
  for (auto& j : storage_jobs) (void)co_await j.join_until(deadline);
  const bool settled = co_await rt::wait_for_cleanups(deadline);
  set_ending(std::nullopt);
  if (!settled) eprint(std::string(texts::kJobsCleanupLate));
}

namespace {

// The transfers end first. Every receive's link closes at once saying that
// this side stopped (its host ends then, instead of waiting for a receiver
// that went silent); then each session ends as a disconnect ends it: a
// host's link closes saying that it stopped, and its farewell goes to the
// hub (a clean-up that the jobs' wait below sees end).
rt::Awaitable<void> end_transfer_sessions(const DaemonState& st, std::chrono::milliseconds limit) {
  agent::close_receiving_links_for_stop();
  if (!st.hub) co_return;
  const rt::TimePoint deadline = rt::SteadyClock::now() + limit;
  auto tasks = st.hub->disconnect_all();
  for (auto& t : tasks) (void)co_await t.join_until(deadline);
  // Their closing packets out before the process goes.
  (void)co_await rt::run_blocking([] { return agent::link_ends_sent(std::chrono::milliseconds(500)); });
  // What a receive not yet ended had verified goes to its journals, and
  // every TURN allocation back to its server.
  co_await agent::give_back_on_stop();
}

rt::Awaitable<void> stop_watch(DaemonState st) {
  auto ex = co_await boost::asio::this_coro::executor;
  boost::asio::signal_set signals(ex, SIGINT, SIGTERM);
  const int sig = co_await signals.async_wait(boost::asio::use_awaitable);
  co_await end_transfer_sessions(st, std::chrono::seconds(4));
  co_await end_account_jobs(std::move(st), std::nullopt, std::chrono::seconds(10));
  signals.clear();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

}  // namespace

void end_jobs_on_stop(rt::Executor ex, DaemonState st) { rt::spawn(std::move(ex), stop_watch(std::move(st))).detach(); }

}  // namespace zorva::webd
