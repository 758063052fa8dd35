// The route handlers of upload portals: the owner's portal creation under
// /storage/portals and the public side under /storage/p/{token}: the meta,
// package creation, single-request and multipart file uploads, package
// completion with its manifest, and package abort.
//
// JSON bodies and queries are decoded first (the framework's plain-text
// refusals, without public headers), then every handler answers 503 "cloud
// storage is not configured on this server" without a cloud configuration.
// Every reply of a public handler carries the public headers with
// Cache-Control "no-store". Senders are anonymous: the meta and package
// creation charge the client's per-address budgets, and the package grant
// is the only credential of the later calls.
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>

namespace zorva::server::portal {

struct PortalRoutes {
  Handler create_portal;     // POST /storage/portals
  Handler meta;              // GET /storage/p/{token}/meta
  Handler create_package;    // POST /storage/p/{token}/package
  Handler upload_file;       // PUT, POST /storage/p/{token}/file
  Handler upload_init;       // POST /storage/p/{token}/upload/init
  Handler upload_status;     // GET, POST /storage/p/{token}/upload/status
  Handler upload_part;       // PUT, POST /storage/p/{token}/upload/part
  Handler upload_complete;   // POST /storage/p/{token}/upload/complete
  Handler upload_abort;      // POST /storage/p/{token}/upload/abort
  Handler package_complete;  // POST /storage/p/{token}/package/{id}/complete
  Handler package_abort;     // POST /storage/p/{token}/package/{id}/abort
};

PortalRoutes portal_routes(std::shared_ptr<AppState> s);

}  // namespace zorva::server::portal
