// The one reader of zorvad's JSON request bodies. Bodies are read from the
// JSON text itself, so that a member given twice is refused (a parsed value
// has already dropped one of them) and every refusal carries its position:
// "<member path>: <fault> at line L column C", the path only where the fault
// lies inside a member ("paths[1]", "webSeeds.a", "chats.ann.muted").
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include <zorva/server/http.hpp>

namespace zorva::webd {

// Text, boolean, unsigned 64-bit and any number (f64); lists of texts and of
// unsigned numbers; an object of texts; any value, judged by the field's check.
enum class BodyType { Text, Bool, U64, F64, Texts, U64s, TextMap, Value };

// A fault inside a `BodyType::Value` member: where below the member (empty:
// the member itself) and what.
struct BodyFault {
  std::string path;
  std::string fault;
};

struct BodyField {
  std::string_view name;
  BodyType type;
  bool required = false;  // absent refuses the body (null too: it is no value)
  bool nullable = true;   // for an optional member: null reads as absent
  // For BodyType::Value: the fault of the value, or none.
  std::function<std::optional<BodyFault>(const nlohmann::json&)> check = {};
};

struct BodySpec {
  std::string_view name;  // "ShareReq", for the reader's texts
  std::vector<BodyField> fields;
  bool empty_array = false;  // [] reads as a body with no member
  bool array_form = true;    // false: only an object is the record ("expected a map")
};

// Reads `text` (one JSON value, as the router admitted it) as the record:
// an object (unknown members skipped, a member given twice refused) or,
// with `array_form`, an array of the values in declared order,
// trailing optional ones left out. A negative or fractional number for an
// unsigned one, a value of another type or a missing required member
// refuses it. Fills `out` with the members given, null ones dropped; returns
// the 422 detail otherwise.
std::optional<std::string> read_strict_body(std::string_view text, const BodySpec& spec, nlohmann::json& out);
// The same, for a route's shape check: the detail or nothing.
std::optional<std::string> body_fault(std::string_view text, const BodySpec& spec);
// A route whose JSON body the router checks before the handler runs: with
// `shape` over the body's text (the 422 detail, or nothing), or as `spec`.
server::RouteSpec json_route(std::function<std::optional<std::string>(std::string_view)> shape);
server::RouteSpec json_route(const BodySpec& spec);
// 422 "Failed to deserialize the JSON body into the target type: <detail>".
server::Response body_refusal(const std::string& detail);

}  // namespace zorva::webd
