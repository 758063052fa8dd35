// The pure steps of the application record: page switching, titles, the
// start-page switch, notifications and cards, the status message, the modal
// test, window fitting and the other per-frame bookkeeping. No drawing and no
// I/O: every input (time, focus, window rectangles, keys) comes in as values.
#pragma once

#include "main/gui_app.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::gui {

struct ChatState;

// A fresh transfer code in the configured style (words or base32).
std::string fresh_code(bool words);

// Phase 1 or 2 of the shared transfer state.
bool transfer_running(const Shared<TransferState>& progress);

// Clears the five views; on a real page change sets the page, drops the
// pending item and, unless a transfer runs, empties the code for Receive or
// fills an empty code for Send.
void set_transfer_mode(GuiApp& app, Page page);
// Opens one view and closes the other four.
enum class View : std::uint8_t { Settings, Activity, Start, Speedtest, Contacts };
void open_view(GuiApp& app, View view);
bool any_view_open(const GuiApp& app);

// Catalogue key of the current view's title (settings, activity, speed test,
// contacts, then the page).
std::string_view page_title_key_name(const GuiApp& app);
std::string page_title_key(const GuiApp& app);
// The name of what covers the central panel, by the same precedence (start
// first): "start", "settings", ..., else the page ("send", "receive",
// "cloud", "storages", "requests").
std::string_view view_name(const GuiApp& app);

// `ZORVA_GUI_PAGE` (trimmed, ASCII lower-cased): "send", "receive", "cloud",
// "s3"/"storages", "request", "activity", "contacts", "settings",
// "speedtest", "speedtest-hardware"; anything else changes nothing.
void apply_start_page(GuiApp& app, std::optional<std::string_view> value);

// Carries out the navigation requests a page handed back after drawing.
void apply_page_actions(GuiApp& app, std::vector<PageAction> actions);

// Adds a card (at most 4, oldest dropped; its texts are put into words when
// drawn, so they follow a language change) and, while the window has no focus,
// asks for attention and shows a system notification.
void notify(GuiApp& app, LocalText title, LocalText body, CardAction action);
// Drops the cards 8 or more whole seconds old.
void expire_cards(GuiApp& app, SteadyTime now);
// Performs the action of a clicked card and removes it.
void click_card(GuiApp& app, std::size_t index);
// One notice for connection requests that arrived since the last frame while
// the window had no focus.
void connection_notice(GuiApp& app);

// The status message's strength now: none when it is gone (then cleared),
// else its alpha (1 for the first 1.4 s, fading to 0 at 1.8 s).
std::optional<float> status_message_alpha(GuiApp& app, SteadyTime now);
void set_status_message(GuiApp& app, LocalText text);

// The first-run security-level dialog is shown: no level was chosen and the
// profile is readable (a locked profile's settings hold the choice).
bool security_dialog_due(const GuiApp& app);
// The three security levels in the order they are offered (Simple,
// Standard, Paranoid), their texts translated now.
struct SecurityLevelChoice {
  std::string label;
  int level = 0;
  std::string hint;
};
std::vector<SecurityLevelChoice> security_level_options();
// Commits a security level: the effective level, the choice the settings
// save, the first-run dialog's selection and the engine's copy.
void commit_security_level(GuiApp& app, std::uint8_t level);
// Whether a modal dialog owns the keyboard this frame.
bool compute_modal_active(const GuiApp& app);

// Takes the hardware-test result slot (benchmark, error or nothing).
void take_hardware_result(GuiApp& app);
// Hands a benchmark to the engine: the hardware ceilings of the diagnostics
// rows, and the cipher rates of the automatic cipher choice when the record
// has the ChaCha20 figure (both 0 unless both are finite and positive).
void publish_hardware_bench(const HardwareBench& bench);

// A "t#" tag-room code left after its transfer: a fresh code on the Send page,
// empty elsewhere.
void reset_stale_tag_code(GuiApp& app, bool running);
// The drop step: on the Send page (whatever view covers it) the dropped
// paths join the send list (once each) and a Start view gives way to the
// Send page; on other pages drops are ignored.
void take_dropped_paths(GuiApp& app, std::vector<std::string> paths);
// The hint over the window while files are dragged over it: what a drop
// would do on this page and view, or nothing where a drop is not taken.
std::optional<std::string> drop_hint_text(const GuiApp& app);
// The name a cloud folder path shows in that hint: its last part, the
// root's name for the root (and for a path that ends in "/").
std::string drop_folder_name(std::string_view folder);
// Appends engine notices and keeps the newest 50.
void append_notices(GuiApp& app, std::vector<LocalText> more);
void trim_notices(std::vector<LocalText>& notices);

// The window fit: commands to the window, or none while the report is not
// usable yet. `fitted` is set once a usable report arrived.
struct FitCommands {
  std::optional<std::pair<float, float>> inner_size;
  std::optional<std::pair<float, float>> outer_pos;
};
std::optional<FitCommands> fit_window(const FrameEnv& env);

// Links shown in the status bar: the transfer's links, else the selected
// adapters that have a usable, non-virtual address (at least 1), else 1.
std::size_t status_link_count(const GuiApp& app, const TransferState& state);

// Machine interfaces and addresses, in the order the system reports them;
// then each interface that has no address, with an empty one, not usable.
std::vector<LocalAddr> list_local_addrs();
LocalAddr classify_local_addr(std::string name, std::string addr);
void refresh_local_addrs(GuiApp& app, SteadyTime now,
                         const std::function<std::vector<LocalAddr>()>& list = list_local_addrs);

// The keys that matter to the frame, as reported for this frame.
struct ShortcutKeys {
  bool ctrl = false;
  int digit = 0;       // 1..8 pressed this frame, else 0
  bool comma = false;  // pressed this frame
  bool escape = false; // pressed this frame
  bool popup_open = false;  // a pop-up or menu was open in the frame before
};
// Ctrl+1..8 and Ctrl+comma, then Escape closes the views unless a modal owns
// the keyboard or the Escape is the one that closes an open pop-up.
void apply_shortcuts(GuiApp& app, const ShortcutKeys& keys);

// The transfer queue's step for one frame: nothing, the next queued
// transfer, or the end of the run. It advances only while a run is active
// and the current transfer has moved all its data, connected still or ended
// after it.
enum class QueueStep : std::uint8_t { None, StartNext, Complete };
QueueStep queue_step(bool queue_active, Phase phase, bool data_moved, bool queue_empty);

// The Contacts badge: the unread messages of all chats but the muted ones.
std::uint64_t unread_chat_count(const ChatState& chats);

// Whether the frame must come back within 150 ms with no input (a transfer, a
// busy firewall probe or a send-list entry still being prepared).
bool needs_pacing_repaint(const GuiApp& app, bool running, bool catalog_pending);

}  // namespace zorva::gui
