// The batching rule of the QUIC write pass: how consecutive packets of one
// connection are grouped into send-offload batches (one UDP_SEGMENT send, or
// one sendmmsg call without offload).
//
// A batch goes to one destination and holds packets of the first packet's
// size, except the last, which may be shorter: the kernel cuts a segmented
// send at the first packet's size. Hence:
//   - a packet shorter than the batch's size is the batch's last;
//   - a larger packet (a path-MTU probe) or one for another destination
//     starts a new batch;
//   - a packet above the path's current MTU (a probe) ends its batch at once,
//     so that a lost probe never takes ordinary packets with it;
//   - a batch ends at `max_segments` packets, or when one more packet of the
//     largest size would pass `max_bytes` (the kernel's 64 KiB datagram limit).
// Pure and single-threaded.
#pragma once

#include <cstddef>

namespace zorva::transport::quic {

class TxBatcher {
 public:
  TxBatcher(std::size_t max_segments, std::size_t max_bytes) : max_segments_(max_segments), max_bytes_(max_bytes) {}

  // Must the open batch go out before a packet of `n` bytes joins, because
  // that packet starts the next one?
  bool flush_before(std::size_t n, bool new_destination) const {
    return count_ > 0 && (n > segment_ || new_destination);
  }

  // Adds a packet of `n` bytes (after flush_before was honoured). Returns true
  // when the batch must go out now: `path_mtu` is the path's current packet
  // size, `max_packet` the largest packet the connection may write.
  bool add(std::size_t n, std::size_t path_mtu, std::size_t max_packet) {
    if (count_ == 0) segment_ = n;
    bytes_ += n;
    ++count_;
    return n < segment_ || n > path_mtu || bytes_ + max_packet > max_bytes_ || count_ >= max_segments_;
  }

  // Forgets the batch (it was sent).
  void clear() { bytes_ = segment_ = count_ = 0; }

  std::size_t bytes() const { return bytes_; }
  std::size_t count() const { return count_; }
  // The segment size to hand the socket: 0 for a single datagram.
  std::size_t segment() const { return count_ > 1 ? segment_ : 0; }

 private:
  std::size_t max_segments_;
  std::size_t max_bytes_;
  std::size_t bytes_ = 0;
  std::size_t segment_ = 0;
  std::size_t count_ = 0;
};

}  // namespace zorva::transport::quic
