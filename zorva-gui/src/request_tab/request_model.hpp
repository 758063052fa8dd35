// The Request files page's state record, its editor form, the one user
// action per frame, the one result each background task hands back, and
// the pure rules over them: the form check, the gigabyte fields, the mail
// link, the requests built from the form, the package merge and the
// reducer that applies a task's result. The tasks are request_tasks.hpp;
// the drawing is pages/requests_page.cpp.
//
// Names. Where two descriptions of the page name one field differently, the
// record keeps the name of the one that defines it:
//   RequestResult            = RequestMsg
//   results_rx / tx, rx      = RequestPageState::channel (one shared queue;
//                              tasks hold a reference, the page drains it)
//   cloud_status             = status
//   page_error / load_error  = error;  dialog_error = editor.error
//   kept_warning             = warning; needs_sign_in = session_rejected
//   dialog / form            = editor;  dialog_saving = editor.saving
//   portal_delete / package_delete
//                            = confirm_delete_portal / confirm_delete_package
//   focus_target 0/1/2/3     = focus_dialog Editor/DeletePortal/DeletePackage/None
//   FolderPicker             = RequestFolderPicker (the cloud page has its own)
//   picker_path, picker_*    = picker->path, picker->folders, ...
//   portal_busy              = action_busy
//   packages_polling         = poll_busy (also the frame update's
//                              "packages_loading" of its background fetch)
//   packages_since / since   = poll_since; notify_watermark = announce_after
//   new_packages             = package_notifications
//   refreshed_at             = bg_refreshed_at (the frame update's timer)
//   retry_at                 = last_refresh (the page's own timer)
//   parse_gib / portal_gb_field = parse_gb;  format_gib = format_gb
//   clear_new_package_ids    = clear_new_packages
//   request_cloud_client / cloud_client_for = request_client
//   DismissErrors            = ract::DismissMessages
//   SetPortalEnabled         = ract::SetEnabled
//   PickerOpen               = ract::PickerOpenFolder
//   ConfirmPortalDelete ...  = ract::ConfirmDeletePortal ...
//
// User-interface thread only, except the channel, which tasks share through
// its lock.
#pragma once

#include "i18n/i18n.hpp"
#include "platform/page_jobs.hpp"

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/portals.hpp>
#include <zorva/cloud/records.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

namespace zorva::rt {
class Runtime;
}  // namespace zorva::rt

namespace zorva::gui {

namespace cl = zorva::cloud;
using ReqClock = std::chrono::steady_clock;
using ReqTime = ReqClock::time_point;

// ---------------------------------------------------------------- form

enum class EditorMode : std::uint8_t { Closed, New, Edit };

struct PortalForm {
  EditorMode mode = EditorMode::Closed;
  std::optional<cl::Portal> editing;  // the snapshot, while mode is Edit
  std::string name, dest, message, password, max_package, daily_cap, recipients;
  std::optional<std::string> error;
  std::size_t expiry = 0;  // row of expiry_choices(mode == Edit)
  bool require_email = true;
  bool remove_password = false;
  bool saving = false;
  bool open() const { return mode != EditorMode::Closed; }
};

struct RequestFolderPicker {
  std::string path;  // "" the cloud root
  std::vector<std::string> folders;
  std::optional<std::string> error;
  bool loading = false;
};

enum class DialogFocus : std::uint8_t { None, Editor, DeletePortal, DeletePackage };

// Field limits in characters (Unicode scalar values).
inline constexpr std::size_t kNameMax = 100, kMessageMax = 1000, kRecipientsMax = 1000;

// One row of an expiry drop-down: its text and the `expiresSecs` it sends
// (none: the member is left out).
struct ExpiryChoice {
  std::string_view key, text;
  std::optional<std::uint64_t> secs;
};
// The four rows for a new portal, or the five while editing.
std::vector<ExpiryChoice> expiry_choices(bool editing);
// What `index` sends; none outside the table.
std::optional<std::uint64_t> expiry_secs(bool editing, std::size_t index);

// A gigabyte field: blank (the service's default), a byte count, or invalid.
struct GbField {
  enum class Kind : std::uint8_t { Blank, Bytes, Invalid };
  Kind kind = Kind::Blank;
  std::uint64_t bytes = 0;
  friend bool operator==(const GbField&, const GbField&) = default;
};
// Trimmed; "," read as "."; a finite decimal number above 0, times 2^30,
// rounded, capped at the largest unsigned 64-bit value.
GbField parse_gb(std::string_view text);
// "" for 0; else bytes / 2^30 with two decimals, trailing zeros and point removed.
std::string format_gb(std::uint64_t bytes);

// The first problem of the form, translated; none when it may be sent.
std::optional<std::string> validate_portal_form(const PortalForm& form);

// The blank form of "New portal".
PortalForm new_portal_form();
// The form that edits `p` (password blank, expiry "(keep current)").
PortalForm portal_form_from(const cl::Portal& p);
// The members that differ from the snapshot; empty when nothing changed.
// Only for mode Edit.
cl::PortalSettings portal_update_patch(const PortalForm& form);
// The create request; `name` and `require_email` always set.
cl::PortalSettings portal_create_request(const PortalForm& form);
bool patch_empty(const cl::PortalSettings& s);

// Trimmed of white space, then of "/" at both ends.
std::string normalize_folder_path(std::string_view text);
// "mailto:?subject=…&body=…", both parts percent-encoded over their bytes.
std::string mailto_link(const cl::Portal& p);
// Every byte but A-Z a-z 0-9 - . _ ~ as %XX (upper-case hex).
std::string mail_encode(std::string_view text);

// Paid plans: "basic", "premium", "max" (trimmed, ASCII lower-cased).
bool plan_has_portals(std::string_view plan);
bool portal_expired(const cl::Portal& p, std::int64_t now);
// Enabled, not revoked, not expired: offered in the send-request menu.
bool portal_live(const cl::Portal& p, std::int64_t now);
// The Name cell's tag key: "request.deleted", "request.expired",
// "request.disabled" or none.
std::optional<std::string_view> portal_state_tag(const cl::Portal& p, std::int64_t now);

// The sender: `senderName` trimmed, else `senderEmail` trimmed, else "anonymous".
std::string package_sender(const cl::Package& p);
// `packageName` as stored when it holds a non-space, else "(untitled)".
std::string package_title(const cl::Package& p);
// The delete title's name: the title when named, else the sender name, the
// e-mail, "(untitled)".
std::string package_display_name(const cl::Package& p);
// `completedAt`, else `createdAt`.
std::int64_t package_activity_time(const cl::Package& p);
// Newest first, stable.
void sort_packages(std::vector<cl::Package>& packages);
// The first `n` complete packages, in list order.
std::vector<cl::Package> recent_complete_packages(const std::vector<cl::Package>& packages, std::size_t n);

// ---------------------------------------------------------------- actions

namespace ract {
// clang-format off
struct ShowPortals {}; struct ShowPackages {}; struct Refresh {}; struct Retry {}; struct DismissMessages {};
struct ToggleShowDeleted {}; struct NewPortal {};
struct EditPortal { std::string token; };
struct SaveEditor {}; struct CancelEditor {};
struct SetEnabled { std::string token; bool enabled = false; };
struct Duplicate { std::string token; };
struct CopyLink { std::string url; };
struct OpenPage { std::string url; };
struct SendRequest { std::string token; };
struct AskDeletePortal { std::string token; };
struct ConfirmDeletePortal {}; struct CancelDeletePortal {};
struct AskDeletePackage { std::string id; };
struct ConfirmDeletePackage {}; struct CancelDeletePackage {};
struct OpenPicker {};
struct PickerOpenFolder { std::string path; };
struct PickerChoose {}; struct PickerClose {};
struct OpenInCloud { std::string path; };
struct SignIn {};
// clang-format on
}  // namespace ract

using RequestAction =
    std::variant<ract::ShowPortals, ract::ShowPackages, ract::Refresh, ract::Retry, ract::DismissMessages,
                 ract::ToggleShowDeleted, ract::NewPortal, ract::EditPortal, ract::SaveEditor, ract::CancelEditor,
                 ract::SetEnabled, ract::Duplicate, ract::CopyLink, ract::OpenPage, ract::SendRequest,
                 ract::AskDeletePortal, ract::ConfirmDeletePortal, ract::CancelDeletePortal, ract::AskDeletePackage,
                 ract::ConfirmDeletePackage, ract::CancelDeletePackage, ract::OpenPicker, ract::PickerOpenFolder,
                 ract::PickerChoose, ract::PickerClose, ract::OpenInCloud, ract::SignIn>;

struct NavOpenCloudFolder {
  std::string path;
};
struct NavSignIn {};
using NavRequest = std::variant<NavOpenCloudFolder, NavSignIn>;

// ---------------------------------------------------------------- results

// A package deletion that succeeded: removed, or kept because its folder
// held nothing (the folder's path).
struct PackageDeleteOutcome {
  std::optional<std::string> kept_path;
};

// A load's `sent`: its number among the loads of the page, taken when it
// was sent (RequestPageState::loads_sent).
namespace rmsg {
struct StatusLoaded { cl::CloudResult<cl::CloudStatus> result; std::uint64_t sent = 0; };
struct PortalsLoaded { cl::CloudResult<std::vector<cl::Portal>> result; std::uint64_t sent = 0; };
struct Created { cl::CloudResult<cl::PortalCreated> result; };
// The notice of the change.
struct PortalChanged { cl::CloudResult<LocalText> result; };
struct PackagesLoaded { cl::CloudResult<cl::PackagesSince> result; std::uint64_t sent = 0; };
// `full`: sent without a cursor.
struct PackagesPolled { cl::CloudResult<cl::PackagesSince> result; bool full = false; std::uint64_t sent = 0; };
struct PackageDeleted { cl::CloudResult<PackageDeleteOutcome> result; };
struct FolderListed { std::string path; cl::CloudResult<std::vector<cl::Entry>> result; };
}  // namespace rmsg

using RequestMsg = std::variant<rmsg::StatusLoaded, rmsg::PortalsLoaded, rmsg::Created, rmsg::PortalChanged,
                                rmsg::PackagesLoaded, rmsg::PackagesPolled, rmsg::PackageDeleted, rmsg::FolderListed>;

// Many senders (the tasks), one receiver (the page); never blocks.
using RequestChannel = ResultQueue<RequestMsg>;

// ---------------------------------------------------------------- state

// The frame update's background intervals: packages while the page shows a
// live portal, while another page shows, and portals when none is live.
struct BackgroundTimes {
  std::chrono::seconds watched{30}, away{120}, idle{600};
};

struct RequestPageState {
  RequestPageState();
  ~RequestPageState();
  RequestPageState(const RequestPageState&) = delete;
  RequestPageState& operator=(const RequestPageState&) = delete;

  bool show_packages = false;
  bool show_deleted = false;
  std::vector<cl::Portal> portals;
  bool portals_loaded = false, portals_loading = false;
  std::vector<cl::Package> packages;
  bool packages_loaded = false, packages_loading = false;
  std::optional<cl::CloudStatus> status;
  bool status_loading = false;
  bool session_rejected = false;
  bool action_busy = false;
  std::optional<LocalText> error, warning, notice, toast;  // put into words when drawn
  // `error` came from a load (the status, the portals, the packages): the
  // next list that loads (the portals, the packages) takes it away, as the
  // hub is back.
  bool error_from_load = false;
  // The loads are numbered as they are sent; `list_loaded` is the number of
  // the latest list load that succeeded. A load sent before it that fails
  // after it (a request the hub kept waiting while it was silent) failed on
  // a hub that has answered since: its failure is not shown.
  std::uint64_t loads_sent = 0, list_loaded = 0;
  PortalForm editor;
  std::optional<RequestFolderPicker> picker;
  std::optional<cl::Portal> confirm_delete_portal;
  std::optional<cl::Package> confirm_delete_package;
  DialogFocus focus_dialog = DialogFocus::None;
  std::optional<ReqTime> last_refresh;

  std::shared_ptr<RequestChannel> channel = std::make_shared<RequestChannel>();
  // The tasks' runtime and their count (the record waits for them when it
  // goes), and the handles of those that may still run: the record ends
  // them when it goes, so that the window's end waits on no request.
  PageJobs work;
  std::optional<cl::CloudClient> client;
  std::string client_key;

  std::optional<std::int64_t> poll_since, announce_after;
  bool poll_busy = false;
  std::optional<ReqTime> bg_refreshed_at;
  BackgroundTimes background_times;
  std::vector<std::string> new_package_ids;
  std::vector<cl::Package> package_notifications;
  std::unordered_set<std::string> seen_package_ids;

  bool busy() const { return status_loading || portals_loading || packages_loading || action_busy; }
  bool dialog_open() const {
    return editor.open() || picker.has_value() || confirm_delete_portal.has_value() ||
           confirm_delete_package.has_value();
  }
};

// Puts a full list in place: the cursors when absent, the list, the order.
void merge_packages(RequestPageState& s, cl::PackagesSince reply);
// Applies one result.
void apply_request_msg(RequestPageState& s, RequestMsg m);
// Applies every waiting result, in arrival order; never waits.
void drain_request_results(RequestPageState& s);
void clear_new_packages(RequestPageState& s);
// Another account (or none) is active: its portals, packages, status,
// dialogs, lines and package cursors go, the results still on their way are
// dropped with the old channel, and the page loads afresh when it shows
// next. The cached client, the runtime and the schedule's intervals stay.
void reset_requests_account(RequestPageState& s);

// The frame update's background schedule: what it starts in this frame.
enum class BackgroundStep : std::uint8_t { Nothing, PollPackages, LoadPortals };
// `away`: another page or an overlay shows. Sets `bg_refreshed_at` when it
// answers a step.
BackgroundStep background_step(RequestPageState& s, bool away, ReqTime now, const BackgroundTimes& t = {});

}  // namespace zorva::gui
