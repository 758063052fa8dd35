// The libcurl shell of the cloud client: one multi handle and the thread
// that drives it. Requests are handed over from any coroutine; their
// callbacks (body reader, body sink) run on the driver's thread, one
// transfer at a time, so a sink that writes a file does blocking I/O off the
// runtime's threads and the next piece is taken only after it returns.
#pragma once

#include <zorva/cloud/client.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zorva::cloud::detail {

// The head of a reply as the sink first sees it.
struct ReplyHead {
  long status = 0;
  Headers headers;
  std::optional<std::uint64_t> content_length;  // declared exactly
};

struct HttpExchange {
  CloudRequest request;
  // A streamed body of `body_size` bytes: fills the buffer and returns the
  // count (0 only at the end), or an error text that fails the request.
  std::function<Result<std::size_t>(char* buf, std::size_t cap)> reader;
  std::uint64_t body_size = 0;
  // The body of a 2xx reply piece by piece (not kept in `body`); an error
  // text ends the transfer. Not called for an empty body.
  std::function<Status(const ReplyHead& head, std::string_view piece)> sink;
};

struct HttpOutcome {
  bool got_head = false;       // a reply head arrived
  std::string transport_error;  // libcurl's text when the transfer failed
  std::optional<std::string> sink_error;
  std::optional<std::string> reader_error;
  ReplyHead head;
  long version = 0;   // CURL_HTTP_VERSION_*
  std::string body;   // the body unless a sink took it
  bool ok() const { return transport_error.empty() && !sink_error && !reader_error; }
};

class HttpDriver {
 public:
  explicit HttpDriver(CloudHttpMode mode);
  ~HttpDriver();
  HttpDriver(const HttpDriver&) = delete;
  HttpDriver& operator=(const HttpDriver&) = delete;

  CloudHttpMode mode() const { return mode_; }

  // Runs one exchange to its end. The exchange lives in the coroutine frame
  // until the driver hands it back.
  rt::Awaitable<HttpOutcome> perform(HttpExchange exchange);

  struct Transfer;

 private:
  // What the driver's thread uses; shared with it, so that a driver dropped on
  // its own thread (the last client copy held by a finished transfer) leaves
  // the thread to end by itself instead of joining itself.
  struct Core;
  void submit(std::shared_ptr<Transfer> t);
  static void loop(const std::shared_ptr<Core>& core);

  CloudHttpMode mode_;
  std::shared_ptr<Core> core_;
  std::thread thread_;
};

// "HTTP/1.1", "HTTP/2", "HTTP/3 (QUIC)", "HTTP/1.0" of a CURL_HTTP_VERSION_*.
std::string_view version_text(long curl_version);

}  // namespace zorva::cloud::detail
