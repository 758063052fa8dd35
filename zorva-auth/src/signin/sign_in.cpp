// The interactive sign-ins and the refresh: thin shells over the pure flows,
// the provider's endpoints and core's saved sign-in.
#include <zorva/auth/browser.hpp>
#include <zorva/auth/pkce.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/auth/texts.hpp>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/net_failure.hpp>

#include "oidc/json_body.hpp"

#include "signin/flows.hpp"

namespace zorva::auth {

namespace {

// Saves a reply under the auth lock, so that no refresh of another program
// overwrites the new sign-in with the account it replaced. Blocking.
Result<core::AccountInfo> save_locked(const TokenResponse& reply, const std::string& issuer,
                                      const std::string& client_id, const std::optional<std::string>& previous,
                                      const SignInOptions& o) {
  // The lock object lives until the function returns, so the save below runs while it is held. If
  // the lock cannot be had, nothing is saved.
  auto lock = ZORVA_TRY(core::lock_auth_file(o.lock_wait));
  return core::save_sign_in(reply, issuer, client_id, previous, now_secs(o));
}

// The options' hook for the provider's requests, or nothing.
std::function<void(const std::string&)> asking_hook(const SignInOptions& o) {
  // The returned hook refers to the options instead of copying them, so they must outlive it. The
  // coroutines below take their options by value, which keeps them in the coroutine frame for the
  // whole run.
  return [&o](const std::string& url) {
    if (o.asking) o.asking(url);
  };
}

// No sign-in is stored: class AuthRequired.
Unexpected<Error> not_signed_in() { return core::fail_as(core::ErrorCode::AuthRequired, std::string(texts::kNotSignedIn)); }

// One refresh at a time in this process; the auth lock orders the processes.
rt::Semaphore& refresh_gate() {
  // Created on first use and shared by every refresh in the process; its single permit lets one
  // through at a time.
  static rt::Semaphore gate(1);
  return gate;
}

}  // namespace

// Returns the cached access token if there is one, and otherwise spends the stored refresh token
// on a new one. The permit and the auth lock both stay in the coroutine frame until it ends, so
// the reply is saved before the next refresh can read the store. Keep the order of gate, lock,
// second read, request and save.
rt::Awaitable<Result<std::string>> refresh_access_token(SignInOptions o) {
  if (auto token = core::cached_access_token(now_secs(o))) co_return *token;
  // This read happens without the lock and only lets a missing or unreadable sign-in fail early,
  // before queueing for the gate. Its contents are not used for the request.
  auto first = co_await rt::run_blocking([] { return core::load_stored_sign_in(); });
  if (!first) co_return unexpected(std::move(first).error());
  if (!*first) co_return not_signed_in();

  auto permit = co_await refresh_gate().acquire();
  // A task ahead of us may have refreshed while we waited.
  if (auto token = core::cached_access_token(now_secs(o))) co_return *token;
  // Taking the lock can block, so it runs off the executor. Because the gate comes first, at most
  // one refresh of this process waits here.
  auto lock = co_await rt::run_blocking([&o] { return core::lock_auth_file(o.lock_wait); });
  if (!lock) co_return unexpected(std::move(lock).error());
  // Read again under the lock: another program may have rotated the refresh
  // token, and the provider revokes the whole grant when a used one comes back.
  auto stored = co_await rt::run_blocking([] { return core::load_stored_sign_in(); });
  if (!stored) co_return unexpected(std::move(stored).error());
  if (!*stored) co_return not_signed_in();
  // Refers into `stored`, which must therefore stay alive and unchanged until the save at the end.
  const core::Stored& s = **stored;

  auto client = core::build_auth_http_client(o.http);
  if (!client) co_return unexpected(std::move(client).error());
  const auto asking = asking_hook(o);
  asking(s.issuer);
  auto discovery = co_await discover_oidc(s.issuer, *client);
  // Called before the result is checked, so the hook hears of the end of a failed request as well.
  asking("");
  if (!discovery) co_return unexpected(std::move(discovery).error());
  // The client and the issuer come from the stored sign-in and not from the current settings,
  // because a refresh token is valid only for the client it was issued to.
  FormPairs form = {{"grant_type", "refresh_token"}, {"refresh_token", s.refresh_token}, {"client_id", s.client_id}};
  asking(discovery->token_endpoint);
  auto reply = co_await exchange_token(*client, discovery->token_endpoint, std::move(form));
  asking("");
  // The provider refused the refresh: a new sign-in is needed (class
  // AuthRequired); one that could not be reached keeps its network kind, and
  // one that failed on its side (5xx) is no expired sign-in at all.
  if (!reply) {
    // Both tests must come before the last return: they pass the original code on, while that one
    // replaces it with AuthRequired. Callers should tell the cases apart by code, since a network
    // failure carries the same session-expired text as a refusal.
    const int code = reply.error().code;
    if (core::net_failure_of_code(code) != core::NetFailure::None)
      co_return fail(std::string(texts::kSessionExpired) + reply.error().text + std::string(texts::kSessionExpiredEnd),
                     code);
    if (const auto kind = core::kind_of_code(code); kind && core::is_transient(*kind))
      co_return fail(std::string(texts::kSignInServerUnavailable) + reply.error().text +
                         std::string(texts::kSignInServerUnavailableEnd),
                     code);
    co_return fail(std::string(texts::kSessionExpired) + reply.error().text + std::string(texts::kSessionExpiredEnd),
                   core::kind_code(core::ErrorCode::AuthRequired));
  }
  // Calls save_sign_in directly because this coroutine already holds the lock that save_locked
  // would take. The refresh token just spent goes along as the previous one.
  auto saved = co_await rt::run_blocking(
      [&] { return core::save_sign_in(*reply, s.issuer, s.client_id, s.refresh_token, now_secs(o)); });
  if (!saved) co_return unexpected(std::move(saved).error());
  // Handed out even when its lifetime is too short to be cached.
  co_return reply->access_token;
}

// Runs the authorization code flow with PKCE. Whatever can fail beforehand, such as the token
// store, the listener, discovery and the random values, is dealt with before the browser opens.
// Then the listener waits for the redirect, and its code is exchanged for tokens and saved. The
// verifier, the state and the redirect address live in this frame because the later steps must use
// the very values that were sent.
rt::Awaitable<Result<BrowserSignInResult>> browser_sign_in(std::optional<std::string> account_action, bool google,
                                                           SignInOptions o) {
  const auto notice = notice_sink(o);
  auto settings = sign_in_settings();
  if (!settings) co_return unexpected(std::move(settings).error());
  // A failed probe stops the sign-in here, before the user has gone through the browser steps,
  // instead of at the save.
  auto probe = co_await rt::run_blocking([] { return core::probe_token_store(); });
  if (!probe) co_return unexpected(std::move(probe).error());
  // Must precede the URL, because the system picks the port and redirect_uri contains it. It also
  // means the socket is already listening when the browser comes back.
  auto listener = co_await RedirectListener::bind();
  if (!listener) co_return unexpected(std::move(listener).error());
  const std::string redirect_uri = listener->redirect_uri(o.redirect.callback_path);

  auto client = core::build_auth_http_client(o.http);
  if (!client) co_return unexpected(std::move(client).error());
  const auto asking = asking_hook(o);
  asking(settings->issuer);
  auto discovery = co_await discover_oidc(settings->issuer, *client);
  asking("");
  if (!discovery) co_return unexpected(std::move(discovery).error());
  auto verifier = pkce_verifier();
  if (!verifier) co_return unexpected(std::move(verifier).error());
  auto state = oauth_state();
  if (!state) co_return unexpected(std::move(state).error());
  // Only the hash of the verifier goes into the URL. The verifier itself is first sent with the
  // token request, which proves that both come from the same program.
  const AuthorizationRequest request{settings->client_id, redirect_uri,   *state,
                                     pkce_challenge(*verifier), account_action, google};
  auto url = authorization_url(discovery->authorization_endpoint, request);
  if (!url) co_return unexpected(std::move(url).error());

  notice(account_action ? texts::kOpeningBrowserAction : texts::kOpeningBrowser);
  notice(texts::kVisitByHand);
  notice("  " + *url);
  // A browser that does not open is not an error: the address has already gone to the notice sink,
  // and the wait below goes on for a visit by hand.
  if (o.open_browser)
    o.open_browser(*url);
  else
    (void)open_in_browser(*url);

  const bool action = account_action.has_value();
  // Captures locals by reference, which holds because wait makes no more calls to the decider once
  // it returns. A redirect with a foreign state gets the failure page but sets keep_waiting, so
  // the real one can still arrive.
  auto query = co_await listener->wait(o.redirect, [&](std::string_view q) {
    RedirectPage page = redirect_page(check_redirect(q, *state), action, q);
    page.keep_waiting = !redirect_answers(q, *state);
    return page;
  });
  if (!query) co_return unexpected(std::move(query).error());
  // The wait hands back only the query text, and a refusal that answers this sign-in also counts
  // as a result there. So error=access_denied with the right state becomes an error only at this
  // check.
  auto grant = check_redirect(*query, *state);
  if (!grant) co_return unexpected(std::move(grant).error());

  auto exchange_client = core::build_auth_http_client(o.http);
  if (!exchange_client) co_return unexpected(std::move(exchange_client).error());
  // The server compares redirect_uri with the one from the authorization request, port included,
  // and hashes code_verifier against the challenge. A difference in either makes it refuse the
  // code.
  FormPairs form = {{"grant_type", "authorization_code"},
                    {"code", grant->code},
                    {"redirect_uri", redirect_uri},
                    {"client_id", settings->client_id},
                    {"code_verifier", *verifier}};
  asking(discovery->token_endpoint);
  auto reply = co_await exchange_token(*exchange_client, discovery->token_endpoint, std::move(form));
  asking("");
  if (!reply) co_return unexpected(std::move(reply).error());
  auto saved = co_await rt::run_blocking(
      [&] { return save_locked(*reply, settings->issuer, settings->client_id, std::nullopt, o); });
  if (!saved) co_return unexpected(std::move(saved).error());
  // A cancelled account action that still brought a code is a success here: the tokens are saved,
  // and the caller learns of the cancellation from the status.
  co_return BrowserSignInResult{std::move(*saved), std::move(grant->action_status)};
}

// Signs in without a listener or a local browser: it obtains a device code, shows the user where
// to enter it, then polls the token endpoint until tokens, a final error or the deadline arrive.
rt::Awaitable<Result<core::AccountInfo>> device_code_sign_in(SignInOptions o) {
  const auto notice = notice_sink(o);
  auto settings = sign_in_settings();
  if (!settings) co_return unexpected(std::move(settings).error());
  auto probe = co_await rt::run_blocking([] { return core::probe_token_store(); });
  if (!probe) co_return unexpected(std::move(probe).error());
  auto client = core::build_auth_http_client(o.http);
  if (!client) co_return unexpected(std::move(client).error());
  const auto asking = asking_hook(o);
  asking(settings->issuer);
  auto discovery = co_await discover_oidc(settings->issuer, *client);
  asking("");
  if (!discovery) co_return unexpected(std::move(discovery).error());
  // Discovery may leave this endpoint out, and it is dereferenced below, so the check has to come
  // first.
  if (!discovery->device_authorization_endpoint) co_return unreadable_reply(std::string(texts::kNoDeviceEndpoint));
  auto verifier = pkce_verifier();
  if (!verifier) co_return unexpected(std::move(verifier).error());

  // The challenge goes out with this request and the verifier with each poll, so both have to come
  // from the same verifier.
  const FormPairs authorize_form = {{"client_id", settings->client_id},
                                    {"scope", std::string(texts::kScope)},
                                    {"code_challenge", pkce_challenge(*verifier)},
                                    {"code_challenge_method", std::string(texts::kChallengeMethod)}};
  const core::HttpRequest authorize = form_post(*discovery->device_authorization_endpoint, authorize_form);
  asking(authorize.url);
  auto authorized = co_await rt::run_blocking([&] { return client->send(authorize); });
  asking("");
  auto device = read_device_auth_reply(authorized);
  if (!device) co_return unexpected(std::move(device).error());
  for (const auto& line : device_instructions(*device)) notice(line);

  const FormPairs poll_form = {{"grant_type", std::string(texts::kDeviceGrantType)},
                               {"device_code", device->device_code},
                               {"client_id", settings->client_id},
                               {"code_verifier", *verifier}};
  const core::HttpRequest poll = form_post(discovery->token_endpoint, poll_form);
  // The lifetime is counted from this moment, after the reply has arrived, and not from when the
  // request was sent.
  DevicePoller poller(*device, now_secs(o));
  for (;;) {
    // Tested before the sleep, so the last request can go out after the deadline. With a lifetime
    // of 600 s and an interval of 5 s, a check at 599 s passes and its poll is sent at about 604
    // s.
    if (poller.expired(now_secs(o)))
      co_return core::fail_as(core::ErrorCode::Unknown, std::string(texts::kDeviceExpired));
    // Read anew in each round, so a slow_down takes effect from the next request on. The first
    // poll waits too.
    co_await rt::sleep_for(poller.interval());
    asking(poll.url);
    auto answer = co_await rt::run_blocking([&] { return client->send(poll); });
    asking("");
    // A poll that gets no reply at all ends the sign-in; it is not tried again.
    if (!answer)
      co_return fail(std::string(texts::kDevicePoll) + answer.error().text, no_reply_code(answer.error()));
    if (answer->status >= 200 && answer->status <= 299) {
      auto reply = parse_token_response(answer->body);
      if (!reply) co_return unreadable_reply(std::move(reply).error().text);
      co_return co_await rt::run_blocking(
          [&] { return save_locked(*reply, settings->issuer, settings->client_id, std::nullopt, o); });
    }
    // No text means the user has not finished yet and the loop goes on. Any text is final and is
    // returned with the code for the HTTP status.
    if (auto failed = poller.handle_error(answer->body))
      co_return fail(std::move(*failed), reply_status_code(answer->status));
  }
}

// The overload takes its options by value, so the temporary made here moves into that coroutine's
// frame and outlives this call.
rt::Awaitable<Result<std::string>> refresh_access_token() { return refresh_access_token(SignInOptions{}); }

rt::Awaitable<Result<BrowserSignInResult>> browser_sign_in(std::optional<std::string> account_action, bool google) {
  return browser_sign_in(std::move(account_action), google, SignInOptions{});
}

rt::Awaitable<Result<core::AccountInfo>> device_code_sign_in() { return device_code_sign_in(SignInOptions{}); }

// The email is added only when it says more than the username; a missing, empty or identical one
// leaves the username alone.
std::string account_label(const std::string& username, const std::optional<std::string>& email) {
  if (email && !email->empty() && *email != username) return username + " <" + *email + ">";
  return username;
}

}  // namespace zorva::auth
