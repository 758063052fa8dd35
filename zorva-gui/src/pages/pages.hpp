// The views and pages of the central panel. Each draws from the application
// record and hands user intents back through it (page switches, picks to
// start); none waits on I/O. The pages' own state and reducers live beside
// them; this build carries the frame of each page.
#pragma once

#include "main/gui_app.hpp"

#include <zorva/gui/texts.hpp>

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
// Paths dropped onto the window while the cloud page shows; uploaded by its
// next frame when it shows its connected Files tab.
void take_cloud_drops(GuiApp& app, std::vector<std::string> paths);
void show_requests_page(GuiApp& app, bool signed_in);
// Once per frame, on every page: the Request files page's results, its
// background refresh of portals and packages, and one notification per
// newly completed package.
void update_requests(GuiApp& app);
// The Activity page's received packages: the five newest complete ones.
void activity_requests_section(GuiApp& app);
// The header of the Send and Receive pages: 4 points, the title, 10 points.
void page_header(GuiApp& app, bool running);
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
// The session parts of the pages (session_pages.cpp).
void session_status_block(GuiApp& app, const TransferState& state);
void send_session_controls(GuiApp& app, bool running);
// The "Code" row: the hidden-until-start note or the code field, Copy or
// Paste, and on the Send page the code style.
void transfer_code_row(GuiApp& app, bool is_send, bool running);
void receive_session_controls(GuiApp& app, bool running);
void start_page_banner(GuiApp& app);
// The card (or, once kept, the strip) shown on the other transfer page while
// a session runs; true while the card covers the page.
bool session_conflict(GuiApp& app, bool running);

}  // namespace zorva::gui
