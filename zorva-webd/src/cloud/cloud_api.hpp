// The daemon's cloud API for files and transfers under /api/cloud/: status,
// listing and the server-side file operations, uploads and downloads as
// background jobs in the cloud transfer table, and the speed test. Every
// request builds a fresh cloud client from the signalling URL; failures of
// the client are 200 replies with `ok` false (cloud_replies.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <zorva/cloud/client.hpp>
#include <zorva/cloud/transfer.hpp>
#include <zorva/server/http.hpp>

#include "cloud/cloud_replies.hpp"
#include "cloud/cloud_state.hpp"
#include "main/handlers.hpp"

namespace zorva::webd {

// Adds the routes of this API to the router.
void add_cloud_file_routes(server::Router& router, const DaemonState& state);

// Starts one upload job per path (a folder, when `folder` or the path is a
// directory, goes file by file below "<dest>/<name>/"); their transfer ids
// in order. Returns once every job is started.
std::vector<std::string> cloud_upload_task(rt::Executor ex, std::shared_ptr<CloudState> state,
                                           const cloud::CloudClient& client,
                                           const std::vector<std::filesystem::path>& paths, const std::string& dest,
                                           bool folder);

// The cloud path an uploaded item gets: `name` below `dest` with its "/" at
// both ends removed ("" → `name`; "/" → "/<name>").
std::string upload_target(const std::string& dest, const std::string& name);

// A file found below a chosen folder, and the cloud client's walk that finds
// them (depth first in the system's order, links skipped; blocking).
using FolderFile = cloud::LocalFile;
using cloud::collect_upload_files;

// The bodies of the upload, confirm and download requests.
extern const RecordShape kUploadReq;
extern const RecordShape kConfirmReq;
extern const RecordShape kDownloadReq;

Reply cloud_upload(DaemonState st, Request& req);
Reply cloud_upload_confirm(DaemonState st, Request& req);
Reply cloud_download(DaemonState st, Request& req);

}  // namespace zorva::webd
