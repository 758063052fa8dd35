// The datagram path of a received file: the FEC receiver's I/O over the
// link's QUIC datagrams and the file's control channel, and the chunk writer
// that commits rebuilt chunks through the file's partial file and journal.
#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/fec_pump.hpp>
#include <zorva/agent/fec_texts.hpp>
#include <zorva/agent/receive_file.hpp>

#include <zorva/core/console_lines.hpp>
#include <zorva/core/integrity.hpp>

#include <algorithm>
#include <chrono>

namespace zorva::agent {

namespace {

// Zero when b is not after a, so a negative difference never turns into a huge unsigned time.
std::uint64_t since_ns(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(b - a).count();
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

// Holds no copy of the done set: it asks the journal each time, so a chunk that FileWriter has
// just committed shows at once.
class JournalState final : public FecChunkState {
 public:
  explicit JournalState(std::shared_ptr<ResumeJournal> j) : j_(std::move(j)) {}
  bool chunk_is_done(std::uint64_t index) const override {
    return j_->chunk_is_done(static_cast<std::int64_t>(index));
  }
  std::uint64_t done_chunk_count() const override { return j_->done_count(); }

 private:
  std::shared_ptr<ResumeJournal> j_;
};

class LinkIo final : public FecReceiveIo {
 public:
  LinkIo(std::shared_ptr<DatagramLink> link, std::shared_ptr<FileReceiveShared> f)
      : link_(std::move(link)), f_(std::move(f)) {}
  rt::Awaitable<Result<std::vector<std::uint8_t>>> recv_datagram() override { return link_->recv_datagram(); }
  // The body is taken by value so that it lives in this coroutine until the write has ended.
  rt::Awaitable<Status> send_frame(std::uint8_t kind, std::string body) override {
    co_return co_await f_->control->write(kind, body);
  }
  std::optional<std::int64_t> take_rate_report() override { return due_write_rate(*f_->progress); }

 private:
  std::shared_ptr<DatagramLink> link_;
  std::shared_ptr<FileReceiveShared> f_;
};

class FileWriter final : public FecChunkWriter {
 public:
  explicit FileWriter(std::shared_ptr<FileReceiveShared> f) : f_(std::move(f)) {}
  bool try_claim(std::uint64_t index) override { return try_claim_chunk(f_->in_flight, *f_->journal, index); }
  // Only the claim goes. Whether the chunk is done stays with the journal, so one released after a
  // failed write can be claimed again.
  void release(std::uint64_t index) override {
    std::lock_guard lk(f_->in_flight.m);
    f_->in_flight.set.erase(index);
  }
  std::optional<FecFailure> write_chunk(std::uint64_t index, std::span<const std::uint8_t> data) override {
    const auto chunk_size = static_cast<std::uint64_t>(f_->manifest.chunk_size);
    // A chunk whose chaining value is known in advance is checked before it
    // is written; otherwise the whole-file hash at the end proves it.
    if (f_->cv_layer && index < f_->cv_layer->size()) {
      if (auto ok = fec_verify_chunk(index, chunk_size, data, (*f_->cv_layer)[index]); !ok)
        return FecFailure{"hash_mismatch", ok.error().text};
    }
    auto done = commit_fec_chunk(*f_->partial, index, data, chunk_size, f_->cv_table.get(), *f_->journal);
    if (!done) return FecFailure{done.error().code, done.error().message};
    auto& p = *f_->progress;
    // Counted only after the commit has succeeded; a chunk that failed its check or its write adds
    // nothing to the progress.
    p.add_done(1, static_cast<std::int64_t>(data.size()));
    f_->moved_bytes += data.size();
    p.verify_ns += done->hash_ns;
    p.write_ns += done->disk_ns;
    p.recv_bytes += data.size();
    return std::nullopt;
  }

 private:
  std::shared_ptr<FileReceiveShared> f_;
};

// Nothing is sent on the pause channel: closing it is the whole signal. Both channels are held by
// shared pointer, as this runs as a task of its own.
rt::Awaitable<void> forward_pause(std::shared_ptr<FileControls> controls, std::shared_ptr<rt::Channel<bool>> pause) {
  (void)co_await controls->recv();  // a request, or the channel's closing
  pause->close();
}

}  // namespace

// The bytes are written before the journal marks the chunk. The other way round, a failed write
// would leave a chunk marked done that a resume then skips. Any failure returns at once, so a
// chunk whose write failed is never marked.
Expected<FecCommitTimes, ChunkFailure> commit_fec_chunk(PartialFile& partial, std::uint64_t index,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::uint64_t chunk_size, CvTable* cv_table,
                                                        ResumeJournal& journal) {
  using Clock = std::chrono::steady_clock;
  const std::string idx = std::to_string(index);
  // Always a multiple of the full chunk size, also for a shorter last chunk: index 3 with chunks
  // of 65536 bytes starts at 196608.
  const std::uint64_t offset = index * chunk_size;
  const auto t0 = Clock::now();
  if (auto w = write_all_at(*partial.file, bytes, offset); !w)
    return unexpected(ChunkFailure{"io_error", "write chunk " + idx + ": " + w.error().text});
  const auto t1 = Clock::now();
  if (cv_table) {
    // Hashed before the lock is taken, so other users of the table wait only for the store. An
    // index beyond the table is left out without an error.
    const core::Hash cv = core::chunk_cv(bytes, offset);
    std::lock_guard lk(cv_table->m);
    if (index < cv_table->entries.size()) cv_table->entries[index] = cv;
  }
  const auto t2 = Clock::now();
  if (auto mk = journal.mark_chunk_done(static_cast<std::int64_t>(index)); !mk)
    return unexpected(ChunkFailure{"io_error", "journal mark " + idx + ": " + mk.error().text});
  const auto t3 = Clock::now();
  // Disk time is the write plus the journal mark, hash time is what lies between: 2 ms, 1 ms and 3
  // ms give 5 and 1.
  return FecCommitTimes{since_ns(t0, t1) + since_ns(t2, t3), since_ns(t1, t2)};
}

// Runs one file's datagram receive to its end. The result says only whether it was paused; a
// failure goes out through f->report, so false alone does not mean that the file arrived.
rt::Awaitable<bool> fec_receive_file(std::shared_ptr<FileReceiveShared> f, std::shared_ptr<DatagramLink> datagrams,
                                     transport::StreamTag tag, std::shared_ptr<FileControls> file_controls) {
  const auto& m = f->manifest;
  FecReceiverConfig config;
  // Negative manifest values become 0 before the cast; -1 would otherwise turn into the largest
  // 64-bit number.
  config.geometry.size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.size, 0));
  config.geometry.chunk_size = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_size, 0));
  config.geometry.chunk_count = static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0));
  std::copy(tag.begin(), tag.end(), config.nonce.begin());
  config.idle_limit = std::min<std::chrono::steady_clock::duration>(f->chunk_timeout, FEC_STALL_LIMIT);
  config.test_stop_after = f->stop_after_chunks >= 1 ? static_cast<std::uint64_t>(f->stop_after_chunks) : 0;
  // The round trip has to be read here, as the link is moved into LinkIo below.
  if (datagrams) config.first_ask = fec_first_ask(datagrams->round_trip());

  auto pause = std::make_shared<rt::Channel<bool>>(1);
  const auto ex = co_await rt::asio::this_coro::executor;
  rt::Task watcher;
  // Without file controls no watcher runs and nothing closes the pause channel.
  if (file_controls) watcher = rt::spawn(ex, forward_pause(file_controls, pause));
  LinkIo io(std::move(datagrams), f);
  FileWriter writer(f);
  JournalState state(f->journal);
  FecReceiveResult r = co_await fec_receive(io, writer, state, config, *pause);
  // The watcher must be gone before this returns. Left waiting on file_controls, which can outlive
  // this file, it could swallow a pause request meant for a later one.
  watcher.cancel();
  co_await watcher.join();
  // Printed before the report below, which moves the message away.
  if (r.failure && r.failure->stalled) {
    // Said here as well as in the attempt's end: the transfer is not over.
    core::console_printf(stderr, "zorva: %s\n", r.failure->message.c_str());
    std::fflush(stderr);
  }
  if (r.failure) {
    const int code = r.failure->stalled ? kDatagramsStalled : 0;
    f->report(ChunkFailure{std::move(r.failure->code), std::move(r.failure->message), code});
  }
  // Raised on success, failure and pause alike, and after the report, so the failure is already
  // recorded when the stop is seen.
  f->raise_stop();
  co_return r.paused;
}

}  // namespace zorva::agent
