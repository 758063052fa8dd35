// The pure parts of the interactive sign-ins: the authorization request and
// the checks of its redirect (browser), the device authorization reply and
// the polling rules (device code), and the defaults of the options.
#pragma once

#include <zorva/auth/oidc.hpp>
#include <zorva/auth/redirect_listener.hpp>
#include <zorva/auth/sign_in.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::auth {

// ---------------------------------------------------------------- options

// The notice sink of the options, or one that writes the line and a line feed
// to standard error.
std::function<void(std::string_view)> notice_sink(const SignInOptions& o);
// Whole seconds since the Unix epoch on the options' clock.
std::uint64_t now_secs(const SignInOptions& o);

// ---------------------------------------------------------------- browser

struct AuthorizationRequest {
  std::string client_id;
  std::string redirect_uri;
  std::string state;
  std::string code_challenge;
  std::optional<std::string> account_action;
  bool google = false;
};

// The authorization endpoint with the request's pairs appended (form
// encoded) after any query it has: response_type, client_id, redirect_uri,
// scope, state, code_challenge, code_challenge_method, then prompt
// "select_account" (no account action), kc_idp_hint "google", kc_action.
// Error: "bad authorization_endpoint: <URL parser text>".
Result<std::string> authorization_url(std::string_view endpoint, const AuthorizationRequest& req);

// The parameters of a redirect as a user could paste them: trimmed; the query
// of an absolute URL, else the text without one leading "?"; decoded, the
// last value of a repeated key winning.
std::map<std::string, std::string> redirect_params(std::string_view text);

struct RedirectGrant {
  std::string code;
  std::optional<std::string> action_status;  // the last `kc_action_status`
};
// The checks of a redirect, in order: `error` ("authorization error: <error>
// <description>", trimmed), `code` and `state` present ("no authorization
// code in the redirect"), `state` equal to the one sent ("state mismatch on
// the OAuth redirect (possible CSRF) — aborted").
Result<RedirectGrant> check_redirect(std::string_view query, std::string_view expected_state);
// Whether a redirect answers this sign-in: one that carries the `state`
// that was sent, or an error without any `state` (a provider that refuses
// early may leave it out, and no other sign-in can claim such a redirect).
// Any other (a stale tab, a forged request, another sign-in's error) is
// answered and passed over.
bool redirect_answers(std::string_view query, std::string_view expected_state);

// The page for a checked redirect: a refused one "Sign-in failed" (or "Setup
// failed" for an account action) with "You can close this tab."; an accepted
// one "Signed in ✓", or for an account action by its first
// `kc_action_status` in the query: none or "success" "Done ✓", "cancelled"
// "Setup cancelled", any other "Setup failed".
RedirectPage redirect_page(const Result<RedirectGrant>& checked, bool account_action, std::string_view query);

// ---------------------------------------------------------------- device code

// The provider's device authorization reply (RFC 8628, 3.2).
struct DeviceAuth {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::optional<std::string> verification_uri_complete;
  std::optional<std::uint64_t> interval;    // seconds
  std::optional<std::uint64_t> expires_in;  // seconds
};
Result<DeviceAuth> parse_device_auth(std::string_view body);
// "device authorization: <error>", "device authorization: HTTP <status>"
// (followed by " (<OAuth message>)"), "device auth parse: <reader text>".
Result<DeviceAuth> read_device_auth_reply(const Result<core::HttpResponse>& reply);

// The lines telling the user where to go and what to enter.
std::vector<std::string> device_instructions(const DeviceAuth& auth);

// The polling rules (RFC 8628, 3.5): the interval (the reply's, 0 counting as
// 1, else 5 s), raised by 5 s on slow_down; a deadline of the reply's
// lifetime (else 600 s), compared before each wait.
class DevicePoller {
 public:
  DevicePoller(const DeviceAuth& auth, std::uint64_t now_secs);

  bool expired(std::uint64_t now_secs) const { return now_secs >= deadline_; }
  std::chrono::seconds interval() const { return std::chrono::seconds(interval_); }

  // An error reply of the token endpoint: nothing to poll on
  // (authorization_pending, slow_down), else the sign-in's error text.
  std::optional<std::string> handle_error(std::string_view body);

 private:
  std::uint64_t interval_;
  std::uint64_t deadline_;
};

}  // namespace zorva::auth
