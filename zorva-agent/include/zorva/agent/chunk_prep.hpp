// Chunk preparation: read one chunk from the file's source, hash it (plain
// BLAKE3, or its chaining value at the chunk's offset), and compress it when
// the file travels with a codec. Runs on the blocking pool; each stage's time
// and bytes go to the progress record.
#pragma once

#include <zorva/agent/compress.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/transport/peer_stream.hpp>

#include <memory>

namespace zorva::agent {

struct PreparedChunk {
  // The chunk's bytes are data[data_at, end): the read lands on a read
  // boundary (core/aligned_buffer.hpp); payload_bytes gives them.
  std::vector<std::uint8_t> data;
  std::size_t data_at = 0;
  core::Hash hash{};
  std::optional<std::vector<std::uint8_t>> compressed;  // only when shorter than data
  // A chunk sent straight from its file (`data` stays empty): its bytes are
  // read piece by piece as they go out, so each piece is still in the
  // processor's cache when it is encrypted and sent.
  std::shared_ptr<core::RandomAccessFile> file;
  std::uint64_t offset = 0;  // of the chunk in the file
  std::uint64_t length = 0;  // of the chunk
};

// Bytes of the record's payload.
std::uint64_t payload_length(const PreparedChunk& c);
// The chunk's bytes as read (before any compression); empty for a chunk sent
// straight from its file.
std::span<const std::uint8_t> payload_bytes(const PreparedChunk& c);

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
  // The source is looked at first (look_at_source): a file that moved since
  // it was hashed fails the preparation as such, before anything is read.
  bool look_first = false;
};

// Blocks. The only errors are the look's (with `look_first`) and the read's
// ("short chunk read", or the system's).
// A chunk that needs neither hashing (its CV is known) nor compression is not
// read here: it is sent from its file (see write_streamed_chunk), and this
// only asks the system to bring its bytes into memory.
Result<PreparedChunk> prepare_chunk(const PrepInputs& in, std::uint64_t index);

// Writes the record of a chunk sent from its file: the header, then the
// bytes, each piece read where it is already in memory and otherwise the
// rest of the chunk on the blocking pool. The read's error ("short chunk
// read", or the system's; `read_failed`, when given, is then set) leaves the
// stream with a record cut short. `progress` may be null.
rt::Awaitable<Status> write_streamed_chunk(transport::PeerSend& out, std::uint64_t index,
                                           std::optional<std::uint8_t> flag, const PreparedChunk& c,
                                           TransferProgress* progress, bool* read_failed = nullptr);

// A preparation started on the blocking pool. Dropping the handle discards
// the result; a started job still runs to its end. `keep_alive` is held until
// the job ends (it owns what `in` points to).
class PrepJob {
 public:
  static PrepJob start(PrepInputs in, std::uint64_t index, std::shared_ptr<const void> keep_alive);
  rt::Awaitable<Result<PreparedChunk>> wait();
  // Waits for the job's end and says how it went, leaving its result to
  // wait().
  rt::Awaitable<Status> settled();
  bool valid() const { return slot_ != nullptr; }

 private:
  using Slot = rt::OneShot<std::shared_ptr<Result<PreparedChunk>>>;
  std::shared_ptr<Slot> slot_;
};

}  // namespace zorva::agent
