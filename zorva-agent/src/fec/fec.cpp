/*
 * Turns file chunks into RaptorQ packets and datagrams, and holds the arithmetic, header format
 * and control bodies that go with them. The geometry gives a chunk's length, from which the symbol
 * count, block count and repair count follow. The first job for a chunk yields its source symbols
 * plus some repairs; a later job reads the chunk again and yields further repairs only. Both
 * produce a batch whose ids and symbols run in parallel, which the datagram builders frame in a
 * chosen order. Jobs keep no state between calls.
 */
#include <zorva/agent/fec.hpp>
#include <zorva/signal/peer_messages.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include <zorva/agent/fec_texts.hpp>
#include <zorva/core/blake3.hpp>
#include <zorva/core/json.hpp>

namespace zorva::agent {
namespace {

// Trimmed unsigned decimal with an optional leading "+".
template <class T>
std::optional<T> parse_unsigned_env(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view s(value);
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T v{};
  // from_chars accepts neither a minus sign nor inner spaces, and it reports overflow as an error.
  // "-1", "+ 5", "12x" and a number too large for T therefore all count as no value.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

}  // namespace

// Each condition must hold before the sender uses this mode: a full datagram has to fit the
// connection, since symbols are not split over several datagrams.
bool fec_sender_may_use(bool requested, bool has_nonce, std::uint64_t chunk_size, std::size_t max_datagram_size) {
  return requested && has_nonce && chunk_size <= FEC_MAX_CHUNK_SIZE && max_datagram_size >= FEC_DATAGRAM_LEN;
}

Status fec_check_hello(bool nonce_parsed, bool has_datagrams, bool has_codec, std::uint64_t chunk_size) {
  // The mode excludes a codec, and all four causes give the same error text.
  if (!nonce_parsed || !has_datagrams || has_codec || chunk_size > FEC_MAX_CHUNK_SIZE)
    return fail(std::string(fec_texts::kInvalidFecMode));
  return {};
}

std::uint64_t fec_chunk_length(const FecGeometry& g, std::int64_t index) {
  // A negative or too large index gives length 0 instead of an error, and callers treat that as an
  // empty chunk.
  if (index < 0 || static_cast<std::uint64_t>(index) >= g.chunk_count) return 0;
  const std::uint64_t i = static_cast<std::uint64_t>(index);
  if (i + 1 < g.chunk_count) return g.chunk_size;
  // Only the last chunk gets here, and it holds the remainder: with size 10, chunk_size 4 and
  // chunk_count 3, index 2 starts at 8 and has 2 bytes.
  const std::uint64_t start = i * g.chunk_size;
  return g.size > start ? g.size - start : 0;
}

std::uint32_t fec_source_symbols(std::uint64_t length) {
  // Rounds up, and counts an empty chunk as one symbol.
  return static_cast<std::uint32_t>((std::max<std::uint64_t>(length, 1) + FEC_SYMBOL_SIZE - 1) / FEC_SYMBOL_SIZE);
}

RaptorqOti fec_oti(std::uint64_t length) {
  const std::uint64_t k = (length + FEC_SYMBOL_SIZE - 1) / FEC_SYMBOL_SIZE;
  // The smallest number of blocks that keeps each within FEC_MAX_BLOCK_SYMBOLS, but at least 1, so
  // callers can divide by it, and at most 255, so block numbers fit the one byte they are cast to.
  const std::uint64_t z =
      std::min<std::uint64_t>(255, (std::max<std::uint64_t>(k, 1) + FEC_MAX_BLOCK_SYMBOLS - 1) / FEC_MAX_BLOCK_SYMBOLS);
  RaptorqOti oti;
  oti.transfer_length = length;
  oti.symbol_size = FEC_SYMBOL_SIZE;
  oti.source_blocks = static_cast<std::uint16_t>(z);
  oti.alignment = 8;
  return oti;
}

std::uint32_t fec_overhead_percent(const char* env_value) {
  const auto v = parse_unsigned_env<std::uint32_t>(env_value);
  // Text that does not parse gives the default, whereas a number that parses but is too high is
  // lowered to the cap.
  if (!v) return FEC_DEFAULT_OVERHEAD_PCT;
  return std::min(*v, FEC_MAX_OVERHEAD_PCT);
}

std::uint32_t fec_repair_count(std::uint64_t length, std::uint32_t overhead_pct) {
  const std::uint64_t kc = (std::max<std::uint64_t>(length, 1) + FEC_SYMBOL_SIZE - 1) / FEC_SYMBOL_SIZE;
  const std::uint32_t kc32 = static_cast<std::uint32_t>(std::min<std::uint64_t>(kc, UINT32_MAX));
  const std::uint32_t pct = std::min(overhead_pct, FEC_MAX_OVERHEAD_PCT);
  // The product is formed in 64 bits so that it cannot overflow, and the division rounds down. At
  // 5 percent, 1000 symbols give 50 repairs, while 10 symbols give 0, which the minimum raises to
  // 2.
  return std::max<std::uint32_t>(2, static_cast<std::uint32_t>(std::uint64_t(kc32) * pct / 100));
}

std::uint64_t fec_drop_every(const char* env_value) {
  // An unset or unreadable value gives 0, which means that nothing is dropped.
  return parse_unsigned_env<std::uint64_t>(env_value).value_or(0);
}

void write_fec_datagram(const FecNonce& nonce, std::uint64_t chunk_index, const RaptorqPayloadId& id,
                        std::span<const std::uint8_t> symbol, std::uint8_t* out) {
  // Layout: marker at 0, nonce from 1, big-endian chunk index at 17 to 24, payload id from 25,
  // then the symbol at FEC_HEADER_LEN. parse_fec_datagram_header reads the same offsets, so both
  // must change together.
  out[0] = FEC_MARKER;
  std::memcpy(out + 1, nonce.data(), nonce.size());
  put_be64(out + 17, chunk_index);
  write_payload_id(id, out + 25);
  // A symbol shorter than FEC_SYMBOL_SIZE leaves the tail of out as the caller prepared it; the
  // batch builder passes zeroed buffers.
  std::memcpy(out + FEC_HEADER_LEN, symbol.data(), std::min<std::size_t>(symbol.size(), FEC_SYMBOL_SIZE));
}

std::vector<std::size_t> fec_send_order(const FecPacketBatch& batch) {
  // Stable by (turn, block): a packet's turn is its place among its block's.
  std::vector<std::pair<std::uint64_t, std::size_t>> keyed;
  keyed.reserve(batch.size());
  std::vector<std::uint32_t> seen;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const std::uint32_t sbn = batch.ids[i].sbn;
    if (sbn >= seen.size()) seen.resize(std::size_t(sbn) + 1, 0);
    // The key holds the turn above the low 8 bits and the block number in them, so block numbers
    // must stay below 256. Packets of blocks 0,0,0,1,1 are sent in the order 0,3,1,4,2, which
    // spreads a burst of losses over the blocks.
    keyed.emplace_back((std::uint64_t(seen[sbn]++) << 8) | sbn, i);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::size_t> order;
  order.reserve(keyed.size());
  for (const auto& k : keyed) order.push_back(k.second);
  return order;
}

std::vector<std::vector<std::uint8_t>> fec_batch_datagrams(const FecNonce& nonce, std::uint64_t chunk_index,
                                                           const FecPacketBatch& batch, std::uint64_t drop_every) {
  std::vector<std::size_t> kept;
  kept.reserve(batch.size());
  // Positions count from 1 in batch order: with drop_every 3, a batch of 7 keeps indices 0, 1, 3,
  // 4 and 6.
  for (std::size_t i = 0; i < batch.size(); ++i)
    if (drop_every == 0 || (i + 1) % drop_every != 0) kept.push_back(i);
  return fec_batch_datagrams_in(nonce, chunk_index, batch, kept);
}

std::vector<std::vector<std::uint8_t>> fec_batch_datagrams_in(const FecNonce& nonce, std::uint64_t chunk_index,
                                                              const FecPacketBatch& batch,
                                                              std::span<const std::size_t> order) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(order.size());
  // The order lists positions in the batch, each of which must be below its size; positions left
  // out produce no datagram.
  for (std::size_t i : order) {
    auto& d = out.emplace_back(FEC_DATAGRAM_LEN);
    write_fec_datagram(nonce, chunk_index, batch.ids[i], batch.symbol(i), d.data());
  }
  return out;
}

std::optional<FecDatagramHeader> parse_fec_datagram_header(std::span<const std::uint8_t> d, const FecNonce& nonce) {
  // Only the header length is checked here; the length of the symbol behind it is left to the
  // caller.
  if (d.size() < FEC_HEADER_LEN || d[0] != FEC_MARKER) return std::nullopt;
  if (std::memcmp(d.data() + 1, nonce.data(), nonce.size()) != 0) return std::nullopt;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[17 + i];
  FecDatagramHeader h;
  // An index with its top bit set turns negative here, and fec_chunk_length gives 0 for such an
  // index.
  h.chunk_index = static_cast<std::int64_t>(v);
  h.id = read_payload_id(d.data() + 25);
  return h;
}

std::string fec_nack_body(std::span<const FecNackEntry> entries) {
  // Two entries give {"chunks":[[3,12],[7,2]]}, and no entries give an empty array.
  std::string s = "{\"chunks\":[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) s += ',';
    s += fmt::format("[{},{}]", entries[i].index, entries[i].count);
  }
  s += "]}";
  return s;
}

std::optional<std::vector<FecNackEntry>> parse_fec_nack_body(std::string_view body) {
  auto parsed = json::read_text<std::vector<FecNackEntry>>(body, [](json::Reader& r) {
    std::vector<FecNackEntry> entries;
    bool seen = false;
    const auto form = r.read_struct("FecNack", {"chunks"}, [&](std::size_t, json::Reader& v) {
      seen = true;
      v.read_seq([&](json::Reader& pair) {
        FecNackEntry e;
        // Counts the items of one pair, so that an entry with fewer or more than two numbers is
        // reported as a length error.
        std::size_t n = 0;
        pair.read_seq([&](json::Reader& item) {
          if (n == 0) e.index = item.read_i64();
          else if (n == 1) e.count = item.read_u32();
          else item.invalid_length(n + 1, "a tuple of size 2");
          ++n;
        });
        if (n != 2) pair.invalid_length(n, "a tuple of size 2");
        entries.push_back(e);
      });
    });
    // An empty "chunks" array is accepted, but a body without the key is not; the flag tells the
    // two apart.
    if (!seen) r.missing_field(form, "FecNack", 1, "chunks");
    return entries;
  });
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

std::string fec_ack_body(std::uint64_t index, std::uint64_t high_water, std::optional<std::int64_t> dw_bps) {
  return signal::ack_to_json(
      {static_cast<std::int64_t>(index), static_cast<std::int64_t>(high_water), dw_bps});
}

Result<std::size_t> FdChunkSource::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  for (;;) {
    // pread leaves the descriptor's file position alone, so jobs reading different chunks do not
    // disturb each other. It may return fewer bytes than asked, and 0 at the end of the file.
    const ssize_t n = ::pread(fd_, out.data(), out.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

namespace {

// Fills `out` from `offset` with positional reads; an early end of file fails
// with "short chunk read".
Status read_exact(const FecChunkSource& source, std::uint64_t offset, std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t n = ZORVA_TRY(source.read_at(offset + done, out.subspan(done)));
    // Without this check a read of 0 bytes would leave done unchanged and the loop would never
    // end.
    if (n == 0) return fail(std::string(fec_texts::kShortChunkRead));
    done += n;
  }
  return {};
}

}  // namespace

Result<std::vector<std::uint8_t>> read_chunk(const FecChunkSource& source, std::int64_t index) {
  const std::uint64_t len = fec_chunk_length(source.geometry(), index);
  std::vector<std::uint8_t> buf(len, 0);
  // Returns before the offset is computed, so a negative index is never converted to a file
  // position.
  if (len == 0) return buf;
  ZORVA_TRY(read_exact(source, static_cast<std::uint64_t>(index) * source.geometry().chunk_size, buf));
  return buf;
}

namespace {

Status append_repairs(const RaptorqBlockEncoder& blk, std::uint32_t start, std::uint32_t count, FecPacketBatch& out) {
  const std::size_t at = out.symbols.size();
  out.symbols.resize(at + std::size_t(count) * FEC_SYMBOL_SIZE);
  if (auto st = blk.repair_symbols(start, count, std::span(out.symbols).subspan(at)); !st)
    return fail(st.error().text, FEC_JOB_ABNORMAL);
  for (std::uint32_t o = 0; o < count; ++o)
    out.ids.push_back({blk.sbn(), blk.source_symbols() + start + o});
  return {};
}

Result<RaptorqEncoder> chunk_encoder(std::span<const std::uint8_t> chunk) {
  auto enc = RaptorqEncoder::create(chunk, fec_oti(chunk.size()));
  // The code separates codec failures from read failures; the send pump picks its error text by
  // it.
  if (!enc) return fail(enc.error().text, FEC_JOB_ABNORMAL);
  return enc;
}

}  // namespace

Result<FecEncodedChunk> encode_chunk_job(const FecChunkSource& source, std::int64_t index, std::uint32_t r) {
  // The chunk is read straight into the source slots of the batch, and the
  // repair symbols are computed into their slots: one buffer, no copies.
  const std::uint64_t len = fec_chunk_length(source.geometry(), index);
  const RaptorqOti oti = fec_oti(len);
  const std::uint32_t z = oti.source_blocks;
  // The repairs are shared evenly and rounded up, so more than r may be made: r = 5 over 2 blocks
  // gives 3 each, 6 in all.
  const std::uint32_t per_block = static_cast<std::uint32_t>((std::uint64_t(r) + z - 1) / z);
  const std::size_t total = fec_source_symbols(len) + std::size_t(z) * per_block;
  FecEncodedChunk out;
  out.length = len;
  out.packets.ids.reserve(total);
  // Sized once for all blocks, because the loop writes through pointers into this buffer. The zero
  // fill also supplies the padding of a partial last symbol.
  out.packets.symbols.assign(total * FEC_SYMBOL_SIZE, 0);
  std::uint64_t chunk_pos = 0;  // bytes of the chunk placed so far
  std::size_t slot = 0;
  const std::uint64_t base = index > 0 ? static_cast<std::uint64_t>(index) * source.geometry().chunk_size : 0;
  for (std::uint32_t b = 0; b < z; ++b) {
    const std::uint32_t k = raptorq_block_symbols(oti, b);
    std::uint8_t* blk_data = out.packets.symbols.data() + slot * FEC_SYMBOL_SIZE;
    // The last block may end inside a symbol: with 2.5 symbols of data left and k = 3, only the
    // 2.5 are read and the rest stays zero.
    const std::uint64_t want = std::min<std::uint64_t>(std::uint64_t(k) * FEC_SYMBOL_SIZE, len - chunk_pos);
    ZORVA_TRY(read_exact(source, base + chunk_pos, std::span(blk_data, want)));
    chunk_pos += want;
    auto blk = RaptorqBlockEncoder::over(static_cast<std::uint8_t>(b), k, FEC_SYMBOL_SIZE, blk_data);
    if (!blk) return fail(blk.error().text, FEC_JOB_ABNORMAL);
    for (std::uint32_t e = 0; e < k; ++e) out.packets.ids.push_back({static_cast<std::uint8_t>(b), e});
    const std::span<std::uint8_t> repair(blk_data + std::size_t(k) * FEC_SYMBOL_SIZE,
                                         std::size_t(per_block) * FEC_SYMBOL_SIZE);
    // Repairs are numbered from 0 within each block here, so a later repair job must start at or
    // beyond per_block to yield new symbols.
    if (auto st = blk->repair_symbols(0, per_block, repair); !st) return fail(st.error().text, FEC_JOB_ABNORMAL);
    for (std::uint32_t o = 0; o < per_block; ++o) out.packets.ids.push_back({static_cast<std::uint8_t>(b), k + o});
    slot += k + per_block;
  }
  return out;
}

Result<FecPacketBatch> repair_chunk_job(const FecChunkSource& source, std::int64_t index, std::uint32_t start,
                                        std::uint32_t n) {
  std::vector<std::uint8_t> chunk = ZORVA_TRY(read_chunk(source, index));
  const RaptorqEncoder enc = ZORVA_TRY(chunk_encoder(chunk));
  const std::size_t z = enc.block_count();
  // Both start and this count apply to each block separately: n = 3 over 2 blocks makes 2 per
  // block, 4 in all.
  const std::uint32_t per_block = static_cast<std::uint32_t>((std::uint64_t(n) + z - 1) / z);
  FecPacketBatch out;
  out.ids.reserve(z * per_block);
  out.symbols.reserve(z * per_block * FEC_SYMBOL_SIZE);
  for (std::size_t b = 0; b < z; ++b) ZORVA_TRY(append_repairs(enc.block(b), start, per_block, out));
  return out;
}

Status fec_verify_chunk(std::uint64_t index, std::uint64_t chunk_size, std::span<const std::uint8_t> data,
                        const std::array<std::uint8_t, 32>& expected_cv) {
  // The second argument is the chunk's position in the file counted in BLAKE3 chunks of 1024
  // bytes: index 3 with 1 MiB chunks gives 3072. The hash depends on that position, so correct
  // data under a wrong index fails as well.
  const core::Hash cv = core::blake3_subtree_cv(data, index * chunk_size / core::kBlake3ChunkLen);
  std::uint8_t diff = 0;
  // All bytes are compared before the result is tested, so the loop length does not depend on
  // where a difference lies.
  for (std::size_t i = 0; i < cv.size(); ++i) diff |= static_cast<std::uint8_t>(cv[i] ^ expected_cv[i]);
  if (diff != 0) return fail(fmt::format(fmt::runtime(fec_texts::kChunkHashMismatch), index));
  return {};
}

}  // namespace zorva::agent
