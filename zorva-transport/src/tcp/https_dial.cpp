// The dialing side of the HTTPS transport: preambles, socket tuning, pinned
// TCP connects, lanes and relay lanes.
#include "tcp/https_internal.hpp"

#include <zorva/core/console_lines.hpp>
#include <zorva/transport/texts.hpp>
#include <zorva/transport/tls_connect.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 50
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 76
#endif

namespace zorva::transport {

StreamPreambleBytes encode_stream_preamble(std::uint8_t kind, std::uint16_t id,
                                           const TransportToken& token) {
  StreamPreambleBytes p{};
  std::memcpy(p.data(), "ZRVT", 4);
  p[4] = 1;
  p[5] = kind;
  p[6] = static_cast<std::uint8_t>(id >> 8);
  p[7] = static_cast<std::uint8_t>(id);
  std::memcpy(p.data() + 8, token.data(), 32);
  return p;
}

RelayPreambleBytes encode_relay_preamble(std::uint8_t role, const TransportToken& token) {
  RelayPreambleBytes p{};
  std::memcpy(p.data(), "ZRVR", 4);
  p[4] = 1;
  p[5] = role;
  std::memcpy(p.data() + 6, token.data(), 32);
  return p;
}

Result<StreamPreamble> check_stream_preamble(std::span<const std::uint8_t, STREAM_PREAMBLE_LEN> p,
                                             const TransportToken& token) {
  if (std::memcmp(p.data(), "ZRVT", 4) != 0) return fail(std::string(texts::kBadMagic));
  if (p[4] != 1) return fail(std::string(texts::kBadVersion));
  unsigned char diff = 0;
  for (std::size_t i = 0; i < 32; ++i) diff |= static_cast<unsigned char>(p[8 + i] ^ token[i]);
  if (diff != 0) return fail(std::string(texts::kBadToken));
  return StreamPreamble{p[5], static_cast<std::uint16_t>((p[6] << 8) | p[7])};
}

std::uint32_t parse_lane0_boost(const char* value) {
  if (value == nullptr) return 0;
  std::string_view v(value);
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 3) return 0;
  std::uint32_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return n <= 8 ? n : 0;
}

std::uint32_t lane0_boost() {
  static const std::uint32_t boost = parse_lane0_boost(std::getenv("ZORVA_LANE0_BOOST"));
  return boost;
}

LaneChoice choose_lane(std::size_t pins, bool relay, std::uint32_t boost, std::uint64_t n) {
  if (relay || pins == 0) return LaneChoice{};
  const std::uint64_t r = n % (pins + boost);
  LaneChoice c;
  c.slot = r < boost ? 0 : static_cast<std::size_t>(r - boost);
  c.pin = c.slot;
  c.small_send_buffer = c.slot != 0;
  return c;
}

}  // namespace zorva::transport

namespace zorva::transport::tcp {
namespace {

auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

}  // namespace

Endpoint to_endpoint(const SocketAddress& a) {
  Endpoint ep;
  std::memcpy(ep.data(), a.sa(), std::min<std::size_t>(a.len, ep.capacity()));
  ep.resize(a.len);
  return ep;
}

static std::string addr_text(const Endpoint& e) {
  if (e.address().is_v6()) return "[" + e.address().to_string() + "]:" + std::to_string(e.port());
  return e.address().to_string() + ":" + std::to_string(e.port());
}

// ZORVA_TCP_USER_TIMEOUT_SECS (whole seconds, 1 to 600); 20 otherwise.
static unsigned tcp_user_timeout_secs() {
  const char* v = std::getenv("ZORVA_TCP_USER_TIMEOUT_SECS");
  if (!v) return 20;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return end != v && *end == '\0' && n >= 1 && n <= 600 ? static_cast<unsigned>(n) : 20;
}

boost::system::error_code tune_tcp_socket(Socket& s, bool small_send_buffer) {
  boost::system::error_code ec;
  // A path that stops carrying anything ends the lane within seconds (bytes
  // left unacknowledged, or a silent peer found by keep-alive probes)
  // instead of after minutes of retransmission back-off: the session then
  // connects again at once, at full rate, and resumes.
  const int fd = s.native_handle();
  const unsigned user_timeout_ms = tcp_user_timeout_secs() * 1000;
  const int on = 1, idle = 5, interval = 2, count = 3;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout_ms, sizeof user_timeout_ms);
  (void)::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  s.set_option(asio::ip::tcp::no_delay(true), ec);
  s.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  ec.clear();
  s.set_option(asio::socket_base::send_buffer_size(small_send_buffer ? 1024 * 1024 : 4 * 1024 * 1024),
               ec);
  return ec;
}

asio::awaitable<Result<Socket>> tcp_connect_pinned(Endpoint addr, const EgressPin* pin) {
  auto ex = co_await asio::this_coro::executor;
  Socket sock(ex);
  boost::system::error_code ec;
  const bool use_pin = pin != nullptr && (pin->address.family() == AF_INET6) == addr.address().is_v6();
  if (use_pin) {
    sock.open(addr.protocol(), ec);
    if (ec) co_return fail(ec.message());
    if (pin->index) {
      int rc;
      if (addr.address().is_v6()) {
        const std::uint32_t idx = *pin->index;  // host byte order
        rc = ::setsockopt(sock.native_handle(), IPPROTO_IPV6, IPV6_UNICAST_IF, &idx, sizeof idx);
      } else {
        const std::uint32_t idx = htonl(*pin->index);  // network byte order
        rc = ::setsockopt(sock.native_handle(), IPPROTO_IP, IP_UNICAST_IF, &idx, sizeof idx);
      }
      if (rc != 0) egress_warning_once(pin->label(), std::strerror(errno));
    }
    Endpoint local = to_endpoint(pin->address);
    local.port(0);
    sock.bind(local, ec);
    if (ec) co_return fail(ec.message());
  }
  auto [cec] = co_await sock.async_connect(addr, tuple_awaitable());
  if (cec) co_return fail(cec.message());
  co_return std::move(sock);
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> https_connect_tls(
    Endpoint addr, const EgressPin* pin, bool small_send_buffer,
    std::shared_ptr<const TlsConfig> cfg, std::string server_name) {
  auto sock = co_await tcp_connect_pinned(addr, pin);
  if (!sock)
    co_return fail(std::string(texts::kHttpsConnect) + addr_text(addr) + ": " + sock.error().text);
  (void)tune_tcp_socket(*sock, small_send_buffer);
  auto session = cfg->new_session(TlsTransport::Stream);
  if (!session) co_return fail(std::string(texts::kHttpsTls) + session.error().text);
  auto s = std::make_shared<TlsStream>(std::move(*sock), std::move(*session));
  auto st = s->set_server_name(server_name);
  if (st) st = co_await s->handshake();
  if (!st) co_return fail(std::string(texts::kHttpsTls) + st.error().text);
  co_return s;
}

asio::awaitable<Status> write_preamble(TlsStream& s, const TransportToken& token,
                                       std::uint8_t kind, std::uint16_t id) {
  const auto p = encode_stream_preamble(kind, id, token);
  ByteSpan rest(p);
  while (!rest.empty()) {
    auto n = co_await s.write(rest);
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return unexpected(io_error(IoKind::WriteZero, std::string(texts::kWriteZero)));
    rest = rest.subspan(*n);
  }
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<TlsStream>>> https_connect_lane(
    Endpoint addr, const EgressPin* pin, bool small_send_buffer,
    std::shared_ptr<const TlsConfig> cfg, std::string server_name, TransportToken token,
    std::uint8_t kind, std::uint16_t id) {
  auto s = co_await https_connect_tls(addr, pin, small_send_buffer, std::move(cfg),
                                      std::move(server_name));
  if (!s) co_return s;
  auto st = co_await write_preamble(**s, token, kind, id);
  if (!st) co_return fail(std::string(texts::kHttpsPreamble) + st.error().text);
  st = co_await (*s)->flush();
  if (!st) co_return fail(std::string(texts::kHttpsFlush) + st.error().text);
  co_return s;
}

namespace {

asio::awaitable<Result<std::shared_ptr<TlsStream>>> relay_steps(
    Endpoint relay, std::shared_ptr<const TlsConfig> cfg, std::string server_name,
    TransportToken token, std::uint8_t kind, std::uint16_t id) {
  auto sock = co_await tcp_connect_pinned(relay, nullptr);
  if (!sock)
    co_return fail(std::string(texts::kHttpsRelayConnect) + addr_text(relay) + ": " +
                   sock.error().text);
  (void)tune_tcp_socket(*sock, false);
  const auto rp = encode_relay_preamble(0, token);
  auto [ec, n] = co_await asio::async_write(*sock, asio::buffer(rp), tuple_awaitable());
  (void)n;
  if (ec) co_return fail(std::string(texts::kHttpsRelayPreamble) + ec.message());
  auto session = cfg->new_session(TlsTransport::Stream);
  if (!session) co_return fail(std::string(texts::kHttpsRelayTls) + session.error().text);
  auto s = std::make_shared<TlsStream>(std::move(*sock), std::move(*session));
  auto st = s->set_server_name(server_name);
  if (st) st = co_await s->handshake();
  if (!st) co_return fail(std::string(texts::kHttpsRelayTls) + st.error().text);
  st = co_await write_preamble(*s, token, kind, id);
  if (!st) co_return fail(std::string(texts::kHttpsRelayStreamPreamble) + st.error().text);
  st = co_await s->flush();
  if (!st) co_return fail(std::string(texts::kHttpsRelayStreamFlush) + st.error().text);
  co_return s;
}

}  // namespace

asio::awaitable<Result<std::shared_ptr<TlsStream>>> https_relay_connect(
    Endpoint relay, std::shared_ptr<const TlsConfig> cfg, std::string server_name,
    TransportToken token, std::uint8_t kind, std::uint16_t id,
    std::chrono::milliseconds deadline) {
  auto r = co_await with_deadline(
      relay_steps(relay, std::move(cfg), std::move(server_name), token, kind, id), deadline);
  if (!r) co_return fail(std::string(texts::kHttpsRelayNoPartner));
  co_return std::move(*r);
}

void log_line(std::string_view line) {
  std::string s(line);
  s.push_back('\n');
  core::console_write(stderr, s);
}

asio::awaitable<void> shutdown_quietly(TlsStream& s) { (void)co_await s.shutdown_write(); }

}  // namespace zorva::transport::tcp

namespace zorva::transport {

asio::awaitable<Result<boost::asio::ip::tcp::socket>> tcp_connect_pinned(const SocketAddress& addr,
                                                                         const EgressPin* pin) {
  co_return co_await tcp::tcp_connect_pinned(tcp::to_endpoint(addr), pin);
}

Status tune_tcp_socket(boost::asio::ip::tcp::socket& sock, bool small_send_buffer) {
  auto ec = tcp::tune_tcp_socket(sock, small_send_buffer);
  if (ec) return fail(ec.message());
  return {};
}

asio::awaitable<Result<BiStream>> tls_connect(boost::asio::ip::tcp::socket sock,
                                              std::string_view peer_fp, std::string_view alpn,
                                              std::string_view server_name) {
  auto cfg = tls_client_config_no_auth(peer_fp, alpn);
  if (!cfg) co_return unexpected(std::move(cfg).error());
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(std::string(server_name), ec);
  const bool is_ip = !ec;
  if (!is_ip && !tcp::valid_dns_name(server_name))
    co_return fail("bad SNI label '" + std::string(server_name) + "'");
  auto session = (*cfg)->new_session(TlsTransport::Stream);
  if (!session) co_return fail(std::string(texts::kTlsPrefix) + session.error().text);
  auto s = std::make_shared<tcp::TlsStream>(std::move(sock), std::move(*session));
  Status st;
  if (!is_ip) st = s->set_server_name(server_name);  // no SNI for address literals
  (void)ip;
  if (st) st = co_await s->handshake();
  if (!st) co_return fail(std::string(texts::kTlsPrefix) + st.error().text);
  co_return BiStream{std::make_unique<tcp::TlsSend>(s), std::make_unique<tcp::TlsRecv>(s)};
}

asio::awaitable<Result<BiStream>> tls_accept(boost::asio::ip::tcp::socket sock,
                                             std::shared_ptr<const TlsConfig> server,
                                             std::chrono::milliseconds limit) {
  auto session = server->new_session(TlsTransport::Stream);
  if (!session) co_return fail(std::string(texts::kTlsPrefix) + session.error().text);
  auto s = std::make_shared<tcp::TlsStream>(std::move(sock), std::move(*session));
  // The deadline cancels the socket's waits under the handshake, which then
  // fails; its handler runs on the caller's executor (a strand), never
  // beside the handshake's own socket calls.
  auto expired = std::make_shared<bool>(false);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  timer.async_wait([weak = std::weak_ptr<tcp::TlsStream>(s), expired](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    if (auto live = weak.lock()) {
      boost::system::error_code ignored;
      live->socket().cancel(ignored);
    }
  });
  Status st = co_await s->handshake();
  timer.cancel();
  if (*expired) co_return fail(std::string(texts::kTlsPrefix) + "handshake timed out");
  if (!st) co_return fail(std::string(texts::kTlsPrefix) + st.error().text);
  co_return BiStream{std::make_unique<tcp::TlsSend>(s), std::make_unique<tcp::TlsRecv>(s)};
}

}  // namespace zorva::transport
