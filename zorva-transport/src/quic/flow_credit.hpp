// When a reader gives receive credit back to the peer (RFC 9000 section 4.2).
//
// The peer may send up to the stream's window beyond what was read, and up
// to the connection's window over all its streams. Bytes the application
// reads are returned as credit (MAX_STREAM_DATA and MAX_DATA) once they add
// up to a step, not after every read: each return costs a hand-off to the
// connection's thread and a frame. The step is a quarter of the stream's
// window and a sixteenth of the connection's at most, so a sender never
// waits for credit the reader is holding back, and at most 256 KiB. A
// reader that is about to wait for more gives back all it holds: credit is
// then held back only by readers that are busy (and read again), never by
// ones that wait for bytes the peer cannot send without it, however many
// streams share the connection's window (buffer_rules.hpp).
// Pure.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zorva::transport::quic {

inline constexpr std::uint64_t kCreditStep = 256u << 10;

// The credit a reader holds back at most before it returns it.
inline std::uint64_t credit_step(std::uint64_t stream_window, std::uint64_t conn_window, bool waiting) {
  const std::uint64_t step = std::clamp<std::uint64_t>(std::min(stream_window / 4, conn_window / 16), 1, kCreditStep);
  return waiting ? 1 : step;
}

// The bytes read and not yet returned are due back to the peer.
inline bool credit_due(std::uint64_t unreturned, std::uint64_t stream_window, std::uint64_t conn_window,
                       bool waiting) {
  return unreturned != 0 && unreturned >= credit_step(stream_window, conn_window, waiting);
}

}  // namespace zorva::transport::quic
