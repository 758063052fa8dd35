// The HTTP server shell of the hub and the daemon: accept loop, HTTP/2
// preface detection and the HTTP/1.1 connection (Beast), with the layers of
// ServeOptions::front between the head and the body. Handlers see only the
// small Request/Response record of http.hpp.
#include <atomic>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "lib/http1_rules.hpp"
#include "lib/http_conn.hpp"
#include "lib/listener_impl.hpp"
#include <zorva/server/upgrade_slot.hpp>
#include "session/hub_util.hpp"
#include "session/join_throttle.hpp"
#include <zorva/server/log.hpp>

namespace zorva::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kH2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

using Parser = http::request_parser<http::buffer_body>;

// A streamed request body read from the connection's parser chunk by chunk.
class Http1BodyStream final : public BodyStream {
 public:
  Http1BodyStream(beast::tcp_stream& s, beast::flat_buffer& b, Parser& p,
                  std::chrono::milliseconds stall, bool& expect_continue, unsigned version)
      : stream_(s), buffer_(b), parser_(p), stall_(stall), expect_continue_(expect_continue),
        version_(version) {}

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (expect_continue_) {
      // The client waits for this before it sends the body.
      expect_continue_ = false;
      http::response<http::empty_body> c{http::status::continue_, version_};
      stream_.expires_after(stall_);
      auto [ec, n] = co_await http::async_write(stream_, c, use_tuple);
      if (ec) co_return fail("request body: " + ec.message());
    }
    while (!parser_.is_done()) {
      char tmp[65536];
      auto& body = parser_.get().body();
      body.data = tmp;
      body.size = sizeof tmp;
      stream_.expires_after(stall_);
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, use_tuple);
      if (ec && ec != http::error::need_buffer) co_return fail("request body: " + ec.message());
      std::size_t got = sizeof tmp - body.size;
      if (got) co_return std::optional<std::string>(std::string(tmp, got));
    }
    co_return std::optional<std::string>();
  }
  void limit_stall(std::chrono::milliseconds stall) override { stall_ = std::min(stall_, stall); }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::chrono::milliseconds stall_;
  bool& expect_continue_;
  unsigned version_;
};

// Reads the whole body into `out`, up to `limit` bytes; returns false when the
// connection failed; sets `over` when the body is longer than the limit (the
// rest stays unread).
asio::awaitable<bool> read_whole(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                 Parser& parser, std::size_t limit, std::string& out, bool& over,
                                 std::chrono::milliseconds timeout) {
  stream.expires_after(timeout);
  while (!parser.is_done()) {
    char tmp[65536];
    auto& body = parser.get().body();
    body.data = tmp;
    body.size = sizeof tmp;
    auto [ec, n] = co_await http::async_read_some(stream, buffer, parser, use_tuple);
    if (ec && ec != http::error::need_buffer) co_return false;
    std::size_t got = sizeof tmp - body.size;
    if (out.size() + got > limit) {
      over = true;
      co_return true;
    }
    out.append(tmp, got);
  }
  co_return true;
}

asio::awaitable<void> write_response(beast::tcp_stream& stream, const Response& res, bool head,
                                     unsigned version, bool keep_alive, bool& ok,
                                     std::chrono::milliseconds stall = std::chrono::milliseconds(120000)) {
  if (head) {
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    for (const auto& h : res.headers) out.insert(h.name, h.value);
    if (!res.find_header("content-length")) out.set(http::field::content_length, std::to_string(res.body.size()));
    out.keep_alive(keep_alive);
    http::response_serializer<http::empty_body> sr{out};
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    ok = !ec;
    co_return;
  }
  if (res.stream) {
    // A streamed body: the head with the handler's content-length, then each
    // chunk as it comes; a failed chunk ends the connection. Without a
    // length, HTTP/1.1 frames the body in chunks (RFC 9112 section 7.1) and
    // HTTP/1.0 ends it by closing the connection.
    const bool sized = res.find_header("content-length") != nullptr;
    const bool chunked = !sized && version >= 11;
    http::response<http::empty_body> out{static_cast<http::status>(res.status), version};
    for (const auto& h : res.headers) out.insert(h.name, h.value);
    out.keep_alive(keep_alive && (sized || chunked));
    if (chunked) out.chunked(true);
    http::response_serializer<http::empty_body> sr{out};
    auto [ec, n] = co_await http::async_write_header(stream, sr, use_tuple);
    ok = !ec;
    while (ok) {
      auto chunk = co_await res.stream->next();
      if (!chunk) ok = false;
      if (!ok || !*chunk) break;
      if ((*chunk)->empty()) continue;  // an empty chunk would end a chunked body
      stream.expires_after(stall);
      if (chunked) {
        auto [wec, wn] = co_await asio::async_write(stream, http::make_chunk(asio::buffer(**chunk)), use_tuple);
        ok = !wec;
      } else {
        auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(**chunk), use_tuple);
        ok = !wec;
      }
    }
    if (ok && chunked) {
      auto [wec, wn] = co_await asio::async_write(stream, http::make_chunk_last(), use_tuple);
      ok = !wec;
    } else if (ok && !sized) {
      ok = false;  // the close ends the body
    }
    co_return;
  }
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& h : res.headers) out.insert(h.name, h.value);
  out.body() = res.body;
  out.prepare_payload();
  out.keep_alive(keep_alive);
  auto [ec, n] = co_await http::async_write(stream, out, use_tuple);
  ok = !ec;
}

// A failure of the shell's own: the server's log event, or the daemon's plain line.
void report(const ServeOptions& opt, Level level, const std::vector<LogField>& fields, std::string_view plain) {
  if (opt.plain_reports.empty()) {
    log_event(level, kLogTarget, fields);
  } else if (!plain.empty()) {
    eprint_line(std::string(opt.plain_reports) + ": " + std::string(plain));
  }
}

// The head of a request as the router's record.
Request request_of(const http::request<http::buffer_body>& head, SocketAddr peer) {
  Request req;
  req.method = std::string(head.method_string());
  std::string_view target = head.target();
  auto q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
  for (const auto& f : head) req.headers.add(f.name_string(), std::string(f.value()));
  req.peer = peer;
  req.http_major = 1;
  return req;
}

// One request on an HTTP/1.1 connection, as the steps of serve_http1 share it.
struct Http1Exchange {
  beast::tcp_stream& stream;
  beast::flat_buffer& buffer;
  Parser& parser;
  const ServeOptions& opt;
  Request req;
  unsigned version = 11;
  bool expect_continue = false;  // the client waits for 100-continue before the body
  bool body_failed = false;      // reading the body failed midway
};

// A failed read of a request head that is answered (400) before the close:
// anything but a quiet end or a stall of the connection.
bool head_failure_answered(const boost::system::error_code& ec) {
  return ec != beast::error::timeout && ec != http::error::end_of_stream && ec != asio::error::eof &&
         ec != asio::error::connection_reset;
}

// Keep-alive: waits for the next request's first byte; false when the
// connection ended or stayed idle.
asio::awaitable<bool> next_request_began(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         const ServeOptions& opt) {
  stream.expires_after(opt.idle_timeout);
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
  if (ec) co_return false;
  buffer.commit(n);
  co_return true;
}

// A JSON or text body into the request, whole (at most kBodyLimit, over it
// the request says so); the answer to give when the connection failed.
asio::awaitable<std::optional<Response>> buffer_body(Http1Exchange& x) {
  auto len = x.parser.content_length();
  if (len && *len > kBodyLimit) {
    x.req.body_over_limit = true;
    co_return std::nullopt;
  }
  if (x.expect_continue) {
    x.expect_continue = false;
    http::response<http::empty_body> c{http::status::continue_, x.version};
    auto [ec, n] = co_await http::async_write(x.stream, c, use_tuple);
    if (ec) {
      x.body_failed = true;
      co_return Response::empty(400);
    }
  }
  bool over = false;
  if (!co_await read_whole(x.stream, x.buffer, x.parser, kBodyLimit, x.req.body, over, x.opt.body_timeout)) {
    x.body_failed = true;
    co_return Response::text(400, "Failed to buffer the request body: the connection failed");
  }
  x.req.body_over_limit = over;
  co_return std::nullopt;
}

// The route's own part of the work, behind the layers: the body is read
// only here.
asio::awaitable<Response> route_request(const Router& router, Http1Exchange& x) {
  Router::Match m = router.match(x.req.method, x.req.path);
  if (m.answer) co_return *m.answer;
  const BodyKind kind = body_to_read(m.body, x.req.headers);
  if (buffers_whole(kind) && !x.parser.is_done()) {
    if (auto failed = co_await buffer_body(x)) co_return std::move(*failed);
  }
  if (kind == BodyKind::Stream)
    x.req.stream = std::make_shared<Http1BodyStream>(x.stream, x.buffer, x.parser, x.opt.body_timeout,
                                                     x.expect_continue, x.version);
  x.stream.expires_never();
  co_return co_await router.dispatch(m, x.req);
}

// The answer through the layers of `opt.front`; a handler's exception is a 500.
asio::awaitable<Response> answer_request(const Router& router, Http1Exchange& x) {
  Next inner = [&]() -> asio::awaitable<Response> { return route_request(router, x); };
  try {
    if (x.opt.front) co_return co_await x.opt.front(x.req, inner);
    co_return co_await inner();
  } catch (const std::exception& e) {
    report(x.opt, Level::Error, {{"event", "handler_failed"}, {"path", x.req.path}, {"reason", e.what()}},
           x.req.method + " " + x.req.path + " failed: " + e.what());
  }
  co_return Response::text(500, "internal error");
}

// A body left unread is drained when small; true when the connection must
// close instead (unread_body_closes).
asio::awaitable<bool> unread_body_ends_connection(Http1Exchange& x, bool streamed) {
  if (x.parser.is_done()) co_return false;
  std::optional<std::uint64_t> length;
  if (auto len = x.parser.content_length()) length = *len;
  if (unread_body_closes(streamed, x.expect_continue, length, kBodyLimit)) co_return true;
  std::string discard;
  bool over = false;
  co_return !co_await read_whole(x.stream, x.buffer, x.parser, kBodyLimit, discard, over, x.opt.body_timeout) ||
      over;
}

// After the last answer: the sending half closes, and the client has a
// moment to read the answer before the socket closes.
asio::awaitable<void> close_after_answer(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
    if (rec) break;
  }
}

asio::awaitable<void> serve_http1(beast::tcp_stream stream, beast::flat_buffer buffer,
                                  std::shared_ptr<const Router> router, SocketAddr peer,
                                  ServeOptions opt) {
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0 && !co_await next_request_began(stream, buffer, opt)) co_return;
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    stream.expires_after(opt.header_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (hec) {
      if (head_failure_answered(hec)) {
        bool ok = false;
        co_await write_response(stream, Response::text(400, "bad request"), false, 11, false, ok);
      }
      co_return;
    }
    auto& head = parser.get();
    Http1Exchange x{stream, buffer, parser, opt, request_of(head, peer), head.version(), false, false};
    const bool is_head = x.req.method == "HEAD";
    const bool keep_alive = head.keep_alive();
    if (auto e = x.req.headers.get("expect")) x.expect_continue = beast::iequals(*e, "100-continue");
    std::shared_ptr<Http1UpgradeSlot> slot;
    if (parser.upgrade()) {
      http::request<http::empty_body> up{head.method(), head.target(), head.version()};
      for (const auto& f : head) up.insert(f.name(), f.name_string(), f.value());
      slot = std::make_shared<Http1UpgradeSlot>(stream, buffer, std::move(up));
      x.req.upgrade = slot;
    }

    Response res = co_await answer_request(*router, x);
    if (x.body_failed && !opt.answer_failed_body) co_return;
    const bool streamed = x.req.stream != nullptr;
    x.req.stream.reset();
    if (res.upgraded || (slot && slot->taken())) co_return;
    x.req.upgrade.reset();
    slot.reset();

    // An unread body the connection cannot go on after: the client waits
    // for 100-continue (the body is never sent), or a streamed body the
    // handler left unfinished may have failed midway and its parser cannot
    // be read from again.
    const bool body_closes = co_await unread_body_ends_connection(x, streamed);
    const bool must_close = !keep_alive || body_closes;
    bool ok = false;
    stream.expires_after(opt.idle_timeout);
    co_await write_response(stream, res, is_head, x.version, !must_close, ok, opt.idle_timeout);
    res.stream.reset();
    if (!ok) co_return;
    if (must_close) {
      co_await close_after_answer(stream);
      co_return;
    }
  }
}

// The open connections, all together and per peer address.
struct OpenCounts {
  std::atomic<std::size_t> all{0};
  ConnTable per_address;
};

// One admitted connection's share of the counts, given back when it ends.
class OpenSlot {
 public:
  OpenSlot(std::shared_ptr<OpenCounts> c, std::optional<IpAddr> counted)
      : c_(std::move(c)), counted_(counted) {}
  OpenSlot(const OpenSlot&) = delete;
  OpenSlot& operator=(const OpenSlot&) = delete;
  ~OpenSlot() {
    if (counted_) c_->per_address.release(*counted_);
    c_->all.fetch_sub(1);
  }

 private:
  std::shared_ptr<OpenCounts> c_;
  std::optional<IpAddr> counted_;
};

// Reads the first bytes and picks HTTP/2 (prior knowledge) or HTTP/1.1.
asio::awaitable<void> serve_connection(tcp::socket socket, SocketAddr peer,
                                       std::shared_ptr<const Router> router, ServeOptions opt,
                                       std::unique_ptr<OpenSlot> slot) {

  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  if (!opt.http2) {
    co_await serve_http1(std::move(stream), std::move(buffer), router, peer, opt);
    co_return;
  }
  stream.expires_after(opt.header_timeout);
  // Read until the bytes either differ from the HTTP/2 preface or complete it.
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
    if (ec) co_return;
    buffer.commit(n);
    std::string_view got(static_cast<const char*>(buffer.data().data()), buffer.size());
    std::size_t k = std::min(got.size(), kH2Preface.size());
    if (got.substr(0, k) != kH2Preface.substr(0, k)) break;
    if (got.size() >= kH2Preface.size()) {
      std::string initial(got);
      stream.expires_never();
      co_await serve_http2(stream.release_socket(), std::move(initial), router, peer, opt);
      co_return;
    }
  }
  co_await serve_http1(std::move(stream), std::move(buffer), router, peer, opt);
}

}  // namespace

asio::awaitable<Status> serve_router(Listener listener, std::shared_ptr<const Router> router,
                                     ServeOptions opt) {
  auto& acceptor = listener.impl().acceptor;
  auto open = std::make_shared<OpenCounts>();
  auto ex = acceptor.get_executor();
  auto last_cap_warning = std::chrono::steady_clock::now() - std::chrono::hours(1);
  auto last_address_warning = last_cap_warning;
  for (;;) {
    tcp::socket socket(asio::make_strand(ex));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_aborted ||
          ec == asio::error::connection_reset)
        continue;
      // A listener that no longer listens (its socket shut down or closed)
      // never accepts again: serving is over, and the caller decides what
      // follows, where a retry every second would go on for ever.
      if (ec == asio::error::invalid_argument || ec == asio::error::bad_descriptor ||
          ec == asio::error::not_socket || ec == asio::error::operation_aborted) {
        report(opt, Level::Error, {{"event", "accept_failed"}, {"error", ec.message()}},
               "accept failed: " + ec.message());
        co_return fail("accept: " + ec.message());
      }
      report(opt, Level::Error, {{"event", "accept_failed"}, {"error", ec.message()}},
             "accept failed: " + ec.message());
      asio::steady_timer t(ex, std::chrono::seconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code pec;
    auto pep = socket.remote_endpoint(pec);
    if (pec) continue;  // gone already
    const SocketAddr peer = to_socket_addr(pep);
    if (open->all.fetch_add(1) >= opt.max_connections) {
      open->all.fetch_sub(1);
      // Reported at most once a minute while the cap holds.
      auto now = std::chrono::steady_clock::now();
      if (now - last_cap_warning > std::chrono::seconds(60)) {
        last_cap_warning = now;
        report(opt, Level::Warn, {{"event", "http_connection_cap"}, {"max_connections", opt.max_connections}}, {});
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    std::optional<IpAddr> counted;
    if (opt.max_connections_per_address != 0) {
      const IpAddr ip = peer.ip.canonical();
      bool proxy = false;
      for (const auto& n : opt.uncapped) proxy = proxy || n.matches(ip);
      if (!proxy) counted = ip;
    }
    if (counted && !open->per_address.acquire(*counted, opt.max_connections_per_address)) {
      open->all.fetch_sub(1);
      auto now = std::chrono::steady_clock::now();
      if (now - last_address_warning > std::chrono::seconds(60)) {
        last_address_warning = now;
        report(opt, Level::Warn,
               {{"event", "http_address_cap"},
                {"ip", peer_ip_text(*counted)},
                {"max_connections_per_address", opt.max_connections_per_address}},
               {});
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto slot = std::make_unique<OpenSlot>(open, counted);
    auto sex = socket.get_executor();
    asio::co_spawn(sex, serve_connection(std::move(socket), peer, router, opt, std::move(slot)),
                   [logged = opt.plain_reports.empty()](std::exception_ptr e) {
                     if (!e || !logged) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       log_event(Level::Debug, kLogTarget,
                                 {{"event", "connection_failed"}, {"reason", x.what()}});
                     }
                   });
  }
}

asio::awaitable<Status> serve_router(Listener listener, std::shared_ptr<const Router> router) {
  // A named value, moved into the coroutine's frame (not a default argument).
  ServeOptions defaults;
  return serve_router(std::move(listener), std::move(router), std::move(defaults));
}

asio::awaitable<std::optional<int>> probe_status(std::string addr, std::string target,
                                                 std::vector<HeaderField> headers,
                                                 std::chrono::milliseconds limit) {
  auto results = co_await resolve_socket_addr(addr);
  if (!results) co_return std::nullopt;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);
  auto [cec, cep] = co_await stream.async_connect(*results, use_tuple);
  if (cec) co_return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, addr);
  for (const auto& h : headers) req.set(h.name, h.value);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (wec) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the body is not read
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (rec) co_return std::nullopt;
  co_return static_cast<int>(parser.get().result_int());
}

}  // namespace zorva::server
