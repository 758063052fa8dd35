/*
 * Drops the process-wide account, keys, seed, cached token and credential backend in one call, so
 * that a test starts without those of the one before.
 */
#include <zorva/core/process_state.hpp>

#include <zorva/core/identity.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/secrets_store.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>

#include "account/testing_reset.hpp"

namespace zorva::core {

void reset_process_state_for_testing() {
  set_active_account(std::nullopt);
  // Clearing the account drops the key only when the account changes, so a key held without one
  // needs this call.
  install_profile_key(std::nullopt);
  set_identity_seed(std::nullopt);
  reset_seed_migration_for_testing();
  reset_secrets_lock_for_testing();
  set_secrets_lock_timeout(std::chrono::milliseconds(5000));
  set_credential_backend(nullptr);
  clear_access_token_cache();
}

}  // namespace zorva::core
