// Helpers shared by the FEC tests: an in-memory chunk source and done-state.
#pragma once

#include <zorva/agent/fec.hpp>
#include <zorva/agent/fec_receiver.hpp>

#include <cstring>
#include <random>
#include <set>
#include <vector>

namespace zorva::agent::fec_test {

inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

inline FecGeometry geometry_of(std::uint64_t size, std::uint64_t chunk_size) {
  return {size, chunk_size, (size + chunk_size - 1) / chunk_size};
}

// A file in memory; `visible` bytes of it can be read (less than its size
// simulates a file that became shorter), and `fail_reads` makes reads fail.
class MemoryChunkSource final : public FecChunkSource {
 public:
  MemoryChunkSource(std::vector<std::uint8_t> data, std::uint64_t chunk_size)
      : data_(std::move(data)), geometry_(geometry_of(data_.size(), chunk_size)), visible_(data_.size()) {}
  const FecGeometry& geometry() const override { return geometry_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override {
    if (fail_reads) return fail("Input/output error (os error 5)");
    if (offset >= visible_) return std::size_t{0};
    // Short reads on purpose: callers must loop.
    const std::size_t n = std::min<std::size_t>({out.size(), visible_ - offset, 100000});
    std::memcpy(out.data(), data_.data() + offset, n);
    return n;
  }
  const std::vector<std::uint8_t>& data() const { return data_; }
  void truncate_view(std::uint64_t visible) { visible_ = visible; }
  bool fail_reads = false;

 private:
  std::vector<std::uint8_t> data_;
  FecGeometry geometry_;
  std::uint64_t visible_;
};

class MemoryChunkState final : public FecChunkState {
 public:
  bool chunk_is_done(std::uint64_t index) const override { return done.count(index) != 0; }
  std::uint64_t done_chunk_count() const override { return done.size(); }
  std::set<std::uint64_t> done;
};

inline FecNonce test_nonce() {
  FecNonce n;
  for (int i = 0; i < 16; ++i) n[i] = static_cast<std::uint8_t>(0xA0 + i);
  return n;
}

}  // namespace zorva::agent::fec_test
