// Building blocks of the short authentication string (SAS): length-prefixed
// SHA-256, the key commitment and its constant-time check, the 8-digit code,
// certificate fingerprints, ephemeral X25519 and the TLS keying-material
// export. All but `export_sas_material` are pure and callable from any thread.
#pragma once

#include <zorva/core/result.hpp>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

typedef struct gnutls_session_int* gnutls_session_t;

namespace zorva::transport {

using Key32 = std::array<std::uint8_t, 32>;

// Domain-separation labels, identical in every program, never sent.
inline constexpr std::string_view SAS_COMMIT_LABEL = "zorva-sas-commit-v1";   // 19 bytes
inline constexpr std::string_view SAS_DIGITS_LABEL = "zorva-sas-v1";          // 12 bytes
inline constexpr std::string_view SAS_EXPORTER_LABEL = "EXPORTER-zorva-sas";  // 18 bytes
static_assert(SAS_COMMIT_LABEL.size() == 19 && SAS_DIGITS_LABEL.size() == 12 &&
              SAS_EXPORTER_LABEL.size() == 18);

// Incremental SHA-256 (FIPS 180-4).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  Key32 finish();

 private:
  alignas(16) std::uint8_t state_[128];
};

// Feeds the span's length as 4 bytes big-endian, then the span (shorter than 4 GiB).
void hash_len_prefixed(Sha256& h, std::span<const std::uint8_t> data);

// SHA-256(SAS_COMMIT_LABEL || lp(data) || lp(key)).
Key32 sas_commitment(std::span<const std::uint8_t> data, const Key32& key);
// Recomputes the commitment and compares all 32 bytes in constant time.
bool verify_sas_commitment(const Key32& expected, std::span<const std::uint8_t> data,
                           const Key32& key);

// The 8-digit code (leading zeros kept). The order of the two fingerprints and
// of the two keys does not matter.
std::string derive_sas_digits(std::span<const std::uint8_t> context,
                              std::span<const std::uint8_t> fingerprint_a,
                              std::span<const std::uint8_t> fingerprint_b, const Key32& key_a,
                              const Key32& key_b, const Key32& secret);
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// 64 lowercase hex digits of the SHA-256 of `data`.
std::string sha256_hex(std::span<const std::uint8_t> data);

// Normalises a fingerprint (drops spaces, tabs, CR, LF and colons; lower-cases
// A-F); fails with "invalid fingerprint: need 64 lowercase hex chars".
Result<std::string> parse_fingerprint(std::string_view text);

// Constant-time equality of two texts (length is not secret).
bool constant_time_equal(std::string_view a, std::string_view b);

// One ephemeral X25519 key pair for one SAS exchange; the private key is wiped
// on destruction and consumed by the agreement.
class SasKeyPair {
 public:
  SasKeyPair() = default;
  SasKeyPair(SasKeyPair&& o) noexcept;
  SasKeyPair& operator=(SasKeyPair&& o) noexcept;
  SasKeyPair(const SasKeyPair&) = delete;
  SasKeyPair& operator=(const SasKeyPair&) = delete;
  ~SasKeyPair();
  const Key32& public_key() const { return public_; }

 private:
  friend Result<SasKeyPair> sas_x25519_keypair();
  friend Result<Key32> sas_x25519_agree(SasKeyPair pair, std::span<const std::uint8_t> peer);
  Key32 secret_{};
  Key32 public_{};
};

// Texts: "sas x25519: keygen failed", "sas x25519: public-key derivation failed".
Result<SasKeyPair> sas_x25519_keypair();
// Fails with "sas x25519: agreement failed (bad peer key)" for a peer key that
// is not 32 bytes or a low-order point (all-zero result).
Result<Key32> sas_x25519_agree(SasKeyPair pair, std::span<const std::uint8_t> peer);

// RFC 8446 section 7.5 exporter with SAS_EXPORTER_LABEL, no context, 32 bytes,
// on an established GnuTLS session (TLS over TCP, or the session under QUIC).
// Fails with the GnuTLS error text.
Result<Key32> export_sas_material(gnutls_session_t session);

}  // namespace zorva::transport
