// The round speed dial of the speed tests: a 240° arc on a logarithmic scale
// from 0 to a full-scale value, nine labelled ticks, the value's arc, a
// needle and optionally the formatted rate under the hub. Stateless: every
// frame paints it anew from the rate it is given.
//
// Units: rates in bytes per second; the scale, its full-scale value and the
// tick labels in the display unit of the speed-unit setting (megabits per
// second, or megabytes per second when rates are shown in bytes). Lengths
// in points; every length scales with width / 300.
#pragma once

#include "ui/ui.hpp"

#include <array>
#include <string>
#include <string_view>

namespace zorva::gui {

// Bytes per second in the display unit (`bytes_unit`: MB/s, else Mbit/s).
double dial_units(double bytes_per_second, bool bytes_unit);
// The current speed-unit setting's form of `dial_units`.
double dial_units(double bytes_per_second);

// The callers' scale: the first of 1 000, 10 000 and 100 000 whose 98 % is
// at least `value` (display units), else 1 000 000. NaN counts as 0.
double dial_scale_for(double value);

// Scale position 0..1 of a value in display units: ln(1 + x / u) / ln 1001
// with u = full_scale / 1000, x below 0 or NaN counting as 0, clamped.
double dial_position(double value, double full_scale);
// The angle in radians (counter-clockwise from the positive x axis) of a
// scale position: 210° at 0, 90° at 0.5, −30° at 1.
double dial_angle(double position);

// The tick values T (times full_scale / 1000) and their labels: "0"; below
// 1000 the whole number; from 1000 the value in thousands with "k", with one
// decimal unless whole.
inline constexpr std::array<double, 9> kDialTicks{0, 1, 5, 10, 50, 100, 250, 500, 1000};
std::string dial_tick_label(double tick, double full_scale);

// The value arc is drawn only beyond this position.
inline constexpr double kDialArcMin = 0.005;

// Paints the dial at the layout position and takes width × 0.7 width points
// (hover only, no clicks). `highlight`: needle and hub in the selection
// colour, else the text colour; `show_rate`: the `format_speed` text under
// the hub.
void speed_gauge(double bytes_per_second, bool highlight, float width, double full_scale, bool show_rate);

// Pieces of the dial columns and result cards, each centred in the width
// left on the current line: a label, and a dial without a rate text.
void centred_label(std::string_view text, const ui::LabelStyle& style);
void centred_gauge(double bytes_per_second, float width, double full_scale);

}  // namespace zorva::gui
