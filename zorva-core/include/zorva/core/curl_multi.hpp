// One libcurl multi handle driven by a thread of its own, for the HTTP
// clients of the outside services (the storage stores, the cloud service):
// every request runs there, so no I/O thread and no blocking-pool thread
// waits on the network. Callers await completions from any executor.
//
// A request body is a text held whole, a feed of pieces pushed by a producer
// task (`BodyFeed`), or a reader called on the driver's thread. A reply is
// kept whole (capped), handed out as a stream the caller pulls (paused while
// more than 1 MiB of it waits, so a slow reader slows the transfer instead of
// filling memory), or given piece by piece to a sink on the driver's thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <zorva/core/http_client.hpp>
#include <zorva/core/in_flight_bytes.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

namespace zorva::core {

// A request body produced while the request is sent: pieces pushed by a
// producer task (at most `capacity` queued; the producer waits for room)
// and handed to libcurl as it asks for bytes. The transfer pauses while the
// queue is empty and resumes on the next push. `fail` ends the request with
// that text. Once the request is over every push returns false.
class BodyFeed {
 public:
  BodyFeed(std::uint64_t length, std::size_t capacity) : length_(length), pieces_(capacity) {}
  std::uint64_t length() const { return length_; }
  rt::Awaitable<bool> push(std::string piece);
  void fail(std::string text);
  // No more pieces (the body ends when the queue is drained).
  void finish();
  // Bytes handed to libcurl so far.
  std::uint64_t sent() const { return sent_.load(); }

  // Driver side.
  void set_wake(std::function<void()> wake);
  // libcurl's read callback: bytes copied, 0 at the end, or the libcurl
  // codes for pause and abort.
  std::size_t read(char* p, std::size_t max);
  std::optional<std::string> error() const;
  void close() { pieces_.close(); }

 private:
  struct Piece {
    std::string bytes;
    std::optional<std::string> error;
  };
  void notify();
  std::uint64_t length_;
  rt::Channel<Piece> pieces_;
  mutable std::mutex m_;
  std::string current_;
  std::size_t at_ = 0;
  bool paused_ = false;
  std::optional<std::string> error_;
  std::function<void()> wake_;
  std::atomic<std::uint64_t> sent_{0};
};

using CurlHeaders = std::vector<std::pair<std::string, std::string>>;

// The head of the final reply (after interim 1xx ones).
struct CurlHead {
  long status = 0;
  CurlHeaders headers;  // names lower-cased
  std::optional<std::uint64_t> content_length;  // declared exactly
  const std::string* header(std::string_view name) const;
};

struct CurlReply : CurlHead {
  std::string body;
};

// Error replies (status 300 and above) read whole bring at most this much,
// unless the call says otherwise.
inline constexpr std::uint64_t kMaxErrorBody = 1u << 20;

struct CurlCall {
  std::string method = "GET";
  std::string url;
  CurlHeaders headers;
  std::string body;  // sent for PUT, POST and PATCH
  // Sent instead of `body` when set (its length is the Content-Length).
  std::shared_ptr<BodyFeed> feed;
  // Or a body of `reader_size` bytes from a reader called on the driver's
  // thread: fills the buffer and returns the count (0 only at the end), or an
  // error text that fails the request.
  std::function<Result<std::size_t>(char* buf, std::size_t cap)> reader;
  std::uint64_t reader_size = 0;
  // The body of a 2xx reply, piece by piece on the driver's thread, instead
  // of keeping it; an error text ends the transfer. Not called for an empty
  // body.
  std::function<Status(const CurlHead& head, std::string_view piece)> sink;
  HttpClientSettings settings;
  // HTTP/2 where the server offers it over TLS; HTTP/1.1 otherwise.
  bool http2 = false;
  // Sent from this local IP address: one bonded lane.
  std::string local_address;
  // The most body bytes a reply read whole may bring; 0: no limit. Error
  // replies bring at most `max_error_reply` in any case. A longer body ends
  // the request with "reply body over <n> bytes".
  std::uint64_t max_reply = 0;
  std::uint64_t max_error_reply = kMaxErrorBody;
  // The transfer this request moves bytes for: the request body's bytes as
  // they are handed to the connection, or for a request without a body
  // those of a 2xx reply read whole as they arrive, are added; all of them
  // are refused again when the request fails or its reply is not 2xx (a
  // streamed reply's own bytes are its reader's to count). The caller
  // settles the bytes of a request that went through once it counts them.
  std::shared_ptr<InFlightBytes> in_flight;
};

// How a request ended.
enum class CurlEnd {
  Done,       // the reply came to its end
  Setup,      // the request could not be set up
  Transport,  // libcurl failed the transfer (network, time-out, protocol)
  OverLimit,  // the reply body passed its cap
  Body,       // the feed or the reader failed
  Sink,       // the sink failed
  Cancelled,  // the caller went away
  Closed,     // the driver was dropped while the request ran
};

struct CurlOutcome {
  CurlEnd end = CurlEnd::Done;
  // The reason for every end but Done: libcurl's detail of the failure (or
  // its message for the result code), "reply body over <n> bytes", the
  // feed's, reader's or sink's own text, "cancelled", the driver's text.
  std::string error;
  // libcurl's message for the result code, for a Transport end.
  std::string curl_message;
  // The kind of a Transport end, from its result code.
  NetFailure net = NetFailure::None;
  std::optional<std::uint64_t> over_limit;
  // The reply's head (status 0: none came) and its body unless a sink took it.
  CurlReply reply;
  // "HTTP/1.0", "HTTP/1.1", "HTTP/2" or "HTTP/3 (QUIC)" once a head came.
  std::string_view version;
  bool got_head() const { return reply.status != 0; }
  bool ok() const { return end == CurlEnd::Done; }
};

// The body bytes this program's requests to `server` ("host:port", as
// `server_label` gives it) have sent and received so far, over every driver:
// a transfer whose own count steps rarely (a whole part or range at a time)
// tells by it whether its connections still carry bytes. 0 for a server
// never asked. Any thread.
std::uint64_t wire_bytes(std::string_view server);

struct CurlTransfer;
class CurlMulti;

// The body of a streamed response; dropping it ends the transfer.
class CurlStream {
 public:
  CurlStream(std::shared_ptr<CurlMulti> multi, std::shared_ptr<CurlTransfer> t);
  ~CurlStream();
  CurlStream(const CurlStream&) = delete;
  CurlStream& operator=(const CurlStream&) = delete;
  // The next bytes (up to 256 KiB), nothing at the end, or the transfer's
  // error ("<libcurl message>", its network failure's kind as the code, as
  // `CurlMulti::perform` gives it).
  rt::Awaitable<Result<std::optional<std::string>>> next();

 private:
  std::shared_ptr<CurlMulti> multi_;
  std::shared_ptr<CurlTransfer> t_;
};

class CurlMulti : public std::enable_shared_from_this<CurlMulti> {
 public:
  struct Options {
    // Requests that run at once share a connection where the protocol
    // allows it (HTTP/2); false: each gets a connection of its own.
    bool multiplex = true;
    // The error of requests still running when the driver is dropped.
    std::string closed_text = "the HTTP client was closed";
  };
  // Fails with "libcurl: <text>".
  static Result<std::shared_ptr<CurlMulti>> create(Options options);
  static Result<std::shared_ptr<CurlMulti>> create() { return create(Options{}); }
  // Dropped on its own thread (by a sink or reader that held the last
  // reference), the driver lets its thread finish the requests still running
  // and end by itself; dropped elsewhere, it ends them with `closed_text`.
  ~CurlMulti();

  // Runs one request to its end, the reply read whole or given to the sink.
  rt::Awaitable<CurlOutcome> run(CurlCall call);
  // The whole response (any status); a failure gives its text.
  rt::Awaitable<Result<CurlReply>> perform(CurlCall call);
  // The status and headers once they arrived, and the body as a stream; a
  // failure before them gives its text and kind as `perform` does.
  rt::Awaitable<Result<std::pair<CurlReply, std::unique_ptr<CurlStream>>>> open(CurlCall call);

  // Driver-side commands (any thread).
  void resume(const std::shared_ptr<CurlTransfer>& t);
  void cancel(const std::shared_ptr<CurlTransfer>& t);

  struct Core;

 private:
  CurlMulti() = default;
  Result<std::shared_ptr<CurlTransfer>> start(CurlCall call, bool streaming);
  rt::Awaitable<std::shared_ptr<CurlTransfer>> run_to_end(CurlCall call);

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace zorva::core
