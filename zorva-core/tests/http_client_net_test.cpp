// The HTTP client settings against a small loopback server whose routes answer
// late, slowly, not at all, or with a redirect.
#include <zorva/core/curl_multi.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/net_failure.hpp>
#include <zorva/core/service_url.hpp>

#include <curl/curl.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace zorva::core {
namespace {

using namespace std::chrono_literals;

class TestServer {
 public:
  TestServer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(listen_);
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void accept_loop() {
    for (;;) {
      {
        std::lock_guard<std::mutex> l(m_);
        if (stop_) return;
      }
      pollfd p{listen_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept(listen_, nullptr, nullptr);
      if (fd < 0) continue;
      workers_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }
  // Waits `d` or until the server stops; false when stopping.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> l(m_);
    return !cv_.wait_for(l, d, [this] { return stop_; });
  }
  static void put(int fd, const std::string& s) { (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

  void serve(int fd) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
    }
    std::string method = req.substr(0, req.find(' '));
    std::size_t p0 = req.find(' ') + 1;
    std::string path = req.substr(p0, req.find(' ', p0) - p0);
    auto reply = [&](const std::string& status, const std::string& body, const std::string& extra = "") {
      put(fd, "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n" + extra + "\r\n" + body);
    };
    if (path == "/slow") {
      if (pause(1500ms)) reply("200 OK", "late");
    } else if (path == "/trickle") {
      // 8 bytes over about 2 s: slow but moving.
      put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\nConnection: close\r\n\r\n");
      for (char c : std::string("trickled"))
        if (pause(250ms)) put(fd, std::string(1, c));
    } else if (path == "/stall") {
      put(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: close\r\n\r\n");
      pause(8s);
    } else if (path == "/redirect") {
      reply("302 Found", "moved", "Location: /final\r\n");
    } else if (path == "/final") {
      reply("200 OK", "final " + method, "X-Route: final\r\n");
    } else {
      reply("404 Not Found", "");
    }
  }

  int listen_ = -1;
  std::uint16_t port_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
};

TEST(HttpClientSettingsTest, Defaults) {
  unsetenv("ZORVA_SIGNIN_STALL_SECS");
  auto a = auth_http_settings();
  EXPECT_EQ(a.total_timeout, 0s);
  EXPECT_EQ(a.connect_timeout, 10s);
  EXPECT_TRUE(a.follow_redirects);
  EXPECT_EQ(a.stall_timeout, 30s);
  auto s = storage_http_settings();
  EXPECT_EQ(s.total_timeout, 0s);
  EXPECT_EQ(s.connect_timeout, 30s);
  EXPECT_FALSE(s.follow_redirects);
  EXPECT_EQ(s.stall_timeout, 60s);
  ASSERT_TRUE(build_auth_http_client());
  EXPECT_EQ(build_http_client()->settings(), s);
}

TEST(HttpClientNet, TheClientsRunWhileTheyMoveAndEndWhenTheyStall) {
  TestServer server;
  // The sign-in's and the storage's: each with its guard shortened.
  struct Row {
    const char* client;
    HttpClientSettings settings;
  } rows[] = {{"sign-in", auth_http_settings()}, {"storage", storage_http_settings()}};
  for (auto& row : rows) {
    SCOPED_TRACE(row.client);
    // Twice the trickle's longest gap and more, so that a loaded machine
    // does not make the moving transfer look stalled.
    row.settings.stall_timeout = 2s;
    auto client = build_http_client(row.settings).value();
    auto ok = client.send({"GET", server.url("/trickle"), {}, {}});
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "trickled");

    auto stalled = client.send({"GET", server.url("/stall"), {}, {}});
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().text.rfind(
                  "http request: Operation too slow. Less than 1 bytes/sec transferred the last 2 seconds", 0),
              0u)
        << stalled.error().text;
  }
}

TEST(HttpClientNet, RedirectRules) {
  TestServer server;
  // Storage: the redirect itself is the answer.
  auto storage = build_http_client().value();
  auto r = storage.send({"GET", server.url("/redirect"), {}, {}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");

  // Sign-in: followed for reads ...
  auto auth = build_auth_http_client().value();
  r = auth.send({"GET", server.url("/redirect"), {}, {}});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "final GET");
  EXPECT_EQ(r->effective_url, server.url("/final"));
  bool route = false;
  for (const auto& [name, value] : r->headers) route |= name == "X-Route" && value == "final";
  EXPECT_TRUE(route);
  // ... never for a token POST.
  r = auth.send({"POST", server.url("/redirect"), {{"Content-Type", "application/x-www-form-urlencoded"}},
                 "grant_type=refresh_token"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 302);
  r = auth.send({"POST", server.url("/final"), {}, "a=1"});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "final POST");
}

// Each libcurl result a page names in its own language has its kind and
// key; any other result keeps its own words.
TEST(NetFailureTest, EachCurlResultHasItsKind) {
  struct Case {
    CURLcode code;
    NetFailure kind;
    std::string_view key;
  };
  const Case cases[] = {
      {CURLE_COULDNT_CONNECT, NetFailure::CannotConnect, "neterr.cannot_connect"},
      {CURLE_OPERATION_TIMEDOUT, NetFailure::NoReply, "neterr.no_reply"},
      {CURLE_COULDNT_RESOLVE_HOST, NetFailure::NotResolved, "neterr.not_resolved"},
      {CURLE_COULDNT_RESOLVE_PROXY, NetFailure::NotResolved, "neterr.not_resolved"},
      {CURLE_SSL_CONNECT_ERROR, NetFailure::Secure, "neterr.secure_failed"},
      {CURLE_PEER_FAILED_VERIFICATION, NetFailure::Secure, "neterr.secure_failed"},
      {CURLE_SSL_CERTPROBLEM, NetFailure::Secure, "neterr.secure_failed"},
      {CURLE_SSL_CACERT_BADFILE, NetFailure::Secure, "neterr.secure_failed"},
      {CURLE_SSL_PINNEDPUBKEYNOTMATCH, NetFailure::Secure, "neterr.secure_failed"},
      {CURLE_OK, NetFailure::None, ""},
      {CURLE_GOT_NOTHING, NetFailure::None, ""},
      {CURLE_RECV_ERROR, NetFailure::None, ""},
      {CURLE_SEND_ERROR, NetFailure::None, ""},
      {CURLE_PARTIAL_FILE, NetFailure::None, ""},
      {CURLE_WRITE_ERROR, NetFailure::None, ""},
      {CURLE_ABORTED_BY_CALLBACK, NetFailure::None, ""},
      {CURLE_UNSUPPORTED_PROTOCOL, NetFailure::None, ""},
      {CURLE_TOO_MANY_REDIRECTS, NetFailure::None, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(net_failure_of_curl(c.code), c.kind) << curl_easy_strerror(c.code);
    EXPECT_EQ(net_failure_key(net_failure_of_curl(c.code)), c.key) << curl_easy_strerror(c.code);
    // As an error's code the kind comes back; None is no code.
    EXPECT_EQ(net_failure_of_code(net_failure_code(c.kind)), c.kind) << curl_easy_strerror(c.code);
    EXPECT_EQ(net_failure_code(c.kind) == 0, c.kind == NetFailure::None) << curl_easy_strerror(c.code);
  }
  // A body that broke off is said by the clients that see it end early,
  // never read from a libcurl code, whose words say as much of other
  // failures; as a code it comes back too.
  EXPECT_EQ(net_failure_key(NetFailure::CutOff), "neterr.cut_off");
  EXPECT_EQ(net_failure_of_code(net_failure_code(NetFailure::CutOff)), NetFailure::CutOff);
  // Codes other subsystems give their errors carry no kind.
  for (int code : {0, 1, 4, 409, 7100, 7106}) EXPECT_EQ(net_failure_of_code(code), NetFailure::None) << code;
}

// The shared driver's outcome names the kind of a real failure beside
// libcurl's words: a port nobody listens on, a server that sends a head and
// then nothing past the stall guard; a reply of any status is no failure.
TEST(HttpClientNet, TheSharedDriverNamesTheKindOfAFailure) {
  TestServer server;
  int closed = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(closed, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string closed_url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  ::close(closed);

  auto multi = CurlMulti::create();
  ASSERT_TRUE(multi) << multi.error().text;
  rt::Runtime runtime(1);
  struct Case {
    std::string url;
    CurlEnd end;
    NetFailure kind;
    std::string_view words;
  };
  const Case cases[] = {
      {closed_url, CurlEnd::Transport, NetFailure::CannotConnect, "Failed to connect to 127.0.0.1 port "},
      {server.url("/stall"), CurlEnd::Transport, NetFailure::NoReply, "Operation too slow. "},
      {server.url("/missing"), CurlEnd::Done, NetFailure::None, ""},
  };
  for (const Case& c : cases) {
    CurlCall call;
    call.url = c.url;
    call.settings = storage_http_settings();
    call.settings.stall_timeout = 1s;
    const CurlOutcome out = runtime.block_on((*multi)->run(std::move(call)));
    EXPECT_EQ(out.end, c.end) << c.url << ": " << out.error;
    EXPECT_EQ(out.net, c.kind) << c.url << ": " << out.error;
    EXPECT_EQ(out.error.rfind(c.words, 0), 0u) << c.url << ": " << out.error;
    if (c.end == CurlEnd::Done) continue;
    // The error of `perform`, and of the blocking client, carry the kind as
    // their code.
    CurlCall again;
    again.url = c.url;
    again.settings = storage_http_settings();
    again.settings.stall_timeout = 1s;
    const auto failed = runtime.block_on((*multi)->perform(std::move(again)));
    ASSERT_FALSE(failed) << c.url;
    EXPECT_EQ(net_failure_of_code(failed.error().code), c.kind) << failed.error().text;
    HttpClientSettings blocking = storage_http_settings();
    blocking.stall_timeout = 1s;
    const auto sent = HttpClient(blocking).send(HttpRequest{"GET", c.url, {}, {}});
    ASSERT_FALSE(sent) << c.url;
    EXPECT_EQ(net_failure_of_code(sent.error().code), c.kind) << sent.error().text;
  }
}

// The bytes of a server's requests are counted as they move, for that
// server alone: a reply that trickles in shows in the count before it
// ends; a request's body and its reply add theirs.
TEST(HttpClientNet, TheSharedDriverCountsTheBytesEachServerMoves) {
  TestServer server;
  const std::string label = server_label(server.url("/"));
  EXPECT_EQ(wire_bytes(label), 0u);
  auto multi = CurlMulti::create();
  ASSERT_TRUE(multi) << multi.error().text;
  rt::Runtime runtime(1);
  std::atomic<bool> ended{false};
  std::thread request([&] {
    CurlCall call;
    call.url = server.url("/trickle");
    const CurlOutcome out = runtime.block_on((*multi)->run(std::move(call)));
    EXPECT_EQ(out.reply.body, "trickled");
    ended = true;
  });
  // A count part-way through the reply, seen while it trickles (the last
  // byte may be counted a moment before the request is over).
  std::optional<std::uint64_t> part_way;
  while (!ended) {
    const std::uint64_t n = wire_bytes(label);
    if (n > 0 && n < 8) part_way = n;
    std::this_thread::sleep_for(20ms);
  }
  request.join();
  EXPECT_TRUE(part_way);
  EXPECT_EQ(wire_bytes(label), 8u);
  CurlCall post;
  post.method = "POST";
  post.url = server.url("/final");
  post.body = "hello";
  const CurlOutcome out = runtime.block_on((*multi)->run(std::move(post)));
  EXPECT_EQ(out.reply.body, "final POST");
  EXPECT_EQ(wire_bytes(label), 8u + 5u + 10u);
  EXPECT_EQ(wire_bytes("127.0.0.1:1"), 0u);
}

// A transfer's bytes in flight: a request adds its body as its peer takes
// it, or, without a body, the body of a 2xx reply read whole as it
// arrives, so a reply that trickles in shows in the count before it ends; a
// request that fails or is refused takes its bytes out again (they never
// count as moved), though the bytes carried may keep them; a streamed
// reply's bytes are its reader's to count.
TEST(HttpClientNet, ARequestsBytesInFlightStayOnlyWhenTheServerTookThem) {
  TestServer server;
  auto multi = CurlMulti::create();
  ASSERT_TRUE(multi) << multi.error().text;
  rt::Runtime runtime(1);
  struct Case {
    std::string method, path, body;
    bool streamed;
    std::uint64_t in_flight, carried_least, carried_most;
  };
  const Case cases[] = {
      {"GET", "/trickle", "", false, 8, 8, 8},        // 2xx reply read whole
      {"POST", "/final", "hello", false, 5, 5, 5},    // its body; the reply is no transfer's
      {"POST", "/missing", "hello", false, 0, 0, 5},  // refused: 404
      {"GET", "/stall", "", false, 0, 0, 0},          // cut: the stall guard
      {"GET", "/trickle", "", true, 0, 0, 0},         // streamed: the reader counts
  };
  for (const Case& c : cases) {
    auto tally = std::make_shared<InFlightBytes>();
    CurlCall call;
    call.method = c.method;
    call.url = server.url(c.path);
    call.body = c.body;
    // Twice the trickle's longest gap and more (libcurl takes its speed a
    // second at a time), shorter than the stall's pause.
    call.settings.stall_timeout = 2s;
    call.in_flight = tally;
    std::atomic<bool> ended{false};
    // Whether a count short of the whole reply was seen while it came (the
    // whole one can be seen too before the request is done with it).
    bool partly = false;
    std::thread request([&] {
      if (c.streamed) {
        auto opened = runtime.block_on((*multi)->open(std::move(call)));
        ASSERT_TRUE(opened) << opened.error().text;
        while (true) {
          auto piece = runtime.block_on(opened->second->next());
          if (!piece || !*piece) break;
        }
      } else {
        (void)runtime.block_on((*multi)->run(std::move(call)));
      }
      ended = true;
    });
    while (!ended) {
      const std::uint64_t now = tally->in_flight();
      partly = partly || (now > 0 && now < 8);
      std::this_thread::sleep_for(20ms);
    }
    request.join();
    EXPECT_EQ(tally->in_flight(), c.in_flight) << c.method << " " << c.path;
    EXPECT_GE(tally->carried(), c.carried_least) << c.method << " " << c.path;
    EXPECT_LE(tally->carried(), c.carried_most) << c.method << " " << c.path;
    if (c.path == "/trickle" && !c.streamed) EXPECT_TRUE(partly) << "the trickle showed only once whole";
  }
}

}  // namespace
}  // namespace zorva::core
