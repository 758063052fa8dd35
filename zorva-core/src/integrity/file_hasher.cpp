/*
 * Hashes files with BLAKE3, and names and hashes the side file that is renamed over its
 * destination. Small inputs are read and hashed in sequence; larger ones are cut into pieces whose
 * CVs are computed on a worker pool and folded in file order. The whole-file functions take the
 * length again after reading, so that a changed size is noticed. The last function recomputes
 * chosen chunk CVs from a source and merges the complete layer into the root.
 */
#include "integrity/file_hasher.hpp"

#include "integrity/worker_pool.hpp"

#include <zorva/core/aligned_buffer.hpp>
#include <zorva/core/proto.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace zorva::core {

namespace {

constexpr std::uint64_t kSmallReadBlock = 64 * 1024;
constexpr std::uint64_t kMinPiece = 64 * 1024;
constexpr std::uint64_t kMaxPiece = 256 * 1024;

Unexpected<Error> file_changed() { return fail(std::string(integrity_texts::kFileChanged)); }

// Fills `buf` from `offset`; a file that ends first has changed since its
// length was taken.
Status read_full(RandomAccessFile& file, std::span<std::uint8_t> buf, std::uint64_t offset) {
  std::size_t filled = 0;
  while (filled < buf.size()) {
    // read_at may return fewer bytes than asked for, so the loop goes on from what is filled.
    auto n = ZORVA_TRY(file.read_at(buf.subspan(filled), offset + filled));
    if (n == 0) return file_changed();
    filled += n;
  }
  return {};
}

std::uint8_t* scratch(std::size_t len) {
  // One buffer per thread, kept for the thread's life: pieces are read into
  // it and hashed while they are still in cache.
  thread_local AlignedBuffer buf;
  if (buf.size() < len) buf.resize(len);
  return buf.data();
}

// For size 0 the loop does not run: the result is the hash of empty input and progress is not
// called.
Result<Hash> hash_sequential(RandomAccessFile& file, std::uint64_t size,
                             const std::function<void(std::uint64_t)>& progress,
                             std::uint64_t block_size) {
  Blake3Hasher h;
  std::uint8_t* buf = scratch(kSmallReadBlock);
  std::uint64_t done = 0, reported = 0;
  while (done < size) {
    const auto len = static_cast<std::size_t>(std::min(kSmallReadBlock, size - done));
    ZORVA_TRY(read_full(file, {buf, len}, done));
    h.update({buf, len});
    done += len;
    // Reports after at least block_size new bytes, and once more at the end, whatever the
    // remainder.
    if (progress && (done - reported >= block_size || done == size)) {
      progress(done);
      reported = done;
    }
  }
  return h.finalize();
}

}  // namespace

Result<Hash> hash_file_prefix(RandomAccessFile& file, std::uint64_t size,
                              const std::function<void(std::uint64_t)>& progress,
                              const FileHashOptions& options) {
  // The second test keeps the parallel path's need for two pieces met even when the threshold is
  // set lower.
  if (size < options.parallel_threshold || size <= kMinPiece)
    return hash_sequential(file, size, progress, options.block_size);

  WorkerPool& pool = options.pool ? *options.pool : WorkerPool::shared();
  // Pieces are equal power-of-two subtrees, so their CVs fold into the root
  // exactly as BLAKE3's own tree does; a few per thread balance the load.
  const std::uint64_t piece =
      std::clamp<std::uint64_t>(std::bit_floor(size / (pool.concurrency() * 4ull)), kMinPiece, kMaxPiece);
  const std::uint64_t pieces = (size - 1) / piece + 1;  // >= 2, as size > kMinPiece
  // With 10 MiB, a concurrency of 8 and a block_size of 1 MiB, size / 32 is 320 KiB, rounded down
  // to a 256 KiB piece; that makes 40 pieces in windows of 4.
  const std::uint64_t window = std::max<std::uint64_t>(1, options.block_size / piece);

  std::vector<Hash> cvs(static_cast<std::size_t>(std::min(window, pieces)));
  Blake3CvStack stack;
  std::mutex error_mutex;
  std::optional<std::pair<std::uint64_t, Error>> error;  // lowest failing piece
  std::atomic<bool> failed{false};

  for (std::uint64_t start = 0; start < pieces; start += window) {
    const auto n = static_cast<std::size_t>(std::min(window, pieces - start));
    pool.parallel_for(n, [&](std::size_t i) {
      // Relaxed order is enough, since the flag only saves work; the error itself is written under
      // the mutex.
      if (failed.load(std::memory_order_relaxed)) return;
      const std::uint64_t index = start + i;
      const std::uint64_t offset = index * piece;
      const auto len = static_cast<std::size_t>(std::min(piece, size - offset));
      std::uint8_t* buf = scratch(static_cast<std::size_t>(piece));
      auto st = read_full(file, {buf, len}, offset);
      if (!st) {
        std::lock_guard lk(error_mutex);
        if (!error || index < error->first) error.emplace(index, std::move(st).error());
        failed.store(true, std::memory_order_relaxed);
        return;
      }
      // Each index i has its own slot in cvs, so the write needs no lock.
      cvs[i] = blake3_subtree_cv({buf, len}, offset / kBlake3ChunkLen);
    });
    // Reading error and cvs without a lock relies on parallel_for returning only once its calls
    // have finished.
    if (error) return unexpected(std::move(error->second));
    // Pieces may finish in any order, but their CVs must be pushed in file order, as the tree
    // depends on it.
    for (std::size_t i = 0; i < n; ++i) stack.push(cvs[i]);
    if (progress) progress(std::min(size, (start + n) * piece));
  }
  return stack.root();
}

Result<Hash> hash_file_with_progress(const std::filesystem::path& path,
                                     const std::function<void(std::uint64_t)>& progress,
                                     std::optional<std::uint64_t> expected_size) {
  auto file = ZORVA_TRY(OsFile::open_read(path));
  const std::uint64_t size = ZORVA_TRY(file->len());
  if (expected_size && *expected_size != size) return file_changed();
  const Hash h = ZORVA_TRY(hash_file_prefix(*file, size, progress));
  // A file that grew (or was cut and written again) while it was read would
  // give a hash of content it never had as a whole.
  if (ZORVA_TRY(file->len()) != size) return file_changed();
  return h;
}

Result<Hash> hash_file(const std::filesystem::path& path) {
  return hash_file_with_progress(path, {});
}

Result<Hash> hash_open_file(RandomAccessFile& file) {
  const std::uint64_t size = ZORVA_TRY(file.len());
  const Hash h = ZORVA_TRY(hash_file_prefix(file, size, {}));
  if (ZORVA_TRY(file.len()) != size) return file_changed();
  return h;
}

// Takes expected_size as a guess: if reading fails or the length turns out different, the file is
// hashed again at its real length. A wrong guess costs a second read, not a wrong result.
Result<Hash> hash_open_file(RandomAccessFile& file, std::uint64_t expected_size) {
  if (auto h = hash_file_prefix(file, expected_size, {}); h) {
    auto len = file.len();
    if (len && *len == expected_size) return h;
  }
  return hash_open_file(file);
}

// The suffix must be no longer than kLongestSideSuffix for a shortened name to stay within
// kMaxFileNameBytes.
std::filesystem::path side_path(const std::filesystem::path& destination, std::string_view suffix) {
  const std::string name = destination.filename().string();
  constexpr std::size_t kStemLimit = kMaxFileNameBytes - kLongestSideSuffix;
  if (name.size() <= kStemLimit) {
    std::filesystem::path p = destination;
    p += std::string(suffix);
    return p;
  }
  // "~" and 16 hex digits follow the kept bytes.
  std::size_t keep = kStemLimit - 17;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  // Hashing the full name keeps long names with a common start apart. The kept bytes end at a
  // UTF-8 character boundary.
  const Hash h = blake3_hash(std::string_view(name));
  const std::string stem = name.substr(0, keep) + "~" + hash_hex(h).substr(0, 16);
  return destination.parent_path() / (stem + std::string(suffix));
}

std::filesystem::path partial_path(const std::filesystem::path& destination) {
  return side_path(destination, ".zorva");
}

Result<Hash> partial_hash(const std::filesystem::path& destination) {
  return hash_file(partial_path(destination));
}

Status commit_partial(const std::filesystem::path& destination) {
  if (std::rename(partial_path(destination).c_str(), destination.c_str()) != 0) {
    // Saved at once, because later calls may change errno.
    const int err = errno;
    return fail(std::system_category().message(err), err);
  }
  return {};
}

// The layer is both input and output: listed entries are recomputed when source.file is set, the
// others are taken as given. Without a file, indices are only range-checked. A failed read leaves
// the entries written before it in place.
Result<Hash> root_from_cvs_blocking(const ChunkSource& source, std::span<const std::uint64_t> indices,
                                    std::vector<std::optional<Hash>>& layer) {
  // Everything here may come from a peer's manifest: check it all before
  // reading or changing anything.
  ZORVA_TRY(check_cv_layout(source.size, source.chunk_size, source.chunk_count));
  if (layer.size() != source.chunk_count)
    return fail(fmt::format("cv layer has {} entries for {} chunks", layer.size(), source.chunk_count));
  for (std::uint64_t index : indices)
    if (index >= source.chunk_count)
      return fail(fmt::format("cv index {} is out of range for {} chunks", index, source.chunk_count));

  if (source.file) {
    for (std::uint64_t index : indices) {
      auto bytes = read_chunk(source, static_cast<std::int64_t>(index));
      if (!bytes)
        return fail(fmt::format("{}{}: {}", integrity_texts::kCvReadPrefix, index, bytes.error().text),
                    bytes.error().code);
      // The product cannot overflow: the layout check ties chunk_count to size, so a valid index
      // starts inside size.
      layer[index] = chunk_cv(*bytes, index * source.chunk_size);
    }
  }
  std::vector<Hash> cvs;
  cvs.reserve(layer.size());
  for (std::size_t i = 0; i < layer.size(); ++i) {
    if (!layer[i]) return fail(fmt::format("cv missing for chunk {}", i));
    cvs.push_back(*layer[i]);
  }
  return root_from_cvs(cvs);
}

}  // namespace zorva::core
