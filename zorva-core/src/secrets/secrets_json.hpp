// The plaintext of the secrets file: one JSON object of strings.
#pragma once

#include <zorva/core/result.hpp>

#include <map>
#include <string>
#include <string_view>

namespace zorva::core {

// Reads the object (white space around it allowed, a repeated name keeps the
// last value). The error text is the JSON reader's, with line and column.
Result<std::map<std::string, std::string>> parse_secrets_json(std::string_view text);

// "{}" for an empty map; otherwise "{", one `  "name": "value"` per line in
// name order, "}".
Result<std::string> write_secrets_json(const std::map<std::string, std::string>& secrets);

}  // namespace zorva::core
