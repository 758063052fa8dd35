// The salted fingerprint of the local network written into every row.
#include <zorva/agent/local_interfaces.hpp>
#include <zorva/core/base64.hpp>
#include <zorva/core/sealed_file.hpp>

#include "ledger/ledger_internal.hpp"

#include <sodium.h>

#include <algorithm>

namespace zorva::agent {
namespace {

constexpr std::uint64_t kSaltLifetimeSecs = 2'592'000;  // 30 days

struct Salt {
  std::array<std::uint8_t, 32> bytes{};
  std::uint64_t since = 0;
};

// The salt in use, kept as the same base64 text that the salt file holds and decoded again by
// usable_salt() on each use. mu guards both members, which have to change together.
struct SaltCache {
  std::mutex mu;
  std::optional<std::string> salt;  // base64
  std::uint64_t since = 0;
};
SaltCache& salt_cache() {
  static SaltCache c;
  return c;
}

std::optional<std::array<std::uint8_t, 32>> usable_salt(const std::string& b64, std::uint64_t since,
                                                        std::uint64_t now) {
  // A clock set back before since makes the salt unusable and would otherwise wrap the
  // subtraction. At an age of exactly 2,592,000 seconds the salt still holds; one second later it
  // doesn't.
  if (now < since || now - since > kSaltLifetimeSecs) return std::nullopt;
  auto raw = core::base64_decode(b64);
  // The length must be checked before the copy, which would otherwise run past the 32-byte array
  // or leave part of it zero.
  if (!raw || raw->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> out{};
  std::copy(raw->begin(), raw->end(), out.begin());
  return out;
}

// {"salt": base64, "since": secs}, both required, other members ignored.
std::optional<std::pair<std::string, std::uint64_t>> read_salt_file(const std::string& text) {
  auto r = json::read_text<std::pair<std::string, std::uint64_t>>(text, [](json::Reader& r) {
    std::optional<std::string> salt;
    std::optional<std::uint64_t> since;
    auto form = r.read_struct("Salt", {"salt", "since"}, [&](std::size_t f, json::Reader& r) {
      if (f == 0)
        salt = r.read_string();
      else
        since = r.read_u64();
    });
    if (!salt) r.missing_field(form, "Salt", 2, "salt");
    if (!since) r.missing_field(form, "Salt", 2, "since");
    return std::pair{*salt, *since};
  });
  if (!r) return std::nullopt;
  return *r;
}

// Tries the cached salt, then the stored one, then makes a new one. The lock is held throughout,
// so callers arriving together share one new salt instead of each making their own.
std::array<std::uint8_t, 32> current_salt() {
  const std::uint64_t now = ledger::unix_secs_now();
  auto& c = salt_cache();
  std::lock_guard lock(c.mu);
  if (c.salt)
    if (auto s = usable_salt(*c.salt, c.since, now)) return *s;
  auto dir = diagnostics_dir();
  if (dir) {
    auto text = core::read_protected(*dir / "salt.zvq");
    if (text && *text)
      if (auto stored = read_salt_file(**text))
        if (auto s = usable_salt(stored->first, stored->second, now)) {
          c.salt = stored->first;
          c.since = stored->second;
          return *s;
        }
  }
  std::array<std::uint8_t, 32> fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  std::string b64 = core::base64_encode(std::span<const std::uint8_t>(fresh));
  // Without a folder, or when the write fails, the new salt lives only in the cache, and
  // fingerprints made after a restart won't match.
  if (dir) {
    json::Writer w;
    w.begin_object().key("salt").string(b64).key("since").u64(now).end_object();
    (void)core::write_protected(*dir / "salt.zvq", w.str());
  }
  c.salt = std::move(b64);
  c.since = now;
  return fresh;
}

}  // namespace

// Computes HMAC-SHA256, keyed with the salt, over the usable addresses and one interface name.
// Addresses B, A, B with eth0 give the message "A\nB\neth0".
std::string network_fingerprint_of(const std::vector<InterfaceAddress>& interfaces,
                                   const std::array<std::uint8_t, 32>& salt) {
  std::vector<std::string> addrs;
  std::string name;
  bool named = false;
  for (const auto& e : list_interfaces_from(interfaces)) {
    if (!e.usable) continue;
    addrs.push_back(e.address.to_string());
    // The name is that of the first usable interface that isn't virtual, and stays empty if there
    // is none. Addresses of virtual interfaces still count.
    if (!named && !e.virtual_) {
      name = e.name;
      named = true;
    }
  }
  // Sorting and removing duplicates keeps the address part independent of the order in which
  // interfaces are listed.
  std::sort(addrs.begin(), addrs.end());
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  std::string msg;
  for (std::size_t i = 0; i < addrs.size(); ++i) msg += (i ? "\n" : "") + addrs[i];
  msg += "\n";
  msg += name;
  std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
  crypto_auth_hmacsha256_state st;
  crypto_auth_hmacsha256_init(&st, salt.data(), salt.size());
  crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  crypto_auth_hmacsha256_final(&st, mac.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Only the first 8 bytes of the MAC are kept, giving 16 hex digits; a byte 0xa7 becomes "a7".
  for (std::size_t i = 0; i < 8; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

std::string network_fingerprint() {
  auto salt = current_salt();
  // A failed listing is treated as no interfaces, so the caller still gets a fingerprint.
  auto ifs = enumerate_interfaces().value_or(std::vector<InterfaceAddress>{});
  std::string fp = network_fingerprint_of(ifs, salt);
  // Wipes this local copy only; the cache keeps its base64 text.
  core::secure_wipe(salt.data(), salt.size());
  return fp;
}

namespace ledger {
// Empties the cache only. The next current_salt() takes up the salt file again if it is still
// there and usable.
void forget_salt() {
  auto& c = salt_cache();
  std::lock_guard lock(c.mu);
  c.salt.reset();
  c.since = 0;
}
}  // namespace ledger

}  // namespace zorva::agent
