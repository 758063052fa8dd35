// The administration API's gate and its live views: one constant-time check
// of the operator's tokens in front of every /admin/ route but the health
// probe, the version-policy override, and the live sessions and statistics.
// Refusals and failures are plain text ("text/plain; charset=utf-8").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>

#include <zorva/server/app_state.hpp>

namespace zorva::server {

// Equal texts, in time that depends on the length only.
bool tokens_equal(std::string_view presented, std::string_view configured);
// True only when `configured` is set, a bearer token is presented and the
// two are equal.
bool admin_authorized(const std::optional<std::string>& configured, const HeaderMap& headers);

// Which configured token opens a route.
enum class AdminAccess { Admin, AdminOrUsage, Forget };

// The refusal of a request without an accepted token: 401 "admin:
// unauthorized", or for the erasure route on a server without an erasure
// token 401 "admin: erasure disabled" (whatever the request carries).
// Nothing when the request may go on.
std::optional<Response> admin_refusal(const AppState& s, AdminAccess access, const HeaderMap& headers);

// Runs `inner` when admin_refusal lets the request go on, else answers the
// refusal without touching anything else.
Handler admin_gate(std::shared_ptr<AppState> s, AdminAccess access, Handler inner);

// GET /admin/sessions, GET /admin/stats (behind the gate).
Handler admin_sessions(std::shared_ptr<AppState> s);
Handler admin_stats(std::shared_ptr<AppState> s);
// GET, PUT and DELETE /admin/version-policy (behind the gate).
Handler get_version_policy(std::shared_ptr<AppState> s);
Handler put_version_policy(std::shared_ptr<AppState> s);
Handler delete_version_policy(std::shared_ptr<AppState> s);

// ---- the session history (behind the gate unless said otherwise)

// GET /admin/history: the newest sessions that pass the filters, or totals
// by one column. Reads "user", "country", "from", "to", "limit",
// "group_by" and "transport" of the decoded query.
Handler admin_history(std::shared_ptr<AppState> s);
// DELETE /admin/history: the sessions of the window [from, to) (of one
// account with "user_sub") from the table and the archive files.
Handler admin_history_wipe(std::shared_ptr<AppState> s);
// POST /admin/forget: reads the body as ForgetReq (422 when it does not
// fit), then checks the erasure token itself, then erases the account from
// the live sessions, the table, the archives, the cloud and the tag
// service.
Handler admin_forget(std::shared_ptr<AppState> s);
// GET /admin/users and GET /admin/usage ("sub", "plan").
Handler admin_users(std::shared_ptr<AppState> s);
Handler admin_usage(std::shared_ptr<AppState> s);

// The label list of a "transport" filter: absent for an absent text or one
// without labels. Errors: "transport: expected comma-separated labels like
// quic-direct", "transport: too many labels" (more than 32).
Result<std::optional<std::vector<std::string>>> parse_transport_filter(const std::optional<std::string>& text);

// The override slot of the version policy: the policy in force is the
// override when set, else the start-up policy.
void set_version_policy_override(AppState& s, std::optional<VersionPolicy> p);

}  // namespace zorva::server
