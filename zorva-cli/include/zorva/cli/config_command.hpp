// `zorva config`: reads and edits the shared settings record through a JSON
// view of the effective settings, checked against a fixed key table.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/cli/records.hpp>
#include <zorva/cli/terminal_text.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>

namespace zorva::cli {

enum class SettingKind { Boolean, WholeNumber, Number, Text, List, WrittenByProgram };

struct ConfigKey {
  std::string_view name;
  SettingKind kind;
  std::vector<std::string_view> allowed;
};

// The 42 keys in listing order.
std::span<const ConfigKey> config_keys();

// The row named exactly `key`, or "unknown setting '<key>'. Valid keys:\n  ..."
Result<const ConfigKey*> lookup_setting_key(std::string_view key);

// The typed JSON value of a `set` text (checks the allowed values first).
Result<json::Value> setting_value_from_text(const ConfigKey& key, std::string_view text);


// The effective settings as one JSON object (absent members left out); the
// read error when the account's settings cannot be read (a locked profile).
Result<json::Value> load_settings_json();

// Reads the object as the settings record (unknown keys dropped) and saves it;
// "rejected by the settings schema: <reason>" leaves the file as it was.
Status check_settings_schema(json::Value settings);

// Strings as their (escaped) text, arrays joined by ",", others as JSON text.
std::string format_setting_value(const json::Value& v);

// Runs the subcommand; output goes to standard output.
Status run_config(const ConfigCommand& cmd);

}  // namespace zorva::cli
