#include <zorva/agent/arriving_bytes.hpp>
#include <zorva/agent/row_meter.hpp>

#include <gtest/gtest.h>

#include <cmath>

using namespace zorva::agent;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint64_t MB = 1000000;

// A download of 200 MB in ranges of 16 MB at 5 MB/s, sampled every half
// second: the row shows the bytes in flight from the first ones, a range
// that completes (its bytes settled as they join the count, or a moment
// before) neither counts twice nor makes the row fall, bytes that a failed
// try gave back and that the next try moves again are not shown again, the
// rate reads within about a second of the first byte and leaves out the
// time before it, a wait says itself from the last byte shown, however the
// tries go meanwhile, and the rate after it leaves the wait out.
TEST(RowMeter, ARowMovesWithTheBytesInFlightAndNeverCountsOneTwice) {
  struct Step {
    int at_ms;
    std::uint64_t done, in_flight;
    std::uint64_t bytes;                      // shown
    double rate;                              // MB/s, about; 0: none; -1: not looked at
    std::optional<std::int64_t> stalled_ms;
  };
  const Step steps[] = {
      {0, 0, 0, 0, 0, {}},                  // the request goes out
      {500, 0, 0, 0, 0, {}},                // no byte yet: not part of the rate
      {1000, 0, 2 * MB, 2 * MB, 0, {}},
      {1500, 0, 5 * MB, 5 * MB, 0, {}},
      {2000, 0, 7 * MB, 7 * MB, 5.0, {}},   // a second of steps after the first
      {2500, 0, 10 * MB, 10 * MB, 5.0, {}},
      {3000, 0, 12 * MB, 12 * MB, 5.0, {}},
      {3500, 0, 15 * MB, 15 * MB, 5.0, {}},
      // A range of 16 MB done: settled as it joins the count.
      {4000, 16 * MB, 1 * MB, 17 * MB, 5.0, {}},
      // Settled a moment before the count took it: the row holds.
      {4500, 16 * MB, 0, 17 * MB, -1, {}},
      {5000, 32 * MB, 3 * MB, 35 * MB, -1, {}},
      // That range's try fails and gives its 3 MB back; the next try moves
      // them again: they are not shown again.
      {5500, 32 * MB, 0, 35 * MB, -1, {}},
      {6000, 32 * MB, 2 * MB, 35 * MB, -1, {}},
      {6500, 32 * MB, 4 * MB, 36 * MB, -1, {}},
      // The store stands still: nothing moves from 6.5 s on.
      {8000, 32 * MB, 4 * MB, 36 * MB, -1, {}},
      {11500, 32 * MB, 4 * MB, 36 * MB, 0, 5000},
      // Silent retries: the try in flight gives its bytes back, the next
      // moves nothing or again what the last one had moved; the wait goes
      // on from the last byte shown.
      {30500, 32 * MB, 0, 36 * MB, 0, 24000},
      {40500, 32 * MB, 3 * MB, 36 * MB, 0, 34000},
      {70500, 32 * MB, 0, 36 * MB, 0, 64000},
      // Bytes again: the wait goes, the rate starts anew from here.
      {71000, 32 * MB, 5 * MB, 37 * MB, 0, {}},
      {71500, 32 * MB, 7 * MB, 39 * MB, 0, {}},
      {72000, 32 * MB, 10 * MB, 42 * MB, 0, {}},
      {72500, 32 * MB, 12 * MB, 44 * MB, 5.0, {}},
  };

  const auto t0 = Clock::time_point{} + 1000s;
  RowMeter m;
  for (const Step& s : steps) {
    RowMeter::Counts c;
    c.done = s.done;
    c.in_flight = s.in_flight;
    c.total = 200 * MB;
    const auto v = m.sample(t0 + std::chrono::milliseconds(s.at_ms), c);
    EXPECT_EQ(v.bytes, s.bytes) << s.at_ms;
    EXPECT_EQ(v.stalled ? std::optional<std::int64_t>(v.stalled->count()) : std::nullopt, s.stalled_ms) << s.at_ms;
    if (s.rate > 0) {
      ASSERT_TRUE(v.rate) << s.at_ms;
      EXPECT_NEAR(*v.rate / MB, s.rate, 0.5) << s.at_ms;
      ASSERT_TRUE(v.eta) << s.at_ms;
      EXPECT_NEAR(*v.eta, static_cast<double>(200 * MB - s.bytes) / *v.rate, 0.01) << s.at_ms;
    } else if (s.rate == 0) {
      EXPECT_FALSE(v.rate) << s.at_ms;
    }
    if (v.stalled) {
      EXPECT_FALSE(v.rate) << s.at_ms;
      EXPECT_FALSE(v.eta) << s.at_ms;
    }
  }
}

// The bytes a resumed upload's earlier runs had stored are shown, never
// part of the rate; a total caps what is shown; bytes no longer wanted
// leave nothing to wait for.
TEST(RowMeter, StoredBytesShowWithoutARateAndTheTotalCapsTheRow) {
  const auto t0 = Clock::time_point{} + 1000s;
  RowMeter m;
  RowMeter::Counts c;
  c.total = 100 * MB;
  c.done = 60 * MB;
  c.held = 60 * MB;
  EXPECT_EQ(m.sample(t0, c).bytes, 60 * MB);
  for (int i = 1; i <= 6; ++i) {
    c.in_flight = static_cast<std::uint64_t>(i) * MB;
    const auto v = m.sample(t0 + std::chrono::milliseconds(500 * i), c);
    EXPECT_EQ(v.bytes, 60 * MB + c.in_flight);
    if (i >= 4) {
      ASSERT_TRUE(v.rate) << i;
      EXPECT_NEAR(*v.rate / MB, 2.0, 0.1) << i;
    }
  }
  c.done = 100 * MB;
  c.in_flight = 5 * MB;  // more than the whole: never shown
  c.wanting = false;
  const auto v = m.sample(t0 + 60s, c);
  EXPECT_EQ(v.bytes, 100 * MB);
  EXPECT_FALSE(v.stalled);
  EXPECT_FALSE(v.eta);
}

}  // namespace

namespace {

// A receive's chunks on their way over a slow link show as their bytes
// come (a round of eight chunks is whole only after seconds), whole chunks
// count once, a compressed chunk that brought fewer bytes than it holds
// shows no more than it holds, a lost link takes its chunks on their way
// with it (the row never counts back, and the next link counts from what
// it finds), and the next file starts again, also one of the same size
// (one that the last sample saw short of its end, too).
TEST(ArrivingBytes, ChunksOnTheirWayShowAsTheirBytesCome) {
  constexpr std::uint64_t MiB = 1 << 20;
  struct Step {
    std::uint64_t batch, done, total, arrived, moved;
    bool lost;  // the link went before this sample
    std::uint64_t shown;
  };
  const Step steps[] = {
      {0, 0, 40 * MiB, 0, 0, false, 0},
      {0, 0, 40 * MiB, 5 * MiB, 0, false, 5 * MiB},             // eight chunks on their way
      {0, 0, 40 * MiB, 30 * MiB, 0, false, 30 * MiB},
      {0, 32 * MiB, 40 * MiB, 33 * MiB, 32 * MiB, false, 33 * MiB},  // they are whole
      {0, 36 * MiB, 40 * MiB, 34 * MiB, 36 * MiB, false, 36 * MiB},  // one came compressed
      // The link goes with 2 MiB on their way; the next link's chunks.
      {0, 36 * MiB, 40 * MiB, 36 * MiB, 36 * MiB, false, 36 * MiB},
      {0, 36 * MiB, 40 * MiB, 38 * MiB, 36 * MiB, false, 38 * MiB},
      {0, 36 * MiB, 40 * MiB, 38 * MiB, 36 * MiB, true, 38 * MiB},   // not counted back
      {0, 36 * MiB, 40 * MiB, 39 * MiB, 36 * MiB, false, 38 * MiB},
      {0, 36 * MiB, 40 * MiB, 41 * MiB, 36 * MiB, false, 39 * MiB},
      {0, 40 * MiB, 40 * MiB, 43 * MiB, 40 * MiB, false, 40 * MiB},  // never past the total
      {0, 0, 10 * MiB, 43 * MiB, 40 * MiB, false, 0},                // another size
      {0, 0, 10 * MiB, 44 * MiB, 40 * MiB, false, 1 * MiB},
      {0, 8 * MiB, 10 * MiB, 51 * MiB, 48 * MiB, false, 8 * MiB},
      // That file ends; the next one has its size and resumes from 2 MiB.
      {1, 2 * MiB, 10 * MiB, 54 * MiB, 48 * MiB, false, 2 * MiB},
      {1, 2 * MiB, 10 * MiB, 55 * MiB, 48 * MiB, false, 3 * MiB},
  };
  ArrivingBytes a;
  int i = 0;
  for (const Step& s : steps) {
    if (s.lost) a.link_lost();
    EXPECT_EQ(a.sample(s.batch, s.done, s.total, s.arrived, s.moved), s.shown) << i++;
  }
}

}  // namespace
