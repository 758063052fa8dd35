// The web-seed phase of a received file: before the receiver answers the
// sender, parallel workers pull missing chunks from an HTTP seed within a
// deadline; every pulled chunk is verified against the expected CV layer and
// committed through the journal, and is then reported to the sender as held.
// The phase never fails the file; a misbehaving seed is ejected for the rest
// of the transfer.
//
// The range pullers and the seed host check are supplied by the caller
// (`WebSeedServices`), so the phase itself does no HTTP.
#pragma once

#include <zorva/agent/resume_journal.hpp>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zorva::agent {

inline constexpr std::size_t kWebSeedParallel = 8;

// Web seeds ejected during one transfer, by origin: every URL with the same
// scheme, host and port as an ejected one counts as ejected (`seed_key`,
// webseed_rules.hpp).
class EjectedSeeds {
 public:
  bool contains(const std::string& url) const;
  void eject(const std::string& url);

 private:
  mutable std::mutex m_;
  std::set<std::string> urls_;  // seed keys
};

struct WebSeedOutcome {
  enum class Kind { None, Ejected, DeadlineReached, Failed };
  Kind kind = Kind::None;
  std::string text;  // the reason (ejected) or the failure
};

// Shared by the phase and all its workers; each field has its own lock or is
// atomic.
struct WebSeedShared {
  std::mutex queue_m;
  std::deque<std::uint64_t> queue;  // missing chunk indices, ascending
  std::atomic<std::uint64_t> pulled{0};
  std::atomic<bool> stop{false};
  std::mutex fatal_m;
  std::optional<std::string> fatal;
  std::mutex outcome_m;
  WebSeedOutcome outcome;
  std::mutex trouble_m;
  std::vector<std::uint64_t> latency_ms;  // latest successful range durations, at most 64
  std::atomic<std::uint32_t> trouble_count{0};  // troubled ranges since the last clean one
};

struct WebSeedWorkerArgs {
  std::string url;
  signal::FileManifest manifest;
  std::shared_ptr<const std::vector<core::Hash>> cv_layer;
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<WebSeedShared> shared;
  std::optional<rt::TimePoint> deadline;
  std::uint32_t trouble_limit = 16;
};

struct WebSeedServices {
  // Blocking check of the seed's host; an error text refuses the seed.
  std::function<Status(const std::string& url)> check_seed_host;
  // One pull task (started kWebSeedParallel times).
  std::function<rt::Awaitable<void>(WebSeedWorkerArgs)> worker;
};

// ZORVA_WEBSEED_PULL_SECS: automatic (absent optional), none (0), or seconds.
struct PullDeadlineSetting {
  enum class Kind { Automatic, None, Seconds } kind = Kind::Automatic;
  std::uint64_t seconds = 0;
};
PullDeadlineSetting webseed_pull_deadline();
// ZORVA_WEBSEED_ALLOW_LOCAL exactly "1" or "true" in any letter case.
bool webseed_allow_local();
// The pull duration for `missing` chunks (none: no deadline): automatic is
// 250 ms per chunk within 30..300 s.
std::optional<std::chrono::milliseconds> webseed_pull_duration(PullDeadlineSetting s, std::uint64_t missing);
// Seconds with the unit "s", fractional digits without trailing zeros.
std::string format_pull_deadline(std::chrono::milliseconds d);

struct WebSeedPhaseArgs {
  std::string url;
  signal::FileManifest manifest;
  std::shared_ptr<const std::vector<core::Hash>> cv_layer;
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<EjectedSeeds> ejected;  // may be null
  WebSeedServices services;
};

// Pulled chunk count, or the failure text (the caller only prints it).
rt::Awaitable<Expected<std::uint64_t, std::string>> run_webseed_phase(WebSeedPhaseArgs args);

}  // namespace zorva::agent
