// Working with the objects of a connected backend the way a file browser
// does: one level listed with folders first, one object or a whole folder
// removed, an object renamed or moved, a folder made. Each operation has a
// branch for the object stores (one flat key space, folders are key
// prefixes, an empty ".keep" object stands for an empty folder) and one for
// Google Drive (real folders, paths resolved through the client's cache).
//
// Keys handed in are full store keys (the profile's prefix included) unless
// a function says otherwise. Coroutines on any executor; errors are the
// texts of the store or of the Drive client, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/s3/backend.hpp>

namespace zorva::s3 {

// The placeholder object that marks an empty folder in an object store.
inline constexpr std::string_view kFolderPlaceholder = ".keep";

struct BrowseEntry {
  std::string key;   // full key, no trailing "/"
  std::string name;  // last segment of `key`
  std::uint64_t size = 0;
  bool is_dir = false;
  std::optional<std::int64_t> modified;  // Unix seconds; none for store folders
};

// Trailing "/" dropped, then the text after the last "/" ("" for "///").
std::string key_base_name(std::string_view key);
// Whether `name`, white space at its ends aside, is one name that a rename or
// a new folder may take: not empty, "." or "..", and without "/" or "\\".
bool is_single_name(std::string_view name);
// An RFC 3339 date-time ("T", "t" or a blank between date and time; a
// fraction ignored; "Z" or a numeric offset applied) in Unix seconds.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);
// Folders first; within each, by the name's Unicode lower-case form, compared
// byte by byte in UTF-8; equal names keep their order.
void sort_browse_entries(std::vector<BrowseEntry>& entries);

// One level below `full_prefix` (the profile's prefix joined with the
// folder). Store: one delimited listing; a marker object at the prefix itself
// and ".keep" placeholders are left out. Drive: a missing folder lists empty
// (nothing is created); children are remembered in the path cache. Sorted.
boost::asio::awaitable<Result<std::vector<BrowseEntry>>> list_entries(const StorageBackend& backend,
                                                                      std::string full_prefix);

// One object (Drive: a file, or a folder with its content). Drive: "no such
// file in Drive: <path>" when nothing is there.
boost::asio::awaitable<Status> delete_object(const StorageBackend& backend, std::string key);
// Everything below the folder `folder` (already joined with the prefix).
// Store: every listed object deleted one at a time, in listing order; the
// count is the number listed. Drive: the folder removed in one request; the
// count is its files at any depth; a missing folder is 0. An empty folder
// (or one of "/" alone) is refused before anything is listed: "refusing to
// delete the Drive root", or "refusing to delete the storage root" on every
// other store.
boost::asio::awaitable<Result<std::uint64_t>> delete_prefix(const StorageBackend& backend, std::string folder);
// `from` to `to` (full keys). Store: the store's rename of the one key.
// Drive: the item renamed and/or moved, missing folders of `to` made. A file
// already at `to` is kept unless `replace`: "'<to>' already exists — choose
// another name or delete it first", with the code kNameTaken (asking callers
// ask and try again with `replace`). Replaced on Drive, where names may
// repeat, the file that stood there is deleted once the rename is done. A
// `to` with a "." or ".." segment is refused: "bad name '<to>': \".\" and
// \"..\" are not names in an object key" (this also holds for `make_folder`).
inline constexpr int kNameTaken = 409;
boost::asio::awaitable<Status> rename_object(const StorageBackend& backend, std::string from, std::string to,
                                             bool replace = false);
// The folder `sub` below the profile's prefix. Store: an empty ".keep" at
// prefix/sub/.keep (segments joined, empty ones dropped). Drive: the folders
// made as needed ("could not create the folder" when none results).
boost::asio::awaitable<Status> make_folder(const StorageBackend& backend, std::string sub);

// The storage side of a speed test: `size` bytes of `probe_payload` written
// under the prefix as ".zorva-speedtest-<ns in hex>.tmp" (store: a multipart
// upload with the backend's parallelism; Drive: one upload), read back in
// full as one stream, then removed (the removal's outcome is ignored; the
// object stays when the write or the read fails).
struct RoundTrip {
  std::uint64_t bytes = 0;
  double up_bps = 0;
  double down_bps = 0;
};
boost::asio::awaitable<Result<RoundTrip>> speed_round_trip(const StorageBackend& backend, std::uint64_t size);
// The lower-case hexadecimal digits of the wall clock's nanoseconds since
// 1970 (0 before it): the probe objects' names.
std::string probe_clock_hex();

}  // namespace zorva::s3
