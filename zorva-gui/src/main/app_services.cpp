/*
 * Builds the system's set of services and moves the slow ones (update check, download, firewall
 * probe and rule changes) off the user-interface thread. A start function spawns a task that holds
 * its own copies of the shared record, the service and the platform, never a reference to GuiApp,
 * so it does not depend on the record staying alive. The task works without the lock, stores its
 * outcome under it and asks for a repaint. The update functions share one state record, whose busy
 * states keep a check and a download from overlapping. update_notice reads that record and turns
 * it into notices.
 */
#include "main/app_services.hpp"

#include "format/text.hpp"
#include "i18n/i18n.hpp"
#include "main/app_logic.hpp"
#include "platform/runtime.hpp"

#include <zorva/agent/lan_beacon.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/auth/browser.hpp>
#include <zorva/core/firewall.hpp>
#include <zorva/core/version.hpp>

#include <cstdlib>

#ifndef ZORVA_DEFAULT_WEBSITE_URL
#define ZORVA_DEFAULT_WEBSITE_URL ""
#endif

namespace zorva::gui {
namespace {

void repaint(const Platform& platform) {
  if (platform.repainter) platform.repainter->request_repaint();
}


}  // namespace

// Unset, unparsable and zero ports are left out, since a rule needs a fixed number. With
// ZORVA_HTTPS_PORT=8443 and ZORVA_MC_UDP_PORT=5000 the list is kLanPort/udp, 8443/tcp, 5000/udp.
// Equal entries are not merged.
std::vector<core::InboundPort> inbound_ports() {
  std::vector<core::InboundPort> out{{agent::kLanPort, "udp"}};
  if (const auto https = agent::https_port_from_env(); https && *https != 0) out.push_back({*https, "tcp"});
  if (const char* mc = std::getenv("ZORVA_MC_UDP_PORT"))
    if (const auto port = agent::parse_port_text(agent::trim_ws(mc)); port && *port != 0) out.push_back({*port, "udp"});
  return out;
}

FirewallServices system_firewall_services() {
  FirewallServices f;
  f.probe = [] {
    FirewallStatus s;
    const auto state = core::host_firewall_state();
    s.enabled = state && state->enabled;
    s.rule_present = core::allow_rule_present();
    // When the firewall's state cannot be read, `enabled` stays false and there is no tool or
    // command list, yet the status still counts as probed.
    if (state) {
      s.tool = state->tool;
      s.allow_commands = core::allow_port_commands(state->tool, inbound_ports(), state->nft_chain);
    }
    s.probed = true;
    return s;
  };
  f.add_rule = [] { return core::add_allow_rule(); };
  f.remove_rule = [] { return core::remove_allow_rule(); };
  return f;
}

AppServices system_app_services() {
  AppServices s;
  s.account = system_account_services();
  s.profile = system_profile_env();
  s.update = system_update_env();
  s.firewall = system_firewall_services();
  s.start_installer = [](const std::filesystem::path& p) { return start_detached(p); };
  s.open_url = [](const std::string& url) { (void)auth::open_in_browser(url); };
  const char* site = std::getenv("ZORVA_WEBSITE_URL");
  // A variable that is set but empty still replaces the build's default here, while an empty
  // ZORVA_DOWNLOAD_URL below counts as unset.
  s.website = site ? site : ZORVA_DEFAULT_WEBSITE_URL;
  if (const char* dl = std::getenv("ZORVA_DOWNLOAD_URL"); dl && *dl) s.download_page = dl;
  else if (!s.website.empty()) s.download_page = s.website + "/download";
  return s;
}

void start_update_check(GuiApp& app) {
  if (!app.runtime || !app.services) return;
  {
    std::lock_guard lk(app.update_state->mutex);
    // Test and change happen under one lock, so two calls cannot both find the state free and
    // start a task.
    if (update_busy(app.update_state->value)) return;
    app.update_state->value = UpdateChecking{};
  }
  app.runtime->spawn([state = app.update_state, env = app.services->update, platform = app.platform] {
    UpdateState result = check_for_update(env);
    {
      std::lock_guard lk(state->mutex);
      state->value = std::move(result);
    }
    repaint(platform);
  });
}

// `info` must not refer into `app.update_state`: the old state is destroyed by the assignment
// below before the task copies `info`.
void start_update_download(GuiApp& app, const UpdateInfo& info) {
  if (!app.runtime || !app.services) return;
  {
    std::lock_guard lk(app.update_state->mutex);
    if (update_busy(app.update_state->value)) return;
    app.update_state->value = UpdateDownloading{};
  }
  app.runtime->spawn([state = app.update_state, env = app.services->update, info, platform = app.platform] {
    UpdateState result = download_update(env, info.asset, info.version);
    {
      std::lock_guard lk(state->mutex);
      state->value = std::move(result);
    }
    repaint(platform);
  });
}

void install_update(GuiApp& app, const std::filesystem::path& ready_path) {
  if (!app.services) return;
  auto started = install_staged(ready_path, app.services->start_installer);
  if (!started) {
    std::lock_guard lk(app.update_state->mutex);
    app.update_state->value = UpdateFailed{started.error().text};
    return;
  }
  // Reached only once the installer has started; after a failure the window stays open to show the
  // text.
  if (app.platform.window) app.platform.window->request_close();
}

namespace {

// Starts the update check unless one runs or has found something.
void ensure_update_check(GuiApp& app) {
  bool start = false;
  {
    std::lock_guard lk(app.update_state->mutex);
    const auto& s = app.update_state->value;
    start = std::holds_alternative<UpdateIdle>(s) || std::holds_alternative<UpdateUpToDate>(s) ||
            std::holds_alternative<UpdateFailed>(s);
  }
  // Called after the lock is released, because start_update_check takes the same mutex and a
  // std::mutex cannot be locked twice by one thread.
  if (start) start_update_check(app);
}

}  // namespace

std::optional<LocalText> version_advice_text(const signal::Limits& limits, std::string_view running,
                                             std::int64_t now_unix_secs) {
  if (limits.min_app.empty() || !is_newer(limits.min_app, running)) return std::nullopt;
  // The server's own words stay as they came.
  LocalText text = limits.notice.empty() ? LocalText::of("update.advised", {{"min", limits.min_app}})
                                         : LocalText(limits.notice);
  // With no notice, a minimum of 2.0, running 1.9 and 3 days left, the text is "update.advised"
  // (min 2.0), a space, then "update.grace_days" (n 3). Zero or negative days give
  // "update.grace_today"; a date that yields no days adds nothing.
  if (const auto days = days_until(limits.hard_after, now_unix_secs))
    text = LocalText::joined({std::move(text), " ",
                              *days <= 0 ? LocalText::of("update.grace_today")
                                         : LocalText::of("update.grace_days", {{"n", std::to_string(*days)}})});
  return text;
}

// Can be called repeatedly: a flag per notice is set only when that notice is due, so a call that
// finds nothing yet leaves the next one free to look again.
void update_notice(GuiApp& app) {
  if (!app.update_noticed) {
    std::optional<std::string> version;
    {
      std::lock_guard lk(app.update_state->mutex);
      // The version is copied out so that the notice is added without holding the lock.
      if (auto* a = std::get_if<UpdateAvailable>(&app.update_state->value)) version = a->info.version;
    }
    if (version) {
      app.update_noticed = true;
      append_notices(app, {LocalText::of("update.notice", {{"version", *version}})});
    }
  }
  if (app.update_required_shown) return;
  // A refusal has its own framed notice on the pages (show_update_notice);
  // it only asks for the update check here, and the advice of an older
  // version is not posted after it.
  if (signal::upgrade_advice()) {
    app.update_required_shown = true;
    ensure_update_check(app);
    return;
  }
  if (app.update_advised_shown) return;
  const auto limits = signal::limits_slot();
  if (!limits) return;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string running =
      app.services ? app.services->update.running_version : std::string(core::app_version());
  if (auto text = version_advice_text(*limits, running, now)) {
    append_notices(app, {std::move(*text)});
    app.update_advised_shown = true;
    ensure_update_check(app);
  }
}

void start_firewall_probe(GuiApp& app) {
  if (!app.runtime || !app.services || !app.services->firewall.probe) {
    std::lock_guard lk(app.firewall->mutex);
    // With nothing to run, the probe is marked as finished so that no reader keeps waiting for it;
    // the other fields stay as they were.
    app.firewall->value.probed = true;
    return;
  }
  app.runtime->spawn([fw = app.firewall, probe = app.services->firewall.probe, platform = app.platform] {
    const FirewallStatus s = probe();
    {
      std::lock_guard lk(fw->mutex);
      // Copied field by field: assigning the whole status would wipe `fixing`, `prompt_dismissed`
      // and the last outcome, which may have changed while the probe ran.
      fw->value.enabled = s.enabled;
      fw->value.rule_present = s.rule_present;
      fw->value.needs_rule = !s.rule_present;
      fw->value.tool = s.tool;
      fw->value.allow_commands = s.allow_commands;
      fw->value.probed = true;
    }
    repaint(platform);
  });
}

void start_firewall_fix(GuiApp& app, bool add, bool from_banner) {
  if (!app.runtime || !app.services) return;
  {
    std::lock_guard lk(app.firewall->mutex);
    // One change at a time: a second request while one runs is dropped, and the running one keeps
    // its `outcome_in_banner`.
    if (app.firewall->value.fixing) return;
    app.firewall->value.fixing = true;
    app.firewall->value.status_text.reset();
    app.firewall->value.outcome_in_banner = from_banner;
  }
  auto op = add ? app.services->firewall.add_rule : app.services->firewall.remove_rule;
  app.runtime->spawn([fw = app.firewall, op, add, platform = app.platform] {
    const Status done = op ? op() : Status(fail("not supported"));
    {
      std::lock_guard lk(fw->mutex);
      auto& v = fw->value;
      // Cleared on success and failure alike, otherwise every later request would be dropped. A
      // failure leaves `rule_present` as it was.
      v.fixing = false;
      if (done) {
        v.rule_present = add;
        v.status_text = LocalText::of(add ? "firewall.added" : "firewall.removed");
      } else {
        v.status_text = LocalText::of("firewall.add_failed", {{"error", done.error().text}});
      }
    }
    repaint(platform);
  });
}

}  // namespace zorva::gui
