// The cloud QUIC listener: QUIC ("zorva-cloud/1") with the server identity,
// its connection limits, and one task per connection and per stream (the
// stream protocol is src/cloud_quic/stream.hpp).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/this_coro.hpp>

#include "cloud_quic/stream.hpp"
#include "lib/listener_impl.hpp"
#include "speedtest/conn_limits.hpp"
#include <zorva/core/rt.hpp>
#include <zorva/server/env.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/speedtest_texts.hpp>
#include <zorva/server/texts.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/tls_identity.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace zorva::server {

namespace asio = boost::asio;
namespace zt = zorva::transport;
using tcp = asio::ip::tcp;

namespace {

// Attempts the QUIC layer holds until the serving task takes them.
constexpr std::size_t kPendingAttempts = 1024;
// Connections at once, in all and per client address.
constexpr std::size_t kConnPermits = 1024;
constexpr std::uint64_t kConnsPerAddress = 64;

// The plane's transport settings; everything else keeps the QUIC layer's
// defaults (path-MTU discovery and send offload as the environment says).
zt::QuicTransportSettings cloud_transport_settings() {
  zt::QuicTransportSettings t = zt::quic_transport_config();
  t.max_bidi_streams = 16;
  t.max_uni_streams = 0;
  t.stream_receive_window = 16'777'216;
  t.receive_window = 67'108'864;
  t.send_window = 67'108'864;
  t.congestion = zt::CongestionControl::Bbr;
  t.initial_window = 240'000;
  t.idle_timeout = std::chrono::milliseconds(30'000);
  t.handshake_timeout = t.idle_timeout;
  t.keep_alive = std::chrono::milliseconds(0);  // the server sends no keep-alives
  return t;
}

// A UDP socket bound to `ep`, non-blocking and close-on-exec; no options of
// its own (the QUIC layer sizes the buffers).
Result<zt::UdpFd> bind_udp_socket(const tcp::endpoint& ep) {
  zt::UdpFd fd(::socket(ep.address().is_v6() ? AF_INET6 : AF_INET,
                        SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(os_error_text(errno), errno);
  if (::bind(fd.get(), ep.data(), static_cast<socklen_t>(ep.size())) != 0)
    return fail(os_error_text(errno), errno);
  return fd;
}

// Closes the plane's endpoints when their io_context shuts down. The serving
// tasks wait inside the endpoint (not in the io_context), so without this an
// endpoint and its tasks would keep one another alive past the runtime.
class EndpointCloser final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit EndpointCloser(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void add(const std::shared_ptr<zt::QuicEndpoint>& ep) {
    std::lock_guard lk(m_);
    endpoints_.push_back(ep);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<zt::QuicEndpoint>> eps;
    {
      std::lock_guard lk(m_);
      eps.swap(endpoints_);
    }
    for (auto& w : eps)
      if (auto ep = w.lock()) ep->close();
  }

  std::mutex m_;
  std::vector<std::weak_ptr<zt::QuicEndpoint>> endpoints_;
};

// One connection: every bidirectional stream the client opens is served by
// a task of its own, under the address read once here. The server never
// closes a connection itself: it ends with the client, the idle timeout or
// the QUIC layer.
asio::awaitable<void> serve_connection(std::shared_ptr<zt::QuicConnection> conn, std::shared_ptr<AppState> state) {
  auto ex = co_await asio::this_coro::executor;
  const auto remote = conn->remote_address();
  const IpAddr client = IpAddr::parse(remote.ip_text()).value_or(IpAddr::v4_from(0, 0, 0, 0)).canonical();
  for (;;) {
    auto stream = co_await conn->accept_bi();
    if (!stream) co_return;  // closed, reset, timed out or failed
    rt::spawn(ex, cloud_quic::cloud_stream_task(state, std::move(stream->send), std::move(stream->recv), client))
        .detach();
  }
}

// Accepts the connections whose handshake completed, each served by a task
// of its own.
asio::awaitable<void> serve_cloud_quic(std::shared_ptr<zt::QuicEndpoint> endpoint,
                                       std::shared_ptr<AppState> state) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto conn = co_await endpoint->accept();
    if (!conn) {
      log_event(Level::Debug, speedtest::texts::kQuicLogTarget,
                {{"event", "cloud_quic_accept_ended"}, {"reason", conn.error().text}});
      co_return;
    }
    rt::spawn(ex, serve_connection(std::move(*conn), state)).detach();
  }
}

}  // namespace

void start_cloud_quic(const std::shared_ptr<AppState>& s, const ServerIdentity& id,
                      const asio::any_io_executor& ex) {
  auto text = env_trimmed("ZORVA_CLOUD_QUIC_ADDR");
  if (!text) return;
  if (!s->cloud_enabled)
    eprint_line("zorva-signal: cloud QUIC: cloud storage is off \u2014 uploads will 503, speedtest stays up");

  auto base = zt::quic_server_config_no_auth(tls_identity_of(id), texts::kCloudQuicAlpn, cloud_transport_settings(),
                                             kPendingAttempts);
  if (!base) {
    eprint_line("zorva-signal: cloud QUIC: tls: " + base.error().text);
    return;
  }
  auto admitting = std::make_shared<zt::QuicServerConfig>(**base);
  // The plane's connection limits, decided at an attempt's first packet: a
  // refused attempt is answered with CONNECTION_REFUSED and leaves no state.
  auto limits = speedtest::ConnLimits::create(kConnPermits, kConnsPerAddress);
  admitting->admit = [limits](const zt::SocketAddress& from) -> std::shared_ptr<void> {
    auto ip = IpAddr::parse(from.ip_text());
    if (!ip) return nullptr;
    return limits->admit(ip->canonical());
  };
  admitting->on_handshake_failed = [](const zt::SocketAddress&, std::string_view reason) {
    log_event(Level::Debug, speedtest::texts::kQuicLogTarget,
              {{"event", speedtest::texts::kEvHandshake}, {"reason", std::string(reason)}});
  };
  std::shared_ptr<const zt::QuicServerConfig> config = std::move(admitting);

  auto parsed = parse_plane_addr(*text);
  if (!parsed) {
    eprint_line("zorva-signal: cloud QUIC: bad ZORVA_CLOUD_QUIC_ADDR '" + *text + "'");
    return;
  }
  // The port-alone form listens on [::] (the system's dual-stack default).
  tcp::endpoint ep = parsed->exact ? *parsed->exact : tcp::endpoint(asio::ip::address_v6::any(), *parsed->port_only);
  auto fd = bind_udp_socket(ep);
  // Every executor of this process runs on an io_context (the runtime's).
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  Result<std::shared_ptr<zt::QuicEndpoint>> endpoint =
      fd ? zt::quic_endpoint_on(io, std::move(*fd), config)
         : Result<std::shared_ptr<zt::QuicEndpoint>>(unexpected(std::move(fd).error()));
  if (!endpoint) {
    eprint_line("zorva-signal: cloud QUIC: bind " + to_socket_addr(ep).to_string() + ": " + endpoint.error().text);
    return;
  }

  std::string bound = *text;
  auto local = (*endpoint)->local_address();
  if (local.len != 0) bound = local.to_string();
  auto advertised = env_trimmed("ZORVA_CLOUD_QUIC_PUBLIC").value_or(bound);
  eprint_line("zorva-signal: cloud QUIC upload ENABLED on " + bound + " (advertise " + advertised + ", cert " +
              id.fingerprint.substr(0, 16) + ")");
  asio::use_service<EndpointCloser>(io).add(*endpoint);
  asio::co_spawn(ex, serve_cloud_quic(*endpoint, s), asio::detached);
  s->quic_info.set(PlaneInfo{advertised, id.fingerprint});
}

}  // namespace zorva::server
