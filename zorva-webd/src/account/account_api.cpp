// The account endpoints: the sign-in client does the signing in; these
// handlers choose the flow, notice a sign-out that overtook a pending
// sign-in, and bring the daemon in line with the account.
#include "account/account_api.hpp"

#include <cstdio>

#include <zorva/auth/oidc.hpp>
#include <zorva/auth/sign_in.hpp>
#include <zorva/core/identity.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/profile_reset.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/user_dirs.hpp>
#include <zorva/signal/bearer.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/webd/texts.hpp>

#include "account/account_jobs.hpp"
#include "account/follow_up.hpp"
#include "http/json_body.hpp"
#include "http/net_failure_parts.hpp"
#include "main/local_access.hpp"
#include "storage/storage_state.hpp"
#include "tagapi/tag_state.hpp"
#include "tagapi/tag_task.hpp"

namespace zorva::webd {

using nlohmann::json;

namespace {

// The tag task runs a pass at once for the changed account.
void wake_tag_task(const DaemonState& st) {
  if (st.tag) st.tag->wake.notify();
}

// The page names the provider while a request to it runs; the one last
// under way (kept in `asked`) is the server a network failure names.
auth::SignInOptions asking_options(std::string& asked) {
  auth::SignInOptions options;
  options.asking = [&asked](const std::string& url) {
    if (!url.empty()) asked = url;
    set_sign_in_asking(url);
  };
  return options;
}

// A sign-in that failed: a network failure also goes as its catalogue key
// and the server, for the page to say in its own language; `error` keeps
// the words it came in.
Response sign_in_failed(const Error& error, const std::string& asked) {
  // No identity provider is set: the page says so in its own words.
  if (asked.empty() && error.code == auth::kNotConfiguredCode)
    return Response::json(400, {{"error", error.text}, {"ok", false}, {"errorKey", std::string(texts::kSignInNotSetUpKey)}});
  const auto kind = core::net_failure_of_code(error.code);
  if (kind == core::NetFailure::None || asked.empty()) return Response::text(400, error.text);
  json body{{"error", error.text}, {"ok", false}};
  add_net_failure(body, kind, core::server_label(asked));
  return Response::json(400, body);
}

}  // namespace

std::optional<std::string> login_req_shape(std::string_view body) {
  static const BodySpec spec{"LoginReq", {{"google", BodyType::Bool}, {"device", BodyType::Bool}}, false, false};
  return body_fault(body, spec);
}

Reply auth_login(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::uint64_t generation = sign_in_generation();
  const std::optional<std::string> before = core::active_account();
  const json& body = *req.json;
  auto flag = [&](const char* name) {
    auto it = body.find(name);
    return it != body.end() && it->is_boolean() && it->get<bool>();
  };
  Result<core::AccountInfo> account = fail("");
  std::string asked;
  auth::SignInOptions options = asking_options(asked);
  if (flag("device")) {
    account = co_await auth::device_code_sign_in(std::move(options));
  } else {
    auto signed_in = co_await auth::browser_sign_in(std::nullopt, flag("google"), std::move(options));
    if (signed_in)
      account = std::move(signed_in->account);
    else
      account = unexpected(signed_in.error());
  }
  set_sign_in_asking("");
  if (!account) co_return sign_in_failed(account.error(), asked);
  // The refresh and the profile key that follow are named the same way.
  const SignInFollowUp follow_up;
  if (!co_await refresh_signal_token(generation)) co_return Response::text(409, std::string(texts::kSignedOutDuringSignIn));
  // Another account than the one signed in before: the jobs of that one end
  // here, before the page of the new one can act.
  if (before && *before != account->subject) co_await end_account_jobs(st, before);
  // Nothing built from the previous account's profiles and secrets stays.
  if (st.storage) reset_storage_connection(*st.storage);
  const auto fetched = co_await fetch_profile_key(st.signal_url, nullptr);
  if (fetched.outcome == ProfileKeyFetch::Outcome::Failed)
    eprint(std::string(texts::kKeyFetchAfterLogin) + fetched.text + "\n");
  wake_tag_task(st);
  co_return Response::json(200, {{"user", account_label(account->username, account->email)},
                                 {"subject", account->subject}});
}

Reply auth_setup_2fa(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::uint64_t generation = sign_in_generation();
  // Named on the page like a sign-in's requests.
  std::string asked;
  auto done = co_await auth::browser_sign_in(std::string(texts::kTotpAction), false, asking_options(asked));
  set_sign_in_asking("");
  if (!done) co_return sign_in_failed(done.error(), asked);
  if (!co_await refresh_signal_token(generation)) co_return Response::text(409, std::string(texts::kSignedOutDuringSetup));
  wake_tag_task(st);
  co_return Response::json(200, {{"user", account_label(done->account.username, done->account.email)},
                                 {"action_status", done->action_status ? json(*done->action_status) : json(nullptr)}});
}

Reply auth_logout(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // First, so that a sign-in still pending finds itself overtaken.
  bump_sign_in_generation();
  // The inbox of the account going away ends now, not at the next pass.
  if (st.tag) stop_tag_task(*st.tag);
  // Its cloud and storage jobs end while it is still signed in, so that the
  // clean-ups their cancel starts (a cloud upload's staged parts) still
  // carry its token.
  const std::optional<std::string> gone = core::active_account();
  co_await end_account_jobs(st);
  // Clears the active account (and with it the profile key) and the saved
  // sign-in; a failure leaves nothing more to do here.
  (void)co_await rt::run_blocking([] { return core::sign_out(); });
  // A job that a request started meanwhile ends too.
  co_await end_account_jobs(st, gone);
  signal::set_signal_bearer_token(std::nullopt);
  signal::clear_signal_plan();
  signal::reset_signal_caches();
  core::set_identity_seed(std::nullopt);
  if (st.storage) reset_storage_connection(*st.storage);
  wake_tag_task(st);
  co_return Response::empty(200);
}

Reply profile_unlock(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // Also the Retry of the fetch that followed a sign-in.
  const SignInFollowUp follow_up;
  const auto fetched = co_await fetch_profile_key(st.signal_url, nullptr);
  const bool locked = co_await rt::run_blocking([] { return core::profile_is_locked(); });
  if (!locked) send_profile_event(st);
  wake_tag_task(st);
  const bool does_not_open = locked && fetched.key_does_not_open;
  const bool failed = locked && fetched.outcome == ProfileKeyFetch::Outcome::Failed && !does_not_open;
  json body{{"locked", locked},
            {"keyGone", locked && fetched.key_gone},
            {"keyDoesNotOpen", does_not_open},
            {"error", failed ? json(fetched.text) : json(nullptr)}};
  if (failed) add_key_fetch_failure(body, fetched.key_gone, fetched.net, fetched.server);
  co_return Response::json(200, body);
}

Reply profile_reset(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto removed = co_await rt::run_blocking([] { return core::reset_locked_profile(); });
  if (!removed) co_return Response::text(409, removed.error().text);
  if (st.storage) reset_storage_connection(*st.storage);
  wake_tag_task(st);
  co_return Response::json(200, {{"ok", true}, {"removed", *removed}});
}

}  // namespace zorva::webd
