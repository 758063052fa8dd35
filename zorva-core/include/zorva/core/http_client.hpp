// Outbound HTTP(S) clients (libcurl) for the outside services: the identity
// provider (sign-in, token and device-code requests) and the storage services
// (S3-compatible services, Google Drive). Each client is a small settings value
// applied to libcurl easy handles; the callers run requests on the blocking pool.
#pragma once

#include <zorva/core/result.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::core {

struct HttpClientSettings {
  // Limit for a whole request, from sending to the end of the response body;
  // 0: none.
  std::chrono::milliseconds total_timeout{0};
  // Limit for establishing each connection; 0: libcurl's own.
  std::chrono::milliseconds connect_timeout{0};
  // Follow redirects (http and https targets only, at most `max_redirects`).
  // Requests that carry a body (token POSTs, uploads) never follow one: the
  // redirect response is their answer.
  bool follow_redirects = false;
  long max_redirects = 10;
  // Stall guard: a transfer moving less than one byte per second over this
  // long is ended; 0: off.
  std::chrono::seconds stall_timeout{0};

  friend bool operator==(const HttpClientSettings&, const HttpClientSettings&) = default;
};

// Identity-provider calls: 10 s to connect, no overall limit, redirects
// followed, a stall guard of ZORVA_SIGNIN_STALL_SECS (read at each call, else
// 30 s).
HttpClientSettings auth_http_settings();
// Storage transfers: 30 s to connect, no overall limit (long transfers run
// while they move), redirects not followed, 60 s stall guard.
HttpClientSettings storage_http_settings();

// A time limit that is a setting: the environment variable `variable` as a
// whole number of seconds from 1 to 86,400 (blanks around it allowed), read
// at each call; `fallback` when it is unset or holds anything else. The
// clients of the account's servers take their stall guards from here when
// they are built, so that a test can shorten them.
std::chrono::seconds seconds_setting(std::string_view variable, std::chrono::seconds fallback);
// The number of seconds that rule takes from a setting's text; nothing for
// a text it does not take.
std::optional<std::chrono::seconds> read_seconds_setting(std::string_view text);

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when not empty, or always for POST and PUT
};

struct HttpResponse {
  long status = 0;
  // Headers of the final response, names as sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string effective_url;  // the URL that gave the final response
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings) : settings_(settings) {}
  const HttpClientSettings& settings() const { return settings_; }

  // Applies the settings to a libcurl easy handle (`CURL*`) that the caller
  // owns and sets up further: time limits, redirect rule (`has_body` requests
  // never follow), allowed protocols (http, https), no signals. Fails with
  // "http client: <libcurl text>" when libcurl refuses an option.
  Status configure(void* curl_easy, bool has_body) const;

  // One blocking request with the response kept in memory. Any HTTP status is
  // a response; failures are "http request: <libcurl's message>" (time-outs
  // included).
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  HttpClientSettings settings_;
};

// "404 Not Found": the code, a space and its standard reason phrase;
// "599 <unknown status code>" for a code without one.
std::string http_status_text(long code);

// The server's own words in a reply body that is plain text (a proxy's or a
// server's "down for maintenance"): its first line, valid UTF-8, not markup
// or JSON, blanks trimmed and control characters (C0, DEL and C1, U+0080-
// U+009F) left out, cut at 200 bytes on a character boundary. Nothing for
// any other body.
std::optional<std::string> plain_reply_words(std::string_view body);

// The identity provider's client. Fails only when libcurl cannot be set up:
// "http client: <libcurl text>".
Result<HttpClient> build_auth_http_client(HttpClientSettings settings = auth_http_settings());
// The storage services' client; same failure.
Result<HttpClient> build_http_client(HttpClientSettings settings = storage_http_settings());

}  // namespace zorva::core
