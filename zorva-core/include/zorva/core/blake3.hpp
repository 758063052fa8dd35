// BLAKE3: the ordinary, keyed and key-derivation hashes, and the tree
// primitives (chunk chaining values at any chunk counter, parent nodes,
// subtrees) that let a file's hash be computed piece by piece, in any order and
// on many threads, and still equal the one-shot hash of the whole input.
//
// All functions are pure and may be called from any thread.
#pragma once

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace zorva::core {

// A 32-byte BLAKE3 output: a root hash or a chaining value (CV).
using Hash = std::array<std::uint8_t, 32>;
// A 32-byte key of the keyed mode.
using Blake3Key = std::array<std::uint8_t, 32>;

// Size of one BLAKE3 input chunk, the leaf of the hash tree.
inline constexpr std::size_t kBlake3ChunkLen = 1024;

inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Incremental hasher in one of the three modes. Copyable; finalize does not
// change the state, so more input may follow.
class Blake3Hasher {
 public:
  Blake3Hasher();  // ordinary (unkeyed) hash
  static Blake3Hasher keyed(const Blake3Key& key);
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher& update(std::span<const std::uint8_t> bytes);
  Blake3Hasher& update(std::string_view bytes) { return update(as_bytes(bytes)); }
  // The root hash of everything fed so far.
  Hash finalize() const;
  // Extendable output: fills `out` with the first out.size() bytes of the output.
  void finalize(std::span<std::uint8_t> out) const;
  // Back to the state right after construction (same mode and key).
  void reset();

 private:
  blake3_hasher h_;
};

// One-shot forms of the three modes.
Hash blake3_hash(std::span<const std::uint8_t> bytes);
inline Hash blake3_hash(std::string_view bytes) { return blake3_hash(as_bytes(bytes)); }
Hash blake3_keyed_hash(const Blake3Key& key, std::span<const std::uint8_t> bytes);
Hash blake3_derive_key(std::string_view context, std::span<const std::uint8_t> key_material);

// ---- Tree primitives (unkeyed mode) ----
//
// The input is cut into 1,024-byte chunks numbered by a chunk counter from 0.
// A subtree is a run of chunks whose first counter is a multiple of the
// subtree's size in chunks rounded up to a power of two; only the subtree that
// ends the input may have a short last chunk. Its chaining value (CV) is the
// output of its top node without the ROOT flag. The hash of the whole input is
// its top node compressed with ROOT (a single chunk for inputs of 1,024 bytes
// or less, else a parent node).

// CV of one chunk (at most 1,024 bytes; empty only for the empty input) whose
// chunk counter is `chunk_counter`, finalised as a non-root node.
Hash blake3_chunk_cv(std::span<const std::uint8_t> chunk, std::uint64_t chunk_counter);

// Parent node of two child CVs: as an inner node (PARENT) or as the root of
// the whole input (PARENT | ROOT), whose output is then the input's hash.
Hash blake3_parent_cv(const Hash& left, const Hash& right);
Hash blake3_parent_root(const Hash& left, const Hash& right);

// CV of the subtree formed by `input` (any length; the empty input gives the
// CV of an empty chunk) whose first chunk has counter `chunk_counter`. The
// result is part of a real BLAKE3 tree only when the subtree is aligned (see
// above). Whole power-of-two runs of full chunks are hashed many chunks at a
// time with the widest SIMD instructions of this processor.
Hash blake3_subtree_cv(std::span<const std::uint8_t> input, std::uint64_t chunk_counter);
// The same for an input given as consecutive parts of any sizes (what a
// receive buffer lends in place). A whole run of up to 256 full chunks, a
// power of two, is hashed from the parts where they lie; only the chunks
// that straddle two parts are copied.
Hash blake3_subtree_cv_parts(std::span<const std::span<const std::uint8_t>> parts, std::uint64_t chunk_counter);

// CV of the subtree formed by n >= 1 consecutive subtree CVs, all of one
// power-of-two size in chunks except the last, which may be smaller; the
// `_root` form (n >= 2) compresses the top node with ROOT, giving the hash of
// the whole input. Parents of one level are compressed many at a time (SIMD).
Hash blake3_merge_cvs(std::span<const Hash> cvs);
Hash blake3_merge_cvs_root(std::span<const Hash> cvs);

// Folds the CVs of consecutive subtrees of one input into its hash. Every
// subtree pushed has the same power-of-two size in chunks, except the last,
// which may be smaller (it holds the end of the input). Needs at least two
// subtrees: an input made of one subtree has its own root instead (the plain
// hash), never its CV. Memory is O(log n): CVs are merged as they arrive.
class Blake3CvStack {
 public:
  void push(const Hash& cv);
  std::uint64_t count() const { return count_; }
  // The root hash of all subtrees pushed; count() must be at least 2.
  Hash root() const;

 private:
  // Lazy merging, as in the reference hasher: the newest CV stays unmerged
  // because it might turn out to be the right child of the root.
  std::array<Hash, 64> stack_{};
  std::size_t len_ = 0;
  std::uint64_t count_ = 0;
};

}  // namespace zorva::core
