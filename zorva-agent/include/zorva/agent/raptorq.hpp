// RaptorQ forward error correction (RFC 6330): a systematic fountain code over
// GF(256). An object of F bytes is cut into Z source blocks of symbols of T
// bytes; each block yields its source symbols unchanged and any number of repair
// symbols, and a receiver rebuilds a block from (almost always) any K of them.
//
// The caller chooses the block count Z; everything else follows RFC 6330 (block
// partition of section 4.4.1.2, encoding of section 5.3, FEC Payload ID of
// section 3.2), so peers with other RFC 6330 codecs interoperate.
//
// All types are pure values: no threads, no I/O. An encoder or decoder is used by
// one thread at a time; the per-size code tables they share are built once per
// process, on first use, behind a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <zorva/core/result.hpp>

namespace zorva::agent {

// FEC Payload ID (RFC 6330 section 3.2): source block number and encoding symbol id.
struct RaptorqPayloadId {
  std::uint8_t sbn = 0;
  std::uint32_t esi = 0;  // below 2^24
  friend bool operator==(const RaptorqPayloadId&, const RaptorqPayloadId&) = default;
};

inline constexpr std::uint32_t kRaptorqMaxEsi = (1u << 24) - 1;
// Transfer lengths the codec accepts stay below this bound.
inline constexpr std::uint64_t kRaptorqMaxTransferLength = 942574504276ull;

// Writes the 4-byte wire form: SBN, then the ESI as 3 bytes big-endian.
void write_payload_id(const RaptorqPayloadId& id, std::uint8_t out[4]);
RaptorqPayloadId read_payload_id(const std::uint8_t in[4]);

// Object transmission information (RFC 6330 section 3.3) with one sub-block.
struct RaptorqOti {
  std::uint64_t transfer_length = 0;  // F, bytes
  std::uint16_t symbol_size = 0;      // T, bytes, a multiple of alignment
  std::uint16_t source_blocks = 1;    // Z, 1..256
  std::uint8_t alignment = 8;         // Al
};

// Checks the limits of the codec: F below kRaptorqMaxTransferLength, T a
// non-zero multiple of Al, 1 <= Z <= 256, Z at most the symbol count, and at
// most 1024 source symbols per block. An empty object (F = 0) is coded as one
// block of one zero symbol.
Status validate_oti(const RaptorqOti& oti);

// Source symbols of block `sbn` by RFC 6330's partition: the first ZL blocks
// hold ceil(Kt/Z) symbols, the others floor(Kt/Z), Kt = ceil(F/T).
std::uint32_t raptorq_block_symbols(const RaptorqOti& oti, std::uint32_t sbn);

namespace raptorq {
class SystematicCode;
}

// One source block's encoder. Repair symbols are computed on demand, so a
// block serves any range of repair offsets.
class RaptorqBlockEncoder {
 public:
  // An encoder over k source symbols of t bytes at `data`, which the caller
  // keeps alive and unchanged while the encoder is used (k <= 1024).
  static Result<RaptorqBlockEncoder> over(std::uint8_t sbn, std::uint32_t k, std::uint16_t t,
                                          const std::uint8_t* data);

  std::uint8_t sbn() const { return sbn_; }
  std::uint32_t source_symbols() const { return k_; }
  std::uint16_t symbol_size() const { return t_; }

  // Source symbol `esi` (< source_symbols()), T bytes; the last symbol of the
  // object is padded with zeros.
  std::span<const std::uint8_t> source_symbol(std::uint32_t esi) const;

  // Writes `count` repair symbols, repair offsets first_offset .. first_offset +
  // count - 1 (ESI = K + offset), T bytes each, into `out` (count * T bytes).
  // Fails if an ESI would exceed kRaptorqMaxEsi or `out` is too small.
  Status repair_symbols(std::uint32_t first_offset, std::uint32_t count, std::span<std::uint8_t> out) const;

 private:
  friend class RaptorqEncoder;
  std::uint8_t sbn_ = 0;
  std::uint32_t k_ = 0;
  std::uint16_t t_ = 0;
  const std::uint8_t* data_ = nullptr;  // k_ * t_ bytes inside the encoder's buffer
  std::shared_ptr<const raptorq::SystematicCode> code_;
};

class RaptorqEncoder {
 public:
  // Copies `data` (exactly oti.transfer_length bytes) and prepares every block.
  static Result<RaptorqEncoder> create(std::span<const std::uint8_t> data, const RaptorqOti& oti);

  const RaptorqOti& oti() const { return oti_; }
  std::size_t block_count() const { return blocks_.size(); }
  const RaptorqBlockEncoder& block(std::size_t sbn) const { return blocks_[sbn]; }

 private:
  RaptorqOti oti_;
  std::vector<std::uint8_t> data_;  // all blocks' source symbols, padded
  std::vector<RaptorqBlockEncoder> blocks_;
};

// Rebuilds an object from encoding symbols in any order. Duplicate symbols and
// symbols of a finished block are ignored.
class RaptorqDecoder {
 public:
  static Result<RaptorqDecoder> create(const RaptorqOti& oti);

  RaptorqDecoder(RaptorqDecoder&&) noexcept;
  RaptorqDecoder& operator=(RaptorqDecoder&&) noexcept;
  ~RaptorqDecoder();

  // Feeds one encoding symbol of T bytes. Returns true once every block is
  // rebuilt (then and on every later call). A symbol naming a block that does
  // not exist or of the wrong size is ignored.
  bool add_symbol(const RaptorqPayloadId& id, std::span<const std::uint8_t> symbol);

  bool complete() const;
  // The rebuilt object, exactly F bytes; valid once complete(). Leaves the
  // decoder empty.
  std::vector<std::uint8_t> take_data();

 private:
  struct Block;
  RaptorqDecoder() = default;
  RaptorqOti oti_;
  std::vector<std::uint8_t> data_;
  std::vector<Block> blocks_;
  std::size_t blocks_done_ = 0;
};

}  // namespace zorva::agent
