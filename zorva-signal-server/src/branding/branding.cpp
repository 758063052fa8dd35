/*
 * Reads a subject's cloud_branding row, turns it into the JSON reply, and answers logo requests
 * from that row and the stored image. serve_logo tests the cheapest things first: the plan, then
 * the row, then If-None-Match, and the object store last. The row decides whether a logo exists,
 * and its updated_at is the entity tag, so code that replaces the object must also move updated_at
 * or clients keep their old image.
 */
#include "branding/branding.hpp"

#include <zorva/server/branding_texts.hpp>

#include "branding/logo.hpp"
#include "cloud/cloud_store.hpp"
#include "cloud/shares.hpp"
#include "store/pg.hpp"

namespace zorva::server::branding {

namespace asio = boost::asio;
using Json = nlohmann::json;
using cloud::CloudError;

asio::awaitable<cloud::CloudResult<std::optional<BrandingRow>>> load_branding_row(cloud::CloudConfig& c,
                                                                                  std::string subject) {
  auto conn = co_await cloud_db(c);
  if (!conn) co_return unexpected(conn.error());
  const std::vector<pg::Param> p = {pg::Param::text(subject)};
  auto r = co_await conn->query(
      "SELECT name, logo_mime, logo_bytes, updated_at FROM cloud_branding WHERE user_sub = $1", p);
  if (!r) co_return unexpected(CloudError::backend("branding: " + r.error().text));
  // Two layers of absence: the outer result fails on a database error, the inner optional is empty
  // for a subject without a row. Callers test both.
  if (r->size() == 0) co_return std::optional<BrandingRow>();
  BrandingRow row;
  row.name = std::string(r->get(0, 0));
  row.logo_mime = r->opt(0, 1);
  if (auto b = r->i64(0, 2)) row.logo_bytes = static_cast<std::int32_t>(*b);
  row.updated_at = r->i64(0, 3).value_or(0);
  co_return std::optional<BrandingRow>(std::move(row));
}

std::string logo_key(std::string_view subject) { return cloud::user_root(subject) + "/.branding/logo"; }

Json branding_reply(cloud::Plan plan, const std::optional<BrandingRow>& row) {
  // Only this flag depends on the plan; the stored name and logo fields are returned on the other
  // plans too.
  const bool allowed = plan == cloud::Plan::Premium || plan == cloud::Plan::Max;
  Json j = {{"allowed", allowed}, {"hasLogo", false}, {"logoBytes", nullptr},
            {"logoMime", nullptr}, {"name", ""},       {"updatedAt", nullptr}};
  if (!row) return j;
  j["name"] = row->name;
  j["hasLogo"] = row->logo_mime.has_value();
  if (row->logo_mime) j["logoMime"] = *row->logo_mime;
  if (row->logo_bytes) j["logoBytes"] = *row->logo_bytes;
  j["updatedAt"] = row->updated_at;
  return j;
}

// A rename moves updated_at as well, so it also gives the unchanged image a new tag.
std::string logo_etag(std::int64_t updated_at) { return "\"" + std::to_string(updated_at) + "\""; }

bool etag_matches(std::string_view value, std::string_view etag) {
  if (!cloud::header_text(value)) return false;
  while (true) {
    const std::size_t comma = value.find(',');
    // Without a comma, npos makes substr take the whole rest. For the value "5", W/"7" and the tag
    // "7", the first piece fails and the second matches after its W/ is cut off.
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (piece == "*" || piece == etag || (piece.starts_with("W/") && piece.substr(2) == etag)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

namespace {
// No byte below 0x20 but tab, and no 0x7F.
bool header_value(std::string_view v) {
  for (char ch : v) {
    // Where char is signed, bytes from 0x80 up are negative and would wrongly count as below 0x20
    // without this cast.
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}
}  // namespace

asio::awaitable<std::pair<Response, bool>> serve_logo(cloud::CloudConfig& c, const HeaderMap& headers,
                                                      std::string owner, cloud::Plan plan) {
  auto no_logo = [] { return std::pair{Response::json_error(404, texts::kNoLogo), false}; };
  if (plan != cloud::Plan::Premium && plan != cloud::Plan::Max) co_return no_logo();
  auto row = co_await load_branding_row(c, owner);
  if (!row) co_return std::pair{cloud::cloud_error_response(row.error()), false};
  if (!*row || !(*row)->logo_mime) co_return no_logo();
  // The reference stays valid across the store read because row lives in the coroutine frame.
  const BrandingRow& b = **row;
  const std::string etag = logo_etag(b.updated_at);
  if (const std::string* inm = headers.get("if-none-match"); inm && etag_matches(*inm, etag)) {
    Response r = Response::empty(304);
    r.header("etag", etag);
    co_return std::pair{std::move(r), true};
  }
  auto bytes = co_await c.store->get(logo_key(owner));
  if (!bytes) {
    // The row can name a logo whose object is gone, for instance while a delete has removed the
    // object but not yet updated the row.
    if (bytes.error().not_found) co_return no_logo();
    co_return std::pair{cloud::cloud_error_response(CloudError::backend("logo get: " + bytes.error().text)), false};
  }
  Response r = Response::empty(200);
  r.body = std::move(*bytes);
  if (header_value(*b.logo_mime)) r.header("content-type", *b.logo_mime);
  r.header("etag", etag);
  const auto kind = logo_kind(*b.logo_mime);
  r.header("content-disposition", "inline; filename=\"logo." +
                                      std::string(kind ? logo_extension(*kind) : std::string_view("img")) + "\"");
  co_return std::pair{std::move(r), true};
}

}  // namespace zorva::server::branding
