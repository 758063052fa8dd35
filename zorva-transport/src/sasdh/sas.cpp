// SAS primitives on libsodium (SHA-256, X25519, constant-time compare) and
// the GnuTLS exporter.
#include <zorva/transport/sas.hpp>
#include <zorva/core/fingerprint.hpp>
#include <zorva/core/proto.hpp>
#include <zorva/transport/texts.hpp>

#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zorva::transport {
namespace {

// Gives two ends of a link values to compare: a commitment to some data and a key, an X25519
// shared secret, key material exported from the TLS session, and eight decimal digits. The digits
// come from a hash over a context, both fingerprints, both keys and a secret. Commitment and
// digits both feed Sha256 a label first and then length-prefixed fields. A key pair's secret
// exists in one live object at a time, because moving or destroying a pair wipes it.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

// sodium_init returns 0 the first time, 1 when already done and -1 on failure, hence >= 0. The
// static runs it once, even with several threads, and a failure is remembered too.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

crypto_hash_sha256_state* st(std::uint8_t* p) {
  return reinterpret_cast<crypto_hash_sha256_state*>(p);
}

// Bytewise order over the shorter length, then the shorter is smaller.
bool less_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

Sha256::Sha256() { crypto_hash_sha256_init(st(state_)); }
// A plain memset on a dying object may be optimised away; sodium_memzero is not.
Sha256::~Sha256() { sodium_memzero(state_, sizeof state_); }
void Sha256::update(std::span<const std::uint8_t> data) {
  crypto_hash_sha256_update(st(state_), data.data(), data.size());
}
void Sha256::update(std::string_view data) { update(as_bytes(data)); }
// Finalising uses up the state, so no update or second finish may follow.
Key32 Sha256::finish() {
  Key32 out{};
  crypto_hash_sha256_final(st(state_), out.data());
  return out;
}

// The prefix keeps field borders in the hash: "ab","c" and "a","bc" would otherwise feed the same
// bytes. It is big-endian on every host, so a length of 300 goes in as 00 00 01 2C.
void hash_len_prefixed(Sha256& h, std::span<const std::uint8_t> data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  h.update(std::span<const std::uint8_t>(len, 4));
  h.update(data);
}

Key32 sas_commitment(std::span<const std::uint8_t> data, const Key32& key) {
  Sha256 h;
  h.update(SAS_COMMIT_LABEL);
  hash_len_prefixed(h, data);
  hash_len_prefixed(h, key);
  return h.finish();
}

bool verify_sas_commitment(const Key32& expected, std::span<const std::uint8_t> data,
                           const Key32& key) {
  const Key32 got = sas_commitment(data, key);
  return sodium_memcmp(got.data(), expected.data(), 32) == 0;
}

std::string derive_sas_digits(std::span<const std::uint8_t> context,
                              std::span<const std::uint8_t> fingerprint_a,
                              std::span<const std::uint8_t> fingerprint_b, const Key32& key_a,
                              const Key32& key_b, const Key32& secret) {
  auto fp1 = fingerprint_a, fp2 = fingerprint_b;
  // Each end may pass its own fingerprint first; sorting makes both hash the same order and so
  // show the same digits. The keys are sorted likewise below.
  if (less_bytes(fp2, fp1)) std::swap(fp1, fp2);
  const Key32* k1 = &key_a;
  const Key32* k2 = &key_b;
  if (less_bytes(*k2, *k1)) std::swap(k1, k2);

  Sha256 h;
  h.update(SAS_DIGITS_LABEL);
  hash_len_prefixed(h, context);
  hash_len_prefixed(h, fp1);
  hash_len_prefixed(h, fp2);
  hash_len_prefixed(h, *k1);
  hash_len_prefixed(h, *k2);
  hash_len_prefixed(h, secret);
  const Key32 d = h.finish();
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  // The first eight digest bytes, read big-endian, are reduced to 0..99999999. The range of v is
  // so much larger that the remainder's bias is negligible.
  v %= 100000000u;
  std::string out(8, '0');
  // Filled from the right, so leading zeros stay: 4207 gives "00004207".
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return out;
}

std::string sha256_hex(std::span<const std::uint8_t> data) {
  Sha256 h;
  h.update(data);
  const Key32 d = h.finish();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (auto b : d) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<std::string> parse_fingerprint(std::string_view text) {
  // Same rule as the core reader; this form keeps the normalised text.
  auto bytes = core::parse_fingerprint(text);
  if (!bytes) return unexpected(std::move(bytes).error());
  // Going through bytes gives every accepted spelling of a fingerprint the same text.
  return core::hash_hex(*bytes);
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char acc = 0;
  // No early exit, so the time does not show where the first difference lies.
  for (std::size_t i = 0; i < a.size(); ++i)
    acc |= static_cast<unsigned char>(a[i] ^ b[i]);
  return acc == 0;
}

SasKeyPair::SasKeyPair(SasKeyPair&& o) noexcept : secret_(o.secret_), public_(o.public_) {
  sodium_memzero(o.secret_.data(), 32);
}
SasKeyPair& SasKeyPair::operator=(SasKeyPair&& o) noexcept {
  // Without this test a self-move would wipe the pair's own secret.
  if (this != &o) {
    secret_ = o.secret_;
    public_ = o.public_;
    sodium_memzero(o.secret_.data(), 32);
  }
  return *this;
}
SasKeyPair::~SasKeyPair() { sodium_memzero(secret_.data(), 32); }

Result<SasKeyPair> sas_x25519_keypair() {
  if (!sodium_ready()) return fail(std::string(texts::kX25519Keygen));
  SasKeyPair kp;
  randombytes_buf(kp.secret_.data(), 32);
  static_assert(crypto_scalarmult_BYTES == 32, "X25519 public keys are 32 bytes");
  if (crypto_scalarmult_base(kp.public_.data(), kp.secret_.data()) != 0)
    return fail(std::string(texts::kX25519Public));
  return kp;
}

// The pair is taken by value, so its secret is wiped on every return path. The size test comes
// first because crypto_scalarmult reads 32 bytes from a bare pointer.
Result<Key32> sas_x25519_agree(SasKeyPair pair, std::span<const std::uint8_t> peer) {
  if (peer.size() != 32 || !sodium_ready()) return fail(std::string(texts::kX25519Agree));
  Key32 shared{};
  // libsodium refuses (returns -1) when the result is all zeros, which is the
  // low-order-point case of RFC 7748 section 6.1.
  if (crypto_scalarmult(shared.data(), pair.secret_.data(), peer.data()) != 0)
    return fail(std::string(texts::kX25519Agree));
  return shared;
}

Result<Key32> export_sas_material(gnutls_session_t session) {
  Key32 out{};
  // Both ends of one session get the same 32 bytes only with the same label and the same choice of
  // no context.
  const int rc = gnutls_prf_rfc5705(session, SAS_EXPORTER_LABEL.size(), SAS_EXPORTER_LABEL.data(),
                                    0, nullptr, out.size(), reinterpret_cast<char*>(out.data()));
  if (rc < 0) return fail(gnutls_strerror(rc));
  return out;
}

}  // namespace zorva::transport
