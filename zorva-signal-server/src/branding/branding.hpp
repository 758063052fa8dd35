// The branding record of a user (table cloud_branding: display name, logo
// MIME type and size, time of the last change), the logo image under its key
// in the cloud object store, and the logo responder shared by the owner's
// own logo route and the public logo routes of share and portal pages.
//
// No state lives between requests: each call reads the row and the object
// anew. Every operation may run on any runtime thread, several at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/s3/object_store.hpp>
#include <zorva/server/http.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::branding {

struct BrandingRow {
  std::string name;
  std::optional<std::string> logo_mime;
  std::optional<std::int32_t> logo_bytes;
  std::int64_t updated_at = 0;
};

// The subject's row, none without one, or Backend "branding: <error>" (a
// pool failure as cloud_db gives it).
boost::asio::awaitable<cloud::CloudResult<std::optional<BrandingRow>>> load_branding_row(cloud::CloudConfig& c,
                                                                                         std::string subject);

// user_root(subject) + "/.branding/logo".
std::string logo_key(std::string_view subject);

// {"allowed", "hasLogo", "logoBytes", "logoMime", "name", "updatedAt"}:
// allowed for premium and max, the rest from the row (no row: "", false,
// null, null, null).
nlohmann::json branding_reply(cloud::Plan plan, const std::optional<BrandingRow>& row);

// The strong entity tag of a logo: the decimal `updated_at` in double quotes.
std::string logo_etag(std::int64_t updated_at);
// Whether an If-None-Match value names `etag`: a piece (split at ',',
// trimmed) that is "*", the tag, or "W/" and the tag. A value that is not
// visible ASCII or tab matches nothing.
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The logo of `owner` on plan `plan`, and whether the reply may be cached
// (true for 200 and 304). In this order: 404 "no logo" for free and basic
// (no database access); the row (500 on a database failure); 404 "no logo"
// without a row or a logo; 304 with only etag when If-None-Match names the
// tag (the store is not read); the object (404 "no logo" when missing, 500
// "logo get: <error>" otherwise); 200 with content-type (the stored MIME
// text when it is a valid header value), etag and content-disposition
// "inline; filename=\"logo.<ext>\"".
boost::asio::awaitable<std::pair<Response, bool>> serve_logo(cloud::CloudConfig& c, const HeaderMap& headers,
                                                             std::string owner, cloud::Plan plan);

}  // namespace zorva::server::branding
