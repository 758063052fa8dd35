// The two public pages of the storage service, compiled into the server and
// served byte for byte for any token (the page learns the token's state from
// its own meta request): the share page of GET /storage/s/{token} and the
// portal page of GET /storage/p/{token}. Both carry Content-Type
// "text/html; charset=utf-8", a Content-Security-Policy that allows only
// their inline style and script, same-origin requests and same-origin images,
// and the public headers with Cache-Control "no-store".
#pragma once

#include <memory>
#include <string_view>

#include <zorva/server/app_state.hpp>

namespace zorva::server::pages {

inline constexpr const char* kPageCsp =
    "default-src 'none'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

// The documents as compiled in.
std::string_view share_page_html();
std::string_view portal_page_html();

// 503 "cloud storage is not configured on this server" without storage
// (with the public headers), else the share page.
Handler public_share_page(std::shared_ptr<AppState> s);
// 503 without storage (plain, without the public headers), else the portal
// page.
Handler portal_page(std::shared_ptr<AppState> s);

}  // namespace zorva::server::pages
