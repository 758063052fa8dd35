#include "ui/card.hpp"

#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace zorva::gui::ui {
namespace {

// One open card: its own splitter, so that cards nest and other users of
// the draw list's channels are left alone.
struct OpenCard {
  CardStyle style;
  ImDrawList* list = nullptr;
  std::unique_ptr<ImDrawListSplitter> splitter = std::make_unique<ImDrawListSplitter>();
  ImVec2 top{};
  float width = 0;
};
std::vector<OpenCard>& open_cards() {
  static std::vector<OpenCard> cards;
  return cards;
}

}  // namespace

Rgba error_card_fill() { return with_alpha(current_palette().error_text, 0.08f); }
Rgba notice_card_fill() { return Rgba{88, 255, 196, 26}; }

void begin_card(const CardStyle& style) {
  OpenCard c;
  c.style = style;
  c.list = ImGui::GetWindowDrawList();
  c.top = ImGui::GetCursorScreenPos();
  c.width = std::max(ImGui::GetContentRegionAvail().x, 2 * style.margin + 1);
  c.splitter->Split(c.list, 2);
  c.splitter->SetCurrentChannel(c.list, 1);
  ImGui::Indent(style.margin);
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + style.margin);
  ImGui::PushItemWidth(c.width - 2 * style.margin);
  // The content wraps at the card's inner edge.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + c.width - 2 * style.margin);
  ImGui::BeginGroup();
  push_container_edge(c.top.x + c.width);
  push_card_body_right(ImGui::GetCursorPosX() + c.width - 2 * style.margin);
  open_cards().push_back(std::move(c));
}

void end_card() {
  auto& cards = open_cards();
  if (cards.empty()) return;
  OpenCard c = std::move(cards.back());
  cards.pop_back();
  pop_card_body_right();
  pop_container_edge();
  ImGui::EndGroup();
  const float content_bottom = ImGui::GetItemRectMax().y;
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::Unindent(c.style.margin);
  const ImVec2 a = c.top;
  const ImVec2 b(c.top.x + c.width, std::max(content_bottom + c.style.margin, c.top.y + c.style.min_height));
  c.splitter->SetCurrentChannel(c.list, 0);
  const Palette& p = current_palette();
  const float r = c.style.rounding;
  if (!c.style.group_frame) {
    // Shadow: (0, 1), blur 5, black at alpha 14, as a few soft rings.
    for (int i = 3; i >= 1; --i) {
      const float e = static_cast<float>(i);
      c.list->AddRectFilled(ImVec2(a.x - e, a.y + 1 - e), ImVec2(b.x + e, b.y + 1 + e), IM_COL32(0, 0, 0, 5), r + e);
    }
    c.list->AddRectFilled(a, b, col(p.window_fill), r);
  }
  if (c.style.fill) c.list->AddRectFilled(a, b, col(*c.style.fill), r);
  const Stroke& s = p.noninteractive.bg_stroke;
  if (s.width > 0) c.list->AddRect(a, b, col(s.colour), r, 0, s.width);
  c.splitter->Merge(c.list);
  // The card is one item of the layout, as wide as it was given.
  ImGui::SetCursorScreenPos(a);
  ImGui::Dummy(ImVec2(c.width, b.y - a.y));
}

}  // namespace zorva::gui::ui
