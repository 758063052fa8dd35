/*
 * Works out where settings and per-account files live, and keeps the process-wide active account
 * that decides it. The path functions read the environment and the account afresh on each call, so
 * a path obtained before an account change still points to the former place. The account is
 * guarded by a shared mutex and handed out as a copy. Asking for a directory also creates it.
 */
#include <zorva/core/user_dirs.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/utf8.hpp>

#include <openssl/sha.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <shared_mutex>
#include <stdio.h>
#include <sys/stat.h>

namespace zorva::core {

namespace fs = std::filesystem;

namespace {

std::shared_mutex g_account_mutex;
std::optional<std::string> g_active_account;

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// lstat does not follow links, so a dangling symbolic link counts as an entry.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

// The first usable variable wins. A relative XDG_CONFIG_HOME is passed over in favour of HOME,
// while ZORVA_CONFIG_ROOT is taken as it stands, with no "zorva" added.
Result<fs::path> config_root() {
  fs::path root;
  if (auto v = env_value("ZORVA_CONFIG_ROOT"); v && !v->empty()) {
    root = *v;
  } else if (auto x = env_value("XDG_CONFIG_HOME"); x && !x->empty() && fs::path(*x).is_absolute()) {
    root = fs::path(*x) / "zorva";
  } else if (auto h = env_value("HOME"); h && !h->empty()) {
    root = fs::path(*h) / ".config" / "zorva";
  } else {
    return fail(std::string(texts::kNoConfigDir));
  }
  if (int err = make_private_dirs(root)) {
    return fail(std::string(texts::kCreateConfigDir) + system_error_text(err));
  }
  return root;
}

Result<fs::path> user_dir() {
  fs::path root = ZORVA_TRY(config_root());
  auto account = active_account();
  // Without an account the root itself serves as the user directory.
  if (!account) return root;
  fs::path dir = root / "users" / account_dir_name(*account);
  if (int err = make_private_dirs(dir)) {
    return fail(std::string(texts::kCreateUserDir) + system_error_text(err));
  }
  return dir;
}

std::string account_dir_name(std::string_view account) {
  // The leading dot is refused so that "." and ".." cannot become directory names, nor a name
  // clash with dot files in "users".
  bool plain = !account.empty() && account.size() <= 64 && account.front() != '.';
  for (char c : account) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) {
      plain = false;
      break;
    }
  }
  if (plain) return std::string(account);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(account.data()), account.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::optional<std::string> active_account() {
  std::shared_lock lock(g_account_mutex);
  return g_active_account;
}

void set_active_account(std::optional<std::string_view> account) {
  std::optional<std::string> value;
  if (account) {
    std::string_view trimmed = trim_unicode_whitespace(*account);
    if (!trimmed.empty()) value = std::string(trimmed);
  }
  bool changed;
  // Copied now because value is moved from below, and the token clean-up still needs it.
  const std::optional<std::string> now_active = value;
  {
    std::unique_lock lock(g_account_mutex);
    changed = value != g_active_account;
    g_active_account = std::move(value);
  }
  // The account lock is released first: the profile-key cache lock is always
  // taken before the account lock, never after it.
  if (changed) {
    install_profile_key(std::nullopt);
    // Nor does the last account's access token outlive the change.
    forget_access_token_of_others(now_active);
  }
}

// Empty when the user directory cannot be found or made, which seal_marker_exists then reports as
// no marker.
std::optional<fs::path> seal_marker_path() {
  auto dir = user_dir();
  if (!dir) return std::nullopt;
  return *dir / ".sealed";
}

bool seal_marker_exists() {
  auto p = seal_marker_path();
  return p && entry_exists(*p);
}

// Compares whole path components, so ".../users/al" does not cover ".../users/alice/x". The user
// directory itself counts as under it.
bool under_user_dir(const fs::path& path) {
  if (!active_account()) return false;
  auto dir = user_dir();
  if (!dir) return false;
  auto it = path.begin();
  for (const auto& part : *dir) {
    if (part.empty()) continue;  // a trailing separator
    if (it == path.end() || *it != part) return false;
    ++it;
  }
  return true;
}

void adopt_file(const fs::path& source, const fs::path& target) {
  if (entry_exists(target)) return;
  if (!entry_exists(source)) return;
  // RENAME_NOREPLACE closes the window between the check above and the move:
  // an entry created at the target in between is never overwritten.
  int rc = ::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
  // The file system or the kernel does not know the flag, so a plain rename is used.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS)) {
    rc = ::rename(source.c_str(), target.c_str());
  }
  if (rc != 0) {
    int err = errno;
    // The source went away or the target appeared after the checks, so there is nothing to report.
    if (err == ENOENT || err == EEXIST) return;
    std::string line = std::string(texts::kAdoptMove) + source.string() + ": " +
                       system_error_text(err) + "\n";
    std::fputs(line.c_str(), stderr);
  }
}

std::string default_download_dir() {
  auto base = env_value("USERPROFILE");
  // HOME is read only if USERPROFILE is unset; a USERPROFILE that is set but empty yields an empty
  // result.
  if (!base) base = env_value("HOME");
  if (!base || base->empty()) return {};
  fs::path dir = fs::path(*base) / "Downloads";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) fs::create_directories(dir, ec);
  return dir.string();
}

std::string seed_item_name(std::string_view account) {
  return std::string(texts::kSeedItemPrefix) + account_dir_name(account);
}

}  // namespace zorva::core
