/*
 * Readies the chunks of a source for sending and writes some of them straight from the file.
 * prepare_chunk either returns a bare file range with its known hash, or reads the bytes into a
 * recycled buffer, hashes them and may compress them. A chunk of the first kind goes to
 * write_streamed_chunk, which sends the head and then reads and writes the bytes piece by piece.
 * PrepJob runs prepare_chunk on the job pool and passes the result through a shared slot that a
 * coroutine awaits.
 */
#include <zorva/agent/chunk_prep.hpp>
#include <zorva/core/aligned_buffer.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/transport/frame.hpp>

#include <boost/asio/post.hpp>

#include <chrono>
#include <cstring>

namespace zorva::agent {

namespace {
using Clock = std::chrono::steady_clock;
// An end before its start counts as 0: a negative count cast to unsigned would wrap to a huge
// value and spoil the running totals.
std::uint64_t ns_between(Clock::time_point a, Clock::time_point b) {
  return b < a ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count());
}
}  // namespace

// A file-backed chunk holds no bytes, so its length comes from the extent. In memory, the
// compressed form counts when there is one, else the raw payload.
std::uint64_t payload_length(const PreparedChunk& c) {
  if (c.file) return c.length;
  return c.compressed ? c.compressed->size() : payload_bytes(c).size();
}

// The start is capped at the buffer's size because a subspan past the end is undefined; an empty
// buffer gives an empty span.
std::span<const std::uint8_t> payload_bytes(const PreparedChunk& c) {
  return std::span<const std::uint8_t>(c.data).subspan(std::min(c.data_at, c.data.size()));
}

Result<PreparedChunk> prepare_chunk(const PrepInputs& in, std::uint64_t index) {
  const auto t0 = Clock::now();
  if (in.look_first) ZORVA_TRY(look_at_source(*in.source));
  PreparedChunk out;
  const auto& chunks = in.source->chunks;
  // The test seam, read once per process.
  static const std::optional<std::uint64_t> corrupt_at =
      peer_fault_setting() == PeerFault::CorruptChunk ? std::optional<std::uint64_t>(corrupt_chunk_setting())
                                                      : std::nullopt;
  const bool corrupt = corrupt_at && index == *corrupt_at;
  // A chunk can go out unread when its hash is known, since the head carries the hash ahead of the
  // bytes. Compression and the test seam need the bytes in memory, and an empty extent takes the
  // read below.
  if (!corrupt && in.codec == Codec::None && in.cv && in.known_cvs && index < in.known_cvs->size() && chunks.file) {
    if (auto e = core::chunk_extent(chunks, index); e && e->len > 0) {
      out.hash = (*in.known_cvs)[index];
      out.file = chunks.file;
      out.offset = e->offset;
      out.length = e->len;
      out.file->will_need(out.offset, out.length);
      return out;
    }
  }
  // A recycled buffer: a steady run of chunks reads into memory already
  // mapped, to a start on a read boundary.
  out.data = transport::take_record_buffer();
  out.data_at = ZORVA_TRY(core::read_chunk_into_aligned(chunks, index, out.data));
  const auto bytes = payload_bytes(out);
  const auto t1 = Clock::now();
  // A known value spares the hashing. Otherwise chunk_cv also gets the chunk's byte offset: with
  // chunks of 1048576 bytes, index 3 gives 3145728.
  if (in.cv && in.known_cvs && index < in.known_cvs->size())
    out.hash = (*in.known_cvs)[index];
  else
    out.hash = in.cv ? core::chunk_cv(bytes, index * chunks.chunk_size) : core::plain_chunk_hash(bytes);
  const auto t2 = Clock::now();
  // Flipped after hashing, so the hash no longer fits the bytes, and before compression, so the
  // compressed form carries the flip too (`bytes` views this same buffer).
  if (corrupt && out.data_at < out.data.size()) out.data[out.data_at] ^= 0x01;
  if (in.codec != Codec::None && in.gate && in.zstd_level)
    out.compressed = compress_chunk(in.codec, index, bytes, *in.gate, *in.zstd_level, in.progress);
  const auto t3 = Clock::now();
  if (in.progress) {
    in.progress->read_ns += ns_between(t0, t1);
    in.progress->read_bytes += bytes.size();
    in.progress->hash_ns += ns_between(t1, t2);
    in.progress->sender_cpu_ns += ns_between(t1, t2) + ns_between(t2, t3);
  }
  return out;
}

namespace {

// Bytes read and written at a time: small enough to stay in the cache between
// the read and the encryption.
constexpr std::size_t kStreamPiece = 262'144;

}  // namespace

// Needs a file-backed chunk. `at` counts the bytes already written, so the second loop resumes
// where the in-place one stopped. read_failed is set for failures of the file alone, which lets
// the caller tell them from failures of the stream.
rt::Awaitable<Status> write_streamed_chunk(transport::PeerSend& out, std::uint64_t index,
                                           std::optional<std::uint8_t> flag, const PreparedChunk& c,
                                           TransferProgress* progress, bool* read_failed) {
  auto read_error = [read_failed](Error e) {
    if (read_failed) *read_failed = true;
    return unexpected(std::move(e));
  };
  auto head = co_await transport::write_chunk_head(out, index, flag, c.hash, c.length);
  if (!head) co_return head;
  std::uint64_t at = 0;
  std::uint64_t read_ns = 0;
  if (out.takes_in_place()) {
    // Read straight into the stream's own send buffers while the file's
    // bytes are in memory; the rest, if any, goes the way below.
    std::optional<Error> read_err;
    bool uncached = false;
    while (at < c.length) {
      std::uint64_t fill_ns = 0;
      auto fill = [&](transport::MutByteSpan room) -> Result<std::size_t> {
        const auto t0 = Clock::now();
        std::size_t got = 0;
        while (got < room.size()) {
          // No result at all means the bytes are not in memory, and the fill ends with what it
          // has. A read of 0 means the file ends before the extent does.
          auto r = c.file->read_at_if_cached(room.subspan(got), c.offset + at + got);
          if (!r) {
            uncached = true;
            break;
          }
          if (!*r) {
            read_err = std::move(*r).error();
            return unexpected(*read_err);
          }
          if (**r == 0) {
            read_err = Error(std::string(core::integrity_texts::kShortChunkRead));
            return unexpected(*read_err);
          }
          got += **r;
        }
        fill_ns = ns_between(t0, Clock::now());
        return got;
      };
      auto w = co_await out.write_in_place(
          static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, c.length - at)), fill);
      read_ns += fill_ns;
      // Looked at before `w`: a failed fill must be reported as a read error, not as the stream's.
      if (read_err) co_return read_error(std::move(*read_err));
      if (!w) co_return unexpected(std::move(w).error());
      at += *w;
      // Without progress this loop could spin for good, and uncached bytes need the blocking read
      // below. What was written is already in `at`.
      if (*w == 0 || uncached) break;
    }
  }
  transport::Bytes buf = transport::take_record_buffer();
  struct Recycle {
    transport::Bytes& b;
    ~Recycle() { transport::recycle_record_buffer(std::move(b)); }
  } recycle{buf};
  // The bytes are read to a start on a read boundary of `buf` (see
  // aligned_buffer.hpp); `got` of them are in.
  std::uint8_t* base = core::read_aligned(buf.data());
  std::size_t got = 0;
  // Makes room for n bytes after an aligned start, which can cost up to kReadAlign - 1 bytes in
  // front. Growing may move the storage and shift that start, so the `got` bytes already read are
  // slid to the new one.
  auto fit = [&](std::size_t n) {
    if (buf.size() >= n + core::kReadAlign - 1) return;
    const std::size_t was = static_cast<std::size_t>(base - buf.data());
    buf.resize(n + core::kReadAlign - 1);
    base = core::read_aligned(buf.data());
    std::memmove(base, buf.data() + was, got);
  };
  while (at < c.length) {
    const auto t0 = Clock::now();
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kStreamPiece, c.length - at));
    got = 0;
    fit(want);
    while (got < want) {
      auto r = c.file->read_at_if_cached(std::span(base + got, want - got), c.offset + at + got);
      if (!r) break;
      if (!*r) co_return read_error(std::move(*r).error());
      if (**r == 0) co_return read_error(Error(std::string(core::integrity_texts::kShortChunkRead)));
      got += **r;
    }
    if (got < want) {
      // Not in memory: the rest of the chunk is read in one go where waiting
      // for the device blocks no I/O thread.
      want = static_cast<std::size_t>(c.length - at);
      fit(want);
      // Built after fit(), which may move the buffer that `data` points into.
      auto job = [file = c.file, data = base + got, len = want - got, off = c.offset + at + got] {
        return core::read_exact_at(*file, std::span(data, len), off);
      };
      auto r = co_await rt::run_blocking(std::move(job));
      if (!r) co_return read_error(std::move(r).error());
    }
    read_ns += ns_between(t0, Clock::now());
    auto w = co_await transport::write_all(out, transport::ByteSpan(base, want));
    if (!w) co_return w;
    at += want;
  }
  // Reached once the whole chunk is written; a failed one adds nothing here.
  if (progress) {
    progress->read_ns += read_ns;
    progress->read_bytes += c.length;
  }
  co_return Status{};
}

// The posted lambda holds keep_alive without using it, so that what `in` points to can outlive the
// caller.
PrepJob PrepJob::start(PrepInputs in, std::uint64_t index, std::shared_ptr<const void> keep_alive) {
  PrepJob job;
  job.slot_ = std::make_shared<Slot>();
  rt::job_pool().post([in, index, slot = job.slot_, keep_alive = std::move(keep_alive)] {
    std::shared_ptr<Result<PreparedChunk>> r;
    try {
      r = std::make_shared<Result<PreparedChunk>>(prepare_chunk(in, index));
    } catch (const std::exception& e) {
      // An exception becomes a failed result, so the slot is still set and the waiter wakes.
      r = std::make_shared<Result<PreparedChunk>>(fail(std::string("chunk preparation failed: ") + e.what()));
    }
    slot->set(std::move(r));
  });
  return job;
}

// Reports how the job ended but leaves the chunk in the slot for wait(), copying just the error.
rt::Awaitable<Status> PrepJob::settled() {
  auto r = co_await slot_->wait();
  if (!r || !*r) co_return fail("chunk preparation ended abnormally");
  if (!**r) co_return unexpected((**r).error());
  co_return Status{};
}

rt::Awaitable<Result<PreparedChunk>> PrepJob::wait() {
  auto r = co_await slot_->wait();
  if (!r || !*r) co_return fail("chunk preparation ended abnormally");
  // Moves the chunk out of the shared result, so a second wait() would find it emptied.
  co_return std::move(**r);
}

}  // namespace zorva::agent
