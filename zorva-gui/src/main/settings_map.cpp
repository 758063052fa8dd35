/*
 * Turns a settings record into the state of the running window and back, and saves what changed.
 * reload_settings notes the account and key state, runs apply_settings and keeps a JSON snapshot
 * as the baseline; save_gui_settings compares a fresh snapshot with that baseline and sends the
 * difference through SaveEnv. The unit choices and the verification switch live in process-wide
 * values, not in Prefs, so both directions reach outside the GuiApp. A key handled in only one of
 * apply_settings and snapshot_record would not survive a save and reload.
 */
#include "main/settings_map.hpp"

#include "format/format.hpp"
#include "main/app_logic.hpp"
#include "i18n/i18n.hpp"

#include <zorva/agent/diagnostics_ledger.hpp>
#include <zorva/agent/hw_bench.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/usage_session.hpp>
#include <zorva/core/profile_key.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/transport/tls_identity.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>

namespace zorva::gui {
namespace {

// Holds this side's copy of the switch so that snapshot_record can read it back. Relaxed order is
// enough because no other data is published through it.
std::atomic<bool> g_enforce{false};

// Exact, case-sensitive search; the position is what Prefs stores, so "aes256" in kCipherTexts
// gives 2. Reordering a table changes the meaning of indices already held in memory, while files
// keep the texts.
template <std::size_t N>
std::optional<std::uint8_t> index_of(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<std::uint8_t>(i);
  }
  return std::nullopt;
}

// An absent key and an unknown text both leave the field as it was, so a value this build does not
// know cannot put an index outside the table.
template <std::size_t N>
void take_enum(const std::optional<std::string>& v, const std::array<std::string_view, N>& table,
               std::uint8_t& field) {
  if (!v) return;
  if (auto i = index_of(table, *v)) field = *i;
}

void take_text_nonempty(const std::optional<std::string>& v, std::string& field) {
  if (v && !v->empty()) field = *v;
}

template <class T>
void take(const std::optional<T>& v, T& field) {
  if (v) field = *v;
}

// The lower bound is 1, so a stored 0 becomes 1; with a limit of 32, 50 becomes 32.
std::uint64_t clamp_count(std::uint64_t v, std::uint64_t hi) { return std::clamp<std::uint64_t>(v, 1, hi); }

std::optional<HardwareBench> read_bench(const json::Value& v) {
  // A stored report the benchmark's own reader rejects is dropped whole; an
  // accepted one (object or array form) is kept in its object form.
  auto report = agent::bench_report_from_json(v);
  if (!report) return std::nullopt;
  HardwareBench b;
  // The report goes through its own writer and is parsed again, which gives the object that
  // snapshot_record later stores; the record is a null value if that text does not parse.
  b.record = json::parse(agent::bench_report_json(*report, false)).value_or(json::Value());
  b.crypto_bps = report->crypto_bps;
  b.crypto_chacha_bps = report->crypto_chacha_bps;
  return b;
}

// Case-insensitive reading of the cloud client's transfer mode.
std::optional<std::uint8_t> parse_cloud_mode(std::string_view text) {
  // Only A to Z are folded, without regard to the locale: "H2-Adaptive" becomes "h2-adaptive" and
  // gives index 1.
  std::string lower(text);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return index_of(kCloudModeTexts, lower);
}

}  // namespace

bool enforce_verification_flag() { return g_enforce.load(std::memory_order_relaxed); }
void set_enforce_verification_flag(bool on) {
  // Both copies are set together; setting only the engine's would make the next snapshot write the
  // old value.
  g_enforce.store(on, std::memory_order_relaxed);
  agent::set_enforce_verification(on);
}

Prefs default_prefs(const std::string& download_dir) {
  Prefs p;
  p.signal = std::string(core::kDefaultSignalUrl);
  p.out_dir = download_dir;
  p.cloud_dest_dir = download_dir;
  p.s3_dest_dir = download_dir;
  p.speedtest_server = std::string(kDefaultSpeedtestServer);
  return p;
}

// Overlays the record on what app.prefs already holds: most absent keys keep their present value.
// The revision, the theme and the profile choice are replaced even when their key is absent.
void apply_settings(GuiApp& app, const core::AppSettings& s) {
  Prefs& p = app.prefs;
  p.settings_rev = s.settings_rev;
  take_text_nonempty(s.language, p.language);
  take_text_nonempty(s.signal, p.signal);
  take_enum(s.transport, kTransportTexts, p.transport);
  take_enum(s.cipher, kCipherTexts, p.cipher);
  take(s.relay, p.relay);
  take(s.no_fallback, p.no_fallback);
  take(s.allow_fanout, p.allow_fanout);
  take(s.web_seed_s3, p.web_seed_s3);
  take(s.force_turn, p.force_turn);
  take(s.multiconnect, p.multiconnect);
  take(s.selected_ifaces, p.selected_ifaces);
  take(s.bandwidth_mbps, p.bandwidth_mbps);
  if (s.compress_codec) {
    if (auto i = index_of(kCodecTexts, *s.compress_codec)) {
      p.compress_codec = *i;
      // Remembers the last codec that was not "off" (index 0). Reading "zstd" sets both fields to
      // 1; reading "off" later sets the codec to 0 and leaves the remembered one at 1.
      if (*i != 0) p.compress_remembered = *i;
    }
  }
  take_enum(s.compress_level, kLevelTexts, p.compress_level);
  take(s.dark_mode, p.dark_mode);
  // A known theme text wins, then the older-style dark_mode flag decides, then "auto". An unknown
  // theme with dark_mode true therefore gives "dark".
  if (s.theme && index_of(std::array<std::string_view, 3>{"auto", "dark", "light"}, *s.theme)) {
    p.theme = *s.theme;
  } else if (s.dark_mode) {
    p.theme = *s.dark_mode ? "dark" : "light";
  } else {
    p.theme = "auto";
  }
  if (s.speed_units) speed_units_choice().store(*s.speed_units == "mbs" ? 1 : 0, std::memory_order_relaxed);
  if (s.storage_units) {
    // Any text other than "mib" or "gb" counts as "mb", and the next snapshot writes it that way.
    const std::uint8_t u = *s.storage_units == "mib" ? 2 : *s.storage_units == "gb" ? 1 : 0;
    storage_units_choice().store(u, std::memory_order_relaxed);
  }
  take(s.resume_on_start, p.resume_on_start);
  take(s.show_start_page, p.show_start_page);
  take(s.auto_update, p.auto_update);
  take(s.tag_enabled, p.tag_enabled);
  take(s.gen_words, p.gen_words);
  take(s.share_usage, p.share_usage);
  take(s.share_diagnostics, p.share_diagnostics);
  take(s.diagnostics_enabled, p.diagnostics_enabled);
  // The choice and the profile in force are separate: without a known text the choice is cleared,
  // but app.security_profile keeps its value and is still handed to the engine below.
  if (s.security_profile && index_of(kProfileTexts, *s.security_profile)) {
    p.security_profile_choice = index_of(kProfileTexts, *s.security_profile);
    app.security_profile = *p.security_profile_choice;
  } else {
    p.security_profile_choice.reset();
  }
  // The table index is cast straight to the engine's level, so the order of kProfileTexts must
  // agree with agent::SecurityLevel.
  agent::set_security_level(static_cast<agent::SecurityLevel>(app.security_profile));
  if (s.enforce_verification) set_enforce_verification_flag(*s.enforce_verification);
  take_text_nonempty(s.out_dir, p.out_dir);
  take_text_nonempty(s.cloud_dest_dir, p.cloud_dest_dir);
  take(s.cloud_quic, p.cloud_quic);
  if (s.cloud_http_mode) {
    if (auto m = parse_cloud_mode(*s.cloud_http_mode)) p.cloud_http_mode = *m;
  }
  take_text_nonempty(s.s3_dest_dir, p.s3_dest_dir);
  if (s.s3_parallelism) p.s3_parallelism = clamp_count(*s.s3_parallelism, 32);
  // These two keys are taken as a pair: if either is present, both fields are replaced. A record
  // with only s3_ifaces turns s3_multipath off.
  if (s.s3_multipath || s.s3_ifaces) {
    p.s3_multipath = s.s3_multipath.value_or(false);
    p.s3_ifaces = s.s3_ifaces.value_or(std::vector<std::string>{});
  }
  take_text_nonempty(s.speedtest_server, p.speedtest_server);
  if (s.speedtest_transport) p.speedtest_https = *s.speedtest_transport == "https";
  if (s.speedtest_streams) p.speedtest_streams = clamp_count(*s.speedtest_streams, 16);
  if (s.speedtest_secs) p.speedtest_secs = clamp_count(*s.speedtest_secs, 20);
  take(s.speedtest_multiconnect, p.speedtest_multiconnect);
  // A report that is present but rejected clears the benchmark held so far; an absent key leaves
  // it.
  if (s.hw_bench) p.hw_bench = read_bench(*s.hw_bench);
  // What the engine takes from the preferences: the cipher choice, and the
  // ceilings and cipher rates of the stored benchmark.
  transport::set_cipher_preference(transport::parse_cipher(kCipherTexts[p.cipher % kCipherTexts.size()]));
  // The engine starts with reports, diagnostics and the local ledger on;
  // what the user chose holds from the first transfer on.
  agent::set_usage_sharing(p.share_usage);
  agent::set_diagnostics_sharing(p.share_diagnostics);
  agent::set_diagnostics_enabled(p.diagnostics_enabled);
  if (p.hw_bench) publish_hardware_bench(*p.hw_bench);
  else agent::set_hw_ceilings(std::nullopt);
  app.signal_url = p.signal;
  set_language(p.language);
}

// Indices are reduced by the table size before the lookup, so a stray value still gives a valid
// text: cipher 5 of 4 is written as "aes128".
core::AppSettings snapshot_record(const GuiApp& app) {
  const Prefs& p = app.prefs;
  core::AppSettings s;
  // A missing or zero revision is written as 1.
  s.settings_rev = (!p.settings_rev || *p.settings_rev == 0) ? 1u : *p.settings_rev;
  s.language = p.language;
  s.signal = p.signal;
  s.transport = std::string(kTransportTexts[p.transport % kTransportTexts.size()]);
  s.cipher = std::string(kCipherTexts[p.cipher % kCipherTexts.size()]);
  s.relay = p.relay;
  s.no_fallback = p.no_fallback;
  s.allow_fanout = p.allow_fanout;
  s.web_seed_s3 = p.web_seed_s3;
  s.force_turn = p.force_turn;
  s.multiconnect = p.multiconnect;
  s.selected_ifaces = p.selected_ifaces;
  s.bandwidth_mbps = p.bandwidth_mbps;
  s.compress_codec = std::string(kCodecTexts[p.compress_codec % kCodecTexts.size()]);
  s.compress_level = std::string(kLevelTexts[p.compress_level % kLevelTexts.size()]);
  s.dark_mode = p.dark_mode;
  s.theme = p.theme;
  s.speed_units = speed_units_choice().load(std::memory_order_relaxed) == 1 ? "mbs" : "mbps";
  const auto su = storage_units_choice().load(std::memory_order_relaxed);
  s.storage_units = su == 2 ? "mib" : su == 1 ? "gb" : "mb";
  s.resume_on_start = p.resume_on_start;
  s.show_start_page = p.show_start_page;
  s.auto_update = p.auto_update;
  s.tag_enabled = p.tag_enabled;
  s.gen_words = p.gen_words;
  s.share_usage = p.share_usage;
  s.share_diagnostics = p.share_diagnostics;
  s.diagnostics_enabled = p.diagnostics_enabled;
  // Left absent while the user has chosen nothing, so the profile in force is not recorded as a
  // choice.
  if (p.security_profile_choice)
    s.security_profile = std::string(kProfileTexts[*p.security_profile_choice % kProfileTexts.size()]);
  s.enforce_verification = enforce_verification_flag();
  s.out_dir = p.out_dir;
  s.cloud_dest_dir = p.cloud_dest_dir;
  s.cloud_quic = p.cloud_quic;
  if (p.cloud_http_mode)
    s.cloud_http_mode = std::string(kCloudModeTexts[*p.cloud_http_mode % kCloudModeTexts.size()]);
  s.s3_dest_dir = p.s3_dest_dir;
  s.s3_parallelism = p.s3_parallelism;
  s.s3_multipath = p.s3_multipath;
  s.s3_ifaces = p.s3_ifaces;
  s.speedtest_server = p.speedtest_server;
  s.speedtest_transport = p.speedtest_https ? "https" : "quic";
  s.speedtest_streams = p.speedtest_streams;
  s.speedtest_secs = p.speedtest_secs;
  s.speedtest_multiconnect = p.speedtest_multiconnect;
  if (p.hw_bench) s.hw_bench = p.hw_bench->record;
  return s;
}

// The text serves to detect changes. Both sides of the comparison in save_gui_settings come from
// here, so the layout of the stored file never counts as a change.
std::string settings_snapshot(const GuiApp& app) {
  try {
    return core::settings_to_json(snapshot_record(app));
  } catch (...) {
    return "";
  }
}

SaveEnv system_save_env() {
  SaveEnv env;
  env.active_account = [] { return core::active_account(); };
  env.profile_key_version = []() -> std::optional<std::uint32_t> {
    auto key = core::profile_key();  // wiped when it goes out of scope
    if (!key) return std::nullopt;
    return key->generation;
  };
  env.keep_unreadable = [] { return core::keep_unreadable_settings(); };
  env.update = [](const core::SettingsChange& change, const core::AppSettings& whole) {
    // The callback gets the record as it stands at the time of the update; `stored` is false when
    // there is no file to merge into.
    return core::update_settings([&](const core::AppSettings& current, bool stored) -> Result<core::AppSettings> {
      if (!stored) return whole;
      return core::apply_settings_change(current, change);
    });
  };
  return env;
}

LocalText settings_kept_notice(const core::KeptSettings& kept) {
  return LocalText::of("notices.settings_kept",
                       {{"file", kept.file.string()}, {"error", kept.error}, {"copy", kept.copy.string()}});
}

LocalText settings_not_kept_notice(const Error& error) {
  if (error.code == static_cast<int>(core::SettingsUpdateFailure::KeyDoesNotOpen))
    return LocalText::of("notices.settings_key_does_not_open");
  return LocalText::of("notices.settings_save_failed", {{"error", error.text}});
}

namespace {

// A snapshot's record; the all-absent record when it does not read.
core::AppSettings snapshot_of(const std::string& json) {
  auto r = core::parse_settings(json);
  return r ? std::move(r).value() : core::AppSettings{};
}

// Said once while the same words stand among the notices.
void say_once(GuiApp& app, LocalText text) {
  // Compares the words as displayed; once the notice has left app.notices, the same text can be
  // added again.
  const std::string shown = text.shown();
  if (std::none_of(app.notices.begin(), app.notices.end(), [&](const LocalText& n) { return n == shown; }))
    append_notices(app, {std::move(text)});
}

}  // namespace

// True does not mean saved: a failed attempt returns true as well and leaves its reason in
// settings_not_kept.
bool save_gui_settings(GuiApp& app, const SaveEnv& env) {
  // Settings read for one account, or under one key state, never land in
  // another account's file or over a file of the other sealing.
  if (env.active_account() != app.settings_account) return false;
  if (auto version = env.profile_key_version()) {
    // Settings read without a key are not written once one is held, and those read under version 3
    // are not written under version 4.
    if (!app.settings_key_held || *version != app.settings_key_version) return false;
  } else if (app.settings_key_held) {
    return false;
  }
  std::string snap = settings_snapshot(app);
  if (snap == app.last_settings_json) {
    // The user went back to the saved state, so the failed text is forgotten and making the same
    // change again gets a new attempt.
    app.unsaved_settings_json.clear();
    return false;
  }
  if (snap == app.unsaved_settings_json) return false;
  const auto not_kept = [&](LocalText why) {
    // last_settings_json stays untouched here, so the next difference still contains the change
    // that failed.
    app.unsaved_settings_json = snap;
    app.settings_not_kept = why;
    say_once(app, std::move(why));
    return true;
  };
  // A file that could not be read is kept beside itself before the first
  // save over it, and the user is told where; when it cannot be kept,
  // nothing is written over it.
  if (env.keep_unreadable) {
    auto kept = env.keep_unreadable();
    if (!kept) return not_kept(LocalText::of("notices.settings_save_failed", {{"error", kept.error().text}}));
    // Success with an empty optional means there was nothing to set aside, and no notice is added.
    if (*kept) append_notices(app, {settings_kept_notice(**kept)});
  }
  // What this window changed since its settings were last read or written;
  // a first file holds the whole record.
  const auto change = core::settings_change(snapshot_of(app.last_settings_json), snapshot_of(snap));
  if (auto written = env.update(change, snapshot_record(app)); !written)
    return not_kept(settings_not_kept_notice(written.error()));
  // The baseline becomes this window's own snapshot, not the merged record that the update
  // returned. Changes by other programs stay in the file and do not enter app.prefs here.
  app.last_settings_json = std::move(snap);
  app.unsaved_settings_json.clear();
  app.settings_not_kept.reset();
  return true;
}

void reload_settings(GuiApp& app, const core::AppSettings& effective,
                     std::optional<std::string> account, std::optional<std::uint32_t> key_version) {
  app.settings_account = std::move(account);
  app.settings_key_held = key_version.has_value();
  // The 0 is only a filler when no key is held; settings_key_held tells the two cases apart.
  app.settings_key_version = key_version.value_or(0);
  apply_settings(app, effective);
  // Must follow apply_settings, so that the baseline holds the adjusted values. A stored
  // speedtest_streams of 99 is clamped to 16 and appears as 16 in the baseline, so reading alone
  // causes no save.
  app.last_settings_json = settings_snapshot(app);
  app.unsaved_settings_json.clear();
  app.settings_not_kept.reset();
}

}  // namespace zorva::gui
