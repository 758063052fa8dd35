// The rules by which the QUIC shell hands work between the application's
// tasks and the endpoint's engine thread, and re-arms the engine's one timer.
//
// Every hand-off between threads costs a wake-up (a futex or an eventfd
// write, and a context switch when the other side sleeps), so each is made
// only when the other side would otherwise wait for it:
//   - a reader is woken once the part it asked for is there, the stream
//     ended, or the connection holds much unread data (the peer may be
//     about to stop at the connection's window and never send the rest);
//   - a writer whose stream's send buffer is full is woken once a step of
//     it is free again, and one waiting for the connection's shared send
//     window once a step of that is free, not at every acknowledgement;
//   - the timer is moved only when the deadline moves earlier; a deadline
//     already passed is handled in the running pass, without a round trip
//     through the timer; while the socket refuses packets a passed deadline
//     waits for the pass that runs once it is writable (a pacing deadline
//     that only a send can serve would otherwise fire again at once, for as
//     long as the socket stays full);
//   - a batch the socket refused is tried again once it reports writable;
//     refused again right after that (ENOBUFS answers while poll reports
//     room: the kernel is short of buffers, not of socket space), the next
//     try waits a growing pause first, so that the engine does not spin on
//     wait/send while the kernel drains.
//   - bytes written wait for the engine's next pass instead of waking it
//     while enough is in flight: its acknowledgements (or the loss timer)
//     run that pass soon by itself. Anything else (credit for bytes read, a
//     FIN, a dropped stream, datagrams, a close) wakes it.
// Pure: no clock, no lock; the caller passes the counters it holds.
#pragma once

#include <algorithm>
#include <cstdint>

namespace zorva::transport::quic {

// Room a full send buffer must have again before its writer is woken.
inline constexpr std::uint64_t kWakeStep = 1u << 20;

// A waiting reader of one stream.
struct ReaderView {
  std::uint64_t avail = 0;    // bytes received on the stream so far
  std::uint64_t wake_at = 0;  // the reader wants them up to here
  bool ended = false;         // FIN or reset received
  std::uint64_t conn_unread = 0;   // received and not read, all streams
  std::uint64_t conn_window = 0;   // the connection's receive window
};
// Much held unread on a connection: a quarter of its window. Every waiting
// reader that has bytes of its own to read then takes them.
inline bool much_unread(std::uint64_t conn_unread, std::uint64_t conn_window) {
  return conn_unread >= conn_window / 4;
}
inline bool reader_wakes(const ReaderView& r) {
  return r.avail >= r.wake_at || r.ended || much_unread(r.conn_unread, r.conn_window);
}

// Where a reader that asks for `want` bytes (at least 1) from offset `read`
// wants to be woken: the whole part, but never more than a quarter of the
// stream's window (the peer cannot send more before credit comes back).
inline std::uint64_t reader_wake_at(std::uint64_t read, std::uint64_t want, std::uint64_t stream_window) {
  return read + std::clamp<std::uint64_t>(want, 1, std::max<std::uint64_t>(1, stream_window / 4));
}

// The unacknowledged bytes below which a writer waiting on a full stream
// buffer of `buffer` bytes is woken.
inline std::uint64_t writer_wake_below(std::uint64_t buffer) {
  return buffer - std::min(kWakeStep, buffer / 4);
}

// Whether a writer waiting on its stream's full send buffer is woken: no
// more than `wake_below` of what it wrote is unacknowledged.
inline bool writer_wakes(std::uint64_t written, std::uint64_t acked, std::uint64_t wake_below) {
  return written - acked <= wake_below;
}

// Writers waiting for the connection's shared send window wake once a step
// of it is free.
inline bool budget_frees(std::uint64_t buffered, std::uint64_t window) {
  return buffered + std::min(kWakeStep, window / 4) <= window;
}

// In flight, at least, for written bytes to wait for the engine's next pass.
inline constexpr std::uint64_t kPassDueInFlight = 128u << 10;
inline bool write_waits_for_pass(std::uint64_t bytes_in_flight) { return bytes_in_flight >= kPassDueInFlight; }

// A stream opened by the peer in one direction only (bit 0x2 of its ID,
// RFC 9000 section 2.1): this side only receives on it.
inline bool stream_is_uni(std::int64_t id) { return (id & 2) != 0; }

// The engine's one timer after a pass.
enum class TimerStep : std::uint8_t {
  Keep,    // leave it as it is
  Arm,     // move it to the deadline
  RunNow,  // the deadline has passed: handle it in this pass
};
inline TimerStep plan_timer(std::uint64_t armed, std::uint64_t next, std::uint64_t now, bool blocked,
                            bool ran_now) {
  if (next <= now) {
    // Handled once per pass; one still due after that goes through the
    // timer, so a deadline that does not move cannot spin the pass.
    if (blocked) return TimerStep::Keep;
    if (!ran_now) return TimerStep::RunNow;
  }
  return next < armed ? TimerStep::Arm : TimerStep::Keep;
}

// The pause before the next try of a refused batch, in nanoseconds, after
// `refusals` refusals in a row since the socket last took one (the first
// refusal only waits for the socket to report writable): `first`, doubled
// at each further refusal, at most `longest`.
struct SendRetry {
  std::uint64_t first = 100'000;        // 0.1 ms
  std::uint64_t longest = 10'000'000;   // 10 ms
};
inline std::uint64_t send_retry_pause(std::uint32_t refusals, const SendRetry& r) {
  if (refusals <= 1 || r.first == 0) return 0;
  const std::uint32_t doublings = std::min<std::uint32_t>(refusals - 2, 40);
  const std::uint64_t cap = std::max(r.first, r.longest);
  return (cap >> doublings) < r.first ? cap : std::min(cap, r.first << doublings);
}

}  // namespace zorva::transport::quic
