// The WebSocket shell of the hub (the one Beast translation unit).
#pragma once

#include <memory>

#include <zorva/server/app_state.hpp>

namespace zorva::server {

class Hub;
std::shared_ptr<WsUpgradeHandler> make_ws_upgrade(std::shared_ptr<Hub> hub);

}  // namespace zorva::server
