// The per-file receiver: reserves the destination, opens the resume journal
// and partial file, tells the sender which chunks it holds, lets one chunk
// reader per data stream (or the FEC datagram path) verify, write, mark and
// acknowledge chunks, and ends the file (paused, failed, incomplete, or verified against its root hash and
// moved to its final name).
//
// Threading: everything here runs on the runtime's executors; chunk work
// (decompress, hash, write, journal) runs on the blocking pool. Shared objects
// carry their own locks.
#pragma once

#include <zorva/agent/receive_checks.hpp>

#include <zorva/agent/compress.hpp>
#include <zorva/agent/local_sink.hpp>
#include <zorva/agent/resume_journal.hpp>
#include <zorva/agent/early_control.hpp>
#include <zorva/agent/jobs_joined.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/sas_gate.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/agent/webseed_phase.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace zorva::agent {

class DatagramLink;
class StreamRouter;

// Result text of a paused file.
inline constexpr std::string_view kPausedSentinel = "__zorva_paused__";

class ControlTurns;

// The sending half of the control stream behind an asynchronous lock. Every
// frame is written whole under the lock, so frames never interleave. A
// file's view of the channel (ControlTurns::channel) writes the same stream
// in the order of the files' turns.
class ControlChannel {
 public:
  explicit ControlChannel(std::unique_ptr<transport::PeerSend> send);
  // Writes one frame.
  rt::Awaitable<Status> write(std::uint8_t kind, std::string_view body);
  // Two frames that leave in one write, in this order.
  rt::Awaitable<Status> write_two(std::uint8_t kind, std::string_view body, std::uint8_t then_kind,
                                  std::string_view then_body);
  // The last frame of a file's view: it ends the file's turn (as
  // ControlTurns::end) and leaves in one write with the frames held for the
  // turns after it. Without turns, as write.
  rt::Awaitable<Status> write_last(std::uint8_t kind, std::string_view body);
  // A frame and a ProtoError frame {code, message} right after it, in one
  // write; the failure is ignored.
  rt::Awaitable<void> write_then_error(std::uint8_t kind, std::string_view body, std::string_view code,
                                       std::string_view message);
  // A ProtoError frame {code, message}; its failure is ignored.
  // The texts must stay valid until the call completes.
  rt::Awaitable<void> send_error(std::string_view code, std::string_view message);
  // Finishes the sending half under the lock (result ignored).
  rt::Awaitable<void> finish();
  // The sending half's end_taken (not under the lock: nothing is written
  // after the end).
  rt::Awaitable<Status> end_taken();
  // Whether a ProtoError frame was written.
  bool error_sent() const;

  // The sending half and its lock, shared by the views of one stream.
  struct Stream;

 private:
  friend class ControlTurns;
  ControlChannel(std::shared_ptr<Stream> stream, std::shared_ptr<ControlTurns> turns, std::uint64_t turn);
  // Frames already laid out (header and body each).
  rt::Awaitable<Status> send_frames(transport::Bytes frames, bool error);
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<ControlTurns> turns_;  // set in a file's view
  std::uint64_t turn_ = 0;
};

// The order of the files' frames on a control stream whose files overlap
// (the end of a file still runs while the next one starts). The sender
// reads the stream in order and takes every frame as one of the oldest file
// it has not finished, so each file has a turn, counted from 0: what a file
// writes before its turn has come is held, and written in order, at once
// after the last frame of the file before it. A file's turn ends when it is
// saved; a failed file's never does, so nothing of the files after it
// reaches the sender.
class ControlTurns : public std::enable_shared_from_this<ControlTurns> {
 public:
  explicit ControlTurns(const ControlChannel& channel);
  // The view of the channel for the file of `turn`.
  std::shared_ptr<ControlChannel> channel(std::uint64_t turn);
  // The file of `turn` has written its last frame. When its turn was the
  // current one, the frames held for the turns after it are written, up to
  // the first turn that has not ended.
  rt::Awaitable<void> end(std::uint64_t turn);
  // The same, with `last` (frames laid out) written first as the turn's
  // last frames; a failure of the write, or of an earlier one, is the result.
  rt::Awaitable<Status> end_with(std::uint64_t turn, transport::Bytes last);
  // The turn whose frames are written as they come.
  std::uint64_t current() const;

 private:
  friend class ControlChannel;
  struct Held {
    transport::Bytes frames;
    bool error = false;  // a ProtoError among them
  };
  std::shared_ptr<ControlChannel::Stream> stream_;
  mutable std::mutex m_;
  std::uint64_t current_ = 0;
  std::set<std::uint64_t> ended_;  // beyond current_
  std::map<std::uint64_t, Held> held_;
  std::optional<Error> failed_;  // a write of held frames failed: the stream is unusable
};

// The receiving half of the control stream, read by a task of its own into a
// queue, so that the end of the stream (the peer gone, the path dropped) is
// noticed at once, also while nobody waits for a frame because a file is
// being received, and while frames the sender sent ahead of their turn wait
// in the queue. The task stops reading only while the frames queued hold
// more than 32 MiB.
class ControlInbox {
 public:
  // Starts the reader; it ends with the stream, or when the inbox goes away.
  static std::shared_ptr<ControlInbox> start(rt::Executor ex, std::unique_ptr<transport::PeerRecv> recv);
  ControlInbox(const ControlInbox&) = delete;
  ControlInbox& operator=(const ControlInbox&) = delete;
  ~ControlInbox();

  // The next frame, or the read error that ended the stream (again on every
  // later call).
  rt::Awaitable<Result<transport::Frame>> next();
  // The same, or nothing when none came before `deadline`.
  rt::Awaitable<std::optional<Result<transport::Frame>>> next_until(rt::TimePoint deadline);
  // A frame already queued, without waiting (none once the stream has ended
  // and its queue is empty).
  std::optional<transport::Frame> try_next();
  // Completes once the stream has ended or failed (at once when it has).
  rt::Awaitable<void> ended();
  // The text of the read error that ended the stream, once it has.
  std::optional<std::string> end_text() const;

  struct State;

 private:
  ControlInbox() = default;
  std::shared_ptr<State> st_;
  rt::Task reader_;
};

// The end of a session's link or of its control stream, watched once for
// every file received on them in turn (not by tasks of each file).
class LinkLossWatch {
 public:
  struct State;
  // Watches `link` and `inbox` (either may be null) until the watch is gone.
  static std::shared_ptr<LinkLossWatch> start(rt::Executor ex, std::shared_ptr<transport::PeerConn> link,
                                              std::shared_ptr<ControlInbox> inbox);
  LinkLossWatch(const LinkLossWatch&) = delete;
  LinkLossWatch& operator=(const LinkLossWatch&) = delete;

  // Holds a callback until it is dropped.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(std::shared_ptr<State> st, std::uint64_t id) : st_(std::move(st)), id_(id) {}
    Subscription(Subscription&& o) noexcept : st_(std::move(o.st_)), id_(o.id_) {}
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription();

   private:
    std::shared_ptr<State> st_;
    std::uint64_t id_ = 0;
  };
  // Calls `lost(why)` once when the link closes ("connection lost: link
  // closed"; texts::kLinkTimedOut, class Timeout, for a QUIC link that timed
  // out) or the control stream ends ("control closed: {e}"), on a runtime
  // thread; at once, on the caller's, when that happened already.
  Subscription subscribe(std::function<void(const Error&)> lost);

 private:
  LinkLossWatch() = default;
  std::shared_ptr<State> st_;
  rt::Task task_;
};

// A chunk writer's failure: short code ("bad_frame", "io_error",
// "hash_mismatch", "test_interrupt") and message.
struct ChunkFailure {
  std::string code;
  std::string message;
  // The `Error::code` the file's end carries (kDatagramsStalled for a
  // datagram plane that made no progress), 0 for none.
  int error_code = 0;
  friend bool operator==(const ChunkFailure&, const ChunkFailure&) = default;
};

// One chaining value per chunk, recorded as chunks are verified.
struct CvTable {
  std::mutex m;
  std::vector<std::optional<core::Hash>> entries;
};

// Chunk indices claimed by a writer and not yet finished.
struct InFlightChunks {
  std::mutex m;
  std::set<std::uint64_t> set;
};

// True when the caller now owns chunk `index` (not done, not in flight); it
// must erase the index when its processing has ended.
bool try_claim_chunk(InFlightChunks& in_flight, const ResumeJournal& journal, std::uint64_t index);

// Whether a record's index names a chunk of a file of `chunk_count` chunks
// (an index from 2^63 up never does).
bool is_chunk_index(std::uint64_t index, std::uint64_t chunk_count);
// Whether a chunk record read whole is checked and written on the reader's
// own thread instead of in a job on the blocking pool: a payload of at most
// kInlineChunkBytes, not compressed (a streamed one is written as it
// arrives), into a partial file held in memory (no write waits for a
// device), and no end of the file to run after it (that job syncs, commits
// or opens files).
inline constexpr std::size_t kInlineChunkBytes = 262'144;
bool writes_chunk_here(bool in_memory, bool streamed, bool compressed, std::size_t payload_len, bool ends_file);
// Whether the one chunk in flight is the last one the file misses: its job
// then also ends the file.
bool is_last_chunk_in_flight(std::size_t in_flight, std::uint64_t done, std::uint64_t chunk_count);

// What a reader writes after a record when the file's Done may leave early:
// nothing (and it stops) once a reader took the Done; the Ack with the Done
// when the job left the Done's body and this is the last Ack owed; else the
// Ack alone.
enum class EarlyDoneReply : std::uint8_t { Ack, AckAndDone, Nothing };
EarlyDoneReply early_done_reply(bool taken, int acks_owed, bool has_body);

// Seconds from ZORVA_CHUNK_TIMEOUT_SECS (trimmed, optional "+"); 90 when
// unset, invalid or 0.
std::uint64_t chunk_timeout_secs();
// ZORVA_TEST_STOP_AFTER_CHUNKS (`test_number`, at least 1); 0 (off)
// otherwise.
std::int64_t stop_after_chunks_setting();

struct ChunkJob {
  std::uint64_t index = 0;
  core::Hash hash{};
  std::optional<bool> compressed;  // absent: plain record layout
  Codec codec = Codec::None;
  std::vector<std::uint8_t> payload;
  std::uint64_t expected_len = 0;
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<CvTable> cv_table;                         // CV mode when present
  std::shared_ptr<const std::vector<core::Hash>> expected;   // expected CV list, with a table
};

struct ChunkTimings {
  std::uint64_t verify_ns = 0;
  std::uint64_t write_ns = 0;
};

// Decode, verify, write and mark one chunk. Failures (code, message):
// ("bad_frame", "decompress chunk {i}: ..."), ("bad_frame", "invalid frame
// index={i} (bad length)"), ("hash_mismatch", "chunk {i} hash mismatch"),
// ("io_error", "write chunk {i}: {e}"), ("hash_mismatch", "chunk {i} committed
// twice with different content"), ("io_error", "journal mark {i}: {e}"). The
// chunk is left unmarked on every failure. Blocks.
Expected<ChunkTimings, ChunkFailure> process_chunk(ChunkJob job);

// A chunk written whole into the partial file and verified: its index, the
// hash it was checked against (its CV in CV mode), its length.
struct WrittenChunk {
  std::uint64_t index = 0;
  core::Hash hash{};
  std::uint64_t len = 0;
  PartialFile* partial = nullptr;
  ResumeJournal* journal = nullptr;
  CvTable* cv_table = nullptr;  // CV mode when present
};

// The end of process_chunk for a chunk already verified and written: starts
// its writeback, records its CV (when there is a table) and marks it done.
// Failures: ("hash_mismatch", "chunk {i} committed twice with different
// content"), ("io_error", "journal mark {i}: {e}"); the chunk is then left
// unmarked. Blocks.
Expected<void, ChunkFailure> commit_written_chunk(const WrittenChunk& chunk);

struct FecCommitTimes {
  std::uint64_t disk_ns = 0;
  std::uint64_t hash_ns = 0;
};

// Writes a chunk rebuilt from FEC datagrams at index * chunk_size, stores its
// chaining value in `cv_table` (when given, without comparing) and marks it.
// Failures: ("io_error", "write chunk {i}: {e}"), ("io_error", "journal mark
// {i}: {e}"); a chunk whose write failed is not marked. Blocks.
Expected<FecCommitTimes, ChunkFailure> commit_fec_chunk(PartialFile& partial, std::uint64_t index,
                                                        std::span<const std::uint8_t> bytes,
                                                        std::uint64_t chunk_size, CvTable* cv_table,
                                                        ResumeJournal& journal);

// The write rate for an Ack (dwBps), when one is due: at most one report per
// 300 ms across every receive path of the process.
std::optional<std::int64_t> due_write_rate(const TransferProgress& progress);

// Per-file objects shared by the receive loop and its chunk readers.
struct FileReceiveShared {
  signal::FileManifest manifest;
  Codec codec = Codec::None;
  std::shared_ptr<PartialFile> partial;
  std::shared_ptr<ResumeJournal> journal;
  std::shared_ptr<CvTable> cv_table;
  std::shared_ptr<const std::vector<core::Hash>> cv_layer;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<ControlChannel> control;
  InFlightChunks in_flight;
  std::mutex fatal_m;
  std::optional<ChunkFailure> fatal_error;  // latest report wins
  rt::Watch<bool> stop_signal{false};
  std::int64_t stop_after_chunks = 0;
  std::chrono::seconds chunk_timeout{90};
  // What one data stream holds at most while the file is busy with another
  // stream's write (stream_hold_limit of the file's stream count).
  std::size_t hold_limit = kMaxStreamHold;
  rt::Watch<std::int64_t> readers_running{0};  // chunk readers not yet ended
  // Steady-clock nanoseconds at which a data stream last delivered bytes
  // (or the receive phase began): progress is counted in bytes, so a chunk
  // that takes longer than the chunk time-out on a slow path is no stall.
  std::atomic<std::int64_t> last_record_ns{0};
  // Nanoseconds of this attempt in which no byte came for agent::kStallAfter
  // or longer (a link that stood still, a host that froze): no part of the
  // file's average.
  std::atomic<std::int64_t> waited_ns{0};
  // Bytes of the file that came over the link in this attempt (what was
  // held already is not counted).
  std::atomic<std::uint64_t> moved_bytes{0};
  // Where a data stream goes after a hand-back record (unset: the record is
  // an invalid chunk index, as the sender must not send it then).
  std::weak_ptr<StreamRouter> hand_back;
  // Set for a file that may end in the job that writes its last chunk:
  // asked once, on a reader's executor, when that chunk is the only one not
  // yet written; the work it returns runs in that job after the chunk is
  // marked done (blocking; it syncs, checks and commits the file).
  std::function<std::function<void()>()> end_in_last_job;
  // The Done frame of a file that job committed: a reader sends it in one
  // write with its Ack, once no other reader still owes the peer one (the
  // sender takes a file's Done as its last word on the file: an Ack after
  // it would count against the next file). The file's end then writes no
  // Done of its own: the file is saved, and a failed write is the link's
  // loss, which the reader reports. Left untaken, the file's end sends it
  // after every reader has ended.
  struct EarlyDone {
    std::mutex m;
    std::optional<std::string> body;  // set by the job
    bool taken = false;               // a reader took it to send
    int acks_owed = 0;                // readers between a record and its Ack
  };
  std::shared_ptr<EarlyDone> early_done;
  // The file is saved: its journal and partial file, which a pool job made,
  // are dropped on the blocking pool when this goes (see
  // rt::JobPool::release_later); nothing waits for their closes then.
  std::atomic<bool> saved{false};

  FileReceiveShared() = default;
  FileReceiveShared(const FileReceiveShared&) = delete;
  FileReceiveShared& operator=(const FileReceiveShared&) = delete;
  ~FileReceiveShared();

  void report(ChunkFailure f);
  std::optional<ChunkFailure> take_fatal();
  // The link or the control stream is gone (or unusable): the file cannot
  // end here. The first text wins (with its `Error::code`: a class given
  // where it is made, as for a link that timed out); raises stop_signal.
  void lose_link(std::string text, int code = 0);
  std::optional<std::string> lost_link() const;
  std::optional<Error> lost_link_error() const;
  void note_record();
  // Raises stop_signal, then runs the stop hooks (each once, on the caller's
  // thread, outside any lock).
  void raise_stop();
  // Runs `hook` once the stop is raised (at once when it has been): a wait
  // that is not on stop_signal learns of the stop without a task of its own.
  void on_stop(std::function<void()> hook);

 private:
  mutable std::mutex lost_m_;
  std::optional<Error> lost_;
  std::mutex stop_m_;
  bool stopped_ = false;
  std::vector<std::function<void()>> stop_hooks_;
};

// Starts the reader of one data stream (chunk records follow at once).
rt::Task spawn_chunk_reader(rt::Executor ex, std::unique_ptr<transport::PeerRecv> stream,
                            std::shared_ptr<FileReceiveShared> file);

// Routes the peer's tagged data streams (16-byte file tag first) to the file
// that registered the tag; streams whose tag is not registered yet are parked.
// Streams of a file whose streams were unregistered (the file ended) are
// closed at once, so that they give back what they hold (on HTTPS, a live
// data-connection permit); the router remembers the last `kEndedTags` ended
// tags for this.
class StreamRouter : public std::enable_shared_from_this<StreamRouter> {
 public:
  static constexpr std::size_t kEndedTags = 8192;
  using StreamQueue = rt::Channel<std::unique_ptr<transport::PeerRecv>>;
  std::shared_ptr<StreamQueue> register_file_streams(const transport::StreamTag& tag);
  void unregister_file_streams(const transport::StreamTag& tag);
  // Reads the tag of one stream and queues, parks or closes it.
  rt::Awaitable<void> route_incoming_stream(std::unique_ptr<transport::PeerRecv> stream);
  // Streams parked for tags not registered yet (for tests).
  std::size_t parked_count() const;

 private:
  mutable std::mutex m_;
  std::map<transport::StreamTag, std::shared_ptr<StreamQueue>> waiting_;
  std::map<transport::StreamTag, std::vector<std::unique_ptr<transport::PeerRecv>>> parked_;
  std::set<transport::StreamTag> ended_;
  std::deque<transport::StreamTag> ended_order_;  // oldest first
};

// The router and its accept loop; dropping it stops the loop.
struct RouterGuard {
  std::shared_ptr<StreamRouter> router;
  rt::Task accept_loop;
};
RouterGuard spawn_stream_router(rt::Executor ex, std::shared_ptr<transport::PeerConn> link);

// A request of the program for the file being received.
enum class FileControl { Pause };
using FileControls = rt::Channel<FileControl>;

// Receives the file's missing chunks as FEC datagrams of `datagrams` whose
// header carries `tag`, committing each rebuilt chunk and acknowledging it on
// the control channel, until every chunk is done, `file_controls` asks for a
// pause (or closes), or a failure, which is stored in the file's fatal error
// (code and message as in fec_texts.hpp). True when paused.
rt::Awaitable<bool> fec_receive_file(std::shared_ptr<FileReceiveShared> file, std::shared_ptr<DatagramLink> datagrams,
                                     transport::StreamTag tag, std::shared_ptr<FileControls> file_controls);

// The name check of a file a peer offers: its relative path (or name) as
// components that cannot leave the destination. Errors: "bad_manifest:
// invalid relative path", "bad_manifest: invalid file name".
Result<RelPath> file_components(const signal::FileManifest& m);

// The file `m` (named `comps` below the destination) as saved at `path`, or
// found there with its bytes, through `sink`: its offered name, the path,
// and why it is under another name when the sink chose that name.
SavedFile saved_file(const Sink& sink, const RelPath& comps, const signal::FileManifest& m, std::string path);

// What earlier links of a receive left of files the sender no longer offers
// as they were (changed, or gone): their partial files and journals hold
// bytes nobody offers, and go. Runs on the blocking pool.
rt::Awaitable<void> forget_partials(std::shared_ptr<Sink> sink, std::vector<signal::FileManifest> files);

// What a file's start opens, in one job: the destination name reserved, the
// resume journal loaded, the partial file created (opened when the journal
// holds chunks) at the manifest's size. Each later step is set only when the
// one before succeeded. A file already at its destination with the offered
// bytes (Sink::held_copy) opens nothing: `held` is its path.
struct OpenedPartial {
  Status reserved;
  std::optional<Result<std::shared_ptr<ResumeJournal>>> journal;
  std::optional<Result<std::shared_ptr<core::RandomAccessFile>>> file;
  std::optional<std::string> held;
  // The name the sink chose when it is not the name offered (empty when it
  // is), looked up by the open's job.
  std::string saved_as;
};
// Whether an opened partial file is set to the manifest's length: not when
// the open made it (empty) and the file has at most one chunk, whose write
// gives it that length (a file of several may have its chunks land in any
// order, and one held before may be longer).
bool sets_partial_length(bool made_empty, std::int64_t chunk_count);
// Blocking: runs on the blocking pool.
OpenedPartial open_partial_file(Sink& sink, const RelPath& components, const signal::FileManifest& m);

// The next file of a session, whose hello is in already: the job that
// commits the current file opens it as well, after the commit (one hand-off
// to the blocking pool for both). `opened` stays empty when that job did not
// commit.
struct NextOpen {
  RelPath components;
  signal::FileManifest manifest;
  std::shared_ptr<std::optional<OpenedPartial>> opened = std::make_shared<std::optional<OpenedPartial>>();
};

struct ReceiveFileArgs {
  std::optional<std::string> web_seed;          // a vetted seed URL
  std::shared_ptr<EjectedSeeds> ejected_seeds;  // seeds ejected earlier in the transfer
  WebSeedServices webseed;
  std::shared_ptr<transport::PeerConn> link;
  std::shared_ptr<ControlChannel> control;
  // The control stream's receiving half, when the caller reads it through an
  // inbox: its end ends the file's receive phase.
  std::shared_ptr<ControlInbox> control_inbox;
  // The session's watch on `link` and `control_inbox`; without one, the file
  // watches them itself.
  std::shared_ptr<LinkLossWatch> link_watch;
  std::shared_ptr<Sink> sink;
  signal::FileManifest manifest;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<FileControls> file_controls;  // closing it pauses the file
  std::uint64_t stream_count = 1;               // streams accepted on the direct path
  std::shared_ptr<const std::vector<core::Hash>> cv_layer;
  std::shared_ptr<StreamRouter> router;
  std::optional<transport::StreamTag> file_tag;
  bool cv = false;
  // The file travels as FEC datagrams on `datagrams`, tagged with file_tag.
  bool fec = false;
  std::shared_ptr<DatagramLink> datagrams;
  Codec codec = Codec::None;
  // Wait for each data stream on the direct path, and for readers after the
  // receive phase before they are aborted.
  std::chrono::seconds accept_timeout{60};
  std::chrono::seconds join_timeout{5};
  // This file's open, run already by the file before's commit job (see
  // NextOpen); its start then runs no job of its own. Used when it holds a value.
  std::shared_ptr<std::optional<OpenedPartial>> opened;
  // The file's path components (file_components of `manifest`), when the
  // job that opened it early has them already.
  std::optional<RelPath> components;
  // Called without waiting, by the job that commits this file on the
  // blocking pool (while this task waits for that job to end) or else on
  // this task's executor when it makes that job: the next file to open in
  // that job, if the caller has its hello already (the same one if asked
  // again).
  std::function<std::optional<NextOpen>()> next_open;
  // Called once this file has started (its partial file open, its resume
  // state sent): starts the next file's open on the blocking pool.
  std::function<void()> open_next_ahead;
  // The file's turn on a control stream that files share while their ends
  // overlap (see ControlTurns): `control` is then that turn's view, and the
  // turn is ended once the file is saved.
  std::shared_ptr<ControlTurns> turns;
  std::uint64_t turn = 0;
  // The file's end (sync, check, commit, Done) may run on behind the
  // caller once every chunk is in: receive_file_ahead then returns the
  // ending instead of waiting for it.
  bool end_behind = false;
  // The session's queue for the end jobs of files that end behind (see
  // end_joins_queue); without one every end has a pool job of its own.
  std::shared_ptr<JobsJoined> end_jobs;
};

// The end of a file left to run on its own (see ReceiveFileArgs::end_behind).
class FileEnding {
 public:
  FileEnding(rt::Task task, std::shared_ptr<rt::OneShot<Result<std::string>>> result, std::uint64_t bytes)
      : task_(std::move(task)), result_(std::move(result)), bytes_(bytes) {}
  bool done() const { return result_->peek().has_value() || task_.done(); }
  // Waits for the end: the saved path, or the failure text.
  rt::Awaitable<Result<std::string>> result();
  std::uint64_t bytes() const { return bytes_; }

 private:
  rt::Task task_;
  std::shared_ptr<rt::OneShot<Result<std::string>>> result_;
  std::uint64_t bytes_ = 0;
};

// Receives one file. A file already at its destination with the offered
// size and root hash is not fetched: the sender is told that every chunk is
// here and gets the file's Done, and the result is that file's path.
// Result: the saved path, or a failure text
// ("__zorva_paused__" for a pause). See the texts in the implementation's
// table: "bad_manifest: invalid relative path", "bad_manifest: invalid file
// name", "resume load: {e}", "create partial: {e}", "send resume: {e}",
// "{code}: {message}", "incomplete transfer", "sync: {e}", "root hash: {e}",
// "root hash: reopen partial: {e}", "cv root task: {e}", "finalize: {e}",
// "whole-file root hash mismatch". A file once saved is a success, also when
// its Done frame can no longer be written.
//
// The receive phase also ends when the file can no longer end on this link:
// the link closes ("connection lost: link closed"), the control inbox ends
// ("control closed: {e}"), an Ack cannot be written ("control closed: {e}"),
// or on the routed path no chunk record arrives on any stream for the chunk
// time-out ("connection lost: no chunk record for {n}s"). The file then keeps
// its partial file and journal, nothing is sent to the peer, and the text
// tells the caller that a new connection may resume it.
rt::Awaitable<Result<std::string>> receive_file(ReceiveFileArgs args);
// The same, or the file's ending still running when its end was let run
// behind (ReceiveFileArgs::end_behind) and every chunk came in.
using ReceivedFile = std::variant<std::string, std::shared_ptr<FileEnding>>;
rt::Awaitable<Result<ReceivedFile>> receive_file_ahead(ReceiveFileArgs args);

}  // namespace zorva::agent
