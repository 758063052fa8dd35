// The secrets store: the active account's named secrets in one sealed file,
// `secrets.json.enc` in the user directory. Readable and writable only while
// the profile key is held.
//
// Changes run under a process-wide mutex and a cross-process lock: an
// exclusive `flock` on `secrets.lock` in the user directory, which the kernel
// releases when a holder dies. A change that cannot take the lock within the
// lock timeout (5 s by default) fails; it never goes ahead unlocked. Readers
// take no lock (writes replace the file with one rename).
//
// A thread holding the secrets mutex must not call another secrets operation;
// the cross-process lock nests through `acquire_secrets_lock`. All calls block.
#pragma once

#include <zorva/core/sealed_file.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::core {

using SecretsMap = std::map<std::string, std::string>;

// The value stored under `name`, or nothing.
Protected<std::optional<std::string>> get_secret(std::string_view name);
// Adds or replaces an entry.
Protected<void> set_secret(std::string_view name, std::string_view value);
// Removes an entry; an absent name succeeds without writing.
Protected<void> remove_secret(std::string_view name);

// The whole map: `Locked` without a profile key or an account, `Failed`
// "secrets: <reader error>" for a plaintext that is not an object of strings.
Protected<SecretsMap> load_secrets();
// Writes the whole map (pretty-printed, names sorted, always sealed).
Protected<void> save_secrets(const SecretsMap& secrets);

// The user directory joined with "secrets.json.enc"; nothing when no account
// is active; the user directory's error text.
Result<std::optional<std::filesystem::path>> secrets_path();

// Takes the cross-process lock, or joins the one this process already holds.
// Returns true for the outermost call (pass it back to `release_secrets_lock`).
// Fails with "secrets lock busy — ..." when another program holds the lock
// past the timeout, "secrets lock: <path>: <error>" when the lock file cannot
// be opened, or the user directory's error.
Result<bool> acquire_secrets_lock();
void release_secrets_lock(bool outermost);

// How long `acquire_secrets_lock` waits for another program (tests shorten it).
void set_secrets_lock_timeout(std::chrono::milliseconds timeout);

// Holds the cross-process lock for a scope (joins an outer holder).
class SecretsLockGuard {
 public:
  static Result<SecretsLockGuard> acquire();
  SecretsLockGuard(SecretsLockGuard&& o) noexcept : outermost_(o.outermost_), held_(o.held_) { o.held_ = false; }
  SecretsLockGuard& operator=(SecretsLockGuard&&) = delete;
  ~SecretsLockGuard() {
    if (held_) release_secrets_lock(outermost_);
  }

 private:
  explicit SecretsLockGuard(bool outermost) : outermost_(outermost), held_(true) {}
  bool outermost_;
  bool held_;
};

}  // namespace zorva::core
