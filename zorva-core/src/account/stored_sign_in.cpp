#include <zorva/core/stored_sign_in.hpp>

#include <zorva/core/keychain.hpp>
#include <zorva/core/texts.hpp>

#include <nlohmann/json.hpp>

namespace zorva::core {

namespace {

Result<std::string> required_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return fail(std::string("missing field `") + key + "`");
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_text(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail(std::string("invalid type for `") + key + "`, expected a string");
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<Stored> parse_stored_sign_in(std::string_view json) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(json);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("invalid type: expected struct Stored");
  Stored s;
  s.refresh_token = ZORVA_TRY(required_text(j, "refresh_token"));
  s.subject = ZORVA_TRY(required_text(j, "subject"));
  s.username = ZORVA_TRY(required_text(j, "username"));
  s.email = ZORVA_TRY(optional_text(j, "email"));
  s.picture = ZORVA_TRY(optional_text(j, "picture"));
  s.plan = ZORVA_TRY(optional_text(j, "plan"));
  s.issuer = ZORVA_TRY(required_text(j, "issuer"));
  s.client_id = ZORVA_TRY(required_text(j, "client_id"));
  return s;
}

std::string write_stored_sign_in(const Stored& s) {
  auto text = [](const std::optional<std::string>& v) {
    return v ? nlohmann::json(*v).dump() : std::string("null");
  };
  return "{\"refresh_token\":" + nlohmann::json(s.refresh_token).dump() +
         ",\"subject\":" + nlohmann::json(s.subject).dump() +
         ",\"username\":" + nlohmann::json(s.username).dump() + ",\"email\":" + text(s.email) +
         ",\"picture\":" + text(s.picture) + ",\"plan\":" + text(s.plan) +
         ",\"issuer\":" + nlohmann::json(s.issuer).dump() +
         ",\"client_id\":" + nlohmann::json(s.client_id).dump() + "}";
}

Result<std::optional<Stored>> load_stored_sign_in() {
  auto text = ZORVA_TRY(token_store_get(texts::kItemTokens));
  if (!text) return std::optional<Stored>{};
  auto parsed = parse_stored_sign_in(*text);
  if (!parsed) return fail(std::string(texts::kStoredTokenParse) + parsed.error().text);
  return std::optional<Stored>(std::move(*parsed));
}

}  // namespace zorva::core
