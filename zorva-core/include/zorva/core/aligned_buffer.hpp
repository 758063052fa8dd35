// Buffers that file reads copy into.
//
// The kernel copies a read out of the page cache with one string move, which
// on some processors (AMD EPYC among them) runs about three times slower when
// the destination lies 1 to 31 bytes past the source within a 4 KiB page.
// A large vector is its own mapping, and its data start 16 bytes into a page:
// a read at a page-aligned file offset into it is exactly that slow case
// (measured here: 0.6 against 0.19 CPU-s per GiB). Reads into a start on a
// 64-byte boundary avoid it.
#pragma once

#include <zorva/core/integrity.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorva::core {

inline constexpr std::size_t kReadAlign = 64;

// The first kReadAlign boundary at or after `p`.
inline std::uint8_t* read_aligned(std::uint8_t* p) {
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  return p + ((kReadAlign - at % kReadAlign) % kReadAlign);
}

// `len` bytes starting on a kReadAlign boundary (zeroed at first).
class AlignedBuffer {
 public:
  AlignedBuffer() = default;
  explicit AlignedBuffer(std::size_t len) { resize(len); }
  AlignedBuffer(AlignedBuffer&&) noexcept = default;
  AlignedBuffer& operator=(AlignedBuffer&&) noexcept = default;
  AlignedBuffer(const AlignedBuffer&) = delete;
  AlignedBuffer& operator=(const AlignedBuffer&) = delete;

  // `len` bytes; growing past what is held drops the bytes held.
  void resize(std::size_t len) {
    if (len + kReadAlign - 1 > storage_.size()) {
      storage_.assign(len + kReadAlign - 1, 0);
      data_ = read_aligned(storage_.data());
    }
    len_ = len;
  }
  std::uint8_t* data() { return data_; }
  std::size_t size() const { return len_; }
  std::span<std::uint8_t> span() { return {data_, len_}; }

 private:
  std::vector<std::uint8_t> storage_;
  std::uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
};

// read_chunk_into, with the chunk's bytes read to a start on a kReadAlign
// boundary of `buf`: they are buf[result, end). Empty, and 0, where
// read_chunk_into leaves `buf` empty.
Result<std::size_t> read_chunk_into_aligned(const ChunkSource& source, std::uint64_t index,
                                            std::vector<std::uint8_t>& buf);

}  // namespace zorva::core
