// Batched, non-blocking UDP system calls on a plain descriptor: receives of
// many datagrams at once (with receive offload runs), sends cut into
// datagrams by the kernel (send offload) or handed over many at a time.
// Shared by the QUIC endpoint's own sockets and the ICE agent's host sockets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include <zorva/transport/datagram_socket.hpp>

namespace zorva::transport {

// Datagrams one send offload call or one sendmmsg call takes at most.
inline constexpr std::size_t kUdpMaxSegments = 64;

enum class UdpSendResult {
  Sent,
  WouldBlock,  // the socket buffer is full
  NoOffload,   // the kernel or the device cannot segment
  Failed,      // any other error, in errno
};

// One sendmsg of `data`, which the kernel cuts into datagrams of `segment`
// bytes (UDP_SEGMENT; 0: one datagram, no offload asked for). With `from`,
// the datagrams leave from that local address (see udp_put_source).
UdpSendResult udp_send_segmented(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                                 std::size_t segment, int flags, const SocketAddress* from = nullptr);

// One sendmmsg of up to kUdpMaxSegments datagrams of `segment` bytes taken
// from `data` at `offset`: the number of datagrams sent, or -1 with errno
// (EINTR is retried). `from` as for udp_send_segmented.
int udp_send_many(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                  std::size_t offset, std::size_t segment, int flags, const SocketAddress* from = nullptr);

// One recvmmsg without waiting into `out.size()` slots of `slot_size` bytes
// of `buf` (slot i at i * slot_size; a slot of 64 KiB holds any datagram and
// any receive offload run). Fills out[0, n) — data, length, the run's
// segment size (0 for one datagram) and the sender — and returns n, or -1
// with errno (EINTR is retried). On a socket with udp_enable_destination_info,
// arrived_at[i] (for i below its size) is the local address datagram i was
// sent to, in the socket's family with port 0 (empty, len 0, when the kernel
// did not say).
int udp_recv_batch(int fd, std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvDatagram> out,
                   std::span<SocketAddress> arrived_at = {});

// Replying from the address a datagram came to, for a socket bound to the
// wildcard address of a host with several addresses: left to itself the
// kernel picks the source by route, and a peer that sent to another of the
// host's addresses drops the answer.
//
// Control-message room for udp_put_source, and for the destination that
// udp_recv_batch reads.
inline constexpr std::size_t kUdpSourceControlSpace = CMSG_SPACE(sizeof(in6_pktinfo));
inline constexpr std::size_t kUdpDestinationControlSpace =
    CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(in_pktinfo));
// Asks the kernel for each datagram's destination address (IP_PKTINFO on an
// IPv4 socket, IPV6_RECVPKTINFO on an IPv6 or dual-stack one). False when
// refused.
bool udp_enable_destination_info(int fd);
// The destination in one received control message (IPV6_PKTINFO or
// IP_PKTINFO) in the socket's `family` (IPv4-mapped on an IPv6 socket),
// port 0; nothing for other messages.
std::optional<SocketAddress> udp_read_destination(const cmsghdr* cm, int family);
// Writes the source-address control message for `from` (IPV6_PKTINFO for an
// IPv6 or IPv4-mapped address, IP_PKTINFO for IPv4) at `cm`, which has
// kUdpSourceControlSpace bytes; the bytes used (CMSG_SPACE), 0 for another
// family or a null `cm`.
std::size_t udp_put_source(cmsghdr* cm, const SocketAddress& from);

}  // namespace zorva::transport
