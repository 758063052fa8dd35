// What the pages ask of the process beyond the frame's own services: the
// account flows, the profile reload, the update check and the host firewall.
// The application builds the system set; tests hand in stand-ins where a
// real component cannot run (the system browser, the host firewall tools).
#pragma once

#include "account/account.hpp"
#include "update/update.hpp"

#include <zorva/core/firewall.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/limits.hpp>

#include <functional>
#include <optional>
#include <string>

namespace zorva::gui {

struct FirewallServices {
  // Blocking probe of the host firewall (runs on the runtime).
  std::function<FirewallStatus()> probe;
  // Adding or removing the program's allow rule: on this system the host
  // tools keep no per-program rules and both answer that plainly.
  std::function<Status()> add_rule;
  std::function<Status()> remove_rule;
};
FirewallServices system_firewall_services();

struct AppServices {
  AccountServices account;
  ProfileEnv profile;
  UpdateEnv update;
  FirewallServices firewall;
  // Starts an installer (start_detached).
  std::function<Status(const std::filesystem::path&)> start_installer;
  // Opens a web address in the system browser.
  std::function<void(const std::string&)> open_url;
  // The maker's web site ("" when not configured: its links are not drawn).
  std::string website;
  // The product's download page, opened by the "update required" notice
  // when the server names none ("" when not configured).
  std::string download_page;
};
// ZORVA_WEBSITE_URL, else the build's ZORVA_DEFAULT_WEBSITE_URL (empty);
// ZORVA_DOWNLOAD_URL, else the web site's "/download" page.
AppServices system_app_services();

// Starts the update check on the runtime: Checking now, the result when it
// ends (then a repaint).
void start_update_check(GuiApp& app);
// Downloading now, then Ready or Failed.
void start_update_download(GuiApp& app, const UpdateInfo& info);
// The install step for the Ready state: on success the window closes; on
// failure the state becomes Failed with the text.
void install_update(GuiApp& app, const std::filesystem::path& ready_path);
// The notices of new versions, each once per run: "update available" from the
// update check; the server's refusal of this version, else its advice that a
// newer one will soon be required (both start the update check).
void update_notice(GuiApp& app);
// The advice's text when the server's minimum version is newer than
// `running`: its own notice or "update.advised", with the grace period left
// until its `hardAfter` date when that reads as one.
std::optional<LocalText> version_advice_text(const signal::Limits& limits, std::string_view running,
                                             std::int64_t now_unix_secs);

// Probes the host firewall on the runtime (the result lands in
// `app.firewall`, with the commands that open this program's ports for the
// tool that is on); adding or removing the rule likewise, with its outcome
// as the status text (`from_banner`: the page's banner shows it as well).
void start_firewall_probe(GuiApp& app);
// The ports this program receives connections on that a host firewall can
// allow: UDP 48999 (LAN discovery), and the ones ZORVA_HTTPS_PORT (TCP) and
// ZORVA_MC_UDP_PORT (UDP) fix.
std::vector<core::InboundPort> inbound_ports();
void start_firewall_fix(GuiApp& app, bool add, bool from_banner = false);

}  // namespace zorva::gui
