/*
 * Signs a user in to Google Drive in two steps that share one pending record. The first step binds
 * a local listener, creates the PKCE verifier and the state, and builds the URL to open in a
 * browser. The second takes that record over, waits for the redirect, trades its code for tokens
 * and asks Drive for the account's email address. The redirect URI, state, verifier and client
 * credentials travel in the record because both steps must use the same values.
 */
#include <zorva/s3/drive_sign_in.hpp>

#include <cctype>
#include <map>

#include <zorva/auth/oidc.hpp>
#include <zorva/auth/pkce.hpp>
#include <zorva/auth/texts.hpp>
#include <zorva/s3/profiles.hpp>
#include <zorva/s3/texts.hpp>

#include "drive/drive_internal.hpp"

namespace zorva::s3 {

rt::Awaitable<Result<PendingDriveSignIn>> begin_drive_sign_in(DriveSettings settings) {
  auto client = gdrive_oauth_client();
  if (!client) co_return unexpected(client.error());
  // Bound before the authorization URL is built, since the redirect URI comes from the listener.
  auto listener = co_await auth::RedirectListener::bind();
  if (!listener) co_return unexpected(listener.error());
  PendingDriveSignIn p;
  p.redirect_uri = listener->redirect_uri(auth::texts::kCallbackPath);
  p.listener = std::make_unique<auth::RedirectListener>(std::move(*listener));
  auto verifier = auth::pkce_verifier();
  if (!verifier) co_return unexpected(verifier.error());
  auto state = auth::oauth_state();
  if (!state) co_return unexpected(state.error());
  p.verifier = std::move(*verifier);
  p.state = std::move(*state);
  p.client_id = std::move(client->first);
  p.client_secret = std::move(client->second);
  // Only the challenge goes into the URL; the verifier stays in the record until the token
  // request. The settings are moved after this call because it still reads their endpoint.
  p.authorization_url = drive_authorization_url(settings.auth_endpoint, p.client_id, p.redirect_uri, p.state,
                                                auth::pkce_challenge(p.verifier));
  p.settings = std::move(settings);
  co_return p;
}

rt::Awaitable<Result<DriveAccount>> connect_drive(PendingDriveSignIn p) {
  // The page follows the checks of the redirect, which run before it is
  // written; the outcome is kept for after the reply.
  std::optional<std::string> code, refusal;
  auto decide = [&](std::string_view query) -> auth::RedirectPage {
    std::map<std::string, std::string> params;
    // A parameter that appears twice keeps its last value.
    for (auto& [k, v] : auth::form_decode(query)) params[k] = v;
    auto has = [&](const char* k) { return params.count(k) > 0; };
    // Only the redirect with this sign-in's state answers it, or an error
    // that carries no state at all (no other sign-in can claim it); another
    // (a stale tab, a forged request) gets the retry page and the wait goes
    // on.
    if (has("state") ? params["state"] != p.state : !has("error"))
      return {"zorva", std::string(texts::kPageRetry), true};
    // Tested before the code, so a redirect carrying both counts as refused.
    if (has("error")) {
      refusal = std::string(texts::kGoogleAuthError) + params["error"] + " " +
                (has("error_description") ? params["error_description"] : std::string());
      // Without a description the text ends at the error itself.
      while (!refusal->empty() && std::isspace(static_cast<unsigned char>(refusal->back()))) refusal->pop_back();
      return {"zorva", std::string(texts::kPageFailed)};
    }
    if (has("code")) {
      code = params["code"];
      return {"zorva", std::string(texts::kPageConnected)};
    }
    // The state matched but there is neither error nor code. Unlike the retry page above, this one
    // ends the wait, and the sign-in fails with this text.
    refusal = std::string(auth::texts::kNoCode);
    return {"zorva", std::string(texts::kPageRetry)};
  };
  auth::RedirectSettings rs;
  rs.callback_path = auth::texts::kCallbackPath;
  rs.wait_limit = p.settings.sign_in_wait;
  auto query = co_await p.listener->wait(rs, decide);
  // The listener is released on success and failure alike, before any request to Google.
  p.listener.reset();
  if (!query) {
    // A timeout is recognised by its text alone, so the comparison must use the same constant the
    // listener reports.
    if (query.error().text == auth::texts::kRedirectTimeout) co_return fail(std::string(texts::kSignInTimeout));
    co_return unexpected(query.error());
  }
  // Each outcome that ends the wait has set either the refusal or the code, and the dereference of
  // the code below relies on that.
  if (refusal) co_return fail(*refusal);
  auto http = new_store_driver();
  if (!http) co_return unexpected(http.error());
  auth::FormPairs form;
  form.emplace_back("grant_type", "authorization_code");
  form.emplace_back("code", *code);
  // Must equal the URI sent in the authorization URL, or the token endpoint rejects the code.
  form.emplace_back("redirect_uri", p.redirect_uri);
  form.emplace_back("client_id", p.client_id);
  form.emplace_back("client_secret", p.client_secret);
  form.emplace_back("code_verifier", p.verifier);
  const auto asking = [&p](const std::string& url) {
    if (p.asking) p.asking(url);
  };
  asking(p.settings.token_endpoint);
  auto tokens = co_await exchange_drive_code(**http, p.settings, form);
  // Cleared before the result is looked at, so a failed request does not leave its URL showing.
  asking("");
  if (!tokens) co_return unexpected(tokens.error());
  // The refresh token is what the account keeps; the access token serves only the request below.
  if (!tokens->refresh_token) co_return fail(std::string(texts::kNoRefreshToken));
  HttpCall call;
  call.url = p.settings.api_base + "/about?fields=user(emailAddress)";
  call.headers = {{"Authorization", "Bearer " + tokens->access_token}};
  call.settings.connect_timeout = p.settings.connect_timeout;
  // A silent service cannot hold the sign-in open.
  call.settings.stall_timeout = p.settings.stall_timeout;
  asking(call.url);
  auto r = co_await (*http)->perform(std::move(call));
  asking("");
  if (!r) co_return unexpected(r.error().with_context("about.get"));
  auto email = read_drive_json<std::string>(*r, "about.get", parse_about_email);
  if (!email) co_return unexpected(email.error());
  co_return DriveAccount{*tokens->refresh_token, *email};
}

}  // namespace zorva::s3
