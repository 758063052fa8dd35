// The account's settings file `gui_settings.json`, the machine-wide defaults
// `defaults.json` used while an account has no settings file, and the profile
// metadata file `profile.meta.json`.
//
// Nothing is cached: every call reads the files again. Writes replace whole
// files through a temporary file and a rename, so concurrent readers (the
// daemon, the desktop program and the command-line program) see the old or the
// new text. All calls block; run them on the blocking pool.
#pragma once

#include <zorva/core/app_settings.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/sealed_file.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::core {

// Where the machine defaults are looked for, in order.
struct SettingsLocations {
  // Directory of the system-wide `defaults.json` ("/etc/zorva").
  std::optional<std::filesystem::path> machine_dir;
  // Directory of the running executable; its `defaults.json` is read only when
  // it lies below one of `program_dirs` (the install-location test).
  std::optional<std::filesystem::path> exe_dir;
  // Directories that programs are installed below ("/usr", "/opt").
  std::vector<std::string> program_dirs;
};

// The locations of this machine: /etc/zorva, the directory of
// /proc/self/exe (when it can be read), and /usr and /opt.
SettingsLocations system_settings_locations();

// The account's settings record: nothing when the file does not exist, the
// error of `user_dir` (as `Failed`) or of `read_protected` (`Locked` included)
// unchanged, otherwise the parsed record (the all-absent record when the text
// is unparsable) after `upgrade_settings`.
Protected<std::optional<AppSettings>> read_user_settings();

// The effective settings; never fails. The account's file when it exists;
// else the machine defaults (first location that yields a record), upgraded;
// else the all-absent record, upgraded. While the account's settings cannot
// be read (profile locked, file unreadable) the all-absent record with the
// strictest security values: `enforce_verification` true, `share_usage` and
// `share_diagnostics` false (and `settings_rev` absent).
AppSettings load_settings();
AppSettings load_settings(const SettingsLocations& locations);

// The record used while the account's settings are unavailable.
AppSettings locked_profile_settings();

// A settings file that could not be read, moved aside before a save.
struct KeptSettings {
  std::filesystem::path file;  // the settings file
  std::filesystem::path copy;  // where it is now
  std::string error;           // why it could not be read
};

// Keeps a settings file whose content does not read as a record (reading
// treats it as the all-absent record, so a save would replace the user's
// choices with defaults): it is renamed to "gui_settings.json.unreadable-<unix
// time>" beside itself (a further "-<n>" when that name is taken), sealed or
// plain as it was. Nothing when the file is missing, reads as a record, or
// cannot be opened (a locked profile). Errors: "keep <path>: <error>".
Result<std::optional<KeptSettings>> keep_unreadable_settings();

// Writes the record to the account's settings file (pretty form, sealed while
// the profile key is held), after keeping an unreadable file beside it (see
// `keep_unreadable_settings`, printed as "zorva: <file> could not be read
// (<error>); kept as <copy>"; when it cannot be kept nothing is written). On
// success, when `signal` is present and not empty, also records it with
// `write_profile_meta` (whose failure is printed as "zorva: profile meta:
// <error>" but does not fail the save). Errors: the keeping's, those of
// `user_dir` and `write_protected` ("profile is locked — ...",
// "write <temp path>: <error>", "rename <path>: <error>", "encrypt failed").
Status save_settings(const AppSettings& settings);

// Writes {"signal":S,"v":1} (compact, plain) to `profile.meta.json` of the
// active account. With no active account it writes nothing and succeeds.
Status write_profile_meta(std::string_view signal);

// The "signal" string of the active account's `profile.meta.json`, as
// stored; nothing without an account or file, or when the text is not a JSON
// object with a string there.
std::optional<std::string> read_profile_meta_signal();

// The signalling server of the active account's own requests (its token
// goes there) when no command line names one: the settings' `signal`
// (`configured_signal_url` of `settings`, the effective record); else, when
// they name none or cannot be read while the profile is sealed, the seal
// marker's server, then profile.meta.json's (trimmed, not empty); nothing
// when no file of the account names a server.
std::optional<std::string> named_account_signal_url(const AppSettings& settings);
// `named_account_signal_url`, else the built-in default: the default is
// taken only when no file of the account names another server.
std::string account_signal_url(const AppSettings& settings);

// `defaults.json` of `dir` read as plain bytes and parsed; nothing on any
// failure. Not upgraded.
std::optional<AppSettings> read_machine_defaults(const std::filesystem::path& dir);

// The comparison form of a directory text: "/" becomes "\", trailing "\"
// removed, ASCII capitals lowered.
std::string fold_dir_text(std::string_view dir);

// True when `dir` lies strictly below one of `program_dirs` (folded; an
// empty folded entry is skipped; the first entry that matches decides).
bool install_location_ok(std::string_view dir, const std::vector<std::string>& program_dirs);

}  // namespace zorva::core
