// The HTTP shell of the cloud client, on the shared libcurl driver
// (zorva/core/curl_multi.hpp). Requests are handed over from any coroutine;
// their callbacks (body reader, body sink) run on the driver's thread, one
// transfer at a time, so a sink that writes a file does blocking I/O off the
// runtime's threads and the next piece is taken only after it returns.
#pragma once

#include <zorva/cloud/client.hpp>
#include <zorva/core/curl_multi.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::cloud::detail {

// The head of a reply as the sink first sees it.
using ReplyHead = core::CurlHead;

struct HttpExchange {
  CloudRequest request;
  // A streamed body of `body_size` bytes: fills the buffer and returns the
  // count (0 only at the end), or an error text that fails the request.
  std::function<Result<std::size_t>(char* buf, std::size_t cap)> reader;
  std::uint64_t body_size = 0;
  // The body of a 2xx reply piece by piece (not kept in `body`); an error
  // text ends the transfer. Not called for an empty body.
  std::function<Status(const ReplyHead& head, std::string_view piece)> sink;
  // The stall guard: less than one byte per second over this long ends the
  // exchange (the client's `stall_timeout`).
  std::chrono::seconds stall{60};
  // The transfer whose bytes in flight the body adds to
  // (core::CurlCall::in_flight).
  std::shared_ptr<core::InFlightBytes> in_flight;
};

struct HttpOutcome {
  bool got_head = false;       // a reply head arrived
  std::string transport_error;  // libcurl's text when the transfer failed
  core::NetFailure net = core::NetFailure::None;  // its kind
  std::optional<std::string> sink_error;
  std::optional<std::string> reader_error;
  ReplyHead head;
  std::string_view version;  // "HTTP/1.1", "HTTP/2", "HTTP/3 (QUIC)", "HTTP/1.0"
  std::string body;          // the body unless a sink took it
  bool ok() const { return transport_error.empty() && !sink_error && !reader_error; }
};

class HttpDriver {
 public:
  explicit HttpDriver(CloudHttpMode mode);
  HttpDriver(const HttpDriver&) = delete;
  HttpDriver& operator=(const HttpDriver&) = delete;

  CloudHttpMode mode() const { return mode_; }

  // Runs one exchange to its end.
  rt::Awaitable<HttpOutcome> perform(HttpExchange exchange);

 private:
  CloudHttpMode mode_;
  std::shared_ptr<core::CurlMulti> multi_;  // none: libcurl could not be set up
};

// The outcome of one exchange in the cloud client's terms. Pure.
HttpOutcome outcome_of(core::CurlOutcome&& out);

}  // namespace zorva::cloud::detail
