// All SQL of share links, on table cloud_shares (and the owner's plan and
// brand beside it). Every value is bound; passwords reach the database only
// as salt and hash, and neither ever comes back out of this file except to
// the access gate.
//
// Each call runs one statement on a connection the caller holds (one task
// at a time) and answers the database's error as it came.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "cloud/cloud.hpp"
#include "store/pg.hpp"

namespace zorva::server::cloud {

// One share as the public routes load it (the token is the lookup key).
struct ShareRow {
  std::string owner_sub;
  std::string path;
  bool is_dir = false;
  std::optional<std::string> pass_salt;  // raw bytes
  std::optional<std::string> pass_hash;  // raw bytes
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> max_downloads;
  std::int64_t downloads = 0;
  bool revoked = false;
  std::optional<std::string> name;
  std::optional<std::string> message;
  Plan plan = Plan::Free;  // Free when the owner has no usage row
};

// The settings an owner may change, as stored.
struct ShareSettings {
  std::optional<std::string> pass_salt;
  std::optional<std::string> pass_hash;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> max_downloads;
  std::optional<std::string> name;
  std::optional<std::string> message;
};

// A new link: the settings plus what never changes.
struct NewShare {
  std::string token;
  std::string owner_sub;
  std::string path;
  bool is_dir = false;
  ShareSettings settings;
  std::int64_t created_at = 0;
};

// One line of the owner's list.
struct ShareListRow {
  std::string token;
  std::string path;
  bool is_dir = false;
  bool has_password = false;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> max_downloads;
  std::int64_t downloads = 0;
  std::int64_t created_at = 0;
  bool revoked = false;
  std::optional<std::string> name;
  std::optional<std::string> message;
};

// Column helpers of the storage tables: an optional number or byte string
// as a bound value (NULL when absent), a boolean cell.
pg::Param opt_i64(const std::optional<std::int64_t>& v);
pg::Param opt_bytes(const std::optional<std::string>& v);
bool flag(const pg::Rows& r, int row, int col);

// The raw bytes of an encode(..., 'hex') column (salts and hashes); nothing
// for NULL, the empty text (which matches no hash) for a malformed one.
std::optional<std::string> hex_bytes(const pg::Rows& r, int row, int col);

boost::asio::awaitable<pg::PgResult<std::optional<ShareRow>>> select_share(pg::Conn& conn, std::string token);

// One more download, only while the link is not revoked, below its limit
// and not expired at `now`: true when the row changed. The one statement
// decides races for the last download.
boost::asio::awaitable<pg::PgResult<bool>> count_download(pg::Conn& conn, std::string token, std::int64_t now);

// INSERT without a conflict clause: a duplicate token is an error.
boost::asio::awaitable<pg::PgResult<void>> insert_share(pg::Conn& conn, const NewShare& s);

// The owner's newest `limit` links by creation time (ties by token).
boost::asio::awaitable<pg::PgResult<std::vector<ShareListRow>>> select_owner_shares(pg::Conn& conn,
                                                                                    std::string owner,
                                                                                    std::int64_t limit);

// The settings of the owner's live (not revoked) link.
boost::asio::awaitable<pg::PgResult<std::optional<ShareSettings>>> select_share_settings(pg::Conn& conn,
                                                                                        std::string token,
                                                                                        std::string owner);
// Writes all six settings of the owner's live link: true when it changed.
boost::asio::awaitable<pg::PgResult<bool>> update_share_settings(pg::Conn& conn, std::string token,
                                                                 std::string owner, const ShareSettings& s);

// Marks the owner's link revoked (again, when it already is): true when the
// owner has such a link.
boost::asio::awaitable<pg::PgResult<bool>> revoke_share_row(pg::Conn& conn, std::string token, std::string owner);

// The owner's public brand {"logo": bool, "name": text}: only on the
// premium and max plans, and only when it has a name or a logo.
boost::asio::awaitable<pg::PgResult<std::optional<nlohmann::json>>> select_public_branding(pg::Conn& conn,
                                                                                          std::string owner);

}  // namespace zorva::server::cloud
