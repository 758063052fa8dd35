// The per-file sender and the control-stream plumbing of the host side.
//
// The control stream's receive half is read by one reader task
// (`spawn_control_reader`) that feeds a `ControlChannel`; the host session's
// control loop and `send_file` both wait on that channel, so no frame is ever
// half-read when a wait ends. Lanes report their end on the same channel.
#pragma once

#include <zorva/agent/compress.hpp>
#include <zorva/agent/hosted_files.hpp>
#include <zorva/agent/transfer_progress.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/peer_conn.hpp>

#include <deque>
#include <map>
#include <variant>

namespace zorva::agent {

inline constexpr std::string_view kPausedSentinel = "__zorva_paused__";

// One lane ended; `file` is the serial of the file it belonged to.
struct LaneDone {
  std::uint64_t file = 0;
  bool lost = false;
};
// A frame read from the control stream, or the read error that ended it.
using ControlEvent = std::variant<Result<transport::Frame>, LaneDone>;
using ControlChannel = rt::Channel<ControlEvent>;

// Reads frames from `recv` into `out` until a read fails (the failure is the
// last event sent). The task owns `recv`.
rt::Task spawn_control_reader(rt::Executor ex, std::unique_ptr<transport::PeerRecv> recv,
                              std::shared_ptr<ControlChannel> out);

// ---- per-link bookkeeping shared by the files of one batch

struct LinkStat {
  std::optional<rt::TimePoint> window_start;
  std::int64_t inflight = 0;
  // Of `inflight`, the chunks still being compressed: they are not on the
  // link yet, so the link's window does not count them.
  std::int64_t preparing = 0;
  double rate = 0.0;  // bytes per second; <= 0 unknown
  double window_bytes = 0.0;
  bool rescuing = false;
};

class LinkStats {
 public:
  std::mutex m;
  // Grows the table up to `i`. Call with `m` held.
  LinkStat& at(std::size_t i) {
    if (i >= v.size()) v.resize(i + 1);
    return v[i];
  }
  std::vector<LinkStat> v;
};

// Data streams of a session whose file ended with a hand-back record, kept
// for the next file's lanes: a lane that finds one here writes its file's
// tag on it instead of opening a stream (on HTTPS, a TLS connection).
// Shared by the files of one session; any thread.
class IdleLanes {
 public:
  static constexpr std::size_t kMaxLanes = 32;
  // The stream given back last, if any; one on the control subflow (slot 0)
  // only when no other is left, since those carry one-chunk files (take_on).
  std::optional<transport::SlotStream> take();
  // The stream on `slot` given back last, if any.
  std::optional<transport::SlotStream> take_on(std::size_t slot);
  // Keeps `lane` (beyond kMaxLanes it is dropped, closing it).
  void give(transport::SlotStream lane);
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::vector<transport::SlotStream> lanes_;
};

class DatagramLink;
class WriteTurns;

struct SendFileArgs {
  std::shared_ptr<transport::PeerConn> conn;
  // The link's QUIC datagrams, when it has them (datagram mode needs them).
  std::shared_ptr<DatagramLink> datagrams;
  FileManifest manifest;
  std::shared_ptr<const FileSource> source;
  std::string transfer_id;
  std::uint64_t streams_per_subflow = 8;
  // streams_per_subflow was set by the user (ZORVA_STREAMS): kept as it is.
  bool streams_fixed = false;
  // The link is a direct QUIC path (not relayed, not multiconnect's): its
  // lanes per subflow follow the path (lane_streams_per_subflow).
  bool direct_quic = false;
  std::uint32_t catalog_index = 0;
  std::optional<std::vector<core::Hash>> file_cvs;
  // Chaining values of every chunk from the offer's hashing (may be null),
  // reused by the lanes in chaining-value mode.
  std::shared_ptr<const std::vector<core::Hash>> offer_cvs;
  transport::PeerSend* control_send = nullptr;
  std::shared_ptr<ControlChannel> control;
  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<LinkStats> link_stats;
  // The line in which the lanes of every file of one send (one receiver of
  // a host) take turns at a bandwidth limit; none: the file's own.
  std::shared_ptr<WriteTurns> turns;
  Codec codec = Codec::None;
  std::uint8_t level_index = 1;
  bool redial = false;
  bool cv = false;
  bool fec = false;
  // Streams to reuse, when the receiver takes streams back (else null).
  std::shared_ptr<IdleLanes> idle_lanes;
  // Streams of the file before that are still sending and will be handed
  // back to `idle_lanes` before this file's lanes start: they count as idle
  // (no early lane, no new connection warmed for them).
  std::uint64_t returning_lanes = 0;
  // The receiver agreed to files ahead (kPipelineFeature): a file that
  // `record_before_resume` admits sends its record without waiting for its
  // resume state.
  bool ahead = false;
  // Lane ends of files started while this one waited for its Done; shared
  // by the files of one session and touched only on its strand.
  std::shared_ptr<std::vector<LaneDone>> strays;
  // The source is looked at before the file is announced, and again before
  // a file started ahead goes on: one that went or changed since it was
  // hashed ends the attempt unannounced, and the next catalog names it (a
  // session that offers what it hashed once). A host whose list follows its
  // files names such a file in its next list instead.
  bool look_before_announce = false;
};

// Sends one file: Hello, the receiver's ResumeState, then lanes until the
// receiver's Done. Errors (texts): "send hello: {}", "send cv layer: {}",
// "read resume: {}", "expected ResumeState", "peer error: {code} {message}" /
// "peer error", the JSON reader's errors, "receiver sent an invalid resume
// bitmap", "receiver reported root-hash mismatch", "bad Done from peer: {}",
// "__zorva_paused__", "control closed: {}", "connection lost: all bonded
// subflows dropped before completion".
rt::Awaitable<Status> send_file(SendFileArgs args);

// Work a session does while a file is still being sent or finished: the
// next file's hello goes out then, so that the receiver finds it waiting
// when it has committed the file. `returning_lanes` is the number of this
// file's streams that will be handed back for the next file's lanes. With
// `one_chunk_only`, only files of one chunk are started (a file's first
// chunk is read as it starts, so what such a file sends is what the host
// read then); the rest wait for a later call: a larger file is announced
// once its turn is near, so that one that goes at the host meanwhile is
// never announced at all.
class Overlap {
 public:
  virtual ~Overlap() = default;
  virtual rt::Awaitable<void> start_next(std::uint64_t returning_lanes, bool one_chunk_only = false) = 0;
};

// `send_file` in two halves, so that a file can be started while the one
// before still waits for its Done. `start_file` writes the hello (and the
// chaining-value layer) and starts the early lane, unless the file went or
// changed since it was hashed (then it fails as such, announcing nothing); `finish_file` does the
// rest on the same strand, telling `overlap` (if any) when the next file may
// start: when streams are handed back (lane reuse), as soon as this file's
// lanes run, since the receiver reads the next hello only after this file's
// Done and the next file's lanes start only after that; otherwise once every
// chunk is acknowledged, while the receiver still checks and commits the
// file. A started file that will not be finished is given to
// `abandon_file`, which ends its lane.
struct StartedFile;
rt::Awaitable<Result<std::shared_ptr<StartedFile>>> start_file(SendFileArgs args);
rt::Awaitable<Status> finish_file(std::shared_ptr<StartedFile> file, Overlap* overlap = nullptr);
rt::Awaitable<void> abandon_file(std::shared_ptr<StartedFile> file);

// The files of one batch in sending order, as a session hands them to
// `send_in_order`. Called on the session's strand only.
class SendOrder {
 public:
  virtual ~SendOrder() = default;
  virtual std::size_t size() const = 0;
  // The file at position `k` once no file before it is left to finish,
  // waited for as long as the session lets it wait; none leaves it out.
  virtual rt::Awaitable<std::optional<SendFileArgs>> file_when_due(std::size_t k) = 0;
  // The position up to which files are started while the one at `k` is
  // finished (see files_ahead in send_session.hpp); the files in between
  // can start at once.
  virtual std::size_t ahead_end(std::size_t k) = 0;
  // The file at position `k`, one of those `ahead_end` counted in.
  virtual SendFileArgs file_ahead(std::size_t k) = 0;
  // The file at position `k`, just past those `ahead_end` counted in, when
  // it is known already; none otherwise. It is prepared, not announced.
  virtual std::optional<SendFileArgs> file_past_ahead(std::size_t k) {
    (void)k;
    return std::nullopt;
  }
  // The file at position `k` was delivered (its Done was read).
  virtual void delivered(std::size_t k) = 0;
  // The session fails at the file at position `k`; `all_out`: it is the last
  // file and every chunk of it had reached the receiver as far as this side
  // can tell (on a QUIC link: acknowledged; only its Done was missing), so
  // the receiver may hold it all.
  virtual void failed_at(std::size_t k, bool all_out) {
    (void)k;
    (void)all_out;
  }
};

// Sends the files of `order`. They end one after another, but the next ones
// start early (see finish_file): the next file's hello, so that the
// receiver's check and commit of a file overlap the round trip that starts
// the next, and with the receiver's agreement the files ahead within
// files_ahead, so that the round trip is not paid once per file. The first
// file that fails ends the run with its error, after the files before it
// have ended; the files started after it are abandoned.
rt::Awaitable<Status> send_in_order(SendOrder& order);

// Indices whose bit is clear, ascending (bytes past the bitmap count as clear).
std::vector<std::uint64_t> missing_chunks(const std::vector<std::uint8_t>& bitmap, std::uint64_t chunk_count);
// Length of chunk `i` (0 outside the file).
std::int64_t chunk_length(const FileManifest& m, std::int64_t i);
// A fresh transfer id: 128 random bits as 32 lowercase hex digits.
std::string random_transfer_id();
// floor(256 MiB / (2 x chunk size)) clamped to 1..32.
std::uint64_t lane_cap_for(std::uint64_t chunk_size);

}  // namespace zorva::agent
