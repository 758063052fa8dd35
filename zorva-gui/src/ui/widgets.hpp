// Widgets the pages share: navigation entries, tabs, sort headers, menu rows,
// the shield glyph, the toggle switch, the notice panel, the empty state, the
// count badge, the character counter, the usage bar and the setting rows.
// Immediate mode: each call draws one frame of the widget into the current
// window and keeps no state between frames (the toggle's animation value is
// the toolkit's). User-interface thread only.
//
// The pure helpers at the top (no toolkit calls) are what the tables test.
#pragma once

#include "main/gui_app.hpp"
#include "ui/ui.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::gui {

// ---------------------------------------------------------------- pure helpers

// The fill of a usage bar: 0 for no use, else used / total capped at 1 and at
// least 0.008 (any use shows a sliver).
float usage_fraction(std::uint64_t used, std::uint64_t total);
// The bar's text: the percentage alone, or "label SIZE · PERCENT".
std::string usage_text(std::uint64_t used, std::uint64_t total, std::string_view label);

// The folder part of a relative path ("docs/img/" of "docs/img/a.png"; only "/"
// separates) and its indentation in points (12 per level, at most 72); none
// when the path has no "/".
struct FolderPrefix {
  std::string prefix;
  float indent = 0;
};
std::optional<FolderPrefix> folder_prefix(std::string_view path);

// Appends (label, trimmed value) when the trimmed value is not empty.
void push_nonempty_row(std::vector<std::pair<std::string, std::string>>& rows, std::string label,
                       std::string_view value);

// Text of the round count badge: the count up to 9, else "9+".
std::string count_badge_text(std::uint64_t count);

// Sort-header title: " ▼" (descending flag set) or " ▲" on the sorted column.
std::string sort_header_title(std::string_view title, bool is_sorted_column, bool descending);

// A cloud entry being dragged.
struct DraggedEntry {
  std::string path;  // "/"-separated, no leading "/"
  bool folder = false;
};
// Trailing "/" removed, then everything before the last "/" (empty at the root).
std::string parent_path(std::string_view path);
// Whether the entries may move into `target` (never a folder into itself or
// below itself; with `refuse_same_parent`, not when all already lie there).
// "waiting for <host:port>…" (key common.waiting_for) for the server that
// `server_url` names (`core::server_label`).
std::string waiting_for_text(std::string_view server_url);

bool can_move_into(const std::vector<DraggedEntry>& entries, std::string_view target,
                   bool refuse_same_parent);

// Modal dialog keys of one frame: Enter confirms unless taken or a listed field
// holds the focus; Escape cancels.
struct DialogKeys {
  bool confirm = false;
  bool cancel = false;
};
DialogKeys dialog_keys_from(int enter_presses, int escape_presses, bool any_field_focused,
                            bool enter_taken);

// The switch's knob position in [0, 1] of its travel: cubic ease-out of the
// toolkit's linear progress, towards on or towards off.
float toggle_ease(float linear_progress, bool towards_on);

// The addresses a transfer can bond, in list order: the usable addresses of
// adapters that are not virtual, IPv4 first: an IPv6 address only for an
// adapter without a usable IPv4 one (every usable IPv6 address when no
// adapter has one).
std::vector<LocalAddr> bondable_addrs(const std::vector<LocalAddr>& addrs);
// The selection after a check box of `addr` changed to `on`: appended at
// the end, or every copy removed.
void toggle_selected_addr(std::vector<std::string>& selection, const std::string& addr, bool on);

// The process-wide `ZORVA_GUI_ADVANCED` switch, read once.
bool advanced_mode();

// The colour of an avatar: an 8-entry palette chosen by a 131-multiplier hash
// of the display text's bytes.
Rgba avatar_colour(std::string_view display);

// ---------------------------------------------------------------- widgets

namespace ui {

// One page entry of the navigation panel, 34 points high: icon and label, or
// the icon alone (label as tooltip) when collapsed.
bool nav_button(bool collapsed, bool selected, std::string_view icon, std::string_view label);
// A tab of a strip, strong and underlined in `accent` when selected.
bool tab_button(Rgba accent, bool selected, std::string_view caption);
// A clickable column title; a click sets `request` to this column.
struct SortState {
  std::uint8_t column = 0;
  bool descending = false;
  std::optional<std::uint8_t> request;
};
void sort_header(SortState& state, std::uint8_t column, std::string_view title);
// A full-width (at least 200 points) menu row.
bool menu_row(std::string_view caption);
// A 14 x 16 point shield filled with `fill` (flat top, point at the bottom),
// with the pointing-hand cursor while hovered; returns whether it was clicked.
// The glyph is the last item: the caller adds its tooltip.
bool shield_icon(Rgba fill);
// An indeterminate spinner of `size` points in the text colour; while drawn
// it asks for frames at 20 per second.
void spinner(float size);
// The line of a page that waits for an answer of `server_url` (a URL or an
// address): "waiting for <host:port>…" in the window's language
// (`waiting_for_text`), weak, after a spinner of 14 points unless the row
// above has one.
void waiting_for_line(std::string_view server_url, bool with_spinner = true);
// The busy line of a list asked for again while its rows stay in view: a
// spinner of 14 points, "listing…" and on the same line whom it waits for
// (`waiting_for_text` of `server_url`; none for an empty one), weak, so that
// the rows below do not move. `listing_line_width` is its width.
void listing_line(std::string_view server_url);
float listing_line_width(std::string_view server_url);
// The on/off switch, 40 x 22 points; flips `value` on activation and returns
// whether it flipped this frame.
bool toggle_switch(bool& value, bool mirrored = false);

// The 30 x 30 "menu" button of the expanded navigation header (sets
// `collapsed`) and the 24 x 24 icon button of the collapsed one.
void nav_menu_button(bool& collapsed);
bool nav_expand_button(std::optional<TextureId> icon);

// The framed notice list with its Dismiss button (empties `notices`); nothing
// when the list is empty.
void show_notices(std::vector<LocalText>& notices);
// "• " and the catalogue text of `key`, weak, 14 points.
void start_bullet(std::string_view key);
// The centred message and optional button; a click returns true.
bool empty_state(std::string_view message, std::optional<std::string_view> button_caption);
// The indented folder part of a relative path.
void folder_prefix_label(std::string_view path);
// A file's cells in a list row: the folder part of `rel_path` (indented),
// the name with the relative path on hover, and the size.
void file_cells(std::string_view rel_path, std::string_view name, std::uint64_t size);
// "count / max" under a length-limited field.
void char_counter_label(std::string_view text, std::size_t max_chars);
// The round count badge on a navigation button's rectangle.
void draw_count_badge(ImVec2 rect_min, ImVec2 rect_max, std::uint64_t count, bool centred);
// The usage bar across the available width.
void usage_bar(std::uint64_t used, std::uint64_t total, std::string_view label);
// "@tag", clickable; a click writes "@tag" into `copy_slot`.
void tag_copy_button(std::string_view tag, std::string& copy_slot);
// A round avatar: the picture, or the initials on `colour`.
void glyph_icon(float diameter, std::string_view initials, Rgba colour, std::optional<TextureId> picture);
// Label then a coloured dot (11 x 11 points).
void status_dot_line(std::string_view text, Rgba colour);

// A framed box whose height follows its content: the content is drawn
// between construction and destruction, `margin` points inside the frame,
// which spans the available width; the fill, outline and a soft shadow
// (offset 0, 1; blur 5; black at alpha 14) are painted behind it afterwards.
struct FrameStyle {
  Rgba fill;
  Rgba border;
  float border_width = 1;
  float rounding = 8;
  float margin = 12;
};
class FrameBox {
 public:
  explicit FrameBox(const FrameStyle& style);
  ~FrameBox();
  FrameBox(const FrameBox&) = delete;
  FrameBox& operator=(const FrameBox&) = delete;
  // The width inside the margins.
  float inner_width() const { return inner_w_; }
  // ImGui::SameLine's offset (the box's content is a group) that puts an
  // item of `width` points at the right end of the current row, or right
  // after the previous item when the row has no room for it.
  float right_aligned(float width) const;

 private:
  FrameStyle style_;
  ImDrawListSplitter splitter_;
  ImDrawList* dl_ = nullptr;
  ImVec2 start_;
  float width_ = 0, inner_w_ = 0;
};
// The banner frame of the start page (`card_frame`): the theme's panel fill
// and window outline, margin 12.
FrameStyle card_frame_style();

// A pop-up toggled by a clickable item: `anchor_clicked` (the item's click
// this frame) opens it when closed and closes it when open; it also closes
// on Escape and on a click outside the anchor and the pop-up. Its open flag
// lives in the toolkit's storage under `id`. While open, the pop-up is
// placed at `pos` with `pivot` (the pop-up's own point put there), at least
// `min_width` wide; `begin_toggle_popup` returns true and the caller draws
// the content and calls `end_toggle_popup`.
bool begin_toggle_popup(const char* id, bool anchor_clicked, ImVec2 anchor_min, ImVec2 anchor_max, ImVec2 pos,
                        ImVec2 pivot, float min_width);
void end_toggle_popup(const char* id, ImVec2 anchor_min, ImVec2 anchor_max);
// Whether the toggled pop-up `id` is open.
bool toggle_popup_is_open(const char* id);
// Escape pressed in this frame closes the open menus (the "•••" menus, the
// context menus, an open combo box), not a modal dialog under them; called
// after the frame's pages are drawn.
void close_menus_on_escape();
// Whether a pop-up, a menu or a toggled pop-up was drawn in this frame (ask
// after the frame's drawing).
bool any_popup_drawn();

// Enter/Escape of this frame with the focus of the listed fields (the
// items' ids, as ImGui::GetItemID after each field).
DialogKeys dialog_keys(const std::vector<ImGuiID>& fields, bool enter_taken);

// A card: `body` drawn `margin` points inside a frame filled with the
// window colour, with the non-interactive outline, rounding 8 and a soft
// shadow (black at alpha 14, one point down); as wide as the available
// width, at least `min_height` high.
void card_frame(float margin, const std::function<void()>& body, float min_height = 0);
// Inside a card's body: the window x (local, as SetCursorPosX takes it) of
// the body's right edge, where a right-aligned item ends; the window's content
// edge outside any card.
float card_body_right();
// The body edge of a card framed elsewhere (ui/card.hpp), window-local, for
// `card_body_right`, `wrap_next` and `right_align_next` while it is drawn.
void push_card_body_right(float local_x);
void pop_card_body_right();
// A row that wraps: the next item, `width` points wide, goes on the current
// line, `gap` points after the last item (the style's item spacing when
// negative), when it still ends before `card_body_right`; otherwise it
// starts the next line. True when it stays on the line.
bool wrap_next(float width, float gap = -1);
// Places the next item, `width` points wide, so that it ends at the row's
// right edge (the card's body, the table cell or the window): on the current
// line when it still has room after the last item, else at the right end of
// the next line. True when it stays on the line.
bool right_align_next(float width);
// `text` shortened with a final "…" to take at most `width` points at `size`
// (at least its first character and the "…"). A shortened text is noted for
// the layout check (`note_shortened`): the item that shows it gives the
// whole as its hover text.
std::string fit_to_width(std::string_view text, float width, float size = 15);
// `text` as a label in one line at most `room` points wide: a longer one
// ends in "…" and shows whole under the pointer.
void one_line_label(std::string_view text, float room, const LabelStyle& style = {});
// The place of a line that comes and goes: one line of `style`'s height,
// whatever the text and also with none, so that what is drawn below stays
// where it was under the pointer. The text takes the available width at
// most (`one_line_label`).
void kept_line(const std::optional<std::string>& text, const LabelStyle& style = {});
// The width of a button labelled `text` (the part before "##") in the body
// font, its frame padding included.
float button_width(std::string_view text);
// Called right before a combo box (after its width is set): its closed text
// must fit beside the arrow; recorded as the cut "combo:<text>" when not.
void check_combo_preview(std::string_view preview);
// The hint of the text field drawn next (after its width is set), as drawn
// (emoji policy applied): whole when it fits inside the field, else
// shortened with "…" and recorded as the cut "hint:<text>". Call
// `field_hint_tip` right after the field: a shortened hint is its hover text.
std::string field_hint(std::string_view hint, float size = 15);
void field_hint_tip(std::string_view hint, std::string_view drawn);
// A check box whose text wraps at the row's edge where it does not fit on
// one line; the text takes the click as the box does. `id` ("##...") keeps
// the box's identity. True when it changed.
bool wrapped_checkbox(const std::string& text, const char* id, bool* value);

// The setting rows that edit preferences in place.
void compress_setting(Prefs& prefs, bool transfer_running);
void multiconnect_setting(GuiApp& app);
// The check list of bondable addresses editing `selection`, under the
// identity `id` ("mc-ifaces", "st-ifaces", ...); "No bondable IPv4
// interfaces found." when there are none.
void bondable_iface_list(const std::vector<LocalAddr>& addrs, std::vector<std::string>& selection, const char* id);

}  // namespace ui
}  // namespace zorva::gui
