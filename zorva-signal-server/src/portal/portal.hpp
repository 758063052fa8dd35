// The rules of upload portals between their routes and their SQL: loading a
// portal and its public gates, the password gate, the package grant with its
// state gates, and the accounting around every stored file of a package
// (admission, booking, the portal window's refund) together with the views of
// a package's uploads in the storage engine's upload table.
//
// Time is the cloud configuration's clock (UNIX seconds). Every operation may
// run on any runtime thread, several at once; concurrent requests meet only
// in single conditional statements and in the engine's short-held table
// locks, never in a lock of this service.
//
// Callers pass texts and records as named values (GCC 12, see engine.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/server/app_state.hpp>
#include <zorva/server/ip.hpp>

#include "cloud/cloud.hpp"
#include "portal/portal_store.hpp"

namespace zorva::server {
class IpRateLimiter;
}

namespace zorva::server::portal {

// The portal of `token` (any state), or 404 "no such portal" (a database
// failure: 500, logged as "portal: <error>").
boost::asio::awaitable<Expected<PortalRow, Response>> portal_by_token(cloud::CloudConfig& c, std::string token);

// The portal of `token` for its owner `sub`: as portal_by_token, and 404
// "no such portal" too for a portal of another owner or a revoked one.
// Expired and closed portals are returned.
boost::asio::awaitable<Expected<PortalRow, Response>> owner_portal(cloud::CloudConfig& c, std::string token,
                                                                   std::string sub);

// The stored password columns of a portal: none for an absent or empty
// password, else a fresh 16-byte salt and the 32-byte hash of the password
// as given (untrimmed); the 500 reply when the hash cannot be made.
struct PasswordColumns {
  std::optional<std::string> salt;
  std::optional<std::string> hash;
};
boost::asio::awaitable<Expected<PasswordColumns, Response>> password_salt_and_hash(cloud::CloudConfig& c,
                                                                                   std::optional<std::string> password);

// The portal password of the "x-zorva-portal-pass" header (the share links'
// password gate, keyed by the portal's token and the client).
boost::asio::awaitable<std::optional<Response>> check_portal_password(cloud::CloudConfig& c, const PortalRow& portal,
                                                                      const HeaderMap& headers, IpAddr client,
                                                                      std::optional<nlohmann::json> brand);

// A package whose sender may still upload.
struct PackageGrant {
  std::string package_id;
  std::string portal_token;
  PackageRow row;  // row.folder is set by admission
};
// The storage engine's caller for the package's bytes: the owner's space
// and limits, the package's uploads only.
cloud::PortalActor portal_caller(const PackageGrant& g);

// In this order: 404 "no such package" (no package of that id under that
// portal, or a grant whose BLAKE3 digest differs); the portal's 410 replies
// (removed, expired, closed); 410 "this upload link has expired" (now at or
// after the grant's end); 410 "this package is closed" (not "uploading").
boost::asio::awaitable<Expected<PackageGrant, Response>> package_by_grant(cloud::CloudConfig& c, std::string token,
                                                                          std::string id, std::string grant);

// Admission of one declared file before any byte is stored: the declared
// file of `path` (normalised) and exactly `size`; the package folder claimed
// once and its marker written; `size` reserved in the portal's 24-hour
// window; `size` charged to the client's daily upload budget. The owner-
// relative object path, or the reply (nothing left to undo: a refused
// budget gives the window back first). On success the caller owns the window
// reservation and settles it with finish or refund.
boost::asio::awaitable<Expected<std::string, Response>> admit_package_file(std::shared_ptr<cloud::CloudConfig> c,
                                                                          IpRateLimiter* budgets, PackageGrant& g,
                                                                          std::string path, std::uint64_t size,
                                                                          IpAddr client);
// Books a stored file once (its row, the package's counters, the owner's
// monthly portal ingress). Failures are swallowed.
boost::asio::awaitable<void> finish_package_file(cloud::CloudConfig& c, const PackageGrant& g, std::string rel_path,
                                                 std::uint64_t size);
// Gives `bytes` back to the portal's window (never below 0; nothing for 0).
// Failures are swallowed.
boost::asio::awaitable<void> refund_portal_day_bytes(cloud::CloudConfig& c, std::string token, std::uint64_t bytes);

// A window reservation that gives back what was not stored: settle() after
// the store with the bytes it received, or keep() once the file is booked.
// Dropped unsettled (the request task abandoned) it gives back the whole
// reservation in a detached task on the configuration's runtime.
class WindowHold {
 public:
  WindowHold(std::shared_ptr<cloud::CloudConfig> c, std::string token, std::uint64_t bytes)
      : c_(std::move(c)), token_(std::move(token)), bytes_(bytes) {}
  ~WindowHold();
  WindowHold(const WindowHold&) = delete;
  WindowHold& operator=(const WindowHold&) = delete;
  void keep() { armed_ = false; }
  // Gives back the reservation less `received` (at least 0).
  boost::asio::awaitable<void> settle(std::uint64_t received);

 private:
  std::shared_ptr<cloud::CloudConfig> c_;
  std::string token_;
  std::uint64_t bytes_;
  bool armed_ = true;
};

// An upload of the package in the engine's table: its target path, declared
// size and the bytes it took in (stored and discarded parts).
struct PackageUpload {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t counted = 0;
};
std::optional<PackageUpload> find_package_upload(cloud::CloudConfig& c, const std::string& owner,
                                                 const std::string& package_id, const std::string& upload_id);
// The ids of every upload of the package, in table order.
std::vector<std::string> package_upload_ids(cloud::CloudConfig& c, const std::string& owner,
                                            const std::string& package_id);
// How many uploads of the package have not landed as one of `landed`.
std::uint32_t pending_package_uploads(cloud::CloudConfig& c, const std::string& owner, const std::string& package_id,
                                      const std::string& folder, const std::set<std::string>& landed);

}  // namespace zorva::server::portal
