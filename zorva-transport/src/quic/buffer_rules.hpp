// How much a QUIC connection holds in memory: its receive window (what the
// peer may send beyond what the application has read, and so what waits
// unread at most) and its send buffer (what the application may have
// written that the peer has not acknowledged).
//
// Both follow what the path needs instead of fixed maxima: the window starts
// small, doubles when the peer used up nearly all of it (it held the
// transfer back: it is below what the path and the reader's pauses need) and
// shrinks again when the peer left much of it unused (the path or the
// sender needs less); the send buffer is twice
// what may be in flight (the smaller of the congestion window and the
// peer's flow-control window), so one round trip's worth waits ready behind
// what is on the way. The settings' windows (QuicTransportSettings
// receive_window, send_window) are the ceilings of one connection, its share
// of what the connections of one peer link may hold together
// (bond_share in quic_config.hpp).
// Pure: no clock, no lock; the caller passes the counters it holds.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zorva::transport::quic {

// The receive window a connection starts with (at most its ceiling).
inline constexpr std::uint64_t kInitialReceiveWindow = 2u << 20;
// The send buffer a connection always has (at most its ceiling): the
// application's writers, woken by acknowledgements on a busy machine a few
// milliseconds late, find this much room again.
inline constexpr std::uint64_t kSendBufferFloor = 4u << 20;

// What the receiving side saw since it last sized its window.
struct RxWindowSample {
  std::uint64_t window = 0;          // the window now
  std::uint64_t least_headroom = 0;  // the least credit the peer had left at a packet's arrival
};

// The window after a sample: doubled (at most `ceiling`) when the peer came
// within an eighth of the window of its end; cut by a quarter (at least
// `floor`) when it always had half of the window or more left (the path or
// the sender needs less: the unused part is memory the peer could fill at
// any time); otherwise unchanged.
//
// A reader that is behind when the peer runs out does not keep the window
// small: on a busy machine the reader is often held off the processor for
// milliseconds while the path keeps delivering, and only a window that
// covers those pauses keeps the peer sending through them. What the window
// may hold is bounded by its ceiling (the connection's share of what its
// link may hold, quic_config.hpp).
inline std::uint64_t sized_rx_window(const RxWindowSample& s, std::uint64_t floor, std::uint64_t ceiling) {
  if (s.window == 0) return s.window;
  if (s.least_headroom <= s.window / 8) return std::max(s.window, std::min(ceiling, 2 * s.window));
  if (s.least_headroom >= s.window / 2) return std::max(std::min(floor, s.window), s.window - s.window / 4);
  return s.window;
}

// A subflow counts among those of its link that carry data (and share
// its budget) once this much stream data went through it.
inline constexpr std::uint64_t kCarriesDataFrom = kInitialReceiveWindow;

// Beyond its own share a window grows only to what the path needs: this
// many bandwidth-delay products, the bytes read per least round trip of
// the path (its own delay: on a busy machine the smoothed round trip of a
// loopback path grows to milliseconds by the threads' waits alone). On a
// long lossy path every lost packet holds the window's edge for a round
// trip or more while the rest keeps arriving, and windows of several round
// trips carry on through it; on a short path (loopback) the round trip is
// a fraction of a millisecond, and a reader that is slower than the path
// (a file writer) keeps the window full however large it is: more was
// only memory the peer filled (2 GiB on loopback, beside a CPU load: the
// same rate, the receiver's max RSS 83-113 MiB instead of 66-68).
inline constexpr std::uint64_t kPathRoundTrips = 8;
// How long the reads are counted for that rate: at least this, and at
// least two round trips.
inline constexpr std::uint64_t kPathRateSpan = 20'000'000;  // 20 ms, in ns

// The window a connection may grow to: `own` (its share among the
// subflows offered), and beyond it up to `live` (its part among those that
// carry data) only as far as kPathRoundTrips round trips of `rtt` (the
// path's least, ns) at the rate the reader read: `read` bytes in `span`
// (ns).
inline std::uint64_t path_ceiling(std::uint64_t own, std::uint64_t live, std::uint64_t read, std::uint64_t span,
                                  std::uint64_t rtt) {
  if (live <= own || span == 0) return own;
  const double needed = static_cast<double>(kPathRoundTrips) * static_cast<double>(read) *
                        static_cast<double>(rtt) / static_cast<double>(span);
  if (needed <= static_cast<double>(own)) return own;
  return needed >= static_cast<double>(live) ? live : static_cast<std::uint64_t>(needed);
}

// A window above what the connection may grow to now (its ceiling came
// down: more connections share its link's budget) comes down to it, never
// below `floor`; one within it stays.
inline std::uint64_t within_ceiling(std::uint64_t window, std::uint64_t floor, std::uint64_t ceiling) {
  return window > ceiling ? std::max(ceiling, std::min(floor, window)) : window;
}

// The credit the peer knew of when it sent what arrives now. Credit goes
// out in our packets and reaches the peer half a round trip later; what the
// peer sends then arrives another half later. So the headroom the window's
// sizing looks at is the limit told a round trip ago less what has arrived:
// the limit as it stands now also counts the credit still on its way (a
// round trip of reads), and on a long path that alone kept the headroom
// above an eighth, even above half, of the window while the peer sat
// without credit, so the window never grew there (100 ms, 1 % loss: every
// connection stayed at its initial 2 MiB and sent at a fraction of the
// path's rate).
class ToldLimits {
 public:
  explicit ToldLimits(std::uint64_t initial = 0) : base_(initial) {}
  // The limit went out at `at` (times in order; an unchanged limit adds
  // nothing).
  void told(std::uint64_t at, std::uint64_t limit) {
    if (limit <= latest()) return;
    if (count_ == kSteps) {
      base_ = steps_[first_].limit;  // the oldest step is known by now
      first_ = (first_ + 1) % kSteps;
      --count_;
    }
    steps_[(first_ + count_) % kSteps] = {at, limit};
    ++count_;
  }
  // The latest limit told at or before `now - rtt`.
  std::uint64_t known(std::uint64_t now, std::uint64_t rtt) const {
    const std::uint64_t cut = now >= rtt ? now - rtt : 0;
    for (std::size_t i = count_; i > 0; --i) {
      const Step& s = steps_[(first_ + i - 1) % kSteps];
      if (s.at <= cut) return s.limit;
    }
    return base_;
  }
  std::uint64_t latest() const { return count_ == 0 ? base_ : steps_[(first_ + count_ - 1) % kSteps].limit; }

 private:
  // Credit goes out in steps of at least half the initial window, so a
  // round trip holds a few of them on any path this sizing reaches.
  static constexpr std::size_t kSteps = 16;
  struct Step {
    std::uint64_t at = 0, limit = 0;
  };
  Step steps_[kSteps]{};
  std::size_t first_ = 0, count_ = 0;
  std::uint64_t base_;
};

// The headroom the peer had by the limit it knew of (0 when it had none).
inline std::uint64_t peer_headroom(std::uint64_t known_limit, std::uint64_t received) {
  return known_limit > received ? known_limit - received : 0;
}

// Whether the window is sized again: once the reader has read half of it
// since the last time.
inline bool rx_window_due(std::uint64_t read_since, std::uint64_t window) { return read_since >= window / 2; }

// The receiving side's bookkeeping for sized_rx_window: the least credit
// the peer had left since the window was last sized, and when it is sized
// again.
class RxWindowSizer {
 public:
  // Data arrived: the peer has `headroom` bytes of credit left.
  void arrived(std::uint64_t headroom) { least_headroom_ = std::min(least_headroom_, headroom); }
  // The reader read `n` more bytes of a connection whose window is
  // `window` (the peer then had `headroom` left): the window from now on.
  std::uint64_t read(std::uint64_t n, std::uint64_t window, std::uint64_t headroom, std::uint64_t floor,
                     std::uint64_t ceiling) {
    read_since_ += n;
    if (n == 0 || !rx_window_due(read_since_, window)) return window;
    const std::uint64_t least = std::min(least_headroom_, headroom);
    const std::uint64_t next = sized_rx_window({window, least}, floor, ceiling);
    read_since_ = 0;
    least_headroom_ = UINT64_MAX;
    return next;
  }

 private:
  std::uint64_t read_since_ = 0;
  std::uint64_t least_headroom_ = UINT64_MAX;
};

// Bytes that wait unread on a stream no reader is reading (a stream the
// application has not taken yet, or one it holds and never reads: a late
// data lane of a finished file, the streams of a speed test it stopped)
// would otherwise keep their part of the connection's window for good. A
// window sized to the path is small, and one such stream can fill it: the
// peer then stops sending on every stream of the connection, and the
// readers that do read wait for ever. Bytes count as parked once their
// stream has not been read for kParkedAfter.
inline constexpr std::uint64_t kParkedAfter = 500'000'000;  // 0.5 s, in ns
// At most this much credit is given beyond the window for parked bytes
// (what a connection could hold unread before windows were sized).
inline constexpr std::uint64_t kParkedCeiling = 64u << 20;

// The credit given to the peer beyond the window for parked bytes, from
// `given` (what was given for them so far), `parked` (the bytes parked now)
// and `headroom` (the credit the peer has left): raised to the parked bytes
// (at most kParkedCeiling) while the peer is short of credit (within an
// eighth of the window of its end), so the streams that are read go on;
// lowered as parked bytes are read or dropped (their credit then comes back
// through the reads, and this much of it is kept); otherwise unchanged.
inline std::uint64_t parked_credit(std::uint64_t given, std::uint64_t parked, std::uint64_t headroom,
                                   std::uint64_t window) {
  const std::uint64_t capped = std::min(parked, kParkedCeiling);
  if (capped > given && headroom <= window / 8) return capped;
  return std::min(given, capped);
}

// Whether the parked bytes need counting at all: parked_credit moves the
// credit only while some is given for them (to lower it) or while the peer
// is short of credit (to raise it); otherwise it keeps none whatever is
// parked. A connection that receives little (the sender of many small files
// hears only control frames) then skips a look at every stream it holds on
// each pass of its engine.
inline bool parked_count_needed(std::uint64_t given, std::uint64_t headroom, std::uint64_t window) {
  return given > 0 || headroom <= window / 8;
}

// The bytes a connection may hold written and not yet acknowledged: twice
// what may be in flight, `in_flight_room` (the smaller of the congestion
// window and the peer's flow-control window), at least kSendBufferFloor,
// at most `ceiling`.
inline std::uint64_t send_buffer_limit(std::uint64_t in_flight_room, std::uint64_t ceiling) {
  const std::uint64_t want = std::max(kSendBufferFloor, 2 * in_flight_room);
  return std::min(want, ceiling);
}

// The smaller of the congestion window and the peer's flow-control window
// (bytes in flight plus the credit it has left), as send_buffer_limit takes
// it; 0 figures (not known yet) give the floor.
inline std::uint64_t in_flight_room(std::uint64_t cwnd, std::uint64_t in_flight, std::uint64_t peer_credit_left) {
  return std::min(cwnd, in_flight + peer_credit_left);
}

// Spent send buffers of `buffer_bytes` each that a connection keeps for the
// next writes: as many as the room between what it holds and its limit
// takes, rounded up, and one more for each of its `streams`. A writer woken
// with less room than a buffer fills a short one and puts the rest of its
// piece into the next, so each stream may hold a buffer that is only partly
// counted in `held`; a pool sized by bytes alone then dropped buffers on
// every acknowledgement that the writers took fresh again a moment later
// (a third of them, each zeroed before the file read filled it). What it
// holds and keeps together then stay within the limit and a buffer more
// per stream (the caller caps the pool as a whole).
inline std::size_t tx_pool_keep(std::uint64_t limit, std::uint64_t held, std::size_t buffer_bytes,
                                std::size_t streams) {
  if (buffer_bytes == 0) return 0;
  const std::uint64_t room = held >= limit ? 0 : limit - held;
  return static_cast<std::size_t>((room + buffer_bytes - 1) / buffer_bytes) + streams;
}

// Whether a spent send buffer of `capacity` goes back to a pool of
// `pooled` buffers of `buffer_bytes` that keeps `keep`: only one of the
// pool's size.
inline bool pool_takes(std::size_t capacity, std::size_t buffer_bytes, std::size_t pooled, std::size_t keep) {
  return capacity == buffer_bytes && pooled < keep;
}

// Received datagrams wait in at most `limit` bytes (the settings' datagram
// receive buffer): while `held` bytes in `count` datagrams are more, the
// oldest is dropped; the newest is always kept, however large.
inline bool datagrams_over(std::uint64_t held, std::uint64_t limit, std::size_t count) {
  return held > limit && count > 1;
}

// A connection that has held nothing unacknowledged for this long gives its
// kept buffers back: a transfer that pauses, or a link that only carries
// control messages between files, holds no send memory.
inline constexpr std::uint64_t kIdleBufferRelease = 1'000'000'000;  // 1 s, in ns
inline bool release_idle_buffers(std::uint64_t held, std::uint64_t idle_since_ns, std::uint64_t now_ns) {
  return held == 0 && now_ns >= idle_since_ns && now_ns - idle_since_ns >= kIdleBufferRelease;
}

}  // namespace zorva::transport::quic
