// The pure rules of upload portals: the state of a portal and its 410
// replies, the declared files of a package, e-mail plausibility, the package
// folder's name, the portal's 24-hour window as package creation tests it,
// which uploads of a package are still pending, and the package manifest.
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

}  // namespace zorva::server::portal
