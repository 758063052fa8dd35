// Activity and requests: the frames their pages fill. Nothing here pretends to work: a page without its content says so.
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

namespace zorva::gui {

void show_requests_page(GuiApp& app, bool signed_in) {
  if (!signed_in) {
    if (ui::empty_state(translate("request.signin_needed"), translate("settings.sign_in"))) {
      app.show_settings = true;
      app.settings_section = 1;
    }
    return;
  }
  ui::weak(kPageNotAvailable);
}

}  // namespace zorva::gui
