// The router of zorvad: every route with its handler and the request parts
// it reads. The request layers (security headers, origin guard, token gate)
// are put around it by the HTTP shell, so that unmatched paths and methods
// pass them too.
#pragma once

#include <memory>

#include <zorva/server/http.hpp>

#include "main/state.hpp"

namespace zorva::webd {

// Built once at start-up; shared read-only by every connection.
std::shared_ptr<server::Router> build_daemon_router(const DaemonState& state);

}  // namespace zorva::webd
