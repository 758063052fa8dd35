/*
 * Turns branding requests into changes of the row and the logo object, and serves the logo to its
 * owner and to visitors of share and portal pages. A change runs through branding_gate, the checks
 * of its input, daily_change_limit, the store where an image is involved, and change_row; it is
 * then logged, and the reply is built from a fresh read of the row. The public routes first find
 * the owner through a token and test that the share or portal is still open. All three logo routes
 * end in serve_logo and differ in whose plan they pass and which cache header they set.
 */
#include "branding/branding_routes.hpp"

#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/server/branding_texts.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/share_texts.hpp>

#include "branding/branding.hpp"
#include "branding/logo.hpp"
#include "branding/policy.hpp"
#include "cloud/cloud_store.hpp"
#include "cloud/route_support.hpp"
#include "cloud/shares.hpp"
#include "portal/portal.hpp"
#include "portal/rules.hpp"
#include "ratelimit/ip_rate_limiter.hpp"
#include "session/hub_util.hpp"
#include "store/pg.hpp"

namespace zorva::server::branding {

namespace asio = boost::asio;
using Json = nlohmann::json;
using cloud::CloudConfig;
using cloud::CloudError;

namespace {

using Reply = asio::awaitable<Response>;
// Counted in code points after trimming, not in bytes: 60 pass, 61 are refused.
constexpr std::size_t kMaxNameChars = 60;

std::string read_name(json::Reader& r) {
  std::string name;
  bool seen = false;
  constexpr std::array<std::string_view, 1> fields = {"name"};
  auto form = r.read_struct("NameReq", fields, [&](std::size_t, json::Reader& f) {
    name = f.read_string();
    seen = true;
  });
  // Absence is told by the flag and not by an empty text, because "" is an accepted name and
  // blanks the stored one.
  if (!seen) r.missing_field(form, "NameReq", fields.size(), "name");
  return name;
}

// Control characters, the Bidi_Control characters, which would show a
// brand name on the public pages in another order than it is written, and
// the invisible ones: what every text shown to others refuses.
bool control_char(char32_t c) { return cloud::hidden_in_text(c, false); }

// The trimmed name, or its refusal: the length first, then control characters.
Expected<std::string, Response> check_name(const std::string& raw) {
  // Trimming comes before counting, so surrounding whitespace neither uses up the limit nor gets
  // stored.
  const std::string_view t = core::trim_unicode_whitespace(raw);
  std::size_t chars = 0, at = 0;
  bool control = false;
  while (at < t.size()) {
    // The call must stay on the left of ||. It also moves `at` forward, so short-circuiting it
    // after the first control character would leave the loop running forever.
    control = control_char(core::next_code_point(t, at)) || control;
    ++chars;
  }
  if (chars > kMaxNameChars) return unexpected(Response::json_error(400, texts::kNameTooLong));
  if (control) return unexpected(Response::json_error(400, texts::kNameControl));
  return std::string(t);
}

// Uses the same decoder as check_name, so the logged number is the one held against the limit: a
// two-byte UTF-8 letter counts as 1.
std::size_t char_count(std::string_view s) {
  std::size_t n = 0, at = 0;
  while (at < s.size()) {
    (void)core::next_code_point(s, at);
    ++n;
  }
  return n;
}

// The user appears only as a hash. `extra` lands between the change and the plan, which keeps the
// common fields in the same place for every kind of change.
void log_change(const std::string& sub, cloud::Plan plan, const char* change, std::vector<LogField> extra) {
  std::vector<LogField> fields = {{"event", texts::kEvBrandUpdate}, {"user", log_user_hash(sub)}, {"change", change}};
  for (auto& f : extra) fields.push_back(std::move(f));
  fields.push_back({"plan", std::string(cloud::plan_name(plan))});
  log_event(Level::Info, texts::kLogTarget, fields);
}

// The reload after a change and the 200 Branding reply.
Reply reply_after_change(CloudConfig& c, const cloud::Account& a) {
  // Reading the row again fills in the columns the statement did not touch, such as the logo after
  // a rename. An error here is returned although the change is already stored.
  auto row = co_await load_branding_row(c, a.sub);
  if (!row) co_return cloud::cloud_error_response(row.error());
  co_return Response::json(200, branding_reply(a.plan, *row));
}

// A statement of a change with its client, then record_plan on the same one;
// the failure reply, or nothing.
asio::awaitable<std::optional<Response>> change_row(CloudConfig& c, const cloud::Account& a, std::string_view sql, const std::vector<pg::Param>& p,
                 std::string_view what) {
  {
    // The connection is scoped to this block and so is given up before the caller reloads the row;
    // a request does not hold one connection while it asks for a second.
    auto conn = co_await cloud::cloud_db(c);
    if (!conn) co_return cloud::cloud_error_response(conn.error());
    auto r = co_await conn->query(sql, p);
    if (!r) co_return cloud::cloud_error_response(CloudError::backend(std::string(what) + r.error().text));
    // Runs only once the statement has succeeded, and its outcome does not affect the reply.
    co_await record_plan(c, *conn, a.sub, a.plan);
  }
  co_return std::nullopt;
}

// ------------------------------------------------------------------ owner routes

Reply get_branding(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account a = std::get<cloud::Account>(std::move(who));
  // There is no plan test on this route: any account that signs in gets its record, and "allowed"
  // tells the client whether changes are open to it.
  auto row = co_await load_branding_row(*s->cloud, a.sub);
  if (!row) co_return cloud::cloud_error_response(row.error());
  co_return Response::json(200, branding_reply(a.plan, *row));
}

Reply put_branding_name(std::shared_ptr<AppState> s, Request& req) {
  // Decoding comes ahead of the gate, so a malformed body is answered before the account is looked
  // at; the rules for the text itself wait until after it.
  auto q = cloud::decode<std::string>(req, read_name);
  if (!q) co_return std::move(q).error();
  auto gate = co_await branding_gate(s, req.headers);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
  const Gated g = std::get<Gated>(std::move(gate));
  auto name = check_name(*q);
  if (!name) co_return std::move(name).error();
  // Placed after the checks so that a refused name costs none of the day's changes. Once counted,
  // a change is not given back if the database then fails.
  if (auto refused = daily_change_limit(*g.cloud, g.account.sub)) co_return std::move(*refused);
  const std::vector<pg::Param> p = {pg::Param::text(g.account.sub), pg::Param::text(*name),
                                    pg::Param::i64(g.cloud->unix_now())};
  // On an existing row only the name and the time are replaced, so the logo columns survive a
  // rename.
  auto failed = co_await change_row(*g.cloud, g.account,
                                      "INSERT INTO cloud_branding (user_sub, name, updated_at) VALUES ($1, $2, $3) "
                                      "ON CONFLICT (user_sub) DO UPDATE SET name = EXCLUDED.name, "
                                      "updated_at = EXCLUDED.updated_at",
                                      p, "branding name: ");
  if (failed) co_return std::move(*failed);
  log_change(g.account.sub, g.account.plan, texts::kChangeName, {{"chars", char_count(*name)}});
  co_return co_await reply_after_change(*g.cloud, g.account);
}

// The body, at most kMaxLogoBytes: the bytes, or 413 once more would be held,
// or 400 "body read: <error>".
asio::awaitable<Expected<std::string, Response>> read_logo_body(Request& req) {
  std::string out;
  // A request without a stream yields an empty body, which validate_logo then refuses as
  // Unreadable.
  if (!req.stream) co_return out;
  while (true) {
    auto chunk = co_await req.stream->next();
    if (!chunk) co_return unexpected(Response::json_error(400, texts::kBodyReadPrefix + chunk.error().text));
    // A read that succeeds without a chunk marks the end of the body.
    if (!*chunk) co_return out;
    // Tested before appending, so `out` does not grow past the limit. With 524000 bytes held, a
    // chunk of 288 still fits and one of 289 gives 413.
    if (out.size() + (*chunk)->size() > kMaxLogoBytes)
      co_return unexpected(Response::json_error(413, texts::kLogoTooLarge));
    out += **chunk;
  }
}

Reply put_branding_logo(std::shared_ptr<AppState> s, Request& req) {
  auto gate = co_await branding_gate(s, req.headers);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
  const Gated g = std::get<Gated>(std::move(gate));
  std::optional<std::string_view> type;
  // `type` is a view into the request's header text, so that header must stay unchanged until
  // validate_logo has run.
  if (const std::string* ct = req.headers.get("content-type"); ct && cloud::header_text(*ct)) type = *ct;
  if (!type || !logo_kind(*type)) co_return Response::json_error(415, texts::kUnsupportedType);
  // The type and the declared size are tested first so that a hopeless upload is refused without
  // reading it. The declared size may be absent, so read_logo_body still counts the real bytes.
  if (auto declared = cloud::declared_size(req.headers); declared && *declared > kMaxLogoBytes)
    co_return Response::json_error(413, texts::kLogoTooLarge);
  auto body = co_await read_logo_body(req);
  if (!body) co_return std::move(body).error();
  auto kind = validate_logo(type, *body);
  if (!kind) co_return logo_error_response(kind.error());
  if (auto refused = daily_change_limit(*g.cloud, g.account.sub)) co_return std::move(*refused);
  // Must be taken before the body is moved into the store; afterwards its size no longer means
  // anything.
  const std::size_t size = body->size();
  // The object goes first: if the put fails, the row is untouched and does not announce an image
  // that was not stored.
  if (auto put = co_await g.cloud->store->put(logo_key(g.account.sub), std::move(*body)); !put)
    co_return cloud::cloud_error_response(CloudError::backend("logo put: " + put.error().text));
  // The stored text comes from the checked kind, not from the header: a request with "IMAGE/PNG;
  // x=1" is recorded as "image/png".
  const std::string mime(logo_mime(*kind));
  // The narrowing to 32 bits loses nothing, since validate_logo has held the size to 524288.
  const std::vector<pg::Param> p = {pg::Param::text(g.account.sub), pg::Param::text(mime),
                                    pg::Param::i32(static_cast<std::int32_t>(size)),
                                    pg::Param::i64(g.cloud->unix_now())};
  // The empty name serves only a user's first row; on conflict the name is left out of the update
  // and keeps its value.
  auto failed = co_await change_row(
      *g.cloud, g.account,
      "INSERT INTO cloud_branding (user_sub, name, logo_mime, logo_bytes, updated_at) VALUES ($1, '', $2, $3, $4) "
      "ON CONFLICT (user_sub) DO UPDATE SET logo_mime = EXCLUDED.logo_mime, logo_bytes = EXCLUDED.logo_bytes, "
      "updated_at = EXCLUDED.updated_at",
      p, "branding logo: ");
  if (failed) co_return std::move(*failed);
  log_change(g.account.sub, g.account.plan, texts::kChangeLogo, {{"mime", mime}, {"bytes", size}});
  co_return co_await reply_after_change(*g.cloud, g.account);
}

Reply delete_branding_logo(std::shared_ptr<AppState> s, Request& req) {
  auto gate = co_await branding_gate(s, req.headers);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
  const Gated g = std::get<Gated>(std::move(gate));
  if (auto refused = daily_change_limit(*g.cloud, g.account.sub)) co_return std::move(*refused);
  // An object that is already missing counts as removed, so a delete that stopped before its row
  // update can be repeated and still clear the row.
  if (auto gone = co_await g.cloud->store->remove(logo_key(g.account.sub)); !gone && !gone.error().not_found)
    co_return cloud::cloud_error_response(CloudError::backend("logo delete: " + gone.error().text));
  const std::vector<pg::Param> p = {pg::Param::text(g.account.sub), pg::Param::i64(g.cloud->unix_now())};
  // An UPDATE and not an upsert: a user without a row gets none created, and the statement still
  // succeeds with no row changed.
  auto failed = co_await change_row(
      *g.cloud, g.account,
      "UPDATE cloud_branding SET logo_mime = NULL, logo_bytes = NULL, updated_at = $2 WHERE user_sub = $1", p,
      "branding logo clear: ");
  if (failed) co_return std::move(*failed);
  log_change(g.account.sub, g.account.plan, texts::kChangeLogoRemoved, {});
  co_return co_await reply_after_change(*g.cloud, g.account);
}

Reply get_branding_logo(std::shared_ptr<AppState> s, Request& req) {
  auto who = co_await cloud::signed_in(s, req, cloud::cloud_auth_account);
  if (auto* refusal = std::get_if<Response>(&who)) co_return std::move(*refusal);
  const cloud::Account a = std::get<cloud::Account>(std::move(who));
  // The cache flag is ignored because the owner's route sends no-store on every reply, the 304
  // included.
  auto [reply, cacheable] = co_await serve_logo(*s->cloud, req.headers, a.sub, a.plan);
  (void)cacheable;
  co_return cloud::with_public_headers(std::move(reply), texts::kNoStore);
}

// ------------------------------------------------------------------ public routes

Response public_reply(std::pair<Response, bool> served) {
  // Only the 200 and 304 of serve_logo may be cached; an error kept by a cache would hide a logo
  // uploaded later.
  return cloud::with_public_headers(std::move(served.first), served.second ? texts::kPublicCache : texts::kNoStore);
}

Reply share_logo(std::shared_ptr<AppState> s, Request& req) {
  auto gate = cloud::public_cloud_gate(*s, req, BudgetKind::logo);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return cloud::with_public_headers(std::move(*refusal), texts::kNoStore);
  CloudConfig& c = *std::get<cloud::PublicCaller>(gate).cloud;
  auto share = co_await cloud::load_share(c, req.params["token"]);
  if (!share) co_return cloud::with_public_headers(std::move(share).error(), texts::kNoStore);
  const std::int64_t now = c.unix_now();
  const char* refusal = nullptr;
  // The first matching reason wins: revoked, then expired, then used up. Both bounds are
  // inclusive: a share with expires_at 1000 is refused at 1000, and one with max_downloads 3 once
  // downloads is 3.
  if (share->revoked) refusal = server::cloud::texts::kShareRevoked;
  else if (share->expires_at && now >= *share->expires_at) refusal = server::cloud::texts::kShareExpired;
  else if (share->max_downloads && share->downloads >= *share->max_downloads)
    refusal = server::cloud::texts::kShareLimitReached;
  if (refusal) co_return cloud::with_public_headers(Response::json_error(410, refusal), texts::kNoStore);
  // The plan is the one loaded with the share, as the visitor has no account here; if it is
  // neither premium nor max, serve_logo answers 404.
  co_return public_reply(co_await serve_logo(c, req.headers, share->owner_sub, share->plan));
}

Reply portal_logo(std::shared_ptr<AppState> s, Request& req) {
  auto gate = cloud::public_cloud_gate(*s, req, BudgetKind::logo);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return cloud::with_public_headers(std::move(*refusal), texts::kNoStore);
  CloudConfig& c = *std::get<cloud::PublicCaller>(gate).cloud;
  auto portal = co_await portal::portal_by_token(c, req.params["token"]);
  if (!portal) co_return cloud::with_public_headers(std::move(portal).error(), texts::kNoStore);
  // A disabled portal reads as closed even once it has also expired.
  using St = portal::PortalState;
  // Removal outranks both other states. Without expires_at the time test is skipped, and with it
  // the portal counts as expired from that very second on.
  const St st = portal->revoked                                           ? St::Removed
                : !portal->enabled                                        ? St::Closed
                : portal->expires_at && c.unix_now() >= *portal->expires_at ? St::Expired
                                                                          : St::Open;
  if (auto gone = portal::state_reply(st)) co_return cloud::with_public_headers(std::move(*gone), texts::kNoStore);
  co_return public_reply(co_await serve_logo(c, req.headers, portal->owner_sub, portal->plan));
}

}  // namespace

// The initialisers are matched to the members of BrandingRoutes by position, and all of them are
// Handlers, so two swapped entries would compile and serve the wrong route.
BrandingRoutes branding_routes(std::shared_ptr<AppState> s) {
  using cloud::bind_route;
  return BrandingRoutes{bind_route(s, get_branding),      bind_route(s, put_branding_name),
                        bind_route(s, get_branding_logo), bind_route(s, put_branding_logo),
                        bind_route(s, delete_branding_logo), bind_route(s, share_logo),
                        bind_route(s, portal_logo)};
}

}  // namespace zorva::server::branding
