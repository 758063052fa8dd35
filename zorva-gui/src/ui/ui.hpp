// The drawing primitives every page uses: fonts by point size, labels in the
// theme's text roles, buttons, and the text log of the test seam. Every text
// that reaches the screen passes through `shown_text`, which applies the
// emoji policy and records the text while the log is on.
//
// Emoji policy: the toolkit build draws characters of the Basic Multilingual
// Plane only (16-bit glyph codes) with monochrome fonts (Noto Sans, DejaVu
// Sans, Noto Sans Symbols 1 and 2). The few pictographs the interface uses
// outside it are drawn as a BMP symbol of the same meaning; any other
// character outside the BMP is left out.
//
// User-interface thread only.
#pragma once

#include "ui/theme.hpp"

#include <imgui.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::gui::ui {

// The text as it is drawn (emoji policy applied).
std::string display_text(std::string_view text);

// ---------------------------------------------------------------- text log

// While on, every drawn text is appended to the log (the visible part of a
// label, before "##").
void set_text_log(bool on);
bool text_log_on();
std::vector<std::string> take_text_log();
// The buttons drawn while the log is on: their visible text and the centre
// of their rectangle in window points (what the scripted input seam clicks).
struct LoggedButton {
  std::string text;
  float x = 0, y = 0;
  bool enabled = true;  // a disabled item is logged too, but takes no click
};
std::vector<LoggedButton> take_button_log();
// The labels drawn while the log is on: their drawn text and rectangle in
// window points (where a test finds what a frame put where).
struct LoggedLabel {
  std::string text;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
std::vector<LoggedLabel> take_label_log();
// Logs the item just drawn (buttons, check boxes, selectable rows) under its
// visible text, marked disabled inside a disabled scope.
void log_clickable(std::string_view text);
// Records a text a toolkit widget draws itself (a text field's content).
void log_drawn_text(std::string_view text);
// Applies the emoji policy, logs, and returns the drawn form.
std::string shown_text(std::string_view text);

// ---------------------------------------------------------------- layout check

// While the log is on, what reaches past its container is recorded: a
// logged item (a label, a clickable, a field) whose rectangle ends right of
// the visible part of its window or pane (the clip rectangle) or of the card
// it sits in; a window whose content ends right of its edge; a table column
// narrower than its header's text; a button drawn over another one of its
// window; a label whose line runs under a button of its window. Rectangles
// in window points. A text shown shortened whose whole no hover text
// shows is recorded too.
struct CutItem {
  // The item's text, "window:<name>", "header:<name>", "overlap:<text>",
  // "under:<label>" or "cut:<shortened text>".
  std::string text;
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // The container's right edge it passes (for an overlap: the other
  // button's right edge; for a label under a button: the button's left edge).
  float edge = 0;
};
std::vector<CutItem> take_cut_log();
// Checks the item just drawn under `text`.
void check_item_fits(std::string_view text);
// The right edge (screen x) of a card being drawn; items must end before it.
void push_container_edge(float screen_right);
void pop_container_edge();
// Called right after a multi-line text field: the toolkit's scroll area of
// its text may run past the field's edge.
void note_multiline_field();
// Checks the windows and tables of the frame (after its drawing).
void check_frame_fits();
// Records a cut of the item `text` (screen rectangle, the edge it passes)
// while the log is on: what a widget shortens or clips (ui/widgets.hpp).
void record_cut_item(std::string_view text, ImVec2 min, ImVec2 max, float edge);
// Notes a text shown shortened as `shown` (`fit_to_width`): the next item
// drawn with it is recorded as "cut:<shown>" at the frame's check unless a
// hover text of that item, or of a group around it, holds `whole`
// (`hover_text`, called whether or not the pointer is there).
void note_shortened(std::string_view shown, std::string_view whole);

// ---------------------------------------------------------------- repaint requests

// Widgets that animate or wait ask for the next frame within `seconds`; the
// frame loop takes the earliest request after each frame.
void want_repaint_after(float seconds);
std::optional<float> take_repaint_request();

// ---------------------------------------------------------------- fonts

enum class Family : std::uint8_t { Proportional, Bold, Monospace, Italic };
struct FontSet {
  struct Baked {
    ImFont* font = nullptr;
    float size = 0;
  };
  std::vector<Baked> proportional, bold, monospace, italic;
  bool loaded_system_fonts = false;
};
FontSet& fonts();
// Builds the atlas: Noto Sans with DejaVu Sans and Noto Sans Symbols merged
// in for Latin, Polish, Cyrillic and the symbol blocks, at the point sizes of
// the interface. Without the font files the toolkit's own font stays.
void build_fonts(ImGuiIO& io, const std::vector<std::string>& font_dirs);
// The glyph ranges of the atlas (pairs, zero-terminated).
const ImWchar* text_glyph_ranges();

// Selects the font of `size` points (the nearest larger baked size, scaled).
class FontScope {
 public:
  explicit FontScope(float size, Family family = Family::Proportional);
  ~FontScope();
  FontScope(const FontScope&) = delete;
  FontScope& operator=(const FontScope&) = delete;

 private:
  ImFont* font_ = nullptr;
  float old_scale_ = 1;
};

// ---------------------------------------------------------------- colours

ImU32 col(Rgba c);
ImVec4 col4(Rgba c);
Rgba with_alpha(Rgba c, float factor);

// ---------------------------------------------------------------- labels

enum class Role : std::uint8_t { Normal, Strong, Weak };
struct LabelStyle {
  float size = 15;
  Role role = Role::Normal;
  std::optional<Rgba> colour{};
  Family family = Family::Proportional;
  bool wrap = false;
};
void label(std::string_view text, const LabelStyle& style = {});
inline void strong(std::string_view text, float size = 15) { label(text, {.size = size, .role = Role::Strong}); }
inline void weak(std::string_view text, float size = 15) { label(text, {.size = size, .role = Role::Weak}); }
// A label that reports a click.
bool clickable_label(std::string_view text, const LabelStyle& style = {});
// A web link: the label in the hyperlink colour with the pointing hand;
// true when clicked.
bool link(std::string_view text);
// Size of a text in a given font.
ImVec2 text_size(std::string_view text, float size, Family family = Family::Proportional);
// Paints text centred on a point (draw list of the current window).
void paint_text_centred(ImDrawList* dl, ImVec2 centre, std::string_view text, float size, ImU32 colour,
                        Family family = Family::Proportional);

// Paints text wrapped at word boundaries to `wrap_width` points, each line
// centred on `top_centre.x`, the first line's top at `top_centre.y`; returns
// the height taken. A word longer than the width is broken where it must.
float paint_wrapped_centred(ImDrawList* dl, ImVec2 top_centre, std::string_view text, float size, float wrap_width,
                            ImU32 colour);
// The lines `paint_wrapped_centred` makes of `text` (for tests and layout).
std::vector<std::string> wrap_lines(std::string_view text, float size, float wrap_width);

// ---------------------------------------------------------------- buttons

struct ButtonStyle {
  std::optional<Rgba> fill{};
  std::optional<Rgba> text{};
  float rounding = 5;
  ImVec2 min_size{0, 0};
  bool enabled = true;
};
bool button(std::string_view text, const ButtonStyle& style = {});
// A primary dialog button: accent fill, white text, rounding 6, at least 110 x 32.
bool primary_button(std::string_view text, bool enabled = true);
bool checkbox(std::string_view text, bool* value);
bool selectable(std::string_view text, bool selected, ImVec2 size = {0, 0});
void hover_text(std::string_view text);
void space(float points);

}  // namespace zorva::gui::ui
