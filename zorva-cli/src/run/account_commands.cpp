/*
 * Carries out the account commands: signing in and out, showing who is signed in, and resetting a
 * locked profile. The run_ functions call the auth and core libraries, print results to stdout and
 * warnings to stderr, and hand failures back as a Status. Small helpers turn account, plan and
 * two-factor data into the printed wording. After a sign-in or a confirmed reset, control passes
 * to the profile unlock step.
 */
#include <zorva/cli/account_commands.hpp>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include <zorva/auth/sign_in.hpp>
#include <zorva/cli/config_command.hpp>
#include <zorva/cli/profile_unlock.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/cli/texts.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/profile_reset.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>

namespace zorva::cli {

namespace fs = std::filesystem;

namespace {

// Written by length, so a NUL inside the text does not cut it short.
void out(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stdout); }
void err(const std::string& s) { std::fwrite(s.data(), 1, s.size(), stderr); }

}  // namespace

bool profile_key_held() {
  // The copy is wiped by its destructor.
  return core::profile_key().has_value();
}

bool profile_is_locked() { return core::profile_is_locked(); }

Result<std::vector<std::string>> reset_local_profile() { return core::reset_locked_profile(); }

std::string account_label(const std::string& username, const std::optional<std::string>& email) {
  return auth::account_label(username, email);
}

// Trims and lowers the name before matching, so " Premium " is premium. A missing, empty or
// unknown plan falls through to the free one and its 500 MB limit.
PlanInfo plan_info(const std::optional<std::string>& plan) {
  std::string p;
  if (plan) {
    std::string_view s = *plan;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    for (char c : s) p.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (p == "basic") return {"basic", "unlimited"};
  if (p == "premium") return {"premium", "unlimited"};
  if (p == "max") return {"max", "unlimited"};
  return {"free", "500 MB"};
}

std::string two_factor_outcome(const std::string& label, const std::optional<std::string>& status) {
  if (!status) return "Signed in as " + label + " — the server didn't report a 2FA setup status.\n";
  if (*status == "success") return "Two-factor authentication is set up for " + label + ".\n";
  if (*status == "cancelled") return "Two-factor setup was cancelled — nothing changed.\n";
  // A status without wording of its own is quoted as received, so it is escaped before it reaches
  // the terminal.
  return "Two-factor setup ended with status \"" + escape_for_terminal(*status) + "\" (signed in as " + label +
         ").\n";
}

Status run_login(rt::Runtime& runtime, const Login& cmd) {
  // Two-factor setup is itself a browser sign-in with an extra action. It takes precedence over
  // cmd.device and returns without going through the unlock step below.
  if (cmd.setup_2fa) {
    auto r = ZORVA_TRY(runtime.block_on(auth::browser_sign_in(std::string("CONFIGURE_TOTP"), cmd.google)));
    out(two_factor_outcome(account_label(r.account.username, r.account.email), r.action_status));
    return {};
  }
  core::AccountInfo account;
  if (cmd.device) {
    account = ZORVA_TRY(runtime.block_on(auth::device_code_sign_in()));
  } else {
    account = ZORVA_TRY(runtime.block_on(auth::browser_sign_in(std::nullopt, cmd.google))).account;
  }
  out("Signed in as " + account_label(account.username, account.email) + "\n");
  // Pushes the line out before the unlock step starts, since stdout may be buffered.
  std::fflush(stdout);
  unlock_profile_after_login(runtime);
  return {};
}

void forget_signal_state() {
  signal::set_signal_bearer_token(std::nullopt);
  signal::clear_signal_plan();
  signal::reset_signal_caches();
}

Status run_logout() {
  // Only the local copy is dropped: the tokens themselves are not revoked.
  ZORVA_TRY(core::sign_out());
  // Runs only after the stored sign-in is gone, so that this process does not go on using the old
  // account's bearer token, plan or caches.
  forget_signal_state();
  out("Signed out.\n");
  return {};
}

Status run_whoami(rt::Runtime& runtime) {
  // Renews a stale saved sign-in, so that the labels below are the token's.
  if (auto token = runtime.block_on(auth::refresh_access_token()); !token)
    err("warning: session refresh failed — transfers via the public signaling server will be rejected.\n  " +
        token.error().text + "\n");
  // Must follow the refresh, which may have renewed what is stored. The result has two layers: the
  // outer one fails when reading fails, the inner one is empty when nobody is signed in, which is
  // not an error.
  auto stored = core::load_stored_sign_in();
  if (!stored) return core::fail_local(stored.error().text);
  if (!*stored) {
    out("Not signed in. Run `zorva login`.\n");
    return {};
  }
  const core::Stored& s = **stored;
  PlanInfo plan = plan_info(s.plan);
  out(account_label(s.username, s.email) + "\n");
  out(std::string("plan: ") + plan.name + " (max file size: " + plan.max_file_size + ")\n");
  return {};
}

Status run_profile_reset(rt::Runtime& runtime, const ProfileReset& cmd) {
  // The lock is checked before cmd.confirm, so an unlocked profile is refused even when the reset
  // was confirmed.
  if (!profile_is_locked())
    return core::fail_usage(
        "this profile is not locked — nothing to reset.\nIf you want to clear local state anyway, sign out and "
        "remove the\nprofile directory printed by `zorva config path`.");
  // Without confirmation nothing is deleted: the command explains what would go and why, and still
  // returns success.
  if (!cmd.confirm) {
    // Whether the files can open again depends on why the key is missing.
    const auto cause = profile_lock_cause();
    // This wording stands when no cause is known; a missing key takes precedence over one that
    // does not open the files.
    std::string why = texts::kResetWhyLocked;
    if (cause && cause->key_gone)
      why = texts::kResetWhyKeyGone;
    else if (cause)
      why = fmt::format(fmt::runtime(texts::kResetWhyKeyDoesNotOpen), escape_for_terminal(cause->server));
    err(texts::kResetHead + why + texts::kResetDeletes);
    return {};
  }
  auto removed = ZORVA_TRY(reset_local_profile());
  if (removed.empty()) {
    out("Profile was already empty; it will be rebuilt on the next sign-in.\n");
  } else {
    std::string names;
    for (std::size_t i = 0; i < removed.size(); ++i) names += (i ? ", " : "") + removed[i];
    out("Removed: " + names + "\n");
    out("The profile will be rebuilt the next time the key service answers.\n");
  }
  // Attempted even when nothing had to be removed, this time with a deadline.
  unlock_profile_after_login(runtime, kProfileUnlockDeadline);
  return {};
}

}  // namespace zorva::cli
