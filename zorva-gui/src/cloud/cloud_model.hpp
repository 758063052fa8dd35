// The cloud page's state record, the one result each background job hands
// back, the page's one user action per frame, and the pure rules over them:
// the reducer that applies a job's result, selection and clipboard rules,
// the names a download or a copy takes, and the checks of the share forms.
// The jobs and their start operations are cloud_jobs.hpp; the drawing is
// pages/cloud_page.cpp.
//
// Names. Where two descriptions of the page name one field differently, the
// record keeps the name of the one that defines it:
//   CloudRequestError        = cloud::CloudClientError (text by cloud_limit_text)
//   Entry {name, isDir, modified, size}
//                            = cloud::Entry {name, is_dir, modified, size}
//   ShareInfo / ShareCreated / SpeedtestRecord / CloudStatus
//                            = the cloud client's records of the same names
//   result_tx / result_rx    = CloudPage::channel (one shared queue; jobs hold
//                              a reference, the page drains it)
//   download_dir             = Prefs::cloud_dest_dir
//   quic_uploads / http_mode = Prefs::cloud_quic / cloud_http_mode on save
//   account_window_open      = GuiApp::show_cloud_account
//
// User-interface thread only, except the channel, `JobProgress` and the
// cancel flags, which jobs share through their locks.
#pragma once

#include "i18n/i18n.hpp"
#include "platform/page_jobs.hpp"

#include <zorva/agent/row_meter.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/cloud/client.hpp>
#include <zorva/cloud/journal.hpp>
#include <zorva/cloud/records.hpp>
#include <zorva/core/result.hpp>

#include <array>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorva::rt {
class Runtime;
class Task;
}  // namespace zorva::rt

namespace zorva::gui {

namespace cl = zorva::cloud;
using CloudClock = std::chrono::steady_clock;
using CloudTime = CloudClock::time_point;

// ---------------------------------------------------------------- items

// One item handed to the clipboard, a drag or the picker.
struct ClipItem {
  std::string path;  // full cloud path
  std::string name;
  bool is_dir = false;
  friend bool operator==(const ClipItem&, const ClipItem&) = default;
};

// A local path to upload.
struct UploadItem {
  std::string path;
  bool is_dir = false;
  friend bool operator==(const UploadItem&, const UploadItem&) = default;
};
// The existing cloud entry an upload would replace.
struct ConflictEntry {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::int64_t> modified;
  friend bool operator==(const ConflictEntry&, const ConflictEntry&) = default;
};
struct UploadConflict {
  std::vector<UploadItem> items;
  std::vector<ConflictEntry> existing;  // one per item, same order
};
// A download whose destination is taken, held for the conflict dialog.
struct PendingDownload {
  cl::Entry entry;
  std::string dest;
  bool zip = false;
};

// A rename onto the name of another file of the folder, held for the user's
// word (the server's rename would replace that file).
struct PendingRename {
  std::string from, to;  // names in the open folder
};

// The remaining work of one move or copy; what a paste job reports.
struct PasteRequest {
  std::vector<ClipItem> items;
  std::string dest;
  bool move = false;
  bool replace = false;
  std::uint64_t done = 0, total = 0;
  std::uint64_t pasted = 0;
};
struct PasteOutcome {
  bool stopped = false;
  std::uint64_t pasted = 0;
  std::uint64_t total = 0;
  bool move = false;
  std::optional<LocalText> error;
  // A name in the destination is taken: the rest of the work, for the
  // conflict dialog (its first item is the one that clashed).
  std::optional<PasteRequest> conflict;
  bool conflict_is_dir = false;
};

// ---------------------------------------------------------------- jobs

enum class JobKind : std::uint8_t { Upload = 0, Download = 1, Paste = 2 };

struct CloudJob {
  // What the row says it does, put into words each time it is drawn: its
  // kind and its item's name, in the window's language of that frame.
  LocalText label;
  CloudTime started{};
  std::shared_ptr<JobProgress> progress = std::make_shared<JobProgress>();
  std::shared_ptr<rt::Task> task;  // abort handle; null in tests
  std::uint64_t id = 0;
  std::shared_ptr<std::atomic<bool>> cancel_flag;  // pastes only
  // Uploads: set by the job's client while a request waits to go again: one
  // that failed in the network (the row says whom it waits for), or a part
  // the server still holds for a request of an earlier try.
  std::shared_ptr<std::atomic<cl::UploadWait>> waiting =
      std::make_shared<std::atomic<cl::UploadWait>>(cl::UploadWait::None);
  // Uploads: the bytes its parts' requests carry before its progress counts
  // them (shared with the job's client).
  std::shared_ptr<core::InFlightBytes> in_flight = std::make_shared<core::InFlightBytes>();
  // What its row shows as the frames saw it (`sample_cloud_stalls`): the
  // bytes moved, the rate; how long they stood still once that is long
  // enough to say that it waits (none while they move), and whether it
  // waits for the server to release held parts.
  agent::RowMeter meter;
  agent::RowMeter::View view;
  bool stalled_held = false;
  JobKind kind = JobKind::Upload;
};


// ---------------------------------------------------------------- results

namespace msg {
struct StatusLoaded {
  cl::CloudResult<cl::CloudStatus> result;
};
struct FolderListed {
  cl::CloudResult<std::vector<cl::Entry>> result;
};
struct TransferFinished {
  std::uint64_t id = 0;
  bool failed = false;
  LocalText text;
};
struct OperationDone {
  bool failed = false;
  LocalText text;
};
struct ShareMade {
  Expected<cl::ShareCreated, std::string> result;
};
struct SharesListed {
  Expected<std::vector<cl::ShareInfo>, std::string> result;
};
struct ShareRevoked {
  std::optional<std::string> error;
};
struct ShareUpdated {
  std::optional<std::string> error;
};
struct SpeedTestDone {
  Expected<cl::SpeedtestRecord, std::string> result;
};
struct PasteFinished {
  std::uint64_t id = 0;
  PasteOutcome outcome;
};
struct PickerFolderListed {
  std::string path;
  Expected<std::vector<cl::Entry>, std::string> result;
};
struct PickerFolderMade {
  std::string parent, name;
  std::optional<std::string> error;
};
}  // namespace msg

using CloudMsg = std::variant<msg::StatusLoaded, msg::FolderListed, msg::TransferFinished, msg::OperationDone,
                              msg::ShareMade, msg::SharesListed, msg::ShareRevoked, msg::ShareUpdated,
                              msg::SpeedTestDone, msg::PasteFinished, msg::PickerFolderListed,
                              msg::PickerFolderMade>;

// The result channel: unbounded, many senders, one receiver (the page).
using CloudChannel = ResultQueue<CloudMsg>;

// ---------------------------------------------------------------- actions

namespace act {
// clang-format off
struct ShowFiles {}; struct ShowShares {}; struct Retry {}; struct Refresh {}; struct GoUp {};
struct OpenFolder { std::string name; };
struct GoTo { std::string path; };
struct UploadFiles {}; struct UploadFolder {};
struct Download { std::size_t index = 0; };
struct DownloadZip { std::size_t index = 0; };
struct CancelJob { std::uint64_t id = 0; };
struct AskDelete { std::vector<std::size_t> indices; };
struct ConfirmDelete {}; struct CancelDelete {};
struct SelectEntry { std::size_t index = 0; bool toggle = false; bool range = false; };
struct SelectForMenu { std::size_t index = 0; };
struct ClearSelection {};
struct Copy { std::vector<std::size_t> indices; };
struct Cut { std::vector<std::size_t> indices; };
struct Paste {};
struct DropOnFolder { std::vector<ClipItem> items; std::string dest; bool copy = false; };
struct ConflictConfirm {}; struct ConflictSkip {}; struct ConflictCancel {};
struct StartRename { std::size_t index = 0; };
struct ConfirmRename {}; struct CancelRename {};
struct RenameReplace {}; struct RenameConflictCancel {};
struct StartNewFolder {}; struct ConfirmNewFolder {}; struct CancelNewFolder {};
struct OpenShareDialog { std::size_t index = 0; };
struct CreateShare {}; struct CloseShareDialog {};
struct AskRevoke { std::string token; };
struct ConfirmRevoke {}; struct CancelRevoke {};
struct EditShare { std::string token; };
struct SaveShareEdit {}; struct CloseShareEdit {};
struct StartSpeedTest {}; struct ToggleQuic {};
struct SetHttpMode { std::uint8_t mode = 0; };
struct ForgetSpeedtestRecord {};
struct OverwriteConfirm {}; struct OverwriteCancel {};
struct DownloadReplace {}; struct DownloadKeepBoth {}; struct DownloadConflictCancel {};
struct DismissError {}; struct SignIn {};
struct MoveTo { std::vector<std::size_t> indices; };
struct CopyTo { std::vector<std::size_t> indices; };
struct PickerToggle { std::string path; };
struct PickerSelect { std::string path; };
struct PickerNewFolder {}; struct PickerCreateFolder {}; struct PickerCancelNewFolder {};
struct PickerConfirm {}; struct PickerClose {};
// clang-format on
}  // namespace act

using CloudAction =
    std::variant<act::ShowFiles, act::ShowShares, act::Retry, act::Refresh, act::GoUp, act::OpenFolder, act::GoTo,
                 act::UploadFiles, act::UploadFolder, act::Download, act::DownloadZip, act::CancelJob, act::AskDelete,
                 act::ConfirmDelete, act::CancelDelete, act::SelectEntry, act::SelectForMenu, act::ClearSelection,
                 act::Copy, act::Cut, act::Paste, act::DropOnFolder, act::ConflictConfirm, act::ConflictSkip,
                 act::ConflictCancel, act::StartRename, act::ConfirmRename, act::CancelRename, act::RenameReplace,
                 act::RenameConflictCancel, act::StartNewFolder,
                 act::ConfirmNewFolder, act::CancelNewFolder, act::OpenShareDialog, act::CreateShare,
                 act::CloseShareDialog, act::AskRevoke, act::ConfirmRevoke, act::CancelRevoke, act::EditShare,
                 act::SaveShareEdit, act::CloseShareEdit, act::StartSpeedTest, act::ToggleQuic, act::SetHttpMode,
                 act::ForgetSpeedtestRecord, act::OverwriteConfirm, act::OverwriteCancel, act::DownloadReplace,
                 act::DownloadKeepBoth, act::DownloadConflictCancel, act::DismissError, act::SignIn, act::MoveTo,
                 act::CopyTo, act::PickerToggle, act::PickerSelect, act::PickerNewFolder, act::PickerCreateFolder,
                 act::PickerCancelNewFolder, act::PickerConfirm, act::PickerClose>;

// ---------------------------------------------------------------- the page

// `focus_target` values: the control that takes the keyboard focus next:
// 0 the new-folder field or the share dialog's name, 1 the share edit's
// name, 2 the download question's Keep both, 3 the upload overwrite's
// confirm, 4 the delete confirmation's Delete, 5 Revoke, 6 the paste
// conflict's confirm, 7 the picker's confirm, 8 the picker's new-folder
// field, 9 the rename field, 11 the rename question's Cancel.
inline constexpr std::uint8_t kFocusNone = 10;

struct ShareTarget {
  std::string path, name;
  bool is_dir = false;
};

// The move and copy destination picker: a lazily listed folder tree.
struct FolderPicker {
  std::vector<ClipItem> items;
  bool move = false;
  std::string picker_path;
  std::optional<std::string> picker_new_name;
  std::optional<std::string> picker_error;
  // Folder path -> its subfolder names (sorted); none: asked, not answered.
  std::map<std::string, std::optional<std::vector<std::string>>> picker_tree;
  std::set<std::string> picker_expanded;
  bool picker_mkdir_busy = false;
};

struct CloudPage {
  std::shared_ptr<CloudChannel> channel = std::make_shared<CloudChannel>();
  // The runtime the jobs run on and the jobs that have not ended yet (the
  // page waits for them when it goes; its requests, held there, it ends).
  PageJobs work;
  std::optional<cl::CloudClient> client;
  std::string client_key;

  std::string path;
  std::vector<cl::Entry> entries;
  std::set<std::size_t> selection;
  std::optional<std::size_t> focus;
  std::optional<cl::CloudStatus> status;
  std::vector<cl::ShareInfo> shares;
  std::optional<cl::ShareCreated> share_created;
  std::vector<CloudJob> jobs;
  std::uint64_t next_job_id = 1;
  std::optional<LocalText> error;   // put into words when drawn; set by `show_error`
  // What the error card's Retry does again: the load that failed (the
  // status, the folder's list, the shared links). A change or a transfer
  // that failed is done again with its own control: its card has no Retry.
  bool error_reloads = false;
  std::optional<LocalText> notice;  // put into words when drawn; set by `show_notice`
  NoticeTone notice_tone = NoticeTone::Done;

  bool status_busy = false, listing_busy = false, op_busy = false, share_create_busy = false, shares_busy = false,
       share_update_busy = false, speedtest_busy = false;
  bool connected = false, signin_needed = false;
  std::optional<CloudTime> last_status_attempt;

  // Tabs, rows, dialogs
  bool shares_tab = false;
  std::optional<std::size_t> rename_index;
  std::string rename_text;
  bool new_folder_open = false;
  std::string new_folder_name;
  std::optional<std::vector<cl::Entry>> pending_delete;
  std::optional<PendingDownload> pending_download;
  std::optional<PendingRename> pending_rename;
  std::optional<UploadConflict> upload_conflict;
  std::optional<PasteRequest> paste_conflict;
  bool paste_conflict_is_dir = false;
  std::vector<ClipItem> clipboard;
  bool clipboard_cut = false;
  // The items of the drag from the file table, while it runs.
  std::vector<ClipItem> drag_items;
  std::uint8_t focus_target = kFocusNone;
  std::optional<FolderPicker> picker;

  // Shares
  bool show_revoked = false;
  std::optional<ShareTarget> share_target;
  std::string share_name, share_message, share_password, share_limit;
  std::uint8_t share_expiry = 3;
  std::optional<std::string> share_error;
  std::optional<cl::ShareInfo> editing_share;
  std::string edit_name, edit_message, edit_limit, edit_password;
  std::uint8_t edit_expiry = 0;
  bool edit_remove_password = false;
  std::optional<std::string> edit_error;
  std::optional<std::string> revoke_token;

  // Transport and speed test
  bool quic_uploads = false;
  std::uint8_t http_mode = 3;  // 0 auto, 1 h2-adaptive, 2 http1, 3 unset (read as 2)
  bool transport_refresh = true;
  std::optional<cl::SpeedtestRecord> speedtest_record, speedtest_result;
  bool speedtest_window = false;
  bool speedtest_quic = false;  // the running or last test measured the QUIC lane
  std::shared_ptr<rt::Task> speedtest_task;
  std::shared_ptr<std::mutex> speedtest_phase_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> speedtest_phase = std::make_shared<std::string>();

  // Native pickers for uploads: their answers, taken by the next frame.
  std::shared_ptr<std::mutex> picks_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::vector<UploadItem>>> picks = std::make_shared<std::vector<std::vector<UploadItem>>>();
  bool pick_running = false;
  // Paths dropped onto the window while the page shows.
  std::vector<std::string> dropped;

  CloudPage();
  ~CloudPage();
  CloudPage(const CloudPage&) = delete;
  CloudPage& operator=(const CloudPage&) = delete;

  bool any_busy() const {
    return status_busy || listing_busy || op_busy || share_create_busy || share_update_busy || speedtest_busy;
  }
};

// Every frame: what each transfer job's row shows (CloudJob::view) and how
// long its bytes have stood still (its view's `stalled`); the bytes its parts'
// requests carry show and count as moving (a part on its way).
void sample_cloud_stalls(CloudPage& page, CloudTime now);

// ---------------------------------------------------------------- pure rules

// Trailing "/" of `folder` dropped; `name` alone at the root, else "folder/name".
std::string join_remote_path(std::string_view folder, std::string_view name);
// The last name of a folder path (trailing "/" dropped); empty for the root.
std::string remote_folder_name(std::string_view folder);
// `t_fmt`(cloud.items_n, "{n} items").
std::string items_label(std::size_t n);
// Shows `text` in the page's error card; `reloads`: the text is of a load
// that failed, which the card's Retry asks again.
void show_error(CloudPage& page, LocalText text, bool reloads = false);
// Shows `text` in the notice card: `Done` for a change made (the green card
// with its mark), `Neutral` for an end that is no success (a transfer
// cancelled, a paste stopped, a held action dropped).
void show_notice(CloudPage& page, LocalText text, NoticeTone tone = NoticeTone::Done);

// The display text of a client error.
std::string error_text(const cl::CloudClientError& e);
// `format_size` of a byte count (counts past INT64_MAX shown as INT64_MAX).
std::string size_text(std::uint64_t n);
// `size_text`, or the catalogue's "unlimited" for a limit of 0.
std::string cap_text(std::uint64_t n);

// The status bar's transport line: "Transport: {proto}" with the cached
// client's protocol label, then "  ⚡ uploads: QUIC" while QUIC uploads are
// on; none before the page has a client whose request was answered.
std::optional<std::string> transport_line(const CloudPage& page);
// The status bar's account summary: "{plan} · {used} / {cap}".
std::string account_summary_text(const cl::CloudStatus& s);
// "Plan: {PLAN}" (the plan in upper case).
std::string plan_text(std::string_view plan);

// What the reducer asks the page to start next.
struct FollowUps {
  bool listing = false, status = false, shares = false;
  std::optional<PasteRequest> paste;  // a paste that goes on after a confirmed item
};
// Applies one job result to the page (the drain's step for each message).
// `now`: the frame's monotonic time (the transfer row's rate).
FollowUps apply_cloud_message(CloudPage& page, CloudMsg m, CloudTime now);
// The paste's outcome on the page: notice or error, the held conflict, the
// clipboard after a finished move.
void apply_paste_outcome(CloudPage& page, PasteOutcome outcome);
// The rate a finished transfer's notice shows (bytes a second): none when
// it moved nothing, ran 50 ms or less (too short to tell) or moved so few
// bytes that the rate's text would read zero.
std::optional<double> shown_transfer_rate(std::uint64_t bytes, double seconds);
// Whether a paste's end asks for the listing and the status again: it ended,
// or it stopped at a conflict after placing some items.
bool paste_refreshes(const PasteOutcome& outcome);

// Why the picker's target is refused (the text), or none when allowed.
std::optional<std::string> picker_refusal(const FolderPicker& picker);
// The picker for the listed entries: the current folder chosen, it and
// every folder above it expanded. The folders to list, root first.
std::vector<std::string> open_picker(CloudPage& page, const std::vector<std::size_t>& indices, bool move);

// Selection rules of a click (index, Ctrl/command held, Shift held).
void select_entry(CloudPage& page, std::size_t index, bool toggle, bool range);
// The items of the listed indices (missing indices skipped).
std::vector<ClipItem> clip_items(const CloudPage& page, const std::vector<std::size_t>& indices);
// Fills the clipboard; false (and no change) when no index is listed.
bool set_clipboard(CloudPage& page, const std::vector<std::size_t>& indices, bool cut);
// Leaving the folder: drops the selection, the rename and any held
// confirmation; sets the "pending action cancelled" notice when one was held.
void notify_pending_cancelled(CloudPage& page);
// The Files tab's keys of one frame: the toolkit's Copy, Cut and Paste
// commands and presses of Escape, Enter, Delete and F2.
struct FilesKeys {
  bool copy = false, cut = false, paste = false, escape = false, enter = false, del = false, f2 = false;
};
// The action those keys write, by the tab's rules in their order: while a
// rename runs only Escape counts (it cancels the rename); else Copy and Cut
// of a selection, Paste of a filled clipboard while not busy, Escape to
// clear a selection, Enter on one selected folder (while not busy; Enter
// ends the look-up whatever it finds), Delete of a selection and F2 on one
// selected file (both while not busy).
std::optional<CloudAction> files_shortcut(const CloudPage& page, const FilesKeys& keys, bool busy);

// The item menu of a row: its entries top to bottom (separators included)
// with the action each writes.
struct MenuEntry {
  enum class Kind : std::uint8_t { Item, Separator } kind = Kind::Item;
  std::string text;
  std::optional<CloudAction> action;
  std::string tip;       // hover text, when there is one
  bool danger = false;   // drawn in the error colour
};
std::vector<MenuEntry> item_menu_entries(const CloudPage& page, std::size_t index);

// The breadcrumbs of a folder path: the root and one crumb per segment
// (empty segments dropped); the last crumb is the current folder.
struct Crumb {
  std::string text;
  std::string path;  // the folder it goes to
  bool current = false;
  friend bool operator==(const Crumb&, const Crumb&) = default;
};
std::vector<Crumb> breadcrumbs_of(std::string_view path);

// Never a folder into itself or below itself; a move not when every item
// already lies in `dest`.
bool move_target_allowed(const std::vector<ClipItem>& items, std::string_view dest, bool move);
// Splits picked or dropped items by whether their name is taken in the
// current listing; the taken ones come back as a conflict.
struct UploadSplit {
  std::vector<UploadItem> free;
  std::optional<UploadConflict> held;
};
UploadSplit split_upload_items(const std::vector<cl::Entry>& entries, std::vector<UploadItem> items);

// The last component of a local path as text, or `fallback`.
std::string local_name(const std::filesystem::path& p, std::string_view fallback);
// `dest` when free, else "name (i).ext" (or "name (i)" for folders and
// names without an extension) for the first free i up to 9999, else
// "stem (copy)".
std::filesystem::path keep_both_path(const std::filesystem::path& dest, bool is_dir);
// The name of the n-th copy in the same folder: "a (copy).txt", "a (copy 2).txt".
std::string copy_name(std::string_view name, bool is_dir, std::uint64_t n);

// Share forms.
inline constexpr std::size_t kMaxShareName = 100, kMaxShareMessage = 255;
// None: fine; else the error text.
std::optional<std::string> validate_package_text(std::string_view name, std::string_view message);
// Blank: no limit (none); a whole number > 0; else the error text.
Expected<std::optional<std::uint64_t>, std::string> parse_share_limit(std::string_view text);
// Blank: keep (none); a whole number >= 0 (0 unlimited); else the error text.
Expected<std::optional<std::uint64_t>, std::string> parse_edit_limit(std::string_view text);
// Seconds of the create dialog's expiry choice (0 never, 1 h, 24 h, 7 d, 30 d).
std::optional<std::uint64_t> share_expiry_secs(std::uint8_t choice);
// The create request body (seven members, in order), or the form's error.
Expected<std::string, std::string> share_create_body(const CloudPage& page);
// The update body for the edit dialog ("{}" when nothing changes), or the error.
Expected<std::string, std::string> share_update_body(const CloudPage& page);
// The message line under a share dialog's fields and whether its form may
// be sent: the dialog's own error, else the name or message check's error,
// else the dimmed help line; valid when no error shows and the limit parses.
struct ShareFormLine {
  std::string text;
  bool error = false;
  bool valid = false;
  friend bool operator==(const ShareFormLine&, const ShareFormLine&) = default;
};
ShareFormLine create_share_line(const CloudPage& page);
ShareFormLine edit_share_line(const CloudPage& page);
// The download-limit field changed: its check's error becomes the dialog's
// error line, or the line is cleared when the text parses.
void share_limit_edited(CloudPage& page);
void edit_limit_edited(CloudPage& page);
// The name a share row shows: its trimmed name, else the last segment of its path.
std::string share_display_name(const cl::ShareInfo& s);
// "mailto:?subject=…&body=…" for a created link: the display name in the
// subject, and the name, the message (when not blank) and the link line in
// the body, one empty line apart.
std::string share_mailto(std::string_view name, std::string_view message, std::string_view url);
// Percent-encoding of a mailto component (RFC 6068: unreserved bytes stay).
std::string mailto_encode(std::string_view text);

// One card of the speed-test result: what was measured, its rate in bytes
// per second and the breakdown under it (texts translated).
struct SpeedResultCard {
  std::string title;
  std::string subtitle;
  double speed = 0;
  std::string detail;
  // The lane gave no rate: what is shown in place of it (the dial at 0).
  std::optional<std::string> no_rate;
};
// Upload, QUIC upload, Download. A QUIC lane without a rate reads "not
// available" when the test tried it (`quic_tried`: QUIC uploads were on, but
// the server has no QUIC plane or the upload did not run over QUIC), else
// "not measured".
std::array<SpeedResultCard, 3> speed_result_cards(const cl::SpeedtestRecord& r, bool quic_tried = true);
// The three dials' common full scale in display units (`bytes_unit`: MB/s,
// else Mbit/s): from the faster parallel rate and the QUIC rate when measured.
double speed_result_scale(const cl::SpeedtestRecord& r, bool bytes_unit);

}  // namespace zorva::gui
