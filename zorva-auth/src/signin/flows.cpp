/*
 * Builds and reads the texts of the interactive sign-ins, leaving the network traffic to the
 * caller. In the browser flow authorization_url makes the address to open, and the redirect
 * functions each parse the returned query anew, so they share no state. In the device flow a reply
 * body becomes a DeviceAuth, which feeds both the instructions for the user and the DevicePoller.
 * The poller carries state from one request to the next: its interval can grow, while its deadline
 * is fixed at construction.
 */
#include "signin/flows.hpp"

#include <zorva/auth/texts.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/turn_credentials.hpp>
#include <zorva/core/utf8.hpp>

#include "oidc/json_body.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdio>

namespace zorva::auth {

std::function<void(std::string_view)> notice_sink(const SignInOptions& o) {
  if (o.notice) return o.notice;
  return [](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  };
}

std::uint64_t now_secs(const SignInOptions& o) {
  if (o.clock == nullptr) return core::unix_now_secs();
  const auto ms = o.clock->unix_ms();
  // A negative reading would turn into a huge unsigned number, so anything up to zero counts as 0.
  // Fractions are cut off: 1999 ms gives 1.
  return ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
}

// ---------------------------------------------------------------- browser

Result<std::string> authorization_url(std::string_view endpoint, const AuthorizationRequest& req) {
  auto parsed = boost::urls::parse_uri(endpoint);
  if (!parsed) return fail(std::string(texts::kBadAuthorizationEndpoint) + parsed.error().message());
  FormPairs pairs = {{"response_type", "code"},
                     {"client_id", req.client_id},
                     {"redirect_uri", req.redirect_uri},
                     {"scope", std::string(texts::kScope)},
                     {"state", req.state},
                     {"code_challenge", req.code_challenge},
                     {"code_challenge_method", std::string(texts::kChallengeMethod)}};
  // An account action is a page of the account, not a sign-in: no account
  // picker before it.
  if (!req.account_action) pairs.emplace_back("prompt", "select_account");
  if (req.google) pairs.emplace_back("kc_idp_hint", "google");
  if (req.account_action) pairs.emplace_back("kc_action", *req.account_action);
  // The parse result is only a view of the endpoint text; the copy owns its buffer, so its query
  // can be replaced.
  boost::urls::url url(*parsed);
  std::string query = url.has_query() ? std::string(url.encoded_query()) : std::string();
  // An endpoint that already has the query a=1 ends up with a=1&response_type=code and so on; one
  // without a query gets no leading separator.
  if (!query.empty()) query += '&';
  query += form_encode(pairs);
  // The pairs are percent-encoded by now, so the encoded setter is needed; the plain one would
  // encode each percent sign again.
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

std::map<std::string, std::string> redirect_params(std::string_view text) {
  text = core::trim_unicode_whitespace(text);
  std::string query;
  bool from_url = false;
  if (text.find("://") != std::string_view::npos) {
    if (auto url = boost::urls::parse_uri(text)) {
      query = std::string(url->encoded_query());
      from_url = true;
    }
  }
  if (!from_url) {
    if (text.starts_with('?')) text.remove_prefix(1);
    query = std::string(text);
  }
  std::map<std::string, std::string> out;
  for (auto& [k, v] : form_decode(query)) out[k] = std::move(v);
  return out;
}

Result<RedirectGrant> check_redirect(std::string_view query, std::string_view expected_state) {
  const auto p = redirect_params(query);
  // An error is reported before the state is looked at, so a refusal without a state keeps the
  // provider's own text. Whether the redirect belongs to this sign-in at all is for
  // redirect_answers to decide.
  if (auto e = p.find("error"); e != p.end()) {
    auto d = p.find("error_description");
    const std::string text = std::string(texts::kAuthorizationError) + e->second + " " +
                             (d == p.end() ? std::string() : d->second);
    return fail(std::string(core::trim_unicode_whitespace(text)));
  }
  auto code = p.find("code");
  auto state = p.find("state");
  if (code == p.end() || state == p.end()) return fail(std::string(texts::kNoCode));
  if (state->second != expected_state) return fail(std::string(texts::kStateMismatch));
  RedirectGrant g{code->second, std::nullopt};
  if (auto s = p.find("kc_action_status"); s != p.end()) g.action_status = s->second;
  return g;
}

bool redirect_answers(std::string_view query, std::string_view expected_state) {
  const auto p = redirect_params(query);
  auto state = p.find("state");
  if (state == p.end()) return p.count("error") > 0;
  return state->second == expected_state;
}

RedirectPage redirect_page(const Result<RedirectGrant>& checked, bool account_action, std::string_view query) {
  if (!checked)
    return {std::string(account_action ? texts::kPageSetupFailed : texts::kPageSignInFailed),
            std::string(texts::kPageCloseTab)};
  if (!account_action) return {std::string(texts::kPageSignedIn), std::string(texts::kPageSignedInMessage)};
  std::optional<std::string> status;
  // Walks the pairs in their order because redirect_params would keep the last value of a repeated
  // key. With cancelled followed by success, the page speaks of the cancelled one.
  for (auto& [k, v] : form_decode(query)) {
    if (k == "kc_action_status") {
      status = v;
      break;
    }
  }
  const std::string_view title = !status || *status == "success" ? texts::kPageDone
                                 : *status == "cancelled"        ? texts::kPageSetupCancelled
                                                                 : texts::kPageSetupFailed;
  return {std::string(title), std::string(texts::kPageReturn)};
}

// ---------------------------------------------------------------- device code

Result<DeviceAuth> parse_device_auth(std::string_view body) {
  // The names, the flags for required members and the cases of the switch go by the same
  // positions, so adding or moving a member means changing all three.
  static constexpr std::string_view kMembers[] = {"device_code", "user_code", "verification_uri",
                                                  "verification_uri_complete", "interval", "expires_in"};
  return json::read_text<DeviceAuth>(body, [](json::Reader& r) {
    DeviceAuth d;
    read_members(r, "DeviceAuth", kMembers, {true, true, true, false, false, false},
                 [&](std::size_t m, json::Reader& v) {
                   switch (m) {
                     case 0: d.device_code = v.read_string(); break;
                     case 1: d.user_code = v.read_string(); break;
                     case 2: d.verification_uri = v.read_string(); break;
                     case 3: d.verification_uri_complete = optional_string(v); break;
                     case 4: d.interval = optional_u64(v); break;
                     case 5: d.expires_in = optional_u64(v); break;
                   }
                 });
    return d;
  });
}

Result<DeviceAuth> read_device_auth_reply(const Result<core::HttpResponse>& reply) {
  if (!reply)
    return fail(std::string(texts::kDeviceAuthorization) + reply.error().text, no_reply_code(reply.error()));
  if (reply->status < 200 || reply->status > 299) {
    std::string text = std::string(texts::kDeviceAuthorization) + "HTTP " + core::http_status_text(reply->status);
    // A body without a readable OAuth error leaves just the HTTP status in the text.
    if (auto message = oauth_error_message(reply->body)) text += " (" + *message + ")";
    return fail(text, reply_status_code(reply->status));
  }
  auto d = parse_device_auth(reply->body);
  if (!d) return unreadable_reply(std::string(texts::kDeviceAuthParse) + d.error().text);
  return d;
}

std::vector<std::string> device_instructions(const DeviceAuth& auth) {
  std::vector<std::string> lines = {std::string(texts::kDeviceVisit), "  " + auth.verification_uri,
                                    std::string(texts::kDeviceEnterCode) + "  " + auth.user_code};
  if (auth.verification_uri_complete)
    lines.push_back(std::string(texts::kDeviceOpenDirectly) + *auth.verification_uri_complete + ")");
  lines.emplace_back(texts::kDeviceWaiting);
  return lines;
}

DevicePoller::DevicePoller(const DeviceAuth& auth, std::uint64_t now_secs)
    : interval_(auth.interval ? std::max<std::uint64_t>(*auth.interval, 1) : 5),
      deadline_(now_secs + auth.expires_in.value_or(600)) {
  // The unsigned sum wraps for a huge lifetime: with now at 100 and expires_in at the largest
  // value it becomes 99. A sum below now reveals this, and the deadline is then set as late as
  // possible instead of already being past.
  if (deadline_ < now_secs) deadline_ = UINT64_MAX;
}

std::optional<std::string> DevicePoller::handle_error(std::string_view body) {
  auto message = oauth_error_message(body);
  // A reply that is not an OAuth error ends the polling, with its raw body as the explanation.
  if (!message) return std::string(texts::kDeviceGrantFailed) + std::string(body);
  // The error code is the part of the message before the first colon. Without a colon, find
  // returns npos and substr takes the whole message.
  const std::string_view code = core::trim_unicode_whitespace(std::string_view(*message).substr(0, message->find(':')));
  if (code == "slow_down") {
    // Two slow_down replies take an interval of 5 s to 10 s and then 15 s; nothing lowers it
    // again.
    interval_ += 5;  // RFC 8628, 3.5: for this and every later request
    return std::nullopt;
  }
  if (code == "authorization_pending") return std::nullopt;
  return std::string(texts::kDeviceGrantFailed) + *message;
}

}  // namespace zorva::auth
