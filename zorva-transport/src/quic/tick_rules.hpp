// When a QUIC endpoint's engine runs its I/O in ticks instead of per event.
//
// Event-driven, the engine of a receiving endpoint wakes for nearly every
// arrival on its socket: on a long path at a modest rate (16 MB/s across
// 100 ms is 13 thousand packets a second) the packets come one or two at a
// time, and each wake-up costs a readiness wait, a receive call that finds
// the socket empty again, context switches, and, whenever the reader gives
// credit back, a wake-up of the engine from the reader's thread.
//
// So while every connection of an endpoint runs on a long path (its
// smallest round trip seen is at least kTickRttFloor) and only receives
// (it has no more than a few packets of its own in flight: its
// acknowledgements are not counted, its credit frames are small), the
// engine wakes once per tick instead: it drains the socket (which then
// reports no readiness), takes the readers' credit, handles every deadline
// passed, writes what is due (one acknowledgement for the tick's packets)
// and sleeps until the next tick. A tick is a 32nd of the round trip, at
// least 0.5 ms and at most 4 ms, so what it delays (an acknowledgement, a
// credit) costs the connection a 32nd of its round trip (a 20th on the
// shortest path served, 10 ms). Every tick that received data sends an
// acknowledgement, which costs both ends a send, a wake-up of the sender
// and the sender's reading of it: measured at 100 ms and 1 % loss, ticks
// of a 32nd (3.1 ms) instead of a 64th cost the receiver a tenth less CPU;
// ticks of a 16th cost a tenth of the rate.
//
// A sending endpoint stays event-driven: there the delay of every reaction
// to an acknowledgement adds up (measured at 100 ms and 1 % loss: a tenth
// less rate when the sender ran in ticks too), and its wake-ups are already
// paced bursts of several packets. Short paths (loopback, a LAN) stay
// event-driven: there a tick would be a large share of the round trip.
// Pure: no clock; the caller passes the connections' figures.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace zorva::transport::quic {

// The smallest round trip of a path served in ticks, in nanoseconds.
inline constexpr std::uint64_t kTickRttFloor = 10'000'000;  // 10 ms
inline constexpr std::uint64_t kShortestTick = 500'000;     // 0.5 ms
inline constexpr std::uint64_t kLongestTick = 4'000'000;    // 4 ms
// The most packets of its own a receiving connection has in flight.
inline constexpr std::uint64_t kTickInFlightPackets = 4;
// Ticks in a row with nothing received or sent before the engine waits for
// events again (an idle connection is not woken a thousand times a second).
inline constexpr std::uint32_t kIdleTicks = 8;

// A connection closed or gone has no say in the endpoint's tick.
inline constexpr std::uint64_t kNoTickYet = ~std::uint64_t{0};

// One connection as the tick rule sees it.
struct TickView {
  bool closed = false;          // closing or gone: it sends nothing more
  bool ready = false;           // handshake done
  std::uint64_t min_rtt = 0;    // smallest round trip seen, ns (0: none yet)
  std::uint64_t in_flight = 0;  // bytes of its own packets in flight
  std::size_t packet = 0;       // largest packet it sends
};

// The tick of a connection alone: 0 (events) unless it only receives, on a
// long path; kNoTickYet when it is closed.
inline std::uint64_t conn_tick(const TickView& c) {
  if (c.closed) return kNoTickYet;
  if (!c.ready || c.min_rtt < kTickRttFloor) return 0;
  if (c.in_flight > kTickInFlightPackets * std::max<std::size_t>(c.packet, 1)) return 0;
  return std::clamp<std::uint64_t>(c.min_rtt / 32, kShortestTick, kLongestTick);
}

// The endpoint's tick from the tick of each connection in turn: the
// shortest, and 0 (events) as soon as one has none. `so_far` starts at
// kNoTickYet; it is still that when every connection is closed (or there
// is none), which means events too.
inline std::uint64_t endpoint_tick(std::uint64_t so_far, const TickView& c) {
  return std::min(so_far, conn_tick(c));
}

// The times a sending endpoint on a long path wakes at: its timer (the
// pacing clock's next step, mostly) rounds each deadline up to the next
// multiple of kWakeGrid of the steady clock. On a long path a subflow sends
// a burst of a few packets about every millisecond, and most of its
// engine's CPU goes to the wake-up rather than the packets; endpoints that
// share one engine thread (the subflows of one upgrade on a long path) then
// wake together: one wake-up serves every endpoint due in the same slot,
// where each would otherwise wake on its own. A burst that starts up to a
// slot late carries what the delay owed (pacing_rules.hpp), so the rate
// stays; against a round trip of at least kTickRttFloor the delay is at
// most a twentieth. Short paths keep their exact deadlines (0: no grid).
inline constexpr std::uint64_t kWakeGrid = 500'000;  // 0.5 ms

// The grid of a connection alone: kWakeGrid on a long path, else 0;
// kNoTickYet (no say) when it is closed.
inline std::uint64_t conn_wake_grid(const TickView& c) {
  if (c.closed) return kNoTickYet;
  if (!c.ready || c.min_rtt < kTickRttFloor) return 0;
  return kWakeGrid;
}

// The endpoint's grid from each connection in turn (`so_far` starts at
// kNoTickYet): none as soon as one connection has none, and none when
// every connection is closed (or there is none).
inline std::uint64_t endpoint_wake_grid(std::uint64_t so_far, const TickView& c) {
  return std::min(so_far, conn_wake_grid(c));
}

// The time the timer wakes for `deadline` on `grid` (0 or kNoTickYet: the
// deadline itself; a deadline too late to round stays as it is).
inline std::uint64_t wake_on_grid(std::uint64_t deadline, std::uint64_t grid) {
  if (grid == 0 || grid == kNoTickYet) return deadline;
  const std::uint64_t past = deadline % grid;
  if (past == 0 || deadline > ~std::uint64_t{0} - grid) return deadline;
  return deadline - past + grid;
}

}  // namespace zorva::transport::quic
