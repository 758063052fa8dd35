/*
 * Guards and serves the public side of share links, and holds the password and text helpers around
 * it. A public request enters through public_route, and open_public_share then takes it through
 * the budget, the row, the brand and the access check; count_share_download is a separate step
 * that takes the actual count. The steps hand back either a value or a finished Response, and
 * where the result is an optional Response, an empty one means go on. Three pieces of CloudConfig
 * state are shared between requests: the permits for password hashing, the failed password
 * attempts and the recently counted folder downloads. The last two are keyed by token and client.
 */
#include "cloud/shares.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>

#include <zorva/core/utf8.hpp>
#include <zorva/server/cloud_texts.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/share_texts.hpp>
#include <zorva/server/texts.hpp>

#include "cloud/cloud_store.hpp"
#include "ratelimit/ip_rate_limiter.hpp"
#include "session/hub_util.hpp"

namespace zorva::server::cloud {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Accepts tab and printable ASCII; an empty text passes. The cast to unsigned keeps bytes from
// 0x80 up from turning negative where char is signed. A UTF-8 "é" (0xC3 0xA9) is therefore
// refused, and check_password then falls back to the query member.
bool header_text(std::string_view v) {
  return std::all_of(v.begin(), v.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

namespace {

// Missing and wrong passwords share the 401 status and the passwordRequired flag; only the text
// differs.
Response password_reply(std::string_view text, const std::optional<Json>& brand) {
  Json body = {{"error", text}, {"passwordRequired", true}};
  if (brand) body["brand"] = *brand;
  return Response::json(401, body);
}

}  // namespace

// Time for the attempt and download windows, from the configured clock if there is one. Expiry is
// compared with unix_now instead, because it is stored as wall-clock time.
rt::TimePoint mono_now(const CloudConfig& c) {
  return c.settings.clock ? c.settings.clock->now() : rt::SteadyClock::now();
}

Response with_public_headers(Response r, std::string_view cache_control) {
  const std::pair<const char*, std::string_view> set[] = {{"referrer-policy", "no-referrer"},
                                                          {"x-content-type-options", "nosniff"},
                                                          {"x-robots-tag", "noindex"},
                                                          {"cache-control", cache_control}};
  // Named copies, not structured bindings: clang 14 cannot capture those.
  for (const auto& field : set) {
    const std::string_view name = field.first;
    // Removing first means a value set by the handler is replaced and does not go out beside the
    // new one.
    std::erase_if(r.headers, [&](const HeaderField& h) { return h.name == name; });
    r.header(name, std::string(field.second));
  }
  return r;
}

namespace {
// The headers are added after the handler has answered, so its refusals carry them as well as its
// successes. `s` and `handler` are by value and live in the coroutine frame; `req` must outlive
// the await.
asio::awaitable<Response> with_public(std::shared_ptr<AppState> s, StateHandler handler, Request& req) {
  Response r = co_await handler(std::move(s), req);
  co_return with_public_headers(std::move(r), "no-store");
}
}  // namespace

// The lambda is not a coroutine itself: each call copies its captures into with_public's frame, so
// a running request does not depend on the lambda object staying alive.
Handler public_route(std::shared_ptr<AppState> s, StateHandler handler) {
  return [s = std::move(s), handler](Request& req) { return with_public(s, handler, req); };
}

Response still_uploading_reply(const PendingUploads& p, const std::optional<Json>& brand) {
  Json body = {{"declaredBytes", p.declared_bytes},
               {"error", texts::kStillUploading},
               {"files", p.count},
               {"pending", true},
               {"uploadedBytes", p.received_bytes}};
  if (brand) body["brand"] = *brand;
  return Response::json(202, body);
}

// The configuration is checked before the budget, so a 503 costs the visitor nothing. Without a
// rate limiter no budget applies. The client key worked out here also identifies the visitor for
// password failures and counted downloads.
std::variant<PublicCaller, Response> public_cloud_gate(const AppState& s, const Request& req, BudgetKind kind) {
  if (!s.cloud) return Response::json_error(503, server::texts::kCloudNotConfigured);
  const IpAddr peer = req.peer ? req.peer->ip : IpAddr{};
  const IpAddr client = limit_key(client_rate_key(s, peer, req.headers));
  if (s.rate_limiter) {
    BudgetCheck b = s.rate_limiter->check(kind, client, 1);
    if (b.refused) return too_many_requests_reply(b.retry_after);
  }
  return PublicCaller{s.cloud, client};
}

// Absent and blank texts both give an empty optional, so the caller cannot tell them apart. The
// limit counts code points after trimming, not bytes: with max 3, " éàü " trims to 6 bytes but 3
// characters and passes. Length is checked first, so a text that is both too long and has a hidden
// character gets the length message.
Expected<std::optional<std::string>, Response> limit_text(const std::optional<std::string>& text,
                                                          std::string_view field, std::size_t max, bool lines) {
  if (!text) return std::optional<std::string>();
  std::string_view t = core::trim_unicode_whitespace(*text);
  if (t.empty()) return std::optional<std::string>();
  std::size_t chars = 0;
  for (std::size_t i = 0; i < t.size(); ++chars) (void)core::next_code_point(t, i);
  if (chars > max)
    return unexpected(Response::json_error(
        400, std::string(field) + texts::kTooLongMiddle + std::to_string(max) + texts::kTooLongSuffix));
  for (std::size_t i = 0; i < t.size();)
    if (hidden_in_text(core::next_code_point(t, i), lines))
      return unexpected(Response::json_error(400, texts::kInvalidCharacterIn + std::string(field)));
  return std::optional<std::string>(std::string(t));
}

// The permit bounds how many hashes run at once and is held until the coroutine ends. The work
// runs through run_blocking so it does not stall the coroutine's executor; capturing by reference
// is fine because this frame stays suspended meanwhile. An empty result is reported by the callers
// as out of memory.
asio::awaitable<std::optional<PassHash>> hash_password(CloudConfig& c, std::string salt, std::string password) {
  auto permit = co_await c.password_hashes.acquire();
  auto out = co_await rt::run_blocking([&] { return share_password_hash(salt, password); });
  // A plain memset before the end of a lifetime may be optimised away; sodium_memzero is not.
  sodium_memzero(password.data(), password.size());
  co_return out;
}

asio::awaitable<Expected<StoredPassword, Response>> stored_password(CloudConfig& c, std::string password) {
  std::string salt = new_password_salt();
  // The salt goes in as a copy, since the same bytes must be returned beside the hash for later
  // checks.
  auto hash = co_await hash_password(c, salt, std::move(password));
  if (!hash) co_return unexpected(cloud_error_response(CloudError::backend("password hash: out of memory")));
  co_return StoredPassword{std::move(salt), std::string(hash->begin(), hash->end())};
}

// The connection handle is local and ends with this coroutine, so it is not kept through the
// password hashing that follows.
asio::awaitable<Expected<ShareRow, Response>> load_share(CloudConfig& c, std::string token) {
  auto conn = co_await cloud_db(c);
  if (!conn) co_return unexpected(cloud_error_response(conn.error()));
  auto row = co_await select_share(*conn, token);
  if (!row) co_return unexpected(cloud_error_response(db_error("share: ", row.error())));
  if (!*row) co_return unexpected(Response::json_error(404, texts::kNoSuchShare));
  co_return std::move(**row);
}

// True while the window opened by count_share_download's stamp lasts for this token and client
// together.
bool recently_counted(CloudConfig& c, const std::string& token, const IpAddr& client) {
  return c.recent_downloads.open(token, client, mono_now(c)).has_value();
}

// The first matching refusal wins, and a dead link answers 410 before any password is asked for.
// With a limit of 3 and 3 counted, a visitor recently counted on a folder share may carry on, a
// new visitor is refused, and a file share refuses both.
asio::awaitable<std::optional<Response>> check_share_access(CloudConfig& c, const std::string& token,
                                                            const ShareRow& share, const HeaderMap& headers,
                                                            std::optional<std::string> fallback, IpAddr client,
                                                            std::optional<Json> brand) {
  if (share.revoked) co_return Response::json_error(410, texts::kShareRevoked);
  if (share.expires_at && c.unix_now() >= *share.expires_at) co_return Response::json_error(410, texts::kShareExpired);
  if (share.max_downloads && share.downloads >= *share.max_downloads &&
      !(share.is_dir && recently_counted(c, token, client)))
    co_return Response::json_error(410, texts::kShareLimitReached);
  co_return co_await check_password(c, token, share.pass_salt, share.pass_hash, headers, "x-zorva-share-pass",
                                    std::move(fallback), client, std::move(brand));
}

// An empty result lets the visitor in. The named header wins over `fallback` when header_text
// accepts it. A password that is present but empty is still an attempt: it is hashed and, if
// wrong, noted.
asio::awaitable<std::optional<Response>> check_password(CloudConfig& c, std::string key,
                                                        const std::optional<std::string>& salt,
                                                        const std::optional<std::string>& hash,
                                                        const HeaderMap& headers, std::string_view header,
                                                        std::optional<std::string> fallback, IpAddr client,
                                                        std::optional<Json> brand) {
  if (!salt || !hash) co_return std::nullopt;
  std::optional<std::string> presented = std::move(fallback);
  if (const std::string* h = headers.get(header); h && header_text(*h)) presented = *h;
  // Nothing was tried, so no failure is noted and no hash is computed.
  if (!presented) co_return password_reply(texts::kPasswordRequired, brand);
  // A locked-out visitor learns nothing of the password, right or wrong.
  if (auto retry = pass_blocked(c.pass_failures, key, client, mono_now(c)))
    co_return Response::json_error(429, texts::kTooManyPasswordAttempts).header("retry-after", std::to_string(*retry));
  std::string stored_salt = *salt;
  auto computed = co_await hash_password(c, std::move(stored_salt), std::move(*presented));
  // This returns before the note below, so a failure of the server does not count against the
  // visitor.
  if (!computed) co_return cloud_error_response(CloudError::backend("password hash: out of memory"));
  if (password_hash_matches(*hash, *computed)) co_return std::nullopt;
  c.pass_failures.note(key, client, mono_now(c));
  co_return password_reply(texts::kWrongPassword, brand);
}

// Fills a PublicShare for the route handler or answers the first refusal. It does not count a
// download.
asio::awaitable<std::variant<PublicShare, Response>> open_public_share(std::shared_ptr<AppState> s, Request& req,
                                                                       BudgetKind kind, bool brand) {
  auto gate = public_cloud_gate(*s, req, kind);
  if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
  PublicShare out{std::get<PublicCaller>(std::move(gate)), req.params["token"], {}, std::nullopt};
  CloudConfig& c = *out.caller.cloud;
  auto share = co_await load_share(c, out.token);
  if (!share) co_return std::move(share).error();
  out.share = std::move(*share);
  // The brand is loaded before the access check so that the password replies can show it.
  // select_public_branding tests the plan again; testing here spares the other plans a query.
  if (brand && (out.share.plan == Plan::Premium || out.share.plan == Plan::Max))
    out.brand = co_await public_branding(c, out.share.owner_sub);
  std::optional<std::string> p;
  if (auto it = req.query_fields.find("p"); it != req.query_fields.end()) p = it->second;
  if (auto refused =
          co_await check_share_access(c, out.token, out.share, req.headers, std::move(p), out.caller.client, out.brand))
    co_return std::move(*refused);
  co_return out;
}

// An empty result means the download may go ahead. The share may have been revoked, have expired
// or have reached its limit since it was loaded, and the conditional update in count_download
// turns that into a 410.
asio::awaitable<std::optional<Response>> count_share_download(CloudConfig& c, std::string token,
                                                              const ShareRow& share, IpAddr client) {
  // Repeated folder downloads inside the window count once. Returning here also skips the stamp
  // below, so they do not extend the window.
  if (share.is_dir && recently_counted(c, token, client)) co_return std::nullopt;
  auto conn = co_await cloud_db(c);
  if (!conn) co_return cloud_error_response(conn.error());
  auto counted = co_await count_download(*conn, token, c.unix_now());
  // A database gone away says nothing of the share.
  if (!counted && pg::connection_lost(counted.error()))
    co_return cloud_error_response(db_error("share count: ", counted.error()));
  // Database errors other than a lost connection are logged and answered like a share that can no
  // longer be counted.
  if (!counted || !*counted) {
    if (!counted)
      log_event(Level::Warn, texts::kLogTarget,
                {{"event", texts::kEvCloudError}, {"reason", "share count: " + counted.error().text}});
    co_return Response::json_error(410, texts::kShareNoLongerAvailable);
  }
  // Stamped only after the count succeeded, otherwise a refused visitor would pass as already
  // counted on the next try. File shares are not stamped, so each of their downloads counts.
  if (share.is_dir) c.recent_downloads.stamp(token, client, mono_now(c));
  co_return std::nullopt;
}

// The brand is decoration: a failure is logged as a warning and gives an empty result, and the
// share is still served without it.
asio::awaitable<std::optional<Json>> public_branding(CloudConfig& c, std::string owner) {
  auto conn = co_await cloud_db(c);
  if (!conn) {
    log_event(Level::Warn, texts::kLogTarget,
              {{"event", texts::kEvCloudError}, {"reason", cloud_error_text(conn.error())}});
    co_return std::nullopt;
  }
  auto brand = co_await select_public_branding(*conn, owner);
  if (!brand) {
    log_event(Level::Warn, texts::kLogTarget,
              {{"event", texts::kEvCloudError}, {"reason", "brand: " + brand.error().text}});
    co_return std::nullopt;
  }
  co_return std::move(*brand);
}

// The slash is added here, so a public_url ending in one would give two in a row.
std::string share_url(const CloudConfig& c, std::string_view token) { return c.public_url + "/s/" + std::string(token); }

}  // namespace zorva::server::cloud
