// Trusted reverse proxies whose forwarding headers the server believes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/server/ip.hpp>

namespace zorva::server {

struct ProxyNet {
  IpAddr address;             // as written; bits beyond the prefix are kept
  std::uint8_t prefix = 32;   // at most 32 (IPv4) or 128 (IPv6)

  bool matches(const IpAddr& a) const { return a.in_prefix(address, prefix); }
  friend bool operator==(const ProxyNet&, const ProxyNet&) = default;
};

// Parses ZORVA_TRUSTED_PROXIES: pieces split at commas, spaces and tabs, each
// an address with an optional "/prefix". Every malformed piece is reported on
// `warnings` (one line each, the piece as split) and left out.
std::vector<ProxyNet> parse_trusted_proxies(std::string_view value,
                                            std::vector<std::string>* warnings = nullptr);

}  // namespace zorva::server
