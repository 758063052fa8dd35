/*
 * Turns address text into bytes and back, and tests addresses against network prefixes. Both
 * families share one byte array in network order: IPv4 fills the first four bytes, IPv6 takes
 * sixteen, and the v6 flag tells how to read them. The parsers yield an empty optional on
 * malformed text, and the IPv6 parser borrows the IPv4 one for a dotted tail. Prefix tests compare
 * raw bytes within one family, so an IPv4-mapped address has to go through canonical() first if it
 * is to match an IPv4 network.
 */
#include <zorva/server/ip.hpp>

#include <cstdio>
#include <vector>

namespace zorva::server {

IpAddr IpAddr::v4_from(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  IpAddr r;
  r.bytes[0] = a; r.bytes[1] = b; r.bytes[2] = c; r.bytes[3] = d;
  return r;
}

// Strict dotted decimal: four parts of one to three digits with nothing before, between or after
// them but the dots.
std::optional<IpAddr> IpAddr::parse_v4(std::string_view s) {
  IpAddr r;
  int part = 0;
  std::size_t i = 0;
  while (part < 4) {
    std::size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      ++i;
    }
    std::size_t len = i - start;
    // A lone "0" passes, but "01" is refused, so a part that might elsewhere be read as octal has
    // no second meaning here.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return std::nullopt;
    if (i < s.size() && s[i] >= '0' && s[i] <= '9') return std::nullopt;
    r.bytes[part++] = static_cast<std::uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  return r;
}

std::optional<IpAddr> IpAddr::parse_v6(std::string_view s) {
  // Split at "::" (at most once), parse groups on both sides.
  auto parse_groups = [](std::string_view part, std::vector<std::uint16_t>& out,
                         bool allow_v4_tail) -> bool {
    if (part.empty()) return true;
    std::size_t i = 0;
    while (true) {
      std::size_t j = part.find(':', i);
      std::string_view g = part.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (j == std::string_view::npos && allow_v4_tail && g.find('.') != std::string_view::npos) {
        auto v4 = IpAddr::parse_v4(g);
        if (!v4) return false;
        out.push_back(static_cast<std::uint16_t>(v4->bytes[0] << 8 | v4->bytes[1]));
        out.push_back(static_cast<std::uint16_t>(v4->bytes[2] << 8 | v4->bytes[3]));
        return true;
      }
      if (g.empty() || g.size() > 4) return false;
      unsigned v = 0;
      for (char c : g) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v * 16 + static_cast<unsigned>(d);
      }
      out.push_back(static_cast<std::uint16_t>(v));
      if (j == std::string_view::npos) return true;
      i = j + 1;
    }
  };
  std::vector<std::uint16_t> head, tail;
  std::size_t dc = s.find("::");
  if (dc != std::string_view::npos) {
    // The search restarts one character on, not two, so the overlapping colons of ":::" are
    // refused as well.
    if (s.find("::", dc + 1) != std::string_view::npos) return std::nullopt;
    std::string_view a = s.substr(0, dc), b = s.substr(dc + 2);
    if (!parse_groups(a, head, false) || !parse_groups(b, tail, true)) return std::nullopt;
    // The "::" must stand for at least one zero group. The bound also keeps the resize below from
    // cutting off groups of the head.
    if (head.size() + tail.size() > 7) return std::nullopt;
  } else {
    if (!parse_groups(s, head, true) || head.size() != 8) return std::nullopt;
  }
  IpAddr r;
  r.v6 = true;
  std::vector<std::uint16_t> all = head;
  // For "1::2:3" the head grows from one group to six, and the two tail groups then make eight.
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (int k = 0; k < 8; ++k) {
    r.bytes[2 * k] = static_cast<std::uint8_t>(all[k] >> 8);
    r.bytes[2 * k + 1] = static_cast<std::uint8_t>(all[k] & 0xFF);
  }
  return r;
}

std::optional<IpAddr> IpAddr::parse(std::string_view s) {
  if (auto v4 = parse_v4(s)) return v4;
  return parse_v6(s);
}

bool IpAddr::is_v4_mapped() const {
  if (!v6) return false;
  for (int i = 0; i < 10; ++i)
    if (bytes[i] != 0) return false;
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

IpAddr IpAddr::canonical() const {
  if (!is_v4_mapped()) return *this;
  return v4_from(bytes[12], bytes[13], bytes[14], bytes[15]);
}

std::string IpAddr::to_string() const {
  char buf[64];
  if (!v6) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
    return buf;
  }
  if (is_v4_mapped()) {
    std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes[12], bytes[13], bytes[14], bytes[15]);
    return buf;
  }
  std::uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<std::uint16_t>(bytes[2 * k] << 8 | bytes[2 * k + 1]);
  // Longest run of two or more zero groups; the first on a tie (RFC 5952 4.2).
  int best = -1, best_len = 0;
  for (int k = 0; k < 8;) {
    if (g[k] != 0) { ++k; continue; }
    int s = k;
    while (k < 8 && g[k] == 0) ++k;
    // A lone zero group is not shortened, and best stays -1 when no run qualifies, so the loop
    // below writes out eight groups.
    if (k - s > best_len && k - s >= 2) { best = s; best_len = k - s; }
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == best) {
      out += "::";
      // The loop's own increment skips the last group of the run. 2001:db8:0:0:1:0:0:1 has runs at
      // groups 2 and 5, and prints as "2001:db8::1:0:0:1".
      k += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  return out;
}

// A prefix longer than the address is cut to its full length, and prefix 0 matches every address
// of the same family.
bool IpAddr::in_prefix(const IpAddr& net, unsigned prefix) const {
  if (v6 != net.v6) return false;
  unsigned max = v6 ? 128 : 32;
  if (prefix > max) prefix = max;
  unsigned full = prefix / 8, rest = prefix % 8;
  for (unsigned i = 0; i < full; ++i)
    if (bytes[i] != net.bytes[i]) return false;
  // With no bits left over, the next byte must not be read: for /128 it would be index 16, past
  // the address. For /20, two whole bytes are compared and then the top four bits of the third
  // under mask 0xF0.
  if (rest) {
    std::uint8_t mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
    if ((bytes[full] & mask) != (net.bytes[full] & mask)) return false;
  }
  return true;
}

std::string SocketAddr::to_string() const {
  // The brackets keep the port's colon apart from those of the address.
  if (ip.v6) return "[" + ip.to_string() + "]:" + std::to_string(port);
  return ip.to_string() + ":" + std::to_string(port);
}

}  // namespace zorva::server
