#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/lan_connect.hpp>

#include <zorva/agent/lan_texts.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/transport/quic_conn.hpp>
#include <zorva/transport/quic_texts.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/core/console_lines.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zorva::agent {

namespace {

namespace asio = rt::asio;
using udp = asio::ip::udp;
using std::chrono::milliseconds;
using ConnResult = Result<std::shared_ptr<transport::QuicConnection>>;

constexpr milliseconds kBeaconInterval{500};
constexpr milliseconds kReceiverWait{300};
constexpr milliseconds kSenderWait{500};
constexpr int kAnswers = 5;
constexpr milliseconds kAnswerPause{80};

void print(std::string_view line) { core::console_write(stderr, std::string(line).c_str()); }

std::string os_error(int err) { return std::strerror(err); }

// The datagrams of the multicast socket, one reader task feeding a bounded
// inbox (a full inbox drops: beacons repeat).
rt::Awaitable<void> read_beacons(std::shared_ptr<udp::socket> sock,
                                 std::shared_ptr<rt::Channel<std::vector<std::uint8_t>>> inbox) {
  std::array<std::uint8_t, kBeaconBuffer> buf{};
  for (;;) {
    boost::system::error_code ec;
    co_await sock->async_wait(udp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !sock->is_open()) co_return;
    for (;;) {
      // MSG_TRUNC reports a datagram's real length: one longer than the
      // buffer is a receive error, not a beacon.
      const ssize_t n = ::recv(sock->native_handle(), buf.data(), buf.size(), MSG_TRUNC | MSG_DONTWAIT);
      if (n < 0) break;
      if (static_cast<std::size_t>(n) > buf.size()) continue;
      inbox->try_send(std::vector<std::uint8_t>(buf.begin(), buf.begin() + n));
    }
  }
}

// The multicast socket with its reader; closed on every way out of the call.
struct Multicast {
  std::shared_ptr<udp::socket> sock;
  std::shared_ptr<rt::Channel<std::vector<std::uint8_t>>> inbox =
      std::make_shared<rt::Channel<std::vector<std::uint8_t>>>(64);
  rt::Task reader;
  sockaddr_in group{};

  Multicast() = default;
  Multicast(const Multicast&) = delete;
  Multicast& operator=(const Multicast&) = delete;
  ~Multicast() { close(); }

  void close() {
    if (sock) {
      boost::system::error_code ec;
      sock->close(ec);
    }
    inbox->close();
    reader.cancel();
  }
  // Send errors are ignored: the next beacon goes out anyway.
  void send(const std::vector<std::uint8_t>& d) const {
    (void)::sendto(sock->native_handle(), d.data(), d.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&group),
                   sizeof group);
  }
};

Status open_multicast(Multicast& mc, const rt::Executor& ex, const IpAddress& iface) {
  auto fd = bind_lan_multicast(iface);
  if (!fd) return fail(fd.error().text);
  auto sock = std::make_shared<udp::socket>(ex);
  boost::system::error_code ec;
  const int raw = fd->get();
  sock->assign(udp::v4(), raw, ec);
  if (ec) return fail(fmt::format(lan_texts::kMulticastSocket, ec.message()));
  (void)fd->release();
  mc.sock = std::move(sock);
  mc.group.sin_family = AF_INET;
  mc.group.sin_port = htons(kLanPort);
  inet_pton(AF_INET, std::string(kLanGroup).c_str(), &mc.group.sin_addr);
  mc.reader = rt::spawn(ex, read_beacons(mc.sock, mc.inbox));
  return {};
}

std::string timed_out(bool other_version, std::string_view nobody) {
  if (other_version)
    return std::string(lan_texts::kOtherVersion) + " (update at " + std::string(texts::kDownloadPage) + ")";
  return fmt::format(lan_texts::kTimedOut, nobody);
}

rt::Awaitable<BeaconKey> beacon_key(std::string code) {
  auto job = [code] { return derive_beacon_key(code); };
  co_return co_await rt::run_blocking(std::move(job));
}

// Whether more than `timeout` has passed; a timeout beyond the clock's range
// never passes.
bool exceeded(rt::TimePoint start, rt::TimePoint now, milliseconds timeout) {
  if (timeout >= std::chrono::duration_cast<milliseconds>(rt::Duration::max())) return false;
  return now - start > std::chrono::duration_cast<rt::Duration>(timeout);
}

std::uint64_t window_now() { return beacon_window(std::chrono::system_clock::now()); }

std::uint8_t family_of(const transport::SocketAddress& a) {
  auto ip = IpAddress::parse(a.ip_text());
  if (!ip) return kFamilyUnknown;
  return is_real_ipv6(*ip) ? kFamilyV6 : kFamilyV4;
}

rt::Awaitable<void> accept_one(std::shared_ptr<transport::QuicEndpoint> ep,
                               std::shared_ptr<rt::OneShot<ConnResult>> out) {
  auto c = co_await ep->accept();
  out->set(std::move(c));
}

rt::Awaitable<void> dial_one(std::shared_ptr<transport::QuicEndpoint> ep, transport::SocketAddress to,
                             std::shared_ptr<const transport::QuicClientConfig> cfg,
                             std::shared_ptr<rt::OneShot<ConnResult>> out) {
  auto c = co_await ep->connect(to, cfg);
  out->set(std::move(c));
}

Result<PeerLink> make_link(std::shared_ptr<transport::QuicConnection> conn, std::shared_ptr<transport::QuicEndpoint> ep,
                           std::string_view code, const transport::TlsIdentity& id, const std::string& peer_fp,
                           bool listener) {
  auto sas = derive_lan_sas(*conn, code, id.fingerprint, peer_fp);
  if (!sas) {
    const std::string reason = "sas";
    conn->close(0, transport::as_bytes(reason));
    return unexpected(std::move(sas).error());
  }
  PeerLink out;
  out.peer_fingerprint = peer_fp;
  out.sas = std::move(*sas);
  out.path_family = family_of(conn->remote_address());
  out.peer_ip = conn->remote_address().ip_text();
  out.datagrams = quic_datagram_link(conn);
  out.transport = std::make_shared<transport::QuicConn>(std::move(conn), std::move(ep));
  out.role = listener;
  out.path_kind = kPathQuic;
  return out;
}

rt::Awaitable<Result<PeerLink>> receiver_side(milliseconds timeout, std::string code,
                                              std::shared_ptr<const transport::TlsIdentity> id, IpAddress iface) {
  auto ex = co_await asio::this_coro::executor;
  transport::EgressPin any;
  any.address = *transport::SocketAddress::parse("0.0.0.0", 0);
  auto qfd = transport::bind_udp(any);
  if (!qfd) co_return fail(fmt::format(lan_texts::kBindQuic, qfd.error().text));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(qfd->get(), reinterpret_cast<sockaddr*>(&local), &len) != 0)
    co_return fail(fmt::format(lan_texts::kQuicAddr, os_error(errno)));
  const std::uint16_t port = ntohs(local.sin_port);
  const std::string advertised =
      lan_advertised_list(env_trimmed("ZORVA_LAN_ADVERTISE"), advertisable_addrs(), iface, port);
  print(fmt::format(lan_texts::kReceiverAccepting, port, advertised));

  Multicast mc;
  if (auto st = open_multicast(mc, ex, iface); !st) co_return unexpected(std::move(st).error());
  const BeaconKey key = co_await beacon_key(code);
  const auto start = rt::SteadyClock::now();
  auto last_beacon = start - kBeaconInterval;
  bool other_version = false;
  std::string sender_fp;
  for (;;) {
    const auto now = rt::SteadyClock::now();
    if (exceeded(start, now, timeout)) co_return fail(timed_out(other_version, lan_texts::kNoPeer));
    if (now - last_beacon >= kBeaconInterval) {
      LanBeacon b{kRoleReceiver, window_now(), kBeaconLevel, 1, id->fingerprint, advertised};
      mc.send(encode_beacon(key, b));
      last_beacon = now;
    }
    auto got = co_await mc.inbox->recv_for(kReceiverWait);
    if (!got.ok()) continue;
    auto b = decode_beacon(key, *got.value, window_now());
    if (!b) continue;
    const auto verdict = judge_answer(*b);
    if (verdict == BeaconVerdict::OtherVersion) other_version = true;
    if (verdict != BeaconVerdict::Take) continue;
    sender_fp = b->fingerprint;
    break;
  }

  // Accept one connection from the sender whose fingerprint the beacon named.
  print(fmt::format(lan_texts::kPeerFound, iface.to_string()));
  auto base = transport::quic_server_config(*id, sender_fp);
  if (!base) co_return unexpected(std::move(base).error());
  auto cfg = std::make_shared<transport::QuicServerConfig>(**base);
  cfg->transport = transport::congestion_from_env();
  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto ep = transport::quic_endpoint_on(io, std::move(*qfd), cfg);
  if (!ep) co_return fail(fmt::format(lan_texts::kListen, ep.error().text));
  std::shared_ptr<transport::QuicEndpoint> endpoint = *ep;
  auto slot = std::make_shared<rt::OneShot<ConnResult>>();
  rt::Task accepting = rt::spawn(ex, accept_one(endpoint, slot));
  auto got = co_await slot->wait_for(kLanAcceptLimit);
  if (got.status == rt::RecvStatus::Timeout) {
    endpoint->close();
    co_return fail(std::string(lan_texts::kHandshakeTimedOut));
  }
  if (!got.value || (!*got.value && got.value->error().text == transport::texts::kQuicEndpointStopped)) {
    endpoint->close();
    co_return fail(std::string(lan_texts::kEndpointClosed));
  }
  if (!*got.value) {
    endpoint->close();
    co_return fail(fmt::format(lan_texts::kAccept, got.value->error().text));
  }
  auto link = make_link(**got.value, endpoint, code, *id, sender_fp, true);
  if (!link) endpoint->close();
  mc.close();
  co_return link;
}

rt::Awaitable<Result<PeerLink>> sender_side(milliseconds timeout, std::string code,
                                            std::shared_ptr<const transport::TlsIdentity> id, IpAddress iface) {
  auto ex = co_await asio::this_coro::executor;
  Multicast mc;
  if (auto st = open_multicast(mc, ex, iface); !st) co_return unexpected(std::move(st).error());
  const BeaconKey key = co_await beacon_key(code);
  const auto start = rt::SteadyClock::now();
  bool other_version = false;
  std::string receiver_fp;
  std::vector<transport::SocketAddress> addrs;
  for (;;) {
    if (exceeded(start, rt::SteadyClock::now(), timeout)) co_return fail(timed_out(other_version, lan_texts::kNoHost));
    auto got = co_await mc.inbox->recv_for(kSenderWait);
    if (!got.ok()) continue;
    auto b = decode_beacon(key, *got.value, window_now());
    if (!b) continue;
    const auto verdict = judge_advert(*b, addrs);
    if (verdict == BeaconVerdict::OtherVersion) other_version = true;
    if (verdict != BeaconVerdict::Take) continue;
    receiver_fp = b->fingerprint;
    break;
  }

  // Answer so the receiver learns this side's fingerprint; no datagram is
  // read meanwhile.
  const LanBeacon answer{kRoleSender, window_now(), kBeaconLevel, 1, id->fingerprint, ""};
  const auto answer_bytes = encode_beacon(key, answer);
  for (int i = 0; i < kAnswers; ++i) {
    mc.send(answer_bytes);
    co_await rt::sleep_for(kAnswerPause);
  }

  auto& io = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  auto ep = transport::quic_endpoint(io, std::nullopt);
  if (!ep) co_return fail(fmt::format(lan_texts::kClient, ep.error().text));
  std::shared_ptr<transport::QuicEndpoint> endpoint = *ep;
  std::string last_failure;
  for (const auto& to : addrs) {
    const std::string target = to.to_string();
    print(fmt::format(lan_texts::kHostFound, iface.to_string(), target));
    auto base = transport::quic_client_config(*id, receiver_fp);
    if (!base) {
      endpoint->close();
      co_return unexpected(std::move(base).error());
    }
    auto cfg = std::make_shared<transport::QuicClientConfig>(**base);
    cfg->transport = transport::congestion_from_env();
    std::shared_ptr<const transport::QuicClientConfig> ccfg = cfg;
    auto slot = std::make_shared<rt::OneShot<ConnResult>>();
    rt::Task dialing = rt::spawn(ex, dial_one(endpoint, to, ccfg, slot));
    auto got = co_await slot->wait_for(kLanDialLimit);
    if (got.status == rt::RecvStatus::Timeout) {
      last_failure = target + ": handshake timed out";
      continue;
    }
    if (!got.value || !*got.value) {
      last_failure = target + ": " + (got.value ? got.value->error().text : std::string("connection ended"));
      continue;
    }
    auto link = make_link(**got.value, endpoint, code, *id, receiver_fp, false);
    if (!link) endpoint->close();
    mc.close();
    co_return link;
  }
  endpoint->close();
  co_return fail(fmt::format(lan_texts::kNoneConnected, last_failure));
}

}  // namespace

Result<transport::UdpFd> bind_lan_multicast(const IpAddress& iface) {
  auto err = [](int e) { return fail(fmt::format(lan_texts::kBindMulticast, os_error(e))); };
  transport::UdpFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return err(errno);
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return err(errno);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kLanPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return err(errno);
  in_addr if_addr{};
  std::memcpy(&if_addr, iface.bytes.data(), 4);
  ip_mreq mreq{};
  inet_pton(AF_INET, std::string(kLanGroup).c_str(), &mreq.imr_multiaddr);
  mreq.imr_interface = if_addr;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) return err(errno);
  const unsigned char loop = 1;
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) return err(errno);
  if (::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &if_addr, sizeof if_addr) != 0) return err(errno);
  // Beacons never leave the segment; a refusal leaves the system's default (1).
  const unsigned char ttl = 1;
  (void)::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  const int flags = ::fcntl(fd.get(), F_GETFL, 0);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return err(errno);
  return fd;
}

Result<std::string> derive_lan_sas(const transport::QuicConnection& conn, std::string_view code,
                                   std::string_view own_fp, std::string_view peer_fp) {
  auto material = conn.export_keying_material(transport::SAS_EXPORTER_LABEL);
  if (!material) return fail(std::string(lan_texts::kExportFailed));
  return lan_sas_digits(code, own_fp, peer_fp, *material);
}

rt::Awaitable<Result<PeerLink>> lan_connect(std::chrono::milliseconds timeout, std::string code,
                                            std::shared_ptr<const transport::TlsIdentity> identity, bool receiving) {
  // The code is the only secret of a LAN transfer: judged before any socket.
  if (!lan_code_strong(code)) co_return fail(std::string(lan_texts::kWeakCode));
  if (!identity) co_return fail("LAN mode needs the session's certificate");
  auto iface = choose_lan_interface(advertisable_addrs(), list_interfaces());
  if (!iface) co_return fail(std::string(lan_texts::kNoInterface));
  if (receiving) co_return co_await receiver_side(timeout, std::move(code), std::move(identity), *iface);
  co_return co_await sender_side(timeout, std::move(code), std::move(identity), *iface);
}

}  // namespace zorva::agent
