#include "tagapi/tag_replies.hpp"

#include <zorva/core/json.hpp>
#include <zorva/tag/chat_prefs.hpp>

#include "host/host_rules.hpp"

namespace zorva::webd {

using nlohmann::json;
using Kind = tag::TagError::Kind;

namespace {

enum class Type { Text, Bool, Texts };

// A member of the wrong JSON type (or a required one missing): the detail.
std::optional<std::string> member_fault(const json& body, std::string_view name, Type type, bool required) {
  auto it = body.find(name);
  if (it == body.end() || (it->is_null() && !required)) {
    if (required) return "missing field `" + std::string(name) + "`";
    return std::nullopt;
  }
  const char* expected = nullptr;
  switch (type) {
    case Type::Text:
      if (!it->is_string()) expected = "a string";
      break;
    case Type::Bool:
      if (!it->is_boolean()) expected = "a boolean";
      break;
    case Type::Texts:
      if (!it->is_array()) {
        expected = "a sequence";
      } else {
        for (const auto& e : *it)
          if (!e.is_string())
            return std::string(name) + ": invalid type: " + zorva::json::unexpected_text(e) + ", expected a string";
      }
      break;
  }
  if (expected)
    return std::string(name) + ": invalid type: " + zorva::json::unexpected_text(*it) + ", expected " + expected;
  return std::nullopt;
}

struct Member {
  std::string_view name;
  Type type;
  bool required = false;
};

std::optional<std::string> record_fault(const json& body, std::initializer_list<Member> members) {
  if (!body.is_object()) return "invalid type: " + zorva::json::unexpected_text(body) + ", expected a map";
  for (const auto& m : members)
    if (auto why = member_fault(body, m.name, m.type, m.required)) return why;
  return std::nullopt;
}

}  // namespace

TagErrorReply tag_error_parts(const tag::TagError& error) {
  TagErrorReply r;
  r.body = json{{"ok", false}, {"error", tag::tag_error_message(error)}};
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

std::optional<std::string> claim_req_shape(const json& body) { return record_fault(body, {{"tag", Type::Text, true}}); }

std::optional<std::string> enabled_req_shape(const json& body) {
  return record_fault(body, {{"enabled", Type::Bool, true}});
}

std::optional<std::string> offer_create_shape(const json& body) {
  return record_fault(body, {{"to", Type::Text, true}, {"paths", Type::Texts}});
}

std::optional<std::string> offer_accept_shape(const json& body) {
  return record_fault(body, {{"alsoTrust", Type::Bool}, {"outDir", Type::Text}});
}

std::optional<std::string> message_send_shape(const json& body) {
  return record_fault(body, {{"to", Type::Text, true}, {"body", Type::Text, true}});
}

std::optional<std::string> chat_prefs_shape(const json& body) {
  if (!body.is_object()) return "invalid type: " + zorva::json::unexpected_text(body) + ", expected a map";
  auto it = body.find("chats");
  if (it == body.end()) return std::nullopt;
  auto read = tag::read_chat_prefs_value(*it);
  if (!read) return "chats." + read.error().text;
  return std::nullopt;
}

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

TagEvent inbox_event(bool up, std::vector<std::string> caps) {
  TagEvent out;
  out.event = "inbox";
  out.up = up;
  out.caps = std::move(caps);
  return out;
}

std::pair<std::uint8_t, std::uint8_t> compress_from_env(const std::optional<std::string>& value) {
  return host_compression("", "", value);
}

}  // namespace zorva::webd
