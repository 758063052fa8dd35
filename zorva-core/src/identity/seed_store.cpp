/*
 * Decides where the identity seed text lives and reads, writes or deletes it there. With a profile
 * key it goes through the secrets store; with neither key nor seal marker it uses the account's
 * credential item. A seal marker without a key means locked, which reads and writes report as an
 * error.
 */
#include <zorva/core/seed_store.hpp>

#include <zorva/core/identity.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/secrets_store.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>

namespace zorva::core {

Result<CredentialItem> open_identity_item() {
  auto account = active_account();
  if (!account) return fail(std::string(texts::kIdentityNeedsAccount));
  auto item = CredentialItem::open(texts::kServiceId, seed_item_name(*account));
  if (!item) return fail(std::string(texts::kKeychainOpen) + item.error().text);
  return std::move(*item);
}

Result<std::optional<std::string>> seed_store_read() {
  if (profile_key()) {
    auto text = get_secret(texts::kSecretSeedName);
    if (!text) return fail(text.error().text(), text.error().is_locked() ? kIdentityLocked : 0);
    if (*text) return std::move(*text);
    // With no entry among the secrets, a seed still held in the credential item is found as well.
    return read_identity_keychain_item();
  }
  // This must be an error rather than an empty result, or load_or_create_identity_seed would take
  // a locked profile for one without a seed.
  if (seal_marker_exists()) return fail(std::string(texts::kIdentityLockedRead), kIdentityLocked);
  return read_identity_keychain_item();
}

Status seed_store_write(std::string_view text) {
  if (profile_key()) {
    auto done = set_secret(texts::kSecretSeedName, text);
    if (!done) return fail(done.error().text(), done.error().is_locked() ? kIdentityLocked : 0);
    return {};
  }
  if (seal_marker_exists()) return fail(std::string(texts::kIdentityLockedWrite), kIdentityLocked);
  auto item = ZORVA_TRY(open_identity_item());
  auto done = item.set(text);
  if (!done) return fail(std::string(texts::kKeychainWrite) + done.error().text);
  return {};
}

Status seed_store_delete() {
  Status first;
  if (profile_key()) {
    auto removed = remove_secret(texts::kSecretSeedName);
    if (!removed) first = fail(removed.error().text());
  }
  // The credential item goes also when the secrets entry could not; its own
  // failure is the one reported.
  auto deleted = delete_identity_keychain_item();
  if (!deleted) return deleted;
  return first;
}

}  // namespace zorva::core
