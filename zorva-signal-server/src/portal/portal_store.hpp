// All SQL of upload portals, on the tables cloud_portals, cloud_packages and
// cloud_package_files (and the owner's plan and traffic rows beside them).
// Every value is bound; portal passwords reach the database only as salt and
// hash.
//
// Each call runs its statements on a connection the caller holds (one task at
// a time) and answers the database's error as it came. Sizes and times are
// signed 64-bit column values: callers cap unsigned figures at 2^63 - 1
// before they pass them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/cloud.hpp"
#include "store/pg.hpp"

namespace zorva::server::portal {

// One portal joined with its owner's recorded plan (free without a usage row).
struct PortalRow {
  std::string token;
  std::string owner_sub;
  std::string name;
  std::string message;
  std::string dest_path;
  bool require_email = true;
  std::optional<std::string> pass_salt;  // raw bytes
  std::optional<std::string> pass_hash;  // raw bytes
  std::int64_t max_package_bytes = 0;
  std::int64_t max_daily_bytes = 0;
  std::int64_t day_bytes = 0;
  std::int64_t day_start = 0;
  std::string notify_emails;
  std::optional<std::int64_t> expires_at;
  bool enabled = true;
  bool revoked = false;
  std::int64_t created_at = 0;
  std::int32_t packages = 0;
  std::int64_t bytes = 0;
  cloud::Plan plan = cloud::Plan::Free;
};

// A package with the state of its portal, as the grant lookup reads it.
struct PackageRow {
  std::string owner_sub;
  std::string grant_token;
  std::int64_t grant_expires_at = 0;
  std::string status;
  std::optional<std::string> folder;
  std::optional<std::string> sender_name;
  std::optional<std::string> sender_email;
  std::optional<std::string> package_name;
  std::int64_t created_at = 0;
  bool portal_enabled = true;
  bool portal_revoked = false;
  std::optional<std::int64_t> portal_expires_at;
  std::string dest_path;
  std::string portal_name;
  cloud::Plan owner_plan = cloud::Plan::Free;
};

struct DeclaredFile {
  std::string path;  // normalised, relative to the package folder
  std::uint64_t size = 0;
};

struct NewPackage {
  std::string id;
  std::string portal_token;
  std::string owner_sub;
  std::string grant_token;
  std::int64_t grant_expires_at = 0;
  std::optional<std::string> sender_name;
  std::optional<std::string> sender_email;
  std::optional<std::string> package_name;
  std::optional<std::string> message;
  std::optional<std::string> tag;
  std::int32_t declared_files = 0;
  std::int64_t declared_bytes = 0;
  std::int64_t created_at = 0;
  std::string client_ip;
};

struct NewPortal {
  std::string token;
  std::string owner_sub;
  std::string name;
  std::string message;
  std::string dest_path;
  bool require_email = true;
  std::optional<std::string> pass_salt;
  std::optional<std::string> pass_hash;
  std::int64_t max_package_bytes = 0;
  std::int64_t max_daily_bytes = 0;
  std::string notify_emails;
  std::optional<std::int64_t> expires_at;
  std::int64_t created_at = 0;
};

// A landed file of a package (its bytes stored and booked).
struct LandedFile {
  std::string path;
  std::int64_t size = 0;
  std::int64_t uploaded_at = 0;
};

// A declared file's row: its size and whether it was booked.
struct FileRow {
  std::int64_t size = 0;
  bool uploaded = false;
};

// The editable columns of a portal row.
struct PortalSettings {
  std::string name;
  std::string message;
  std::string dest_path;
  bool require_email = true;
  std::optional<std::string> pass_salt;  // raw bytes
  std::optional<std::string> pass_hash;  // raw bytes
  std::int64_t max_package_bytes = 0;
  std::int64_t max_daily_bytes = 0;
  std::string notify_emails;
  std::optional<std::int64_t> expires_at;
  bool enabled = true;
};
// One package of the owner's lists, as read with its portal's current name.
struct PackageListRow {
  std::string id;
  std::string portal_token;
  std::string portal_name;
  std::optional<std::string> sender_name;
  std::optional<std::string> sender_email;
  std::optional<std::string> package_name;
  std::optional<std::string> message;
  std::optional<std::string> tag;
  std::optional<std::string> folder;  // the full path in the owner's space
  std::string status;
  std::optional<std::string> error;
  std::int32_t files = 0;
  std::int64_t bytes = 0;
  std::int32_t declared_files = 0;
  std::int64_t declared_bytes = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
};
// A package picked by the janitor: its folder may hold nothing but its
// marker.
struct SweepCandidate {
  std::string id;
  std::string owner_sub;
  std::string folder;
};

boost::asio::awaitable<pg::PgResult<std::optional<PortalRow>>> select_portal(pg::Conn& conn, std::string token);
boost::asio::awaitable<pg::PgResult<std::optional<PackageRow>>> select_package(pg::Conn& conn, std::string id,
                                                                              std::string token);

// Stored bytes of the owner (0 without a row) and the month's ingress (0
// without a row).
boost::asio::awaitable<pg::PgResult<std::int64_t>> select_stored_bytes(pg::Conn& conn, std::string sub);
boost::asio::awaitable<pg::PgResult<std::int64_t>> select_month_ingress(pg::Conn& conn, std::string sub,
                                                                        std::string month);

// The package row and one row per declared file, in one transaction: all of
// it or nothing.
boost::asio::awaitable<pg::PgResult<void>> insert_package(pg::Conn& conn, const NewPackage& p,
                                                          const std::vector<DeclaredFile>& files);

boost::asio::awaitable<pg::PgResult<std::optional<FileRow>>> select_declared_file(pg::Conn& conn, std::string id,
                                                                                  std::string path);
// Sets the folder while the package has none: the folder that came back, or
// nothing when another request set one first.
boost::asio::awaitable<pg::PgResult<std::optional<std::string>>> claim_folder(pg::Conn& conn, std::string id,
                                                                              std::string folder);
// The package's folder (nothing without a row or folder).
boost::asio::awaitable<pg::PgResult<std::optional<std::string>>> select_folder(pg::Conn& conn, std::string id);

// The portal's 24-hour window: adds `bytes` to the running window, or starts
// a new one at `now` once `window` seconds have passed since its start, only
// while the portal is open and the window stays within max_daily_bytes.
// True when it was reserved.
boost::asio::awaitable<pg::PgResult<bool>> reserve_window(pg::Conn& conn, std::string token, std::int64_t now,
                                                          std::int64_t window, std::int64_t bytes);
boost::asio::awaitable<pg::PgResult<std::int64_t>> select_day_start(pg::Conn& conn, std::string token);
// day_bytes lowered by `bytes`, never below 0.
boost::asio::awaitable<pg::PgResult<void>> refund_window(pg::Conn& conn, std::string token, std::int64_t bytes);

// Books a declared file once: true when this call turned its uploaded_at
// from NULL.
boost::asio::awaitable<pg::PgResult<bool>> mark_uploaded(pg::Conn& conn, std::string id, std::string path,
                                                         std::int64_t now);
boost::asio::awaitable<pg::PgResult<void>> add_package_file(pg::Conn& conn, std::string id, std::int64_t bytes);
boost::asio::awaitable<pg::PgResult<void>> add_portal_ingress(pg::Conn& conn, std::string sub, std::string month,
                                                              std::int64_t bytes);

// Landed files in the database's ascending path order.
boost::asio::awaitable<pg::PgResult<std::vector<LandedFile>>> select_landed(pg::Conn& conn, std::string id);
struct DeclaredCounts {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};
boost::asio::awaitable<pg::PgResult<DeclaredCounts>> select_declared_counts(pg::Conn& conn, std::string id);
// Moves the package from "uploading" to "complete": true when it changed.
boost::asio::awaitable<pg::PgResult<bool>> complete_package_row(pg::Conn& conn, std::string id, std::int64_t now,
                                                                std::int32_t files, std::int64_t bytes,
                                                                std::optional<std::string> error);
boost::asio::awaitable<pg::PgResult<void>> add_portal_totals(pg::Conn& conn, std::string token, std::int64_t bytes);
// Moves the package from "uploading" to "abandoned" with `error`.
boost::asio::awaitable<pg::PgResult<void>> abandon_package(pg::Conn& conn, std::string id, std::string error);

// INSERT without a conflict clause: a duplicate token is an error.
boost::asio::awaitable<pg::PgResult<void>> insert_portal(pg::Conn& conn, const NewPortal& p);

// ------------------------------------------------------------------ the owner's side

// The owner's portals in every state, newest first, at most 500.
boost::asio::awaitable<pg::PgResult<std::vector<PortalRow>>> select_owner_portals(pg::Conn& conn, std::string sub);
// The revoked flag of the owner's portal (nothing: no such portal of hers).
boost::asio::awaitable<pg::PgResult<std::optional<bool>>> select_revoked(pg::Conn& conn, std::string token,
                                                                         std::string sub);
// Revoked and closed for good.
boost::asio::awaitable<pg::PgResult<void>> revoke_portal_row(pg::Conn& conn, std::string token, std::string sub);
// Writes all editable columns while the portal is the owner's and not
// revoked: true when a row changed.
boost::asio::awaitable<pg::PgResult<bool>> update_portal(pg::Conn& conn, std::string token, std::string sub,
                                                         const PortalSettings& s);

// The owner's packages that have a folder and were created or completed
// after `since`, newest first by creation, at most 500.
boost::asio::awaitable<pg::PgResult<std::vector<PackageListRow>>> select_owner_packages(pg::Conn& conn,
                                                                                       std::string sub,
                                                                                       std::int64_t since);
// The packages of one portal of the owner's that have a folder, newest
// first, at most 500.
boost::asio::awaitable<pg::PgResult<std::vector<PackageListRow>>> select_portal_packages(pg::Conn& conn,
                                                                                        std::string token,
                                                                                        std::string sub);
// The owner's package and its declared files, in two statements (files
// first): true when the package row was deleted. A failure of the second
// leaves the row without its file rows; repeating finishes the deletion.
boost::asio::awaitable<pg::PgResult<bool>> delete_owner_package(pg::Conn& conn, std::string id, std::string sub);

// ------------------------------------------------------------------ the janitor

// "uploading" packages whose grant ended at or before `now` become
// "abandoned" with `error`: the rows changed.
boost::asio::awaitable<pg::PgResult<std::uint64_t>> abandon_expired_packages(pg::Conn& conn, std::int64_t now,
                                                                             std::string error);
// Packages without a folder that are no longer uploading, file rows first:
// the packages deleted. A failure of the file rows' statement is ignored.
boost::asio::awaitable<pg::PgResult<std::uint64_t>> delete_folderless_packages(pg::Conn& conn);
// At most `limit` abandoned packages with a folder and no uploaded file.
boost::asio::awaitable<pg::PgResult<std::vector<SweepCandidate>>> select_empty_abandoned(pg::Conn& conn,
                                                                                        std::int64_t limit);
// One package and its file rows (a failure of the file rows' statement is
// ignored): true when the package row was deleted.
boost::asio::awaitable<pg::PgResult<bool>> delete_package_rows(pg::Conn& conn, std::string id);
// client_ip forgotten for packages created at or before `cutoff`: the rows
// changed.
boost::asio::awaitable<pg::PgResult<std::uint64_t>> forget_client_ips(pg::Conn& conn, std::int64_t cutoff);

}  // namespace zorva::server::portal
