// The Files cell of the Send page: the drop zone while the send list is
// empty (a dashed frame with the upload glyph that invites a drop or a
// click), else the toolbar and the scrolling list of files; both end with
// the compression setting. The panel only raises requests; the transfer
// view carries them out after drawing.
#include "format/format.hpp"
#include "i18n/i18n.hpp"
#include "pages/pages.hpp"
#include "session/session_logic.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/agent/hosted_files.hpp>

#include <imgui.h>

#include <algorithm>

namespace zorva::gui {

std::vector<DashSegment> dash_segments(float ax, float ay, float bx, float by, float dash, float gap) {
  std::vector<DashSegment> out;
  const float dx = bx - ax, dy = by - ay;
  const float len = std::sqrt(dx * dx + dy * dy);
  if (!(len > 0)) return out;
  const float ux = dx / len, uy = dy / len;
  for (float at = 0; at < len; at += dash + gap) {
    const float end = std::min(at + dash, len);
    out.push_back({ax + ux * at, ay + uy * at, ax + ux * end, ay + uy * end});
  }
  return out;
}

namespace {

std::string tr(std::string_view key) { return translate(key); }

// The zone's dashed border: each side traced clockwise from its own corner.
void dashed_rect(ImDrawList* dl, ImVec2 min, ImVec2 max, ImU32 colour) {
  const ImVec2 a(min.x + 1, min.y + 1), b(max.x - 1, min.y + 1), c(max.x - 1, max.y - 1), d(min.x + 1, max.y - 1);
  const std::pair<ImVec2, ImVec2> sides[] = {{a, b}, {b, c}, {c, d}, {d, a}};
  for (const auto& [from, to] : sides) {
    for (const auto& s : dash_segments(from.x, from.y, to.x, to.y, 6, 5))
      dl->AddLine(ImVec2(s.x0, s.y0), ImVec2(s.x1, s.y1), colour, 1.4f);
  }
}

// The empty list: a zone of max(width, 360) x 150 points; true when clicked.
bool drop_zone(float width) {
  const Palette& p = current_palette();
  const ImVec2 size(std::max(width, 360.0f), 150);
  const ImVec2 min = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##drop-zone", size);
  ui::log_clickable(tr("host.drop_hint"));
  const bool hovered = ImGui::IsItemHovered();
  const ImVec2 max(min.x + size.x, min.y + size.y);
  ImDrawList* dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(min, max, ui::col(hovered ? p.hovered.weak_fill : p.faint_bg), 8);
  const Rgba accent = p.selection_fill;
  dashed_rect(dl, min, max, ui::col(hovered ? accent : p.inactive.bg_stroke.colour));
  const float x = min.x + size.x / 2;
  const ImU32 glyph = ui::col(accent);
  dl->AddLine(ImVec2(x, min.y + 38), ImVec2(x, min.y + 60), glyph, 3);
  dl->AddTriangleFilled(ImVec2(x, min.y + 30), ImVec2(x - 8, min.y + 42), ImVec2(x + 8, min.y + 42), glyph);
  dl->AddLine(ImVec2(x - 15, min.y + 67), ImVec2(x + 15, min.y + 67), glyph, 2.5f);
  ui::paint_text_centred(dl, ImVec2(x, min.y + 96), tr("host.drop_hint"), 15.5f, ui::col(p.text));
  ui::paint_text_centred(dl, ImVec2(x, min.y + 120), tr("host.add_files"), 13, ui::col(p.weak_text()));
  if (ui::text_log_on()) {
    ui::shown_text(tr("host.drop_hint"));
    ui::shown_text(tr("host.add_files"));
  }
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  return clicked;
}

// One entry of the send list: remove, folder part, name, size, hashing.
void send_list_row(const agent::HostedFileInfo& e, std::optional<std::uint64_t>& remove) {
  ImGui::PushID(static_cast<int>(e.id));
  if (ui::button("\u00D7##remove", {.min_size = {36, 36}})) remove = e.id;
  ui::hover_text(tr("common.delete"));
  ImGui::SameLine();
  ui::file_cells(e.rel_path, e.name, e.size);
  if (e.pending) {
    ImGui::SameLine();
    ui::spinner(14);
    ImGui::SameLine();
    ui::weak(tr("host.hashing") + format_eta(static_cast<std::int64_t>(std::min<std::uint64_t>(e.hash_eta_ms, INT64_MAX))));
  }
  ImGui::PopID();
}

}  // namespace

void send_files_panel(GuiApp& app, const std::vector<agent::HostedFileInfo>& entries, float drop_width, bool running,
                      const std::optional<std::string>& size_note, float list_max_height, SendPanelRequests& req) {
  if (!entries.empty()) {
    if (ui::button(tr("host.add_files") + "##panel-add-files")) req.pick_files = true;
    ImGui::SameLine();
    if (ui::button(tr("host.add_folder") + "##panel-add-folder")) req.pick_folder = true;
    ImGui::SameLine();
    ui::weak(replace_placeholder(tr("host.file_count"), "n", std::to_string(entries.size())));
    ImGui::SameLine(0, 24);
    if (ui::button(tr("common.clear") + "##panel-clear")) req.clear_files = true;
    ImGui::SameLine(0, 24);
    ui::compress_setting(app.prefs, running);
  } else {
    if (drop_zone(drop_width)) req.pick_files = true;
    if (ui::button(tr("host.add_folder") + "##panel-add-folder")) req.pick_folder = true;
    ImGui::SameLine(0, 24);
    ui::compress_setting(app.prefs, running);
  }
  if (size_note) ui::weak(*size_note);
  if (entries.empty()) return;
  // Solid scroll bars that take their own room.
  ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, 6);
  ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, 12);
  const float row_h = 36 + ImGui::GetStyle().ItemSpacing.y;
  const float h = std::min(list_max_height, row_h * static_cast<float>(entries.size()) + 8);
  ImGui::BeginChild("##send-list", ImVec2(0, h), false);
  for (const auto& e : entries) send_list_row(e, req.remove);
  ImGui::EndChild();
  ImGui::PopStyleVar(2);
}

}  // namespace zorva::gui
