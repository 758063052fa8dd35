// The /tag/ routes: each handler reads its body or parameters, passes the
// sign-in gate and the service check, hands the request to the TagService
// and writes its answer (JSON members in ascending byte order; refusals as
// {"error": text}).
#pragma once

#include <memory>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <zorva/server/app_state.hpp>

namespace zorva::server::tag {

// What the sign-in gate yields: the token's subject and user name (empty
// when the token carries none).
struct TagCaller {
  std::string sub;
  std::string preferred_username;
};

// The gate of every tag route: 503 "zorvatag requires the hub to run with
// auth (ZORVA_REQUIRE_AUTH)", 401 for a missing, rejected or subject-less
// token.
boost::asio::awaitable<std::variant<TagCaller, Response>> tag_auth(const std::shared_ptr<AppState>& s,
                                                                   const HeaderMap& headers);

// Registers the routes of the claims, keys, resolution, contacts and
// profile key.
void register_tag_core_routes(Router& r, const std::shared_ptr<AppState>& s);
// Registers the routes of the offers and messages.
void register_tag_offer_routes(Router& r, const std::shared_ptr<AppState>& s);

}  // namespace zorva::server::tag
