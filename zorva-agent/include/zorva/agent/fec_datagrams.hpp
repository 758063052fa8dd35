// Putting one chunk's RaptorQ packets on the wire as FEC datagrams, and the
// glue that lets the per-file sender hand a whole file to the FEC pump.
#pragma once

#include <zorva/agent/fec.hpp>
#include <zorva/agent/fec_pump.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/transport/peer_stream.hpp>

#include <chrono>
#include <cstdint>
#include <optional>

namespace zorva::transport {
class QuicConnection;
}

namespace zorva::agent {

class TransferProgress;

// The unreliable datagrams of a QUIC connection. Sends may be called from
// several tasks of one file at once; one task at a time receives.
class DatagramLink {
 public:
  virtual ~DatagramLink() = default;
  // The largest datagram the path takes now; 0 when datagrams are unavailable.
  virtual std::size_t max_datagram_size() const = 0;
  // Sends one datagram, waiting while the outgoing buffer is full. Fails with
  // the QUIC implementation's description of the cause.
  virtual rt::Awaitable<Status> send_datagram(transport::ByteSpan datagram) = 0;
  // The same, waiting while more than `queued_at_most` bytes of datagrams
  // wait to go (by default as send_datagram).
  virtual rt::Awaitable<Status> send_datagram_behind(transport::ByteSpan datagram, std::size_t queued_at_most) {
    (void)queued_at_most;
    return send_datagram(datagram);
  }
  // The next datagram from the peer; fails with the connection's error once
  // it has ended. Ends promptly when its task is cancelled.
  virtual rt::Awaitable<Result<std::vector<std::uint8_t>>> recv_datagram() = 0;
  // The path's smoothed round trip, when the connection has measured one.
  virtual std::optional<std::chrono::nanoseconds> round_trip() const { return std::nullopt; }
};

// The datagrams of one QUIC connection (held for the link's life).
std::shared_ptr<DatagramLink> quic_datagram_link(std::shared_ptr<transport::QuicConnection> conn);

// Frames every packet, charges their total size to the bandwidth limit once,
// then sends them in order, discarding datagrams drop_every, 2 x drop_every,
// ... (counted from 1) when drop_every > 0. Each waits while the link holds
// more than `queued_at_most` (send_datagram_behind; by default only while
// the link's own buffer is full). Error:
// "fec send: {cause}"; the rest of the chunk is dropped.
rt::Awaitable<Status> send_fec_datagrams(DatagramLink& link, TransferProgress* progress, const FecNonce& nonce,
                                         std::uint64_t chunk_index, const FecPacketBatch& batch,
                                         std::uint64_t drop_every,
                                         std::size_t queued_at_most = SIZE_MAX);

// The file's chunks for the FEC encoder (positional reads of its source).
class FileFecSource final : public FecChunkSource {
 public:
  explicit FileFecSource(std::shared_ptr<const FileSource> src);
  const FecGeometry& geometry() const override { return geometry_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  std::shared_ptr<const FileSource> src_;
  FecGeometry geometry_;
};

}  // namespace zorva::agent
