// FEC receiver core: datagram checks, decoder table, repair requests, idle
// limit and the Ack after a written chunk.
#include <zorva/agent/fec_receiver.hpp>

#include <gtest/gtest.h>

#include "fec_test_support.hpp"

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
using fec_test::MemoryChunkSource;
using fec_test::MemoryChunkState;
using fec_test::test_nonce;
using Kind = FecDatagramOutcome::Kind;

const FecClock::time_point t0 = FecClock::time_point{} + 1h;

struct Fixture {
  Fixture(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t stop_after = 0,
          FecClock::duration first_ask = FEC_NACK_TICK)
      : src(fec_test::random_bytes(size, 11), chunk_size), core(config(first_ask, stop_after), state, t0) {}

  FecReceiverConfig config(FecClock::duration first_ask, std::uint64_t stop_after) const {
    FecReceiverConfig c{src.geometry(), test_nonce(), 90s, stop_after};
    c.first_ask = first_ask;
    return c;
  }

  std::vector<std::vector<std::uint8_t>> first_batch(std::uint64_t index, std::uint32_t r = 2) {
    auto job = encode_chunk_job(src, static_cast<std::int64_t>(index), r);
    EXPECT_TRUE(job);
    return fec_batch_datagrams(test_nonce(), index, job->packets);
  }

  MemoryChunkSource src;
  MemoryChunkState state;
  FecReceiverCore core;
};

TEST(FecReceiverCore, RebuildsAChunkFromItsDatagrams) {
  Fixture f(3 * 65536 + 100, 65536);
  const auto dgs = f.first_batch(3);
  auto out = f.core.handle_datagram(dgs[0], t0);
  ASSERT_EQ(out.kind, Kind::Rebuilt);
  EXPECT_EQ(out.index, 3u);
  EXPECT_EQ(out.data, std::vector<std::uint8_t>(f.src.data().end() - 100, f.src.data().end()));
  EXPECT_EQ(f.core.decoder_count(), 0u);

  // Source symbol 0 lost: 63 source and 1 repair symbol rebuild the chunk.
  const auto chunk0 = f.first_batch(0);
  ASSERT_EQ(chunk0.size(), 66u);
  for (std::size_t i = 1; i < 64; ++i) ASSERT_EQ(f.core.handle_datagram(chunk0[i], t0).kind, Kind::Accepted) << i;
  out = f.core.handle_datagram(chunk0[64], t0);
  ASSERT_EQ(out.kind, Kind::Rebuilt);
  EXPECT_EQ(out.data, std::vector<std::uint8_t>(f.src.data().begin(), f.src.data().begin() + 65536));
}

TEST(FecReceiverCore, DropsInvalidDatagramsButCountsThemAsActivity) {
  Fixture f(2 * 65536, 65536);
  f.state.done.insert(1);
  auto good = f.first_batch(0)[0];
  std::vector<std::vector<std::uint8_t>> bad;
  bad.push_back(std::vector<std::uint8_t>(good.begin(), good.begin() + 28));  // too short
  bad.push_back(std::vector<std::uint8_t>(good.begin(), good.end() - 1));     // 1052 bytes
  auto longer = good;
  longer.push_back(0);                                                         // 1054 bytes
  bad.push_back(longer);
  auto marker = good;
  marker[0] = 0xFE;
  bad.push_back(marker);
  auto nonce = good;
  nonce[16] ^= 1;
  bad.push_back(nonce);
  auto index_at_count = good;
  index_at_count[24] = 2;  // chunk index == chunkCount
  bad.push_back(index_at_count);
  auto negative = good;
  negative[17] = 0x80;
  bad.push_back(negative);
  auto done = good;
  done[24] = 1;  // chunk 1 is already done
  bad.push_back(done);
  auto no_block = good;
  no_block[25] = 1;  // a 64 KiB chunk has one block
  bad.push_back(no_block);

  auto now = t0;
  for (const auto& d : bad) {
    now += 80s;
    EXPECT_EQ(f.core.handle_datagram(d, now).kind, Kind::Dropped);
    // Each one resets the idle timer: no failure 80 s later.
    EXPECT_FALSE(f.core.handle_tick(now + 80s).failure);
  }
  EXPECT_EQ(f.core.decoder_count(), 0u);
}

TEST(FecReceiverCore, ChunksAbove4MiBGetNoDecoder) {
  // A peer value past the Hello check must not make the receiver allocate.
  MemoryChunkState state;
  FecReceiverCore core({{1ull << 40, 1ull << 30, 1024}, test_nonce(), 90s, 0}, state, t0);
  std::vector<std::uint8_t> d(FEC_DATAGRAM_LEN);
  write_fec_datagram(test_nonce(), 0, {0, 0}, std::vector<std::uint8_t>(1024), d.data());
  EXPECT_EQ(core.handle_datagram(d, t0).kind, Kind::Dropped);
  EXPECT_EQ(core.decoder_count(), 0u);
}

TEST(FecReceiverCore, AtMostSixteenDecoders) {
  Fixture f(20 * 65536, 65536);
  for (std::uint64_t c = 0; c < 16; ++c) EXPECT_EQ(f.core.handle_datagram(f.first_batch(c)[1], t0).kind, Kind::Accepted);
  const auto seventeenth = f.first_batch(16);
  EXPECT_EQ(f.core.handle_datagram(seventeenth[0], t0).kind, Kind::Dropped);
  EXPECT_EQ(f.core.decoder_count(), 16u);
  // Chunk 0 completes; then chunk 16 is taken.
  const auto chunk0 = f.first_batch(0);
  FecDatagramOutcome out;
  for (std::size_t i = 2; i < chunk0.size() && out.kind != Kind::Rebuilt; ++i) out = f.core.handle_datagram(chunk0[i], t0);
  ASSERT_EQ(out.kind, Kind::Rebuilt);
  EXPECT_EQ(f.core.handle_datagram(seventeenth[1], t0).kind, Kind::Accepted);
}

TEST(FecReceiverCore, SymbolBudgetOfAChunk) {
  Fixture f(4194304, 4194304);
  const auto dgs = f.first_batch(0, 81);
  // The same datagram over and over never completes the chunk.
  for (int i = 1; i <= 8256; ++i) ASSERT_EQ(f.core.handle_datagram(dgs[5], t0).kind, Kind::Accepted) << i;
  const auto out = f.core.handle_datagram(dgs[5], t0);
  ASSERT_EQ(out.kind, Kind::Failed);
  EXPECT_EQ(*out.failure, (FecFailure{"bad_frame", "fec: chunk 0 exceeded symbol budget (8257 symbols)"}));
}

TEST(FecReceiverCore, StalledChunksAreRequestedAtTheTick) {
  Fixture f(2 * 4194304 + 65536, 4194304);
  const auto big0 = f.first_batch(0, 81);
  const auto big1 = f.first_batch(1, 81);
  const auto small = f.first_batch(2);
  // Chunk 0: 4000 of its 4096 source symbols, chunk 1: 4097 datagrams without
  // completing (duplicates), chunk 2 (64 KiB): one datagram. A 4 MiB chunk is
  // eight blocks of 512 symbols, each rebuilt on its own, and the sender
  // spreads a request evenly over them: each asks for what the block that
  // lacks most lacks, and a sixteenth more. Chunk 0's first seven blocks are
  // whole (512 + 11 datagrams each), its last got 339 of 514: 8 x (175 + 10).
  // Chunk 1's last two blocks got nothing: 8 x (514 + 32), held at 4096.
  for (int i = 0; i < 4000; ++i) f.core.handle_datagram(big0[i], t0);
  for (int i = 0; i < 4097; ++i) f.core.handle_datagram(big1[i % 3000], t0);
  f.core.handle_datagram(small[0 + 1], t0);
  // The first tick is due at once and asks for nothing yet. Chunk 0's
  // datagrams stopped while more than 1024 of others came: it is due once
  // it has been quiet for 40 ms, the others at the slow tick.
  EXPECT_EQ(f.core.next_tick(), t0);
  auto tick = f.core.handle_tick(t0);
  EXPECT_FALSE(tick.nack_body);
  EXPECT_EQ(f.core.next_tick(), t0 + 40ms);
  tick = f.core.handle_tick(t0 + 300ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[0,1480],[1,4096],[2,69]]}");
  EXPECT_FALSE(tick.failure);
  // Missed ticks are skipped, not made up.
  f.core.handle_tick(t0 + 2000ms);
  EXPECT_EQ(f.core.next_tick(), t0 + 2100ms);
}

// A chunk whose datagrams stopped while those of other chunks kept coming has
// had its batch, short of what it needs: it is asked for after 40 ms instead
// of at the slow tick, once per quiet spell. Chunks whose datagrams stopped
// with everything else (the path paused) wait for the slow tick's period, as
// does a request that brought nothing.
TEST(FecReceiverCore, ChunkThatWentQuietAmongOthersIsRequestedAtOnce) {
  Fixture f(3 * 1048576, 1048576);  // two blocks of 512 symbols per chunk
  const auto b0 = f.first_batch(0);
  const auto b1 = f.first_batch(1);
  const auto b2 = f.first_batch(2);
  for (int i = 0; i < 500; ++i) f.core.handle_datagram(b2[i], t0);
  // Chunk 0: block 0 whole (513 datagrams), block 1 387 of its 514.
  for (int i = 0; i < 900; ++i) f.core.handle_datagram(b0[i], t0);
  EXPECT_FALSE(f.core.handle_tick(t0).nack_body);
  for (int i = 0; i < 1000; ++i) f.core.handle_datagram(b1[i], t0 + 10ms);
  for (int i = 500; i < 600; ++i) f.core.handle_datagram(b2[i], t0 + 10ms);
  EXPECT_EQ(f.core.next_tick(), t0 + 40ms);
  auto tick = f.core.handle_tick(t0 + 40ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[0,268]]}");  // 2 x (127 + 7)
  EXPECT_FALSE(f.core.handle_tick(t0 + 45ms).nack_body);
  EXPECT_FALSE(f.core.handle_tick(t0 + 300ms).nack_body);
  // Chunks 1 and 2 stopped with everything else: due 300 ms after their last.
  EXPECT_EQ(f.core.next_tick(), t0 + 310ms);
  tick = f.core.handle_tick(t0 + 310ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[2,906],[1,56]]}");  // 2 x (427 + 26), 2 x (27 + 1)
  // Nothing came for chunk 0's request: asked again a slow period later.
  EXPECT_EQ(f.core.next_tick(), t0 + 340ms);
  tick = f.core.handle_tick(t0 + 340ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[0,268]]}");
}

// On a short path the chunks that stop with the rest of it (a file's last
// ones) are asked for a few round trips after their last datagram instead of
// at the slow tick; a request that brought nothing still waits a slow tick.
TEST(FecReceiverCore, ChunksThatStopWithThePathAreAskedForAfterTheirFirstAsk) {
  Fixture f(2 * 1048576, 1048576, 0, fec_first_ask(200us));
  const auto b0 = f.first_batch(0);
  const auto b1 = f.first_batch(1);
  for (int i = 0; i < 900; ++i) f.core.handle_datagram(b0[i], t0);
  EXPECT_FALSE(f.core.handle_tick(t0).nack_body);
  for (int i = 0; i < 1000; ++i) f.core.handle_datagram(b1[i], t0 + 10ms);
  EXPECT_EQ(f.core.next_tick(), t0 + 60ms);
  auto tick = f.core.handle_tick(t0 + 60ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[0,268]]}");
  EXPECT_EQ(f.core.next_tick(), t0 + 70ms);
  tick = f.core.handle_tick(t0 + 70ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[1,56]]}");
  EXPECT_FALSE(f.core.handle_tick(t0 + 300ms).nack_body);
  EXPECT_EQ(f.core.next_tick(), t0 + 360ms);
  tick = f.core.handle_tick(t0 + 360ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[0,268]]}");
}

TEST(FecReceiverCore, FirstAskFollowsTheRoundTripWithinItsBounds) {
  const struct {
    std::optional<std::chrono::nanoseconds> rtt;
    FecClock::duration first;
  } cases[] = {
      {std::nullopt, 300ms}, {0ns, 300ms}, {200us, 60ms}, {10ms, 80ms}, {50ms, 240ms}, {100ms, 300ms}, {2s, 300ms},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fec_first_ask(c.rtt), c.first) << (c.rtt ? c.rtt->count() : -1) << " ns";
}

TEST(FecReceiverCore, ChunkWithAllDatagramsLostIsRequested) {
  // Chunks 0..3 of 64 KiB; every datagram of chunk 1 is lost.
  Fixture f(4 * 65536, 65536);
  for (std::uint64_t c : {0u, 2u}) {
    for (const auto& d : f.first_batch(c)) {
      auto out = f.core.handle_datagram(d, t0);
      if (out.kind == Kind::Rebuilt) f.state.done.insert(out.index);
    }
  }
  // Seen missing at one tick, asked for at the next: K + 2 symbols.
  EXPECT_FALSE(f.core.handle_tick(t0 + 10ms).nack_body);
  auto tick = f.core.handle_tick(t0 + 310ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[1,66]]}");
  // Chunk 1 is not asked for again at once. The link has been quiet since the
  // first tick, so chunk 3, next in the window, now counts as lost as well.
  tick = f.core.handle_tick(t0 + 610ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[3,66]]}");
}

// The sender's workers send the chunks of its window side by side: a chunk
// whose first datagrams come after a later chunk's is not lost, and is not
// asked for until a later chunk was rebuilt without it.
TEST(FecReceiverCore, ChunkLateBehindALaterOneIsNotRequested) {
  Fixture f(4 * 65536, 65536);
  const auto one = f.first_batch(1);
  EXPECT_FALSE(f.core.handle_tick(t0).nack_body);
  for (int i = 0; i < 30; ++i) f.core.handle_datagram(one[i], t0 + 100ms);
  EXPECT_FALSE(f.core.handle_tick(t0 + 300ms).nack_body);
  for (int i = 30; i < 50; ++i) f.core.handle_datagram(one[i], t0 + 400ms);
  EXPECT_FALSE(f.core.handle_tick(t0 + 600ms).nack_body);
  // Chunk 1 is rebuilt, and chunk 0 still has nothing: asked for at the
  // second tick that finds it so.
  for (std::size_t i = 50; i < one.size(); ++i) {
    auto out = f.core.handle_datagram(one[i], t0 + 700ms);
    if (out.kind == Kind::Rebuilt) f.state.done.insert(out.index);
  }
  ASSERT_TRUE(f.state.done.count(1));
  EXPECT_FALSE(f.core.handle_tick(t0 + 900ms).nack_body);
  auto tick = f.core.handle_tick(t0 + 1200ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[0,66]]}");
}

TEST(FecReceiverCore, SingleChunkFileWithEverythingLostIsRequested) {
  Fixture f(4194304, 4194304);
  EXPECT_FALSE(f.core.handle_tick(t0).nack_body);
  auto tick = f.core.handle_tick(t0 + 300ms);
  ASSERT_TRUE(tick.nack_body);
  EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[0,4096]]}");
}

// On a short path a chunk that got no datagram at all is asked for once the
// whole path has been quiet for a first ask's time (a small file whose only
// batch was lost whole), not at the second slow tick that finds it missing;
// while other datagrams come, or again before one came, it waits for the
// slow ticks as before.
TEST(FecReceiverCore, ChunksWithNothingAreAskedForOnceAShortPathWentQuiet) {
  // A file of one 4 KiB chunk whose batch was lost whole: when it is first
  // asked for, and when again (nothing came). On a long path the slow ticks
  // ask, as soon.
  const struct {
    std::chrono::nanoseconds rtt;
    FecClock::duration first, again;
  } cases[] = {{200us, 60ms, 600ms}, {100ms, 300ms, 900ms}};
  for (const auto& c : cases) {
    Fixture f(4096, 4096, 0, fec_first_ask(c.rtt));
    std::vector<FecClock::duration> asked;
    for (int i = 0; i < 20 && asked.size() < 2; ++i) {
      const auto at = f.core.next_tick();
      if (f.core.handle_tick(at).nack_body == std::optional<std::string>("{\"chunks\":[[0,6]]}")) asked.push_back(at - t0);
    }
    EXPECT_EQ(asked, (std::vector<FecClock::duration>{c.first, c.again})) << c.rtt.count() << " ns";
  }
  {
    // Chunks 0..3 of 64 KiB: chunk 1's datagrams are lost, chunk 2's come
    // for 180 ms, then nothing.
    Fixture f(4 * 65536, 65536, 0, fec_first_ask(200us));
    EXPECT_FALSE(f.core.handle_tick(t0).nack_body);
    for (const auto& d : f.first_batch(0))
      if (auto out = f.core.handle_datagram(d, t0 + 1ms); out.kind == Kind::Rebuilt) f.state.done.insert(out.index);
    const auto two = f.first_batch(2);
    for (std::size_t i = 0; i < 60; ++i) {
      const auto at = t0 + 2ms + i * 3ms;
      f.core.handle_datagram(two[i], at);
      EXPECT_FALSE(f.core.handle_tick(at).nack_body) << i;
    }
    const auto last = t0 + 2ms + 59 * 3ms;
    EXPECT_EQ(f.core.next_tick(), last + 60ms);
    auto tick = f.core.handle_tick(last + 60ms);
    ASSERT_TRUE(tick.nack_body);
    // Chunk 2 lacks 6 of its 66; chunks 1 and 3 got nothing.
    EXPECT_EQ(*tick.nack_body, "{\"chunks\":[[2,6],[1,66],[3,66]]}");
  }
}

TEST(FecReceiverCore, TickPeriodIsASetting) {
  MemoryChunkState state;
  FecReceiverConfig config{fec_test::geometry_of(65536, 65536), test_nonce(), 90s, 0};
  config.tick = 1s;
  FecReceiverCore core(config, state, t0);
  core.handle_tick(t0);
  EXPECT_EQ(core.next_tick(), t0 + 1s);
}

TEST(FecReceiverCore, IdleLimitEndsTheFile) {
  Fixture f(65536, 65536);
  EXPECT_FALSE(f.core.handle_tick(t0 + 90s).failure);
  const auto tick = f.core.handle_tick(t0 + 90s + 1ms);
  ASSERT_TRUE(tick.failure);
  EXPECT_EQ(*tick.failure, (FecFailure{"fec_stalled", "forward error correction made no progress on this path "
            "for 90s; the transfer goes on over streams", true}));
}

TEST(FecReceiverCore, AckAfterWriteAndTestStop) {
  Fixture f(4 * 65536, 65536, 3);
  f.state.done = {0, 1};
  auto ack = f.core.on_chunk_written(1, std::nullopt);
  ASSERT_TRUE(std::holds_alternative<std::string>(ack));
  EXPECT_EQ(std::get<std::string>(ack), "{\"index\":1,\"highWater\":2}");
  f.state.done.insert(2);
  ack = f.core.on_chunk_written(2, 5);
  ASSERT_TRUE(std::holds_alternative<FecFailure>(ack));
  EXPECT_EQ(std::get<FecFailure>(ack), (FecFailure{"test_interrupt", "simulated interruption"}));
}

TEST(FecReceiverCore, DecoderOfAChunkDoneElsewhereIsDropped) {
  Fixture f(2 * 65536, 65536);
  f.core.handle_datagram(f.first_batch(0)[1], t0);
  EXPECT_EQ(f.core.decoder_count(), 1u);
  f.state.done.insert(0);
  f.core.handle_tick(t0);
  EXPECT_EQ(f.core.decoder_count(), 0u);
}

}  // namespace
}  // namespace zorva::agent
