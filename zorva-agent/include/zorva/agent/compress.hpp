// Per-chunk compression: the gate that decides, chunk by chunk, whether a
// chunk is worth compressing, the zstd and LZ4 codecs, the zstd level table,
// the automatic zstd level, and the codec-name parser.
#pragma once

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace zorva::agent {

class TransferProgress;

enum class Codec : std::uint8_t { None = 0, Zstd = 1, Lz4 = 2 };

// "zstd", "lz4", or "" for none.
std::string_view codec_name(Codec c);
// Trims Unicode white space, lowercases ASCII; "zstd" / "lz4", else none.
Codec parse_codec(std::string_view text);

// zstd level for the compression level setting 0..3 (1, 3, 19, 0 = the
// library's default); settings above 3 are read as 3.
int zstd_level_for(std::uint8_t setting);

// On unless the variable's trimmed value is exactly "0".
bool env_switch_default_on(const char* name);

// Shared by every lane and chunk preparation of one file; all fields atomic.
struct CompressGate {
  std::atomic<std::uint64_t> probe_count{0};
  std::atomic<std::uint32_t> misses{0};
  std::atomic<bool> incompressible{false};
  std::atomic<bool> sniffed{false};
  std::atomic<bool> won{false};
  std::atomic<bool> force{false};
};

// gate off: every chunk is compressed (force). gate on: the file starts
// incompressible when its extension is one of the compressed formats.
void init_compress_gate(CompressGate& g, std::string_view file_name, bool gate);
// Whether the lowercased extension of the last component is a compressed one.
bool has_compressed_extension(std::string_view file_name);
// Whether the chunk starts with the signature of a compressed format.
bool sniff_compressed(std::span<const std::uint8_t> chunk);

// The compression step of one chunk: the compressed bytes when strictly
// shorter than `data`, else none (also for Codec::None and on a codec error).
// Adds to the progress record's compress_ns and compress_bytes. Blocks.
std::optional<std::vector<std::uint8_t>> compress_chunk(Codec codec, std::uint64_t index,
                                                        std::span<const std::uint8_t> data, CompressGate& gate,
                                                        const std::atomic<std::uint8_t>& zstd_level,
                                                        TransferProgress* progress);

// Raw codec calls. `compress_raw` returns none when the output would not be
// smaller than the input or the library fails. `decompress_raw` needs the
// exact decompressed length (the chunk's length); errors name the cause.
std::optional<std::vector<std::uint8_t>> compress_raw(Codec codec, std::span<const std::uint8_t> data, int zstd_level);
Result<std::vector<std::uint8_t>> decompress_raw(Codec codec, std::span<const std::uint8_t> data,
                                                 std::size_t expected_len);

// ---- automatic zstd level (pure core plus task)

struct StageSample {
  std::uint64_t read_ns = 0, read_bytes = 0, compress_ns = 0, compress_bytes = 0, net_ns = 0, net_bytes = 0;
};
StageSample sample_stages(const TransferProgress& p);

class ZstdAutoLevel {
 public:
  // `ceiling` = the level of the setting; `current` = min(ceiling, level now).
  ZstdAutoLevel(int ceiling, int level_now, StageSample start);
  // One 2 s tick: the new level when it changes, else none.
  std::optional<int> tick(const StageSample& now_counters, double elapsed_s, std::uint64_t alive_lanes);
  int current() const { return current_; }

 private:
  int ceiling_;
  int current_;
  std::uint32_t settle_ = 2;
  StageSample last_;
};

// Runs until cancelled: every 2 s adjusts `zstd_level` from the stage
// counters (never above the setting's level).
rt::Awaitable<void> zstd_autolevel(std::shared_ptr<TransferProgress> progress,
                                   std::shared_ptr<std::atomic<std::uint8_t>> zstd_level,
                                   std::shared_ptr<std::atomic<std::uint64_t>> alive_lanes, std::uint8_t setting);

}  // namespace zorva::agent
