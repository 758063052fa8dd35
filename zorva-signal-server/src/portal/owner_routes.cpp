// The owner's handlers of upload portals: decode, refuse without cloud
// storage, sign in, then the owner's lookup of portal.cpp, the rules of
// rules.cpp and one statement of portal_store.cpp each.
#include "portal/owner_routes.hpp"

#include <algorithm>
#include <array>
#include <charconv>

#include <zorva/core/json.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/portal_texts.hpp>

#include "cloud/cloud.hpp"
#include "cloud/cloud_store.hpp"
#include "cloud/file_api.hpp"
#include "cloud/route_support.hpp"
#include "portal/portal.hpp"
#include "portal/rules.hpp"
#include "session/hub_util.hpp"

namespace zorva::server::portal {

namespace asio = boost::asio;
using Json = nlohmann::json;
using cloud::CloudConfig;
using cloud::CloudError;

namespace {

using Reply = asio::awaitable<Response>;

// Gives a failed statement the same error mapping as a failed connection, with "pg: " marking
// where the text came from.
Response pg_failure(const pg::PgError& e) { return cloud::cloud_error_response(CloudError::backend("pg: " + e.text)); }

// The switch index is the position in fields, so both must change together: "maxDailyBytes" is at
// position 6 and case 6 fills max_daily_bytes. The default case stands for position 9, "enabled",
// and would also catch any name appended after it.
PortalPatch read_portal_patch(json::Reader& r) {
  PortalPatch q;
  constexpr std::array<std::string_view, 10> fields = {"name",          "destPath",        "message",
                                                       "requireEmail",  "password",        "maxPackageBytes",
                                                       "maxDailyBytes", "notifyEmails",    "expiresSecs",
                                                       "enabled"};
  r.read_struct("PortalPatch", fields, [&](std::size_t i, json::Reader& f) {
    switch (i) {
      case 0: q.name = cloud::read_opt_text(f); break;
      case 1: q.dest_path = cloud::read_opt_text(f); break;
      case 2: q.message = cloud::read_opt_text(f); break;
      case 3: q.require_email = cloud::read_opt_bool(f); break;
      case 4: q.password = cloud::read_opt_text(f); break;
      case 5: q.max_package_bytes = cloud::read_opt_u64(f); break;
      case 6: q.max_daily_bytes = cloud::read_opt_u64(f); break;
      case 7: q.notify_emails = cloud::read_opt_text(f); break;
      case 8: q.expires_secs = cloud::read_opt_u64(f); break;
      default: q.enabled = cloud::read_opt_bool(f); break;
    }
  });
  return q;
}

// Starting from an explicit array makes an empty result come out as [] and not null.
Json package_records(const std::vector<PackageListRow>& rows) {
  Json out = Json::array();
  for (const PackageListRow& k : rows) out.push_back(package_json(k));
  return out;
}

// ------------------------------------------------------------------ portals

Reply list_portals(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_auth_account);
  // signed_in yields either a finished refusal, which is sent as it is, or the account. The
  // account may be taken out only after this test. The other handlers follow the same pattern.
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account account = std::get<cloud::Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  auto conn = co_await cloud::cloud_db(c);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  auto rows = co_await select_owner_portals(*conn, account.sub);
  if (!rows) co_return pg_failure(rows.error());
  Json list = Json::array();
  for (const PortalRow& p : *rows) list.push_back(portal_json(p, c.public_url));
  co_return Response::json(200, Json{{"portals", std::move(list)}});
}

// Works on a merged copy: the stored portal is looked up, the patch is laid over it, and the whole
// result is written by one statement near the end. Any failure before that statement leaves the
// portal's row as it was.
Reply edit_portal(std::shared_ptr<AppState> s, Request& req) {
  auto patch = cloud::decode<PortalPatch>(req, read_portal_patch);
  if (!patch) co_return std::move(patch).error();
  // The body is decoded before sign-in because its content picks the sign-in check: a patch that
  // only disables the portal goes through cloud_auth_account, as listing and revoking do, and any
  // other patch goes through cloud_user.
  const bool closing_only = only_disable(*patch);
  auto who = co_await cloud::signed_in(s, req, closing_only ? cloud::cloud_auth_account : cloud::cloud_user);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account account = std::get<cloud::Account>(std::move(who));
  // A shared copy, because make_folder takes the shared pointer. It also keeps the configuration
  // alive across the awaits below.
  std::shared_ptr<CloudConfig> c = s->cloud;
  const std::string token = req.params["token"];

  auto stored = co_await owner_portal(*c, token, account.sub);
  if (!stored) co_return std::move(stored).error();
  // Read once, so the merge and the plan record work with the same instant.
  const std::int64_t now = c->unix_now();
  auto merged = merge_patch(*stored, *patch, now);
  if (!merged) co_return std::move(merged).error();
  // Salt and hash are replaced together, since a hash can be checked only with the salt it was
  // made with. Without a password in the patch, whatever merge_patch produced stays.
  if (patch->password) {
    auto password = co_await password_salt_and_hash(*c, patch->password);
    if (!password) co_return std::move(password).error();
    merged->pass_salt = std::move(password->salt);
    merged->pass_hash = std::move(password->hash);
  }
  // A new destination exists before packages are sent into it; the folder
  // stays when a later step fails.
  if (merged->dest_path != stored->dest_path) {
    Response made = co_await cloud::make_folder(c, account.sub, merged->dest_path);
    if (made.status != 200) co_return made;
  }
  // Taken only now, so this connection is not held while the password is hashed or the folder is
  // made.
  auto conn = co_await cloud::cloud_db(*c);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  (void)co_await cloud::record_plan(*conn, account.sub, account.plan, now);
  // "AND NOT revoked": a revocation that landed since the lookup wins.
  auto updated = co_await update_portal(*conn, token, account.sub, *merged);
  // Two levels of result: the outer one is a database failure, the inner false means that no row
  // was updated and becomes a 404.
  if (!updated) co_return pg_failure(updated.error());
  if (!*updated) co_return Response::json_error(404, texts::kNoSuchPortal);
  // Logs a hash of the user and a short form of the token, because the full token is what opens
  // the portal's public page.
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvPortalUpdate},
             {"user", log_user_hash(account.sub)},
             {"portal", short_id(token)},
             {"enabled", merged->enabled},
             {"only_disable", closing_only}});
  co_return Response::json(200, Json{{"ok", true}});
}

Reply revoke_portal(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account account = std::get<cloud::Account>(std::move(who));
  const std::string token = req.params["token"];
  auto conn = co_await cloud::cloud_db(*s->cloud);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  // Three outcomes are told apart: a database error, no value when this account has no such portal
  // (404), and otherwise the current revoked flag. The flag is false on the first call, which goes
  // on to write and log, and true on a repeat, which answers ok at once.
  auto revoked = co_await select_revoked(*conn, token, account.sub);
  if (!revoked) co_return pg_failure(revoked.error());
  if (!*revoked) co_return Response::json_error(404, texts::kNoSuchPortal);
  const Response ok = Response::json(200, Json{{"ok", true}});
  // Revoked is final; a second revocation changes and logs nothing.
  if (**revoked) co_return ok;
  auto done = co_await revoke_portal_row(*conn, token, account.sub);
  if (!done) co_return pg_failure(done.error());
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvPortalRevoke}, {"user", log_user_hash(account.sub)}, {"portal", short_id(token)}});
  co_return ok;
}

// Reads the source through the owner's lookup and inserts an independent row, so later edits to
// either portal do not reach the other.
Reply duplicate_portal(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_user);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account account = std::get<cloud::Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  const std::string source = req.params["token"];
  auto from = co_await owner_portal(c, source, account.sub);
  if (!from) co_return std::move(from).error();

  // The source's settings as read, a new token, fresh counters and window,
  // open whatever the source's state; the source is not written.
  NewPortal row{cloud::random_token(), account.sub,        copy_name(from->name), from->message,
                from->dest_path,       from->require_email, from->pass_salt,      from->pass_hash,
                from->max_package_bytes, from->max_daily_bytes, from->notify_emails, from->expires_at,
                c.unix_now()};
  auto conn = co_await cloud::cloud_db(c);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  (void)co_await cloud::record_plan(*conn, account.sub, account.plan, row.created_at);
  // The new token is returned only after the insert succeeds, so a caller never gets a link to a
  // row that was not stored.
  auto inserted = co_await insert_portal(*conn, row);
  if (!inserted) co_return cloud::cloud_error_response(CloudError::backend("portal insert: " + inserted.error().text));
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvPortalDuplicate},
             {"user", log_user_hash(account.sub)},
             {"portal", short_id(row.token)},
             {"from", short_id(source)}});
  // The link is public_url, "/p/" and the token joined as they are: a token "abc" gives a link
  // ending in "/p/abc".
  co_return Response::json(200, Json{{"token", row.token}, {"url", c.public_url + "/p/" + row.token}});
}

// ------------------------------------------------------------------ packages

Reply list_packages(std::shared_ptr<AppState> s, Request& req) {
  // The router has checked the form of `since` (a signed 64-bit decimal,
  // given at most once).
  std::int64_t since = 0;
  // Without the parameter, since stays 0.
  if (auto v = cloud::query_opt(req, "since")) {
    std::string_view text = *v;
    // std::from_chars accepts a leading minus but not a plus, so "+120" must lose its sign to be
    // read as 120. Left in place, the parse would fail and since would silently stay 0.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    (void)std::from_chars(text.data(), text.data() + text.size(), since);
  }
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account account = std::get<cloud::Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  auto conn = co_await cloud::cloud_db(c);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  auto rows = co_await select_owner_packages(*conn, account.sub, since);
  if (!rows) co_return pg_failure(rows.error());
  // Read after the statement: a poll with this `now` as its `since` misses
  // nothing that completes later.
  const std::int64_t now = c.unix_now();
  // The clamp comes before the unsigned cast, as a clock value of -1 would otherwise be sent as
  // 18446744073709551615.
  co_return Response::json(200, Json{{"now", static_cast<std::uint64_t>(std::max<std::int64_t>(0, now))},
                                     {"packages", package_records(*rows)}});
}

Reply list_portal_packages(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account account = std::get<cloud::Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  const std::string token = req.params["token"];
  // Not owner_portal: a revoked portal still lists its packages.
  auto portal = co_await portal_by_token(c, token);
  if (!portal) co_return std::move(portal).error();
  // This lookup goes by token alone, so ownership has to be checked here. Another account's portal
  // gets a 404, which does not reveal that it belongs to someone else.
  if (portal->owner_sub != account.sub) co_return Response::json_error(404, texts::kNoSuchPortal);
  auto conn = co_await cloud::cloud_db(c);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  auto rows = co_await select_portal_packages(*conn, token, account.sub);
  if (!rows) co_return pg_failure(rows.error());
  co_return Response::json(200, Json{{"packages", package_records(*rows)}});
}

Reply delete_package(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account account = std::get<cloud::Account>(std::move(who));
  auto conn = co_await cloud::cloud_db(*s->cloud);
  if (!conn) co_return cloud::cloud_error_response(conn.error());
  // The records only: the files stay in the owner's folder as her own, and
  // no usage, traffic or portal counter changes.
  auto deleted = co_await delete_owner_package(*conn, req.params["id"], account.sub);
  if (!deleted) co_return pg_failure(deleted.error());
  // An id that matches no package of this account gives 404. Repeating a successful delete
  // therefore gets 404, whereas repeating a revocation gets 200.
  if (!*deleted) co_return Response::json_error(404, texts::kNoSuchPackage);
  co_return Response::json(200, Json{{"ok", true}});
}

}  // namespace

// Binds the shared state to each handler. The list is positional and the handlers all have the
// same signature, so two swapped entries would still compile and serve the wrong route; keep the
// order of the members of OwnerRoutes.
OwnerRoutes owner_routes(std::shared_ptr<AppState> s) {
  using cloud::bind_route;
  return OwnerRoutes{bind_route(s, list_portals),   bind_route(s, edit_portal),   bind_route(s, revoke_portal),
                     bind_route(s, duplicate_portal), bind_route(s, list_packages), bind_route(s, list_portal_packages),
                     bind_route(s, delete_package)};
}

}  // namespace zorva::server::portal
