/*
 * Turns one S3 operation of a profile into a signed HTTP call and sends it. The path is a chain:
 * the endpoint text is parsed into scheme, host and port, bucket and key are joined to it as a
 * target, and that target is both signed and used as the URL. The signature covers host, path and
 * query byte for byte, so the two uses must come from the same strings. Parsing and building do no
 * network I/O and report a bad endpoint as a failed Result; only the send step waits on the
 * network.
 */
#include "client/s3_request.hpp"

#include <arpa/inet.h>

#include <cctype>
#include <ctime>

#include <zorva/core/service_url.hpp>
#include <zorva/core/sigv4.hpp>
#include <zorva/s3/texts.hpp>

#include "sigv4/sigv4.hpp"

namespace zorva::s3 {

namespace {

// The unsigned char casts matter: isspace on a negative char, as in UTF-8 text, is undefined.
std::string trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

bool is_ip_literal(const std::string& host) {
  if (!host.empty() && host.front() == '[') return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1;
}

Result<S3Endpoint> bad(std::string_view why) { return fail(std::string(texts::kBadEndpointUrl) + std::string(why)); }

}  // namespace

// A blank region counts as none: " eu-west-1 " gives "eu-west-1", "  " gives "us-east-1". Endpoint
// host and signature both take the region from here and so agree.
std::string default_region(std::string_view region) {
  std::string r = trimmed(region);
  return r.empty() ? "us-east-1" : r;
}

// An absolute URL as RFC 3986 section 3 reads it, with the messages of the
// WHATWG URL parser for what it refuses.
Result<S3Endpoint> resolve_endpoint(const Profile& profile) {
  std::string text = ZORVA_TRY(complete_endpoint(profile));
  // Without an endpoint text the host comes from the region, e.g. "s3.eu-west-1.amazonaws.com"
  // over https.
  if (text.empty()) return S3Endpoint{"https", "s3." + default_region(profile.region) + ".amazonaws.com", {}};
  auto colon = text.find(':');
  bool scheme_ok = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(text[0]));
  for (std::size_t i = 0; scheme_ok && i < colon; ++i) {
    char c = text[i];
    scheme_ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  }
  if (!scheme_ok) return bad("relative URL without a base");
  S3Endpoint ep;
  for (std::size_t i = 0; i < colon; ++i) ep.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  bool special = ep.scheme == "http" || ep.scheme == "https";
  std::string host;
  std::string port;
  if (rest.substr(0, 2) == "//" || (special && !rest.empty())) {
    while (!rest.empty() && (rest.front() == '/' || (special && rest.front() == '\\'))) rest.remove_prefix(1);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
    // User info is dropped. The last '@' ends it, so a password may itself contain one.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    // IPv6 is split off first because its own colons would be taken for the port separator.
    // "[::1]:9000" gives host "[::1]", brackets kept, and port "9000".
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return bad("invalid IPv6 address");
      host = std::string(authority.substr(0, close + 1));
      authority.remove_prefix(close + 1);
      if (!authority.empty() && authority.front() != ':') return bad("invalid IPv6 address");
      if (!authority.empty()) port = std::string(authority.substr(1));
    } else {
      // A host holds no colon: two port texts ("h:1:2") are one bad port.
      auto c = authority.find(':');
      host = std::string(authority.substr(0, c));
      if (c != std::string_view::npos) port = std::string(authority.substr(c + 1));
    }
    for (char& ch : host) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (special && host.empty()) return bad("empty host");
    // Checked here so that the second read_port further down can be dereferenced without a test.
    if (!port.empty() && !core::read_port(port)) return bad(core::bad_port_text(port));
  }
  if (ep.scheme == "http" && !profile.allow_http) return fail(std::string(texts::kHttpNotAllowed));
  if (host.empty()) return fail(std::string(texts::kNoHost));
  ep.host = host;
  if (!port.empty()) {
    const std::uint16_t n = *core::read_port(port);
    // HTTP clients leave the scheme's default port out of the Host header, and the signed host
    // must match that header. https with 443 therefore stores no port, while https with 80 keeps
    // it.
    bool default_port = (ep.scheme == "https" && n == 443) || (ep.scheme == "http" && n == 80);
    if (!default_port) ep.port = n;
  }
  return ep;
}

S3Target s3_request_target(const Profile& profile, const S3Endpoint& endpoint,
                           const std::optional<std::string>& key) {
  std::string port = endpoint.port ? ":" + std::to_string(*endpoint.port) : "";
  std::string encoded = key ? core::sigv4_uri_encode(*key, true) : "";
  // Path style puts the bucket in the path. An IP address needs it, as it cannot take a bucket
  // name as a subdomain.
  bool path_style = profile.path_style || endpoint.scheme == "http" || is_ip_literal(endpoint.host);
  S3Target t;
  if (path_style) {
    t.host = endpoint.host + port;
    // Bucket "b" and key "k" give "/b/k" here and host "b.<endpoint>" with "/k" below; without a
    // key they give "/b" and "/".
    t.canonical_uri = "/" + profile.bucket + (key ? "/" + encoded : "");
  } else {
    t.host = profile.bucket + "." + endpoint.host + port;
    t.canonical_uri = "/" + encoded;
  }
  t.url = endpoint.scheme + "://" + t.host + t.canonical_uri;
  return t;
}

Result<HttpCall> build_s3_request(const Profile& profile, const std::string& secret, const S3RequestSpec& spec,
                                  std::int64_t unix_secs) {
  auto ep = ZORVA_TRY(resolve_endpoint(profile));
  S3Target target = s3_request_target(profile, ep, spec.key.empty() ? std::nullopt : std::optional(spec.key));
  std::string query = canonical_query(spec.query);
  SigV4Request sr;
  sr.access_key = trimmed(profile.access_key);
  sr.secret_key = secret;
  sr.region = default_region(profile.region);
  sr.method = spec.method;
  sr.host = target.host;
  sr.canonical_uri = target.canonical_uri;
  sr.canonical_query = query;
  sr.payload_hash = spec.payload_hash;
  sr.amz_date = amz_date(unix_secs);
  // The first eight characters of the timestamp are its day, so both signed times come from one
  // clock reading.
  sr.date_stamp = sr.amz_date.substr(0, 8);
  HttpCall call;
  call.method = spec.method;
  call.url = target.url + (query.empty() ? "" : "?" + query);
  // The host is signed too but not listed here: it is the one in the URL.
  call.headers = {{"x-amz-date", sr.amz_date},
                  {"x-amz-content-sha256", spec.payload_hash},
                  {"authorization", sigv4_sign(sr)}};
  // Added after signing, so the range is no part of the signature. Both ends are inclusive: 0 and
  // 99 ask for 100 bytes.
  if (spec.range)
    call.headers.emplace_back("range",
                              "bytes=" + std::to_string(spec.range->first) + "-" + std::to_string(spec.range->second));
  if (spec.body) call.body = *spec.body;
  call.local_address = spec.local_address;
  call.in_flight = spec.in_flight;
  return call;
}

boost::asio::awaitable<Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>> send_s3_request(
    CurlMulti& multi, const Profile& profile, const std::string& secret, S3RequestSpec spec,
    core::HttpClientSettings settings) {
  // The signing time is read at the send, as the service refuses signatures whose time is too far
  // from its own.
  auto call = build_s3_request(profile, secret, spec, static_cast<std::int64_t>(std::time(nullptr)));
  if (!call) co_return unexpected(call.error());
  call->settings = settings;
  auto r = co_await multi.open(std::move(*call));
  if (!r) co_return unexpected(r.error().with_context(std::string(texts::kRequest) + spec.key));
  co_return std::move(*r);
}

// The views point at string literals and stay valid for the whole program.
std::string_view reason_phrase(long status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace zorva::s3
