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
