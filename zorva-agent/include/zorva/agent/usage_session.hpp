// The usage session: while usage sharing is on, a transfer is mirrored to its
// signalling server as `stats` envelopes in a fresh random room
// ("live-<16 hex digits>", never the transfer's code): the route label and
// the bytes moved every 2 s, and, while diagnostics sharing is on, the
// trimmed outcomes of the ladder rungs in the first report only. No names,
// codes, addresses or interfaces travel.
//
// The switches are process-wide, read once when a session starts. Sessions
// run as tasks on the runtime; the transfer shares only its progress record.
#pragma once

#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/payloads.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

// Both on when the process starts.
void set_usage_sharing(bool on);
bool usage_sharing();
void set_diagnostics_sharing(bool on);
bool diagnostics_sharing();

// At most the first 8 rungs; `rung` and `err` cut to 24 bytes at a character
// boundary; `ms` at most 4294967295.
std::vector<signal::RungOutcome> clamp_rungs(std::vector<signal::RungOutcome> rungs);
// "live-" and the 16 zero-padded lowercase hex digits of `r`.
std::string usage_room_code(std::uint64_t r);

// The reports of one session: bytes are the counter's growth since the
// previous report; the rungs go with the first report only; the transport
// is "speedtest" while the link carries a peer speed test.
class UsageReporter {
 public:
  UsageReporter(std::string transport, std::vector<signal::RungOutcome> rungs, std::uint64_t start_count)
      : transport_(std::move(transport)), rungs_(std::move(rungs)), reported_(start_count) {}
  signal::Stats next(std::uint64_t count, bool speed_test);

 private:
  std::string transport_;
  std::vector<signal::RungOutcome> rungs_;
  std::uint64_t reported_;
};

struct UsageSettings {
  std::chrono::milliseconds period{2000};
  // After the bye, so queued envelopes can leave; it ends early when the hub
  // closes the connection (it has read the bye then).
  std::chrono::milliseconds linger{80};
};

// The handle the transfer keeps: `stop` ends the session, and dropping the
// handle ends it the same way (final report, bye); `ended` is set once the
// reporter has finished. The reporter task itself is never cancelled.
struct UsageSession {
  std::shared_ptr<rt::OneShot<bool>> stop;
  std::shared_ptr<rt::OneShot<bool>> ended;
  UsageSession() = default;
  UsageSession(UsageSession&&) = default;
  UsageSession& operator=(UsageSession&&) = delete;
  ~UsageSession() {
    if (stop) stop->close();
  }
};

// Nothing when usage sharing is off (no connection is made). `receiver`
// picks the role; `transport` is the route label; `rungs` are kept only
// while diagnostics sharing is on. A failed connection ends the reporter
// without a report; the transfer never sees it.
std::optional<UsageSession> start_usage_session(rt::Executor ex, std::string signal_url, bool receiver,
                                                std::string transport, std::shared_ptr<TransferProgress> progress,
                                                std::vector<signal::RungOutcome> rungs, UsageSettings settings = {});
// Sends the end signal and waits (at most `limit`) for the final report and
// the bye to be queued.
rt::Awaitable<void> end_usage_session(std::optional<UsageSession> session,
                                      std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace zorva::agent
