// The HTTP/1.1 shell of zorvad on Beast: listener, accept loop, one
// coroutine per connection, and the probe client.
#include "http/http_server.hpp"

#include <atomic>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/upgrade_slot.hpp"

namespace zorva::webd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using server::BodyKind;
using server::Request;
using server::Response;

struct HttpListener::Impl {
  tcp::acceptor acceptor;
};

HttpListener::HttpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpListener::HttpListener(HttpListener&&) noexcept = default;
HttpListener& HttpListener::operator=(HttpListener&&) noexcept = default;
HttpListener::~HttpListener() = default;

std::uint16_t HttpListener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using Parser = http::request_parser<http::buffer_body>;

struct HostPort {
  std::string host;
  std::string port;
};

// Port after the last ":", host before it without brackets.
std::optional<HostPort> split_for_socket(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return HostPort{std::string(host), std::string(addr.substr(colon + 1))};
}

server::SocketAddr to_socket_addr(const tcp::endpoint& ep) {
  server::SocketAddr s;
  s.port = ep.port();
  auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), s.ip.bytes.begin());
  } else {
    s.ip.v6 = true;
    auto b = a.to_v6().to_bytes();
    std::copy(b.begin(), b.end(), s.ip.bytes.begin());
  }
  return s;
}

asio::awaitable<Result<tcp::resolver::results_type>> resolve(std::string_view addr) {
  auto hp = split_for_socket(addr);
  if (!hp || hp->host.empty()) co_return fail("invalid socket address");
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(hp->host, hp->port, tcp::resolver::numeric_service, use_tuple);
  if (ec) co_return fail(ec.message());
  if (results.empty()) co_return fail("could not resolve to any addresses");
  co_return results;
}

// A streamed request body, read from the connection's parser chunk by chunk.
class BodyReader final : public server::BodyStream {
 public:
  BodyReader(beast::tcp_stream& s, beast::flat_buffer& b, Parser& p, std::chrono::milliseconds stall,
             bool& expect_continue, unsigned version)
      : stream_(s), buffer_(b), parser_(p), stall_(stall), expect_continue_(expect_continue), version_(version) {}

  asio::awaitable<Result<std::optional<std::string>>> next() override {
    if (expect_continue_) {
      // The client sends the body only after this.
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

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  std::chrono::milliseconds stall_;
  bool& expect_continue_;
  unsigned version_;
};

// Reads the rest of the body into `out` up to `limit` bytes: false when the
// connection failed; `over` when the body is longer (the rest stays unread).
asio::awaitable<bool> read_body(beast::tcp_stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                std::size_t limit, std::string& out, bool& over, std::chrono::milliseconds timeout) {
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

asio::awaitable<bool> write_response(beast::tcp_stream& stream, const Response& res, bool head, unsigned version,
                                     bool keep_alive) {
  http::response<http::string_body> out{static_cast<http::status>(res.status), version};
  for (const auto& h : res.headers) out.insert(h.name, h.value);
  out.body() = res.body;
  out.prepare_payload();  // also the Content-Length of a HEAD answer: that of the GET
  out.keep_alive(keep_alive);
  http::response_serializer<http::string_body> sr{out};
  auto [ec, n] = head ? co_await http::async_write_header(stream, sr, use_tuple)
                      : co_await http::async_write(stream, sr, use_tuple);
  co_return !ec;
}

asio::awaitable<void> serve_connection(tcp::socket socket, server::SocketAddr peer,
                                       std::shared_ptr<const server::Router> router, Front front, HttpOptions opt,
                                       std::shared_ptr<std::atomic<std::size_t>> open) {
  struct Release {
    std::shared_ptr<std::atomic<std::size_t>> n;
    ~Release() { n->fetch_sub(1); }
  } release{open};
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    if (!first && buffer.size() == 0) {
      stream.expires_after(opt.idle_timeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), use_tuple);
      if (ec) co_return;
      buffer.commit(n);
    }
    first = false;
    Parser parser;
    parser.body_limit(boost::none);
    parser.header_limit(64 * 1024);
    stream.expires_after(opt.header_timeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
    if (hec) {
      if (hec != beast::error::timeout && hec != http::error::end_of_stream && hec != asio::error::eof &&
          hec != asio::error::connection_reset)
        co_await write_response(stream, Response::text(400, "bad request"), false, 11, false);
      co_return;
    }
    auto& head = parser.get();
    Request req;
    req.method = std::string(head.method_string());
    std::string_view target = head.target();
    auto q = target.find('?');
    req.path = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));
    for (const auto& f : head) req.headers.add(f.name_string(), std::string(f.value()));
    req.peer = peer;
    const bool is_head = req.method == "HEAD";
    const bool keep_alive = head.keep_alive();
    const unsigned version = head.version();
    bool expect_continue = false;
    if (auto e = req.headers.get("expect")) expect_continue = beast::iequals(*e, "100-continue");
    std::shared_ptr<DaemonUpgradeSlot> slot;
    if (parser.upgrade()) {
      http::request<http::empty_body> up{head.method(), head.target(), head.version()};
      for (const auto& f : head) up.insert(f.name(), f.name_string(), f.value());
      slot = std::make_shared<DaemonUpgradeSlot>(stream, buffer, std::move(up));
      req.upgrade = slot;
    }

    // The route's own part of the work: reached only through the layers.
    Next inner = [&]() -> asio::awaitable<Response> {
      server::Router::Match m = router->match(req.method, req.path);
      if (m.answer) co_return *m.answer;
      BodyKind kind = m.body;
      if (kind == BodyKind::OptionalJson) kind = req.headers.get("content-type") ? BodyKind::Json : BodyKind::None;
      if (kind == BodyKind::Json) {
        const std::string* ct = req.headers.get("content-type");
        if (!ct || !server::is_json_content_type(*ct)) kind = BodyKind::None;  // refused unread (415)
      }
      if ((kind == BodyKind::Json || kind == BodyKind::Text) && !parser.is_done()) {
        auto len = parser.content_length();
        if (len && *len > server::kBodyLimit) {
          req.body_over_limit = true;
        } else {
          if (expect_continue) {
            expect_continue = false;
            http::response<http::empty_body> c{http::status::continue_, version};
            auto [ec, n] = co_await http::async_write(stream, c, use_tuple);
            if (ec) co_return Response::empty(400);
          }
          bool over = false;
          if (!co_await read_body(stream, buffer, parser, server::kBodyLimit, req.body, over, opt.body_timeout))
            co_return Response::text(400, "Failed to buffer the request body: the connection failed");
          req.body_over_limit = over;
        }
      }
      if (kind == BodyKind::Stream)
        req.stream = std::make_shared<BodyReader>(stream, buffer, parser, opt.body_timeout, expect_continue, version);
      stream.expires_never();
      co_return co_await router->dispatch(m, req);
    };

    Response res;
    try {
      res = co_await front(req, inner);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "zorvad: %s %s failed: %s\n", req.method.c_str(), req.path.c_str(), e.what());
      res = Response::text(500, "internal error");
    }
    const bool streamed = req.stream != nullptr;
    req.stream.reset();
    if (res.upgraded || (slot && slot->taken())) co_return;
    req.upgrade.reset();
    slot.reset();

    // A body left unread is read away when small; otherwise the connection
    // closes after the answer.
    bool must_close = !keep_alive;
    if (!parser.is_done()) {
      auto len = parser.content_length();
      // A streamed body the handler left unfinished may have failed
      // midway: the parser cannot be read from again.
      if (streamed || expect_continue || !len || *len > server::kBodyLimit) {
        must_close = true;
      } else {
        std::string discard;
        bool over = false;
        if (!co_await read_body(stream, buffer, parser, server::kBodyLimit, discard, over, opt.body_timeout) ||
            over)
          must_close = true;
      }
    }
    stream.expires_after(opt.idle_timeout);
    if (!co_await write_response(stream, res, is_head, version, !must_close)) co_return;
    if (must_close) {
      boost::system::error_code ec;
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      // A moment for the client to read the answer before the socket closes.
      stream.expires_after(std::chrono::seconds(2));
      char sink[4096];
      for (int i = 0; i < 64; ++i) {
        auto [rec, rn] = co_await stream.async_read_some(asio::buffer(sink), use_tuple);
        if (rec) break;
      }
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<Expected<HttpListener, BindFailure>> bind_http(std::string addr) {
  auto results = co_await resolve(addr);
  if (!results) co_return unexpected(BindFailure{results.error().text, false});
  auto ex = co_await asio::this_coro::executor;
  boost::system::error_code last;
  for (const auto& entry : *results) {
    tcp::acceptor acceptor(ex);
    boost::system::error_code ec;
    const auto ep = entry.endpoint();
    acceptor.open(ep.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && ep.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(ep, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) co_return HttpListener(std::make_unique<HttpListener::Impl>(HttpListener::Impl{std::move(acceptor)}));
    last = ec;
  }
  co_return unexpected(BindFailure{last.message(), last == asio::error::address_in_use});
}

asio::awaitable<Status> serve_http(HttpListener listener, std::shared_ptr<const server::Router> router, Front front,
                                   HttpOptions opt) {
  auto& acceptor = listener.impl().acceptor;
  auto ex = acceptor.get_executor();
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    tcp::socket socket(asio::make_strand(ex));
    auto [ec] = co_await acceptor.async_accept(socket, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset) continue;
      // Out of descriptors and the like: say so, wait, and go on accepting.
      std::fprintf(stderr, "zorvad: accept failed: %s\n", ec.message().c_str());
      asio::steady_timer t(ex, std::chrono::seconds(1));
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code pec;
    auto pep = socket.remote_endpoint(pec);
    if (pec) continue;
    if (open->fetch_add(1) >= opt.max_connections) {
      open->fetch_sub(1);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto sex = socket.get_executor();
    asio::co_spawn(sex, serve_connection(std::move(socket), to_socket_addr(pep), router, front, opt, open),
                   asio::detached);
  }
}

asio::awaitable<std::optional<int>> probe_status(std::string addr, std::optional<std::string> token,
                                                 std::chrono::milliseconds limit) {
  auto results = co_await resolve(addr);
  if (!results) co_return std::nullopt;
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);
  auto [cec, cep] = co_await stream.async_connect(*results, use_tuple);
  if (cec) co_return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, "/api/defaults", 11};
  req.set(http::field::host, addr);
  if (token) req.set("x-zorva-token", *token);
  auto [wec, wn] = co_await http::async_write(stream, req, use_tuple);
  if (wec) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // the body is not read
  auto [rec, rn] = co_await http::async_read_header(stream, buffer, parser, use_tuple);
  if (rec) co_return std::nullopt;
  co_return static_cast<int>(parser.get().result_int());
}

}  // namespace zorva::webd
