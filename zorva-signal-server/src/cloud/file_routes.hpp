// The route handlers of a signed-in user's own files under /storage/: the
// status and QUIC plane records, listings, single files, the multipart
// upload, folders, renames, moves and copies.
//
// Every handler decodes its query or JSON body first (the framework's own
// plain-text refusals: 400 for a query, 422 for a body that is no such
// record), then answers 503 "cloud storage is not configured on this server"
// without a cloud configuration, then signs the caller in (any plan, or paid
// plans only where new content is written), and only then works through the
// storage engine.
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>

namespace zorva::server::cloud {

struct FileRoutes {
  Handler status;           // GET /storage/status
  Handler quic_info;        // GET /storage/quic-info
  Handler list;             // GET /storage/list
  Handler file_put;         // PUT /storage/file
  Handler file_get;         // GET /storage/file
  Handler file_delete;      // DELETE /storage/file
  Handler upload_init;      // POST /storage/upload/init
  Handler upload_status;    // GET /storage/upload/status
  Handler upload_part;      // PUT /storage/upload/part
  Handler upload_complete;  // POST /storage/upload/complete
  Handler upload_abort;     // POST /storage/upload/abort
  Handler mkdir;            // POST /storage/mkdir
  Handler rename;           // POST /storage/rename
  Handler move;             // POST /storage/move
  Handler copy;             // POST /storage/copy
};

// The handlers over the shared state; each holds its own reference.
FileRoutes file_routes(std::shared_ptr<AppState> s);

}  // namespace zorva::server::cloud
