/*
 * Limits how fast an address may switch between room codes and how many connections it may hold.
 * Both tables find entries through limit_key, so IPv6 hosts of one /64 share one, and each locks
 * its own mutex. The throttle charges a token bucket when the hash of the code changes; ConnTable
 * keeps plain counts, and a successful acquire needs one matching release.
 */
#include "session/join_throttle.hpp"

#include "session/hub_util.hpp"

#include <algorithm>
#include <cstring>

namespace zorva::server {

namespace {

inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull, v2 = 0x6c7967656e657261ull,
                v3 = 0x7465646279746573ull;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// SipHash-1-3 (one compression round, three finalisation rounds), keys 0.
std::uint64_t siphash13(const std::uint8_t* p, std::size_t n) {
  SipState s;  // k0 = k1 = 0 leaves the initial constants unchanged
  std::uint64_t b = static_cast<std::uint64_t>(n) << 56;
  std::size_t full = n & ~std::size_t{7};
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = 0;
    for (int j = 7; j >= 0; --j) m = (m << 8) | p[i + j];
    s.v3 ^= m;
    s.round();
    s.v0 ^= m;
  }
  // The 0 to 7 leftover bytes fill the low end of b, whose top byte holds the length modulo 256;
  // 11 bytes leave 3.
  for (std::size_t j = 0; j < n - full; ++j) b |= static_cast<std::uint64_t>(p[full + j]) << (8 * j);
  s.v3 ^= b;
  s.round();
  s.v0 ^= b;
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace

std::uint64_t code_hash(std::string_view code) {
  std::string buf(code);
  buf.push_back('\xFF');
  return siphash13(reinterpret_cast<const std::uint8_t*>(buf.data()), buf.size());
}

bool JoinThrottle::allow(const IpAddr& ip, std::string_view code, TimePoint now) {
  const std::uint64_t h = code_hash(code);
  const IpAddr key = limit_key(ip);
  std::lock_guard lk(m_);
  if (map_.size() > kPruneAbove)
    std::erase_if(map_, [](const auto& kv) { return kv.second.tokens >= kCapacity; });
  auto [it, fresh] = map_.try_emplace(key, Entry{kCapacity, h, now});
  Entry& e = it->second;
  double elapsed = now > e.last ? std::chrono::duration<double>(now - e.last).count() : 0.0;
  e.tokens = std::min(kCapacity, e.tokens + kRefillPerSec * elapsed);
  e.last = now;
  // Repeating the last code costs nothing, and a new entry already carries h, so its first code is
  // free too. A refused code is not stored: retrying it still needs a whole token.
  if (h == e.last_code) return true;
  if (e.tokens < 1.0) return false;
  e.tokens -= 1.0;
  e.last_code = h;
  return true;
}

std::size_t JoinThrottle::size() const {
  std::lock_guard lk(m_);
  return map_.size();
}

void JoinThrottle::put_entry(const IpAddr& key, Entry e) {
  std::lock_guard lk(m_);
  map_.insert_or_assign(key, e);
}

bool ConnTable::acquire(const IpAddr& ip, std::uint64_t limit) {
  std::lock_guard lk(m_);
  auto& n = map_[limit_key(ip)];
  if (n >= limit) {
    // With a limit of 0, map_[] has just created this entry; erasing it keeps refused addresses
    // from piling up.
    if (n == 0) map_.erase(limit_key(ip));
    return false;
  }
  ++n;
  return true;
}

void ConnTable::release(const IpAddr& ip) {
  std::lock_guard lk(m_);
  auto it = map_.find(limit_key(ip));
  if (it == map_.end()) return;
  // Dropping the entry at zero makes size() the number of addresses that hold a connection.
  if (--it->second == 0) map_.erase(it);
}

std::uint32_t ConnTable::count(const IpAddr& ip) const {
  std::lock_guard lk(m_);
  auto it = map_.find(limit_key(ip));
  return it == map_.end() ? 0 : it->second;
}

std::size_t ConnTable::size() const {
  std::lock_guard lk(m_);
  return map_.size();
}

}  // namespace zorva::server
