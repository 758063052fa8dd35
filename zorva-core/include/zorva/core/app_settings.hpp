// The user's settings record, shared by the daemon, the desktop program and the
// command-line program, with its JSON forms and the upgrade to the current
// settings revision.
//
// Every member is optional: absent means "not set" and each program applies its
// own reading of that, so the record holds no defaults and the all-absent
// record (a default-constructed `AppSettings`) is its default. The record keeps
// whatever texts it was given; it does not check recognised values.
//
// A plain value: copy it freely between threads. The functions here keep no
// state and may run on any thread.
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The signalling address that a stored record is moved to by the upgrade, the
// one the client programs use when none is configured (what `zorvad
// --embed-signal` serves), and the retired default that the upgrade replaces.
// Both are settings of the build.
#ifndef ZORVA_DEFAULT_SIGNAL_URL
#define ZORVA_DEFAULT_SIGNAL_URL "ws://127.0.0.1:8080/ws"
#endif
#ifndef ZORVA_RETIRED_SIGNAL_URL
#define ZORVA_RETIRED_SIGNAL_URL "wss://signal.zorva.example"
#endif

namespace zorva::core {

inline constexpr std::string_view kDefaultSignalUrl = ZORVA_DEFAULT_SIGNAL_URL;
inline constexpr std::string_view kRetiredSignalUrl = ZORVA_RETIRED_SIGNAL_URL;

// Revision written by this code; older records are brought to it by `upgrade_settings`.
inline constexpr std::uint32_t kSettingsRev = 1;

struct AppSettings {
  // Members in declaration order, which is also the written key order.
  std::optional<std::uint32_t> settings_rev;
  std::optional<std::string> language;        // "auto", "en", "de", ...
  std::optional<std::string> signal;          // WebSocket URL of the signalling server
  std::optional<std::string> transport;       // "auto", "quic", "https"
  std::optional<std::string> cipher;          // "auto", "aes128", "aes256", "chacha20"
  std::optional<bool> relay;                  // route policy: relay only
  std::optional<bool> no_fallback;            // route policy: direct only
  std::optional<bool> allow_fanout;
  std::optional<std::string> web_seed_s3;     // saved S3 integration mirrored to
  std::optional<bool> force_turn;             // route policy: TURN relay only
  std::optional<bool> multiconnect;
  std::optional<std::vector<std::string>> selected_ifaces;  // IPv4 addresses
  std::optional<double> bandwidth_mbps;       // upload cap, Mbit/s; 0 = unlimited
  std::optional<std::string> compress_codec;  // "off", "zstd", "lz4"
  std::optional<std::string> compress_level;  // "fast", "default", "max"
  std::optional<bool> dark_mode;
  std::optional<std::string> theme;           // "auto", "dark", "light"
  std::optional<std::string> speed_units;     // "mbps", "mbs"
  std::optional<std::string> storage_units;   // "mb", "gb", "mib"
  std::optional<bool> resume_on_start;
  std::optional<bool> show_start_page;
  std::optional<bool> auto_update;
  std::optional<bool> tag_enabled;
  std::optional<bool> gen_words;
  std::optional<bool> share_usage;
  std::optional<bool> share_diagnostics;
  std::optional<bool> diagnostics_enabled;
  std::optional<std::string> security_profile;  // "simple", "standard", "paranoid"
  std::optional<bool> enforce_verification;
  std::optional<std::string> out_dir;
  std::optional<std::string> cloud_dest_dir;
  std::optional<bool> cloud_quic;
  std::optional<std::string> cloud_http_mode;   // "auto", "h2-adaptive", "http1"
  std::optional<std::string> s3_dest_dir;
  std::optional<std::uint64_t> s3_parallelism;
  std::optional<bool> s3_multipath;
  std::optional<std::vector<std::string>> s3_ifaces;  // IPv4 addresses
  std::optional<std::string> speedtest_server;
  std::optional<std::string> speedtest_transport;  // "quic", "https"
  std::optional<std::uint64_t> speedtest_streams;
  std::optional<std::uint64_t> speedtest_secs;
  std::optional<bool> speedtest_multiconnect;
  std::optional<json::Value> hw_bench;  // last hardware benchmark, kept as stored (keys sorted)

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The 43 keys in written order.
inline constexpr std::array<std::string_view, 43> kSettingsKeys = {
    "settings_rev", "language", "signal", "transport", "cipher", "relay", "no_fallback",
    "allow_fanout", "web_seed_s3", "force_turn", "multiconnect", "selected_ifaces",
    "bandwidth_mbps", "compress_codec", "compress_level", "dark_mode", "theme", "speed_units",
    "storage_units", "resume_on_start", "show_start_page", "auto_update", "tag_enabled",
    "gen_words", "share_usage", "share_diagnostics", "diagnostics_enabled", "security_profile",
    "enforce_verification", "out_dir", "cloud_dest_dir", "cloud_quic", "cloud_http_mode",
    "s3_dest_dir", "s3_parallelism", "s3_multipath", "s3_ifaces", "speedtest_server",
    "speedtest_transport", "speedtest_streams", "speedtest_secs", "speedtest_multiconnect",
    "hw_bench",
};

// Reads one record at the reader's position: an object (exact keys, unknown
// keys skipped, a repeated known key is "duplicate field `<key>`", null leaves
// a member absent) or the array of member values in written key order (at
// most 43 elements; fewer leave the rest absent). A value of the wrong form is
// "invalid type: <found>, expected <a string|a boolean|a sequence|u32|u64|usize|f64>",
// an integer out of range "invalid value: integer `<n>`, expected <word>".
// Throws json::Error (positioned when the reader keeps positions).
AppSettings read_settings_object(json::Reader& reader);

// The same member rules over an already parsed object, which is used up.
// Messages carry no position; a value that is not an object is refused with
// "invalid type: <found>, expected struct AppSettings".
Result<AppSettings> settings_from_value(json::Value object);

// Parses one whole settings text (object or array form, only whitespace
// around it). The error text ends with " at line L column C".
Result<AppSettings> parse_settings(std::string_view bytes);

// Brings a record to the current revision, in place: replaces exactly the
// retired default signalling address by the current one; before revision 1
// drops a `cloud_http_mode` of exactly "auto"; sets `settings_rev` to 1 when it
// is absent or 0. Returns the resulting `settings_rev`. Idempotent.
std::uint32_t upgrade_settings(AppSettings& settings);

// The signalling server the record names: `signal` without the white space
// around it, or nothing when it is absent or holds nothing else (the built-in
// default applies then).
std::optional<std::string> configured_signal_url(const AppSettings& settings);

// The settings file's text: pretty, two-space indent, members in written order,
// absent members left out, "{}" for the all-absent record, no final newline.
std::string settings_to_pretty(const AppSettings& settings);
// The same members compactly (the daemon's settings reply body, content type
// "application/json").
std::string settings_to_json(const AppSettings& settings);

}  // namespace zorva::core
