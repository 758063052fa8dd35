// FEC sender core: window, repair offsets, control frames, batch sending.
#include <zorva/agent/fec_sender.hpp>

#include <gtest/gtest.h>

#include "fec_test_support.hpp"

namespace zorva::agent {
namespace {

const FecGeometry k4MiBFile{40 * 4194304ull, 4194304, 40};

std::deque<std::uint64_t> range(std::uint64_t n) {
  std::deque<std::uint64_t> q;
  for (std::uint64_t i = 0; i < n; ++i) q.push_back(i);
  return q;
}

TEST(FecSenderCore, EmptyQueueSendsNothing) {
  FecSenderCore core(k4MiBFile, FEC_DEFAULT_OVERHEAD_PCT, {});
  EXPECT_FALSE(core.poll_chunk());
  EXPECT_EQ(core.window_permits(), 8u);
}

TEST(FecSenderCore, WindowAllowsEightChunksAheadOfAcks) {
  FecSenderCore core(k4MiBFile, FEC_DEFAULT_OVERHEAD_PCT, range(12));
  for (std::uint64_t c = 0; c < 8; ++c) EXPECT_EQ(core.poll_chunk(), c);
  EXPECT_FALSE(core.poll_chunk());
  EXPECT_FALSE(core.handle_frame(3, "{\"index\":0,\"highWater\":1}").finished);
  EXPECT_EQ(core.poll_chunk(), 8u);
  EXPECT_FALSE(core.poll_chunk());
  // The Ack body is not read.
  core.handle_frame(3, "not json");
  EXPECT_EQ(core.poll_chunk(), 9u);
}

TEST(FecSenderCore, RepairRequestsMoveTheOffsets) {
  FecSenderCore core(k4MiBFile, FEC_DEFAULT_OVERHEAD_PCT, range(10));
  ASSERT_EQ(core.poll_chunk(), 0u);
  core.on_first_batch(0);
  // The same chunk twice: the second range starts after the first. A chunk not
  // sent yet starts at R. Count 0 is served as 1, counts above 4096 as 4096.
  auto step = core.handle_frame(9, "{\"chunks\":[[0,9],[0,5],[7,0],[8,5000]]}");
  EXPECT_FALSE(step.finished);
  EXPECT_EQ(step.repairs, (std::vector<FecRepairRequest>{{0, 81, 9}, {0, 90, 5}, {7, 81, 1}, {8, 81, 4096}}));
  EXPECT_EQ(core.next_repair_offset(0), 95u);
  EXPECT_EQ(core.next_repair_offset(7), 82u);
  // The first batch of a chunk requested early sets its offset back to R.
  core.on_first_batch(7);
  EXPECT_EQ(core.next_repair_offset(7), 81u);
}

// Each chunk's R follows its own length: a file of a few KiB in 4 MiB
// chunks, or a short last chunk, carries the repair of its own symbols, not
// a whole chunk's; its first batch and its later repair offsets agree.
TEST(FecSenderCore, RepairCountFollowsTheLengthOfEachChunk) {
  struct Case {
    FecGeometry g;
    std::uint32_t pct;
    std::uint64_t index;
    std::uint32_t r;       // the chunk's R
    std::size_t packets;   // its first batch: K + R
  };
  const Case cases[] = {
      {k4MiBFile, 2, 0, 81, 4096 + 81},
      {k4MiBFile, 2, 39, 81, 4096 + 81},
      {{4096, 4194304, 1}, 2, 0, 2, 4 + 2},             // a small file in 4 MiB chunks
      {{1, 4194304, 1}, 2, 0, 2, 1 + 2},                // one byte
      {{4194304 + 102400, 4194304, 2}, 2, 1, 2, 100 + 2},  // a short last chunk
      {{4194304 + 1048576, 4194304, 2}, 2, 1, 20, 1024 + 20},
      {{4194304 + 1048576, 4194304, 2}, 10, 1, 102, 1024 + 102},
      {{40960, 4194304, 1}, 100, 0, 40, 40 + 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.g.size << " bytes, chunk " << c.index << ", " << c.pct << " %");
    std::deque<std::uint64_t> q;
    for (std::uint64_t i = 0; i < c.g.chunk_count; ++i) q.push_back(i);
    FecSenderCore core(c.g, c.pct, q);
    EXPECT_EQ(core.repair_count(c.index), c.r);
    EXPECT_EQ(core.next_repair_offset(c.index), c.r);
    core.on_first_batch(c.index);
    EXPECT_EQ(core.next_repair_offset(c.index), c.r);
    const auto step = core.handle_frame(9, "{\"chunks\":[[" + std::to_string(c.index) + ",3]]}");
    EXPECT_EQ(step.repairs, (std::vector<FecRepairRequest>{{static_cast<std::int64_t>(c.index), c.r, 3}}));
    if (c.g.size > 8 * 1048576) continue;  // the 4 MiB chunks' encoding is covered elsewhere
    fec_test::MemoryChunkSource src(fec_test::random_bytes(c.g.size, 7), c.g.chunk_size);
    auto job = encode_chunk_job(src, static_cast<std::int64_t>(c.index), core.repair_count(c.index));
    ASSERT_TRUE(job);
    EXPECT_EQ(job->packets.size(), c.packets);
  }
}

TEST(FecSenderCore, RepairRequestLimitsAndBadEntries) {
  FecSenderCore core(k4MiBFile, FEC_DEFAULT_OVERHEAD_PCT, {});
  std::string body = "{\"chunks\":[[-1,4],[40,4]";
  for (int i = 0; i < 68; ++i) body += ",[" + std::to_string(i % 40) + ",1]";
  body += "]}";
  // 70 entries: the first 64 count, the two out of range are skipped among them.
  EXPECT_EQ(core.handle_frame(9, body).repairs.size(), 62u);
  EXPECT_TRUE(core.handle_frame(9, "{\"chunks\":[[1,\"x\"]]}").repairs.empty());
  EXPECT_TRUE(core.handle_frame(9, "garbage").repairs.empty());
}

TEST(FecSenderCore, EndingFrames) {
  struct Case {
    std::uint8_t kind;
    const char* body;
    const char* error;  // nullptr: success
  };
  const Case cases[] = {
      {4, "{\"ok\":true,\"rootHash\":\"ab\",\"message\":\"\"}", nullptr},
      {4, "{\"ok\":false,\"rootHash\":\"ab\",\"message\":\"bad\"}", "receiver reported root-hash mismatch"},
      {4, "{\"rootHash\":\"ab\"}", "missing field `ok` at line 1 column 17"},
      {4, "{\"ok\":1,\"rootHash\":\"ab\"}", "invalid type: integer `1`, expected a boolean at line 1 column 7"},
      {4, "{\"ok\":true", "EOF while parsing an object at line 1 column 10"},
      {5, "{\"code\":\"paused\",\"message\":\"paused by client\"}", "__zorva_paused__"},
      {5, "{\"code\":\"io_error\",\"message\":\"disk full\"}", "peer error: io_error disk full"},
      {5, "{\"code\":\"x\\u0007y\",\"message\":\"a\\u202Eb\\nc\"}", "peer error: xy abc"},
      {5, "nonsense", "peer error"},
  };
  for (const Case& c : cases) {
    FecSenderCore core(k4MiBFile, FEC_DEFAULT_OVERHEAD_PCT, range(5));
    const auto step = core.handle_frame(c.kind, c.body);
    ASSERT_TRUE(step.finished) << c.body;
    if (c.error == nullptr) {
      EXPECT_TRUE(*step.finished) << c.body;
    } else {
      ASSERT_FALSE(*step.finished) << c.body;
      EXPECT_EQ(step.finished->error().text, c.error);
    }
  }
  const std::string long_code(100, 'c'), long_msg(300, 'm');
  FecSenderCore core(k4MiBFile, FEC_DEFAULT_OVERHEAD_PCT, {});
  const auto step = core.handle_frame(5, "{\"code\":\"" + long_code + "\",\"message\":\"" + long_msg + "\"}");
  EXPECT_EQ(step.finished->error().text, "peer error: " + std::string(64, 'c') + " " + std::string(256, 'm'));
}

TEST(FecSenderCore, OtherFramesChangeNothing) {
  FecSenderCore core(k4MiBFile, FEC_DEFAULT_OVERHEAD_PCT, range(5));
  for (std::uint8_t kind : {1, 2, 6, 7, 8, 10, 12}) {
    const auto step = core.handle_frame(kind, "{\"chunks\":[[0,4]]}");
    EXPECT_FALSE(step.finished);
    EXPECT_TRUE(step.repairs.empty());
  }
  EXPECT_EQ(core.window_permits(), 8u);
}

class RecordingLink final : public FecDatagramLink {
 public:
  Status send_datagram(std::span<const std::uint8_t> d) override {
    if (fail_after && sent.size() == *fail_after) return fail("connection lost");
    sent.emplace_back(d.begin(), d.end());
    return {};
  }
  std::vector<std::vector<std::uint8_t>> sent;
  std::optional<std::size_t> fail_after;
};

TEST(FecSendBatch, SendsInOrderThinsAndReportsFailures) {
  fec_test::MemoryChunkSource src(fec_test::random_bytes(65536, 1), 65536);
  auto job = encode_chunk_job(src, 0, 2);
  ASSERT_TRUE(job);
  RecordingLink link;
  ASSERT_TRUE(fec_send_batch(link, fec_test::test_nonce(), 0, job->packets, 10));
  // 66 packets, datagrams 10, 20, ..., 60 left out.
  ASSERT_EQ(link.sent.size(), 60u);
  EXPECT_EQ(parse_fec_datagram_header(link.sent[9], fec_test::test_nonce())->id.esi, 10u);

  RecordingLink broken;
  broken.fail_after = 3;
  auto st = fec_send_batch(broken, fec_test::test_nonce(), 0, job->packets, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "fec send: connection lost");
}

}  // namespace
}  // namespace zorva::agent
