/*
 * Builds cloud clients, signs their requests with a bearer token, runs them on the HTTP driver and
 * turns the outcome into a value or a classified error. send_signed is the common path: it gets
 * the token, performs the exchange and records the protocol, but passes on a reply of whatever
 * status. send_cloud_request and get_cloud_body sit on top of it and reject statuses outside 2xx
 * through check_cloud_response. The protocol label is reached through a pointer and guarded by its
 * own mutex, so it can be updated through a const client.
 */
#include <zorva/cloud/busy.hpp>
#include <zorva/cloud/client.hpp>
#include <zorva/cloud/texts.hpp>

#include <zorva/auth/sign_in.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/core/settings_file.hpp>
#include <zorva/core/sigv4.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/signal/bearer.hpp>

#include "client/frame.hpp"
#include "http/http_driver.hpp"

#include <fmt/format.h>

#include <cstdio>

#include <cctype>
#include <cstdlib>

namespace zorva::cloud {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: std::tolower is undefined for negative values, which a plain char holding a
  // UTF-8 byte can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view mode_suffix(CloudHttpMode m) {
  switch (m) {
    case CloudHttpMode::Auto: return "";
    case CloudHttpMode::H2Adaptive: return " [h2-adaptive]";
    case CloudHttpMode::Http1: return " [http1]";
  }
  return "";
}

}  // namespace

// The name is copied because getenv needs a terminated string and a view need not be one. An unset
// variable and one that is not valid UTF-8 look the same to callers, which then use their
// defaults.
std::optional<std::string> env_text(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr || !core::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// ---------------------------------------------------------------- pure parts

std::string human_bytes(std::uint64_t n) {
  constexpr double K = 1024.0;
  if (n < 1024) return fmt::format("{} B", n);
  const double d = static_cast<double>(n);
  // The unit is chosen before rounding: 1536 gives "1.5 KB", and 1048575, one byte below the next
  // unit, gives "1024.0 KB".
  if (n < (1ull << 20)) return fmt::format("{:.1f} KB", d / K);
  if (n < (1ull << 30)) return fmt::format("{:.1f} MB", d / (K * K));
  if (n < (1ull << 40)) return fmt::format("{:.1f} GB", d / (K * K * K));
  return fmt::format("{:.1f} TB", d / (K * K * K * K));
}

std::string cloud_limit_text(const CloudClientError& e) {
  using K = CloudClientError::Kind;
  switch (e.kind) {
    case K::NotSignedIn:
      // The sign-in client's own "not signed in — ..." says it already.
      if (e.text.rfind("not signed in", 0) == 0) return e.text;
      return std::string(texts::kNotSignedIn) + e.text;
    // fmt::runtime moves the format check to run time, so the placeholders in this text must fit
    // the two strings passed here. The same holds for the monthly text with its three.
    case K::Quota: return fmt::format(fmt::runtime(texts::kQuota), human_bytes(e.used), human_bytes(e.limit));
    case K::MonthlyLimit:
      return fmt::format(fmt::runtime(texts::kMonthlyLimit), e.text, human_bytes(e.used), human_bytes(e.limit));
    case K::Other: break;
  }
  return e.text;
}

Error cloud_error(const CloudClientError& e) {
  using K = CloudClientError::Kind;
  int code = 0;
  switch (e.kind) {
    case K::NotSignedIn: code = core::kind_code(core::ErrorCode::AuthRequired); break;
    case K::Quota:
    case K::MonthlyLimit: code = core::kind_code(core::ErrorCode::PlanLimit); break;
    case K::Other:
      // A known network failure gives the more specific code, so it takes precedence over the
      // general kind.
      code = e.net != core::NetFailure::None ? core::net_failure_code(e.net) : core::kind_code(e.code);
      break;
  }
  Error out(cloud_limit_text(e), code);
  out.local = e.local;
  return out;
}

// Case and surrounding whitespace are ignored, so " TRUE " is on. An unset variable or any other
// word, such as "enabled", is off.
bool env_flag_on(std::string_view name) {
  auto v = env_text(name);
  if (!v) return false;
  const std::string t = ascii_lower(trim(*v));
  return t == "1" || t == "on" || t == "yes" || t == "true";
}

std::string encode_path(std::string_view path) { return core::sigv4_uri_encode(path, true); }

std::string_view http_mode_name(CloudHttpMode m) {
  switch (m) {
    case CloudHttpMode::Auto: return "auto";
    case CloudHttpMode::H2Adaptive: return "h2-adaptive";
    case CloudHttpMode::Http1: return "http1";
  }
  return "http1";
}

// Empty text and "default" select HTTP/1.1, not Auto. Unknown text gives nothing rather than a
// default, which lets cloud_client_from_env keep the mode it already has.
std::optional<CloudHttpMode> parse_cloud_mode(std::string_view text) {
  const std::string t = ascii_lower(trim(text));
  if (t.empty() || t == "h1" || t == "http1" || t == "http1.1" || t == "http/1.1" || t == "default")
    return CloudHttpMode::Http1;
  if (t == "h2" || t == "http2" || t == "h2-adaptive" || t == "h2_adaptive" || t == "http2-adaptive")
    return CloudHttpMode::H2Adaptive;
  if (t == "auto") return CloudHttpMode::Auto;
  return std::nullopt;
}

// "text/html; charset=utf-8" gives "text/html". A value that is present but blank gives an empty
// string, so it stays distinct from a missing one.
std::optional<std::string> header_value_before_semicolon(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  std::string_view v = *value;
  if (auto semi = v.find(';'); semi != std::string_view::npos) v = v.substr(0, semi);
  return std::string(trim(v));
}

std::string cloud_base_url(std::string_view signal_url, std::optional<std::string_view> cloud_url) {
  return core::service_base_url(signal_url, cloud_url, "/storage");
}

// Returns the first header whose name matches exactly, so pass it in lower case. The view points
// into this reply and must not outlive it or a change to its headers.
std::optional<std::string_view> CloudReply::header(std::string_view lower_name) const {
  for (const auto& [k, v] : headers)
    if (k == lower_name) return std::string_view(v);
  return std::nullopt;
}

// Turns a refused reply into an error, whatever the body holds. The message is settled first, in
// steps that each build on the one before, and the status then picks the kind. Callers in this
// file have already ruled out 2xx; a success status passed here would still come back as an error.
CloudClientError check_cloud_response(long status, std::string_view body) {
  std::optional<json::Value> doc;
  if (auto parsed = json::parse(body)) doc = std::move(*parsed);
  const bool object = doc && doc->is_object();
  // Gives null both for a missing key and for a body that is not an object, so the lookups below
  // need no check of their own. The pointer leads into doc.
  auto member = [&](const char* key) -> const json::Value* {
    if (!object) return nullptr;
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  auto unsigned_member = [&](const char* key) -> std::optional<std::uint64_t> {
    const json::Value* v = member(key);
    // Negative, fractional and quoted numbers count as absent; the used and limit figures then
    // become 0.
    if (v != nullptr && v->is_number_unsigned()) return v->get<std::uint64_t>();
    return std::nullopt;
  };
  std::string message(texts::kRequestFailed);
  if (const json::Value* e = member("error"); e != nullptr && e->is_string()) message = e->get<std::string>();
  // A body that is not JSON may hold a server's or a proxy's own words.
  if (!doc)
    if (auto words = core::plain_reply_words(body)) message = std::move(*words);
  // An operation that stopped partway names the item it failed on. This wraps the message chosen
  // above, so it has to run after the error text is settled.
  if (const json::Value* f = member("failed"); f != nullptr && f->is_string()) {
    if (auto moved = unsigned_member("moved"))
      message = fmt::format(fmt::runtime(texts::kMovedStoppedAt), message, *moved, f->get<std::string>());
    else
      message = fmt::format(fmt::runtime(texts::kStoppedAt), message, f->get<std::string>());
  }
  using K = CloudClientError::Kind;
  if (status == 401) return CloudClientError::not_signed_in(message);
  // Only a 429 whose body has a text "kind" is a monthly limit. Any other 429 falls through to the
  // general error at the end.
  if (status == 429) {
    if (const json::Value* k = member("kind"); k != nullptr && k->is_string())
      return CloudClientError{K::MonthlyLimit, k->get<std::string>(), unsigned_member("used").value_or(0),
                              unsigned_member("limit").value_or(0)};
  }
  if (status == 507)
    return CloudClientError{K::Quota, {}, unsigned_member("used").value_or(0), unsigned_member("limit").value_or(0)};
  // A 404 with {"error":"no such file"} reads "404: no such file". The status is also stored as a
  // number, so callers need not parse it out of the text.
  CloudClientError e = CloudClientError::other(fmt::format("{}: {}", status, message), core::http_status_kind(status));
  e.status = status;
  return e;
}

// ---------------------------------------------------------------- the handle

std::optional<std::string> CloudClient::label() const {
  // The text is copied under the lock, so the caller holds nothing that another thread could
  // replace.
  std::lock_guard lk(protocol->m);
  return protocol->text;
}

CloudClient new_cloud_client(std::string base_url, CloudHttpMode mode) {
  CloudClient c;
  c.base_url = std::move(base_url);
  c.http_mode = mode;
  c.http = std::make_shared<detail::HttpDriver>(mode);
  return c;
}

// Settings are applied in layers: built-in defaults, then environment variables, then the saved
// settings, which win for the QUIC switch and the HTTP mode. Forcing QUIC comes from the
// environment alone. Keep this order, since a later layer overwrites the earlier one.
CloudClient cloud_client_from_env(std::string_view signal_url) {
  CloudHttpMode mode = CloudHttpMode::Http1;
  if (auto v = env_text(texts::kCloudHttpVariable))
    if (auto m = parse_cloud_mode(*v)) mode = *m;
  auto cloud_url = env_text(texts::kCloudUrlVariable);
  CloudClient c = new_cloud_client(
      cloud_base_url(signal_url, cloud_url ? std::optional<std::string_view>(*cloud_url) : std::nullopt), mode);
  c.quic_forced = env_flag_on(texts::kCloudQuicForceVariable);
  c.quic_enabled = env_flag_on(texts::kCloudQuicVariable);
  // An unset or unreadable budget becomes 64 MiB, so a client built here has one.
  c.inflight_budget = inflight_budget_mb().value_or(64ull << 20);
  c.stall_timeout = core::seconds_setting(texts::kStallVariable, c.stall_timeout);
  const core::AppSettings s = core::load_settings();
  if (s.cloud_quic) c.quic_enabled = *s.cloud_quic;
  // A saved mode that cannot be parsed leaves the one from the environment in place.
  if (s.cloud_http_mode)
    if (auto m = parse_cloud_mode(*s.cloud_http_mode)) set_http_mode(c, *m);
  return c;
}

// The driver is built for one mode, so a change needs a new one, and the label is cleared because
// it described the old driver's connection. Setting the same mode again keeps the driver and the
// label. The lock covers only the label, so this client object must not be in use on another
// thread during the call.
void set_http_mode(CloudClient& client, CloudHttpMode mode) {
  if (client.http_mode == mode) return;
  client.http_mode = mode;
  client.http = std::make_shared<detail::HttpDriver>(mode);
  std::lock_guard lk(client.protocol->m);
  client.protocol->text.reset();
}

void set_protocol_label(const CloudClient& client, std::string_view version_text) {
  const std::string_view base = client.base_url;
  const char* scheme = base.size() >= 5 && base.starts_with("https") ? "HTTPS" : "HTTP";
  // An https base address in adaptive mode gives "HTTPS · <version> [h2-adaptive]". The text is
  // built before locking, so the mutex is held only for the move.
  std::string label = fmt::format("{} · {}{}", scheme, version_text, mode_suffix(client.http_mode));
  std::lock_guard lk(client.protocol->m);
  client.protocol->text = std::move(label);
}

// ---------------------------------------------------------------- the frame

namespace {

// A sign-in server that cannot answer now (unreachable, or failing on its
// side) leaves the sign-in as it was: that failure keeps its class, to be
// tried again; any other refresh failure means signing in again.
CloudClientError sign_in_failure(const Error& refresh) {
  // A code without a known kind is treated as lasting, and so asks for a new sign-in.
  const auto kind = core::kind_of_code(refresh.code);
  if (!kind || !core::is_transient(*kind)) return CloudClientError::not_signed_in(refresh.text);
  CloudClientError e = CloudClientError::other(refresh.text, *kind);
  // Keeps the network class beside the general kind, so that cloud_error can give the specific
  // code again.
  e.net = core::net_failure_of_code(refresh.code);
  return e;
}

}  // namespace

// Yields the token only when the address passes both the port check and the trust check. The
// client is taken by reference across a suspension, so it must stay alive until the await has
// finished.
rt::Awaitable<CloudResult<std::string>> bearer_token(const CloudClient& client) {
  // A server no request can reach as written (an empty port, port 0, two
  // ports) is refused before anything is looked up or sent.
  if (auto why = core::url_port_refusal(client.base_url))
    co_return unexpected(CloudClientError::other(fmt::format(fmt::runtime(texts::kBadServerAddress), client.base_url, *why)));
  // Two statements, not a conditional around two co_awaits (g++ 12
  // destroys a conditional's temporary inside co_await twice).
  Result<std::string> t = fail("");
  // A token source set on the client replaces the stored sign-in entirely; when it fails, there is
  // no second try through the refresh.
  if (client.token)
    t = co_await client.token();
  else
    t = co_await auth::refresh_access_token();
  if (!t) co_return unexpected(sign_in_failure(t.error()));
  // The token lets its holder act as the account: it goes where the
  // signalling dial would send it, nowhere else.
  if (!signal::is_trusted_bearer_url(client.base_url))
    co_return unexpected(CloudClientError::other(std::string(texts::kUntrustedBearerHead) + client.base_url +
                                                 std::string(texts::kUntrustedBearerTail)));
  co_return std::move(*t);
}

namespace detail {

// Appends without looking for an existing header, so call it once per request; a second call would
// send two authorization headers.
void add_bearer(CloudRequest& request, std::string_view token) {
  request.headers.emplace_back("authorization", "Bearer " + std::string(token));
}

// Adds no line break, so the caller's text must end with one. It is written by length because a
// view need not be terminated.
void debug_line(std::string_view line, bool switch_read) {
  if (!switch_read && !env_flag_on(texts::kCloudQuicDebugVariable)) return;
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

CloudRequest json_request(const CloudClient& client, std::string method, std::string route, std::string body) {
  CloudRequest rq = owner_request(client, std::move(method), std::move(route));
  rq.headers.emplace_back("content-type", "application/json");
  rq.body = std::move(body);
  return rq;
}

CloudRequest json_post(const CloudClient& client, std::string route, std::string body) {
  return json_request(client, "POST", std::move(route), std::move(body));
}

// Base and route are joined as they stand: the route brings its own leading slash and any query
// already encoded.
CloudRequest owner_request(const CloudClient& client, std::string method, std::string route) {
  CloudRequest rq;
  rq.method = std::move(method);
  rq.url = client.base_url + route;
  return rq;
}

rt::Awaitable<CloudStatusResult> send_ignoring_reply(const CloudClient& client, CloudRequest request) {
  auto v = co_await send_cloud_request(client, std::move(request));
  if (!v) co_return unexpected(std::move(v).error());
  co_return CloudStatusResult{};
}

CloudClientError bad_response(const Error& reader_error) {
  return CloudClientError::other(std::string(texts::kBadResponse) + reader_error.text);
}

CloudReply reply_of(HttpOutcome&& o) {
  return CloudReply{o.head.status, std::move(o.head.headers), std::move(o.body)};
}

// Without a head the version says nothing about the server, so the previous label stays.
void record_protocol(const CloudClient& client, const HttpOutcome& o) {
  if (o.got_head) set_protocol_label(client, o.version);
}

rt::Awaitable<HttpOutcome> perform(const CloudClient& client, HttpExchange exchange) {
  // This copy keeps the driver alive across the await even if set_http_mode replaces the client's
  // own meanwhile.
  std::shared_ptr<HttpDriver> http = client.http;
  if (!http) http = std::make_shared<HttpDriver>(client.http_mode);
  // The client's timeout replaces whatever the exchange carried, so setting it on the exchange
  // beforehand has no effect.
  exchange.stall = client.stall_timeout;
  co_return co_await http->perform(std::move(exchange));
}

}  // namespace detail

// An error here means that no token was obtained or that the exchange did not complete. A complete
// reply with status 404 or 500 is a success at this level, and the caller has to look at the
// status.
rt::Awaitable<CloudResult<CloudReply>> send_signed(const CloudClient& client, CloudRequest request) {
  auto token = co_await bearer_token(client);
  if (!token) co_return unexpected(std::move(token).error());
  detail::add_bearer(request, *token);
  // Copied now because the request is moved into the exchange, and the error path still needs the
  // address.
  const std::string url = request.url;
  detail::HttpExchange ex;
  ex.request = std::move(request);
  detail::HttpOutcome o = co_await detail::perform(client, std::move(ex));
  // Recorded before the failure check, so an exchange that broke off after its head still updates
  // the label.
  detail::record_protocol(client, o);
  if (!o.got_head || !o.ok()) {
    // The sink's own error is preferred over the transport's, and below it also keeps the network
    // class and server name off the error, since the cause was not the connection.
    const std::string why = o.sink_error ? *o.sink_error : o.transport_error;
    auto e = CloudClientError::other(std::string(texts::kNetwork) + why);
    if (!o.sink_error && o.net != core::NetFailure::None) {
      e.net = o.net;
      e.server = core::server_label(url);
    }
    co_return unexpected(std::move(e));
  }
  co_return detail::reply_of(std::move(o));
}

// The status is checked before the body is parsed, so a refusal with an HTML or plain body is
// reported as that refusal and not as a bad response.
rt::Awaitable<CloudResult<json::Value>> send_cloud_request(const CloudClient& client, CloudRequest request) {
  auto reply = co_await send_signed(client, std::move(request));
  if (!reply) co_return unexpected(std::move(reply).error());
  if (reply->status < 200 || reply->status > 299) co_return unexpected(check_cloud_response(reply->status, reply->body));
  auto v = json::parse(reply->body);
  if (!v) co_return unexpected(CloudClientError::other(std::string(texts::kBadResponse) + v.error().text));
  co_return std::move(*v);
}

// Hands back the body unparsed. The method is left at the CloudRequest default.
rt::Awaitable<CloudResult<std::string>> get_cloud_body(const CloudClient& client, std::string route) {
  CloudRequest rq;
  rq.url = client.base_url + route;
  auto reply = co_await send_signed(client, std::move(rq));
  if (!reply) co_return unexpected(std::move(reply).error());
  if (reply->status < 200 || reply->status > 299) co_return unexpected(check_cloud_response(reply->status, reply->body));
  co_return std::move(reply->body);
}

}  // namespace zorva::cloud
