#include "http/json_body.hpp"

#include <zorva/core/json.hpp>

namespace zorva::webd {

using nlohmann::json;

namespace {
constexpr std::string_view kBodyRefused = "Failed to deserialize the JSON body into the target type: ";
}  // namespace

std::optional<std::string> read_strict_body(std::string_view text, const BodySpec& spec, json& out) {
  std::vector<std::string_view> names;
  for (const auto& f : spec.fields) names.push_back(f.name);
  out = json::object();
  try {
    zorva::json::Reader r(text);
    auto form = r.read_struct(spec.name, names, [&](std::size_t i, zorva::json::Reader& v) {
      const BodyField& f = spec.fields[i];
      if (!f.required && f.nullable && v.read_null()) return;
      switch (f.type) {
        case BodyType::Text:
          out[std::string(f.name)] = v.read_string();
          break;
        case BodyType::Bool:
          out[std::string(f.name)] = v.read_bool();
          break;
        case BodyType::U64:
          out[std::string(f.name)] = v.read_u64();
          break;
        case BodyType::Texts: {
          json list = json::array();
          v.read_seq([&](zorva::json::Reader& e) { list.push_back(e.read_string()); });
          out[std::string(f.name)] = std::move(list);
          break;
        }
      }
    });
    if (form.array && form.elements == 0 && !spec.empty_array)
      r.invalid_length(0, "struct " + std::string(spec.name));
    for (const auto& f : spec.fields)
      if (f.required && !out.contains(std::string(f.name)))
        r.missing_field(form, spec.name, spec.fields.size(), f.name);
    r.finish();
  } catch (const zorva::json::Error& e) {
    return e.text();
  }
  return std::nullopt;
}

server::Response body_refusal(const std::string& detail) {
  return server::Response::text(422, std::string(kBodyRefused) + detail);
}

}  // namespace zorva::webd
