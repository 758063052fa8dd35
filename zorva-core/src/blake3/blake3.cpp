#include <zorva/core/blake3.hpp>

#include <bit>
#include <cassert>
#include <cstring>
#include <vector>

// The C implementation's internal header: compression function, the SIMD
// many-input hash and the domain flags. It is C and declares no linkage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
extern "C" {
#include <blake3_impl.h>
}
#pragma GCC diagnostic pop

namespace zorva::core {
namespace {

// Chunks hashed by one many-input call before the parents above them are
// folded; 256 chunks keep the CV buffers (8 KiB) on the stack and give every
// SIMD width whole batches.
constexpr std::size_t kLeafBatchChunks = 256;

Hash cv_bytes(const std::uint32_t cv[8]) {
  Hash out;
  for (int i = 0; i < 8; ++i) store32(&out[4 * i], cv[i]);
  return out;
}

Hash parent(const Hash& left, const Hash& right, std::uint8_t flags) {
  std::uint8_t block[BLAKE3_BLOCK_LEN];
  std::memcpy(block, left.data(), 32);
  std::memcpy(block + 32, right.data(), 32);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  blake3_compress_in_place(cv, block, BLAKE3_BLOCK_LEN, 0, flags | PARENT);
  return cv_bytes(cv);
}

// Compresses the blocks of one chunk (at most 1,024 bytes); `last_flags` is
// added to the final block (CHUNK_END, and ROOT for a lone root chunk).
Hash chunk(std::span<const std::uint8_t> in, std::uint64_t counter, std::uint8_t last_flags) {
  assert(in.size() <= BLAKE3_CHUNK_LEN);
  std::uint32_t cv[8];
  std::memcpy(cv, IV, sizeof cv);
  std::uint8_t start = CHUNK_START;
  std::size_t pos = 0;
  while (in.size() - pos > BLAKE3_BLOCK_LEN) {
    blake3_compress_in_place(cv, in.data() + pos, BLAKE3_BLOCK_LEN, counter, start);
    start = 0;
    pos += BLAKE3_BLOCK_LEN;
  }
  std::uint8_t block[BLAKE3_BLOCK_LEN] = {};
  const std::size_t rest = in.size() - pos;
  if (rest) std::memcpy(block, in.data() + pos, rest);
  blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(rest), counter,
                           static_cast<std::uint8_t>(start | CHUNK_END | last_flags));
  return cv_bytes(cv);
}

// CV of `n` full chunks found at `inputs` (n a power of two, n <=
// kLeafBatchChunks; `inputs` has room for kLeafBatchChunks pointers and is
// reused): all chunks in one many-input call, then each level of parents in
// one call.
Hash leaf_batch_at(const std::uint8_t** inputs, std::size_t n, std::uint64_t counter) {
  if (n == 1) return chunk({inputs[0], BLAKE3_CHUNK_LEN}, counter, 0);
  alignas(64) std::uint8_t a[kLeafBatchChunks * BLAKE3_OUT_LEN];
  alignas(64) std::uint8_t b[kLeafBatchChunks / 2 * BLAKE3_OUT_LEN];
  blake3_hash_many(inputs, n, BLAKE3_CHUNK_LEN / BLAKE3_BLOCK_LEN, IV, counter, true, 0,
                   CHUNK_START, CHUNK_END, a);
  std::uint8_t* cur = a;
  std::uint8_t* next = b;
  while (n > 1) {
    n /= 2;
    // Adjacent CV pairs are exactly the 64-byte parent blocks.
    for (std::size_t i = 0; i < n; ++i) inputs[i] = cur + i * 2 * BLAKE3_OUT_LEN;
    blake3_hash_many(inputs, n, 1, IV, 0, false, PARENT, 0, 0, next);
    std::swap(cur, next);
  }
  Hash out;
  std::memcpy(out.data(), cur, 32);
  return out;
}

// The same for `n` full chunks in one run of memory.
Hash leaf_batch(const std::uint8_t* in, std::size_t n, std::uint64_t counter) {
  const std::uint8_t* inputs[kLeafBatchChunks] = {};
  for (std::size_t i = 0; i < n; ++i) inputs[i] = in + i * BLAKE3_CHUNK_LEN;
  return leaf_batch_at(inputs, n, counter);
}

// Chunks of a scattered input that straddle two of its parts, copied whole
// into a buffer on the stack; inputs with more such chunks are joined first.
constexpr std::size_t kStraddledChunks = 16;

// CV of `n` full chunks (see leaf_batch_at) spread over `parts`.
Hash leaf_batch_parts(std::span<const std::span<const std::uint8_t>> parts, std::size_t n,
                      std::uint64_t counter, bool& joined_needed) {
  const std::uint8_t* inputs[kLeafBatchChunks] = {};
  alignas(64) std::uint8_t straddled[kStraddledChunks * BLAKE3_CHUNK_LEN];
  std::size_t used = 0;       // straddled chunks
  std::size_t filled = 0;     // bytes of the current straddled chunk
  std::size_t next = 0;       // chunks placed
  for (const auto& p : parts) {
    std::size_t at = 0;
    if (filled > 0) {
      const std::size_t k = std::min(p.size(), BLAKE3_CHUNK_LEN - filled);
      std::memcpy(straddled + (used - 1) * BLAKE3_CHUNK_LEN + filled, p.data(), k);
      filled += k;
      at = k;
      if (filled < BLAKE3_CHUNK_LEN) continue;
      filled = 0;
    }
    while (p.size() - at >= BLAKE3_CHUNK_LEN) {
      inputs[next++] = p.data() + at;
      at += BLAKE3_CHUNK_LEN;
    }
    if (at < p.size()) {
      if (used == kStraddledChunks) {
        joined_needed = true;
        return {};
      }
      filled = p.size() - at;
      std::memcpy(straddled + used * BLAKE3_CHUNK_LEN, p.data() + at, filled);
      inputs[next++] = straddled + used * BLAKE3_CHUNK_LEN;
      ++used;
    }
  }
  assert(next == n && filled == 0);
  return leaf_batch_at(inputs, n, counter);
}

// CV of `n` full chunks, n a power of two.
Hash full_subtree(const std::uint8_t* in, std::uint64_t n, std::uint64_t counter) {
  if (n <= kLeafBatchChunks) return leaf_batch(in, static_cast<std::size_t>(n), counter);
  const std::uint64_t half = n / 2;
  return parent(full_subtree(in, half, counter),
                full_subtree(in + half * BLAKE3_CHUNK_LEN, half, counter + half), 0);
}

// Up to this many CVs are folded level by level with many-input calls; larger
// layers are split as BLAKE3 splits them.
constexpr std::size_t kFoldBatch = 1024;

// Pairs neighbours level by level (an odd last node moves up unchanged),
// which builds exactly BLAKE3's left-complete tree.
Hash fold_batch(const Hash* cvs, std::size_t n) {
  if (n == 1) return cvs[0];
  const std::uint8_t* inputs[kFoldBatch / 2] = {};
  alignas(64) std::uint8_t a[kFoldBatch / 2 * BLAKE3_OUT_LEN];
  alignas(64) std::uint8_t b[kFoldBatch / 4 * BLAKE3_OUT_LEN + BLAKE3_OUT_LEN];
  const std::uint8_t* cur = cvs[0].data();
  std::uint8_t* next = a;
  std::uint8_t* spare = b;
  while (n > 1) {
    const std::size_t pairs = n / 2;
    for (std::size_t i = 0; i < pairs; ++i) inputs[i] = cur + i * 2 * BLAKE3_OUT_LEN;
    blake3_hash_many(inputs, pairs, 1, IV, 0, false, PARENT, 0, 0, next);
    if (n % 2) std::memcpy(next + pairs * BLAKE3_OUT_LEN, cur + (n - 1) * BLAKE3_OUT_LEN, 32);
    n = pairs + n % 2;
    cur = next;
    std::swap(next, spare);
  }
  Hash out;
  std::memcpy(out.data(), cur, 32);
  return out;
}

Hash merge(std::span<const Hash> cvs) {
  if (cvs.size() <= kFoldBatch) return fold_batch(cvs.data(), cvs.size());
  const std::size_t left = std::bit_floor(cvs.size() - 1);
  return parent(merge(cvs.first(left)), merge(cvs.subspan(left)), 0);
}

}  // namespace

Hash blake3_merge_cvs(std::span<const Hash> cvs) {
  assert(!cvs.empty());
  return merge(cvs);
}

Hash blake3_merge_cvs_root(std::span<const Hash> cvs) {
  assert(cvs.size() >= 2);
  const std::size_t left = std::bit_floor(cvs.size() - 1);
  return parent(merge(cvs.first(left)), merge(cvs.subspan(left)), ROOT);
}

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&h_); }

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.h_, key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h;
  blake3_hasher_init_derive_key_raw(&h.h_, context.data(), context.size());
  return h;
}

Blake3Hasher& Blake3Hasher::update(std::span<const std::uint8_t> bytes) {
  blake3_hasher_update(&h_, bytes.data(), bytes.size());
  return *this;
}

Hash Blake3Hasher::finalize() const {
  Hash out;
  blake3_hasher_finalize(&h_, out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(&h_, out.data(), out.size());
}

void Blake3Hasher::reset() { blake3_hasher_reset(&h_); }

Hash blake3_hash(std::span<const std::uint8_t> bytes) {
  return Blake3Hasher().update(bytes).finalize();
}

Hash blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> bytes) {
  return Blake3Hasher::keyed(key).update(bytes).finalize();
}

Hash blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material) {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

Hash blake3_chunk_cv(std::span<const std::uint8_t> in, std::uint64_t chunk_counter) {
  assert(in.size() <= kBlake3ChunkLen);
  return chunk(in.first(std::min(in.size(), kBlake3ChunkLen)), chunk_counter, 0);
}

Hash blake3_parent_cv(const Hash& left, const Hash& right) { return parent(left, right, 0); }

Hash blake3_parent_root(const Hash& left, const Hash& right) { return parent(left, right, ROOT); }

Hash blake3_subtree_cv(std::span<const std::uint8_t> in, std::uint64_t chunk_counter) {
  if (in.size() <= BLAKE3_CHUNK_LEN) return chunk(in, chunk_counter, 0);
  const std::uint64_t chunks = (in.size() + BLAKE3_CHUNK_LEN - 1) / BLAKE3_CHUNK_LEN;
  if (std::has_single_bit(chunks) && in.size() == chunks * BLAKE3_CHUNK_LEN)
    return full_subtree(in.data(), chunks, chunk_counter);
  // BLAKE3's split: the left child is the largest power-of-two run of chunks
  // that leaves at least one byte for the right child.
  const std::uint64_t left_chunks = std::bit_floor(chunks - 1);
  const std::size_t left_len = left_chunks * BLAKE3_CHUNK_LEN;
  return parent(full_subtree(in.data(), left_chunks, chunk_counter),
                blake3_subtree_cv(in.subspan(left_len), chunk_counter + left_chunks), 0);
}

Hash blake3_subtree_cv_parts(std::span<const std::span<const std::uint8_t>> parts, std::uint64_t chunk_counter) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  const std::size_t chunks = total / BLAKE3_CHUNK_LEN;
  if (total % BLAKE3_CHUNK_LEN == 0 && std::has_single_bit(chunks) && chunks <= kLeafBatchChunks) {
    bool joined_needed = false;
    const Hash cv = leaf_batch_parts(parts, chunks, chunk_counter, joined_needed);
    if (!joined_needed) return cv;
  }
  std::vector<std::uint8_t> joined;
  joined.reserve(total);
  for (const auto& p : parts) joined.insert(joined.end(), p.begin(), p.end());
  return blake3_subtree_cv(std::span<const std::uint8_t>(joined), chunk_counter);
}

void Blake3CvStack::push(const Hash& cv) {
  const auto keep = static_cast<std::size_t>(std::popcount(count_));
  while (len_ > keep) {
    stack_[len_ - 2] = parent(stack_[len_ - 2], stack_[len_ - 1], 0);
    --len_;
  }
  stack_[len_++] = cv;
  ++count_;
}

Hash Blake3CvStack::root() const {
  assert(len_ >= 2);
  Hash out = stack_[len_ - 1];
  for (std::size_t i = len_ - 1; i-- > 1;) out = parent(stack_[i], out, 0);
  return parent(stack_[0], out, ROOT);
}

}  // namespace zorva::core
