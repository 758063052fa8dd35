// Credential store on the freedesktop Secret Service (GNOME Keyring, KWallet),
// through libsecret. Items carry two attributes, "service" and "item", and the
// label "<item>.<service>" under which the desktop's keyring tools list them.
#include <zorva/core/keychain.hpp>

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace zorva::core {

namespace {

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

std::string take_error(GError* error, const char* fallback) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : fallback;
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceBackend final : public CredentialBackend {
 public:
  Status open(std::string_view service, std::string_view item) override {
    if (service.empty() || item.empty()) return fail("empty service or item name");
    return {};
  }

  Result<std::optional<std::string>> get(std::string_view service, std::string_view item) override {
    std::lock_guard lock(mutex_);
    std::string s(service), i(item);
    GError* error = nullptr;
    gchar* text = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "item",
                                              i.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error, "Secret Service lookup failed"));
    if (text == nullptr) return std::optional<std::string>{};
    std::string out(text);
    secret_password_free(text);
    return std::optional<std::string>(std::move(out));
  }

  Status set(std::string_view service, std::string_view item, std::string_view text) override {
    std::lock_guard lock(mutex_);
    std::string s(service), i(item), t(text);
    if (t.find('\0') != std::string::npos) return fail("text holds a NUL character");
    std::string label = i + "." + s;
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             t.c_str(), nullptr, &error, "service", s.c_str(), "item",
                                             i.c_str(), nullptr);
    if (!ok || error != nullptr) return fail(take_error(error, "Secret Service refused the item"));
    return {};
  }

  Result<bool> remove(std::string_view service, std::string_view item) override {
    std::lock_guard lock(mutex_);
    std::string s(service), i(item);
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(),
                                                  "item", i.c_str(), nullptr);
    if (error != nullptr) return fail(take_error(error, "Secret Service delete failed"));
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
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    if (error != nullptr) g_error_free(error);
    return false;
  }
  bool found = false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      5000, nullptr, &error);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    found = owned != FALSE;
    g_variant_unref(reply);
  } else if (error != nullptr) {
    g_error_free(error);
    error = nullptr;
  }
  if (!found) {
    reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "ListActivatableNames", nullptr,
                                        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                        &error);
    if (reply != nullptr) {
      GVariantIter* iter = nullptr;
      const gchar* name = nullptr;
      g_variant_get(reply, "(as)", &iter);
      while (g_variant_iter_loop(iter, "&s", &name)) {
        if (std::string_view(name) == "org.freedesktop.secrets") found = true;
      }
      g_variant_iter_free(iter);
      g_variant_unref(reply);
    } else if (error != nullptr) {
      g_error_free(error);
    }
  }
  g_object_unref(bus);
  return found;
}

std::shared_ptr<CredentialBackend> make_secret_service_backend() {
  return std::make_shared<SecretServiceBackend>();
}

}  // namespace zorva::core
