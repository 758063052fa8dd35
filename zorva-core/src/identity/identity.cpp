/*
 * Manages the 32-byte Ed25519 identity seed and uses it to tie an ephemeral key to a lasting tag
 * key. The seed is read from the seed store, or created there under a cross-process lock; signing
 * uses the copy placed in memory by set_identity_seed. Signing and verifying build the same byte
 * message from room, fingerprint and ephemeral key, so a signature holds for that combination
 * alone. Rooms whose name does not begin with "t#" take no part in this.
 */
#include <zorva/core/identity.hpp>

#include <zorva/core/base64.hpp>
#include <zorva/core/fingerprint.hpp>
#include <zorva/core/secrets_store.hpp>
#include <zorva/core/seed_store.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/utf8.hpp>

#include "account/testing_reset.hpp"

#include <sodium.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>

namespace zorva::core {

namespace {

// Domain label of the binding statement; the same in every program.
constexpr std::string_view kBindLabel = "zorva-tag-bind-v1";
static_assert(kBindLabel.size() == 17);

std::shared_mutex g_seed_mutex;
std::optional<SecretKey32> g_seed;
// Leaves 0 at most once, unless reset_seed_migration_for_testing puts it back.
std::atomic<std::uint8_t> g_migration{0};

bool is_tag_room(std::string_view room) { return room.size() >= 2 && room.substr(0, 2) == "t#"; }

void put_u32_be(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

Key32 public_key_of(const SecretKey32& seed) {
  Key32 pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed.data());
  // The expanded secret key contains the seed, so it is wiped before the stack space is given up.
  sodium_memzero(sk, sizeof sk);
  return pk;
}

// Whitespace around the stored text is tolerated, but the text must decode to exactly 32 bytes.
// The decoded buffer is wiped on both the wrong-length and the success path.
Result<SecretKey32> decode_seed(std::string_view stored) {
  auto bytes = base64_decode(trim_unicode_whitespace(stored));
  if (!bytes) return fail(std::string(texts::kSeedNotBase64) + bytes.error().text);
  if (bytes->size() != 32) {
    std::size_t n = bytes->size();
    sodium_memzero(bytes->data(), bytes->size());
    return fail(std::string(texts::kSeedWrongLengthPrefix) + std::to_string(n) +
                std::string(texts::kSeedWrongLengthSuffix));
  }
  SecretKey32 seed;
  std::copy(bytes->begin(), bytes->end(), seed.bytes.begin());
  sodium_memzero(bytes->data(), bytes->size());
  return seed;
}

}  // namespace

Result<std::optional<std::string>> read_identity_keychain_item() {
  auto item = ZORVA_TRY(open_identity_item());
  auto text = item.get();
  if (!text) return fail(std::string(texts::kKeychainRead) + text.error().text);
  if (*text) return std::move(*text);
  // An empty result lets load_or_create_identity_seed mint a new seed. After a failed migration a
  // missing item must not count as that permission, so it becomes an error.
  if (seed_migration_state() == SeedMigration::Failed) return fail(std::string(texts::kSeedMigrationRefused));
  return std::optional<std::string>{};
}

Status delete_identity_keychain_item() {
  auto item = ZORVA_TRY(open_identity_item());
  auto removed = item.remove();
  if (!removed) return fail(std::string(texts::kKeychainDelete) + removed.error().text);
  return {};
}

// Only a store that reports no seed leads to a new one; a failed read or a stored seed that does
// not decode is returned as an error and not overwritten.
Result<SecretKey32> load_or_create_identity_seed() {
  if (sodium_init() < 0) return fail("crypto library unavailable");
  auto stored = ZORVA_TRY(seed_store_read());
  if (stored) return decode_seed(*stored);
  // Two programs that both find no seed must not mint two identities (the
  // later write would replace the first one's tag key): re-check and create
  // under the cross-process secrets lock.
  auto guard = ZORVA_TRY(SecretsLockGuard::acquire());
  stored = ZORVA_TRY(seed_store_read());
  if (stored) return decode_seed(*stored);
  SecretKey32 seed;
  randombytes_buf(seed.data(), seed.size());
  std::string text = base64_encode(seed.bytes);
  auto written = seed_store_write(text);
  // Wiped before the write result is looked at, so that the failure path clears this buffer too.
  sodium_memzero(text.data(), text.size());
  if (!written) return unexpected(std::move(written).error());
  return seed;
}

Result<std::string> identity_public_key() {
  auto seed = ZORVA_TRY(load_or_create_identity_seed());
  return base64_encode(public_key_of(seed));
}

// An empty optional clears the seed, after which sign_tag_binding returns nothing.
void set_identity_seed(const std::optional<SecretKey32>& seed) {
  std::unique_lock lock(g_seed_mutex);
  g_seed = seed;
}

SeedMigration seed_migration_state() { return static_cast<SeedMigration>(g_migration.load()); }

void reset_seed_migration_for_testing() { g_migration = 0; }

void set_seed_migration_state(SeedMigration state) {
  std::uint8_t expected = 0;
  // Exchanges only from 0, so the first non-zero state recorded stays and later calls change
  // nothing.
  g_migration.compare_exchange_strong(expected, static_cast<std::uint8_t>(state));
}

// Each field after the label is preceded by its length as four big-endian bytes, so bytes cannot
// shift from one field to the next and give the same message. For room "t#ab" and a 32-byte
// fingerprint the size is 17 + (4 + 4) + (4 + 32) + (4 + 32) = 97. Both peers must build the same
// layout or verification fails.
std::string tag_bind_message(std::string_view room, std::span<const std::uint8_t> fingerprint,
                             const Key32& key) {
  std::string out(kBindLabel);
  put_u32_be(out, static_cast<std::uint32_t>(room.size()));
  out += room;
  put_u32_be(out, static_cast<std::uint32_t>(fingerprint.size()));
  out.append(reinterpret_cast<const char*>(fingerprint.data()), fingerprint.size());
  put_u32_be(out, 32);
  out.append(reinterpret_cast<const char*>(key.data()), key.size());
  return out;
}

std::optional<TagBinding> sign_tag_binding(std::string_view room, std::string_view own_fingerprint,
                                           const Key32& own_ephemeral_key) {
  if (!is_tag_room(room)) return std::nullopt;
  std::optional<SecretKey32> seed;
  {
    std::shared_lock lock(g_seed_mutex);
    // Copied so that the lock is released before the parsing and signing.
    seed = g_seed;
  }
  if (!seed) return std::nullopt;
  auto fp = parse_fingerprint(own_fingerprint);
  if (!fp) return std::nullopt;
  if (sodium_init() < 0) return std::nullopt;
  std::string msg = tag_bind_message(room, *fp, own_ephemeral_key);
  Key32 pk{};
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(pk.data(), sk, seed->data());
  std::array<std::uint8_t, crypto_sign_BYTES> sig{};
  crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(msg.data()),
                       msg.size(), sk);
  sodium_memzero(sk, sizeof sk);
  return TagBinding{base64_encode(pk), base64_encode(sig)};
}

// There are three outcomes: an error refuses the peer, an empty value means that no tag key was
// proven, and a string is the verified key as it was sent.
Result<std::optional<std::string>> verify_tag_binding(std::string_view idk, std::string_view idsig,
                                                      std::string_view room,
                                                      std::span<const std::uint8_t> peer_fingerprint,
                                                      const Key32& peer_ephemeral_key,
                                                      std::optional<std::string_view> expected_idk) {
  auto refuse = [] { return fail(std::string(texts::kBindingInvalid)); };
  if (!is_tag_room(room)) return std::optional<std::string>{};
  if (idk.empty()) {
    // A peer whose tag key we know must prove it; dropping the key from the
    // offer must not turn the check off.
    if (expected_idk) return refuse();
    return std::optional<std::string>{};
  }
  // Comparing text is enough, as base64_decode accepts just one spelling per key.
  if (expected_idk && *expected_idk != idk) return refuse();
  if (sodium_init() < 0) return refuse();
  auto pk = base64_decode(idk);
  auto sig = base64_decode(idsig);
  // The libsodium calls below take bare pointers, so the exact sizes must be established before
  // either of them reads the buffers.
  if (!pk || pk->size() != crypto_sign_PUBLICKEYBYTES || !sig || sig->size() != crypto_sign_BYTES) {
    return refuse();
  }
  // Canonical, on the curve, in the prime-order subgroup, not of small order.
  if (crypto_core_ed25519_is_valid_point(pk->data()) != 1) return refuse();
  std::string msg = tag_bind_message(room, peer_fingerprint, peer_ephemeral_key);
  // libsodium's verification is strict: S must be canonical, a key or R of
  // small order is rejected, and the encoded R must match exactly.
  if (crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(msg.data()),
                                  msg.size(), pk->data()) != 0) {
    return refuse();
  }
  return std::optional<std::string>(std::string(idk));
}

}  // namespace zorva::core
