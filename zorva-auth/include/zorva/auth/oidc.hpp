// What every sign-in flow shares: the sign-in settings, OpenID Connect
// discovery, the token endpoint, the provider's OAuth error bodies and the
// form encoding of their requests.
//
// The client programs are a public OAuth client: no request carries a client
// secret. Every request goes through an identity-provider client of core
// (`build_auth_http_client`: ended after 30 s without a byte, redirects never
// followed for a POST); nothing here retries or sets a time limit of its own.
//
// JSON bodies (discovery, token, OAuth error and device replies) are read by
// one rule: one JSON object with white space around it, members by name in
// any order, others ignored; an optional member may be absent or null; a
// required member absent, a known member twice, a known member of another
// type, or a whole number that is not a non-negative JSON integer makes the
// body unreadable, with the reader's text naming the problem ("missing field
// `token_endpoint` at line 1 column 40").
#pragma once

#include <zorva/core/error_kind.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/stored_sign_in.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::auth {

using core::TokenResponse;

// The provider and client of an interactive sign-in.
struct SignInSettings {
  std::string issuer;     // without a trailing "/"
  std::string client_id;  // "zorva-native" unless ZORVA_OIDC_CLIENT_ID says otherwise
};

// The code of the failure without an identity provider: the class of a
// setting the user must give (Unknown), never tried again. A sign-in that
// fails with it has asked no server anything.
inline constexpr int kNotConfiguredCode = core::kind_code(core::ErrorCode::Unknown, core::Retry::Never);

// From the environment, afresh at every call. A variable counts when it is set,
// valid UTF-8 and not blank; its value is then used untrimmed, and every
// trailing "/" of the issuer is removed. Without an issuer (there is no
// built-in identity provider): "sign-in is not configured: set
// ZORVA_OIDC_ISSUER to the issuer URL of your identity provider", with
// `kNotConfiguredCode`.
Result<SignInSettings> sign_in_settings();
// The same rules over given values (nullptr: unset).
Result<SignInSettings> sign_in_settings_from(const char* issuer, const char* client_id);

// The provider's endpoints from its discovery document.
struct Discovery {
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> device_authorization_endpoint;  // none: no device grant
};

// Ordered (name, value) pairs of an application/x-www-form-urlencoded body.
using FormPairs = std::vector<std::pair<std::string, std::string>>;

// The WHATWG form encoding: ASCII letters, digits and "*-._" as they are, a
// space as "+", every other byte as "%XX" (capital hex).
std::string form_encode_component(std::string_view text);
// Pairs joined as name=value by "&", in order.
std::string form_encode(const FormPairs& pairs);
// The reverse, leniently: pieces split at "&" (empty ones skipped), name and
// value at the first "=", "+" read as a space, "%XX" decoded (a malformed
// escape kept as it is), invalid UTF-8 replaced by U+FFFD.
FormPairs form_decode(std::string_view text);

// ---- pure readers of the replies. `reply` is the outcome of the request:
// the HTTP client's error text, or the response with any status.
Result<Discovery> parse_discovery(std::string_view body);
// "OIDC discovery (<URL>): <error>", "OIDC discovery (<URL>): HTTP 404 Not
// Found", "OIDC discovery parse: <reader text>".
Result<Discovery> read_discovery_reply(std::string_view url, const Result<core::HttpResponse>& reply);

Result<TokenResponse> parse_token_response(std::string_view body);
// "token endpoint: <error>", "token endpoint: <OAuth message> (HTTP 400 Bad
// Request)", "token endpoint: HTTP 502 Bad Gateway", "token parse: <reader
// text>" (also for a 2xx body holding an OAuth error: it lacks access_token).
Result<TokenResponse> read_token_reply(const Result<core::HttpResponse>& reply);

// The message of an OAuth error body (RFC 6749, 5.2): "<error>: <description>"
// with a non-empty `error_description`, else "<error>"; nothing when the body
// is not such an object.
std::optional<std::string> oauth_error_message(std::string_view body);

// A POST of form pairs with Content-Type application/x-www-form-urlencoded
// and no other header.
core::HttpRequest form_post(std::string url, const FormPairs& pairs);

// ---- requests, awaited on the caller's executor; the blocking transfer runs
// on the blocking pool. Nothing is cached: every call fetches again.
rt::Awaitable<Result<Discovery>> discover_oidc(std::string issuer, core::HttpClient client);
rt::Awaitable<Result<TokenResponse>> exchange_token(core::HttpClient client, std::string token_endpoint,
                                                    FormPairs form);

}  // namespace zorva::auth
