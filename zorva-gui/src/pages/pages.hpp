// The views and pages of the central panel. Each draws from the application
// record and hands user intents back through it (page switches, picks to
// start); none waits on I/O. The pages' own state and reducers live beside
// them; this build carries the frame of each page.
#pragma once

#include "main/gui_app.hpp"

#include <zorva/core/rt.hpp>
#include <zorva/gui/texts.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::agent {
struct HostedFileInfo;
}

namespace zorva::gui {

class Runtime;

using texts::kPageNotAvailable;

void show_start_page(GuiApp& app, bool running, float scroll_height);
void start_page_footer(GuiApp& app);
// The sections of the Settings page, in the order of its list.
enum class SettingsSection : std::uint8_t { General, Profile, Branding, Connection, Security, Update, Help };
inline constexpr std::string_view kSettingsSections[] = {
    "settings.sec_general", "settings.sec_profile", "settings.sec_branding", "settings.sec_connection",
    "settings.sec_security", "settings.sec_update", "settings.sec_help"};
void settings_section_list(GuiApp& app);
// `running`: a transfer runs, which locks the Connection section.
void settings_content(GuiApp& app, bool running);
// Over the settings sections: why the last change cannot be kept, while it
// cannot (nothing otherwise).
void settings_write_line(const GuiApp& app);
// The diagnostics summary is counted again when the Security section shows
// next (after a clear or a profile change).
void reset_diagnostics_summary();
void activity_page_body(GuiApp& app);
void speedtest_view(GuiApp& app);
// Raises the cancel flags of a running speed test and benchmark.
void speedtest_page_on_exit(GuiApp& app);
void show_contacts_page(GuiApp& app);
// Returns true when the page asks for an account refresh.
bool show_cloud_page(GuiApp& app, bool signed_in);
// The "Account & usage" window while it is open, over any page; it closes
// by itself when the cloud status is not known.
void cloud_account_window(GuiApp& app);
// Paths dropped onto the window while the cloud page shows; uploaded by its
// next frame when it takes a drop (else ignored).
void take_cloud_drops(GuiApp& app, std::vector<std::string> paths);
// The folder a drop would be uploaded into ("" at the root), while the page
// takes a drop: it is connected, not reading its status or listing, on its
// Files tab, and shows no dialog.
std::optional<std::string> cloud_drop_folder(const GuiApp& app);
void show_requests_page(GuiApp& app, bool signed_in);
// Once per frame, on every page: the Request files page's results, its
// background refresh of portals and packages, and one notification per
// newly completed package.
void update_requests(GuiApp& app);
// The Activity page's received packages: the five newest complete ones.
void activity_requests_section(GuiApp& app);
// The header of the Send and Receive pages: 4 points, the row that starts
// and stops transfers (or, while the other page's session runs, the title),
// 10 points.
void page_header(GuiApp& app, bool running);
// The start (or stop) buttons and the route panel with the peer speed test.
void transfer_header_row(GuiApp& app, bool running);
// Whether the start buttons are enabled (no transfer running): a code of 26
// bytes or more with files to send, or with a destination folder; on the
// Receive page also an accepted @tag offer while the code is empty or "t#…".
bool header_can_start(const GuiApp& app, bool tag_target);
// Starts a file or folder dialog on the runtime (at most one at a time); its
// answer goes to the send list, or with `save_to` to the Receive page's
// folder.
void start_pick(GuiApp& app, bool folder, bool save_to);
// Folds the answers of the file dialogs into the send list and the notices.
void take_pick_results(GuiApp& app);
// Send, Receive and Storages.
void show_transfers_page(GuiApp& app, bool running);
// The red "update required" notice while the server refuses this version
// (nothing otherwise), then 4 points of space; the Transfers, Contacts,
// Cloud and Requests pages draw it above their notices.
void show_update_notice(GuiApp& app);
// The Storages page (storage_page.cpp).
void show_storage_page(GuiApp& app);
// The Storages page's running transfers on the Activity page (nothing when
// there are none).
void activity_storage_section(GuiApp& app);
// Whether the Storages page has transfers running.
bool storage_transfers_running(const GuiApp& app);
// Every frame, whatever the page: how long each storage transfer's bytes
// have stood still (storage/storage_state.hpp, sample_storage_stalls).
void watch_storage_transfers(GuiApp& app);
// The status bar's line for the first storage transfer whose bytes stand
// still ("waiting for {who} …", the integration's name), or none.
std::optional<std::string> storage_wait_line(const GuiApp& app);
// The cloud page's running uploads, downloads and pastes on the Activity
// page, with their Cancel buttons (nothing when there are none).
void activity_cloud_section(GuiApp& app);
// Whether the cloud page has transfers running; the results its jobs left
// since it was last drawn are applied first.
bool cloud_transfers_running(GuiApp& app);
// Another account (or none) is active. Each drops what its page holds of
// the previous one and starts again for the active account under the
// preferences just read: the Storages page (its integrations read again),
// the cloud page and the Request files page. Nothing for a page not yet made.
void reset_storage_page(GuiApp& app);
void reset_cloud_page(GuiApp& app);
void reset_requests_page(GuiApp& app);
// The signed-in account is going: its cloud and storage transfers stop and
// their rows go; the tasks, to be awaited off the user-interface thread.
std::vector<std::shared_ptr<rt::Task>> stop_cloud_transfers(GuiApp& app);
std::vector<rt::Task> stop_storage_transfers(GuiApp& app);
// The profile's key came or changed for the same account: the Storages
// page reads its integrations again.
void reload_storage_page(GuiApp& app);
// The two rows of the transfer form, inside its table: the code (or the
// @tag target, or the session's peer) and the files or the destination.
void show_transfer_view(GuiApp& app, bool running, bool to_tag, float column_width, float list_height);
// The "Code" row: the hidden-until-start note or the code field (wrapped
// once shown), Copy or Paste, and on the Send page the code style.
void transfer_code_row(GuiApp& app, bool is_send, bool running, float field_width);

// The Files cell of the Send page (send_panel.cpp): what it asks for.
struct SendPanelRequests {
  bool pick_files = false, pick_folder = false, clear_files = false;
  std::optional<std::uint64_t> remove;  // an entry's id
};
void send_files_panel(GuiApp& app, const std::vector<agent::HostedFileInfo>& entries, float drop_width, bool running,
                      const std::optional<std::string>& size_note, float list_max_height, SendPanelRequests& req);
// One dash of the drop zone's border.
struct DashSegment {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  friend bool operator==(const DashSegment&, const DashSegment&) = default;
};
// The dashes of one side from `a` to `b`: `dash` on, `gap` off, from the
// side's start; a dash cut by the corner ends there.
std::vector<DashSegment> dash_segments(float ax, float ay, float bx, float by, float dash, float gap);

// The Receive page's file list (receive_list.cpp): the line kept above it
// for why the receive waits for its link, the header with "Download all"
// and the rows. The rows' buttons take clicks while the session is connected
// (`Live`), are drawn disabled while it reconnects (`Waiting`), and go once
// the receive ended (`None`); each row keeps its place meanwhile.
enum class ListButtons : std::uint8_t { Live, Waiting, None };
void receive_list_section(GuiApp& app, const TransferState& s, ListButtons buttons);
// done / total x 100, truncated, 0..100; 0 for a total of 0.
int overall_percent(std::uint64_t done, std::uint64_t total);
// "Download all": a row not being hashed that is listed or paused.
bool download_all_enabled(const std::vector<FileRow>& rows);
// A saved file's average rate as whole bytes (not a number: 0).
std::uint64_t saved_rate_bytes(double rate);

// The session parts of the pages (session_pages.cpp).
// The live status block: relay warning, progress, rates, bottleneck, paths,
// fan-out receivers (phase 2), the failure text (phase 4).
void show_transfer_status(GuiApp& app);
// The activity view's card of the running session.
void session_panel(GuiApp& app, const TransferState& s, bool running);
// "bn.<name>" of an engine bottleneck, empty for none.
std::string_view bottleneck_key(std::uint8_t kind);
// "#" and the part of a fan-out receiver's id before its first "#".
std::string receiver_label(std::string_view id);
void start_page_banner(GuiApp& app);
// The card (or, once kept, the strip) shown on the other transfer page while
// a session runs; true while the card covers the page.
bool session_conflict(GuiApp& app, bool running);

}  // namespace zorva::gui
