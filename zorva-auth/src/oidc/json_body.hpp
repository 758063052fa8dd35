// Reading the provider's JSON bodies by one rule (see oidc.hpp), and the
// texts shared by the replies of the token and device endpoints.
#pragma once

#include <zorva/core/http_client.hpp>
#include <zorva/core/json.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorva::auth {

// Reads one object whose members `names` are known; `required` marks the
// ones that must be there. Throws json::Error (the reader's text).
void read_members(json::Reader& r, std::string_view record, std::span<const std::string_view> names,
                  std::initializer_list<bool> required,
                  const std::function<void(std::size_t, json::Reader&)>& on_member);
// An optional member: null is absent.
std::optional<std::string> optional_string(json::Reader& r);
std::optional<std::uint64_t> optional_u64(json::Reader& r);

// `bytes` as UTF-8 text, each invalid byte replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// "HTTP <status>", or "<OAuth message> (HTTP <status>)" when the body is an
// OAuth error.
std::string error_status_text(const core::HttpResponse& reply);

}  // namespace zorva::auth
