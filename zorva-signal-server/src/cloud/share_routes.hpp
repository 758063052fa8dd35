// The route handlers of share links: the owner's creation, list, update and
// revocation under /storage/share, and the public metadata and download of a
// link under /storage/s/{token}.
//
// Owner routes decode their JSON body first (the framework's own plain-text
// refusals), then answer 503 "cloud storage is not configured on this
// server" without a cloud configuration, then sign the caller in: any plan
// for the list and the revocation, paid plans for creation and updates.
//
// Public routes charge the visitor's budget ("share_meta", "share_dl"), load
// the link and pass its access gate; every reply of theirs carries the public
// headers with Cache-Control "no-store". The password may come as the
// "x-zorva-share-pass" header or as the query member `p` (plain download
// links); the server logs no query string, so neither reaches a log line.
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>

namespace zorva::server::cloud {

struct ShareRoutes {
  Handler create;    // POST /storage/share
  Handler list;      // GET /storage/share
  Handler update;    // PATCH /storage/share/{token}
  Handler revoke;    // DELETE /storage/share/{token}
  Handler meta;      // GET /storage/s/{token}/meta
  Handler download;  // GET /storage/s/{token}/dl
};

ShareRoutes share_routes(std::shared_ptr<AppState> s);

}  // namespace zorva::server::cloud
