// The reply forms of the daemon's tag API and the pure readers its handlers
// share: the error reply of a failed tag-client call, the handler's own
// refusals, the body shapes of the tag routes and the forwarded form of a
// live tag event.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <zorva/server/http.hpp>
#include <zorva/signal/tag_event.hpp>
#include <zorva/tag/client.hpp>

#include "events/ws_event.hpp"

namespace zorva::webd {

// The status and body of a failed tag-client call: {"error":
// tag_error_message, "ok": false} and, by kind, 401 "signedOut", 404, 409
// "taken" with "suggestions", 409, 429 "rateLimited", 503 "unsupported", 400,
// 502.
struct TagErrorReply {
  int status = 502;
  nlohmann::json body;
};
TagErrorReply tag_error_parts(const tag::TagError& error);
server::Response tag_reply(const tag::TagError& error);
// 400 {"error": text, "ok": false}: the handler's own refusals.
server::Response tag_error_reply(std::string_view text);

// 422 details of the tag routes' bodies, or nothing when the body fits.
std::optional<std::string> claim_req_shape(std::string_view body);     // {"tag": text}
std::optional<std::string> enabled_req_shape(std::string_view body);   // {"enabled": bool}
std::optional<std::string> offer_create_shape(std::string_view body);  // {"to", "paths"?}
std::optional<std::string> offer_accept_shape(std::string_view body);  // {"alsoTrust"?, "outDir"?}
std::optional<std::string> message_send_shape(std::string_view body);  // {"to", "body"}
std::optional<std::string> chat_prefs_shape(std::string_view body);    // {"chats"?}

// The page's form of a live tag event (the room is not forwarded).
TagEvent forwarded_tag_event(const signal::TagEvent& event);
// The inbox's own state event.
// `error`: why the connection could not be made (empty when it was up and
// ended).
TagEvent inbox_event(bool up, std::vector<std::string> caps, std::string error = {});

// The compression of the hosting of an accepted offer, from the value of
// `ZORVA_COMPRESS` ("<codec>[:<level>]"; unset, empty or not UTF-8: none at
// the default level): codec 0 none, 1 zstd, 2 lz4; level 0 fast, 1 default,
// 2 best.
std::pair<std::uint8_t, std::uint8_t> compress_from_env(const std::optional<std::string>& value);

}  // namespace zorva::webd
