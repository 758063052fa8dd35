// Frames, chunk records, stream tags and uvarints of the peer protocol, read
// from an in-memory stream in reads of a fuzzed size. What reads writes back
// to bytes that read to the same value; a frame's bytes are written back
// exactly as they were read.
#include <zorva/transport/frame.hpp>

#include "fuzz_support.hpp"
#include "mem_stream.hpp"

using namespace zorva;
using namespace zorva::transport;
using testing::MemRecv;
using testing::MemSend;
using testing::run;

namespace {

// Takes the operation by value, so that this coroutine's frame owns it until it is done. An
// awaitable can only be moved, hence the std::move.
template <class T>
asio::awaitable<Result<T>> ready(asio::awaitable<Result<T>> op) {
  co_return co_await std::move(op);
}

// Reads up to 16 frames in a row from one stream, so a frame that took too many or too few bytes
// would also upset the next one.
void frames(ByteSpan in, std::size_t max_read) {
  MemRecv r(Bytes(in.begin(), in.end()), max_read);
  for (int i = 0; i < 16; ++i) {
    // Where this frame starts in the input, for comparing its bytes below.
    const std::size_t at = r.position();
    auto f = run(ready(read_frame(r)));
    // Malformed or cut-off input is an ordinary end and not a failure.
    if (!f) return;
    FUZZ_CHECK(f->kind >= 1 && f->kind <= 12);
    FUZZ_CHECK(f->body.size() <= MAX_FRAME_BODY);
    MemSend w;
    FUZZ_CHECK(run(write_frame(w, f->kind, f->body)).has_value());
    // The length is checked first, which also keeps the comparison below within the input.
    FUZZ_CHECK(w.data.size() == r.position() - at);
    FUZZ_CHECK(std::equal(w.data.begin(), w.data.end(), in.begin() + static_cast<std::ptrdiff_t>(at)));
    // The body may fail to parse. If it parses, the layer and values must survive a round trip;
    // the encoded bytes themselves are not compared.
    if (f->kind == static_cast<std::uint8_t>(FrameKind::CvLayer)) {
      if (auto cv = parse_cv_layer(f->body)) {
        Bytes again = encode_cv_layer(*cv);
        auto back = parse_cv_layer(again);
        FUZZ_CHECK(back.has_value());
        FUZZ_CHECK(back->layer == cv->layer && back->values == cv->values);
      }
    }
  }
}

// Compares records field by field after writing and rereading them, for the plain or the flagged
// format. `max_len` limits the payload in both reads.
void chunks(ByteSpan in, std::size_t max_read, std::uint64_t max_len, bool flagged) {
  MemRecv r(Bytes(in.begin(), in.end()), max_read);
  for (int i = 0; i < 16; ++i) {
    if (flagged) {
      auto c = run(ready(read_chunk_record_flagged(r, max_len)));
      if (!c) return;
      FUZZ_CHECK(c->payload.size() <= max_len);
      MemSend w;
      FUZZ_CHECK(run(write_chunk_flagged(w, c->offset, c->compressed ? 1 : 0, c->hash, c->payload)).has_value());
      MemRecv back(w.data);
      auto c2 = run(ready(read_chunk_record_flagged(back, max_len)));
      FUZZ_CHECK(c2.has_value());
      FUZZ_CHECK(c2->offset == c->offset && c2->compressed == c->compressed && c2->hash == c->hash &&
                 c2->payload == c->payload);
      // The reader must use up the written record exactly, with no byte left over.
      FUZZ_CHECK(back.position() == w.data.size());
    } else {
      auto c = run(ready(read_chunk_record(r, max_len)));
      if (!c) return;
      FUZZ_CHECK(c->payload.size() <= max_len);
      MemSend w;
      FUZZ_CHECK(run(write_chunk(w, c->offset, c->hash, c->payload)).has_value());
      MemRecv back(w.data);
      auto c2 = run(ready(read_chunk_record(back, max_len)));
      FUZZ_CHECK(c2.has_value());
      FUZZ_CHECK(c2->offset == c->offset && c2->hash == c->hash && c2->payload == c->payload);
      FUZZ_CHECK(back.position() == w.data.size());
    }
  }
}

// Feeds one decoder byte by byte. An error ends the run, an empty result asks for another byte,
// and a value is encoded again and checked.
void uvarints(ByteSpan in) {
  UvarintDecoder d;
  std::size_t used = 0;
  for (std::uint8_t b : in) {
    ++used;
    auto v = d.push(b);
    if (!v) return;
    if (!*v) continue;
    std::uint8_t out[10];
    const std::size_t n = encode_uvarint(**v, out);
    // A 64-bit value at 7 bits per byte needs at most 10 bytes. The encoder may not use more bytes
    // than the input did: 300 takes two, AC 02.
    FUZZ_CHECK(n >= 1 && n <= 10 && n <= used);
    UvarintDecoder again;
    for (std::size_t i = 0; i < n; ++i) {
      auto w = again.push(out[i]);
      FUZZ_CHECK(w.has_value());
      // The value must appear at the last byte and no sooner.
      FUZZ_CHECK(w->has_value() == (i + 1 == n));
      if (*w) FUZZ_CHECK(**w == **v);
    }
    // The next number starts with a fresh decoder and its own byte count.
    d = UvarintDecoder();
    used = 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Cursor c(data, size);
  const std::uint8_t mode = c.u8();
  // Gives 1 to 256, so a read size of zero cannot occur.
  const std::size_t max_read = c.u8() + 1;
  // Keeps the low 18 bits, a payload limit of 0 to 262143 bytes.
  const std::uint64_t max_len = c.u32() & 0x3FFFF;
  ByteSpan rest = c.rest();
  switch (mode % 4) {
    case 0: frames(rest, max_read); break;
    // Bit 2 does not affect `mode % 4`, so it is free to choose the format: mode 1 reads plain
    // records, mode 5 flagged ones.
    case 1: chunks(rest, max_read, max_len, mode & 4); break;
    case 2: uvarints(rest); break;
    case 3: {
      MemRecv r(Bytes(rest.begin(), rest.end()), max_read);
      auto tag = run(ready(read_stream_tag(r)));
      // A tag is 16 bytes: reading it must succeed exactly when that many are there, whatever the
      // read size.
      FUZZ_CHECK(tag.has_value() == (rest.size() >= 16));
      if (tag) FUZZ_CHECK(std::equal(tag->begin(), tag->end(), rest.begin()));
      break;
    }
  }
  return 0;
}
