// The small request/response record that the HTTP/1.1 and HTTP/2 shells hand
// to the router, and the router itself: routes registered by path pattern and
// method, each declaring the request parts its handler reads.
//
// The router is built once and then shared read-only by every connection; a
// handler may run on any worker thread, several at once.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <zorva/core/result.hpp>
#include <zorva/server/ip.hpp>

namespace zorva::server {

struct HeaderField {
  std::string name;  // lower case
  std::string value;
};

class HeaderMap {
 public:
  void add(std::string_view name, std::string value);
  // The first value of a header (names compared in lower case).
  const std::string* get(std::string_view name) const;
  std::size_t count(std::string_view name) const;
  const std::vector<HeaderField>& fields() const { return fields_; }
  // The token after "Bearer " in the Authorization header.
  std::optional<std::string> bearer_token() const;

 private:
  std::vector<HeaderField> fields_;
};

// A request body handed over unread, chunk by chunk.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The next chunk; nothing at the end of the body; an error when the
  // connection fails. Called from the handler's task only.
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
  // From now on, a wait for the next chunk longer than `stall` fails the
  // body as a stall past the server's own deadline does, when `stall` is
  // shorter than that one (a route that holds something for the body gives
  // it up sooner). Streams without such a wait ignore it.
  virtual void limit_stall(std::chrono::milliseconds stall) { (void)stall; }
};

// A response body produced chunk by chunk (downloads), for a reply whose
// handler set "content-length". The shells pull the next chunk only after the
// previous one was written; an error ends the response abnormally (HTTP/1.1:
// the connection closes; HTTP/2: the stream is reset). Dropped by the shell
// when the response ended, failed or the client went away.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  virtual boost::asio::awaitable<Result<std::optional<std::string>>> next() = 0;
};

// The connection behind an HTTP/1.1 upgrade request. Its concrete type
// (<zorva/server/upgrade_slot.hpp>) carries Beast, where the WebSocket side
// takes the socket over.
class UpgradeSlot {
 public:
  virtual ~UpgradeSlot() = default;
};

struct Request {
  std::string method;  // upper case as sent ("GET", "HEAD", ...)
  std::string path;    // raw path, without the query
  std::string query;   // raw query, without "?"; empty when none
  HeaderMap headers;
  std::optional<SocketAddr> peer;  // set on every request the server serves
  int http_major = 1;

  // Filled by the router before the handler runs:
  std::map<std::string, std::string> params;        // percent-decoded path parameters
  std::map<std::string, std::string> query_fields;  // declared query fields, decoded
  std::string body;                                 // Text and Json bodies, whole
  std::optional<nlohmann::json> json;               // Json (and OptionalJson with a body)
  bool body_over_limit = false;                     // set by the shell: body above the limit
  std::shared_ptr<BodyStream> stream;               // Stream bodies
  std::shared_ptr<UpgradeSlot> upgrade;             // HTTP/1.1 only
};

struct Response {
  int status = 200;
  std::vector<HeaderField> headers;
  std::string body;
  // Set instead of `body` for a streamed body (with "content-length").
  std::shared_ptr<ResponseStream> stream;
  // The handler took the connection over (a WebSocket): the shell writes
  // nothing more and leaves the connection alone.
  bool upgraded = false;

  static Response empty(int status);
  // "text/plain; charset=utf-8".
  static Response text(int status, std::string body);
  // "application/json", compact.
  static Response json(int status, const nlohmann::json& body);
  // {"error": text}.
  static Response json_error(int status, std::string_view error);
  Response& header(std::string_view name, std::string value);
  const std::string* find_header(std::string_view name) const;
};

// What a handler reads of the body.
enum class BodyKind {
  None,          // not read
  Json,          // application/json, read whole under the limit, parsed
  OptionalJson,  // as Json when a Content-Type is sent, else no body
  Text,          // UTF-8 text, read whole under the limit
  Stream,        // handed over unread; no limit, no content-type rule
};

// How a declared query field reads: any text, an unsigned 64-bit, signed
// 64-bit or unsigned 32-bit decimal integer (an optional sign, "+" only for
// the unsigned forms, then ASCII digits), or "true"/"false". `Text` holds no
// NUL; `TextWithNul` is a text whose handler judges every character itself.
enum class QueryKind { Text, Unsigned, Signed, Bool, U32, TextWithNul };

struct QueryField {
  std::string name;
  QueryKind kind = QueryKind::Text;
  bool required = false;
};

// The request parts a route declares.
struct RouteSpec {
  BodyKind body = BodyKind::None;
  // Query fields read by the handler; other keys are ignored. Empty: the
  // query is not read by the router (the handler may read `query` itself).
  std::vector<QueryField> query;
  // Shape check of a JSON body, given its text (already read as one JSON
  // value): the reason for a 422, or nothing when it fits. Without a check
  // any JSON object fits.
  std::function<std::optional<std::string>(std::string_view body)> shape;
  // The route's own bounds of a JSON body: its bytes (0: kBodyLimit) and its
  // values of every kind, nested ones included (0: kJsonValueLimit).
  std::size_t max_json_bytes = 0;
  std::size_t max_json_values = 0;
  // The route's sign-in, token or budget check that needs no body, run
  // before a JSON body of more than kInlineJsonBytes is parsed, so that such
  // a body from a caller who may not send it costs only its reading; its
  // answer, when it gives one, is the reply. Smaller bodies are parsed
  // first, as the handler expects.
  std::function<boost::asio::awaitable<std::optional<Response>>(Request&)> check_before_parse;
};

// Bodies read whole hold at most this many bytes.
inline constexpr std::size_t kBodyLimit = 2097152;
// JSON bodies above this many bytes are read off the I/O threads.
inline constexpr std::size_t kInlineJsonBytes = 64 * 1024;
// Values in a JSON body, unless its route says otherwise: far more than any
// request of the API carries (a package of 500 files holds a few thousand).
inline constexpr std::size_t kJsonValueLimit = 20000;
// JSON bodies above kInlineJsonBytes parsed at once, in the whole process;
// more wait their turn, so that a stream of them holds a bounded memory.
inline constexpr std::size_t kLargeJsonParses = 2;

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Router {
 public:
  // Adds one method of one path. A path that does not begin with "/" or a
  // method registered twice for a path is a programming error
  // (std::logic_error). A GET registration also serves HEAD.
  Router& route(std::string_view path, std::string_view method, RouteSpec spec, Handler handler);
  // Takes every route of `other` (a group built by a service).
  Router& merge(Router&& other);

  struct Match {
    const void* endpoint = nullptr;               // the chosen method's entry
    std::vector<std::pair<std::string, std::string>> raw_params;
    std::optional<Response> answer;               // the router's own 404/405
    BodyKind body = BodyKind::None;
  };
  // The head stage: picks the route and method for a request, or answers by
  // itself (404 empty; 405 empty with Allow).
  Match match(std::string_view method, std::string_view path) const;
  // Reads the declared parts (400, 413, 415, 422 refusals) and runs the handler.
  boost::asio::awaitable<Response> dispatch(const Match& m, Request& req) const;
  // match + dispatch, for requests whose body is already in `req.body`.
  boost::asio::awaitable<Response> handle(Request& req) const;

  // "GET,HEAD,PUT,DELETE" for a registered path pattern; empty when unknown.
  std::string allow_list(std::string_view pattern) const;
  std::size_t path_count() const { return paths_.size(); }
  std::size_t registration_count() const;

  struct Endpoint {
    std::string method;
    RouteSpec spec;
    Handler handler;
  };
  struct PathEntry {
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" for a parameter
    std::vector<Endpoint> methods;      // registration order
  };

 private:
  std::vector<PathEntry> paths_;
};

// Why `value` does not read as `kind`, in the integer parser's texts that
// follow "Failed to deserialize query string: " ("cannot parse integer from
// empty string", "invalid digit found in string", "number too large to fit
// in target type", "number too small to fit in target type"); nothing when
// it reads.
std::optional<std::string_view> query_value_refusal(std::string_view value, QueryKind kind);

// Percent-decodes `s`; "+" becomes a space when `plus_is_space`. Invalid
// escapes stay as written.
std::string percent_decode(std::string_view s, bool plus_is_space);
// Form-urlencoded pairs in order (names and values decoded).
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view query);
// True for "application/json", with parameters, and "application/<x>+json".
bool is_json_content_type(std::string_view value);

}  // namespace zorva::server
