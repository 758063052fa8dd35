// The handlers of share links: decode, refuse without cloud storage, sign in
// (owners) or charge the visitor's budget (public), then the rules of
// shares.cpp and the statements of share_store.cpp.
#include "cloud/share_routes.hpp"

#include <limits>

#include <zorva/core/json.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/share_texts.hpp>

#include "cloud/cloud.hpp"
#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "cloud/file_api.hpp"
#include "cloud/route_support.hpp"
#include "cloud/share_store.hpp"
#include "cloud/shares.hpp"
#include "session/hub_util.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

using Reply = asio::awaitable<Response>;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::size_t kNameMax = 100;
constexpr std::size_t kMessageMax = 255;
// The owner's list holds the newest links only.
constexpr std::int64_t kListLimit = 500;

// A count or lifetime of the request as a signed column value: values of
// 2^63 and more are the largest one (read as signed they would be an expiry
// in the past or a limit already spent).
std::int64_t clamp_i64(std::uint64_t v) { return v > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(v); }

// now + secs, at most the largest signed value.
std::int64_t expiry_after(std::int64_t now, std::uint64_t secs) {
  // Clamping `secs` alone is not enough: any positive `now` plus the largest signed value
  // overflows, and the result is then that largest value.
  std::int64_t out = 0;
  if (__builtin_add_overflow(now, clamp_i64(secs), &out)) return kI64Max;
  return out;
}

// The last path component (the whole path without "/").
std::string last_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An absent value is written as an explicit JSON null, so the member is present in the reply
// either way.
Json opt_json(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }
Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// ------------------------------------------------------------------ bodies

struct ShareReq {
  std::string path;
  bool dir = false;
  std::optional<std::string> password;
  // On creation an absent value and 0 mean the same for the lifetime and the download limit: none
  // is set.
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
  std::optional<std::string> name;
  std::optional<std::string> message;
};
// read_struct hands back the index of a member's name in `fields`, so the order of that array and
// the case numbers must change together.
ShareReq read_share_req(json::Reader& r) {
  ShareReq q;
  // Records that the member was there, not that it holds text: a body without "path" is refused
  // here with 422, while an empty path gets through and is refused by clean_path with 400.
  bool path = false;
  constexpr std::array<std::string_view, 7> fields = {"path", "dir", "password", "expiresSecs", "maxDownloads",
                                                      "name", "message"};
  auto form = r.read_struct("ShareReq", fields, [&](std::size_t i, json::Reader& f) {
    switch (i) {
      case 0: q.path = f.read_string(); path = true; break;
      case 1: q.dir = f.read_bool(); break;
      case 2: q.password = read_opt_text(f); break;
      case 3: q.expires_secs = read_opt_u64(f); break;
      case 4: q.max_downloads = read_opt_u64(f); break;
      case 5: q.name = read_opt_text(f); break;
      default: q.message = read_opt_text(f); break;
    }
  });
  if (!path) r.missing_field(form, "ShareReq", fields.size(), "path");
  return q;
}

// Absent and empty differ here: an absent member leaves the stored setting alone, while 0 or an
// empty text clears it. A JSON null reads as absent, so it does not clear anything.
struct ShareUpdateReq {
  std::optional<std::uint64_t> expires_secs;
  std::optional<std::uint64_t> max_downloads;
  std::optional<std::string> password;
  std::optional<std::string> name;
  std::optional<std::string> message;
};
// No member is required, so an empty object is a valid update that changes no setting.
ShareUpdateReq read_update_req(json::Reader& r) {
  ShareUpdateReq q;
  constexpr std::array<std::string_view, 5> fields = {"expiresSecs", "maxDownloads", "password", "name", "message"};
  r.read_struct("ShareUpdateReq", fields, [&](std::size_t i, json::Reader& f) {
    switch (i) {
      case 0: q.expires_secs = read_opt_u64(f); break;
      case 1: q.max_downloads = read_opt_u64(f); break;
      case 2: q.password = read_opt_text(f); break;
      case 3: q.name = read_opt_text(f); break;
      default: q.message = read_opt_text(f); break;
    }
  });
  return q;
}

// ------------------------------------------------------------------ owner routes

// Whether the link's target is there (or still arriving): nothing, or 404.
// Store failures other than "not found" do not refuse the link.
asio::awaitable<std::optional<Response>> check_target(CloudConfig& c, const std::string& sub, const std::string& path,
                                                      bool dir) {
  if (dir) {
    // The closing slash keeps the search inside the folder: "docs/" does not match an object under
    // "docs2/".
    auto first = co_await c.store->first(user_root(sub) + "/" + path + "/");
    // A failed lookup passes just like a found object; only a lookup that worked and found nothing
    // goes on to the pending uploads.
    if (!first || *first) co_return std::nullopt;
    if (pending_uploads_under(c, sub, path, true)) co_return std::nullopt;
    co_return Response::json_error(404, texts::kNoSuchFolder);
  }
  auto meta = co_await c.store->head(user_object_path(sub, path));
  if (meta || !meta.error().not_found) co_return std::nullopt;
  if (pending_uploads_under(c, sub, path, false)) co_return std::nullopt;
  co_return Response::json_error(404, texts::kNoSuchFile);
}

// The cheap checks come first: body, sign-in, path and texts are settled before the store is
// asked, and the password is hashed only for a target that passed. The database connection is
// taken last, so it is not held during the store lookup or the hashing.
Reply create_share(std::shared_ptr<AppState> s, Request& req) {
  auto q = decode<ShareReq>(req, read_share_req);
  if (!q) co_return std::move(q).error();
  auto who = co_await signed_in(s, req, cloud_user);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  // signed_in has already refused when cloud storage is off, so `cloud` is set from here on.
  CloudConfig& c = *s->cloud;
  auto path = clean_path(q->path, false);
  if (!path) co_return Response::json_error(400, path.error().text);
  auto name = limit_text(q->name, "name", kNameMax);
  if (!name) co_return std::move(name).error();
  auto message = limit_text(q->message, "message", kMessageMax, true);
  if (!message) co_return std::move(message).error();
  if (auto missing = co_await check_target(c, account.sub, *path, q->dir)) co_return std::move(*missing);

  // The closing 0 is only a placeholder for `created_at`, which is set just before the insert.
  NewShare row{random_token(), account.sub, *path, q->dir, {}, 0};
  // An empty password means a link without one, so salt and hash both stay unset.
  if (q->password && !q->password->empty()) {
    auto stored = co_await stored_password(c, std::move(*q->password));
    if (!stored) co_return std::move(stored).error();
    row.settings.pass_salt = std::move(stored->first);
    row.settings.pass_hash = std::move(stored->second);
  }
  // A lifetime of 3600 at time 1,000,000 is stored as the instant 1,003,600; 0 leaves the link
  // without an expiry.
  if (q->expires_secs && *q->expires_secs != 0) row.settings.expires_at = expiry_after(c.unix_now(), *q->expires_secs);
  if (q->max_downloads && *q->max_downloads != 0) row.settings.max_downloads = clamp_i64(*q->max_downloads);
  row.settings.name = std::move(*name);
  row.settings.message = std::move(*message);

  auto conn = co_await cloud_db(c);
  if (!conn) co_return cloud_error_response(conn.error());
  row.created_at = c.unix_now();
  auto inserted = co_await insert_share(*conn, row);
  if (!inserted) co_return cloud_error_response(db_error("share insert: ", inserted.error()));
  // The log gets the hash of the subject, and neither the token nor the path: the token is what
  // opens the link.
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvShareCreated}, {"user", log_user_hash(account.sub)}, {"dir", row.is_dir}});
  co_return Response::json(200, Json{{"token", row.token}, {"url", share_url(c, row.token)}});
}

// Listing needs a sign-in of any plan, so an account that has left its paid plan still sees its
// links and can revoke them; creating and changing links takes a paid plan.
Reply list_shares(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  auto conn = co_await cloud_db(c);
  if (!conn) co_return cloud_error_response(conn.error());
  auto rows = co_await select_owner_shares(*conn, account.sub, kListLimit);
  Json shares = Json::array();
  if (rows)
    for (const auto& r : *rows)
      shares.push_back(Json{{"createdAt", r.created_at},
                            {"downloads", r.downloads},
                            {"expiresAt", opt_json(r.expires_at)},
                            {"hasPassword", r.has_password},
                            {"isDir", r.is_dir},
                            {"maxDownloads", opt_json(r.max_downloads)},
                            {"message", opt_json(r.message)},
                            {"name", opt_json(r.name)},
                            {"path", r.path},
                            {"revoked", r.revoked},
                            {"token", r.token},
                            {"url", share_url(c, r.token)}});
  co_return Response::json(200, Json{{"shares", std::move(shares)}});
}

// Loads the stored settings, changes the ones the request names and writes the whole set back.
// Both statements take the account's subject besides the token.
Reply update_share(std::shared_ptr<AppState> s, Request& req) {
  auto q = decode<ShareUpdateReq>(req, read_update_req);
  if (!q) co_return std::move(q).error();
  auto who = co_await signed_in(s, req, cloud_user);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  // limit_text serves only as a check here: its result is dropped, and patch_text below works on
  // the request's own text.
  if (auto name = limit_text(q->name, "name", kNameMax); !name) co_return std::move(name).error();
  if (auto message = limit_text(q->message, "message", kMessageMax, true); !message)
    co_return std::move(message).error();
  auto conn = co_await cloud_db(c);
  if (!conn) co_return cloud_error_response(conn.error());
  const std::string token = req.params["token"];
  auto loaded = co_await select_share_settings(*conn, token, account.sub);
  if (!loaded) co_return cloud_error_response(db_error("share load: ", loaded.error()));
  if (!*loaded) co_return Response::json_error(404, texts::kNoSuchShare);
  ShareSettings next = std::move(**loaded);
  const std::int64_t now = c.unix_now();
  // An absent name keeps the stored one, "  " clears it, and " Photos " is stored as "Photos".
  next.name = patch_text(next.name, q->name);
  next.message = patch_text(next.message, q->message);
  // Salt and hash are cleared or replaced as a pair, since a hash can only be checked with the
  // salt it was made with.
  if (q->password && q->password->empty()) {
    next.pass_salt.reset();
    next.pass_hash.reset();
  } else if (q->password) {
    auto stored = co_await stored_password(c, std::move(*q->password));
    if (!stored) co_return std::move(stored).error();
    next.pass_salt = std::move(stored->first);
    next.pass_hash = std::move(stored->second);
  }
  // The new lifetime runs from this update, not from the link's creation: 3600 means one hour from
  // now.
  if (q->expires_secs)
    next.expires_at = *q->expires_secs == 0 ? std::nullopt : std::optional(expiry_after(now, *q->expires_secs));
  if (q->max_downloads)
    next.max_downloads = *q->max_downloads == 0 ? std::nullopt : std::optional(clamp_i64(*q->max_downloads));
  auto written = co_await update_share_settings(*conn, token, account.sub, next);
  if (!written) co_return cloud_error_response(db_error("share update: ", written.error()));
  // The row was there when it was loaded but may have gone since, so the write can still end in
  // 404.
  if (!*written) co_return Response::json_error(404, texts::kNoSuchShare);
  co_return Response::json(200, Json{{"ok", true}});
}

// Needs only a sign-in of any plan. The subject goes into the statement with the token, and a call
// that revokes nothing is answered with 404.
Reply revoke_share(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  auto conn = co_await cloud_db(*s->cloud);
  if (!conn) co_return cloud_error_response(conn.error());
  auto revoked = co_await revoke_share_row(*conn, req.params["token"], account.sub);
  if (!revoked) co_return cloud_error_response(db_error("revoke: ", revoked.error()));
  if (!*revoked) co_return Response::json_error(404, texts::kNoSuchShare);
  co_return Response::json(200, Json{{"ok", true}});
}

// ------------------------------------------------------------------ public routes

// The visitor's view of a link.
Json share_summary(const ShareRow& share) {
  Json left = nullptr;
  // The count can be above the limit, for instance when the owner lowers it to 3 after 5
  // downloads: 3 - 5 is shown as 0. Null stands for a link without a limit.
  if (share.max_downloads) left = std::max<std::int64_t>(0, *share.max_downloads - share.downloads);
  // The visitor is given only the last component, "a.txt" for "work/2024/a.txt", so the owner's
  // folders above it are not shown.
  const std::string name = last_name(share.path);
  return Json{{"downloadsLeft", left},
              {"expiresAt", opt_json(share.expires_at)},
              {"message", opt_json(share.message)},
              {"name", name},
              {"title", share.name ? *share.name : name}};
}

// Describes a link to a visitor without counting a download: a folder link lists the entries of
// the browsed folder, a file link gives the size. A target that is not stored yet but still
// arriving gets the still-uploading reply instead of an empty list or 410.
Reply share_meta(std::shared_ptr<AppState> s, Request& req) {
  auto opened = co_await open_public_share(s, req, BudgetKind::share_meta, true);
  if (auto* refusal = std::get_if<Response>(&opened)) co_return std::move(*refusal);
  PublicShare v = std::get<PublicShare>(std::move(opened));
  CloudConfig& c = *v.caller.cloud;
  const ShareRow& share = v.share;
  const std::optional<Json>& brand = v.brand;

  Json body = share_summary(share);
  const std::string& owner = share.owner_sub;
  if (share.is_dir) {
    // An empty path is allowed and means the shared folder itself. clean_path refuses "." and ".."
    // components, so the joined path stays below the share: "docs" with "a/b" gives "docs/a/b".
    auto sub = clean_path(query_text(req, "path"), true);
    if (!sub) co_return Response::json_error(400, sub.error().text);
    const std::string browsed = sub->empty() ? share.path : share.path + "/" + *sub;
    auto entries = co_await list_entries(c, owner, browsed);
    if (!entries) co_return cloud_error_response(std::move(entries).error());
    auto pending = pending_uploads_under(c, owner, browsed, true);
    // Only a folder with nothing to list is answered as still uploading; if some entries are
    // there, they are listed and the uploads under way are reported in `pending`.
    if (pending && entries->empty()) co_return still_uploading_reply(*pending, brand);
    body["isDir"] = true;
    body["path"] = *sub;
    body["entries"] = std::move(*entries);
    body["pending"] = pending ? Json{{"declaredBytes", pending->declared_bytes},
                                     {"files", pending->count},
                                     {"uploadedBytes", pending->received_bytes}}
                              : Json(nullptr);
  } else {
    auto meta = co_await c.store->head(user_object_path(owner, share.path));
    if (!meta && meta.error().not_found) {
      // Pending uploads are looked up only after the store has reported the file as not found, so
      // a stored file is described even while a new upload to its path is running.
      if (auto pending = pending_uploads_under(c, owner, share.path, false))
        co_return still_uploading_reply(*pending, brand);
      co_return Response::json_error(410, texts::kSharedFileGone);
    }
    // Any other store failure says nothing about the file, so it must not be reported as gone.
    if (!meta) co_return cloud_error_response(CloudError::backend("head: " + meta.error().text));
    body["isDir"] = false;
    body["size"] = meta->size;
  }
  // `body` gets no `brand` member unless the brand is a JSON object.
  if (brand && brand->is_object()) body["brand"] = *brand;
  co_return Response::json(200, body);
}

// Resolves the link to one file, has the download counted and then streams it. The count comes
// before the first byte, and a refusal from it ends the request without any streaming.
Reply share_download(std::shared_ptr<AppState> s, Request& req) {
  auto opened = co_await open_public_share(s, req, BudgetKind::share_dl, false);
  if (auto* refusal = std::get_if<Response>(&opened)) co_return std::move(*refusal);
  PublicShare v = std::get<PublicShare>(std::move(opened));
  // A shared reference, not a plain one as in share_meta, because stream_download is handed the
  // configuration itself.
  std::shared_ptr<CloudConfig> c = v.caller.cloud;
  const std::string& token = v.token;
  const ShareRow& share = v.share;
  std::string path = share.path;
  if (share.is_dir) {
    // Unlike in share_meta, an empty path is refused: a folder link serves one named file at a
    // time, not the folder.
    auto sub = clean_path(query_text(req, "path"), false);
    if (!sub) co_return Response::json_error(400, sub.error().text);
    path += "/" + *sub;
  }
  // This has to stay ahead of the count, so that a visitor does not use up a download on a file
  // that is still arriving. It also holds back a file that is already stored while an upload to
  // the same path is pending.
  if (auto pending = pending_uploads_under(*c, share.owner_sub, path, false))
    co_return still_uploading_reply(*pending, std::nullopt);
  if (auto refused = co_await count_share_download(*c, token, share, v.caller.client)) co_return std::move(*refused);
  std::string key = user_object_path(share.owner_sub, path);
  std::string name = last_name(path);
  // The owner of the link is passed on as the payer, not the visitor, who may have no account.
  std::string payer = share.owner_sub;
  co_return co_await stream_download(c, key, name, payer, std::nullopt);
}

}  // namespace

// The initializers are positional, so their order must match the members of ShareRoutes. The four
// owner handlers sign in themselves and are bound directly; the two visitor handlers go through
// public_route. Each binding is given its own copy of the state pointer.
ShareRoutes share_routes(std::shared_ptr<AppState> s) {
  return ShareRoutes{bind_route(s, create_share), bind_route(s, list_shares),  bind_route(s, update_share),
                     bind_route(s, revoke_share), public_route(s, share_meta), public_route(s, share_download)};
}

}  // namespace zorva::server::cloud
