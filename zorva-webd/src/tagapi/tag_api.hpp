// The handlers of the daemon's tag API under /api/tag, and the one call that
// mounts them on the daemon's router. Each handler takes its own copy of the
// state and the request as the router prepared it; POST and DELETE handlers
// check the CSRF header first (after the router read the body).
#pragma once

#include <string>

#include <zorva/server/http.hpp>

#include "main/handlers.hpp"

namespace zorva::webd {

// Registers every route of the tag API on `router`.
void add_tag_routes(server::Router& router, const DaemonState& state);

// ---------------------------------------------------------------- own tag, lookups, contacts, pins (tag_api.cpp)

Reply tag_me(DaemonState st, Request& req);
// The Contacts page's Retry: the tag background task asks again at once.
Reply tag_retry(DaemonState st, Request& req);
Reply tag_claim(DaemonState st, Request& req);
Reply tag_settings(DaemonState st, Request& req);
Reply tag_key(DaemonState st, Request& req);
Reply tag_suggest(DaemonState st, Request& req);
Reply tag_check(DaemonState st, Request& req);
Reply tag_resolve(DaemonState st, Request& req);
Reply tag_contacts(DaemonState st, Request& req);
enum class ContactAction { Request, Accept, Decline, Remove };
Reply tag_contact_action(DaemonState st, Request& req, std::string name, ContactAction action);
Reply tag_pins(DaemonState st, Request& req);
Reply tag_pin_forget(DaemonState st, Request& req);

// ---------------------------------------------------------------- offers (offer_api.cpp)

Reply tag_offers_list(DaemonState st, Request& req);
Reply tag_offer_create(DaemonState st, Request& req);
Reply tag_offer_accept(DaemonState st, Request& req);
Reply tag_offer_decline(DaemonState st, Request& req);
Reply tag_offer_cancel(DaemonState st, Request& req);

// ---------------------------------------------------------------- messages and chat preferences (message_api.cpp)

Reply tag_messages_list(DaemonState st, Request& req);
Reply tag_message_send(DaemonState st, Request& req);
Reply tag_message_delete(DaemonState st, Request& req);
Reply tag_chat_prefs_get(DaemonState st, Request& req);
Reply update_chat_prefs(DaemonState st, Request& req);

}  // namespace zorva::webd
