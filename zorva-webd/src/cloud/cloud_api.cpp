// Status, listing, folders, deletion, rename, move, copy, the transfer
// table's endpoints and the speed test.
#include "cloud/cloud_api.hpp"

#include <zorva/cloud/files.hpp>
#include <zorva/cloud/journal.hpp>
#include <zorva/cloud/speedtest.hpp>
#include <zorva/core/utf8.hpp>

#include "cloud/cloud_replies.hpp"
#include "cloud/cloud_texts.hpp"
#include "events/session_registry.hpp"
#include "events/ws_event.hpp"
#include "http/name_refusal.hpp"
#include "main/local_access.hpp"

namespace zorva::webd {

using nlohmann::json;
using server::BodyKind;
using server::RouteSpec;

namespace {

// The order of the fields is part of each shape: `record_of` reads an array body by position, so
// ["a.txt", true] under `kRmReq` means path "a.txt" and dir true. Reordering fields changes what
// such a body means. `path` is not required here, so a body without it lists or creates with the
// path "".
const RecordShape kPathReq{"PathReq", {{"path", FieldType::Text}}};
const RecordShape kRmReq{"RmReq", {{"path", FieldType::Text, true}, {"dir", FieldType::Bool}}};
const RecordShape kRenameReq{
    "RenameReq", {{"from", FieldType::Text, true}, {"to", FieldType::Text, true}, {"overwrite", FieldType::Bool}}};
// Shared by move and copy, which take the same fields; both flags are false when left out.
const RecordShape kMoveReq{"MoveReq",
                           {{"from", FieldType::Text, true},
                            {"to", FieldType::Text, true},
                            {"dir", FieldType::Bool},
                            {"overwrite", FieldType::Bool}}};
const RecordShape kCancelReq{"CancelReq", {{"id", FieldType::Text}}};
// The route's check is derived from the same shape the handler later passes to `record_of`. Keep
// the two paired when adding a route, or the handler reads fields that nobody checked.
RouteSpec body_of(const RecordShape& shape) {
  return json_route(body_spec_of(shape));
}
// For handlers that read nothing from the body: the check refuses no content, and the handlers on
// these routes look only at the headers.
RouteSpec any_body() {
  return RouteSpec{BodyKind::Json, {}, [](std::string_view) { return std::optional<std::string>(); }};
}

json limits_json(const cloud::CloudLimits& l) {
  return {{"storageBytes", l.storage_bytes}, {"ingressBytes", l.ingress_bytes}, {"egressBytes", l.egress_bytes}};
}

// The names match those in the reply of `cloud_speedtest`, so a saved record and a fresh result
// read alike, except that only this one has `at` and only the fresh one has the ratios.
json speedtest_json(const cloud::SpeedtestRecord& r) {
  return {{"mb", r.mb},
          {"parallel", r.parallel},
          {"singleUp", r.single_up_bps},
          {"parallelUp", r.parallel_up_bps},
          {"singleDown", r.single_down_bps},
          {"parallelDown", r.parallel_down_bps},
          {"protocol", json_or_null(r.protocol)},
          {"quicUp", json_or_null(r.quic_up_bps)},
          {"at", r.at}};
}

cloud::CloudClient client_of(const DaemonState& st) { return cloud::cloud_client_from_env(st.signal_url); }

Reply cloud_status(DaemonState st, Request&) {
  // One client serves the whole reply, so the plan, the protocol label and the saved speed test
  // all concern the same base URL.
  cloud::CloudClient client = client_of(st);
  auto status = co_await cloud::fetch_cloud_status(client);
  if (!status) co_return cloud_error_reply(status.error());
  // The lambda may borrow `client` because this coroutine's frame, which owns it, stays suspended
  // until the blocking call has returned. A missing record is no error: `speedtest` is then null.
  auto saved = co_await rt::run_blocking([&] { return cloud::saved_speedtest(client.base_url); });
  co_return cloud_ok({{"plan", status->plan},
                      {"limits", limits_json(status->limits)},
                      {"usage", {{"bytes", status->usage.bytes}, {"objects", status->usage.objects}}},
                      {"traffic",
                       {{"month", status->traffic.month},
                        {"ingress", status->traffic.ingress},
                        {"egress", status->traffic.egress}}},
                      {"protocol", json_or_null(client.label())},
                      {"httpMode", cloud::http_mode_name(client.http_mode)},
                      {"speedtest", saved ? speedtest_json(*saved) : json(nullptr)}});
}

Reply cloud_list(DaemonState st, Request& req) {
  // Dereferencing `req.json` relies on the route being registered with a JSON body. `record_of`
  // fills in each field of the shape, which the lookups below need: indexing a const json object
  // by an absent key is undefined behaviour.
  const json body = record_of(*req.json, kPathReq);
  // Checked before the cloud client is built, so a refused request causes no call to the cloud.
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string path = body["path"];
  auto entries = co_await cloud::list_cloud_dir(client_of(st), path);
  if (!entries) co_return cloud_error_reply(entries.error());
  json list = json::array();
  for (const auto& e : *entries)
    list.push_back({{"isDir", e.is_dir},
                    {"modified", e.modified ? json(*e.modified) : json(nullptr)},
                    {"name", e.name},
                    {"size", e.size}});
  // `path` goes back exactly as it was sent, not normalised.
  co_return cloud_ok({{"entries", std::move(list)}, {"path", path}});
}

Reply cloud_mkdir(DaemonState st, Request& req) {
  const json body = record_of(*req.json, kPathReq);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto r = co_await cloud::make_cloud_dir(client_of(st), body["path"]);
  co_return r ? cloud_ok() : cloud_error_reply(r.error());
}

Reply cloud_rm(DaemonState st, Request& req) {
  const json body = record_of(*req.json, kRmReq);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // `dir` is false when the body leaves it out, so a folder's removal has to be asked for
  // explicitly.
  auto r = co_await cloud::remove_cloud_path(client_of(st), body["path"], body["dir"].get<bool>());
  co_return r ? cloud_ok() : cloud_error_reply(r.error());
}

// The server's rename replaces a file at the target: a taken name is asked
// about first (the page repeats the request with `overwrite`), as uploads
// and downloads do. A folder at the name is the server's to refuse. A new
// name the page would refuse is refused here too: the server would make
// "x/" the file `x`.
Reply cloud_rename(DaemonState st, Request& req) {
  const json body = record_of(*req.json, kRenameReq);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  const std::string from = body["from"], to = body["to"];
  // Comes before the lookup and also applies with `overwrite` set, so confirming a replacement
  // does not get round the check of the name.
  if (auto refused = rename_target_refusal(to)) co_return std::move(*refused);
  cloud::CloudClient client = client_of(st);
  // Slashes at the ends do not make a different name: from "/docs/a.txt" to "docs/a.txt" is the
  // same entry, and without the stripping the file would be found at its own target and the user
  // asked whether to replace it.
  if (!body["overwrite"].get<bool>() && strip_slashes(from) != strip_slashes(to)) {
    // Three results are told apart: a failed lookup ends the request with its error, an empty one
    // means the name is free, and an entry leads to the question unless it is a folder.
    auto there = co_await cloud::find_cloud_entry(client, to);
    if (!there) co_return cloud_error_reply(there.error());
    // This answer has `ok` true although nothing was renamed, so the page must look at
    // `needsConfirm` before it treats the reply as done. The size and date describe the file that
    // would be replaced.
    if (*there && !(*there)->is_dir)
      co_return cloud_ok({{"modified", (*there)->modified ? json(*(*there)->modified) : json(nullptr)},
                          {"name", (*there)->name},
                          {"needsConfirm", true},
                          {"size", (*there)->size}});
  }
  auto r = co_await cloud::rename_cloud_path(client, from, to);
  co_return r ? cloud_ok() : cloud_error_reply(r.error());
}

// `op` is taken by value because this is a coroutine: its frame then owns the text for as long as
// the request to the cloud runs. `req` is only borrowed and has to outlive the reply.
Reply copy_or_move(DaemonState st, Request& req, std::string op) {
  const json body = record_of(*req.json, kMoveReq);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  auto r = co_await cloud::copy_move_cloud(client_of(st), std::move(op), body["from"], body["to"],
                                           body["dir"].get<bool>(), body["overwrite"].get<bool>());
  if (!r) co_return cloud_error_reply(r.error());
  co_return cloud_ok({{"bytes", r->bytes}, {"count", r->count}});
}
// A plain function, not a coroutine: it returns at once with the coroutine of `copy_or_move`, so
// nothing local to it may be referred to from there. The state is moved into that coroutine's
// frame.
Reply cloud_move(DaemonState st, Request& req) { return copy_or_move(std::move(st), req, "move"); }
Reply cloud_copy(DaemonState st, Request& req) { return copy_or_move(std::move(st), req, "copy"); }

Reply cloud_progress(DaemonState st, Request&) {
  // The time is passed in, from the steady clock, so a change of the system's date does not
  // disturb it.
  co_return Response::json(200, cloud_progress_json(*st.cloud, std::chrono::steady_clock::now()));
}

Reply cloud_cancel(DaemonState st, Request& req) {
  const json body = record_of(*req.json, kCancelReq);
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // White space around the id is dropped, so " 7 " cancels transfer "7"; a missing id becomes "".
  const std::string id(core::trim_unicode_whitespace(body["id"].get<std::string>()));
  // An id that cancels nothing is still a 200 reply, with `ok` false and the text.
  if (!cancel_cloud_transfer(*st.cloud, id)) co_return cloud_ok_message(cloud_texts::kNoSuchTransfer);
  co_return cloud_ok();
}

Reply cloud_cancel_all(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  co_return cloud_ok({{"cancelled", cancel_all_cloud_transfers(*st.cloud)}});
}

Reply cloud_speedtest(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  cloud::CloudClient client = client_of(st);
  auto hub = st.hub;
  // Each phase of the test reaches the page as an ordinary progress event under a fixed transfer
  // id, with the phase's name in `file_name`. The callback captures its own copy of the hub handle
  // and so does not depend on `st`.
  cloud::PhaseFn phase = [hub](std::string_view name) {
    ProgressEvent ev;
    ev.transfer_id = cloud_texts::kSpeedtestTransfer;
    ev.role = cloud_texts::kSpeedtestRole;
    ev.state = cloud_texts::kSpeedtestState;
    ev.file_name = std::string(name);
    hub->events().send(WsEvent{std::move(ev)});
  };
  constexpr std::uint64_t kLanes = 4;
  auto r = co_await cloud::run_cloud_speedtest(client, kLanes, std::move(phase));
  if (!r) co_return cloud_error_reply(r.error());
  // The ratios divide the parallel rate by the single one: 80 against 40 gives 2, and a value
  // below 1 means that the parallel run was slower.
  co_return cloud_ok({{"stored", true},
                      {"httpMode", cloud::http_mode_name(client.http_mode)},
                      {"mb", r->mb},
                      {"parallel", r->parallel},
                      {"singleUp", r->single_up_bps},
                      {"parallelUp", r->parallel_up_bps},
                      {"singleDown", r->single_down_bps},
                      {"parallelDown", r->parallel_down_bps},
                      {"upRatio", r->parallel_up_bps / r->single_up_bps},
                      {"downRatio", r->parallel_down_bps / r->single_down_bps},
                      {"protocol", json_or_null(r->protocol)},
                      {"quicUp", json_or_null(r->quic_up_bps)}});
}

Reply cloud_speedtest_forget(DaemonState st, Request& req) {
  if (!check_csrf(req.headers, st.csrf_token)) co_return csrf_refusal();
  // Copied out because the client is a temporary that ends with this statement. It is the same key
  // under which `cloud_status` looks for the saved record, so the next status shows none for this
  // server.
  const std::string base = client_of(st).base_url;
  co_await rt::run_blocking([&] { cloud::forget_speedtest(base); });
  co_return cloud_ok();
}

}  // namespace

void add_cloud_file_routes(server::Router& router, const DaemonState& state) {
  using H = Reply (*)(DaemonState, Request&);
  // Each route keeps its own copy of the state, and each request passes a further copy by value to
  // the handler, whose coroutine frame owns it across its suspensions. The lambda is no coroutine
  // itself, so its captures are not used after it returns.
  const auto add = [&](std::string_view path, std::string_view method, RouteSpec spec, H h) {
    router.route(path, method, std::move(spec), [st = state, h](Request& req) -> Reply { return h(st, req); });
  };
  add("/api/cloud/status", "GET", RouteSpec{}, cloud_status);
  add("/api/cloud/progress", "GET", RouteSpec{}, cloud_progress);
  add("/api/cloud/list", "POST", body_of(kPathReq), cloud_list);
  add("/api/cloud/mkdir", "POST", body_of(kPathReq), cloud_mkdir);
  add("/api/cloud/rm", "POST", body_of(kRmReq), cloud_rm);
  add("/api/cloud/rename", "POST", body_of(kRenameReq), cloud_rename);
  add("/api/cloud/move", "POST", body_of(kMoveReq), cloud_move);
  add("/api/cloud/copy", "POST", body_of(kMoveReq), cloud_copy);
  add("/api/cloud/upload", "POST", body_of(kUploadReq), cloud_upload);
  add("/api/cloud/upload-confirm", "POST", body_of(kConfirmReq), cloud_upload_confirm);
  add("/api/cloud/download", "POST", body_of(kDownloadReq), cloud_download);
  add("/api/cloud/cancel", "POST", body_of(kCancelReq), cloud_cancel);
  // The last three take any body because they act on the whole table or on the server's record;
  // the CSRF check in the handler works on the headers alone.
  add("/api/cloud/cancel-all", "POST", any_body(), cloud_cancel_all);
  add("/api/cloud/speedtest", "POST", any_body(), cloud_speedtest);
  add("/api/cloud/speedtest-forget", "POST", any_body(), cloud_speedtest_forget);
}

}  // namespace zorva::webd
