// The strict JSON reader and the writers: whatever parses writes back to text
// that parses to the same value, the compact text is a fixed point, the
// skipping reader agrees with the parsing one, and every refusal names its
// position.
#include <zorva/core/json.hpp>

#include "fuzz_support.hpp"

using namespace zorva;

namespace {

// Open arrays and objects at the deepest point of a parsed value.
unsigned depth(const json::Value& v) {
  if (!v.is_structured()) return 0;
  unsigned d = 0;
  for (const auto& e : v) d = std::max(d, depth(e));
  return d + 1;
}

// Arrays and objects open at once at the deepest point of a JSON text that
// parsed: what the depth limit counts. It can exceed the depth of the
// parsed value, which keeps only the last value of a repeated key.
unsigned text_depth(std::string_view text) {
  unsigned open = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++open);
    } else if (c == ']' || c == '}') {
      --open;
    }
  }
  return deepest;
}

bool skips(std::string_view text) {
  try {
    json::Reader r(text);
    r.skip_value();
    r.finish();
    return true;
  } catch (const json::Error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  auto parsed = json::parse(text);
  FUZZ_CHECK(parsed.has_value() == skips(text));
  if (!parsed) {
    const std::string& e = parsed.error().text;
    FUZZ_CHECK(e.find(" at line ") != std::string::npos && e.find(" column ") != std::string::npos);
    return 0;
  }
  const unsigned nested = text_depth(text);
  FUZZ_CHECK(nested <= json::Reader::kDepthLimit);
  FUZZ_CHECK(depth(*parsed) <= nested);

  const std::string compact = json::to_compact(*parsed);
  auto again = json::parse(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(json::to_compact(*again) == compact);

  auto pretty = json::parse(json::to_pretty(*parsed));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(*pretty == *parsed);

  // A shallower limit refuses exactly the texts that open more levels at
  // once, and says so; the compact text, which repeats no key, opens as
  // many as the value holds.
  auto shallow = json::parse(text, 4);
  FUZZ_CHECK(shallow.has_value() == (nested <= 4));
  if (!shallow) FUZZ_CHECK(shallow.error().text.rfind("recursion limit exceeded at line ", 0) == 0);
  FUZZ_CHECK(json::parse(compact, 4).has_value() == (depth(*parsed) <= 4));
  return 0;
}
