// How the desktop application maps the shared settings record onto its own
// state: the built-in defaults, the accepted texts of each enumerated key, the
// snapshot compared every frame, and the guarded automatic save.
#pragma once

#include "main/gui_app.hpp"

#include <zorva/core/app_settings.hpp>
#include <zorva/core/settings_file.hpp>

#include <array>
#include <functional>
#include <optional>
#include <string_view>

namespace zorva::gui {

// The speed-test server used while none is configured: the signalling
// server's own address (what `zorvad --embed-signal` serves). A setting of the build.
#ifndef ZORVA_DEFAULT_SPEEDTEST_SERVER
#define ZORVA_DEFAULT_SPEEDTEST_SERVER "http://127.0.0.1:8080"
#endif
inline constexpr std::string_view kDefaultSpeedtestServer = ZORVA_DEFAULT_SPEEDTEST_SERVER;
// Who runs it, shown after its host in the server menu. A setting of the build
// (a provider's name, shown as given); without one the window says in its
// language that it is the local server (`speedtest.local_server`).
#ifdef ZORVA_DEFAULT_SPEEDTEST_PROVIDER
inline constexpr std::string_view kDefaultSpeedtestProvider = ZORVA_DEFAULT_SPEEDTEST_PROVIDER;
#else
inline constexpr std::string_view kDefaultSpeedtestProvider = {};
#endif

inline constexpr std::array<std::string_view, 3> kTransportTexts = {"auto", "quic", "https"};
inline constexpr std::array<std::string_view, 4> kCipherTexts = {"auto", "aes128", "aes256", "chacha20"};
inline constexpr std::array<std::string_view, 3> kCodecTexts = {"off", "zstd", "lz4"};
inline constexpr std::array<std::string_view, 3> kLevelTexts = {"fast", "default", "max"};
inline constexpr std::array<std::string_view, 3> kProfileTexts = {"simple", "standard", "paranoid"};
inline constexpr std::array<std::string_view, 3> kCloudModeTexts = {"auto", "h2-adaptive", "http1"};

// Process-wide switch `enforce_verification` (also handed to the engine).
bool enforce_verification_flag();
void set_enforce_verification_flag(bool on);

// The preferences of a fresh start, with `download_dir` as the folders.
Prefs default_prefs(const std::string& download_dir);

// Applies a record by the reading rules of each key (texts compared exactly
// unless a key says otherwise; empty folder and server texts ignored; counts
// clamped), also to the process-wide unit and verification values, then the
// language (`set_language`).
void apply_settings(GuiApp& app, const core::AppSettings& settings);

// The record the application would write now (every key except the three
// written only while set).
core::AppSettings snapshot_record(const GuiApp& app);
// Its compact JSON; the empty text when it cannot be serialised.
std::string settings_snapshot(const GuiApp& app);

// What the save guards ask of the process, injectable for tests.
struct SaveEnv {
  std::function<std::optional<std::string>()> active_account;
  // The version of the profile key held for the active account, if any.
  std::function<std::optional<std::uint32_t>()> profile_key_version;
  // core::keep_unreadable_settings: moves an unreadable settings file aside
  // before the save (none: not checked).
  std::function<Result<std::optional<core::KeptSettings>>()> keep_unreadable;
  // Writes `change` over the settings file as it is now, or `whole` when
  // the account has no file yet (core::update_settings); its errors carry a
  // core::SettingsUpdateFailure.
  std::function<Result<core::AppSettings>(const core::SettingsChange& change, const core::AppSettings& whole)> update;
};
// "{file} could not be read ({error}). It was kept as {copy} …"
LocalText settings_kept_notice(const core::KeptSettings& kept);
SaveEnv system_save_env();

// Writes what changed in gui_settings.json when the snapshot differs from the
// one last read or written and the account and key state are those the
// settings were read under: only the members that differ from that snapshot,
// over the file as it is then, so that a change another program (another
// window on the same profile, the daemon, the command line) made since is
// kept. A write that cannot be kept is said in a notice (put into words when
// drawn), once for the same cause: "This change cannot be kept: …" when the
// profile key this window holds no longer opens the profile, else "Could not
// save settings: <error>"; it is not tried again until a preference changes
// again, and then the changes since the last write go together.
// Returns whether a write was attempted.
bool save_gui_settings(GuiApp& app, const SaveEnv& env);

// The notice of a settings write that failed with `error` (its code a
// core::SettingsUpdateFailure).
LocalText settings_not_kept_notice(const Error& error);

// The three reading steps (load, apply, snapshot), recording the account and
// key state the settings were read under.
void reload_settings(GuiApp& app, const core::AppSettings& effective,
                     std::optional<std::string> account, std::optional<std::uint32_t> key_version);

}  // namespace zorva::gui
