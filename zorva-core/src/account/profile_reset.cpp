#include <zorva/core/profile_reset.hpp>

#include <zorva/core/profile_key.hpp>
#include <zorva/core/sealed_file.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/core/utf8.hpp>

namespace zorva::core {

namespace fs = std::filesystem;

namespace {

const char* const kProfileFiles[] = {"gui_settings.json", "s3_profiles.json",  "tag_pins.json",
                                     "chat_prefs.json",   "cloud_uploads.json", "secrets.json.enc",
                                     "profile.meta.json", "s3_secret_removals.json", "tag_listen_offers.json"};
const char* const kProfileFolders[] = {"s3_multipart", "diagnostics"};
constexpr const char* kSealMarker = ".sealed";

bool remove_one(const fs::path& p, std::error_code& ec) { return fs::remove(p, ec); }
bool remove_tree(const fs::path& p, std::error_code& ec) {
  const auto n = fs::remove_all(p, ec);
  return !ec && n > 0;
}

}  // namespace

bool profile_is_locked() {
  if (!active_account()) return false;
  if (profile_key()) return false;  // the copy is wiped by its destructor
  return seal_marker_exists();
}

Result<std::vector<std::string>> reset_locked_profile(const ProfileResetOps& ops) {
  if (!profile_is_locked()) return fail(std::string(texts::kNothingToReset));
  auto dir = user_dir();
  if (!dir) return unexpected(dir.error());
  // The server the profile used is no part of what cannot be read: the fresh
  // profile keeps it in a new profile.meta.json, or the account's token would
  // go to the built-in default from now on.
  std::optional<std::string> server = read_seal_marker();
  if (!server)
    if (auto meta = read_profile_meta_signal()) {
      const std::string_view trimmed = trim_unicode_whitespace(*meta);
      if (!trimmed.empty()) server = std::string(trimmed);
    }
  const auto& file_op = ops.remove_file ? ops.remove_file : remove_one;
  const auto& folder_op = ops.remove_folder ? ops.remove_folder : remove_tree;
  std::vector<std::string> removed;
  auto remove = [&](const char* name, const auto& op) -> Status {
    const fs::path p = *dir / name;
    std::error_code ec;
    const bool gone = op(p, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return fail("remove " + p.string() + ": " + ec.message());
    if (gone) removed.emplace_back(name);
    return {};
  };
  for (const char* name : kProfileFiles) ZORVA_TRY(remove(name, file_op));
  for (const char* name : kProfileFolders) ZORVA_TRY(remove(name, folder_op));
  std::error_code ec;
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(".zvtmp") || name.ends_with(".tmp")) {
      std::error_code ignored;
      (void)file_op(it->path(), ignored);
    }
  }
  // The marker goes last: while it exists the profile still counts as locked,
  // so a reset that stopped above is finished by the next request.
  ZORVA_TRY(remove(kSealMarker, file_op));
  if (server) (void)write_profile_meta(*server);  // a profile without it reads the default, as before
  return removed;
}

}  // namespace zorva::core
