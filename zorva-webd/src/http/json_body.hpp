// Request bodies read from the JSON text itself, so that a member given
// twice is refused (a parsed value has already dropped one of them).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/server/http.hpp>

namespace zorva::webd {

enum class BodyType { Text, Bool, U64, Texts };
struct BodyField {
  std::string_view name;
  BodyType type;
  bool required = false;  // absent or null refuses the body
  bool nullable = true;   // for an optional member: null reads as absent
};
struct BodySpec {
  std::string_view name;  // "ShareReq", for the reader's texts
  std::vector<BodyField> fields;
  bool empty_array = false;  // [] reads as a body with no member
};

// Reads `text` (one JSON value, as the router admitted it) as the record:
// an object (unknown members skipped, a member given twice refused) or an
// array of the values in declared order, trailing optional ones left out.
// A negative or fractional number, a value of another type or a missing
// required member refuses it. Fills `out` with the members given, null ones
// dropped; returns the 422 detail otherwise.
std::optional<std::string> read_strict_body(std::string_view text, const BodySpec& spec, nlohmann::json& out);
// 422 "Failed to deserialize the JSON body into the target type: <detail>".
server::Response body_refusal(const std::string& detail);

}  // namespace zorva::webd
