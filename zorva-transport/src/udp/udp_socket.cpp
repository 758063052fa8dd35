// UDP socket creation and tuning.
#include <zorva/core/console_lines.hpp>
#include <zorva/transport/udp_socket.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <zorva/transport/quic_texts.hpp>

#ifndef IP_UNICAST_IF
#define IP_UNICAST_IF 31
#endif
#ifndef IPV6_UNICAST_IF
#define IPV6_UNICAST_IF 31
#endif

namespace zorva::transport {

namespace {

constexpr int kBufferSize = 16'777'216;

std::string os_error(int err) { return std::strerror(err); }

std::string_view trim(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::atomic<bool> g_egress_warned{false};

}  // namespace

std::optional<SocketAddress> SocketAddress::parse(const std::string& ip, std::uint16_t port) {
  SocketAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof(sockaddr_in);
    return a;
  }
  if (inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof(sockaddr_in6);
    return a;
  }
  return std::nullopt;
}

std::uint16_t SocketAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  return 0;
}

std::string SocketAddress::ip_text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&storage)->sin_addr, buf, sizeof buf);
  else if (family() == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_addr, buf,
              sizeof buf);
  return buf;
}

std::string SocketAddress::to_string() const {
  if (family() == AF_INET6) return "[" + ip_text() + "]:" + std::to_string(port());
  return ip_text() + ":" + std::to_string(port());
}

bool operator==(const SocketAddress& a, const SocketAddress& b) {
  if (a.family() != b.family() || a.port() != b.port()) return false;
  if (a.family() == AF_INET)
    return std::memcmp(&reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_addr,
                       &reinterpret_cast<const sockaddr_in*>(&b.storage)->sin_addr, 4) == 0;
  if (a.family() == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_addr,
                       &reinterpret_cast<const sockaddr_in6*>(&b.storage)->sin6_addr, 16) == 0;
  return a.len == b.len;
}

std::string EgressPin::label() const { return name ? *name : address.ip_text(); }

UdpFd& UdpFd::operator=(UdpFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UdpFd::~UdpFd() {
  if (fd_ >= 0) ::close(fd_);
}

bool egress_warning_once(const std::string& label, const std::string& err) {
  if (g_egress_warned.exchange(true)) return false;
  std::string line = std::string(texts::kEgressWarning1) + label + " (" + err +
                     texts::kEgressWarning2 + "\n";
  core::console_write(stderr, line);
  return true;
}

namespace {

// A dual-stack (else IPv4) socket on `port`; with `reuse`, SO_REUSEPORT is
// set before the bind.
Result<UdpFd> bind_any(std::uint16_t port, bool reuse) {
  const int on = 1;
  {
    UdpFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd && (!reuse || setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) == 0)) {
      int off = 0;
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_any;
      if (setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) == 0 &&
          ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) == 0)
        return fd;
    }
  }
  UdpFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error(errno));
  if (reuse && setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) return fail(os_error(errno));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return fail(os_error(errno));
  return fd;
}

}  // namespace

std::uint16_t local_port(const UdpFd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

Result<UdpFd> bind_udp_dual_stack(std::uint16_t port) { return bind_any(port, false); }

Result<std::vector<UdpFd>> bind_udp_shards(std::uint16_t port, std::size_t count) {
  std::vector<UdpFd> out;
  if (count < 2 || count > 16) {
    auto one = ZORVA_TRY(bind_any(port, false));
    out.push_back(std::move(one));
    return out;
  }
  // The first socket binds without SO_REUSEPORT, so that its port is one no
  // other socket holds: with the option set before the bind, the kernel may
  // hand out (or accept) a port of another group of this user, whose
  // sockets would then share that group's datagrams. The option is set once
  // the port is ours, which lets the rest of the group join it.
  auto first = ZORVA_TRY(bind_any(port, false));
  const int on = 1;
  if (setsockopt(first.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0) {
    // No SO_REUSEPORT here: one socket of its own.
    out.push_back(std::move(first));
    return out;
  }
  const std::uint16_t bound = local_port(first);
  out.push_back(std::move(first));
  for (std::size_t i = 1; i < count; ++i) {
    auto more = bind_any(bound, true);
    if (!more) break;
    out.push_back(std::move(*more));
  }
  // The kernel picks the socket by the first byte of the QUIC destination
  // connection ID modulo the group's size (RFC 9000 section 17: byte 1 of a
  // short header, byte 6 of a long one); the endpoints issue IDs whose
  // first byte names their socket. Without the program the kernel hashes
  // the addresses, which still works for one connection per socket pair.
  const auto n = static_cast<std::uint32_t>(out.size());
  sock_filter code[] = {
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 0),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, 0x80, 0, 2),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 6),
      BPF_JUMP(BPF_JMP | BPF_JA, 1, 0, 0),
      BPF_STMT(BPF_LD | BPF_B | BPF_ABS, 1),
      BPF_STMT(BPF_ALU | BPF_MOD | BPF_K, n),
      BPF_STMT(BPF_RET | BPF_A, 0),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
  if (out.size() > 1 &&
      setsockopt(out.front().get(), SOL_SOCKET, SO_ATTACH_REUSEPORT_CBPF, &prog, sizeof prog) != 0) {
    // Without steering, packets of one connection could reach a socket
    // whose endpoint does not know it: keep one socket.
    out.resize(1);
  }
  return out;
}

Result<UdpFd> bind_udp(const EgressPin& pin) {
  int family = pin.address.family();
  UdpFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(os_error(errno));
  if (pin.index) {
    int rc;
    if (family == AF_INET) {
      std::uint32_t idx = htonl(*pin.index);  // network byte order for IPv4
      rc = setsockopt(fd.get(), IPPROTO_IP, IP_UNICAST_IF, &idx, sizeof idx);
    } else {
      std::uint32_t idx = *pin.index;  // host byte order for IPv6
      rc = setsockopt(fd.get(), IPPROTO_IPV6, IPV6_UNICAST_IF, &idx, sizeof idx);
    }
    if (rc != 0) egress_warning_once(pin.label(), os_error(errno));
  }
  SocketAddress local = pin.address;
  if (family == AF_INET6) {
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&local.storage);
    v6->sin6_port = 0;
    v6->sin6_flowinfo = 0;
    v6->sin6_scope_id = 0;
    local.len = sizeof(sockaddr_in6);
  } else {
    reinterpret_cast<sockaddr_in*>(&local.storage)->sin_port = 0;
    local.len = sizeof(sockaddr_in);
  }
  if (::bind(fd.get(), local.sa(), local.len) != 0 ||
      fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK) != 0)
    return fail(os_error(errno));
  return fd;
}

std::optional<std::uint64_t> udp_sndbuf_from(const char* value) {
  if (value == nullptr) return kBufferSize;
  std::string_view t = trim(value);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kBufferSize;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return kBufferSize;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return kBufferSize;
    v = v * 10 + d;
  }
  if (v == 0) return std::nullopt;
  return v;
}

std::optional<std::size_t> route_mtu(const SocketAddress& peer) {
  const int family = peer.family();
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  UdpFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  if (::connect(fd.get(), peer.sa(), peer.len) != 0) return std::nullopt;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  const int rc = family == AF_INET ? ::getsockopt(fd.get(), IPPROTO_IP, IP_MTU, &mtu, &len)
                                   : ::getsockopt(fd.get(), IPPROTO_IPV6, IPV6_MTU, &mtu, &len);
  if (rc != 0 || mtu <= 0) return std::nullopt;
  return static_cast<std::size_t>(mtu);
}

void tune_udp_socket(int fd) {
  // The forcing options pass the system's ceiling where the process may
  // (CAP_NET_ADMIN); elsewhere the plain ones get what the ceiling allows.
  int rcv = kBufferSize;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &rcv, sizeof rcv) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  if (auto snd = udp_sndbuf_from(std::getenv("ZORVA_UDP_SNDBUF"))) {
    // The option is a 32-bit int; larger requests are capped.
    int v = *snd > static_cast<std::uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(*snd);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &v, sizeof v) != 0)
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, sizeof v);
  }
}

}  // namespace zorva::transport
