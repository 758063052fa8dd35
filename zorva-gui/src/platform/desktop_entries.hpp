// The desktop's counterparts of two optional integrations: starting the
// program at login and a "Send with Zorva" entry in the file manager.
//
// Start at login is an XDG autostart entry, `zorva.desktop` in
// `$XDG_CONFIG_HOME/autostart` (~/.config/autostart), which every
// freedesktop session starts at login unless it says `Hidden=true`.
//
// "Send with Zorva" is an application entry, `zorva-send.desktop` in
// `$XDG_DATA_HOME/applications` (~/.local/share/applications), whose MIME
// types are every file (`application/octet-stream`, the ancestor of all file
// types) and folders (`inode/directory`) and whose command takes the chosen
// paths (`%F`). The file managers of Debian's desktops (Files, Dolphin,
// Thunar, Nemo, Caja, PCManFM) read such entries for their "Open With" menu
// of files and folders; `NoDisplay=true` keeps it out of the application
// menus. An entry of the same name in a system data folder
// (`$XDG_DATA_DIRS`, /usr/share/applications) is the machine-wide form an
// installer owns: it is only looked at, never written.
//
// All calls block on small file operations; the settings page calls them on
// the user-interface thread when a box changes or a state is not yet known.
#pragma once

#include <zorva/core/result.hpp>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::gui {

struct DesktopDirs {
  std::filesystem::path config_home;              // $XDG_CONFIG_HOME, else ~/.config
  std::filesystem::path data_home;                // $XDG_DATA_HOME, else ~/.local/share
  std::vector<std::filesystem::path> data_dirs;   // $XDG_DATA_DIRS, else /usr/local/share, /usr/share
};
// From the environment (HOME and the XDG variables).
DesktopDirs desktop_dirs_from_env();

std::filesystem::path autostart_entry_path(const DesktopDirs& dirs);
std::filesystem::path send_entry_path(const DesktopDirs& dirs);

// `path` as one argument of an Exec key: in double quotes, with `"`, `` ` ``,
// `$` and `\` escaped by a backslash, then every backslash doubled again
// for the string value and every `%` written `%%`.
std::string desktop_exec_argument(std::string_view path);
// The entries' texts for `program` (the running program's full path).
std::string autostart_entry_text(std::string_view program);
std::string send_entry_text(std::string_view program);

// The autostart entry exists, is a desktop entry and is not hidden.
bool autostart_enabled(const DesktopDirs& dirs);
// Writes the entry (a temporary file renamed over it) / removes it (a
// missing entry is no failure). Errors: "<path>: <system error>".
Status enable_autostart(const DesktopDirs& dirs, std::string_view program);
Status disable_autostart(const DesktopDirs& dirs);

// The "Send with Zorva" entry of this user exists, or one of the system's.
bool send_entry_installed(const DesktopDirs& dirs);
// Only a system data folder holds one.
bool send_entry_machine_wide(const DesktopDirs& dirs);
Status install_send_entry(const DesktopDirs& dirs, std::string_view program);
Status remove_send_entry(const DesktopDirs& dirs);

}  // namespace zorva::gui
