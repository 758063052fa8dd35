// The request records shared by the endpoints, and the CSRF refusals.
#include <zorva/core/json.hpp>
#include <zorva/webd/texts.hpp>

#include "main/handlers.hpp"

namespace zorva::webd {

namespace {

// A member that must be a text when present: the 422 detail, or nothing.
std::optional<std::string> text_member(const nlohmann::json& body, std::string_view name, bool required) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    if (required) return "missing field `" + std::string(name) + "`";
    return std::nullopt;
  }
  if (!it->is_string())
    return std::string(name) + ": invalid type: " + zorva::json::unexpected_text(*it) + ", expected a string";
  return std::nullopt;
}

std::optional<std::string> object_of_texts(const nlohmann::json& body, std::string_view name, bool required) {
  if (!body.is_object())
    return "invalid type: " + zorva::json::unexpected_text(body) + ", expected a map";
  return text_member(body, name, required);
}

}  // namespace

std::optional<std::string> end_req_shape(const nlohmann::json& body) {
  return object_of_texts(body, "transferId", true);
}

std::optional<std::string> pick_req_shape(const nlohmann::json& body) { return object_of_texts(body, "kind", false); }

std::optional<std::string> any_json_shape(const nlohmann::json&) { return std::nullopt; }

std::string text_of(const nlohmann::json& body, std::string_view name) {
  auto it = body.find(name);
  return it == body.end() ? std::string() : it->get<std::string>();
}

bool flag_of(const nlohmann::json& body, std::string_view name) {
  auto it = body.find(name);
  return it != body.end() && it->get<bool>();
}

std::vector<std::string> texts_of(const nlohmann::json& body, std::string_view name) {
  std::vector<std::string> out;
  if (auto it = body.find(name); it != body.end())
    for (const auto& e : *it) out.push_back(e.get<std::string>());
  return out;
}

Response csrf_refusal() { return Response::text(403, std::string(texts::kCsrfRejected)); }

Response bad_csrf() { return Response::text(403, std::string(texts::kBadCsrf)); }

Response ok_reply(nlohmann::json members) {
  members["ok"] = true;
  return Response::json(200, members);
}

}  // namespace zorva::webd
