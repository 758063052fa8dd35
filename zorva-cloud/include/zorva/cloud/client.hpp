// The client of the storage API (`/storage/...` on the signalling server):
// the client handle, the request frame that signs every request with the
// account's bearer token, and the error of every cloud operation.
//
// Every request of a client and its copies travels through one libcurl multi
// handle driven by a thread of its own (connections are kept between
// requests; with HTTP/2 the requests of one upload share a connection).
// Operations are coroutines on the caller's runtime; any number may run at
// once on one client or its copies.
#pragma once

#include <zorva/core/error_kind.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/core/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::cloud {

// ---------------------------------------------------------------- errors

struct CloudClientError {
  enum class Kind { NotSignedIn, Quota, MonthlyLimit, Other };
  Kind kind = Kind::Other;
  // NotSignedIn: the sign-in client's text; MonthlyLimit: the kind word
  // ("ingress", "egress"); Other: the finished text.
  std::string text;
  std::uint64_t used = 0, limit = 0;  // bytes (Quota, MonthlyLimit)
  // Other: the kind of a network failure (None for any other failure) and
  // the server the request went to ("host:port"), for a page that names the
  // failure in its own language.
  core::NetFailure net = core::NetFailure::None;
  std::string server{};
  // Other without a network failure: its class, given where it is made (a
  // server's reply by its status, a local file Io), never read from its
  // text, which may name the user's files.
  core::ErrorCode code = core::ErrorCode::Unknown;
  // Other from a server's reply: its HTTP status (0 for any other failure).
  long status = 0;
  // Other of this machine's file (code Io): the fault as it was made, for a
  // page that says it in its own words.
  std::optional<LocalFault> local{};

  static CloudClientError other(std::string t, core::ErrorCode code = core::ErrorCode::Unknown) {
    CloudClientError e{Kind::Other, std::move(t), 0, 0};
    e.code = code;
    return e;
  }
  static CloudClientError not_signed_in(std::string t) { return {Kind::NotSignedIn, std::move(t), 0, 0}; }
  friend bool operator==(const CloudClientError&, const CloudClientError&) = default;
};

template <class T>
using CloudResult = Expected<T, CloudClientError>;
using CloudStatusResult = Expected<void, CloudClientError>;

// The user text: "not signed in: <text>" (the text alone when it begins with
// "not signed in" itself), "storage quota exceeded (<used> of
// <limit> used)", "monthly <kind> limit exceeded (<used> of <limit>)" (byte
// counts by `human_bytes`), else the carried text.
std::string cloud_limit_text(const CloudClientError& error);

// The failure as a core Error: `cloud_limit_text` and, as the code, its class
// (`core::kind_code`): NotSignedIn AuthRequired, Quota and MonthlyLimit
// PlanLimit, Other its network failure's kind (`core::net_failure_code`)
// when it has one, else `code`; the local fault kept.
Error cloud_error(const CloudClientError& error);

// "5 B", "1.5 KB", "1.0 GB", ... "2.0 TB": 1024-based, one decimal from KB on.
std::string human_bytes(std::uint64_t n);

// ---------------------------------------------------------------- small rules

// True when the variable, trimmed and ASCII-lower-cased, is "1", "on", "yes"
// or "true"; read at each call.
bool env_flag_on(std::string_view name);

// A path as a query value: A-Z a-z 0-9 - . / _ ~ stay, every other byte is
// "%XX" (upper-case hex).
std::string encode_path(std::string_view path);

enum class CloudHttpMode { Auto, H2Adaptive, Http1 };
// "auto", "h2-adaptive", "http1".
std::string_view http_mode_name(CloudHttpMode mode);
// Trimmed, ASCII-lower-cased: "", "h1", "http1", "http1.1", "http/1.1",
// "default" → http1; "h2", "http2", "h2-adaptive", "h2_adaptive",
// "http2-adaptive" → h2-adaptive; "auto" → auto; anything else: none.
std::optional<CloudHttpMode> parse_cloud_mode(std::string_view text);

// The part of a header value before the first ";", trimmed.
std::optional<std::string> header_value_before_semicolon(std::optional<std::string_view> value);

// The storage API base: ZORVA_CLOUD_URL trimmed without trailing "/" when
// that leaves something (used as is), else derived from the signalling URL
// (trimmed, trailing "/" removed, one final "/ws" removed, "wss://" →
// "https://", "ws://" → "http://", then "/storage").
std::string cloud_base_url(std::string_view signal_url, std::optional<std::string_view> cloud_url);

// ---------------------------------------------------------------- requests

// Header names are matched without regard to case; replies give them in
// lower case.
using Headers = std::vector<std::pair<std::string, std::string>>;

// One request: method, full URL, headers and a body held in memory.
struct CloudRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::optional<std::string> body;
};

// A reply head and its body read whole (the frame's replies).
struct CloudReply {
  long status = 0;
  Headers headers;
  std::string body;
  // The first value of a header (name in lower case).
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

// Where the bearer token of a request comes from: the signed-in account
// (`auth::refresh_access_token`) unless a test sets another source. Errors
// carry the sign-in client's text.
using TokenSource = std::function<rt::Awaitable<Result<std::string>>()>;

// What an upload waits for while it sends nothing new (`on_wait`).
enum class UploadWait : std::uint8_t { None, Network, PartsHeld };

namespace detail {
class HttpDriver;
}

// The client handle. Copies share the HTTP driver (until `set_http_mode`
// gives a copy its own) and the protocol label; the other fields are plain
// values a copy may change for itself.
struct CloudClient {
  std::string base_url;  // without trailing "/"
  std::shared_ptr<detail::HttpDriver> http;
  struct Label {
    mutable std::mutex m;
    std::optional<std::string> text;
  };
  std::shared_ptr<Label> protocol = std::make_shared<Label>();
  std::uint64_t lanes = 4;
  std::uint64_t inflight_budget = 64ull << 20;  // bytes; 0: no cap
  bool lanes_pinned = false;
  bool quic_enabled = false;
  bool quic_forced = false;
  CloudHttpMode http_mode = CloudHttpMode::Http1;
  TokenSource token;  // empty: the signed-in account's
  // Stall guard of every request: less than one byte per second over this
  // long (a server that accepted the request and sends nothing, a transfer
  // that stopped) ends it with "network: ..."; a transfer that keeps moving
  // runs as long as it takes.
  std::chrono::seconds stall_timeout{60};
  // Told, from any thread, what an upload waits for before it sends again:
  // its server after a request failed in the network (Network), its server
  // letting go of a part that a request of an earlier try still holds
  // (PartsHeld), and nothing once a request went through after such a wait
  // (None). Empty: nobody is told.
  std::function<void(UploadWait)> on_wait;
  // Set on a transfer's own copy: the bytes the multipart upload's part
  // requests carry before its progress counts them (a whole part at a
  // time), added as libcurl takes them and settled as the parts are done;
  // those of a part the server refused or that failed go out again. None:
  // nothing is counted.
  std::shared_ptr<core::InFlightBytes> in_flight;

  // The protocol label ("HTTPS · HTTP/2 [h2-adaptive]"), or none yet.
  std::optional<std::string> label() const;
};

// A client for `base_url` with the given mode (no environment read), lanes 4,
// budget 64 MiB, QUIC off, 60 s stall guard.
CloudClient new_cloud_client(std::string base_url, CloudHttpMode mode);

// The handle of the daemon and the desktop application: base from
// ZORVA_CLOUD_URL or the signalling URL, mode from ZORVA_CLOUD_HTTP (else
// http1), QUIC switches from ZORVA_CLOUD_QUIC / ZORVA_CLOUD_QUIC_FORCE, the
// budget from ZORVA_INFLIGHT_BUDGET_MB, the stall guard from
// ZORVA_CLOUD_STALL_SECS (else 60 s); then the saved settings
// `cloud_quic` and `cloud_http_mode` win. Never fails.
CloudClient cloud_client_from_env(std::string_view signal_url);

// Gives this copy a new HTTP driver for `mode` and clears the shared label;
// nothing when the mode is already set.
void set_http_mode(CloudClient& client, CloudHttpMode mode);

// Replaces the shared label by "<scheme> · <version_text><mode suffix>".
void set_protocol_label(const CloudClient& client, std::string_view version_text);

// The bearer token for the next request to the client's base, or the
// NotSignedIn error; a base the signalling dial would not send the token to
// (`signal::is_trusted_bearer_url`) is refused with "refusing to attach
// bearer token to untrusted or cleartext storage URL (<base>): not sent. ...".
// Every request of the cloud client takes its token here.
rt::Awaitable<CloudResult<std::string>> bearer_token(const CloudClient& client);

// The error a non-2xx reply stands for: 401 NotSignedIn(message), 429 with
// a string "kind" MonthlyLimit, 507 Quota, else "<status>: <message>"; the
// message is the body's string "error", the words of a plain-text body
// (`core::plain_reply_words`), else "request failed", extended by
// "failed"/"moved" when the server stopped a many-path operation.
CloudClientError check_cloud_response(long status, std::string_view body);

// The request with "authorization: Bearer <token>" added, sent; a non-2xx
// reply becomes its error, a 2xx body must be one JSON value. Errors:
// NotSignedIn, "network: <error>", those of `check_cloud_response`, "bad
// response: <reader text>".
rt::Awaitable<CloudResult<json::Value>> send_cloud_request(const CloudClient& client, CloudRequest request);

// GET base + route, the 2xx body decoded by `read` (strict reader).
template <class T>
rt::Awaitable<CloudResult<T>> get_cloud_json(const CloudClient& client, std::string route,
                                             std::function<T(json::Reader&)> read);

// The signed request sent once; transport failures are "network: <error>";
// any status is a reply (the label is recorded). For callers that read
// replies themselves.
rt::Awaitable<CloudResult<CloudReply>> send_signed(const CloudClient& client, CloudRequest request);

// ---------------------------------------------------------------- template body

rt::Awaitable<CloudResult<std::string>> get_cloud_body(const CloudClient& client, std::string route);

template <class T>
rt::Awaitable<CloudResult<T>> get_cloud_json(const CloudClient& client, std::string route,
                                             std::function<T(json::Reader&)> read) {
  auto body = co_await get_cloud_body(client, std::move(route));
  if (!body) co_return unexpected(std::move(body).error());
  auto r = json::read_text<T>(*body, read);
  if (!r) co_return unexpected(CloudClientError::other("bad response: " + r.error().text));
  co_return std::move(*r);
}

}  // namespace zorva::cloud
