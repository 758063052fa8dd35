/*
 * Guards the administration routes by bearer token and answers the live views and the
 * version-policy requests behind that guard. A request passes admin_gate, which asks admin_refusal
 * and only then starts the inner handler. The session and statistics views work on a snapshot of
 * the live sessions, so they format their JSON from a copy. The policy handlers share one override
 * slot in AppState, guarded by its own mutex, and each successful one answers with the policy now
 * in force.
 */
#include "admin/admin.hpp"

#include <map>
#include <mutex>

#include <zorva/core/json.hpp>
#include <zorva/core/version.hpp>
#include <zorva/server/admin_texts.hpp>
#include <zorva/server/live_sessions.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/texts.hpp>

#include "session/hub_util.hpp"

namespace zorva::server {

namespace asio = boost::asio;

bool tokens_equal(std::string_view presented, std::string_view configured) {
  // Besides settling unequal lengths, this keeps configured[i] in range in the loop below.
  if (presented.size() != configured.size()) return false;
  // No early exit: the time does not tell where the texts differ.
  volatile unsigned char acc = 0;
  // Each differing pair leaves bits in acc that later pairs cannot clear: 'a' ^ 'b' is 3, and 3 |
  // 0 stays 3. The volatile accumulator keeps each step a real read and write.
  for (std::size_t i = 0; i < presented.size(); ++i)
    acc = acc | static_cast<unsigned char>(presented[i] ^ configured[i]);
  return acc == 0;
}

bool admin_authorized(const std::optional<std::string>& configured, const HeaderMap& headers) {
  // A token that is not configured closes the route instead of opening it.
  if (!configured) return false;
  auto presented = bearer_token(headers);
  if (!presented) return false;
  return tokens_equal(*presented, *configured);
}

std::optional<Response> admin_refusal(const AppState& s, AdminAccess access, const HeaderMap& headers) {
  // Starts as a refusal, so an access kind without a case below would be turned away.
  bool ok = false;
  switch (access) {
    case AdminAccess::Admin:
      ok = admin_authorized(s.admin_token, headers);
      break;
    case AdminAccess::AdminOrUsage: {
      // Both checks run, whatever the first found.
      bool admin = admin_authorized(s.admin_token, headers);
      bool usage = admin_authorized(s.usage_token, headers);
      ok = admin || usage;
      break;
    }
    case AdminAccess::Forget:
      // The administration token never opens erasure.
      if (!s.forget_token) return Response::text(401, admin_texts::kErasureDisabled);
      ok = admin_authorized(s.forget_token, headers);
      break;
  }
  if (ok) return std::nullopt;
  // The same answer for a missing, a wrong and an unconfigured token, so the reply does not tell
  // which it was.
  return Response::text(401, texts::kAdminUnauthorized);
}

Handler admin_gate(std::shared_ptr<AppState> s, AdminAccess access, Handler inner) {
  // The captures live in the handler object, not in the coroutine's frame, so the handler and the
  // request must both outlive the awaitable returned here.
  return [s = std::move(s), access, inner = std::move(inner)](Request& req) -> asio::awaitable<Response> {
    if (auto refused = admin_refusal(*s, access, req.headers)) co_return std::move(*refused);
    auto op = inner(req);
    co_return co_await std::move(op);
  };
}

namespace {

Response json_text(std::string body) {
  Response r;
  r.status = 200;
  r.body = std::move(body);
  r.headers.push_back({"content-type", "application/json"});
  return r;
}

// The caller writes the key first; this adds just the array. Empty texts and a zero time are left
// out, so a rung with ms 120 and no error gives {"ms":120,"rung":"..."}, and one with nothing set
// gives {}.
void rungs_json(json::Writer& w, const std::vector<SessionRung>& rungs) {
  w.begin_array();
  for (const auto& r : rungs) {
    w.begin_object();
    if (!r.err.empty()) w.key("err").string(r.err);
    if (r.ms != 0) w.key("ms").u64(r.ms);
    if (!r.rung.empty()) w.key("rung").string(r.rung);
    w.end_object();
  }
  w.end_array();
}

// A server without a live-session registry reports no sessions rather than an error.
std::vector<LiveSession> snapshot(const AppState& s) {
  return s.live_sessions ? s.live_sessions->snapshot() : std::vector<LiveSession>{};
}

bool overridden(const AppState& s) {
  std::shared_lock lk(s.policy_override_mutex);
  return s.version_policy_override.has_value();
}

}  // namespace

Handler admin_sessions(std::shared_ptr<AppState> s) {
  return [s](Request&) -> asio::awaitable<Response> {
    // Both the count and the array come from this one copy, so they agree even while clients join
    // and leave.
    auto all = snapshot(*s);
    json::Writer w;
    // Members are written by hand in ascending byte order, here and in the statistics; put a new
    // one in its place.
    w.begin_object().key("count").u64(all.size()).key("sessions").begin_array();
    for (const auto& r : all) {
      // Absent values drop the member altogether; null is never written.
      auto opt = [&](const char* k, const std::optional<std::string>& v) {
        if (v) w.key(k).string(*v);
      };
      w.begin_object();
      opt("app_version", r.app_version);
      w.key("bytes").u64(r.bytes);
      opt("city", r.city);
      // The code itself stays out of the reply; the member carries its hash instead.
      if (r.code) w.key("code_id").string(log_user_hash(*r.code));
      w.key("connected_at").i64(r.connected_at);
      opt("country", r.country);
      w.key("id").u64(r.id);
      w.key("ip").string(r.ip);
      w.key("last_seen").i64(r.last_seen);
      w.key("plan").string(r.plan);
      opt("platform", r.platform);
      opt("rejected", r.rejected);
      opt("role", r.role);
      if (r.rungs) {
        w.key("rungs");
        rungs_json(w, *r.rungs);
      }
      if (r.sig_rev) w.key("sig_rev").u64(*r.sig_rev);
      opt("transport", r.transport);
      opt("user_sub", r.user_sub);
      opt("username", r.username);
      if (r.wire_rev) w.key("wire_rev").u64(*r.wire_rev);
      w.end_object();
    }
    w.end_array().end_object();
    co_return json_text(w.take());
  };
}

Handler admin_stats(std::shared_ptr<AppState> s) {
  return [s](Request&) -> asio::awaitable<Response> {
    auto all = snapshot(*s);
    // Each session adds one to each of the five maps, so the values of each map sum to "active".
    // Of three sessions, two without a transport yet, "by_transport" shows "pending": 2.
    std::map<std::string, std::uint64_t> country, plan, platform, transport, version;
    for (const auto& r : all) {
      ++country[r.country.value_or("unknown")];
      ++plan[r.plan];
      ++transport[r.transport.value_or("pending")];
      ++version[r.app_version.value_or("legacy")];
      ++platform[r.platform.value_or("unknown")];
    }
    std::map<std::string, std::uint64_t> rejects;
    {
      // Held for the copy alone, so the JSON is written without blocking whoever counts rejects.
      std::lock_guard lk(s->version_rejects_mutex);
      rejects = s->version_rejects;
    }
    auto counts = [](json::Writer& w, const std::map<std::string, std::uint64_t>& m) {
      w.begin_object();
      for (const auto& [k, v] : m) w.key(k).u64(v);
      w.end_object();
    };
    json::Writer w;
    w.begin_object().key("active").u64(all.size());
    w.key("by_country");
    counts(w, country);
    w.key("by_plan");
    counts(w, plan);
    w.key("by_platform");
    counts(w, platform);
    w.key("by_transport");
    counts(w, transport);
    w.key("by_version");
    counts(w, version);
    w.key("geo_enabled").boolean(s->geo != nullptr);
    w.key("history_enabled").boolean(s->history_enabled);
    w.key("unknown_drops").u64(s->unknown_drops.load());
    w.key("version_policy_active").boolean(effective_version_policy(*s).has_value());
    w.key("version_policy_overridden").boolean(overridden(*s));
    w.key("version_rejects");
    counts(w, rejects);
    w.end_object();
    co_return json_text(w.take());
  };
}

void set_version_policy_override(AppState& s, std::optional<VersionPolicy> p) {
  // Exclusive, against the shared lock in overridden. An absent policy empties the slot, which
  // puts the start-up policy back in force.
  std::unique_lock lk(s.policy_override_mutex);
  s.version_policy_override = std::move(p);
}

namespace {

Response policy_view(const AppState& s) {
  auto p = effective_version_policy(s);
  // The policy is already JSON text and goes in unquoted. Without any policy the body is
  // {"effective":null,"overridden":false}.
  std::string body = "{\"effective\":" + (p ? version_policy_json(*p, false) : std::string("null")) +
                     ",\"overridden\":" + (overridden(s) ? "true" : "false") + "}";
  return json_text(std::move(body));
}

}  // namespace

Handler get_version_policy(std::shared_ptr<AppState> s) {
  return [s](Request&) -> asio::awaitable<Response> { co_return policy_view(*s); };
}

Handler put_version_policy(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> asio::awaitable<Response> {
    auto parsed = parse_version_policy(req.body);
    // A document that does not parse leaves the current override untouched.
    if (!parsed) co_return Response::text(400, parsed.error().text);
    auto f = req.query_fields.find("force");
    const bool forced = f != req.query_fields.end() && f->second == "1";
    std::string latest = parsed->latest_app;
    // A document without latestApp is checked against that of the policy still in force, which is
    // why this runs before the override is replaced.
    if (latest.empty())
      if (auto before = effective_version_policy(*s)) latest = before->latest_app;
    const std::string own(core::app_version());
    // Stops a policy that would block this release or the latest one. Entries compare as exact
    // text: with own release "1.4.0" an entry "1.4.0" is refused while "1.4" passes. The test for
    // an empty latest keeps an empty entry from matching an unknown version.
    if (!forced)
      for (const auto& b : parsed->blocked_apps)
        if (b == own || (!latest.empty() && b == latest))
          co_return Response::text(400, texts::kPolicyGuard1 + own + texts::kPolicyGuard2 + latest +
                                            texts::kPolicyGuard3);
    // Comes after the last refusal, so a rejected request changes nothing. The document is moved
    // from here on; the log below uses the request body.
    set_version_policy_override(*s, std::move(*parsed));
    log_event(Level::Warn, admin_texts::kLogTarget, {{"event", "version_policy_override"}, {"body", req.body}});
    co_return policy_view(*s);
  };
}

Handler delete_version_policy(std::shared_ptr<AppState> s) {
  return [s](Request&) -> asio::awaitable<Response> {
    // Clearing an empty slot is no error: the reply and the log entry are the same.
    set_version_policy_override(*s, std::nullopt);
    log_event(Level::Warn, admin_texts::kLogTarget, {{"event", "version_policy_override_cleared"}});
    co_return policy_view(*s);
  };
}

}  // namespace zorva::server
