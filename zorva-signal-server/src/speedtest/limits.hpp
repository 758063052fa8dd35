// The shared state of the speed-test planes (HTTP, TCP+TLS, QUIC): the open
// stream count and the daily byte total of every client address, and the
// generated payload every download sends.
//
// Addresses are keyed by `limit_key`: IPv4 (an IPv4-mapped IPv6 address
// counts as its IPv4 address) as is, IPv6 by its /64, so a host cannot
// escape the limits by rotating the low bits of its address.
//
// Every operation may be called from any thread; each table has its own
// mutex, held for one table operation only, never across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>

#include <zorva/server/ip.hpp>

#include "lib/keyed_hash.hpp"

namespace zorva::rt {
class Clock;
}

namespace zorva::server::speedtest {

inline constexpr std::uint64_t kStreamCap = 40;
inline constexpr std::size_t kSweepAbove = 4096;
inline constexpr std::uint64_t kDefaultDailyBudget = 68719476736ull;  // 64 GiB
inline constexpr std::size_t kPayloadSize = 1048576;

// Periods of the planes; tests shorten them.
struct Timings {
  // PROXY line, TLS handshake and header reads (each as a whole).
  std::chrono::milliseconds proxy_wait{15000};
  std::chrono::milliseconds tls_handshake{15000};
  std::chrono::milliseconds header{15000};
  // Pause after a failed accept.
  std::chrono::milliseconds accept_backoff{50};
  // One second of a requested test duration.
  std::chrono::milliseconds second{1000};
  // `up`: the longest wait for one read, and the least time between reports.
  std::chrono::milliseconds up_read_wait{100};
  std::chrono::milliseconds up_report_interval{100};
};

class SpeedtestLimits;

// One open stream's unit of its address's count; gives it back exactly once
// when dropped. Keeps the limits alive.
class StreamSlot {
 public:
  StreamSlot(std::shared_ptr<SpeedtestLimits> limits, IpAddr key) : limits_(std::move(limits)), key_(key) {}
  StreamSlot(StreamSlot&& o) noexcept = default;
  StreamSlot& operator=(StreamSlot&&) = delete;
  StreamSlot(const StreamSlot&) = delete;
  ~StreamSlot();

 private:
  std::shared_ptr<SpeedtestLimits> limits_;
  IpAddr key_;
};

class SpeedtestLimits : public std::enable_shared_from_this<SpeedtestLimits> {
 public:
  // `clock` gives the UTC day (null: the system clock); `budget` the daily
  // budget in bytes (nothing: daily_budget_from_env()).
  static std::shared_ptr<SpeedtestLimits> create(const rt::Clock* clock = nullptr,
                                                 std::optional<std::uint64_t> budget = std::nullopt);

  // A slot while fewer than 40 streams of the address are open.
  std::optional<StreamSlot> try_acquire_stream(const IpAddr& client);
  // Adds `bytes` (saturating) to the address's total of the current UTC day
  // and tells whether that total is still within the budget (equal counts as
  // within). A charge of 0 only tests. The charge is recorded either way.
  bool charge_daily_bytes(const IpAddr& client, std::uint64_t bytes);

  std::uint64_t budget() const { return budget_; }
  Timings timings;

  // For tests: the open count of an address (0 without an entry), whether
  // it has an entry, the daily table's size, and a (day, bytes) entry.
  std::uint64_t open_streams(const IpAddr& client) const;
  bool has_stream_entry(const IpAddr& client) const;
  std::size_t daily_entries() const;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> daily_entry(const IpAddr& client) const;
  void put_daily(const IpAddr& client, std::uint64_t day, std::uint64_t bytes);
  std::uint64_t today() const;

 private:
  friend class StreamSlot;
  SpeedtestLimits(const rt::Clock* clock, std::uint64_t budget) : clock_(clock), budget_(budget) {}
  void release_stream(const IpAddr& key);

  const rt::Clock* clock_;
  std::uint64_t budget_;
  mutable std::mutex streams_m_;
  std::unordered_map<IpAddr, std::uint64_t, KeyedHash> streams_;
  struct Day {
    std::uint64_t day = 0;
    std::uint64_t bytes = 0;
  };
  mutable std::mutex daily_m_;
  std::unordered_map<IpAddr, Day, KeyedHash> daily_;
};

// The budget that ZORVA_SPEEDTEST_DAILY_BYTES gives (read once per process):
// parse_daily_budget of its value.
std::uint64_t daily_budget_from_env();
// A trimmed unsigned decimal number (one optional "+") that is not 0, else
// the 64 GiB default (also for nothing, "", "-1", "5e3" and overflows).
std::uint64_t parse_daily_budget(std::optional<std::string_view> value);

// The first 1,048,576 bytes of BLAKE3's extendable output of
// "zorva-speedtest-garbage": made once per process (concurrent first callers
// wait for it), then shared read-only.
std::span<const std::uint8_t> speedtest_payload();

// 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, ::1 and fc00::/7
// (of the canonical address): the peers whose PROXY line is believed.
bool is_private_peer(const IpAddr& ip);

}  // namespace zorva::server::speedtest
