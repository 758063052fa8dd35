// Datagram links and the socket adapter that runs QUIC over one.
//
// A `DatagramLink` carries whole datagrams to the one peer: the ICE agent's
// connection on the selected pair, or the hub's WebSocket relay link.
// `PacketSocket` makes any link look like a connected UDP socket to the QUIC
// endpoint (transport::DatagramSocket): every datagram the endpoint sends goes
// to the link whatever its destination, every datagram received comes from
// `dummy_peer_addr()` (198.18.0.1:9). On a link with a socket of its own
// (DatagramLink::direct_socket) the endpoint reads and writes that socket
// directly, on its own thread. Otherwise two pump tasks move datagrams between
// the link and two queues; the inbound queue is capped in bytes so that a
// flooding peer cannot grow memory without bound (excess datagrams are
// dropped, as a full socket buffer would). On a link that can send without
// suspending (`DatagramLink::try_send`), sends go straight to it: only what
// it has no room for waits in the outbound queue, and until that is out the
// socket reports WouldBlock, so the endpoint feels the link's backpressure as
// it would a full UDP socket buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/datagram_socket.hpp>

namespace zorva::nat {

class IceConnection;

// Error codes of link failures (zorva::Error::code).
inline constexpr int kIoOther = 0;
inline constexpr int kIoBrokenPipe = 32;  // EPIPE

class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  // The next datagram, cut to `buf`; the number of bytes copied.
  virtual boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buf) = 0;
  // Hands one datagram to the link; the number of bytes taken.
  virtual boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) = 0;
  // A datagram that is already waiting, without suspending; nothing when none
  // is (or the link cannot tell). Lets a reader take a burst in one go.
  virtual std::optional<std::size_t> try_recv(std::span<std::uint8_t> buf) {
    (void)buf;
    return std::nullopt;
  }
  // Hands `data` to the link as datagrams of `segment` bytes (the last may be
  // shorter; 0 or >= data.size(): one datagram) without suspending: the bytes
  // taken, always a whole number of datagrams from the front, fewer than all
  // when the link has no room for the rest now. Nothing when the link cannot
  // send without suspending (then `send` carries every datagram).
  virtual std::optional<Result<std::size_t>> try_send(std::span<const std::uint8_t> data,
                                                      std::size_t segment) {
    (void)data;
    (void)segment;
    return std::nullopt;
  }
  // Most datagrams one `try_send` takes at once.
  virtual std::size_t max_burst() const { return 1; }
  // A socket that reads and writes the link's own kernel socket on the
  // thread that awaits it (IceConnection::direct_socket), so that datagrams
  // skip the adapter's queues; nothing when the link has none. Every
  // datagram received seems to come from `peer_alias`.
  virtual std::unique_ptr<transport::DatagramSocket> direct_socket(const transport::SocketAddress& peer_alias) {
    (void)peer_alias;
    return nullptr;
  }
  // Sockets of the link's lanes (IceConnection::lane_sockets), one QUIC
  // connection each; empty when it has none.
  virtual std::vector<std::unique_ptr<transport::DatagramSocket>> lane_sockets(
      const transport::SocketAddress& peer_alias) {
    (void)peer_alias;
    return {};
  }
  // The socket of the next lane the peer opened (IceConnection::
  // next_lane_socket); nullptr once `deadline` has passed or when the link
  // has no lanes.
  virtual boost::asio::awaitable<std::unique_ptr<transport::DatagramSocket>> next_lane_socket(
      transport::SocketAddress peer_alias, rt::TimePoint deadline) {
    (void)peer_alias;
    (void)deadline;
    co_return nullptr;
  }
  // The lanes are set up: what the link holds for lanes in none is
  // released (IceConnection::release_unused_lanes).
  virtual void release_unused_lanes() {}
  // Whether the link ended because the peer stopped answering (an ICE
  // pair's checks went unanswered for their failed timeout), as opposed to
  // being closed. Any thread.
  virtual bool stopped_answering() const { return false; }
};

// The link over the ICE agent's established connection; the agent's errors
// come back with their text and kIoOther. `keep` is held as long as the link
// (the signalling connection whose agent trickles candidates on it).
std::shared_ptr<DatagramLink> ice_connection_link(std::shared_ptr<IceConnection> conn,
                                                  std::shared_ptr<void> keep = nullptr);

// 198.18.0.1:9
transport::SocketAddress dummy_peer_addr();

// Whether a peer address is worth dialing or handing to the ICE agent: not
// unspecified, broadcast, link-local or multicast (IPv4-mapped, NAT64 and
// IPv4-compatible IPv6 forms judged by their IPv4 address).
bool is_dialable_addr(const transport::SocketAddress& addr);

class PacketSocket final : public transport::DatagramSocket {
 public:
  static constexpr std::size_t kDefaultInboundCap = 16u << 20;
  // Starts the two pumps on `executor`.
  static std::unique_ptr<PacketSocket> create(boost::asio::any_io_executor executor,
                                              std::shared_ptr<DatagramLink> link,
                                              std::size_t inbound_cap_bytes = kDefaultInboundCap);
  // Aborts both pumps (they drop their link references).
  ~PacketSocket() override;

  // 127.0.0.1:0
  transport::SocketAddress local_address() const override;
  // Queues the datagrams for the link; Failed once the outbound pump ended
  // ("link closed").
  // WouldBlock while datagrams the link had no room for are still queued.
  transport::SendStatus try_send(const transport::SocketAddress& to,
                                 std::span<const std::uint8_t> data, std::size_t segment) override;
  // Completes once the queued datagrams are out (or the outbound side ended).
  boost::asio::awaitable<void> wait_writable() override;
  // The link's burst size.
  std::size_t max_segments() const override;
  // Every queued datagram up to out.size() (at least one), each from
  // dummy_peer_addr(); fails with "link closed"
  // once the inbound pump ended and the queue is drained.
  boost::asio::awaitable<Result<std::size_t>> receive(std::span<transport::RecvDatagram> out) override;
  // Polled only over the link's own socket (DatagramLink::direct_socket).
  bool set_polled(bool on) override;
  Result<std::size_t> try_receive(std::span<transport::RecvDatagram> out) override;
  void close() override;

  // True once the inbound side has ended; shared so that a watchdog can
  // follow it after the socket has moved into its endpoint.
  std::shared_ptr<rt::Watch<bool>> closed_flag() const { return closed_; }
  // Completes once the flag is true.
  boost::asio::awaitable<void> closed();

  // "PacketSocket(local=127.0.0.1:0, remote=198.18.0.1:9)"
  std::string debug_text() const;

  struct Shared;

 private:
  PacketSocket() = default;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<rt::Watch<bool>> closed_;
  // For direct sends; dropped by close() (the pumps hold their own).
  std::atomic<std::shared_ptr<DatagramLink>> link_;
  rt::Task outbound_pump_, inbound_pump_;
  std::vector<std::vector<std::uint8_t>> held_;  // the datagrams of the last receive
  std::unique_ptr<transport::DatagramSocket> direct_;
  std::shared_ptr<DatagramLink> keep_link_;  // held while the direct socket works
};

}  // namespace zorva::nat
