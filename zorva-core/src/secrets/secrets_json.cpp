#include "secrets/secrets_json.hpp"

#include <zorva/core/json.hpp>

namespace zorva::core {

Result<std::map<std::string, std::string>> parse_secrets_json(std::string_view text) {
  return json::read_text<std::map<std::string, std::string>>(text, [](json::Reader& r) {
    std::map<std::string, std::string> out;
    r.read_map([&](std::string key, json::Reader& value) { out[std::move(key)] = value.read_string(); });
    return out;
  });
}

Result<std::string> write_secrets_json(const std::map<std::string, std::string>& secrets) {
  json::Writer w(/*pretty=*/true);
  w.begin_object();
  for (const auto& [name, value] : secrets) w.key(name).string(value);
  w.end_object();
  return w.take();
}

}  // namespace zorva::core
