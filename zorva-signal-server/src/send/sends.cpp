/*
 * Handles the life of a send over HTTP: create it, list it, turn its uploaded folder into a share
 * link, and delete it. The handlers sign the caller in, work on database rows through the send
 * store and on files under the owner's .send/<id> folder in object storage, and turn failures into
 * replies. Uploads are tied in through check_send_open, which install_send_checks hooks into the
 * cloud configuration. Deletion first lowers the expiry so that completion is refused, then claims
 * the purge in the database, and removes files and link last.
 */
#include "send/sends.hpp"

#include <limits>

#include <zorva/core/utf8.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/send_texts.hpp>

#include "cloud/cloud_store.hpp"
#include "cloud/engine.hpp"
#include "cloud/route_support.hpp"
#include "cloud/share_store.hpp"
#include "cloud/shares.hpp"
#include "send/send_store.hpp"
#include "session/hub_util.hpp"

namespace zorva::server::send {

namespace asio = boost::asio;
using namespace cloud;
using Json = nlohmann::json;

namespace {

using Reply = asio::awaitable<Response>;

// The ceiling for values that would not fit a signed 64-bit column: an overflowing expiry and a
// huge download limit.
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMaxActive = 50;
// Above kMaxActive, and the list query and the creation count both look at sends that expire after
// now, so the owner's active sends normally fit in one reply.
constexpr std::int64_t kListLimit = 100;
// One hour in seconds. It raises short requests and has no effect on the defaults, which are
// longer.
constexpr std::int64_t kMinTtl = 3600;
// 500 MiB (500 * 1024 * 1024). Here it is only reported to the client in send_limits.
constexpr std::uint64_t kFreeMaxFile = 524288000;

// Relative to the owner's storage root. The same string is stored as the link's path and used to
// delete that link, and check_send_open parses this form, so a change here must be made there and
// in the storage listings too.
std::string send_folder(const std::string& id) { return ".send/" + id; }

Json limits_json(const CloudLimits& l) {
  return Json{{"egressBytes", l.egress}, {"ingressBytes", l.ingress}, {"storageBytes", l.storage}};
}

// The first `max` characters of the trimmed text, trimmed again; nothing
// when that is empty.
std::optional<std::string> cut_name(const std::optional<std::string>& text, std::size_t max) {
  if (!text) return std::nullopt;
  std::string_view t = core::trim_unicode_whitespace(*text);
  std::size_t at = 0;
  // Counts code points while `at` moves in bytes, so the cut falls between characters and not
  // inside a UTF-8 sequence. With max 3, "ab cd" is cut to "ab " and the second trim leaves "ab".
  for (std::size_t n = 0; at < t.size() && n < max; ++n) (void)core::next_code_point(t, at);
  t = core::trim_unicode_whitespace(t.substr(0, at));
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Used for a new link and for one that already existed, so a client that repeats a completion gets
// the same form of answer.
Response link_reply(const CloudConfig& c, const std::string& token, std::int64_t expires_at) {
  return Response::json(200, Json{{"expiresAt", expires_at}, {"token", token}, {"url", share_url(c, token)}});
}

// ------------------------------------------------------------------ bodies

struct SendCreateReq {
  std::optional<std::string> name;
  std::optional<std::string> message;
  // Requested lifetime in seconds. Null leaves it unset, and send_lifetime treats zero and
  // negative values the same way.
  std::optional<std::int64_t> expires_secs;
};
SendCreateReq read_create(json::Reader& r) {
  SendCreateReq q;
  // The position in this array is the index the callback receives, so the order must stay in step
  // with the branches below.
  constexpr std::array<std::string_view, 3> fields = {"name", "message", "expiresSecs"};
  r.read_struct("SendCreateReq", fields, [&](std::size_t i, json::Reader& f) {
    if (i == 0) q.name = read_opt_text(f);
    else if (i == 1) q.message = read_opt_text(f);
    else if (!f.read_null()) q.expires_secs = f.read_i64();
  });
  return q;
}

struct SendCompleteReq {
  std::optional<std::string> password;
  // Unset and 0 both mean that the link gets no download limit.
  std::optional<std::uint64_t> max_downloads;
};
SendCompleteReq read_complete(json::Reader& r) {
  SendCompleteReq q;
  // As in read_create, the positions here select the branch. The last branch takes every index but
  // 0, so a new field needs a branch of its own.
  constexpr std::array<std::string_view, 2> fields = {"password", "maxDownloads"};
  r.read_struct("SendCompleteReq", fields, [&](std::size_t i, json::Reader& f) {
    if (i == 0) q.password = read_opt_text(f);
    else if (!f.read_null()) q.max_downloads = f.read_u64();
  });
  return q;
}

// ------------------------------------------------------------------ handlers

Reply create_send(std::shared_ptr<AppState> s, Request& req) {
  // A body that does not decode is refused before the sign-in is looked up.
  auto q = decode<SendCreateReq>(req, read_create);
  if (!q) co_return std::move(q).error();
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  // A message that breaks the limit is answered with an error, whereas an overlong name is
  // silently cut to 100 characters further down.
  auto message = limit_text(q->message, "message", 255, true);
  if (!message) co_return std::move(message).error();
  const std::int64_t now = c.unix_now();
  std::int64_t expires = 0;
  // The lifetime is at most 2592000, so the sum can only overflow for a clock value close to the
  // maximum. The expiry then stays at the maximum instead of wrapping to a negative time, which
  // would count as expired.
  if (__builtin_add_overflow(now, send_lifetime(account.plan, q->expires_secs), &expires)) expires = kI64Max;
  NewSend row{random_token(), account.sub, cut_name(q->name, 100), std::move(*message), now, expires};
  auto conn = co_await cloud_db(c);
  if (!conn) co_return cloud_error_response(conn.error());
  // The same `now` set created_at and expires_at, so the count of active sends and the new row are
  // judged against one moment.
  auto inserted = co_await insert_send_below(*conn, row, now, kMaxActive);
  if (!inserted) co_return cloud_error_response(CloudError::backend("pg: " + inserted.error().text));
  if (!*inserted) co_return Response::json_error(429, texts::kTooManySends);
  log_event(Level::Info, texts::kLogTarget,
            {{"event", texts::kEvSendOpen},
             {"user", log_user_hash(account.sub)},
             {"plan", std::string(plan_name(account.plan))}});
  // The reply starts from the plan's limits, and the path tells the client which folder to upload
  // into.
  Json body = send_limits(c, account.plan);
  body["id"] = row.id;
  body["path"] = send_folder(row.id);
  body["expiresAt"] = row.expires_at;
  co_return Response::json(200, body);
}

Reply list_sends(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  auto conn = co_await cloud_db(c);
  if (!conn) co_return cloud_error_response(conn.error());
  auto rows = co_await select_active_sends(*conn, account.sub, c.unix_now(), kListLimit);
  if (!rows) co_return cloud_error_response(CloudError::backend("pg: " + rows.error().text));
  // A failed usage query does not fail the list: the total is then shown as 0, as is a negative
  // stored value.
  auto stored = co_await select_usage_bytes(*conn, account.sub);
  const std::int64_t bytes = stored && *stored > 0 ? *stored : 0;
  Json sends = Json::array();
  for (const auto& r : *rows) {
    // This lists the object store once per send, in turn, so the time of the request grows with
    // the number of sends.
    SendUsage u = co_await send_usage(c, account.sub, r.id);
    sends.push_back(Json{{"bytes", u.bytes},
                         {"completedAt", r.completed_at ? Json(*r.completed_at) : Json(nullptr)},
                         {"createdAt", r.created_at},
                         {"downloads", r.token ? r.downloads : 0},
                         {"expiresAt", r.expires_at},
                         {"files", u.files},
                         {"hasPassword", r.has_password},
                         {"id", r.id},
                         {"maxDownloads", r.token && r.max_downloads ? Json(*r.max_downloads) : Json(nullptr)},
                         {"message", r.message ? Json(*r.message) : Json(nullptr)},
                         {"name", r.name ? Json(*r.name) : Json(nullptr)},
                         {"token", r.token ? Json(*r.token) : Json(nullptr)},
                         {"url", r.token ? Json(share_url(c, *r.token)) : Json(nullptr)}});
  }
  Json body = send_limits(c, account.plan);
  body["plan"] = std::string(plan_name(account.plan));
  body["sends"] = std::move(sends);
  body["usage"] = Json{{"bytes", bytes}};
  co_return Response::json(200, body);
}

Reply complete_send(std::shared_ptr<AppState> s, Request& req) {
  SendCompleteReq opts;
  // The body is optional. Without one the link gets neither a password nor a download limit.
  if (req.json) {
    auto q = decode<SendCompleteReq>(req, read_complete);
    if (!q) co_return std::move(q).error();
    opts = std::move(*q);
  }
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  CloudConfig& c = *s->cloud;
  const std::string id = req.params["id"];
  // The id becomes part of a storage path, so its form is checked before any lookup. A malformed
  // id gets the same 404 as an unknown one.
  if (!is_hex_id32(id)) co_return Response::json_error(404, texts::kNoSuchSend);
  auto conn = co_await cloud_db(c);
  if (!conn) co_return cloud_error_response(conn.error());
  auto send = co_await select_send(*conn, id, account.sub);
  if (!send) co_return cloud_error_response(CloudError::backend("pg: " + send.error().text));
  if (!*send) co_return Response::json_error(404, texts::kNoSuchSend);
  const SendRecord rec = std::move(**send);
  // This comes before the token test, so an expired send answers 410 even when it already has a
  // link. It also stops a send that was deleted, since select_send still returns purged rows and
  // delete_send has lowered their expiry.
  if (rec.expires_at <= c.unix_now()) co_return Response::json_error(410, texts::kSendExpired);
  // A repeated completion returns the existing link, and the password and download limit of this
  // request are ignored.
  if (rec.share_token) co_return link_reply(c, *rec.share_token, rec.expires_at);
  // Files still on their way would not be in the listing below, so completion waits until no
  // upload is pending under the folder.
  if (pending_uploads_under(c, account.sub, send_folder(id), true))
    co_return Response::json_error(409, texts::kStillUploading);
  const SendUsage usage = co_await send_usage(c, account.sub, id);
  if (usage.files == 0) co_return Response::json_error(400, texts::kNoFiles);

  // The creation time is a placeholder of 0 here and is filled in just before the write, because
  // hashing the password may take time.
  NewShare link{random_token(), account.sub, send_folder(id), true, {}, 0};
  // An empty password counts as none. Salt and hash are set together or not at all.
  if (opts.password && !opts.password->empty()) {
    auto stored = co_await stored_password(c, std::move(*opts.password));
    if (!stored) co_return std::move(stored).error();
    link.settings.pass_salt = std::move(stored->first);
    link.settings.pass_hash = std::move(stored->second);
  }
  // The link ends at the same moment as the send.
  link.settings.expires_at = rec.expires_at;
  // The limit arrives unsigned. A request of 9223372036854775808 is one above the signed maximum,
  // so it is lowered to 9223372036854775807 before the cast, which would otherwise give a negative
  // number.
  if (opts.max_downloads && *opts.max_downloads > 0)
    link.settings.max_downloads = static_cast<std::int64_t>(std::min<std::uint64_t>(*opts.max_downloads, kI64Max));
  link.settings.name = rec.name;
  link.settings.message = rec.message;
  link.created_at = c.unix_now();
  auto won = co_await complete_with_link(*conn, id, link);
  if (!won) co_return cloud_error_response(CloudError::backend("pg: " + won.error().text));
  if (*won) {
    log_event(Level::Info, texts::kLogTarget,
              {{"event", texts::kEvSendComplete}, {"user", log_user_hash(account.sub)}, {"files", usage.files}});
    co_return link_reply(c, link.token, rec.expires_at);
  }
  // The send was not updated, so either another completion came first or the row is gone. The
  // token made in this request was not stored and must not be returned, so the row is read again.
  // No row gives 404, a row without a token gives 409 so the client can retry, and a token gives
  // the winner's link.
  auto token = co_await select_share_token(*conn, id, account.sub);
  if (!token) co_return cloud_error_response(CloudError::backend("pg: " + token.error().text));
  if (!*token) co_return Response::json_error(404, texts::kNoSuchSend);
  if (!**token) co_return Response::json_error(409, texts::kTryAgain);
  co_return link_reply(c, ***token, rec.expires_at);
}

// Deleting is repeatable: a malformed, unknown or already purged id answers ok just like a real
// deletion, because the store calls succeed when they match no row.
Reply delete_send(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await signed_in(s, req, cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const Account account = std::get<Account>(std::move(who));
  const Response ok = Response::json(200, Json{{"ok", true}});
  const std::string id = req.params["id"];
  if (!is_hex_id32(id)) co_return ok;
  std::shared_ptr<CloudConfig> c = s->cloud;
  {
    // The block ends this connection's life before purge_send asks for one of its own, so the
    // request does not hold two at once.
    auto conn = co_await cloud_db(*c);
    if (!conn) co_return cloud_error_response(conn.error());
    // Goes first because completion looks at expires_at and not at purged_at. Setting it to now is
    // enough, as the checks refuse any expiry at or before the current time.
    auto shortened = co_await shorten_expiry(*conn, id, account.sub, c->unix_now());
    if (!shortened) co_return cloud_error_response(CloudError::backend("pg: " + shortened.error().text));
  }
  auto purged = co_await purge_send(c, account.sub, id);
  if (!purged) co_return cloud_error_response(std::move(purged).error());
  co_return ok;
}

}  // namespace

// The objects of the send deleted one by one (stopping at the first failure
// other than "already gone"), their usage released, and the link deleted.
asio::awaitable<CloudStatus> delete_send_files(std::shared_ptr<CloudConfig> c, std::string owner, std::string id) {
  auto listed = co_await c->store->list(user_root(owner) + "/.send/" + id + "/");
  if (!listed) co_return unexpected(CloudError::backend("list: " + listed.error().text));
  // Holds the first failure back until the end, so that the objects already removed are still
  // taken off the usage and the link is still deleted before the error is returned.
  std::optional<CloudError> pending;
  std::uint64_t bytes = 0, objects = 0;
  for (const auto& o : *listed) {
    auto removed = co_await c->store->remove(o.key);
    // An object that is already gone counts as removed, so its listed size is released as well.
    if (!removed && !removed.error().not_found) {
      pending = CloudError::backend("delete: " + removed.error().text);
      break;
    }
    // The sum stops at the maximum instead of wrapping. Comparing with the room left avoids an
    // overflow in the test itself.
    bytes = o.size > std::numeric_limits<std::uint64_t>::max() - bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                       : bytes + o.size;
    ++objects;
  }
  // Covers only the objects the loop got through. Those after a failure stay in the owner's usage
  // because they are still stored.
  if (objects > 0) co_await release_usage(*c, owner, bytes, objects);
  auto conn = co_await cloud_db(*c);
  if (!conn) co_return unexpected(conn.error());
  auto gone = co_await delete_folder_link(*conn, owner, send_folder(id));
  if (!gone) co_return unexpected(CloudError::backend("pg: " + gone.error().text));
  if (pending) co_return unexpected(std::move(*pending));
  co_return CloudStatus{};
}

// A configured "free-send" entry takes the place of the free plan's usual limits, with built-in
// values when there is none. Other plans use their ordinary limits.
Json send_limits(const CloudConfig& c, Plan plan) {
  const bool free = plan == Plan::Free;
  CloudLimits l = plan_limits(c, plan);
  if (free) {
    auto it = c.limits.find("free-send");
    l = it != c.limits.end() ? it->second : builtin_free_send_limits();
  }
  // One day for the free plan and 30 days for the others. The default is 7 days but not more than
  // the maximum, so the free plan gets 86400. send_lifetime applies the same numbers and must be
  // changed together with these.
  const std::int64_t max_ttl = free ? 86400 : 2592000;
  return Json{{"defaultTtlSecs", std::min<std::int64_t>(max_ttl, 604800)},
              {"limits", limits_json(l)},
              {"maxFileBytes", free ? kFreeMaxFile : 0},
              {"maxTtlSecs", max_ttl}};
}

// A free request for 600 seconds becomes 3600 and one for 604800 becomes 86400. On another plan,
// no value or 0 gives 604800, and 5000000 is cut to 2592000.
std::int64_t send_lifetime(Plan plan, std::optional<std::int64_t> requested) {
  const bool free = plan == Plan::Free;
  const std::int64_t def = free ? 86400 : 604800, max = free ? 86400 : 2592000;
  const std::int64_t want = requested && *requested > 0 ? *requested : def;
  return want < kMinTtl ? kMinTtl : std::min(want, max);
}

// An empty optional means that the upload may go on, and a response is the refusal to send. The
// path must name something inside a send folder.
asio::awaitable<std::optional<Response>> check_send_open(CloudConfig& c, std::string owner, std::string path) {
  std::string_view rest = path;
  if (rest.substr(0, 6) != ".send/") co_return Response::json_error(400, cloud::texts::kInvalidSendPath);
  rest.remove_prefix(6);
  const auto slash = rest.find('/');
  // With a valid id, ".send/<id>/a.txt" passes, while ".send/<id>" and ".send/<id>/" are refused
  // because no file name follows.
  if (slash == std::string_view::npos || !is_hex_id32(rest.substr(0, slash)) || slash + 1 >= rest.size())
    co_return Response::json_error(400, cloud::texts::kInvalidSendPath);
  const std::string id(rest.substr(0, slash));
  auto conn = co_await cloud_db(c);
  if (!conn) co_return cloud_error_response(conn.error());
  auto state = co_await select_open_state(*conn, id, owner);
  if (!state) co_return cloud_error_response(CloudError::backend("pg: " + state.error().text));
  if (!*state) co_return Response::json_error(404, texts::kNoSuchSend);
  // Expiry is tested before completion, so a finished send that has also expired answers 410 and
  // not 409.
  if ((*state)->expires_at <= c.unix_now()) co_return Response::json_error(410, texts::kSendExpired);
  if ((*state)->completed_at) co_return Response::json_error(409, texts::kSendFinished);
  co_return std::nullopt;
}

// Counts what is in storage now and not what was recorded at upload. A listing that fails gives
// zero files and bytes, as an empty folder does.
asio::awaitable<SendUsage> send_usage(CloudConfig& c, std::string owner, std::string id) {
  SendUsage u;
  auto listed = co_await c.store->list(user_root(owner) + "/.send/" + id + "/");
  if (!listed) co_return u;
  for (const auto& o : *listed) {
    ++u.files;
    u.bytes = o.size > std::numeric_limits<std::uint64_t>::max() - u.bytes ? std::numeric_limits<std::uint64_t>::max()
                                                                         : u.bytes + o.size;
  }
  co_return u;
}

// The mark in the database decides who deletes. When two purges of one send overlap, only the one
// that set the mark goes on, so files are not removed and usage not released twice; the other
// returns success at once.
asio::awaitable<CloudStatus> purge_send(std::shared_ptr<CloudConfig> c, std::string owner, std::string id) {
  {
    auto conn = co_await cloud_db(*c);
    if (!conn) co_return unexpected(conn.error());
    auto marked = co_await mark_purged(*conn, id, owner, c->unix_now());
    if (!marked) co_return unexpected(CloudError::backend("pg: " + marked.error().text));
    if (!*marked) co_return CloudStatus{};
  }
  co_return co_await delete_send_files(c, owner, id);
}

// The hook keeps a plain pointer to the configuration that holds it, since a shared pointer to its
// own holder would keep both alive forever. The configuration must therefore stay at its address
// while checks can run. Owner and path are moved into the check's coroutine, which outlives the
// call.
void install_send_checks(CloudConfig& c) {
  CloudConfig* cfg = &c;
  c.check_send_open = [cfg](std::string owner, std::string path) {
    return check_send_open(*cfg, std::move(owner), std::move(path));
  };
}

// The handlers are matched to the members of SendRoutes by position, and delete comes before
// complete. All four have the same signature, so the compiler would not notice a swap.
SendRoutes send_routes(std::shared_ptr<AppState> s) {
  return SendRoutes{bind_route(s, create_send), bind_route(s, list_sends), bind_route(s, delete_send),
                    bind_route(s, complete_send)};
}

}  // namespace zorva::server::send
