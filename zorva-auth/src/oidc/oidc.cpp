/*
 * Builds the requests to the identity provider and turns its replies into values or errors. The
 * two coroutines at the end run a blocking send on the blocking pool and pass the outcome to a
 * pure reader, which checks in turn for a missing reply, a status outside 2xx and an unreadable
 * body. The readers share read_members, whose json::Error becomes a failed Result in
 * json::read_text. Each failure carries a text for the user and a separate code for its class, so
 * callers need not parse the words. No state is kept between calls.
 */
#include <zorva/auth/oidc.hpp>
#include <zorva/auth/texts.hpp>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>

#include "oidc/json_body.hpp"

#include <cstdlib>

namespace zorva::auth {

namespace {

// A variable's value when it is set, valid UTF-8 and not blank.
std::optional<std::string> setting(const char* value) {
  // The order matters: the text is trimmed only once it is known to be present and valid UTF-8.
  if (value == nullptr || !core::valid_utf8(value) || core::trim_unicode_whitespace(value).empty())
    return std::nullopt;
  return std::string(value);
}

// Returns -1 for a character that is no hex digit, which lets decode_component test both digits
// before it combines them.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Collects raw bytes first and checks UTF-8 only at the end, because one character may span
// several escapes: "%C3%A9" is a single "é".
std::string decode_component(std::string_view s) {
  std::string bytes;
  bytes.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      bytes += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      // For "%41" this is 4 * 16 + 1 = 65, the letter "A".
      bytes += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      // For a malformed escape only the "%" is copied here and the characters after it are read on
      // their own: "%4+" becomes "%4 ".
      bytes += s[i];
    }
  }
  return lossy_utf8(bytes);
}

}  // namespace

// The flags in required pair up with names by position, so there must not be more of them than
// names. on_member receives the member's index in names and has to consume its value.
void read_members(json::Reader& r, std::string_view record, std::span<const std::string_view> names,
                  std::initializer_list<bool> required,
                  const std::function<void(std::size_t, json::Reader&)>& on_member) {
  r.expect_object(record);
  // Records presence, not content: an optional member given as null is marked as seen too.
  std::vector<bool> seen(names.size(), false);
  const auto form = r.read_struct(record, names, [&](std::size_t m, json::Reader& v) {
    seen[m] = true;
    on_member(m, v);
  });
  // Walks in the order of names, so when several required members are absent the first in that
  // list is the one reported.
  std::size_t i = 0;
  for (bool must : required) {
    if (must && !seen[i]) r.missing_field(form, record, names.size(), names[i]);
    ++i;
  }
}

std::optional<std::string> optional_string(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_string();
}

std::optional<std::uint64_t> optional_u64(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_u64();
}

// A code that carries no known kind is replaced by Unknown, so callers get a code they can
// classify.
int no_reply_code(const Error& failure) {
  return core::kind_of_code(failure.code) ? failure.code : core::kind_code(core::ErrorCode::Unknown);
}

int reply_status_code(long status) { return core::kind_code(core::http_status_kind(status)); }

Unexpected<Error> unreadable_reply(std::string text) { return core::fail_as(core::ErrorCode::Unknown, std::move(text)); }

std::string lossy_utf8(std::string_view bytes) {
  if (core::valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  // next_code_point moves i forward itself, which is why the loop has no increment.
  for (std::size_t i = 0; i < bytes.size();) core::append_utf8(out, core::next_code_point(bytes, i));
  return out;
}

Result<SignInSettings> sign_in_settings_from(const char* issuer, const char* client_id) {
  auto iss = setting(issuer);
  if (!iss) return fail(std::string(texts::kNoIssuer), kNotConfiguredCode);
  // Every trailing "/" goes, so that the discovery URL has exactly one.
  while (!iss->empty() && iss->back() == '/') iss->pop_back();
  return SignInSettings{std::move(*iss), setting(client_id).value_or(std::string(texts::kDefaultClientId))};
}

Result<SignInSettings> sign_in_settings() {
  return sign_in_settings_from(std::getenv(texts::kIssuerVariable.data()), std::getenv(texts::kClientIdVariable.data()));
}

std::string form_encode_component(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The unsigned type matters: bytes from 0x80 up would be negative in a signed char and index
  // outside kHex.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // High half first, then low half: "/" is 0x2F and gives "%2F".
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string form_encode(const FormPairs& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Testing for empty output is enough to find the first pair, since even a pair of empty
    // strings writes "=".
    if (!out.empty()) out += '&';
    out += form_encode_component(name);
    out += '=';
    out += form_encode_component(value);
  }
  return out;
}

FormPairs form_decode(std::string_view text) {
  FormPairs out;
  while (!text.empty()) {
    const auto amp = text.find('&');
    const std::string_view piece = text.substr(0, amp);
    // Drops the piece together with its "&"; without a further "&" the rest becomes empty and ends
    // the loop.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (piece.empty()) continue;
    // Only the first "=" separates: "a=b=c" gives "a" and "b=c", while "a" alone gives an empty
    // value.
    const auto eq = piece.find('=');
    out.emplace_back(decode_component(piece.substr(0, eq)),
                     eq == std::string_view::npos ? std::string() : decode_component(piece.substr(eq + 1)));
  }
  return out;
}

Result<Discovery> parse_discovery(std::string_view body) {
  // The position in this list is the index used by both the required flags and the switch below;
  // reorder all three together.
  static constexpr std::string_view kMembers[] = {"authorization_endpoint", "token_endpoint",
                                                  "device_authorization_endpoint"};
  return json::read_text<Discovery>(body, [](json::Reader& r) {
    Discovery d;
    read_members(r, "Discovery", kMembers, {true, true, false}, [&](std::size_t m, json::Reader& v) {
      switch (m) {
        case 0: d.authorization_endpoint = v.read_string(); break;
        case 1: d.token_endpoint = v.read_string(); break;
        case 2: d.device_authorization_endpoint = optional_string(v); break;
      }
    });
    return d;
  });
}

Result<Discovery> read_discovery_reply(std::string_view url, const Result<core::HttpResponse>& reply) {
  const std::string where = std::string(texts::kDiscovery) + std::string(url) + "): ";
  // A network failure keeps its kind (the code) for a page's own words.
  if (!reply) return fail(where + reply.error().text, no_reply_code(reply.error()));
  if (reply->status < 200 || reply->status > 299)
    return fail(where + "HTTP " + core::http_status_text(reply->status), reply_status_code(reply->status));
  auto d = parse_discovery(reply->body);
  if (!d) return unreadable_reply(std::string(texts::kDiscoveryParse) + d.error().text);
  return d;
}

Result<TokenResponse> parse_token_response(std::string_view body) {
  // Only access_token is required. The order again fixes the flags and the case numbers below.
  static constexpr std::string_view kMembers[] = {"access_token", "id_token", "refresh_token", "expires_in"};
  return json::read_text<TokenResponse>(body, [](json::Reader& r) {
    TokenResponse t;
    read_members(r, "TokenResponse", kMembers, {true, false, false, false}, [&](std::size_t m, json::Reader& v) {
      switch (m) {
        case 0: t.access_token = v.read_string(); break;
        case 1: t.id_token = optional_string(v); break;
        case 2: t.refresh_token = optional_string(v); break;
        case 3: t.expires_in = optional_u64(v); break;
      }
    });
    return t;
  });
}

std::string error_status_text(const core::HttpResponse& reply) {
  const std::string status = "HTTP " + core::http_status_text(reply.status);
  // Gives, for example, "invalid_grant: Token is not active (HTTP 400 Bad Request)".
  if (auto message = oauth_error_message(reply.body)) return *message + " (" + status + ")";
  return status;
}

Result<TokenResponse> read_token_reply(const Result<core::HttpResponse>& reply) {
  if (!reply) return fail(std::string(texts::kTokenEndpoint) + reply.error().text, no_reply_code(reply.error()));
  // Redirects are not followed for a POST, so a 3xx reply ends up here as an error as well.
  if (reply->status < 200 || reply->status > 299) {
    // A token endpoint failing on its side (any 5xx) cannot answer now; it
    // has not refused the grant.
    const auto kind = core::http_status_kind(reply->status);
    // A 5xx whose class is already transient keeps it, any other 5xx becomes ConnectionLost, and
    // lower statuses such as 400 keep the class of their status.
    const int code = reply->status >= 500 && !core::is_transient(kind) ? core::kind_code(core::ErrorCode::ConnectionLost)
                                                                       : core::kind_code(kind);
    return fail(std::string(texts::kTokenEndpoint) + error_status_text(*reply), code);
  }
  auto t = parse_token_response(reply->body);
  if (!t) return unreadable_reply(std::string(texts::kTokenParse) + t.error().text);
  return t;
}

std::optional<std::string> oauth_error_message(std::string_view body) {
  struct OAuthError {
    std::string error;
    std::optional<std::string> description;
  };
  static constexpr std::string_view kMembers[] = {"error", "error_description"};
  auto e = json::read_text<OAuthError>(body, [](json::Reader& r) {
    OAuthError out;
    read_members(r, "E", kMembers, {true, false}, [&](std::size_t m, json::Reader& v) {
      if (m == 0)
        out.error = v.read_string();
      else
        out.description = optional_string(v);
    });
    return out;
  });
  // A body that is not an OAuth error, such as a gateway's HTML page, is no failure here;
  // error_status_text then falls back to the bare status.
  if (!e) return std::nullopt;
  // An empty description is treated like an absent one, which avoids a text ending in a dangling
  // ": ".
  if (e->description && !e->description->empty()) return e->error + ": " + *e->description;
  return e->error;
}

core::HttpRequest form_post(std::string url, const FormPairs& pairs) {
  core::HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.emplace_back("Content-Type", std::string(texts::kFormContentType));
  req.body = form_encode(pairs);
  return req;
}

rt::Awaitable<Result<Discovery>> discover_oidc(std::string issuer, core::HttpClient client) {
  core::HttpRequest req;
  req.url = issuer + std::string(texts::kDiscoveryPath);
  // The lambda refers to client and req, which live in this coroutine's frame while it is
  // suspended. Taking the parameters by value keeps them independent of the caller's objects.
  auto reply = co_await rt::run_blocking([&] { return client.send(req); });
  co_return read_discovery_reply(req.url, reply);
}

rt::Awaitable<Result<TokenResponse>> exchange_token(core::HttpClient client, std::string token_endpoint,
                                                    FormPairs form) {
  // The form is encoded into the request body here, before the transfer starts, so the blocking
  // task needs only req and client.
  const core::HttpRequest req = form_post(std::move(token_endpoint), form);
  auto reply = co_await rt::run_blocking([&] { return client.send(req); });
  co_return read_token_reply(reply);
}

}  // namespace zorva::auth
