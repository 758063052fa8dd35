// The administration API's gate and its live views: one constant-time check
// of the operator's tokens in front of every /admin/ route but the health
// probe, the version-policy override, and the live sessions and statistics.
// Refusals and failures are plain text ("text/plain; charset=utf-8").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/server/app_state.hpp>

namespace zorva::server {

// Equal texts, in time that depends on the length only.
bool tokens_equal(std::string_view presented, std::string_view configured);
// True only when `configured` is set, a bearer token is presented and the
// two are equal.
bool admin_authorized(const std::optional<std::string>& configured, const HeaderMap& headers);

// Which configured token opens a route.
enum class AdminAccess { Admin, AdminOrUsage, Forget };

// Runs `inner` when the request carries an accepted token, else answers 401
// "admin: unauthorized" without touching anything else.
Handler admin_gate(std::shared_ptr<AppState> s, AdminAccess access, Handler inner);

// GET /admin/sessions, GET /admin/stats (behind the gate).
Handler admin_sessions(std::shared_ptr<AppState> s);
Handler admin_stats(std::shared_ptr<AppState> s);
// GET, PUT and DELETE /admin/version-policy (behind the gate).
Handler get_version_policy(std::shared_ptr<AppState> s);
Handler put_version_policy(std::shared_ptr<AppState> s);
Handler delete_version_policy(std::shared_ptr<AppState> s);

// The override slot of the version policy: the policy in force is the
// override when set, else the start-up policy.
void set_version_policy_override(AppState& s, std::optional<VersionPolicy> p);

}  // namespace zorva::server
