// Probing a path that has come back.
//
// While nothing acknowledges its packets, a QUIC sender probes the path at
// each probe timeout (PTO) and doubles the timeout every time (RFC 9002
// section 6.2), without a bound in ngtcp2: across a cut of 10 s, a path of
// 1 ms round trip is probed 27 ms, 81 ms, ... 6.9 s after its last
// acknowledgement and then not until 13.8 s, a path of 100 ms not from 8 s
// to 16 s. A path that came back at 10 s stayed unused for up to as long
// again, on every connection (each subflow of a bonded link backs off on
// its own), and the receiver waited with it.
//
// The peer's packets show when the path is back: its own probes and
// keep-alives (the receiver of a transfer sends a keep-alive 10 s after it
// last heard anything, then probes from a short timeout of its own). So a
// packet that arrives while this side's next probe is more than
// kProbeGapOnArrival away, and that did not end the back-off itself (it
// acknowledged nothing new), fires the probe at once: its acknowledgement
// comes one round trip later, ends the back-off, lets the congestion
// controller start again from what the losses left it, and the data flows.
// Probes of ordinary losses are milliseconds apart and never moved.
//
// Pure: the caller passes ngtcp2's loss-detection figures.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorva::transport::quic {

inline constexpr std::uint64_t kProbeGapOnArrival = 1'000'000'000;  // 1 s, in ns
inline constexpr std::uint64_t kNoTime = UINT64_MAX;

struct ProbeClock {
  std::uint64_t probe_timer = kNoTime;  // ngtcp2's loss-detection deadline (kNoTime: none)
  std::size_t probes = 0;               // probe timeouts in a row (the back-off's exponent)
  std::uint64_t loss_time = kNoTime;    // a packet due to be declared lost by time
};

// Whether a packet that arrived at `now` (and was read) fires the probe
// timer at once. A deadline for a loss by time (RFC 9002 section 6.1.2) is
// never moved: firing it early would declare packets lost that may yet be
// acknowledged.
inline bool probe_on_arrival_due(std::uint64_t now, const ProbeClock& c) {
  if (c.probes == 0 || c.probe_timer == kNoTime || c.loss_time != kNoTime) return false;
  return c.probe_timer > now && c.probe_timer - now > kProbeGapOnArrival;
}

}  // namespace zorva::transport::quic

namespace zorva::transport::quic {

// The other half: the receiver of a transfer has nothing of its own in
// flight, and its keep-alive goes out once, 10 s after it last heard the
// peer. So a side whose peer went quiet in the middle of its traffic (its
// packets came less than kQuietProbeInterval apart, then none for that
// long) sends a probe of its own every kQuietProbeInterval until it hears
// the peer again, for at most kQuietProbeFor: an empty datagram, which
// the peer's core drops and acknowledges, and whose arrival fires the
// peer's own probe (above). A link that idles between keep-alives (its
// packets 10 s apart) is never probed this way.
inline constexpr std::uint64_t kQuietProbeInterval = 1'000'000'000;  // 1 s
inline constexpr std::uint64_t kQuietProbeFor = 60'000'000'000;      // 60 s

struct Heard {
  std::uint64_t last = kNoTime;        // the latest packet from the peer
  std::uint64_t gap = kNoTime;         // the time between the two latest
  std::uint64_t last_probe = kNoTime;  // this side's latest probe since then

  void heard(std::uint64_t now) {
    gap = last == kNoTime || now < last ? kNoTime : now - last;
    last = now;
    last_probe = kNoTime;
  }
};

// When this side's next probe of a quiet peer is due (kNoTime: none).
inline std::uint64_t quiet_probe_deadline(const Heard& h) {
  if (h.last == kNoTime || h.gap == kNoTime || h.gap >= kQuietProbeInterval) return kNoTime;
  const std::uint64_t from = h.last_probe == kNoTime ? h.last : h.last_probe;
  const std::uint64_t due = from + kQuietProbeInterval;
  return due > h.last + kQuietProbeFor ? kNoTime : due;
}

inline bool quiet_probe_due(std::uint64_t now, const Heard& h) {
  const std::uint64_t due = quiet_probe_deadline(h);
  return due != kNoTime && now >= due;
}

}  // namespace zorva::transport::quic
