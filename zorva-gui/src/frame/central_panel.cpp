// The central panel: the firewall line, then exactly one view or page.
#include "account/account.hpp"
#include "frame/frame.hpp"
#include "i18n/i18n.hpp"
#include "i18n/net_failure_text.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "pages/pages.hpp"
#include "ui/ui.hpp"
#include "ui/widgets.hpp"

#include <zorva/signal/limits.hpp>

#include <imgui.h>

#include <algorithm>

namespace zorva::gui {
namespace {

// The firewall line above the page: while an add or remove runs, its busy
// row; otherwise the prompt while the firewall is on and this program has
// no exception, and the outcome of an add or remove started from here,
// which stays until the next one starts.
void firewall_line(GuiApp& app) {
  const FirewallStatus fw = read_shared(app.firewall);
  if (fw.fixing) {
    firewall_busy_row();
    ui::space(6);
    return;
  }
  bool drawn = false;
  if (fw.probed && fw.enabled && !fw.rule_present && !fw.prompt_dismissed) {
    ui::label(translate("firewall.prompt"), {15, ui::Role::Normal, Rgba{230, 170, 0, 255}});
    ImGui::SameLine();
    const bool add = ui::button(translate("firewall.add_button") + "##fw-prompt-add");
    ImGui::SameLine();
    const bool dismiss = ui::button(translate("common.dismiss") + "##fw-dismiss");
    if (add) start_firewall_fix(app, true, true);
    if (dismiss) {
      std::lock_guard lk(app.firewall->mutex);
      app.firewall->value.prompt_dismissed = true;
    }
    drawn = true;
  }
  if (fw.status_text && fw.outcome_in_banner && !fw.prompt_dismissed) {
    ui::label(fw.status_text->shown(), {15, ui::Role::Normal, {}, {}, true});
    drawn = true;
  }
  if (drawn) ui::space(6);
}

// A sealed profile without its key: its settings and storages cannot be read
// until the key comes. Until a request for it failed the banner says that
// the key is waited for; after that, that the key service cannot be reached.
// The unlock is tried again by itself, and at once on Retry (greyed while a
// request runs); only when the server answered that the key is gone, or gave
// one that does not open the profile, is the profile offered to be started
// over.
void profile_lock_line(GuiApp& app) {
  if (!app.profile_locked) return;
  const bool gone = profile_key_gone(app);
  ProfileUnlockSlot unlock;
  {
    std::lock_guard lk(app.profile_unlock->mutex);
    unlock = app.profile_unlock->value;
  }
  const bool running = unlock.state == ProfileUnlockSlot::State::Running;
  ui::label(profile_lock_text(app).shown(), {15, ui::Role::Normal, Rgba{220, 160, 40, 255}, {}, true});
  // Whom the key request waits for, then what the last one ended with.
  if (running && !unlock.server.empty()) ui::waiting_for_line(unlock.server);
  if (unlock.state == ProfileUnlockSlot::State::Failed && !unlock.text.empty())
    ui::label("\u2715 " + net_failure_text(unlock.net, unlock.failed_server, unlock.text).shown(),
              {15, ui::Role::Normal, Rgba{200, 90, 90, 255}, {}, true});
  ImGui::BeginDisabled(running);
  const bool retry = ui::button(translate("common.retry") + "##lock-retry");
  ImGui::EndDisabled();
  if (retry) retry_profile_unlock(app);
  if (gone) {
    ImGui::SameLine();
    if (ui::button(translate("account.reset_profile") + "##lock-reset")) app.show_reset_profile = true;
  }
  ui::space(6);
}

void title_block(const GuiApp& app) {
  ui::space(4);
  ui::label(page_title_key(app), {26, ui::Role::Strong});
  ui::space(10);
}

// The update notice and the notice list of the Cloud and Requests pages, in
// a scroll area of at most 200 points.
void banners(GuiApp& app, const char* id) {
  const bool refused = signal::upgrade_advice().has_value();
  if (app.notices.empty() && !refused) return;
  const float notices_h = app.notices.empty() ? 0 : 60 + 22.0f * static_cast<float>(app.notices.size());
  ImGui::BeginChild(id, ImVec2(0, std::min(200.0f, notices_h + (refused ? 84.0f : 0.0f))), false);
  show_update_notice(app);
  ui::show_notices(app.notices);
  ImGui::EndChild();
}

bool signed_in(const GuiApp& app) {
  std::lock_guard lk(app.account->mutex);
  return app.account->value.account_id.has_value();
}

}  // namespace

void show_current_page(GuiApp& app, bool running) {
  firewall_line(app);
  profile_lock_line(app);
  if (app.show_start) {
    const float h = std::max(ImGui::GetContentRegionAvail().y - ImGui::GetFrameHeight() -
                                 ImGui::GetStyle().ItemSpacing.y,
                             0.0f);
    ImGui::BeginChild("##start-scroll", ImVec2(0, h), false);
    show_start_page(app, transfer_running(app.progress), h);
    ImGui::EndChild();
    start_page_footer(app);
    return;
  }
  if (app.show_settings) {
    title_block(app);
    settings_write_line(app);
    ImGui::BeginChild("##settings-sections", ImVec2(176, 0), false);
    settings_section_list(app);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##settings-body", ImVec2(0, 0), false);
    settings_content(app, running);
    ImGui::EndChild();
    return;
  }
  if (app.show_activity) {
    title_block(app);
    ImGui::BeginChild("##activity-scroll", ImVec2(0, 0), false);
    activity_page_body(app);
    ImGui::EndChild();
    return;
  }
  if (app.show_speedtest) {
    title_block(app);
    speedtest_view(app);
    return;
  }
  if (app.show_contacts) {
    title_block(app);
    show_contacts_page(app);
    return;
  }
  switch (app.page) {
    case Page::Cloud: {
      title_block(app);
      banners(app, "cloud-banners");
      if (show_cloud_page(app, signed_in(app))) apply_page_actions(app, {PageRefreshAccount{}});
      return;
    }
    case Page::Requests:
      title_block(app);
      banners(app, "request-banners");
      show_requests_page(app, signed_in(app));
      return;
    case Page::Send:
    case Page::Receive:
      page_header(app, running);
      break;
    case Page::Connections:
      break;
  }
  ImGui::BeginChild("page-scroll", ImVec2(0, 0), false);
  show_transfers_page(app, running);
  ImGui::EndChild();
}

}  // namespace zorva::gui
