// The hub's WebSocket relay link: QUIC datagrams as binary messages on the
// session's signalling connection, and the peer's datagrams from the
// relay-data queue that a signalling pump fills.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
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

class RelayLink final : public DatagramLink {
 public:
  // `session` keeps the signalling connection open while the link lives
  // (the pump may end first: sending goes on while the connection does).
  // With `session`, its reader hands the peer's datagrams straight to the
  // relay-data queue from then on (signal_route_relay_data), not through
  // the signalling pump.
  RelayLink(signal::SignalSender sender, std::shared_ptr<RelayQueue> rx,
            std::unique_ptr<StopSignal> stop, std::shared_ptr<signal::SignalClient> session = nullptr);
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

 private:
  signal::SignalSender sender_;
  std::shared_ptr<RelayQueue> rx_;
  std::unique_ptr<StopSignal> stop_;
  std::shared_ptr<signal::SignalClient> session_;
  std::shared_ptr<const signal::RelayRoute::Sink> route_;
};

}  // namespace zorva::nat
