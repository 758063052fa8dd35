// The speed-test TCP listener: TLS ("zorva-st/1") with the server identity.
// The plane's own protocol belongs to the speed-test service, which is not
// part of this build: connections complete the TLS handshake and are then
// closed with a close_notify.
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/listener_impl.hpp"
#include "lib/routes.hpp"
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>

namespace zorva::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string os_error_text(int err) {
  return std::system_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::optional<ParsedAddr> parse_plane_addr(const std::string& text) {
  auto port_of = [](std::string_view p) -> std::optional<unsigned short> {
    if (!p.empty() && p[0] == '+') p.remove_prefix(1);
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
  if (port_text.empty() || port_text[0] == '+') return std::nullopt;
  auto p = port_of(port_text);
  if (!p) return std::nullopt;
  std::optional<IpAddr> ip;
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

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kHandshakeTimeout = std::chrono::seconds(15);

// One TLS server configuration: the identity's certificate and key and one
// application protocol; sessions issue no tickets.
class TlsServerConfig {
 public:
  static Result<std::shared_ptr<TlsServerConfig>> make(const ServerIdentity& id, std::string alpn) {
    auto cfg = std::shared_ptr<TlsServerConfig>(new TlsServerConfig(std::move(alpn)));
    int rv = gnutls_certificate_allocate_credentials(&cfg->cred_);
    if (rv < 0) return fail(gnutls_strerror(rv));
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(id.certificate_der.data())),
                        static_cast<unsigned>(id.certificate_der.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(id.private_key_der.data())),
                       static_cast<unsigned>(id.private_key_der.size())};
    rv = gnutls_certificate_set_x509_key_mem2(cfg->cred_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                              GNUTLS_PKCS_PLAIN);
    if (rv < 0) return fail(gnutls_strerror(rv));
    return cfg;
  }
  ~TlsServerConfig() {
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }
  // A server session over `fd`, or an error text.
  Result<gnutls_session_t> session(int fd) const {
    gnutls_session_t s;
    int rv = gnutls_init(&s, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_TICKETS);
    if (rv < 0) return fail(gnutls_strerror(rv));
    gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                         static_cast<unsigned>(alpn_.size())};
    if ((rv = gnutls_set_default_priority(s)) < 0 ||
        (rv = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) < 0 ||
        (rv = gnutls_alpn_set_protocols(s, &proto, 1, GNUTLS_ALPN_MANDATORY)) < 0) {
      gnutls_deinit(s);
      return fail(gnutls_strerror(rv));
    }
    gnutls_certificate_server_set_request(s, GNUTLS_CERT_IGNORE);
    gnutls_transport_set_int(s, fd);
    return s;
  }

 private:
  explicit TlsServerConfig(std::string alpn) : alpn_(std::move(alpn)) {}
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::string alpn_;
};

// A stream socket bound and listening (backlog 1024, address reuse, dual
// stack for "::"), non-blocking; closed on every error path.
Result<int> bind_tcp_listener(const tcp::endpoint& ep) {
  int fd = ::socket(ep.address().is_v6() ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error_text(errno));
  auto bail = [&](int err) -> Result<int> {
    ::close(fd);
    return fail(os_error_text(err), err);
  };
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

asio::awaitable<void> handshake_and_close(tcp::socket socket, std::shared_ptr<const TlsServerConfig> tls) {
  using namespace asio::experimental::awaitable_operators;
  auto session = tls->session(socket.native_handle());
  if (!session) co_return;
  gnutls_session_t s = *session;
  asio::steady_timer deadline(socket.get_executor(), kHandshakeTimeout);
  bool ok = false;
  for (;;) {
    int rv = gnutls_handshake(s);
    if (rv == GNUTLS_E_SUCCESS) {
      ok = true;
      break;
    }
    if (rv != GNUTLS_E_AGAIN && rv != GNUTLS_E_INTERRUPTED) {
      log_event(Level::Debug, kLogTarget, {{"event", "speedtest_tls_failed"}, {"reason", gnutls_strerror(rv)}});
      break;
    }
    auto want = gnutls_record_get_direction(s) ? tcp::socket::wait_write : tcp::socket::wait_read;
    auto r = co_await (socket.async_wait(want, use_tuple) || deadline.async_wait(use_tuple));
    if (r.index() == 1 || std::get<0>(std::get<0>(r))) break;
  }
  if (ok) {
    // The speed-test protocol is not served here: end the session cleanly.
    gnutls_bye(s, GNUTLS_SHUT_WR);
  }
  gnutls_deinit(s);
  boost::system::error_code ignored;
  socket.close(ignored);
}

asio::awaitable<void> accept_speedtest(std::shared_ptr<tcp::acceptor> acceptor,
                                       std::shared_ptr<const TlsServerConfig> tls,
                                       std::shared_ptr<AppState> state) {
  (void)state;  // held for the life of the listener
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(use_tuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      log_event(Level::Error, kLogTarget, {{"event", "speedtest_accept_failed"}, {"error", ec.message()}});
      asio::steady_timer t(acceptor->get_executor(), std::chrono::seconds(1));
      co_await t.async_wait(use_tuple);
      continue;
    }
    asio::co_spawn(acceptor->get_executor(), handshake_and_close(std::move(socket), tls), asio::detached);
  }
}

void start_speedtest_tcp(const std::shared_ptr<AppState>& s, const ServerIdentity& id,
                         const asio::any_io_executor& ex) {
  auto text = env_trimmed("ZORVA_SPEEDTEST_TCP_ADDR");
  if (!text) return;
  auto tls = TlsServerConfig::make(id, "zorva-st/1");
  if (!tls) {
    eprint_line("zorva-signal: speedtest tcp: tls: " + tls.error().text);
    return;
  }
  Result<int> fd = fail("");
  tcp::endpoint ep;
  auto parsed = parse_plane_addr(*text);
  if (!parsed) {
    fd = fail("bad bind address \"" + *text + "\"");
  } else if (parsed->exact) {
    ep = *parsed->exact;
    fd = bind_tcp_listener(ep);
  } else {
    ep = tcp::endpoint(asio::ip::address_v6::any(), *parsed->port_only);
    fd = bind_tcp_listener(ep);
    if (!fd) {
      ep = tcp::endpoint(asio::ip::address_v4::any(), *parsed->port_only);
      fd = bind_tcp_listener(ep);
    }
  }
  if (!fd) {
    eprint_line("zorva-signal: speedtest tcp: bind " + *text + ": " + fd.error().text);
    return;
  }
  auto acceptor = std::make_shared<tcp::acceptor>(ex);
  boost::system::error_code ec;
  acceptor->assign(ep.address().is_v6() ? tcp::v6() : tcp::v4(), *fd, ec);
  std::string bound = *text;
  if (!ec) {
    auto local = acceptor->local_endpoint(ec);
    if (!ec) bound = to_socket_addr(local).to_string();
  }
  auto advertised = env_trimmed("ZORVA_SPEEDTEST_TCP_PUBLIC").value_or(bound);
  eprint_line("zorva-signal: speedtest TCP listener on " + bound + " (advertise " + advertised + ")");
  if (!acceptor->is_open()) {
    eprint_line("zorva-signal: speedtest tcp: " + ec.message());
    ::close(*fd);
  } else {
    asio::co_spawn(ex, accept_speedtest(acceptor, *tls, s), asio::detached);
  }
  s->speedtest_tcp_info.set(PlaneInfo{advertised, id.fingerprint});
}

}  // namespace

void start_optional_listeners(const std::shared_ptr<AppState>& s, const ServerIdentity* identity,
                              const std::optional<asio::any_io_executor>& ex) {
  if (!identity || !ex) return;
  start_cloud_quic(s, *identity, *ex);
  start_speedtest_tcp(s, *identity, *ex);
}

}  // namespace zorva::server
