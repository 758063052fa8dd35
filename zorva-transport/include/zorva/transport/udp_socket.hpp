// UDP sockets under the QUIC endpoints: dual-stack or pinned to one local
// interface, with large buffers. Plain file descriptors; the endpoint wraps
// them in a `DatagramSocket`.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::transport {

// A socket address (IPv4 or IPv6) by value.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  static std::optional<SocketAddress> parse(const std::string& ip, std::uint16_t port);
  int family() const { return storage.ss_family; }
  std::uint16_t port() const;
  std::string ip_text() const;  // "127.0.0.1", "::1"
  std::string to_string() const;  // "127.0.0.1:443", "[::1]:443"
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&storage); }
  friend bool operator==(const SocketAddress& a, const SocketAddress& b);
};

// One bonded local interface.
struct EgressPin {
  std::optional<std::string> name;
  std::optional<std::uint32_t> index;
  SocketAddress address;  // port ignored

  // The name, or else the address text.
  std::string label() const;
};

// An owned file descriptor (closed on destruction).
class UdpFd {
 public:
  UdpFd() = default;
  explicit UdpFd(int fd) : fd_(fd) {}
  UdpFd(UdpFd&& o) noexcept : fd_(o.release()) {}
  UdpFd& operator=(UdpFd&& o) noexcept;
  ~UdpFd();
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The port the socket is bound to; 0 when the system cannot say.
std::uint16_t local_port(const UdpFd& fd);
// [::]:port with IPV6_V6ONLY off, else 0.0.0.0:port; non-blocking, close-on-exec.
Result<UdpFd> bind_udp_dual_stack(std::uint16_t port);
// Up to `count` (at most 16) such sockets sharing one port (the first binds
// `port`, 0 for any), among which the kernel steers each QUIC packet by the
// first byte of its destination connection ID modulo the number of sockets
// (SO_REUSEPORT with a steering program): socket i belongs to the endpoint
// whose connection IDs start with a byte equal to i modulo that number (see
// DatagramSocket::shard). Where the kernel refuses either option, one
// socket; fails only when not even that binds.
Result<std::vector<UdpFd>> bind_udp_shards(std::uint16_t port, std::size_t count);
// Bound to the pin's address (port 0); sets IP_UNICAST_IF / IPV6_UNICAST_IF
// when the pin has an index (a refusal prints the egress warning once).
Result<UdpFd> bind_udp(const EgressPin& pin);
// Receive buffer 16 MiB; send buffer from ZORVA_UDP_SNDBUF (default 16 MiB,
// 0 = system default). Failures are ignored.
void tune_udp_socket(int fd);
// The send buffer size ZORVA_UDP_SNDBUF asks for: nothing for the system
// default (a valid 0), else the size.
std::optional<std::uint64_t> udp_sndbuf_from(const char* value);

// The MTU of the kernel's route to `peer` in bytes (IP_MTU / IPV6_MTU of a
// UDP socket connected to it; nothing is sent), or nothing when there is no
// route or the kernel does not tell.
std::optional<std::size_t> route_mtu(const SocketAddress& peer);

// Prints the egress-pin warning (at most once per process, shared by UDP and
// TCP sockets) to standard error. Returns true when it printed.
bool egress_warning_once(const std::string& label, const std::string& os_error);

}  // namespace zorva::transport
