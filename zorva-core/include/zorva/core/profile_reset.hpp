// The way out of a profile whose key is gone for good: deleting the active
// account's profile files, only while the profile is locked (an account is
// active, no profile key is held, and the seal marker exists), so that only
// state that is already unreadable is destroyed. The other files of the user
// directory, the configuration root and the credential store stay.
//
// Blocking; run it on the blocking pool.
#pragma once

#include <zorva/core/result.hpp>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

namespace zorva::core {

// An account is active, no profile key is held for it, and ".sealed" exists.
bool profile_is_locked();

// How the reset deletes (a test seam): true when the entry was there and is
// gone, false when it was missing, or `ec` set on failure. Defaults:
// std::filesystem::remove for files, remove_all for folders.
struct ProfileResetOps {
  std::function<bool(const std::filesystem::path&, std::error_code&)> remove_file;
  std::function<bool(const std::filesystem::path&, std::error_code&)> remove_folder;
};

// Deletes, in this order: "gui_settings.json", "s3_profiles.json",
// "tag_pins.json", "chat_prefs.json", "cloud_uploads.json",
// "secrets.json.enc", "profile.meta.json", "s3_secret_removals.json",
// "tag_listen_offers.json"; the folders "s3_multipart" and
// "diagnostics" with their content; every "*.zvtmp" and "*.tmp" entry
// (failures ignored, not reported); and ".sealed" last, so that a reset
// stopped by a failure still counts as locked and completes when repeated.
// Then, when the seal marker or the old profile.meta.json named a server,
// a new profile.meta.json names it (the fresh profile keeps its server).
// Answers the names of what existed and was deleted, in that order. Errors:
// "the profile is not locked — nothing to reset" (nothing touched), the user
// directory's error, "remove <path>: <system error>" (what was deleted so
// far stays deleted; later entries are not attempted).
Result<std::vector<std::string>> reset_locked_profile(const ProfileResetOps& ops = {});

}  // namespace zorva::core
