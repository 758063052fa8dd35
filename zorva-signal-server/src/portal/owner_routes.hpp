// The owner's routes of upload portals under /storage/portals: the list of
// portals, editing, revocation and duplication of one portal, the package
// lists and package deletion.
//
// Bodies and queries are decoded first (the framework's plain-text
// refusals), then every handler answers 503 "cloud storage is not
// configured on this server" without a cloud configuration, then signs the
// caller in. Routes that read, close or remove (the lists, revocation,
// package deletion and an edit that only closes the portal) take any plan;
// duplication and every other edit need a plan with cloud storage. Another
// owner's portal or package reads exactly like an unknown one (404). None of
// these replies carries the public headers.
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>

namespace zorva::server::portal {

struct OwnerRoutes {
  Handler list_portals;          // GET /storage/portals
  Handler edit_portal;           // PATCH /storage/portals/{token}
  Handler revoke_portal;         // DELETE /storage/portals/{token}
  Handler duplicate_portal;      // POST /storage/portals/{token}/duplicate
  Handler list_packages;         // GET /storage/portals/packages?since=
  Handler list_portal_packages;  // GET /storage/portals/{token}/packages
  Handler delete_package;        // DELETE /storage/portals/packages/{id}
};

OwnerRoutes owner_routes(std::shared_ptr<AppState> s);

}  // namespace zorva::server::portal
