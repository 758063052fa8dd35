#include "main/app_new.hpp"

#include "main/app_logic.hpp"
#include "main/settings_map.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"

#include <zorva/core/account.hpp>
#include <zorva/core/firewall.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>

namespace zorva::gui {

std::unique_ptr<GuiApp> app_new(Platform platform, std::shared_ptr<Runtime> runtime, const AppOptions& options) {
  auto app = std::make_unique<GuiApp>();
  app->platform = std::move(platform);
  app->runtime = std::move(runtime);

  // Account summary; a read error leaves no account.
  std::optional<core::SignedInAccount> signed_in;
  if (auto r = core::restore_signed_in_account(); r && *r) signed_in = **r;

  // The firewall probe blocks on the host's tools: it runs on the runtime.
  if (options.probe_firewall && app->runtime) {
    app->runtime->spawn([fw = app->firewall, repainter = app->platform.repainter] {
      const auto state = core::host_firewall_state();
      {
        std::lock_guard lk(fw->mutex);
        fw->value.enabled = state && state->enabled;
        fw->value.rule_present = core::allow_rule_present();
        fw->value.probed = true;
      }
      if (repainter) repainter->request_repaint();
    });
  } else {
    std::lock_guard lk(app->firewall->mutex);
    app->firewall->value.probed = true;
  }

  // The engine asks this window to confirm SAS codes from now on.
  install_session(*app);
  app->code = fresh_code(false);
  app->local_addrs = list_local_addrs();
  app->local_addrs_at = std::chrono::steady_clock::now();

  // Profile state: locked when sealed and no key is held.
  app->settings_account = core::active_account();
  const auto key = core::profile_key();
  app->settings_key_held = key.has_value();
  app->settings_key_version = key ? key->generation : 0;
  app->profile_locked = core::config_root().has_value() && !key && core::seal_marker_exists();

  // Preferences, read and applied; the snapshot keeps reading from writing.
  app->prefs = default_prefs(core::default_download_dir());
  reload_settings(*app, app->profile_locked ? core::locked_profile_settings() : core::load_settings(),
                  app->settings_account, key ? std::optional<std::uint32_t>(key->generation) : std::nullopt);
  app->show_start = app->prefs.show_start_page;
  apply_start_page(*app, options.start_page);

  if (signed_in) {
    std::lock_guard lk(app->account->mutex);
    app->account->value.display = account_display(signed_in->username, signed_in->email);
    app->account->value.account_id = signed_in->subject;
    app->account->value.picture = signed_in->picture;
    app->account->value.plan = signed_in->plan;
  }
  return app;
}

void apply_launch_request(GuiApp& app, LaunchRequest request) {
  if (auto* files = std::get_if<LaunchFiles>(&request)) {
    set_transfer_mode(app, Page::Send);
    for (auto& p : files->paths) app.send_list.push_back(std::move(p));
  } else if (auto* recv = std::get_if<LaunchReceive>(&request)) {
    set_transfer_mode(app, Page::Receive);
    app.code = std::move(recv->code);
  }
}

}  // namespace zorva::gui
