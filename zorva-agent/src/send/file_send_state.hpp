// The per-file state that the per-file sender and its lanes share.
#pragma once

#include <zorva/agent/chunk_prep.hpp>
#include <zorva/agent/send_file.hpp>

namespace zorva::agent {

struct InFlightChunk {
  rt::TimePoint sent;
  std::uint64_t link = 0;
  bool rescued = false;
};

struct AckClock {
  rt::TimePoint last_ack;
  bool has_interval = false;
  double ack_interval = 0.0;
};

using Nonce = std::array<std::uint8_t, 16>;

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
  // Raised when an acknowledgement arrives or a chunk goes back to the
  // queue, so that a lane out of work looks again at once.
  rt::Watch<std::uint64_t> wake{0};
  void poke() { wake.modify([](std::uint64_t& v) { ++v; }); }

  // Set once the receiver's resume state has filled `queue` and
  // `remaining`: a lane started before that (while the resume state is on
  // its way) opens its stream and then waits for it.
  rt::Watch<bool> started{false};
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
void requeue_chunk(FileSendState& st, std::uint64_t chunk);

}  // namespace zorva::agent
