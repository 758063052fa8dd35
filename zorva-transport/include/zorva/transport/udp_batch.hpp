// Batched, non-blocking UDP system calls on a plain descriptor: receives of
// many datagrams at once (with receive offload runs), sends cut into
// datagrams by the kernel (send offload) or handed over many at a time.
// Shared by the QUIC endpoint's own sockets and the ICE agent's host sockets.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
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
// bytes (UDP_SEGMENT).
UdpSendResult udp_send_segmented(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                                 std::size_t segment, int flags);

// One sendmmsg of up to kUdpMaxSegments datagrams of `segment` bytes taken
// from `data` at `offset`: the number of datagrams sent, or -1 with errno
// (EINTR is retried).
int udp_send_many(int fd, const sockaddr* to, socklen_t to_len, std::span<const std::uint8_t> data,
                  std::size_t offset, std::size_t segment, int flags);

// One recvmmsg without waiting into `out.size()` slots of `slot_size` bytes
// of `buf` (slot i at i * slot_size; a slot of 64 KiB holds any datagram and
// any receive offload run). Fills out[0, n) — data, length, the run's
// segment size (0 for one datagram) and the sender — and returns n, or -1
// with errno (EINTR is retried).
int udp_recv_batch(int fd, std::span<std::uint8_t> buf, std::size_t slot_size, std::span<RecvDatagram> out);

}  // namespace zorva::transport
