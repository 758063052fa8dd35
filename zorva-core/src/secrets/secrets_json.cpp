#include "secrets/secrets_json.hpp"

#include <nlohmann/json.hpp>

namespace zorva::core {

Result<std::map<std::string, std::string>> parse_secrets_json(std::string_view text) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("invalid type: expected a map");
  std::map<std::string, std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!it.value().is_string()) return fail("invalid type: expected a string");
    out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Result<std::string> write_secrets_json(const std::map<std::string, std::string>& secrets) {
  try {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : secrets) j[k] = v;
    return j.dump(2);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace zorva::core
