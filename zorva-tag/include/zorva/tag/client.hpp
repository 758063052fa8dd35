// The client of the signalling server's tag API (`/tag/...`): the base URL,
// one shared HTTP client, the single request path that signs every request
// with the account's bearer token, and the failures of a call.
//
// Requests are prepared by the pure builders of requests.hpp and read by the
// pure readers of records.hpp; this header holds the thin shell that sends
// them. Every call is a coroutine on the caller's runtime; the HTTP exchange
// itself runs on the blocking pool (libcurl). Any number of calls may run at
// once on one client or its copies.
#pragma once

#include <zorva/core/error_kind.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::tag {

// The failure of one call; exactly one of eight kinds.
struct TagError {
  enum class Kind { NotSignedIn, NotFound, TagTaken, Conflict, RateLimited, Unsupported, BadRequest, Other };
  Kind kind = Kind::Other;
  // TagTaken: the server's free alternatives, in its order.
  std::vector<std::string> suggestions;
  // Conflict and BadRequest: the server's message; Unsupported: the server's
  // words, when its reply had any; Other: a finished text.
  std::string text;
  // Other: the kind of a network failure (None for any other failure) and
  // the server the request went to ("host:port"), for a page that names
  // the failure in its own language.
  core::NetFailure net = core::NetFailure::None;
  std::string server{};
  // Other without a network failure, and Unsupported: its class, given
  // where it is made (a server's reply by its status), never read from its
  // text.
  core::ErrorCode code = core::ErrorCode::Unknown;

  static TagError of(Kind k) { return TagError{k, {}, {}}; }
  static TagError other(std::string text, core::ErrorCode code = core::ErrorCode::Unknown) {
    TagError e{Kind::Other, {}, std::move(text)};
    e.code = code;
    return e;
  }
  friend bool operator==(const TagError&, const TagError&) = default;
};

template <class T>
using TagResult = Expected<T, TagError>;
using TagStatus = Expected<void, TagError>;

// The display text of a failure: "not signed in", "not found", "that tag is
// taken" or "that tag is taken (try: a, b)", "rate limited — try again
// shortly", for Unsupported its carried text (the server's words) or, when it
// carries none, "this server does not support zorvatag"; else the carried
// text.
std::string tag_error_message(const TagError& error);

// The failure's class as an `Error::code` (`core::kind_code`): NotSignedIn
// AuthRequired, RateLimited RateLimited, Other its network failure's kind
// (`core::net_failure_code`) when it has one, else `code`; Unsupported
// `code` (a 503's ConnectionLost, transient; Unknown when made without a
// reply); every other kind (an answer about the names, offers or the
// directory itself) Unknown.
int tag_error_code(const TagError& error);

// Percent-encoding of a value that fills one path segment or one query
// value: A-Z a-z 0-9 - . _ ~ stay, every other byte (the "/" included, so a
// value can never add path levels) becomes "%XX" in upper-case hex.
std::string encode_path_segment(std::string_view value);

// The tag API base: `tag_url` (the ZORVA_TAG_URL value) trimmed and without
// trailing "/" when that leaves something; otherwise `signal_url` trimmed,
// without trailing "/", one final "/ws" removed, "wss://" turned into
// "https://" and "ws://" into "http://", then "/tag" appended. Never ends in
// "/".
std::string tag_base_url(std::string_view signal_url, std::optional<std::string_view> tag_url);

// Where the bearer token of a request comes from. Any failure makes the call
// `NotSignedIn` without sending anything; the failure's text is dropped.
using TokenSource = std::function<rt::Awaitable<Result<std::string>>()>;

struct TagClientOptions {
  // Limit for establishing each connection; there is no limit on a whole
  // request.
  std::chrono::milliseconds connect_timeout{10'000};
  // Stall guard: a request that receives less than one byte per second over
  // this long (a server that accepted it and sends nothing) ends with
  // "network: ..."; a reply that keeps moving is never cut. None: the
  // setting ZORVA_TAG_STALL_SECS when the client is built, else 30 s.
  std::optional<std::chrono::seconds> stall_timeout;
  // Empty: the signed-in account's token (`auth::refresh_access_token`).
  TokenSource token;
  // When set to true, requests in flight end within about a second with
  // "network: ..." and new ones fail the same way (a caller that stopped
  // waiting, for instance at a deadline).
  std::shared_ptr<std::atomic<bool>> abort;
};

class TagClient;

// A reply with a status in 200..299, its body read whole.
struct TagReply {
  long status = 0;
  std::string body;
};

// One prepared request: method, full URL and an optional JSON body (sent
// with the JSON content type).
struct TagRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> body;
  friend bool operator==(const TagRequest&, const TagRequest&) = default;
};

// Immutable once built; copies share the HTTP client and its connection
// pool.
class TagClient {
 public:
  // URL prefix of the tag API, never ending in "/".
  const std::string& base() const { return base_; }
  const TagClientOptions& options() const { return *options_; }

  // Shared connection cache of the client (libcurl share handle).
  struct Pool;
  const std::shared_ptr<Pool>& pool() const { return pool_; }

 private:
  friend TagClient new_tag_client(std::string_view, TagClientOptions);
  std::string base_;
  std::shared_ptr<const TagClientOptions> options_;
  std::shared_ptr<Pool> pool_;
};

// Builds a client for the signalling URL the caller is configured with;
// reads ZORVA_TAG_URL now (never cached). Makes no request and never fails.
TagClient new_tag_client(std::string_view signal_url, TagClientOptions options);
TagClient new_tag_client(std::string_view signal_url);

// The request path: a bearer token, then the request with the token in the
// Authorization header (kept out of any output), then the status decides:
// 2xx is the reply; otherwise the failure by `error_from_reply`. Transport
// failures (and a URL the client cannot use) are Other "network: <libcurl's
// description>".
rt::Awaitable<TagResult<TagReply>> tag_send(TagClient client, TagRequest request);
// `tag_send`, the reply's body dropped.
rt::Awaitable<TagStatus> tag_call(TagClient client, TagRequest request);

// The failure that a non-2xx reply stands for (pure): 400 BadRequest, 401
// NotSignedIn, 404 NotFound, 409 TagTaken (when the body is an object with
// an array `suggestions`; its string elements) else Conflict, 429
// RateLimited, 503 Unsupported of class ConnectionLost with the server's
// words (the body's string member `error`, else "503: " and the first line
// of a plain-text body, at most 200 bytes; "503: request failed" when it
// has neither), anything else Other "<status>: <message>". The server's
// message is the body's string member `error`, else "request failed".
TagError error_from_reply(long status, std::string_view body);

}  // namespace zorva::tag
