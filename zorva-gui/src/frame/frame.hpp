// The per-frame update of the application record and the panels it lays out:
// status bar, navigation column, central page, toast and notification cards.
//
// `update` runs on the user-interface thread between the toolkit's NewFrame
// and Render, once per frame, with `app.env` filled by the window layer. It
// never waits: shared records are locked only to copy, blocking work is
// spawned on the runtime.
#pragma once

#include "main/gui_app.hpp"
#include "main/app_logic.hpp"
#include "main/settings_map.hpp"
#include "ui/theme.hpp"

#include <functional>
#include <vector>

namespace zorva::gui {

// What the frame asks of the process (the save guards, the address list);
// tests hand in stand-ins.
struct FrameServices {
  SaveEnv save;
  std::function<std::vector<LocalAddr>()> list_addrs;
  SystemTheme system_theme = SystemTheme::Unknown;
};

void update(GuiApp& app, const FrameServices& services);

// The keyboard shortcuts of this frame, read from the toolkit's input: Ctrl
// with 1..8 or comma, and Escape (the window layer feeds the GLFW key codes,
// which equal ASCII for digits and the comma).
ShortcutKeys read_shortcut_keys();

// Panels (frame/*.cpp).
// The status bar's connection state: its catalogue key and dot colour
// ("Hosting — share the code" for a connected session of the Send page, and
// for one whose host waits for its receiver to come back or for the next
// one: `host_waits`, amber then).
struct StatusStateLabel {
  std::string_view key;
  Rgba dot;
};
StatusStateLabel status_state_label(Phase phase, Page side, bool host_waits = false);
// The status bar's firewall shield: only while the firewall is on and the
// probe found no rule of this program. Amber while the rule is being added,
// green once it was, red while the user is asked to allow one.
struct FirewallShieldLook {
  Rgba colour;
  std::string tip;  // the hover text
};
std::optional<FirewallShieldLook> firewall_shield_look(const FirewallStatus& fw);
// The status bar's line for a cloud or storage transfer whose bytes stand
// still (the first such), or none.
std::optional<std::string> background_wait_line(const GuiApp& app);
// The rates are bytes per second, none while not known yet.
void status_bar_content(GuiApp& app, const TransferState& state, std::optional<double> down_rate,
                        std::optional<double> up_rate, std::size_t link_count);
void nav_panel_frame(GuiApp& app, bool collapsed);
void show_current_page(GuiApp& app, bool running);
// The toast at the bottom centre and the cards at the top right.
void draw_status_message(GuiApp& app);
void draw_cards(GuiApp& app);
// The modal dialogs (dialogs.cpp): the front SAS request, and the stop
// question while `show_stop_dialog` is set (`escape`: pressed this frame).
void sas_dialog(GuiApp& app);
// The first-run question of the security level while no level is chosen
// (`enter`: pressed this frame; Escape does not put it off).
void security_level_dialog(GuiApp& app, bool enter);
void stop_dialog(GuiApp& app, bool escape);
// The start-over question of a locked profile, the diagnostics clear
// question and the firewall window, each while its flag is set.
void reset_profile_dialog(GuiApp& app, bool escape);
void diagnostics_clear_dialog(GuiApp& app, bool escape);
void firewall_dialog(GuiApp& app, bool escape);
// The firewall pieces (dialogs.cpp): the spinner with the busy text, and
// the readiness chip of the start page (nothing until the probe found the
// firewall on; a click opens the firewall window).
void firewall_busy_row();
void firewall_chip(GuiApp& app, float text_size = 15);
// The transport quick switch, opened from the status bar's network path.
void connection_dialog(GuiApp& app, bool escape);
// The peer speed-test window while one is open (peer_speedtest_dialog.cpp).
void peer_speedtest_dialog(GuiApp& app, bool escape);

// Dialog pieces (dialogs.cpp): the dimming layer in front of the panels, and
// a centred dialog `width` points wide that the caller ends with ImGui::End
// (`open`: a title-bar close control that clears it).
void dim(std::uint8_t alpha);
bool begin_dialog(const std::string& title, float width, bool* open = nullptr);

}  // namespace zorva::gui
