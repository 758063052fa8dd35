// The cloud page's background jobs and their start operations. A start
// operation runs on the user-interface thread, never blocks, sets the
// request's busy flag and spawns one job on the page's runtime with a copy
// of the cached cloud client, a reference to the result channel and copies
// of its arguments; the job talks to the cloud client and sends exactly one
// `CloudMsg`. Transfer jobs also keep a `CloudJob` (progress and abort
// handle) in the page's `jobs`.
//
// `key`: the configured signalling-server address, from which the cloud
// client derives the storage API's address.
#pragma once

#include "cloud/cloud_model.hpp"

#include <zorva/core/download_target.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace zorva::gui {

// The cached client for `key`: built anew when none exists or the key
// changed (then `transport_refresh` is set); the page's QUIC switch and HTTP
// mode (3 read as 2) copied into it on every call. Never fails.
cl::CloudClient cloud_client(CloudPage& page, const std::string& key);

void start_status_refresh(CloudPage& page, const std::string& key);
void start_folder_listing(CloudPage& page, const std::string& key);
void start_list_shares(CloudPage& page, const std::string& key);
void start_create_folder(CloudPage& page, const std::string& key, std::string name);
// Renames the file `from` of the open folder to `name`; the server replaces
// a file standing there (the page asks first).
void start_rename(CloudPage& page, const std::string& key, std::string from, std::string name);
void start_delete(CloudPage& page, const std::string& key, std::vector<cl::Entry> entries);
void start_create_share(CloudPage& page, const std::string& key);
void start_update_share(CloudPage& page, const std::string& key);
void start_revoke_share(CloudPage& page, const std::string& key, std::string token);
// One job per item, in order.
void start_cloud_upload(CloudPage& page, const std::string& key, std::vector<UploadItem> items);
// The name check first: free items start, taken ones wait for the overwrite
// dialog.
void cloud_upload_paths(CloudPage& page, const std::string& key, std::vector<UploadItem> items);
// Listing entry `index` to `download_dir`; a taken destination opens the
// download-conflict dialog instead.
void download_cloud_item(CloudPage& page, const std::string& key, const std::filesystem::path& download_dir,
                         std::size_t index, bool zip);
void start_cloud_download(CloudPage& page, const std::string& key, cl::Entry entry, std::filesystem::path dest,
                          bool replace, bool zip);
void start_paste(CloudPage& page, const std::string& key, PasteRequest request);
// Subfolders of `path` for the picker, unless already known.
void start_picker_listing(CloudPage& page, const std::string& key, std::string path);
// The picker's new folder inside its chosen folder.
void start_picker_create_folder(CloudPage& page, const std::string& key);
void start_speed_test(CloudPage& page, const std::string& key);
// True when it removed and aborted a job (a paste only has its stop flag
// raised: false).
bool cancel_cloud_job(CloudPage& page, std::uint64_t id);
// Stops every job (a download's temporary files go with it) and drops its row; the tasks,
// to be awaited (they end, and their clean-ups start, as they unwind).
std::vector<std::shared_ptr<rt::Task>> end_cloud_jobs(CloudPage& page);
// Another account (or none) is active: the previous one's jobs are stopped
// (their downloads' temporary files with them), the results still on their way dropped
// with the old channel, and the page holds nothing of it any more (folder
// and listing, selection, status, shares, clipboard, dialogs, lines, speed
// test); the next frame connects afresh. The cached client and the
// transport switches stay.
void reset_cloud_account(CloudPage& page);

// The notice of a finished download (put into words when shown): "Saved
// {name} → {dir}" with the path it was saved at, or the folder's count,
// and what `kept_beside_text` says of the files saved under numbered names.
LocalText download_notice(const std::string& display_name, const std::filesystem::path& saved, bool folder_walk,
                          std::uint64_t files, const std::vector<core::SavedName>& numbered);

}  // namespace zorva::gui
