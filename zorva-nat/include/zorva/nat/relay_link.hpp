// The hub's WebSocket relay link: QUIC datagrams as binary messages on the
// session's signalling connection, and the peer's datagrams from the
// relay-data queue that a signalling pump fills.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <zorva/core/rt.hpp>
#include <zorva/nat/packet_socket.hpp>
#include <zorva/signal/client.hpp>

namespace zorva::nat {

// The relay-data queue: datagrams of the peer, capped in bytes (datagrams
// beyond the cap are dropped, so a flooding peer cannot grow memory).
struct RelayQueue {
  static constexpr std::size_t kDefaultCap = 16u << 20;
  explicit RelayQueue(std::size_t cap = kDefaultCap) : cap_bytes(cap) {}
  // False when closed or over the cap (the datagram is dropped).
  bool push(std::vector<std::uint8_t> d);
  // The same for a copy of `d`, made in a buffer that a reader gave back
  // (recycle): a steady stream of datagrams allocates nothing, and no
  // fresh memory is faulted in and cleared for each one.
  bool push_copy(std::span<const std::uint8_t> d);
  // Keeps the buffer of a datagram that has been read for push_copy.
  void recycle(std::vector<std::uint8_t> d);
  rt::Awaitable<std::optional<std::vector<std::uint8_t>>> pop();
  void close() { ch.close(); }

  rt::Channel<std::vector<std::uint8_t>> ch;
  std::atomic<std::size_t> bytes{0};
  // Set by the first datagram queued, also one the session's reader routed
  // here itself (signal_route_relay_data), which the pump never sees.
  std::atomic<bool> received{false};
  std::size_t cap_bytes;

 private:
  static constexpr std::size_t kKeptBuffers = 128;
  std::mutex free_m_;
  std::vector<std::vector<std::uint8_t>> free_;
};

// The stop signal of a signalling pump: the pump ends once it is fired or
// this holder is destroyed.
class StopSignal {
 public:
  StopSignal() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  ~StopSignal() { flag_->store(true); }
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;
  void fire() { flag_->store(true); }
  std::shared_ptr<const std::atomic<bool>> receiver() const { return flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// ---- lanes ---------------------------------------------------------------
// Between two sides that take them (signal::kRelayLanesCap), the link
// carries more QUIC connections (lanes) beside the first, each on an
// endpoint and engine thread of its own at both ends: on a busy machine the
// scheduler shares the processors out thread by thread, and with one
// connection all of the link's QUIC work (sealing, opening, acknowledging)
// waited for the one endpoint thread at each end to get a processor.
// Between two such sides every datagram on the link, the first
// connection's too, travels as a binary message led by one byte, its
// connection's number (0 for the first, 1.. for the lanes); toward a side
// without lanes, datagrams go as they are. (A QUIC packet's own first byte
// cannot tell them apart: peers grease its fixed bit.)
inline constexpr std::size_t kMostRelayLanes = 4;
// The connection of the link's `lanes` (the first and the lanes) that a
// message of the peer belongs to: on a `tagged` link the number its first
// byte holds (below `lanes`, with a datagram behind it), nothing for
// anything else (dropped); on a link that is not, every message is the
// first connection's datagram. Pure.
std::optional<std::size_t> relay_lane_of(std::span<const std::uint8_t> message, bool tagged, std::size_t lanes);
// The connections a side's link carries: one unless the peer takes lanes
// too (`peer_takes`); then the dialer's `wanted` (1..kMostRelayLanes) and
// the listener kMostRelayLanes (it takes whatever the dialer opens). Pure.
std::size_t relay_link_lanes(bool peer_takes, bool listener, std::size_t wanted);

class RelayLink final : public DatagramLink {
 public:
  // `session` keeps the signalling connection open while the link lives
  // (the pump may end first: sending goes on while the connection does).
  // With `session`, its reader hands the peer's datagrams straight to the
  // relay-data queue from then on (signal_route_relay_data), not through
  // the signalling pump; between two sides that take lanes (`tagged`: the
  // peer does too) the link carries `lanes` connections (relay_link_lanes)
  // and leads each message with its connection's number. Without
  // `session`, one connection and plain datagrams.
  RelayLink(signal::SignalSender sender, std::shared_ptr<RelayQueue> rx,
            std::unique_ptr<StopSignal> stop, std::shared_ptr<signal::SignalClient> session = nullptr,
            bool tagged = false, std::size_t lanes = 1);
  // Hands the session's relay datagrams back to its events.
  ~RelayLink() override;
  // One binary message per datagram, queued without waiting. Fails with
  // "signal: connection closed" once the signalling connection has ended.
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data) override;
  // The same for a run of datagrams, without suspending (the queue takes
  // every one): one message each.
  std::optional<Result<std::size_t>> try_send(std::span<const std::uint8_t> data, std::size_t segment) override;
  std::size_t max_burst() const override { return 64; }
  // Reads the relay-data queue and writes the signalling queue straight from
  // the endpoint's thread: one hand-over per batch of received datagrams,
  // and none of the adapter's copies.
  std::unique_ptr<transport::DatagramSocket> direct_socket(const transport::SocketAddress& peer_alias) override;
  // The next datagram of the peer, cut to `buf`; "relay closed" once the
  // pump has ended and the queue is drained. One reader at a time.
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buf) override;
  // The dialer's lanes: a socket for each lane not handed out yet.
  std::vector<std::unique_ptr<transport::DatagramSocket>> lane_sockets(
      const transport::SocketAddress& peer_alias) override;
  // The listener's: the socket of the next lane not handed out yet, at once
  // (its connection comes when the dialer opens it); nullptr after the last.
  boost::asio::awaitable<std::unique_ptr<transport::DatagramSocket>> next_lane_socket(
      transport::SocketAddress peer_alias, rt::TimePoint deadline) override;
  std::size_t lanes() const { return lane_rx_.size() + 1; }
  // The peer's messages show that it does not frame them as this side does
  // (a tagged link gets bare QUIC handshake packets, or an untagged one gets
  // tagged ones): the two sides saw different capabilities in each other's
  // descriptions, which the hub carried. Nothing gets through then.
  bool lanes_disagree() const { return disagree_->load(std::memory_order_relaxed); }

 private:
  std::unique_ptr<transport::DatagramSocket> lane_socket(std::size_t lane, const transport::SocketAddress& peer_alias);

  signal::SignalSender sender_;
  std::shared_ptr<RelayQueue> rx_;
  std::unique_ptr<StopSignal> stop_;
  std::shared_ptr<signal::SignalClient> session_;
  std::shared_ptr<const signal::RelayRoute::Sink> route_;
  // The peer's datagrams of lane k (1..) in lane_rx_[k - 1].
  std::vector<std::shared_ptr<RelayQueue>> lane_rx_;
  bool tagged_ = false;
  std::atomic<std::size_t> lanes_out_{0};  // lanes handed out
  std::shared_ptr<std::atomic<bool>> disagree_ = std::make_shared<std::atomic<bool>>(false);
};

// Whether `message`, from the peer of a link that is `tagged` (or not),
// shows the peer framing its messages the other way: a QUIC long-header
// packet (first byte 0x80 and up) where a lane number must lead, or a lane
// number (below kMostRelayLanes) in front of a long-header packet where none
// may. Short-header packets tell nothing (their first bits are greased).
// Pure.
bool relay_framing_differs(std::span<const std::uint8_t> message, bool tagged);

}  // namespace zorva::nat
