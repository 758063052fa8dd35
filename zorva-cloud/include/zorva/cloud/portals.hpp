// The owner's side of upload portals: the records in which the storage API
// sends portals and the packages delivered through them, the settings body
// that changes a portal, and the package objects handed to browser pages.
// Readers follow records.hpp: unknown members skipped, a key given twice, a
// missing required key, a wrong type or an integer outside its field fails.
// Times are Unix seconds, sizes bytes.
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/records.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::cloud {

struct Portal {
  std::string token, url, name;
  std::string message;  // default ""
  std::string dest_path;
  bool require_email = true;
  bool has_password = false;
  std::uint64_t max_package_bytes = 0, max_daily_bytes = 0;
  std::string notify_emails;            // default ""
  std::optional<std::int64_t> expires_at;  // none: never expires
  bool enabled = true;
  bool revoked = false;
  std::int64_t created_at = 0;
  std::uint64_t packages = 0, bytes = 0;  // completed packages only
  friend bool operator==(const Portal&, const Portal&) = default;
};

struct Package {
  std::string id, portal_token;
  std::string portal_name;  // default ""
  std::optional<std::string> sender_name, sender_email, package_name, message, tag, folder, path;
  PackageStatus status = PackageStatus::Other;
  std::optional<std::string> error;
  std::uint64_t files = 0, bytes = 0, declared_files = 0, declared_bytes = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  friend bool operator==(const Package&, const Package&) = default;
};

using PortalCreated = ShareCreated;

struct PackagesSince {
  std::vector<Package> packages;
  std::int64_t now = 0;  // the server's clock; the next `since`
  friend bool operator==(const PackagesSince&, const PackagesSince&) = default;
};

// The members of a portal change; unset members are left out (never null).
struct PortalSettings {
  std::optional<std::string> name, dest_path, message;
  std::optional<bool> require_email;
  std::optional<std::string> password;  // "" removes it
  std::optional<std::uint64_t> max_package_bytes, max_daily_bytes;  // 0: the server's default
  std::optional<std::string> notify_emails;
  std::optional<std::uint64_t> expires_secs;  // from the request; 0: never
  std::optional<bool> enabled;
  friend bool operator==(const PortalSettings&, const PortalSettings&) = default;
};

Result<Portal> read_portal(std::string_view body);
Result<Package> read_package(std::string_view body);
Result<std::vector<Portal>> read_portal_list(std::string_view body);
Result<std::vector<Package>> read_package_list(std::string_view body);
Result<PackagesSince> read_packages_since(std::string_view body);
Result<PortalCreated> read_portal_created(const json::Value& value);

// "uploading", "complete", "abandoned", "other".
std::string_view package_status_label(PackageStatus status);

// The set members in the order of the struct, compact; "{}" when none is.
std::string portal_settings_body(const PortalSettings& settings);

// One object per package, same order, 19 members in ascending key order;
// "sender" is the name trimmed of Unicode white space, else the e-mail
// trimmed, else null.
std::vector<json::Value> packages_to_json(const std::vector<Package>& packages);

// PATCH /portals/<encoded token> with the settings; the reply must be JSON.
rt::Awaitable<CloudStatusResult> save_portal(CloudClient client, std::string token, PortalSettings settings);

// GET /portals (at most 500, newest first, removed ones included).
rt::Awaitable<CloudResult<std::vector<Portal>>> list_portals(CloudClient client);
// POST /portals with the settings.
rt::Awaitable<CloudResult<PortalCreated>> create_portal(CloudClient client, PortalSettings settings);
// POST /portals/<token>/duplicate.
rt::Awaitable<CloudResult<PortalCreated>> duplicate_portal(CloudClient client, std::string token);
// DELETE /portals/<token>.
rt::Awaitable<CloudStatusResult> delete_portal(CloudClient client, std::string token);
// GET /portals/<token>/packages.
rt::Awaitable<CloudResult<std::vector<Package>>> list_portal_packages(CloudClient client, std::string token);
// GET /portals/packages?since=<since> (0: all).
rt::Awaitable<CloudResult<PackagesSince>> list_packages_since(CloudClient client, std::int64_t since);
// DELETE /portals/packages/<id> (the record only; its folder stays).
rt::Awaitable<CloudStatusResult> delete_package_record(CloudClient client, std::string id);

}  // namespace zorva::cloud
