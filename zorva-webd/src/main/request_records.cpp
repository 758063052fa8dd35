// The request records shared by the endpoints, and the CSRF refusals.
#include <zorva/webd/texts.hpp>

#include "http/json_body.hpp"
#include "main/handlers.hpp"

namespace zorva::webd {

namespace {

const BodySpec kEndReq{"EndReq", {{"transferId", BodyType::Text, true}}, false, false};
const BodySpec kPickReq{"PickReq", {{"kind", BodyType::Text}}, false, false};

}  // namespace

std::optional<std::string> end_req_shape(std::string_view body) { return body_fault(body, kEndReq); }

std::optional<std::string> pick_req_shape(std::string_view body) { return body_fault(body, kPickReq); }

// Accepts any JSON and leaves the judging to the handler; `apply_settings_patch`, for one, refuses
// a body that is not an object.
std::optional<std::string> any_json_shape(std::string_view) { return std::nullopt; }

// An absent member reads as an empty text. One of another type makes `get` throw, so the shape
// check has to run first.
std::string text_of(const nlohmann::json& body, std::string_view name) {
  auto it = body.find(name);
  return it == body.end() ? std::string() : it->get<std::string>();
}

// Absent reads as false; a present null still throws.
bool flag_of(const nlohmann::json& body, std::string_view name) {
  auto it = body.find(name);
  return it != body.end() && it->get<bool>();
}

// One element that is not a text makes the whole call throw.
std::vector<std::string> texts_of(const nlohmann::json& body, std::string_view name) {
  std::vector<std::string> out;
  if (auto it = body.find(name); it != body.end())
    for (const auto& e : *it) out.push_back(e.get<std::string>());
  return out;
}

Response csrf_refusal() { return Response::text(403, std::string(texts::kCsrfRejected)); }

Response bad_csrf() { return Response::text(403, std::string(texts::kBadCsrf)); }

Response ok_reply(nlohmann::json members) {
  // A null `members` turns into an object here, giving {"ok":true}; an array would throw.
  members["ok"] = true;
  return Response::json(200, members);
}

}  // namespace zorva::webd
