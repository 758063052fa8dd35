// Notices in a JSON reply: their texts, and beside them the catalogue form
// of those that have one, so that the page says them in its own language.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/agent/notice.hpp>

#include "events/ws_event.hpp"

namespace zorva::webd {

// Sets "<field>" to the texts and, when any notice has a catalogue form
// (`notice_key`), "<field>Keys" to that form ({"key", "values", "sizes"})
// or null for each, in order.
inline void add_notices(nlohmann::json& body, const std::vector<agent::Notice>& notices, const std::string& field) {
  body[field] = agent::notice_texts(notices);
  nlohmann::json keys = nlohmann::json::array();
  bool any = false;
  for (const auto& n : notices) {
    const auto k = notice_key(n);
    if (!k) {
      keys.push_back(nullptr);
      continue;
    }
    any = true;
    nlohmann::json one{{"key", k->key}, {"values", nlohmann::json::object()}};
    for (const auto& [name, value] : k->values) one["values"][name] = value;
    if (!k->sizes.empty()) {
      one["sizes"] = nlohmann::json::object();
      for (const auto& [name, bytes] : k->sizes) one["sizes"][name] = bytes;
    }
    keys.push_back(std::move(one));
  }
  if (any) body[field + "Keys"] = std::move(keys);
}

}  // namespace zorva::webd
