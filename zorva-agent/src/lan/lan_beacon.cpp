/*
 * Lets two devices that share a code find each other on the local network. The code is stretched
 * into a key, encode_beacon appends an HMAC made with it, and decode_beacon checks that tag and
 * the time window before handing out any field. The judge functions then decide whether a decoded
 * beacon is usable, and the address helpers choose and parse what is advertised. lan_sas_digits
 * derives a short number that comes out the same on both sides. Labels, byte layout and hash order
 * must match between peers.
 */
#include <zorva/agent/lan_beacon.hpp>

#include <zorva/core/utf8.hpp>
#include <zorva/transport/sas.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstdio>
#include <map>

namespace zorva::agent {

namespace {

// Fixed domain labels of the LAN scheme, identical in every program.
constexpr std::string_view kBeaconSaltLabel = "zorva-lan-v3";  // 12 bytes
constexpr std::string_view kLanSasLabel = "zorva-lan-sas-v1";  // 16 bytes
static_assert(kBeaconSaltLabel.size() == 12 && kLanSasLabel.size() == 16);

constexpr std::uint8_t kMagic[4] = {'Z', 'R', 'V', 'L'};

// Empty pieces are passed on as well: "a, b," yields "a", "b" and "", and an empty field yields
// one empty piece. The callback has to reject them.
template <class F>
void for_each_piece(std::string_view field, F f) {
  std::size_t start = 0;
  for (;;) {
    const auto comma = field.find(',', start);
    f(trim_ws(field.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}

// Five digits at most keep n within 99999, so the sum cannot overflow before the range check.
// "65536" fails, while "0" and "00080" are accepted.
std::optional<std::uint16_t> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (n > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(n);
}

// inet_pton acts as a strict filter for dotted IPv4, so host names and IPv6 text never reach the
// general parser. It needs a terminated string, hence the copy.
std::optional<IpAddress> parse_v4(std::string_view s) {
  in_addr a{};
  const std::string text(s);
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return IpAddress::parse(text);
}

}  // namespace

std::array<std::uint8_t, 32> hmac_sha256(const BeaconKey& key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// Reads all 32 bytes without an early exit, so the time taken does not reveal where the first
// difference is.
bool ct_eq_32(const std::uint8_t* a, const std::uint8_t* b) {
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// The salt comes from a fixed label, so both devices get the same key from the code alone.
// Changing the label or the round count stops them from verifying each other's beacons.
BeaconKey derive_beacon_key(std::string_view code) {
  transport::Sha256 h;
  transport::hash_len_prefixed(h, transport::as_bytes(kBeaconSaltLabel));
  const auto salt = h.finish();
  BeaconKey key{};
  PKCS5_PBKDF2_HMAC(code.data(), static_cast<int>(code.size()), salt.data(), static_cast<int>(salt.size()),
                    static_cast<int>(kBeaconKeyRounds), EVP_sha256(), static_cast<int>(key.size()), key.data());
  return key;
}

// Windows are 30 seconds long, so second 95 falls in window 3. Times before the epoch map to 0.
std::uint64_t beacon_window(std::chrono::system_clock::time_point now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs) / 30;
}

// Magic is at bytes 0-3, version at 4, role at 5, the big-endian window at 6-13, level at 14 and
// capability at 15. Two length-prefixed texts follow from byte 16, then the 32-byte tag. Each
// length is one byte, so a text must not exceed 255 bytes.
std::vector<std::uint8_t> encode_beacon(const BeaconKey& key, const LanBeacon& b) {
  std::vector<std::uint8_t> out;
  out.reserve(kBeaconMin + b.fingerprint.size() + b.addresses.size());
  out.insert(out.end(), kMagic, kMagic + 4);
  out.push_back(kBeaconVersion);
  out.push_back(b.role);
  for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(b.window >> s));
  out.push_back(b.level);
  out.push_back(b.capability);
  out.push_back(static_cast<std::uint8_t>(b.fingerprint.size()));
  out.insert(out.end(), b.fingerprint.begin(), b.fingerprint.end());
  out.push_back(static_cast<std::uint8_t>(b.addresses.size()));
  out.insert(out.end(), b.addresses.begin(), b.addresses.end());
  // The tag covers everything written so far, including both length bytes, so it has to be
  // computed last.
  const auto tag = hmac_sha256(key, out);
  out.insert(out.end(), tag.begin(), tag.end());
  return out;
}

std::optional<LanBeacon> decode_beacon(const BeaconKey& key, std::span<const std::uint8_t> d,
                                       std::uint64_t current_window) {
  if (d.size() < kBeaconMin || !std::equal(kMagic, kMagic + 4, d.begin()) || d[4] != kBeaconVersion)
    return std::nullopt;
  const std::size_t l1 = d[16];
  // The second length byte sits at 17 + l1, so that index must be inside the datagram before it is
  // read.
  if (17 + l1 >= d.size()) return std::nullopt;
  const std::size_t l2 = d[17 + l1];
  // Texts of 10 and 20 bytes give 18 + 10 + 20 = 48 signed bytes, so at least 80 must have
  // arrived.
  const std::size_t signed_len = 18 + l1 + l2;
  if (d.size() < signed_len + 32) return std::nullopt;
  const auto tag = hmac_sha256(key, d.first(signed_len));
  if (!ct_eq_32(tag.data(), d.data() + signed_len)) return std::nullopt;
  LanBeacon b;
  b.role = d[5];
  for (std::size_t i = 0; i < 8; ++i) b.window = (b.window << 8) | d[6 + i];
  // The smaller value is subtracted from the larger because an unsigned difference would wrap. A
  // receiver in window 100 accepts 98 to 102, which tolerates some clock difference.
  const std::uint64_t distance = b.window > current_window ? b.window - current_window : current_window - b.window;
  if (distance >= 3) return std::nullopt;
  b.level = d[14];
  b.capability = d[15];
  b.fingerprint.assign(reinterpret_cast<const char*>(d.data() + 17), l1);
  b.addresses.assign(reinterpret_cast<const char*>(d.data() + 18 + l1), l2);
  if (!core::valid_utf8(b.fingerprint) || !core::valid_utf8(b.addresses)) return std::nullopt;
  return b;
}

// The role is checked first, so a beacon not meant for this side is ignored, not reported as
// another version.
BeaconVerdict judge_answer(const LanBeacon& b) {
  if (b.role != kRoleSender || b.fingerprint.empty()) return BeaconVerdict::Ignore;
  if (b.level > kBeaconLevel || b.capability == 0) return BeaconVerdict::OtherVersion;
  return BeaconVerdict::Take;
}

// addrs is written only after the role and version checks. If no advertised address parses, it is
// left empty and the beacon is ignored.
BeaconVerdict judge_advert(const LanBeacon& b, std::vector<transport::SocketAddress>& addrs) {
  if (b.role != kRoleReceiver || b.addresses.empty()) return BeaconVerdict::Ignore;
  if (b.level > kBeaconLevel || b.capability == 0) return BeaconVerdict::OtherVersion;
  addrs = parse_advertised(b.addresses);
  return addrs.empty() ? BeaconVerdict::Ignore : BeaconVerdict::Take;
}

// A malformed piece is dropped without affecting the others, and the order of the list is kept.
// IPv6 hosts must be in brackets.
std::vector<transport::SocketAddress> parse_advertised(std::string_view field) {
  std::vector<transport::SocketAddress> out;
  for_each_piece(field, [&](std::string_view piece) {
    std::string_view host, port;
    if (!piece.empty() && piece.front() == '[') {
      const auto close = piece.find(']');
      // The bounds test comes before the character after the bracket is read, which covers a piece
      // ending in "]".
      if (close == std::string_view::npos || close + 1 >= piece.size() || piece[close + 1] != ':') return;
      host = piece.substr(1, close - 1);
      port = piece.substr(close + 2);
      in6_addr a6{};
      if (inet_pton(AF_INET6, std::string(host).c_str(), &a6) != 1) return;
    } else {
      // IPv6 text without brackets still has colons left of the last one, so parse_v4 rejects it.
      const auto colon = piece.rfind(':');
      if (colon == std::string_view::npos) return;
      host = piece.substr(0, colon);
      port = piece.substr(colon + 1);
      if (!parse_v4(host)) return;
    }
    auto p = parse_port(port);
    if (!p) return;
    if (auto sa = transport::SocketAddress::parse(std::string(host), *p)) out.push_back(*sa);
  });
  return out;
}

// Length times the Shannon entropy of the code's own characters: "aabb" gives 4 bits, "aaaa" gives
// 0 and "abcd" gives 8. Only repetition lowers the result; a predictable sequence of distinct
// characters does not.
double code_entropy_bits(std::string_view code) {
  std::map<char32_t, std::size_t> counts;
  std::size_t n = 0;
  for (std::size_t i = 0; i < code.size(); ++n) ++counts[core::next_code_point(code, i)];
  if (n == 0) return 0.0;
  double h = 0.0;
  for (const auto& [c, k] : counts) {
    const double p = static_cast<double>(k) / static_cast<double>(n);
    h -= p * std::log2(p);
  }
  return static_cast<double>(n) * h;
}

// Both limits must be met, so a long run of one character fails on entropy. Length is counted in
// code points, not bytes.
bool lan_code_strong(std::string_view code) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < code.size(); ++n) core::next_code_point(code, i);
  return n >= kLanCodeMinChars && code_entropy_bits(code) >= kLanCodeMinBits;
}

// The first advertisable IPv4 address wins. Otherwise the first usable, non-virtual interface with
// IPv4 is taken, and nullopt means there is none.
std::optional<IpAddress> choose_lan_interface(const std::vector<IpAddress>& advertisable,
                                              const std::vector<InterfaceAddr>& interfaces) {
  for (const auto& a : advertisable)
    if (!a.v6) return a;
  for (const auto& i : interfaces)
    if (i.usable && !i.virtual_ && !i.address.v6) return i.address;
  return std::nullopt;
}

std::string lan_advertised_list(const std::optional<std::string>& env, const std::vector<IpAddress>& advertisable,
                                const IpAddress& chosen, std::uint16_t port) {
  std::vector<IpAddress> picked;
  // A set variable replaces the advertisable list instead of adding to it. If none of its pieces
  // is valid, the result is the chosen address alone.
  if (env) {
    for_each_piece(*env, [&](std::string_view piece) {
      // Fifteen characters is the longest dotted IPv4 form.
      if (piece.size() > 15) return;
      if (auto a = parse_v4(piece)) picked.push_back(*a);
    });
  } else {
    for (const auto& a : advertisable)
      if (!a.v6) picked.push_back(a);
  }
  std::string out;
  for (const auto& a : picked) {
    const std::string entry = a.to_string() + ":" + std::to_string(port);
    // The field's length is one byte: a longer list would not reach the peer.
    if (out.size() + (out.empty() ? 0 : 1) + entry.size() > 255) break;
    if (!out.empty()) out += ",";
    out += entry;
  }
  if (out.empty()) out = chosen.to_string() + ":" + std::to_string(port);
  return out;
}

// The fingerprints are sorted before hashing, so both peers feed them in the same order whichever
// one is their own. The length prefixes keep field boundaries distinct: "ab" then "c" hashes
// differently from "a" then "bc".
std::string lan_sas_digits(std::string_view code, std::string_view own_fp, std::string_view peer_fp,
                           const std::array<std::uint8_t, 32>& material) {
  const std::string_view lo = own_fp < peer_fp ? own_fp : peer_fp;
  const std::string_view hi = own_fp < peer_fp ? peer_fp : own_fp;
  transport::Sha256 h;
  h.update(kLanSasLabel);
  transport::hash_len_prefixed(h, transport::as_bytes(code));
  transport::hash_len_prefixed(h, transport::as_bytes(lo));
  transport::hash_len_prefixed(h, transport::as_bytes(hi));
  transport::hash_len_prefixed(h, material);
  const auto digest = h.finish();
  std::uint64_t v = 0;
  // The first eight digest bytes form a big-endian number, reduced to eight decimal digits.
  // Leading zeros are kept, so 1234 is shown as 00001234, and buf has one extra byte for the
  // terminator.
  for (int i = 0; i < 8; ++i) v = (v << 8) | digest[static_cast<std::size_t>(i)];
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08llu", static_cast<unsigned long long>(v % 100000000ull));
  return buf;
}

}  // namespace zorva::agent
