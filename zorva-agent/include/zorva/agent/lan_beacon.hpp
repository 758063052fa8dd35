// LAN discovery beacons and the pure rules around them: the key derived from
// the transfer code, the authenticated datagram format, the strength gate on
// the code, the receiver's advertised address list and the LAN SAS digits.
// Everything here is pure (no sockets, no clock reads) and callable from any
// thread; `derive_beacon_key` is deliberately slow (PBKDF2, 200000 rounds):
// run it on the blocking pool.
//
// Beacon layout (integers big-endian), 50 + L1 + L2 bytes:
//   "ZRVL" | version 3 | role (1 receiver, 0 sender) | window u64 |
//   level | capability | L1 | fingerprint | L2 | addresses | HMAC-SHA256 tag
// The tag covers every byte before it; the window is Unix seconds / 30.
#pragma once

#include <zorva/agent/local_interfaces.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

inline constexpr std::string_view kLanGroup = "239.255.42.99";
inline constexpr std::uint16_t kLanPort = 48999;
inline constexpr std::uint8_t kBeaconVersion = 3;
inline constexpr std::uint8_t kBeaconLevel = 1;
inline constexpr std::uint8_t kRoleReceiver = 1;
inline constexpr std::uint8_t kRoleSender = 0;
inline constexpr std::size_t kBeaconMin = 50;
inline constexpr std::size_t kBeaconBuffer = 512;
inline constexpr std::uint32_t kBeaconKeyRounds = 200000;
inline constexpr std::size_t kLanCodeMinChars = 26;
inline constexpr double kLanCodeMinBits = 60.0;

using BeaconKey = std::array<std::uint8_t, 32>;

struct LanBeacon {
  std::uint8_t role = kRoleReceiver;
  std::uint64_t window = 0;
  std::uint8_t level = kBeaconLevel;
  std::uint8_t capability = 1;
  std::string fingerprint;  // the sender of the beacon's certificate fingerprint
  std::string addresses;    // "a.b.c.d:port,..." (receiver), empty (sender)
  friend bool operator==(const LanBeacon&, const LanBeacon&) = default;
};

// HMAC-SHA256 (RFC 2104) with a 32-byte key.
std::array<std::uint8_t, 32> hmac_sha256(const BeaconKey& key, std::span<const std::uint8_t> data);
// Equality of two 32-byte values, every byte compared.
bool ct_eq_32(const std::uint8_t* a, const std::uint8_t* b);

// PBKDF2-HMAC-SHA256 (RFC 8018) of the code's bytes as entered, 200000 rounds,
// salt SHA-256(len-prefixed fixed label). Blocking (about 0.1 s).
BeaconKey derive_beacon_key(std::string_view code);

// Whole 30-second periods since the Unix epoch (0 before it).
std::uint64_t beacon_window(std::chrono::system_clock::time_point now);

// The length bytes take the low 8 bits of the field lengths; callers keep
// both fields within 255 bytes.
std::vector<std::uint8_t> encode_beacon(const BeaconKey& key, const LanBeacon& b);
// Nothing for a datagram that is short, foreign, of another format version,
// wrongly keyed, more than 2 windows away from `current_window`, or not UTF-8.
// Role, level and capability are left to the caller.
std::optional<LanBeacon> decode_beacon(const BeaconKey& key, std::span<const std::uint8_t> datagram,
                                       std::uint64_t current_window);

// How a side judges a correctly keyed beacon.
enum class BeaconVerdict { Ignore, Take, OtherVersion };
// The receiver: a sender's answer (role 0, fingerprint present).
BeaconVerdict judge_answer(const LanBeacon& b);
// The sender: a receiver's advertisement (role 1, address field present);
// `addrs` receives the parsed addresses of a taken beacon.
BeaconVerdict judge_advert(const LanBeacon& b, std::vector<transport::SocketAddress>& addrs);

// The address field split at ",": each piece trimmed and read as "a.b.c.d:port"
// or "[v6]:port"; pieces that do not parse are skipped.
std::vector<transport::SocketAddress> parse_advertised(std::string_view field);

// Shannon entropy of the code's characters (Unicode scalar values) times
// their number, in bits.
double code_entropy_bits(std::string_view code);
// At least 26 characters and 60 bits.
bool lan_code_strong(std::string_view code);

// The multicast interface: the first IPv4 of `advertisable`, else the first
// usable, physical IPv4 interface address.
std::optional<IpAddress> choose_lan_interface(const std::vector<IpAddress>& advertisable,
                                              const std::vector<InterfaceAddr>& interfaces);

// The receiver's advertised entries joined by ",": the IPv4 addresses of
// ZORVA_LAN_ADVERTISE (`env`, already trimmed; pieces trimmed, longer than 15
// bytes or not IPv4 skipped) or else of `advertisable`, each with `port`;
// the chosen interface alone when that yields nothing. Entries that would not
// fit the beacon's 255-byte field are left out.
std::string lan_advertised_list(const std::optional<std::string>& env, const std::vector<IpAddress>& advertisable,
                                const IpAddress& chosen, std::uint16_t port);

// The LAN SAS: SHA-256 of a fixed 16-byte label, then length-prefixed the
// code, the smaller and the larger fingerprint text, and the exported keying
// material; the first 8 bytes big-endian modulo 10^8 as 8 digits.
std::string lan_sas_digits(std::string_view code, std::string_view own_fp, std::string_view peer_fp,
                           const std::array<std::uint8_t, 32>& material);

}  // namespace zorva::agent
