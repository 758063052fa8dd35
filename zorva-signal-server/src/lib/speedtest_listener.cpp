// The speed-test TCP+TLS plane: its listener, the optional PROXY v1 line of
// private peers, the plane's connection limits, TLS ("zorva-st/1") with the
// server identity, the length-prefixed JSON header and the refusals before
// an operation (the operations are src/speedtest/ops.hpp).
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/listener_impl.hpp"
#include "lib/routes.hpp"
#include "speedtest/conn_limits.hpp"
#include "speedtest/headers.hpp"
#include "speedtest/limits.hpp"
#include "speedtest/ops.hpp"
#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/speedtest_texts.hpp>
#include <zorva/transport/tls_connect.hpp>

namespace zorva::server {

namespace asio = boost::asio;
namespace zt = zorva::transport;
using tcp = asio::ip::tcp;

// Takes the error number as an argument instead of reading errno, which a call in between could
// have changed.
std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

zt::TlsIdentity tls_identity_of(const ServerIdentity& id) {
  zt::TlsIdentity t;
  t.certificate.assign(id.certificate_der.begin(), id.certificate_der.end());
  t.private_key.assign(id.private_key_der.begin(), id.private_key_der.end());
  t.fingerprint = id.fingerprint;
  return t;
}

// Accepts ":port" or "address:port" with a literal address; names are not resolved. A result has
// exactly one of port_only and exact set, and start_speedtest_tcp() relies on that. ":9000" gives
// port_only 9000, while "[::1]:443" splits at the last colon into host "[::1]" and port 443.
std::optional<ParsedAddr> parse_plane_addr(const std::string& text) {
  auto port_of = [](std::string_view p) -> std::optional<unsigned short> {
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
    // Five digits at most keep v at 99999 or less, so the sum cannot overflow; "70000" gets
    // through the loop and fails the range check after it.
    if (p.empty() || p.size() > 5) return std::nullopt;
    unsigned long v = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<unsigned short>(v);
  };
  ParsedAddr out;
  if (!text.empty() && text[0] == ':') {
    auto p = port_of(std::string_view(text).substr(1));
    if (!p) return std::nullopt;
    out.port_only = *p;
    return out;
  }
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  std::string_view port_text = std::string_view(text).substr(colon + 1);
  // port_of() tolerates a leading plus sign, which is accepted in the ":port" form but refused
  // here after a host.
  if (port_text.empty() || port_text[0] == '+') return std::nullopt;
  auto p = port_of(port_text);
  if (!p) return std::nullopt;
  std::optional<IpAddr> ip;
  // IPv6 needs the brackets; a host without them is tried as IPv4 only.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    ip = IpAddr::parse_v6(std::string_view(host).substr(1, host.size() - 2));
  else
    ip = IpAddr::parse_v4(host);
  if (!ip) return std::nullopt;
  asio::ip::address a;
  if (ip->v6) {
    asio::ip::address_v6::bytes_type b;
    std::memcpy(b.data(), ip->bytes.data(), 16);
    a = asio::ip::address_v6(b);
  } else {
    a = asio::ip::address_v4({ip->bytes[0], ip->bytes[1], ip->bytes[2], ip->bytes[3]});
  }
  out.exact = tcp::endpoint(a, *p);
  return out;
}

namespace {

// Socket and timer calls with this token return their error code as a value instead of throwing,
// so each caller has to check it.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Connections open at once on the whole plane; tcp_accept_loop() takes a permit before it spawns a
// task.
constexpr std::size_t kTcpPermits = 256;
constexpr std::uint64_t kTcpPerAddress = 40;
constexpr std::size_t kProxyLineLimit = 107;  // bytes before the line feed may not reach this
constexpr std::uint32_t kMaxTcpHeader = 4096;
// Used when the header names no duration.
constexpr std::uint64_t kDefaultSecs = 10;

// A stream socket bound and listening (backlog 1024, address reuse, dual
// stack for "::"), non-blocking; closed on every error path.
Result<int> bind_tcp_listener(const tcp::endpoint& ep) {
  int fd = ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  // The caller's errno is passed by value, so close() cannot overwrite it before the message is
  // built.
  auto bail = [&](int err) -> Result<int> {
    ::close(fd);
    return fail(os_error_text(err), err);
  };
  // Both socket options have to be set before bind() to affect it. Turning V6ONLY off lets "::"
  // take IPv4 peers too; a refusal is ignored, and the socket then follows the system default.
  int one = 1, zero = 0;
  if (ep.address().is_v6() && ep.address().to_v6().is_unspecified())
    (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return bail(errno);
  if (::bind(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) return bail(errno);
  if (::listen(fd, 1024) != 0) return bail(errno);
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return bail(errno);
  return fd;
}

// Closes `sock`'s pending waits when `limit` passes; the handler runs on the
// caller's executor (the connection's strand), beside no other socket call.
class SocketDeadline {
 public:
  // The flag is shared with the handler because the handler can still run, with a cancelled code,
  // after this object is destroyed. The socket is held by reference and must outlive the object at
  // the same address.
  SocketDeadline(const asio::any_io_executor& ex, tcp::socket& sock, std::chrono::milliseconds limit)
      : timer_(ex, limit), expired_(std::make_shared<bool>(false)) {
    timer_.async_wait([&sock, expired = expired_](boost::system::error_code ec) {
      if (ec) return;  // cancelled: `sock` may be gone, it is not touched
      *expired = true;
      boost::system::error_code ignored;
      sock.cancel(ignored);
    });
  }
  ~SocketDeadline() { timer_.cancel(); }
  bool expired() const { return *expired_; }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<bool> expired_;
};

// Line means that the line and its line feed are consumed, NoLine that the stream is untouched,
// Failed that the connection has to be dropped.
enum class ProxyRead { Line, NoLine, Failed };

// Looks for a PROXY v1 line at the start of the stream and, when there is
// one, consumes it (the TLS handshake begins after its line feed).
asio::awaitable<ProxyRead> read_proxy_v1(tcp::socket& sock, const SocketDeadline& deadline,
                                         std::optional<IpAddr>& source) {
  static constexpr std::string_view kMagic = "PROXY ";
  char peek[6];
  for (;;) {
    // Peeking leaves the bytes in the socket, so a peer that starts with TLS directly loses
    // nothing of its handshake.
    auto [ec, n] = co_await sock.async_receive(asio::buffer(peek), tcp::socket::message_peek, use_tuple);
    if (ec) co_return ProxyRead::Failed;
    if (n == 0) co_return ProxyRead::NoLine;
    // Compares only as many bytes as have arrived: "PRO" still matches and waits for more, while a
    // TLS record's first byte differs at once.
    if (std::string_view(peek, n) != kMagic.substr(0, n)) co_return ProxyRead::NoLine;
    if (n == kMagic.size()) break;
    // A partial match: let more bytes arrive, within the deadline.
    if (deadline.expired()) co_return ProxyRead::Failed;
    // Peeked bytes stay readable, so the next peek would return at once; the pause keeps the loop
    // from spinning. The deadline cancels socket waits but not this timer, which is why the loop
    // also polls expired().
    asio::steady_timer pause(sock.get_executor(), std::chrono::milliseconds(10));
    co_await pause.async_wait(use_tuple);
  }
  std::string line;
  for (;;) {
    // A line of 106 bytes followed by a line feed is accepted; with a 107th byte stored, this
    // check ends the read.
    if (line.size() >= kProxyLineLimit) co_return ProxyRead::Failed;
    char c;
    // One byte per read, so that nothing behind the line feed, where TLS begins, is taken from the
    // socket.
    auto [ec, n] = co_await sock.async_receive(asio::buffer(&c, 1), use_tuple);
    if (ec || n == 0) co_return ProxyRead::Failed;
    if (c == '\n') break;
    line += c;
  }
  source = speedtest::proxy_v1_source(line);
  co_return ProxyRead::Line;
}

// The length-prefixed header within one time limit for both reads; nothing
// on any failure (the connection then closes without a reply).
asio::awaitable<std::optional<speedtest::TcpHeader>> read_tcp_header(std::unique_ptr<zt::PeerRecv>& in,
                                                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // What remains of the shared limit: if the length took 3 of 10 seconds, the body gets 7.
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  };
  auto len = co_await speedtest::read_exact_within(in, 4, limit);
  if (len.kind != speedtest::TimedRead::Kind::Ok) co_return std::nullopt;
  // Big-endian length: the bytes 00 00 01 2C give 256 + 44 = 300.
  const std::uint32_t n = (std::uint32_t{len.bytes[0]} << 24) | (std::uint32_t{len.bytes[1]} << 16) |
                          (std::uint32_t{len.bytes[2]} << 8) | std::uint32_t{len.bytes[3]};
  // The length is checked before the body is read, so a peer cannot ask for more than 4096 bytes.
  // An empty header and a used-up time limit end here as well.
  if (n == 0 || n > kMaxTcpHeader || left().count() <= 0) co_return std::nullopt;
  auto body = co_await speedtest::read_exact_within(in, n, left());
  if (body.kind != speedtest::TimedRead::Kind::Ok) co_return std::nullopt;
  auto h = speedtest::parse_tcp_header(std::string_view(reinterpret_cast<const char*>(body.bytes.data()), n));
  if (!h) co_return std::nullopt;
  co_return std::move(*h);
}

// One connection from accept to close; it never prints.
asio::awaitable<void> tcp_connection_task(tcp::socket sock, rt::Semaphore::Permit permit,
                                          std::shared_ptr<speedtest::ConnLimits> conns,
                                          std::shared_ptr<const zt::TlsConfig> tls,
                                          std::shared_ptr<speedtest::SpeedtestLimits> limits) {
  auto ex = co_await asio::this_coro::executor;
  (void)zt::tune_tcp_socket(sock, false);  // TCP_NODELAY and 4 MiB buffers; refusals are ignored
  boost::system::error_code ec;
  auto peer = sock.remote_endpoint(ec);
  if (ec) co_return;
  // The canonical form is the key for the private-peer check and for both limits below.
  IpAddr client = to_socket_addr(peer).ip.canonical();
  // Only a private peer may name another client address. For others the stream goes straight to
  // TLS, and a PROXY line would be read as part of the handshake.
  if (speedtest::is_private_peer(client)) {
    std::optional<IpAddr> source;
    ProxyRead r;
    {
      // The inner block ends the deadline before the socket is moved into tls_accept(), since the
      // timer's handler refers to this very socket object.
      SocketDeadline deadline(ex, sock, limits->timings.proxy_wait);
      r = co_await read_proxy_v1(sock, deadline, source);
      // The limit may pass just as the read succeeds; the connection then counts as failed all the
      // same.
      if (deadline.expired()) r = ProxyRead::Failed;
    }
    if (r == ProxyRead::Failed) co_return;
    // A line that yields no source address leaves the peer's own address in place.
    if (source) client = *source;
  }
  // Counting waits until the PROXY line is read, so clients behind one proxy are counted by their
  // own addresses. The result is a local and lives until the task ends.
  auto counted = conns->count(client, std::move(permit));
  if (!counted) co_return;
  // Up to the header, failures close the connection without a reply; from the missing-op check on,
  // the peer gets an error message over TLS.
  auto tls_stream = co_await zt::tls_accept(std::move(sock), tls, limits->timings.tls_handshake);
  if (!tls_stream) co_return;
  auto out = std::move(tls_stream->send);
  auto in = std::move(tls_stream->recv);
  auto header = co_await read_tcp_header(in, limits->timings.header);
  if (!header) co_return;
  if (!header->op) {
    (void)co_await speedtest::send_speedtest_error(*out, 400, speedtest::texts::kMissingOp);
    co_return;
  }
  // The stream cap comes before the op is looked at: an address at its cap
  // is refused even for an unknown op.
  auto slot = limits->try_acquire_stream(client);
  if (!slot) {
    (void)co_await speedtest::send_speedtest_error(*out, 429, speedtest::texts::kTooManyStreams);
    co_return;
  }
  auto op = speedtest::parse_op(*header->op);
  if (!op) {
    (void)co_await speedtest::send_speedtest_error(*out, 400, speedtest::unknown_op_text(*header->op));
    co_return;
  }
  (void)co_await speedtest::run_speedtest_op(*op, header->secs.value_or(kDefaultSecs), *out, std::move(in), limits,
                                             client);
}

asio::awaitable<void> tcp_accept_loop(std::shared_ptr<tcp::acceptor> acceptor, std::shared_ptr<const zt::TlsConfig> tls,
                                      std::shared_ptr<AppState> state) {
  auto conns = speedtest::ConnLimits::create(kTcpPermits, kTcpPerAddress);
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      // The acceptor was closed or cancelled, which ends the loop; other errors are logged and
      // retried.
      if (ec == asio::error::operation_aborted) co_return;
      log_event(Level::Error, kLogTarget, {{"event", "speedtest_accept_failed"}, {"error", ec.message()}});
      // An error such as running out of descriptors would repeat at once, so the loop waits before
      // it accepts again.
      asio::steady_timer t(acceptor->get_executor(), state->speedtest->timings.accept_backoff);
      co_await t.async_wait(use_tuple);
      continue;
    }
    // Does not wait for a free permit: with all 256 taken, the new socket is closed before any TLS
    // work and the loop goes on accepting.
    auto permit = conns->try_permit();
    if (!permit) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Each connection runs on a strand of its own (the deadlines above rely on it).
    rt::spawn(acceptor->get_executor(),
              tcp_connection_task(std::move(socket), std::move(*permit), conns, tls, state->speedtest))
        .detach();
  }
}

// Each failure prints a line and returns, so the rest of the server runs without this plane. An
// unset address variable turns the plane off without a message.
void start_speedtest_tcp(const std::shared_ptr<AppState>& s, const ServerIdentity& id,
                         const asio::any_io_executor& ex) {
  auto text = env_trimmed("ZORVA_SPEEDTEST_TCP_ADDR");
  if (!text) return;
  auto tls = zt::tls_server_config_no_auth(tls_identity_of(id), speedtest::texts::kTcpAlpn);
  if (!tls) {
    eprint_line(speedtest::texts::kTcpTlsPrefix + tls.error().text);
    return;
  }
  // Starts as a failure only because a Result needs some state; each branch below replaces it.
  Result<int> fd = fail("");
  tcp::endpoint ep;
  auto parsed = parse_plane_addr(*text);
  if (!parsed) {
    fd = fail("bad bind address \"" + *text + "\"");
  } else if (parsed->exact) {
    ep = *parsed->exact;
    fd = bind_tcp_listener(ep);
  } else {
    // A bare port tries the IPv6 wildcard first, which also serves IPv4, and falls back to the
    // IPv4 wildcard, for instance on a host without IPv6. If both fail, the second error is the
    // one printed.
    ep = tcp::endpoint(asio::ip::address_v6::any(), *parsed->port_only);
    fd = bind_tcp_listener(ep);
    if (!fd) {
      ep = tcp::endpoint(asio::ip::address_v4::any(), *parsed->port_only);
      fd = bind_tcp_listener(ep);
    }
  }
  if (!fd) {
    eprint_line(speedtest::texts::kTcpBindPrefix + *text + ": " + fd.error().text);
    return;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  // On success the acceptor owns the descriptor. On failure the acceptor stays closed, and the
  // descriptor is closed by hand below.
  acceptor->assign(ep.address().is_v6() ? tcp::v6() : tcp::v4(), *fd, ec);
  std::string bound = *text;
  if (!ec) {
    // Asking the socket shows the real port when the configured one is 0; the configured text
    // stands in if that fails.
    auto local = acceptor->local_endpoint(ec);
    if (!ec) bound = to_socket_addr(local).to_string();
  }
  auto advertised = env_trimmed("ZORVA_SPEEDTEST_TCP_PUBLIC").value_or(bound);
  eprint_line("zorva-signal: speedtest TCP listener on " + bound + " (advertise " + advertised + ")");
  if (!acceptor->is_open()) {
    eprint_line(speedtest::texts::kTcpRegisterPrefix + ec.message());
    ::close(*fd);
  } else {
    // The loop is detached, so it gets its own shared pointers to the acceptor, the TLS settings
    // and the state.
    asio::co_spawn(ex, tcp_accept_loop(acceptor, *tls, s), asio::detached);
  }
  s->speedtest_tcp_info.set(PlaneInfo{advertised, id.fingerprint});
}

}  // namespace

// Without an identity or an executor neither optional plane is started.
void start_optional_listeners(const std::shared_ptr<AppState>& s, const ServerIdentity* identity,
                              const std::optional<asio::any_io_executor>& ex) {
  if (!identity || !ex) return;
  start_cloud_quic(s, *identity, *ex);
  start_speedtest_tcp(s, *identity, *ex);
}

}  // namespace zorva::server
