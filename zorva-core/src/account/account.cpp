/*
 * Makes an account the active one and brings data kept under older names into its own place. A
 * non-blank identifier is set as active first; then known files and folders move from the
 * configuration root to the account's folder, and the old shared seed item moves to the account's
 * own credential item. A marker file guards the file step across runs, and a process-wide state
 * guards the seed step. Failures in either step do not stop the activation.
 */
#include <zorva/core/account.hpp>

#include <zorva/core/atomic_file.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zorva::core {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLegacyFiles[] = {"gui_settings.json", "s3_profiles.json", "tag_pins.json",
                                        "chat_prefs.json", "cloud_uploads.json"};
constexpr const char* kLegacyFolders[] = {"s3_multipart", "diagnostics"};

void say(const std::string& line) {
  std::string text = line + "\n";
  std::fputs(text.c_str(), stderr);
}

// Uses lstat, so a dangling symbolic link counts as an entry and is not taken for a free name.
bool entry_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_dir(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Renames without replacing anything that appeared at the target meanwhile.
bool rename_no_replace(const fs::path& from, const fs::path& to) {
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
  // Some file systems and kernels do not know RENAME_NOREPLACE. Plain rename replaces an existing
  // file, so the target is looked up before falling back to it.
  if (rc != 0 && (errno == EINVAL || errno == ENOSYS) && !entry_exists(to)) {
    rc = ::rename(from.c_str(), to.c_str());
  }
  return rc == 0;
}

// With a.json and b.json in the legacy folder and a.json already in the target, only b.json moves;
// the rmdir then fails and the old a.json stays.
void adopt_folder(const fs::path& legacy, const fs::path& target) {
  if (!is_dir(legacy)) return;
  if (!entry_exists(target) && rename_no_replace(legacy, target)) return;
  // Merge entry by entry; names already present in the target stay behind.
  std::error_code ec;
  fs::directory_iterator it(legacy, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& entry = it->path();
      adopt_file(entry, target / entry.filename());
    }
  }
  ::rmdir(legacy.c_str());  // only when empty; failure ignored
}

void adopt_legacy_files(const std::string& account) {
  auto root = config_root();
  if (!root) return;
  fs::path users = *root / "users";
  // The first account to get past this point takes the files; accounts activated later find the
  // marker and take nothing.
  if (entry_exists(users / ".adopted")) return;
  std::string dir_name = account_dir_name(account);
  fs::path dir = users / dir_name;
  if (int err = make_private_dirs(dir)) {
    say(std::string(texts::kAdoptCreate) + dir.string() + ": " + system_error_text(err));
    return;
  }
  for (const char* name : kLegacyFiles) adopt_file(*root / name, dir / name);
  for (const char* name : kLegacyFolders) adopt_folder(*root / name, dir / name);
  // Written after the moves, so a run cut short repeats them at the next activation; files already
  // moved are missing at the source and pass silently.
  json::Writer w;
  w.begin_object().key("sub").string(dir_name).end_object();
  std::string marker = w.take() + "\n";
  (void)write_file_atomic(users / ".adopted", marker, ".tmp");
}

void adopt_legacy_seed(const std::string& account) {
  if (seed_migration_state() != SeedMigration::NotTried) return;
  auto legacy = CredentialItem::open(texts::kServiceId, texts::kItemLegacySeed);
  if (!legacy) {
    set_seed_migration_state(SeedMigration::Failed);
    return;
  }
  auto legacy_text = legacy->get();
  if (!legacy_text) {
    say(std::string(texts::kSeedAdoption) + std::string(texts::kSeedAdoptionReadLegacy) +
        legacy_text.error().text);
    set_seed_migration_state(SeedMigration::Failed);
    return;
  }
  if (!*legacy_text) {
    set_seed_migration_state(SeedMigration::Finished);
    return;
  }
  auto own = CredentialItem::open(texts::kServiceId, seed_item_name(account));
  if (!own) {
    set_seed_migration_state(SeedMigration::Failed);
    return;
  }
  std::optional<std::string> failure;
  auto own_text = own->get();
  // A failed read must not count as an absent seed, or the write below could replace one that
  // exists. A seed already present wins over the legacy one.
  if (!own_text) {
    failure = std::string(texts::kSeedAdoptionProbe) + own_text.error().text;
  } else if (!*own_text) {
    auto written = own->set(**legacy_text);
    if (!written) failure = std::string(texts::kSeedAdoptionWrite) + written.error().text;
  }
  if (failure) {
    say(std::string(texts::kSeedAdoption) + *failure);
    set_seed_migration_state(SeedMigration::Failed);
    return;
  }
  // Reached only when the account's own item holds a seed. If the removal fails, a later process
  // finds that seed and only tries the removal again.
  if (auto again = CredentialItem::open(texts::kServiceId, texts::kItemLegacySeed)) {
    auto removed = again->remove();
    if (!removed) {
      say(std::string(texts::kSeedAdoption) + std::string(texts::kSeedAdoptionDeleteLegacy) +
          removed.error().text);
    }
  }
  set_seed_migration_state(SeedMigration::Finished);
}

}  // namespace

void activate_account(std::string_view account) {
  std::string_view trimmed = trim_unicode_whitespace(account);
  if (trimmed.empty()) {
    set_active_account(std::nullopt);
    return;
  }
  std::string id(trimmed);
  set_active_account(id);
  adopt_legacy_files(id);
  adopt_legacy_seed(id);
}

Result<std::optional<SignedInAccount>> restore_signed_in_account() {
  // A load error returns here with the active account untouched; only a successful load that finds
  // nothing clears it.
  auto stored = ZORVA_TRY(load_stored_sign_in());
  if (!stored) {
    set_active_account(std::nullopt);
    return std::optional<SignedInAccount>{};
  }
  SignedInAccount out{stored->subject, stored->username, stored->email, stored->plan, stored->picture};
  activate_account(out.subject);
  return std::optional<SignedInAccount>(std::move(out));
}

}  // namespace zorva::core
