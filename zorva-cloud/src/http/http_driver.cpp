#include "http/http_driver.hpp"

namespace zorva::cloud::detail {

namespace {

// Replies read whole (JSON bodies, error bodies) are capped so that a server
// cannot make the client hold an unbounded body in memory.
constexpr std::uint64_t kMaxBodyInMemory = 64u << 20;

// Storage transfers: 10 s to connect, no overall limit, redirects not
// followed, less than one byte per second over `stall` ends them.
core::HttpClientSettings cloud_http_settings(std::chrono::seconds stall) {
  core::HttpClientSettings s;
  s.connect_timeout = std::chrono::milliseconds(10'000);
  s.stall_timeout = stall;
  return s;
}

constexpr std::string_view kCannotSetUp = "cannot set up the HTTP client";

}  // namespace

// http1: requests that run at once each get a connection of their own; the
// HTTP/2 modes multiplex them on one (libcurl has no adaptive HTTP/2 window;
// its built-in stream window is a large fixed one, which is what h2-adaptive
// runs on).
HttpDriver::HttpDriver(CloudHttpMode mode) : mode_(mode) {
  core::CurlMulti::Options options;
  options.multiplex = mode != CloudHttpMode::Http1;
  if (auto m = core::CurlMulti::create(std::move(options))) multi_ = std::move(*m);
}

HttpOutcome outcome_of(core::CurlOutcome&& out) {
  HttpOutcome o;
  o.got_head = out.got_head();
  o.version = out.version;
  switch (out.end) {
    case core::CurlEnd::Done:
      break;
    case core::CurlEnd::Setup:
      o.transport_error = std::string(kCannotSetUp);
      break;
    case core::CurlEnd::OverLimit:
      o.sink_error = "reply body larger than " + std::to_string(kMaxBodyInMemory) + " bytes";
      break;
    case core::CurlEnd::Sink:
      o.sink_error = std::move(out.error);
      break;
    case core::CurlEnd::Body:
      o.reader_error = std::move(out.error);
      break;
    case core::CurlEnd::Transport:
      // libcurl's own words for this transfer (how long nothing came, where
      // a connect failed), else its code's general text.
      o.transport_error = out.error.empty() ? std::move(out.curl_message) : std::move(out.error);
      o.net = out.net;
      break;
    case core::CurlEnd::Cancelled:
    case core::CurlEnd::Closed:
      o.transport_error = std::move(out.error);
      break;
  }
  o.body = std::move(out.reply.body);
  o.head = std::move(out.reply);
  return o;
}

rt::Awaitable<HttpOutcome> HttpDriver::perform(HttpExchange exchange) {
  // The driver may be dropped by a callback while the exchange runs: only
  // the multi handle, held here, is used after this point.
  std::shared_ptr<core::CurlMulti> multi = multi_;
  if (!multi) {
    HttpOutcome o;
    o.transport_error = std::string(kCannotSetUp);
    co_return o;
  }
  core::CurlCall call;
  call.method = std::move(exchange.request.method);
  call.url = std::move(exchange.request.url);
  call.headers = std::move(exchange.request.headers);
  call.body = std::move(exchange.request.body).value_or(std::string());
  call.reader = std::move(exchange.reader);
  call.reader_size = exchange.body_size;
  call.sink = std::move(exchange.sink);
  call.in_flight = std::move(exchange.in_flight);
  call.settings = cloud_http_settings(exchange.stall);
  call.http2 = mode_ != CloudHttpMode::Http1;
  call.max_reply = kMaxBodyInMemory;
  call.max_error_reply = kMaxBodyInMemory;
  co_return outcome_of(co_await multi->run(std::move(call)));
}

}  // namespace zorva::cloud::detail
