// The handlers of the file API: decode, refuse without cloud storage, sign in,
// clean the paths, then one operation of the engine or of file_api.
#include "cloud/file_routes.hpp"

#include <array>
#include <functional>

#include <zorva/core/json.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/texts.hpp>

#include "cloud/cloud.hpp"
#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "cloud/file_api.hpp"
#include "cloud/route_support.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

using Reply = asio::awaitable<Response>;

// ------------------------------------------------------------------ decoding

// `dir` of a path query: decimal digits with an optional '+', at most 255.
Expected<std::optional<std::uint8_t>, Response> path_query_dir(const Request& req) {
  // The result has two layers: the outer one fails only on a bad value, and the inner optional is
  // empty when the query has no `dir` at all. Callers must test the outer layer before they read
  // the inner one.
  auto it = req.query_fields.find("dir");
  if (it == req.query_fields.end()) return std::optional<std::uint8_t>();
  auto n = parse_unsigned(it->second);
  // The range test has to come before the narrowing cast. Without it `dir=257` would become 1,
  // which storage_file_delete takes as the order to delete a folder.
  if (!n || *n > 255) return unexpected(bad_query("dir"));
  return std::optional<std::uint8_t>(static_cast<std::uint8_t>(*n));
}

// Reads a record of text members: `required` of them must be present.
template <std::size_t N>
std::array<std::optional<std::string>, N> read_texts(json::Reader& r, std::string_view name,
                                                     const std::array<std::string_view, N>& fields) {
  // A slot stays empty until its member is read, so a missing member can be told from one that
  // holds an empty string.
  std::array<std::optional<std::string>, N> out;
  auto form = r.read_struct(name, fields, [&](std::size_t i, json::Reader& f) { out[i] = f.read_string(); });
  // The check runs in the order of `fields`, so with several members missing the first one listed
  // is named. The readers below dereference their slots without a test and so rely on no empty
  // slot getting past this loop.
  for (std::size_t i = 0; i < N; ++i)
    if (!out[i]) r.missing_field(form, name, N, fields[i]);
  return out;
}

// The body that opens a multipart upload. `max_part_size` is empty both when the member is absent
// and when it is null.
struct InitReq {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> max_part_size;
};
InitReq read_init(json::Reader& r) {
  InitReq q;
  // Flags record what was present, because the values cannot: a body with `"size": 0` leaves
  // q.size at the same 0 it starts with, yet must not count as missing.
  bool path = false, size = false;
  constexpr std::array<std::string_view, 3> fields = {"path", "size", "maxPartSize"};
  // The index passed to the callback is the position in `fields`, so a change to the order of that
  // array must be made in the branches too.
  auto form = r.read_struct("UploadInitReq", fields, [&](std::size_t i, json::Reader& f) {
    if (i == 0) {
      q.path = f.read_string();
      path = true;
    } else if (i == 1) {
      q.size = f.read_u64();
      size = true;
    } else if (!f.read_null()) {
      q.max_part_size = f.read_u64();
    }
  });
  if (!path) r.missing_field(form, "UploadInitReq", 3, "path");
  if (!size) r.missing_field(form, "UploadInitReq", 3, "size");
  return q;
}

std::string read_upload_id(json::Reader& r) {
  constexpr std::array<std::string_view, 1> fields = {"uploadId"};
  // The array is a temporary, but it lives until the whole return expression is done, so the
  // string can be moved out of it without a named copy.
  return std::move(*read_texts<1>(r, "UploadFinishReq", fields)[0]);
}
std::string read_mkdir(json::Reader& r) {
  constexpr std::array<std::string_view, 1> fields = {"path"};
  return std::move(*read_texts<1>(r, "MkdirReq", fields)[0]);
}
CopyMoveReq read_rename(json::Reader& r) {
  constexpr std::array<std::string_view, 2> fields = {"from", "to"};
  auto t = read_texts<2>(r, "RenameReq", fields);
  // A rename body carries only the two paths. The last two members are fixed here and are not read
  // from the client, unlike in read_copy_move.
  return CopyMoveReq{std::move(*t[0]), std::move(*t[1]), true, false};
}
CopyMoveReq read_copy_move(json::Reader& r) {
  CopyMoveReq q;
  bool from = false, to = false;
  constexpr std::array<std::string_view, 4> fields = {"from", "to", "overwrite", "dir"};
  auto form = r.read_struct("CopyMoveReq", fields, [&](std::size_t i, json::Reader& f) {
    switch (i) {
      case 0: q.from = f.read_string(); from = true; break;
      case 1: q.to = f.read_string(); to = true; break;
      // The order of the two tests matters: a null ends the expression as false, and only a value
      // that is not null is read as a boolean. An absent member never gets here and keeps the
      // default of CopyMoveReq.
      case 2: q.overwrite = !f.read_null() && f.read_bool(); break;
      default: q.dir = !f.read_null() && f.read_bool(); break;
    }
  });
  if (!from) r.missing_field(form, "CopyMoveReq", 4, "from");
  if (!to) r.missing_field(form, "CopyMoveReq", 4, "to");
  return q;
}

// ------------------------------------------------------------------ gates

// The upload target of PUT /storage/file and of init: a file of one of the
// caller's send batches (any plan; the send service admits it), or a path
// of the caller's own space (paid plans only).
struct UploadTarget {
  // The signed-in account together with the path it may write to. The path is relative to the
  // account's space and already cleaned, for example `.send/<id>/a.txt` or `docs/a.txt`.
  Account account;
  std::string path;
};
// Decides by the first path component which of the two gates applies, then returns either the
// target or the finished refusal. It dereferences s->cloud without a test, so a caller must have
// run not_configured first, as both do.
asio::awaitable<std::variant<UploadTarget, Response>> send_upload_guard(const std::shared_ptr<AppState>& s,
                                                                       const HeaderMap& headers,
                                                                       std::string raw) {
  // `t`, and later `rest` and `id`, are views into `raw`. They stay valid across the awaits below
  // because `raw` is taken by value and so lives in the coroutine's own frame.
  std::string_view t = trim_unicode(raw);
  // Taken from the raw text, because the loops below strip the trailing slashes from `t`. The
  // answer is only used after sign-in, so a caller who is not signed in gets that refusal first.
  const bool folder_form = names_a_folder(raw);
  while (!t.empty() && t.front() == '/') t.remove_prefix(1);
  while (!t.empty() && t.back() == '/') t.remove_suffix(1);
  // The whole first component must match. `/.send/x/a` and a bare `.send` enter this branch, while
  // `.sendx/a` is an ordinary path of the caller's own space.
  if (t.substr(0, t.find('/')) == ".send") {
    auto who = co_await cloud_auth_account(s, headers);
    if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
    Account account = std::get<Account>(std::move(who));
    if (folder_form) co_return Response::json_error(400, texts::kFolderPathForFile);
    // Without the send service there is no batch to admit the file into:
    // the folder is the reserved name it is.
    CloudConfig& c = *s->cloud;
    if (!c.check_send_open) co_return Response::json_error(400, texts::kSendReserved);
    // 6 is the length of `.send/`, so `.send/ID/a.txt` leaves `ID/a.txt`. A bare `.send` has 5
    // characters and gives an empty rest, which the missing slash then refuses.
    std::string_view rest = t.size() > 6 ? t.substr(6) : std::string_view();
    auto slash = rest.find('/');
    if (slash == std::string_view::npos) co_return Response::json_error(400, texts::kInvalidSendPath);
    std::string_view id = rest.substr(0, slash);
    if (!is_hex_id32(id)) co_return Response::json_error(400, texts::kInvalidSendId);
    // Only the part after the id is cleaned, and it may itself contain slashes. The target is then
    // rebuilt from the fixed folder name, the checked id and the cleaned remainder, not from the
    // client's spelling.
    auto file = clean_path(rest.substr(slash + 1), false);
    if (!file) co_return Response::json_error(400, file.error().text);
    std::string target = ".send/" + std::string(id) + "/" + *file;
    std::string owner = account.sub;
    // The service is asked about the same cleaned string that is returned, so the path admitted is
    // the path written. An empty answer means the file is admitted.
    if (auto refusal = co_await c.check_send_open(owner, target)) co_return std::move(*refusal);
    co_return UploadTarget{std::move(account), std::move(target)};
  }
  // From here on the path is an ordinary one, under the stricter sign-in. The cleaning starts
  // again from `raw`, since `t` was trimmed only to recognise the send folder.
  auto who = co_await cloud_user(s, headers);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  if (folder_form) co_return Response::json_error(400, texts::kFolderPathForFile);
  auto path = clean_path(raw, false);
  if (!path) co_return Response::json_error(400, path.error().text);
  co_return UploadTarget{std::get<Account>(std::move(who)), std::move(*path)};
}

// The steps of the routes of a path query: the query, cloud storage on, a
// sign-in of any plan, the path cleaned.
struct PathCall {
  // What a path query comes to once every step has passed. `dir` is carried along for all three
  // routes, but only storage_file_delete looks at it.
  Account account;
  std::string path;
  std::optional<std::uint8_t> dir;
};
asio::awaitable<std::variant<PathCall, Response>> path_call(const std::shared_ptr<AppState>& s, const Request& req,
                                                            bool allow_empty) {
  // A malformed `dir` is refused before the sign-in, so that answer does not depend on who is
  // calling.
  auto dir = path_query_dir(req);
  if (!dir) co_return std::move(dir).error();
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  // `allow_empty` is true only for the listing, where an empty path is a valid request.
  // Downloading and deleting need a name.
  auto path = clean_path(query_text(req, "path"), allow_empty);
  if (!path) co_return Response::json_error(400, path.error().text);
  co_return PathCall{std::get<Account>(std::move(who)), std::move(*path), *dir};
}

// ------------------------------------------------------------------ handlers

Reply storage_status(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  // Dereferenced without a test here and in the handlers below: they rely on signed_in to have
  // already refused a server without cloud storage.
  CloudConfig& c = *s->cloud;
  // The month is worked out once, so the counters asked for and the month shown in the reply agree
  // even if the request runs across the end of a month.
  const std::string month = month_key(c.unix_now());
  auto figures = co_await account_status(c, account.sub, account.plan, month);
  if (!figures) co_return cloud_error_response(std::move(figures).error());
  const CloudLimits l = plan_limits(c, account.plan);
  Json body = {{"enabled", true},
               {"limits", {{"egressBytes", l.egress}, {"ingressBytes", l.ingress}, {"storageBytes", l.storage}}},
               {"plan", std::string(plan_name(account.plan))},
               {"traffic", {{"egress", figures->egress}, {"ingress", figures->ingress}, {"month", month}}},
               {"usage", {{"bytes", figures->bytes}, {"objects", figures->objects}}}};
  co_return Response::json(200, body);
}

Reply storage_quic_info(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  // The record is fetched once, so the address and the certificate hash in the reply come from the
  // same one. A server without it answers 200 with `enabled` false, not an error.
  auto plane = s->quic_info.get();
  if (!plane) co_return Response::json(200, Json{{"enabled", false}});
  co_return Response::json(200, Json{{"addr", plane->addr},
                                     {"alpn", server::texts::kCloudQuicAlpn},
                                     {"certSha256", plane->cert_sha256},
                                     {"enabled", true}});
}

Reply storage_list(std::shared_ptr<AppState> s, Request& req) {
  auto call = co_await path_call(s, req, true);
  if (auto* refusal = std::get_if<Response>(&call)) co_return std::move(*refusal);
  const PathCall q = std::get<PathCall>(std::move(call));
  auto entries = co_await list_entries(*s->cloud, q.account.sub, q.path);
  if (!entries) co_return cloud_error_response(std::move(entries).error());
  // The reply gives the cleaned path, which may differ from the text the client sent.
  co_return Response::json(200, Json{{"entries", std::move(*entries)}, {"path", q.path}});
}

Reply storage_file_put(std::shared_ptr<AppState> s, Request& req) {
  // The value is not used for an upload, but a malformed one is still refused: `dir=300` fails
  // here just as it does on the other routes of this path.
  if (auto dir = path_query_dir(req); !dir) co_return std::move(dir).error();
  // send_upload_guard does not go through signed_in, so this test must stand before it; the guard
  // uses s->cloud at once.
  if (auto off = not_configured(*s)) co_return std::move(*off);
  auto guarded = co_await send_upload_guard(s, req.headers, query_text(req, "path"));
  if (auto* refusal = std::get_if<Response>(&guarded)) co_return std::move(*refusal);
  UploadTarget target = std::get<UploadTarget>(std::move(guarded));
  // The size must be known before the first body byte is read, because put_body reserves that
  // amount up front. It then holds the body to it: with 10 declared, a body of 9 or 11 bytes ends
  // in a 400.
  auto size = declared_size(req.headers);
  if (!size) co_return Response::json_error(411, texts::kSizeRequired);
  const Plan plan = target.account.plan;
  if (auto refusal = check_send_file_size(plan == Plan::Free, target.path, *size)) co_return std::move(*refusal);
  UploadActor actor = UserActor{target.account.sub};
  auto stored = co_await put_body(s->cloud, actor, target.path, *req.stream, *size, plan);
  if (!stored) co_return std::move(stored).error();
  co_return Response::json(200, *stored);
}

Reply storage_file_get(std::shared_ptr<AppState> s, Request& req) {
  auto call = co_await path_call(s, req, false);
  if (auto* refusal = std::get_if<Response>(&call)) co_return std::move(*refusal);
  const PathCall q = std::get<PathCall>(std::move(call));
  std::string key = user_object_path(q.account.sub, q.path);
  // With no slash in the path, rfind gives npos, and adding 1 wraps it to 0, so the whole path is
  // the name. For `a/b.txt` the slash is at 1 and the name starts at 2, giving `b.txt`.
  std::string name = q.path.substr(q.path.rfind('/') + 1);
  if (name.empty()) name = texts::kDownloadName;
  // The traffic of the download is put on the same account that owns the object.
  std::string payer = q.account.sub;
  std::optional<Plan> plan = q.account.plan;
  co_return co_await stream_download(s->cloud, key, name, payer, plan);
}

Reply storage_file_delete(std::shared_ptr<AppState> s, Request& req) {
  auto call = co_await path_call(s, req, false);
  if (auto* refusal = std::get_if<Response>(&call)) co_return std::move(*refusal);
  const PathCall q = std::get<PathCall>(std::move(call));
  // Only an explicit 1 deletes a folder. An absent `dir`, 0 or 2 all go to delete_file, so the
  // wider deletion has to be asked for.
  if (q.dir == std::optional<std::uint8_t>(1)) co_return co_await delete_folder(s->cloud, q.account.sub, q.path);
  co_return co_await delete_file(s->cloud, q.account.sub, q.path);
}

Reply storage_upload_init(std::shared_ptr<AppState> s, Request& req) {
  auto q = decode<InitReq>(req, read_init);
  if (!q) co_return std::move(q).error();
  if (auto off = not_configured(*s)) co_return std::move(*off);
  auto guarded = co_await send_upload_guard(s, req.headers, q->path);
  if (auto* refusal = std::get_if<Response>(&guarded)) co_return std::move(*refusal);
  UploadTarget target = std::get<UploadTarget>(std::move(guarded));
  const Plan plan = target.account.plan;
  // The same size rule as for a single PUT, applied to the announced size before an upload is
  // opened. complete_upload later compares the assembled parts with the size stored for the
  // upload.
  if (auto refusal = check_send_file_size(plan == Plan::Free, target.path, q->size)) co_return std::move(*refusal);
  UploadActor actor = UserActor{target.account.sub};
  co_return co_await init_upload(q->max_part_size, s->cloud, actor, target.path, q->size, plan);
}

// The caller of the routes that act on an upload by its id (any plan).
asio::awaitable<std::variant<UploadActor, Response>> upload_caller(const std::shared_ptr<AppState>& s,
                                                                   const Request& req) {
  // This settles only who is calling, not whether the upload is theirs. The operation that
  // receives the actor must compare owners, as complete_upload does with a 403 for another user's
  // upload.
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  UploadActor actor = UserActor{std::get<Account>(who).sub};
  co_return actor;
}

Reply storage_upload_part(std::shared_ptr<AppState> s, Request& req) {
  auto n = parse_unsigned(query_text(req, "n"));
  // The limit keeps the cast below exact: 4294967295 is the last number accepted, and 4294967296
  // would otherwise wrap to part 0.
  if (!n || *n > UINT32_MAX) co_return bad_query("n");
  auto caller = co_await upload_caller(s, req);
  if (auto* refusal = std::get_if<Response>(&caller)) co_return std::move(*refusal);
  UploadActor actor = std::get<UploadActor>(std::move(caller));
  // A missing size is not refused here, unlike in storage_file_put; the result goes to
  // put_upload_part as it is.
  auto declared = declared_size(req.headers);
  std::string id = query_text(req, "id");
  co_return co_await put_upload_part(declared, s->cloud, actor, id, *req.stream, static_cast<std::uint32_t>(*n));
}

Reply storage_upload_status(std::shared_ptr<AppState> s, Request& req) {
  auto caller = co_await upload_caller(s, req);
  if (auto* refusal = std::get_if<Response>(&caller)) co_return std::move(*refusal);
  UploadActor actor = std::get<UploadActor>(std::move(caller));
  co_return co_await upload_status(s->cloud, actor, query_text(req, "id"));
}

Reply storage_upload_complete(std::shared_ptr<AppState> s, Request& req) {
  auto id = decode<std::string>(req, read_upload_id);
  if (!id) co_return std::move(id).error();
  auto caller = co_await upload_caller(s, req);
  if (auto* refusal = std::get_if<Response>(&caller)) co_return std::move(*refusal);
  UploadActor actor = std::get<UploadActor>(std::move(caller));
  // An error arrives as a finished response, such as 404 for an unknown id or 400 for a part that
  // was not uploaded, so it is passed on unchanged. Success is the JSON record of the stored size.
  auto done = co_await complete_upload(s->cloud, actor, *id);
  if (!done) co_return std::move(done).error();
  co_return Response::json(200, *done);
}

Reply storage_upload_abort(std::shared_ptr<AppState> s, Request& req) {
  auto id = decode<std::string>(req, read_upload_id);
  if (!id) co_return std::move(id).error();
  auto caller = co_await upload_caller(s, req);
  if (auto* refusal = std::get_if<Response>(&caller)) co_return std::move(*refusal);
  UploadActor actor = std::get<UploadActor>(std::move(caller));
  co_return co_await abort_upload(s->cloud, actor, *id);
}

Reply storage_mkdir(std::shared_ptr<AppState> s, Request& req) {
  auto raw = decode<std::string>(req, read_mkdir);
  if (!raw) co_return std::move(raw).error();
  // Making a folder takes the same stricter gate as an upload into the caller's own space, while
  // deleting, renaming and moving are open to any plan.
  auto who = co_await signed_in(s, req, cloud_user);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  auto path = clean_path(*raw, false);
  if (!path) co_return Response::json_error(400, path.error().text);
  co_return co_await make_folder(s->cloud, account.sub, *path);
}

// Rename, move and copy: the body, cloud storage on, the sign-in `gate`.
asio::awaitable<std::variant<std::pair<Account, CopyMoveReq>, Response>> paths_request(
    const std::shared_ptr<AppState>& s, const Request& req, CopyMoveReq (*read)(json::Reader&), Gate gate) {
  // `read` selects the accepted body: read_rename takes two members, read_copy_move four. Both
  // give a CopyMoveReq, so the steps after this are shared. The two paths leave this function as
  // the client wrote them, since it does not call clean_path.
  auto q = decode<CopyMoveReq>(req, read);
  if (!q) co_return std::move(q).error();
  auto who = co_await signed_in(s, req, gate);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  co_return std::make_pair(std::get<Account>(std::move(who)), std::move(*q));
}

Reply storage_rename(std::shared_ptr<AppState> s, Request& req) {
  auto r = co_await paths_request(s, req, read_rename, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&r)) co_return std::move(*refusal);
  // Alternative 0 is the pair, safe to take only because the refusal was returned above. It is
  // moved into a local that is not const, so `q` can be moved on in the next call.
  auto [account, q] = std::get<0>(std::move(r));
  co_return co_await rename_path(s->cloud, account.sub, std::move(q));
}

Reply storage_move(std::shared_ptr<AppState> s, Request& req) {
  // The client may set `overwrite` and `dir` here, which is the difference from a rename at this
  // level.
  auto r = co_await paths_request(s, req, read_copy_move, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&r)) co_return std::move(*refusal);
  auto [account, q] = std::get<0>(std::move(r));
  co_return co_await move_paths(s->cloud, account.sub, std::move(q));
}

Reply storage_copy(std::shared_ptr<AppState> s, Request& req) {
  // Unlike rename and move, a copy needs the stricter sign-in, because it adds content instead of
  // giving existing content another path.
  auto r = co_await paths_request(s, req, read_copy_move, cloud_user);
  if (auto* refusal = std::get_if<Response>(&r)) co_return std::move(*refusal);
  auto [account, q] = std::get<0>(std::move(r));
  // The whole account is handed over, its plan included, where rename and move pass only `sub`.
  co_return co_await copy_paths(s->cloud, std::move(account), std::move(q));
}

}  // namespace

FileRoutes file_routes(std::shared_ptr<AppState> s) {
  // The handlers are matched to the members by position alone. They must stay in the order
  // FileRoutes declares them: all members have the same type, so two swapped lines would still
  // compile and serve the wrong route.
  return FileRoutes{bind_route(s, storage_status),
                    bind_route(s, storage_quic_info),
                    bind_route(s, storage_list),
                    bind_route(s, storage_file_put),
                    bind_route(s, storage_file_get),
                    bind_route(s, storage_file_delete),
                    bind_route(s, storage_upload_init),
                    bind_route(s, storage_upload_status),
                    bind_route(s, storage_upload_part),
                    bind_route(s, storage_upload_complete),
                    bind_route(s, storage_upload_abort),
                    bind_route(s, storage_mkdir),
                    bind_route(s, storage_rename),
                    bind_route(s, storage_move),
                    bind_route(s, storage_copy)};
}

}  // namespace zorva::server::cloud
