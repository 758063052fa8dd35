// The pieces the cloud page's files share between its body
// (cloud_page.cpp) and its Shared links tab and share dialogs
// (cloud_shares.cpp): the frame's action slot, the colours of its message
// lines, the dialog window and the small drawing helpers.
// User-interface thread only.
#pragma once

#include "cloud/cloud_model.hpp"
#include "cloud/cloud_texts.hpp"
#include "main/gui_app.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::gui::cloud_ui {

inline constexpr Rgba kErrorRed{220, 80, 80, 255};
inline constexpr Rgba kNoticeGreen{70, 165, 95, 255};
inline constexpr Rgba kWhite{255, 255, 255, 255};

// The frame's action slot: the later write wins.
struct Slot {
  std::optional<CloudAction> action;
  void set(CloudAction a) { action = std::move(a); }
};

std::string tr(const ctext::Text& t);
std::string trf(const ctext::Text& t, const std::vector<std::pair<std::string_view, std::string>>& pairs);

// A window of the page, centred when it appears, `width` points wide.
bool begin_window(const std::string& title, float width, bool* open);
// Enter and Escape of the window in focus this frame; Enter is left out
// while `enter_blocked` (a multi-line field has the keyboard) or while a
// single-line text field is being edited in a frame without Enter.
DialogKeys keys_of_dialog(bool enter_blocked = false);
// The focus request `target` taken by the next item, once.
void focus_once(CloudPage& page, std::uint8_t target);
// A single-line text field 'width' wide with its hint; true when its text
// changed this frame.
bool text_field(const char* id, std::string& value, float width, std::string_view hint = {}, bool password = false);
// A multi-line field of `rows` rows with a hint painted while it is empty;
// true when its text changed. `active` tells whether it holds the keyboard.
bool text_area(const char* id, std::string& value, float width, int rows, std::string_view hint, bool& active);
// A label cut with an ellipsis to `width` (the whole text as hover text
// when cut).
void cut_label(std::string_view text, float width, const ui::LabelStyle& style = {});
// Places the next item of `width` in the middle of the available width.
void centre_next(float width);
// Whom the page's requests go to ("" before its client is made).
std::string_view server_of(const CloudPage& page);
// A list's first listing, centred: the spinner, "listing…" and whom the
// page waits for.
void listing_centred(const CloudPage& page);

// The Shared links tab (header row, help line, the table or its empty state).
void shares_tab(const GuiApp& app, CloudPage& page, Slot& slot);
// The three share windows.
void share_dialog(GuiApp& app, CloudPage& page, Slot& slot);
void edit_share_dialog(CloudPage& page, Slot& slot);
void revoke_dialog(CloudPage& page, Slot& slot);

}  // namespace zorva::gui::cloud_ui
