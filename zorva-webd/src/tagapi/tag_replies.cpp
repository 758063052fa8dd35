/*
 * Turns results of the tag client into HTTP replies, checks the request bodies of the tag routes
 * and builds the events sent to the page. A failed call goes through tag_error_parts, which picks
 * status and body by error kind; tag_reply wraps that for handlers with nothing to add. The shape
 * functions run before a handler and return the fault text, or nothing when the body fits, so
 * handlers can read members without testing their types. Nothing here keeps state except the body
 * specs, each built once on first use.
 */
#include "tagapi/tag_replies.hpp"

#include <algorithm>

#include <zorva/core/json.hpp>
#include <zorva/tag/chat_prefs.hpp>

#include "host/host_rules.hpp"
#include "http/json_body.hpp"
#include "http/net_failure_parts.hpp"

namespace zorva::webd {

using nlohmann::json;
using Kind = tag::TagError::Kind;

namespace {

BodySpec object_spec(std::string_view name, std::vector<BodyField> fields) {
  return BodySpec{name, std::move(fields), false, false};
}

// The fault of a "chats" value, below the member: the map's own type, or
// "<peer>[.<setting>]" and what is wrong there.
std::optional<BodyFault> chats_fault(const json& chats) {
  if (!chats.is_object()) return BodyFault{"", "invalid type: " + zorva::json::unexpected_text(chats) + ", expected a map"};
  for (const auto& [peer, value] : chats.items()) {
    // Each peer is checked alone, wrapped in a map of one, so a fault is known to belong to this
    // peer. The first faulty peer ends the loop.
    auto read = tag::read_chat_prefs_value(json{{peer, value}});
    if (read) continue;
    // "<peer>: <fault>" or "<peer>.<setting>: <fault>"; setting names hold no ": ".
    std::string_view text = read.error().text;
    // Cuts the peer off by length, not by searching, so a peer that itself contains ": " does not
    // mislead the search below. The min keeps the cut within the text.
    text.remove_prefix(std::min(text.size(), peer.size()));
    const auto cut = text.find(": ");
    std::string path = peer;
    // For peer "ann", the text "ann.x: bad" leaves ".x: bad", so cut is 2, the path "ann.x" and
    // the message "bad". With "ann: bad" cut is 0 and the path stays "ann". Without any ": " the
    // whole rest is the message.
    if (cut != std::string_view::npos && cut > 0) path += std::string(text.substr(0, cut));
    return BodyFault{path, std::string(cut == std::string_view::npos ? text : text.substr(cut + 2))};
  }
  return std::nullopt;
}

}  // namespace

TagErrorReply tag_error_parts(const tag::TagError& error) {
  TagErrorReply r;
  r.body = json{{"ok", false}, {"error", tag::tag_error_message(error)}};
  add_net_failure(r.body, error.net, error.server);
  // Every kind sets its own status. Two kinds share 409, and only the "taken" member, with its
  // suggestions, tells a taken tag from another conflict.
  switch (error.kind) {
    case Kind::NotSignedIn:
      r.status = 401;
      r.body["signedOut"] = true;
      break;
    case Kind::NotFound:
      r.status = 404;
      break;
    case Kind::TagTaken:
      r.status = 409;
      r.body["taken"] = true;
      r.body["suggestions"] = error.suggestions;
      break;
    case Kind::Conflict:
      r.status = 409;
      break;
    case Kind::RateLimited:
      r.status = 429;
      r.body["rateLimited"] = true;
      break;
    case Kind::Unsupported:
      r.status = 503;
      r.body["unsupported"] = true;
      break;
    case Kind::BadRequest:
      r.status = 400;
      break;
    case Kind::Other:
      r.status = 502;
      break;
  }
  return r;
}

server::Response tag_reply(const tag::TagError& error) {
  auto parts = tag_error_parts(error);
  return server::Response::json(parts.status, parts.body);
}

server::Response tag_error_reply(std::string_view text) {
  return server::Response::json(400, json{{"ok", false}, {"error", std::string(text)}});
}

std::optional<std::string> claim_req_shape(std::string_view body) {
  // Checks presence and type only; whether the text is a valid tag is left to normalize_tag in the
  // handler. The contact POST routes use this shape too, as their body is the same.
  static const BodySpec spec = object_spec("ClaimReq", {{"tag", BodyType::Text, true}});
  return body_fault(body, spec);
}

std::optional<std::string> enabled_req_shape(std::string_view body) {
  static const BodySpec spec = object_spec("EnabledReq", {{"enabled", BodyType::Bool, true}});
  return body_fault(body, spec);
}

std::optional<std::string> offer_create_shape(std::string_view body) {
  static const BodySpec spec =
      object_spec("OfferCreateReq", {{"to", BodyType::Text, true}, {"paths", BodyType::Texts}});
  return body_fault(body, spec);
}

std::optional<std::string> offer_accept_shape(std::string_view body) {
  static const BodySpec spec =
      object_spec("OfferAcceptReq", {{"alsoTrust", BodyType::Bool}, {"outDir", BodyType::Text}});
  return body_fault(body, spec);
}

std::optional<std::string> message_send_shape(std::string_view body) {
  static const BodySpec spec =
      object_spec("MessageSendReq", {{"to", BodyType::Text, true}, {"body", BodyType::Text, true}});
  return body_fault(body, spec);
}

std::optional<std::string> chat_prefs_shape(std::string_view body) {
  // "chats" is taken as a raw value and handed to chats_fault, because its member names are peers
  // and cannot be listed in a spec.
  static const BodySpec spec =
      object_spec("ChatPrefsReq", {{"chats", BodyType::Value, false, false, chats_fault}});
  return body_fault(body, spec);
}

// Copies field by field, so a field added to signal::TagEvent reaches the page only once it is
// copied here.
TagEvent forwarded_tag_event(const signal::TagEvent& e) {
  TagEvent out;
  out.event = e.kind;
  out.id = e.id;
  out.from = e.from;
  for (const auto& f : e.files) out.files.push_back(TagFile{f.n, f.s});
  out.total_bytes = e.total_bytes;
  out.key = e.key;
  out.expires_at = e.expires_at;
  out.body = e.body;
  out.ts = e.ts;
  out.replay = e.replay;
  return out;
}

// Uses the same event type as forwarded events, told apart by the name "inbox"; the members not
// set here keep their defaults.
TagEvent inbox_event(bool up, std::vector<std::string> caps, std::string error) {
  TagEvent out;
  out.event = "inbox";
  out.up = up;
  out.caps = std::move(caps);
  out.error = std::move(error);
  return out;
}

std::pair<std::uint8_t, std::uint8_t> compress_from_env(const std::optional<std::string>& value) {
  return host_compression("", "", value);
}

}  // namespace zorva::webd
