/*
 * Checks the wire codecs of the transport byte for byte against in-memory streams, with hand-built
 * bytes for the refusals and written output read back for the round trips. Read cursors and write
 * counts matter as much as decoded values: they show how far a reader went before it refused and
 * whether a writer sent anything. Many inputs arrive in odd-sized pieces, so fields straddle
 * reads. The later tests run the frame reader as a task behind a channel, measure the buffers a
 * reader offers, and feed a cursor that tracks frame boundaries without decoding the stream into
 * frames.
 */
#include <zorva/transport/frame.hpp>
#include <zorva/transport/frame_reader.hpp>

#include <gtest/gtest.h>

#include <algorithm>

#include "mem_stream.hpp"

using namespace zorva;
using namespace zorva::transport;
using namespace zorva::transport::testing;

namespace {

// Builds a kind byte, a big-endian 32-bit length and a filler body. The announced length and the
// real body size are separate, so a header can lie: frame_bytes(6, 10, 9) gives 14 bytes that
// promise a 10-byte body and hold 9.
Bytes frame_bytes(int kind, std::uint32_t len, std::size_t body_bytes) {
  Bytes b = bytes({kind, int(len >> 24), int((len >> 16) & 255), int((len >> 8) & 255), int(len & 255)});
  b.resize(b.size() + body_bytes, 0xab);
  return b;
}

}  // namespace

TEST(Frame, ReadTable) {
  struct Case {
    const char* name;
    Bytes input;
    std::string error;      // empty: success
    IoKind kind;            // error kind
    std::size_t consumed;   // bytes taken from the stream
    std::size_t body_len;
  };
  // Refusals of kind or size take exactly the 5 header bytes and leave the body unread, even where
  // it is present. Kinds 1 and 12 pass the kind check while 0 and 13 fail it; 16777217 is one more
  // than the 16 MiB limit.
  const Case cases[] = {
      {"empty body", frame_bytes(3, 0, 4), "", IoKind::Other, 5, 0},
      {"small body", frame_bytes(12, 7, 7), "", IoKind::Other, 12, 7},
      {"kind 0", frame_bytes(0, 4, 4), "UnknownType(0)", IoKind::Other, 5, 0},
      {"kind 13", frame_bytes(13, 0, 0), "UnknownType(13)", IoKind::Other, 5, 0},
      {"kind 255", frame_bytes(255, 1, 1), "UnknownType(255)", IoKind::Other, 5, 0},
      {"kind checked before size", frame_bytes(13, 16777217, 0), "UnknownType(13)", IoKind::Other, 5, 0},
      {"too large", frame_bytes(1, 16777217, 10), "BodyTooLarge(16777217)", IoKind::Other, 5, 0},
      {"max length", frame_bytes(2, 0xffffffff, 0), "BodyTooLarge(4294967295)", IoKind::Other, 5, 0},
      {"clean end before frame", Bytes{}, "early eof", IoKind::UnexpectedEof, 0, 0},
      {"cut header", bytes({1, 0, 0}), "early eof", IoKind::UnexpectedEof, 3, 0},
      {"cut body", frame_bytes(6, 10, 9), "early eof", IoKind::UnexpectedEof, 14, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pieces of 3 bytes split the 5-byte header, so the reader has to keep reading until the
    // header is whole.
    MemRecv in(c.input, 3);
    auto r = run(read_frame(in));
    // Checked before the outcome, so it holds for successes and refusals alike.
    EXPECT_EQ(in.position(), c.consumed);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->kind, c.input[0]);
      EXPECT_EQ(r->body, Bytes(c.input.begin() + 5, c.input.begin() + 5 + c.body_len));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(io_kind(r.error()), c.kind);
    }
  }
}

TEST(Frame, SixteenMiBLimitBothWays) {
  Bytes body(MAX_FRAME_BODY, 0x5a);
  MemSend out(1 << 20);  // short writes are retried
  ASSERT_TRUE(run(write_frame(out, FrameKind::Catalog, body)));
  // 5 header bytes plus 16777216 of body.
  ASSERT_EQ(out.data.size(), 16777221u);
  EXPECT_EQ(out.data[0], 6);
  EXPECT_EQ(Bytes(out.data.begin() + 1, out.data.begin() + 5), bytes({0x01, 0x00, 0x00, 0x00}));

  MemRecv in(out.data);
  auto f = run(read_frame(in));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->body.size(), MAX_FRAME_BODY);

  // One byte past the limit. The size is checked before the header goes out, so the stream sees no
  // write at all and no half-sent frame.
  body.push_back(0);
  MemSend refused;
  auto st = run(write_frame(refused, 1, body));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "BodyTooLarge(16777217)");
  EXPECT_EQ(refused.writes, 0u);
}

TEST(Frame, WriteKeepsKindAndReportsWriterFailures) {
  MemSend out;
  // The writer does not check the kind against the range that read_frame accepts: 200 goes out
  // unchanged, while read_frame refuses 13 and 255.
  ASSERT_TRUE(run(write_frame(out, 200, bytes({1, 2}))));
  EXPECT_EQ(out.data, bytes({200, 0, 0, 0, 2, 1, 2}));

  // A stream that takes 0 bytes per write makes no progress; the retry loop has to end with an
  // error here instead of spinning.
  MemSend zero(0);
  auto st = run(write_frame(zero, 1, bytes({1})));
  ASSERT_FALSE(st);
  EXPECT_EQ(io_kind(st.error()), IoKind::WriteZero);

  MemSend broken;
  // The stream's own error text must come through unaltered, under the Stream kind.
  broken.fail_with = "connection reset by peer";
  st = run(write_frame(broken, 1, {}));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text, "connection reset by peer");
  EXPECT_EQ(io_kind(st.error()), IoKind::Stream);
}

TEST(Uvarint, RoundTripsAndRefusals) {
  struct Case {
    std::uint64_t value;
    Bytes encoded;
  };
  // Seven bits a byte, lowest group first, high bit set while more follow. 300 is 2 * 128 + 44: 44
  // with the high bit is 0xac, then 0x02. For UINT64_MAX nine bytes carry 63 bits and the tenth
  // carries the last one.
  const Case cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7f})},
      {128, bytes({0x80, 0x01})},
      {300, bytes({0xac, 0x02})},
      {UINT64_MAX, bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Ten bytes hold any 64-bit value, since 64 bits in groups of 7 need ten groups.
    std::uint8_t buf[10];
    const auto n = encode_uvarint(c.value, buf);
    EXPECT_EQ(Bytes(buf, buf + n), c.encoded);
    MemRecv in(c.encoded);
    auto v = run(read_uvarint(in));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, c.value);
    EXPECT_EQ(in.reads, c.encoded.size());  // one read call per byte
  }

  struct Bad {
    const char* name;
    Bytes input;
    std::string error;
    std::size_t consumed;
  };
  // The tenth byte has room for bit 63 alone, so a 2 there would be bit 64. When the tenth byte
  // still has its high bit set, the reader stops without touching the eleventh, hence 10 consumed
  // out of 11.
  const Bad bad[] = {
      {"tenth byte 2", bytes({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),
       "uvarint overflows u64", 10},
      {"ten continuation bytes",
       bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), "uvarint too long", 10},
      {"cut", bytes({0x80, 0x80}), "early eof", 2},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    MemRecv in(c.input);
    auto v = run(read_uvarint(in));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().text, c.error);
    EXPECT_EQ(in.position(), c.consumed);
  }

  // A padded zero is accepted, so different byte strings can decode to the same value; encoded
  // bytes must not be compared in place of values.
  MemRecv non_minimal(bytes({0x80, 0x00}));
  auto v = run(read_uvarint(non_minimal));
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, 0u);
}

TEST(ChunkRecord, LayoutsLimitsAndFlags) {
  Hash32 hash{};
  // Distinct bytes, so a shifted or reversed hash would not compare equal.
  for (int i = 0; i < 32; ++i) hash[i] = std::uint8_t(i);
  const Bytes payload(200, 0x11);

  MemSend plain;
  ASSERT_TRUE(run(write_chunk(plain, 0x0102030405060708ull, hash, payload)));
  EXPECT_EQ(plain.writes, 1u);  // a small payload leaves in one write with its header
  ASSERT_EQ(plain.data.size(), 2 + 8 + 32 + 200u);
  // The payload length comes first: 200 is 128 + 72, giving 0xc8 0x01. The offset follows as 8
  // big-endian bytes, then the hash.
  EXPECT_EQ(Bytes(plain.data.begin(), plain.data.begin() + 10),
            bytes({0xc8, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}));
  {
    MemRecv in(plain.data, 7);
    auto r = run(read_chunk_record(in, 200));  // equal to the limit: accepted
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->offset, 0x0102030405060708ull);
    EXPECT_EQ(r->hash, hash);
    EXPECT_EQ(r->payload, payload);
  }
  {
    // One below the payload size. The limit is applied as soon as the length is decoded, before
    // offset, hash or payload are read.
    MemRecv in(plain.data);
    auto r = run(read_chunk_record(in, 199));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "bad_frame: payload length exceeds chunk size");
    EXPECT_EQ(in.position(), 2u);  // nothing beyond the varint
  }

  MemSend flagged;
  ASSERT_TRUE(run(write_chunk_flagged(flagged, 9, 2, hash, payload)));
  ASSERT_EQ(flagged.data.size(), 2 + 8 + 1 + 32 + 200u);
  // The flag byte sits between offset and hash, at index 2 + 8.
  EXPECT_EQ(flagged.data[10], 2);
  {
    MemRecv in(flagged.data);
    auto r = run(read_chunk_record_flagged(in, 4096));
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->compressed);  // any non-zero flag
    EXPECT_EQ(r->offset, 9u);
    EXPECT_EQ(r->hash, hash);
    EXPECT_EQ(r->payload, payload);
  }
  {
    MemRecv in(flagged.data);
    auto r = run(read_chunk_record_flagged(in, 10));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "bad_frame: wire length exceeds chunk size");
  }
  {
    // The last payload byte is missing; the reader reports an error and does not return a shorter
    // payload.
    Bytes cut(flagged.data.begin(), flagged.data.end() - 1);
    MemRecv in(cut);
    auto r = run(read_chunk_record_flagged(in, 4096));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "early eof");
  }
  // Past 64 KiB the payload is not copied: header, then the caller's buffer.
  for (const std::size_t n : {std::size_t{65'536}, std::size_t{65'537}}) {
    const Bytes big(n, 0x22);
    MemSend large;
    ASSERT_TRUE(run(write_chunk(large, 5, hash, big)));
    EXPECT_EQ(large.writes, n > 65'536 ? 2u : 1u) << n;
    // 4093 does not divide the field or payload sizes, so pieces end in the middle of the payload.
    MemRecv in(large.data, 4093);
    auto r = run(read_chunk_record(in, n));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->offset, 5u);
    EXPECT_EQ(r->hash, hash);
    EXPECT_EQ(r->payload, big);
  }

  // An empty payload passes even a limit of 0, since the length may equal the limit.
  MemSend raw;
  ASSERT_TRUE(run(write_chunk_flagged(raw, 0, 0, hash, {})));
  MemRecv in(raw.data);
  auto r = run(read_chunk_record_flagged(in, 0));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->compressed);
  EXPECT_TRUE(r->payload.empty());
}

TEST(ChunkRecord, HeadAloneThenPayloadReadsWhatWasWritten) {
  Hash32 hash{};
  for (int i = 0; i < 32; ++i) hash[i] = std::uint8_t(0x80 + i);
  const Bytes payload(300, 0x22);
  for (const bool flagged : {false, true}) {
    SCOPED_TRACE(flagged ? "flagged" : "plain");
    MemSend out;
    if (flagged)
      ASSERT_TRUE(run(write_chunk_flagged(out, 77, 1, hash, payload)));
    else
      ASSERT_TRUE(run(write_chunk(out, 77, hash, payload)));
    {
      MemRecv in(out.data, 3);
      auto h = run(read_chunk_head(in, flagged, 300));
      ASSERT_TRUE(h) << h.error().text;
      EXPECT_EQ(h->offset, 77u);
      EXPECT_EQ(h->compressed, flagged);
      EXPECT_EQ(h->hash, hash);
      EXPECT_EQ(h->len, 300u);
      // The head reader must not read ahead, because read_record_payload continues on the same
      // stream from this position.
      EXPECT_EQ(in.position(), out.data.size() - 300);  // the payload is left unread
      auto p = run(read_record_payload(in, h->len));
      ASSERT_TRUE(p) << p.error().text;
      EXPECT_EQ(*p, payload);
    }
    {
      MemRecv in(out.data);
      auto h = run(read_chunk_head(in, flagged, 299));
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().text, flagged ? "bad_frame: wire length exceeds chunk size"
                                        : "bad_frame: payload length exceeds chunk size");
      // 300 takes two varint bytes, and the refusal comes straight after them.
      EXPECT_EQ(in.position(), 2u);
    }
    {
      // The header is 42 bytes plain and 43 flagged, so byte 20 falls within the hash in both
      // layouts.
      Bytes cut(out.data.begin(), out.data.begin() + 20);  // inside the header
      MemRecv in(cut);
      auto h = run(read_chunk_head(in, flagged, 4096));
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().text, "early eof");
    }
  }
}

TEST(ChunkRecord, HandBackRecordIsAnEmptyRecordAtTheLastOffset) {
  for (const bool flagged : {false, true}) {
    SCOPED_TRACE(flagged ? "flagged" : "plain");
    MemSend out;
    ASSERT_TRUE(run(write_hand_back(out, flagged)));
    // varint 0, offset 2^64-1, (flag 0), zero hash, no payload.
    Bytes want = bytes({0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff});
    if (flagged) want.push_back(0);
    want.resize(want.size() + 32, 0);
    EXPECT_EQ(out.data, want);
    EXPECT_EQ(hand_back_record(flagged), want);
    MemRecv in(out.data, 5);
    std::uint64_t offset = 0;
    // Starts at 1 so that a length left unset could not pass for the empty payload that
    // is_hand_back needs.
    std::size_t len = 1;
    if (flagged) {
      auto r = run(read_chunk_record_flagged(in, 4096));
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_FALSE(r->compressed);
      offset = r->offset;
      len = r->payload.size();
    } else {
      auto r = run(read_chunk_record(in, 4096));
      ASSERT_TRUE(r) << r.error().text;
      offset = r->offset;
      len = r->payload.size();
    }
    EXPECT_TRUE(is_hand_back(offset, len));
    EXPECT_EQ(in.position(), want.size());
  }
  // A chunk record is never one, whatever its index.
  EXPECT_FALSE(is_hand_back(kHandBackOffset, 1));
  // An empty payload is not enough either: the offset must be the reserved one as well.
  EXPECT_FALSE(is_hand_back(0, 0));
}

TEST(StreamTag, WholeSixteenBytes) {
  StreamTag tag;
  for (int i = 0; i < 16; ++i) tag[i] = std::uint8_t(0xf0 + i);
  MemSend out;
  ASSERT_TRUE(run(write_stream_tag(out, tag)));
  EXPECT_EQ(out.data.size(), 16u);
  MemRecv in(out.data, 5);
  auto t = run(read_stream_tag(in));
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, tag);
  // One byte short of a tag: an error, not a partly filled tag.
  MemRecv short_in(Bytes(15, 0));
  auto s = run(read_stream_tag(short_in));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "early eof");
}

TEST(CvLayerBody, ParseAndRefusals) {
  CvLayer cv{7, {Hash32{}, Hash32{}}};
  // Marks the very last byte of the second value, so swapped values or a lost tail would show.
  cv.values[1][31] = 9;
  const Bytes body = encode_cv_layer(cv);
  ASSERT_EQ(body.size(), 8 + 64u);
  // Layer number, then value count, each as 4 big-endian bytes; the 32-byte values follow.
  EXPECT_EQ(Bytes(body.begin(), body.begin() + 8), bytes({0, 0, 0, 7, 0, 0, 0, 2}));
  auto back = parse_cv_layer(body);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->layer, 7u);
  EXPECT_EQ(back->values, cv.values);

  auto short_hdr = parse_cv_layer(Bytes(7, 0));
  ASSERT_FALSE(short_hdr);
  EXPECT_EQ(short_hdr.error().text, "cv layer: short header");
  Bytes longer = body;
  longer.push_back(0);
  auto mismatch = parse_cv_layer(longer);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().text, "cv layer: body length mismatch");
  // A count whose 32-byte multiple overflows 32 bits is a mismatch, not a wrap.
  auto huge = parse_cv_layer(bytes({0, 0, 0, 0, 0x08, 0, 0, 0}));
  // 0x08000000 * 32 is 2^32, which would wrap to 0 in 32 bits and match the empty body after this
  // 8-byte header.
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text, "cv layer: body length mismatch");
}

TEST(FrameReaderTask, FramesThenTheEndThroughAChannel) {
  MemSend out;
  ASSERT_TRUE(run(write_frame(out, FrameKind::Hello, bytes({1}))));
  ASSERT_TRUE(run(write_frame(out, FrameKind::Ack, bytes({2, 3}))));
  rt::Runtime rt(2);
  // The coroutine uses the closure's captures by reference to the closure object, a temporary that
  // lives until the full expression ends. That covers the whole run, as block_on returns the
  // finished result.
  auto got = rt.block_on([&]() -> asio::awaitable<std::vector<Result<Frame>>> {
    auto r = spawn_frame_reader(co_await asio::this_coro::executor,
                                std::make_unique<MemRecv>(out.data, 3), 1);
    std::vector<Result<Frame>> all;
    // A deadline on the channel never loses a frame half-read.
    for (;;) {
      auto v = co_await r.frames->recv_for(std::chrono::seconds(10));
      if (!v.ok()) break;
      all.push_back(std::move(*v.value));
    }
    co_return all;
  }());
  // Two frames and then the end, which arrives as an item of its own. Even a clean end between
  // frames is reported as "early eof", as in ReadTable.
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0] && got[1]);
  EXPECT_EQ(got[0]->kind, 1);
  EXPECT_EQ(got[1]->body, bytes({2, 3}));
  ASSERT_FALSE(got[2]);
  EXPECT_EQ(got[2].error().text, "early eof");
}

namespace {

// Serves fixed bytes, then the end of the stream; records the largest buffer
// a reader offered, which is the memory it had committed for the read.
class OfferRecorder final : public PeerRecv {
 public:
  explicit OfferRecorder(Bytes data) : data_(std::move(data)) {}
  // Hands out as much as fits and returns 0 once the data is used up, which readers take as the
  // end of the stream.
  asio::awaitable<Result<std::size_t>> read(MutByteSpan buf) override {
    // Records the size offered, before it is cut down to what remains.
    largest = std::max(largest, buf.size());
    // pos_ grows by at most the remainder, so this subtraction cannot wrap.
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    if (n) std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  std::size_t largest = 0;

 private:
  Bytes data_;
  std::size_t pos_ = 0;
};

}  // namespace

// A peer may announce the largest body and then send nothing: the reader
// must not set aside the announced length before the bytes arrive.
TEST(Frame, AnnouncedLengthAloneCommitsNoMemory) {
  {
    OfferRecorder in(frame_bytes(6, MAX_FRAME_BODY, 100));
    auto f = run(read_frame(in));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().text, "early eof");
    EXPECT_LE(in.largest, 64u * 1024);
  }
  {
    Bytes rec(10, 0);
    // 64 MiB needs 27 bits, so the varint takes 4 bytes and the resize below leaves a 54-byte
    // record.
    const std::size_t n = encode_uvarint(64u << 20, rec.data());
    rec.resize(n + 40 + 10, 0x11);  // offset and hash, then 10 payload bytes
    OfferRecorder in(rec);
    // The limit equals the announced length, so the size check passes and the payload read itself
    // is what gets measured.
    auto r = run(read_chunk_record(in, 64u << 20));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "early eof");
    EXPECT_LE(in.largest, 64u * 1024);
  }
  {
    // Bytes arriving bit by bit still make the whole body.
    Bytes input = frame_bytes(6, 3'000'000, 0);
    // Varying bytes, unlike the constant filler of frame_bytes, so a piece joined one byte off
    // would show.
    for (std::size_t i = 0; i < 3'000'000; ++i) input.push_back(static_cast<std::uint8_t>(i * 7));
    MemRecv in(input, 50'000);
    auto f = run(read_frame(in));
    ASSERT_TRUE(f) << f.error().text;
    EXPECT_EQ(f->body, Bytes(input.begin() + 5, input.end()));
  }
}

// The cursor a layer keeps over frames it carries but does not read: it
// knows the boundaries whatever pieces the bytes come in, keeps the bodies
// of one kind up to its bound, and stops at a header that does not read.
TEST(FrameCursor, BoundariesAndKeptBodiesInAnyPieces) {
  Bytes stream;
  // Appends a frame with a true length: frame_bytes supplies the bare header and the text is added
  // after it.
  auto add = [&](int kind, const std::string& body) {
    Bytes f = frame_bytes(kind, static_cast<std::uint32_t>(body.size()), 0);
    f.insert(f.end(), body.begin(), body.end());
    stream.insert(stream.end(), f.begin(), f.end());
    return stream.size();  // the boundary after it
  };
  // Braced initialisers run left to right, so the frames join the stream in this order. The
  // boundaries are 8, 25, 330, 335, 380 and 389.
  std::vector<std::size_t> ends{add(3, "ack"), add(5, "{\"code\":\"x\"}"), add(1, std::string(300, 'h')),
                                add(5, ""), add(5, std::string(40, 'l')), add(4, "done")};
  const std::vector<std::string> kept{"{\"code\":\"x\"}", ""};  // the 40-byte one is over the bound
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    // Keeps bodies of kind 5 up to 32 bytes. The 40-byte one is dropped, but its length still
    // counts towards the boundaries.
    FrameCursor c(5, 32);
    EXPECT_TRUE(c.at_boundary());
    std::vector<std::string> got;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
      const std::size_t n = std::min(piece, stream.size() - at);
      // One feed can complete several frames: with pieces of 4096 the whole stream goes in at once
      // and both kept bodies come back together.
      for (const auto& body : c.feed(ByteSpan(stream.data() + at, n))) got.emplace_back(body.begin(), body.end());
      const bool at_end = std::find(ends.begin(), ends.end(), at + n) != ends.end();
      EXPECT_EQ(c.at_boundary(), at_end) << at + n;
    }
    EXPECT_EQ(got, kept);
  }
  FrameCursor lost;
  (void)lost.feed(frame_bytes(99, 0, 0));  // no such kind
  EXPECT_FALSE(lost.at_boundary());
  (void)lost.feed(frame_bytes(3, 0, 0));
  // A valid frame does not bring the cursor back: after a bad header it no longer knows where
  // frames begin, so it stays off the boundary.
  EXPECT_FALSE(lost.at_boundary());
}
