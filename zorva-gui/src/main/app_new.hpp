// Building the application record and carrying out what the program was
// started for.
#pragma once

#include "launch/launch.hpp"
#include "main/gui_app.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace zorva::gui {

struct AppOptions {
  std::optional<std::string> start_page;  // ZORVA_GUI_PAGE
  bool probe_firewall = true;             // the host firewall probe on the runtime
  // The account, profile, update and firewall services; nothing: the system's.
  std::shared_ptr<const AppServices> services;
  // The account watcher's period (0: no watcher).
  std::chrono::milliseconds account_watch{15000};
};

// The record of a fresh start: defaults, the signed-in account, the settings
// read and applied (so that reading never writes), the start page.
// Blocking for a moment (reads the settings and the stored sign-in); called
// once before the first frame.
std::unique_ptr<GuiApp> app_new(Platform platform, std::shared_ptr<Runtime> runtime, const AppOptions& options);

// Files: the Send page with those paths in its list. Receive: the Receive
// page holding the link's code. Nothing starts a session.
void apply_launch_request(GuiApp& app, LaunchRequest request);

}  // namespace zorva::gui
