// What the storage route handlers share before their own steps: the
// framework's refusals of a query or body it cannot decode, the JSON body
// read as a record, and the gates "cloud storage on" and "signed in".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/json.hpp>
#include <zorva/server/app_state.hpp>
#include <zorva/server/texts.hpp>

#include "cloud/cloud.hpp"

namespace zorva::server::cloud {

// 400 of a query field that does not read as its type.
inline Response bad_query(std::string_view field) {
  return Response::text(400, "Failed to deserialize query string: invalid value for `" + std::string(field) + "`");
}
// 422 of a JSON body that is no such record (the reader's text).
inline Response bad_body(const std::string& why) {
  return Response::text(422, "Failed to deserialize the JSON body into the target type: " + why);
}

// A declared query field, or the empty text when absent.
inline std::string query_text(const Request& req, const std::string& name) {
  auto it = req.query_fields.find(name);
  return it == req.query_fields.end() ? std::string() : it->second;
}
inline std::optional<std::string> query_opt(const Request& req, const std::string& name) {
  auto it = req.query_fields.find(name);
  if (it == req.query_fields.end()) return std::nullopt;
  return it->second;
}

// The JSON body as the record `read` makes of it (the router has parsed it
// already: what is left are missing, repeated and mistyped members).
template <class T>
Expected<T, Response> decode(const Request& req, const std::function<T(json::Reader&)>& read) {
  auto r = json::read_text<T>(req.body, read);
  if (!r) return unexpected(bad_body(r.error().text));
  return std::move(*r);
}

// Optional members of a record (null: absent).
inline std::optional<std::string> read_opt_text(json::Reader& f) {
  if (f.read_null()) return std::nullopt;
  return f.read_string();
}
inline std::optional<std::uint64_t> read_opt_u64(json::Reader& f) {
  if (f.read_null()) return std::nullopt;
  return f.read_u64();
}
inline std::optional<bool> read_opt_bool(json::Reader& f) {
  if (f.read_null()) return std::nullopt;
  return f.read_bool();
}

inline std::optional<Response> not_configured(const AppState& s) {
  if (s.cloud) return std::nullopt;
  return Response::json_error(503, server::texts::kCloudNotConfigured);
}

// Sign-in of any plan (cloud_auth_account), or of a paid plan (cloud_user).
using Gate = boost::asio::awaitable<std::variant<Account, Response>> (*)(const std::shared_ptr<AppState>&,
                                                                         const HeaderMap&);

// Cloud storage on, then the sign-in `gate`.
inline boost::asio::awaitable<std::variant<Account, Response>> signed_in(const std::shared_ptr<AppState>& s,
                                                                         const Request& req, Gate gate) {
  if (auto off = not_configured(*s)) co_return std::move(*off);
  co_return co_await gate(s, req.headers);
}

// A handler over the shared state; it holds its own reference.
inline Handler bind_route(std::shared_ptr<AppState> s,
                          boost::asio::awaitable<Response> (*handler)(std::shared_ptr<AppState>, Request&)) {
  return [s = std::move(s), handler](Request& req) { return handler(s, req); };
}

}  // namespace zorva::server::cloud
