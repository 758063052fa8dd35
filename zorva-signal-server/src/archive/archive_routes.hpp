// The folder archive routes: GET /storage/zip (a signed-in user's own
// folder, any plan) and GET /storage/s/{token}/zip (a folder share or a
// folder inside it, for anyone holding the link; the share's owner pays).
//
// The share route charges the visitor's "share_zip" budget, passes the
// share's access gate, counts one download for the whole archive (taking
// the egress charge back when the count is refused) and carries the public
// headers on every reply.
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>

namespace zorva::server::archive {

struct ArchiveRoutes {
  Handler own_folder;    // GET /storage/zip
  Handler share_folder;  // GET /storage/s/{token}/zip
};

ArchiveRoutes archive_routes(std::shared_ptr<AppState> s);

}  // namespace zorva::server::archive
