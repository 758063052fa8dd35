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
  FUZZ_CHECK(depth(*parsed) <= json::Reader::kDepthLimit);

  const std::string compact = json::to_compact(*parsed);
  auto again = json::parse(compact);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *parsed);
  FUZZ_CHECK(json::to_compact(*again) == compact);

  auto pretty = json::parse(json::to_pretty(*parsed));
  FUZZ_CHECK(pretty.has_value());
  FUZZ_CHECK(*pretty == *parsed);

  // A shallower limit refuses exactly the values that need more levels.
  auto shallow = json::parse(text, 4);
  FUZZ_CHECK(shallow.has_value() == (depth(*parsed) <= 4));
  return 0;
}
