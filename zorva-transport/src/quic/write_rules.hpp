// The decisions of the QUIC write pass around each packet it asks ngtcp2 to
// write: which of a stream's bytes the call is offered, whether its FIN
// goes with them, and what the pass does after the call.
//
// A stream's unsent bytes are handed over as they lie in its send chunks
// (no copy), from the next unsent offset, at most `out.size()` chunks per
// call; its FIN goes along when the call is offered everything up to the
// stream's end (or nothing is left but the FIN).
//
// After a call the pass goes on with the next packet when ngtcp2 only
// filled part of one (it asks for more), when a datagram was refused (the
// peer takes none of that size, or none at all: it is dropped), when the
// stream's flow control blocked it (it waits for the next pass) or when
// the stream can no longer send (the peer stopped it). A packet written
// joins the batch; a call that wrote nothing ends the burst; any other
// error ends the connection.
// Pure: the caller maps ngtcp2's results to WriteCode.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zorva::transport::quic {

// What one ngtcp2 write call returned.
enum class WriteCode : std::uint8_t {
  Wrote,    // a packet of the returned size
  Nothing,  // nothing to write now (congestion, pacing, or no data)
  More,     // the packet has room for more frames
  Blocked,  // the stream's flow-control credit is used up
  Shut,     // the stream cannot send any more (stopped, or gone)
  Refused,  // the datagram is not accepted (too large, or not supported)
  Fatal,    // the connection cannot go on
};

// The write pass's next step after a call.
enum class WriteStep : std::uint8_t {
  Packet,   // a packet was written: into the batch
  Again,    // try the next packet
  Skip,     // the stream waits for the next pass (flow control), try the next packet
  Stopped,  // the stream can no longer send, try the next packet
  End,      // the burst is over
  Fail,     // the connection failed
};

inline WriteStep write_step(WriteCode code, bool datagram, bool with_stream) {
  switch (code) {
    case WriteCode::Wrote: return WriteStep::Packet;
    case WriteCode::Nothing: return WriteStep::End;
    case WriteCode::More: return WriteStep::Again;
    case WriteCode::Blocked: return !datagram && with_stream ? WriteStep::Skip : WriteStep::Fail;
    case WriteCode::Shut: return !datagram && with_stream ? WriteStep::Stopped : WriteStep::Fail;
    case WriteCode::Refused: return datagram ? WriteStep::Again : WriteStep::Fail;
    case WriteCode::Fatal: return WriteStep::Fail;
  }
  return WriteStep::Fail;
}

// Whether the datagram at the front of the queue leaves it after a call:
// ngtcp2 took it into the packet, or it can never be sent.
inline bool datagram_leaves_queue(WriteCode code, bool accepted) { return accepted || code == WriteCode::Refused; }

// Datagrams and the congestion window. ngtcp2 arms its probe timer (PTO)
// only for packets that carry frames it would send again; a packet of
// DATAGRAM frames alone does not count. A window filled with such packets
// and lost whole (one dropped burst) is then never acknowledged, never
// declared lost and never probed: nothing may be sent, and the connection
// sends datagrams no more. So datagrams leave the last `reserve` bytes of
// the window free while ngtcp2 has no probe timer, and when the window
// stays full for a probe timeout one datagram goes into that room as this
// side's own probe: its acknowledgement lets ngtcp2 declare the lost ones
// lost, which frees the window. A probe leaves room for the next, should
// it be lost too: where the next datagram's packet would not, an empty
// datagram goes instead. Packets that ngtcp2 probes itself (the timer is
// armed) leave the whole window to datagrams, as before.
struct DatagramWindow {
  std::uint64_t cwnd = 0;
  std::uint64_t in_flight = 0;
  bool probe_timer = false;      // ngtcp2's loss-detection timer is armed
  std::uint64_t packet = 0;      // the largest packet the connection sends
};

// The room kept free: three eighths of the window. A congestion event of
// CUBIC, the default controller, takes less than that off the window (it
// keeps 0.7 of it, once per round trip), so the packets still in flight
// after it leave room for a probe.
inline std::uint64_t datagram_reserve(const DatagramWindow& w) { return w.cwnd / 8 * 3; }

// The room an empty probe takes at most: a packet of an empty datagram,
// with the acknowledgement that may go along.
inline constexpr std::uint64_t kDatagramProbeRoom = 256;

// Whether the window has no room left for a probe.
inline bool datagram_window_full(const DatagramWindow& w) { return w.in_flight + kDatagramProbeRoom >= w.cwnd; }

// What the waiting datagrams may do now. `stalled_since` is when they last
// found the window full without a probe timer (kNoDatagramStall: they did
// not), `pto` ngtcp2's probe timeout; both are updated here: a probe that
// goes starts the next wait.
enum class DatagramGo : std::uint8_t {
  Hold,   // wait
  Send,   // the front datagram goes (as a probe, too, where it leaves room)
  Probe,  // an empty datagram goes first, as the probe
};
inline constexpr std::uint64_t kNoDatagramStall = UINT64_MAX;
inline DatagramGo datagram_may_go(const DatagramWindow& w, std::uint64_t now, std::uint64_t pto,
                                  std::uint64_t& stalled_since) {
  if (w.probe_timer || w.in_flight + datagram_reserve(w) < w.cwnd) {
    stalled_since = kNoDatagramStall;
    return DatagramGo::Send;
  }
  if (stalled_since == kNoDatagramStall || now < stalled_since) {
    stalled_since = now;
    return DatagramGo::Hold;
  }
  if (now - stalled_since < pto || datagram_window_full(w)) return DatagramGo::Hold;
  stalled_since = now;
  return w.in_flight + w.packet + kDatagramProbeRoom < w.cwnd ? DatagramGo::Send : DatagramGo::Probe;
}

// `wait` after `since` (kNoDatagramStall when `since` is, or past the end
// of time).
inline std::uint64_t due_after(std::uint64_t since, std::uint64_t wait) {
  if (since == kNoDatagramStall) return kNoDatagramStall;
  return wait > kNoDatagramStall - since ? kNoDatagramStall : since + wait;
}

// When a datagram held by datagram_may_go may go as a probe.
inline std::uint64_t datagram_probe_due(std::uint64_t stalled_since, std::uint64_t pto) {
  return due_after(stalled_since, pto);
}

// A window that stays without room for a probe while no probe timer runs
// does not open again: what is in flight is datagrams alone, lost (a
// persistent congestion event takes any controller down to two packets,
// below the room kept above), and nothing the peer would acknowledge can
// go. The connection is then ended, for the application to go on without
// datagrams, once the state has lasted four probe timeouts and at least a
// second: acknowledgements of datagrams that did arrive come well within
// that.
inline constexpr std::uint64_t kWedgeFloor = 1'000'000'000;
inline std::uint64_t window_wedge_wait(std::uint64_t pto) {
  return std::max(kWedgeFloor, pto > UINT64_MAX / 4 ? UINT64_MAX : 4 * pto);
}

// Whether the window is wedged now. `full`: the bytes in flight leave no
// room for a probe (datagram_window_full, or the send gate is shut);
// `wedged_since` is when it was first seen so (kNoDatagramStall: it is
// not), updated here.
inline bool window_wedged(const DatagramWindow& w, bool full, std::uint64_t now, std::uint64_t pto,
                          std::uint64_t& wedged_since) {
  if (w.probe_timer || w.in_flight == 0 || !full) {
    wedged_since = kNoDatagramStall;
    return false;
  }
  if (wedged_since == kNoDatagramStall || now < wedged_since) {
    wedged_since = now;
    return false;
  }
  return now - wedged_since >= window_wedge_wait(pto);
}

// When a window seen wedged since `wedged_since` is due to end the connection.
inline std::uint64_t window_wedge_due(std::uint64_t wedged_since, std::uint64_t pto) {
  return due_after(wedged_since, window_wedge_wait(pto));
}

// The packets one burst holds at most: 64, and one send batch's count.
inline std::size_t burst_packet_cap(std::size_t max_segments) {
  return std::min<std::size_t>(64, std::max<std::size_t>(1, max_segments));
}

// A stream's bytes offered to one write call.
struct StreamRun {
  std::size_t vecs = 0;      // chunks filled into `out`
  bool with_fin = false;     // the FIN goes with them
};

// The unsent bytes of a stream whose `chunks` start at offset `base` and end
// at `end`, from offset `sent`, into `out` (ngtcp2_vec-like: base, len);
// `fin_wanted`: the application finished the stream.
template <class Chunks, class Vec>
StreamRun stream_run(Chunks& chunks, std::uint64_t base, std::uint64_t sent, std::uint64_t end, bool fin_wanted,
                     std::span<Vec> out) {
  StreamRun r;
  std::uint64_t run_end = 0;
  for (auto& ch : chunks) {
    const std::uint64_t ch_end = base + ch.size();
    if (sent < ch_end) {
      const std::uint64_t from = std::max(sent, base);
      out[r.vecs].base = ch.data() + (from - base);
      out[r.vecs].len = static_cast<std::size_t>(ch_end - from);
      run_end = ch_end;
      if (++r.vecs == out.size()) break;
    }
    base = ch_end;
  }
  r.with_fin = fin_wanted && (r.vecs == 0 || run_end == end);
  return r;
}

}  // namespace zorva::transport::quic
