// A UDP socket address (IPv4 or IPv6 and a port) as the STUN codec and the
// TURN client see it: plain bytes, no sockets.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include <zorva/core/result.hpp>

namespace zorva::turn {

enum class Family : std::uint8_t { V4, V6 };

struct Address {
  Family family = Family::V4;
  // Network byte order; an IPv4 address uses the first 4 bytes, the rest are 0.
  std::array<std::uint8_t, 16> ip{};
  std::uint16_t port = 0;

  static Address v4(std::array<std::uint8_t, 4> b, std::uint16_t port);
  static Address v6(const std::array<std::uint8_t, 16>& b, std::uint16_t port);

  // Parses "a.b.c.d:port" or "[v6]:port". Fails with "invalid socket address
  // syntax" for any other text.
  static Result<Address> parse(std::string_view text);
  // Parses an IP address without port ("a.b.c.d" or "v6"); port 0.
  static Result<Address> parse_ip(std::string_view text);

  bool is_v4() const { return family == Family::V4; }
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // "a.b.c.d:port" or "[v6]:port" (RFC 5952 form).
  std::string to_string() const;
  // The address alone, without port and brackets.
  std::string ip_string() const;

  friend bool operator==(const Address&, const Address&) = default;
  friend auto operator<=>(const Address&, const Address&) = default;
};

}  // namespace zorva::turn
