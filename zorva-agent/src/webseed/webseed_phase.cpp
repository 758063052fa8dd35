#include <zorva/agent/webseed_phase.hpp>
#include <zorva/core/console_lines.hpp>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zorva::agent {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

rt::Awaitable<void> run_worker(std::function<rt::Awaitable<void>(WebSeedWorkerArgs)> worker, WebSeedWorkerArgs args) {
  co_await worker(std::move(args));
}

}  // namespace

PullDeadlineSetting webseed_pull_deadline() {
  const char* v = std::getenv("ZORVA_WEBSEED_PULL_SECS");
  if (!v) return {};
  std::string_view s = trim(v);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return {};
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return {};
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return {};
    n = n * 10 + d;
  }
  if (n == 0) return {PullDeadlineSetting::Kind::None, 0};
  return {PullDeadlineSetting::Kind::Seconds, n};
}

bool webseed_allow_local() {
  const char* v = std::getenv("ZORVA_WEBSEED_ALLOW_LOCAL");
  if (!v) return false;
  std::string s(v);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s == "1" || s == "true";
}

std::optional<std::chrono::milliseconds> webseed_pull_duration(PullDeadlineSetting s, std::uint64_t missing) {
  using std::chrono::milliseconds;
  switch (s.kind) {
    case PullDeadlineSetting::Kind::None:
      return std::nullopt;
    case PullDeadlineSetting::Kind::Seconds:
      return milliseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(s.seconds, 1ull << 40) * 1000));
    case PullDeadlineSetting::Kind::Automatic:
      break;
  }
  const std::uint64_t ceiling = 300'000;
  std::uint64_t ms = missing > ceiling / 250 ? ceiling : missing * 250;
  return milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(ms, 30'000, ceiling)));
}

std::string format_pull_deadline(std::chrono::milliseconds d) {
  const auto ms = d.count();
  std::string out = std::to_string(ms / 1000);
  if (auto frac = ms % 1000) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(frac));
    std::string f(buf);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

rt::Awaitable<Expected<std::uint64_t, std::string>> run_webseed_phase(WebSeedPhaseArgs a) {
  const auto& m = a.manifest;
  if (!a.cv_layer || a.cv_layer->size() != static_cast<std::size_t>(std::max<std::int64_t>(m.chunk_count, 0)))
    co_return unexpected(std::string("web-seed: cv layer length does not match the manifest"));
  if (a.ejected && a.ejected->contains(a.url)) co_return std::uint64_t{0};
  if (!webseed_allow_local() && a.services.check_seed_host) {
    auto check = a.services.check_seed_host;
    const std::string url = a.url;
    auto job = [check, url] { return check(url); };
    Status verdict;
    try {
      verdict = co_await rt::run_blocking(std::move(job));
    } catch (const std::exception& e) {
      co_return unexpected("web-seed: resolver task failed: " + std::string(e.what()));
    }
    if (!verdict) co_return unexpected(verdict.error().text);
  }
  auto shared = std::make_shared<WebSeedShared>();
  for (std::int64_t i = 0; i < m.chunk_count; ++i)
    if (!a.journal->chunk_is_done(i)) shared->queue.push_back(static_cast<std::uint64_t>(i));
  const std::uint64_t missing = shared->queue.size();
  const auto duration = webseed_pull_duration(webseed_pull_deadline(), missing);
  std::optional<rt::TimePoint> deadline;
  if (duration) deadline = rt::SteadyClock::now() + *duration;
  const std::size_t workers = kWebSeedParallel;
  const auto trouble_limit = static_cast<std::uint32_t>(std::max<std::size_t>(2 * workers, 3));
  auto ex = co_await rt::asio::this_coro::executor;
  std::vector<rt::Task> tasks;
  if (a.services.worker) {
    for (std::size_t w = 0; w < workers; ++w) {
      WebSeedWorkerArgs wa{a.url, m, a.cv_layer, a.partial, a.journal, shared, deadline, trouble_limit};
      tasks.push_back(rt::spawn(ex, run_worker(a.services.worker, std::move(wa))));
    }
  }
  for (auto& t : tasks) co_await t.join();
  auto journal = a.journal;
  auto flush = [journal] { return journal->flush(); };
  (void)co_await rt::run_blocking(std::move(flush));
  {
    std::lock_guard lk(shared->fatal_m);
    if (shared->fatal) co_return unexpected(*shared->fatal);
  }
  WebSeedOutcome outcome;
  {
    std::lock_guard lk(shared->outcome_m);
    outcome = std::exchange(shared->outcome, WebSeedOutcome{});
  }
  const std::uint64_t pulled = shared->pulled.load();
  const std::string suffix = a.ejected ? "; skipping this seed for the rest of the transfer" : "";
  switch (outcome.kind) {
    case WebSeedOutcome::Kind::Ejected:
      if (a.ejected) a.ejected->eject(a.url);
      core::console_printf(
          stderr,
          "[receiver] web-seed: ejecting seed after %llu/%llu chunk(s): %s \xE2\x80\x94 the sender delivers the "
          "rest%s\n",
          static_cast<unsigned long long>(pulled), static_cast<unsigned long long>(missing), outcome.text.c_str(),
          suffix.c_str());
      co_return pulled;
    case WebSeedOutcome::Kind::DeadlineReached: {
      const bool eject = pulled == 0;
      if (eject && a.ejected) a.ejected->eject(a.url);
      const std::string shown = duration ? format_pull_deadline(*duration) : "none";
      core::console_printf(
          stderr,
          "[receiver] web-seed: pull deadline (%s) reached after %llu/%llu chunk(s) \xE2\x80\x94 proceeding; "
          "the sender delivers the rest (ZORVA_WEBSEED_PULL_SECS)%s\n",
          shown.c_str(), static_cast<unsigned long long>(pulled), static_cast<unsigned long long>(missing),
          eject ? suffix.c_str() : "");
      co_return pulled;
    }
    case WebSeedOutcome::Kind::Failed:
      if (a.ejected) a.ejected->eject(a.url);
      co_return unexpected(outcome.text + suffix);
    case WebSeedOutcome::Kind::None:
      break;
  }
  co_return pulled;
}

}  // namespace zorva::agent
