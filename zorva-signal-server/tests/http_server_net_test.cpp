// The HTTP server shell on loopback: deadlines, the connection caps, the
// upgrade hand-off and the peer address on every request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/listener.hpp>
#include <zorva/server/http.hpp>
#include <zorva/test/support.hpp>

#include <zorva/server/upgrade_slot.hpp>

namespace zorva::server {
namespace {

namespace asio = boost::asio;

// A blocking loopback client with a generous receive deadline.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  void send(std::string_view s) { ASSERT_EQ(::send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until `needle` is seen or the peer closes; returns what was read.
  std::string read_until(std::string_view needle) {
    char buf[4096];
    while (got_.find(needle) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    return got_;
  }
  // Sends without judging: false when the server has gone.
  bool try_send(std::string_view s) {
    return ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
  }
  // What arrives within `ms` (possibly nothing); false when the server closed.
  bool poll_read(std::string& out, int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    out.assign(buf, static_cast<std::size_t>(n));
    return true;
  }
  // True when the server closes the connection (as opposed to the deadline).
  bool closed_by_server() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      got_.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string got_;
};

// A small HTTP/2 client (an nghttp2 client session on a blocking loopback
// socket) for what curl cannot send: a request whose stream stays open, an
// extended CONNECT.
class H2Client {
 public:
  struct Stream {
    int status = 0;
    std::map<std::string, std::string> headers;
    bool closed = false;
    bool reset = false;  // the server sent RST_STREAM
    std::uint32_t error_code = 0;
  };

  // `window`: the client's initial stream window (0: it takes no DATA).
  explicit H2Client(std::uint16_t port, std::uint32_t window = 65535) : sock_(port) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, &on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &on_stream_close);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  }
  ~H2Client() { nghttp2_session_del(session_); }

  // Opens a stream with these headers; without `end` its request stays open
  // (HEADERS without END_STREAM, and nothing after).
  std::int32_t open(const std::vector<std::pair<std::string, std::string>>& fields, bool end) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [n, v] : fields)
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider never;
    never.source.ptr = nullptr;
    never.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                             void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), end ? nullptr : &never, this);
    streams[id];
    return id;
  }
  // Exchanges frames until `done()` holds, the server closes, or `limit`
  // passes; returns done().
  bool pump(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      const uint8_t* out;
      for (ssize_t n; (n = nghttp2_session_mem_send(session_, &out)) > 0;)
        if (!eof_) sock_.try_send(std::string_view(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n)));
      if (eof_ || std::chrono::steady_clock::now() >= until) return done();
      std::string got;
      if (!sock_.poll_read(got, 50)) {
        eof_ = true;
        continue;
      }
      if (!got.empty())
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(got.data()), got.size());
    }
    return true;
  }
  bool eof() const { return eof_; }
  bool goaway() const { return goaway_; }
  // The server's SETTINGS arrived and allow the extended CONNECT.
  bool connect_protocol() const {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
  }

  std::map<std::int32_t, Stream> streams;

 private:
  static H2Client* self(void* p) { return static_cast<H2Client*>(p); }
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    std::string n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    auto& s = self(user)->streams[f->hd.stream_id];
    if (n == ":status") s.status = std::stoi(v);
    else s.headers[n] = v;
    return 0;
  }
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type == NGHTTP2_RST_STREAM) self(user)->streams[f->hd.stream_id].reset = true;
    if (f->hd.type == NGHTTP2_GOAWAY) self(user)->goaway_ = true;
    return 0;
  }
  static int on_stream_close(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto& s = self(user)->streams[id];
    s.closed = true;
    s.error_code = code;
    return 0;
  }

  Client sock_;
  nghttp2_session* session_ = nullptr;
  bool eof_ = false;
  bool goaway_ = false;
};

using Fields = std::vector<std::pair<std::string, std::string>>;
Fields h2_head(std::string method, std::string path) {
  return {{":method", std::move(method)}, {":scheme", "http"}, {":authority", "x"}, {":path", std::move(path)}};
}

// How the handler of /hold ended its reading of a streamed body.
struct HeldBody {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::optional<std::string> end;  // "end of body", or the read's error text

  void reset() {
    std::lock_guard lk(m);
    started = false;
    end.reset();
  }
  bool has_started() {
    std::lock_guard lk(m);
    return started;
  }
  // The end, or nothing when the handler is still reading after `limit`.
  std::optional<std::string> wait_end(std::chrono::milliseconds limit) {
    std::unique_lock lk(m);
    cv.wait_for(lk, limit, [&] { return end.has_value(); });
    return end;
  }
};

class ShellTest : public ::testing::Test {
 protected:
  void start(ServeOptions opt) {
    auto router = std::make_shared<Router>();
    RouteSpec held;
    held.body = BodyKind::Stream;
    router->route("/hold", "POST", held, [h = held_](Request& r) -> asio::awaitable<Response> {
      {
        std::lock_guard lk(h->m);
        h->started = true;
      }
      std::string end = "end of body";
      for (;;) {
        auto c = co_await r.stream->next();
        if (!c) end = c.error().text;
        if (!c || !*c) break;
      }
      {
        std::lock_guard lk(h->m);
        h->end = end;
      }
      h->cv.notify_all();
      co_return Response::text(200, end);
    });
    router->route("/peer", "GET", {}, [](Request& r) -> asio::awaitable<Response> {
      co_return Response::text(200, r.peer ? r.peer->ip.canonical().to_string() : "none");
    });
    RouteSpec streamed;
    streamed.body = BodyKind::Stream;
    router->route("/count", "POST", streamed, [](Request& r) -> asio::awaitable<Response> {
      std::size_t total = 0, chunks = 0;
      for (;;) {
        auto c = co_await r.stream->next();
        if (!c) co_return Response::text(500, c.error().text);
        if (!*c) break;
        total += (*c)->size();
        ++chunks;
      }
      co_return Response::text(200, std::to_string(total));
    });
    RouteSpec json;
    json.body = BodyKind::Json;
    router->route("/json", "POST", json, [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "read");
    });
    router->route("/early", "POST", streamed, [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, "early");  // the body is left unread
    });
    router->route("/big", "GET", {}, [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(200, std::string(100000, 'b'));
    });
    router->route("/ws", "GET", {}, [](Request&) -> asio::awaitable<Response> {
      co_return Response::text(400, "no upgrade");
    });
    router->route("/up", "GET", {}, [](Request& r) -> asio::awaitable<Response> {
      auto* slot = dynamic_cast<Http1UpgradeSlot*>(r.upgrade.get());
      if (!slot) co_return Response::text(400, "no upgrade");
      auto conn = slot->take();
      std::string hello = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello " +
                          std::string(conn.request.target()) + "\n";
      co_await asio::async_write(conn.stream, asio::buffer(hello), asio::use_awaitable);
      Response res;
      res.upgraded = true;
      co_return res;
    });
    auto bound = rt_.block_on([]() -> asio::awaitable<std::shared_ptr<Result<Listener>>> {
      co_return std::make_shared<Result<Listener>>(co_await bind_listener("127.0.0.1:0"));
    }());
    auto& listener = *bound;
    ASSERT_TRUE(listener) << listener.error().text;
    port_ = listener->local_address()->port;
    asio::co_spawn(rt_.executor(),
                   [l = std::move(*listener), router, opt]() mutable -> asio::awaitable<void> {
                     co_await serve_router(std::move(l), router, opt);
                   },
                   asio::detached);
  }
  rt::Runtime rt_{2};
  std::uint16_t port_ = 0;
  std::shared_ptr<HeldBody> held_ = std::make_shared<HeldBody>();
};

// Polls until a new connection is served again (the server saw a close).
bool served_again(std::uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    Client again(port);
    again.send("GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    if (again.read_until("127.0.0.1").find("200 OK") != std::string::npos) return true;
    ::usleep(20000);
  }
  return false;
}

TEST_F(ShellTest, DeadlinesCloseSilentConnections) {
  ServeOptions opt;
  opt.header_timeout = std::chrono::milliseconds(300);
  opt.idle_timeout = std::chrono::milliseconds(300);
  start(opt);
  Client silent(port_);
  ASSERT_TRUE(silent.connected());
  EXPECT_TRUE(silent.closed_by_server());

  Client partial(port_);
  partial.send("GET /peer HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(partial.closed_by_server());

  Client keep(port_);
  keep.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(keep.read_until("127.0.0.1").find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_TRUE(keep.closed_by_server());  // idle after the response

  Client h2(port_);
  h2.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_TRUE(h2.closed_by_server());
}

TEST_F(ShellTest, ConnectionCapsAndRecovery) {
  ServeOptions global;
  global.max_connections = 2;
  ServeOptions per_address;
  per_address.max_connections_per_address = 2;
  for (const auto& opt : {global, per_address}) {
    SCOPED_TRACE(opt.max_connections_per_address ? "per address" : "global");
    start(opt);
    auto a = std::make_unique<Client>(port_);
    Client b(port_);
    a->send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
    b.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(a->read_until("127.0.0.1").find("200 OK"), std::string::npos);
    EXPECT_NE(b.read_until("127.0.0.1").find("200 OK"), std::string::npos);
    // A third connection is closed at once, over either protocol.
    Client over(port_);
    EXPECT_TRUE(over.closed_by_server());
    EXPECT_NE(test::run_command("curl -s -m 10 --http2-prior-knowledge -o /dev/null -w '%{http_code}' "
                                "http://127.0.0.1:" + std::to_string(port_) + "/peer").out,
              "200");
    a.reset();  // frees a slot once the server sees the close
    EXPECT_TRUE(served_again(port_));
  }
}

TEST_F(ShellTest, TrustedProxiesAreNotCapped) {
  ServeOptions opt;
  opt.max_connections_per_address = 1;
  opt.uncapped = {ProxyNet{*IpAddr::parse("127.0.0.0"), 8}};
  start(opt);
  std::vector<std::unique_ptr<Client>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<Client>(port_));
    open.back()->send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(open.back()->read_until("127.0.0.1").find("200 OK"), std::string::npos) << i;
  }
}

TEST_F(ShellTest, Http2StreamsHaveTheDeadlinesOfHttp1) {
  ServeOptions opt;
  opt.header_timeout = std::chrono::milliseconds(400);
  opt.body_timeout = std::chrono::milliseconds(400);
  opt.idle_timeout = std::chrono::milliseconds(400);
  start(opt);
  {
    H2Client c(port_);
    Fields json = h2_head("POST", "/json");
    json.push_back({"content-type", "application/json"});
    const std::int32_t body = c.open(json, false);                      // a body read whole that never comes
    const std::int32_t open = c.open(h2_head("GET", "/peer"), false);   // a request that never ends
    const std::int32_t stall = c.open(h2_head("POST", "/count"), false);  // a streamed body that stalls
    const std::int32_t early = c.open(h2_head("POST", "/early"), false);  // answered before its body
    ASSERT_TRUE(c.pump([&] {
      for (auto id : {body, open, stall, early})
        if (!c.streams[id].closed) return false;
      return true;
    }));
    for (auto id : {body, open, stall}) {
      EXPECT_TRUE(c.streams[id].reset) << id;
      EXPECT_EQ(c.streams[id].error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL)) << id;
      EXPECT_EQ(c.streams[id].status, 0) << id;
    }
    // The early answer arrives whole; then the client is asked to stop sending.
    EXPECT_EQ(c.streams[early].status, 200);
    EXPECT_TRUE(c.streams[early].reset);
    EXPECT_EQ(c.streams[early].error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
    // With no stream left, the silent connection is closed.
    EXPECT_TRUE(c.pump([&] { return c.eof(); }));
    EXPECT_TRUE(c.goaway());
  }
  {
    // A client that never opens its window: the response waits at most the
    // idle timeout.
    H2Client c(port_, 0);
    const std::int32_t big = c.open(h2_head("GET", "/big"), true);
    ASSERT_TRUE(c.pump([&] { return c.streams[big].closed; }));
    EXPECT_EQ(c.streams[big].status, 200);
    EXPECT_TRUE(c.streams[big].reset);
    EXPECT_EQ(c.streams[big].error_code, static_cast<std::uint32_t>(NGHTTP2_CANCEL));
  }
  // A head that never ends: HEADERS without END_HEADERS, and no CONTINUATION.
  Client raw(port_);
  raw.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  raw.send(std::string("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9));                  // SETTINGS
  raw.send(std::string("\x00\x00\x03\x01\x00\x00\x00\x00\x01\x82\x86\x84", 12));  // HEADERS, stream 1
  EXPECT_TRUE(raw.closed_by_server());
}

TEST_F(ShellTest, Http2ExtendedConnectGetsTheRouterAnswer) {
  start(ServeOptions{});
  H2Client c(port_);
  // RFC 8441 section 3: :protocol only once the server has allowed it.
  ASSERT_TRUE(c.pump([&] { return c.connect_protocol(); }));
  Fields head = h2_head("CONNECT", "/ws");
  head.push_back({":protocol", "websocket"});
  head.push_back({"sec-websocket-version", "13"});
  const std::int32_t id = c.open(head, false);
  ASSERT_TRUE(c.pump([&] { return c.streams[id].closed; }));
  EXPECT_EQ(c.streams[id].status, 405);
  EXPECT_EQ(c.streams[id].headers["allow"], "GET,HEAD");
  EXPECT_EQ(c.streams[id].error_code, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  // The connection serves on.
  const std::int32_t next = c.open(h2_head("GET", "/peer"), true);
  ASSERT_TRUE(c.pump([&] { return c.streams[next].closed; }));
  EXPECT_EQ(c.streams[next].status, 200);
}

TEST_F(ShellTest, StreamedBodiesOverBothProtocols) {
  start(ServeOptions{});
  test::TempDir dir;
  test::write_file(dir / "body.bin", test::random_bytes(5u << 20));
  const std::string url = " http://127.0.0.1:" + std::to_string(port_) + "/count";
  for (const char* extra : {"", "--http2-prior-knowledge", "-H 'Transfer-Encoding: chunked'"}) {
    auto r = test::run_command("curl -s -m 20 " + std::string(extra) + " --data-binary @" +
                               (dir / "body.bin").string() + url);
    EXPECT_EQ(r.out, "5242880") << extra;
  }
  auto empty = test::run_command("curl -s -m 20 --http2-prior-knowledge -X POST" + url);
  EXPECT_EQ(empty.out, "0");
}

// A client that drops its connection in the middle of a streamed body ends
// the handler's reading at once, over both protocols: the handler does not
// sit on the stream (and on whatever it reserved for the body) until the
// body timeout.
TEST_F(ShellTest, AConnectionClosedInsideAStreamedBodyEndsItsReadingAtOnce) {
  ServeOptions opt;
  opt.body_timeout = std::chrono::minutes(10);
  start(opt);
  struct Case {
    const char* name;
    std::function<void(std::uint16_t, HeldBody&)> leave;  // starts a body, then closes
    const char* end;
  };
  const Case cases[] = {
      {"HTTP/1.1",
       [](std::uint16_t port, HeldBody& h) {
         Client c(port);
         c.send("POST /hold HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'a'));
         for (int i = 0; i < 500 && !h.has_started(); ++i) ::usleep(10000);
       },
       "request body: partial message"},
      {"HTTP/2",
       [](std::uint16_t port, HeldBody& h) {
         H2Client c(port);
         c.open(h2_head("POST", "/hold"), false);
         c.pump([&] { return h.has_started(); });
       },
       "request body: the stream was reset"},
  };
  for (const Case& k : cases) {
    auto h = held_;
    h->reset();
    k.leave(port_, *h);
    ASSERT_TRUE(h->has_started()) << k.name;
    // The handler is still reading after a minute only when it waits for
    // the ten-minute body timeout.
    EXPECT_EQ(h->wait_end(std::chrono::minutes(1)).value_or("still reading"), k.end) << k.name;
  }
}

TEST_F(ShellTest, OversizedRequestHeadsAreRefused) {
  start(ServeOptions{});
  test::TempDir dir;
  test::write_file(dir / "h.txt", "x-big: " + std::string(70000, 'x') + "\n");
  const std::string url = " http://127.0.0.1:" + std::to_string(port_) + "/peer";
  auto h1 = test::run_command("curl -s -m 10 -o /dev/null -w '%{http_code}' -H @" + (dir / "h.txt").string() + url);
  EXPECT_EQ(h1.out, "400");
  auto h2 = test::run_command("curl -s -m 10 -o /dev/null -w '%{http_code}' --http2-prior-knowledge -H @" +
                              (dir / "h.txt").string() + url);
  EXPECT_NE(h2.out, "200");
  auto after = test::run_command("curl -s -m 10 --http2-prior-knowledge" + url);
  EXPECT_EQ(after.out, "127.0.0.1");
}

TEST_F(ShellTest, UpgradeHandsTheConnectionOver) {
  start(ServeOptions{});
  Client c(port_);
  c.send("GET /up?x=1 HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\n");
  std::string got = c.read_until("\n\n");
  got = c.read_until("hello /up?x=1\n");
  EXPECT_EQ(got.rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("hello /up?x=1\n"), std::string::npos) << got;
  // Without the upgrade headers the same route refuses.
  Client plain(port_);
  plain.send("GET /up HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(plain.read_until("no upgrade").find("400 Bad Request"), std::string::npos);
}

}  // namespace
}  // namespace zorva::server

namespace zorva::server {
namespace {

std::shared_ptr<Result<Listener>> bind_now(rt::Runtime& rt, std::string text) {
  return rt.block_on([text]() -> asio::awaitable<std::shared_ptr<Result<Listener>>> {
    co_return std::make_shared<Result<Listener>>(co_await bind_listener(text));
  }());
}

TEST(BindListener, AddressForms) {
  rt::Runtime rt(1);
  // Two ports after a host are refused as such, never a host "127.0.0.1:1"
  // handed to the resolver.
  for (const char* bad : {":", ":+", ":-", ":-1", ":65536", ":80a", ": 80", "::1:8080", ":++80", "127.0.0.1:1:2",
                          "localhost:0:0", "[::1]:1:2", "[::1]"}) {
    auto r = bind_now(rt, bad);
    ASSERT_FALSE(*r) << bad;
    EXPECT_EQ(r->error().text, std::string("bad port in bind address \"") + bad + "\"");
  }
  for (const char* bad : {"8080", "", "127.0.0.1:http", "[::1]:99999"}) EXPECT_FALSE(*bind_now(rt, bad)) << bad;
  // A "[" host left open, or more than a port after its "]": refused as
  // written, never a name "[::1" for the resolver.
  for (const auto& [bad, why] : std::vector<std::pair<std::string, std::string>>{
           {"[::1:26031", "the IPv6 address opens \"[\" and no \"]\" closes it"},
           {"[::1", "the IPv6 address opens \"[\" and no \"]\" closes it"},
           {"[::1]x:80", "only \":\" and the port may follow the \"]\" of an IPv6 address"},
           {"127.0.0[x]1:30", "the host holds a \"[\" or \"]\" of its own (only a whole IPv6 address is written in "
                              "brackets, as in [::1]:443)"}}) {
    auto r = bind_now(rt, bad);
    ASSERT_FALSE(*r) << bad;
    EXPECT_EQ(r->error().text, "bad bind address \"" + bad + "\": " + why);
  }

  auto any = bind_now(rt, ":0");
  ASSERT_TRUE(*any) << (*any).error().text;
  auto addr = (*any)->local_address();
  ASSERT_TRUE(addr);
  EXPECT_NE(addr->port, 0);
  // The dual-stack wildcard: [::] when the host has IPv6, else 0.0.0.0.
  EXPECT_TRUE(addr->to_string().rfind("[::]:", 0) == 0 || addr->to_string().rfind("0.0.0.0:", 0) == 0)
      << addr->to_string();
  // The port is taken now (address reuse does not allow two listeners).
  auto again = bind_now(rt, ":+" + std::to_string(addr->port));
  ASSERT_FALSE(*again);
  EXPECT_NE(again->error().text.find("Address already in use"), std::string::npos) << again->error().text;

  auto v4 = bind_now(rt, "127.0.0.1:0");
  ASSERT_TRUE(*v4);
  EXPECT_EQ((*v4)->local_address()->ip.to_string(), "127.0.0.1");
  auto host = bind_now(rt, "localhost:0");
  EXPECT_TRUE(*host) << (*host).error().text;
  auto v6 = bind_now(rt, "[::1]:0");
  if (*v6) {
    EXPECT_EQ((*v6)->local_address()->to_string().rfind("[::1]:", 0), 0u);
  }
}

}  // namespace
}  // namespace zorva::server
