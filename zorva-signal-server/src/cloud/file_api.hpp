// The operations of the cloud file API over the storage engine: folder
// listings, deletion of a file or a folder, folder creation, and server-side
// copy, move and rename with their usage settlement and the rewrite of the
// paths that shares, portals and packages keep.
//
// Each operation takes a signed-in account and cleaned user paths (the route
// handlers of file_routes.cpp decode, sign in and clean first) and answers
// with the finished reply. Store and database failures reach the client only
// as 500 "storage backend error" (the detail is logged as "cloud_error"),
// apart from the partial-failure replies of copy and move, which name the
// entry that failed.
//
// Folders are no objects of their own: a folder exists while a key lies
// below it, and an empty object named ".keep" (the folder marker) keeps an
// otherwise empty folder. Markers are listed by no listing and counted in no
// object count, byte total or usage figure of these operations.
//
// Callers pass accounts and texts as named values (GCC 12, see engine.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/s3/object_store.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::cloud {

// ------------------------------------------------------------------ folders and files

// The direct children of a folder (`path` cleaned; empty: the top level):
// sub-folders first ({"isDir": true, "name", "size": 0}), then objects
// ({"isDir": false, "modified", "name", "size"}), each group in the store's
// order. Markers never appear; at the top level neither do the service
// folders ".send", ".uploads", ".branding" and ".zorva-speedtest". Error:
// Backend "list: <store error>".
boost::asio::awaitable<CloudResult<nlohmann::json>> list_entries(CloudConfig& c, std::string sub, std::string path);

// DELETE of one object: 404 "no such file"; 200 {"deleted": 1, "freed": size,
// "ok": true}, the size and one object released.
boost::asio::awaitable<Response> delete_file(std::shared_ptr<CloudConfig> c, std::string sub, std::string path);
// DELETE of every object below a folder, markers included: 200 {"deleted":
// keys, "freed": bytes, "ok": true} (a folder without objects: 0 and 0). The
// objects are deleted one at a time; when a deletion fails, what was deleted
// before it is released from the usage before the 500, so the usage stays
// equal to what is still stored.
boost::asio::awaitable<Response> delete_folder(std::shared_ptr<CloudConfig> c, std::string sub, std::string path);
// Writes the folder's marker (replacing one that is there): 200 {"ok": true}.
boost::asio::awaitable<Response> make_folder(std::shared_ptr<CloudConfig> c, std::string sub, std::string path);

// ------------------------------------------------------------------ copy, move and rename

// One object to copy or move.
struct CopyEntry {
  std::string source_key;
  std::string dest_key;
  std::string display;  // the source's user path, named in failure replies
  std::uint64_t size = 0;
  bool marker = false;
};

struct CopyPlan {
  std::vector<CopyEntry> entries;
  std::uint64_t count = 0;  // entries that are no markers
  std::uint64_t bytes = 0;  // their sizes, saturating
};
using PlanResult = Expected<CopyPlan, Response>;

// `from` and `to` as sent (cleaned by prepare_copy_move).
struct CopyMoveReq {
  std::string from;
  std::string to;
  bool overwrite = false;
  bool dir = false;
};

// The entries of `from` (one object, or with `folder` every object below
// the folder) with their destinations below `to`, both cleaned. 404 "no such
// file" / "no such folder (or it is empty)"; 413 "file too large to copy
// server-side" when an entry is larger than `copy_max`. When `to` is an
// ancestor of `from`, entries are ordered so that no destination is written
// before the source at that key was taken.
boost::asio::awaitable<PlanResult> collect_sources(s3::ObjectStore& store, std::string sub, std::string from,
                                                   std::string to, std::uint64_t copy_max, bool folder);
// The paths cleaned ("from" refused first), checked against each other, the
// sources collected and, unless `overwrite` (or `check_destination` is off,
// as for a rename), 409 "destination exists" for a destination that holds
// an object. On success `req.from` and `req.to` hold the cleaned paths.
boost::asio::awaitable<PlanResult> prepare_copy_move(CloudConfig& c, std::string sub, CopyMoveReq& req,
                                                     bool check_destination);

// The size at `key`, nothing when the store has no object there, or the text
// "head <key>: <store error>".
using SizeLookup = Expected<std::optional<std::uint64_t>, std::string>;
boost::asio::awaitable<SizeLookup> object_size(s3::ObjectStore& store, std::string key);

struct MoveOutcome {
  std::optional<std::string> failed;  // display path of the entry that failed
  std::uint64_t moved = 0;            // markers included
  std::uint64_t overwritten_bytes = 0;
  std::uint64_t overwritten_objects = 0;
  // Objects that a failed rename left at both keys.
  std::uint64_t duplicated_bytes = 0;
  std::uint64_t duplicated_objects = 0;
};
// Renames the entries in order and stops at the first failure; what was
// moved stays moved.
boost::asio::awaitable<MoveOutcome> move_objects(s3::ObjectStore& store, const std::vector<CopyEntry>& entries);
// Releases what the renames replaced; charges what a failed rename doubled.
boost::asio::awaitable<void> settle_move_usage(CloudConfig& c, std::string sub, MoveOutcome outcome);

struct CopyOutcome {
  std::optional<std::string> failed;
  std::uint64_t copied = 0;  // markers included
  std::uint64_t overwritten_bytes = 0;
  std::uint64_t overwritten_objects = 0;
  // The sizes of the entries that replaced those objects.
  std::uint64_t overwritten_new_bytes = 0;
  std::uint64_t overwritten_new_objects = 0;
  // Destination keys where nothing stood before, in copy order.
  std::vector<std::string> created;
  // The destination of the copy under way, when nothing stood there.
  std::optional<std::string> in_flight;
};
// Copies the entries in order inside the store, keeping `out` up to date as
// it goes; at the first failure the copies it created (and one whose outcome
// is unknown) are deleted again and it stops. Copies that replaced an object
// stay (the old object is gone).
boost::asio::awaitable<void> copy_objects(s3::ObjectStore& store, const std::vector<CopyEntry>& entries,
                                          CopyOutcome& out);

// POST /storage/move after the sign-in: 200 {"bytes", "count", "ok"}, or 500
// {"error": "move failed", "failed", "moved"}; the account's share, portal
// and package paths follow a completed move.
boost::asio::awaitable<Response> move_paths(std::shared_ptr<CloudConfig> c, std::string sub, CopyMoveReq req);
// POST /storage/rename: one object, always replacing; 500 {"error": "move
// failed", "failed", "moved": 0} when the rename fails.
boost::asio::awaitable<Response> rename_path(std::shared_ptr<CloudConfig> c, std::string sub, CopyMoveReq req);
// POST /storage/copy after the sign-in: the plan's bytes and count charged
// to the storage quota first (507 when they do not fit), then the copies;
// 200 {"bytes", "count", "ok"}, or 500 {"error": "copy failed", "failed"}
// with the copies made deleted and the charge of what did not stay stored
// released. A request abandoned half-way is settled the same way by a
// detached task.
boost::asio::awaitable<Response> copy_paths(std::shared_ptr<CloudConfig> c, Account account, CopyMoveReq req);

}  // namespace zorva::server::cloud
