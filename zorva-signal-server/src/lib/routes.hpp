// Route handlers built by this library (private).
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>
#include <zorva/server/server_identity.hpp>

namespace zorva::server {

// GET /ws: checks the WebSocket upgrade, then hands it to the hub.
Handler ws_route(std::shared_ptr<AppState> s);
// GET /geo.
Handler geo_route(std::shared_ptr<AppState> s);
// The storage table, in its registration order: files, shares, sends,
// portals, branding, the public pages and the speed-test routes, over `s`.
void register_storage_routes(Router& r, const std::shared_ptr<AppState>& s);
// The cloud QUIC and speed-test TCP listeners, when configured.
void start_optional_listeners(const std::shared_ptr<AppState>& s, const ServerIdentity* identity,
                              const std::optional<boost::asio::any_io_executor>& ex);

}  // namespace zorva::server
