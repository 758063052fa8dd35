/*
 * Checks chunk compression at four levels: the raw codec calls, the parsing of names, levels and
 * switches, the per-file gate that decides whether a chunk is worth compressing, and the
 * controller that moves the zstd level. The gate tests feed chunks through one CompressGate and
 * read what happened from its flags and from the byte counter in TransferProgress. The controller
 * test instead grows one StageSample by hand and ticks on it. Both kinds of object carry state
 * from call to call, so the order of calls within a test matters.
 */
#include <zorva/agent/compress.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/test/support.hpp>

#include <gtest/gtest.h>

#include <cstdlib>

using namespace zorva;
using namespace zorva::agent;

namespace {

std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::vector<std::uint8_t> text_chunk(std::size_t n) {
  // Whole sentences of 44 bytes overshoot and are then cut: for 4096, 94 copies make 4136 bytes
  // and the resize drops 40. The repetition is what lets the codecs shrink the text well.
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog ";
  s.resize(n);
  return bytes_of(s);
}

}  // namespace

TEST(Codecs, RoundTripAndIncompressible) {
  const auto text = text_chunk(1 << 20);
  const auto noise = bytes_of(test::random_bytes(1 << 16, 3));
  for (Codec c : {Codec::Zstd, Codec::Lz4}) {
    auto packed = compress_raw(c, text, zstd_level_for(1));
    ASSERT_TRUE(packed) << codec_name(c);
    EXPECT_LT(packed->size(), text.size() / 10);
    auto back = decompress_raw(c, *packed, text.size());
    ASSERT_TRUE(back) << back.error().text;
    EXPECT_EQ(*back, text);
    // The size passed in is a hard limit: one byte too few fails instead of returning truncated
    // data.
    EXPECT_FALSE(decompress_raw(c, *packed, text.size() - 1));
    // Random bytes do not get smaller, and that is reported as no result, so a caller sends the
    // chunk as it is.
    EXPECT_FALSE(compress_raw(c, noise, 3));
  }
  EXPECT_FALSE(compress_raw(Codec::None, text, 3));
}

TEST(Codecs, NamesLevelsAndSwitches) {
  EXPECT_EQ(parse_codec("  ZSTD \t"), Codec::Zstd);
  EXPECT_EQ(parse_codec("Lz4"), Codec::Lz4);
  // The whole trimmed name has to match; a longer name that starts with a known one gives None, as
  // an empty one does.
  EXPECT_EQ(parse_codec("lz4hc"), Codec::None);
  EXPECT_EQ(parse_codec(""), Codec::None);
  EXPECT_EQ(zstd_level_for(0), 1);
  EXPECT_EQ(zstd_level_for(1), 3);
  EXPECT_EQ(zstd_level_for(2), 19);
  EXPECT_EQ(zstd_level_for(3), 0);
  // A null value stands for an unset variable. Only a lone 0, with or without spaces around it,
  // turns the switch off; "00" and "false" leave it on.
  struct Case {
    const char* value;
    bool on;
  };
  for (const Case& c : {Case{nullptr, true}, Case{"1", true}, Case{" 7 ", true}, Case{"false", true},
                        Case{"00", true}, Case{"0", false}, Case{" 0 ", false}}) {
    if (c.value)
      ::setenv("ZORVA_TEST_SWITCH", c.value, 1);
    else
      ::unsetenv("ZORVA_TEST_SWITCH");
    EXPECT_EQ(env_switch_default_on("ZORVA_TEST_SWITCH"), c.on) << (c.value ? c.value : "(unset)");
  }
  ::unsetenv("ZORVA_TEST_SWITCH");
}

TEST(CompressGate, ExtensionsAndSignatures) {
  EXPECT_TRUE(has_compressed_extension("movie.MP4"));
  EXPECT_TRUE(has_compressed_extension("dir\\photo.jpeg"));
  // A leading dot does not start an extension, and below, a dot in a folder name does not count
  // either.
  EXPECT_FALSE(has_compressed_extension(".bashrc"));
  EXPECT_FALSE(has_compressed_extension("archive"));
  EXPECT_FALSE(has_compressed_extension("a/b.zip/c"));
  EXPECT_TRUE(sniff_compressed(std::vector<std::uint8_t>{0x1F, 0x8B, 0x08}));
  EXPECT_FALSE(sniff_compressed(std::vector<std::uint8_t>{0x1F, 0x8B}));
  EXPECT_TRUE(sniff_compressed(std::vector<std::uint8_t>{0, 0, 0, 0x18, 0x66, 0x74, 0x79, 0x70}));
  // This input and the next share their first eight bytes, so the last four decide the result.
  EXPECT_TRUE(sniff_compressed(std::vector<std::uint8_t>{0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x45, 0x42, 0x50}));
  EXPECT_FALSE(sniff_compressed(std::vector<std::uint8_t>{0x52, 0x49, 0x46, 0x46, 1, 2, 3, 4, 0x57, 0x41, 0x56, 0x45}));
  EXPECT_TRUE(sniff_compressed(std::vector<std::uint8_t>{0x42, 0x5A, 0x68, 0x39, 0x31, 0x41, 0x59, 0x26, 0x53, 0x59}));

  CompressGate g;
  init_compress_gate(g, "movie.MP4", true);
  EXPECT_TRUE(g.incompressible);
  EXPECT_FALSE(g.force);
  // With the gate switched off the extension is ignored and force is set instead.
  CompressGate off;
  init_compress_gate(off, "movie.MP4", false);
  EXPECT_FALSE(off.incompressible);
  EXPECT_TRUE(off.force);
}

TEST(CompressGate, SniffedChunkZeroIsStillProbedAndClearsTheMark) {
  CompressGate g;
  init_compress_gate(g, "notes.txt", true);
  std::atomic<std::uint8_t> level{3};
  TransferProgress p;
  auto chunk = text_chunk(65536);
  // Only the first four bytes look compressed; the remaining text still shrinks, so the probe can
  // overrule the sniffed mark.
  chunk[0] = 0x50, chunk[1] = 0x4B, chunk[2] = 0x03, chunk[3] = 0x04;
  auto out = compress_chunk(Codec::Zstd, 0, chunk, g, level, &p);
  ASSERT_TRUE(out);
  EXPECT_TRUE(g.sniffed);
  EXPECT_FALSE(g.incompressible);  // the probe saved bytes
  EXPECT_TRUE(g.won);
  EXPECT_EQ(p.compress_bytes.load(), 65536u);
  auto back = decompress_raw(Codec::Zstd, *out, chunk.size());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, chunk);
}

TEST(CompressGate, NeverShrinkingFileFallsBackToEvery64thProbe) {
  for (bool gate : {true, false}) {
    CompressGate g;
    init_compress_gate(g, "data.bin", gate);
    std::atomic<std::uint8_t> level{1};
    TransferProgress p;
    const auto noise = bytes_of(test::random_bytes(4096, 9));
    int compressed_calls = 0;
    for (std::uint64_t i = 0; i < 200; ++i) {
      const auto before = p.compress_bytes.load();
      EXPECT_FALSE(compress_chunk(Codec::Lz4, i, noise, g, level, &p));
      // The counter grows by the input size of each attempt, even one that yields nothing, so a
      // change here means the codec ran.
      if (p.compress_bytes.load() != before) ++compressed_calls;
    }
    // Gate on: 8 misses, then probes 64, 128 and 192. Gate off: every chunk.
    EXPECT_EQ(compressed_calls, gate ? 11 : 200);
  }
}

TEST(CompressGate, NoCodecCountsNothingButTime) {
  CompressGate g;
  std::atomic<std::uint8_t> level{1};
  TransferProgress p;
  EXPECT_FALSE(compress_chunk(Codec::None, 0, text_chunk(4096), g, level, &p));
  EXPECT_EQ(p.compress_bytes.load(), 0u);
  EXPECT_EQ(g.probe_count.load(), 0u);
}

TEST(ZstdAutoLevel, StepsDownNotOnConsecutiveTicksAndBackUpToCeiling) {
  StageSample s{};
  // Starts at its ceiling of 19, so the first move can only be down.
  ZstdAutoLevel a(19, 19, s);
  auto advance = [&](double compress_mb_s) {
    // 1 s windows: 100 MB read in 10 ms, 50 MB on the wire in 100 ms.
    s.read_ns += 10'000'000;
    s.read_bytes += 100'000'000;
    s.net_ns += 100'000'000;
    s.net_bytes += 50'000'000;
    s.compress_bytes += 100'000'000;
    // Time to compress 100 MB at the given speed: 20 MB/s adds 5 s, 4000 MB/s adds 25 ms. The
    // totals in the sample only ever grow.
    s.compress_ns += static_cast<std::uint64_t>(100.0 / compress_mb_s * 1e9);
    return a.tick(s, 2.0, 1);
  };
  // Achieved = 50 MB/2 s / 0.5 = 50 MB/s; a 20 MB/s compressor is too slow.
  EXPECT_EQ(advance(20), std::optional<int>(15));
  EXPECT_EQ(advance(20), std::nullopt);  // settling tick
  EXPECT_EQ(advance(20), std::optional<int>(12));
  EXPECT_EQ(advance(20), std::nullopt);
  // A fast compressor (far above 3x achieved and net) brings it back.
  EXPECT_EQ(advance(4000), std::optional<int>(15));
  EXPECT_EQ(advance(4000), std::nullopt);
  EXPECT_EQ(advance(4000), std::optional<int>(19));
  // This tick only settles after the step to 19; the next one is free to move and shows that the
  // ceiling holds.
  EXPECT_EQ(advance(4000), std::nullopt);
  EXPECT_EQ(advance(4000), std::nullopt);  // never above the ceiling
}
