// The HTTP shell on loopback: the layers around every request, bodies read
// only behind them, HEAD, keep-alive, the header deadline and the cap on
// open connections.
#include "http/http_server.hpp"

#include <zorva/core/rt.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <future>

namespace zorva::webd {
namespace {

using namespace std::chrono_literals;
using server::Request;
using server::Response;

// A raw blocking client that owns one socket, so that tests can send partial requests and see the
// exact bytes and the moment of closing.
class Conn {
 public:
  explicit Conn(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Conn() { ::close(fd_); }
  bool ok() const { return ok_; }
  // MSG_NOSIGNAL keeps a write to a connection the server has already closed from killing the test
  // process with SIGPIPE.
  void send(const std::string& bytes) { (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives until `done` says the reply is whole, the peer closes, or the time is up.
  std::string read_until(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = 5s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(got) && std::chrono::steady_clock::now() < deadline) {
      // recv wakes after at most 100 ms, so the loop can look at the deadline again even when the
      // server stays silent.
      timeval tv{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // Zero means the peer ended the stream. A timeout returns -1 and goes round again without
      // marking the connection closed.
      if (n == 0) {
        closed_ = true;
        break;
      }
      if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }
  // Reads one reply, so a test must take it before sending the next request: bytes beyond it are
  // returned with it and not kept for a later call.
  std::string reply() {
    return read_until([](const std::string& s) {
      auto end = s.find("\r\n\r\n");
      if (end == std::string::npos) return false;
      auto cl = s.find("Content-Length: ");
      // With no length inside the head, the reply ends at the blank line. A match beyond `end`
      // lies in the body and does not count.
      if (cl == std::string::npos || cl > end) return true;
      // The number starts 16 characters in, after "Content-Length: ", and stoul stops at the
      // line's end. The 4 is the blank line's "\r\n\r\n".
      return s.size() >= end + 4 + std::stoul(s.substr(cl + 16));
    });
  }
  // True when the server closed the connection within `limit`.
  bool closed_within(std::chrono::milliseconds limit) {
    // The condition is never met, so this waits for the close or the whole limit, and drops
    // whatever arrives meanwhile.
    read_until([](const std::string&) { return false; }, limit);
    return closed_;
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
};

class Shell : public ::testing::Test {
 protected:
  // Starts a server with two routes behind one front layer. It returns once the port is bound, so
  // a client can connect straight away.
  void serve(HttpOptions opt) {
    auto router = std::make_shared<server::Router>();
    router->route("/known", "GET", {}, [](Request& r) -> boost::asio::awaitable<Response> {
      co_return Response::text(200, "peer " + r.peer->ip.to_string());
    });
    router->route("/json", "POST", {server::BodyKind::Json, {}, nullptr},
                  [](Request& r) -> boost::asio::awaitable<Response> { co_return Response::text(200, r.body); });
    Front front = [this](Request& req, Next inner) -> boost::asio::awaitable<Response> {
      // Counted before the check, so refused requests are included.
      ++layered_;
      if (!req.headers.get("x-ok")) co_return Response::text(401, "no");
      Response res = co_await inner();
      // Added after the inner call returns, so it also lands on answers the router makes itself,
      // such as a 404.
      res.header("x-front", "seen");
      co_return res;
    };
    auto bound = runtime_.block_on([]() -> boost::asio::awaitable<std::optional<HttpListener>> {
      // Port 0 lets the system choose a free port, which is read from the listener before that is
      // moved into the server task.
      auto b = co_await bind_http("127.0.0.1:0");
      if (!b) co_return std::nullopt;
      co_return std::move(*b);
    }());
    ASSERT_TRUE(bound);
    port_ = bound->port();
    // The coroutine takes its state as parameters, which are kept in its frame. Captures would
    // live in the temporary lambda, which is gone at the end of this statement while the server
    // still runs.
    rt::spawn(runtime_.executor(), [](HttpListener l, std::shared_ptr<server::Router> r, Front f,
                                      HttpOptions o) -> boost::asio::awaitable<void> {
      (void)co_await serve_http(std::move(l), r, f, o);
    }(std::move(*bound), router, front, opt))
        .detach();
  }

  // Before the runtime, so that it outlives every task of the runtime.
  std::atomic<int> layered_{0};
  rt::Runtime runtime_{2, 2};
  std::uint16_t port_ = 0;
};

TEST_F(Shell, TheLayersWrapRoutesAndTheRoutersOwnAnswers) {
  serve({});
  Conn c(port_);
  ASSERT_TRUE(c.ok());
  struct Case {
    std::string request, status, must_hold;
  } cases[] = {
      {"GET /known HTTP/1.1\r\nHost: x\r\nx-ok: 1\r\n\r\n", "HTTP/1.1 200 OK", "peer 127.0.0.1"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\nx-ok: 1\r\n\r\n", "HTTP/1.1 404 Not Found", "x-front: seen"},
      {"PUT /known HTTP/1.1\r\nHost: x\r\nx-ok: 1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405", "allow: GET,HEAD"},
      {"GET /known HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 401", "no"},
      {"HEAD /known HTTP/1.1\r\nHost: x\r\nx-ok: 1\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: 14\r\n"},
  };
  for (const auto& k : cases) {  // one keep-alive connection for all
    c.send(k.request);
    const auto got = k.request.starts_with("HEAD")
                         ? c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; })
                         : c.reply();
    EXPECT_EQ(got.substr(0, k.status.size()), k.status) << k.request;
    EXPECT_NE(got.find(k.must_hold), std::string::npos) << got;
    if (k.request.starts_with("HEAD")) {
      EXPECT_TRUE(got.ends_with("\r\n\r\n")) << got;  // no body
    }
  }
  // The 401, 404 and 405 answers count too: the layer runs before routing decides anything.
  EXPECT_EQ(layered_.load(), 5);
}

TEST_F(Shell, ABodyIsReadOnlyBehindTheLayersAndWithinTheCap) {
  serve({});
  {
    // Refused by a layer: no 100 Continue, the answer, and the connection ends.
    Conn c(port_);
    // No x-ok header, so the layer refuses it. The 10,000,000 declared bytes are never sent, and
    // the connection cannot be reused with a body still owed.
    c.send("POST /json HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
           "Content-Length: 10000000\r\n\r\n");
    const auto got = c.reply();
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 401") << got;
    EXPECT_EQ(got.find("100 Continue"), std::string::npos) << got;
    EXPECT_TRUE(c.closed_within(5s));
  }
  {
    // Over the cap by its declared length: 413 without reading it.
    Conn c(port_);
    c.send("POST /json HTTP/1.1\r\nHost: x\r\nx-ok: 1\r\nContent-Type: application/json\r\n"
           "Content-Length: 3145728\r\n\r\n");
    const auto got = c.reply();
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 413") << got;
    EXPECT_TRUE(c.closed_within(5s));
  }
  {
    Conn c(port_);
    c.send("POST /json HTTP/1.1\r\nHost: x\r\nx-ok: 1\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
           "Content-Length: 7\r\n\r\n");
    // The interim answer is consumed here, so that the reply() below starts at the final one.
    EXPECT_NE(c.read_until([](const std::string& s) { return s.find("\r\n\r\n") != std::string::npos; })
                  .find("HTTP/1.1 100 Continue"),
              std::string::npos);
    // Exactly the 7 bytes declared, sent once the server has asked for them.
    c.send("{\"a\":1}");
    EXPECT_NE(c.reply().find("{\"a\":1}"), std::string::npos);
  }
}

TEST_F(Shell, AnIncompleteHeadIsDroppedAtItsDeadline) {
  HttpOptions o;
  o.header_timeout = 300ms;
  serve(o);
  Conn c(port_);
  // The blank line that ends the head is missing, so the request never becomes complete.
  c.send("GET /known HTTP/1.1\r\nHost: x\r\n");
  EXPECT_TRUE(c.closed_within(10s));
  // The layer never ran, as it needs a whole head.
  EXPECT_EQ(layered_.load(), 0);
}

TEST_F(Shell, ConnectionsOverTheCapAreClosedAtOnce) {
  HttpOptions o;
  o.max_connections = 2;
  serve(o);
  Conn a(port_), b(port_);
  ASSERT_TRUE(a.ok() && b.ok());
  // The first two are served before the third arrives.
  for (Conn* c : {&a, &b}) {
    // A full reply proves that the server has accepted this connection; connect() alone can
    // succeed while it still waits in the listen queue.
    c->send("GET /known HTTP/1.1\r\nHost: x\r\nx-ok: 1\r\n\r\n");
    EXPECT_EQ(c->reply().substr(0, 15), "HTTP/1.1 200 OK");
  }
  // Its ok() is not checked, because the system may complete the connect before the server turns
  // it away. The close is what counts.
  Conn third(port_);
  EXPECT_TRUE(third.closed_within(5s));
  // Turning the third away must not cost an earlier client its connection.
  EXPECT_FALSE(a.closed_within(300ms));
}

}  // namespace
}  // namespace zorva::webd
