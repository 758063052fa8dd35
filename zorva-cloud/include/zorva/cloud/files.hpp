// Listing and the server-side file operations: nothing of a file's contents
// travels through the client. Paths are cloud paths ("/" between
// components, "" the root), sent unchanged; the server cleans and checks
// them. Errors are the frame's (client.hpp).
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/records.hpp>

#include <optional>
#include <string>
#include <vector>

namespace zorva::cloud {

// GET /list?path=<encoded>; the entries in the server's order.
rt::Awaitable<CloudResult<std::vector<Entry>>> list_cloud_dir(CloudClient client, std::string path);

// DELETE /file?path=<encoded>[&dir=1].
rt::Awaitable<CloudStatusResult> remove_cloud_path(CloudClient client, std::string path, bool is_dir);

// POST /<op> ("copy" or "move") with {"dir","from","overwrite","to"}; the
// server's totals.
rt::Awaitable<CloudResult<CopyMoveResult>> copy_move_cloud(CloudClient client, std::string op, std::string from,
                                                           std::string to, bool dir, bool overwrite);

// POST /mkdir with {"path": path}; the reply's content is not used.
rt::Awaitable<CloudStatusResult> make_cloud_dir(CloudClient client, std::string path);

// POST /rename with {"from","to"}; the reply's content is not used. The
// server replaces a file standing at `to`: callers that must not replace
// look first with `find_cloud_entry`.
rt::Awaitable<CloudStatusResult> rename_cloud_path(CloudClient client, std::string from, std::string to);

// What stands at the cloud path `path` ("/" at either end ignored): the
// entry of that name in its folder's listing, or nothing (also when the
// folder itself does not exist).
rt::Awaitable<CloudResult<std::optional<Entry>>> find_cloud_entry(CloudClient client, std::string path);

// GET /status.
rt::Awaitable<CloudResult<CloudStatus>> fetch_cloud_status(CloudClient client);

// The request bodies (pure, for the tests).
std::string copy_move_body(std::string_view from, std::string_view to, bool dir, bool overwrite);

}  // namespace zorva::cloud
