// The strict object-record reader shared by the reply records and the
// journal.
#pragma once

#include <zorva/core/json.hpp>

#include <functional>
#include <initializer_list>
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

}  // namespace zorva::cloud::detail
