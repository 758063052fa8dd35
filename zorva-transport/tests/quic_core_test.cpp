// The QUIC core without sockets, threads or a clock: the batching rule, the
// stream scheduler, the credit and buffer rules and the shell's hand-off and timer rules
// as tables, then two endpoint cores
// wired to each other in memory on a manual clock (handshake, stream data,
// flow-control credit, batches, loss, datagrams, close).
#include "quic/buffer_rules.hpp"
#include "quic/flow_credit.hpp"
#include "quic/handoff_rules.hpp"
#include "quic/pacing_rules.hpp"
#include "quic/probe_rules.hpp"
#include "quic/quic_core.hpp"
#include "quic/stream_scheduler.hpp"
#include "quic/tick_rules.hpp"
#include "quic/tx_batcher.hpp"
#include "quic/write_rules.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <span>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/tls_identity.hpp>

namespace zt = zorva::transport;
namespace zq = zorva::transport::quic;

namespace {

// ---- the batching rule ------------------------------------------------------------

struct Pkt {
  std::size_t size;
  bool new_destination = false;
};
struct BatchCase {
  const char* name;
  std::size_t max_segments;
  std::size_t path_mtu;
  std::vector<Pkt> packets;
  std::vector<std::string> batches;  // "count x segment" of each batch in order ("1" for a single datagram)
};

std::vector<std::string> batch(const BatchCase& c) {
  constexpr std::size_t kMaxPacket = 1452;
  zq::TxBatcher b(c.max_segments, zq::kMaxBatchBytes);
  std::vector<std::string> out;
  const auto flush = [&] {
    if (b.count() == 0) return;
    out.push_back(b.count() == 1 ? "1" : std::to_string(b.count()) + "x" + std::to_string(b.segment()));
    b.clear();
  };
  for (const auto& p : c.packets) {
    if (b.flush_before(p.size, p.new_destination)) flush();
    if (b.add(p.size, c.path_mtu, kMaxPacket)) flush();
  }
  flush();
  return out;
}

TEST(QuicTxBatcher, BatchesFollowTheOffloadRule) {
  const std::vector<Pkt> five(5, Pkt{1452});
  std::vector<Pkt> many(100, Pkt{1452});
  const BatchCase cases[] = {
      {"equal packets form one batch", 64, 1452, five, {"5x1452"}},
      {"a shorter packet ends its batch", 64, 1452, {{1452}, {1452}, {300}, {1452}}, {"3x1452", "1"}},
      {"a larger packet starts a new batch", 64, 1452, {{1200}, {1200}, {1452}, {1452}}, {"2x1200", "2x1452"}},
      {"a probe above the path's size goes alone", 64, 1200, {{1200}, {1200}, {1452}, {1200}},
       {"2x1200", "1", "1"}},
      {"another destination starts a new batch", 64, 1452, {{1452}, {1452}, {1452, true}, {1452}},
       {"2x1452", "2x1452"}},
      {"the socket's segment limit cuts batches", 8, 1452, std::vector<Pkt>(20, Pkt{1452}),
       {"8x1452", "8x1452", "4x1452"}},
      // 65,000 bytes per send: 44 packets, and a 45th would not fit.
      {"the datagram limit cuts batches", 64, 1452, many, {"44x1452", "44x1452", "12x1452"}},
      {"without offload every packet is its own send", 1, 1452, {{1452}, {1452}}, {"1", "1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(batch(c), c.batches) << c.name;
}

// ---- the write pass's steps ---------------------------------------------------------

TEST(QuicWritePass, EachWriteCallLeadsToOneStep) {
  using C = zq::WriteCode;
  using S = zq::WriteStep;
  struct Case {
    const char* name;
    C code;
    bool datagram, with_stream;
    S step;
    bool datagram_leaves;  // when not accepted into the packet
  };
  const Case cases[] = {
      {"a stream packet", C::Wrote, false, true, S::Packet, false},
      {"a packet of control frames only", C::Wrote, false, false, S::Packet, false},
      {"a datagram packet", C::Wrote, true, true, S::Packet, false},
      {"nothing to send: the burst ends", C::Nothing, false, true, S::End, false},
      {"nothing to send with a datagram waiting", C::Nothing, true, false, S::End, false},
      {"room for more frames", C::More, false, true, S::Again, false},
      {"room for more after a datagram", C::More, true, false, S::Again, false},
      {"the stream's credit is used up: it waits for the next pass", C::Blocked, false, true, S::Skip, false},
      {"blocked without a stream", C::Blocked, false, false, S::Fail, false},
      {"blocked while writing a datagram", C::Blocked, true, true, S::Fail, false},
      {"the peer stopped the stream", C::Shut, false, true, S::Stopped, false},
      {"shut without a stream", C::Shut, false, false, S::Fail, false},
      {"a datagram the peer cannot take is dropped", C::Refused, true, false, S::Again, true},
      {"a refusal of stream data ends the connection", C::Refused, false, true, S::Fail, true},
      {"a fatal error", C::Fatal, false, true, S::Fail, false},
      {"a fatal error on a datagram", C::Fatal, true, false, S::Fail, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zq::write_step(c.code, c.datagram, c.with_stream), c.step) << c.name;
    EXPECT_EQ(zq::datagram_leaves_queue(c.code, false), c.datagram_leaves) << c.name;
    EXPECT_TRUE(zq::datagram_leaves_queue(c.code, true)) << c.name;  // taken into the packet
  }
  // A burst holds one send batch of packets, at most 64, at least one.
  EXPECT_EQ(zq::burst_packet_cap(0), 1u);
  EXPECT_EQ(zq::burst_packet_cap(1), 1u);
  EXPECT_EQ(zq::burst_packet_cap(10), 10u);
  EXPECT_EQ(zq::burst_packet_cap(64), 64u);
  EXPECT_EQ(zq::burst_packet_cap(128), 64u);
}

TEST(QuicWritePass, AStreamOffersItsUnsentBytesInPlaceAndItsFinWithTheLast) {
  struct Vec {
    std::uint8_t* base;
    std::size_t len;
  };
  struct Case {
    const char* name;
    std::vector<std::size_t> chunks;  // sizes, from offset `base`
    std::uint64_t base, sent;
    bool fin_wanted;
    std::size_t max_vecs;
    std::vector<std::pair<std::uint64_t, std::size_t>> offered;  // (offset, length) of each vector
    bool with_fin;
  };
  const Case cases[] = {
      {"all of one chunk", {100}, 0, 0, false, 16, {{0, 100}}, false},
      {"from inside the first chunk", {100, 50}, 0, 30, false, 16, {{30, 70}, {100, 50}}, false},
      {"sent chunks are skipped", {100, 50, 20}, 0, 120, false, 16, {{120, 30}, {150, 20}}, false},
      {"acknowledged bytes below the base", {100, 50}, 1000, 1000, false, 16, {{1000, 100}, {1100, 50}}, false},
      {"the FIN with the last bytes", {100, 50}, 0, 0, true, 16, {{0, 100}, {100, 50}}, true},
      {"only the FIN is left", {100}, 0, 100, true, 16, {}, true},
      {"nothing left and no FIN", {100}, 0, 100, false, 16, {}, false},
      {"at most the vectors one call takes", {10, 10, 10, 10}, 0, 0, false, 2, {{0, 10}, {10, 10}}, false},
      {"the FIN waits when the vectors end short of the end", {10, 10, 10}, 0, 0, true, 2, {{0, 10}, {10, 10}},
       false},
      {"the FIN goes when the last vector reaches the end", {10, 10}, 0, 0, true, 2, {{0, 10}, {10, 10}}, true},
  };
  for (const auto& c : cases) {
    std::deque<std::vector<std::uint8_t>> chunks;
    std::uint64_t end = c.base;
    for (auto n : c.chunks) {
      chunks.emplace_back(n);
      end += n;
    }
    std::vector<Vec> out(c.max_vecs);
    const auto run = zq::stream_run(chunks, c.base, c.sent, end, c.fin_wanted, std::span<Vec>(out));
    std::vector<std::pair<std::uint64_t, std::size_t>> offered;
    for (std::size_t i = 0; i < run.vecs; ++i) {
      // Each vector points into its chunk: the offset is found from there.
      std::uint64_t at = c.base;
      for (auto& ch : chunks) {
        if (out[i].base >= ch.data() && out[i].base < ch.data() + ch.size()) {
          at += static_cast<std::uint64_t>(out[i].base - ch.data());
          break;
        }
        at += ch.size();
      }
      offered.emplace_back(at, out[i].len);
    }
    EXPECT_EQ(offered, c.offered) << c.name;
    EXPECT_EQ(run.with_fin, c.with_fin) << c.name;
  }
}

// Datagram-only packets arm no probe timer in ngtcp2: a window of them lost
// whole would never be acknowledged or probed. While no timer runs the
// datagrams leave three eighths of the window free, and a window that stays
// full lets one datagram go per probe timeout as a probe of its own, one
// that leaves room for the next: the waiting datagram where it does, else
// an empty one. With a timer the whole window is theirs.
TEST(QuicWritePass, DatagramsKeepRoomForAProbeWhileNgtcp2HasNoTimer) {
  using Go = zq::DatagramGo;
  constexpr std::uint64_t kNo = zq::kNoDatagramStall;
  const std::uint64_t pto = 30'000'000;
  struct Step {
    const char* name;
    zq::DatagramWindow w;
    std::uint64_t now;
    Go go;
    std::uint64_t stalled_after;
  };
  // One connection's steps, in order: cwnd 16000, the reserve 6000,
  // packets of 1090 bytes; then the window at two packets.
  const Step steps[] = {
      {"room below the reserve", {16000, 9000, false, 1090}, 1000, Go::Send, kNo},
      {"the reserve reached: the wait starts", {16000, 10000, false, 1090}, 2000, Go::Hold, 2000},
      {"within a probe timeout", {16000, 10000, false, 1090}, 2000 + pto - 1, Go::Hold, 2000},
      {"a probe timeout later: the datagram as the probe", {16000, 10000, false, 1090}, 2000 + pto, Go::Send,
       2000 + pto},
      {"the next waits again", {16000, 11090, false, 1090}, 2000 + pto, Go::Hold, 2000 + pto},
      {"another probe timeout: another probe", {16000, 11090, false, 1090}, 2000 + 2 * pto, Go::Send,
       2000 + 2 * pto},
      {"acknowledgements freed the window", {11200, 4000, false, 1090}, 2000 + 2 * pto + 5, Go::Send, kNo},
      {"with ngtcp2's timer the whole window", {16000, 15999, true, 1090}, 2000 + 3 * pto, Go::Send, kNo},
      {"two packets' window, at its reserve: the wait starts", {2904, 1900, false, 1090}, 5 * pto, Go::Hold, 5 * pto},
      {"a datagram would leave no room: an empty probe", {2904, 1900, false, 1090}, 6 * pto, Go::Probe, 6 * pto},
      {"the next empty probe", {2904, 1950, false, 1090}, 7 * pto, Go::Probe, 7 * pto},
      {"no room left for a probe", {2904, 2700, false, 1090}, 9 * pto, Go::Hold, 7 * pto},
  };
  std::uint64_t stalled = kNo;
  for (const Step& s : steps) {
    EXPECT_EQ(zq::datagram_may_go(s.w, s.now, pto, stalled), s.go) << s.name;
    EXPECT_EQ(stalled, s.stalled_after) << s.name;
    EXPECT_EQ(zq::datagram_probe_due(stalled, pto), stalled == kNo ? kNo : stalled + pto) << s.name;
  }
  EXPECT_EQ(zq::datagram_probe_due(kNo - 5, pto), kNo);
}

// A window that lost datagrams left without room for a probe, with no
// probe timer, cannot open again: the connection ends once that has lasted
// four probe timeouts and at least a second. An acknowledgement, a timer
// or room in the window ends the watch.
TEST(QuicWritePass, AWindowFullOfDatagramsNgtcp2NeverProbesEndsTheConnection) {
  constexpr std::uint64_t kNo = zq::kNoDatagramStall;
  constexpr std::uint64_t kSec = 1'000'000'000;
  struct Step {
    const char* name;
    zq::DatagramWindow w;
    bool full;
    std::uint64_t now;
    std::uint64_t pto;
    bool wedged;
    std::uint64_t since_after;
  };
  // One connection's steps, in order: the window down to two packets
  // under three packets of datagrams.
  const Step steps[] = {
      {"room in the window", {2904, 1000, false}, false, 10, 30'000'000, false, kNo},
      {"full, no timer: the watch starts", {2904, 3270, false}, true, 20, 30'000'000, false, 20},
      {"four probe timeouts are less than the floor", {2904, 3270, false}, true, 20 + kSec - 1, 30'000'000, false, 20},
      {"a second later: wedged", {2904, 3270, false}, true, 20 + kSec, 30'000'000, true, 20},
      {"an acknowledgement freed room", {2904, 1500, false}, false, 30 + kSec, 30'000'000, false, kNo},
      {"full again: a new watch", {2904, 3270, false}, true, 40 + kSec, 30'000'000, false, 40 + kSec},
      {"a stream packet armed the timer", {2904, 4722, true}, true, 50 + kSec, 30'000'000, false, kNo},
      {"nothing in flight is no wedge", {0, 0, false}, true, 60 + kSec, 30'000'000, false, kNo},
      {"full on a long path", {2904, 3270, false}, true, 3 * kSec, 400'000'000, false, 3 * kSec},
      {"its floor is four probe timeouts", {2904, 3270, false}, true, 3 * kSec + 1'599'999'999, 400'000'000, false,
       3 * kSec},
      {"wedged on the long path", {2904, 3270, false}, true, 3 * kSec + 1'600'000'000, 400'000'000, true, 3 * kSec},
  };
  std::uint64_t since = kNo;
  for (const Step& s : steps) {
    EXPECT_EQ(zq::window_wedged(s.w, s.full, s.now, s.pto, since), s.wedged) << s.name;
    EXPECT_EQ(since, s.since_after) << s.name;
    EXPECT_EQ(zq::window_wedge_due(since, s.pto), since == kNo ? kNo : since + zq::window_wedge_wait(s.pto))
        << s.name;
  }
  EXPECT_EQ(zq::window_wedge_due(kNo - 5, 30'000'000), kNo);
  EXPECT_EQ(zq::window_wedge_wait(UINT64_MAX / 2), UINT64_MAX);
}

TEST(QuicRouting, ConnectionIdKeysTellApartIdsThatShareAPrefix) {
  const std::uint8_t a[] = {1, 2, 3, 0};
  const std::uint8_t b[20] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  const zq::CidKey three({a, 3}), four({a, 4}), again({a, 3}), longest({b, 20});
  EXPECT_EQ(three, again);
  EXPECT_EQ(zq::CidHash{}(three), zq::CidHash{}(again));
  EXPECT_NE(three, four);  // the same bytes, the fourth a zero: another ID
  EXPECT_EQ(longest.len, 20u);
  EXPECT_NE(longest, zq::CidKey({b, 19}));
}

// ---- the stream scheduler ----------------------------------------------------------

struct SchedCase {
  const char* name;
  bool fair;
  std::uint64_t quantum;
  std::map<std::int64_t, int> packets;  // what each stream has to send
  std::int64_t blocked = -1;            // a stream the peer's flow control stops in the first pass
  std::string order;                    // served streams, one letter (a = 0, b = 4, c = 8) per packet
};

std::string schedule(const SchedCase& c) {
  constexpr std::uint64_t kPacket = 1000;
  zq::StreamScheduler s(c.fair, c.quantum);
  auto left = c.packets;
  for (const auto& [id, n] : left) s.ready(id);
  std::string out;
  bool blocked_once = false;
  s.start_pass();
  for (int step = 0; step < 100; ++step) {
    auto id = s.next([&](std::int64_t i) {
      return left[i] > 0 ? zq::StreamScheduler::Can::Send : zq::StreamScheduler::Can::Nothing;
    });
    if (!id) {
      if (left.empty() || std::all_of(left.begin(), left.end(), [](auto& p) { return p.second == 0; })) break;
      s.start_pass();  // the blocked stream is tried again in the next pass
      continue;
    }
    if (*id == c.blocked && !blocked_once) {
      blocked_once = true;
      s.blocked(*id);
      continue;
    }
    out.push_back(static_cast<char>('a' + *id / 4));
    --left[*id];
    s.served(*id, kPacket);
  }
  return out;
}

TEST(QuicStreamScheduler, TurnsFollowFairnessQuantaAndBlocking) {
  const SchedCase cases[] = {
      {"fair, a quantum of one packet: packet by packet", true, 1000, {{0, 3}, {4, 3}, {8, 3}}, -1, "abcabcabc"},
      {"fair, quanta of two packets", true, 2000, {{0, 3}, {4, 3}}, -1, "aabbab"},
      {"unfair: each stream until it has nothing left", false, 1000, {{0, 2}, {4, 2}, {8, 1}}, -1, "aabbc"},
      {"a stream that ran dry leaves the ring", true, 1000, {{0, 1}, {4, 3}}, -1, "abbb"},
      {"a blocked stream waits for the next pass", true, 1000, {{0, 2}, {4, 2}}, 0, "bbaa"},
  };
  for (const auto& c : cases) EXPECT_EQ(schedule(c), c.order) << c.name;
}

// ---- the credit rule ---------------------------------------------------------------

TEST(QuicFlowCredit, CreditReturnsInStepsBoundedByTheWindows) {
  constexpr std::uint64_t M = 1u << 20;
  struct Case {
    std::uint64_t unreturned, stream_window, conn_window;
    bool waiting, due;
  };
  const Case cases[] = {
      {0, 16 * M, 64 * M, false, false},
      {(256u << 10) - 1, 16 * M, 64 * M, false, false},  // below the 256 KiB step
      {256u << 10, 16 * M, 64 * M, false, true},
      {16'383, 65'536, 64 * M, false, false},  // a small stream window: a quarter of it
      {16'384, 65'536, 64 * M, false, true},
      {1, 2, 64 * M, false, true},  // never a step the window cannot hold
      // A small connection window: a sixteenth of it.
      {M / 16 - 1, 16 * M, M, false, false},
      {M / 16, 16 * M, M, false, true},
      // A reader about to wait gives back all it holds.
      {1, 16 * M, M, true, true},
      {(256u << 10) - 1, 16 * M, 64 * M, true, true},
      {0, 16 * M, M, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zq::credit_due(c.unreturned, c.stream_window, c.conn_window, c.waiting), c.due)
        << c.unreturned << " of " << c.stream_window << "/" << c.conn_window << (c.waiting ? ", waiting" : "");
}

// ---- the buffer rules ---------------------------------------------------------------

TEST(QuicBuffers, TheReceiveWindowGrowsWhileThePeerRunsOutAndShrinksWhileItIsLeftUnused) {
  constexpr std::uint64_t M = 1u << 20;
  struct Case {
    const char* name;
    zq::RxWindowSample s;
    std::uint64_t floor, ceiling;
    std::uint64_t next;
  };
  const Case cases[] = {
      {"the peer used it all: doubled", {M, 0}, M, 8 * M, 2 * M},
      {"within an eighth of its end: doubled", {M, M / 8}, M, 8 * M, 2 * M},
      {"a little more room left: unchanged", {2 * M, M / 4 + 1}, M, 8 * M, 2 * M},
      {"just under half left: unchanged", {4 * M, 2 * M - 1}, M, 8 * M, 4 * M},
      {"never above the ceiling", {6 * M, 0}, M, 8 * M, 8 * M},
      {"at the ceiling: unchanged", {8 * M, 0}, M, 8 * M, 8 * M},
      {"half of it always left: a quarter less", {8 * M, 4 * M}, M, 8 * M, 6 * M},
      {"none of it used: a quarter less", {4 * M, 4 * M}, M, 8 * M, 3 * M},
      {"unused at the floor: unchanged", {M, M}, M, 8 * M, M},
      {"never below the floor", {M + M / 4, M}, M, 8 * M, M},
      {"no window: none", {0, 0}, M, 8 * M, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::sized_rx_window(c.s, c.floor, c.ceiling), c.next) << c.name;
  // Sized once per half window read.
  EXPECT_FALSE(zq::rx_window_due(M / 2 - 1, M));
  EXPECT_TRUE(zq::rx_window_due(M / 2, M));
}

// Beyond its own share a window grows only to a few round trips of the
// path at the rate the reader reads: on a long path up to its part of the
// link, on loopback not at all.
TEST(QuicBuffers, AWindowGrowsPastItsOwnShareOnlyAsFarAsThePathsRoundTripsAsk) {
  constexpr std::uint64_t M = 1u << 20;
  constexpr std::uint64_t ms = 1'000'000;
  struct Case {
    const char* name;
    std::uint64_t own, live, read, span, rtt, ceiling;
  };
  const Case cases[] = {
      // 8 MB/s on a 100 ms path: 0.8 MB a round trip, eight of them.
      {"a long path: eight round trips", 2 * M, 8 * M, 400'000, 50 * ms, 100 * ms, 6'400'000},
      {"a long fast path: up to its part of the link", 2 * M, 8 * M, 4'000'000, 50 * ms, 100 * ms, 8 * M},
      // 400 MB/s on loopback (0.05 ms): 20 KB a round trip.
      {"loopback: its own share", 2 * M, 8 * M, 8'000'000, 20 * ms, ms / 20, 2 * M},
      {"its part of the link is no more than its own", 4 * M, 4 * M, 4'000'000, 50 * ms, 100 * ms, 4 * M},
      {"nothing read: its own", 2 * M, 8 * M, 0, 50 * ms, 100 * ms, 2 * M},
      {"no round trip known yet: its own", 2 * M, 8 * M, 4'000'000, 50 * ms, 0, 2 * M},
      {"no span: its own", 2 * M, 8 * M, 4'000'000, 0, 100 * ms, 2 * M},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zq::path_ceiling(c.own, c.live, c.read, c.span, c.rtt), c.ceiling) << c.name;
}

// A connection whose ceiling came down (more subflows of its link opened)
// gives back what it holds above it at once, never below its floor.
TEST(QuicBuffers, AWindowAboveItsCeilingComesDownToIt) {
  constexpr std::uint64_t M = 1u << 20;
  struct Case {
    const char* name;
    std::uint64_t window, floor, ceiling, next;
  };
  const Case cases[] = {
      {"within the ceiling: unchanged", 4 * M, 2 * M, 8 * M, 4 * M},
      {"at the ceiling: unchanged", 8 * M, 2 * M, 8 * M, 8 * M},
      {"above it: down to it", 16 * M, 2 * M, 4 * M, 4 * M},
      {"a ceiling below the floor: the floor", 16 * M, 2 * M, M, 2 * M},
      {"a small window above a small ceiling stays above the floor", 3 * M, 2 * M, M, 2 * M},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::within_ceiling(c.window, c.floor, c.ceiling), c.next) << c.name;
}

// The headroom the window's sizing looks at is what the peer had by the
// limit it knew of: the limit told a round trip before the arrival. Credit
// told later is still on its way (on a long path a round trip of reads),
// and a peer without credit left the current limit well above what it had
// received, so the window never grew there.
TEST(QuicBuffers, ThePeersHeadroomCountsOnlyTheLimitsToldARoundTripAgo) {
  constexpr std::uint64_t M = 1u << 20;
  constexpr std::uint64_t ms = 1'000'000;
  struct Told {
    std::uint64_t at, limit;
  };
  struct Case {
    const char* name;
    std::vector<Told> told;
    std::uint64_t now, rtt, received;
    std::uint64_t known, headroom;
  };
  const std::vector<Told> steps = {{100 * ms, 3 * M}, {150 * ms, 4 * M}, {180 * ms, 5 * M}};
  const Case cases[] = {
      {"nothing told since the start: the initial limit", {}, 500 * ms, 100 * ms, M, 2 * M, M},
      {"all told more than a round trip ago: the latest", steps, 300 * ms, 100 * ms, 4 * M, 5 * M, M},
      {"the latest still on its way", steps, 260 * ms, 100 * ms, 4 * M, 4 * M, 0},
      {"told exactly a round trip ago: known", steps, 250 * ms, 100 * ms, 3 * M, 4 * M, M},
      {"a long path: only the first known", steps, 200 * ms, 100 * ms, 3 * M, 3 * M, 0},
      {"none of them known yet", steps, 199 * ms, 100 * ms, M, 2 * M, M},
      {"a short path: all known at once", steps, 181 * ms, 1 * ms, 4 * M, 5 * M, M},
      {"an unchanged or lower limit adds no step", {{100 * ms, 3 * M}, {150 * ms, 3 * M}, {160 * ms, 2 * M}},
       210 * ms, 100 * ms, 2 * M, 3 * M, M},
      {"a round trip longer than the clock: the initial limit", steps, 50 * ms, 100 * ms, 0, 2 * M, 2 * M},
      {"more received than known: none", steps, 300 * ms, 100 * ms, 6 * M, 5 * M, 0},
  };
  for (const auto& c : cases) {
    zq::ToldLimits t(2 * M);
    for (const auto& s : c.told) t.told(s.at, s.limit);
    const std::uint64_t known = t.known(c.now, c.rtt);
    EXPECT_EQ(known, c.known) << c.name;
    EXPECT_EQ(zq::peer_headroom(known, c.received), c.headroom) << c.name;
  }
  // More steps than it keeps in one round trip: the oldest dropped count as
  // known, and the newest are still told apart.
  zq::ToldLimits many(2 * M);
  for (std::uint64_t i = 1; i <= 40; ++i) many.told(i * ms, (2 + i) * M);
  EXPECT_EQ(many.latest(), 42 * M);
  EXPECT_EQ(many.known(40 * ms, 0), 42 * M);
  EXPECT_EQ(many.known(40 * ms, 5 * ms), 37 * M);
  EXPECT_EQ(many.known(40 * ms, 100 * ms), 26 * M);  // before every kept step: the last dropped
}

// Bytes parked on a stream nobody reads (one the application never takes,
// or takes and never reads): without credit for them, a window they fill
// holds every other stream of the connection back for good.
TEST(QuicBuffers, BytesParkedOnAStreamNobodyReadsAreGivenCreditBeyondTheWindow) {
  constexpr std::uint64_t M = 1u << 20;
  struct Case {
    const char* name;
    std::uint64_t given, parked, headroom, window;
    std::uint64_t credit;
  };
  const Case cases[] = {
      // The stall: the whole window waits on the parked stream, the peer has
      // nothing left, and no read will ever give credit back.
      {"the window full of parked bytes, the peer out of credit", 0, 2 * M, 0, 2 * M, 2 * M},
      {"part of the window parked, the peer near its end", 0, M, M / 4, 2 * M, M},
      {"parked bytes, but the peer has room: nothing yet", 0, M, M, 2 * M, 0},
      {"more parked since: raised", M, 3 * M, 0, 2 * M, 3 * M},
      {"more parked, the peer has room: kept", M, 3 * M, M, 2 * M, M},
      {"parked bytes read or dropped: lowered", 3 * M, M, M, 2 * M, M},
      {"none parked any more: none", 3 * M, 0, 0, 2 * M, 0},
      {"never above the ceiling", 0, 200 * M, 0, 2 * M, zq::kParkedCeiling},
      {"nothing parked, the peer out of credit: none", 0, 0, 0, 2 * M, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(zq::parked_credit(c.given, c.parked, c.headroom, c.window), c.credit) << c.name;
    // Where no count is needed, the credit is none whatever is parked.
    if (!zq::parked_count_needed(c.given, c.headroom, c.window))
      EXPECT_EQ(c.credit, 0u) << c.name;
  }

  struct Need {
    const char* name;
    std::uint64_t given, headroom, window;
    bool needed;
  };
  const Need needs[] = {
      {"no credit out, the peer has room: no count", 0, M, 2 * M, false},
      {"no credit out, the peer just above an eighth of the window: no count", 0, M / 4 + 1, 2 * M, false},
      {"no credit out, the peer at an eighth of the window", 0, M / 4, 2 * M, true},
      {"no credit out, the peer out of credit", 0, 0, 2 * M, true},
      {"credit out, to be lowered as the bytes are read", 1, M, 2 * M, true},
      {"window not sized yet (0), the peer out of credit", 0, 0, 0, true},
  };
  for (const auto& n : needs) {
    EXPECT_EQ(zq::parked_count_needed(n.given, n.headroom, n.window), n.needed) << n.name;
    if (n.needed) continue;
    for (const std::uint64_t parked : {std::uint64_t{0}, M, 200 * M})
      EXPECT_EQ(zq::parked_credit(n.given, parked, n.headroom, n.window), n.given) << n.name << " parked " << parked;
  }
}

TEST(QuicBuffers, TheSendBufferHoldsTwiceWhatMayBeInFlight) {
  constexpr std::uint64_t M = 1u << 20;
  struct Case {
    const char* name;
    std::uint64_t cwnd, in_flight, peer_credit, ceiling;
    std::uint64_t limit;
  };
  const Case cases[] = {
      {"nothing known yet: the floor", 0, 0, 0, 64 * M, zq::kSendBufferFloor},
      {"a small congestion window: the floor", 100'000, 50'000, 10 * M, 64 * M, zq::kSendBufferFloor},
      {"the congestion window binds", 3 * M, M, 10 * M, 64 * M, 6 * M},
      {"the peer's window binds", 20 * M, M, 2 * M, 64 * M, 6 * M},
      {"never above the ceiling", 40 * M, M, 40 * M, 16 * M, 16 * M},
      {"a ceiling below the floor wins", 0, 0, 0, 64 * 1024, 64 * 1024},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zq::send_buffer_limit(zq::in_flight_room(c.cwnd, c.in_flight, c.peer_credit), c.ceiling), c.limit)
        << c.name;
}

TEST(QuicBuffers, KeptSendBuffersCoverTheRoomBelowTheLimitAndGoWhenIdle) {
  constexpr std::uint64_t K = 256u << 10;
  struct Case {
    const char* name;
    std::uint64_t limit, held;
    std::size_t streams, keep;
  };
  const Case cases[] = {
      {"nothing held: the whole limit", 16 * K, 0, 0, 16},
      {"whole buffers held", 16 * K, 4 * K, 0, 12},
      {"a short buffer held: the room rounds up", 16 * K, 4 * K + 1, 0, 12},
      {"room for less than a buffer", 16 * K, 16 * K - 1, 0, 1},
      {"at the limit", 16 * K, 16 * K, 0, 0},
      {"over the limit", 16 * K, 40 * K, 0, 0},
      {"one more per stream", 16 * K, 4 * K + 1, 8, 20},
      {"streams at the limit", 16 * K, 16 * K, 8, 8},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::tx_pool_keep(c.limit, c.held, K, c.streams), c.keep) << c.name;
  EXPECT_EQ(zq::tx_pool_keep(16 * K, 0, 0, 8), 0u);  // no buffer size
  constexpr std::uint64_t s = 1'000'000'000;
  EXPECT_FALSE(zq::release_idle_buffers(0, 5 * s, 5 * s + zq::kIdleBufferRelease - 1));
  EXPECT_TRUE(zq::release_idle_buffers(0, 5 * s, 5 * s + zq::kIdleBufferRelease));
  EXPECT_FALSE(zq::release_idle_buffers(1, 5 * s, 9 * s));  // something still unacknowledged
  EXPECT_FALSE(zq::release_idle_buffers(0, 9 * s, 5 * s));  // a clock that went back
  struct Pool {
    std::size_t capacity, pooled, keep;
    bool takes;
  };
  const Pool pools[] = {
      {K, 0, 4, true}, {K, 3, 4, true}, {K, 4, 4, false}, {K, 0, 0, false},
      {K / 2, 0, 4, false},  // another size (a small write's buffer)
      {2 * K, 0, 4, false},
  };
  for (const auto& p : pools)
    EXPECT_EQ(zq::pool_takes(p.capacity, K, p.pooled, p.keep), p.takes) << p.capacity << " " << p.pooled;
}

TEST(QuicBuffers, ReceivedDatagramsDropTheOldestOverTheBufferButKeepTheNewest) {
  struct Case {
    std::uint64_t held, limit;
    std::size_t count;
    bool over;
  };
  const Case cases[] = {
      {1000, 1000, 3, false},
      {1001, 1000, 3, true},
      {5000, 1000, 1, false},  // one datagram larger than the buffer stays
      {0, 0, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::datagrams_over(c.held, c.limit, c.count), c.over) << c.held;
}

// ---- the shell's hand-off rules -----------------------------------------------------

constexpr std::uint64_t kMiB = 1u << 20;

TEST(QuicHandoff, ReadersWakeForTheirPartTheEndOrAFullConnection) {
  struct Case {
    const char* name;
    zq::ReaderView r;
    bool wakes;
  };
  const Case cases[] = {
      {"the part is not there yet", {100, 200, false, 100, 64 * kMiB}, false},
      {"the part is there", {200, 200, false, 200, 64 * kMiB}, true},
      {"the stream ended short of it", {150, 200, true, 150, 64 * kMiB}, true},
      // A quarter of the connection's window unread: the peer may be about
      // to stop at the window, and the rest of the part would never come.
      {"the connection holds a quarter of its window", {100, 200, false, 16 * kMiB, 64 * kMiB}, true},
      {"just below that quarter", {100, 200, false, 16 * kMiB - 1, 64 * kMiB}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::reader_wakes(c.r), c.wakes) << c.name;

  struct At {
    std::uint64_t read, want, window, at;
  };
  const At ats[] = {
      {0, 1, 16 * kMiB, 1},               // any byte
      {10, 4 * kMiB, 16 * kMiB, 10 + 4 * kMiB},
      {10, 8 * kMiB, 16 * kMiB, 10 + 4 * kMiB},  // at most a quarter of the window
      {0, 0, 16 * kMiB, 1},               // never 0
      {0, 5, 2, 1},                       // a tiny window
  };
  for (const auto& a : ats)
    EXPECT_EQ(zq::reader_wake_at(a.read, a.want, a.window), a.at) << a.read << "+" << a.want << " of " << a.window;
}

TEST(QuicHandoff, WritersWakeWhenAStepIsFree) {
  EXPECT_EQ(zq::writer_wake_below(8 * kMiB), 7 * kMiB);
  EXPECT_EQ(zq::writer_wake_below(2 * kMiB), 2 * kMiB - kMiB / 2);  // a quarter of a small buffer
  struct Case {
    std::uint64_t buffered, window;
    bool frees;
  };
  const Case cases[] = {
      {64 * kMiB, 64 * kMiB, false},
      {63 * kMiB + 1, 64 * kMiB, false},
      {63 * kMiB, 64 * kMiB, true},
      {3 * kMiB, 4 * kMiB, true},  // a small window: a quarter of it
      {3 * kMiB + 1, 4 * kMiB, false},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::budget_frees(c.buffered, c.window), c.frees) << c.buffered;
}

// Bytes written wake the engine only when too little is in flight for an
// acknowledgement (or the loss timer) to bring its next pass soon.
TEST(QuicHandoff, WrittenBytesWaitForThePassThatInFlightBytesBring) {
  struct Case {
    std::uint64_t in_flight;
    bool waits;
  };
  const Case cases[] = {
      {0, false},             // nothing in flight: no acknowledgement is coming
      {1, false},
      {zq::kPassDueInFlight - 1, false},
      {zq::kPassDueInFlight, true},
      {64 * kMiB, true},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::write_waits_for_pass(c.in_flight), c.waits) << c.in_flight;
}

TEST(QuicHandoff, TheShellsEventsWakeOnlyThoseTheyConcern) {
  // A quarter of the connection's window unread wakes every reader with
  // bytes of its own.
  EXPECT_FALSE(zq::much_unread(16 * kMiB - 1, 64 * kMiB));
  EXPECT_TRUE(zq::much_unread(16 * kMiB, 64 * kMiB));
  EXPECT_TRUE(zq::much_unread(0, 0));
  struct Writer {
    std::uint64_t written, acked, wake_below;
    bool wakes;
  };
  const Writer writers[] = {
      {8 * kMiB, 0, 7 * kMiB, false},
      {8 * kMiB, kMiB - 1, 7 * kMiB, false},
      {8 * kMiB, kMiB, 7 * kMiB, true},
      {8 * kMiB, 8 * kMiB, 7 * kMiB, true},
  };
  for (const auto& w : writers)
    EXPECT_EQ(zq::writer_wakes(w.written, w.acked, w.wake_below), w.wakes) << w.written << "-" << w.acked;
  // Stream IDs: bit 0 the initiator, bit 1 the direction.
  const std::pair<std::int64_t, bool> ids[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}, {7, true}};
  for (const auto& [id, uni] : ids) EXPECT_EQ(zq::stream_is_uni(id), uni) << id;
}

TEST(QuicHandoff, TheTimerMovesOnlyEarlierAndPassedDeadlinesRunInThePass) {
  using S = zq::TimerStep;
  constexpr std::uint64_t never = zq::kNever;
  struct Case {
    const char* name;
    std::uint64_t armed, next, now;
    bool blocked, ran_now;
    S step;
  };
  const Case cases[] = {
      {"nothing armed, a later deadline", never, 500, 100, false, false, S::Arm},
      {"an earlier deadline moves the timer", 500, 300, 100, false, false, S::Arm},
      {"a later deadline leaves it (it fires early, harmlessly)", 300, 500, 100, false, false, S::Keep},
      {"the same deadline leaves it", 300, 300, 100, false, false, S::Keep},
      {"no deadline at all", 300, never, 100, false, false, S::Keep},
      {"a passed deadline runs in the pass", never, 90, 100, false, false, S::RunNow},
      {"a deadline that is due now runs in the pass", 500, 100, 100, false, false, S::RunNow},
      {"still passed after its run: through the timer", never, 90, 100, false, true, S::Arm},
      {"still passed after its run, timer already earlier", 80, 90, 100, false, true, S::Keep},
      // The pass that runs once the socket is writable plans again.
      {"a passed deadline while the socket is full", never, 90, 100, true, false, S::Keep},
      {"a later deadline while the socket is full", never, 500, 100, true, false, S::Arm},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zq::plan_timer(c.armed, c.next, c.now, c.blocked, c.ran_now), c.step) << c.name;
}

TEST(QuicHandoff, ARefusedBatchIsTriedAgainAfterGrowingPauses) {
  const zq::SendRetry def;
  const zq::SendRetry small{10, 35};
  const zq::SendRetry off{0, 1000};
  struct Case {
    const char* name;
    std::uint32_t refusals;
    const zq::SendRetry& retry;
    std::uint64_t pause;
  };
  const Case cases[] = {
      {"the first refusal only waits for room", 1, def, 0},
      {"refused right after reporting room: the first pause", 2, def, 100'000},
      {"each further refusal doubles it", 3, def, 200'000},
      {"doubled again", 4, def, 400'000},
      {"capped at the longest pause", 9, def, 10'000'000},
      {"a very long run stays at the cap", 4'000'000'000u, def, 10'000'000},
      {"small settings: first", 2, small, 10},
      {"small settings: doubled", 4, small, 35},
      {"no pauses when the first is zero", 7, off, 0},
      {"no refusal yet", 0, def, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::send_retry_pause(c.refusals, c.retry), c.pause) << c.name;
}

TEST(QuicPacing, ALateBurstMakesUpForItsDelayOnlyAfterAPacedBurst) {
  // 1 byte per ns (1 GB/s).
  struct Case {
    const char* name;
    std::uint64_t start, due;
    bool paced;
    double rate;
    std::uint64_t charge_from, extra;
  };
  const Case cases[] = {
      {"on time: nothing owed", 1'000'000, 1'000'000, true, 1.0, 1'000'000, 0},
      {"early (woken by an acknowledgement): nothing owed", 900'000, 1'000'000, true, 1.0, 900'000, 0},
      {"0.3 ms late after a paced burst", 1'300'000, 1'000'000, true, 1.0, 1'000'000, 300'000},
      {"late after an idle or window-bound burst: nothing owed", 1'300'000, 1'000'000, false, 1.0, 1'300'000, 0},
      {"very late: at most the catch-up limit", 50'000'000, 1'000'000, true, 1.0, 50'000'000 - zq::kMaxPaceCatchUp,
       zq::kMaxPaceCatchUp},
      {"half the rate owes half the bytes", 1'300'000, 1'000'000, true, 0.5, 1'000'000, 150'000},
      {"no rate known yet", 1'300'000, 1'000'000, true, 0.0, 1'300'000, 0},
  };
  for (const auto& c : cases) {
    const auto p = zq::pace_start(c.start, c.due, c.paced, c.rate);
    EXPECT_EQ(p.charge_from, c.charge_from) << c.name;
    EXPECT_EQ(p.extra_bytes, c.extra) << c.name;
  }
}

TEST(QuicPacing, RateDeadlineAndBurstSizeFollowNgtcp2sClock) {
  // Without a controller rate: 1.25 x cwnd / smoothed RTT.
  EXPECT_DOUBLE_EQ(zq::pacing_rate(0, 400'000, 1'000'000), 0.5);
  EXPECT_DOUBLE_EQ(zq::pacing_rate(0.75, 400'000, 1'000'000), 0.75);
  EXPECT_DOUBLE_EQ(zq::pacing_rate(0, 400'000, 0), 0.0);
  EXPECT_EQ(zq::pace_deadline(1'000, 65'000, 0.5), 131'000u);
  EXPECT_EQ(zq::pace_deadline(1'000, 65'000, 0.0), 1'000u);
  struct Case {
    std::uint64_t bytes;
    std::size_t packet, most, packets;
  };
  const Case cases[] = {
      {65'536, 16'250, 64, 4},                // the send quantum of large packets
      {65'536 + 300'000, 16'250, 64, 22},     // plus what 0.3 ms owed at 1 GB/s
      {65'536 + 2'000'000, 16'250, 64, 64},   // at most 64 packets
      {65'536, 1'452, 64, 45},
      {65'536 + 300'000, 1'452, 1, 1},        // a socket without send offload
      {100, 1'452, 64, 1},                    // at least one packet
  };
  for (const auto& c : cases) EXPECT_EQ(zq::burst_packets(c.bytes, c.packet, c.most), c.packets) << c.bytes;
}

TEST(QuicPacing, SlowStartPacesByTheLatestRoundTripsNotTheHandshakesSample) {
  struct Case {
    const char* name;
    std::uint64_t smoothed, latest, min;
    bool slow_start;
    std::uint64_t rtt;
  };
  constexpr std::uint64_t kNone = UINT64_MAX;
  const Case cases[] = {
      {"slow start after a 20 ms handshake: twice the latest", 17'000'000, 350'000, 350'000, true, 700'000},
      {"a latest sample under the least counts as the least", 17'000'000, 100'000, 300'000, true, 600'000},
      {"the smoothed RTT when it is less", 500'000, 350'000, 300'000, true, 500'000},
      {"a long path, latest near the smoothed RTT", 100'000'000, 98'000'000, 95'000'000, true, 100'000'000},
      {"after slow start: the smoothed RTT as before", 17'000'000, 350'000, 350'000, false, 17'000'000},
      {"no sample yet: the smoothed (initial) RTT", 333'000'000, 0, kNone, true, 333'000'000},
      {"no least known yet", 17'000'000, 400'000, kNone, true, 800'000},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::pacing_rtt(c.smoothed, c.latest, c.min, c.slow_start), c.rtt) << c.name;
}

TEST(QuicPacing, NgtcpsClockStartsEarlierByWhatTheFasterRateSaves) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    double lib_rate, rate;
    std::uint64_t lead;
  };
  const Case cases[] = {
      {"twice as fast: half the library's interval", 65'000, 0.005, 0.01, 6'500'000},
      {"the same rate: nothing", 65'000, 0.005, 0.005, 0},
      {"slower: nothing (the library's own deadline stands)", 65'000, 0.01, 0.005, 0},
      {"no library rate known", 65'000, 0.0, 0.01, 0},
      {"nothing sent", 0, 0.005, 0.01, 0},
  };
  for (const auto& c : cases) {
    const auto lead = zq::pace_lead(c.bytes, c.lib_rate, c.rate);
    EXPECT_EQ(lead, c.lead) << c.name;
    // The library's deadline from the earlier start is the one the faster rate sets.
    if (c.lead != 0)
      EXPECT_NEAR(static_cast<double>(zq::pace_deadline(10'000'000 - lead, c.bytes, c.lib_rate)),
                  static_cast<double>(zq::pace_deadline(10'000'000, c.bytes, c.rate)), 1.0)
          << c.name;
  }
}

TEST(QuicPacing, ABurstIsAtMostAMillisecondAtTheRateUnlessAnIntervalRaisesIt) {
  struct Case {
    const char* name;
    std::uint64_t quantum;
    double rate;  // bytes per ns
    std::uint64_t interval_ns;
    std::size_t packet;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"1 GB/s fills the quantum within 1 ms", 65'536, 1.0, 0, 1'452, 65'536},
      {"7 MB/s across a long path: 1 ms of it", 65'536, 0.007, 0, 1'452, 7'000},
      {"a slow path still sends two packets", 65'536, 0.0005, 0, 1'452, 2'904},
      {"a quantum below 1 ms stays", 2'904, 0.05, 0, 1'452, 2'904},
      {"no rate known yet: the quantum", 65'536, 0.0, 0, 1'452, 65'536},
      {"10 ms at 0.3 GB/s", 65'536, 0.3, 10'000'000, 16'250, 3'000'000},
      {"an interval never cuts the quantum", 65'536, 0.001, 10'000'000, 16'250, 65'536},
      {"no rate known yet, with an interval: the quantum", 65'536, 0.0, 10'000'000, 16'250, 65'536},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::burst_bytes(c.quantum, c.rate, c.interval_ns, c.packet), c.bytes) << c.name;
  // The burst still ends at one send batch of packets.
  EXPECT_EQ(zq::burst_packets(zq::burst_bytes(65'536, 0.3, 10'000'000, 16'250), 16'250, 64), 64u);
  EXPECT_EQ(zq::burst_packets(zq::burst_bytes(65'536, 0.007, 0, 1'452), 1'452, 64), 4u);
}

// ---- I/O in ticks ---------------------------------------------------------------------

TEST(QuicTicks, OnlyReceivingEndpointsOnLongPathsRunInTicksOfAThirtySecondOfTheirRoundTrip) {
  struct Case {
    const char* name;
    zq::TickView conn;
    std::uint64_t tick;
  };
  // {closed, ready, min_rtt, in_flight, packet}
  const Case cases[] = {
      {"receiving across 100 ms: 3.125 ms", {false, true, 100'000'000, 1'200, 1'452}, 3'125'000},
      {"15 ms: the shortest tick", {false, true, 15'000'000, 0, 1'452}, zq::kShortestTick},
      {"20 ms: 0.625 ms", {false, true, 20'000'000, 0, 1'452}, 625'000},
      {"300 ms: the longest tick", {false, true, 300'000'000, 0, 1'452}, zq::kLongestTick},
      {"10 ms is long enough", {false, true, 10'000'000, 0, 1'452}, zq::kShortestTick},
      {"a LAN's 2 ms stays per event", {false, true, 2'000'000, 0, 1'452}, 0},
      {"loopback stays per event", {false, true, 50'000, 0, 16'250}, 0},
      {"no round trip seen yet", {false, true, 0, 0, 1'452}, 0},
      {"handshaking", {false, false, 100'000'000, 0, 1'452}, 0},
      {"four packets of credit in flight still receive", {false, true, 100'000'000, 4 * 1'452, 1'452}, 3'125'000},
      {"sending stays per event", {false, true, 100'000'000, 4 * 1'452 + 1, 1'452}, 0},
      {"closed: no say", {true, false, 0, 0, 0}, zq::kNoTickYet},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::conn_tick(c.conn), c.tick) << c.name;

  // The endpoint: the shortest of its connections, none as soon as one has none.
  const zq::TickView long_path{false, true, 100'000'000, 0, 1'452};
  const zq::TickView longer_path{false, true, 200'000'000, 0, 1'452};
  const zq::TickView lan{false, true, 1'000'000, 0, 1'452};
  const zq::TickView sending{false, true, 100'000'000, 500'000, 1'452};
  const zq::TickView closed{true, false, 0, 0, 0};
  const auto endpoint = [](std::initializer_list<zq::TickView> conns) {
    std::uint64_t t = zq::kNoTickYet;
    for (const auto& c : conns) t = zq::endpoint_tick(t, c);
    return t;
  };
  EXPECT_EQ(endpoint({long_path, longer_path}), 3'125'000u);
  EXPECT_EQ(endpoint({long_path, lan}), 0u);
  EXPECT_EQ(endpoint({long_path, sending}), 0u);
  EXPECT_EQ(endpoint({closed, long_path}), 3'125'000u);
  EXPECT_EQ(endpoint({closed}), zq::kNoTickYet);
  EXPECT_EQ(endpoint({}), zq::kNoTickYet);
}

TEST(QuicTicks, SendingEndpointsOnLongPathsWakeOnAGridOfHalfAMillisecond) {
  constexpr std::uint64_t ms = 1'000'000, g = zq::kWakeGrid;
  struct Case {
    const char* name;
    std::uint64_t deadline, grid, wake;
  };
  const Case cases[] = {
      {"between two slots: the next", 7 * ms + 1, g, 7 * ms + g},
      {"just before a slot", 7 * ms + g - 1, g, 7 * ms + g},
      {"on a slot: itself", 7 * ms, g, 7 * ms},
      {"no grid: the deadline", 7 * ms + 1, 0, 7 * ms + 1},
      {"no say: the deadline", 7 * ms + 1, zq::kNoTickYet, 7 * ms + 1},
      {"never stays never", zq::kNoTickYet, g, zq::kNoTickYet},
      {"too late to round", zq::kNoTickYet - 3, g, zq::kNoTickYet - 3},
  };
  for (const auto& c : cases) EXPECT_EQ(zq::wake_on_grid(c.deadline, c.grid), c.wake) << c.name;
  // Two endpoints whose deadlines fall in one slot wake together.
  EXPECT_EQ(zq::wake_on_grid(9 * ms + 10'000, g), zq::wake_on_grid(9 * ms + g - 10'000, g));

  // {closed, ready, min_rtt, in_flight, packet}: sending or receiving alike.
  const zq::TickView long_path{false, true, 100'000'000, 2'000'000, 1'452};
  const zq::TickView just_long{false, true, zq::kTickRttFloor, 0, 1'452};
  const zq::TickView lan{false, true, 2'000'000, 2'000'000, 1'452};
  const zq::TickView loopback{false, true, 50'000, 0, 16'250};
  const zq::TickView unmeasured{false, true, 0, 0, 1'452};
  const zq::TickView handshaking{false, false, 100'000'000, 0, 1'452};
  const zq::TickView closed{true, false, 0, 0, 0};
  const auto endpoint = [](std::initializer_list<zq::TickView> conns) {
    std::uint64_t grid = zq::kNoTickYet;
    for (const auto& c : conns) grid = zq::endpoint_wake_grid(grid, c);
    return grid;
  };
  EXPECT_EQ(endpoint({long_path}), g);
  EXPECT_EQ(endpoint({long_path, just_long}), g);
  EXPECT_EQ(endpoint({closed, long_path}), g);
  EXPECT_EQ(endpoint({long_path, lan}), 0u);
  EXPECT_EQ(endpoint({loopback}), 0u);
  EXPECT_EQ(endpoint({long_path, unmeasured}), 0u);
  EXPECT_EQ(endpoint({handshaking}), 0u);
  EXPECT_EQ(endpoint({closed}), zq::kNoTickYet);
  EXPECT_EQ(endpoint({}), zq::kNoTickYet);
}

// ---- probes of a path that comes back ----------------------------------------------

TEST(QuicProbes, AnArrivalFiresAFarProbeAndAQuietPeerIsProbedEverySecond) {
  constexpr std::uint64_t s = 1'000'000'000, ms = 1'000'000, never = zq::kNoTime;
  struct ArrivalCase {
    const char* name;
    std::uint64_t now;
    zq::ProbeClock clock;
    bool fire;
  };
  const ArrivalCase arrivals[] = {
      {"backed off, the next probe 6 s away", 10 * s, {16 * s, 8, never}, true},
      {"backed off, the next probe just over a second away", 10 * s, {11 * s + 1, 5, never}, true},
      {"backed off, the next probe within a second", 10 * s, {11 * s, 5, never}, false},
      {"no probe timed out yet (ordinary loss recovery)", 10 * s, {16 * s, 0, never}, false},
      {"nothing in flight", 10 * s, {never, 3, never}, false},
      {"a loss by time is due: never moved", 10 * s, {16 * s, 8, 12 * s}, false},
      {"the deadline has passed already", 10 * s, {9 * s, 8, never}, false},
  };
  for (const auto& c : arrivals) EXPECT_EQ(zq::probe_on_arrival_due(c.now, c.clock), c.fire) << c.name;

  struct QuietCase {
    const char* name;
    std::vector<std::uint64_t> heard;  // arrival times
    std::optional<std::uint64_t> probed;
    std::uint64_t deadline;
  };
  const QuietCase quiet[] = {
      {"nothing heard yet", {}, {}, never},
      {"one packet only", {5 * s}, {}, never},
      {"busy, then quiet: a second after the last packet", {5 * s, 5 * s + 2 * ms}, {}, 6 * s + 2 * ms},
      {"probed: a second after the probe", {5 * s, 5 * s + 2 * ms}, 7 * s, 8 * s},
      {"a minute after the last packet: no more", {5 * s, 5 * s + 2 * ms}, 64 * s + 500 * ms, never},
      {"an idle link (keep-alives 10 s apart)", {5 * s, 15 * s}, {}, never},
      {"packets exactly a second apart", {5 * s, 6 * s}, {}, never},
  };
  for (const auto& c : quiet) {
    zq::Heard h;
    for (auto t : c.heard) h.heard(t);
    if (c.probed) h.last_probe = *c.probed;
    EXPECT_EQ(zq::quiet_probe_deadline(h), c.deadline) << c.name;
    if (c.deadline != never) {
      EXPECT_FALSE(zq::quiet_probe_due(c.deadline - 1, h)) << c.name;
      EXPECT_TRUE(zq::quiet_probe_due(c.deadline, h)) << c.name;
    }
  }
  // Hearing the peer again ends the probes until it goes quiet again.
  zq::Heard h;
  h.heard(5 * s);
  h.heard(5 * s + ms);
  h.last_probe = 7 * s;
  h.heard(7 * s + 500 * ms);
  EXPECT_EQ(h.last_probe, never);
  EXPECT_EQ(zq::quiet_probe_deadline(h), never) << "1.5 s since the packet before";
}

// ---- two cores in memory -----------------------------------------------------------

struct Ids {
  zt::TlsIdentity client, server;
  Ids() : client(*zt::self_signed_cert()), server(*zt::self_signed_cert()) {}
};

// One side: its endpoint core and what the application has seen.
struct Side {
  Side(zt::SocketAddress a, std::size_t max_segments, std::uint32_t seed) : addr(a) {
    zq::EndpointConfig cfg;
    cfg.local = a;
    cfg.max_segments = max_segments;
    auto rng = std::make_shared<std::mt19937>(seed);
    cfg.random = [rng](std::span<std::uint8_t> out) {
      for (auto& b : out) b = static_cast<std::uint8_t>((*rng)());
    };
    ep = std::make_unique<zq::EndpointCore>(std::move(cfg));
  }
  zt::SocketAddress addr;
  std::unique_ptr<zq::EndpointCore> ep;
  zq::ConnCore* conn = nullptr;
  bool handshake = false;
  std::optional<std::string> closed;
  struct Rx {
    std::vector<std::shared_ptr<zq::RxChunk>> chunks;
    std::uint64_t received = 0, consumed = 0;
    bool fin = false;
  };
  std::map<std::int64_t, Rx> rx;
  std::map<std::int64_t, std::uint64_t> acked;
  std::vector<zt::Bytes> datagrams;
  std::size_t batches = 0, max_batch = 0;

  // The bytes of a stream received so far.
  zt::Bytes bytes(std::int64_t id) const {
    const auto& r = rx.at(id);
    zt::Bytes out(r.received);
    for (std::uint64_t i = 0; i < r.received; ++i)
      out[i] = r.chunks[i / zq::kRxChunkBytes]->data[i % zq::kRxChunkBytes];
    return out;
  }
};

// The wire between the two: every datagram of a batch, with a drop rule.
struct Wire {
  Side a, b;
  zq::Time now = 1'000'000'000;
  std::function<bool(std::size_t)> drop = [](std::size_t) { return false; };
  std::size_t sent = 0;
  bool auto_consume = true;  // the readers give credit back as data arrives
  // When set, called instead for every arrival of stream data (the
  // reader's part: what it reads and gives back).
  std::function<void(Side&, std::int64_t stream, std::uint64_t fresh)> on_data;
  zq::Time late = 0;         // how late each deadline is served (a loaded engine)
  zq::Time delay = 0;        // one-way delay of every datagram (0: delivered at once)
  struct Flight {
    zq::Time due;
    Side* to;
    zt::SocketAddress from;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<Flight> flights;  // datagrams on the way, in order of arrival
  // A bottleneck of `rate` bytes per nanosecond each way (0: none), whose
  // queue holds `queue` bytes (beyond it a datagram is dropped): each
  // datagram leaves it after those before it, then takes `delay`.
  double rate = 0;
  std::size_t queue = 0;
  std::map<const Side*, zq::Time> busy_until;

  // One datagram onto the path toward `to`.
  void send(Side* from, Side& to, std::span<const std::uint8_t> d) {
    zq::Time due = now + delay;
    if (rate > 0) {
      zq::Time& busy = busy_until[from];
      const zq::Time start = std::max(now, busy);
      if (static_cast<double>(start - now) * rate > static_cast<double>(queue)) return;  // the queue is full
      busy = start + static_cast<zq::Time>(static_cast<double>(d.size()) / rate);
      due = busy + delay;
    }
    Flight f{due, &to, from->addr, {d.begin(), d.end()}};
    flights.insert(std::upper_bound(flights.begin(), flights.end(), due,
                                    [](zq::Time t, const Flight& x) { return t < x.due; }),
                   std::move(f));
  }

  explicit Wire(std::size_t max_segments = 64)
      : a(*zt::SocketAddress::parse("10.0.0.1", 1000), max_segments, 1),
        b(*zt::SocketAddress::parse("10.0.0.2", 2000), max_segments, 2) {}

  // Moves datagrams both ways and polls events until both are quiet.
  bool pump() {
    bool moved = false;
    for (int round = 0; round < 1000; ++round) {
      bool any = false;
      for (Side* from : {&a, &b}) {
        Side& to = from == &a ? b : a;
        std::vector<std::uint8_t> buf(zq::kTxBufferBytes);
        while (auto t = from->ep->poll_transmit(buf, now)) {
          any = true;
          ++from->batches;
          const std::size_t seg = t->segment ? t->segment : t->len;
          from->max_batch = std::max(from->max_batch, (t->len + seg - 1) / seg);
          for (std::size_t o = 0; o < t->len; o += seg) {
            if (drop(sent++)) continue;
            const std::span<const std::uint8_t> d{buf.data() + o, std::min(seg, t->len - o)};
            if (delay == 0 && rate == 0)
              to.ep->handle_datagram(from->addr, d, now);
            else
              send(from, to, d);
          }
        }
      }
      while (!flights.empty() && flights.front().due <= now) {
        any = true;
        auto f = std::move(flights.front());
        flights.pop_front();
        f.to->ep->handle_datagram(f.from, f.bytes, now);
      }
      for (Side* s : {&a, &b}) any |= events(*s);
      if (!any) break;
      moved = true;
    }
    return moved;
  }

  bool events(Side& s) {
    bool any = false;
    while (auto e = s.ep->poll_event()) {
      any = true;
      auto& ev = e->second;
      if (!s.conn) s.conn = e->first;
      using K = zq::ConnEvent::Kind;
      switch (ev.kind) {
        case K::HandshakeDone: s.handshake = true; break;
        case K::StreamData: {
          auto& r = s.rx[ev.stream];
          for (auto& c : ev.chunks) r.chunks.push_back(c);
          const std::uint64_t fresh = ev.value - r.received;
          r.received = ev.value;
          r.fin |= ev.fin;
          if (on_data) {
            on_data(s, ev.stream, fresh);
          } else if (auto_consume && fresh) {
            r.consumed += fresh;
            e->first->stream_consumed(ev.stream, fresh);
          }
          break;
        }
        case K::StreamAcked: s.acked[ev.stream] = ev.value; break;
        case K::DatagramIn: s.datagrams.push_back(ev.data); break;
        case K::Closed: s.closed = ev.text; break;
        default: break;
      }
    }
    return any;
  }

  // Runs until `done` or `limit` of manual time has passed.
  bool run_until(const std::function<bool()>& done, zq::Time limit = 30'000'000'000ull) {
    const zq::Time end = now + limit;
    while (!done()) {
      if (pump()) continue;
      zq::Time next = std::min(a.ep->poll_timeout(), b.ep->poll_timeout());
      if (!flights.empty()) next = std::min(next, flights.front().due);
      if (next == zq::kNever || next > end) return done();
      now = std::max(now, next + late);
      a.ep->handle_timeout(now);
      b.ep->handle_timeout(now);
    }
    return true;
  }

  // A handshake between a client on `a` and a server on `b`.
  void connect(const Ids& ids, zt::QuicTransportSettings settings = zt::quic_transport_config()) {
    auto s = *zt::quic_server_config(ids.server, ids.client.fingerprint);
    auto sc = std::make_shared<zt::QuicServerConfig>(*s);
    sc->transport = settings;
    b.ep->set_server(sc);
    auto c = *zt::quic_client_config(ids.client, ids.server.fingerprint);
    auto cc = std::make_shared<zt::QuicClientConfig>(*c);
    cc->transport = settings;
    auto conn = a.ep->connect(b.addr, *cc, now);
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    a.conn = *conn;
    ASSERT_TRUE(run_until([&] { return a.handshake && b.handshake; }));
  }
};

zt::Bytes pattern(std::size_t n, std::uint8_t seed) {
  zt::Bytes v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + seed + (i >> 10));
  return v;
}

// Several streams of data each way through a wire that drops a share of the
// datagrams: everything arrives in order, acknowledged, with the FIN.
TEST(QuicCorePair, StreamsArriveWholeThroughLossTable) {
  struct Case {
    const char* name;
    int streams;
    std::size_t bytes;
    std::size_t max_segments;
    std::function<bool(std::size_t)> drop;
    zq::Time late = 0;
  };
  const Case cases[] = {
      {"one stream, no loss", 1, 3 << 20, 64, [](std::size_t) { return false; }},
      {"four streams, no loss, no offload", 4, 1 << 20, 1, [](std::size_t) { return false; }},
      {"three streams, every 17th datagram lost", 3, 1 << 20, 64, [](std::size_t i) { return i % 17 == 5; }},
      {"two streams, bursts of five lost", 2, 1 << 20, 16, [](std::size_t i) { return i % 200 < 5 && i > 20; }},
      // Deadlines served 0.4 ms late: bursts make up for the delay.
      {"two streams, a late engine", 2, 2 << 20, 64, [](std::size_t) { return false; }, 400'000},
      {"two streams, a late engine, every 23rd lost", 2, 1 << 20, 64, [](std::size_t i) { return i % 23 == 7; },
       400'000},
  };
  Ids ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w(c.max_segments);
    w.connect(ids);
    w.drop = c.drop;
    w.late = c.late;
    std::vector<std::int64_t> sids;
    std::vector<zt::Bytes> data;
    for (int i = 0; i < c.streams; ++i) {
      auto id = w.a.conn->open_stream(true);
      ASSERT_TRUE(id && *id);
      sids.push_back(**id);
      data.push_back(pattern(c.bytes, static_cast<std::uint8_t>(i)));
      // Written in pieces of the sizes an application uses.
      for (std::size_t o = 0; o < c.bytes; o += 300'000)
        w.a.conn->stream_write(**id, zt::Bytes(data.back().begin() + o,
                                               data.back().begin() + std::min(c.bytes, o + 300'000)));
      w.a.conn->stream_finish(**id);
    }
    ASSERT_TRUE(w.run_until([&] {
      for (auto id : sids)
        if (!w.b.rx.count(id) || !w.b.rx[id].fin || w.a.acked[id] < c.bytes) return false;
      return true;
    }));
    for (int i = 0; i < c.streams; ++i) EXPECT_EQ(w.b.bytes(sids[i]), data[i]) << "stream " << i;
    EXPECT_LE(w.a.max_batch, c.max_segments);
    EXPECT_FALSE(w.a.closed);
  }
}

// Without credit coming back the sender stops at the receiver's window; once
// the reader consumes, the rest follows.
TEST(QuicCorePair, FlowCreditHoldsTheSenderAtTheWindowUntilConsumed) {
  Ids ids;
  Wire w;
  auto settings = zt::quic_transport_config();
  settings.stream_receive_window = 256u << 10;
  settings.receive_window = 1u << 20;
  w.connect(ids, settings);
  w.auto_consume = false;
  auto id = w.a.conn->open_stream(true);
  ASSERT_TRUE(id && *id);
  const auto data = pattern(2u << 20, 3);
  w.a.conn->stream_write(**id, data);
  w.a.conn->stream_finish(**id);
  w.run_until([] { return false; }, 2'000'000'000ull);
  ASSERT_TRUE(w.b.rx.count(**id));
  // The stream's window holds it (ngtcp2's own tuning is off; only the
  // application grows the connection's window).
  EXPECT_EQ(w.b.rx[**id].received, settings.stream_receive_window);
  EXPECT_EQ(w.b.conn->rx_window(), std::min(zq::kInitialReceiveWindow, settings.receive_window));
  // The reader takes what is there and gives the credit back.
  ASSERT_TRUE(w.run_until([&] {
    auto& r = w.b.rx[**id];
    const std::uint64_t unread = r.received - r.consumed;
    if (unread > 0) {
      r.consumed += unread;
      w.b.conn->stream_consumed(**id, unread);
    }
    return r.fin && r.received == data.size();
  }));
  EXPECT_EQ(w.b.bytes(**id), data);
}

// The connection's receive window, sized as the shell sizes it
// (RxWindowSizer): it grows while the peer runs out of credit, whether the
// reader keeps up or falls behind (a reader held off the processor for a
// while), up to its ceiling, and no more than the window ever waits unread.
TEST(QuicCorePair, TheReceiveWindowGrowsWhileThePeerRunsOutUpToItsCeiling) {
  constexpr std::uint64_t M = 1u << 20;
  struct Case {
    const char* name;
    std::uint64_t ceiling;
    bool behind;                // the reader reads only between rounds of the wire, an eighth of what waits
    std::uint64_t least, most;  // the largest window of the run
  };
  const Case cases[] = {
      // Read as it arrives, the peer never comes near the end of the window
      // on this wire (no delay): the window stays where it started.
      {"a reader that keeps up", 16 * M, false, zq::kInitialReceiveWindow, zq::kInitialReceiveWindow},
      {"a reader that falls behind", 16 * M, true, 4 * M, 16 * M},
      {"a reader that falls behind, a low ceiling", 3 * M, true, 3 * M, 3 * M},
      {"a reader that falls behind, the ceiling where it starts", 2 * M, true, 2 * M, 2 * M},
  };
  Ids ids;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w;
    auto settings = zt::quic_transport_config();
    settings.receive_window = c.ceiling;
    w.connect(ids, settings);
    zq::RxWindowSizer sizer;
    std::uint64_t most_unread = 0, largest = w.b.conn->rx_window();
    const auto read = [&](Side& side, std::int64_t id, std::uint64_t share) {
      auto& r = side.rx[id];
      const std::uint64_t n = (r.received - r.consumed) / share + ((r.received - r.consumed) % share != 0);
      if (n == 0) return;
      r.consumed += n;
      side.conn->stream_consumed(id, n);
      auto& conn = *side.conn;
      conn.set_rx_window(
          sizer.read(n, conn.rx_window(), conn.rx_peer_headroom(), zq::kInitialReceiveWindow, c.ceiling));
      largest = std::max(largest, conn.rx_window());
    };
    w.on_data = [&](Side& side, std::int64_t id, std::uint64_t) {
      if (&side != &w.b) return;
      auto& r = side.rx[id];
      most_unread = std::max(most_unread, r.received - r.consumed);
      sizer.arrived(side.conn->rx_peer_headroom());
      if (!c.behind) read(side, id, 1);
    };
    auto id = w.a.conn->open_stream(true);
    ASSERT_TRUE(id && *id);
    const auto data = pattern(24 * M, 5);
    w.a.conn->stream_write(**id, data);
    w.a.conn->stream_finish(**id);
    ASSERT_TRUE(w.run_until([&] {
      // Behind while the peer sends; once it has run out of credit, the
      // reader catches up (this wire moves nothing until credit comes back).
      if (w.b.rx.count(**id)) read(w.b, **id, c.behind && w.b.conn->rx_headroom() > 0 ? 8 : 1);
      return w.b.rx.count(**id) && w.b.rx[**id].fin && w.b.rx[**id].received == data.size();
    }, 120'000'000'000ull));
    EXPECT_EQ(w.b.bytes(**id), data);
    EXPECT_GE(largest, c.least);
    EXPECT_LE(largest, c.most);
    EXPECT_LE(most_unread, largest);
  }
}

// The same across a long path (50 ms each way) with a reader that keeps up:
// credit the receiver has handed out is still on its way to the peer for a
// round trip, and the peer, out of what it knew of, waits. Judged by the
// limit as it stands, the peer always seemed to have room, and the window
// stayed at its start (the transfer then ran at a window per round trip);
// judged by the limit the peer knew of, it grows.
TEST(QuicCorePair, OnALongPathTheReceiveWindowGrowsWhileThePeerWaitsForCredit) {
  constexpr std::uint64_t M = 1u << 20;
  Ids ids;
  Wire w;
  w.delay = 50'000'000;
  auto settings = zt::quic_transport_config();
  settings.receive_window = 16 * M;
  settings.initial_rtt = std::chrono::milliseconds(100);
  w.connect(ids, settings);
  zq::RxWindowSizer sizer;
  std::uint64_t largest = w.b.conn->rx_window();
  w.on_data = [&](Side& side, std::int64_t id, std::uint64_t fresh) {
    if (&side != &w.b) return;
    auto& conn = *side.conn;
    sizer.arrived(conn.rx_peer_headroom());
    if (fresh == 0) return;
    side.rx[id].consumed += fresh;
    conn.stream_consumed(id, fresh);
    conn.set_rx_window(
        sizer.read(fresh, conn.rx_window(), conn.rx_peer_headroom(), zq::kInitialReceiveWindow, 16 * M));
    largest = std::max(largest, conn.rx_window());
  };
  auto id = w.a.conn->open_stream(true);
  ASSERT_TRUE(id && *id);
  const auto data = pattern(48 * M, 9);
  w.a.conn->stream_write(**id, data);
  w.a.conn->stream_finish(**id);
  const zq::Time start = w.now;
  ASSERT_TRUE(w.run_until([&] { return w.b.rx.count(**id) && w.b.rx[**id].fin && w.b.rx[**id].received == data.size(); },
                          600'000'000'000ull));
  EXPECT_EQ(w.b.bytes(**id), data);
  EXPECT_GE(largest, 8 * M);
  // A window that stayed at 2 MiB moves at most that much per round trip.
  const double secs = static_cast<double>(w.now - start) / 1e9;
  EXPECT_LT(secs, 48.0 / 2.0 * 0.1 * 0.75) << "took " << secs << " s";
}

// The window each choice of ZORVA_CC gives a new connection: the settings'
// initial window; what ngtcp2's controller starts with (ngtcp2 0.12 takes no
// initial window: its CUBIC and BBR start at min(10, max(2, 14,720 / packet))
// packets of the largest size it may send, 1,200 bytes with the base
// settings, the path-MTU ceiling of 1,452 with the full ones, or the fixed
// packet); and with bbr3 the program's own controller, which starts at the
// settings' window and gates what is sent.
TEST(QuicCorePair, TheInitialWindowOfEachControllerChoice) {
  enum class From { Base, Full };
  struct Case {
    const char* cc;  // nullptr: unset
    From from;
    std::uint16_t fixed_packet;
    std::uint64_t settings, library;
    std::optional<std::uint64_t> own;
  };
  const std::vector<Case> cases = {
      {nullptr, From::Base, 0, 12'000, 12'000, std::nullopt},
      {"cubic", From::Base, 0, 12'000, 12'000, std::nullopt},
      {"BBR", From::Base, 0, 12'000, 12'000, std::nullopt},
      {" bbr ", From::Base, 0, 240'000, 12'000, std::nullopt},
      {"bbr3", From::Base, 0, 38'400, 12'000, 38'400},
      {nullptr, From::Full, 0, 12'000, 14'520, std::nullopt},
      {"bbr", From::Full, 0, 240'000, 14'520, std::nullopt},
      {"bbr3", From::Full, 0, 38'400, 14'520, 38'400},
      {"bbr3", From::Full, zt::kLargePacket, 38'400, 32'500, 38'400},
      {"", From::Full, zt::kLargePacket, 12'000, 32'500, std::nullopt},
  };
  const char* was = std::getenv("ZORVA_CC");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cc ? c.cc : "(unset)") + (c.from == From::Base ? ", base" : ", full") +
                 (c.fixed_packet ? ", large packets" : ""));
    if (c.cc)
      setenv("ZORVA_CC", c.cc, 1);
    else
      unsetenv("ZORVA_CC");
    auto settings = c.from == From::Base ? zt::congestion_from_env() : zt::quic_transport_config();
    settings.fixed_packet_size = c.fixed_packet;
    EXPECT_EQ(settings.initial_window, c.settings);
    Ids ids;
    Wire w;
    auto cfg = std::make_shared<zt::QuicClientConfig>(**zt::quic_client_config(ids.client, ids.server.fingerprint));
    cfg->transport = settings;
    auto conn = w.a.ep->connect(w.b.addr, *cfg, w.now);
    ASSERT_TRUE(conn.has_value()) << conn.error().text;
    const auto st = (*conn)->stats();
    EXPECT_EQ(st.library_cwnd, c.library);
    EXPECT_EQ(st.own_window, c.own);
    EXPECT_EQ(st.quic.cwnd, std::min(c.library, c.own.value_or(c.library)));
  }
  if (saved)
    setenv("ZORVA_CC", saved->c_str(), 1);
  else
    unsetenv("ZORVA_CC");
}

// With ZORVA_CC=bbr3 the program's own controller decides what a connection
// sends: over a path of 40 ms and 4 MB/s with a queue of 240 kB, the bytes
// in flight never pass the largest window it set (plus the one packet that
// goes while below it), and for most of the transfer ngtcp2's own window is
// well above it, so it is the controller's window that the data fills.
// ngtcp2's BBR alone (ZORVA_CC=bbr) keeps about twice as much in flight.
TEST(QuicCorePair, WithBbr3TheOwnControllersWindowBoundsWhatIsInFlight) {
  constexpr std::size_t kBytes = 4u << 20;
  struct Run {
    std::uint64_t most_in_flight = 0, most_own = 0;
    std::size_t samples = 0, own_binds = 0, library_above = 0;
    bool own_always = true, own_never = true;
  };
  const char* was = std::getenv("ZORVA_CC");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  std::map<std::string, Run> runs;
  for (const char* cc : {"bbr3", "bbr"}) {
    SCOPED_TRACE(cc);
    setenv("ZORVA_CC", cc, 1);
    Ids ids;
    Wire w;
    w.delay = 20'000'000;
    w.rate = 0.004;  // 4 MB/s
    w.queue = 240'000;
    w.connect(ids, zt::quic_transport_config());
    auto id = w.a.conn->open_stream(true);
    ASSERT_TRUE(id && *id);
    const auto data = pattern(kBytes, 5);
    w.a.conn->stream_write(**id, data);
    w.a.conn->stream_finish(**id);
    Run& r = runs[cc];
    const zq::Time start = w.now;
    ASSERT_TRUE(w.run_until([&] {
      const auto st = w.a.conn->stats();
      const std::uint64_t packet = st.quic.max_udp_payload;
      r.most_in_flight = std::max(r.most_in_flight, st.quic.bytes_in_flight);
      r.own_always = r.own_always && st.own_window.has_value();
      r.own_never = r.own_never && !st.own_window.has_value();
      if (st.own_window && w.now - start > 500'000'000) {  // past Startup
        ++r.samples;
        if (st.library_cwnd > *st.own_window + 10 * packet) ++r.library_above;
        if (st.quic.bytes_in_flight + 2 * packet >= *st.own_window) ++r.own_binds;
      }
      if (st.own_window) r.most_own = std::max(r.most_own, *st.own_window);
      return w.b.rx.count(**id) && w.b.rx[**id].fin && w.b.rx[**id].received == kBytes;
    }, 60'000'000'000ull));
    EXPECT_EQ(w.b.bytes(**id), data);
  }
  if (saved)
    setenv("ZORVA_CC", saved->c_str(), 1);
  else
    unsetenv("ZORVA_CC");

  const Run& own = runs["bbr3"];
  EXPECT_TRUE(own.own_always);
  EXPECT_LE(own.most_in_flight, own.most_own + 1452);
  ASSERT_GT(own.samples, 50u);
  EXPECT_GT(own.library_above * 10, own.samples * 8) << own.library_above << " of " << own.samples;
  EXPECT_GT(own.own_binds * 10, own.samples * 3) << own.own_binds << " of " << own.samples;
  const Run& lib = runs["bbr"];
  EXPECT_TRUE(lib.own_never);
  EXPECT_GT(lib.most_in_flight * 10, own.most_in_flight * 13) << lib.most_in_flight << " vs " << own.most_in_flight;
}

// Two streams on one connection, one never read: its bytes fill the
// connection's window and the peer stops sending on the other too, until
// the parked bytes get credit of their own (quic::parked_credit, as the
// shell applies it); read later, they give back only what they owe.
TEST(QuicCorePair, AStreamNobodyReadsHoldsTheOthersOnlyUntilItsBytesAreParked) {
  constexpr std::uint64_t M = 1u << 20;
  Ids ids;
  Wire w;
  auto settings = zt::quic_transport_config();
  settings.stream_receive_window = 4 * M;
  settings.receive_window = 2 * M;
  w.connect(ids, settings);
  w.auto_consume = false;
  auto parked = w.a.conn->open_stream(true);
  auto read = w.a.conn->open_stream(true);
  ASSERT_TRUE(parked && *parked && read && *read);
  const auto lost = pattern(4 * M, 1), data = pattern(6 * M, 2);
  w.a.conn->stream_write(**parked, lost);
  w.a.conn->stream_finish(**parked);
  w.run_until([] { return false; }, 500'000'000ull);
  w.a.conn->stream_write(**read, data);
  w.a.conn->stream_finish(**read);
  const auto reader = [&] {
    if (!w.b.rx.count(**read)) return false;
    auto& r = w.b.rx[**read];
    if (const std::uint64_t n = r.received - r.consumed; n > 0) {
      r.consumed += n;
      w.b.conn->stream_consumed(**read, n);
    }
    return r.fin && r.received == data.size();
  };
  // Without credit for the parked bytes the read stream never ends.
  EXPECT_FALSE(w.run_until(reader, 3'000'000'000ull));
  EXPECT_EQ(w.b.conn->rx_headroom(), 0u);
  ASSERT_TRUE(w.b.rx.count(**parked));
  const auto parked_bytes = [&] { return w.b.rx[**parked].received - w.b.rx[**parked].consumed; };
  EXPECT_GE(parked_bytes(), M);
  ASSERT_TRUE(w.run_until([&] {
    auto& c = *w.b.conn;
    c.set_rx_parked_credit(zq::parked_credit(c.rx_parked_credit(), parked_bytes(), c.rx_headroom(), c.rx_window()));
    return reader();
  }, 60'000'000'000ull));
  EXPECT_EQ(w.b.bytes(**read), data);
  EXPECT_LE(w.b.conn->rx_parked_credit(), settings.stream_receive_window);
  // The parked stream is read at last: its credit pays back what was given
  // for it, and the rest follows.
  ASSERT_TRUE(w.run_until([&] {
    auto& r = w.b.rx[**parked];
    if (const std::uint64_t n = r.received - r.consumed; n > 0) {
      r.consumed += n;
      w.b.conn->stream_consumed(**parked, n);
      auto& c = *w.b.conn;
      c.set_rx_parked_credit(zq::parked_credit(c.rx_parked_credit(), 0, c.rx_headroom(), c.rx_window()));
    }
    return r.fin && r.received == lost.size();
  }, 60'000'000'000ull));
  EXPECT_EQ(w.b.bytes(**parked), lost);
  EXPECT_EQ(w.b.conn->rx_parked_credit(), 0u);
}

TEST(QuicCorePair, DatagramsAndAnApplicationClose) {
  Ids ids;
  Wire w;
  w.connect(ids);
  const auto max = w.a.conn->max_datagram();
  ASSERT_GT(max, 1000u);
  for (int i = 0; i < 10; ++i) w.a.conn->send_datagram(pattern(1000, static_cast<std::uint8_t>(i)));
  ASSERT_TRUE(w.run_until([&] { return w.b.datagrams.size() == 10; }));
  EXPECT_EQ(w.b.datagrams[3], pattern(1000, 3));
  const std::string reason = "bye";
  w.a.conn->close(7, zt::ByteSpan(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()), "closed",
                  w.now);
  ASSERT_TRUE(w.run_until([&] { return w.a.closed && w.b.closed; }));
  EXPECT_EQ(*w.a.closed, "closed");
  EXPECT_EQ(*w.b.closed, "closed by peer: 7 (bye)");
}

// Datagrams alone in flight, lost, with the send gate shut on them: nothing
// may go that the peer would acknowledge, so the connection ends itself
// after a second with the settings' code, and the peer hears it.
TEST(QuicCorePair, ADatagramWedgedWindowEndsTheConnectionWithItsCode) {
  Ids ids;
  Wire w;
  auto settings = zt::quic_transport_config();
  settings.max_in_flight = 4000;
  settings.wedged_close_code = 10;
  w.connect(ids, settings);
  // The path loses everything until the client has given up on it.
  w.drop = [&](std::size_t) { return !w.a.conn->close_reason(); };
  const zq::Time sent_at = w.now;
  for (int i = 0; i < 10; ++i) w.a.conn->send_datagram(pattern(1000, static_cast<std::uint8_t>(i)));
  ASSERT_TRUE(w.run_until([&] { return w.a.closed && w.b.closed; }));
  EXPECT_EQ(*w.a.closed, "lost datagrams filled the congestion window");
  EXPECT_TRUE(w.a.conn->datagrams_wedged());
  EXPECT_GE(w.now - sent_at, 1'000'000'000u);
  EXPECT_LT(w.now - sent_at, 5'000'000'000u);
  EXPECT_EQ(*w.b.closed, "closed by peer: 10 (lost datagrams filled the congestion window)");
  EXPECT_EQ(w.b.conn->peer_close_code(), 10u);
  EXPECT_FALSE(w.b.conn->datagrams_wedged());
  EXPECT_TRUE(w.b.datagrams.empty());
}

// The IDs a sharded endpoint issues name its socket in their first byte.
TEST(QuicCorePair, ShardedServerIssuesIdsOfItsShard) {
  Ids ids;
  Wire w;
  zq::EndpointConfig cfg;
  cfg.local = w.b.addr;
  cfg.shard = 3;
  cfg.shards = 4;
  cfg.random = [](std::span<std::uint8_t> out) {
    static std::mt19937 rng(5);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  };
  w.b.ep = std::make_unique<zq::EndpointCore>(cfg);
  w.connect(ids);
  // Short-header packets from the client carry one of the server's IDs.
  std::vector<std::uint8_t> buf(zq::kTxBufferBytes);
  auto id = w.a.conn->open_stream(true);
  w.a.conn->stream_write(**id, pattern(5000, 1));
  auto t = w.a.ep->poll_transmit(buf, w.now);
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(buf[0] & 0x80, 0) << "a short header";
  EXPECT_EQ(buf[1] % 4, 3);
}

}  // namespace

namespace {

// A wire with a one-way delay and a cut: datagrams sent while the cut is on
// are lost, every other one arrives `delay` later.
struct SlowWire {
  Wire w;
  zq::Time delay;
  zq::Time cut_from = zq::kNever, cut_to = zq::kNever;
  struct InFlight {
    zq::Time at;
    bool to_b;
    std::vector<std::uint8_t> bytes;
  };
  std::deque<InFlight> flying;

  explicit SlowWire(zq::Time d) : delay(d) {}

  bool cut(zq::Time t) const { return t >= cut_from && t < cut_to; }

  void send_all() {
    for (Side* from : {&w.a, &w.b}) {
      std::vector<std::uint8_t> buf(zq::kTxBufferBytes);
      while (auto t = from->ep->poll_transmit(buf, w.now)) {
        const std::size_t seg = t->segment ? t->segment : t->len;
        for (std::size_t o = 0; o < t->len; o += seg) {
          if (cut(w.now)) continue;
          flying.push_back({w.now + delay, from == &w.a,
                            std::vector<std::uint8_t>(buf.begin() + o, buf.begin() + std::min(t->len, o + seg))});
        }
      }
    }
    w.events(w.a);
    w.events(w.b);
  }

  // Runs the clock up to `until`.
  void run(zq::Time until, const std::function<void()>& each = [] {}) {
    while (w.now < until) {
      send_all();
      each();
      send_all();
      zq::Time next = std::min(w.a.ep->poll_timeout(), w.b.ep->poll_timeout());
      if (!flying.empty()) next = std::min(next, flying.front().at);
      if (next > until) next = until;
      w.now = std::max(w.now, next);
      while (!flying.empty() && flying.front().at <= w.now) {
        auto f = std::move(flying.front());
        flying.pop_front();
        Side& to = f.to_b ? w.b : w.a;
        Side& from = f.to_b ? w.a : w.b;
        to.ep->handle_datagram(from.addr, f.bytes, w.now);
      }
      w.a.ep->handle_timeout(w.now);
      w.b.ep->handle_timeout(w.now);
    }
  }
};

// A transfer across a path cut for 10 s: when the path is back, the data
// flows again within a second and a half at any round trip (before, the
// sender's doubled probe timeout left the path unused until 13.8 s after
// the cut at 1 ms and 16 s at 100 ms), and at the rate it had before.
TEST(QuicCoreCut, DataFlowsAgainSoonAfterAPathComesBack) {
  Ids ids;
  const zq::Time sec = 1'000'000'000;
  for (const zq::Time rtt_ms : {1ull, 20ull, 100ull}) {
    SCOPED_TRACE(std::to_string(rtt_ms) + " ms round trip");
    SlowWire sw(rtt_ms * 500'000);
    sw.w.connect(ids);
    auto id = sw.w.a.conn->open_stream(true);
    ASSERT_TRUE(id && *id);
    std::uint64_t written = 0;
    const auto feed = [&] {
      const std::uint64_t acked = sw.w.a.acked.count(**id) ? sw.w.a.acked[**id] : 0;
      for (; written < acked + (16u << 20); written += 1u << 20) sw.w.a.conn->stream_write(**id, zt::Bytes(1u << 20, 7));
    };
    const zq::Time t0 = sw.w.now;
    sw.cut_from = t0 + 5 * sec;
    sw.cut_to = t0 + 15 * sec;
    const auto received = [&] { return sw.w.b.rx[**id].received; };
    sw.run(sw.cut_from - sec, feed);
    const std::uint64_t r0 = received();
    sw.run(sw.cut_from, feed);
    const std::uint64_t pre_rate = received() - r0;
    ASSERT_GT(pre_rate, 0u);
    sw.run(sw.cut_to, feed);
    const std::uint64_t at_restore = received();
    EXPECT_LT(at_restore - r0 - pre_rate, 1u << 20) << "the cut lets (almost) nothing through";
    zq::Time resumed = 0;
    sw.run(sw.cut_to + 5 * sec, [&] {
      feed();
      if (!resumed && received() > at_restore) resumed = sw.w.now;
    });
    ASSERT_NE(resumed, 0u) << "nothing arrived in the 5 s after the path came back";
    EXPECT_LT(resumed - sw.cut_to, 3 * sec / 2) << "resumed " << (resumed - sw.cut_to) / 1e9 << " s after";
    // The sixth second after the restore carries at least half the rate of
    // the second before the cut.
    const std::uint64_t r1 = received();
    sw.run(sw.w.now + sec, feed);
    EXPECT_GT(received() - r1, pre_rate / 2);
    EXPECT_FALSE(sw.w.a.closed);
    EXPECT_FALSE(sw.w.b.closed);
  }
}

}  // namespace
