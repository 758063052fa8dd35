/*
 * Builds the handlers for the WebSocket upgrade and the address lookup, which check a request
 * before passing it on to the hub or the geo database. Each handler holds a shared pointer to the
 * application state. Their coroutines reach it through the closure, so a handler object must
 * outlive the calls it has started.
 */
#include "lib/routes.hpp"

#include <cctype>

#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/texts.hpp>

namespace zorva::server {

namespace {

// Looks for one entry in a comma-separated header, so "keep-alive, Upgrade" holds "upgrade". The
// value is lowered but the token is not, so callers must pass it in lower case.
bool header_has_token(const std::string* value, std::string_view token) {
  if (!value) return false;
  std::string v;
  for (char c : *value) v += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t i = 0;
  while (i <= v.size()) {
    std::size_t j = v.find(',', i);
    std::string_view part = std::string_view(v).substr(i, j == std::string::npos ? std::string::npos : j - i);
    part = trim_unicode(part);
    if (part == token) return true;
    if (j == std::string::npos) break;
    i = j + 1;
  }
  return false;
}

}  // namespace

Handler ws_route(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> boost::asio::awaitable<Response> {
    // The upgrade reader: a GET over HTTP/1.1 with the WebSocket headers.
    if (req.method != "GET") co_return Response::text(405, "Request method must be `GET`");
    if (!header_has_token(req.headers.get("connection"), "upgrade"))
      co_return Response::text(400, "Connection header did not include 'upgrade'");
    const std::string* up = req.headers.get("upgrade");
    if (!up || !header_has_token(up, "websocket"))
      co_return Response::text(400, "`Upgrade` header did not include 'websocket'");
    const std::string* ver = req.headers.get("sec-websocket-version");
    if (!ver || *ver != "13")
      co_return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!req.headers.get("sec-websocket-key"))
      co_return Response::text(400, "`Sec-WebSocket-Key` header missing");
    if (!req.upgrade) co_return Response::text(426, "WebSocket needs an HTTP/1.1 upgrade");
    // Comes after the header checks, so a malformed upgrade gets its 4xx answer even when there is
    // no hub.
    if (!s->ws) co_return Response::json_error(503, std::string("signalling hub") + texts::kNotInThisBuild);
    co_return co_await s->ws->upgrade(s, req);
  };
}

Handler geo_route(std::shared_ptr<AppState> s) {
  return [s](Request& req) -> boost::asio::awaitable<Response> {
    std::optional<std::string> ip_text;
    for (auto& [k, v] : parse_form(req.query))
      if (k == "ip") ip_text = v;  // the last value wins
    // Authorization is settled before the address is judged, so a refused caller gets that refusal
    // whether or not its ip value is valid.
    auto gate = co_await cloud_auth(s, req.headers);
    if (auto* refusal = std::get_if<Response>(&gate)) co_return std::move(*refusal);
    if (!ip_text) co_return Response::text(400, texts::kBadOrMissingIp);
    auto ip = IpAddr::parse(*ip_text);
    if (!ip) co_return Response::text(400, texts::kBadOrMissingIp);
    auto [country, city] = lookup_country_city(s->geo.get(), *ip);
    // Members in ascending key order.
    nlohmann::ordered_json body;
    body["city"] = city ? nlohmann::ordered_json(*city) : nlohmann::ordered_json(nullptr);
    body["configured"] = s->geo != nullptr;
    body["country"] = country ? nlohmann::ordered_json(*country) : nlohmann::ordered_json(nullptr);
    body["ip"] = ip->to_string();
    Response r;
    r.status = 200;
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    r.headers.push_back({"content-type", "application/json"});
    co_return r;
  };
}

}  // namespace zorva::server
