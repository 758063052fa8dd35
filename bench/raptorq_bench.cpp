// RaptorQ and FEC job throughput on one core, for 4 MiB chunks (K = 4096 in
// 8 blocks of 512 symbols) with the default overhead (R = 81).
//
//   raptorq_bench [iterations]
#include <zorva/agent/fec.hpp>
#include <zorva/agent/raptorq.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace zorva::agent;

namespace {

// A single chunk held in memory, so the job timings below include no disk reads.
class MemorySource final : public FecChunkSource {
 public:
  // `data_` is declared before `g_` and so is initialized first: `data_.size()` in the geometry
  // reads the vector that was just moved in. Swapping the two members would break that.
  explicit MemorySource(std::vector<std::uint8_t> data)
      : data_(std::move(data)), g_{data_.size(), data_.size(), 1} {}
  const FecGeometry& geometry() const override { return g_; }
  zorva::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    // Clips a read at the end of the data. The offset must not exceed the size, because the
    // subtraction is unsigned.
    const std::size_t n = std::min<std::size_t>(out.size(), data_.size() - offset);
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }

 private:
  std::vector<std::uint8_t> data_;
  FecGeometry g_;
};

// Gives decimal megabytes per second: 40 runs over 4194304 bytes in 2 s come to 83.9 MB/s.
template <class F>
double mb_per_s(int iters, std::size_t bytes, F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < iters; ++i) f();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return double(iters) * double(bytes) / s / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int iters = argc > 1 ? std::atoi(argv[1]) : 40;
  const std::size_t len = FEC_MAX_CHUNK_SIZE;
  std::vector<std::uint8_t> data(len);
  // The fixed seed gives every run of the program the same bytes.
  std::mt19937 rng(1);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  const RaptorqOti oti = fec_oti(len);
  const std::uint32_t r = fec_repair_count(len, FEC_DEFAULT_OVERHEAD_PCT);
  // Rounds up so that the blocks together hold at least `r` repair symbols: 81 over 8 blocks gives
  // (81 + 7) / 8 = 11 each, 88 in all.
  const std::uint32_t per_block = (r + oti.source_blocks - 1) / oti.source_blocks;
  (void)RaptorqEncoder::create(data, oti);  // builds the cached code for K' = 526

  // Room for one block's repair symbols; each block overwrites those of the block before it.
  std::vector<std::uint8_t> repair(std::size_t(per_block) * FEC_SYMBOL_SIZE);
  const double encode = mb_per_s(iters, len, [&] {
    auto enc = RaptorqEncoder::create(data, oti);
    for (std::size_t b = 0; b < enc->block_count(); ++b) (void)enc->block(b).repair_symbols(0, per_block, repair);
  });
  std::printf("raptorq encode (4 MiB, %u repair symbols per block): %.0f MB/s\n", per_block, encode);

  MemorySource source(data);
  const double job = mb_per_s(iters, len, [&] { (void)encode_chunk_job(source, 0, r); });
  std::printf("encode_chunk_job (4 MiB, R = %u, %u packets): %.0f MB/s\n", r,
              unsigned(len / FEC_SYMBOL_SIZE + oti.source_blocks * per_block), job);

  // Encoded once outside the timed part, so that only decoding is measured. The loop then skips
  // packets 5, 69, 133 and so on, one in 64.
  const auto first = encode_chunk_job(source, 0, r);
  const double decode_loss = mb_per_s(iters, len, [&] {
    auto dec = RaptorqDecoder::create(oti);
    for (std::size_t i = 0; i < first->packets.size(); ++i)
      if (i % 64 != 5) dec->add_symbol(first->packets.ids[i], first->packets.symbol(i));
    // The comparison with the input is part of the timed work. A mismatch is printed and the run
    // goes on.
    if (!dec->complete() || dec->take_data() != data) std::printf("decode failed\n");
  });
  std::printf("raptorq decode (4 MiB, 1.6 %% of the first batch lost): %.0f MB/s\n", decode_loss);

  // Asks for 16 symbols more than the 4096 source symbols, an average of 514 for each block of
  // 512. The decoder below gets nothing else.
  const auto repairs = repair_chunk_job(source, 0, r, 4096 + 16);
  // Runs an eighth of the iterations, but at least one: 40 becomes 5, and 4 becomes 1 rather than
  // 0.
  const double decode_worst = mb_per_s(std::max(1, iters / 8), len, [&] {
    auto dec = RaptorqDecoder::create(oti);
    for (std::size_t i = 0; i < repairs->size(); ++i) dec->add_symbol(repairs->ids[i], repairs->symbol(i));
    if (!dec->complete() || dec->take_data() != data) std::printf("decode failed\n");
  });
  std::printf("raptorq decode (4 MiB, every source symbol lost): %.0f MB/s\n", decode_worst);
  return 0;
}
