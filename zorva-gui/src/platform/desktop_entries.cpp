/*
 * Builds, writes, removes and inspects the two desktop entry files, keeping no state between
 * calls, so the files on disk are the only record. Paths come from a DesktopDirs value, which
 * desktop_dirs_from_env fills from the environment and the caller passes to the other calls.
 * Enabling or installing composes a text around the quoted program path and hands it to
 * write_entry; disabling or removing goes through remove_entry. The state queries read the files
 * again each time.
 */
#include "platform/desktop_entries.hpp"

#include <zorva/core/atomic_file.hpp>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace zorva::gui {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAutostartFile = "zorva.desktop";
constexpr std::string_view kSendFile = "zorva-send.desktop";

// An unset, empty or relative variable gives the fallback; for an empty string `*v` is the
// terminator, so the one test covers it too.
fs::path env_dir(const char* name, const fs::path& fallback) {
  const char* v = std::getenv(name);
  // The base-directory rules ignore relative values.
  if (v && *v == '/') return v;
  return fallback;
}

Status write_entry(const fs::path& path, const std::string& text) {
  // The autostart or applications folder may not exist yet, and the file could not be created
  // without it.
  if (const int err = core::make_private_dirs(path.parent_path()); err != 0)
    return fail(path.parent_path().string() + ": " + core::system_error_text(err));
  // Desktop entries are read by the session and the file manager, not
  // secret: readable by the user's programs (0644).
  auto written = core::write_file_atomic(path, text, ".zvtmp", 0644);
  if (!written) return fail(path.string() + ": " + core::system_error_text(written.error().error));
  return {};
}

Status remove_entry(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  // A missing file counts as success, so removing twice is harmless.
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(path.string() + ": " + ec.message());
  return {};
}

// The value of `key` in the [Desktop Entry] group, or nothing.
std::optional<std::string> entry_value(const std::string& text, std::string_view key) {
  std::istringstream in(text);
  bool in_group = false;
  for (std::string line; std::getline(in, line);) {
    // With CRLF line ends the header would not compare equal below, and a value would read
    // "true\r" instead of "true".
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      // Another group, such as a desktop action, switches this off again, so a key of the same
      // name there is not taken.
      in_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_group) continue;
    // Split at the first '=', so a value may contain more of them. "Hidden = true" gives the key
    // "Hidden" and the value "true"; "#Hidden=true" gives the key "#Hidden", which does not match.
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq);
    while (!k.empty() && k.back() == ' ') k.pop_back();
    if (k != key) continue;
    std::string v = line.substr(eq + 1);
    while (!v.empty() && v.front() == ' ') v.erase(v.begin());
    return v;
  }
  return std::nullopt;
}

// An unreadable file counts as no entry. `text_out` is written only when the result is true.
bool is_desktop_entry(const fs::path& path, std::string* text_out = nullptr) {
  int err = 0;
  auto text = core::read_whole_file(path, err);
  if (!text || text->find("[Desktop Entry]") == std::string::npos) return false;
  if (text_out) *text_out = std::move(*text);
  return true;
}

}  // namespace

DesktopDirs desktop_dirs_from_env() {
  DesktopDirs d;
  const char* home = std::getenv("HOME");
  const fs::path h = home && *home ? fs::path(home) : fs::path("/");
  d.config_home = env_dir("XDG_CONFIG_HOME", h / ".config");
  d.data_home = env_dir("XDG_DATA_HOME", h / ".local" / "share");
  const char* dirs = std::getenv("XDG_DATA_DIRS");
  std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  std::istringstream in(list);
  // Empty and relative elements are dropped: "/a::b:/c" gives /a and /c.
  for (std::string one; std::getline(in, one, ':');)
    if (!one.empty() && one.front() == '/') d.data_dirs.emplace_back(one);
  return d;
}

fs::path autostart_entry_path(const DesktopDirs& dirs) { return dirs.config_home / "autostart" / kAutostartFile; }
fs::path send_entry_path(const DesktopDirs& dirs) { return dirs.data_home / "applications" / kSendFile; }

std::string desktop_exec_argument(std::string_view path) {
  // Two passes in this order, because a reader undoes the string level first and the quoting
  // second. `/opt/a$b 5%` becomes `"/opt/a\$b 5%"` and then `"/opt/a\\$b 5%%"`; one backslash in
  // the path ends up as four.
  std::string quoted = "\"";
  for (const char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  // The string-value level: backslashes doubled; field codes: "%" as "%%".
  std::string out;
  for (const char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out;
}

std::string autostart_entry_text(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zorva\n"
         "Comment=Fast, secure peer-to-peer file transfer\n"
         "Exec=" + desktop_exec_argument(program) + "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// The `%F` is appended after the quoting. Passed through desktop_exec_argument it would become
// `%%F`, a literal text instead of the chosen paths.
std::string send_entry_text(std::string_view program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Send with Zorva\n"
         "Exec=" + desktop_exec_argument(program) + " %F\n"
         "MimeType=application/octet-stream;inode/directory;\n"
         "NoDisplay=true\n"
         "Terminal=false\n";
}

bool autostart_enabled(const DesktopDirs& dirs) {
  std::string text;
  if (!is_desktop_entry(autostart_entry_path(dirs), &text)) return false;
  const auto hidden = entry_value(text, "Hidden");
  const auto gnome = entry_value(text, "X-GNOME-Autostart-enabled");
  // A missing key leaves the entry enabled; only the exact values "true" for Hidden and "false"
  // for the GNOME key turn it off.
  return !(hidden && *hidden == "true") && !(gnome && *gnome == "false");
}

// Replaces the whole file, so a Hidden=true set by a desktop tool goes away, as do other edits to
// the entry.
Status enable_autostart(const DesktopDirs& dirs, std::string_view program) {
  return write_entry(autostart_entry_path(dirs), autostart_entry_text(program));
}
Status disable_autostart(const DesktopDirs& dirs) { return remove_entry(autostart_entry_path(dirs)); }

bool send_entry_machine_wide(const DesktopDirs& dirs) {
  for (const auto& d : dirs.data_dirs)
    if (is_desktop_entry(d / "applications" / kSendFile)) return true;
  return false;
}

// Can stay true after remove_send_entry succeeds, since that deletes only the user's file and a
// system folder may hold another.
bool send_entry_installed(const DesktopDirs& dirs) {
  return is_desktop_entry(send_entry_path(dirs)) || send_entry_machine_wide(dirs);
}

Status install_send_entry(const DesktopDirs& dirs, std::string_view program) {
  return write_entry(send_entry_path(dirs), send_entry_text(program));
}
Status remove_send_entry(const DesktopDirs& dirs) { return remove_entry(send_entry_path(dirs)); }

}  // namespace zorva::gui
