// Chunk preparation: read one chunk from the file's source, hash it (plain
// BLAKE3, or its chaining value at the chunk's offset), and compress it when
// the file travels with a codec. Runs on the blocking pool; each stage's time
// and bytes go to the progress record.
#pragma once

#include <zorva/agent/compress.hpp>
#include <zorva/agent/hosted_files.hpp>

#include <memory>

namespace zorva::agent {

struct PreparedChunk {
  std::vector<std::uint8_t> data;
  core::Hash hash{};
  std::optional<std::vector<std::uint8_t>> compressed;  // only when shorter than data
};

// What every preparation of one file shares. The gate and level are the
// file's; `progress` may be null.
struct PrepInputs {
  std::shared_ptr<const FileSource> source;
  bool cv = false;  // chaining-value hashes at index x chunk size
  Codec codec = Codec::None;
  CompressGate* gate = nullptr;
  const std::atomic<std::uint8_t>* zstd_level = nullptr;
  TransferProgress* progress = nullptr;
  // The chaining value of every chunk as computed when the file was offered
  // (may be null): in `cv` mode a chunk's hash is taken from here instead of
  // hashing the chunk a second time. A file changed since then fails the
  // receiver's check of that chunk, as it would fail the whole-file check.
  std::shared_ptr<const std::vector<core::Hash>> known_cvs;
};

// Blocks. The only error is the read's ("short chunk read", or the system's).
Result<PreparedChunk> prepare_chunk(const PrepInputs& in, std::uint64_t index);

// A preparation started on the blocking pool. Dropping the handle discards
// the result; a started job still runs to its end. `keep_alive` is held until
// the job ends (it owns what `in` points to).
class PrepJob {
 public:
  static PrepJob start(PrepInputs in, std::uint64_t index, std::shared_ptr<const void> keep_alive);
  rt::Awaitable<Result<PreparedChunk>> wait();
  bool valid() const { return slot_ != nullptr; }

 private:
  using Slot = rt::OneShot<std::shared_ptr<Result<PreparedChunk>>>;
  std::shared_ptr<Slot> slot_;
};

}  // namespace zorva::agent
