// The in-app update: the release manifest and its reading rules, the check
// and the installer download (blocking; run them on the application's
// runtime), the staged-installer record and the install step.
//
// The release endpoint is a setting: `ZORVA_RELEASE_ENDPOINT` (an http(s)
// URL), else the build's ZORVA_DEFAULT_RELEASE_ENDPOINT, which is empty, and
// then every check fails with kUpdateNotConfigured. Asset and notes addresses
// must lie on the endpoint's own origin ("<scheme>://<host>[:port]/"), the
// "official site" of the release.
//
// On this system the asset looked for is platform "linux-amd64" (Windows
// builds look for "windows-amd64"), kind "installer"; the download lands in
// the user's cache folder ($XDG_CACHE_HOME or ~/.cache, "zorva/updates/
// <version>/zorva-<version>-setup"), private to the user, not in /tmp.
#pragma once

#include <zorva/core/http_client.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zorva::gui {

#ifndef ZORVA_DEFAULT_RELEASE_ENDPOINT
#define ZORVA_DEFAULT_RELEASE_ENDPOINT ""
#endif

#if defined(_WIN32)
inline constexpr std::string_view kUpdatePlatform = "windows-amd64";
inline constexpr std::string_view kInstallerSuffix = "-setup.exe";
#else
inline constexpr std::string_view kUpdatePlatform = "linux-amd64";
inline constexpr std::string_view kInstallerSuffix = "-setup";
#endif
inline constexpr std::string_view kUpdateKind = "installer";

// Failure texts of the update tasks and the install step.
inline constexpr std::string_view kUpdateNotConfigured = "no release endpoint is configured (ZORVA_RELEASE_ENDPOINT)";
inline constexpr std::string_view kBadManifest = "bad manifest: ";
inline constexpr std::string_view kNoChecksum = "no checksum published for this release";
inline constexpr std::string_view kNotOfficial = "release asset is not hosted on the official site";
inline constexpr std::string_view kUnusableVersion = "release manifest has an unusable version";
inline constexpr std::string_view kChecksumMismatch = "checksum mismatch: expected {}, got {}";
inline constexpr std::string_view kNotStaged = "installer was not staged by this session";
inline constexpr std::string_view kStagedChanged = "staged installer changed after it was verified";

struct Asset {
  std::string platform, kind, file, url, sha256, version;
  friend bool operator==(const Asset&, const Asset&) = default;
};

struct Manifest {
  std::string version;
  std::string notes_url;
  std::vector<Asset> assets;
};

struct UpdateInfo {
  std::string version;
  std::string notes_url;  // empty unless on the official site
  Asset asset;
  friend bool operator==(const UpdateInfo&, const UpdateInfo&) = default;
};

// The shared update state; variant order is the state number.
struct UpdateIdle {};
struct UpdateChecking {};
struct UpdateUpToDate {};
struct UpdateAvailable {
  UpdateInfo info;
};
struct UpdateDownloading {};
struct UpdateReady {
  std::string version;
  std::filesystem::path path;
};
struct UpdateFailed {
  std::string error;
};
using UpdateState = std::variant<UpdateIdle, UpdateChecking, UpdateUpToDate, UpdateAvailable, UpdateDownloading,
                                 UpdateReady, UpdateFailed>;
// Checking or Downloading.
bool update_busy(const UpdateState& state);

// ---------------------------------------------------------------- pure rules

// 1 to 32 bytes, first a digit, last a letter or digit, only ASCII letters,
// digits, "-" and ".".
bool is_version_string(std::string_view text);
// `text` is newer than `running` (both cut at their first "-", dotted
// unsigned numbers, a missing or unreadable piece counting 0). A text whose
// numbers are all 0 and which does not begin with "0" is never newer.
bool is_newer(std::string_view text, std::string_view running);

// Whole days from `now_unix_secs` (UTC) to the date that begins `hard_after`
// ("YYYY-MM-DD…", proleptic Gregorian; a day beyond the month's length rolls
// into the next month): none when the date is malformed or the clock lies
// before 1970.
std::optional<std::int64_t> days_until(std::string_view hard_after, std::int64_t now_unix_secs);
// The release's official site: "<scheme>://<authority>/" of `endpoint`, or
// nothing when it is not an http(s) URL with a host.
std::optional<std::string> official_site(std::string_view endpoint);
// The manifest (required keys present and of their types), or "bad
// manifest: <reader's message>".
Result<Manifest> parse_manifest(std::string_view text);
// Trimmed `sha256` when it is 64 hexadecimal digits (either case).
std::optional<std::string> published_digest(std::string_view sha256);
// The first asset of this platform and kind with a usable digest on `site`.
std::optional<Asset> choose_asset(const Manifest& m, std::string_view site, std::string_view platform = kUpdatePlatform);
// UpToDate or Available for a parsed manifest.
UpdateState check_result(const Manifest& m, std::string_view site, std::string_view running,
                         std::string_view platform = kUpdatePlatform);
// Same length and equal ignoring ASCII case.
bool digests_match(std::string_view a, std::string_view b);
// Lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex_of(std::string_view bytes);

// ---------------------------------------------------------------- tasks

struct UpdateEnv {
  std::string endpoint;        // the release endpoint ("" = not configured)
  std::string running_version; // core::app_version()
  std::filesystem::path download_base;  // the folder holding "zorva/updates"
  core::HttpClientSettings http{};      // the HTTP client's settings
};
// The endpoint from the environment, the version of this build, the user's
// cache folder, and a client that follows redirects, gives up connecting
// after 30 s and ends a transfer stalled for 60 s.
UpdateEnv system_update_env();

// One GET of the endpoint: Failed with the client's text, the status text
// for 400-599, kBadManifest + reader text; else UpToDate or Available.
UpdateState check_for_update(const UpdateEnv& env);

// The installer path of a staged download and its verified digest
// (lowercase). Process-wide, memory only.
struct StagedInstaller {
  std::filesystem::path path;
  std::string sha256;
};
std::optional<StagedInstaller> staged_installer();
void set_staged_installer(std::optional<StagedInstaller> staged);

// Checks the asset (digest, site, version) before any request, downloads
// it, compares the digest, writes it (mode 0700) and stages it: Ready, or
// Failed with the texts above or the client's and system's own.
UpdateState download_update(const UpdateEnv& env, const Asset& asset, const std::string& version);

// The install step for a Ready state: the staged record must name the same
// path and the file's digest must still match; then `start` runs it.
// Errors: kNotStaged, kStagedChanged, the read's and `start`'s texts.
Status install_staged(const std::filesystem::path& ready_path,
                      const std::function<Status(const std::filesystem::path&)>& start);
// Starts `program` detached, with no arguments, without waiting.
Status start_detached(const std::filesystem::path& program);

}  // namespace zorva::gui
