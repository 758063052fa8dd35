// The account's long-lived Ed25519 identity and the binding statement that
// ties a tag room, a TLS certificate fingerprint and an ephemeral key to it.
//
// The 32-byte seed is kept as standard base64 text: in the sealed secrets
// store (item "tag:ed25519-seed") while the profile key is held, else in the
// OS credential store (service "zorva.id", item "ed25519-seed.<account dir>").
// Bindings are made and checked only in tag rooms (codes beginning "t#").
//
// Process-wide: the seed cache (reader-writer lock, held only to copy) and the
// seed migration state (atomic, written once per process by account
// activation).
#pragma once

#include <zorva/core/profile_key.hpp>
#include <zorva/core/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorva::core {

using Key32 = std::array<std::uint8_t, 32>;

// The code of a seed store failure because the profile is locked (its key
// is not here): the seed is sealed in the profile, and no keychain is asked.
inline constexpr int kIdentityLocked = 423;

// The stored seed, or a new one (32 random bytes, stored first) when there is
// none. Errors: the stores' texts (those of a locked profile with the code
// kIdentityLocked), the migration refusal, "stored identity seed is not
// valid base64: <error>", "stored identity seed has the wrong length (<n>
// bytes, want 32)". Blocking.
Result<SecretKey32> load_or_create_identity_seed();

// Standard base64 of the public key of `load_or_create_identity_seed`. Blocking.
Result<std::string> identity_public_key();

// The seed text of the active account's credential item, nothing when there
// is none (unless the migration failed: then the refusal text), or
// "keychain read: ..." / the item's open error. Blocking.
Result<std::optional<std::string>> read_identity_keychain_item();
// Deletes that item; an absent one is success; else "keychain delete: ...".
Status delete_identity_keychain_item();

// Replaces the seed cache used for signing (nothing empties it).
void set_identity_seed(const std::optional<SecretKey32>& seed);

// Outcome of the one-time adoption of the per-user legacy seed.
enum class SeedMigration : std::uint8_t { NotTried = 0, Finished = 1, Failed = 2 };
SeedMigration seed_migration_state();
// Records the outcome; a state once Finished or Failed stays as it is.
void set_seed_migration_state(SeedMigration state);

// The binding statement: 17-byte label, then u32 big-endian lengths before
// the room code, the fingerprint and the 32-byte key. 61 + n + m bytes.
std::string tag_bind_message(std::string_view room, std::span<const std::uint8_t> fingerprint,
                             const Key32& key);

// The `idk`/`idsig` pair of an offer (standard base64 of the public key and
// of the signature).
struct TagBinding {
  std::string idk;
  std::string idsig;
};

// Signs the binding with the cached seed; nothing (leave the offer's fields
// as they are) outside tag rooms, without a cached seed, or when the own
// fingerprint text does not parse.
std::optional<TagBinding> sign_tag_binding(std::string_view room, std::string_view own_fingerprint,
                                           const Key32& own_ephemeral_key);

// Checks the peer's binding (its `idk` and `idsig`). Nothing when there is no
// binding to check (not a tag room, or no `idk` and no expected key), the
// verified `idk`, or "peer identity binding invalid — possible impersonation;
// aborting". When `expected_idk` (the peer's pinned tag key) is given, a
// missing or different `idk` fails too.
Result<std::optional<std::string>> verify_tag_binding(
    std::string_view idk, std::string_view idsig, std::string_view room,
    std::span<const std::uint8_t> peer_fingerprint, const Key32& peer_ephemeral_key,
    std::optional<std::string_view> expected_idk = std::nullopt);

}  // namespace zorva::core
