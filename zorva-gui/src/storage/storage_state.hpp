// The Storages page's state, its result intake, the execution of its
// actions and the pure parts they are made of (names, filters, formatting).
// The page's drawing is pages/storage_page.cpp; its background tasks are
// storage/storage_tasks.hpp.
//
// Names. The storage client's records stand for the page's:
//   StorageConnection              = s3::StorageBackend
//     key_prefix, adapters, link_stats, parallel, backend
//                                  = prefix, local_addrs, multipath_stats,
//                                    parallelism, store / drive
//   LinkStats                      = s3::MultipathStats (in s3::MultipathSlot)
//   StorageEntry {modified, key, name, size, is_folder}
//                                  = s3::BrowseEntry {modified, key, name, size, is_dir}
//   SpeedTestResult {bytes, up_bps, down_bps} = s3::RoundTrip
//   abort_handle                   = StorageTransfer::task (dropping it cancels)
//   read_s3_secret                 = s3::load_s3_secret
//   storage_connect_task, storage_listing_task, ... = the tasks of storage_tasks.hpp
//
// Threads: the user-interface thread alone touches `StoragePage`; tasks run
// on the page's engine runtime and answer through `results`, and write only
// the progress cells and the connection's multipath slot.
#pragma once

#include "i18n/i18n.hpp"
#include "platform/page_jobs.hpp"

#include <zorva/agent/row_meter.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/backend.hpp>
#include <zorva/s3/browse.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/s3/transfer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace zorva::gui {

class Repainter;

using StorageEntry = s3::BrowseEntry;
using SpeedTestResult = s3::RoundTrip;

// The open connection as a task takes it: a copy of the backend (clients and
// multipath slot shared) with the connected id and generation.
struct ConnectionSnapshot {
  s3::StorageBackend conn;
  std::string id;
  std::uint64_t generation = 0;
};

struct UploadRequest {
  std::string local_path;
  std::string name;
  bool is_folder = false;
};

struct DownloadRequest {
  StorageEntry entry;
  std::string target;
  std::optional<std::string> folder_key;
  // The user chose Replace for what stands at `target`: the download may
  // write over that file (`stood`, held from when the question was asked),
  // a folder's files over what stands at their names as each begins; and
  // nothing else (a name taken by then gives a numbered one).
  bool replace = false;
  std::shared_ptr<const core::StandingFile> stood;
  // A download keeps here, when it fails, what Retry goes on from.
  std::shared_ptr<s3::DownloadResume> resume;
};

// Bytes done and in total of one transfer; shared by its row and its task.
using TransferProgress = JobProgress;

struct StorageTransfer {
  LocalText label;  // "Uploading {name}", ...: put into words when drawn
  std::string integration_name;
  // The bytes the transfer's ranges and parts carry before its progress
  // counts them (shared with its task's copy of the connection).
  std::shared_ptr<core::InFlightBytes> in_flight = std::make_shared<core::InFlightBytes>();
  // What its row shows, as the last frame saw it (`sample_storage_stalls`):
  // the bytes moved, the rate and time left, and how long the bytes have
  // stood still once that is long enough to say that it waits for the
  // integration (none while they move).
  agent::RowMeter meter;
  agent::RowMeter::View view;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<s3::MultipathSlot> link_stats;
  std::shared_ptr<TransferProgress> progress;
  rt::Task task;  // cancels the transfer's task when dropped or cancelled
  std::uint64_t id = 0;
  bool is_upload = false;
};

// The integration editor's form.
struct IntegrationForm {
  std::string name, provider_id, endpoint, region, bucket, access_key, secret, prefix;
  std::optional<std::string> edit_id;
  std::optional<LocalText> message;  // put into words when drawn
  // The endpoint text the page filled in from the provider's template; while
  // the field still holds it, the region typed is filled in as it changes.
  std::optional<std::string> template_endpoint;
  bool secret_edited = false;
  bool path_style = false, allow_http = false, checksum = false;
  bool testing = false;
  bool dirty = false;
  bool focus_name = false;
  bool signing_in = false;
  // While signing in: the URL of the request to Google under way (after the
  // browser came back), empty while the sign-in waits for the browser.
  std::string drive_asking;
  // How the last Drive sign-in failed (shown beside its Retry; put into
  // words when drawn).
  std::optional<LocalText> drive_error;
  std::uint8_t test_state = 2;  // 0 failed, 1 reachable, 2 not tested
};

// ---------------------------------------------------------------- results

struct Connected {
  std::uint64_t generation = 0;
  std::string id;
  Expected<s3::StorageBackend, std::string> conn;
};
struct Listed {
  std::uint64_t generation = 0;
  std::string id;
  std::string prefix;
  // A failure put into words when drawn: a network failure follows the
  // window's language.
  Expected<std::vector<StorageEntry>, LocalText> entries;
};
struct Tested {
  std::uint64_t form_generation = 0;
  std::optional<LocalText> error;
};
struct DestinationChecked {
  std::uint64_t generation = 0;
  std::string id;
  UploadRequest request;
  Expected<bool, std::string> exists;
};
struct TransferDone {
  std::uint64_t transfer_id = 0;
  std::string id;
  bool failed = false;
  LocalText text;
  // A failed download, to be run again (from what it kept).
  std::optional<DownloadRequest> again;
};
struct SpeedTested {
  std::uint64_t generation = 0;
  std::string id;
  Expected<SpeedTestResult, LocalText> result;  // a failure put into words when drawn
};
struct BucketCreated {
  std::string id;
  std::optional<std::string> error;
};
struct ObjectOpDone {
  std::uint64_t generation = 0;
  std::string id;
  bool failed = false;
  LocalText text;
};
struct AutoTuned {
  std::uint64_t generation = 0;
  std::string id;
  Expected<std::pair<std::uint64_t, std::vector<std::pair<std::uint64_t, double>>>, LocalText> result;
};
struct DriveSignedIn {
  std::uint64_t form_generation = 0;
  // (token, e-mail), or the failure put into words when drawn.
  Expected<std::pair<std::string, std::string>, LocalText> account;
};
// The Drive sign-in's request under way ("" once it ended).
struct DriveAsking {
  std::uint64_t form_generation = 0;
  std::string url;
};
// The answer of the page's file or folder dialog (run off the frame).
struct Picked {
  enum class Purpose : std::uint8_t { UploadFiles, UploadFolder, SaveTo } purpose = Purpose::UploadFiles;
  std::vector<std::string> paths;  // empty when cancelled
  std::optional<std::string> error;
  // The connection generation when the dialog opened: files picked for an
  // upload go only into that connection.
  std::uint64_t generation = 0;
};
using StorageResult = std::variant<Connected, Listed, Tested, DestinationChecked, TransferDone, SpeedTested,
                                   BucketCreated, ObjectOpDone, AutoTuned, DriveSignedIn, DriveAsking, Picked>;

// ---------------------------------------------------------------- actions

enum class StorageActionKind : std::uint8_t {
  NewIntegration, SelectIntegration, EditIntegration, AskRemoveIntegration, ConfirmRemoveIntegration,
  CancelRemoveIntegration, Connect, Disconnect, SaveIntegration, CloseEditor, DiscardChanges, KeepEditing,
  TestConnection, ProviderChanged, GoogleSignIn, Refresh, NavigateUp, OpenFolder, NavigateTo, UploadFile,
  UploadFolder, Download, DownloadFolder, ReplaceRemote, KeepBothRemote, CancelUpload, ReplaceLocal,
  KeepBothLocal, CancelDownload, CancelTransfer, CancelAllTransfers, SpeedTest, AutoTune, CreateBucket, AskDelete,
  ConfirmDelete, CancelDelete, StartRename, ConfirmRename, CancelRename, StartNewFolder, ConfirmNewFolder,
  CancelNewFolder, ReplaceOnRename, CancelRenameConflict, DismissError, RetryDownload
};
struct StorageAction {
  StorageActionKind kind = StorageActionKind::DismissError;
  std::size_t index = 0;  // an index into `integrations` or `entries`
  std::string text;       // OpenFolder's name, NavigateTo's path
  std::uint64_t id = 0;   // CancelTransfer's transfer id
};

// ---------------------------------------------------------------- the page

struct StorageEngine;

struct StoragePage {
  // Where tasks run; none: starters set their flags and start nothing (the
  // reducer tables). First member: it goes last, after the transfer rows
  // whose task handles cancel on it.
  std::shared_ptr<StorageEngine> engine;

  std::vector<s3::Profile> integrations;
  std::optional<std::string> load_error;
  std::optional<std::string> selected_id, remove_id, missing_bucket_id;

  std::optional<std::string> connecting_id, connected_id;
  std::optional<s3::StorageBackend> connection;
  std::uint64_t conn_generation = 0;
  bool list_collapsed = false;

  std::string prefix;
  std::vector<StorageEntry> entries;
  std::string search_text;
  std::uint8_t sort_key = 0;  // 0 name, 1 size
  bool sort_ascending = true;
  std::optional<std::size_t> delete_index, rename_index;
  std::string rename_text;
  bool rename_focus = false;  // one-shot focus requests of the inline fields
  bool new_folder_focus = false;
  bool new_folder_open = false;
  std::string new_folder_text;

  std::vector<StorageTransfer> transfers;
  std::uint64_t transfer_seq = 0;
  std::string download_dir;
  // The user set `download_dir` (typed and left the field, or picked a
  // folder): the window keeps it in its settings at the end of the frame.
  bool download_dir_set = false;
  std::uint64_t parallel = 8;
  bool multiconnect = false;
  std::vector<std::string> ifaces, selected_ifaces;
  std::optional<SpeedTestResult> speedtest_result;
  std::optional<UploadRequest> pending_upload;
  std::optional<DownloadRequest> pending_download;
  // A rename onto the name of another object of the folder, held for the
  // user's word: the rename would replace that object.
  struct HeldRename {
    std::string old_key, new_key, name;
  };
  std::optional<HeldRename> pending_rename;

  std::optional<IntegrationForm> form;
  std::uint64_t form_generation = 0;
  bool discard_open = false;

  std::optional<LocalText> notice;  // put into words when drawn; set by `show_notice`
  NoticeTone notice_tone = NoticeTone::Done;
  std::optional<LocalText> error;   // put into words when drawn
  // The error line is the last listing's failure: it offers Retry.
  bool listing_failed = false;
  // The error line is the failure of a connect (the store did not answer
  // its test): Retry connects the selected integration again.
  bool connect_failed = false;
  // The error line is the failure of a download of one object from the
  // connection `id`: Retry runs it again from the partial it kept (which
  // goes once the line says something else).
  struct FailedDownload {
    std::string id;
    DownloadRequest request;
  };
  std::optional<FailedDownload> failed_download;

  bool connecting = false, listing = false, speedtest_running = false, autotune_running = false,
       creating_bucket = false, object_op_running = false, checking_destination = false;

  std::shared_ptr<rt::Channel<StorageResult>> results = std::make_shared<rt::Channel<StorageResult>>();
  // The native open-files / choose-folder dialog. It blocks until the user
  // closes it, so it runs on the page's runtime and answers with `Picked`;
  // the paths chosen (several files at once), empty when cancelled.
  std::function<Result<std::vector<std::string>>(bool folder)> pick_paths;
  bool picking = false;  // a dialog is open
  // Picked files and folders waiting for their destination check, in order:
  // one check (and its overwrite question) at a time.
  std::deque<std::pair<std::string, bool>> upload_queue;  // (path, is folder)
};

// Opens the page's dialog for `purpose` (at most one at a time).
void start_storage_pick(StoragePage& p, Picked::Purpose purpose);
// Starts the destination check of the next queued upload when none runs and
// no overwrite question is open.
void advance_upload_queue(StoragePage& p);

// The saved integrations read (or the load error), the first one selected.
StoragePage make_storage_page(std::string download_dir, std::vector<std::string> ifaces);
// Another account (or none) is active: everything of the previous one goes
// (its connection, listing, transfers, dialogs, editor and lines), the
// results of its running tasks are dropped with their channel, and the
// integrations are read again from the active account's profile. The
// engine, the dialog hook and the offered adapters stay.
void reset_storage_account(StoragePage& p, std::string download_dir);
// The integrations read again (the profile's key came or changed, so that
// its files read differently): the selection kept while it still exists,
// the connection dropped when its integration is gone; a failure becomes
// the load error.
void reload_storage_integrations(StoragePage& p);

// ---------------------------------------------------------------- derived state

bool any_busy(const StoragePage& p);     // one of the seven busy flags
bool browser_busy(const StoragePage& p);  // the six connection-bound ones
bool can_edit(const StoragePage& p);      // nothing busy and no transfer
bool can_change_items(const StoragePage& p);
bool dialog_open(const StoragePage& p);
std::optional<std::size_t> integration_index(const StoragePage& p, const std::optional<std::string>& id);
std::optional<ConnectionSnapshot> connection_snapshot(const StoragePage& p);
// Every frame: what each transfer's row shows (StorageTransfer::view) and
// how long its bytes have stood still (its view's `stalled`).
void sample_storage_stalls(StoragePage& p, std::chrono::steady_clock::time_point now);
// The chosen adapters whose text is an IP address, while Multiconnect is on.
std::vector<std::string> selected_storage_ifaces(const StoragePage& p);

// ---------------------------------------------------------------- transitions

// The page's error line shows `text`; a notice from before goes, so the
// two never tell different stories at once.
void set_error(StoragePage& p, LocalText text);
// The page's notice line shows `text`: `Done` for a change made or a task
// that succeeded (the green line), `Neutral` for an end that is no success
// (a transfer cancelled) or a step under way, in the plain text colour.
void show_notice(StoragePage& p, LocalText text, NoticeTone tone = NoticeTone::Done);
void disconnect_storage(StoragePage& p);
void connect_integration(StoragePage& p, std::size_t index);
void start_listing(StoragePage& p);
void remove_integration(StoragePage& p, std::size_t index);
// Applies one task result by the page's keys (stale ones are dropped).
void apply_result(StoragePage& p, StorageResult result);
// Applies every queued result.
void drain_results(StoragePage& p);
void execute_action(StoragePage& p, StorageAction action);

// ---------------------------------------------------------------- pure parts

// Whether a task's result still belongs to what the page shows (else it is
// dropped): a connection's to the selected integration of the same
// generation; a listing's, a check's, a speed test's, an object operation's
// and an autotune's to the held connection of the same generation (a
// listing's to the folder shown, too); a connection test's and a sign-in's
// to the open editor of the same form generation. Transfers, bucket
// creations and the dialogs' answers always do.
bool result_is_current(const StoragePage& p, const StorageResult& result);
// Whether selecting integration `id` leaves the connection held or being
// made to another one (which is then dropped).
bool selection_leaves_connection(const std::optional<std::string>& connected_id,
                                 const std::optional<std::string>& connecting_id, const std::string& id);
IntegrationForm new_form();
IntegrationForm profile_to_form(const s3::Profile& profile);
s3::Profile form_to_profile(const IntegrationForm& form);
std::optional<std::string> validate_integration(const IntegrationForm& form);
// The provider's endpoint template with the trimmed region filled in, or
// with its "{region}" mark while no region is typed ("" without a template).
std::string endpoint_for_region(const s3::Provider& provider, std::string_view region);
// After an edit of the region: an endpoint the page filled in from the
// template follows the region; one the user typed stays.
void region_changed(IntegrationForm& form);
// "Enter a name." / "Use a single name without “/” or “\”." or none.
std::optional<std::string> check_object_name(std::string_view text);
std::string join_key_prefix(std::string_view open_folder, std::string_view name);
std::string prefix_after_up(std::string_view prefix);
std::string prefix_after_open(std::string_view prefix, std::string_view name);
// Keep both names; `name_with_suffix` (format/format.hpp) makes each candidate.
std::string numbered_remote_name(std::string_view name, bool is_folder, const std::vector<StorageEntry>& entries);
std::string numbered_local_target(const std::string& path, bool is_folder);
// Copies of the entries that match the search, in display order, each with
// its index in `entries`.
std::vector<std::pair<std::size_t, StorageEntry>> visible_entries(const StoragePage& p);
// "—" for an infinite or NaN time; "m:ss" below an hour; "h:mm:ss".
std::string format_eta(double seconds);
struct ProgressView {
  float fraction = 0;
  double rate = 0;  // bytes per second
  double eta = 0;   // seconds; infinite when unknown
};
ProgressView progress_view(std::uint64_t done, std::uint64_t total, double elapsed_secs);
// "Autotune → parallel {n} ({curve})", its rates put into words when shown.
LocalText autotune_notice(std::uint64_t chosen, const std::vector<std::pair<std::uint64_t, double>>& curve);
// The bucket field's label by provider kind ("Bucket" without a provider).
std::string_view bucket_label(std::string_view provider_id);
// The provider's display name, "S3" when unknown.
std::string provider_display(std::string_view provider_id);

}  // namespace zorva::gui
