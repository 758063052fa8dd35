// JSON event lines: with the global `--json` switch, standard output carries
// one compact JSON object per line (members in ascending key order).
#pragma once

#include <string_view>

#include <zorva/core/json.hpp>

namespace zorva::cli {

// The process-wide switch, written once by the dispatcher before any command
// runs and only read afterwards.
void set_json_mode(bool on);
bool json_mode();

// In JSON mode, writes the value compactly with a line feed to standard
// output as one locked write and flushes; otherwise drops it. Write errors
// are ignored.
void emit_json_event(const json::Value& event);

// The event text of one value (compact, no line feed); object members in
// ascending byte order of their names.
std::string event_line(const json::Value& event);

// {"event":"error","kind":K,"message":M,"transient":T}
json::Value error_event(std::string_view kind, std::string_view message, bool transient);

}  // namespace zorva::cli
