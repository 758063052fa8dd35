#include <zorva/agent/https_session.hpp>
#include <zorva/agent/nat64.hpp>
#include <zorva/core/service_url.hpp>
#include <zorva/nat/packet_socket.hpp>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <cstring>

namespace zorva::agent {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using transport::SocketAddress;

SocketAddress from_endpoint(const tcp::endpoint& ep) {
  SocketAddress a;
  std::memcpy(&a.storage, ep.data(), ep.size());
  a.len = static_cast<socklen_t>(ep.size());
  return a;
}

tcp::endpoint to_endpoint(const SocketAddress& a) {
  tcp::endpoint ep;
  std::memcpy(ep.data(), &a.storage, a.len);
  ep.resize(a.len);
  return ep;
}

bool public_v4(const std::uint8_t* b) {
  if (b[0] == 10 || b[0] == 127) return false;
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 100 && (b[1] & 0xC0) == 64) return false;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
  if (b[0] == 192 && b[1] == 168) return false;
  return true;
}

struct ProbeResult {
  std::size_t index;
  bool ok;
  std::string error;
};

rt::Awaitable<void> probe_tcp_addr(SocketAddress addr, std::size_t index, std::shared_ptr<rt::Channel<ProbeResult>> out) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  if (index > 0) co_await rt::sleep_for(std::chrono::milliseconds(300 * index));
  tcp::socket sock(ex);
  asio::steady_timer timer(ex, 4s);
  auto ep = to_endpoint(addr);
  auto connect = sock.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(connect) || std::move(expiry));
  ProbeResult r{index, false, {}};
  if (raced.index() == 1) {
    r.error = "https connect " + addr.to_string() + ": no response (timed out)";
  } else if (auto [ec] = std::get<0>(raced); ec) {
    r.error = "https connect " + addr.to_string() + ": " + ec.message();
  } else {
    r.ok = true;
  }
  boost::system::error_code ignored;
  sock.close(ignored);
  out->try_send(std::move(r));
}

std::vector<std::string> split_endpoints(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    auto comma = text.find(',', start);
    auto piece = trim_ws(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

void set_nat64_discovery(bool on) {
  Nat64Settings s;
  s.discovery = on;
  set_nat64_settings(std::move(s));
}

std::optional<SocketAddress> nat64_synthesize(const std::array<std::uint8_t, 12>& prefix, const SocketAddress& v4) {
  if (v4.family() != AF_INET) return std::nullopt;
  auto* sin = reinterpret_cast<const sockaddr_in*>(&v4.storage);
  auto* b = reinterpret_cast<const std::uint8_t*>(&sin->sin_addr);
  if (!public_v4(b)) return std::nullopt;
  SocketAddress a;
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = sin->sin_port;
  std::memcpy(sin6->sin6_addr.s6_addr, prefix.data(), 12);
  std::memcpy(sin6->sin6_addr.s6_addr + 12, b, 4);
  a.len = sizeof(sockaddr_in6);
  return a;
}

rt::Awaitable<Result<SocketAddress>> resolve_first_addr(std::string text) {
  // A host before a colon holds none: "h:1:2" writes two ports (refused as
  // at the signalling address), never a host "h:1" for the resolver.
  const auto written = core::socket_port_text(text);
  if (written && written->find(':') != std::string_view::npos)
    co_return fail("https: cannot resolve " + text + ": " + core::bad_port_text(*written));
  // Nor a "[" host left open ("[::1" is no name to look up), a bracket
  // inside a host, and no address without its port ("[::1]" among them:
  // the resolver would give port 0 to dial).
  if (auto refused = core::socket_host_refusal(text)) co_return fail("https: cannot resolve " + text + ": " + *refused);
  const std::string host(core::socket_host_text(text));
  const std::string port(written.value_or(""));
  if (port.empty()) co_return fail("https: cannot resolve " + text + ": " + core::bad_port_text(port));
  if (auto refused = core::resolver_port_refusal(port))
    co_return fail("https: cannot resolve " + text + ": " + *refused);
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto [ec, results] = co_await resolver.async_resolve(host, port, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return fail("https: cannot resolve " + text + ": " + ec.message());
  if (results.empty()) co_return fail("https: no address for " + text);
  co_return from_endpoint(results.begin()->endpoint());
}

rt::Awaitable<Result<DialResult>> https_dial(transport::TransportToken token, std::string endpoints,
                                             std::string peer_fingerprint,
                                             std::shared_ptr<const transport::TlsIdentity> identity,
                                             std::vector<SelectedInterface> interfaces) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  std::string last_error = "no candidate addresses";
  std::vector<SocketAddress> candidates;
  auto add = [&candidates](const SocketAddress& a) {
    for (const auto& c : candidates)
      if (c == a) return;
    candidates.push_back(a);
  };
  for (const auto& piece : split_endpoints(endpoints)) {
    auto r = co_await resolve_first_addr(piece);
    if (!r) {
      last_error = r.error().text;
      continue;
    }
    if (!nat::is_dialable_addr(*r)) {
      last_error = "https: refusing to dial non-routable peer address " + r->to_string();
      continue;
    }
    add(*r);
  }
  auto nat64 = process_nat64_discovery();
  if (auto prefix = co_await nat64->prefix()) {
    std::size_t n = candidates.size();
    for (std::size_t i = 0; i < n; ++i)
      if (auto s = nat64_synthesize(*prefix, candidates[i])) add(*s);
  }

  std::optional<std::size_t> winner;
  if (!candidates.empty()) {
    auto results = std::make_shared<rt::Channel<ProbeResult>>();
    std::vector<rt::Task> probes;
    for (std::size_t i = 0; i < candidates.size(); ++i)
      probes.push_back(rt::spawn(ex, probe_tcp_addr(candidates[i], i, results)));
    for (std::size_t done = 0; done < candidates.size() && !winner; ++done) {
      auto r = co_await results->recv();
      if (!r) break;
      if (r->ok) winner = r->index;
      else last_error = r->error;
    }
    for (auto& t : probes) t.cancel();  // results are not awaited
  }

  const char* full = std::getenv("ZORVA_HTTPS_FULL_REDIAL");
  bool full_redial = full && trim_ws(full) == "1";
  std::string unreachable_head = "https: could not reach the receiver at any advertised address [" + endpoints +
                                 "] — make sure both machines are on the same LAN and the firewall allows zorva (last: ";
  if (!winner && !full_redial) co_return fail(unreachable_head + last_error + ")");

  std::vector<transport::EgressPin> pins;
  for (const auto& i : interfaces) {
    transport::EgressPin p;
    if (!i.name.empty()) p.name = i.name;
    p.index = i.index;
    if (auto a = SocketAddress::parse(i.address.to_string(), 0)) p.address = *a;
    pins.push_back(std::move(p));
  }
  std::vector<std::size_t> order;
  if (winner) order.push_back(*winner);
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (!winner || i != *winner) order.push_back(i);
  for (std::size_t i : order) {
    const SocketAddress& addr = candidates[i];
    asio::steady_timer timer(ex, 4s);
    auto connect = transport::https_connect(pins, addr, false, *identity, peer_fingerprint, token);
    auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto raced = co_await (std::move(connect) || std::move(expiry));
    if (raced.index() == 1) {
      last_error = "https connect " + addr.to_string() + ": no response (timed out)";
      continue;
    }
    auto conn = std::move(std::get<0>(raced));
    if (!conn) {
      last_error = conn.error().text;
      continue;
    }
    co_return DialResult{std::move(conn).value(), addr};
  }
  co_return fail(unreachable_head + last_error + ")");
}

}  // namespace zorva::agent
