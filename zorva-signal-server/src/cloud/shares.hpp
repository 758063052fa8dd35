// The rules of share links between their routes and their SQL: the public
// gate (cloud storage on, the visitor's per-address budget), loading a link,
// the access gate (revoked, expired, download limit, password with its
// attempt limit), counting a download, the owner's brand, password hashing
// under its concurrency limit, and the public reply forms.
//
// Visitors are keyed by the access-control rate key of their request (the
// right-most forwarded address behind a trusted proxy, IPv6 by its /64).
// Every operation may run on any runtime thread, several at once; the
// in-memory tables are CloudConfig's.
//
// Callers pass texts and rows as named values (GCC 12, see engine.hpp).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/server/app_state.hpp>

#include "cloud/cloud.hpp"
#include "cloud/engine.hpp"
#include "cloud/share_store.hpp"

namespace zorva::server::cloud {

// The monotonic time of the configuration's clock (limiter windows).
rt::TimePoint mono_now(const CloudConfig& c);

// ------------------------------------------------------------------ public replies

// True when every byte of a header value is visible ASCII (0x20 to 0x7E) or
// tab; other values count as absent.
bool header_text(std::string_view v);

// Referrer-Policy "no-referrer", X-Content-Type-Options "nosniff",
// x-robots-tag "noindex" and Cache-Control `cache_control`, each replacing
// what the reply had. `cache_control` is a fixed text of visible ASCII.
Response with_public_headers(Response r, std::string_view cache_control);

// A handler over the shared state whose every reply, refusals included,
// gets the public headers with Cache-Control "no-store".
using StateHandler = boost::asio::awaitable<Response> (*)(std::shared_ptr<AppState>, Request&);
Handler public_route(std::shared_ptr<AppState> s, StateHandler handler);

// 202 {"brand"?, "declaredBytes", "error": "this package is still being
// uploaded", "files", "pending": true, "uploadedBytes"}.
Response still_uploading_reply(const PendingUploads& p, const std::optional<nlohmann::json>& brand);

// The cloud state and the visitor's key, or the refusal: 503 without cloud
// storage, 429 "too many requests from your network; try again later" with
// retry-after when the visitor's budget `kind` is spent (each call charges 1).
struct PublicCaller {
  std::shared_ptr<CloudConfig> cloud;
  IpAddr client;
};
std::variant<PublicCaller, Response> public_cloud_gate(const AppState& s, const Request& req, BudgetKind kind);

// ------------------------------------------------------------------ texts of owners

// Trimmed of Unicode white space; nothing when absent or empty after
// trimming; 400 "<field> too long (max <max> characters)" when it has more
// than `max` Unicode scalar values; then 400 "invalid character in <field>"
// when it holds a character that `hidden_in_text` refuses (share names and
// messages, portal names and messages, and what portal senders give: these
// texts are shown to others). A message (`lines`) keeps its line breaks
// and tabs.
Expected<std::optional<std::string>, Response> limit_text(const std::optional<std::string>& text,
                                                          std::string_view field, std::size_t max,
                                                          bool lines = false);

// ------------------------------------------------------------------ passwords

// share_password_hash on the blocking pool, at most CloudConfig's permits at
// once (the others wait their turn). Nothing when the hash cannot be made.
boost::asio::awaitable<std::optional<PassHash>> hash_password(CloudConfig& c, std::string salt,
                                                              std::string password);

// A fresh salt and the hash of `password` to store, or the 500 reply when the
// hash cannot be made.
using StoredPassword = std::pair<std::string, std::string>;
boost::asio::awaitable<Expected<StoredPassword, Response>> stored_password(CloudConfig& c, std::string password);

// ------------------------------------------------------------------ the gate

// The link of `token` with its owner's plan, or 404 "no such share" (a
// database failure: 500, logged as "share: <error>").
boost::asio::awaitable<Expected<ShareRow, Response>> load_share(CloudConfig& c, std::string token);

// Whether this request may use the link, in this order: 410 "this share was
// revoked"; 410 "this share has expired" (expiry at or before now); 410 "this
// share reached its download limit" (a folder-share visitor counted within
// the hour passes); no password set: pass; the password of the
// "x-zorva-share-pass" header when it is valid header text, else
// `fallback`, else 401 "password required"; 429 "too many password
// attempts; try again later" with retry-after while the visitor is locked
// out of this link; 401 "wrong password" (one failure counted). The 401
// replies carry {"brand": `brand`} when given and "passwordRequired": true.
boost::asio::awaitable<std::optional<Response>> check_share_access(CloudConfig& c, const std::string& token,
                                                                   const ShareRow& share, const HeaderMap& headers,
                                                                   std::optional<std::string> fallback,
                                                                   IpAddr client,
                                                                   std::optional<nlohmann::json> brand);

// The password step of the share and portal gates, keyed by `key` (the link's
// or portal's token) and the visitor: passes when `salt` or `hash` is
// missing; otherwise the password of the header `header` when it is valid
// header text, else `fallback`, else 401 "password required"; 429 "too many
// password attempts; try again later" with retry-after while the visitor is
// locked out; 401 "wrong password" (one failure counted). The 401 replies
// carry "passwordRequired": true and {"brand": `brand`} when given.
boost::asio::awaitable<std::optional<Response>> check_password(CloudConfig& c, std::string key,
                                                               const std::optional<std::string>& salt,
                                                               const std::optional<std::string>& hash,
                                                               const HeaderMap& headers, std::string_view header,
                                                               std::optional<std::string> fallback, IpAddr client,
                                                               std::optional<nlohmann::json> brand);

// The steps every public route of a link begins with: the visitor's budget
// `kind` (public_cloud_gate), the link (load_share) and its access gate
// with the password of the header or of `p`. With `brand`, the owner's
// brand (premium and max plans) is looked up first and shown on the
// password replies.
struct PublicShare {
  PublicCaller caller;
  std::string token;
  ShareRow share;
  std::optional<nlohmann::json> brand;
};
boost::asio::awaitable<std::variant<PublicShare, Response>> open_public_share(std::shared_ptr<AppState> s,
                                                                              Request& req, BudgetKind kind,
                                                                              bool brand);

// True when a download of this folder share was counted for `client` less
// than an hour ago.
bool recently_counted(CloudConfig& c, const std::string& token, const IpAddr& client);

// Counts one download in one conditional update (a folder share once per
// visitor and hour): nothing when counted or not needed, else 410 "this share
// is no longer available" (the link was revoked, ran out or expired since it
// was loaded, or the update failed).
boost::asio::awaitable<std::optional<Response>> count_share_download(CloudConfig& c, std::string token,
                                                                     const ShareRow& share, IpAddr client);

// The owner's brand for public pages, or nothing (no brand, a plan below
// premium, or a database failure, which is logged).
boost::asio::awaitable<std::optional<nlohmann::json>> public_branding(CloudConfig& c, std::string owner);

// The link's URL: public_url, "/s/", the token.
std::string share_url(const CloudConfig& c, std::string_view token);

}  // namespace zorva::server::cloud
