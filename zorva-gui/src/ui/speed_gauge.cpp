/*
 * Draws a speed dial with a logarithmic scale straight into the current ImGui window. A rate
 * passes through three steps: bytes per second to display units, units to a position from 0 to 1,
 * and position to an angle. Ticks, arc and needle share the last two steps, so they agree as long
 * as they get the same full scale, which the caller supplies.
 */
#include "ui/speed_gauge.hpp"

#include "format/format.hpp"
#include "ui/theme.hpp"
#include "ui/ui.hpp"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace zorva::gui {

namespace {

// The natural logarithm of 1001; dividing by it puts a value equal to the full scale at exactly 1.
constexpr double kLn1001 = 6.908754779315221;
constexpr double kStartAngle = 3.6651914291880923;  // 210°
constexpr double kSweep = 4.1887902047863905;       // 240°
constexpr int kArcSegments = 64;

// Screen y grows downwards, hence the minus before the sine.
ImVec2 dial_point(ImVec2 c, double position, float radius) {
  const double a = dial_angle(position);
  return ImVec2(c.x + radius * static_cast<float>(std::cos(a)), c.y - radius * static_cast<float>(std::sin(a)));
}

// An open polyline of 65 points from position 0 to `to`, with round caps.
void arc(ImDrawList* dl, ImVec2 c, float radius, double to, float width, ImU32 colour) {
  std::vector<ImVec2> pts;
  pts.reserve(kArcSegments + 1);
  for (int i = 0; i < kArcSegments; ++i) pts.push_back(dial_point(c, to * i / kArcSegments, radius));
  // The last point is computed from `to` itself, so it matches the round cap's centre without
  // rounding drift.
  pts.push_back(dial_point(c, to, radius));
  dl->AddPolyline(pts.data(), static_cast<int>(pts.size()), colour, ImDrawFlags_None, width);
  dl->AddCircleFilled(dial_point(c, 0, radius), width / 2, colour);
  dl->AddCircleFilled(dial_point(c, to, radius), width / 2, colour);
}

}  // namespace

// 12,500,000 bytes per second gives 12.5 in megabytes or 100 in megabits.
double dial_units(double bytes_per_second, bool bytes_unit) {
  return bytes_unit ? bytes_per_second / 1'000'000.0 : bytes_per_second * 8.0 / 1'000'000.0;
}

double dial_units(double bytes_per_second) {
  return dial_units(bytes_per_second, speed_units_choice().load(std::memory_order_relaxed) == 1);
}

// The 2 % margin changes the scale before the needle reaches the end: 975 stays on 1,000, while
// 985 moves to 10,000. NaN counts as 0, and anything above 98,000 gets the largest scale.
double dial_scale_for(double value) {
  if (std::isnan(value)) value = 0;
  for (double s : {1'000.0, 10'000.0, 100'000.0})
    if (value <= s * 0.98) return s;
  return 1'000'000;
}

// The scale is logarithmic so that slow rates stay readable: on a full scale of 1,000, a value of
// 10 lands near 0.35 and 100 near 0.67.
double dial_position(double value, double full_scale) {
  if (std::isnan(value) || value < 0) value = 0;
  const double u = full_scale / 1000;
  // Written as a negation so that NaN is caught along with zero and negative scales.
  if (!(u > 0)) return 0;
  const double p = std::log1p(value / u) / kLn1001;
  // An infinite value over an infinite scale gives NaN, which `clamp` would let through, so it is
  // pinned to the end.
  return std::isnan(p) ? 1.0 : std::clamp(p, 0.0, 1.0);
}

// Position 0 is 210° at the lower left, 0.5 is 90° at the top, and 1 is -30° at the lower right.
double dial_angle(double position) { return kStartAngle - kSweep * position; }

// `tick` counts thousandths of the full scale: on 10,000, a tick of 50 reads "500" and one of 250
// is 2,500, shown as 2.5 with "k".
std::string dial_tick_label(double tick, double full_scale) {
  if (tick == 0) return "0";
  const double v = full_scale / 1000 * tick;
  if (v < 1000) return format_decimal(v, 0);
  const double k = v / 1000;
  return format_decimal(k, k == std::floor(k) ? 0 : 1) + "k";
}

void speed_gauge(double bytes_per_second, bool highlight, float width, double full_scale, bool show_rate) {
  // All sizes below are for a dial 300 wide and grow with `s`. At that width the box is 210 high
  // and the centre lies 130 below its top.
  const float s = width / 300;
  const ImVec2 top_left = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(width, width * 0.7f));
  const ImVec2 bottom_right = ImGui::GetItemRectMax();
  auto* dl = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  const ImVec2 c((top_left.x + bottom_right.x) / 2, top_left.y + 130 * s);
  const float r = 105 * s;

  // 1-2. Track, then the value's arc.
  arc(dl, c, r, 1.0, 11 * s, ui::col(p.inactive.bg_stroke.colour));
  const double f = dial_position(dial_units(bytes_per_second), full_scale);
  // A tiny arc is skipped because its two round caps alone would show as a dot at zero.
  if (f > kDialArcMin) arc(dl, c, r, f, 11 * s, ui::col(p.selection_fill));

  // 3. Ticks and their labels.
  const ImU32 weak = ui::col(p.weak_text());
  for (double t : kDialTicks) {
    // The full scale cancels out here, so a tick keeps its place on the dial and only its label
    // changes with the scale.
    const double q = dial_position(full_scale / 1000 * t, full_scale);
    dl->AddLine(dial_point(c, q, r - 8 * s), dial_point(c, q, r + 7.5f * s), weak, 1.5f);
    ui::paint_text_centred(dl, dial_point(c, q, r - 22 * s), dial_tick_label(t, full_scale), std::max(11 * s, 8.0f),
                           weak);
  }

  // 4-5. Needle and hub over everything else.
  const ImU32 needle = ui::col(highlight ? p.selection_fill : p.text);
  // `ph` is a quarter turn from the needle and gives the two base corners, 3.5 units either side
  // of the centre.
  const double th = dial_angle(f), ph = th + 1.5707963267948966;
  const float bx = 3.5f * s * static_cast<float>(std::cos(ph)), by = 3.5f * s * static_cast<float>(std::sin(ph));
  dl->AddTriangleFilled(ImVec2(c.x + bx, c.y - by),
                        ImVec2(c.x + 75 * s * static_cast<float>(std::cos(th)),
                               c.y - 75 * s * static_cast<float>(std::sin(th))),
                        ImVec2(c.x - bx, c.y + by), needle);
  // Drawn after the needle to cover its base; the smaller circle then makes the hole.
  dl->AddCircleFilled(c, 7 * s, needle);
  dl->AddCircleFilled(c, 2.6f * s, ui::col(p.window_fill));

  // 6. The rate under the hub.
  if (show_rate) {
    const std::string text = format_speed(bytes_per_second);
    ui::paint_text_centred(dl, ImVec2(c.x, bottom_right.y - 14 * s), text, std::max(24 * s, 13.0f), ui::col(p.text));
    ui::log_drawn_text(text);
  }
}

namespace {

// An item of 300 in a room of 400 moves 50 to the right. One wider than the room stays at the left
// edge instead of starting before it.
void centre_next(float item_width) {
  const float room = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((room - item_width) / 2, 0.0f));
}

}  // namespace

void centred_label(std::string_view text, const ui::LabelStyle& style) {
  // Strong proportional text is measured in the bold family, since a width taken from the regular
  // one would put it off centre.
  const bool bold = style.family == ui::Family::Proportional && style.role == ui::Role::Strong;
  centre_next(ui::text_size(text, style.size, bold ? ui::Family::Bold : style.family).x);
  ui::label(text, style);
}

void centred_gauge(double bytes_per_second, float width, double full_scale) {
  // Must come directly before the gauge, which takes its position from the cursor.
  centre_next(width);
  speed_gauge(bytes_per_second, true, width, full_scale, false);
}

}  // namespace zorva::gui
