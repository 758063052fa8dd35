// Per-address budgets of the public endpoints: hourly token buckets for the
// six request kinds and a UTC-day allowance of bytes for anonymous uploads,
// keyed by the client address (IPv4 as is, IPv6 by its /64) in one table of
// bounded size. Pure state under one lock, fed by the injectable clock.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/server/ip.hpp>

namespace zorva::server {

struct BudgetCheck {
  bool refused = false;
  std::uint64_t retry_after = 0;  // seconds, 1..3600 for request kinds; meaningful when refused
};

class IpRateLimiter {
 public:
  // `clock`: monotonic time of the buckets and wall time of the UTC day;
  // null: the system clock.
  explicit IpRateLimiter(IpBudgets budgets, const rt::Clock* clock = nullptr);

  // check_ip_budget: charges `cost` (1 for request kinds, bytes for the byte
  // kind) to the budget of `kind` for `key`. Any thread.
  BudgetCheck check(BudgetKind kind, const IpAddr& key, std::uint64_t cost);

  std::size_t size() const;
  const IpBudgets& budgets() const { return budgets_; }
  const rt::Clock& clock() const { return *clock_; }

 private:
  struct Key {
    BudgetKind kind;
    IpAddr ip;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct Entry {
    double tokens = 0;
    rt::TimePoint refilled_at{};
    std::int64_t day = 0;
    std::uint64_t used = 0;
    rt::TimePoint last_used{};
  };
  bool prunable(BudgetKind kind, const Entry& e, rt::TimePoint now, std::int64_t today) const;
  void prune(rt::TimePoint now, std::int64_t today);

  IpBudgets budgets_;
  const rt::Clock* clock_;
  mutable std::mutex m_;
  std::unordered_map<Key, Entry, KeyHash> entries_;
  std::uint64_t calls_ = 0;
};

// The address a public request is charged to: `resolve_client_ip`, with
// the warning (at most once a minute) when that is a trusted proxy itself.
IpAddr client_rate_key(const AppState& s, const IpAddr& peer, const HeaderMap& headers);

// 429 {"error":"too many requests from your network; try again later"} with
// "retry-after: <seconds>".
Response too_many_requests_reply(std::uint64_t retry_after);

}  // namespace zorva::server
