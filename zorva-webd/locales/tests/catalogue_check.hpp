// Checks the language catalogues against the key list and against each other.
//
// A catalogue is one JSON object laid out exactly so: "{", then one member per
// line as two spaces, the key and the text as JSON strings written by
// json::quote, ": " between them and "," after every member but the last, then
// "}" and a final line break. Members follow the key list's order, so the
// catalogues compare line by line.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::locales {

struct Catalogue {
  std::string_view name;   // file name, e.g. "de.json"
  std::string_view bytes;  // the file as stored
};

// A text that the English catalogue must carry exactly.
struct FixedText {
  std::string_view key;
  std::string_view text;
};

struct CheckRules {
  std::span<const std::string> keys;  // the key list, in catalogue order
  std::string_view master;            // the catalogue the others follow ("en.json")
  std::span<const FixedText> fixed;   // texts of the master
  std::string_view line_break_key;    // the one key whose text holds a line break
};

// Every fault found, one text each: "<file>: <key>: <what>", or
// "<file>: line <n>: <what>" where no key can be read. Empty when all pass.
// Texts may hold placeholders "{name}" (ASCII letters, digits, underscores);
// every key has the same placeholder set in all catalogues.
std::vector<std::string> check_catalogues(const CheckRules& rules,
                                          std::span<const Catalogue> catalogues);

// The placeholder names of `text`, sorted, without duplicates.
std::vector<std::string> placeholders(std::string_view text);

// A catalogue key that a program's source names: the key, the file and the
// line (from 1).
struct KeyUse {
  std::string key;
  std::string file;
  int line = 0;
};
// The keys that `text` (the source file `file`) names as whole string
// literals: a quoted dotted name of lower-case letters, digits and "_" whose
// first segment is one of `namespaces` ("cloud" of "cloud.copy"). Double
// quotes always; single quotes too when `single_quotes` (scripts).
std::vector<KeyUse> keys_named_in(std::string_view file, std::string_view text,
                                  std::span<const std::string> namespaces, bool single_quotes);
// "<catalogue>: <key>: used by <file>:<line> but missing" for each key that
// a catalogue lacks (its first use), in the catalogues' order.
std::vector<std::string> missing_used_keys(std::span<const KeyUse> uses, std::span<const Catalogue> catalogues);

}  // namespace zorva::locales
