#include <zorva/cli/network_checks.hpp>

#include <cstdio>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <zorva/agent/session_env.hpp>
#include <zorva/cli/room_code.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/transport/tls_connect.hpp>

#include "agent_addresses.hpp"

namespace zorva::cli {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

std::optional<std::string> echo_reply_address(std::string_view reply) {
  auto head_end = reply.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return std::nullopt;
  std::string body = trim_text(reply.substr(head_end + 4));
  std::size_t start = 0;
  while (start < body.size()) {
    std::size_t nl = body.find('\n', start);
    if (nl == std::string::npos) nl = body.size();
    std::string line = trim_text(std::string_view(body).substr(start, nl - start));
    if (!line.empty()) return line;
    start = nl + 1;
  }
  return std::nullopt;
}

std::string egress_summary(std::size_t distinct, const std::string& host) {
  if (distinct == 0) return "all probes failed — could not reach " + host + " on any interface\n";
  if (distinct == 1)
    return "WARNING: every interface shows the SAME public IP — they share one uplink (bonding won't add "
           "bandwidth) or egress steering didn't take.\n";
  return fmt::format(
      "OK: {} distinct public IPs — the links egress different networks, so multiconnect will aggregate their "
      "bandwidth.\n",
      distinct);
}

std::string speed_row(const ProbeOutcome& o) {
  if (!o.ok) return fmt::format("  {:30} ERROR: {}\n", o.label, o.error);
  if (!(o.seconds > 0)) return fmt::format("  {:30} (no data)\n", o.label);
  double mbit = static_cast<double>(o.bytes) * 8 / o.seconds / 1000000.0;
  return fmt::format("  {:30} {:>8.1f} Mbit/s   ({:.1f} MB in {:.1f}s)\n", o.label, mbit,
                     static_cast<double>(o.bytes) / 1048576.0, o.seconds);
}

std::uint64_t speed_cap_bytes(std::uint64_t mb) {
  if (mb > UINT64_MAX / 1048576u) return UINT64_MAX;
  return mb * 1048576u;
}

namespace {

struct Probe {
  agent::SelectedInterface iface;
  std::string label() const {
    return iface.address.to_string() + " [" + (iface.name.empty() ? std::string("?") : iface.name) + "]";
  }
  transport::EgressPin pin() const {
    transport::EgressPin p;
    if (!iface.name.empty()) p.name = iface.name;
    p.index = iface.index;
    p.address = *transport::SocketAddress::parse(iface.address.to_string(), 0);
    return p;
  }
};

struct Target {
  std::vector<Probe> probes;
  transport::SocketAddress address;
};

// Runs one coroutine to its end on a private I/O context.
template <class T>
T run_here(asio::awaitable<T> aw) {
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr error;
  asio::co_spawn(io, std::move(aw), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) result.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

Result<Target> prepare(const std::vector<IpAddress>& interfaces, const std::string& host) {
  Target t;
  for (auto& s : agent::select_interfaces(to_agent(interfaces))) t.probes.push_back({s});
  if (t.probes.empty()) return core::fail_usage("no usable interfaces resolved — run `zorva interfaces`");
  asio::io_context io;
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, "80", ec);
  if (ec) return core::fail_as(core::ErrorCode::ConnectionLost, "resolve " + host + ": " + ec.message());
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      auto a = transport::SocketAddress::parse(r.endpoint().address().to_string(), 80);
      if (a) {
        t.address = *a;
        return t;
      }
    }
  }
  return core::fail_usage("no IPv4 address for " + host);
}

asio::awaitable<Result<tcp::socket>> connect_within(const transport::SocketAddress& target,
                                                    const transport::EgressPin& pin) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
  auto connect = transport::tcp_connect_pinned(target, &pin);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto winner = co_await (std::move(connect) || std::move(wait));
  if (winner.index() == 1) co_return fail("connect timed out");
  co_return std::move(std::get<0>(winner));
}

asio::awaitable<Result<std::string>> egress_probe(Target target, Probe probe, std::string host) {
  transport::EgressPin pin = probe.pin();
  auto sock = co_await connect_within(target.address, pin);
  if (!sock) co_return fail(sock.error().text);
  std::string request = "GET / HTTP/1.0\r\nHost: " + host + "\r\nUser-Agent: zorva-egress-check\r\n\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(*sock, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  std::string reply;
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::seconds(10));
  auto read_all = [](tcp::socket& s, std::string& out) -> asio::awaitable<boost::system::error_code> {
    boost::system::error_code e;
    char buf[4096];
    for (;;) {
      std::size_t n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
      out.append(buf, n);
      if (e) break;
    }
    co_return e;
  };
  auto reading = read_all(*sock, reply);
  auto wait = timer.async_wait(asio::use_awaitable);
  auto winner = co_await (std::move(reading) || std::move(wait));
  if (winner.index() == 1) co_return fail("read timed out");
  boost::system::error_code read_ec = std::get<0>(winner);
  if (read_ec && read_ec != asio::error::eof) co_return fail(read_ec.message());
  auto address = echo_reply_address(reply);
  if (!address) co_return fail("empty response body");
  co_return *address;
}

asio::awaitable<ProbeOutcome> speed_probe(Target target, Probe probe, std::string host, std::string path,
                                          std::uint64_t cap) {
  ProbeOutcome o;
  o.label = probe.label();
  transport::EgressPin pin = probe.pin();
  auto sock = co_await connect_within(target.address, pin);
  if (!sock) {
    o.error = sock.error().text;
    co_return o;
  }
  std::string request = "GET " + path + " HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  boost::system::error_code ec;
  co_await asio::async_write(*sock, asio::buffer(request), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    o.error = ec.message();
    co_return o;
  }
  auto start = std::chrono::steady_clock::now();
  std::vector<char> buf(64 * 1024);
  std::string head;
  bool in_body = false;
  std::uint64_t body = 0;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (body < cap) {
    timer.expires_after(std::chrono::seconds(20));
    auto read = sock->async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    auto wait = timer.async_wait(asio::use_awaitable);
    auto winner = co_await (std::move(read) || std::move(wait));
    if (winner.index() == 1) break;  // 20 s without data: what arrived counts
    auto [read_ec, n] = std::get<0>(winner);
    if (in_body) {
      body += n;
    } else {
      head.append(buf.data(), n);
      auto end = head.find("\r\n\r\n");
      if (end != std::string::npos) {
        in_body = true;
        body += head.size() - (end + 4);
        head.clear();
      }
    }
    if (read_ec == asio::error::eof) break;
    if (read_ec) {
      o.error = read_ec.message();
      co_return o;
    }
  }
  o.ok = true;
  o.bytes = body;
  o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  co_return o;
}

void err(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fflush(stderr);
}
void out(const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

Status egress_check(const std::vector<IpAddress>& interfaces, const std::string& host) {
  auto target = ZORVA_TRY(prepare(interfaces, host));
  err("egress check via http://" + host + " (" + target.address.to_string() + "):\n");
  std::set<std::string> distinct;
  for (const Probe& p : target.probes) {
    auto r = run_here(egress_probe(target, p, host));
    if (r) {
      distinct.insert(*r);
      out(fmt::format("  {:30} -> {}\n", p.label(), *r));
    } else {
      out(fmt::format("  {:30} -> ERROR: {}\n", p.label(), r.error().text));
    }
  }
  if (target.probes.size() >= 2) err(egress_summary(distinct.size(), host));
  return {};
}

Status speed_check(const std::vector<IpAddress>& interfaces, const std::string& host, const std::string& path,
                   std::uint64_t mb) {
  auto target = ZORVA_TRY(prepare(interfaces, host));
  std::uint64_t cap = speed_cap_bytes(mb);
  err(fmt::format("speed check: pulling up to {} MB/link from http://{}{} ({}) over {} interface(s) concurrently…\n",
                  mb, host, path, target.address.to_string(), target.probes.size()));
  // All probes at once on one context; outcomes printed in target order.
  asio::io_context io;
  std::vector<std::optional<ProbeOutcome>> outcomes(target.probes.size());
  for (std::size_t i = 0; i < target.probes.size(); ++i) {
    asio::co_spawn(io, speed_probe(target, target.probes[i], host, path, cap),
                   [&outcomes, i](std::exception_ptr e, ProbeOutcome o) {
                     if (!e) outcomes[i] = std::move(o);
                   });
  }
  io.run();
  double sum = 0;
  std::size_t counted = 0;
  for (const auto& o : outcomes) {
    if (!o) continue;  // ended abnormally
    out(speed_row(*o));
    if (o->ok && o->seconds > 0) {
      sum += static_cast<double>(o->bytes) * 8 / o->seconds / 1000000.0;
      ++counted;
    }
  }
  if (counted >= 2)
    err(fmt::format("AGGREGATE (sum of concurrent per-link rates): {:.1f} Mbit/s — this is the bandwidth "
                    "multiconnect bonds together.\n",
                    sum));
  return {};
}

}  // namespace zorva::cli
