// The sign-in client's entry points: the bearer token of the signed-in
// account, and the two interactive sign-ins (the system browser with PKCE and
// a loopback redirect, or a device code).
//
// All are coroutines run on the calling program's runtime; the credential
// store, the lock file and the HTTP requests run on its blocking pool.
// Notices for the user (the browser notice, the URL to visit by hand, the
// device-code instructions) go to `notice`, one line per call; by default to
// standard error.
#pragma once

#include <zorva/auth/redirect_listener.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/stored_sign_in.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::auth {

// (The overloads without options stand for default options: g++ 12 destroys a
// coroutine parameter made from a default argument twice.)
struct SignInOptions {
  // One line for the user, without its line end.
  std::function<void(std::string_view line)> notice;
  // Asks the browser to open the authorization URL; failures are ignored.
  std::function<void(const std::string& url)> open_browser;
  // The requests to the provider: the URL of each one as it starts, "" as
  // it ends (so also while a sign-in waits for the browser or the next
  // poll). The browser sign-in asks the issuer (discovery), then the token
  // endpoint (the code exchange); the device-code sign-in the issuer, the
  // device authorization endpoint, then the token endpoint at each poll; a
  // refresh that makes requests the saved issuer, then its token endpoint.
  std::function<void(const std::string& url)> asking;
  core::HttpClientSettings http = core::auth_http_settings();
  RedirectSettings redirect;
  // Wall-clock time for expiries and the device-code deadline; nullptr: the
  // system clock.
  const rt::Clock* clock = nullptr;
  std::chrono::milliseconds lock_wait = core::kAuthLockWait;
};

// A bearer token of the signed-in account, valid for the request that
// follows. A fresh cached token costs no request. Otherwise one refresh at a
// time per process and, through the auth lock, across the programs sharing
// the saved sign-in: the saved record is read again under the lock, so a
// refresh token another program has just rotated is never sent twice. The
// refresh runs at the provider and client that issued the saved sign-in
// (not the current settings) and saves the reply; its access token is
// handed out even when its lifetime is 30 s or less (it is then not cached).
// Errors: "not signed in — run `zorva login`" (no request made), "session
// expired (<token endpoint text>) — run `zorva login`", and the unchanged
// texts of the credential store, the lock, the HTTP client and discovery.
rt::Awaitable<Result<std::string>> refresh_access_token(SignInOptions options);
rt::Awaitable<Result<std::string>> refresh_access_token();

struct BrowserSignInResult {
  core::AccountInfo account;
  // The redirect's `kc_action_status` (its last value), when it had one.
  std::optional<std::string> action_status;
};

// Signs in through the browser (authorization code with PKCE S256, RFC 7636),
// or runs the provider's required action `account_action` (such as
// "CONFIGURE_TOTP") and signs in with the code it returns. `google` asks the
// provider for its Google identity provider. Fails at once without an issuer;
// then probes the credential store, binds the loopback listener, discovers
// the provider, prints the notice and the URL, opens the browser and waits
// (`options.redirect`). The page the browser gets is chosen after the
// redirect's checks. Errors: those of the settings, the store probe, the
// listener (see RedirectListener), discovery, "bad authorization_endpoint:
// ...", "authorization error: <error> <description>", "no authorization code
// in the redirect", "state mismatch on the OAuth redirect (possible CSRF) —
// aborted", the token endpoint's and the save's. Nothing is saved on a
// failure.
rt::Awaitable<Result<BrowserSignInResult>> browser_sign_in(std::optional<std::string> account_action, bool google,
                                                           SignInOptions options);
rt::Awaitable<Result<BrowserSignInResult>> browser_sign_in(std::optional<std::string> account_action, bool google);

// Signs in with the device authorization grant (RFC 8628) and a PKCE pair:
// prints where to go and which code to enter, polls the token endpoint at the
// provider's interval and saves the tokens. Errors: those of the settings,
// the store probe and discovery, "this realm has no
// device_authorization_endpoint (...)", "device authorization: ...",
// "device auth parse: ...", "device code expired before approval", "device
// token poll: ...", "device grant failed: <message or body>", the reader's
// text for an unreadable token reply, the save's. Nothing is saved on a
// failure.
rt::Awaitable<Result<core::AccountInfo>> device_code_sign_in(SignInOptions options);
rt::Awaitable<Result<core::AccountInfo>> device_code_sign_in();

// How an account is named to the user: "{user} <{email}>" when an e-mail is
// stored, not empty and not the user name; the user name otherwise.
std::string account_label(const std::string& username, const std::optional<std::string>& email);

}  // namespace zorva::auth
