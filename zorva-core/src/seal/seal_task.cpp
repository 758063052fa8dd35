/*
 * Brings a profile under a key received from a server. run_seal_task derives this device's local
 * key, tests it against files that are already sealed, installs it and writes the seal marker;
 * then it moves keychain secrets into the secrets store and rewrites plain files in sealed form.
 * Up to the installation a failure ends the task with an error; after it, failures become warnings
 * through Warn and the remaining steps still run. Installation has to come first, since the later
 * steps need profile_key() to yield a key.
 */
#include <zorva/core/seal_task.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/secrets_store.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>

#include <cstdio>

namespace zorva::core {

namespace fs = std::filesystem;

namespace {

// Names relative to the user directory. A file need not exist: reseal_pass and profile_key_fit
// pass over a missing one.
constexpr const char* kResealFiles[] = {"gui_settings.json", "s3_profiles.json", "tag_pins.json", "chat_prefs.json",
                                        "cloud_uploads.json", "s3_secret_removals.json", "tag_listen_offers.json"};
constexpr const char* kResealFolders[] = {"s3_multipart", "diagnostics"};

class Warn {
 public:
  explicit Warn(const SealTaskOptions& o) : o_(o) {}
  // "<program>: <what><text>\n"
  void step(std::string_view what, std::string_view text) const { line(o_.program + ": " + std::string(what) + std::string(text)); }
  void line(std::string text) const {
    text.push_back('\n');
    if (o_.warn) {
      o_.warn(text);
    } else {
      std::fwrite(text.data(), 1, text.size(), stderr);
      std::fflush(stderr);
    }
  }

 private:
  // Held by reference, so the options must outlive this object.
  const SealTaskOptions& o_;
};

bool key_held() { return profile_key().has_value(); }

// Moves one storage profile's secret; an error text ends the step.
std::optional<std::string> migrate_storage_secret(const std::string& id) {
  const std::string name = std::string(texts::kStorageProfilePrefix) + id;
  auto stored = get_secret(name);
  if (!stored) return stored.error().text();
  // A value already in the store wins and the keychain copy is only removed below. A run that
  // stopped between the copy and the removal is thus finished by the next one.
  if (!*stored) {
    auto item = CredentialItem::open(texts::kServiceS3, id);
    if (!item) return keychain_error_text(item.error());
    auto secret = item->get();
    if (!secret) return keychain_error_text(secret.error());
    if (!*secret) return std::nullopt;
    auto set = set_secret(name, **secret);
    // Wiped before the result is looked at, so the failure path leaves no copy here either.
    secure_wipe(secret->value().data(), secret->value().size());
    if (!set) return set.error().text();
  }
  // Reached only when the store holds the secret; removing the item any earlier could lose the
  // sole copy.
  auto item = CredentialItem::open(texts::kServiceS3, id);
  if (!item) return keychain_error_text(item.error());
  if (auto removed = item->remove(); !removed) return keychain_error_text(removed.error());
  return std::nullopt;
}

// The first failure ends the loop; secrets moved before it stay moved, and a later run goes
// through all the ids again.
std::optional<std::string> migrate_storage_secrets(const SealTaskOptions& o) {
  if (!o.storage_profile_ids) return std::nullopt;
  auto ids = o.storage_profile_ids();
  if (!ids) return ids.error().text;
  for (const auto& id : *ids)
    if (auto e = migrate_storage_secret(id)) return e;
  return std::nullopt;
}

std::optional<std::string> migrate_seed() {
  auto stored = get_secret(texts::kSecretSeedName);
  if (!stored) return stored.error().text();
  if (*stored) {
    // Only the presence of the stored seed matters here, so its value is wiped at once.
    secure_wipe(stored->value().data(), stored->value().size());
  } else {
    auto seed = read_identity_keychain_item();
    if (!seed) return seed.error().text;
    if (!*seed) return std::nullopt;
    auto set = set_secret(texts::kSecretSeedName, **seed);
    secure_wipe(seed->value().data(), seed->value().size());
    if (!set) return set.error().text();
  }
  // Deleted last, as with the storage secrets: by now the store has the seed.
  if (auto deleted = delete_identity_keychain_item(); !deleted) return deleted.error().text;
  return std::nullopt;
}

// Runs `body` under the secrets lock and prints its text, if any, after the
// lock is released.
void locked_step(const Warn& warn, std::string_view what, const std::function<std::optional<std::string>()>& body) {
  if (!key_held()) {
    warn.step(what, texts::kNoKeyHeld);
    return;
  }
  // Declared outside the block that holds the lock, so that the text outlives it.
  std::optional<std::string> text;
  {
    auto lock = SecretsLockGuard::acquire();
    if (!lock) {
      text = lock.error().text;
    } else {
      text = body();
    }
  }
  if (text) warn.step(what, *text);
}

void reseal_pass(const Warn& warn) {
  if (!key_held()) {
    warn.step(texts::kReseal, texts::kProfileLocked);
    return;
  }
  auto dir = user_dir();
  if (!dir) {
    warn.step(texts::kReseal, dir.error().text);
    return;
  }
  for (const auto& path : reseal_list(*dir)) {
    int err = 0;
    // Sealed files are skipped unopened, so a repeated pass rewrites only what is still plain. A
    // failed read falls through to read_protected, which reports it or finds the file missing.
    if (auto raw = read_whole_file(path, err); raw && raw->starts_with(texts::kSealMagic)) continue;
    auto plain = read_protected(path);
    if (!plain) {
      warn.line(std::string(texts::kResealFile) + path.string() + ": " + plain.error().text());
      // An unreadable file costs only itself, whereas a failed write below ends the whole pass.
      continue;
    }
    // No value means no such file, and none is created. An existing empty file does have a value
    // and gets sealed.
    if (!*plain) continue;
    if (auto written = write_protected(path, **plain); !written) {
      warn.step(texts::kReseal, written.error().text());
      return;
    }
  }
}

}  // namespace

std::vector<fs::path> reseal_list(const fs::path& user_dir) {
  std::vector<fs::path> out;
  for (const char* name : kResealFiles) out.push_back(user_dir / name);
  for (const char* folder : kResealFolders) {
    std::error_code ec;
    // A missing folder sets `ec`, so the loop body never runs; an error while stepping ends that
    // folder without a report. Subfolders are not entered.
    for (fs::directory_iterator it(user_dir / folder, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code st;
      // Looks at the entry itself rather than a link's target, so that links can be left out.
      auto status = it->symlink_status(st);
      if (st || fs::is_directory(status) || fs::is_symlink(status)) continue;
      out.push_back(it->path());
    }
  }
  return out;
}

// Answers DoesNotOpen only on evidence: at least one file refused the key and none opened. No
// marker, no user directory or no sealed file gives Opens. With two refusals followed by one file
// that opens, the answer is still Opens.
KeyFit profile_key_fit(const SecretKey32& local) {
  if (!seal_marker_exists()) return KeyFit::Opens;
  auto dir = user_dir();
  if (!dir) return KeyFit::Opens;
  std::vector<fs::path> files{*dir / "secrets.json.enc"};
  for (auto& path : reseal_list(*dir)) files.push_back(std::move(path));
  bool refused = false;
  for (const auto& path : files) {
    int err = 0;
    auto raw = read_whole_file(path, err);
    if (!raw || !raw->starts_with(texts::kSealMagic)) continue;
    switch (try_open_sealed(path, *raw, local)) {
      case SealedOpen::Opens: return KeyFit::Opens;
      case SealedOpen::Refused: refused = true; break;
      // Damaged bytes say nothing about the key; the loop goes on to the next file.
      case SealedOpen::Damaged: break;
    }
  }
  return refused ? KeyFit::DoesNotOpen : KeyFit::Opens;
}

Status run_seal_task(const std::string& account, const std::string& signal, const SecretKey32& server_key,
                     std::uint32_t generation, const SealTaskOptions& options) {
  const Warn warn(options);
  ServerProfileKey k;
  k.key = server_key;
  k.generation = generation;
  k.account = account;
  auto local = local_profile_key(k);
  if (!local) return fail(std::string(texts::kNoDeviceSalt), static_cast<int>(SealTaskFailure::NoDeviceSalt));
  // Sealed under another key: installed, this one would read nothing and
  // seal what comes next so that the right key would not open it.
  if (profile_key_fit(*local) == KeyFit::DoesNotOpen)
    return fail(std::string(texts::kKeyDoesNotOpen), static_cast<int>(SealTaskFailure::KeyDoesNotOpen));
  install_local_profile_key(*local, generation, account);
  // Reads the key back, because the steps below rely on the installed key and not on `local`.
  if (!key_held()) return fail(std::string(texts::kNoDeviceSalt), static_cast<int>(SealTaskFailure::NoDeviceSalt));

  if (auto marker = write_seal_marker(generation, std::string_view(signal)); !marker)
    warn.step(texts::kSealMarker, marker.error().text());
  (void)write_profile_meta(signal);
  locked_step(warn, texts::kSealSecretsMigration, [&] { return migrate_storage_secrets(options); });
  locked_step(warn, texts::kSealSeedMigration, [] { return migrate_seed(); });
  reseal_pass(warn);
  // Success means the key is installed; steps that failed after that have only been warned about.
  return {};
}

}  // namespace zorva::core
