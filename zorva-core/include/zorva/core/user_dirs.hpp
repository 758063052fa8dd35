// The configuration root, the per-account user directories below it and the
// process-wide active account.
//
// Configuration root: `ZORVA_CONFIG_ROOT` when set and not empty (used as
// given), else `$XDG_CONFIG_HOME/zorva`, else `~/.config/zorva`. Below it,
// `users/<account dir name>` is the user directory of the active account; with
// no account active the user directory is the root itself. Folders this module
// creates get mode 0700. Every call resolves the root again (nothing cached).
//
// All functions may be called from any thread; the ones that touch the file
// system block.
#pragma once

#include <zorva/core/result.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::core {

// The configuration root, created if missing. Errors:
// "cannot locate a config directory for this platform",
// "create config dir: <system error>".
Result<std::filesystem::path> config_root();

// The active account's user directory (created if missing), or the root when
// no account is active. Errors: those of `config_root`,
// "create user state dir: <system error>".
Result<std::filesystem::path> user_dir();

// File-system-safe name of an account: the identifier itself when it is 1 to
// 64 bytes of [A-Za-z0-9._-] not starting with ".", otherwise the lowercase
// hex of the first 16 bytes of its SHA-256 digest. Must never change.
std::string account_dir_name(std::string_view account);

// Copy of the active account identifier.
std::optional<std::string> active_account();

// Replaces the active account with the trimmed text (empty after trimming
// means none). A change of value drops the cached profile key.
void set_active_account(std::optional<std::string_view> account);

// The user directory joined with ".sealed", or nothing when `user_dir` fails.
std::optional<std::filesystem::path> seal_marker_path();
// True when an entry of any kind exists at the seal marker path.
bool seal_marker_exists();

// True when an account is active and `path` lies inside its user directory,
// compared component by component without resolving links or "..".
bool under_user_dir(const std::filesystem::path& path);

// Moves a legacy file to its new place: never overwrites an existing target,
// silent when the source is missing; other failures are printed as
// "zorva: adopt: move <source>: <error>".
void adopt_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The default download folder (`USERPROFILE`, or `HOME` only when that is
// unset, joined with "Downloads", created if missing), or "" when neither is set.
std::string default_download_dir();

// Name of the account's identity-seed item in the OS credential store:
// "ed25519-seed." followed by the account directory name.
std::string seed_item_name(std::string_view account);

}  // namespace zorva::core
