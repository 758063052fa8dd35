#include <zorva/core/secrets_store.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>

#include "account/testing_reset.hpp"
#include "secrets/secrets_json.hpp"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace zorva::core {

namespace fs = std::filesystem;

namespace {

// Held for the whole read-change-write of one operation.
std::mutex g_secrets_mutex;

// State of the cross-process lock; its mutex is taken after the secrets mutex.
struct LockState {
  unsigned depth = 0;
  int fd = -1;
  std::optional<fs::path> path;
};
std::mutex g_lock_state_mutex;
LockState g_lock_state;
std::atomic<long long> g_lock_timeout_ms{5000};

constexpr auto kRetryPause = std::chrono::milliseconds(50);

ProtectedError as_failed(const Error& e) { return ProtectedError::failed(e.text); }

Protected<void> change_secrets(std::string_view name, const std::string* value) {
  std::lock_guard guard(g_secrets_mutex);
  // Without the key nothing can be read or written; do not wait for the lock.
  if (!profile_key()) return unexpected(ProtectedError::locked());
  auto outer = acquire_secrets_lock();
  if (!outer) return unexpected(as_failed(outer.error()));
  Protected<void> result;
  auto map = load_secrets();
  if (!map) {
    result = unexpected(std::move(map).error());
  } else if (value != nullptr) {
    (*map)[std::string(name)] = *value;
    result = save_secrets(*map);
  } else if (auto it = map->find(std::string(name)); it != map->end()) {
    map->erase(it);
    result = save_secrets(*map);
  }
  release_secrets_lock(*outer);
  return result;
}

}  // namespace

Result<std::optional<fs::path>> secrets_path() {
  if (!active_account()) return std::optional<fs::path>{};
  fs::path dir = ZORVA_TRY(user_dir());
  return std::optional<fs::path>(dir / "secrets.json.enc");
}

Protected<SecretsMap> load_secrets() {
  if (!profile_key()) return unexpected(ProtectedError::locked());
  auto path = secrets_path();
  if (!path) return unexpected(as_failed(path.error()));
  if (!*path) return unexpected(ProtectedError::locked());
  auto plain = read_protected(**path);
  if (!plain) return unexpected(std::move(plain).error());
  if (!*plain) return SecretsMap{};
  auto parsed = parse_secrets_json(**plain);
  secure_wipe(plain->value().data(), plain->value().size());
  if (!parsed) {
    return unexpected(ProtectedError::failed(std::string(texts::kSecretsParse) + parsed.error().text));
  }
  return std::move(*parsed);
}

Protected<void> save_secrets(const SecretsMap& secrets) {
  if (!profile_key()) return unexpected(ProtectedError::locked());
  auto text = write_secrets_json(secrets);
  if (!text) {
    return unexpected(ProtectedError::failed(std::string(texts::kSecretsParse) + text.error().text));
  }
  auto path = secrets_path();
  Protected<void> result;
  if (!path) {
    result = unexpected(as_failed(path.error()));
  } else if (!*path) {
    result = unexpected(ProtectedError::locked());
  } else {
    result = write_protected(**path, *text);
  }
  secure_wipe(text->data(), text->size());
  return result;
}

Protected<std::optional<std::string>> get_secret(std::string_view name) {
  std::lock_guard guard(g_secrets_mutex);
  auto map = load_secrets();
  if (!map) return unexpected(std::move(map).error());
  auto it = map->find(std::string(name));
  if (it == map->end()) return std::optional<std::string>{};
  return std::optional<std::string>(it->second);
}

Protected<void> set_secret(std::string_view name, std::string_view value) {
  std::string v(value);
  auto result = change_secrets(name, &v);
  secure_wipe(v.data(), v.size());
  return result;
}

Protected<void> remove_secret(std::string_view name) { return change_secrets(name, nullptr); }

Result<bool> acquire_secrets_lock() {
  std::lock_guard guard(g_lock_state_mutex);
  if (g_lock_state.depth > 0) {
    ++g_lock_state.depth;
    return false;
  }
  fs::path dir = ZORVA_TRY(user_dir());
  fs::path path = dir / "secrets.lock";
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(g_lock_timeout_ms.load());
  for (;;) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(texts::kSecretsLockOpen) + path.string() + ": " + system_error_text(errno));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The holder before us may have removed the file while we waited on
      // it; the lock counts only on the file that is at the path now.
      struct stat held {}, current {};
      if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &current) == 0 &&
          held.st_dev == current.st_dev && held.st_ino == current.st_ino) {
        g_lock_state = LockState{1, fd, path};
        return true;
      }
      ::close(fd);
      continue;
    }
    int err = errno;
    ::close(fd);
    if (err != EWOULDBLOCK && err != EINTR) {
      return fail(std::string(texts::kSecretsLockOpen) + path.string() + ": " + system_error_text(err));
    }
    if (std::chrono::steady_clock::now() >= deadline) return fail(std::string(texts::kSecretsLockBusy));
    std::this_thread::sleep_for(kRetryPause);
  }
}

void release_secrets_lock(bool outermost) {
  std::lock_guard guard(g_lock_state_mutex);
  unsigned before = g_lock_state.depth;
  if (g_lock_state.depth > 0) --g_lock_state.depth;
  if (before <= 1 && outermost && g_lock_state.fd >= 0) {
    // Removed while still locked, so no other program can hold a lock on the
    // file we remove; waiters on it notice the change and open a new one.
    if (g_lock_state.path) ::unlink(g_lock_state.path->c_str());
    ::close(g_lock_state.fd);
    g_lock_state = LockState{};
  }
}

void reset_secrets_lock_for_testing() {
  std::lock_guard guard(g_lock_state_mutex);
  if (g_lock_state.fd >= 0) ::close(g_lock_state.fd);
  g_lock_state = LockState{};
}

void set_secrets_lock_timeout(std::chrono::milliseconds timeout) { g_lock_timeout_ms = timeout.count(); }

Result<SecretsLockGuard> SecretsLockGuard::acquire() {
  bool outer = ZORVA_TRY(acquire_secrets_lock());
  return SecretsLockGuard(outer);
}

}  // namespace zorva::core
