/*
 * Computes and checks BLAKE3 chaining values (CVs) for parts of a file, so that chunks can be
 * verified singly and their CVs merged into the file's root hash. A CV depends on where its bytes
 * lie, so byte offsets are turned into counts of BLAKE3 chunks. ChunkPieceHasher builds a chunk's
 * value from pieces fed in order, while the layout checks reject sizes and counts that do not
 * agree.
 */
#include <zorva/core/integrity.hpp>

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace zorva::core {

// Three BLAKE3 chunks span four, so 3000 bytes fit at offset 4096 (counter 4) but not at 2048
// (counter 2).
bool chunk_cv_fits(std::uint64_t length, std::uint64_t offset) {
  if (length == 0 || offset % kBlake3ChunkLen != 0) return false;
  const std::uint64_t counter = offset / kBlake3ChunkLen;
  const std::uint64_t chunks = (length - 1) / kBlake3ChunkLen + 1;
  // A subtree of `chunks` chunks spans the next power of two of them, and
  // starts at a multiple of that span.
  if (chunks > (std::uint64_t{1} << 63)) return false;
  return counter % std::bit_ceil(chunks) == 0;
}

Hash chunk_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  return blake3_subtree_cv(bytes, offset / kBlake3ChunkLen);
}

Hash plain_chunk_hash(std::span<const std::uint8_t> bytes) { return blake3_hash(bytes); }

// Takes the same time wherever the hashes differ.
bool hash_equal(const Hash& a, const Hash& b) {
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool verify_chunk_cv(std::span<const std::uint8_t> bytes, std::uint64_t offset,
                     const Hash& expected) {
  if (!chunk_cv_fits(bytes.size(), offset)) return false;
  return hash_equal(chunk_cv(bytes, offset), expected);
}

ChunkPieceHasher::ChunkPieceHasher(bool cv_mode, std::uint64_t offset, std::uint64_t len)
    : cv_mode_(cv_mode), offset_(offset), len_(len) {
  cvs_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(len / kChunkPieceLen + 1, 256)));
}

// Pieces must come in order and hold kChunkPieceLen bytes; only the last may be shorter. A refused
// piece changes nothing, and a chunk of length zero accepts none.
bool ChunkPieceHasher::update(std::span<const std::uint8_t> piece) {
  if (fed_ >= len_ || piece.size() != std::min<std::uint64_t>(kChunkPieceLen, len_ - fed_)) return false;
  if (!cv_mode_ && len_ <= kChunkPieceLen) {
    // One piece: the chunk's own root, which no CV merge gives.
    cvs_.push_back(blake3_hash(piece));
  } else {
    // Pieces start at multiples of 256 BLAKE3 chunks from the chunk's start:
    // each is a subtree of the chunk (and, in CV mode, of the file).
    const std::uint64_t base = cv_mode_ ? offset_ : 0;
    cvs_.push_back(blake3_subtree_cv(piece, (base + fed_) / kBlake3ChunkLen));
  }
  fed_ += piece.size();
  return true;
}

bool ChunkPieceHasher::update(std::span<const std::span<const std::uint8_t>> parts) {
  std::uint64_t total = 0;
  for (const auto& p : parts) total += p.size();
  if (fed_ >= len_ || total != std::min<std::uint64_t>(kChunkPieceLen, len_ - fed_)) return false;
  if (!cv_mode_ && len_ <= kChunkPieceLen) {
    // The parts are one piece cut up, so they feed one hasher and yield one entry.
    Blake3Hasher h;
    for (const auto& p : parts) h.update(p);
    cvs_.push_back(h.finalize());
  } else {
    const std::uint64_t base = cv_mode_ ? offset_ : 0;
    cvs_.push_back(blake3_subtree_cv_parts(parts, (base + fed_) / kBlake3ChunkLen));
  }
  fed_ += total;
  return true;
}

// Empty until exactly len_ bytes were fed. CV mode merges to an inner node; otherwise the merge
// ends in the root, except that a single entry is already the finished hash and must not be merged
// again.
std::optional<Hash> ChunkPieceHasher::value() const {
  if (fed_ != len_ || cvs_.empty()) return std::nullopt;
  if (cv_mode_) return blake3_merge_cvs(cvs_);
  if (cvs_.size() == 1) return cvs_.front();
  return blake3_merge_cvs_root(cvs_);
}

bool ChunkPieceHasher::matches(const Hash& expected) const {
  if (cv_mode_ && !chunk_cv_fits(len_, offset_)) return false;
  const auto v = value();
  return v && hash_equal(*v, expected);
}

Result<Hash> subtree_cv(std::span<const Hash> cvs) {
  if (cvs.empty()) return fail("cv list is empty");
  return blake3_merge_cvs(cvs);
}

Result<Hash> root_from_cvs(std::span<const Hash> cvs) {
  // BLAKE3 marks the root in its final merge, so a lone CV cannot be turned into a root hash.
  if (cvs.size() < 2) return fail("cv layer needs at least two chunks");
  return blake3_merge_cvs_root(cvs);
}

bool verify_keyed(const Blake3Key& key, std::span<const std::uint8_t> bytes,
                  const Hash& expected) {
  return hash_equal(blake3_keyed_hash(key, bytes), expected);
}

std::string log_user_hash(std::string_view text) {
  // Drawn once per process and never stored: the same text maps to the same
  // digest within one run and to an unrelated one in the next.
  static const Blake3Key key = [] {
    Blake3Key k;
    if (sodium_init() < 0) std::abort();
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  const Hash h = blake3_keyed_hash(key, as_bytes(text));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Four bytes give eight hex digits, enough to match up log lines but not guaranteed unique.
  for (int i = 0; i < 4; ++i) {
    out += kHex[h[i] >> 4];
    out += kHex[h[i] & 15];
  }
  return out;
}

Status check_chunk_layout(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count) {
  if (chunk_size == 0 || chunk_size > kMaxChunkSize)
    return fail(fmt::format("chunk size {} is outside 1..{}", chunk_size, kMaxChunkSize));
  // Rounds up without the overflow that adding chunk_size - 1 first could cause: size 10 in chunks
  // of 4 gives 2 + 1 = 3, and size 0 needs 0 chunks.
  const std::uint64_t want = size / chunk_size + (size % chunk_size != 0);
  if (chunk_count != want)
    return fail(fmt::format("chunk count {} does not match size {} and chunk size {}", chunk_count,
                            size, chunk_size));
  return {};
}

Status check_cv_layout(std::uint64_t size, std::uint64_t chunk_size, std::uint64_t chunk_count) {
  // A power of two makes every full chunk a complete subtree at an aligned offset.
  if (chunk_size < kBlake3ChunkLen || !std::has_single_bit(chunk_size))
    return fail(fmt::format("cv chunk size {} is not a power of two of at least 1024", chunk_size));
  ZORVA_TRY(check_chunk_layout(size, chunk_size, chunk_count));
  if (chunk_count < 2 || chunk_count > kMaxCvChunkCount)
    return fail(fmt::format("cv chunk count {} is outside 2..{}", chunk_count, kMaxCvChunkCount));
  return {};
}

}  // namespace zorva::core
