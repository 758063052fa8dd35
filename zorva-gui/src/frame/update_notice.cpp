// The notice of a version the signalling server refused: a red frame with
// the sign, the title and the way to the download page, then the server's
// message (or the catalogue's text).
#include "i18n/i18n.hpp"
#include "main/app_services.hpp"
#include "pages/pages.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/signal/limits.hpp>

#include <imgui.h>

namespace zorva::gui {
namespace {

constexpr Rgba kNoticeRed{200, 70, 70, 255};
constexpr Rgba kNoticeFill{48, 22, 22, 255};

}  // namespace

void show_update_notice(GuiApp& app) {
  const auto refused = signal::upgrade_advice();
  if (!refused) return;
  const std::string target =
      !refused->update_url.empty() ? refused->update_url : app.services ? app.services->download_page : std::string();
  {
    ui::FrameBox box({kNoticeFill, kNoticeRed, 1, 8, 6});
    ui::label("\u26D4", {15, ui::Role::Normal, kNoticeRed});
    ImGui::SameLine();
    ui::strong(translate("update.required_title"));
    const std::string action = translate("update.required_action");
    const float button_w = ui::text_size(action, 15).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(box.right_aligned(button_w));
    if (ui::button(action + "##update-required", {.enabled = !target.empty()}) && app.services)
      app.services->open_url(target);
    const std::string body = !refused->message.empty()
                                 ? refused->message
                                 : replace_placeholder(translate("update.required"), "min",
                                                       translate("update.required_latest"));
    ui::label(body, {15, ui::Role::Normal, {}, {}, true});
  }
  ui::space(4);
}

}  // namespace zorva::gui
