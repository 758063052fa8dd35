#include <zorva/auth/redirect_listener.hpp>
#include <zorva/auth/texts.hpp>

#include "oidc/json_body.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

namespace zorva::auth {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool header_complete(std::string_view s) {
  return s.find("\r\n\r\n") != std::string_view::npos || s.find("\n\n") != std::string_view::npos;
}

void close_quietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace

struct RedirectListener::Impl {
  explicit Impl(const rt::Executor& ex) : acceptor(std::make_shared<tcp::acceptor>(ex)) {}
  // Shared with the task that accepts while `wait` runs.
  std::shared_ptr<tcp::acceptor> acceptor;
  std::uint16_t port = 0;
};

RedirectListener::RedirectListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedirectListener::RedirectListener(RedirectListener&&) noexcept = default;
RedirectListener& RedirectListener::operator=(RedirectListener&&) noexcept = default;
RedirectListener::~RedirectListener() = default;

std::uint16_t RedirectListener::port() const { return impl_->port; }

std::string RedirectListener::redirect_uri(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

rt::Awaitable<Result<RedirectListener>> RedirectListener::bind() {
  auto impl = std::make_unique<Impl>(co_await asio::this_coro::executor);
  auto& acceptor = *impl->acceptor;
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  acceptor.open(at.protocol(), ec);
  if (!ec) acceptor.bind(at, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(std::string(texts::kBindListener) + ec.message());
  const auto local = acceptor.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  impl->port = local.port();
  co_return RedirectListener(std::move(impl));
}

namespace {

// What the connections of one wait share. `decide` is called under `m` and
// only while `open`; the wait clears `open` before it returns, so no call
// outlives the caller's state.
struct WaitState {
  WaitState(RedirectSettings s, RedirectDecider d, rt::TimePoint at)
      : settings(std::move(s)), decide(std::move(d)), deadline(at) {}
  RedirectSettings settings;
  RedirectDecider decide;
  rt::TimePoint deadline;
  std::mutex m;
  bool open = true;
  // The accepted redirect's query, or the error that ends the wait.
  std::shared_ptr<rt::Channel<Result<std::string>>> outcome = std::make_shared<rt::Channel<Result<std::string>>>();

  void close() {
    std::lock_guard lock(m);
    open = false;
  }
};

rt::Awaitable<void> write_and_close(tcp::socket& socket, asio::steady_timer& timer, const WaitState& w,
                                    std::string reply) {
  timer.expires_at(std::min(w.deadline, rt::SteadyClock::now() + w.settings.read_limit));
  // The outcome does not matter: the browser may have gone already.
  (void)co_await (asio::async_write(socket, asio::buffer(reply), use_tuple) || timer.async_wait(use_tuple));
  close_quietly(socket);
}

// One connection: its request read up to the end of its header, then
// answered. Only the redirect its caller takes ends the wait: a stray
// path, a silent or broken connection, a target that does not parse and a
// redirect the decider passes over (another sign-in's `state`) each end
// just this connection.
rt::Awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<WaitState> w) {
  asio::steady_timer timer(socket.get_executor());
  std::string request;
  std::array<char, 4096> chunk{};
  timer.expires_at(std::min(w->deadline, rt::SteadyClock::now() + w->settings.read_limit));
  while (!header_complete(request) && request.size() < w->settings.max_request) {
    const std::size_t want = std::min(chunk.size(), w->settings.max_request - request.size());
    auto got =
        co_await (socket.async_read_some(asio::buffer(chunk.data(), want), use_tuple) || timer.async_wait(use_tuple));
    if (got.index() == 1) {
      close_quietly(socket);
      co_return;
    }
    auto [ec, n] = std::get<0>(got);
    request.append(chunk.data(), n);
    if (ec == asio::error::eof) break;
    if (ec) {
      close_quietly(socket);
      co_return;
    }
  }

  const std::string target = request_target(lossy_utf8(request));
  if (!target.starts_with(w->settings.callback_path)) {
    co_await write_and_close(socket, timer, *w, redirect_http_reply("404 Not Found", texts::kNotFoundBody));
    co_return;
  }
  const std::string url_text = "http://127.0.0.1" + target;  // the view below points into it
  auto url = boost::urls::parse_uri(url_text);
  if (!url) {
    close_quietly(socket);
    co_return;
  }
  std::string query(url->encoded_query());
  RedirectPage page;
  {
    std::lock_guard lock(w->m);
    if (!w->open) {
      close_quietly(socket);
      co_return;
    }
    page = w->decide(query);
    // The first redirect taken closes the wait to every later one.
    if (!page.keep_waiting) w->open = false;
  }
  co_await write_and_close(socket, timer, *w, redirect_http_reply("200 OK", redirect_page_html(page)));
  if (!page.keep_waiting) w->outcome->try_send(std::move(query));
}

// Accepts until cancelled; every connection is served by a task of its own,
// cancelled with this one. Closes the listener when it ends.
rt::Awaitable<void> accept_connections(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<WaitState> w) {
  struct CloseOnExit {
    tcp::acceptor& a;
    ~CloseOnExit() {
      boost::system::error_code ignored;
      a.close(ignored);
    }
  } close_on_exit{*acceptor};
  std::vector<rt::Task> connections;
  for (;;) {
    tcp::socket socket(acceptor->get_executor());
    auto [ec] = co_await acceptor->async_accept(socket, use_tuple);
    if (ec) {
      w->outcome->try_send(fail(std::string(texts::kAccept) + ec.message()));
      co_return;
    }
    std::erase_if(connections, [](const rt::Task& t) { return t.done(); });
    connections.push_back(co_await rt::spawn_here(serve_connection(std::move(socket), w)));
  }
}

}  // namespace

rt::Awaitable<Result<std::string>> RedirectListener::wait(RedirectSettings settings, RedirectDecider decide) {
  const auto deadline = rt::SteadyClock::now() + settings.wait_limit;
  auto w = std::make_shared<WaitState>(std::move(settings), std::move(decide), deadline);
  // On every way out, a cancelled caller included: the decider holds the
  // caller's state.
  struct CloseOnExit {
    WaitState& w;
    ~CloseOnExit() { w.close(); }
  } close_on_exit{*w};
  rt::Task accepting = co_await rt::spawn_here(accept_connections(impl_->acceptor, w));
  auto got = co_await w->outcome->recv_until(deadline);
  // From here on no connection reaches the caller's decider.
  w->close();
  accepting.cancel();
  co_await accepting.join();
  if (!got.ok()) co_return fail(std::string(texts::kRedirectTimeout));
  co_return std::move(*got.value);
}

std::string redirect_page_html(const RedirectPage& page) {
  return "<!doctype html><meta charset=utf-8><title>" + page.title +
         "</title><body style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:4rem auto;text-align:center\">"
         "<h2>" +
         page.title + "</h2><p>" + page.message + "</p></body>";
}

std::string redirect_http_reply(std::string_view status, std::string_view body) {
  return "HTTP/1.1 " + std::string(status) +
         "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + std::string(body);
}

std::string request_target(std::string_view request_text) {
  std::string_view line = request_text.substr(0, request_text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t i = 0;
  auto next_word = [&]() -> std::string_view {
    while (i < line.size() && is_space(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    return line.substr(start, i - start);
  };
  next_word();
  return std::string(next_word());
}

}  // namespace zorva::auth
