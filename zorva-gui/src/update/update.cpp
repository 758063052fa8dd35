/*
 * Finds, fetches and launches a newer release of the program. A check turns the endpoint into a
 * site prefix, reads the manifest, picks one asset and answers with an UpdateState. The download
 * repeats the digest, site and version tests on the asset it is handed, hashes the body in memory,
 * writes it out and records path and digest in g_staged, which a mutex guards. The install step
 * works only after a download in the same process, because it compares the file with that record
 * before calling the starter. The date and version helpers are pure functions.
 */
#include "update/update.hpp"

#include <zorva/core/civil_date.hpp>
#include <zorva/core/version.hpp>
#include <zorva/transport/sas.hpp>

#include <fmt/format.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

// POSIX leaves this declaration to the program; start_detached passes it on so the installer
// inherits the environment.
extern char** environ;

namespace zorva::gui {

namespace {

// A decimal number with at most one leading "+".
std::optional<std::int64_t> date_part(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    // The bound is tested before the multiplication, so v * 10 + 9 still fits and the signed
    // arithmetic cannot overflow.
    if (c < '0' || c > '9' || v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

// Only the first ten bytes are read, so a time after the date is ignored. With "1970-01-03" and a
// clock of 86400 the result is 2 - 1 = 1; a date already past gives a negative number.
std::optional<std::int64_t> days_until(std::string_view hard_after, std::int64_t now_unix_secs) {
  if (hard_after.size() < 10 || now_unix_secs < 0) return std::nullopt;
  // The tenth byte must end a character (not be followed by a continuation byte).
  if (hard_after.size() > 10 && (static_cast<unsigned char>(hard_after[10]) & 0xC0) == 0x80) return std::nullopt;
  const std::string_view date = hard_after.substr(0, 10);
  const auto a = date.find('-');
  const auto b = a == std::string_view::npos ? a : date.find('-', a + 1);
  // Exactly two dashes must lie within the ten bytes. The pieces need not be 4, 2 and 2 digits
  // wide: "2025-1-002" reads as 2 January 2025.
  if (b == std::string_view::npos || date.find('-', b + 1) != std::string_view::npos) return std::nullopt;
  const auto y = date_part(date.substr(0, a)), m = date_part(date.substr(a + 1, b - a - 1)),
             d = date_part(date.substr(b + 1));
  // The range tests come before the casts to unsigned below, which therefore lose nothing.
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
  return core::days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)) - now_unix_secs / 86400;
}

namespace {

namespace fs = std::filesystem;

// These three helpers handle ASCII only and do not depend on the locale, unlike their <cctype>
// counterparts.
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One dotted piece: unsigned decimal with one optional "+"; 0 when it does
// not read or overflows.
std::uint64_t version_piece(std::string_view p) {
  if (!p.empty() && p.front() == '+') p.remove_prefix(1);
  if (p.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return 0;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Exact overflow test for v * 10 + d: 18446744073709551615 is still accepted, while one more
    // makes the whole piece 0.
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
  }
  return v;
}

// "1.2.0-rc1" gives {1, 2, 0}, "1..3" gives {1, 0, 3}, and empty text gives {0}, so the result has
// at least one element.
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  text = text.substr(0, text.find('-'));
  std::vector<std::uint64_t> out;
  std::size_t at = 0;
  while (true) {
    const auto dot = text.find('.', at);
    out.push_back(version_piece(text.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at)));
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return out;
}

// The position of a name here is the case number in parse_manifest's switch; change both together.
constexpr std::array<std::string_view, 3> kManifestFields = {"version", "notes_url", "assets"};
// The order must match the slots array in read_asset, and the required fields must stay in the
// first four places.
constexpr std::array<std::string_view, 6> kAssetFields = {"platform", "kind", "file", "url", "sha256", "version"};

Asset read_asset(json::Reader& r) {
  Asset a;
  bool seen[kAssetFields.size()] = {};
  auto form = r.read_struct("Asset", kAssetFields, [&](std::size_t field, json::Reader& v) {
    seen[field] = true;
    std::string* slots[] = {&a.platform, &a.kind, &a.file, &a.url, &a.sha256, &a.version};
    *slots[field] = v.read_string();
  });
  // The digest and the asset's own version may be left out.
  for (std::size_t i = 0; i < 4; ++i) {
    // A digest left out stays an empty string, which published_digest rejects, so that asset is
    // passed over while the rest of the manifest remains usable.
    if (!seen[i]) r.missing_field(form, "Asset", kAssetFields.size(), kAssetFields[i]);
  }
  return a;
}

std::mutex g_staged_mutex;
std::optional<StagedInstaller> g_staged;

// A status from 400 to 599 becomes an error here, so an error page is not parsed as a manifest or
// hashed as an installer.
Result<std::string> get_body(const core::HttpClientSettings& settings, const std::string& url) {
  core::HttpClient client(settings);
  core::HttpRequest req;
  req.url = url;
  auto resp = client.send(req);
  if (!resp) return unexpected(resp.error());
  if (resp->status >= 400 && resp->status <= 599) return fail(core::http_status_text(resp->status));
  return std::move(resp->body);
}

}  // namespace

bool update_busy(const UpdateState& s) {
  return std::holds_alternative<UpdateChecking>(s) || std::holds_alternative<UpdateDownloading>(s);
}

// download_update uses the version as a folder name and inside a file name. With no slash allowed
// and a digit required in front, it stays a single path component and cannot be "..".
bool is_version_string(std::string_view t) {
  if (t.empty() || t.size() > 32) return false;
  if (t.front() < '0' || t.front() > '9' || !is_alnum(t.back())) return false;
  for (char c : t) {
    if (!is_alnum(c) && c != '-' && c != '.') return false;
  }
  return true;
}

// Pieces compare as numbers from the left: "1.10" is newer than "1.9.5" because 10 > 9. "1.2" and
// "1.2.0" are equal, and so are "1.2.0" and "1.2.0-rc1", since the suffix is cut.
bool is_newer(std::string_view text, std::string_view running) {
  const auto a = version_numbers(text), b = version_numbers(running);
  const bool all_zero = std::all_of(a.begin(), a.end(), [](std::uint64_t v) { return v == 0; });
  if (all_zero && !starts_with(text, "0")) return false;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0, y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

std::optional<std::string> official_site(std::string_view endpoint) {
  std::string_view scheme;
  if (starts_with(endpoint, "https://"))
    scheme = "https://";
  else if (starts_with(endpoint, "http://"))
    scheme = "http://";
  else
    return std::nullopt;
  std::string_view rest = endpoint.substr(scheme.size());
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(scheme) + std::string(authority) + "/";
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto m = json::read_text<Manifest>(text, [](json::Reader& r) {
    Manifest m;
    bool seen_version = false;
    auto form = r.read_struct("Manifest", kManifestFields, [&](std::size_t field, json::Reader& v) {
      switch (field) {
        case 0: m.version = v.read_string(); seen_version = true; break;
        case 1: m.notes_url = v.read_string(); break;
        case 2: v.read_seq([&](json::Reader& e) { m.assets.push_back(read_asset(e)); }); break;
      }
    });
    // Only the version is required. A manifest without assets parses, and check_result then
    // answers UpToDate.
    if (!seen_version) r.missing_field(form, "Manifest", kManifestFields.size(), "version");
    return m;
  });
  if (!m) return fail(std::string(kBadManifest) + m.error().text);
  return m;
}

std::optional<std::string> published_digest(std::string_view sha256) {
  const std::string_view d = trim(sha256);
  if (d.size() != 64 || !std::all_of(d.begin(), d.end(), is_hex)) return std::nullopt;
  return std::string(d);
}

// Manifest order decides between several matches. An entry with an unusable digest or a foreign
// address is skipped, so a later one can still be chosen.
std::optional<Asset> choose_asset(const Manifest& m, std::string_view site, std::string_view platform) {
  for (const auto& a : m.assets) {
    if (a.platform == platform && a.kind == kUpdateKind && published_digest(a.sha256) && starts_with(a.url, site))
      return a;
  }
  return std::nullopt;
}

UpdateState check_result(const Manifest& m, std::string_view site, std::string_view running,
                         std::string_view platform) {
  const auto asset = choose_asset(m, site, platform);
  if (!asset) return UpdateUpToDate{};
  // The asset's own version wins: with manifest "2.0", asset "1.9" and "1.9" running, nothing is
  // offered.
  const std::string version = asset->version.empty() ? m.version : asset->version;
  if (!is_version_string(version) || !is_newer(version, running)) return UpdateUpToDate{};
  // Notes on another site are dropped, but the update itself is still offered.
  UpdateInfo info{version, starts_with(m.notes_url, site) ? m.notes_url : std::string(), *asset};
  return UpdateAvailable{std::move(info)};
}

// The published digest may be in upper case, while the computed one is lower case.
bool digests_match(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string sha256_hex_of(std::string_view bytes) {
  return transport::sha256_hex(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

UpdateEnv system_update_env() {
  UpdateEnv env;
  const char* endpoint = std::getenv("ZORVA_RELEASE_ENDPOINT");
  // A variable that is set but empty still replaces the built-in default, and the check then fails
  // as not configured.
  env.endpoint = endpoint ? endpoint : ZORVA_DEFAULT_RELEASE_ENDPOINT;
  env.running_version = std::string(core::app_version());
  // A general-purpose client's defaults: redirects followed (release hosts
  // hand out their files that way), and a stalled transfer ends instead of
  // leaving the check or download busy for ever.
  env.http.follow_redirects = true;
  env.http.connect_timeout = std::chrono::seconds(30);
  env.http.stall_timeout = std::chrono::seconds(60);
  if (const char* local = std::getenv("LOCALAPPDATA"); local && *local) {
    env.download_base = local;
  } else if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache == '/') {
    env.download_base = cache;
  } else if (const char* home = std::getenv("HOME"); home && *home == '/') {
    env.download_base = fs::path(home) / ".cache";
  } else {
    std::error_code ec;
    // Last resort when none of the three variables is usable. The error_code overload reports
    // failure by an empty path instead of throwing.
    env.download_base = fs::temp_directory_path(ec);
  }
  return env;
}

UpdateState check_for_update(const UpdateEnv& env) {
  const auto site = official_site(env.endpoint);
  if (!site) return UpdateFailed{std::string(kUpdateNotConfigured)};
  auto body = get_body(env.http, env.endpoint);
  if (!body) return UpdateFailed{body.error().text};
  auto manifest = parse_manifest(*body);
  if (!manifest) return UpdateFailed{manifest.error().text};
  return check_result(*manifest, *site, env.running_version);
}

// Returns a copy, so callers work on it without holding the lock.
std::optional<StagedInstaller> staged_installer() {
  std::lock_guard lk(g_staged_mutex);
  return g_staged;
}

void set_staged_installer(std::optional<StagedInstaller> staged) {
  std::lock_guard lk(g_staged_mutex);
  g_staged = std::move(staged);
}

UpdateState download_update(const UpdateEnv& env, const Asset& asset, const std::string& version) {
  // Nothing is requested, and nothing written, unless the release says what
  // the file must hash to and where it lives.
  const auto expected = published_digest(asset.sha256);
  if (!expected) return UpdateFailed{std::string(kNoChecksum)};
  const auto site = official_site(env.endpoint);
  if (!site || !starts_with(asset.url, *site)) return UpdateFailed{std::string(kNotOfficial)};
  if (!is_version_string(version)) return UpdateFailed{std::string(kUnusableVersion)};
  auto body = get_body(env.http, asset.url);
  if (!body) return UpdateFailed{body.error().text};
  const std::string got = sha256_hex_of(*body);
  // The comparison precedes any write, so a body with the wrong digest never reaches the disk and
  // an earlier staged record stays as it was.
  if (!digests_match(*expected, got)) return UpdateFailed{fmt::format(fmt::runtime(kChecksumMismatch), *expected, got)};

  const fs::path dir = env.download_base / "zorva" / "updates" / version;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return UpdateFailed{ec.message()};
  const fs::path file = dir / ("zorva-" + version + std::string(kInstallerSuffix));
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return UpdateFailed{std::strerror(errno)};
    out.write(body->data(), static_cast<std::streamsize>(body->size()));
    // Closing explicitly flushes the buffer while the stream state can still be tested; the
    // destructor would hide a late error such as a full disk.
    out.close();
    if (!out) return UpdateFailed{std::strerror(errno)};
  }
  // The installer is started as a program; only its owner may run or change it.
  if (::chmod(file.c_str(), 0700) != 0) return UpdateFailed{std::strerror(errno)};
  // Staging comes last, once the file is complete and executable. The path must equal the one in
  // UpdateReady, because install_staged compares the two.
  set_staged_installer(StagedInstaller{file, got});
  return UpdateReady{version, file};
}

// The record lives in memory only, so a path kept from an earlier run fails with kNotStaged. The
// file is read again and hashed, which catches changes made since the download.
Status install_staged(const fs::path& ready_path, const std::function<Status(const fs::path&)>& start) {
  const auto staged = staged_installer();
  if (!staged || staged->path != ready_path) return fail(std::string(kNotStaged));
  std::ifstream in(ready_path, std::ios::binary);
  if (!in) return fail(ready_path.string() + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is normal here; only bad() signals a read error that would leave
  // the bytes incomplete.
  if (in.bad()) return fail(ready_path.string() + ": " + std::strerror(errno));
  if (!digests_match(sha256_hex_of(bytes), staged->sha256)) return fail(std::string(kStagedChanged));
  return start(ready_path);
}

// Success means the process was started, not that the installer finished or succeeded.
Status start_detached(const fs::path& program) {
  pid_t pid = 0;
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  // posix_spawn returns the error number itself, so the text comes from rc and not from errno.
  if (const int rc = ::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ); rc != 0)
    return fail(std::strerror(rc));
  // Reaped in the background: the installer outlives this window.
  std::thread([pid] {
    // Waiting collects the exit status so that no zombie process remains while this program runs.
    // The pid is captured by value because the function returns before the thread ends.
    int status = 0;
    ::waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace zorva::gui
