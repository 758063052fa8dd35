#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/stall_watch.hpp>
#include <zorva/agent/receive_rules.hpp>
#include <zorva/agent/session_env.hpp>

#include <zorva/signal/peer_messages.hpp>

#include <zorva/core/console_lines.hpp>
#include <zorva/core/integrity.hpp>
#include <zorva/core/rt/job_pool.hpp>
#include <zorva/core/rt/spawn_beside.hpp>
#include <zorva/transport/texts.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace zorva::agent {

namespace {

using transport::Bytes;

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Milliseconds since a process-wide start at which the last write rate went
// out in an Ack; shared by every reader so at most one Ack per 300 ms has one.
std::atomic<std::uint64_t> g_last_rate_ms{0};
const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();

}  // namespace

std::optional<std::int64_t> due_write_rate(const TransferProgress& p) {
  const std::uint64_t ns = p.write_ns.load();
  const std::uint64_t bytes = p.recv_bytes.load();
  if (ns <= 50'000'000 || bytes <= 8'388'608) return std::nullopt;
  const double rate = static_cast<double>(bytes) / (static_cast<double>(ns) / 1e9);
  const auto now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - g_start).count());
  std::uint64_t last = g_last_rate_ms.load();
  if ((now_ms > last ? now_ms - last : 0) < 300) return std::nullopt;
  if (!g_last_rate_ms.compare_exchange_strong(last, now_ms)) return std::nullopt;
  if (std::isnan(rate)) return 0;
  if (rate >= static_cast<double>(std::numeric_limits<std::int64_t>::max()))
    return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(rate);
}

namespace {

// A chunk index a data stream's pump claimed (see try_claim_chunk), given up
// when the claim goes: by the reader once it has dealt with the chunk, or
// with a record nobody read.
class ChunkClaim {
 public:
  ChunkClaim(std::shared_ptr<FileReceiveShared> f, std::uint64_t index) : f_(std::move(f)), index_(index) {}
  ChunkClaim(ChunkClaim&& o) noexcept : f_(std::move(o.f_)), index_(o.index_) {}
  ChunkClaim& operator=(ChunkClaim&& o) noexcept {
    if (this != &o) {
      give_up();
      f_ = std::move(o.f_);
      index_ = o.index_;
    }
    return *this;
  }
  ~ChunkClaim() { give_up(); }

 private:
  void give_up() {
    if (!f_) return;
    std::lock_guard lk(f_->in_flight.m);
    f_->in_flight.set.erase(index_);
    f_.reset();
  }

  std::shared_ptr<FileReceiveShared> f_;
  std::uint64_t index_;
};

// An uncompressed chunk whose payload the pump hashed and wrote piece by
// piece as it arrived, while each piece was still in the cache.
struct StreamedChunk {
  // Absent when the chunk was done already or claimed by another stream:
  // this copy was read and dropped, nothing was written.
  std::optional<ChunkClaim> claim;
  // The bytes are in the partial file but do not count until the reader
  // commits them; after a failure they never do (the chunk stays unmarked
  // and is written again whole by a later copy).
  std::optional<ChunkFailure> failure;
  core::Hash expected{};  // what the chunk was checked against
  std::uint64_t hash_ns = 0;
  std::uint64_t write_ns = 0;
  // The chunk's last bytes, not written yet because another stream was
  // writing into the file at the time: the commit's job on the blocking pool
  // writes them first. They are [tail_from, tail_from + tail_len) of `tail`,
  // a buffer from the record pool kept at its full size (no pass over it to
  // shrink or to grow it back); tail_len is 0 when all is written.
  Bytes tail;
  std::size_t tail_from = 0;
  std::size_t tail_len = 0;
  std::uint64_t tail_offset = 0;  // in the file
};

struct Record {
  std::uint64_t index = 0;
  core::Hash hash{};
  std::optional<bool> compressed;
  Bytes payload;                         // a whole payload, for the reader to check and write
  std::optional<StreamedChunk> streamed;  // or the chunk already written by the pump
};

// A data stream that notes the arrival of every byte: on a slow path one
// chunk record may take longer than the chunk time-out, and it is the bytes,
// not whole records, that show the stream is alive.
class ProgressRecv final : public transport::PeerRecv {
 public:
  ProgressRecv(std::unique_ptr<transport::PeerRecv> inner, std::shared_ptr<FileReceiveShared> f,
               std::shared_ptr<std::atomic<std::int64_t>> last_ns)
      : inner_(std::move(inner)), f_(std::move(f)), last_ns_(std::move(last_ns)) {}
  rt::Awaitable<Result<std::size_t>> read(transport::MutByteSpan buf) override {
    auto n = co_await inner_->read(buf);
    if (n && *n > 0) {
      f_->progress->arrived_bytes += *n;
      f_->note_record();
      last_ns_->store(f_->last_record_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    co_return n;
  }
  bool lends() const override { return inner_->lends(); }
  rt::Awaitable<Result<std::size_t>> borrow(std::size_t max, std::vector<transport::ByteSpan>& parts) override {
    auto n = co_await inner_->borrow(max, parts);
    if (n && *n > 0) {
      f_->progress->arrived_bytes += *n;
      f_->note_record();
      last_ns_->store(f_->last_record_ns.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    co_return n;
  }
  void consume(std::size_t n) override { inner_->consume(n); }
  // The stream itself, for the file it carries next.
  std::unique_ptr<transport::PeerRecv> release() { return std::move(inner_); }

 private:
  std::unique_ptr<transport::PeerRecv> inner_;
  std::shared_ptr<FileReceiveShared> f_;
  std::shared_ptr<std::atomic<std::int64_t>> last_ns_;
};

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes a dropped payload is read through at a time.
constexpr std::size_t kSkipPiece = 4 * core::kChunkPieceLen;
// A stream holds at most FileReceiveShared::hold_limit bytes while the file
// is busy with another stream's write (a whole chunk of 4 MiB when the file
// has few streams): the held bytes are offered to the file again with each
// next piece, and only a full buffer goes to the blocking pool.

// Reads and drops `len` payload bytes through `piece`.
rt::Awaitable<Status> skip_payload(transport::PeerRecv& in, std::uint64_t len, std::span<std::uint8_t> piece) {
  for (std::uint64_t at = 0; at < len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), len - at));
    auto st = co_await transport::read_exact(in, transport::MutByteSpan(piece.data(), n));
    if (!st) co_return st;
    at += n;
  }
  co_return Status{};
}

std::uint64_t expected_chunk_len(const signal::FileManifest& m, std::uint64_t index) {
  const auto chunk_size = static_cast<std::uint64_t>(m.chunk_size);
  const auto chunk_count = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0));
  return index == chunk_count - 1 ? static_cast<std::uint64_t>(m.size) - index * chunk_size : chunk_size;
}

// Whether the pump takes this record's payload piece by piece: an
// uncompressed chunk of this file, of the length it must have and of more
// than one piece (a chunk of one piece stays in the cache anyway). Anything
// else is read whole and judged by the reader.
bool streams_in_pieces(const FileReceiveShared& f, const transport::ChunkHead& h) {
  const auto chunk_count = static_cast<std::uint64_t>(std::max<std::int64_t>(f.manifest.chunk_count, 0));
  return !h.compressed && h.offset < chunk_count && h.len > core::kChunkPieceLen &&
         h.len == expected_chunk_len(f.manifest, h.offset) &&
         f.partial && f.partial->file && f.journal;
}

std::uint64_t ns_since(std::chrono::steady_clock::time_point a) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - a).count());
}

// Claims the chunk, then reads its payload in pieces, each hashed while it is
// in the cache and written at its place in the partial file (on this thread
// when the file can take it at once, else on the blocking pool). `buf` holds
// at least the file's hold limit (it may go with the result as its tail). An
// error is the stream's (the claim is then given up); the chunk's own
// failures are in the result.
rt::Awaitable<Result<StreamedChunk>> stream_chunk(transport::PeerRecv& in, std::shared_ptr<FileReceiveShared> f,
                                                  const transport::ChunkHead& h, Bytes& buf) {
  StreamedChunk s;
  const std::uint64_t index = h.offset;
  if (!try_claim_chunk(f->in_flight, *f->journal, index)) {
    auto st = co_await skip_payload(in, h.len, std::span(buf).first(std::min(kSkipPiece, buf.size())));
    if (!st) co_return unexpected(std::move(st).error());
    co_return s;
  }
  s.claim.emplace(f, index);
  const bool cv_mode = f->cv_table != nullptr;
  s.expected = cv_mode && f->cv_layer && index < f->cv_layer->size() ? (*f->cv_layer)[index] : h.hash;
  const std::uint64_t offset = index * static_cast<std::uint64_t>(f->manifest.chunk_size);
  core::RandomAccessFile& file = *f->partial->file;
  core::ChunkPieceHasher hasher(cv_mode, offset, h.len);
  // Pieces are hashed as each arrives and offered to the file as soon as
  // one is in: a file that is free takes the bytes held while they are still
  // in this core's cache, and the next piece is then decrypted into the front
  // of `buf`, which the write has just read. A file busy with another
  // stream's write leaves them held.
  std::uint64_t batch_at = 0;  // chunk offset of the bytes held in `buf`
  std::size_t held = 0;
  // Writes `bytes` (the held ones, at chunk offset `where`); false when
  // `may_hold` and the file was busy before any byte went in: the bytes are
  // then still held, to be tried again with the next pieces.
  auto flush = [&](std::span<const std::uint8_t> bytes, std::uint64_t where, bool last,
                   bool may_hold) -> rt::Awaitable<bool> {
    if (s.failure || bytes.empty()) co_return true;
    const auto t = std::chrono::steady_clock::now();
    // At once while no other stream writes into the file (in memory), else
    // on the blocking pool, where waiting for the lock or the device holds
    // up no stream's thread: the chunk's last bytes then in the job that
    // commits it, which runs there anyway.
    Status w;
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto r = file.write_at_if_free(bytes.subspan(done), where + done);
      if (!r || (*r && **r == 0)) break;
      if (!*r) {
        w = unexpected(std::move(*r).error());
        break;
      }
      done += **r;
    }
    if (w && done == 0 && may_hold) {
      s.write_ns += ns_since(t);
      co_return false;
    }
    if (w && done < bytes.size() && last) {
      s.tail_from = static_cast<std::size_t>(bytes.data() - buf.data()) + done;
      s.tail_len = bytes.size() - done;
      s.tail_offset = where + done;
      s.tail = std::move(buf);
      buf = Bytes();
    } else if (w && done < bytes.size()) {
      auto job = [&file, rest = bytes.subspan(done), at = where + done] { return write_all_at(file, rest, at); };
      w = co_await rt::run_blocking(std::move(job));
    }
    if (!w) s.failure = ChunkFailure{"io_error", "write chunk " + std::to_string(index) + ": " + w.error().text};
    s.write_ns += ns_since(t);
    co_return true;
  };
  std::vector<transport::ByteSpan> lent;
  // A whole piece of `n` bytes lent by the stream: hashed, and written at
  // `where` where it lies if the file is free. The count of its bytes that
  // need no copy (written, or all after a failure, when nothing more is
  // written); the rest is copied into `buf` as a read would have put it.
  auto take_lent = [&](std::size_t n, std::uint64_t where) -> std::size_t {
    const auto t0 = std::chrono::steady_clock::now();
    (void)hasher.update(std::span<const transport::ByteSpan>(lent));
    s.hash_ns += ns_since(t0);
    if (s.failure) return n;
    const auto t1 = std::chrono::steady_clock::now();
    auto w = file.write_parts_at_if_free(lent, where);
    s.write_ns += ns_since(t1);
    if (!w) return 0;  // busy
    if (!*w) {
      s.failure = ChunkFailure{"io_error", "write chunk " + std::to_string(index) + ": " + w->error().text};
      return n;
    }
    return std::min(**w, n);
  };
  for (std::uint64_t at = 0; at < h.len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(core::kChunkPieceLen, h.len - at));
    if (held == 0 && in.lends()) {
      // Straight from the stream's receive buffers: hashed and written
      // where they lie (no copy into `buf`) when the whole piece is in and
      // the file is free; else what is lent is copied into `buf` as a
      // read would have put it there.
      auto got = co_await in.borrow(n, lent);
      if (!got) co_return unexpected(std::move(got).error());
      if (*got == 0)
        co_return unexpected(transport::io_error(transport::IoKind::UnexpectedEof, std::string(transport::texts::kEarlyEof)));
      const std::size_t done = *got == n ? take_lent(n, offset + at) : 0;
      std::size_t copied = 0, skip = done;
      for (const auto& part : lent) {
        const std::size_t from = std::min(skip, part.size());
        skip -= from;
        std::memcpy(buf.data() + copied, part.data() + from, part.size() - from);
        copied += part.size() - from;
      }
      in.consume(*got);
      if (*got < n) {
        // A part of the piece: the rest is read into `buf` after it.
        auto st = co_await transport::read_exact(in, transport::MutByteSpan(buf.data() + copied, n - copied));
        if (!st) co_return unexpected(std::move(st).error());
        const auto t0 = std::chrono::steady_clock::now();
        (void)hasher.update(std::span<const std::uint8_t>(buf.data(), n));
        s.hash_ns += ns_since(t0);
        copied = n;
      }
      at += n;
      if (copied == 0) {
        batch_at = at;
        continue;
      }
      held = copied;
      batch_at = at - held;
    } else {
      const std::span<std::uint8_t> bytes = std::span(buf).subspan(held, n);
      auto st = co_await transport::read_exact(in, transport::MutByteSpan(bytes.data(), n));
      if (!st) co_return unexpected(std::move(st).error());
      const auto t0 = std::chrono::steady_clock::now();
      (void)hasher.update(bytes);
      s.hash_ns += ns_since(t0);
      held += n;
      at += n;
    }
    // A handover to the blocking pool wakes two threads; while the file is
    // busy and there is room, the next piece is read first.
    const bool may_hold = at < h.len && held + core::kChunkPieceLen <= std::min(buf.size(), f->hold_limit);
    auto write = flush(std::span<const std::uint8_t>(buf.data(), held), offset + batch_at, at == h.len, may_hold);
    if (!co_await std::move(write)) continue;
    batch_at = at;
    held = 0;
  }
  if (!hasher.matches(s.expected))
    s.failure = ChunkFailure{"hash_mismatch", "chunk " + std::to_string(index) + " hash mismatch"};
  co_return s;
}

// Reads records into `out` until the stream ends or fails; owns the stream.
// A hand-back record passes the stream to the router (when the file has
// one) for the next tag: the pump outlives a reader that ends with its
// file's last chunk, so that it can still read that record.
rt::Awaitable<void> record_pump(std::unique_ptr<ProgressRecv> stream, std::shared_ptr<FileReceiveShared> f,
                                bool flagged, std::uint64_t max_len, std::shared_ptr<rt::Channel<Record>> out,
                                std::weak_ptr<StreamRouter> hand_back, std::shared_ptr<std::atomic<bool>> routing) {
  bool file_ended = false;
  // Where payloads are read (the file's hold limit, a whole number of
  // pieces; a buffer from the record pool, taken again when a chunk's
  // unwritten end went with it to the reader).
  Bytes piece_buf;
  const std::size_t hold = f->hold_limit;
  auto piece = [&piece_buf, hold]() -> Bytes& {
    if (piece_buf.size() < hold) {
      if (piece_buf.capacity() < hold) piece_buf = transport::take_record_buffer();
      piece_buf.resize(std::max(piece_buf.size(), hold));
    }
    return piece_buf;
  };
  for (;;) {
    auto head = co_await transport::read_chunk_head(*stream, flagged, max_len);
    if (!head) break;
    if (transport::is_hand_back(head->offset, static_cast<std::size_t>(head->len))) {
      if (auto router = hand_back.lock()) {
        // The pump itself reads the next file's tag and queues the stream,
        // on the same thread, without a task of its own for it; its reader
        // lets it run on from here (see read_chunk_stream).
        routing->store(true);
        out->close();
        // Nothing of this file is held while the next tag is awaited.
        auto inner = stream->release();
        stream.reset();
        out.reset();
        f.reset();
        piece_buf = Bytes();
        co_await router->route_incoming_stream(std::move(inner));
        co_return;
      }
    }
    if (file_ended) {
      // A copy sent after the file's end.
      auto& b = piece();
      auto st = co_await skip_payload(*stream, head->len, std::span(b).first(std::min(kSkipPiece, b.size())));
      if (!st) break;
      continue;
    }
    Record rec;
    rec.index = head->offset;
    rec.hash = head->hash;
    if (flagged) rec.compressed = head->compressed;
    if (streams_in_pieces(*f, *head)) {
      auto s = co_await stream_chunk(*stream, f, *head, piece());
      if (!s) break;
      rec.streamed = std::move(*s);
    } else {
      auto p = co_await transport::read_record_payload(*stream, head->len);
      if (!p) break;
      rec.payload = std::move(*p);
    }
    if (co_await out->send(std::move(rec))) continue;
    // The reader is gone. A stream that may come back is read on to its
    // hand-back record, so that it stays usable for the next file.
    if (hand_back.expired()) co_return;
    file_ended = true;
  }
  out->close();
}

// Counts a reader as running from its start until its frame is gone (also
// when it is cancelled before it first ran).
class ReaderSlot {
 public:
  explicit ReaderSlot(std::shared_ptr<FileReceiveShared> f) : f_(std::move(f)) {
    f_->readers_running.modify([](std::int64_t& n) { ++n; });
  }
  ReaderSlot(ReaderSlot&& o) noexcept : f_(std::move(o.f_)) {}
  ReaderSlot& operator=(ReaderSlot&&) = delete;
  ~ReaderSlot() {
    if (f_) f_->readers_running.modify([](std::int64_t& n) { --n; });
  }

 private:
  std::shared_ptr<FileReceiveShared> f_;
};

// Counts a reader as owing the peer an Ack from the moment it takes a
// record until that Ack is written or the reader gives up on the record.
class AckOwed {
 public:
  explicit AckOwed(std::shared_ptr<FileReceiveShared::EarlyDone> e) : e_(std::move(e)) {
    if (!e_) return;
    std::lock_guard lk(e_->m);
    ++e_->acks_owed;
  }
  AckOwed(const AckOwed&) = delete;
  AckOwed& operator=(const AckOwed&) = delete;
  ~AckOwed() {
    if (!e_) return;
    std::lock_guard lk(e_->m);
    --e_->acks_owed;
  }

 private:
  std::shared_ptr<FileReceiveShared::EarlyDone> e_;
};

// The blocking job that checks and writes one claimed chunk (or, for one the
// pump wrote already, writes its tail and commits it). `end_job` runs after
// it when it completed the file.
std::function<Expected<ChunkTimings, ChunkFailure>()> chunk_job(FileReceiveShared& f, Record& rec, std::uint64_t len,
                                                                std::function<void()> end_job) {
  std::function<Expected<ChunkTimings, ChunkFailure>()> step;
  if (rec.streamed) {
    WrittenChunk done{rec.index, rec.streamed->expected, len, f.partial.get(), f.journal.get(), f.cv_table.get()};
    ChunkTimings t{rec.streamed->hash_ns, rec.streamed->write_ns};
    auto tail = std::make_shared<Bytes>(std::move(rec.streamed->tail));
    step = [done, t, tail, tail_from = rec.streamed->tail_from, tail_len = rec.streamed->tail_len,
            tail_offset = rec.streamed->tail_offset]() mutable -> Expected<ChunkTimings, ChunkFailure> {
      if (tail_len > 0) {
        const auto t0 = std::chrono::steady_clock::now();
        auto w = write_all_at(*done.partial->file, std::span<const std::uint8_t>(*tail).subspan(tail_from, tail_len),
                              tail_offset);
        t.write_ns += ns_since(t0);
        transport::recycle_record_buffer(std::move(*tail));
        if (!w)
          return unexpected(ChunkFailure{"io_error", "write chunk " + std::to_string(done.index) + ": " + w.error().text});
      }
      auto c = commit_written_chunk(done);
      if (!c) return unexpected(std::move(c).error());
      return t;
    };
  } else {
    auto job = std::make_shared<ChunkJob>(ChunkJob{rec.index, rec.hash, rec.compressed, f.codec, std::move(rec.payload),
                                                   len, f.partial, f.journal, f.cv_table, f.cv_layer});
    step = [job] { return process_chunk(std::move(*job)); };
  }
  return [step = std::move(step), end_job = std::move(end_job), journal = f.journal]() mutable {
    auto r = step();
    if (r && end_job && journal->all_done()) end_job();
    return r;
  };
}

// Stores a chunk this reader claimed, on the blocking pool, and counts it.
// The chunks done so far, or nothing when the file failed (reported) or the
// test seam's interruption fired.
rt::Awaitable<std::optional<std::int64_t>> store_chunk(FileReceiveShared& f, Record& rec,
                                                       std::optional<ChunkClaim>& claim) {
  if (rec.streamed && rec.streamed->failure) {
    f.report(std::move(*rec.streamed->failure));
    co_return std::nullopt;
  }
  const auto& m = f.manifest;
  const auto chunk_count = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0));
  const std::uint64_t len = expected_chunk_len(m, rec.index);
  std::function<void()> end_job;
  if (f.end_in_last_job) {
    bool last = false;
    {
      std::lock_guard lk(f.in_flight.m);
      last = is_last_chunk_in_flight(f.in_flight.set.size(), f.journal->done_count(), chunk_count);
    }
    if (last) end_job = f.end_in_last_job();
  }
  // A small chunk of a file held in memory is checked and written on this
  // thread: the job would wait for no device, only cost two hand-offs
  // between threads.
  const bool inline_write = writes_chunk_here(f.partial && f.partial->in_memory(),
                                              rec.streamed.has_value(), rec.compressed.value_or(false),
                                              rec.payload.size(), static_cast<bool>(end_job));
  auto work = chunk_job(f, rec, len, std::move(end_job));
  std::optional<Expected<ChunkTimings, ChunkFailure>> answer;
  std::string join_error;
  try {
    if (inline_write)
      answer.emplace(work());
    else
      answer.emplace(co_await rt::run_blocking(std::move(work)));
  } catch (const std::exception& e) {
    join_error = e.what();
  }
  claim.reset();
  if (!answer) {
    f.report({"io_error", "io task failed: " + join_error});
    co_return std::nullopt;
  }
  if (!*answer) {
    f.report(answer->error());
    co_return std::nullopt;
  }
  auto& p = *f.progress;
  p.add_done(1, static_cast<std::int64_t>(len));
  f.moved_bytes += len;
  p.verify_ns += (*answer)->verify_ns;
  p.write_ns += (*answer)->write_ns;
  p.recv_bytes += len;
  const std::uint64_t done = f.journal->done_count();
  if (f.journal->all_done()) f.raise_stop();
  if (f.stop_after_chunks >= 1 && done >= static_cast<std::uint64_t>(f.stop_after_chunks)) {
    f.report({"test_interrupt", "simulated interruption"});
    co_return std::nullopt;
  }
  co_return static_cast<std::int64_t>(done);
}

// The Ack of one record, with the file's Done when the job left it and this
// is the last Ack owed. False when the reader is to stop: the Done is out
// already (nothing more to say about the file), or the control stream is
// gone (then the file can neither be acknowledged nor finished on this
// link).
rt::Awaitable<bool> send_ack(FileReceiveShared& f, std::uint64_t index, std::int64_t high_water) {
  signal::Ack ack{static_cast<std::int64_t>(index), high_water, due_write_rate(*f.progress)};
  const std::string body = signal::ack_to_json(ack);
  std::optional<std::string> done;
  if (f.early_done) {
    std::lock_guard lk(f.early_done->m);
    switch (early_done_reply(f.early_done->taken, f.early_done->acks_owed, f.early_done->body.has_value())) {
      case EarlyDoneReply::Nothing:
        co_return false;
      case EarlyDoneReply::AckAndDone:
        done = std::exchange(f.early_done->body, std::nullopt);
        f.early_done->taken = true;
        break;
      case EarlyDoneReply::Ack: break;
    }
  }
  Status w;
  if (done) {
    w = co_await f.control->write_two(static_cast<std::uint8_t>(transport::FrameKind::Ack), body,
                                      static_cast<std::uint8_t>(transport::FrameKind::Done), *done);
  } else {
    w = co_await f.control->write(static_cast<std::uint8_t>(transport::FrameKind::Ack), body);
  }
  if (!w) {
    f.lose_link("control closed: " + w.error().text);
    co_return false;
  }
  co_return true;
}

// Starts the pump that reads `stream` into `records` (see record_pump).
rt::Task start_pump(const rt::Executor& ex, std::unique_ptr<transport::PeerRecv> stream,
                    const std::shared_ptr<FileReceiveShared>& f, std::shared_ptr<rt::Channel<Record>> records,
                    std::shared_ptr<std::atomic<std::int64_t>> last_byte_ns,
                    std::shared_ptr<std::atomic<bool>> routing) {
  const auto chunk_size = static_cast<std::uint64_t>(f->manifest.chunk_size);
  const auto chunk_count = static_cast<std::uint64_t>(std::max<std::int64_t>(f->manifest.chunk_count, 0));
  auto watched = std::make_unique<ProgressRecv>(std::move(stream), f, std::move(last_byte_ns));
  // A one-chunk file's pump shares the reader's thread (see spawn_chunk_reader).
  auto pump_work = record_pump(std::move(watched), f, f->codec != Codec::None, chunk_size, std::move(records),
                               f->hand_back, std::move(routing));
  return chunk_count <= 1 ? rt::spawn_beside(ex, std::move(pump_work)) : rt::spawn(ex, std::move(pump_work));
}

// The next record, or nothing once the channel closed or the stream stalled
// (no byte for the chunk time-out: bytes of a record still arriving keep it
// alive).
rt::Awaitable<std::optional<Record>> next_record(rt::Channel<Record>& records, const FileReceiveShared& f,
                                                 const std::atomic<std::int64_t>& last_byte_ns) {
  const auto limit_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(f.chunk_timeout).count();
  for (;;) {
    const std::int64_t idle = now_ns() - last_byte_ns.load(std::memory_order_relaxed);
    auto got = co_await records.recv_for(std::chrono::nanoseconds(std::max<std::int64_t>(limit_ns - idle, 1)));
    if (got.status == rt::RecvStatus::Closed) co_return std::nullopt;
    if (got.status == rt::RecvStatus::Ok) co_return std::move(*got.value);
    if (now_ns() - last_byte_ns.load(std::memory_order_relaxed) < limit_ns) continue;
    core::console_printf(stderr, "[recv] data stream stalled (no frame for %llus); dropping subflow\n",
                         static_cast<unsigned long long>(f.chunk_timeout.count()));
    co_return std::nullopt;
  }
}

rt::Awaitable<void> read_chunk_stream(std::unique_ptr<transport::PeerRecv> stream,
                                      std::shared_ptr<FileReceiveShared> f, ReaderSlot slot) {
  (void)slot;
  const auto chunk_count = static_cast<std::uint64_t>(std::max<std::int64_t>(f->manifest.chunk_count, 0));
  auto records = std::make_shared<rt::Channel<Record>>(1);
  auto ex = co_await rt::asio::this_coro::executor;
  // What the reader and its pump share, in one allocation: the time of the
  // stream's last byte, and whether the pump has passed the stream on to
  // the router for the next file.
  struct PumpShared {
    std::atomic<std::int64_t> last_byte_ns;
    std::atomic<bool> routing{false};
  };
  auto shared = std::make_shared<PumpShared>();
  shared->last_byte_ns = now_ns();
  std::shared_ptr<std::atomic<std::int64_t>> last_byte_ns(shared, &shared->last_byte_ns);
  std::shared_ptr<std::atomic<bool>> routing(shared, &shared->routing);
  rt::Task pump = start_pump(ex, std::move(stream), f, records, last_byte_ns, routing);
  struct Closer {
    std::shared_ptr<rt::Channel<Record>> ch;
    rt::Task& pump;
    FileReceiveShared& f;
    const std::atomic<bool>& routing;
    ~Closer() {
      ch->close();
      // The file is complete: the pump reads on until the stream's hand-back
      // record or end (a record after the file's end finds the channel closed
      // and drops the stream). A pump that took the hand-back already
      // routes the stream for the next file: it runs on as well.
      if (!f.hand_back.expired() && (f.journal->all_done() || routing.load())) pump.detach();
    }
  } closer{records, pump, *f, *routing};
  // The reader's wait for records ends once the file is done, has failed or
  // lost its link: the sender may keep the stream open a while longer, and
  // the file must not wait for that.
  f->on_stop([weak = std::weak_ptr<rt::Channel<Record>>(records)] {
    if (auto r = weak.lock()) r->close();
  });
  for (;;) {
    auto rec = co_await next_record(*records, *f, *last_byte_ns);
    if (!rec) co_return;
    f->note_record();
    if (!is_chunk_index(rec->index, chunk_count)) {
      f->report({"bad_frame", "invalid frame index=" + std::to_string(rec->index)});
      co_return;
    }
    AckOwed owed(f->early_done);
    std::optional<ChunkClaim> claim;  // held until the chunk is dealt with
    bool mine = false;
    if (rec->streamed) {
      mine = rec->streamed->claim.has_value();
      claim = std::move(rec->streamed->claim);
    } else if (try_claim_chunk(f->in_flight, *f->journal, rec->index)) {
      mine = true;
      claim.emplace(f, rec->index);
    }
    std::int64_t high_water = 0;
    if (!mine) {
      high_water = static_cast<std::int64_t>(f->journal->done_count());
    } else {
      auto done = co_await store_chunk(*f, *rec, claim);
      if (!done) co_return;
      high_water = *done;
    }
    if (!co_await send_ack(*f, rec->index, high_water)) co_return;
    // Every chunk is in: nothing more is read here, and the file's end need
    // not wait for the sender to close the stream.
    if (f->journal->all_done()) co_return;
  }
}

}  // namespace

bool is_chunk_index(std::uint64_t index, std::uint64_t chunk_count) {
  return static_cast<std::int64_t>(index) >= 0 && index < chunk_count;
}

bool writes_chunk_here(bool in_memory, bool streamed, bool compressed, std::size_t payload_len, bool ends_file) {
  return in_memory && !streamed && !compressed && payload_len <= kInlineChunkBytes && !ends_file;
}

bool is_last_chunk_in_flight(std::size_t in_flight, std::uint64_t done, std::uint64_t chunk_count) {
  return in_flight == 1 && done + 1 == chunk_count;
}

EarlyDoneReply early_done_reply(bool taken, int acks_owed, bool has_body) {
  if (taken) return EarlyDoneReply::Nothing;
  return acks_owed == 1 && has_body ? EarlyDoneReply::AckAndDone : EarlyDoneReply::Ack;
}

std::uint64_t chunk_timeout_secs() {
  const char* v = std::getenv("ZORVA_CHUNK_TIMEOUT_SECS");
  if (!v) return 90;
  auto n = parse_u64(trim(v));
  return n && *n != 0 ? *n : 90;
}

std::int64_t stop_after_chunks_setting() { return test_number("ZORVA_TEST_STOP_AFTER_CHUNKS", 1).value_or(0); }

FileReceiveShared::~FileReceiveShared() {
  if (!saved.load(std::memory_order_relaxed)) return;
  // Only once saved: the partial file of a file that is not holds its lock
  // until it is closed, and the next attempt may open it at once.
  auto& pool = rt::job_pool();
  pool.release_later(std::move(journal));
  pool.release_later(std::move(partial));
}

void FileReceiveShared::report(ChunkFailure failure) {
  {
    std::lock_guard lk(fatal_m);
    fatal_error = std::move(failure);
  }
  raise_stop();
}

std::optional<ChunkFailure> FileReceiveShared::take_fatal() {
  std::lock_guard lk(fatal_m);
  return std::exchange(fatal_error, std::nullopt);
}

void FileReceiveShared::lose_link(std::string text, int code) {
  {
    std::lock_guard lk(lost_m_);
    if (!lost_) lost_ = Error(std::move(text), code);
  }
  raise_stop();
}

void FileReceiveShared::raise_stop() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lk(stop_m_);
    stopped_ = true;
    hooks.swap(stop_hooks_);
  }
  stop_signal.set(true);
  for (auto& h : hooks) h();
}

void FileReceiveShared::on_stop(std::function<void()> hook) {
  {
    std::lock_guard lk(stop_m_);
    if (!stopped_) {
      stop_hooks_.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

std::optional<std::string> FileReceiveShared::lost_link() const {
  std::lock_guard lk(lost_m_);
  if (!lost_) return std::nullopt;
  return lost_->text;
}

std::optional<Error> FileReceiveShared::lost_link_error() const {
  std::lock_guard lk(lost_m_);
  return lost_;
}

void FileReceiveShared::note_record() {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
  const std::int64_t before = last_record_ns.exchange(now, std::memory_order_relaxed);
  // A gap as long as the pages call a wait is a wait: the file's average
  // leaves it out, on every transport alike.
  const std::int64_t gap = now - before;
  if (before > 0 && gap >= std::chrono::duration_cast<std::chrono::nanoseconds>(kStallAfter).count())
    waited_ns.fetch_add(gap, std::memory_order_relaxed);
}

rt::Task spawn_chunk_reader(rt::Executor ex, std::unique_ptr<transport::PeerRecv> stream,
                            std::shared_ptr<FileReceiveShared> file) {
  ReaderSlot slot(file);
  // The reader of a file of one chunk reads one record: it runs beside its
  // caller, so that the hand-offs of a folder of small files stay on one
  // thread; the readers of a larger file run in parallel.
  const bool one_chunk = file->manifest.chunk_count <= 1;
  auto work = read_chunk_stream(std::move(stream), std::move(file), std::move(slot));
  return one_chunk ? rt::spawn_beside(std::move(ex), std::move(work)) : rt::spawn(std::move(ex), std::move(work));
}

// ---- control channel

struct ControlChannel::Stream {
  explicit Stream(std::unique_ptr<transport::PeerSend> s) : send(std::move(s)) {}
  rt::Semaphore lock{1};
  std::unique_ptr<transport::PeerSend> send;
  std::atomic<bool> error_sent{false};
};

namespace {

void lay_out_frame(transport::Bytes& out, std::uint8_t kind, std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  const std::uint8_t head[transport::FRAME_HEADER_LEN] = {kind, static_cast<std::uint8_t>(n >> 24),
                                                          static_cast<std::uint8_t>(n >> 16),
                                                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), head, head + transport::FRAME_HEADER_LEN);
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

ControlChannel::ControlChannel(std::unique_ptr<transport::PeerSend> send)
    : stream_(std::make_shared<Stream>(std::move(send))) {}

ControlChannel::ControlChannel(std::shared_ptr<Stream> stream, std::shared_ptr<ControlTurns> turns, std::uint64_t turn)
    : stream_(std::move(stream)), turns_(std::move(turns)), turn_(turn) {}

bool ControlChannel::error_sent() const { return stream_->error_sent.load(); }

rt::Awaitable<Status> ControlChannel::send_frames(transport::Bytes frames, bool error) {
  if (turns_) {
    std::optional<Error> failed;
    bool held = false;
    {
      std::lock_guard lk(turns_->m_);
      failed = turns_->failed_;
      if (!failed && turn_write(turn_, turns_->current_) == TurnWrite::Hold) {
        auto& h = turns_->held_[turn_];
        h.frames.insert(h.frames.end(), frames.begin(), frames.end());
        h.error = h.error || error;
        held = true;
      }
    }
    if (failed) co_return unexpected(std::move(*failed));
    if (held) co_return Status{};
  }
  auto permit = co_await stream_->lock.acquire();
  if (error) stream_->error_sent = true;
  co_return co_await transport::write_all(*stream_->send, frames);
}

rt::Awaitable<Status> ControlChannel::write(std::uint8_t kind, std::string_view body) {
  transport::ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  if (body.size() > transport::MAX_FRAME_BODY) {
    // Refused whole, and nothing written.
    auto permit = co_await stream_->lock.acquire();
    co_return co_await transport::write_frame(*stream_->send, kind, bytes);
  }
  transport::Bytes buf;
  buf.reserve(transport::FRAME_HEADER_LEN + body.size());
  lay_out_frame(buf, kind, body);
  co_return co_await send_frames(std::move(buf), false);
}

rt::Awaitable<Status> ControlChannel::write_two(std::uint8_t kind, std::string_view body, std::uint8_t then_kind,
                                               std::string_view then_body) {
  if (body.size() > transport::MAX_FRAME_BODY || then_body.size() > transport::MAX_FRAME_BODY) {
    auto first = co_await write(kind, body);
    if (!first) co_return first;
    co_return co_await write(then_kind, then_body);
  }
  transport::Bytes buf;
  buf.reserve(2 * transport::FRAME_HEADER_LEN + body.size() + then_body.size());
  lay_out_frame(buf, kind, body);
  lay_out_frame(buf, then_kind, then_body);
  co_return co_await send_frames(std::move(buf), false);
}

rt::Awaitable<Status> ControlChannel::write_last(std::uint8_t kind, std::string_view body) {
  if (!turns_) co_return co_await write(kind, body);
  if (body.size() > transport::MAX_FRAME_BODY) {
    // Refused whole by write; the turn ends all the same.
    auto w = co_await write(kind, body);
    co_await turns_->end(turn_);
    co_return w;
  }
  transport::Bytes buf;
  buf.reserve(transport::FRAME_HEADER_LEN + body.size());
  lay_out_frame(buf, kind, body);
  co_return co_await turns_->end_with(turn_, std::move(buf));
}

rt::Awaitable<void> ControlChannel::write_then_error(std::uint8_t kind, std::string_view body, std::string_view code,
                                                     std::string_view message) {
  const std::string err = signal::proto_error_to_json(code, message);
  if (body.size() > transport::MAX_FRAME_BODY) {
    (void)co_await write(kind, body);
    co_await send_error(code, message);
    co_return;
  }
  transport::Bytes buf;
  buf.reserve(2 * transport::FRAME_HEADER_LEN + body.size() + err.size());
  lay_out_frame(buf, kind, body);
  lay_out_frame(buf, static_cast<std::uint8_t>(transport::FrameKind::ProtoError), err);
  (void)co_await send_frames(std::move(buf), true);
}

rt::Awaitable<void> ControlChannel::send_error(std::string_view code, std::string_view message) {
  const std::string body = signal::proto_error_to_json(code, message);
  transport::Bytes buf;
  buf.reserve(transport::FRAME_HEADER_LEN + body.size());
  lay_out_frame(buf, static_cast<std::uint8_t>(transport::FrameKind::ProtoError), body);
  (void)co_await send_frames(std::move(buf), true);
}

rt::Awaitable<void> ControlChannel::finish() {
  auto permit = co_await stream_->lock.acquire();
  (void)co_await stream_->send->finish();
}

rt::Awaitable<Status> ControlChannel::end_taken() { co_return co_await stream_->send->end_taken(); }

ControlTurns::ControlTurns(const ControlChannel& channel) : stream_(channel.stream_) {}

std::shared_ptr<ControlChannel> ControlTurns::channel(std::uint64_t turn) {
  return std::shared_ptr<ControlChannel>(new ControlChannel(stream_, shared_from_this(), turn));
}

std::uint64_t ControlTurns::current() const {
  std::lock_guard lk(m_);
  return current_;
}

rt::Awaitable<void> ControlTurns::end(std::uint64_t turn) { (void)co_await end_with(turn, {}); }

rt::Awaitable<Status> ControlTurns::end_with(std::uint64_t turn, transport::Bytes last) {
  // Under the stream's lock: a frame the next file writes once its turn
  // has come waits for the frames it held before.
  auto permit = co_await stream_->lock.acquire();
  transport::Bytes out;
  bool error = false;
  {
    std::lock_guard lk(m_);
    if (turn < current_) {
      // A turn that ended before: its frames go as they come.
      out = std::move(last);
    } else if (turn > current_) {
      if (!failed_ && !last.empty()) {
        auto& h = held_[turn];
        h.frames.insert(h.frames.end(), last.begin(), last.end());
      }
      ended_.insert(turn);
    } else {
      // The turn's last frames and those held for the turns after it, up
      // to the first one that has not ended: one write.
      out = std::move(last);
      ended_.insert(turn);
      while (ended_.erase(current_) > 0) {
        ++current_;
        auto it = held_.find(current_);
        if (it == held_.end()) continue;
        out.insert(out.end(), it->second.frames.begin(), it->second.frames.end());
        error = error || it->second.error;
        held_.erase(it);
      }
    }
    if (failed_) co_return unexpected(*failed_);
  }
  if (out.empty()) co_return Status{};
  if (error) stream_->error_sent = true;
  auto w = co_await transport::write_all(*stream_->send, out);
  if (!w) {
    std::lock_guard lk(m_);
    failed_ = w.error();
  }
  co_return w;
}

TurnWrite turn_write(std::uint64_t turn, std::uint64_t current) {
  return turn > current ? TurnWrite::Hold : TurnWrite::Now;
}

// ---- stream router

std::shared_ptr<StreamRouter::StreamQueue> StreamRouter::register_file_streams(const transport::StreamTag& tag) {
  auto q = std::make_shared<StreamQueue>(0);
  std::lock_guard lk(m_);
  // The same file asked for again (a resumed attempt) takes streams again.
  if (ended_.erase(tag) > 0) std::erase(ended_order_, tag);
  if (auto it = parked_.find(tag); it != parked_.end()) {
    for (auto& s : it->second) q->try_send(std::move(s));
    parked_.erase(it);
  }
  if (auto it = waiting_.find(tag); it != waiting_.end()) it->second->close();
  waiting_[tag] = q;
  return q;
}

void StreamRouter::unregister_file_streams(const transport::StreamTag& tag) {
  std::vector<std::unique_ptr<transport::PeerRecv>> closing;  // closed outside the lock
  std::lock_guard lk(m_);
  if (auto it = waiting_.find(tag); it != waiting_.end()) {
    it->second->close();
    waiting_.erase(it);
  }
  if (auto it = parked_.find(tag); it != parked_.end()) {
    closing = std::move(it->second);
    parked_.erase(it);
  }
  if (ended_.insert(tag).second) {
    ended_order_.push_back(tag);
    if (ended_order_.size() > kEndedTags) {
      ended_.erase(ended_order_.front());
      ended_order_.pop_front();
    }
  }
}

std::size_t StreamRouter::parked_count() const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& [tag, streams] : parked_) n += streams.size();
  return n;
}

rt::Awaitable<void> StreamRouter::route_incoming_stream(std::unique_ptr<transport::PeerRecv> stream) {
  auto tag = co_await transport::read_stream_tag(*stream);
  if (!tag) co_return;
  std::lock_guard lk(m_);
  if (auto it = waiting_.find(*tag); it != waiting_.end()) {
    it->second->try_send(std::move(stream));
    co_return;
  }
  if (ended_.count(*tag)) co_return;  // a late lane of a finished file: dropped here, closing it
  parked_[*tag].push_back(std::move(stream));
}

namespace {

rt::Awaitable<void> route_one(std::shared_ptr<StreamRouter> router, std::unique_ptr<transport::PeerRecv> stream) {
  co_await router->route_incoming_stream(std::move(stream));
}

rt::Awaitable<void> router_accept_loop(std::shared_ptr<StreamRouter> router, std::shared_ptr<transport::PeerConn> link) {
  auto ex = co_await rt::asio::this_coro::executor;
  for (;;) {
    auto bi = co_await link->accept_bi();
    if (!bi) co_return;
    bi->send.reset();
    rt::spawn(ex, route_one(router, std::move(bi->recv))).detach();
  }
}

}  // namespace

RouterGuard spawn_stream_router(rt::Executor ex, std::shared_ptr<transport::PeerConn> link) {
  auto router = std::make_shared<StreamRouter>();
  auto task = rt::spawn(ex, router_accept_loop(router, std::move(link)));
  return RouterGuard{std::move(router), std::move(task)};
}

}  // namespace zorva::agent
