// NAT64 prefix discovery (RFC 7050): the well-known name "ipv4only.arpa"
// resolves, behind a DNS64 resolver, to IPv6 addresses whose last 32 bits are
// 192.0.0.170 or 192.0.0.171; their first 96 bits are the network's NAT64
// prefix. The HTTPS dialer uses it to reach IPv4-only peers from an IPv6-only
// network.
//
// The look-up is a setting: ZORVA_NAT64_DISCOVERY off ("false", "off" or "0",
// trimmed, any case) sends no query, and the resolver is injectable, so that
// a test answers it locally.
#pragma once

#include <zorva/core/rt.hpp>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorva::agent {

using Nat64Prefix = std::array<std::uint8_t, 12>;
using Ipv6Bytes = std::array<std::uint8_t, 16>;

// The IPv6 answers for a name (IPv4 answers left out); empty when the name
// does not resolve. Runs on the caller's executor.
using Nat64Resolver = std::function<rt::Awaitable<std::vector<Ipv6Bytes>>(std::string name)>;

struct Nat64Settings {
  bool discovery = true;
  // Unset: the system resolver.
  Nat64Resolver resolver;
};

// Off only when the trimmed value is "false", "off" or "0" (any case).
bool nat64_discovery_from(const char* value);
// ZORVA_NAT64_DISCOVERY read now, with the system resolver.
Nat64Settings nat64_settings_from_env();

// The prefix of the first answer that ends in 192.0.0.170 or 192.0.0.171.
std::optional<Nat64Prefix> nat64_prefix_from(std::span<const Ipv6Bytes> answers);

// The system resolver's IPv6 answers (port 0).
rt::Awaitable<std::vector<Ipv6Bytes>> system_ipv6_answers(std::string name);

// A once-cell: the first caller looks the prefix up, concurrent callers wait
// for that look-up, later callers get its result. Thread-safe.
class Nat64Discovery {
 public:
  explicit Nat64Discovery(Nat64Settings settings) : settings_(std::move(settings)) {}
  rt::Awaitable<std::optional<Nat64Prefix>> prefix();

 private:
  Nat64Settings settings_;
  std::mutex mu_;
  bool known_ = false;
  bool running_ = false;
  std::optional<Nat64Prefix> prefix_;
};

// The process's discovery, made on first use from nat64_settings_from_env()
// unless set_nat64_settings came first. Hold it across the wait.
std::shared_ptr<Nat64Discovery> process_nat64_discovery();
// Replaces the process's discovery (before the first dial; a test or an
// offline program).
void set_nat64_settings(Nat64Settings settings);

}  // namespace zorva::agent
