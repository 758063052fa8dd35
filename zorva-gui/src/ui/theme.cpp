/*
 * Two fixed colour sets are built here, each once on first request, and one at a time is written
 * into the Dear ImGui style. Installing a palette also remembers its address, and that remembered
 * palette is what drawing code gets when it asks for the current one. The choice between light and
 * dark is a separate pure function, so a caller resolves the mode first and then installs the
 * matching palette. Sizes and spacing are independent of the palette, apart from the pop-up
 * rounding, which both style functions write.
 */
#include "ui/theme.hpp"

#include <imgui.h>

namespace zorva::gui {
namespace {

// ImGui takes colour channels as floats from 0 to 1, so each byte is divided by 255.
ImVec4 v4(Rgba c) { return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, c.a / 255.0f); }
// Scales the colour's own alpha instead of replacing it: an opaque colour with 0.35 ends at 0.35,
// one at half alpha at about 0.175.
ImVec4 v4a(Rgba c, float alpha) {
  ImVec4 v = v4(c);
  v.w *= alpha;
  return v;
}

Palette make_light() {
  Palette p;
  p.dark = false;
  // The positional values follow the field order of WidgetVisuals: rounding, background stroke,
  // foreground stroke, fill, weak fill, expansion. Swapping the two strokes or the two fills would
  // still compile.
  p.noninteractive = {8, {1, hex(0xE0E4EA)}, {1, hex(0x505050)}, hex(0xFFFFFF), hex(0xF8F8F8), 0};
  p.inactive = {5, {1, hex(0xCAD1DA)}, {1, hex(0x3C3C3C)}, hex(0xE6E6E6), hex(0xFBFCFE), 0};
  p.hovered = {5, {1, hex(0x005FB8)}, {1.5f, hex(0x000000)}, hex(0xDCDCDC), hex(0xEAF0F8), 1};
  p.active = {5, {1, hex(0x000000)}, {2, hex(0x000000)}, hex(0xA5A5A5), hex(0xA5A5A5), 1};
  p.open = {5, {1, hex(0xA0A0A0)}, {1, hex(0x000000)}, hex(0xDCDCDC), hex(0xDCDCDC), 0};
  p.selection_fill = hex(0x005FB8);
  p.selection_stroke = {1.5f, hex(0xFFFFFF)};
  p.hyperlink = hex(0x0067C0);
  p.faint_bg = hex(0xF4F6FA);
  p.extreme_bg = hex(0xFFFFFF);
  p.code_bg = hex(0xEEF2F7);
  p.warn_text = hex(0x9D5D00);
  p.error_text = hex(0xC42B1C);
  p.window_fill = hex(0xFFFFFF);
  p.window_stroke = {1, hex(0xBEBEBE)};
  p.panel_fill = hex(0xF3F6FB);
  p.text = hex(0x1B2028);
  p.cursor = hex(0x00537D);
  return p;
}

// Fields not set here, such as the window and menu rounding and the clip margin, keep the defaults
// of Palette, so both palettes share them.
Palette make_dark() {
  Palette p;
  p.dark = true;
  p.noninteractive = {8, {1, hex(0x3A3A3A)}, {1, hex(0x8C8C8C)}, hex(0x2B2B2B), hex(0x1B1B1B), 0};
  p.inactive = {5, {1, hex(0x454545)}, {1, hex(0xB4B4B4)}, hex(0x3C3C3C), hex(0x373737), 0};
  p.hovered = {5, {1, hex(0x60A5FA)}, {1.5f, hex(0xF0F0F0)}, hex(0x464646), hex(0x404040), 1};
  p.active = {5, {1, hex(0xFFFFFF)}, {2, hex(0xFFFFFF)}, hex(0x373737), hex(0x373737), 1};
  p.open = {5, {1, hex(0x3C3C3C)}, {1, hex(0xD2D2D2)}, hex(0x1B1B1B), hex(0x2D2D2D), 0};
  p.selection_fill = hex(0x0078D4);
  p.selection_stroke = {1.5f, hex(0xFFFFFF)};
  p.hyperlink = hex(0x63A2FF);
  p.faint_bg = hex(0x323232);
  p.extreme_bg = hex(0x1F1F1F);
  p.code_bg = hex(0x1F1F1F);
  p.warn_text = hex(0x9D5D00);
  p.error_text = hex(0xC42B1C);
  p.window_fill = hex(0x2B2B2B);
  p.window_stroke = {1, hex(0x3C3C3C)};
  p.panel_fill = hex(0x202020);
  p.text = hex(0xF1F1F1);
  p.cursor = hex(0xC0DEFF);
  return p;
}

// Not owned; null until the first apply_palette.
const Palette* g_current = nullptr;

}  // namespace

Rgba Palette::weak_text() const {
  // The sum is taken as int, so it cannot wrap at 255, and the added 1 rounds a half up. In the
  // light palette red is (27 + 244 + 1) / 2 = 136.
  auto mix = [](std::uint8_t a, std::uint8_t b) {
    return static_cast<std::uint8_t>((static_cast<int>(a) + static_cast<int>(b) + 1) / 2);
  };
  return {mix(text.r, faint_bg.r), mix(text.g, faint_bg.g), mix(text.b, faint_bg.b), 255};
}

Rgba Palette::strong_text() const { return dark ? hex(0xFFFFFF) : hex(0x000000); }

const Palette& light_palette() {
  // A function-local static keeps one address for the rest of the run, which lets apply_palette
  // hold a pointer to it.
  static const Palette p = make_light();
  return p;
}
const Palette& dark_palette() {
  static const Palette p = make_dark();
  return p;
}
const Palette& current_palette() { return g_current ? *g_current : light_palette(); }

bool resolve_dark_mode(std::string_view theme, SystemTheme system, bool dark_mode) {
  // The match is exact and case-sensitive: "Dark", an empty string or any other value falls
  // through to the system theme.
  if (theme == "dark") return true;
  if (theme == "light") return false;
  if (system == SystemTheme::Dark) return true;
  if (system == SystemTheme::Light) return false;
  return dark_mode;
}

void apply_palette(const Palette& p, ImGuiStyle& s) {
  // Only the address is kept, so the palette must outlive its use through current_palette; passing
  // a temporary would leave the pointer dangling.
  g_current = &p;
  s.WindowRounding = p.window_rounding;
  s.ChildRounding = p.noninteractive.rounding;
  s.PopupRounding = p.menu_rounding;
  // The style has one frame rounding and one border width for all interaction states, so the
  // inactive state's values stand for the hovered and active ones too.
  s.FrameRounding = p.inactive.rounding;
  s.GrabRounding = p.inactive.rounding;
  s.TabRounding = p.inactive.rounding;
  s.ScrollbarRounding = p.inactive.rounding;
  s.WindowBorderSize = p.window_stroke.width;
  s.PopupBorderSize = p.window_stroke.width;
  s.FrameBorderSize = p.inactive.bg_stroke.width;
  s.DisplaySafeAreaPadding = ImVec2(p.clip_margin, p.clip_margin);

  ImVec4* c = s.Colors;
  c[ImGuiCol_Text] = v4(p.text);
  c[ImGuiCol_TextDisabled] = v4(p.weak_text());
  c[ImGuiCol_WindowBg] = v4(p.window_fill);
  // Fully transparent, so a child area shows the background of the window around it.
  c[ImGuiCol_ChildBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_PopupBg] = v4(p.window_fill);
  c[ImGuiCol_Border] = v4(p.window_stroke.colour);
  c[ImGuiCol_BorderShadow] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_FrameBg] = v4(p.extreme_bg);
  c[ImGuiCol_FrameBgHovered] = v4(p.hovered.weak_fill);
  c[ImGuiCol_FrameBgActive] = v4(p.active.weak_fill);
  c[ImGuiCol_TitleBg] = v4(p.panel_fill);
  c[ImGuiCol_TitleBgActive] = v4(p.panel_fill);
  c[ImGuiCol_TitleBgCollapsed] = v4(p.panel_fill);
  c[ImGuiCol_MenuBarBg] = v4(p.panel_fill);
  c[ImGuiCol_ScrollbarBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ScrollbarGrab] = v4(p.inactive.fill);
  c[ImGuiCol_ScrollbarGrabHovered] = v4(p.hovered.fill);
  c[ImGuiCol_ScrollbarGrabActive] = v4(p.active.fill);
  c[ImGuiCol_CheckMark] = v4(p.selection_fill);
  c[ImGuiCol_SliderGrab] = v4(p.selection_fill);
  c[ImGuiCol_SliderGrabActive] = v4(p.selection_fill);
  c[ImGuiCol_Button] = v4(p.inactive.fill);
  c[ImGuiCol_ButtonHovered] = v4(p.hovered.fill);
  c[ImGuiCol_ButtonActive] = v4(p.active.fill);
  // Translucent, so a selected row is tinted by what lies behind it, while hovering and pressing
  // use the opaque weak fills.
  c[ImGuiCol_Header] = v4a(p.selection_fill, 0.35f);
  c[ImGuiCol_HeaderHovered] = v4(p.hovered.weak_fill);
  c[ImGuiCol_HeaderActive] = v4(p.active.weak_fill);
  c[ImGuiCol_Separator] = v4(p.noninteractive.bg_stroke.colour);
  c[ImGuiCol_SeparatorHovered] = v4(p.hovered.bg_stroke.colour);
  c[ImGuiCol_SeparatorActive] = v4(p.active.bg_stroke.colour);
  c[ImGuiCol_ResizeGrip] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_ResizeGripHovered] = v4(p.hovered.fill);
  c[ImGuiCol_ResizeGripActive] = v4(p.active.fill);
  c[ImGuiCol_Tab] = v4(p.inactive.fill);
  c[ImGuiCol_TabHovered] = v4(p.hovered.fill);
  c[ImGuiCol_TabActive] = v4(p.selection_fill);
  c[ImGuiCol_TabUnfocused] = v4(p.inactive.fill);
  c[ImGuiCol_TabUnfocusedActive] = v4(p.inactive.fill);
  c[ImGuiCol_PlotHistogram] = v4(p.selection_fill);
  c[ImGuiCol_TableHeaderBg] = v4(p.faint_bg);
  c[ImGuiCol_TableBorderStrong] = v4(p.noninteractive.bg_stroke.colour);
  c[ImGuiCol_TableBorderLight] = v4(p.noninteractive.bg_stroke.colour);
  c[ImGuiCol_TableRowBg] = ImVec4(0, 0, 0, 0);
  c[ImGuiCol_TableRowBgAlt] = v4(p.faint_bg);
  c[ImGuiCol_TextSelectedBg] = v4a(p.selection_fill, 0.4f);
  c[ImGuiCol_NavHighlight] = v4(p.hovered.bg_stroke.colour);
  // Black at about two thirds opacity dims what lies behind a modal window.
  c[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 170.0f / 255.0f);
}

void apply_base_style(ImGuiStyle& style) {
  style.WindowPadding = ImVec2(16, 16);
  // A later apply_palette replaces this with the palette's menu rounding, so a lasting change
  // belongs there.
  style.PopupRounding = 8;
  style.ItemSpacing = ImVec2(8, 8);
  // The vertical padding counts twice in a framed item's height: 15-point text gives 15 + 2 × 7 =
  // 29 points.
  style.FramePadding = ImVec2(12, 7);
  style.ItemInnerSpacing = ImVec2(8, 6);
  style.ScrollbarSize = 6;
  style.GrabMinSize = 12;
}

}  // namespace zorva::gui
