#include <zorva/agent/usage_session.hpp>
#include <zorva/signal/client.hpp>

#include <atomic>
#include <random>

#include <fmt/format.h>

namespace zorva::agent {
namespace {

std::atomic<bool> g_usage{true};
std::atomic<bool> g_diagnostics{true};

// The longest prefix of `s` of at most `n` bytes that ends on a character boundary.
std::string cut_utf8(std::string s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = n;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

std::uint64_t random_u64() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

void send_report(const signal::SignalClient& client, const signal::Stats& s) {
  // A closed connection drops the report; the session runs on to its end signal.
  (void)signal::signal_send(client, signal::EnvelopeKind::Stats, signal::stats_to_value(s));
}

rt::Awaitable<void> run_usage_session(std::string url, bool receiver, std::shared_ptr<TransferProgress> progress,
                                      UsageReporter reporter, std::shared_ptr<rt::OneShot<bool>> stop,
                                      std::shared_ptr<rt::OneShot<bool>> ended, UsageSettings settings) {
  struct Mark {
    std::shared_ptr<rt::OneShot<bool>> d;
    ~Mark() { d->set(true); }
  } mark{std::move(ended)};
  const auto role = receiver ? signal::SignalRole::Receiver : signal::SignalRole::Sender;
  auto joined = co_await signal::signal_join(std::move(url), usage_room_code(random_u64()), role, false);
  if (!joined) co_return;
  auto report = [&] { send_report(*joined, reporter.next(progress->moved_bytes.load(), progress->speed_test_active.load())); };
  report();
  for (;;) {
    auto r = co_await stop->wait_for(settings.period);
    if (r.status != rt::RecvStatus::Timeout) break;
    report();
  }
  report();
  (void)signal::signal_send(*joined, signal::EnvelopeKind::Bye, signal::bye_payload());
  // The queued envelopes need a moment to leave. The hub ends the connection
  // once it has read the bye, and so everything queued before it: the pause
  // ends there, or after the linger at the latest.
  const rt::TimePoint until = rt::SteadyClock::now() + settings.linger;
  for (;;) {
    auto ev = co_await signal::signal_recv_until(*joined, until);
    if (ev.status != rt::RecvStatus::Ok) break;
  }
}

}  // namespace

void set_usage_sharing(bool on) { g_usage.store(on); }
bool usage_sharing() { return g_usage.load(); }
void set_diagnostics_sharing(bool on) { g_diagnostics.store(on); }
bool diagnostics_sharing() { return g_diagnostics.load(); }

std::vector<signal::RungOutcome> clamp_rungs(std::vector<signal::RungOutcome> rungs) {
  if (rungs.size() > 8) rungs.resize(8);
  for (auto& r : rungs) {
    r.rung = cut_utf8(std::move(r.rung), 24);
    r.err = cut_utf8(std::move(r.err), 24);
    r.ms = std::min<std::uint64_t>(r.ms, 4'294'967'295ull);
  }
  return rungs;
}

std::string usage_room_code(std::uint64_t r) { return fmt::format("live-{:016x}", r); }

signal::Stats UsageReporter::next(std::uint64_t count, bool speed_test) {
  signal::Stats s;
  s.transport = speed_test ? "speedtest" : transport_;
  s.bytes = count > reported_ ? count - reported_ : 0;
  reported_ = std::max(reported_, count);
  s.rungs = std::move(rungs_);
  rungs_.clear();
  return s;
}

std::optional<UsageSession> start_usage_session(rt::Executor ex, std::string signal_url, bool receiver,
                                                std::string transport, std::shared_ptr<TransferProgress> progress,
                                                std::vector<signal::RungOutcome> rungs, UsageSettings settings) {
  if (!usage_sharing()) return std::nullopt;
  if (!diagnostics_sharing()) rungs.clear();
  UsageReporter reporter(std::move(transport), clamp_rungs(std::move(rungs)), progress->moved_bytes.load());
  UsageSession s;
  s.stop = std::make_shared<rt::OneShot<bool>>();
  s.ended = std::make_shared<rt::OneShot<bool>>();
  rt::spawn(ex, run_usage_session(std::move(signal_url), receiver, std::move(progress), std::move(reporter), s.stop,
                                  s.ended, settings))
      .detach();
  return s;
}

rt::Awaitable<void> end_usage_session(std::optional<UsageSession> session, std::chrono::milliseconds limit) {
  if (!session) co_return;
  session->stop->set(true);
  (void)co_await session->ended->wait_for(limit);  // a reporter still connecting finishes on its own
}

}  // namespace zorva::agent
