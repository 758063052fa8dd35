#include "http/json_body.hpp"

#include <zorva/core/json.hpp>

namespace zorva::webd {

using nlohmann::json;
namespace zj = zorva::json;

namespace {

constexpr std::string_view kBodyRefused = "Failed to deserialize the JSON body into the target type: ";

// A fault whose text already names the member path: passes the enclosing
// members' handlers unchanged.
struct PathFault {
  std::string text;
};

[[noreturn]] void fault_at(const std::string& path, const zj::Error& e) {
  throw PathFault{zj::Error(path + ": " + e.message(), e.line(), e.column()).text()};
}

// Runs `read` for the member at `path`; a fault of the reader names the path.
template <class F>
auto at_path(const std::string& path, F&& read) -> decltype(read()) {
  try {
    return read();
  } catch (const zj::Error& e) {
    fault_at(path, e);
  }
}

json read_list(const BodyField& f, zj::Reader& v) {
  const std::string name(f.name);
  json list = json::array();
  at_path(name, [&] {
    v.read_seq([&](zj::Reader& e) {
      at_path(name + "[" + std::to_string(list.size()) + "]", [&] {
        list.push_back(f.type == BodyType::Texts ? json(e.read_string()) : json(e.read_u64()));
      });
    });
  });
  return list;
}

json read_text_map(const BodyField& f, zj::Reader& v) {
  const std::string name(f.name);
  json map = json::object();
  at_path(name, [&] {
    v.read_map([&](std::string key, zj::Reader& e) {
      at_path(name + "." + key, [&] { map[key] = e.read_string(); });
    });
  });
  return map;
}

json read_checked(const BodyField& f, zj::Reader& v) {
  const std::string name(f.name);
  json value = at_path(name, [&] { return v.read_value(); });
  if (!f.check) return value;
  if (auto fault = f.check(value)) {
    const std::string path = fault->path.empty() ? name : name + "." + fault->path;
    at_path(path, [&] { v.fail(fault->fault); });
  }
  return value;
}

json read_member(const BodyField& f, zj::Reader& v) {
  const std::string name(f.name);
  switch (f.type) {
    case BodyType::Text:
      return at_path(name, [&] { return json(v.read_string()); });
    case BodyType::Bool:
      return at_path(name, [&] { return json(v.read_bool()); });
    case BodyType::U64:
      return at_path(name, [&] { return json(v.read_u64()); });
    case BodyType::F64:
      return at_path(name, [&] { return json(v.read_f64()); });
    case BodyType::Texts:
    case BodyType::U64s:
      return read_list(f, v);
    case BodyType::TextMap:
      return read_text_map(f, v);
    case BodyType::Value:
      return read_checked(f, v);
  }
  return json();
}

}  // namespace

std::optional<std::string> read_strict_body(std::string_view text, const BodySpec& spec, json& out) {
  std::vector<std::string_view> names;
  for (const auto& f : spec.fields) names.push_back(f.name);
  out = json::object();
  try {
    zj::Reader r(text);
    // Refuses anything but an object: "invalid type: ..., expected a map".
    if (!spec.array_form && r.peek() != '{') r.read_map([](std::string, zj::Reader&) {});
    auto form = r.read_struct(spec.name, names, [&](std::size_t i, zj::Reader& v) {
      const BodyField& f = spec.fields[i];
      if (!f.required && f.nullable && v.read_null()) return;
      out[std::string(f.name)] = read_member(f, v);
    });
    if (form.array && form.elements == 0 && !spec.empty_array)
      r.invalid_length(0, "struct " + std::string(spec.name));
    for (const auto& f : spec.fields)
      if (f.required && !out.contains(std::string(f.name)))
        r.missing_field(form, spec.name, spec.fields.size(), f.name);
    r.finish();
  } catch (const zj::Error& e) {
    return e.text();
  } catch (const PathFault& e) {
    return e.text;
  }
  return std::nullopt;
}

std::optional<std::string> body_fault(std::string_view text, const BodySpec& spec) {
  json unused;
  return read_strict_body(text, spec, unused);
}

server::RouteSpec json_route(std::function<std::optional<std::string>(std::string_view)> shape) {
  server::RouteSpec route;
  route.body = server::BodyKind::Json;
  route.shape = std::move(shape);
  return route;
}

server::RouteSpec json_route(const BodySpec& spec) {
  return json_route([spec](std::string_view text) { return body_fault(text, spec); });
}

server::Response body_refusal(const std::string& detail) {
  return server::Response::text(422, std::string(kBodyRefused) + detail);
}

}  // namespace zorva::webd
