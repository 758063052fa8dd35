// IP addresses as plain values: strict parsing, canonical text, prefix match.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::server {

struct IpAddr {
  bool v6 = false;
  // IPv4 in the first 4 bytes; IPv6 in all 16 (network byte order).
  std::array<std::uint8_t, 16> bytes{};

  static IpAddr v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);

  // Strict forms consuming the whole text: dotted decimal IPv4 (four parts,
  // 0..255, no leading zeros), else IPv6 text (at most one "::", optional
  // dotted IPv4 tail; no brackets, zone or prefix).
  static std::optional<IpAddr> parse(std::string_view s);
  static std::optional<IpAddr> parse_v4(std::string_view s);
  static std::optional<IpAddr> parse_v6(std::string_view s);

  // Dotted decimal, or RFC 5952 text for IPv6 ("::ffff:a.b.c.d" for mapped).
  std::string to_string() const;
  // An IPv4-mapped IPv6 address as plain IPv4; every other address unchanged.
  IpAddr canonical() const;
  bool is_v4_mapped() const;
  // Same family and equal leading `prefix` bits (0 matches the whole family).
  bool in_prefix(const IpAddr& net, unsigned prefix) const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  friend auto operator<=>(const IpAddr&, const IpAddr&) = default;
};

// A peer socket address.
struct SocketAddr {
  IpAddr ip;
  std::uint16_t port = 0;
  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;
};

}  // namespace zorva::server
