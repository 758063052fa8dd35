// Connection limits of a speed-test listener (TCP+TLS: 256 in all, 40 per
// address; cloud QUIC: 1024 and 64): permits taken without waiting, and a
// per-address count keyed by limit_key (IPv6 by its /64).
//
// Any thread may use it; the count's table lock covers one update only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <zorva/core/rt.hpp>
#include <zorva/server/ip.hpp>

#include "session/join_throttle.hpp"

namespace zorva::server::speedtest {

class ConnLimits : public std::enable_shared_from_this<ConnLimits> {
 public:
  static std::shared_ptr<ConnLimits> create(std::size_t permits, std::uint64_t per_address) {
    return std::shared_ptr<ConnLimits>(new ConnLimits(permits, per_address));
  }
  std::optional<rt::Semaphore::Permit> try_permit() { return permits_.try_acquire(); }
  // One count of `ip` holding `permit`, both given back (the count first)
  // when the handle is dropped; null, with the permit given back, when the
  // address is at its limit.
  std::shared_ptr<void> count(const IpAddr& ip, rt::Semaphore::Permit permit);
  // A permit and a count at once; null when either is refused (a refused
  // permit leaves the table untouched).
  std::shared_ptr<void> admit(const IpAddr& ip) {
    auto p = try_permit();
    if (!p) return nullptr;
    return count(ip, std::move(*p));
  }
  std::uint32_t open(const IpAddr& ip) const { return table_.count(ip); }
  std::size_t free_permits() const { return permits_.available(); }

 private:
  ConnLimits(std::size_t permits, std::uint64_t per_address) : permits_(permits), per_address_(per_address) {}
  rt::Semaphore permits_;
  std::uint64_t per_address_;
  ConnTable table_;
};

}  // namespace zorva::server::speedtest
