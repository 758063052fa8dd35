// The account commands of `zorva` (login, logout, whoami, profile-reset) and
// the lock tests and reset of a local profile that can no longer be opened.
#pragma once

#include <string>
#include <vector>

#include <zorva/cli/records.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::cli {

// A profile key is held for the active account.
bool profile_key_held();

// An account is active, no key is held for it, and its seal marker exists.
bool profile_is_locked();

// Deletes the locked profile's files and folders, the seal marker last;
// returns the removed names in removal order (core's profile reset).
Result<std::vector<std::string>> reset_local_profile();

// "{user} <{email}>" when an e-mail is stored, not empty and not the user name.
std::string account_label(const std::string& username, const std::optional<std::string>& email);

// The plan name and its file-size limit from the stored plan text.
struct PlanInfo {
  const char* name;
  const char* max_file_size;
};
PlanInfo plan_info(const std::optional<std::string>& plan);

// The line `login --setup-2fa` prints for the provider's action status.
std::string two_factor_outcome(const std::string& label, const std::optional<std::string>& status);

// Clears the signalling client's bearer token, cached plan, limits and TURN
// credentials.
void forget_signal_state();

// The sign-in commands run the sign-in client on `runtime` and wait for it
// (callers are on its blocking pool).
Status run_login(rt::Runtime& runtime, const Login& cmd);
Status run_logout();
Status run_whoami(rt::Runtime& runtime);
// A confirmed start-over asks for the key at once (as after `login`), so
// that the fresh profile is sealed with the key the server holds now.
Status run_profile_reset(rt::Runtime& runtime, const ProfileReset& cmd);

}  // namespace zorva::cli
