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

// The class of a failed exchange with the provider, as an error code
// (`core::kind_code`), never read from the words of a reply or the address
// asked (which names the user's issuer): a request that got no reply keeps
// the kind of its network failure as the HTTP client gave it (class Unknown
// for any other); an error reply takes the class of its status
// (`core::http_status_kind`); a reply that cannot be read is Unknown.
int no_reply_code(const Error& failure);
int reply_status_code(long status);
Unexpected<Error> unreadable_reply(std::string text);

}  // namespace zorva::auth
