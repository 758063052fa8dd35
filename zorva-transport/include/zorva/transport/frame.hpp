// Frames, chunk records, stream tags and unsigned varints of the peer
// protocol. The codec keeps no state between calls; each async operation works
// on a stream half the caller owns and lends for the duration of the call.
//
// Errors carry an IoKind in `Error::code`: UnexpectedEof ("early eof") when the
// stream ends before the bytes a step needs, WriteZero when a writer accepts
// nothing, Other for the codec's own refusals (texts in texts.hpp), and the
// stream's own errors unchanged. After a failure the stream position is
// undefined and the stream cannot carry further frames.
#pragma once

#include <zorva/transport/peer_stream.hpp>

#include <optional>
#include <vector>

namespace zorva::transport {

// Largest frame body: 16 MiB, itself allowed.
inline constexpr std::uint32_t MAX_FRAME_BODY = 16777216;
inline constexpr std::size_t FRAME_HEADER_LEN = 5;

enum class FrameKind : std::uint8_t {
  Hello = 1,
  ResumeState = 2,
  Ack = 3,
  Done = 4,
  ProtoError = 5,
  Catalog = 6,
  Select = 7,
  SpeedTest = 8,
  FecNack = 9,
  CvLayer = 10,
  SpeedTestRequest = 11,
  PubIp = 12,
};

using Hash32 = std::array<std::uint8_t, 32>;
using StreamTag = std::array<std::uint8_t, 16>;

// The frame layer's own refusals; `text()` is "BodyTooLarge(<len>)" or
// "UnknownType(<kind>)", the message of the Other-kind error returned.
struct FrameError {
  enum class Variant { BodyTooLarge, UnknownType };
  Variant variant;
  std::uint64_t value;
  std::string text() const;
  Error to_error() const { return io_error(IoKind::Other, text()); }
};

struct Frame {
  std::uint8_t kind = 0;
  Bytes body;
};

struct FrameHeader {
  std::uint8_t kind = 0;
  std::uint32_t length = 0;
};

struct ChunkRecord {
  std::uint64_t offset = 0;
  Hash32 hash{};
  Bytes payload;
};

struct FlaggedChunkRecord {
  std::uint64_t offset = 0;
  bool compressed = false;
  Hash32 hash{};
  Bytes payload;
};

// ---- Pure codec parts -------------------------------------------------------

// Checks a received 5-byte header: the kind range first, then the length.
Result<FrameHeader> parse_frame_header(std::span<const std::uint8_t, FRAME_HEADER_LEN> hdr);

// Writes the minimal uvarint of `v` to `out` (room for 10 bytes); returns its length.
std::size_t encode_uvarint(std::uint64_t v, std::uint8_t* out);

// Incremental uvarint reader: feed bytes one at a time.
class UvarintDecoder {
 public:
  // Returns the value once a byte without the continuation bit ends it,
  // nothing while more bytes are needed, or "uvarint too long" /
  // "uvarint overflows u64". Non-minimal encodings are accepted.
  Result<std::optional<std::uint64_t>> push(std::uint8_t byte);

 private:
  std::uint64_t value_ = 0;
  unsigned shift_ = 0;
  unsigned count_ = 0;
};

// Follows a stream of frames as its bytes pass by, for a layer that carries
// frames it does not read itself: whether the stream stands between two
// frames, and the bodies of the frames of one kind (up to a bound; longer
// ones are followed but not kept). Bytes after a header that does not read
// (an unknown kind, an over-long body) are not followed: the cursor then
// never stands between frames again.
class FrameCursor {
 public:
  explicit FrameCursor(std::uint8_t kept_kind = 0, std::size_t kept_max = 0)
      : kept_kind_(kept_kind), kept_max_(kept_max) {}
  // The next bytes of the stream; returns the kept bodies of the frames they
  // complete, in order.
  std::vector<Bytes> feed(ByteSpan bytes);
  bool at_boundary() const { return !lost_ && head_got_ == 0 && body_left_ == 0; }

 private:
  std::uint8_t kept_kind_;
  std::size_t kept_max_;
  std::array<std::uint8_t, FRAME_HEADER_LEN> head_{};
  std::size_t head_got_ = 0;
  std::uint64_t body_left_ = 0;
  bool keeping_ = false;
  Bytes body_;
  bool lost_ = false;
};

// The body of a CvLayer frame: a layer number and N 32-byte chaining values.
struct CvLayer {
  std::uint32_t layer = 0;
  std::vector<Hash32> values;
};
Result<CvLayer> parse_cv_layer(ByteSpan body);
Bytes encode_cv_layer(const CvLayer& cv);

// ---- Async operations -------------------------------------------------------

// Writes the frame in one buffer (one copy of the body). A body over
// MAX_FRAME_BODY fails with BodyTooLarge and writes nothing. The kind is not
// checked. Does not flush.
asio::awaitable<Status> write_frame(PeerSend& out, std::uint8_t kind, ByteSpan body);
inline asio::awaitable<Status> write_frame(PeerSend& out, FrameKind kind, ByteSpan body) {
  return write_frame(out, static_cast<std::uint8_t>(kind), body);
}

// Reads one frame. The body's memory grows as its bytes arrive (from 64 KiB,
// at most doubling), so an announced length alone commits none.
asio::awaitable<Result<Frame>> read_frame(PeerRecv& in);

// Chunk records: the header is assembled in a small buffer; the payload is
// written from the caller's buffer without a copy. Do not flush.
asio::awaitable<Status> write_chunk(PeerSend& out, std::uint64_t offset, const Hash32& hash,
                                    ByteSpan payload);
asio::awaitable<Status> write_chunk_flagged(PeerSend& out, std::uint64_t offset,
                                            std::uint8_t flag, const Hash32& hash,
                                            ByteSpan payload);
// The header alone of a chunk record whose payload of `len` bytes the caller
// writes next, in pieces as it has them (the flag byte only on a flagged
// stream). A stream whose payload then falls short is unusable.
asio::awaitable<Status> write_chunk_head(PeerSend& out, std::uint64_t offset,
                                         std::optional<std::uint8_t> flag, const Hash32& hash,
                                         std::uint64_t len);

// The hand-back record: a chunk record with an empty payload, the offset
// kHandBackOffset and a zero hash (flag 0 when flagged). It ends a file on a
// tagged data stream whose receiver takes streams back: the next bytes are
// the tag of the file the stream carries next.
inline constexpr std::uint64_t kHandBackOffset = ~std::uint64_t{0};
asio::awaitable<Status> write_hand_back(PeerSend& out, bool flagged);
// The same record's bytes, for a caller that writes them with what it sends
// next on the stream.
Bytes hand_back_record(bool flagged);
inline bool is_hand_back(std::uint64_t offset, std::size_t payload_len) {
  return offset == kHandBackOffset && payload_len == 0;
}

// `max_len` is the largest acceptable payload length (the file's chunk size);
// a longer record is refused before its header is read. The payload is read
// into a buffer taken from a process-wide pool of recycled payloads (see
// recycle_record_buffer), growing as its bytes arrive like a frame body.
asio::awaitable<Result<ChunkRecord>> read_chunk_record(PeerRecv& in, std::uint64_t max_len);
asio::awaitable<Result<FlaggedChunkRecord>> read_chunk_record_flagged(PeerRecv& in,
                                                                      std::uint64_t max_len);

// The header alone of a chunk record (what write_chunk_head writes): the
// caller then reads its `len` payload bytes itself, in pieces as it takes
// them, or whole with read_record_payload. `compressed` is false on an
// unflagged stream. A payload longer than `max_len` fails as in
// read_chunk_record (or read_chunk_record_flagged) before the rest of the
// header is read.
struct ChunkHead {
  std::uint64_t offset = 0;
  bool compressed = false;
  Hash32 hash{};
  std::uint64_t len = 0;
};
asio::awaitable<Result<ChunkHead>> read_chunk_head(PeerRecv& in, bool flagged, std::uint64_t max_len);
// The payload of `len` bytes after a ChunkHead, read into a buffer from the
// record pool as read_chunk_record does.
asio::awaitable<Result<Bytes>> read_record_payload(PeerRecv& in, std::uint64_t len);

// Gives a record's payload buffer back for later records (any thread). The
// pool keeps at most 32 buffers and 16 MiB; beyond that the buffer is freed.
void recycle_record_buffer(Bytes buffer);
// A buffer from that pool, e.g. for a sender reading the chunk it will
// write; its content is whatever it last held (possibly empty).
Bytes take_record_buffer();

asio::awaitable<Status> write_stream_tag(PeerSend& out, const StreamTag& tag);
asio::awaitable<Result<StreamTag>> read_stream_tag(PeerRecv& in);

// Reads a uvarint with one read call per byte.
asio::awaitable<Result<std::uint64_t>> read_uvarint(PeerRecv& in);

}  // namespace zorva::transport
