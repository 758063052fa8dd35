// Send batches: a signed-in user (any plan) opens a send, uploads its files
// into ".send/<id>/..." with the ordinary upload routes while it is open,
// completes it into one folder share link, and deletes it (its files are
// purged and their usage released).
//
// Routes: POST and GET /storage/send, DELETE /storage/send/{id}, POST
// /storage/send/{id}/complete (optional body {password, maxDownloads}).
// `install_send_checks` lets the upload engine refuse files into a send that
// is no longer open.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/server/app_state.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::send {

// The allowance of a plan: {"defaultTtlSecs", "limits", "maxFileBytes",
// "maxTtlSecs"}.
nlohmann::json send_limits(const cloud::CloudConfig& c, cloud::Plan plan);

// The lifetime in seconds of a send asked for `requested` seconds (absent,
// 0 or less: the plan's default), at least 3600, at most the plan's maximum.
std::int64_t send_lifetime(cloud::Plan plan, std::optional<std::int64_t> requested);

// Nothing while files may still be added at `path` (".send/<id>/<file>"),
// else 400 "invalid send path", 404 "no such send", 410 "this send has
// expired" or 409 "this send is already finished — start a new one to add
// files".
boost::asio::awaitable<std::optional<Response>> check_send_open(cloud::CloudConfig& c, std::string owner,
                                                                std::string path);

// Objects and bytes below the send's folder (a failed listing: what was
// counted before it).
struct SendUsage {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};
boost::asio::awaitable<SendUsage> send_usage(cloud::CloudConfig& c, std::string owner, std::string id);

// Marks the send purged (once) and then deletes its objects, releases their
// usage and deletes its link.
boost::asio::awaitable<cloud::CloudStatus> purge_send(std::shared_ptr<cloud::CloudConfig> c, std::string owner,
                                                      std::string id);

// Deletes whatever lies below the send's folder (one object at a time,
// stopping at the first failure other than "already gone"), releases the
// usage of what was deleted and deletes the folder's share link.
boost::asio::awaitable<cloud::CloudStatus> delete_send_files(std::shared_ptr<cloud::CloudConfig> c, std::string owner,
                                                             std::string id);

// Sets the configuration's send check (before requests are served).
void install_send_checks(cloud::CloudConfig& c);

struct SendRoutes {
  Handler create;    // POST /storage/send
  Handler list;      // GET /storage/send
  Handler remove;    // DELETE /storage/send/{id}
  Handler complete;  // POST /storage/send/{id}/complete
};
SendRoutes send_routes(std::shared_ptr<AppState> s);

}  // namespace zorva::server::send
