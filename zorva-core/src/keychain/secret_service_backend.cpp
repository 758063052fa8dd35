// Credential store on the freedesktop Secret Service (GNOME Keyring, KWallet),
// through libsecret. Items carry two attributes, "service" and "item", and the
// label "<item>.<service>" under which the desktop's keyring tools list them.
//
// libsecret is opened when the store is first probed, not linked: it brings
// GLib, GIO and libmount into every start of every program (about 3 ms of
// the dynamic loader's CPU per process), although a run on a machine with no
// session bus never calls it. Its headers give the types and the signatures.
#include <zorva/core/keychain.hpp>

#include <libsecret/secret.h>

#include "../process/shared_library.hpp"

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace zorva::core {

namespace {

constexpr const char* kSecretSoname = "libsecret-1.so.0";

// The functions of libsecret and of the GLib it pulls in that the store
// calls, looked up in the library opened with RTLD_LOCAL.
#define ZORVA_SECRET_FUNCTIONS(X)                                                                   \
  X(secret_password_lookup_sync)                                                                   \
  X(secret_password_store_sync)                                                                    \
  X(secret_password_clear_sync)                                                                    \
  X(secret_password_free)                                                                          \
  X(g_error_free)                                                                                  \
  X(g_bus_get_sync)                                                                                \
  X(g_dbus_connection_call_sync)                                                                   \
  X(g_variant_new)                                                                                 \
  X(g_variant_type_checked_)                                                                       \
  X(g_variant_get)                                                                                 \
  X(g_variant_unref)                                                                               \
  X(g_variant_iter_loop)                                                                           \
  X(g_variant_iter_free)                                                                           \
  X(g_object_unref)

struct SecretLibrary {
#define ZORVA_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
  ZORVA_SECRET_FUNCTIONS(ZORVA_SECRET_MEMBER)
#undef ZORVA_SECRET_MEMBER
  // Empty once every function was found; else why the library is unusable.
  std::string error;
};

// Opened once per process and never closed (GLib cannot be unloaded).
const SecretLibrary& secret_library() {
  static const SecretLibrary lib = [] {
    SecretLibrary l;
    OpenedLibrary h = open_shared_library(kSecretSoname);
#define ZORVA_SECRET_LOOKUP(name) look_up(h, l.name, #name);
    ZORVA_SECRET_FUNCTIONS(ZORVA_SECRET_LOOKUP)
#undef ZORVA_SECRET_LOOKUP
    l.error = std::move(h.error);
    return l;
  }();
  return lib;
}

// The library when it is usable, else nullptr.
const SecretLibrary* loaded_secret_library() {
  const SecretLibrary& lib = secret_library();
  return lib.error.empty() ? &lib : nullptr;
}

const SecretSchema* schema() {
  static const SecretSchema s = {
      "org.zorva.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"item", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(const SecretLibrary& lib, GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) lib.g_error_free(error);
  return text;
}

std::string unusable_text() { return "Secret Service: " + secret_library().error; }

class SecretServiceBackend final : public CredentialBackend {
 public:
  Status open(std::string_view service, std::string_view item) override {
    if (service.empty() || item.empty()) return fail("empty service or item name");
    return {};
  }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view item) override {
    const SecretLibrary* lib = loaded_secret_library();
    if (lib == nullptr) return fail(unusable_text());
    std::lock_guard lock(mutex_);
    std::string s(service), i(item);
    GError* error = nullptr;
    gchar* text = lib->secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                   "item", i.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(*lib, error, "Secret Service lookup failed"));
    if (text == nullptr) return std::optional<std::string>{};
    std::string out(text);
    lib->secret_password_free(text);
    return std::optional<std::string>(std::move(out));
  }

  Status set(std::string_view service, std::string_view item, std::string_view text) override {
    const SecretLibrary* lib = loaded_secret_library();
    if (lib == nullptr) return fail(unusable_text());
    std::lock_guard lock(mutex_);
    std::string s(service), i(item), t(text);
    if (t.find('\0') != std::string::npos) return fail("text holds a NUL character");
    std::string label = i + "." + s;
    GError* error = nullptr;
    gboolean ok = lib->secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                  t.c_str(), nullptr, &error, "service", s.c_str(),
                                                  "item", i.c_str(), nullptr);
    if (!ok || error != nullptr) return fail(take_error(*lib, error, "Secret Service refused the item"));
    return {};
  }

  Result<bool> remove(std::string_view service, std::string_view item) override {
    const SecretLibrary* lib = loaded_secret_library();
    if (lib == nullptr) return fail(unusable_text());
    std::lock_guard lock(mutex_);
    std::string s(service), i(item);
    GError* error = nullptr;
    gboolean removed = lib->secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                       "item", i.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(*lib, error, "Secret Service delete failed"));
    return removed != FALSE;
  }

  std::string_view kind() const override { return "secret-service"; }

 private:
  std::mutex mutex_;
};

bool session_bus_configured() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr != nullptr && *addr != '\0') return true;
  // Without an address GLib uses $XDG_RUNTIME_DIR/bus; never let it fall
  // back to autolaunching a bus of its own.
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run == nullptr || *run == '\0') return false;
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::path(run) / "bus", ec);
}

}  // namespace

bool secret_service_available() {
  if (!session_bus_configured()) return false;
  // Without libsecret there is no store to use, as without a bus.
  const SecretLibrary* lib = loaded_secret_library();
  if (lib == nullptr) return false;
  GError* error = nullptr;
  GDBusConnection* bus = lib->g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) lib->g_error_free(error);
    return false;
  }
  bool found = false;
  GVariant* reply = lib->g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      lib->g_variant_new("(s)", "org.freedesktop.secrets"), lib->g_variant_type_checked_("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    lib->g_variant_get(reply, "(b)", &owned);
    found = owned != FALSE;
    lib->g_variant_unref(reply);
  } else if (error != nullptr) {
    lib->g_error_free(error);
    error = nullptr;
  }
  if (!found) {
    reply = lib->g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                             lib->g_variant_type_checked_("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                             5000, nullptr, &error);
    if (reply != nullptr) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      lib->g_variant_get(reply, "(as)", &iter);
      while (lib->g_variant_iter_loop(iter, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") found = true;
      }
      lib->g_variant_iter_free(iter);
      lib->g_variant_unref(reply);
    } else if (error != nullptr) {
      lib->g_error_free(error);
    }
  }
  lib->g_object_unref(bus);
  return found;
}

std::shared_ptr<CredentialBackend> make_secret_service_backend() {
  return std::make_shared<SecretServiceBackend>();
}

}  // namespace zorva::core
