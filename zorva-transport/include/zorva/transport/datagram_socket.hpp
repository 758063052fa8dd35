// The datagram path under a QUIC endpoint: a real UDP socket, the ICE agent's
// selected path, or the relay link each implement this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/transport/udp_socket.hpp>

namespace boost::asio {
class io_context;
}

namespace zorva::transport {

// One received datagram (or, with receive offload, a run of datagrams of
// `segment` bytes each, the last possibly shorter). `data` is owned by the
// socket and valid until its next `receive`.
struct RecvDatagram {
  std::uint8_t* data = nullptr;
  std::size_t len = 0;
  std::size_t segment = 0;  // 0 or >= len: a single datagram
  SocketAddress from;
};

enum class SendStatus { Ok, WouldBlock, Failed };

// The most entries one `receive` or `try_receive` of a kernel UDP socket
// fills (one recvmmsg). Each has a slot of 64 KiB (one receive-offload run),
// whose pages stay resident once a datagram was read into them: 16 slots
// hold a megabyte per socket, and a link's receiver reads through one
// socket per carrying subflow. A full read still moves about a megabyte,
// so the system call is a small part of its cost.
inline constexpr std::size_t kUdpRecvBatch = 16;

// Used by one endpoint, on the one thread of its engine: `receive`,
// `wait_writable` and `try_send` are called from there only. A socket that
// waits on the kernel registers with the executor of the coroutine awaiting
// it, so that readiness reaches that thread directly.
class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;
  virtual SocketAddress local_address() const = 0;
  // Non-blocking: sends `data` as consecutive datagrams of `segment` bytes
  // (the last may be shorter). `segment` >= data.size() sends one datagram.
  virtual SendStatus try_send(const SocketAddress& to, std::span<const std::uint8_t> data,
                              std::size_t segment) = 0;
  // Completes once `try_send` may make progress again.
  virtual boost::asio::awaitable<void> wait_writable() = 0;
  // Waits for at least one datagram and fills up to `out.size()` entries.
  // Fails once the socket is closed.
  virtual boost::asio::awaitable<Result<std::size_t>> receive(std::span<RecvDatagram> out) = 0;
  // Most datagrams one `try_send` may carry (1 without send offload).
  virtual std::size_t max_segments() const { return 1; }
  // (index, count) of this socket among sockets sharing one port, whose
  // kernel steers packets by the first byte of the connection ID (see
  // bind_udp_shards); (0, 1) for a socket of its own.
  virtual std::pair<std::uint8_t, std::uint8_t> shard() const { return {0, 1}; }
  // Polling instead of waiting, for an engine that reads its socket at
  // times of its own choosing (in ticks): while polled, the socket reports
  // no readiness to any thread (an arrival wakes nobody) and `try_receive`
  // reads it. False when this socket cannot be polled. Called from the
  // engine's thread while no `receive` or `wait_writable` is pending; after
  // polling ends, they wait again as before.
  virtual bool set_polled(bool on) {
    (void)on;
    return false;
  }
  // What `receive` would fill now, without waiting: 0 when nothing is
  // there. Fails once the socket is closed.
  virtual Result<std::size_t> try_receive(std::span<RecvDatagram> out) {
    (void)out;
    return std::size_t{0};
  }
  // Ends pending waits; later calls fail.
  virtual void close() = 0;
};

// A kernel UDP socket (non-blocking fd, ownership passes) with UDP_SEGMENT
// send offload (unless `gso` is false or the kernel refuses it), UDP_GRO
// receive offload and recvmmsg batches. Bound to the wildcard address, it
// sends to each peer from the local address that peer's latest datagram came
// to (the route's choice until the peer has sent), so that a host with
// several addresses answers from the one it was reached at. `shard` as
// DatagramSocket::shard.
std::unique_ptr<DatagramSocket> make_udp_datagram_socket(UdpFd fd, bool gso,
                                                         std::pair<std::uint8_t, std::uint8_t> shard = {0, 1});

}  // namespace zorva::transport
