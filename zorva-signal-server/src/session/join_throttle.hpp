// Per-address token bucket on changes of transfer code: 120 changes at once,
// then 5 per second; joining again with the same code is free. Keyed by the
// address's limit key (IPv6 by /64), so one host cannot walk through codes
// by rotating the low bits of its address.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include <zorva/server/ip.hpp>

#include "lib/keyed_hash.hpp"

namespace zorva::server {

// SipHash-1-3 with both key words 0 over `code` followed by the byte 0xFF.
std::uint64_t code_hash(std::string_view code);

class JoinThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr double kCapacity = 120.0;
  static constexpr double kRefillPerSec = 5.0;
  static constexpr std::size_t kPruneAbove = 100000;

  // True when the join may go on. `ip` is keyed by limit_key.
  bool allow(const IpAddr& ip, std::string_view code, TimePoint now);
  std::size_t size() const;

  struct Entry {
    double tokens = kCapacity;
    std::uint64_t last_code = 0;
    TimePoint last{};
  };
  // For tests: the entry of an address key.
  void put_entry(const IpAddr& key, Entry e);

 private:
  mutable std::mutex m_;
  std::unordered_map<IpAddr, Entry, KeyedHash> map_;
};

// The per-address count of admitted /ws connections (by limit key).
class ConnTable {
 public:
  // Adds one for `ip` unless it already holds `limit`; false when refused.
  bool acquire(const IpAddr& ip, std::uint64_t limit);
  void release(const IpAddr& ip);
  std::uint32_t count(const IpAddr& ip) const;
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::unordered_map<IpAddr, std::uint32_t, KeyedHash> map_;
};

// The relay fault injector's generator: xorshift64 (13, 7, 17), seeded per
// connection from a process-wide SplitMix64 sequence.
struct ChaosRng {
  std::uint64_t state = 1;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
  // A draw in [0, 1).
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // The seed for the raised counter value `s` (never 0).
  static std::uint64_t seed_from(std::uint64_t s) {
    std::uint64_t z = (s ^ (s >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z | 1;
  }
};

}  // namespace zorva::server
