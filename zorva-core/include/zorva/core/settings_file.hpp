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

#include <chrono>
#include <filesystem>
#include <functional>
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

// The change a writer makes to the settings: the members it sets (keys of the
// record's JSON form with their values) and the members it removes. Several
// programs keep a copy of the settings (two windows of the desktop program,
// the daemon, the command line): each writes only what it changed, over what
// the file holds then, so that no copy undoes another program's change.
struct SettingsChange {
  json::Value set = json::Value::object();
  std::vector<std::string> unset;
  bool empty() const { return set.empty() && unset.empty(); }
};

// The members in which `after` differs from `before` (their JSON forms):
// those that differ or are new are set, those gone are removed.
SettingsChange settings_change(const AppSettings& before, const AppSettings& after);

// `current` with `change` made, the members compared by their JSON forms
// (a member's value replaces the record's whole). Errors: the record
// reader's (a value of the wrong form), with nothing made.
Result<AppSettings> apply_settings_change(const AppSettings& current, const SettingsChange& change);

// Why `update_settings` wrote nothing: the `code` of its error.
enum class SettingsUpdateFailure : int {
  KeyDoesNotOpen = 1,  // the profile key held here does not open the profile (another program started it over)
  Locked,              // the profile is sealed and no key is held
  Unreadable,          // the settings file, its folder or its lock cannot be had
  NoFile,              // `only_existing` and the account has no settings file
  Refused,             // `edit` refused the record (its own error text)
  Unwritable,          // the settings file cannot be written
};

// The one read-modify-write of the settings file for every program: under
// the lock "gui_settings.lock" beside it (waited for up to the lock time-out,
// 10 s unless set), reads the settings as they are now (the account's file;
// without one, the machine defaults, or nothing is written with
// `only_existing`), makes `edit` of them (told whether the account had a
// file) and writes the result with `save_settings`. With a profile key held
// that does not open the profile (`profile_key_fit`), nothing is read or
// written: what the key would write no program holding the profile's key
// could read.
// Returns the record written. Errors carry a `SettingsUpdateFailure` as
// their code: "the profile key held here no longer opens this profile —
// another program started it over", "profile is locked — …", the read,
// lock and write errors, or `edit`'s own.
using SettingsEdit = std::function<Result<AppSettings>(const AppSettings& current, bool stored)>;
Result<AppSettings> update_settings(const SettingsEdit& edit, bool only_existing = false);
// The lock time-out of `update_settings`, process-wide (tests).
void set_settings_lock_timeout(std::chrono::milliseconds timeout);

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
