// The light and dark palettes and their installation into the toolkit's
// style, every frame, before anything is drawn.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

struct ImGuiStyle;

namespace zorva::gui {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};
constexpr Rgba hex(std::uint32_t rgb, std::uint8_t a = 255) {
  return {static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
          static_cast<std::uint8_t>(rgb), a};
}

struct Stroke {
  float width = 1;
  Rgba colour;
};

// One interaction state's visuals.
struct WidgetVisuals {
  float rounding = 0;
  Stroke bg_stroke;
  Stroke fg_stroke;
  Rgba fill;
  Rgba weak_fill;
  float expansion = 0;
};

struct Palette {
  bool dark = false;
  WidgetVisuals noninteractive, inactive, hovered, active, open;
  Rgba selection_fill;
  Stroke selection_stroke;
  Rgba hyperlink, faint_bg, extreme_bg, code_bg, warn_text, error_text;
  float window_rounding = 8;
  Rgba window_fill;
  Stroke window_stroke;
  float menu_rounding = 8;
  Rgba panel_fill;
  float resize_corner = 12;
  float clip_margin = 3;
  Rgba text;
  float cursor_width = 2;
  Rgba cursor;
  // Derived roles of the drawing code.
  Rgba weak_text() const;    // text tinted halfway towards the faint background
  Rgba strong_text() const;  // the emphasised text colour
};

const Palette& light_palette();
const Palette& dark_palette();

// The system theme as the window layer reports it.
enum class SystemTheme : std::uint8_t { Unknown, Light, Dark };
// `theme` exactly "dark" or "light" decides; otherwise the system theme,
// and while that is unknown `dark_mode` keeps its value.
bool resolve_dark_mode(std::string_view theme, SystemTheme system, bool dark_mode);

// The sizes and spacing of the application's style, set once before the
// first frame: window margins 16, pop-up margins 10, item spacing 8 x 8,
// button padding 12 x 7, text fields 320 wide (the toolkit's item width).
void apply_base_style(ImGuiStyle& style);

// Writes the palette into the style (colours, rounding, borders).
void apply_palette(const Palette& palette, ImGuiStyle& style);
// The palette installed by the last `apply_palette` (light before the first).
const Palette& current_palette();

}  // namespace zorva::gui
