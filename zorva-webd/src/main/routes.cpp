// The route table of zorvad: 118 paths, 128 method endpoints (the tag group
// mounted under /api/tag).
#include "main/routes.hpp"

#include <zorva/webd/texts.hpp>

#include "host/host_rules.hpp"
#include "account/account_api.hpp"
#include "cloud/cloud_api.hpp"
#include "cloud/cloud_shares.hpp"
#include "http/json_body.hpp"
#include "main/handlers.hpp"
#include "storage/storage_api.hpp"
#include "system/system_api.hpp"
#include "tagapi/tag_api.hpp"

namespace zorva::webd {

using server::BodyKind;
using server::Handler;
using server::QueryField;
using server::RouteSpec;
using nlohmann::json;

namespace {

using StateHandler = Reply (*)(DaemonState, Request&);

// Shortens the registration of handlers that take the daemon state. It only borrows the router and
// the state, so it must not outlive `build_daemon_router`, where it is a local.
struct Table {
  server::Router& r;
  const DaemonState& st;

  // Every call gets its own copy of the state.
  void add(std::string_view path, std::string_view method, RouteSpec spec, StateHandler h) {
    // `st = st` copies the state into the lambda. The lambda stays in the router after this object
    // is gone, so capturing `this` or a reference would dangle. The handler takes the state by
    // value as well, which keeps it alive while its coroutine is suspended. Members reached
    // through pointers, such as `dialog_open` and `picked_folders`, are still shared by all
    // copies; a plain member changed in one copy would not be seen by the others.
    r.route(path, method, std::move(spec),
            [st = st, h](Request& req) -> Reply { return h(st, req); });
  }
};

}  // namespace

// Fills one router from several places: the table here, then the cloud and tag groups, which get
// the router and the state directly and register on the same object. It is returned only once all
// of them have run.
std::shared_ptr<server::Router> build_daemon_router(const DaemonState& state) {
  auto router = std::make_shared<server::Router>();
  Table t{*router, state};
  // Declares no body shape and no query field. POST routes use it too when there is nothing for
  // the route to check, so a handler behind it can't count on a parsed body.
  const RouteSpec none{};

  // Shell, account, settings and system.
  t.add("/", "GET", none, index_page);
  // The same handler as "/", so the page gets its CSRF token under both addresses.
  t.add("/index.html", "GET", none, index_page);
  t.add("/app.js", "GET", none, app_script);
  t.add("/style.css", "GET", none, app_stylesheet);
  t.add("/zorva-icon.png", "GET", none, app_icon);
  // `{code}` reaches the handler as `req.params["code"]`, with a ".json" ending still on it if the
  // page sent one.
  t.add("/locales/{code}", "GET", none, locale_catalogue);
  t.add("/api/csrf", "GET", none, csrf_token);
  t.add("/api/defaults", "GET", none, settings_defaults);
  t.add("/api/settings", "GET", none, settings_get);
  // No shape is checked here, because `apply_settings_patch` gives its own refusals and reads a
  // null member as "leave it", which a typed shape could turn away.
  t.add("/api/settings", "POST", json_route(any_json_shape), settings_update);
  t.add("/api/auth/whoami", "GET", none, auth_whoami);
  t.add("/api/auth/login", "POST", json_route(login_req_shape), auth_login);
  t.add("/api/auth/setup-2fa", "POST", none, auth_setup_2fa);
  t.add("/api/auth/logout", "POST", none, auth_logout);
  t.add("/api/profile/unlock", "POST", none, profile_unlock);
  t.add("/api/profile/reset", "POST", none, profile_reset);
  t.add("/api/diagnostics", "GET", none, diagnostics_summary);
  t.add("/api/diagnostics/clear", "POST", none, diagnostics_clear);
  t.add("/api/interfaces", "GET", none, interfaces_list);
  t.add("/api/firewall", "GET", none, firewall_get);
  t.add("/api/firewall/add", "POST", none, firewall_add);
  t.add("/api/firewall/remove", "POST", none, firewall_remove);
  // `gencode` looks `style` up in `query_fields`, so the field is declared here; it may be absent,
  // and the handler then uses the plain code.
  t.add("/api/gencode", "GET", RouteSpec{BodyKind::None, {QueryField{"style"}}, nullptr}, gencode);
  // `pick_paths` dereferences `req.json` without testing it, so this route has to stay a JSON
  // route.
  t.add("/api/pick", "POST", json_route(pick_req_shape), pick_paths);
  t.add("/api/st/start", "POST", json_route(st_start_shape), st_start);
  t.add("/api/st/status", "GET", none, st_status);
  t.add("/api/st/cancel", "POST", none, st_cancel);
  t.add("/api/bench/start", "POST", none, bench_start);
  t.add("/api/bench/status", "GET", none, bench_status);
  t.add("/api/bench/cancel", "POST", none, bench_cancel);

  // Transfers.
  t.add("/api/host", "POST", json_route(host_req_shape), host_start);
  t.add("/api/host/add", "POST", json_route(host_add_req_shape), host_add);
  // The name's characters are the handler's to judge, after the CSRF check.
  t.add("/api/host/upload", "POST",
        RouteSpec{BodyKind::Stream, {QueryField{"name", server::QueryKind::TextWithNul, true}}, nullptr}, host_upload);
  t.add("/api/host/remove", "POST", json_route(host_remove_req_shape), host_remove);
  // `end_req_shape` serves this route and several below it, whose spec names the single member
  // `transferId`. A change to `EndReq` therefore reaches all of them; a route that needs another
  // member needs its own shape, as `confirm_sas` has.
  t.add("/api/host/clear", "POST", json_route(end_req_shape), host_clear);
  t.add("/api/host/files", "POST", json_route(end_req_shape), host_files);
  t.add("/api/join", "POST", json_route(join_req_shape), join_start);
  t.add("/api/download", "POST", json_route(download_req_shape), download_select);
  t.add("/api/pause", "POST", json_route(end_req_shape), pause_file);
  t.add("/api/speedtest", "POST", json_route(end_req_shape), peer_speedtest);
  t.add("/api/host/speedtest", "POST", json_route(end_req_shape), host_speedtest);
  t.add("/api/speedtest/cancel", "POST", json_route(end_req_shape), speedtest_cancel);
  t.add("/api/speedtest/info", "POST", json_route(end_req_shape), speedtest_info);
  t.add("/api/disconnect", "POST", json_route(end_req_shape), disconnect_session);
  t.add("/api/confirm-sas", "POST", json_route(confirm_sas_req_shape), confirm_sas);
  t.add("/api/events", "GET", none, event_stream);

  // Cloud files, transfers, shares, portals and branding.
  add_cloud_file_routes(*router, state);
  add_cloud_share_routes(*router, state);

  // Storage integrations (storage/storage_api.hpp). Their handlers read the
  // body strictly themselves (a member twice, the array form).
  const RouteSpec storage_body = json_route(any_json_shape);
  t.add("/api/s3/providers", "GET", none, s3_providers);
  t.add("/api/s3/profiles", "GET", none, s3_profiles);
  t.add("/api/s3/state", "GET", none, s3_state);
  t.add("/api/s3/gdrive-status", "GET", none, gdrive_status);
  t.add("/api/s3/progress", "GET", none, s3_progress);
  // These paths differ only in path and handler, so they share one method and one spec. `add`
  // takes the spec by value, so each route gets its own copy of `storage_body`. A path that needs
  // another method or a checked shape belongs outside this list.
  for (const auto& [path, handler] : std::initializer_list<std::pair<const char*, StateHandler>>{
           {"/api/s3/save", s3_save},
           {"/api/s3/delete", s3_delete},
           {"/api/s3/test", s3_test},
           {"/api/s3/connect", s3_connect},
           {"/api/s3/connect-cancel", s3_connect_cancel},
           {"/api/s3/gdrive-start", gdrive_start},
           {"/api/s3/create-bucket", s3_create_bucket},
           {"/api/s3/disconnect", s3_disconnect},
           {"/api/s3/list", s3_list},
           {"/api/s3/rm", s3_rm},
           {"/api/s3/rename", s3_rename},
           {"/api/s3/mkdir", s3_mkdir},
           {"/api/s3/upload", s3_upload},
           {"/api/s3/download", s3_download},
           {"/api/s3/cancel", s3_cancel},
           {"/api/s3/retry", s3_retry},
           {"/api/s3/cancel-all", s3_cancel_all},
           {"/api/s3/speedtest", s3_speedtest},
           {"/api/s3/autotune", s3_autotune}})
    t.add(path, "POST", storage_body, handler);

  // The tag group, mounted under /api/tag.
  add_tag_routes(*router, state);
  return router;
}

}  // namespace zorva::webd
