// Output of the `tag` subcommands: human lines only out of JSON mode, and the
// JSON event objects they build.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <zorva/cli/json_events.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/json.hpp>

namespace zorva::cli {

// Standard output, flushed (held while a question is open on the terminal:
// core::console_write); nothing in JSON mode.
inline void print_out(const std::string& text) {
  if (json_mode() || text.empty()) return;
  core::console_write(stdout, text);
}

// Standard error, flushed; in JSON mode only when `also_in_json`.
inline void print_err(const std::string& text, bool also_in_json = false) {
  if (json_mode() && !also_in_json) return;
  core::console_write(stderr, text);
}

// {"event": name}, to be filled in.
inline json::Value tag_event_object(std::string_view name) {
  json::Value v = json::Value::object();
  v["event"] = std::string(name);
  return v;
}

}  // namespace zorva::cli
