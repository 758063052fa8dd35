// GET /admin/users and GET /admin/usage: the recorded sessions of signed-in
// users joined with this month's cloud accounting.
#include <map>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/admin_texts.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>

#include "admin/admin.hpp"
#include "cloud/cloud.hpp"
#include "cloud/cloud_store.hpp"
#include "store/store.hpp"

namespace zorva::server {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The most recently seen users that GET /admin/users lists from the
// sessions.
constexpr std::int64_t kUsersLimit = 2000;
// The per-transfer cap of the free plan; the other plans have none (0).
constexpr std::uint64_t kFreeTransferCap = 524288000;

// "YYYY-MM" of now, on the cloud service's clock when it runs.
std::string current_month(const AppState& s) {
  // Both branches give seconds; the system clock counts milliseconds and is divided down. Using
  // the cloud service's own clock keeps the month asked for here in step with that service.
  std::int64_t now = s.cloud ? s.cloud->unix_now() : rt::SystemClock::instance().unix_ms() / 1000;
  // A clock before 1970 is clamped to 0, so month_key gets no negative time.
  return cloud::month_key(now < 0 ? 0 : now);
}

// The plan members of a user object: "per_transfer_cap" and, with the cloud
// service, the cloud object (`row` null: the counts are 0).
void plan_members(const AppState& s, json& o, const std::string& plan, const cloud::UsageRow* row) {
  // The parsed plan selects the caps, while the text is reported as it was passed in.
  const cloud::Plan p = cloud::parse_plan(plan);
  o["plan"] = plan;
  o["per_transfer_cap"] = p == cloud::Plan::Free ? kFreeTransferCap : 0;
  // "cloud": null means the service is off. An account without a row this month still gets an
  // object, with zero counts and the real caps of its plan.
  if (!s.cloud) {
    o["cloud"] = nullptr;
    return;
  }
  const cloud::CloudLimits l = cloud::plan_limits(*s.cloud, p);
  // The default-constructed row supplies the zero counts, so the JSON below has one shape for both
  // cases. It must stay in scope as long as `r` refers to it.
  const cloud::UsageRow none;
  const cloud::UsageRow& r = row ? *row : none;
  o["cloud"] = json{{"bytes", r.bytes},         {"objects", r.objects},     {"storage_cap", l.storage},
                    {"ingress", r.ingress},     {"ingress_cap", l.ingress}, {"egress", r.egress},
                    {"egress_cap", l.egress},   {"shares", r.shares}};
}

// A null `u` gives zero counts but a null last_seen, because 0 would read as a real point in time.
void session_members(json& o, const UserSessions* u) {
  o["sessions"] = u ? u->sessions : 0;
  o["p2p_bytes"] = u ? u->bytes : 0;
  o["last_seen"] = u ? json(u->last_seen) : json(nullptr);
}

// Two kinds of absence end in null: no session record at all (null pointer) and a record without
// this text (empty optional).
json text_or_null(const std::optional<std::string>* v) { return v && *v ? json(**v) : json(nullptr); }

// The cloud rows of this month (all accounts, or `sub`'s), or the text of
// what failed.
asio::awaitable<Result<std::vector<cloud::UsageRow>>> cloud_rows(cloud::CloudConfig& c, std::string month,
                                                                std::optional<std::string> sub) {
  // The month and the user id are taken by value, so they live in the coroutine frame across both
  // waits. A refused connection and a failed query reach the caller the same way, as text.
  auto db = cloud::cloud_db(c);
  auto conn = co_await std::move(db);
  if (!conn) co_return fail(cloud::cloud_error_text(conn.error()));
  auto q = cloud::usage_rows(*conn, std::move(month), std::move(sub));
  auto rows = co_await std::move(q);
  if (!rows) co_return fail(rows.error().text);
  co_return std::move(*rows);
}

}  // namespace

// Merges two sources by user id: session totals from the store and this month's cloud rows. Either
// may be switched off, and a user known to just one of them is still listed.
Handler admin_users(std::shared_ptr<AppState> s) {
  return [s](Request&) -> asio::awaitable<Response> {
    struct Entry {
      std::optional<UserSessions> sessions;
      std::optional<cloud::UsageRow> cloud;
    };
    // The map makes both sources meet in one entry per user and also fixes the order of the reply,
    // by the bytes of the id.
    std::map<std::string, Entry> users;
    // Every failure is an outage to report, never an empty list.
    if (s->store.has_pool()) {
      // The limit holds for the session side alone. A user beyond it who has a cloud row is still
      // listed, but with zero sessions and a null last_seen.
      auto op = user_session_totals(s->store, kUsersLimit);
      auto totals = co_await std::move(op);
      if (!totals) {
        std::string reason = admin_texts::kPerUserFailed + totals.error().text;
        eprint_line(admin_texts::kDbLine + reason);
        co_return Response::text(500, reason);
      }
      for (auto& u : *totals) {
        std::string sub = u.sub;
        users[sub].sessions = std::move(u);
      }
    }
    const std::string month = current_month(*s);
    if (s->cloud) {
      // nullopt asks for the rows of all accounts; admin_usage passes one id instead.
      auto op = cloud_rows(*s->cloud, month, std::nullopt);
      auto rows = co_await std::move(op);
      if (!rows) {
        eprint_line(admin_texts::kUsersCloudLine + rows.error().text);
        co_return Response::text(500, admin_texts::kUsersCloudFailed + rows.error().text);
      }
      for (auto& r : *rows) {
        std::string sub = r.sub;
        users[sub].cloud = std::move(r);
      }
    }

    json list = json::array();
    for (const auto& [sub, e] : users) {
      json o = {{"sub", sub}};
      const UserSessions* u = e.sessions ? &*e.sessions : nullptr;
      // The plan on the session record wins over the one on the cloud row. If the sessions say
      // "free" and the cloud row says otherwise, the user is listed as free, with the
      // 524288000-byte transfer cap and the free plan's cloud caps.
      const std::string plan = u ? u->plan : e.cloud ? e.cloud->plan : "free";
      plan_members(*s, o, plan, e.cloud ? &*e.cloud : nullptr);
      session_members(o, u);
      o["username"] = text_or_null(u ? &u->username : nullptr);
      o["app_version"] = text_or_null(u ? &u->app_version : nullptr);
      o["platform"] = text_or_null(u ? &u->platform : nullptr);
      list.push_back(std::move(o));
    }
    // The two flags let a reader tell a zero that was measured from one that stands for a source
    // switched off.
    co_return Response::json(200, json{{"month", month},
                                       {"cloud_enabled", s->cloud != nullptr},
                                       {"history_enabled", s->store.has_pool()},
                                       {"users", std::move(list)}});
  };
}

Handler admin_usage(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> asio::awaitable<Response> {
    // at() throws when the field is missing, so the route must have made sure of "sub" before this
    // handler runs.
    const std::string sub = req.query_fields.at("sub");
    // The usage token sees the figures, never who the user is or runs.
    const bool admin = admin_authorized(s->admin_token, req.headers);

    std::optional<UserSessions> agg;
    if (s->store.has_pool()) {
      // An empty optional inside a successful result means the store has no sessions for this
      // user. That is not a failure and leaves `agg` empty.
      auto op = user_session_total(s->store, sub);
      auto total = co_await std::move(op);
      if (!total) {
        // The detail goes to the console and the caller gets a fixed text, because this route also
        // answers holders of the usage token. admin_users returns the reason itself.
        eprint_line(admin_texts::kDbLine + std::string(admin_texts::kSingleUserFailed) + total.error().text);
        co_return Response::text(500, admin_texts::kUsageQueryFailed);
      }
      agg = std::move(*total);
    }
    const std::string month = current_month(*s);
    std::optional<cloud::UsageRow> row;
    if (s->cloud) {
      auto op = cloud_rows(*s->cloud, month, sub);
      auto rows = co_await std::move(op);
      if (!rows) {
        eprint_line(admin_texts::kUsageCloudLine + rows.error().text);
        co_return Response::text(500, admin_texts::kUsageQueryFailed);
      }
      // One user and one month are asked for, so the first row is the one used. No row leaves the
      // cloud counts at 0.
      if (!rows->empty()) row = std::move(rows->front());
    }

    std::string plan;
    if (auto p = req.query_fields.find("plan"); p != req.query_fields.end()) plan = trim_unicode(p->second);
    // The order is the request's plan, the session record's, the cloud row's, then "free". A blank
    // plan in the request was trimmed to empty and falls through. A plan given by the caller
    // changes the caps shown, not the counts.
    if (plan.empty()) plan = agg ? agg->plan : row ? row->plan : "free";

    // An unknown user gets 200 with "found": false and zero figures, not a 404.
    json o = {{"month", month},
              {"cloud_enabled", s->cloud != nullptr},
              {"history_enabled", s->store.has_pool()},
              {"found", agg.has_value() || row.has_value()},
              {"sub", sub}};
    plan_members(*s, o, plan, row ? &*row : nullptr);
    session_members(o, agg ? &*agg : nullptr);
    // With the usage token these keys are missing altogether. For an administrator they are
    // present, as null when unknown.
    if (admin) {
      o["username"] = text_or_null(agg ? &agg->username : nullptr);
      o["app_version"] = text_or_null(agg ? &agg->app_version : nullptr);
      o["platform"] = text_or_null(agg ? &agg->platform : nullptr);
    }
    co_return Response::json(200, o);
  };
}

}  // namespace zorva::server
