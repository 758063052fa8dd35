// The pure rules of upload portals: the state of a portal and its 410
// replies, the declared files of a package, e-mail plausibility, the package
// folder's name, the portal's 24-hour window as package creation tests it,
// which uploads of a package are still pending, the package manifest, and
// the owner's side: portal settings with their defaults, the notify list,
// an edit merged into the stored settings, the copy's name, and the records
// of the owner's portal and package lists.
// No clock, no I/O: callers pass `now` (UNIX seconds).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/http.hpp>

#include "portal/portal_store.hpp"

namespace zorva::server::portal {

inline constexpr std::size_t kMaxFiles = 500;
inline constexpr std::int64_t kGrantSecs = 86400;
inline constexpr std::int64_t kWindowSecs = 86400;
inline constexpr std::uint64_t kPartSizeHint = 16777216;

// Limits and defaults of the owner's portal settings (characters, bytes).
inline constexpr std::size_t kPortalNameMax = 100;
inline constexpr std::size_t kPortalMessageMax = 1000;
inline constexpr std::size_t kRecipientsMax = 1000;
inline constexpr std::uint64_t kDefaultPackageBytes = 10737418240ull;
inline constexpr std::uint64_t kDefaultDailyBytes = 21474836480ull;

// 410 {"error": text, "reason": reason}.
Response gone_response(std::string_view text, std::string_view reason);

enum class PortalState { Removed, Expired, Closed, Open };
// In this order of precedence: revoked, expiry at or before `now`, disabled.
PortalState portal_state(bool revoked, const std::optional<std::int64_t>& expires_at, bool enabled,
                         std::int64_t now);
// The 410 reply of a state other than Open.
std::optional<Response> state_reply(PortalState st);

// An at sign that is neither first nor last, a full stop after it, no white
// space anywhere, at most `max_chars` Unicode scalar values (senders' e-mail
// addresses: 254; the owner's notification list allows 255).
bool plausible_email(std::string_view text, std::size_t max_chars = 254);

// clean_path (an empty path refused), then no component that starts with
// "." or is the manifest's name: the cleaned path or the refusal text.
Result<std::string> normalize_package_path(std::string_view path);

struct ValidatedFiles {
  std::vector<DeclaredFile> files;  // request order
  std::uint64_t total = 0;
};
// 1 to 500 files, each path normalised and given once, each size in
// 1..2^63-1, the total within 64 bits: the list, or the 400 reply.
Expected<ValidatedFiles, Response> validate_file_decls(const std::vector<DeclaredFile>& decls);

// "<date time> <sender> <package name> <id prefix>", each part clipped as a
// folder name (UTC date "YYYY-MM-DD HH-MM" of `created_at`).
std::string package_folder_name(std::int64_t created_at, const std::optional<std::string>& sender_name,
                                const std::optional<std::string>& sender_email,
                                const std::optional<std::string>& package_name, std::string_view id);

// Seconds the sender must wait when a package of `total` bytes would pass the
// portal's 24-hour window at `now` (the window's columns as read); nothing
// while it fits.
std::optional<std::uint64_t> window_refusal(std::int64_t day_start, std::int64_t day_bytes,
                                            std::int64_t max_daily_bytes, std::uint64_t total, std::int64_t now);

// False only when `path` is `folder` + "/" + one of the landed paths.
bool upload_still_pending(std::string_view folder, std::string_view path, const std::set<std::string>& landed);

// What the manifest tells of a package besides its landed files.
struct ManifestHead {
  std::string package_id;
  std::string portal_token;
  std::string portal_name;
  std::optional<std::string> sender_name;
  std::optional<std::string> sender_email;
  std::optional<std::string> package_name;
  std::int64_t created_at = 0;
  std::int64_t completed_at = 0;
  std::int64_t declared_files = 0;
  std::int64_t declared_bytes = 0;
};
nlohmann::json package_manifest(const ManifestHead& head, const std::vector<LandedFile>& files);
// Two spaces of indentation, keys in byte order, no final line feed.
std::string manifest_text(const nlohmann::json& manifest);

// "<status> <reason phrase>" of a reply status (for the manifest error).
std::string status_line(int status);

// "<year>-<month>-<day> <hour>-<minute>" of UNIX seconds, UTC.
std::string folder_time(std::int64_t unix_secs);

// A token or id as log events show it: its first 8 characters.
inline std::string short_id(const std::string& s) { return s.substr(0, 8); }

// ------------------------------------------------------------------ the owner's side

// A byte limit as stored: 0 gives `fallback`; at most 2^63 - 1.
std::int64_t portal_byte_limit(std::uint64_t requested, std::uint64_t fallback);
// An expiry `secs` after `now` as stored (0: never); at most 2^63 - 1.
std::optional<std::int64_t> portal_expiry(std::int64_t now, std::uint64_t secs);

// The notify list: addresses split at Unicode white space, "," and ";",
// each plausible (at most 255 characters), each kept once (byte for byte,
// first appearance), joined by ", "; 400 "invalid recipient e-mail: <item>"
// or 400 "recipients too long (max 1000 characters)".
Expected<std::string, Response> parse_notify_emails(std::string_view text);

// The name of a duplicated portal: the first 93 characters without trailing
// white space, then " (copy)".
std::string copy_name(std::string_view name);

// An owner's edit: each present member replaces the stored setting (JSON
// null counts as absent).
struct PortalPatch {
  std::optional<std::string> name;
  std::optional<std::string> dest_path;
  std::optional<std::string> message;
  std::optional<bool> require_email;
  std::optional<std::string> password;  // "" removes the password
  std::optional<std::uint64_t> max_package_bytes;
  std::optional<std::uint64_t> max_daily_bytes;
  std::optional<std::string> notify_emails;
  std::optional<std::uint64_t> expires_secs;  // 0 removes the expiry
  std::optional<bool> enabled;
};
// True for a patch that only closes the portal (enabled false, nothing
// else): it needs a sign-in but no paid plan.
bool only_disable(const PortalPatch& p);

// The stored settings of `stored` with `p` merged in at `now`, the password
// left as stored (the caller hashes a new one); or the 400 reply of the
// first refused member, in the order name, message, destination, notify
// list.
Expected<PortalSettings, Response> merge_patch(const PortalRow& stored, const PortalPatch& p, std::int64_t now);

// One portal of the owner's list: its settings, link and counters, never
// the password's salt and hash, the daily window or the owner.
nlohmann::json portal_json(const PortalRow& p, std::string_view public_url);

// The package record: 18 members, null for NULL columns; "folder" is the
// text after the folder's last "/", "path" the whole folder.
nlohmann::json package_json(const PackageListRow& k);

}  // namespace zorva::server::portal
