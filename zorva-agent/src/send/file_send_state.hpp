// The per-file state that the per-file sender and its lanes share.
#pragma once

#include <zorva/agent/chunk_prep.hpp>
#include <zorva/agent/send_file.hpp>

namespace zorva::agent {

struct InFlightChunk {
  // When it went on the wire, moved on by every wait for the bandwidth
  // limit while its lane writes it: the rescue rule measures the link, not
  // the limit's share.
  rt::TimePoint sent;
  std::uint64_t link = 0;
  bool rescued = false;
  // Its link was taken for dead: a copy waits in FileSendState::again for
  // the next lane that looks for work.
  bool again = false;
  // A copy of it was written whole to a link (kept by the copies after it):
  // a chunk a lane reserved, or holds while it waits for the limit, is not.
  bool written = false;
  // Its lane holds it before its first byte (read ahead, prepared, waiting
  // for its turn or the limit): not in flight for the rescue rule.
  bool held = false;
};

// Under a bandwidth limit the lanes of one send (every file of it, those
// sent ahead too) write their chunks one at a time, in the order they came
// ready: the send's share of the limit goes to its oldest chunk, which then
// arrives whole as soon as the share allows, instead of every lane's chunk
// arriving at once and late (other receivers share the limit beside it). A
// lane whose turn it is and that makes no step for kTurnPass (its link
// stalls in a write) lets the next go beside it.
inline constexpr std::chrono::milliseconds kTurnPass{2000};
class WriteTurns {
 public:
  void join(std::uint64_t lane);
  void leave(std::uint64_t lane);
  // The lane whose turn it is was granted a piece.
  void stepped();
  // Waits for `lane`'s turn: true once it is first in line, false when the
  // one before it made no step for kTurnPass.
  rt::Awaitable<bool> wait(std::uint64_t lane);

 private:
  std::mutex m_;
  std::deque<std::uint64_t> line_;
  rt::Watch<std::uint64_t> moved_{0};
};

struct AckClock {
  rt::TimePoint last_ack;
  bool has_interval = false;
  double ack_interval = 0.0;
};

using Nonce = std::array<std::uint8_t, 16>;

// File nonces drawn from the system's random source a batch at a time: a
// send of thousands of small files asks for random bytes once per batch,
// not once per file. A nonce taken is wiped from the batch; a process forked
// meanwhile starts a batch of its own (never the parent's next nonces).
Nonce next_file_nonce();

// Shared by std::shared_ptr between send_file and every lane of the file.
// Lock order: inflight_m before link_stats->m, queue_m and ack_m.
struct FileSendState {
  std::uint64_t serial = 0;
  std::shared_ptr<transport::PeerConn> conn;
  std::optional<Nonce> redial_nonce;
  std::uint64_t chunk_size = 0;
  bool flagged = false;

  std::mutex queue_m;
  std::deque<std::uint64_t> queue;
  // Chunks whose link was lost while they were in flight (guarded by
  // queue_m): a lane sends a copy of each before it takes a new chunk. Their
  // entries stay in `inflight`, so that an acknowledgement of the first copy
  // (which may have arrived before the link died) still counts.
  std::deque<std::uint64_t> again;
  std::mutex inflight_m;
  std::map<std::uint64_t, InFlightChunk> inflight;
  std::shared_ptr<LinkStats> link_stats;
  // Live lanes of this file on each link (guarded by link_stats->m): a
  // slower link leaves the tail of the file only to links this file has a
  // lane on.
  std::vector<std::uint32_t> lanes_on_link;
  std::atomic<std::int64_t> remaining{0};
  std::mutex ack_m;
  AckClock ack;
  std::mutex rescue_m;
  rt::TimePoint last_rescue;

  std::atomic<std::uint64_t> kill_count{0};
  std::int64_t kill_after = 0;
  std::atomic<bool> kill_fired{false};
  // Test seam: the kill fires once in the life of the process rather than
  // once per file send, so that a resumed file can complete.
  bool kill_once_per_process = false;
  // Test seam: the last chunk's first record on a subflow other than the
  // control one stalls there (once in the process; see stall_for_test).
  bool stall_last_chunk = false;
  // Test seam: every read of this chunk fails as one that the disk refuses
  // (EIO); -1: none.
  std::int64_t unreadable_chunk = -1;
  // The first read of the file that failed other than by the file changing
  // or going since it was offered (guarded by read_failure_m): a failure of
  // this machine, with which the file ends.
  std::mutex read_failure_m;
  std::optional<Error> read_failure;
  // The file is no longer the one that was hashed (removed, moved away,
  // replaced, written since): a lane's read found it so, or the file's
  // watch did (see watch_source). The file ends with it at once.
  std::atomic<bool> source_moved{false};

  std::shared_ptr<TransferProgress> progress;
  std::shared_ptr<const FileSource> source;
  bool cv = false;
  std::shared_ptr<const std::vector<core::Hash>> known_cvs;
  Codec codec = Codec::None;
  CompressGate gate;
  std::atomic<std::uint8_t> zstd_level{1};
  std::atomic<std::uint64_t> alive_lanes{0};
  std::shared_ptr<ControlChannel> events;  // lane_done goes here
  std::shared_ptr<IdleLanes> idle_lanes;   // null: each lane opens its stream and closes it at the end
  // The lane goes on the control subflow (slot 0): a one-chunk file of a
  // bond, whose exchange then stays with the control stream's engine.
  bool on_control = false;
  std::atomic<bool> file_done{false};
  std::shared_ptr<WriteTurns> turns;  // the send's line (SendFileArgs::turns)
  // Raised when an acknowledgement arrives or a chunk goes back to the
  // queue, so that a lane out of work looks again at once.
  rt::Watch<std::uint64_t> wake{0};
  void poke() { wake.modify([](std::uint64_t& v) { ++v; }); }

  // Set once the receiver's resume state has filled `queue` and
  // `remaining`: a lane started before that (while the resume state is on
  // its way) opens its stream and then waits for it.
  rt::Watch<bool> started{false};
  // The file's one record goes before the resume state: `started` is set as
  // soon as its hello is out.
  bool record_before_resume = false;
  // The receiver's resume state came. Until then a record sent before it
  // waits at the receiver for its file's turn, not on the link: its late
  // acknowledgement is no stall, and it is not sent again.
  std::atomic<bool> resume_in{false};
  // The first chunk's preparation, begun with the file (guarded by queue_m):
  // the lane that takes that chunk takes this job instead of starting one.
  std::optional<std::pair<std::uint64_t, PrepJob>> early_prep;

  PrepInputs prep_inputs() {
    return PrepInputs{source, cv, codec, &gate, &zstd_level, progress.get(), known_cvs};
  }
};

// One lane: sends chunks of the file over its own stream until every chunk
// is acknowledged; reports LaneDone{serial, lost} on `events` when it ends.
rt::Awaitable<void> run_lane(std::shared_ptr<FileSendState> st);

// One heartbeat line of the debug monitor: queue length, remaining, in-flight
// count and the link records, each table probed with a non-blocking lock
// ("WEDGED" / "links=WEDGED" when held).
std::string heartbeat_line(FileSendState& st);
// Starts the debug monitor thread (detached); it prints a heartbeat line
// every 5 s until `file_done` is set.
void start_debug_monitor(std::shared_ptr<FileSendState> st);

// Lane operations (exposed for tests).
// A lane of the file on `link` from construction to destruction.
class LaneMark {
 public:
  LaneMark(FileSendState& st, std::uint64_t link);
  LaneMark(const LaneMark&) = delete;
  LaneMark& operator=(const LaneMark&) = delete;
  ~LaneMark();

 private:
  FileSendState& st_;
  std::uint64_t link_;
};

// Chunks a secondary link may hold before its first rate sample: enough to
// keep a fast link busy for the second the sample takes, few enough that a
// slow one holds little of a file's tail.
inline constexpr std::int64_t kLaneStartWindow = 4;

bool may_take_more(FileSendState& st, std::uint64_t link);
bool try_reserve(FileSendState& st, std::uint64_t link, std::uint64_t chunk);
// A chunk reserved on `link` and never sent whole goes back to the queue,
// unless it is no longer that link's to give back: acknowledged, or taken
// for another copy since (`copy`: the lane's chunk is itself a copy).
void requeue_chunk(FileSendState& st, std::uint64_t chunk, std::uint64_t link, bool copy = false);

// Lane rules (pure).
// Seconds without an acknowledgement that make a stall: three ack
// intervals, kept within 3 to 6 s; 12 s before an interval is known.
double stall_threshold_secs(const AckClock& ack);

// The chunk a lane out of work sends again after a stall.
struct StallPick {
  // A rescue: a copy on a stream of its own over `target`, the fastest other
  // link that is not rescuing (the control link 0 counts without a rate),
  // of the oldest chunk in flight longer than its link's limit (twice its
  // in-flight chunks' worth of time at its rate, within 3 to 30 s; 3 s
  // without a rate). `halve_holder`: the holder, not the control link, has
  // more in flight than its window, and its rate is halved once the rescue
  // went out.
  std::optional<std::uint64_t> rescue;
  // Without a rescue: a copy on this lane of the oldest chunk in flight for
  // over 3 s.
  std::optional<std::uint64_t> duplicate;
  std::uint64_t holder = 0;  // the link the chosen chunk is in flight on
  std::uint64_t target = 0;
  bool halve_holder = false;
};
// Rescues only when `can_rescue` (the file's streams are tagged). A chunk its
// lane still holds (InFlightChunk::held) is never chosen.
StallPick pick_stalled(const std::map<std::uint64_t, InFlightChunk>& inflight, const std::vector<LinkStat>& links,
                       double chunk_size, rt::TimePoint now, bool can_rescue);

// The chunks to send again once `lost_link` is taken for dead: every chunk
// in flight on it whose copy is not already waiting, in index order. Their
// entries stay: the receiver acknowledges a chunk once, so the first copy's
// acknowledgement (on its way, or never) must still find its entry. Pure.
std::vector<std::uint64_t> chunks_to_send_again(const std::map<std::uint64_t, InFlightChunk>& inflight,
                                                std::uint64_t lost_link);

// File rules (pure).
// What one file's sending uses, from its manifest and the session's terms.
struct FileChoiceInputs {
  bool redial = false;  // the receiver takes tagged streams
  bool cv = false;      // chaining-value mode agreed
  bool fec = false;     // datagram mode agreed
  std::optional<std::size_t> datagram_size;  // the link's largest datagram, when it has datagrams
  Codec codec = Codec::None;
  std::optional<std::size_t> file_cvs;  // chaining values at hand for the file's layer
  std::uint64_t subflows = 1;
  std::uint64_t streams_per_subflow = 8;
  bool streams_fixed = false;  // set by the user: kept
  // The least round trip of a direct QUIC link's connection; 0: not such a
  // link, or not measured.
  std::uint64_t direct_quic_min_rtt_ns = 0;
};
struct FileChoices {
  bool cv = false;
  bool fec = false;
  Codec codec = Codec::None;  // none in datagram mode
  bool cv_layer = false;      // the chaining values go to the receiver before the records
  std::uint64_t subflows = 1;
  std::uint64_t lane_cap = 1;
  std::uint64_t lanes = 1;  // announced in the hello
  std::uint64_t streams_per_subflow = 8;  // lane_streams_per_subflow
};
FileChoices choose_for_file(const FileManifest& m, const FileChoiceInputs& in);

// A direct QUIC link whose least round trip is under this is a short path
// (this machine, a LAN).
inline constexpr std::uint64_t kShortPathRttNs = 5'000'000;
// Lanes per subflow of a bond of direct QUIC subflows on a short path.
inline constexpr std::uint64_t kShortBondStreamsPerSubflow = 2;
// The lanes a file runs per subflow: `configured`, or on a bond of at least
// two direct QUIC subflows over a short path (`direct_quic_min_rtt_ns`
// under kShortPathRttNs; 0: not such a link or not measured) at most
// kShortBondStreamsPerSubflow, unless the user `fixed` the count. There a
// lane is not waiting for round trips: eight per subflow (32 streams on four
// subflows, against the eight connections of HTTPS) split each subflow's
// receive window eight ways, so readers woke for part-pieces that were
// copied, and 32 writers took turns at the file; each of those hand-offs
// waits for a CPU on a busy machine. Two per subflow ran 8-21 % faster
// beside a CPU load at the same CPU per byte. A long path keeps its eight
// (there streams keep the window full across the round trip and a loss
// stalls one of many). Pure.
std::uint64_t lane_streams_per_subflow(std::uint64_t configured, bool fixed, std::uint64_t subflows,
                                       std::uint64_t direct_quic_min_rtt_ns);

// What a file starts before its resume state: the first chunk's preparation
// (`prepare`), its first lane (`lane`, unless `idle` streams given back by
// the files before will take the work), and its one record
// (`before_resume`).
struct EarlyStart {
  bool prepare = false;
  bool lane = false;
  bool before_resume = false;
};
EarlyStart early_start_for(bool tagged, bool test_kill, bool ahead, const FileManifest& m, std::size_t idle);

// The chaining-value layer's frame: the file's catalog index and chunk
// count (big-endian, 4 bytes each), then the values.
transport::Bytes cv_layer_body(std::uint32_t catalog_index, std::uint32_t chunk_count,
                               const std::vector<core::Hash>& cvs);

// Whether a lane's stream tag leaves with its first record, in one write
// (one record of the secure channel, one system call): once the file has
// started, or when that record goes before the resume state (the file starts
// as soon as its hello is out). Otherwise the tag goes at once, so that the
// receiver parks the stream while the resume state is on its way; the test
// kill always writes it at once.
bool tag_with_first_record(bool started, bool record_before_resume, bool test_kill);

// Lanes started once the resume state is in, `missing` chunks left.
std::uint64_t lanes_to_start(bool tagged, std::uint64_t lanes, std::size_t missing);

// What an ended lane leads to: a replacement when its link was lost while
// chunks remain and redials are left; the file's failure when chunks remain
// and no lane is `alive`.
enum class LaneEnd { None, Redial, Fail };
LaneEnd lane_end_action(bool lost, std::int64_t remaining, std::int64_t redials_left, std::uint64_t alive);

// Lanes added for `growth` subflows bonded mid-file: streams_per_subflow for
// each, within the lane cap, while more chunks remain than one subflow's
// streams.
std::uint64_t lanes_for_bond(std::uint64_t growth, std::uint64_t streams_per_subflow, std::int64_t remaining,
                             std::uint64_t lane_cap, std::uint64_t alive);

// The receiver's Done: success, the root-hash mismatch, or a body that
// does not parse ("bad Done from peer: ...").
Status done_status(std::string_view body);

}  // namespace zorva::agent
