// build_router: the shared state, the identity, and the route table.
#include <zorva/server/app_state.hpp>

#include <cstdlib>

#include <zorva/core/json.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/server_identity.hpp>
#include <zorva/server/texts.hpp>

#include "admin/admin.hpp"
#include "archive/archive_routes.hpp"
#include "cloud/cloud.hpp"
#include "cloud/engine.hpp"
#include "cloud/file_routes.hpp"
#include "cloud/share_routes.hpp"
#include "auth/oidc_auth.hpp"
#include "branding/branding_routes.hpp"
#include "lib/routes.hpp"
#include "pages/public_pages.hpp"
#include "portal/janitor.hpp"
#include "portal/owner_routes.hpp"
#include "portal/portal_routes.hpp"
#include "ratelimit/ip_rate_limiter.hpp"
#include "send/sends.hpp"
#include "send/tickets.hpp"
#include "speedtest/limits.hpp"
#include "speedtest/routes.hpp"
#include "tag/routes.hpp"
#include "tag/service.hpp"

namespace zorva::server {

namespace {

using asio_resp = boost::asio::awaitable<Response>;
using asio_resp_opt = boost::asio::awaitable<std::optional<Response>>;

QueryField q(std::string name, QueryKind kind = QueryKind::Text, bool required = false) {
  return QueryField{std::move(name), kind, required};
}

RouteSpec none() { return {}; }
RouteSpec json_body() { return RouteSpec{BodyKind::Json, {}, nullptr}; }
RouteSpec stream_body(std::vector<QueryField> query = {}) {
  return RouteSpec{BodyKind::Stream, std::move(query), nullptr};
}
RouteSpec query(std::vector<QueryField> fields) { return RouteSpec{BodyKind::None, std::move(fields), nullptr}; }

// The value bound of routes whose bodies are a few members.
constexpr std::size_t kFewValues = 1000;

// A JSON body of a signed-in account's route: a large one is parsed only
// after the sign-in check (whose answer is the handler's own).
RouteSpec account_json(const std::shared_ptr<AppState>& s, std::size_t max_values = 0) {
  // The hook answers with a Response to stop the request, or nullopt to let the body be parsed and
  // the handler run. It captures the state by value, so the spec shares ownership of it after this
  // function returns.
  RouteSpec spec = json_body();
  // Stays 0 for callers that pass no bound, as the send and ticket routes do.
  spec.max_json_values = max_values;
  spec.check_before_parse = [s](Request& req) -> asio_resp_opt {
    // Missing cloud storage is reported before the token is looked at, so the client gets 503 here
    // and not a sign-in error.
    if (!s->cloud) co_return Response::json_error(503, texts::kCloudNotConfigured);
    auto who = co_await cloud::cloud_auth_account(s, req.headers);
    // Just the refusal is used; the account found is dropped, because the hook has no way to hand
    // it on to the handler.
    if (auto* refused = std::get_if<Response>(&who)) co_return std::move(*refused);
    co_return std::nullopt;
  };
  return spec;
}

// A shape check: the object's listed members, when present, have these types.
[[maybe_unused]] RouteSpec json_shape(std::vector<std::pair<std::string, nlohmann::json::value_t>> members) {
  RouteSpec spec{BodyKind::Json, {}, nullptr};
  // Returns the reason for a refusal, or nullopt when the shape fits. Members that are not listed
  // are ignored, and checking stops at the first one that does not fit.
  spec.shape = [members = std::move(members)](std::string_view text) -> std::optional<std::string> {
    auto parsed = zorva::json::parse(text);
    if (!parsed || !parsed->is_object()) return "expected an object";
    const nlohmann::json& j = *parsed;
    for (const auto& [name, type] : members) {
      auto it = j.find(name);
      // An explicit null counts as absent, so {"n":null} passes whatever type is listed for "n".
      if (it == j.end() || it->is_null()) continue;
      // The JSON library stores a parsed 5 as number_unsigned, so comparing types alone would
      // reject it where number_integer is listed; the second test accepts both kinds. A listed
      // number_float also takes whole numbers such as 3.
      bool ok = it->type() == type ||
                (type == nlohmann::json::value_t::number_integer && it->is_number_integer()) ||
                (type == nlohmann::json::value_t::number_float && it->is_number());
      if (!ok) return name + ": invalid type";
    }
    return std::nullopt;
  };
  return spec;
}

// Called once the state is filled in, because the route factories receive it here and the handlers
// they return are kept in the router.
void register_routes(Router& r, const std::shared_ptr<AppState>& s) {
  // Holds s by reference, which is enough because the lambda is used just within this call.
  auto gate = [&s](AdminAccess a, Handler h) { return admin_gate(s, a, std::move(h)); };

  r.route("/ws", "GET", none(), ws_route(s));
  r.route("/geo", "GET", none(), geo_route(s));
  // Sits under /admin but is not wrapped in gate(), so a health probe needs no token.
  r.route("/admin/healthz", "GET", none(), [](Request&) -> asio_resp {
    co_return Response::text(200, "ok");
  });
  r.route("/admin/sessions", "GET", none(), gate(AdminAccess::Admin, admin_sessions(s)));
  r.route("/admin/stats", "GET", none(), gate(AdminAccess::Admin, admin_stats(s)));
  r.route("/admin/users", "GET", none(), gate(AdminAccess::Admin, admin_users(s)));
  // Takes a wider access level than its neighbours, which ask for Admin.
  r.route("/admin/usage", "GET", query({q("sub", QueryKind::Text, true), q("plan")}),
          gate(AdminAccess::AdminOrUsage, admin_usage(s)));
  r.route("/admin/history", "GET",
          query({q("user"), q("from", QueryKind::Signed), q("to", QueryKind::Signed), q("group_by"),
                 q("limit", QueryKind::U32), q("transport"), q("country")}),
          gate(AdminAccess::Admin, admin_history(s)));
  r.route("/admin/history", "DELETE",
          query({q("from", QueryKind::Signed), q("to", QueryKind::Signed), q("user_sub")}),
          gate(AdminAccess::Admin, admin_history_wipe(s)));
  // The body is read as its record before the erasure token is checked; a
  // large one only after it.
  {
    RouteSpec forget = json_body();
    forget.max_json_values = kFewValues;
    forget.check_before_parse = [s](Request& req) -> asio_resp_opt {
      co_return admin_refusal(*s, AdminAccess::Forget, req.headers);
    };
    r.route("/admin/forget", "POST", std::move(forget), admin_forget(s));
  }
  r.route("/admin/version-policy", "GET", none(), gate(AdminAccess::Admin, get_version_policy(s)));
  {
    // The policy is passed on as text, so its format is not checked by the route's JSON handling.
    RouteSpec put{BodyKind::Text, {q("force")}, nullptr};
    r.route("/admin/version-policy", "PUT", std::move(put), gate(AdminAccess::Admin, put_version_policy(s)));
  }
  r.route("/admin/version-policy", "DELETE", none(), gate(AdminAccess::Admin, delete_version_policy(s)));

  tag::register_tag_core_routes(r, s);
  tag::register_tag_offer_routes(r, s);

  // Defined outside the unnamed namespace, so the storage routes can also be registered on a
  // router of their own.
  register_storage_routes(r, s);
}

}  // namespace

// Registers the storage paths whether or not cloud storage is configured; without it the
// account_json routes answer 503 from their hook. Groups are filled in a Router of their own and
// then merged, so a route added to a group must come before its merge, which moves the group away.
void register_storage_routes(Router& r, const std::shared_ptr<AppState>& s) {
  const cloud::FileRoutes files = cloud::file_routes(s);
  const cloud::ShareRoutes shares = cloud::share_routes(s);
  // These lists are shared by several routes, so a field added here is accepted by each of them.
  // Both fields are optional text.
  const std::vector<QueryField> path_dir = {q("path"), q("dir")};
  const std::vector<QueryField> path_p = {q("path"), q("p")};

  // Main list, first part.
  r.route("/storage/status", "GET", none(), files.status);
  r.route("/storage/quic-info", "GET", none(), files.quic_info);
  r.route("/storage/speedtest-info", "GET", none(), speedtest::info_route(s));

  // Speed-test group.
  Router speed;
  speed.route("/storage/speedtest/ping", "GET", none(), speedtest::ping_route());
  speed.route("/storage/speedtest/down", "GET", query({q("secs", QueryKind::Unsigned)}), speedtest::down_route(s));
  // The body is streamed to the handler rather than parsed, as for the other uploads below.
  speed.route("/storage/speedtest/up", "POST", stream_body(), speedtest::up_route(s));
  r.merge(std::move(speed));

  // Main list, second part.
  r.route("/storage/list", "GET", query(path_dir), files.list);
  r.route("/storage/file", "PUT", stream_body(path_dir), files.file_put);
  r.route("/storage/file", "GET", query(path_dir), files.file_get);
  r.route("/storage/file", "DELETE", query(path_dir), files.file_delete);
  r.route("/storage/upload/init", "POST", account_json(s, kFewValues), files.upload_init);
  r.route("/storage/upload/status", "GET", query({q("id", QueryKind::Text, true)}), files.upload_status);
  // The part must name both its upload and its number; init, complete and abort carry their data
  // in a JSON body instead.
  r.route("/storage/upload/part", "PUT",
          stream_body({q("id", QueryKind::Text, true), q("n", QueryKind::Unsigned, true)}), files.upload_part);
  r.route("/storage/upload/complete", "POST", account_json(s, kFewValues), files.upload_complete);
  r.route("/storage/upload/abort", "POST", account_json(s, kFewValues), files.upload_abort);
  r.route("/storage/mkdir", "POST", account_json(s, kFewValues), files.mkdir);
  r.route("/storage/rename", "POST", account_json(s, kFewValues), files.rename);
  r.route("/storage/move", "POST", account_json(s, kFewValues), files.move);
  r.route("/storage/copy", "POST", account_json(s, kFewValues), files.copy);
  r.route("/storage/share", "POST", account_json(s, kFewValues), shares.create);
  r.route("/storage/share", "GET", none(), shares.list);
  r.route("/storage/share/{token}", "DELETE", none(), shares.revoke);
  r.route("/storage/share/{token}", "PATCH", account_json(s, kFewValues), shares.update);
  // The share paths under /storage/s/ are reached through the token in the path, and their specs
  // ask for no account sign-in.
  r.route("/storage/s/{token}", "GET", none(), pages::public_share_page(s));
  r.route("/storage/s/{token}/meta", "GET", query(path_p), shares.meta);
  r.route("/storage/s/{token}/dl", "GET", query(path_p), shares.download);

  // Archive group.
  Router archive;
  const archive::ArchiveRoutes zips = archive::archive_routes(s);
  archive.route("/storage/zip", "GET", query(path_p), zips.own_folder);
  archive.route("/storage/s/{token}/zip", "GET", query(path_p), zips.share_folder);
  r.merge(std::move(archive));

  // Portal group.
  Router portal;
  const portal::PortalRoutes portals = portal::portal_routes(s);
  const portal::OwnerRoutes owners = portal::owner_routes(s);
  // Both are required on the portal upload routes that use query fields; the lists below add the
  // file path, the upload id, or the id and part number.
  const QueryField pkg = q("pkg", QueryKind::Text, true), grant = q("grant", QueryKind::Text, true);
  const std::vector<QueryField> pkg_grant_path = {pkg, grant, q("path", QueryKind::Text, true)};
  const std::vector<QueryField> pkg_grant_id = {pkg, grant, q("id", QueryKind::Text, true)};
  // The part number is read as U32 here, while the account upload route takes it as Unsigned.
  const std::vector<QueryField> pkg_grant_id_n = {pkg, grant, q("id", QueryKind::Text, true),
                                                  q("n", QueryKind::U32, true)};
  portal.route("/storage/portals", "GET", none(), owners.list_portals);
  portal.route("/storage/portals", "POST", account_json(s, kFewValues), portals.create_portal);
  // The fixed word "packages" stands where {token} stands in the routes below. This path answers
  // GET and the token one PATCH and DELETE, so no two registrations share both path and method.
  portal.route("/storage/portals/packages", "GET", query({q("since", QueryKind::Signed)}), owners.list_packages);
  portal.route("/storage/portals/packages/{id}", "DELETE", none(), owners.delete_package);
  portal.route("/storage/portals/{token}", "PATCH", account_json(s, kFewValues), owners.edit_portal);
  portal.route("/storage/portals/{token}", "DELETE", none(), owners.revoke_portal);
  portal.route("/storage/portals/{token}/duplicate", "POST", none(), owners.duplicate_portal);
  portal.route("/storage/portals/{token}/packages", "GET", none(), owners.list_portal_packages);
  portal.route("/storage/p/{token}", "GET", none(), pages::portal_page(s));
  portal.route("/storage/p/{token}/meta", "GET", none(), portals.meta);
  // Uses json_body and not account_json: a portal is addressed by its token, so no account sign-in
  // is asked for before the body is parsed. The same holds for the other JSON routes under
  // /storage/p/.
  portal.route("/storage/p/{token}/package", "POST", json_body(), portals.create_package);
  // PUT and POST lead to the same handler with the same query fields; the status and part routes
  // below are doubled in the same way. A change to one of a pair belongs in the other too.
  portal.route("/storage/p/{token}/file", "PUT", stream_body(pkg_grant_path), portals.upload_file);
  portal.route("/storage/p/{token}/file", "POST", stream_body(pkg_grant_path), portals.upload_file);
  portal.route("/storage/p/{token}/upload/init", "POST", json_body(), portals.upload_init);
  portal.route("/storage/p/{token}/upload/status", "GET", query(pkg_grant_id), portals.upload_status);
  portal.route("/storage/p/{token}/upload/status", "POST", query(pkg_grant_id), portals.upload_status);
  portal.route("/storage/p/{token}/upload/part", "PUT", stream_body(pkg_grant_id_n), portals.upload_part);
  portal.route("/storage/p/{token}/upload/part", "POST", stream_body(pkg_grant_id_n), portals.upload_part);
  portal.route("/storage/p/{token}/upload/complete", "POST", json_body(), portals.upload_complete);
  portal.route("/storage/p/{token}/upload/abort", "POST", json_body(), portals.upload_abort);
  portal.route("/storage/p/{token}/package/{id}/complete", "POST", json_body(), portals.package_complete);
  portal.route("/storage/p/{token}/package/{id}/abort", "POST", json_body(), portals.package_abort);
  r.merge(std::move(portal));

  // Branding group.
  Router branding;
  const branding::BrandingRoutes brands = branding::branding_routes(s);
  branding.route("/storage/branding", "GET", none(), brands.get);
  branding.route("/storage/branding", "PUT", account_json(s, kFewValues), brands.put_name);
  branding.route("/storage/branding/logo", "GET", none(), brands.get_logo);
  // The logo is taken as a raw stream, whereas the name above arrives as JSON.
  branding.route("/storage/branding/logo", "PUT", stream_body(), brands.put_logo);
  branding.route("/storage/branding/logo", "DELETE", none(), brands.delete_logo);
  // The same logo group serves three paths: the account's own, one by share token and one by
  // portal token.
  branding.route("/storage/s/{token}/logo", "GET", none(), brands.share_logo);
  branding.route("/storage/p/{token}/logo", "GET", none(), brands.portal_logo);
  r.merge(std::move(branding));

  // Send group.
  Router send;
  const send::SendRoutes sends = send::send_routes(s);
  // No value bound is passed, unlike the other account routes, which use kFewValues.
  send.route("/storage/send", "POST", account_json(s), sends.create);
  send.route("/storage/send", "GET", none(), sends.list);
  send.route("/storage/send/{id}", "DELETE", none(), sends.remove);
  send.route("/storage/send/{id}/complete", "POST", RouteSpec{BodyKind::OptionalJson, {}, nullptr}, sends.complete);
  const send::TicketRoutes tickets = send::ticket_routes(s);
  // Issuing a ticket goes through the account check; redeeming it below relies on the ticket in
  // the path, with no check in the route spec.
  send.route("/storage/dl-ticket", "POST", account_json(s), tickets.issue);
  send.route("/storage/dl/{ticket}", "GET", none(), tickets.redeem);
  r.merge(std::move(send));
}

// Builds the state in dependency order and then the router over it, without starting the listeners
// or the janitor loop; start_router_tasks does that. The store comes first because cloud storage
// and the tag service use its pool. An incomplete sign-in setup ends the process here instead of
// returning.
BuiltRouter build_router_idle(ServerConfig config, const RouterHooks& hooks) {
  auto s = std::make_shared<AppState>();
  // GeoIP reader.
  if (config.geoip_db) {
    auto geo = GeoReader::open(*config.geoip_db);
    // A database that cannot be opened is logged and the server carries on without it.
    if (geo) s->geo = *geo;
    else
      eprint_line("zorva-signal: geoip db " + *config.geoip_db + ": " + geo.error().text +
                  " (geo will be 'unknown')");
  }
  // The session store: its pool connects on the runtime's reactor.
  s->store = pg_config_from_url(config.pg_url,
                                hooks.executor ? *hooks.executor : rt::blocking_pool().get_executor());
  // History needs the database, so the flag follows the pool; a store without one still lets the
  // server start.
  s->history_enabled = s->store.has_pool();
  // Cloud storage: its settings once; the janitor runs for the life of the
  // process on the runtime.
  s->cloud = cloud::cloud_config_from_env(
      s->store.pool(), hooks.executor ? *hooks.executor : rt::blocking_pool().get_executor(), config.listen_addr);
  // The flag mirrors the pointer and has to be set after it, as with tag_enabled below.
  s->cloud_enabled = s->cloud != nullptr;
  if (s->cloud) {
    // Installed before any route is registered, so requests cannot reach the cloud engine without
    // them. install_janitor just prepares it; the loop is spawned in start_router_tasks.
    send::install_send_checks(*s->cloud);
    portal::install_janitor(s->cloud);
  }
  // The tag service exists exactly when the pool does, sharing it.
  if (auto pool = s->store.pool()) s->tag = std::make_shared<tag::TagService>(pool);
  s->tag_enabled = s->tag != nullptr;
  // Copied out of config, which is moved into the state further down.
  s->admin_token = config.admin_token;
  s->forget_token = config.forget_token;
  s->usage_token = config.usage_token;
  s->version_policy = config.version_policy;

  AuthRead auth = read_auth_settings();
  if (auth.fatal) {
    eprint_line(*auth.fatal);
    // _Exit skips the flushing and cleanup of a normal exit, so buffered output would be lost
    // without this call.
    std::fflush(stdout);
    std::_Exit(1);
  }
  eprint_line(auth.banner);
  s->auth = std::move(auth.settings);
  // Must follow the assignment above, which replaces the whole settings object and would wipe out
  // a validator set earlier.
  s->auth.validator = hooks.validator;
  // A validator from the hooks takes precedence. Otherwise one is built even when sign-in is not
  // required; signed_in_gate then answers 503 before reaching it.
  if (!s->auth.validator) {
    auth::OidcSettings o;
    o.issuer = s->auth.issuer;
    o.jwks_url = s->auth.jwks_url;
    o.audience = s->auth.audience;
    s->auth.validator = std::make_shared<auth::OidcAuth>(std::move(o));
  }
  s->speedtest = speedtest::SpeedtestLimits::create();
  s->ip_budgets = read_ip_budgets();
  // Built from the budgets, so they have to be read first.
  s->rate_limiter = std::make_shared<IpRateLimiter>(s->ip_budgets);
  s->ws = hooks.ws;
  // Config is moved from here on; anything still needed from it must be read above.
  s->config = std::move(config);

  // Printed for cloud storage alone, although the limiter itself is always created.
  if (s->cloud_enabled) eprint_line(ip_budgets_banner(s->ip_budgets));

  auto router = std::make_shared<Router>();
  register_routes(*router, s);
  // Runs with the state complete and the routes registered, but before build_router starts any
  // background work, so the hook can still adjust the state or keep hold of it.
  if (hooks.on_state) hooks.on_state(s);
  return {s, router};
}

// Expects the result of build_router_idle and should get the same hooks, so that the tasks run on
// the executor the state was built with.
void start_router_tasks(const BuiltRouter& built, const RouterHooks& hooks) {
  const auto& s = built.state;
  // The identity of the optional listeners, made at every start.
  auto identity = make_server_identity();
  // A failed identity is not fatal: it is logged, and the listeners are still called, with a null
  // pointer in its place.
  if (!identity) eprint_line("zorva-signal: speedtest/quic identity: " + identity.error().text);
  // The pointer refers to a local variable, so the callee must copy whatever it needs beyond this
  // call.
  start_optional_listeners(s, identity ? &*identity : nullptr, hooks.executor);
  // There is no fallback to the blocking pool here: without an executor in the hooks the janitor
  // loop does not run. It is detached, so nothing waits for it to end.
  if (s->cloud && hooks.executor) rt::spawn(*hooks.executor, cloud::janitor_loop(s->cloud, s)).detach();
}

// Does both steps in one go; callers that need the router before any task starts use the two
// functions separately. The hooks are kept by value because both steps read them.
BuiltRouter build_router(ServerConfig config, RouterHooks hooks) {
  BuiltRouter built = build_router_idle(std::move(config), hooks);
  start_router_tasks(built, hooks);
  return built;
}

}  // namespace zorva::server
