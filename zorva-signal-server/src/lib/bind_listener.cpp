#include "lib/listener_impl.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <zorva/core/service_url.hpp>
#include <zorva/server/texts.hpp>

namespace zorva::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Listener::Listener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&&) noexcept = default;
Listener::~Listener() = default;

SocketAddr to_socket_addr(const tcp::endpoint& ep) {
  SocketAddr s;
  s.port = ep.port();
  auto a = ep.address();
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    s.ip = IpAddr::v4_from(b[0], b[1], b[2], b[3]);
  } else {
    auto b = a.to_v6().to_bytes();
    s.ip.v6 = true;
    std::memcpy(s.ip.bytes.data(), b.data(), 16);
  }
  return s;
}

std::optional<SocketAddr> Listener::local_address() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  if (ec) return std::nullopt;
  return to_socket_addr(ep);
}

std::uint16_t Listener::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

namespace {
// Whether a "host:port" text writes two ports (or an IPv6 host without its
// brackets).
bool two_ports(std::string_view addr) {
  const auto port = core::socket_port_text(addr);
  return port && port->find(':') != std::string_view::npos;
}

// Why the host of a "host:port" text is none to bind (two ports, a "[" host
// left open, a bracket inside a host, an IPv6 host without its port):
// refused before the resolver, which would look it up as a name.
std::optional<std::string> unusable_bind_address(std::string_view addr) {
  if (two_ports(addr)) return std::string(texts::kBadPort) + " \"" + std::string(addr) + "\"";
  if (auto why = core::socket_host_refusal(addr))
    return std::string(texts::kBadBindAddress) + " \"" + std::string(addr) + "\": " + *why;
  if (addr.starts_with('[') && !core::socket_port_text(addr))
    return std::string(texts::kBadPort) + " \"" + std::string(addr) + "\"";
  return std::nullopt;
}

// The host (an IPv6 one without its brackets) and the port of a bindable
// "host:port" text, as the dial's checks read them.
struct HostPort {
  std::string host, port;
};
Result<HostPort> bind_host_port(std::string_view addr) {
  if (auto why = unusable_bind_address(addr)) return fail(std::move(*why));
  const auto port = core::socket_port_text(addr);
  if (!port) return fail("invalid socket address");
  return HostPort{std::string(core::socket_host_text(addr)), std::string(*port)};
}
}  // namespace

asio::awaitable<Result<tcp::resolver::results_type>> resolve_socket_addr(std::string_view addr) {
  auto split = bind_host_port(addr);
  if (!split) co_return unexpected(std::move(split).error());
  if (split->host.empty()) co_return fail("invalid socket address");
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(split->host, split->port, tcp::resolver::numeric_service,
                                                       asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail(ec.message());
  if (results.empty()) co_return fail("could not resolve to any addresses");
  co_return results;
}

asio::awaitable<Expected<Listener, BindFailure>> bind_first(std::string addr) {
  auto results = co_await resolve_socket_addr(addr);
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
    if (!ec) co_return Listener(std::make_unique<Listener::Impl>(Listener::Impl{std::move(acceptor)}));
    last = ec;
  }
  co_return unexpected(BindFailure{last.message(), last == asio::error::address_in_use});
}

namespace {

std::string os_error(int err) { return std::system_category().message(err) + " (os error " + std::to_string(err) + ")"; }

// Creates, configures, binds and listens one socket; the socket is closed on
// every failure. Returns the fd or the errno.
Result<int> open_listening(const tcp::endpoint& ep, bool wildcard, int backlog) {
  int family = ep.address().is_v6() ? AF_INET6 : AF_INET;
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno), errno);
  auto bail = [&](int err) -> Result<int> {
    ::close(fd);
    return fail(os_error(err), err);
  };
  int one = 1, zero = 0;
  if (family == AF_INET6) {
    // Dual stack for the ":port" form; IPv6 only for an explicit address.
    if (::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, wildcard ? &zero : &one, sizeof(int)) != 0 &&
        wildcard)
      return bail(errno);
  }
  // Every form reuses the address: on Linux the option lets a restarted
  // server bind while connections it served linger in TIME_WAIT, and never
  // lets two listeners share a port.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return bail(errno);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return bail(errno);
  if (::listen(fd, backlog) != 0) return bail(errno);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return bail(errno);
  return fd;
}

Result<Listener> adopt(asio::any_io_executor ex, int fd, const tcp::endpoint& ep) {
  auto impl = std::make_unique<Listener::Impl>(Listener::Impl{tcp::acceptor(ex)});
  boost::system::error_code ec;
  impl->acceptor.assign(ep.address().is_v6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return fail(ec.message());
  }
  return Listener(std::move(impl));
}

}  // namespace

asio::awaitable<Result<Listener>> bind_listener(std::string text) {
  auto ex = co_await asio::this_coro::executor;
  if (!text.empty() && text[0] == ':') {
    auto bad = [&] {
      return fail(std::string(texts::kBadPort) + " \"" + text + "\"");
    };
    if (text.size() == 1 || (text.size() == 2 && (text[1] == '+' || text[1] == '-'))) co_return bad();
    std::size_t i = 1;
    if (text[i] == '+') ++i;
    unsigned long port = 0;
    if (i >= text.size()) co_return bad();
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') co_return bad();
      port = port * 10 + static_cast<unsigned long>(text[i] - '0');
      if (port > 65535) co_return bad();
    }
    auto p = static_cast<unsigned short>(port);
    tcp::endpoint v6(asio::ip::address_v6::any(), p);
    if (auto fd = open_listening(v6, true, 1024)) co_return adopt(ex, *fd, v6);
    tcp::endpoint v4(asio::ip::address_v4::any(), p);
    auto fd = open_listening(v4, true, 1024);
    if (!fd) co_return unexpected(fd.error());
    co_return adopt(ex, *fd, v4);
  }

  std::vector<tcp::endpoint> list;
  // A socket address literal: a.b.c.d:port or [v6]:port. A host before a
  // colon holds none: "h:1:2" writes two ports, never a host "h:1" for the
  // resolver.
  auto split = bind_host_port(text);
  if (!split) co_return unexpected(std::move(split).error());
  const std::string& host = split->host;
  const std::string& port_text = split->port;
  unsigned long port = 0;
  bool port_ok = !port_text.empty() && port_text.size() <= 5;
  for (char c : port_text) port_ok = port_ok && c >= '0' && c <= '9';
  if (port_ok) port = std::stoul(port_text);
  if (!port_ok || port > 65535) co_return fail("invalid port value");
  auto to_asio = [](const IpAddr& a) -> asio::ip::address {
    if (!a.v6) return asio::ip::address_v4({a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]});
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), a.bytes.data(), 16);
    return asio::ip::address_v6(b);
  };
  if (text.starts_with('[')) {
    auto a = IpAddr::parse_v6(host);
    if (!a) co_return fail("invalid socket address");
    list.emplace_back(to_asio(*a), static_cast<unsigned short>(port));
  } else if (auto a = IpAddr::parse_v4(host)) {
    list.emplace_back(to_asio(*a), static_cast<unsigned short>(port));
  } else {
    // Host names: the system resolver, off the worker threads.
    tcp::resolver resolver(ex);
    auto [ec, results] = co_await resolver.async_resolve(
        host, port_text, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(ec.message());
    for (const auto& r : results) list.push_back(r.endpoint());
  }
  if (list.empty()) co_return fail("could not resolve to any addresses");
  Error last;
  for (const auto& ep : list) {
    auto fd = open_listening(ep, false, 128);
    if (fd) co_return adopt(ex, *fd, ep);
    last = fd.error();
  }
  co_return unexpected(last);
}

}  // namespace zorva::server
