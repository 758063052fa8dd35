// Whole-file hashing with pread on all cores (the machinery behind hash_file).
#pragma once

#include <zorva/core/integrity.hpp>

#include <cstdint>
#include <functional>

namespace zorva::core {

class WorkerPool;

struct FileHashOptions {
  // Bytes between two progress reports.
  std::uint64_t block_size = 64ull << 20;
  // Smaller inputs are read and hashed by the calling thread alone.
  std::uint64_t parallel_threshold = 1ull << 20;
  WorkerPool* pool = nullptr;  // default: WorkerPool::shared()
};

// BLAKE3 hash of the first `size` bytes of `file`. The file is cut into
// power-of-two subtrees that the pool's threads read and hash on their own;
// their CVs are folded in order. A read that ends before `size` gives "file
// changed while it was hashed". `progress` (may be empty) gets the running
// total after each block, on the calling thread.
Result<Hash> hash_file_prefix(RandomAccessFile& file, std::uint64_t size,
                              const std::function<void(std::uint64_t)>& progress,
                              const FileHashOptions& options = {});

}  // namespace zorva::core
