// FEC coding parameters, repair counts, datagram layout, control bodies and
// the encode and repair jobs.
#include <zorva/agent/fec.hpp>

#include <gtest/gtest.h>

#include <zorva/core/blake3.hpp>

#include "fec_test_support.hpp"

namespace zorva::agent {
namespace {

using fec_test::MemoryChunkSource;
using fec_test::random_bytes;

// The chunk length alone fixes the parameters: it is cut into 1024-byte symbols, rounded up, and a
// source block holds at most 512 of them. An empty chunk still counts as one symbol in one block,
// though its transfer length stays 0.
TEST(FecOti, ParametersFollowTheChunkLength) {
  struct Case {
    std::uint64_t length;
    std::uint32_t k;
    std::uint16_t z;
  };
  // 524288 bytes are exactly 512 symbols and fit one block; one byte more makes 513 symbols and
  // opens a second block.
  const Case cases[] = {{4194304, 4096, 8}, {1048576, 1024, 2}, {1, 1, 1},     {0, 1, 1},
                        {524288, 512, 1},   {524289, 513, 2},   {65536, 64, 1}};
  for (const Case& c : cases) {
    const RaptorqOti oti = fec_oti(c.length);
    EXPECT_EQ(oti.transfer_length, c.length);
    EXPECT_EQ(oti.symbol_size, 1024);
    EXPECT_EQ(oti.alignment, 8);
    EXPECT_EQ(oti.source_blocks, c.z) << c.length;
    EXPECT_EQ(fec_source_symbols(c.length), c.k) << c.length;
  }
}

TEST(FecMode, WhenAFileTravelsWithFec) {
  // Both flags must hold, the chunk may be 4 MiB at most, and the last argument must reach 1053,
  // the size of a whole datagram. 4194305 and 1052 each miss their limit by one.
  EXPECT_TRUE(fec_sender_may_use(true, true, 4194304, 1053));
  EXPECT_FALSE(fec_sender_may_use(false, true, 4194304, 1200));
  EXPECT_FALSE(fec_sender_may_use(true, false, 4194304, 1200));
  EXPECT_FALSE(fec_sender_may_use(true, true, 4194305, 1200));
  EXPECT_FALSE(fec_sender_may_use(true, true, 65536, 1052));

  EXPECT_TRUE(fec_check_hello(true, true, false, 4194304));
  // Each call breaks one condition of the accepted one: a flag that must be true, the third flag
  // that must be false, or the chunk size. The error text is the same for all four, so it doesn't
  // tell which condition failed.
  for (auto st : {fec_check_hello(false, true, false, 65536), fec_check_hello(true, false, false, 65536),
                  fec_check_hello(true, true, true, 65536), fec_check_hello(true, true, false, 8388608)}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text, "invalid fec mode");
  }
}

TEST(FecRepairCount, OverheadSettingAndChunkSize) {
  struct Case {
    const char* env;
    std::uint64_t chunk_size;
    std::uint32_t r;
  };
  // The count is the percentage of the source symbols, rounded down, and never below 2. Unset or
  // unusable text, including a value past 32 bits, falls back to 2 %: 4096 symbols give 81.92, so
  // 81. For 64 symbols 1.28 is lifted to 2. The floor also beats the 100 % cap, as a one-byte
  // chunk at 100 % still gets 2.
  const Case cases[] = {
      {nullptr, 4194304, 81},  {nullptr, 1048576, 20},   {nullptr, 65536, 2},   {"0", 4194304, 2},
      {"+5", 4194304, 204},    {" 5 ", 1048576, 51},     {"-1", 4194304, 81},   {"abc", 4194304, 81},
      {"", 4194304, 81},       {"4294967296", 4194304, 81}, {"5x", 4194304, 81},
      // Held at 100 %: one repair symbol per source symbol at most.
      {"1000", 4194304, 4096}, {"4294967295", 1048576, 1024}, {"100", 1, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fec_repair_count(c.chunk_size, fec_overhead_percent(c.env)), c.r)
        << (c.env ? c.env : "(unset)") << " " << c.chunk_size;
  }
  // Unset and unparsable text both give 0, while a leading plus sign is accepted as in the
  // overhead setting.
  EXPECT_EQ(fec_drop_every(nullptr), 0u);
  EXPECT_EQ(fec_drop_every("+10"), 10u);
  EXPECT_EQ(fec_drop_every("ten"), 0u);
}

TEST(FecDatagram, LayoutAndHeaderParsing) {
  const FecNonce nonce = fec_test::test_nonce();
  std::vector<std::uint8_t> sym(1024, 0x5A);
  // 1 marker byte, 16 of nonce, 8 of chunk index, 1 of block number, 3 of symbol id and 1024 of
  // symbol make 1053. The index and the id are big-endian.
  std::vector<std::uint8_t> d(FEC_DATAGRAM_LEN);
  write_fec_datagram(nonce, 0x0102030405060708ull, {7, 0xABCDEF}, sym, d.data());
  EXPECT_EQ(d[0], 0xFD);
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 1, d.begin() + 17), std::vector<std::uint8_t>(nonce.begin(), nonce.end()));
  EXPECT_EQ(std::vector<std::uint8_t>(d.begin() + 17, d.begin() + 29),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 7, 0xAB, 0xCD, 0xEF}));
  EXPECT_EQ(d[29], 0x5A);
  EXPECT_EQ(d[1052], 0x5A);

  auto h = parse_fec_datagram_header(d, nonce);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->chunk_index, 0x0102030405060708ll);
  EXPECT_EQ(h->id, (RaptorqPayloadId{7, 0xABCDEF}));

  // The index is read as signed; other nonces, markers and short datagrams fail.
  write_fec_datagram(nonce, ~0ull, {0, 0}, sym, d.data());
  EXPECT_EQ(parse_fec_datagram_header(d, nonce)->chunk_index, -1);
  FecNonce other = nonce;
  // Only the last nonce byte differs, so a comparison that stopped early would let this datagram
  // through.
  other[15] ^= 1;
  EXPECT_FALSE(parse_fec_datagram_header(d, other));
  // The header takes 29 bytes, so 28 is the longest input that is still too short.
  EXPECT_FALSE(parse_fec_datagram_header(std::span(d).first(28), nonce));
  d[0] = 0xFC;
  EXPECT_FALSE(parse_fec_datagram_header(d, nonce));
}

TEST(FecControl, AckAndNackBodies) {
  // Without a rate the dwBps key is left out altogether, not written as null or 0.
  EXPECT_EQ(fec_ack_body(5, 6, std::nullopt), "{\"index\":5,\"highWater\":6}");
  EXPECT_EQ(fec_ack_body(5, 6, 123456789), "{\"index\":5,\"highWater\":6,\"dwBps\":123456789}");
  const FecNackEntry entries[] = {{3, 98}, {0, 4}};
  EXPECT_EQ(fec_nack_body(entries), "{\"chunks\":[[3,98],[0,4]]}");
  EXPECT_EQ(fec_nack_body({}), "{\"chunks\":[]}");

  // A negative chunk index parses, since the index is signed; a negative count does not, as the
  // list below shows.
  EXPECT_EQ(parse_fec_nack_body("{\"chunks\":[[3,98],[-1,0]]}"),
            (std::vector<FecNackEntry>{{3, 98}, {-1, 0}}));
  // An entry must be a pair of exactly two integers, the index within signed 64 bits and the count
  // within unsigned 32. One bad entry rejects the whole body.
  for (const char* bad : {"", "[]", "{}", "{\"chunks\":3}", "{\"chunks\":[[1]]}", "{\"chunks\":[[1,2,3]]}",
                          "{\"chunks\":[[1,-2]]}", "{\"chunks\":[[1,4294967296]]}", "{\"chunks\":[[1.5,2]]}",
                          "{\"chunks\":[[\"1\",2]]}", "{\"chunks\":[[9223372036854775808,2]]}"}) {
    EXPECT_FALSE(parse_fec_nack_body(bad)) << bad;
  }
}

TEST(FecReadChunk, LengthsAndFailures) {
  MemoryChunkSource src(random_bytes(2500, 1), 1000);
  auto c1 = read_chunk(src, 1);
  ASSERT_TRUE(c1);
  EXPECT_EQ(*c1, std::vector<std::uint8_t>(src.data().begin() + 1000, src.data().begin() + 2000));
  // 2500 bytes in chunks of 1000 leave 500 for the last. An index past the end or below zero
  // yields an empty chunk, not an error.
  EXPECT_EQ(read_chunk(src, 2)->size(), 500u);
  EXPECT_TRUE(read_chunk(src, 3)->empty());
  EXPECT_TRUE(read_chunk(src, -1)->empty());

  // The geometry still promises 500 bytes for chunk 2, but only 200 can be read now. That must be
  // an error, or a shortened file would pass as a valid short chunk.
  src.truncate_view(2200);
  auto shorter = read_chunk(src, 2);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error().text, "short chunk read");

  src.fail_reads = true;
  auto err = read_chunk(src, 0);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text, "Input/output error (os error 5)");
}

TEST(FecJobs, FirstBatchOfAFullChunk) {
  // The source hands out at most 100000 bytes per read, so this chunk arrives only if the job
  // keeps reading, 42 times in all.
  MemoryChunkSource src(random_bytes(4194304, 2), 4194304);
  // The 81 repair symbols are shared among 8 blocks and rounded up to 11 each, so the batch holds
  // 4096 + 88 = 4184 packets.
  auto job = encode_chunk_job(src, 0, 81);
  ASSERT_TRUE(job) << job.error().text;
  EXPECT_EQ(job->length, 4194304u);
  ASSERT_EQ(job->packets.size(), 4184u);
  // Block by block: 512 source symbols, then 11 repair symbols (ESI 512..522).
  for (std::size_t i = 0; i < job->packets.size(); ++i) {
    const std::size_t block = i / 523, pos = i % 523;
    ASSERT_EQ(job->packets.ids[i], (RaptorqPayloadId{static_cast<std::uint8_t>(block), static_cast<std::uint32_t>(pos)}));
    // Source symbols are plain copies of the file's bytes: packet 523 is block 1, position 0, and
    // must equal the bytes from offset 524288. Repair symbols are checked here by id only.
    if (pos < 512) {
      const std::size_t off = (block * 512 + pos) * 1024;
      ASSERT_TRUE(std::equal(src.data().begin() + off, src.data().begin() + off + 1024, job->packets.symbol(i).begin()));
    }
  }
  const auto datagrams = fec_batch_datagrams(fec_test::test_nonce(), 0, job->packets);
  EXPECT_EQ(datagrams.size(), 4184u);
  for (const auto& d : datagrams) ASSERT_EQ(d.size(), 1053u);
  // Every tenth datagram left out.
  EXPECT_EQ(fec_batch_datagrams(fec_test::test_nonce(), 0, job->packets, 10).size(), 4184u - 418u);
}

// On the wire the blocks of a chunk take turns: a burst of 64 datagrams lost
// from a 4 MiB chunk's first batch costs each of its eight blocks 8 symbols,
// which their 11 repair symbols cover, where block by block it cost one
// block 64 and the chunk a repair request.
TEST(FecJobs, BlocksTakeTurnsOnTheWire) {
  MemoryChunkSource src(random_bytes(4194304, 2), 4194304);
  auto job = encode_chunk_job(src, 0, 81);
  ASSERT_TRUE(job) << job.error().text;
  // The result lists positions in the batch and leaves the packets where they are: the second
  // entry is 523, the first packet of block 1.
  const auto order = fec_send_order(job->packets);
  ASSERT_EQ(order.size(), 4184u);
  for (std::size_t i = 0; i < order.size(); ++i)
    ASSERT_EQ(job->packets.ids[order[i]], (RaptorqPayloadId{static_cast<std::uint8_t>(i % 8), static_cast<std::uint32_t>(i / 8)})) << i;
  // Blocks of unequal counts (a repair batch of a short chunk, say): the
  // shorter ones drop out of the turns, each keeps its own order.
  FecPacketBatch b;
  for (const auto& id : std::vector<RaptorqPayloadId>{{0, 5}, {0, 6}, {0, 7}, {1, 9}, {1, 10}, {2, 4}}) {
    b.ids.push_back(id);
    // The symbol bytes grow with the ids so that the batch stays consistent; their content plays
    // no part in the order.
    b.symbols.resize(b.symbols.size() + FEC_SYMBOL_SIZE);
  }
  // The first turn takes positions 0, 3 and 5, the second 1 and 4 as block 2 has run out, and the
  // third only 2.
  EXPECT_EQ(fec_send_order(b), (std::vector<std::size_t>{0, 3, 5, 1, 4, 2}));
}

TEST(FecJobs, BatchSizesForShortChunks) {
  struct Case {
    std::uint64_t size, chunk_size;
    std::int64_t index;
    std::uint32_t r;
    std::size_t packets;
  };
  const Case cases[] = {
      {1048576, 1048576, 0, 20, 1044},  // K = 1024, Z = 2, 10 repair per block
      {4194305, 4194304, 1, 81, 82},    // last chunk of 1 byte: K = 1, Z = 1, all of R
      {65536, 65536, 0, 2, 66},
  };
  for (const Case& c : cases) {
    MemoryChunkSource src(random_bytes(c.size, 3), c.chunk_size);
    auto job = encode_chunk_job(src, c.index, c.r);
    ASSERT_TRUE(job);
    EXPECT_EQ(job->packets.size(), c.packets) << c.size;
  }
  MemoryChunkSource src(random_bytes(4194305, 3), 4194304);
  auto last = encode_chunk_job(src, 1, 81);
  // The length counts the real bytes of the chunk, while its one symbol is filled up to 1024 with
  // zeros.
  EXPECT_EQ(last->length, 1u);
  EXPECT_EQ(last->packets.symbol(0)[0], src.data().back());
  for (std::size_t i = 1; i < 1024; ++i) ASSERT_EQ(last->packets.symbol(0)[i], 0) << i;
}

TEST(FecJobs, RepairBatchAndReadErrors) {
  MemoryChunkSource src(random_bytes(4194304, 4), 4194304);
  // 81 is the number of repair symbols each block is taken to have had already, and 9 the number
  // wanted now. Nine over 8 blocks rounds up to 2 each, hence 16 packets, with ids from 512 + 81 =
  // 593.
  auto rep = repair_chunk_job(src, 0, 81, 9);
  ASSERT_TRUE(rep);
  ASSERT_EQ(rep->size(), 16u);
  for (std::size_t b = 0; b < 8; ++b) {
    EXPECT_EQ(rep->ids[2 * b], (RaptorqPayloadId{static_cast<std::uint8_t>(b), 593}));
    EXPECT_EQ(rep->ids[2 * b + 1], (RaptorqPayloadId{static_cast<std::uint8_t>(b), 594}));
  }
  // The same symbols as a long first batch would carry at those offsets.
  auto first = encode_chunk_job(src, 0, 8 * 83);
  EXPECT_TRUE(std::equal(rep->symbol(0).begin(), rep->symbol(0).end(), first->packets.symbol(512 + 81).begin()));

  src.fail_reads = true;
  auto e1 = encode_chunk_job(src, 0, 81);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().text, "Input/output error (os error 5)");
  // A read failure keeps code 0, which sets it apart from the abnormal end checked below.
  EXPECT_EQ(e1.error().code, 0);
  EXPECT_FALSE(repair_chunk_job(src, 0, 81, 9));
  // Reads must work again, or the next job would fail on them before it got to the symbol ids.
  src.fail_reads = false;
  // Encoding symbol ids stop at 2^24 - 1: a job past them ends abnormally.
  auto e2 = repair_chunk_job(src, 0, (1u << 24) - 512, 8);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().code, FEC_JOB_ABNORMAL);
  EXPECT_EQ(e2.error().text, "raptorq: encoding symbol id out of range");
}

TEST(FecVerify, ChainValueOfTheChunk) {
  const auto data = random_bytes(3 * 65536, 5);
  const std::span<const std::uint8_t> chunk(data.data() + 65536, 65536);
  // BLAKE3 numbers its own 1024-byte chunks, and this piece starts at byte 65536, so its counter
  // starts at 64. fec_verify_chunk has to derive the same offset from index 1 and the chunk size.
  const core::Hash cv = core::blake3_subtree_cv(chunk, 64);
  EXPECT_TRUE(fec_verify_chunk(1, 65536, chunk, cv));
  core::Hash wrong = cv;
  wrong[31] ^= 1;
  auto st = fec_verify_chunk(1, 65536, chunk, wrong);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "chunk 1 hash mismatch");
  // The same bytes at another offset have another chaining value.
  EXPECT_FALSE(fec_verify_chunk(2, 65536, chunk, cv));
}

}  // namespace
}  // namespace zorva::agent
