// The start-up settings of the server, built once and read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zorva/server/trusted_proxies.hpp>
#include <zorva/server/version_policy.hpp>

namespace zorva::server {

struct ServerConfig {
  // The address the main listener is bound to ("127.0.0.1:8080").
  std::string listen_addr;
  std::optional<VersionPolicy> version_policy;
  std::vector<ProxyNet> trusted_proxies;
  std::optional<std::string> relay_tcp_addr;
  std::optional<std::string> geoip_db;
  std::optional<std::string> pg_url;
  // Operator secrets: never printed or logged.
  std::optional<std::string> admin_token;
  std::optional<std::string> forget_token;
  std::optional<std::string> usage_token;
  std::int64_t relay_bytes_per_sec = 1048576;  // bytes per second; <= 0: no limit
  double chaos_loss = 0;
  double chaos_dup = 0;
  std::uint64_t chaos_delay_ms = 0;
  std::uint64_t max_conns = 10000;       // 0 = unlimited
  std::uint64_t max_conns_per_ip = 64;   // 0 = unlimited
  bool enable_relay = false;
  bool trust_proxy = false;
};

// The result of reading the command line.
struct Flags {
  std::string listen_addr = ":8080";
  bool usage = false;  // "-h" or "--help" was seen: nothing else applies
};

// Reads the arguments after the program name into `flags` and `config` by the
// command line's rules: unknown arguments are skipped, bad values keep or
// reset the field as each flag says, nothing fails.
void read_flags(const std::vector<std::string>& args, Flags& flags, ServerConfig& config);

// The three usage lines.
std::vector<std::string> usage_lines();

}  // namespace zorva::server
