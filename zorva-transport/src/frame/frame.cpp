// Frame and chunk-record codec.
#include <zorva/transport/frame.hpp>
#include <zorva/transport/texts.hpp>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

namespace zorva::transport {
namespace {

Error other(std::string_view text) { return io_error(IoKind::Other, std::string(text)); }

void put_be64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 7; i >= 0; --i) {
    p[i] = static_cast<std::uint8_t>(v);
    v >>= 8;
  }
}

std::uint64_t get_be64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

std::uint32_t get_be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// First step of a body read into a buffer without room for it.
constexpr std::size_t kFirstBodyStep = 64 * 1024;

// Reads exactly `len` bytes into `out` (replacing its content). Memory is
// committed as the bytes arrive, never for an announced length alone: the
// buffer grows from its own size (a recycled buffer may already hold the
// whole length; its old bytes are overwritten, not cleared first) by at
// least 64 KiB and at most doubling.
asio::awaitable<Status> read_body(PeerRecv& in, std::size_t len, Bytes& out) {
  // A recycled buffer can be longer than this body. Cutting it here makes the size exactly `len`
  // when the loop ends; with `len` 0 the loop does not run and the result is empty.
  if (out.size() > len) out.resize(len);
  std::size_t have = 0;
  while (have < len) {
    if (have == out.size()) {
      // Capacity that is already there is used in one go. From an empty buffer, a body of 200,000
      // bytes grows it to 65,536, then 131,072, then 200,000 bytes, each step only once the one
      // before is full.
      const std::size_t grow = std::max({kFirstBodyStep, 2 * have, out.capacity()});
      out.resize(std::min(len, grow));
    }
    auto n = co_await in.read(MutByteSpan(out.data() + have, out.size() - have));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return unexpected(io_error(IoKind::UnexpectedEof, std::string(texts::kEarlyEof)));
    // Keeps `have` within the buffer even if a read reports more than it had room for; beyond it,
    // the size subtraction would wrap around.
    have += std::min(*n, out.size() - have);
  }
  co_return Status{};
}

// Payload buffers of received records, kept for the next record so that a
// steady stream of chunks reuses memory that is already mapped: as many as a
// file's streams hold between them (their hold budget, twice over), not
// more, so that the pool does not keep a transfer's peak once it is over.
class RecordBufferPool {
 public:
  static RecordBufferPool& instance() {
    static RecordBufferPool pool;
    return pool;
  }
  // A buffer whose content is left over from earlier use.
  Bytes take() {
    // The buffer given back last goes out first. An empty pool yields an empty buffer, which
    // read_body then grows.
    std::lock_guard lk(m_);
    if (free_.empty()) return {};
    Bytes b = std::move(free_.back());
    free_.pop_back();
    held_ -= b.capacity();
    return b;
  }
  void give(Bytes b) {
    if (b.capacity() == 0) return;
    // Kept at full size: the next record overwrites it without clearing it.
    b.resize(b.capacity());
    std::lock_guard lk(m_);
    // Both limits apply: 32 buffers of 512 KiB come to exactly 16 MiB and are all kept, a 33rd is
    // dropped. `held_` is the summed capacity of `free_`, so what is added here must equal what
    // take() subtracts.
    if (free_.size() >= kMaxBuffers || held_ + b.capacity() > kMaxBytes) return;  // freed here
    held_ += b.capacity();
    free_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kMaxBuffers = 32;
  static constexpr std::size_t kMaxBytes = 16u << 20;
  std::mutex m_;
  std::vector<Bytes> free_;
  std::size_t held_ = 0;
};

// The record header after the varint: offset, optional flag, hash, then the
// payload, read into a recycled buffer.
template <bool Flagged>
asio::awaitable<Status> read_record_rest(PeerRecv& in, std::uint64_t len, std::uint64_t& offset,
                                         bool& compressed, Hash32& hash, Bytes& payload) {
  constexpr std::size_t kHdr = Flagged ? 41 : 40;
  std::array<std::uint8_t, kHdr> hdr{};
  auto st = co_await read_exact(in, hdr);
  if (!st) co_return st;
  offset = get_be64(hdr.data());
  std::size_t at = 8;
  // Any non-zero byte counts as set. Without the flag, `compressed` stays as the caller had it.
  if constexpr (Flagged) compressed = hdr[at++] != 0;
  std::memcpy(hash.data(), hdr.data() + at, 32);
  // Taken only once the header is in, so waiting for a header takes nothing from the pool. The
  // buffer goes back only through recycle_record_buffer.
  payload = RecordBufferPool::instance().take();
  co_return co_await read_body(in, static_cast<std::size_t>(len), payload);
}

}  // namespace

namespace {

// Longest head: 10 varint bytes, 8 of offset, 1 flag, 32 of hash. A flagged head for a 300-byte
// payload takes 2 + 8 + 1 + 32 = 43.
constexpr std::size_t kChunkHeadMax = 51;

// The record head (varint length, offset, optional flag, hash) into `hdr`;
// returns its length.
std::size_t encode_chunk_head(std::uint8_t* hdr, std::uint64_t offset, std::optional<std::uint8_t> flag,
                              const Hash32& hash, std::uint64_t len) {
  std::size_t n = encode_uvarint(len, hdr);
  put_be64(hdr + n, offset);
  n += 8;
  if (flag) hdr[n++] = *flag;
  std::memcpy(hdr + n, hash.data(), 32);
  return n + 32;
}

// Payloads up to this size leave in one write with their head: one record
// of the secure channel and one system call per chunk instead of two (a
// folder of small files pays that per file). Larger ones are not copied.
constexpr std::size_t kJoinedRecordMax = 65'536;

}  // namespace

// Sends the head alone. The caller must follow it with exactly `len` payload bytes, since the
// reader looks for the next record right behind them.
asio::awaitable<Status> write_chunk_head(PeerSend& out, std::uint64_t offset,
                                         std::optional<std::uint8_t> flag, const Hash32& hash,
                                         std::uint64_t len) {
  std::array<std::uint8_t, kChunkHeadMax> hdr{};
  const std::size_t n = encode_chunk_head(hdr.data(), offset, flag, hash, len);
  co_return co_await write_all(out, ByteSpan(hdr.data(), n));
}

namespace {

asio::awaitable<Status> write_record(PeerSend& out, std::uint64_t offset,
                                     std::optional<std::uint8_t> flag, const Hash32& hash,
                                     ByteSpan payload) {
  if (payload.size() <= kJoinedRecordMax) {
    // The head's length is known only after encoding, so room for the longest is set aside and the
    // surplus cut off below. The buffer lives in the coroutine frame and so outlasts a suspended
    // write.
    Bytes buf(kChunkHeadMax + payload.size());
    const std::size_t n = encode_chunk_head(buf.data(), offset, flag, hash, payload.size());
    if (!payload.empty()) std::memcpy(buf.data() + n, payload.data(), payload.size());
    buf.resize(n + payload.size());
    co_return co_await write_all(out, buf);
  }
  auto st = co_await write_chunk_head(out, offset, flag, hash, payload.size());
  if (!st) co_return st;
  co_return co_await write_all(out, payload);
}

}  // namespace

std::string FrameError::text() const {
  const char* name = variant == Variant::BodyTooLarge ? "BodyTooLarge" : "UnknownType";
  return std::string(name) + "(" + std::to_string(value) + ")";
}

// Kind in the first byte, body length in the next four, big-endian. The kind is checked first, so
// a header with both fields bad reports UnknownType. read_frame and FrameCursor rely on the length
// limit here before they take in a body.
Result<FrameHeader> parse_frame_header(std::span<const std::uint8_t, FRAME_HEADER_LEN> hdr) {
  FrameHeader h{hdr[0], get_be32(hdr.data() + 1)};
  if (h.kind < 1 || h.kind > 12)
    return unexpected(FrameError{FrameError::Variant::UnknownType, h.kind}.to_error());
  if (h.length > MAX_FRAME_BODY)
    return unexpected(FrameError{FrameError::Variant::BodyTooLarge, h.length}.to_error());
  return h;
}

// Follows the frames in a byte stream cut at arbitrary places and returns the kept bodies that
// this call completed. Between calls, a `body_left_` of 0 means a header is being gathered, with
// `head_got_` bytes so far; otherwise that many body bytes are still to come.
std::vector<Bytes> FrameCursor::feed(ByteSpan bytes) {
  std::vector<Bytes> done;
  std::size_t at = 0;
  while (at < bytes.size() && !lost_) {
    if (body_left_ == 0) {
      const std::size_t take = std::min(FRAME_HEADER_LEN - head_got_, bytes.size() - at);
      std::memcpy(head_.data() + head_got_, bytes.data() + at, take);
      head_got_ += take;
      at += take;
      if (head_got_ < FRAME_HEADER_LEN) break;
      head_got_ = 0;
      auto h = parse_frame_header(head_);
      if (!h) {
        // Without a valid length the start of the next frame cannot be found, so the cursor stays
        // lost and later input is ignored. Bodies completed earlier in this call are still
        // returned.
        lost_ = true;
        break;
      }
      body_left_ = h->length;
      // Other kinds and longer bodies are counted through but not stored. A `kept_max_` of 0 keeps
      // nothing, not even empty bodies.
      keeping_ = kept_max_ > 0 && h->kind == kept_kind_ && h->length <= kept_max_;
      body_.clear();
      // An empty body never reaches the code below, so it is delivered here.
      if (body_left_ == 0 && keeping_) done.push_back({});
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body_left_, bytes.size() - at));
    if (keeping_) body_.insert(body_.end(), bytes.data() + at, bytes.data() + at + take);
    body_left_ -= take;
    at += take;
    if (body_left_ == 0 && keeping_) done.push_back(std::exchange(body_, {}));
  }
  return done;
}

// Seven bits per byte, lowest group first, high bit set on all but the last: 300 becomes 0xAC
// 0x02, and 0 a single 0x00. `out` needs room for up to 10 bytes.
std::size_t encode_uvarint(std::uint64_t v, std::uint8_t* out) {
  std::size_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<std::uint8_t>(v | 0x80);
    v >>= 7;
  }
  out[n++] = static_cast<std::uint8_t>(v);
  return n;
}

// Takes one byte and returns an empty optional until the last one arrives. For 0xAC 0x02 it stores
// 44, then merges in 2 << 7 to give 300. The state is not reset after a value, so the next value
// needs a new decoder.
Result<std::optional<std::uint64_t>> UvarintDecoder::push(std::uint8_t byte) {
  const unsigned index = count_++;
  if (byte & 0x80) {
    if (index == 9) return unexpected(other(texts::kUvarintTooLong));
    value_ |= std::uint64_t{byte & 0x7fu} << shift_;
    shift_ += 7;
    return std::optional<std::uint64_t>{};
  }
  // Nine bytes carry 63 bits, so the tenth has room for bit 63 alone and must be 0 or 1.
  if (index == 9 && byte > 1) return unexpected(other(texts::kUvarintOverflow));
  value_ |= std::uint64_t{byte} << shift_;
  return std::optional<std::uint64_t>{value_};
}

Result<CvLayer> parse_cv_layer(ByteSpan body) {
  if (body.size() < 8) return unexpected(other(texts::kCvLayerShort));
  CvLayer cv;
  cv.layer = get_be32(body.data());
  // Held in 64 bits so that 32 * count cannot overflow. The exact size check comes before the
  // resize, so the allocation is bounded by bytes that are really there; a count of 2 needs a body
  // of 72 bytes.
  const std::uint64_t count = get_be32(body.data() + 4);
  if (body.size() != 8 + 32 * count) return unexpected(other(texts::kCvLayerMismatch));
  cv.values.resize(static_cast<std::size_t>(count));
  for (std::size_t i = 0; i < cv.values.size(); ++i)
    std::memcpy(cv.values[i].data(), body.data() + 8 + 32 * i, 32);
  return cv;
}

Bytes encode_cv_layer(const CvLayer& cv) {
  Bytes out(8 + 32 * cv.values.size());
  put_be32(out.data(), cv.layer);
  put_be32(out.data() + 4, static_cast<std::uint32_t>(cv.values.size()));
  for (std::size_t i = 0; i < cv.values.size(); ++i)
    std::memcpy(out.data() + 8 + 32 * i, cv.values[i].data(), 32);
  return out;
}

asio::awaitable<Status> write_frame(PeerSend& out, std::uint8_t kind, ByteSpan body) {
  if (body.size() > MAX_FRAME_BODY)
    co_return unexpected(FrameError{FrameError::Variant::BodyTooLarge, body.size()}.to_error());
  Bytes buf(FRAME_HEADER_LEN + body.size());
  buf[0] = kind;
  put_be32(buf.data() + 1, static_cast<std::uint32_t>(body.size()));
  if (!body.empty()) std::memcpy(buf.data() + FRAME_HEADER_LEN, body.data(), body.size());
  co_return co_await write_all(out, buf);
}

asio::awaitable<Result<Frame>> read_frame(PeerRecv& in) {
  std::array<std::uint8_t, FRAME_HEADER_LEN> hdr{};
  auto st = co_await read_exact(in, hdr);
  if (!st) co_return unexpected(std::move(st).error());
  auto h = parse_frame_header(hdr);
  if (!h) co_return unexpected(std::move(h).error());
  Frame f;
  f.kind = h->kind;
  if (h->length > 0) {
    st = co_await read_body(in, h->length, f.body);
    if (!st) co_return unexpected(std::move(st).error());
  }
  co_return f;
}

void recycle_record_buffer(Bytes buffer) { RecordBufferPool::instance().give(std::move(buffer)); }
// The buffer comes at full capacity with its old bytes, or empty; the caller must set the size it
// needs.
Bytes take_record_buffer() { return RecordBufferPool::instance().take(); }

asio::awaitable<Status> write_chunk(PeerSend& out, std::uint64_t offset, const Hash32& hash,
                                    ByteSpan payload) {
  co_return co_await write_record(out, offset, std::nullopt, hash, payload);
}

asio::awaitable<Status> write_chunk_flagged(PeerSend& out, std::uint64_t offset,
                                            std::uint8_t flag, const Hash32& hash,
                                            ByteSpan payload) {
  co_return co_await write_record(out, offset, flag, hash, payload);
}

asio::awaitable<Status> write_hand_back(PeerSend& out, bool flagged) {
  const Bytes record = hand_back_record(flagged);
  co_return co_await write_all(out, record);
}

// An ordinary record head with no payload, told apart by its offset: 1 + 8 + 32 = 41 bytes, or 42
// with the flag. The record readers return it like any empty record, so their callers must look at
// the offset.
Bytes hand_back_record(bool flagged) {
  const Hash32 zero{};
  Bytes buf(kChunkHeadMax);
  buf.resize(encode_chunk_head(buf.data(), kHandBackOffset, flagged ? std::optional<std::uint8_t>(0) : std::nullopt,
                               zero, 0));
  return buf;
}

asio::awaitable<Result<ChunkRecord>> read_chunk_record(PeerRecv& in, std::uint64_t max_len) {
  auto len = co_await read_uvarint(in);
  if (!len) co_return unexpected(std::move(len).error());
  // Checked before anything more is read or allocated. On failure the stream stands in the middle
  // of a record, so no further record can be read from it.
  if (*len > max_len) co_return unexpected(other(texts::kPayloadTooLong));
  ChunkRecord r;
  bool unused = false;
  auto st = co_await read_record_rest<false>(in, *len, r.offset, unused, r.hash, r.payload);
  if (!st) co_return unexpected(std::move(st).error());
  co_return r;
}

asio::awaitable<Result<FlaggedChunkRecord>> read_chunk_record_flagged(PeerRecv& in,
                                                                      std::uint64_t max_len) {
  auto len = co_await read_uvarint(in);
  if (!len) co_return unexpected(std::move(len).error());
  if (*len > max_len) co_return unexpected(other(texts::kWireTooLong));
  FlaggedChunkRecord r;
  auto st = co_await read_record_rest<true>(in, *len, r.offset, r.compressed, r.hash, r.payload);
  if (!st) co_return unexpected(std::move(st).error());
  co_return r;
}

// Leaves the `len` payload bytes in the stream; the caller must consume exactly these before
// reading the next head.
asio::awaitable<Result<ChunkHead>> read_chunk_head(PeerRecv& in, bool flagged, std::uint64_t max_len) {
  auto len = co_await read_uvarint(in);
  if (!len) co_return unexpected(std::move(len).error());
  if (*len > max_len) co_return unexpected(other(flagged ? texts::kWireTooLong : texts::kPayloadTooLong));
  std::array<std::uint8_t, 41> hdr{};
  const std::size_t hdr_len = flagged ? 41 : 40;
  auto st = co_await read_exact(in, MutByteSpan(hdr.data(), hdr_len));
  if (!st) co_return unexpected(std::move(st).error());
  ChunkHead h;
  h.len = *len;
  h.offset = get_be64(hdr.data());
  std::size_t at = 8;
  if (flagged) h.compressed = hdr[at++] != 0;
  std::memcpy(h.hash.data(), hdr.data() + at, 32);
  co_return h;
}

asio::awaitable<Result<Bytes>> read_record_payload(PeerRecv& in, std::uint64_t len) {
  Bytes payload = RecordBufferPool::instance().take();
  auto st = co_await read_body(in, static_cast<std::size_t>(len), payload);
  if (!st) co_return unexpected(std::move(st).error());
  co_return payload;
}

// Bare bytes without kind or length, so both ends must know from the position in the stream that a
// tag is due.
asio::awaitable<Status> write_stream_tag(PeerSend& out, const StreamTag& tag) {
  co_return co_await write_all(out, tag);
}

asio::awaitable<Result<StreamTag>> read_stream_tag(PeerRecv& in) {
  StreamTag tag{};
  auto st = co_await read_exact(in, tag);
  if (!st) co_return unexpected(std::move(st).error());
  co_return tag;
}

asio::awaitable<Result<std::uint64_t>> read_uvarint(PeerRecv& in) {
  UvarintDecoder dec;
  for (;;) {
    std::uint8_t b = 0;
    // One byte at a time, because whatever follows the varint belongs to the next field and cannot
    // be put back. The decoder refuses a tenth byte that continues, so the loop ends after ten
    // bytes at most.
    auto st = co_await read_exact(in, MutByteSpan(&b, 1));
    if (!st) co_return unexpected(std::move(st).error());
    auto r = dec.push(b);
    if (!r) co_return unexpected(std::move(r).error());
    if (*r) co_return **r;
  }
}

}  // namespace zorva::transport
