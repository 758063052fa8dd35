// The loopback redirect listener on a real socket: strays, silent and closed
// connections, a request spread over several writes or longer than the
// limit, a target that does not parse, the overall deadline.
#include <zorva/auth/redirect_listener.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorva::auth {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

void send_all(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_to_end(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// One request as a browser sends it, in pieces; the whole answer.
std::string exchange(std::uint16_t port, std::initializer_list<std::string_view> pieces) {
  const int fd = connect_to(port);
  if (fd < 0) return "(no connection)";
  for (auto p : pieces) {
    send_all(fd, p);
    std::this_thread::sleep_for(50ms);
  }
  return read_to_end(fd);
}

struct Waited {
  Result<std::string> query = fail("not run");
  std::optional<std::string> decided_on;
  std::vector<std::string> decided;  // every query the decider saw, in order
};

// Runs `client` against a bound listener while it waits with `settings`;
// the decider takes the queries `take` accepts (all when unset).
Waited wait_with(RedirectSettings settings, const std::function<void(std::uint16_t)>& client,
                 std::function<bool(std::string_view)> take = nullptr) {
  rt::Runtime runtime(2, 2);
  Waited w;
  runtime.block_on([&]() -> rt::Awaitable<void> {
    auto listener = co_await RedirectListener::bind();
    if (!listener) {
      w.query = unexpected(listener.error());
      co_return;
    }
    EXPECT_EQ(listener->redirect_uri(), "http://127.0.0.1:" + std::to_string(listener->port()) + "/callback");
    std::thread t(client, listener->port());
    w.query = co_await listener->wait(settings, [&](std::string_view q) {
      w.decided_on = std::string(q);
      w.decided.emplace_back(q);
      return RedirectPage{"Title", "Message for " + std::string(q), take && !take(q)};
    });
    t.join();
  }());
  return w;
}

const std::string kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 9\r\nConnection: "
    "close\r\n\r\nnot found";

TEST(RedirectListener, SilentAndStrayConnectionsDoNotEndOrStallTheWait) {
  RedirectSettings s;
  s.read_limit = 300ms;
  int idle = -1;
  std::string stray, closed_early, answer, after;
  std::uint16_t port = 0;
  auto w = wait_with(s, [&](std::uint16_t p) {
    port = p;
    idle = connect_to(p);  // opened and never written to
    stray = exchange(p, {"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
    const int fd = connect_to(p);
    ::shutdown(fd, SHUT_WR);  // closes without a byte
    closed_early = read_to_end(fd);
    // The header arrives in three pieces.
    answer = exchange(p, {"GET /callback?code=c", "1&state=s", "t HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
  });
  ASSERT_TRUE(w.query) << w.query.error().text;
  EXPECT_EQ(*w.query, "code=c1&state=st");
  EXPECT_EQ(w.decided_on, "code=c1&state=st");
  EXPECT_EQ(stray, kNotFound);
  EXPECT_EQ(closed_early, kNotFound);
  const std::string page = redirect_page_html({"Title", "Message for code=c1&state=st"});
  EXPECT_EQ(answer, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                        std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
  // The silent connection was dropped; the listener is closed.
  EXPECT_EQ(read_to_end(idle), "");
  EXPECT_EQ(connect_to(port), -1);
}

TEST(RedirectListener, PrefixTargetsLongHeadersAndMethodsCount) {
  RedirectSettings s;
  s.read_limit = 2s;
  std::string answer;
  // No end of header within the limit: the first 16 KiB are the request.
  const std::string head = "POST /callbackish?x=%2B1 HTTP/1.1\r\nX-Long: ";
  auto w = wait_with(s, [&](std::uint16_t p) {
    answer = exchange(p, {head + std::string(16 * 1024 - head.size(), 'a')});
  });
  ASSERT_TRUE(w.query) << w.query.error().text;
  EXPECT_EQ(*w.query, "x=%2B1");
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);

  s.callback_path = "/drive";
  w = wait_with(s, [&](std::uint16_t p) {
    answer = exchange(p, {"GET /callback?code=1 HTTP/1.1\r\n\r\n"});
    EXPECT_EQ(answer, kNotFound);
    answer = exchange(p, {"GET /drive HTTP/1.1\r\n\r\n"});
  });
  ASSERT_TRUE(w.query);
  EXPECT_EQ(*w.query, "");
}

TEST(RedirectListener, DeadlineAndUnparsableTargetEndTheWait) {
  RedirectSettings s;
  s.wait_limit = 300ms;
  auto w = wait_with(s, [](std::uint16_t) {});
  ASSERT_FALSE(w.query);
  EXPECT_EQ(w.query.error().text, "timed out waiting for the browser redirect");

  // A connection still silent at the deadline does not hold the wait.
  s.wait_limit = 500ms;
  s.read_limit = 10s;
  const auto start = std::chrono::steady_clock::now();
  int idle = -1;
  w = wait_with(s, [&](std::uint16_t p) { idle = connect_to(p); });
  ASSERT_FALSE(w.query);
  EXPECT_EQ(w.query.error().text, "timed out waiting for the browser redirect");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::close(idle);

  // A target that does not parse is closed unanswered, and the wait goes on.
  s.wait_limit = 10s;
  std::string answer;
  w = wait_with(s, [&](std::uint16_t p) {
    answer = exchange(p, {"GET /callback%zz?code=1 HTTP/1.1\r\n\r\n"});
    exchange(p, {"GET /callback?code=2 HTTP/1.1\r\n\r\n"});
  });
  ASSERT_TRUE(w.query) << w.query.error().text;
  EXPECT_EQ(*w.query, "code=2");
  EXPECT_EQ(answer, "");  // closed without a reply
  EXPECT_EQ(w.decided, std::vector<std::string>{"code=2"});
}

// Connections are served side by side: an idle one does not hold up the
// redirect, and a callback the decider passes over (a stale tab, a forged
// request) gets its page while the wait goes on to the one it takes.
TEST(RedirectListener, IdleConnectionsWaitBesideAndPassedOverCallbacksAreAnswered) {
  RedirectSettings s;
  s.read_limit = 10s;
  int idle = -1;
  std::string passed, taken, late;
  std::chrono::steady_clock::duration answered_in{};
  auto w = wait_with(
      s,
      [&](std::uint16_t p) {
        idle = connect_to(p);  // silent, with its whole read limit to go
        const auto t0 = std::chrono::steady_clock::now();
        passed = exchange(p, {"GET /callback?code=x&state=old HTTP/1.1\r\n\r\n"});
        taken = exchange(p, {"GET /callback?code=y&state=mine HTTP/1.1\r\n\r\n"});
        answered_in = std::chrono::steady_clock::now() - t0;
      },
      [](std::string_view q) { return q.find("state=mine") != std::string_view::npos; });
  ASSERT_TRUE(w.query) << w.query.error().text;
  EXPECT_EQ(*w.query, "code=y&state=mine");
  EXPECT_EQ(w.decided, (std::vector<std::string>{"code=x&state=old", "code=y&state=mine"}));
  EXPECT_NE(passed.find(redirect_page_html({"Title", "Message for code=x&state=old"})), std::string::npos) << passed;
  EXPECT_EQ(passed.rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  EXPECT_NE(taken.find(redirect_page_html({"Title", "Message for code=y&state=mine"})), std::string::npos) << taken;
  EXPECT_LT(answered_in, 5s);
  // The wait is over: the idle connection is closed, and so is the listener.
  EXPECT_EQ(read_to_end(idle), "");
}

}  // namespace
}  // namespace zorva::auth
