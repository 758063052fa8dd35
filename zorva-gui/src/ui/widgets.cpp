/*
 * Holds the calculations behind the widgets first, free of toolkit calls, and then the widgets,
 * which draw in immediate mode on top of the primitives of ui/ui.hpp. A typical widget reserves an
 * item at the cursor, reads its hover and click at once, since these refer to the last item, and
 * paints over it through the window's draw list. What must outlive a frame sits in the toolkit's
 * state storage (switch progress, open pop-ups) or in the caller's variables. The cards paint
 * their background after their content, when the height is known, and publish their right edge on
 * stacks that have to be pushed and popped in pairs. Animated widgets ask for their next frame
 * themselves.
 */
#include "ui/widgets.hpp"

#include "format/format.hpp"
#include "format/text.hpp"
#include "i18n/i18n.hpp"

#include <zorva/core/service_url.hpp>
#include <zorva/core/utf8.hpp>

#include <imgui_internal.h>

#include <algorithm>
#include <set>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zorva::gui {

// ---------------------------------------------------------------- pure helpers

std::string waiting_for_text(std::string_view server_url) {
  return t_fmt("common.waiting_for", "waiting for {server}\u2026", {{"server", core::server_label(server_url)}});
}

// The share of a bar to fill, from 0 to 1. Use of a zero total counts as full, and more than the
// total stops at 1. A use above zero gets at least 0.008, so that a sliver stays visible: 1 of
// 1000 gives 0.008 instead of 0.001.
float usage_fraction(std::uint64_t used, std::uint64_t total) {
  if (used == 0) return 0.0f;
  const float f = total == 0 ? 1.0f : static_cast<float>(used) / static_cast<float>(total);
  return std::max(std::min(f, 1.0f), 0.008f);
}

std::string usage_text(std::uint64_t used, std::uint64_t total, std::string_view label) {
  std::string percent = format_percent(used, total);
  if (label.empty()) return percent;
  // `format_size` is given a signed number here, so a count above the signed maximum is cut to it
  // first; a plain cast would turn it negative.
  const auto clamped = static_cast<std::int64_t>(
      std::min<std::uint64_t>(used, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  return std::string(label) + " " + format_size(clamped) + " \u00B7 " + percent;
}

// The folder part of a path with its final slash, and an indent of 12 points per slash, capped at
// six levels. "a/b/c.txt" gives "a/b/" and 24; eight levels give 72, like six. A path without a
// slash has no prefix.
std::optional<FolderPrefix> folder_prefix(std::string_view path) {
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  FolderPrefix out;
  out.prefix = std::string(path.substr(0, last + 1));
  const auto depth = std::count(out.prefix.begin(), out.prefix.end(), '/');
  out.indent = static_cast<float>(std::min<std::ptrdiff_t>(depth, 6)) * 12.0f;
  return out;
}

// Adds the row with its value trimmed, and skips a value that is empty or made of white space, so
// that no label stands without content.
void push_nonempty_row(std::vector<std::pair<std::string, std::string>>& rows, std::string label,
                       std::string_view value) {
  const auto trimmed = core::trim_unicode_whitespace(value);
  if (trimmed.empty()) return;
  rows.emplace_back(std::move(label), std::string(trimmed));
}

std::string count_badge_text(std::uint64_t count) { return count <= 9 ? std::to_string(count) : "9+"; }

std::string sort_header_title(std::string_view title, bool is_sorted_column, bool descending) {
  std::string out(title);
  if (is_sorted_column) out += descending ? " \u25BC" : " \u25B2";
  return out;
}

// Drops trailing slashes before it looks for the last separator, so "a/b/" and "a/b" both give
// "a". A top-level name and a path directly under "/" both give the empty string.
std::string parent_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const auto last = path.rfind('/');
  if (last == std::string_view::npos) return {};
  return std::string(path.substr(0, last));
}

// Refuses an empty drag, and a folder dropped on itself or below itself; one such folder refuses
// the whole drag. The paths are compared as text, so a folder's path and the target are expected
// without a trailing slash.
bool can_move_into(const std::vector<DraggedEntry>& entries, std::string_view target, bool refuse_same_parent) {
  if (entries.empty()) return false;
  for (const auto& e : entries) {
    if (!e.folder) continue;
    if (target == e.path) return false;
    // The slash test keeps a shared beginning from counting as a parent: folder "docs" refuses the
    // target "docs/old" but not "docs2". The size test comes first, which makes the index valid.
    if (target.size() > e.path.size() && target.starts_with(e.path) && target[e.path.size()] == '/')
      return false;
  }
  // One entry from another folder is enough to accept the drop, so a mixed selection passes even
  // if some of its entries already lie in the target.
  if (!refuse_same_parent) return true;
  return std::any_of(entries.begin(), entries.end(),
                     [&](const DraggedEntry& e) { return parent_path(e.path) != target; });
}

// Enter confirms unless a field has the focus or something else has used the key in this frame.
// Escape is not held back by either.
DialogKeys dialog_keys_from(int enter_presses, int escape_presses, bool any_field_focused, bool enter_taken) {
  return {!enter_taken && enter_presses > 0 && !any_field_focused, escape_presses > 0};
}

float toggle_ease(float p, bool towards_on) {
  p = std::clamp(p, 0.0f, 1.0f);
  auto ease = [](float x) { return 1.0f - (1.0f - x) * (1.0f - x) * (1.0f - x); };
  return towards_on ? ease(p) : 1.0f - ease(1.0f - p);
}

// The addresses offered for bonding, in their given order: usable ones of interfaces that are not
// virtual. An interface with such an IPv4 address loses its IPv6 ones, while an interface with
// IPv6 alone keeps them.
std::vector<LocalAddr> bondable_addrs(const std::vector<LocalAddr>& addrs) {
  const auto v6 = [](const LocalAddr& a) { return a.addr.find(':') != std::string::npos; };
  // Collected in a pass of its own, because an interface's IPv6 address may stand before its IPv4
  // one in the list.
  std::set<std::string> with_v4;
  for (const auto& a : addrs)
    if (a.usable && !a.is_virtual && !v6(a)) with_v4.insert(a.name);
  std::vector<LocalAddr> out;
  for (const auto& a : addrs) {
    if (!a.usable || a.is_virtual) continue;
    if (v6(a) && with_v4.count(a.name)) continue;
    out.push_back(a);
  }
  return out;
}

// Adding does not look for a duplicate, so call it with `on` just for an address that is not
// selected yet. Removing erases every equal entry.
void toggle_selected_addr(std::vector<std::string>& selection, const std::string& addr, bool on) {
  if (on) selection.push_back(addr);
  else std::erase(selection, addr);
}

bool advanced_mode() {
  // Read once, at the first call; a later change of the environment has no effect. The variable's
  // presence decides, not its value, so "0" turns the mode on too.
  static const bool on = std::getenv("ZORVA_GUI_ADVANCED") != nullptr;
  return on;
}

Rgba avatar_colour(std::string_view display) {
  static constexpr Rgba kPalette[8] = {hex(0xDB4437), hex(0x3C91E6), hex(0x0F9D58), hex(0xF4A000),
                                       hex(0xAB47BC), hex(0x00ACC1), hex(0xFF7043), hex(0x5C6BC0)};
  // The hash depends on the bytes alone, so a name keeps its colour from run to run; a change of
  // the multiplier or of the palette's order would recolour names. The bytes are taken as unsigned
  // so that non-ASCII names hash alike on every platform. "A" (65) gives 65 % 8 = 1, the second
  // colour; an empty name takes the first.
  std::uint32_t h = 0;
  for (unsigned char b : display) h = h * 131u + b;
  return kPalette[h % 8];
}

// ---------------------------------------------------------------- widgets

namespace ui {
namespace {

constexpr Rgba kWarning = {220, 160, 40, 255};
constexpr Rgba kWhite = {255, 255, 255, 255};

void hand_cursor_if_hovered() {
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
}

// An invisible item of `size` at the cursor; returns its rectangle.
std::pair<ImVec2, ImVec2> allocate(const char* id, ImVec2 size, bool* clicked) {
  // The cursor is read before the button, which moves it on. The toolkit does not accept an item
  // of zero size, hence the minimum of 1 for the button, while the returned rectangle keeps the
  // size asked for.
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool c = ImGui::InvisibleButton(id, ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  if (clicked) *clicked = c;
  return {min, ImVec2(min.x + size.x, min.y + size.y)};
}

}  // namespace

bool nav_button(bool collapsed, bool selected, std::string_view icon, std::string_view label) {
  const Palette& p = current_palette();
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  // The inner id "nav" is the same for each of these buttons, so the label in the id scope tells
  // them apart. Two buttons with one label in the same scope would share an id.
  ImGui::PushID(std::string(label).append("##nav").c_str());
  bool clicked = false;
  const auto [min, max] = allocate("nav", ImVec2(width, 34), &clicked);
  log_clickable(label);
  const bool hovered = ImGui::IsItemHovered();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const float cy = (min.y + max.y) / 2;
  if (selected) {
    dl->AddRectFilled(min, max, col(p.hovered.weak_fill), 5);
    dl->AddRectFilled(ImVec2(min.x, cy - 8), ImVec2(min.x + 3, cy + 8), col(p.selection_fill), 2);
  } else if (hovered) {
    dl->AddRectFilled(min, max, col(p.faint_bg), 5);
  }
  if (collapsed) {
    paint_text_centred(dl, ImVec2((min.x + max.x) / 2, cy), icon, 17, col(p.text));
    // What was painted through the draw list is not an item, so the hover text still belongs to
    // the button reserved above. It carries the label, which the collapsed form does not paint.
    hover_text(label);
  } else {
    const ImVec2 is = text_size(icon, 15);
    {
      // Text added straight to the draw list bypasses `label`, so it goes through `shown_text`
      // here for the emoji policy and the log. The font scope has to be alive while the font and
      // its size are read for the call.
      const std::string drawn = shown_text(icon);
      FontScope f(15);
      dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(min.x + 12, cy - is.y / 2), col(p.text),
                  drawn.c_str(), drawn.c_str() + drawn.size());
    }
    if (!label.empty()) {
      const std::string drawn = shown_text(label);
      FontScope f(14.5f);
      const ImVec2 ls = ImGui::CalcTextSize(drawn.c_str(), drawn.c_str() + drawn.size());
      dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(min.x + 38, cy - ls.y / 2), col(p.text),
                  drawn.c_str(), drawn.c_str() + drawn.size());
    }
  }
  ImGui::PopID();
  return clicked;
}

bool tab_button(Rgba accent, bool selected, std::string_view caption) {
  LabelStyle s;
  s.role = selected ? Role::Strong : Role::Weak;
  const bool clicked = clickable_label(caption, s);
  hand_cursor_if_hovered();
  if (selected) {
    // The rectangle is that of the caption, still the last item. The line lies 4 points below it
    // and takes no room in the layout.
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    ImGui::GetWindowDrawList()->AddLine(ImVec2(a.x, b.y + 4), ImVec2(b.x, b.y + 4), col(accent), 2.5f);
  }
  return clicked;
}

// Draws one column title and does not sort: a click leaves the column number in `state.request`
// for the caller to act on. The column number in the id scope keeps headers with equal titles
// apart.
void sort_header(SortState& state, std::uint8_t column, std::string_view title) {
  const bool sorted = state.column == column;
  FontScope f(13, Family::Bold);
  ImGui::PushStyleColor(ImGuiCol_Text, col4(current_palette().strong_text()));
  ImGui::PushID(column);
  if (selectable(sort_header_title(title, sorted, state.descending), sorted)) state.request = column;
  ImGui::PopID();
  ImGui::PopStyleColor();
}

bool menu_row(std::string_view caption) {
  const float w = std::max(ImGui::GetContentRegionAvail().x, 200.0f);
  return selectable(caption, false, ImVec2(w, 26));
}

bool shield_icon(Rgba fill) {
  bool clicked = false;
  const auto [min, max] = allocate("##shield", ImVec2(14, 16), &clicked);
  const float cx = (min.x + max.x) / 2, cy = (min.y + max.y) / 2;
  const float hx = (max.x - min.x) / 2 - 1, hy = (max.y - min.y) / 2 - 1;
  // The points run clockwise from the top left, as the toolkit's anti-aliased fill needs. At 14 x
  // 16 the half sizes are 6 and 7: the sides end 1.4 points below the centre and the tip lies 7
  // below it.
  const ImVec2 pts[5] = {{cx - hx, cy - hy}, {cx + hx, cy - hy}, {cx + hx, cy + 0.2f * hy}, {cx, cy + hy},
                         {cx - hx, cy + 0.2f * hy}};
  ImGui::GetWindowDrawList()->AddConvexPolyFilled(pts, 5, col(fill));
  hand_cursor_if_hovered();
  return clicked;
}

bool toggle_switch(bool& value, bool mirrored) {
  // The id comes from the address of `value`, so a caller has to pass the same address from frame
  // to frame for the stored progress to be found again.
  const ImGuiID id = ImGui::GetID(&value);
  ImGui::PushID(static_cast<int>(id));
  bool clicked = false;
  const auto [min, max] = allocate("toggle", ImVec2(40, 22), &clicked);
  ImGui::PopID();
  if (clicked) value = !value;
  // The toolkit keeps the linear progress per widget in its state storage.
  ImGuiStorage* store = ImGui::GetStateStorage();
  const float duration = 0.1f;
  // The default of -1 marks a switch not drawn before: it takes its end position at once instead
  // of sliding there. The pointer into the storage holds only until a new entry is added to it.
  float* progress = store->GetFloatRef(id, -1.0f);
  const float target = value ? 1.0f : 0.0f;
  if (*progress < 0) *progress = target;
  if (*progress != target) {
    // The progress follows the frame time and not the number of frames: a frame of 0.02 s moves it
    // by 0.2, so a full slide takes five of them. The limits keep a long frame from overshooting
    // the target, which the comparison below relies on to end the animation.
    const float step = ImGui::GetIO().DeltaTime / duration;
    *progress = target > *progress ? std::min(target, *progress + step) : std::max(target, *progress - step);
  }
  const float t = toggle_ease(*progress, value);
  // Asks for the next frame at once while the knob is on its way; otherwise it could stand still
  // between the ends until some other event brings a frame.
  if (*progress != target) want_repaint_after(0.0f);
  if (ImGui::IsItemVisible()) {
    const Palette& p = current_palette();
    const bool held = ImGui::IsItemActive() || clicked;
    const WidgetVisuals& v = held ? p.active : ImGui::IsItemHovered() ? p.hovered : p.inactive;
    const float r = 0.5f * (max.y - min.y);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, col(value ? p.selection_fill : v.fill), r);
    dl->AddRect(min, max, col(v.bg_stroke.colour), r, 0, v.bg_stroke.width);
    // The knob's centre at off and at on, swapped when mirrored. In the 40 x 22 switch r is 11, so
    // it travels from 11 to 29 points from the left; t = 0.875 puts it at 26.75.
    const float x0 = mirrored ? max.x - r : min.x + r, x1 = mirrored ? min.x + r : max.x - r;
    const ImVec2 c((1 - t) * x0 + t * x1, (min.y + max.y) / 2);
    dl->AddCircleFilled(c, 0.72f * r, col(kWhite));
    dl->AddCircle(c, 0.72f * r, IM_COL32(175, 175, 175, 255), 0, 1.0f);
  }
  hand_cursor_if_hovered();
  return clicked;
}

// Collapses the navigation and does not open it again: a click sets the flag to true and does not
// toggle it. `nav_expand_button` reports the click for the way back and leaves the flag to its
// caller.
void nav_menu_button(bool& collapsed) {
  const Palette& p = current_palette();
  bool clicked = false;
  const auto [min, max] = allocate("##nav-menu", ImVec2(30, 30), &clicked);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const bool hovered = ImGui::IsItemHovered();
  if (hovered) dl->AddRectFilled(min, max, col(p.hovered.weak_fill), 5);
  const float cx = (min.x + max.x) / 2, cy = (min.y + max.y) / 2;
  for (float dy : {-5.0f, 0.0f, 5.0f})
    dl->AddLine(ImVec2(cx - 7.5f, cy + dy), ImVec2(cx + 7.5f, cy + dy), col(p.text), 1.5f);
  hand_cursor_if_hovered();
  if (clicked) collapsed = true;
}

bool nav_expand_button(std::optional<TextureId> icon) {
  bool clicked = false;
  if (icon) {
    const ImVec2 min = ImGui::GetCursorScreenPos();
    clicked = ImGui::InvisibleButton("##nav-expand", ImVec2(24, 24));
    ImGui::GetWindowDrawList()->AddImageRounded(reinterpret_cast<ImTextureID>(*icon), min,
                                                ImVec2(min.x + 24, min.y + 24), ImVec2(0, 0), ImVec2(1, 1),
                                                IM_COL32_WHITE, 6);
  } else {
    clicked = ImGui::Button("\u26A1##nav-expand", ImVec2(24, 24));
  }
  hand_cursor_if_hovered();
  return clicked;
}

void show_notices(std::vector<LocalText>& notices) {
  if (notices.empty()) return;
  const Palette& p = current_palette();
  ImGui::PushStyleColor(ImGuiCol_ChildBg, col4(p.faint_bg));
  ImGui::PushStyleColor(ImGuiCol_Border, col4(p.noninteractive.bg_stroke.colour));
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, p.noninteractive.bg_stroke.width);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  // The frame grows with its lines, long ones wrapped at its width; the
  // scroll areas around it bound it.
  const float line = ImGui::GetTextLineHeightWithSpacing();
  const float wrap = std::max(ImGui::GetContentRegionAvail().x - 14, 40.0f);
  float lines_h = 0;
  {
    // The child window needs its height before its content is drawn, so the lines are measured
    // first, in the font size and close to the wrap width they are drawn with. `display_text`
    // gives the drawn form without logging it; `shown_text` would put each notice in the log
    // twice.
    FontScope font(15);
    for (const auto& n : notices) {
      const std::string shown = display_text("\u2022 " + n.shown());
      lines_h += ImGui::CalcTextSize(shown.c_str(), nullptr, false, wrap).y + ImGui::GetStyle().ItemSpacing.y;
    }
  }
  // 12 is the padding above and below, 1.6 lines are for the header row with its button, and the
  // rest is the measured notices.
  const float height = 12 + line * 1.6f + lines_h;
  ImGui::BeginChild("##notices", ImVec2(0, height), true, ImGuiWindowFlags_NoScrollbar);
  label("\u26A0", {15, Role::Normal, kWarning});
  ImGui::SameLine();
  label(translate("notices.header"));
  // The toolkit takes an offset of 0 as "right after the previous item", so in a very narrow
  // window the button follows the header instead of getting a negative position.
  ImGui::SameLine(std::max(ImGui::GetWindowContentRegionMax().x - 80, 0.0f));
  // The click is only remembered here, because the loop below still reads the notices; they are
  // cleared once the child window is closed.
  bool dismiss = button(translate("common.dismiss") + "##notices-dismiss");
  for (const auto& n : notices) label("\u2022 " + n.shown(), {15, Role::Weak, {}, Family::Proportional, true});
  ImGui::EndChild();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
  space(4);
  if (dismiss) notices.clear();
}

void start_bullet(std::string_view key) { label("\u2022 " + translate(key), {14, Role::Weak, {}, {}, true}); }

bool empty_state(std::string_view message, std::optional<std::string_view> button_caption) {
  space(32);
  const float avail = ImGui::GetContentRegionAvail().x;
  const ImVec2 ms = text_size(message, 15);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - ms.x) / 2, 0.0f));
  label(message);
  space(10);
  if (!button_caption) return false;
  const ImVec2 bs = text_size(*button_caption, 15);
  // The text size does not include the button's frame, hence the further 12 points to the left:
  // with 400 points of room and a text of 100 the button starts at 138.
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - bs.x) / 2 - 12, 0.0f));
  return button(*button_caption);
}

void folder_prefix_label(std::string_view path) {
  const auto prefix = folder_prefix(path);
  if (!prefix) return;
  ImGui::Dummy(ImVec2(prefix->indent, 0));
  ImGui::SameLine(0, 0);
  weak(prefix->prefix);
}

void file_cells(std::string_view rel_path, std::string_view name, std::uint64_t size) {
  if (const auto f = folder_prefix(rel_path)) {
    ImGui::Dummy(ImVec2(f->indent, 0));
    ImGui::SameLine(0, 0);
    weak(f->prefix);
    ImGui::SameLine(0, 0);
  }
  label(name);
  // The hover text belongs to the name, the last item, so it has to come before the size is drawn.
  // It shows the whole relative path, or the name where there is no path.
  hover_text(rel_path.empty() ? name : rel_path);
  ImGui::SameLine();
  weak(format_size(static_cast<std::int64_t>(std::min<std::uint64_t>(size, INT64_MAX))));
}

void char_counter_label(std::string_view text, std::size_t max_chars) {
  const CharCount c = char_counter_text(text, max_chars);
  if (c.over) {
    label(c.label, {11, Role::Normal, current_palette().error_text});
  } else {
    label(c.label, {11, Role::Weak});
  }
}

void draw_count_badge(ImVec2 rect_min, ImVec2 rect_max, std::uint64_t count, bool centred) {
  // The badge sits above the middle of the rectangle: in one of 48 x 34 at the origin, a centred
  // badge has its centre at (34, 8), otherwise at (26, 8).
  const ImVec2 c(centred ? (rect_min.x + rect_max.x) / 2 + 10 : rect_min.x + 26, (rect_min.y + rect_max.y) / 2 - 9);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddCircleFilled(c, 7, col(current_palette().selection_fill));
  paint_text_centred(dl, c, count_badge_text(count), 9, col(kWhite));
}

// Starts a box around what is drawn while the object lives. The content goes to the upper of two
// draw list layers, because its height, and so the background's, is known only in the destructor,
// which paints the lower layer and merges them. The object must therefore end in the window it
// began in, with groups and wrap positions opened inside it closed again.
FrameBox::FrameBox(const FrameStyle& style) : style_(style) {
  dl_ = ImGui::GetWindowDrawList();
  splitter_.Split(dl_, 2);
  splitter_.SetCurrentChannel(dl_, 1);
  start_ = ImGui::GetCursorScreenPos();
  width_ = std::max(ImGui::GetContentRegionAvail().x, 2 * style.margin + 1);
  inner_w_ = width_ - 2 * style.margin;
  ImGui::SetCursorScreenPos(ImVec2(start_.x + style.margin, start_.y + style.margin));
  ImGui::BeginGroup();
  // The wrap position is in window coordinates, while the container edge pushed next is in screen
  // coordinates.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_w_);
  push_container_edge(start_.x + width_);
}

FrameBox::~FrameBox() {
  pop_container_edge();
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // After `EndGroup` the last item is the whole group, so its rectangle gives the bottom of the
  // content.
  const float bottom = ImGui::GetItemRectMax().y + style_.margin;
  const ImVec2 min = start_, max(start_.x + width_, bottom);
  splitter_.SetCurrentChannel(dl_, 0);
  // The shadow: a few widening outlines below the box, fading out.
  for (int i = 1; i <= 3; ++i) {
    const float grow = static_cast<float>(i) * 1.2f;
    dl_->AddRect(ImVec2(min.x - grow + 0.5f, min.y - grow + 1.5f), ImVec2(max.x + grow - 0.5f, max.y + grow + 1),
                 IM_COL32(0, 0, 0, 14 / i), style_.rounding + grow, 0, 1.6f);
  }
  dl_->AddRectFilled(min, max, col(style_.fill), style_.rounding);
  if (style_.border_width > 0) dl_->AddRect(min, max, col(style_.border), style_.rounding, 0, style_.border_width);
  splitter_.Merge(dl_);
  // The box takes its whole rectangle in the layout.
  ImGui::SetCursorScreenPos(min);
  ImGui::Dummy(ImVec2(width_, max.y - min.y));
}

// The offset from the inner left edge at which an item of `width` ends at the inner right edge,
// but not before the end of the last item plus the spacing. With 300 points inside and a width of
// 80 it gives 220; if the last item ends at 250 and the spacing is 8, it gives 258.
float FrameBox::right_aligned(float width) const {
  const float after = ImGui::GetItemRectMax().x - (start_.x + style_.margin) + ImGui::GetStyle().ItemSpacing.x;
  return std::max(inner_w_ - width, after);
}

namespace {
// The key is a hash of the id alone, without the window's id scope, but the storage it is used in
// belongs to the current window. A pop-up therefore has to be begun, ended and queried from the
// same window.
ImGuiID toggle_popup_key(const char* id) { return ImHashStr(id); }
bool toggle_popup_open(const char* id) {
  return ImGui::GetStateStorage()->GetBool(toggle_popup_key(id), false);
}
void set_toggle_popup(const char* id, bool open) { ImGui::GetStateStorage()->SetBool(toggle_popup_key(id), open); }
bool inside(ImVec2 p, ImVec2 min, ImVec2 max) { return p.x >= min.x && p.y >= min.y && p.x < max.x && p.y < max.y; }
}  // namespace

// Shows a pop-up made of an ordinary window, which a click on its anchor opens and closes. On
// true, the content and then `end_toggle_popup` must follow; on false no window was begun, so
// `end_toggle_popup` must not be called.
bool begin_toggle_popup(const char* id, bool anchor_clicked, ImVec2 anchor_min, ImVec2 anchor_max, ImVec2 pos,
                        ImVec2 pivot, float min_width) {
  bool open = toggle_popup_open(id);
  if (anchor_clicked) {
    open = !open;
    set_toggle_popup(id, open);
  }
  (void)anchor_min;
  (void)anchor_max;
  if (!open) return false;
  ImGui::SetNextWindowPos(pos, ImGuiCond_Always, pivot);
  ImGui::SetNextWindowSizeConstraints(ImVec2(min_width, 0), ImVec2(FLT_MAX, FLT_MAX));
  const Palette& p = current_palette();
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(10, 10));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, p.menu_rounding);
  // An ordinary window would take the window background, so it borrows the pop-up colour. The
  // toolkit reads these styles in `Begin`, so they are popped right after it and do not reach the
  // content.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImGui::GetStyleColorVec4(ImGuiCol_PopupBg));
  const std::string window = std::string(id) + "##toggle-popup";
  ImGui::Begin(window.c_str(), nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoMove);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(2);
  return true;
}

void end_toggle_popup(const char* id, ImVec2 anchor_min, ImVec2 anchor_max) {
  // Position and size are read before `End`, while the pop-up is still the current window.
  const ImVec2 min = ImGui::GetWindowPos();
  const ImVec2 max(min.x + ImGui::GetWindowWidth(), min.y + ImGui::GetWindowHeight());
  ImGui::End();
  const ImGuiIO& io = ImGui::GetIO();
  bool close = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false);
  // A press on the anchor is left to `begin_toggle_popup`: if it closed the pop-up here, the click
  // that follows on release would toggle it open again.
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left) && !inside(io.MousePos, anchor_min, anchor_max) &&
      !inside(io.MousePos, min, max))
    close = true;
  // Written after `End`, when the window that holds the flag is current again; before it, the flag
  // would land in the pop-up's own storage.
  if (close) set_toggle_popup(id, false);
}

bool toggle_popup_is_open(const char* id) { return toggle_popup_open(id); }

void close_menus_on_escape() {
  if (!ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false)) return;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  // Modal dialogs answer Escape themselves; the menus open over the last
  // of them (or over the page) close.
  int keep = 0;
  // `keep` ends as the number of stack levels up to and including the last modal dialog. With a
  // menu, a dialog and a menu over it, keep is 2 and just the third closes. An entry may have no
  // window yet, hence the null test.
  for (int i = 0; i < g.OpenPopupStack.Size; ++i) {
    const ImGuiWindow* w = g.OpenPopupStack[i].Window;
    if (w && (w->Flags & ImGuiWindowFlags_Modal)) keep = i + 1;
  }
  if (keep < g.OpenPopupStack.Size) ImGui::ClosePopupToLevel(keep, true);
}

bool any_popup_drawn() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (g.OpenPopupStack.Size > 0) return true;
  // The toggle pop-ups are ordinary windows and do not appear in the toolkit's pop-up stack, so
  // they are found by the suffix `begin_toggle_popup` puts in their name. The toolkit keeps closed
  // windows in its list, which `Active` filters out.
  for (const ImGuiWindow* w : g.Windows)
    if (w->Active && std::strstr(w->Name, "##toggle-popup")) return true;
  return false;
}

FrameStyle card_frame_style() {
  const Palette& p = current_palette();
  return {p.panel_fill, p.window_stroke.colour, std::max(p.window_stroke.width, 1.0f), 8, 12};
}

void usage_bar(std::uint64_t used, std::uint64_t total, std::string_view label_text) {
  const std::string text = shown_text(usage_text(used, total, label_text));
  ImGui::ProgressBar(usage_fraction(used, total), ImVec2(-1, 0), text.c_str());
}

// Writes the tag with its "@" to `copy_slot` on a click and leaves the slot alone otherwise;
// putting it on the clipboard is up to the caller.
void tag_copy_button(std::string_view tag, std::string& copy_slot) {
  const std::string text = "@" + std::string(tag);
  const bool clicked = clickable_label(text);
  hover_text(translate("tag.copy_tooltip"));
  if (clicked) copy_slot = text;
}

void glyph_icon(float d, std::string_view initials, Rgba colour, std::optional<TextureId> picture) {
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(d, d));
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 c(min.x + d / 2, min.y + d / 2);
  if (picture) {
    dl->AddImageRounded(reinterpret_cast<ImTextureID>(*picture), min, ImVec2(min.x + d, min.y + d), ImVec2(0, 0),
                        ImVec2(1, 1), IM_COL32_WHITE, d / 2);
    return;
  }
  dl->AddCircleFilled(c, d / 2, col(colour));
  paint_text_centred(dl, c, initials, d * 0.42f, col(kWhite));
}

void status_dot_line(std::string_view text, Rgba colour) {
  weak(text);
  ImGui::SameLine();
  const ImVec2 min = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(11, 11));
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(min.x + 5.5f, min.y + 5.5f), 4.5f, col(colour));
}

DialogKeys dialog_keys(const std::vector<ImGuiID>& fields, bool enter_taken) {
  // With both repeat times at zero, Enter counts in the frame it goes down and not while it is
  // held, so a held key does not confirm again. Escape is asked with key repeat.
  const int enter = ImGui::GetKeyPressedAmount(ImGui::GetKeyIndex(ImGuiKey_Enter), 0.0f, 0.0f) > 0 ? 1 : 0;
  const int escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true) ? 1 : 0;
  const ImGuiID focused = ImGui::GetActiveID();
  // The toolkit reports 0 when no item is active, so an id of 0 in the list must not match, or
  // Enter would be blocked with nothing focused.
  const bool any = std::any_of(fields.begin(), fields.end(), [&](ImGuiID f) { return f != 0 && f == focused; });
  return dialog_keys_from(enter, escape, any, enter_taken);
}

void compress_setting(Prefs& prefs, bool transfer_running) {
  label(translate("settings.compress"));
  ImGui::SameLine();
  // Codec 0 means off. The switch works on a local flag, and turning it on again brings back the
  // remembered codec.
  bool on = prefs.compress_codec != 0;
  const bool changed = toggle_switch(on);
  std::string tip = translate("settings.compress_tip");
  if (transfer_running) tip = translate("settings.applies_next_transfer") + "\n\n" + tip;
  hover_text(tip);
  if (changed) prefs.compress_codec = on ? prefs.compress_remembered : 0;
}

void multiconnect_setting(GuiApp& app) {
  Prefs& prefs = app.prefs;
  const bool changed = checkbox(translate("settings.multiconnect") + "##multiconnect", &prefs.multiconnect);
  hover_text(translate("settings.multiconnect_tip"));
  // Done only in the frame the box is ticked, so a transport chosen afterwards is not overridden
  // while the option stays on. Unticking leaves the transport as it is.
  if (changed && prefs.multiconnect && prefs.transport == 0) prefs.transport = 1;  // "quic"
  if (!prefs.multiconnect) return;
  ImGui::Indent();
  bondable_iface_list(app.local_addrs, prefs.selected_ifaces, "mc-ifaces");
  ImGui::Unindent();
}

namespace {
// The body right edges of the cards being drawn, innermost last: their
// window and screen x (a pane or pop-up opened inside a card is a window of
// its own, which the card does not bound).
std::vector<std::pair<ImGuiWindow*, float>> card_rights;
std::optional<float> card_right_screen() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Searched from the innermost card outwards, past cards of other windows, so a nested card in
  // the same window wins.
  for (auto it = card_rights.rbegin(); it != card_rights.rend(); ++it)
    if (it->first == w) return it->second;
  return std::nullopt;
}
}  // namespace

// The right edge of the card's body, or of the window's content outside a card, in window
// coordinates. It undoes the conversion of `push_card_body_right`: in a window at 100 scrolled by
// 30, a local 400 is stored as screen 470 and comes back as 400.
float card_body_right() {
  const auto r = card_right_screen();
  return r ? *r - ImGui::GetWindowPos().x + ImGui::GetScrollX() : ImGui::GetWindowContentRegionMax().x;
}

void push_card_body_right(float local_x) {
  card_rights.emplace_back(ImGui::GetCurrentWindow(), ImGui::GetWindowPos().x - ImGui::GetScrollX() + local_x);
}
void pop_card_body_right() {
  if (!card_rights.empty()) card_rights.pop_back();
}

namespace {
// The screen x where the current row ends: the card's body edge, the table
// cell's or the window's content edge, whichever comes first.
float row_right() {
  float right = ImGui::GetContentRegionMaxAbs().x;
  if (const auto card = card_right_screen()) right = std::min(right, *card);
  return right;
}
}  // namespace

// Puts the next item of `width` on the current row if it fits, and returns false if it starts a
// new one. Call it right after the previous item, whose right edge it reads. If that ends at 300,
// the gap is 8 and the row ends at 400, a width of 100 needs 408 and wraps. A negative gap means
// the style's spacing.
bool wrap_next(float width, float gap) {
  if (gap < 0) gap = ImGui::GetStyle().ItemSpacing.x;
  if (ImGui::GetItemRectMax().x + gap + width > row_right()) return false;
  ImGui::SameLine(0, gap);
  return true;
}

// Places the next item so that it ends at the row's right edge, on the current row if there is
// room and on the next one if not. An item wider than the row starts at the cursor and not left of
// it.
bool right_align_next(float width) {
  const float x = row_right() - width;
  const bool fits = ImGui::GetItemRectMax().x + ImGui::GetStyle().ItemSpacing.x <= x;
  if (fits) ImGui::SameLine();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos(ImVec2(std::max(x, at.x), at.y));
  return fits;
}

std::string fit_to_width(std::string_view text, float width, float size) {
  if (text_size(text, size).x <= width) return std::string(text);
  // The longest cut that fits: the widths grow with the characters kept.
  std::size_t lo = 1, hi = count_chars(text);
  while (lo < hi) {
    // Rounded up, so that `lo` moves on when two candidates are left; rounded down, 6 and 7 would
    // give 6 for ever. With 10 characters of which 6 fit, it tries 6, 8 and 7 and ends at 6.
    const std::size_t mid = (lo + hi + 1) / 2;
    if (text_size(truncate_label_chars(text, mid), size).x <= width)
      lo = mid;
    else
      hi = mid - 1;
  }
  std::string shown = truncate_label_chars(text, lo);
  // From here on the whole text is expected in a hover text of the item that draws the short form,
  // as `one_line_label` does; without it the log reports a cut.
  note_shortened(shown, text);
  return shown;
}

void one_line_label(std::string_view text, float room, const LabelStyle& style) {
  const std::string shown = fit_to_width(text, std::max(room, 10.0f), style.size);
  label(shown, style);
  if (shown != text) hover_text(text);
}

// Takes one line of height with or without a text, so that what stands below does not jump when
// the text comes and goes.
void kept_line(const std::optional<std::string>& text, const LabelStyle& style) {
  if (text && !text->empty()) {
    one_line_label(*text, ImGui::GetContentRegionAvail().x, style);
  } else {
    // As high as the label would be: its font's line.
    const ImVec2 line = text_size(" ", style.size, style.role == Role::Strong ? Family::Bold : style.family);
    ImGui::Dummy(ImVec2(1, line.y));
  }
}

// The part from "##" on is an id and is not drawn, so it is not measured. Without "##" the cut
// takes the whole text.
float button_width(std::string_view text) {
  const auto at = text.find("##");
  return text_size(text.substr(0, at), 15).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// To be called right before the combo box, since it reads the cursor and the item width the box is
// about to use. It does nothing while the text log is off.
void check_combo_preview(std::string_view preview) {
  if (!text_log_on() || ImGui::GetCurrentWindow()->SkipItems) return;
  // The toolkit clips the closed text at the arrow's square.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::CalcItemWidth();
  const float text_x = at.x + ImGui::GetStyle().FramePadding.x;
  const float end = text_x + ImGui::CalcTextSize(preview.data(), preview.data() + preview.size()).x;
  // The arrow's square is as wide as the frame is high: with a width of 200, a height of 24 and a
  // padding of 8, the text has 168 points. One point more is tolerated below.
  const float edge = at.x + w - ImGui::GetFrameHeight();
  if (end > edge + 1.0f)
    record_cut_item("combo:" + std::string(preview), at, ImVec2(end, at.y + ImGui::GetFrameHeight()), edge);
}

// Returns the hint as the field should show it, shortened if it does not fit. Call it right before
// the field, whose position and width it takes from the cursor. A field of 200 points with a
// padding of 8 has room for 188. The log gets the cut with the full hint.
std::string field_hint(std::string_view hint, float size) {
  std::string drawn = display_text(hint);
  // The toolkit draws the hint from the left padding and clips it at the
  // field's frame: it fits when it ends half a padding before the frame.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float pad = ImGui::GetStyle().FramePadding.x;
  const float w = ImGui::CalcItemWidth();
  const float room = w - 1.5f * pad;
  const float width = text_size(drawn, size).x;
  if (width > room + 1.0f) {
    if (text_log_on() && !ImGui::GetCurrentWindow()->SkipItems)
      record_cut_item("hint:" + drawn, at, ImVec2(at.x + pad + width, at.y + ImGui::GetFrameHeight()),
                      at.x + w - pad / 2);
    drawn = fit_to_width(drawn, std::max(room, 10.0f), size);
  }
  return shown_text(drawn);
}

void field_hint_tip(std::string_view hint, std::string_view drawn) {
  // Compared in the drawn form, since that is what `field_hint` returns; against the raw hint, a
  // character replaced by the emoji policy alone would bring up the tip.
  if (display_text(hint) != drawn) hover_text(hint);
}

// A plain check box if it fits the row, otherwise a box with a wrapped label beside it. `id` has
// to begin with "##", because it is appended to the text in one case and is the box's entire label
// in the other.
bool wrapped_checkbox(const std::string& text, const char* id, bool* value) {
  const ImGuiStyle& st = ImGui::GetStyle();
  const float box = ImGui::GetFrameHeight();
  const float avail = std::min(ImGui::GetContentRegionAvail().x, row_right() - ImGui::GetCursorScreenPos().x);
  if (box + st.ItemInnerSpacing.x + text_size(text, 15).x <= avail) return checkbox(text + id, value);
  // Grouped so that the box and its text act as one item for the caller, for example for a hover
  // text placed after it.
  ImGui::BeginGroup();
  bool changed = ImGui::Checkbox(id, value);
  log_clickable(text);
  ImGui::SameLine(0, st.ItemInnerSpacing.x);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(avail - box - st.ItemInnerSpacing.x, 40.0f));
  ImGui::AlignTextToFramePadding();
  label(text);
  // The label is an item apart from the box, so its click is handled here. It is read before
  // `EndGroup`, after which the last item would be the group, box included.
  const bool text_clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  if (text_clicked) {
    *value = !*value;
    changed = true;
  }
  return changed;
}

// Draws `body` inside a card at least `min_height` high. As in `FrameBox`, the body is drawn first
// in the upper layer and the background afterwards in the lower one. The body's right edge is
// published both for the row helpers, such as `wrap_next`, and for the layout check, and both are
// withdrawn before the card is painted.
void card_frame(float margin, const std::function<void()>& body, float min_height) {
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const Palette& p = current_palette();
  ImDrawListSplitter layers;
  layers.Split(dl, 2);
  layers.SetCurrentChannel(dl, 1);
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // One point short of the visible edge, so the outline shows there.
  const float room = std::min(ImGui::GetContentRegionAvail().x, dl->GetClipRectMax().x - 1 - start.x);
  const float width = std::max(room, 2 * margin + 1);
  ImGui::SetCursorScreenPos(ImVec2(start.x + margin, start.y + margin));
  ImGui::BeginGroup();
  const float body_left = ImGui::GetCursorPosX();
  push_card_body_right(body_left + width - 2 * margin);
  ImGui::PushTextWrapPos(body_left + width - 2 * margin);
  push_container_edge(start.x + width);
  body();
  pop_container_edge();
  ImGui::PopTextWrapPos();
  pop_card_body_right();
  ImGui::EndGroup();
  const ImVec2 end = ImGui::GetItemRectMax();
  // The outline stays inside the visible area: a body that reaches the
  // window's right edge (a button placed there) does not push it out.
  const float right = std::min(std::max(end.x + margin, start.x + width), dl->GetClipRectMax().x - 1);
  const ImVec2 max(std::max(right, start.x + 2 * margin + 1), std::max(end.y + margin, start.y + min_height));
  layers.SetCurrentChannel(dl, 0);
  dl->AddRectFilled(ImVec2(start.x, start.y + 1), ImVec2(max.x, max.y + 1), col({0, 0, 0, 14}), 8);
  dl->AddRectFilled(start, max, col(p.window_fill), 8);
  dl->AddRect(start, max, col(p.noninteractive.bg_stroke.colour), 8, 0, p.noninteractive.bg_stroke.width);
  layers.Merge(dl);
  // The empty item at the bottom edge makes the layout count the card's height, lower margin
  // included.
  ImGui::SetCursorScreenPos(ImVec2(start.x, max.y));
  ImGui::Dummy(ImVec2(0, 0));
}

void bondable_iface_list(const std::vector<LocalAddr>& addrs, std::vector<std::string>& selection, const char* id) {
  ImGui::PushID(id);
  const auto shown = bondable_addrs(addrs);
  for (const auto& a : shown) {
    bool on = std::find(selection.begin(), selection.end(), a.addr) != selection.end();
    // The selection holds addresses, not interface names. The address after "##" keeps the rows of
    // one interface apart. Selected addresses that are not in the list at the moment stay
    // selected, since just the row that was clicked is changed.
    if (checkbox(a.name + "  " + a.addr + "##" + a.addr, &on)) toggle_selected_addr(selection, a.addr, on);
  }
  if (shown.empty()) weak(translate("settings.no_bondable_ifaces"));
  ImGui::PopID();
}

void waiting_for_line(std::string_view server_url, bool with_spinner) {
  if (with_spinner) {
    spinner(14);
    ImGui::SameLine();
  }
  label(waiting_for_text(server_url), {.size = 14, .role = Role::Weak, .wrap = true});
}

namespace {
std::string listing_words(std::string_view server_url) {
  std::string words = t_or("s3.listing", "listing\u2026");
  if (!server_url.empty()) words += "  " + waiting_for_text(server_url);
  return words;
}
}  // namespace

void listing_line(std::string_view server_url) {
  spinner(14);
  ImGui::SameLine();
  weak(listing_words(server_url));
}

// Has to mirror `listing_line`: the spinner's 14 points, the spacing, and the words at 15, the
// default size of `weak`. A change in one needs the same change in the other.
float listing_line_width(std::string_view server_url) {
  return 14 + ImGui::GetStyle().ItemSpacing.x + text_size(listing_words(server_url), 15).x;
}

void spinner(float size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const float r = size / 2 - 1;
  const ImVec2 c(pos.x + size / 2, pos.y + size / 2);
  // Six radians a second make a turn in about 1.05 s; the arc of 4.2 radians covers two thirds of
  // the circle.
  const float t = static_cast<float>(ImGui::GetTime()) * 6.0f;
  ImGui::GetWindowDrawList()->PathArcTo(c, r, t, t + 4.2f, 16);
  ImGui::GetWindowDrawList()->PathStroke(ImGui::GetColorU32(ImGuiCol_Text), 0, 2);
  // Asks for about 20 frames a second while the spinner is drawn; once it is no longer drawn, the
  // requests stop by themselves.
  want_repaint_after(0.05f);
}

}  // namespace ui
}  // namespace zorva::gui
