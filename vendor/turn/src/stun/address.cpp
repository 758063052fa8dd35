/*
 * Converts IP addresses with ports between raw bytes and text, using inet_pton and inet_ntop. The
 * family decides how many bytes of the shared 16-byte array count: 4 for IPv4, 16 for IPv6.
 * parse() and to_string() use the same notation, with IPv6 hosts in brackets.
 */
#include <zorva/turn/address.hpp>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include <zorva/turn/texts.hpp>

namespace zorva::turn {

Address Address::v4(std::array<std::uint8_t, 4> b, std::uint16_t port) {
  Address a;
  a.family = Family::V4;
  std::memcpy(a.ip.data(), b.data(), 4);
  a.port = port;
  return a;
}

Address Address::v6(const std::array<std::uint8_t, 16>& b, std::uint16_t port) {
  Address a;
  a.family = Family::V6;
  a.ip = b;
  a.port = port;
  return a;
}

Result<Address> Address::parse_ip(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  Address a;
  if (::inet_pton(AF_INET, s.c_str(), a.ip.data()) == 1) {
    a.family = Family::V4;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.ip.data()) == 1) {
    a.family = Family::V6;
    return a;
  }
  return fail(std::string(texts::kInvalidIpSyntax));
}

// The leading bracket alone selects the family. An IPv6 host without brackets, as in ::1:80, is
// split at its last colon and then refused as IPv4.
Result<Address> Address::parse(std::string_view text) {
  auto bad = [] { return fail(std::string(texts::kInvalidSocketAddrSyntax)); };
  std::string_view host, port_text;
  Address a;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return bad();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    a.family = Family::V6;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    a.family = Family::V4;
  }
  const int af = a.family == Family::V6 ? AF_INET6 : AF_INET;
  if (::inet_pton(af, std::string(host).c_str(), a.ip.data()) != 1) return bad();
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The parse must end exactly at the end of the text, so "80x" fails. The number is read into a
  // wider type, which lets 65536 be refused and not wrapped to 0.
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535)
    return bad();
  a.port = static_cast<std::uint16_t>(port);
  return a;
}

// For IPv4 the whole 127.x.x.x block counts, for IPv6 just ::1.
bool Address::is_loopback() const {
  if (is_v4()) return ip[0] == 127;
  static constexpr std::array<std::uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip == kV6Loopback;
}

std::string Address::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(is_v4() ? AF_INET : AF_INET6, ip.data(), buf, sizeof buf);
  return buf;
}

std::string Address::to_string() const {
  if (is_v4()) return ip_string() + ":" + std::to_string(port);
  return "[" + ip_string() + "]:" + std::to_string(port);
}

}  // namespace zorva::turn
