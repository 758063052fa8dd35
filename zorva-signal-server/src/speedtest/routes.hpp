// The HTTP side of the speed-test service: GET /storage/speedtest-info (where
// the planes listen, the certificate to pin, the client's place) and the
// HTTP plane, GET /storage/speedtest/ping, GET /storage/speedtest/down and
// POST /storage/speedtest/up. Every reply these routes build carries
// "cache-control: no-store"; down and up need a signed-in user and share the
// per-address limits of the other planes.
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>

namespace zorva::server::speedtest {

Handler info_route(std::shared_ptr<AppState> s);
Handler ping_route();
Handler down_route(std::shared_ptr<AppState> s);
Handler up_route(std::shared_ptr<AppState> s);

// 429 {"error": text} with "cache-control: no-store".
Response speedtest_error_reply(std::string_view text);

}  // namespace zorva::server::speedtest
