// The start view: welcome title and the three action cards.
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

#include <algorithm>

namespace zorva::gui {

void show_start_page(GuiApp& app, bool running, float /*scroll_height*/) {
  ui::space(24);
  if (running) start_page_banner(app);
  const std::string title = translate("start.title");
  const ImVec2 ts = ui::text_size(title, 28);
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - ts.x - 48) / 2, 0.0f));
  if (app.app_icon) {
    ImGui::Image(reinterpret_cast<ImTextureID>(*app.app_icon), ImVec2(36, 36));
    ImGui::SameLine(0, 12);
  }
  ui::label(title, {28, ui::Role::Strong});
  ui::space(20);

  struct Card {
    std::string_view glyph, title_key, caption_key;
    Page page;
  };
  static constexpr Card kCards[] = {{"\u2B06", "lan.send", "start.send_caption", Page::Send},
                                    {"\u2B07", "lan.receive", "start.receive_caption", Page::Receive},
                                    {"\u21E9", "request.title", "request.caption", Page::Requests}};
  const float w = std::min((avail - 40) / 3, 260.0f);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max((avail - (3 * w + 40)) / 2, 0.0f));
  const Palette& p = current_palette();
  std::optional<Page> clicked;
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) ImGui::SameLine(0, 20);
    const Card& c = kCards[i];
    const ImVec2 min = ImGui::GetCursorScreenPos();
    ImGui::PushID(static_cast<int>(i));
    if (ImGui::InvisibleButton("card", ImVec2(std::max(w, 1.0f), 160))) clicked = c.page;
    ImGui::PopID();
    const bool hovered = ImGui::IsItemHovered();
    const ImVec2 max(min.x + w, min.y + 160);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(min, max, ui::col(hovered ? p.hovered.weak_fill : p.faint_bg), 8);
    dl->AddRect(min, max, ui::col(hovered ? p.selection_fill : p.inactive.bg_stroke.colour), 8, 0, 1.4f);
    const float cx = (min.x + max.x) / 2;
    ui::paint_text_centred(dl, ImVec2(cx, min.y + 46), c.glyph, 34, ui::col(p.selection_fill));
    ui::paint_text_centred(dl, ImVec2(cx, min.y + 86), translate(c.title_key), 19, ui::col(p.text));
    ui::paint_text_centred(dl, ImVec2(cx, min.y + 112), ui::display_text(translate(c.caption_key)).substr(0, 48), 13,
                           ui::col(p.weak_text()));
    if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  }
  if (clicked) set_transfer_mode(app, *clicked);
}

void start_page_footer(GuiApp& app) {
  ui::checkbox(translate("start.show_at_startup") + "##start-show", &app.prefs.show_start_page);
}

}  // namespace zorva::gui
