/*
 * Chooses one credential backend for the process and puts the token store on top of it. Each
 * TokenStore call opens a CredentialItem under one fixed service name, which fetches the current
 * backend, and then performs its single operation. Failures come back with a prefix naming the
 * step that failed. The backend pointer is shared state behind a mutex, chosen on first use and
 * kept until set_credential_backend() replaces it.
 */
#include <zorva/core/keychain.hpp>

#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>

#include <cstdio>
#include <mutex>

namespace zorva::core {

namespace {

std::mutex g_backend_mutex;
std::shared_ptr<CredentialBackend> g_backend;
// Guarded by g_backend_mutex like the pointer, but not reset with it, so the notice about the file
// store is printed at most once per process.
bool g_told_file_store = false;

// One probe at a time in a process.
std::mutex g_probe_mutex;

std::string prefixed(std::string_view word, const Error& e) { return std::string(word) + e.text; }

}  // namespace

// The availability check runs with the mutex held, so threads arriving together wait for one
// choice instead of each making their own.
std::shared_ptr<CredentialBackend> credential_backend() {
  std::lock_guard lock(g_backend_mutex);
  if (g_backend) return g_backend;
  if (secret_service_available()) {
    g_backend = make_secret_service_backend();
  } else {
    g_backend = make_file_backend();
    if (!g_told_file_store) {
      g_told_file_store = true;
      auto root = config_root();
      // The notice is still printed when the root cannot be resolved, with a general phrase in
      // place of the path.
      std::string where = root ? (*root / "credentials.json").string() : "the configuration folder";
      std::string line = std::string(texts::kNoSecretService) + where +
                         std::string(texts::kNoSecretServiceSuffix) + "\n";
      std::fputs(line.c_str(), stderr);
    }
  }
  return g_backend;
}

// Passing null clears the choice, and the next credential_backend() call chooses again.
void set_credential_backend(std::shared_ptr<CredentialBackend> backend) {
  std::lock_guard lock(g_backend_mutex);
  g_backend = std::move(backend);
}

Result<CredentialItem> CredentialItem::open(std::string_view service, std::string_view item) {
  auto backend = credential_backend();
  ZORVA_TRY(backend->open(service, item));
  return CredentialItem(std::move(backend), std::string(service), std::string(item));
}

std::string keychain_error_text(const Error& store_error) { return prefixed(texts::kOsKeychain, store_error); }

// An empty optional means the item is not stored; an error means the store could not be opened or
// read.
Result<std::optional<std::string>> TokenStore::get(std::string_view item) const {
  auto opened = CredentialItem::open(texts::kServiceAuth, item);
  if (!opened) return fail(prefixed(texts::kKeychainOpen, opened.error()));
  auto text = opened->get();
  if (!text) return fail(prefixed(texts::kKeychainRead, text.error()));
  return std::move(*text);
}

Status TokenStore::set(std::string_view item, std::string_view text) const {
  auto opened = CredentialItem::open(texts::kServiceAuth, item);
  if (!opened) return fail(prefixed(texts::kKeychainOpen, opened.error()));
  auto done = opened->set(text);
  if (!done) return fail(prefixed(texts::kKeychainWrite, done.error()));
  return {};
}

Status TokenStore::remove(std::string_view item) const {
  auto opened = CredentialItem::open(texts::kServiceAuth, item);
  if (!opened) return fail(prefixed(texts::kKeychainOpen, opened.error()));
  auto done = opened->remove();
  if (!done) return fail(prefixed(texts::kKeychainDelete, done.error()));
  return {};
}

Result<std::shared_ptr<TokenStore>> keychain() { return std::make_shared<TokenStore>(); }

Result<std::optional<std::string>> token_store_get(std::string_view item) {
  auto store = ZORVA_TRY(keychain());
  return store->get(item);
}

Status token_store_set(std::string_view item, std::string_view text) {
  auto store = ZORVA_TRY(keychain());
  return store->set(item, text);
}

Status token_store_delete(std::string_view item) {
  auto store = ZORVA_TRY(keychain());
  return store->remove(item);
}

Status probe_token_store() {
  // Every probe uses the same item, so without this lock one thread's remove could fall between
  // another's set and get and make a working store look lossy.
  std::lock_guard lock(g_probe_mutex);
  auto store = ZORVA_TRY(keychain());
  ZORVA_TRY(store->set(texts::kItemStoreProbe, texts::kProbeValue));
  // The result is kept and judged only after the removal, so a failed read does not leave the
  // probe item behind.
  auto got = store->get(texts::kItemStoreProbe);
  (void)store->remove(texts::kItemStoreProbe);
  if (!got) return unexpected(std::move(got).error());
  // A missing item and a changed text both count as lost, although each call reported success.
  if (*got && **got == texts::kProbeValue) return {};
  return fail(std::string(texts::kProbeLost));
}

}  // namespace zorva::core
