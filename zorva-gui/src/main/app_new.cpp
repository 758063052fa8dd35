#include "main/app_new.hpp"

#include "session/add_files.hpp"

#include "account/account.hpp"
#include "main/app_logic.hpp"
#include "main/app_services.hpp"
#include "main/settings_map.hpp"
#include "platform/runtime.hpp"
#include "session/session.hpp"

#include <zorva/auth/sign_in.hpp>
#include <zorva/core/account.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/signal/bearer.hpp>

namespace zorva::gui {

namespace {

// The signed-in account's current token for each dial of a trusted
// signalling server: a window outlives the token it started with. Nothing
// when nobody is signed in or the refresh fails.
rt::Awaitable<std::optional<std::string>> provide_gui_signal_token() {
  auto token = co_await auth::refresh_access_token();
  if (!token) co_return std::nullopt;
  co_return std::move(*token);
}

}  // namespace

std::unique_ptr<GuiApp> app_new(Platform platform, std::shared_ptr<Runtime> runtime, const AppOptions& options) {
  auto app = std::make_unique<GuiApp>();
  app->platform = std::move(platform);
  app->runtime = std::move(runtime);

  // Account summary; a read error leaves no account.
  std::optional<core::SignedInAccount> signed_in;
  if (auto r = core::restore_signed_in_account(); r && *r) signed_in = **r;

  app->services = options.services ? options.services : std::make_shared<const AppServices>(system_app_services());
  // The firewall probe blocks on the host's tools: it runs on the runtime.
  if (options.probe_firewall) {
    start_firewall_probe(*app);
  } else {
    std::lock_guard lk(app->firewall->mutex);
    app->firewall->value.probed = true;
  }

  // The engine asks this window to confirm SAS codes from now on.
  install_session(*app);
  app->code = fresh_code(false);
  app->local_addrs = list_local_addrs();
  app->local_addrs_at = std::chrono::steady_clock::now();

  // Profile state (locked when sealed and no key is held) and the
  // preferences, read and applied; the snapshot keeps reading from writing.
  reload_profile_state(*app, app->services->profile);
  app->show_start = app->prefs.show_start_page;
  apply_start_page(*app, options.start_page);

  if (signed_in) {
    std::lock_guard lk(app->account->mutex);
    app->account->value.display = account_display(signed_in->username, signed_in->email);
    app->account->value.account_id = signed_in->subject;
    app->account->value.picture = signed_in->picture;
    app->account->value.plan = signed_in->plan;
  }
  signal::set_signal_token_provider(provide_gui_signal_token);
  if (options.account_watch.count() > 0)
    start_account_watch(*app, app->services->account, options.account_watch, app->tasks.alive);
  if (app->prefs.auto_update) start_update_check(*app);
  return app;
}

void apply_launch_request(GuiApp& app, LaunchRequest request) {
  if (auto* files = std::get_if<LaunchFiles>(&request)) {
    set_transfer_mode(app, Page::Send);
    spawn_add_files(app, std::move(files->paths));
  } else if (auto* recv = std::get_if<LaunchReceive>(&request)) {
    set_transfer_mode(app, Page::Receive);
    app.code = std::move(recv->code);
  }
}

}  // namespace zorva::gui
