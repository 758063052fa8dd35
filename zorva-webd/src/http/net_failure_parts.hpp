// The catalogue form of a network failure in a JSON reply, beside the words
// it came in: the page says it in its own language.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <zorva/core/net_failure.hpp>

namespace zorva::webd {

// Sets "<field>Key" and "<field>Values" ({server}) in `body` when `kind`
// has a text of its own; the "<field>" member keeps the words.
inline void add_net_failure(nlohmann::json& body, core::NetFailure kind, const std::string& server,
                            const std::string& field = "error") {
  const auto key = core::net_failure_key(kind);
  if (key.empty()) return;
  body[field + "Key"] = std::string(key);
  body[field + "Values"] = nlohmann::json{{"server", server}};
}

}  // namespace zorva::webd
