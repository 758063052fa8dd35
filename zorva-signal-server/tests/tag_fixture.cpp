/*
 * Starts a zorva_signal process for a test and talks to it through blocking HTTP calls and a
 * WebSocket client with its own reader thread. A TagServer sets up the identity provider and
 * database once, then start() launches the process and learns the port from its output, which the
 * HTTP calls and sockets use. TagSocket writes its opening frames first and then hands the stream
 * to the reader, which fills a queue under a mutex; callers wait on that queue with a deadline.
 */
#include "tag_fixture.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace zorva::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http_ = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Splits the time for the socket option: 1500 ms becomes 1 second and 500000 microseconds.
void set_read_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{};
  tv.tv_sec = static_cast<long>(t.count() / 1000);
  tv.tv_usec = static_cast<long>((t.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

// A body that is not JSON parses to a discarded value, which is no object, so the lookups are
// never reached and the raw body comes back. The same goes for an `error` that is not a string.
std::string HttpReply::error() const {
  auto j = json();
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"].get<std::string>();
  return body;
}

// An error status is returned like any other reply, but a failed connect, write or read throws.
HttpReply http(std::uint16_t port, const std::string& method, const std::string& target,
               const std::map<std::string, std::string>& headers, const std::string& body) {
  asio::io_context ioc;
  tcp::socket sock(ioc);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  set_read_timeout(sock.native_handle(), std::chrono::seconds(20));
  http_::request<http_::string_body> req(http_::string_to_verb(method), target, 11);
  // Set before the caller's headers, so that a "host" among them replaces it.
  req.set(http_::field::host, "127.0.0.1");
  bool typed = false;
  for (const auto& [k, v] : headers) {
    req.set(k, v);
    // The map's keys are case-sensitive and header names are not, so "Content-Type" must count as
    // well.
    typed = typed || beast::iequals(k, "content-type");
  }
  if (!body.empty() && !typed) req.set(http_::field::content_type, "application/json");
  req.body() = body;
  // Derives Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  http_::write(sock, req);
  beast::flat_buffer buf;
  // Downloads of stored files may pass beast's 8 MiB default.
  http_::response_parser<http_::string_body> parser;
  // 256 << 20 is 268435456 bytes; a longer body makes the read throw.
  parser.body_limit(std::uint64_t{256} << 20);
  http_::read(sock, buf, parser);
  http_::response<http_::string_body> res = parser.release();
  // The reply is complete by now, so an error from shutting down a connection the peer already
  // closed is dropped instead of thrown.
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_both, ec);
  HttpReply out;
  out.status = static_cast<int>(res.result_int());
  out.body = res.body();
  out.content_type = std::string(res[http_::field::content_type]);
  for (const auto& f : res) {
    std::string name(f.name_string());
    // The cast to unsigned char matters: std::tolower is undefined for negative values other than
    // EOF.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    out.headers[name] = std::string(f.value());
  }
  return out;
}

// ---------------------------------------------------------------- server

TagServer::TagServer(Options options) : opts_(std::move(options)) {
  OidcProvider::Options o;
  o.clients = opts_.users;
  // The provider and the database are made here and not in start(), so that a restart finds the
  // same accounts and rows.
  idp_ = std::make_unique<OidcProvider>(o);
  if (opts_.database) db_ = Postgres::shared().create_database();
  start();
}

// Members are destroyed in reverse order of declaration, so the Process goes before the provider
// it was pointed at.
TagServer::~TagServer() = default;

void TagServer::start() {
  std::map<std::string, std::string> env = opts_.env;
  // emplace keeps an existing entry, so a test's own value in `opts_.env` wins over each default
  // set here.
  env.emplace("ZORVA_LOG", "info");
  env.emplace("ZORVA_OIDC_ISSUER", idp_->issuer());
  env.emplace("ZORVA_OIDC_JWKS", idp_->jwks_url());
  env.emplace("ZORVA_OIDC_AUDIENCE", idp_->audience());
  if (opts_.auth) env.emplace("ZORVA_REQUIRE_AUTH", "1");
  if (opts_.database) env.emplace("ZORVA_PG", Postgres::shared().url(db_));
  // Settings of the developer's shell must not reach the server.
  std::vector<std::string> argv = {"/usr/bin/env", "-u", "ZORVA_VERSION_POLICY", "-u", "ZORVA_TRUST_PROXY"};
  // env drops the name whatever put it there, so an entry for it in `opts_.env` does not get
  // through either.
  if (!opts_.database) argv.insert(argv.end(), {"-u", "ZORVA_PG"});
  if (!opts_.auth) argv.insert(argv.end(), {"-u", "ZORVA_REQUIRE_AUTH"});
  // Port 0 lets the system pick a free port, so several servers can run side by side.
  argv.insert(argv.end(), {program("zorva_signal").string(), "-addr", "127.0.0.1:0"});
  // spawn() is evaluated before emplace() would destroy the old Process; without this reset two
  // servers would overlap on one database during a restart.
  proc_.reset();
  proc_.emplace(Process::spawn(argv, Process::Options{env, std::nullopt, std::nullopt}));
  auto line = proc_->wait_for_line("zorva-signal listening on ", std::chrono::seconds(20));
  if (!line) throw std::runtime_error("no listening line: " + proc_->output());
  std::smatch m;
  // The space after the digits makes sure that the whole port number was captured.
  if (!std::regex_search(*line, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+) ")))
    throw std::runtime_error(*line);
  port_ = static_cast<std::uint16_t>(std::stoi(m[1]));
  if (!proc_->wait_for_line("zorva-signal: auth ", std::chrono::seconds(20)))
    throw std::runtime_error("no auth line: " + proc_->output());
}

// The token cache is kept too, so tokens issued before the restart go on being sent.
void TagServer::restart() { start(); }

std::string TagServer::token(const std::string& user) {
  // Held during the provider call as well, so two threads that ask first for the same user get one
  // token.
  std::lock_guard lk(tokens_m_);
  auto it = tokens_.find(user);
  if (it == tokens_.end()) it = tokens_.emplace(user, idp_->token(user)).first;
  return it->second;
}

HttpReply TagServer::call(const std::string& user, const std::string& method, const std::string& target,
                          const std::string& body) {
  std::map<std::string, std::string> headers;
  if (!user.empty()) headers["authorization"] = "Bearer " + token(user);
  return http(port_, method, target, headers, body);
}

std::string TagServer::sql(const std::string& statements) const { return Postgres::shared().sql(db_, statements); }
std::string TagServer::sql_value(const std::string& statements) const {
  return Postgres::shared().sql_value(db_, statements);
}

// ---------------------------------------------------------------- socket

struct TagSocket::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  std::mutex m;
  std::condition_variable cv;
  std::deque<std::string> frames;
  bool ended = false;
  std::thread reader;

  void read_all() {
    for (;;) {
      // A new buffer for each message, because read() appends and would otherwise leave the
      // previous text in front.
      beast::flat_buffer buf;
      beast::error_code ec;
      ws.read(buf, ec);
      // Locked after the blocking read, so that callers can take queued frames while the reader
      // waits for the network.
      std::lock_guard lk(m);
      if (ec) {
        ended = true;
        cv.notify_all();
        return;
      }
      frames.push_back(beast::buffers_to_string(buf.data()));
      cv.notify_all();
    }
  }
};

// dump() orders members by name: the code "t#room3" and the role "sender" give
// {"code":"t#room3","role":"sender","type":"join"}.
std::string join_frame(const std::string& code, const std::string& role) {
  return nlohmann::json{{"type", "join"}, {"code", code}, {"role", role}}.dump();
}

TagSocket::TagSocket(std::uint16_t port, const std::string& token, std::vector<std::string> first)
    : impl_(std::make_unique<Impl>()) {
  auto& ws = impl_->ws;
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ws.read_message_max(1 << 20);
  // The decorator edits the upgrade request, so it must be set before the handshake.
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(http_::field::authorization, "Bearer " + token);
  }));
  ws.handshake("127.0.0.1", "/ws");
  ws.text(true);
  for (const auto& text : first) ws.write(asio::buffer(text));
  // From here on only the reader thread uses the stream (it also answers
  // the hub's pings).
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_all(); });
}

// The shutdown ends the reader's blocked read, which lets join() return. The join must come before
// `impl_` is freed, as the reader holds a plain pointer to it.
TagSocket::~TagSocket() {
  beast::error_code ec;
  impl_->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
  impl_->reader.join();
}

std::optional<std::string> TagSocket::next_frame(std::chrono::milliseconds timeout) {
  // Fixed once, so that skipped frames do not lengthen the wait.
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lk(impl_->m);
  for (;;) {
    impl_->cv.wait_until(lk, until, [&] { return !impl_->frames.empty() || impl_->ended; });
    // Tests the queue and not `ended`, so frames that came before the connection closed are still
    // handed out.
    if (impl_->frames.empty()) return std::nullopt;
    std::string f = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    if (f.rfind("{\"type\":\"limits\"", 0) != 0) return f;
  }
}

// Skipped frames are taken off the queue, so a later next_frame() does not see them. With less
// than a millisecond left it gives up without looking at the queue.
std::optional<nlohmann::json> TagSocket::next_event(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = next_frame(left);
    if (!frame) return std::nullopt;
    auto j = nlohmann::json::parse(*frame, nullptr, false);
    if (j.is_object() && j.value("type", "") == "tagEvent" && j.contains("payload")) return j["payload"];
  }
}

std::unique_ptr<TagSocket> subscribed(TagServer& s, const std::string& who, const std::string& helper,
                                      const std::string& who_tag) {
  EXPECT_EQ(s.post(helper, "/tag/contacts/request", {{"tag", who_tag}}).status, 200);
  auto sock = std::make_unique<TagSocket>(s.port(), s.token(who));
  for (;;) {
    auto ev = sock->next_event();
    // A function that returns a value cannot use ASSERT_*, so the failure is recorded and the
    // socket is returned all the same.
    if (!ev) {
      ADD_FAILURE() << "no replay for " << who;
      break;
    }
    if ((*ev)["from"] == helper && ev->value("replay", false)) break;
  }
  EXPECT_EQ(s.post(who, "/tag/contacts/decline", {{"tag", helper}}).body, "{}");
  return sock;
}

std::string key(char c) { return std::string(43, c) + "="; }

std::string pattern(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& c : out) {
    // The unsigned product wraps at 32 bits, and the top byte is used because the low bits of such
    // a generator repeat after short periods. Seed 0 starts at x = 1, steps to 1015568748 and
    // gives 60 as the first byte.
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

OidcProvider::Client user(const std::string& id, const std::string& name) { return {id, id + "-secret", "free", name}; }

std::vector<OidcProvider::Client> users(std::initializer_list<const char*> ids) {
  std::vector<OidcProvider::Client> out;
  for (const char* id : ids) out.push_back(user(id));
  return out;
}

// The threads spin on `go` until all of them exist. Joining before the return keeps `fn` and
// whatever it captures by reference alive, and makes its results readable by the caller.
void at_once(int n, const std::function<void(int)>& fn) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      fn(i);
    });
  go = true;
  for (auto& t : threads) t.join();
}

}  // namespace zorva::test
