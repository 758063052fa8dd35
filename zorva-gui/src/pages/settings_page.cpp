// The settings view: the section list and the General section (language and
// theme); the other sections are filled by their own pages.
#include "i18n/i18n.hpp"
#include "pages/pages.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <imgui.h>

namespace zorva::gui {
namespace {

constexpr std::string_view kSections[] = {"settings.sec_general",  "settings.sec_profile", "settings.sec_connection",
                                          "settings.sec_security", "settings.sec_billing", "settings.sec_update",
                                          "settings.sec_help",     "settings.sec_about",   "settings.sec_branding"};

void general_section(GuiApp& app) {
  ui::strong(translate("settings.language"));
  ui::space(4);
  if (ui::selectable(translate("settings.language_auto") + "##lang-auto", app.prefs.language == "auto")) {
    app.prefs.language = "auto";
    set_language("auto");
  }
  for (const auto& l : kLanguages) {
    if (ui::selectable(std::string(l.native_name) + "##lang-" + std::string(l.code), app.prefs.language == l.code)) {
      app.prefs.language = std::string(l.code);
      set_language(l.code);
    }
  }
  ui::space(12);
  ui::strong(translate("settings.theme"));
  ui::space(4);
  struct Choice {
    std::string_view value, key;
  };
  static constexpr Choice kThemes[] = {
      {"auto", "settings.theme_auto_opt"}, {"light", "settings.theme_light_opt"}, {"dark", "settings.theme_dark_opt"}};
  for (const auto& c : kThemes) {
    if (ui::selectable(translate(c.key) + "##theme-" + std::string(c.value), app.prefs.theme == c.value))
      app.prefs.theme = std::string(c.value);
  }
  ui::space(12);
  ui::checkbox(translate("start.show_at_startup") + "##settings-start", &app.prefs.show_start_page);
}

}  // namespace

void settings_section_list(GuiApp& app) {
  for (std::size_t i = 0; i < std::size(kSections); ++i) {
    if (ui::nav_button(false, app.settings_section == i, "", translate(kSections[i])))
      app.settings_section = static_cast<std::uint8_t>(i);
  }
}

void settings_content(GuiApp& app, bool running) {
  (void)running;
  if (app.settings_section == 0) {
    general_section(app);
    return;
  }
  ui::strong(translate(kSections[std::min<std::size_t>(app.settings_section, std::size(kSections) - 1)]), 20);
  ui::space(8);
  ui::weak(kPageNotAvailable);
}

}  // namespace zorva::gui
