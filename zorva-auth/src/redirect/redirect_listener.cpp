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
  explicit Impl(const rt::Executor& ex) : acceptor(ex) {}
  tcp::acceptor acceptor;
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
  boost::system::error_code ec;
  const tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), 0);
  impl->acceptor.open(at.protocol(), ec);
  if (!ec) impl->acceptor.bind(at, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return fail(std::string(texts::kBindListener) + ec.message());
  const auto local = impl->acceptor.local_endpoint(ec);
  if (ec) co_return fail(ec.message());
  impl->port = local.port();
  co_return RedirectListener(std::move(impl));
}

rt::Awaitable<Result<std::string>> RedirectListener::wait(RedirectSettings settings, RedirectDecider decide) {
  auto& acceptor = impl_->acceptor;
  struct CloseOnExit {
    tcp::acceptor& a;
    ~CloseOnExit() {
      boost::system::error_code ignored;
      a.close(ignored);
    }
  } close_on_exit{acceptor};

  const auto ex = co_await asio::this_coro::executor;
  const auto deadline = rt::SteadyClock::now() + settings.wait_limit;
  asio::steady_timer timer(ex);
  auto reply_with = [&](tcp::socket& socket, std::string reply) -> rt::Awaitable<void> {
    timer.expires_at(std::min(deadline, rt::SteadyClock::now() + settings.read_limit));
    // The outcome does not matter: the browser may have gone already.
    (void)co_await (asio::async_write(socket, asio::buffer(reply), use_tuple) || timer.async_wait(use_tuple));
    close_quietly(socket);
  };

  for (;;) {
    tcp::socket socket(ex);
    timer.expires_at(deadline);
    auto accepted = co_await (acceptor.async_accept(socket, use_tuple) || timer.async_wait(use_tuple));
    if (accepted.index() == 1) co_return fail(std::string(texts::kRedirectTimeout));
    if (auto [ec] = std::get<0>(accepted); ec) co_return fail(std::string(texts::kAccept) + ec.message());

    // The request up to the end of its header; whatever came before the
    // peer closed, or before the size limit, is the request.
    std::string request;
    bool silent = false;
    std::array<char, 4096> chunk{};
    timer.expires_at(std::min(deadline, rt::SteadyClock::now() + settings.read_limit));
    while (!header_complete(request) && request.size() < settings.max_request) {
      const std::size_t want = std::min(chunk.size(), settings.max_request - request.size());
      auto got = co_await (socket.async_read_some(asio::buffer(chunk.data(), want), use_tuple) ||
                           timer.async_wait(use_tuple));
      if (got.index() == 1) {
        silent = true;
        break;
      }
      auto [ec, n] = std::get<0>(got);
      request.append(chunk.data(), n);
      if (ec == asio::error::eof) break;
      if (ec) co_return fail(std::string(texts::kRead) + ec.message());
    }
    if (silent) {
      close_quietly(socket);
      if (rt::SteadyClock::now() >= deadline) co_return fail(std::string(texts::kRedirectTimeout));
      continue;
    }

    const std::string target = request_target(lossy_utf8(request));
    if (!target.starts_with(settings.callback_path)) {
      co_await reply_with(socket, redirect_http_reply("404 Not Found", texts::kNotFoundBody));
      continue;
    }
    const std::string url_text = "http://127.0.0.1" + target;
    auto url = boost::urls::parse_uri(url_text);
    if (!url) {
      close_quietly(socket);
      co_return fail(std::string(texts::kBadRedirectTarget) + url.error().message());
    }
    std::string query(url->encoded_query());
    const RedirectPage page = decide(query);
    co_await reply_with(socket, redirect_http_reply("200 OK", redirect_page_html(page)));
    co_return query;
  }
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
