// The OS credential store: small named texts kept outside our own files.
//
// An item is addressed by a service name and an item name. On Linux the store
// is the Secret Service (libsecret) when the session bus offers one; otherwise
// a private file `credentials.json` (mode 0600) in the configuration root, and
// the program says so once on standard error. The choice is made on first use.
//
// Errors of the store itself come back as their own text; the callers below
// put the operation word in front ("keychain open: ", "keychain read: ",
// "keychain write: ", "keychain delete: ") or "OS keychain: ". An absent item
// is never an error. Every call blocks; run it on the blocking pool.
#pragma once

#include <zorva/core/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::core {

// A credential store implementation. Texts of its errors are the store's own.
class CredentialBackend {
 public:
  virtual ~CredentialBackend() = default;
  // Checks that the item can be addressed (the "open" of an item).
  virtual Status open(std::string_view service, std::string_view item) = 0;
  // The item's text, or nothing when there is no such item.
  virtual Result<std::optional<std::string>> get(std::string_view service, std::string_view item) = 0;
  virtual Status set(std::string_view service, std::string_view item, std::string_view text) = 0;
  // True when an item was deleted, false when there was none.
  virtual Result<bool> remove(std::string_view service, std::string_view item) = 0;
  // "secret-service" or "file" (for messages and tests).
  virtual std::string_view kind() const = 0;
};

// The store in use, chosen on first call.
std::shared_ptr<CredentialBackend> credential_backend();
// Replaces the store in use (tests: a fake or a given kind); nullptr makes
// the next call choose again.
void set_credential_backend(std::shared_ptr<CredentialBackend> backend);

// True when the session bus has (or can start) "org.freedesktop.secrets".
bool secret_service_available();
// The two real stores.
std::shared_ptr<CredentialBackend> make_secret_service_backend();
std::shared_ptr<CredentialBackend> make_file_backend();

// One opened item of the store in use.
class CredentialItem {
 public:
  // Fails with the store's text when the item cannot be opened.
  static Result<CredentialItem> open(std::string_view service, std::string_view item);

  Result<std::optional<std::string>> get() const { return backend_->get(service_, item_); }
  Status set(std::string_view text) const { return backend_->set(service_, item_, text); }
  Result<bool> remove() const { return backend_->remove(service_, item_); }

 private:
  CredentialItem(std::shared_ptr<CredentialBackend> b, std::string s, std::string i)
      : backend_(std::move(b)), service_(std::move(s)), item_(std::move(i)) {}
  std::shared_ptr<CredentialBackend> backend_;
  std::string service_;
  std::string item_;
};

// "OS keychain: " followed by the store's text.
std::string keychain_error_text(const Error& store_error);

// The sign-in token store: items of service "zorva.auth". Keeps no state;
// every operation opens its item anew. Errors: "keychain open: ...",
// "keychain read: ...", "keychain write: ...", "keychain delete: ...".
class TokenStore {
 public:
  Result<std::optional<std::string>> get(std::string_view item) const;
  Status set(std::string_view item, std::string_view text) const;
  // A missing item counts as success.
  Status remove(std::string_view item) const;
};

// A new handle of the token store.
Result<std::shared_ptr<TokenStore>> keychain();

Result<std::optional<std::string>> token_store_get(std::string_view item);
Status token_store_set(std::string_view item, std::string_view text);
Status token_store_delete(std::string_view item);

// Writes, reads back and deletes item "store-probe" (one probe at a time per
// process). Fails with the write or read error, or with "the token store
// accepted a write but did not return it — refusing to sign in, the tokens
// would be lost" when the text does not come back.
Status probe_token_store();

}  // namespace zorva::core
