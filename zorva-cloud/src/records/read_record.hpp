// The strict object-record reader shared by the reply records and the
// journal.
#pragma once

#include <zorva/core/json.hpp>

#include <functional>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <span>
#include <string_view>
#include <vector>

namespace zorva::cloud::detail {

// An object record: `fields` by name, those whose bit is set in `required`
// must be present (checked in field order after the closing brace).
inline void read_record(json::Reader& r, std::string_view name, std::initializer_list<std::string_view> fields,
                        unsigned required, const std::function<void(std::size_t, json::Reader&)>& on_field) {
  r.expect_object(name);
  std::vector<bool> seen(fields.size(), false);
  const std::span<const std::string_view> list(fields.begin(), fields.size());
  auto form = r.read_struct(name, list, [&](std::size_t i, json::Reader& v) {
    seen[i] = true;
    on_field(i, v);
  });
  for (std::size_t i = 0; i < list.size(); ++i)
    if ((required >> i & 1u) != 0 && !seen[i]) r.missing_field(form, name, list.size(), list[i]);
}

// Members whose absent and null values both mean none.
inline std::optional<std::string> opt_text(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_string();
}
inline std::optional<std::int64_t> opt_i64(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_i64();
}
inline std::optional<std::uint64_t> opt_u64(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_u64();
}

// A list read element by element; the first bad element fails the whole.
template <class T>
std::vector<T> read_list(json::Reader& r, T (*one)(json::Reader&)) {
  std::vector<T> out;
  r.read_seq([&](json::Reader& e) { out.push_back(one(e)); });
  return out;
}

}  // namespace zorva::cloud::detail
