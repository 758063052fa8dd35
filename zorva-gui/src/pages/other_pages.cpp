// Activity and contacts: the frames their pages
// fill. Nothing here pretends to work: a page without its content says so.
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "pages/pages.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

namespace zorva::gui {

void show_contacts_page(GuiApp& app) {
  ui::show_notices(app.notices);
  const bool in = read_shared(app.account).account_id.has_value();
  if (!in) {
    if (ui::empty_state(translate("chat.signin"), translate("settings.sign_in"))) {
      app.show_contacts = false;
      app.show_settings = true;
      app.settings_section = 1;
    }
    return;
  }
  ui::empty_state(kPageNotAvailable, std::nullopt);
}

}  // namespace zorva::gui
