// Bursts of the pacing clock when the engine wakes late.
//
// ngtcp2 paces a connection with one deadline: after a burst of B bytes,
// ngtcp2_conn_update_pkt_tx_time(ts) puts the next send at ts + B / rate,
// where rate is the controller's pacing rate or, when it sets none (CUBIC),
// 1.25 x cwnd / smoothed RTT. The engine serves that deadline from its timer.
// On a loaded machine the thread wakes late, and each late start is lost
// sending time, because the next deadline counts from the late start: four
// 16 KiB packets every 0.17 ms (one GSO batch, the send quantum) lose most of
// their rate to wake-ups 0.2-1 ms late, and the window is never filled (on a
// loaded machine a fifth to a half of it was in flight, with data waiting).
//
// So a burst that starts after its deadline, when the burst before it ended
// at its size limit with data left (paced, not idle: an idle sender is owed
// nothing), also carries the bytes the delay owed, for at most
// kMaxPaceCatchUp of delay, and is charged from the deadline it missed. The
// average rate stays the pacing rate, and ngtcp2's congestion window still
// bounds what is in flight.
// Pure: no clock; the caller passes the times and the connection's figures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zorva::transport::quic {

// The longest delay a late burst makes up for, in nanoseconds.
inline constexpr std::uint64_t kMaxPaceCatchUp = 2'000'000;  // 2 ms

// The rate ngtcp2 paces at, in bytes per nanosecond (0: unknown).
inline double pacing_rate(double controller_rate, std::uint64_t cwnd, std::uint64_t smoothed_rtt_ns) {
  if (controller_rate > 0) return controller_rate;
  if (smoothed_rtt_ns == 0) return 0;
  return static_cast<double>(cwnd) / static_cast<double>(smoothed_rtt_ns) * 1.25;
}

// The round trip the pacing clock divides the window by: the smoothed RTT,
// except in slow start (no loss yet: `slow_start`), where it is at most
// twice the latest sample (or the least, when that is larger). The first
// samples of a connection come from its handshake, where the peer's
// certificate work and the set-up of its endpoint count as path delay (the
// acknowledgement delay is not taken off in those packet spaces): on a loaded
// loopback the handshake's sample read up to 20-30 ms against 0.1-0.4 ms
// after it, and the smoothed RTT, which takes an eighth of each new sample,
// stayed above 5 ms for the first tens of round trips. Paced by it, the
// 700 kB catalog of 4,000 files crossed in bursts 6-18 ms apart, each
// acknowledged within half a millisecond.
// In slow start the window doubles each round trip whatever the pacing, so
// the latest samples set its pace there; afterwards, the smoothed RTT as
// before. No sample yet (`latest_ns` 0): the smoothed RTT. Pure.
inline std::uint64_t pacing_rtt(std::uint64_t smoothed_ns, std::uint64_t latest_ns, std::uint64_t min_ns,
                                bool slow_start) {
  if (!slow_start || latest_ns == 0) return smoothed_ns;
  const std::uint64_t recent = 2 * std::max(latest_ns, min_ns == UINT64_MAX ? 0 : min_ns);
  return std::min(smoothed_ns, recent);
}

// The time to take off the start of a burst handed to ngtcp2's pacing
// clock, which paces at `lib_rate`, so that its next deadline for `bytes`
// falls where `rate` puts it (0 when `rate` is not faster, or either is
// unknown). Pure.
inline std::uint64_t pace_lead(std::uint64_t bytes, double lib_rate, double rate) {
  if (lib_rate <= 0 || rate <= lib_rate) return 0;
  const double lead = static_cast<double>(bytes) / lib_rate - static_cast<double>(bytes) / rate;
  return lead > 0 ? static_cast<std::uint64_t>(lead) : 0;
}

// The deadline ngtcp2 sets after a burst of `bytes` charged from `from`.
inline std::uint64_t pace_deadline(std::uint64_t from, std::uint64_t bytes, double rate) {
  if (rate <= 0) return from;
  return from + static_cast<std::uint64_t>(static_cast<double>(bytes) / rate);
}

struct PaceStart {
  std::uint64_t charge_from = 0;  // the time the burst's bytes are paced from
  std::uint64_t extra_bytes = 0;  // owed by the delay, on top of the quantum
};

// A burst that starts at `start`; `due` is the deadline the last burst left,
// `paced` whether that burst ended at its size limit with data left.
inline PaceStart pace_start(std::uint64_t start, std::uint64_t due, bool paced, double rate) {
  if (!paced || start <= due || rate <= 0) return {start, 0};
  const std::uint64_t late = std::min(start - due, kMaxPaceCatchUp);
  return {start - late, static_cast<std::uint64_t>(static_cast<double>(late) * rate)};
}

// The longest burst at the pacing rate where something between the two
// sockets may queue it: BBR's send quantum (pacing rate x 1 ms, at most
// 64 KiB). ngtcp2's own quantum on a long path is 64 KiB however slow the
// pacing (seen at 21 MB/s across 100 ms, where 1 ms is 21 KB): a subflow
// paced at 7 MB/s would send 45 packets back to back every 9 ms, and a hop
// with a shallow queue may drop the end of each such burst. Each burst
// costs the sender a wake-up by the pacing clock; bursts of 2 ms took a
// tenth off the sender's CPU on a lossy long path but ran up to a tenth
// slower there, so the quantum stays.
inline constexpr std::uint64_t kBurstTime = 1'000'000;  // 1 ms

// The bytes a burst starts with: the controller's send quantum, at most what
// the pacing rate sends in kBurstTime but never under two packets of
// `packet` bytes; or, with a burst interval, what the pacing rate sends in
// `interval_ns` when that is more than the quantum. Each burst costs the
// engine a wake-up, late by the machine's scheduling delay; on a path where
// nothing between the two sockets queues a burst (a route of the local
// machine), fewer and larger bursts keep the window full with fewer of them.
inline std::uint64_t burst_bytes(std::uint64_t quantum, double rate, std::uint64_t interval_ns, std::size_t packet) {
  if (rate <= 0) return quantum;
  if (interval_ns > 0) return std::max(quantum, static_cast<std::uint64_t>(rate * static_cast<double>(interval_ns)));
  const auto at_rate = static_cast<std::uint64_t>(rate * static_cast<double>(kBurstTime));
  return std::min(quantum, std::max<std::uint64_t>(at_rate, 2 * static_cast<std::uint64_t>(packet)));
}

// Packets in a burst of `bytes` (the send quantum plus what a delay owed) of
// packets up to `packet` bytes: at least one, at most `most`.
inline std::size_t burst_packets(std::uint64_t bytes, std::size_t packet, std::size_t most) {
  const std::uint64_t n = bytes / std::max<std::size_t>(packet, 1);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(n, 1, std::max<std::size_t>(most, 1)));
}

}  // namespace zorva::transport::quic
