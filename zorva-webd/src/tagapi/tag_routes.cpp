// The routes of the tag API, mounted under /api/tag. Literal segments win
// over "{tag}", so DELETE /contacts/request reaches its own registration.
#include "tagapi/tag_api.hpp"
#include "tagapi/tag_replies.hpp"

#include "http/json_body.hpp"

namespace zorva::webd {

using server::BodyKind;
using server::QueryField;
using server::QueryKind;
using server::RouteSpec;

namespace {

using StateHandler = Reply (*)(DaemonState, Request&);

// For routes that read the query string and take no body; their handlers must not touch req.json.
RouteSpec query(std::vector<QueryField> fields) { return RouteSpec{BodyKind::None, std::move(fields), nullptr}; }

}  // namespace

void add_tag_routes(server::Router& r, const DaemonState& state) {
  const std::string base = "/api/tag";
  // The stored handler holds its own copy of the state and the function pointer, since the
  // references captured by this helper end with add_tag_routes. Each request then passes another
  // copy to the handler, which keeps it for as long as its coroutine runs.
  auto add = [&](std::string_view path, std::string_view method, RouteSpec spec, StateHandler h) {
    r.route(base + std::string(path), method, std::move(spec),
            [st = state, h](Request& req) -> Reply { return h(st, req); });
  };
  // Like `add`, but for the one handler that serves several routes: it binds the action and,
  // through `fixed`, a name that the path spells out literally.
  auto contact = [&](std::string_view path, std::string_view method, RouteSpec spec, ContactAction action,
                     std::optional<std::string> fixed) {
    r.route(base + std::string(path), method, std::move(spec),
            [st = state, action, fixed](Request& req) -> Reply {
              // A fixed name comes first, then the path for a removal, then the body. The last
              // case dereferences req.json, so a route for another action without a fixed name
              // must be mounted with json_route.
              std::string name = fixed ? *fixed : action == ContactAction::Remove ? req.params["tag"]
                                                                                 : text_of(*req.json, "tag");
              return tag_contact_action(st, req, std::move(name), action);
            });
  };
  // Passed by value on each call, so the helpers move from a copy and this one stays usable for
  // the next route.
  const RouteSpec none{};

  add("/me", "GET", none, tag_me);
  add("/retry", "POST", none, tag_retry);
  add("/claim", "POST", json_route(claim_req_shape), tag_claim);
  add("/settings", "POST", json_route(enabled_req_shape), tag_settings);
  add("/key", "POST", none, tag_key);
  add("/suggest", "GET", query({QueryField{"base"}}), tag_suggest);
  add("/check", "GET", query({QueryField{"tag"}}), tag_check);
  add("/resolve/{tag}", "GET", none, tag_resolve);
  add("/contacts", "GET", none, tag_contacts);
  contact("/contacts/request", "POST", json_route(claim_req_shape), ContactAction::Request, std::nullopt);
  contact("/contacts/accept", "POST", json_route(claim_req_shape), ContactAction::Accept, std::nullopt);
  contact("/contacts/decline", "POST", json_route(claim_req_shape), ContactAction::Decline, std::nullopt);
  // A contact's tag may equal one of the action words. DELETE /contacts/accept matches the literal
  // path, which has no "{tag}" to read, so the word itself is given as the name and the contact
  // "accept" is removed. A new literal segment under /contacts/ needs its word in this list.
  for (const char* word : {"request", "accept", "decline"})
    contact(std::string("/contacts/") + word, "DELETE", none, ContactAction::Remove, std::string(word));
  contact("/contacts/{tag}", "DELETE", none, ContactAction::Remove, std::nullopt);
  add("/pins", "GET", none, tag_pins);
  add("/pins/{tag}", "DELETE", none, tag_pin_forget);

  add("/offers", "GET", none, tag_offers_list);
  // GET and POST share the path and differ by method; only the POST carries a body shape.
  add("/offers", "POST", json_route(offer_create_shape), tag_offer_create);
  add("/offers/{id}/accept", "POST", json_route(offer_accept_shape), tag_offer_accept);
  add("/offers/{id}/decline", "POST", none, tag_offer_decline);
  add("/offers/{id}/cancel", "POST", none, tag_offer_cancel);
  add("/messages", "GET",
      query({QueryField{"peer", QueryKind::Text, true}, QueryField{"before", QueryKind::Signed},
             QueryField{"limit", QueryKind::Signed}}),
      tag_messages_list);
  add("/messages", "POST", json_route(message_send_shape), tag_message_send);
  add("/messages/{id}/delete", "POST", none, tag_message_delete);
  add("/chat-prefs", "GET", none, tag_chat_prefs_get);
  add("/chat-prefs", "POST", json_route(chat_prefs_shape), update_chat_prefs);
}

}  // namespace zorva::webd
