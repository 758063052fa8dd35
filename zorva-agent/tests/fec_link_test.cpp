// A file crosses a lossy in-memory datagram link: the FEC sender core with the
// encode and repair jobs on one side, the receiver core with chunk
// verification and writes on the other, control frames in between, and virtual
// time for the receiver's ticks.
#include <zorva/agent/fec_receiver.hpp>
#include <zorva/agent/fec_sender.hpp>

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include <zorva/core/blake3.hpp>

#include "fec_test_support.hpp"

namespace zorva::agent {
namespace {

using namespace std::chrono_literals;
using fec_test::MemoryChunkSource;
using fec_test::MemoryChunkState;
using fec_test::test_nonce;

// Stands in for the network: send_datagram appends survivors to a queue that Transfer::run drains,
// and it reports success even for a lost datagram, so the sender learns of loss only through the
// receiver's control frames.
class LossyLink final : public FecDatagramLink {
 public:
  explicit LossyLink(std::uint32_t seed) : rng_(seed) {}
  Status send_datagram(std::span<const std::uint8_t> d) override {
    std::vector<std::uint8_t> v(d.begin(), d.end());
    ++sent;
    // A datagram taken by drop_if uses no random draw, and the draw lies in [0, 1), so loss 0
    // drops nothing and loss 1.0 drops everything. Only survivors reach alter.
    if (drop_if && drop_if(v)) return {};
    if (std::uniform_real_distribution<double>(0, 1)(rng_) < loss) return {};
    if (alter) alter(v);
    queue.push_back(std::move(v));
    return {};
  }
  double loss = 0;
  std::function<bool(const std::vector<std::uint8_t>&)> drop_if;
  std::function<void(std::vector<std::uint8_t>&)> alter;
  std::deque<std::vector<std::uint8_t>> queue;
  std::uint64_t sent = 0;

 private:
  std::mt19937 rng_;
};

// Both helpers dereference the parse result unchecked, so they take only datagrams whose header
// parses with test_nonce().
std::uint64_t chunk_of(const std::vector<std::uint8_t>& d) { return std::uint64_t(parse_fec_datagram_header(d, test_nonce())->chunk_index); }
RaptorqPayloadId id_of(const std::vector<std::uint8_t>& d) { return parse_fec_datagram_header(d, test_nonce())->id; }

// Holds both ends of one transfer and plays the parts around the two cores: running the jobs,
// verifying and writing chunks, and carrying frames by direct calls. Control frames therefore
// cannot be lost, only datagrams can.
struct Transfer {
  Transfer(std::uint64_t size, std::uint64_t chunk_size, std::uint32_t seed, FecClock::duration idle = 90s,
           std::uint64_t stop_after = 0)
      : src(fec_test::random_bytes(size, seed), chunk_size),
        written(size, 0),
        sender(src.geometry(), FEC_DEFAULT_OVERHEAD_PCT, all_chunks(src.geometry())),
        receiver({src.geometry(), test_nonce(), idle, stop_after}, state, now),
        link(seed) {
    for (std::uint64_t c = 0; c < src.geometry().chunk_count; ++c) {
      const std::uint64_t len = fec_chunk_length(src.geometry(), static_cast<std::int64_t>(c));
      // The last argument is the chunk's start counted in BLAKE3's 1024-byte units, since a
      // subtree's value depends on its position: chunk 2 of 65536 bytes starts at 131072, which
      // gives 128.
      cvs.push_back(core::blake3_subtree_cv(std::span(src.data()).subspan(c * chunk_size, len), c * chunk_size / 1024));
    }
  }

  static std::deque<std::uint64_t> all_chunks(const FecGeometry& g) {
    std::deque<std::uint64_t> q;
    for (std::uint64_t c = 0; c < g.chunk_count; ++c) q.push_back(c);
    return q;
  }

  Status serve_repairs(const FecSenderStep& step) {
    for (const FecRepairRequest& r : step.repairs) {
      auto batch = repair_chunk_job(src, r.index, r.start, r.count);
      if (!batch) return fail(batch.error().text);
      ++repair_batches;
      // The 0 keeps drop_every to first batches; repairs are still subject to the link's own loss.
      ZORVA_TRY(fec_send_batch(link, test_nonce(), static_cast<std::uint64_t>(r.index), *batch, 0));
    }
    return {};
  }

  // Runs until the sender ends; returns the receiver's failure as
  // "code: message", the sender's error text, or success.
  Status run(std::uint64_t drop_every = 0) {
    const std::uint64_t count = src.geometry().chunk_count;
    // Bounds a transfer that never ends: 5000 steps of 100 ms are 500 s of virtual time, well past
    // the 90 s default idle limit, so a stall shows up as the receiver's failure first.
    for (int step = 0; step < 5000; ++step) {
      // Sends whatever chunks the sender will release now; acknowledgements handled below can
      // release more on the next step.
      while (auto index = sender.poll_chunk()) {
        auto job = encode_chunk_job(src, static_cast<std::int64_t>(*index), sender.repair_count(*index));
        if (!job) return fail(job.error().text);
        sender.on_first_batch(*index);
        ZORVA_TRY(fec_send_batch(link, test_nonce(), *index, job->packets, drop_every));
      }
      while (!link.queue.empty()) {
        const std::vector<std::uint8_t> d = std::move(link.queue.front());
        link.queue.pop_front();
        auto out = receiver.handle_datagram(d, now);
        if (out.kind == FecDatagramOutcome::Kind::Failed) return fail(out.failure->code + ": " + out.failure->message);
        if (out.kind != FecDatagramOutcome::Kind::Rebuilt) continue;
        // Verified before it is written, as every received chunk is.
        if (auto st = fec_verify_chunk(out.index, src.geometry().chunk_size, out.data, cvs[out.index]); !st)
          return fail("hash_mismatch: " + st.error().text);
        std::copy(out.data.begin(), out.data.end(), written.begin() + out.index * src.geometry().chunk_size);
        // Marked done before on_chunk_written, because the receiver was built on this same state
        // and must find the chunk there.
        state.done.insert(out.index);
        auto ack = receiver.on_chunk_written(out.index, std::nullopt);
        if (auto* f = std::get_if<FecFailure>(&ack)) return fail(f->code + ": " + f->message);
        if (auto fin = sender.handle_frame(FEC_FRAME_ACK, std::get<std::string>(ack)).finished) return *fin;
      }
      if (state.done.size() == count) {
        // Acknowledging the last chunk does not complete the file; the sender has to end on this
        // Done frame.
        auto fin = sender.handle_frame(FEC_FRAME_DONE, "{\"ok\":true,\"rootHash\":\"00\",\"message\":\"\"}").finished;
        return fin ? *fin : fail("sender did not end");
      }
      // The clock moves only here, after the queue is drained, so datagrams of one step share one
      // instant and a tick never runs while some are still waiting.
      now += 100ms;
      if (now >= receiver.next_tick()) {
        auto tick = receiver.handle_tick(now);
        if (tick.failure) return fail(tick.failure->code + ": " + tick.failure->message);
        if (tick.nack_body) {
          ++nacks;
          auto step_out = sender.handle_frame(FEC_FRAME_FEC_NACK, *tick.nack_body);
          // Repairs land in the link's queue and are read on the next step.
          ZORVA_TRY(serve_repairs(step_out));
        }
      }
    }
    return fail("transfer did not finish");
  }

  // Members are initialized in this order, not in that of the constructor's list: now, src and
  // state must stay above the sender and receiver that are built from them.
  FecClock::time_point now = FecClock::time_point{} + 1h;
  MemoryChunkSource src;
  std::vector<std::uint8_t> written;
  std::vector<core::Hash> cvs;
  MemoryChunkState state;
  FecSenderCore sender;
  FecReceiverCore receiver;
  LossyLink link;
  int nacks = 0;
  int repair_batches = 0;
};

TEST(FecLink, FilesCrossALossyLink) {
  struct Case {
    const char* name;
    std::uint64_t size, chunk_size;
    double loss;
    std::uint64_t drop_every;
  };
  // Sizes just past a multiple give a short last chunk: 2 * 4194304 + 1 makes three chunks, the
  // last of one byte.
  const Case cases[] = {
      {"1 MiB chunks, 5 % loss", 6 * 1048576 + 12345, 1048576, 0.05, 0},
      {"4 MiB chunks, 1 % loss", 2 * 4194304 + 1, 4194304, 0.01, 0},
      {"64 KiB chunks, 30 % loss", 40 * 65536 + 999, 65536, 0.30, 0},
      {"every 10th datagram of first batches left out", 3 * 1048576, 1048576, 0.0, 10},
      {"no loss", 5 * 65536, 65536, 0.0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Transfer t(c.size, c.chunk_size, 42);
    t.link.loss = c.loss;
    const Status st = t.run(c.drop_every);
    ASSERT_TRUE(st) << st.error().text;
    EXPECT_TRUE(t.written == t.src.data());
    if (c.loss == 0 && c.drop_every == 0) {
      EXPECT_EQ(t.nacks, 0);
    }
  }
}

TEST(FecLink, ChunkWhoseFirstBatchIsLostEntirelyIsRequestedAgain) {
  // Every datagram of the first batch of chunk 2 is lost; without a request
  // for it the window would never get its permit back.
  Transfer t(6 * 65536, 65536, 7);
  // A 65536-byte chunk is 64 source symbols of 1024 bytes, plus 2 repair symbols.
  const std::uint64_t first_batch = 64 + 2;
  std::uint64_t dropped = 0;
  t.link.drop_if = [&](const std::vector<std::uint8_t>& d) {
    // Once 66 datagrams are gone the rule lets chunk 2 through, so its repairs can arrive.
    if (chunk_of(d) != 2 || dropped == first_batch) return false;
    ++dropped;
    return true;
  };
  const Status st = t.run();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(dropped, first_batch);
  EXPECT_TRUE(t.written == t.src.data());
  EXPECT_GE(t.repair_batches, 1);
}

TEST(FecLink, SingleChunkFileWithItsFirstBatchLost) {
  Transfer t(1048576, 1048576, 8);
  std::uint64_t dropped = 0;
  // 1044 is 1024 source symbols plus 20 repair symbols; with a single chunk, counting datagrams is
  // enough.
  t.link.drop_if = [&](const std::vector<std::uint8_t>&) { return dropped < 1044 ? (++dropped, true) : false; };
  const Status st = t.run();
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_TRUE(t.written == t.src.data());
}

TEST(FecLink, FailuresEndTheFile) {
  {
    // A symbol altered on the way: the rebuilt chunk fails verification and is
    // never written.
    Transfer t(4 * 65536, 65536, 9);
    t.link.alter = [](std::vector<std::uint8_t>& d) {
      // RaptorQ sends source symbols unchanged under the lowest ids, so esi 3 of 64 is file data,
      // and with nothing lost the flipped bit ends up in the rebuilt chunk.
      if (chunk_of(d) == 1 && id_of(d).esi == 3) d[100] ^= 0x40;
    };
    const Status st = t.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "hash_mismatch: chunk 1 hash mismatch");
    EXPECT_FALSE(t.state.chunk_is_done(1));
  }
  {
    // The 2 s idle limit is about 20 steps of virtual time, so the stall is reported long before
    // the step limit.
    Transfer t(4 * 65536, 65536, 10, 2s);
    t.link.loss = 1.0;
    const Status st = t.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "fec_stalled: forward error correction made no progress on this path "
            "for 2s; the transfer goes on over streams");
  }
  {
    // The last argument stops the receiver after 2 of the 5 chunks; both must already be recorded
    // as done when the failure comes.
    Transfer t(5 * 65536, 65536, 11, 90s, 2);
    const Status st = t.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "test_interrupt: simulated interruption");
    EXPECT_EQ(t.state.done.size(), 2u);
  }
}

}  // namespace
}  // namespace zorva::agent
