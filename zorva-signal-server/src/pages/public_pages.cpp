/*
 * Serves two compiled-in HTML pages through request handlers that share one response builder. Each
 * handler first checks that cloud storage is configured and answers 503 if not. The document goes
 * out unchanged, and neither handler looks at the request.
 */
#include "pages/public_pages.hpp"

#include <zorva/embedded/public_pages.hpp>
#include <zorva/server/texts.hpp>

#include "cloud/shares.hpp"

namespace zorva::server::pages {

namespace {

std::string_view page(std::string_view name) {
  auto f = embedded::public_pages_file(name);
  // An unknown name yields an empty view instead of an error, so these names must match the
  // embedded ones exactly.
  return f ? *f : std::string_view();
}

Response document(std::string_view html) {
  Response r = Response::empty(200);
  r.body = std::string(html);
  r.header("content-type", "text/html; charset=utf-8");
  r.header("content-security-policy", kPageCsp);
  return cloud::with_public_headers(std::move(r), "no-store");
}

}  // namespace

std::string_view share_page_html() { return page("share.html"); }
std::string_view portal_page_html() { return page("portal.html"); }

Handler public_share_page(std::shared_ptr<AppState> s) {
  return [s = std::move(s)](Request&) -> boost::asio::awaitable<Response> {
    if (!s->cloud) co_return cloud::with_public_headers(Response::json_error(503, texts::kCloudNotConfigured), "no-store");
    co_return document(share_page_html());
  };
}

Handler portal_page(std::shared_ptr<AppState> s) {
  return [s = std::move(s)](Request&) -> boost::asio::awaitable<Response> {
    if (!s->cloud) co_return Response::json_error(503, texts::kCloudNotConfigured);
    co_return document(portal_page_html());
  };
}

}  // namespace zorva::server::pages
