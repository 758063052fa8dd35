// When a reader gives receive credit back to the peer (RFC 9000 section 4.2).
//
// The peer may send up to the stream's window beyond what was read. Bytes the
// application reads are returned as credit (MAX_STREAM_DATA and MAX_DATA)
// once they add up to a step, not after every read: each return costs a
// hand-off to the connection's thread and a frame. The step is a quarter of
// the window at most, so a sender never waits for credit the reader is
// holding back, and at most 256 KiB, so that a slow reader of many streams
// cannot hold much of the connection's window.
// Pure.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zorva::transport::quic {

inline constexpr std::uint64_t kCreditStep = 256u << 10;

// The bytes read and not yet returned are due back to the peer.
inline bool credit_due(std::uint64_t unreturned, std::uint64_t window) {
  if (unreturned == 0) return false;
  const std::uint64_t step = std::clamp<std::uint64_t>(window / 4, 1, kCreditStep);
  return unreturned >= step;
}

}  // namespace zorva::transport::quic
