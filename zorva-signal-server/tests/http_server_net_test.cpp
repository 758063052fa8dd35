// The HTTP server shell on loopback: deadlines, the connection cap, the
// upgrade hand-off and the peer address on every request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/write.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/server/listener.hpp>
#include <zorva/server/http.hpp>
#include <zorva/test/support.hpp>

#include "lib/upgrade_slot.hpp"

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


class ShellTest : public ::testing::Test {
 protected:
  void start(ServeOptions opt) {
    auto router = std::make_shared<Router>();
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
};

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

TEST_F(ShellTest, ConnectionCapAndRecovery) {
  ServeOptions opt;
  opt.max_connections = 2;
  start(opt);
  auto a = std::make_unique<Client>(port_);
  Client b(port_);
  a->send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
  b.send("GET /peer HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(a->read_until("127.0.0.1").find("200 OK"), std::string::npos);
  EXPECT_NE(b.read_until("127.0.0.1").find("200 OK"), std::string::npos);
  Client over(port_);
  EXPECT_TRUE(over.closed_by_server());
  a.reset();  // frees a slot once the server sees the close
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    Client again(port_);
    again.send("GET /peer HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    served = again.read_until("127.0.0.1").find("200 OK") != std::string::npos;
    if (!served) ::usleep(20000);
  }
  EXPECT_TRUE(served);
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
  for (const char* bad : {":", ":+", ":-", ":-1", ":65536", ":80a", ": 80", "::1:8080", ":++80"}) {
    auto r = bind_now(rt, bad);
    ASSERT_FALSE(*r) << bad;
    EXPECT_EQ(r->error().text, std::string("bad port in bind address \"") + bad + "\"");
  }
  for (const char* bad : {"8080", "", "127.0.0.1:http", "[::1]:99999"}) EXPECT_FALSE(*bind_now(rt, bad)) << bad;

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
