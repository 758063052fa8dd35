/*
 * Turns request headers, addresses and claims into the values the hub keys and logs by. Header
 * text must pass visible_or_tab before it is trimmed and parsed; what fails falls back to the peer
 * address, no token or the free plan instead of raising an error. Addresses are made canonical
 * before they are matched, masked or keyed, so an IPv4-mapped peer counts as its IPv4 form.
 */
#include "session/hub_util.hpp"

#include <sodium.h>

#include <array>
#include <cctype>

#include <fmt/format.h>

#include <zorva/core/blake3.hpp>

namespace zorva::server {

namespace {

bool visible_or_tab(std::string_view s) {
  for (unsigned char c : s)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7F))) return false;
  return true;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<IpAddr> header_ip(std::string_view v) {
  auto ip = IpAddr::parse(trim_ascii(v));
  if (!ip) return std::nullopt;
  return ip->canonical();
}

}  // namespace

IpAddr resolve_client_ip(const IpAddr& peer_raw, const HeaderMap& headers, bool trust_proxy,
                         const std::vector<ProxyNet>& proxies) {
  IpAddr peer = peer_raw.canonical();
  // A non-empty list decides alone: trust_proxy is consulted just when no list is configured.
  if (!proxies.empty()) {
    bool trusted = false;
    for (const auto& n : proxies)
      if (n.matches(peer)) trusted = true;
    if (!trusted) return peer;
  } else if (!trust_proxy) {
    return peer;
  }
  if (const std::string* xff = headers.get("x-forwarded-for"); xff && visible_or_tab(*xff)) {
    std::string_view v = *xff;
    // The last entry is the one the nearest proxy appended; earlier ones may come from the client
    // itself. For "a, b" b is tried, and if it does not parse the code goes on to x-real-ip, not
    // back to a.
    auto comma = v.rfind(',');
    if (auto ip = header_ip(comma == std::string_view::npos ? v : v.substr(comma + 1))) return *ip;
  }
  if (const std::string* real = headers.get("x-real-ip"); real && visible_or_tab(*real))
    if (auto ip = header_ip(*real)) return *ip;
  return peer;
}

std::string peer_ip_text(const IpAddr& raw) {
  IpAddr ip = raw.canonical();
  const auto& b = ip.bytes;
  if (!ip.v6) return fmt::format("{}.{}.{}.0/24", b[0], b[1], b[2]);
  return fmt::format("{:x}:{:x}:{:x}::/48", (b[0] << 8) | b[1], (b[2] << 8) | b[3], (b[4] << 8) | b[5]);
}

IpAddr limit_key(const IpAddr& raw) {
  // Canonical form must come first: mapped IPv4 addresses share eight leading zero bytes, so
  // clearing the rest would put them all under one key.
  IpAddr ip = raw.canonical();
  if (ip.v6)
    for (std::size_t i = 8; i < 16; ++i) ip.bytes[i] = 0;
  return ip;
}

std::string log_user_hash(std::string_view text) {
  static const core::Blake3Key key = [] {
    core::Blake3Key k{};
    if (sodium_init() < 0) k.fill(0x5a);  // no random device: masking only weakens
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  auto h = core::blake3_keyed_hash(key, core::as_bytes(text));
  return fmt::format("{:02x}{:02x}{:02x}{:02x}", h[0], h[1], h[2], h[3]);
}

std::optional<std::string> bearer_token(const HeaderMap& headers) {
  const std::string* v = headers.get("authorization");
  if (!v || !visible_or_tab(*v) || v->size() < 7) return std::nullopt;
  std::string_view s = *v;
  // Just these two spellings match; "BEARER x" yields nothing.
  if (s.substr(0, 7) != "Bearer " && s.substr(0, 7) != "bearer ") return std::nullopt;
  auto t = trim_ascii(s.substr(7));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::string parse_plan(std::string_view claim) {
  std::string p;
  for (char c : trim_ascii(claim)) p += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (p == "basic" || p == "premium" || p == "max") return p;
  return "free";
}

}  // namespace zorva::server
