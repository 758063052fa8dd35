// Forward error correction plane of one file: RaptorQ-coded chunks carried as
// unreliable QUIC datagrams, with repair requests and acknowledgements on the
// file's control stream.
//
// This header holds what sender and receiver agree on: coding parameters of a
// chunk, the repair count, the datagram layout, the control message bodies, and
// the blocking jobs that read a chunk and turn it into packets. Everything here
// is pure or blocking; jobs are meant for the runtime's blocking pool.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zorva/agent/raptorq.hpp>
#include <zorva/core/result.hpp>

namespace zorva::agent {

inline constexpr std::uint16_t FEC_SYMBOL_SIZE = 1024;
// Marker, nonce, chunk index, payload id, one symbol.
inline constexpr std::size_t FEC_DATAGRAM_LEN = 1053;
inline constexpr std::size_t FEC_HEADER_LEN = 29;
inline constexpr std::uint8_t FEC_MARKER = 0xFD;
// Chunks a sender keeps unacknowledged. A chunk that lost a burst waits a
// round trip for its repair; a window of eight 4 MiB chunks keeps the path
// busy meanwhile, and stays within the receiver's FEC_MAX_DECODERS.
inline constexpr std::uint32_t FEC_WINDOW_CHUNKS = 8;
inline constexpr std::size_t FEC_MAX_DECODERS = 16;
// First batches wait while the connection holds this many bytes of datagrams,
// so that a repair, which may queue up to the whole send buffer, waits behind
// little of them: a stalled chunk's repair is what the path waits for.
inline constexpr std::size_t FEC_FIRST_BATCH_QUEUE = 1 << 20;
// The receiver's slow tick: chunks that got no datagram at all, a request
// asked again while nothing came, the idle check.
inline constexpr std::chrono::milliseconds FEC_NACK_TICK{300};
// A chunk being rebuilt whose own datagrams stopped this long ago, while
// FEC_CHUNK_QUIET_DATAGRAMS datagrams of other chunks came, is asked for at
// once, not at the next slow tick: its first batch (or the repair asked
// before) has passed, short of what it needs. Both must hold: the sender's
// workers share one datagram queue, so a chunk's datagrams come in runs
// with other chunks' between them, and the whole path pauses now and then
// (a probe timeout of its congestion window), which tells nothing of one
// chunk.
inline constexpr std::chrono::milliseconds FEC_CHUNK_QUIET{40};
inline constexpr std::uint64_t FEC_CHUNK_QUIET_DATAGRAMS = 1024;
// The shortest first ask of a chunk that stopped with the whole path
// (fec_first_ask).
inline constexpr std::chrono::milliseconds FEC_FIRST_ASK_MIN{60};
// A receiver that gets no datagram for this long (while chunks are missing)
// gives the datagram plane of the transfer up: with many NACK ticks of
// silence the sender's datagrams are stuck, not slow.
inline constexpr std::chrono::seconds FEC_STALL_LIMIT{5};
// Largest chunk that may travel on this plane.
inline constexpr std::uint64_t FEC_MAX_CHUNK_SIZE = 4 * 1024 * 1024;
// Largest source block, in symbols.
inline constexpr std::uint32_t FEC_MAX_BLOCK_SYMBOLS = 512;
// The receiver's queue of undecoded datagrams: the source symbols of three of
// the largest chunks (about 13 MB); it fills only while a chunk is written.
inline constexpr std::size_t FEC_RECV_QUEUED_DATAGRAMS = 3 * (FEC_MAX_CHUNK_SIZE / FEC_SYMBOL_SIZE);
// A repair request is served for at most this many entries, each for at most
// this many symbols.
inline constexpr std::size_t FEC_NACK_MAX_ENTRIES = 64;
inline constexpr std::uint32_t FEC_NACK_MAX_COUNT = 4096;
// Default and upper bound of ZORVA_FEC_OVERHEAD, in percent. Above 100 % the
// first batch would carry more repair than source symbols, and large values
// overflow the repair arithmetic and the encoding symbol ids.
inline constexpr std::uint32_t FEC_DEFAULT_OVERHEAD_PCT = 2;
inline constexpr std::uint32_t FEC_MAX_OVERHEAD_PCT = 100;

// Control frame kinds on the file's control stream.
inline constexpr std::uint8_t FEC_FRAME_ACK = 3;
inline constexpr std::uint8_t FEC_FRAME_DONE = 4;
inline constexpr std::uint8_t FEC_FRAME_PROTO_ERROR = 5;
inline constexpr std::uint8_t FEC_FRAME_FEC_NACK = 9;

using FecNonce = std::array<std::uint8_t, 16>;

// Chunk geometry of one file (from its manifest).
struct FecGeometry {
  std::uint64_t size = 0;
  std::uint64_t chunk_size = 0;
  std::uint64_t chunk_count = 0;
};

// Length of chunk `index`: chunk_size, the remainder for the last chunk, 0 for
// an index out of range.
std::uint64_t fec_chunk_length(const FecGeometry& g, std::int64_t index);

// Whether a file may travel on this plane, as the sender decides it: FEC was
// requested for the transfer, a file nonce was negotiated, chunks are at most
// 4 MiB and the connection currently takes datagrams of FEC_DATAGRAM_LEN bytes.
bool fec_sender_may_use(bool requested, bool has_nonce, std::uint64_t chunk_size, std::size_t max_datagram_size);
// The receiver's check of a Hello announcing FEC: the nonce parsed, the link
// has QUIC datagrams, no compression codec, chunks of at most 4 MiB. Fails
// with "invalid fec mode" (code "bad_frame").
Status fec_check_hello(bool nonce_parsed, bool has_datagrams, bool has_codec, std::uint64_t chunk_size);

// Coding parameters of a chunk of `length` bytes: T = 1024, K = ceil(L/1024),
// Z = min(255, ceil(max(K,1)/512)), one sub-block, alignment 8.
RaptorqOti fec_oti(std::uint64_t length);
// K of a chunk: ceil(max(length, 1) / 1024).
std::uint32_t fec_source_symbols(std::uint64_t length);

// ZORVA_FEC_OVERHEAD as a percentage: trimmed, unsigned 32-bit decimal with an
// optional leading "+"; unset, empty or unreadable gives 2; values above 100
// are held at 100.
std::uint32_t fec_overhead_percent(const char* env_value);
// R of a chunk of `length` bytes (the chunk itself, not the file's chunk
// size: a short last chunk or a small file has fewer symbols to repair):
// R = max(2, floor(Kc * pct / 100)), Kc = ceil(max(length, 1) / 1024).
std::uint32_t fec_repair_count(std::uint64_t length, std::uint32_t overhead_pct);
// ZORVA_TEST_FEC_DROP_EVERY: unsigned 64-bit decimal with an optional "+";
// unset or unreadable gives 0 (off).
std::uint64_t fec_drop_every(const char* env_value);

// Packets of one job: payload ids and their symbols, FEC_SYMBOL_SIZE bytes
// each, in batch order.
struct FecPacketBatch {
  std::vector<RaptorqPayloadId> ids;
  std::vector<std::uint8_t> symbols;

  std::size_t size() const { return ids.size(); }
  std::span<const std::uint8_t> symbol(std::size_t i) const {
    return {symbols.data() + i * FEC_SYMBOL_SIZE, FEC_SYMBOL_SIZE};
  }
};

// Lays out one datagram (FEC_DATAGRAM_LEN bytes): marker, nonce, chunk index
// (64-bit big-endian), SBN, ESI (24-bit big-endian), symbol.
void write_fec_datagram(const FecNonce& nonce, std::uint64_t chunk_index, const RaptorqPayloadId& id,
                        std::span<const std::uint8_t> symbol, std::uint8_t* out);
// The order in which a batch's packets go: the blocks take turns, one packet
// of each in ascending block number, each block's own packets in batch order.
// A burst that the path drops then costs each block of a chunk a few symbols,
// which its repair covers, rather than one block many.
std::vector<std::size_t> fec_send_order(const FecPacketBatch& batch);

// All datagrams of a batch in order, leaving out datagrams drop_every,
// 2 * drop_every, ... (counted from 1) when drop_every > 0.
std::vector<std::vector<std::uint8_t>> fec_batch_datagrams(const FecNonce& nonce, std::uint64_t chunk_index,
                                                           const FecPacketBatch& batch,
                                                           std::uint64_t drop_every = 0);
// The datagrams of the batch's packets `order` (indices into the batch), in
// that order.
std::vector<std::vector<std::uint8_t>> fec_batch_datagrams_in(const FecNonce& nonce, std::uint64_t chunk_index,
                                                              const FecPacketBatch& batch,
                                                              std::span<const std::size_t> order);

// Header fields of a datagram whose first 29 bytes are present, with the
// marker and nonce matching; nullopt otherwise.
struct FecDatagramHeader {
  std::int64_t chunk_index = 0;  // read as signed
  RaptorqPayloadId id;
};
std::optional<FecDatagramHeader> parse_fec_datagram_header(std::span<const std::uint8_t> datagram,
                                                           const FecNonce& nonce);

// Bodies of the control messages, compact JSON.
struct FecNackEntry {
  std::int64_t index = 0;
  std::uint32_t count = 0;
  friend bool operator==(const FecNackEntry&, const FecNackEntry&) = default;
};
std::string fec_nack_body(std::span<const FecNackEntry> entries);
// Parses {"chunks":[[index,count],...]}; nullopt when the body does not parse.
std::optional<std::vector<FecNackEntry>> parse_fec_nack_body(std::string_view body);
std::string fec_ack_body(std::uint64_t index, std::uint64_t high_water, std::optional<std::int64_t> dw_bps);

// Source of a file's chunks: positional reads only, shareable by concurrent
// jobs.
class FecChunkSource {
 public:
  virtual ~FecChunkSource() = default;
  virtual const FecGeometry& geometry() const = 0;
  // Reads up to out.size() bytes at `offset`; 0 means end of file.
  virtual Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const = 0;
};

// Chunk source over an open file descriptor (pread); does not own the fd.
class FdChunkSource final : public FecChunkSource {
 public:
  FdChunkSource(int fd, FecGeometry geometry) : fd_(fd), geometry_(geometry) {}
  const FecGeometry& geometry() const override { return geometry_; }
  Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const override;

 private:
  int fd_;
  FecGeometry geometry_;
};

// The bytes of chunk `index` (empty for an index out of range). A read error is
// returned unchanged; an early end of file fails with "short chunk read".
Result<std::vector<std::uint8_t>> read_chunk(const FecChunkSource& source, std::int64_t index);

// Error code of a job that failed inside the codec rather than on a read.
inline constexpr int FEC_JOB_ABNORMAL = 1;

struct FecEncodedChunk {
  std::uint64_t length = 0;
  FecPacketBatch packets;
};
// The first batch of chunk `index`: per block, all source packets then
// ceil(R / Z) repair packets from offset 0.
Result<FecEncodedChunk> encode_chunk_job(const FecChunkSource& source, std::int64_t index, std::uint32_t r);
// ceil(n / Z) repair packets per block from repair offset `start`.
Result<FecPacketBatch> repair_chunk_job(const FecChunkSource& source, std::int64_t index, std::uint32_t start,
                                        std::uint32_t n);

// Checks a rebuilt chunk against its expected BLAKE3 chaining value (the
// non-root subtree CV of the chunk at offset index * chunk_size) in constant
// time. Fails with "chunk {index} hash mismatch".
Status fec_verify_chunk(std::uint64_t index, std::uint64_t chunk_size, std::span<const std::uint8_t> data,
                        const std::array<std::uint8_t, 32>& expected_cv);

}  // namespace zorva::agent
