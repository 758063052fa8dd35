/*
 * Reads the sign-in settings and per-address budgets from the environment, and answers for the
 * running state which version policy applies and who is calling. build_router_idle calls both
 * readers; a bad sign-in setup comes back as a fatal text, so ending the process is left to that
 * caller. cloud_auth builds on signed_in_gate, and both return a variant in which a Response means
 * refused and ready to send.
 */
#include <zorva/server/app_state.hpp>

#include <cstdlib>

#include <zorva/server/env.hpp>
#include <zorva/server/texts.hpp>

#include "session/hub_util.hpp"

namespace zorva::server {

namespace {

// Unset or not UTF-8 counts as empty; the value trimmed.
std::string env_or_empty(const char* name) {
  // A value of blanks trims to empty too, so callers cannot tell it from an unset variable.
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return {};
  return std::string(trim_unicode(v));
}

}  // namespace

AuthRead read_auth_settings() {
  AuthRead out;
  AuthSettings& a = out.settings;
  a.required = switch_value(env_or_empty("ZORVA_REQUIRE_AUTH"));
  a.issuer = env_or_empty("ZORVA_OIDC_ISSUER");
  while (!a.issuer.empty() && a.issuer.back() == '/') a.issuer.pop_back();
  std::string jwks = env_or_empty("ZORVA_OIDC_JWKS");
  // The trailing slashes are gone by now, so an issuer ending in "/x//" gives "/x/protocol/..."
  // with a single slash at the join.
  a.jwks_url = jwks.empty() ? a.issuer + "/protocol/openid-connect/certs" : jwks;
  std::string aud = env_or_empty("ZORVA_OIDC_AUDIENCE");
  // Left unset rather than set to an empty string, which is what the check for a missing audience
  // below relies on.
  if (!aud.empty()) a.audience = aud;
  if (a.required) {
    if (a.issuer.empty()) {
      out.fatal = texts::kAuthIssuerMissing;
      return out;
    }
    if (!a.audience) {
      out.fatal = std::string(texts::kAuthAudienceMissing1) + a.issuer + texts::kAuthAudienceMissing2;
      return out;
    }
    out.banner = "zorva-signal: auth REQUIRED (issuer " + a.issuer + ", jwks " + a.jwks_url + ")";
  } else {
    out.banner = "zorva-signal: auth disabled (open signaling)";
  }
  return out;
}

namespace {
// Indexed by BudgetKind, so names and defaults must keep the enum's order. A name gives both the
// variable and the banner label: "share_dl" is read from ZORVA_RATE_SHARE_DL.
constexpr const char* kBudgetNames[kBudgetKinds] = {
    "portal_package", "portal_meta", "share_meta", "share_dl", "share_zip", "logo",
    "portal_upload_bytes"};
// The last default is in bytes: 50 * 1024^3 = 53687091200.
constexpr std::uint64_t kBudgetDefaults[kBudgetKinds] = {30, 600, 600, 600, 20, 600, 53687091200ull};
}  // namespace

IpBudgets read_ip_budgets() {
  IpBudgets b;
  for (std::size_t i = 0; i < kBudgetKinds; ++i) {
    std::string var = "ZORVA_RATE_";
    for (const char* c = kBudgetNames[i]; *c; ++c) var += static_cast<char>(std::toupper(*c));
    auto v = env_trimmed(var.c_str());
    // The second name counts only when the first yields no value; a first one that fails to parse
    // still hides it.
    if (!v && i == static_cast<std::size_t>(BudgetKind::portal_upload_bytes))
      v = env_trimmed("ZORVA_PORTAL_IP_DAILY_BYTES");
    // Set before parsing, so unreadable text keeps the default while an explicit 0 replaces it and
    // turns the budget off.
    b.limits[i] = kBudgetDefaults[i];
    if (v)
      if (auto n = parse_unsigned(*v)) b.limits[i] = *n;
  }
  return b;
}

std::string ip_budgets_banner(const IpBudgets& b) {
  std::string s = "zorva-signal: public-endpoint IP budgets (per hour; *_bytes per day; 0 = off):";
  for (std::size_t i = 0; i < kBudgetKinds; ++i)
    s += std::string(" ") + kBudgetNames[i] + "=" + std::to_string(b.limits[i]);
  return s;
}

std::optional<VersionPolicy> effective_version_policy(const AppState& s) {
  {
    // Shared lock, so readers do not block each other; the policy is returned by value and stays
    // valid after the lock is released.
    std::shared_lock lk(s.policy_override_mutex);
    if (s.version_policy_override) return s.version_policy_override;
  }
  return s.version_policy;
}

boost::asio::awaitable<std::variant<Claims, Response>> signed_in_gate(const std::shared_ptr<AppState>& s,
                                                                      const HeaderMap& headers,
                                                                      std::string_view needs_auth) {
  if (!s->auth.required) co_return Response::json_error(503, needs_auth);
  auto token = bearer_token(headers);
  if (!token) co_return Response::json_error(401, texts::kMissingBearer);
  // Without a validator no token can be checked: the service is unavailable,
  // which is not the caller's fault.
  if (!s->auth.validator)
    co_return Response::json_error(503, std::string("token validation") + texts::kNotInThisBuild);
  auto claims = co_await s->auth.validator->validate(*token);
  if (!claims)
    co_return Response::json_error(401, std::string(texts::kInvalidTokenPrefix) + claims.error().text);
  // The subject becomes the caller's identity in cloud_auth, so a valid token without one is
  // refused as well.
  if (claims->sub.empty()) co_return Response::json_error(401, texts::kTokenNoSubject);
  co_return std::move(*claims);
}

boost::asio::awaitable<std::variant<Caller, Response>> cloud_auth(const std::shared_ptr<AppState>& s,
                                                                  const HeaderMap& headers) {
  auto gate = co_await signed_in_gate(s, headers, texts::kCloudNeedsAuth);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
  Claims& c = std::get<Claims>(gate);
  co_return Caller{std::move(c.sub), std::move(c.plan)};
}

}  // namespace zorva::server
