// The TCP rendezvous relay: two clients that cannot reach each other open a
// TCP connection each, start it with a 38-byte preamble naming a shared
// 32-byte token and a role (0 or 1), and are spliced together; the relay
// copies bytes both ways (with half-close) and limits the byte rate per
// client address. It never writes a byte of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include <zorva/server/listener.hpp>

namespace zorva::server {

struct RelaySettings {
  std::chrono::milliseconds preamble_timeout{15000};
  std::chrono::milliseconds pair_timeout{60000};
  // A spliced pair that moves no byte in either direction for this long is
  // closed.
  std::chrono::milliseconds idle_timeout{300000};
  std::size_t max_conns = 2048;
  std::uint64_t max_conns_per_addr = 64;
  std::size_t max_pending_tokens = 4096;
  std::size_t max_waiters_per_role = 32;
  // Accept failures back off from the first delay, doubling up to the last.
  std::chrono::milliseconds accept_retry{50};
  std::chrono::milliseconds accept_retry_max{5000};
  double bytes_per_sec = 16777216.0;  // <= 0: no limit

  // Defaults with ZORVA_RELAY_TCP_BYTES_PER_SEC and
  // ZORVA_RELAY_TCP_IDLE_TIMEOUT_MS applied.
  static RelaySettings from_env();
};

inline constexpr std::size_t kRelayPreambleLen = 38;

struct RelayPreamble {
  std::uint8_t role = 0;
  std::array<std::uint8_t, 32> token{};
};
// "ZRVR", version 1, role 0 or 1, token; nothing for any other bytes.
std::optional<RelayPreamble> parse_relay_preamble(std::span<const std::uint8_t, kRelayPreambleLen> bytes);

// The byte rate of a ZORVA_RELAY_TCP_BYTES_PER_SEC value (absent: unset):
// 16777216 for unset, unparsable, NaN or negative values.
double relay_rate_from(const std::optional<std::string>& value);

// Accepts and serves relay connections on `listener` until the process ends.
boost::asio::awaitable<void> run_relay(Listener listener, RelaySettings settings);

}  // namespace zorva::server
