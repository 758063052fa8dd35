// The HTTP range puller behind the web-seed phase (webseed_phase.hpp): the
// seed host check and the workers that fetch one chunk per range request,
// verify it against the expected chaining value, and write and journal it.
//
// `webseed_services()` is what a receive session hands to `receive_file`
// (ReceiveFileArgs::webseed). Its host check resolves the seed's host and
// remembers the addresses; its workers then connect only to those addresses
// (libcurl's resolve pinning), so the name cannot be pointed elsewhere between
// the check and the requests. With ZORVA_WEBSEED_ALLOW_LOCAL on the check is
// skipped by the phase and nothing is pinned.
//
// Requests go through libcurl with the program's common client settings
// (http and https only, certificates verified), 5 s to connect, 60 s per
// request, no redirects. Each worker keeps one transfer handle for all its
// chunks, so its connection is reused. Requests run on the blocking pool.
#pragma once

#include <zorva/agent/webseed_phase.hpp>
#include <zorva/agent/webseed_rules.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {

inline constexpr std::chrono::seconds kSeedRangeBudget{60};
inline constexpr std::chrono::seconds kSeedConnectLimit{5};
inline constexpr std::chrono::seconds kSeedRequestLimit{60};
inline constexpr std::uint32_t kSeedMaxRetries = 3;
inline constexpr std::size_t kSeedLatencyWindow = 64;

// Host pins of the seeds checked by one services object, by URL.
class SeedPinTable {
 public:
  void put(const std::string& url, std::optional<SeedPins> pins);
  // Nothing known yet: outer nullopt.
  std::optional<std::optional<SeedPins>> get(const std::string& url) const;

 private:
  mutable std::mutex m_;
  std::map<std::string, std::optional<SeedPins>> pins_;
};

// The byte range of chunk `index` of the file: empty past its last chunk.
struct SeedRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};
SeedRange seed_chunk_range(const signal::FileManifest& m, std::uint64_t index);

// What a worker does after an answer that may change on asking again (an
// error status, a short or broken body, no answer in time): after
// `retries` retries, wait 200, 800 or 2000 ms and ask again, unless the
// retries are used up (kSeedMaxRetries), the range's budget ends within the
// wait (BudgetSpent) or the pull's deadline does (Deadline).
struct RangeRetry {
  enum class Kind { Wait, RetriesExhausted, BudgetSpent, Deadline } kind = Kind::Wait;
  std::chrono::milliseconds wait{0};
  friend bool operator==(const RangeRetry&, const RangeRetry&) = default;
};
RangeRetry next_range_retry(std::uint32_t retries, std::chrono::milliseconds range_left,
                            std::optional<std::chrono::milliseconds> deadline_left);

// The real host check (`resolve_seed`, pins remembered) and range workers.
WebSeedServices webseed_services();

// One worker of a pull: takes chunk indices from the shared queue until it is
// empty, the stop flag is raised or it reports an outcome. The reported
// outcomes: Ejected with "chunk {i}: {error}" (fatal answer),
// "chunk {i}: {error} ({reason} after {n} retries)" or "degraded seed: ...";
// Failed with "web-seed served chunk {i} failing its authenticated hash —
// ejecting seed"; DeadlineReached. A write or journal failure goes to the
// fatal slot.
rt::Awaitable<void> seed_worker(std::shared_ptr<SeedPinTable> pins, WebSeedWorkerArgs w);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without a
// standard reason phrase.
std::string http_status_text(long code);

// Records a successful range's duration in the window (at most 64 values,
// oldest dropped) and says whether it was slow: with at least 4 earlier values,
// slower than 4 × their median (the value at position count / 2 in ascending
// order) and than 5000 ms.
bool record_latency(std::vector<std::uint64_t>& window, std::uint64_t elapsed_ms);

}  // namespace zorva::agent
