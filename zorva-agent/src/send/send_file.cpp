#include "send/file_send_state.hpp"

#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fec_datagrams.hpp>
#include <zorva/agent/send_session.hpp>
#include <zorva/agent/session_env.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/signal/texts.hpp>
#include <zorva/transport/quic_endpoint.hpp>

#include <zorva/core/console_lines.hpp>
#include <zorva/core/random_batch.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <random>

#include <fmt/format.h>
#include <sodium.h>

namespace zorva::agent {

namespace {

using namespace std::chrono_literals;

std::atomic<std::uint64_t> g_file_serial{1};

// The least round trip of the file's link when it is a direct QUIC path
// (0 otherwise, or not measured yet).
std::uint64_t direct_quic_min_rtt(const SendFileArgs& a) {
  if (!a.direct_quic || !a.conn) return 0;
  const auto q = a.conn->quic_connection();
  return q ? q->stats().min_rtt_ns : 0;
}

std::string hex_of(const Nonce& n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto b : n) {
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

bool is_pow2(std::int64_t v) { return v > 0 && (v & (v - 1)) == 0; }

rt::Awaitable<void> read_frames(std::unique_ptr<transport::PeerRecv> recv, std::shared_ptr<ControlChannel> out) {
  for (;;) {
    auto f = co_await transport::read_frame(*recv);
    const bool ok = f.has_value();
    if (!co_await out->send(ControlEvent(std::move(f))) || !ok) co_return;
  }
}

// Updates the link's rate estimate and the ack clock for one acknowledged
// chunk. Called with inflight_m held.
void account_ack(FileSendState& st, const InFlightChunk& e, std::int64_t len, rt::TimePoint now) {
  const auto rtt = now - e.sent;
  {
    std::lock_guard lk(st.link_stats->m);
    auto& l = st.link_stats->at(e.link);
    --l.inflight;
    if (!(e.rescued && l.rate > 0)) {
      if (!l.window_start || now - *l.window_start > 5s) {
        l.window_start = now - std::max<rt::Duration>(rtt, 250ms);
        l.window_bytes = 0;
      }
      l.window_bytes += static_cast<double>(std::max<std::int64_t>(len, 1));
      const auto span = now - *l.window_start;
      if (span >= 1s) {
        const double sample = l.window_bytes / std::chrono::duration<double>(span).count();
        l.rate = l.rate <= 0 ? sample : 0.7 * l.rate + 0.3 * sample;
        l.window_start = now;
        l.window_bytes = 0;
      }
    }
  }
  st.remaining.fetch_sub(1);
  st.progress->done_chunks += 1;
  st.progress->done_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(len, 0));
  st.progress->moved_bytes += static_cast<std::uint64_t>(std::max<std::int64_t>(len, 0));
  std::lock_guard lk(st.ack_m);
  double gap = std::chrono::duration<double>(now - st.ack.last_ack).count();
  if (st.ack.has_interval && st.ack.ack_interval > 0) gap = 0.7 * st.ack.ack_interval + 0.3 * gap;
  st.ack.last_ack = now;
  st.ack.has_interval = true;
  st.ack.ack_interval = gap;
}

// How long the next file waits for this one's lanes to give their streams
// back once every chunk is acknowledged (a lane still sending a rescue copy
// is not waited for).
constexpr auto kLaneReturnWait = 100ms;

// How often the file being sent is looked at: a file removed, moved away,
// replaced or written at the host ends its sending within about this long,
// whether or not a lane reads it then (lanes held back by the bandwidth
// limit, or with every chunk in flight, read nothing for seconds).
constexpr auto kSourceWatchPeriod = 500ms;

// Whether the file's source is watched while it is sent. A file of one
// chunk is not: its one read looks at the file after it.
bool source_watched(const FileSendState& st, std::int64_t chunk_count) {
  return st.source && st.source->hashed && chunk_count > 1;
}

// Looks at the file's source until it has moved (or the task is dropped
// with the file), and marks the file then.
rt::Awaitable<void> watch_source(std::shared_ptr<FileSendState> st) {
  for (;;) {
    co_await rt::sleep_for(kSourceWatchPeriod);
    // Named first: a capturing temporary in an await expression is
    // destroyed twice by GCC 12.
    auto look = [src = st->source] { return source_unmoved(*src); };
    const bool unmoved = co_await rt::run_blocking(std::move(look));
    if (!unmoved) {
      st->source_moved = true;
      st->poke();
      co_return;
    }
  }
}

// Whether the file's source moved before every chunk of it was
// acknowledged. Once the receiver holds each chunk (checked against the
// hashes the file was offered with), what the file became since changes
// nothing: it commits the file and its Done follows, and both sides count
// the file as delivered.
bool moved_before_received(const FileSendState& st) { return st.source_moved.load() && st.remaining.load() > 0; }

// How a file ends whose source moved while it was sent: the session names
// the file, the link is closed at once, and the receiver dials again for
// the rest (of the transient kind, so that the session's end is that one).
Error source_moved_error() {
  return core::error_as(ErrorCode::ConnectionLost, std::string(texts::kHostedSourceChanged));
}

// Whether the file's source went or changed since it was hashed: one look
// on the blocking pool (an unwatched source never has).
rt::Awaitable<bool> source_moved_now(std::shared_ptr<const FileSource> src) {
  if (!src || !src->hashed) co_return false;
  auto look = [src = std::move(src)] { return !source_unmoved(*src); };
  co_return co_await rt::run_blocking(std::move(look));
}

// Whether the file's source went or changed since it was hashed, as the
// preparation that looked at it found (`prep`, when one did), else as a look
// of its own finds. A preparation that failed otherwise (an unreadable
// file) leaves the judgement to that look, and the failure to the lane.
rt::Awaitable<bool> moved_before_announce(std::shared_ptr<const FileSource> src, std::optional<PrepJob> prep) {
  if (prep) {
    const Status s = co_await prep->settled();
    if (s) co_return false;
    if (s.error().code == ESTALE || s.error().code == ENOENT) co_return true;
  }
  co_return co_await source_moved_now(std::move(src));
}

// Waits until every lane has ended or `deadline` has passed.
rt::Awaitable<void> join_lanes_until(std::vector<rt::Task>& lanes, rt::TimePoint deadline) {
  for (auto& t : lanes)
    if (!co_await t.join_until(deadline)) co_return;
}

rt::Awaitable<void> resume_wait_heartbeat() {
  for (;;) {
    co_await rt::sleep_for(5s);
    core::console_write(stderr, "[mc-debug] hb PARKED-AT-RESUMESTATE\n");
  }
}

// The FEC pump's view of this file: datagrams out, control frames in from
// the session's control channel.
class FecPumpIo final : public FecSendIo {
 public:
  FecPumpIo(std::shared_ptr<DatagramLink> link, std::shared_ptr<TransferProgress> progress, const Nonce& nonce,
            std::shared_ptr<ControlChannel> control, const FileManifest& m)
      : link_(std::move(link)), progress_(std::move(progress)), nonce_(nonce), control_(std::move(control)), m_(m) {}
  rt::Awaitable<Status> send_batch(std::uint64_t chunk_index, const FecPacketBatch& batch,
                                   std::uint64_t drop_every) override {
    return send_fec_datagrams(*link_, progress_.get(), nonce_, chunk_index, batch, drop_every,
                              FEC_FIRST_BATCH_QUEUE);
  }
  // Repairs queue behind at most FEC_FIRST_BATCH_QUEUE bytes of first batches.
  rt::Awaitable<Status> send_repair(std::uint64_t chunk_index, const FecPacketBatch& batch) override {
    return send_fec_datagrams(*link_, progress_.get(), nonce_, chunk_index, batch, 0);
  }
  rt::Awaitable<Result<FecControlFrame>> read_frame() override {
    for (;;) {
      auto ev = co_await control_->recv();
      if (!ev) co_return fail("control stream closed");
      auto* fr = std::get_if<Result<transport::Frame>>(&*ev);
      if (!fr) continue;
      if (!*fr) co_return unexpected((*fr).error());
      co_return FecControlFrame{(*fr)->kind, std::string((*fr)->body.begin(), (*fr)->body.end())};
    }
  }
  void on_chunk_sent(std::uint64_t index, std::uint64_t length) override {
    (void)index;
    progress_->add_done(1, static_cast<std::int64_t>(length));
  }

 private:
  std::shared_ptr<DatagramLink> link_;
  std::shared_ptr<TransferProgress> progress_;
  Nonce nonce_;
  std::shared_ptr<ControlChannel> control_;
  FileManifest m_;
};

// A lane of the file's first lanes. The lane of a file of one chunk runs
// beside the file's task: its hand-offs with the control loop (resume state,
// acknowledgement, lane end) then stay on one thread. The lanes of a larger
// file run in parallel.
rt::Task spawn_lane(rt::Executor ex, std::shared_ptr<FileSendState> st, const FileManifest& m) {
  if (m.chunk_count <= 1) return rt::spawn_beside(std::move(ex), run_lane(std::move(st)));
  return rt::spawn(std::move(ex), run_lane(std::move(st)));
}

}  // namespace

rt::Task spawn_control_reader(rt::Executor ex, std::unique_ptr<transport::PeerRecv> recv,
                              std::shared_ptr<ControlChannel> out) {
  // Beside the session that waits on the channel: a frame read wakes the
  // session's thread once, not the reader's and then the session's.
  return rt::spawn_beside(std::move(ex), read_frames(std::move(recv), std::move(out)));
}

std::vector<std::uint64_t> missing_chunks(const std::vector<std::uint8_t>& bm, std::uint64_t chunk_count) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < chunk_count; ++i) {
    const std::uint64_t byte = i / 8;
    const bool held = byte < bm.size() && (bm[byte] >> (7 - i % 8)) & 1;
    if (!held) out.push_back(i);
  }
  return out;
}

std::int64_t chunk_length(const FileManifest& m, std::int64_t i) {
  if (i < 0 || i >= m.chunk_count) return 0;
  if (i == m.chunk_count - 1) return m.size - (m.chunk_count - 1) * m.chunk_size;
  return m.chunk_size;
}

std::uint64_t lane_cap_for(std::uint64_t chunk_size) {
  const std::uint64_t cap = 268'435'456ull / (2 * std::max<std::uint64_t>(chunk_size, 1));
  return std::clamp<std::uint64_t>(cap, 1, 32);
}

std::size_t files_ahead(const std::vector<std::uint64_t>& sizes, bool agreed, const AheadLimits& limits) {
  if (sizes.empty()) return 0;
  if (!agreed) return 1;
  std::size_t n = 0;
  std::uint64_t bytes = 0;
  for (auto size : sizes) {
    if (n >= limits.files) break;
    if (size > limits.bytes - std::min(bytes, limits.bytes)) break;
    bytes += size;
    ++n;
  }
  return std::max<std::size_t>(n, 1);
}

bool record_before_resume(bool agreed, const FileManifest& m) {
  return agreed && m.chunk_count == 1 && m.size >= 0 && m.size <= 1'048'576;
}

Nonce next_file_nonce() {
  struct FileNonces;
  return core::next_batched_random<Nonce, FileNonces>();
}

std::string random_transfer_id() {
  std::uint8_t b[16];
  randombytes_buf(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += kHex[x >> 4];
    s += kHex[x & 15];
  }
  return s;
}

FileChoices choose_for_file(const FileManifest& m, const FileChoiceInputs& in) {
  FileChoices c;
  c.cv = in.cv && m.chunk_size >= 1024 && is_pow2(m.chunk_size) && m.chunk_count >= 2 && m.chunk_count <= 4'194'304;
  c.fec = in.redial && in.fec && m.chunk_size <= 4'194'304 && in.datagram_size &&
          fec_sender_may_use(true, true, static_cast<std::uint64_t>(m.chunk_size), *in.datagram_size);
  c.codec = c.fec ? Codec::None : in.codec;
  c.cv_layer = !c.fec && c.cv && in.file_cvs == static_cast<std::size_t>(m.chunk_count) && m.chunk_count <= 524'287;
  c.subflows = std::max<std::uint64_t>(in.subflows, 1);
  c.lane_cap = lane_cap_for(static_cast<std::uint64_t>(m.chunk_size));
  c.streams_per_subflow =
      lane_streams_per_subflow(in.streams_per_subflow, in.streams_fixed, c.subflows, in.direct_quic_min_rtt_ns);
  // More lanes than chunks would only open streams that never carry one.
  c.lanes = std::min({c.lane_cap, c.subflows * c.streams_per_subflow,
                      std::max<std::uint64_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(m.chunk_count, 0)), 1)});
  return c;
}

std::uint64_t lane_streams_per_subflow(std::uint64_t configured, bool fixed, std::uint64_t subflows,
                                       std::uint64_t direct_quic_min_rtt_ns) {
  if (fixed || subflows < 2 || direct_quic_min_rtt_ns == 0 || direct_quic_min_rtt_ns >= kShortPathRttNs)
    return configured;
  return std::min(configured, kShortBondStreamsPerSubflow);
}

EarlyStart early_start_for(bool tagged, bool test_kill, bool ahead, const FileManifest& m, std::size_t idle) {
  EarlyStart e;
  // Only a tagged stream may come early: an untagged one would be counted
  // by the receiver as a stream of whatever file it is receiving.
  e.prepare = tagged && m.chunk_count >= 1 && !test_kill;
  e.before_resume = e.prepare && record_before_resume(ahead, m);
  // A stream left by the file before needs no opening: the lanes then take
  // those streams once the resume state is in.
  e.lane = e.prepare && (idle == 0 || e.before_resume);
  return e;
}

transport::Bytes cv_layer_body(std::uint32_t catalog_index, std::uint32_t chunk_count,
                               const std::vector<core::Hash>& cvs) {
  transport::Bytes body(8);
  for (int k = 0; k < 4; ++k) {
    body[k] = static_cast<std::uint8_t>(catalog_index >> (24 - 8 * k));
    body[4 + k] = static_cast<std::uint8_t>(chunk_count >> (24 - 8 * k));
  }
  for (const auto& h : cvs) body.insert(body.end(), h.begin(), h.end());
  return body;
}

bool tag_with_first_record(bool started, bool record_before_resume, bool test_kill) {
  return !test_kill && (started || record_before_resume);
}

std::uint64_t lanes_to_start(bool tagged, std::uint64_t lanes, std::size_t missing) {
  // Tagged streams reach the receiver by their tag, so only as many lanes
  // start as there are chunks left to send; untagged ones are counted by the
  // receiver, which waits for every stream the hello announced.
  return tagged ? std::min<std::uint64_t>(lanes, missing) : lanes;
}

LaneEnd lane_end_action(bool lost, std::int64_t remaining, std::int64_t redials_left, std::uint64_t alive) {
  if (lost && remaining >= 1 && redials_left > 0) return LaneEnd::Redial;
  if (remaining >= 1 && alive == 0) return LaneEnd::Fail;
  return LaneEnd::None;
}

std::uint64_t lanes_for_bond(std::uint64_t growth, std::uint64_t streams_per_subflow, std::int64_t remaining,
                             std::uint64_t lane_cap, std::uint64_t alive) {
  if (!(static_cast<std::int64_t>(streams_per_subflow) < remaining)) return 0;
  const std::int64_t room = static_cast<std::int64_t>(lane_cap) - static_cast<std::int64_t>(alive);
  return std::min<std::uint64_t>(room < 0 ? 0 : static_cast<std::uint64_t>(room), growth * streams_per_subflow);
}

Status done_status(std::string_view body) {
  auto d = signal::parse_done(body);
  if (!d) return fail("bad Done from peer: " + d.error().text);
  if (d->ok) return Status{};
  return fail(std::string(signal::texts::kMsgReceiverRootMismatch));
}

// What a file's sending chose for it before its hello: kept from its
// beginning through its end.
struct FileChosen {
  SendFileArgs a;
  std::optional<Nonce> nonce;
  FileChoices c;
  bool debug = false;
  std::uint64_t serial = 0;
  std::shared_ptr<FileSendState> st;
};

// A file whose hello is on its way: what the rest of its sending needs.
struct StartedFile : FileChosen {
  std::vector<rt::Task> lane_tasks;  // the early lane, if any
  bool before_resume = false;        // its record went before the resume state
  rt::TimePoint announced;           // its source was looked at and its hello sent
};

namespace {

// The lane state, made before the hello so that the first lane can open its
// stream and the first chunk be read while the resume state is on its way
// (the receiver parks a tagged stream that comes before it asked).
std::shared_ptr<FileSendState> lane_state(const SendFileArgs& a, const FileChoices& c,
                                          const std::optional<Nonce>& nonce, std::uint64_t serial) {
  const FileManifest& m = a.manifest;
  auto st = std::make_shared<FileSendState>();
  st->serial = serial;
  st->conn = a.conn;
  st->redial_nonce = nonce;
  st->chunk_size = static_cast<std::uint64_t>(m.chunk_size);
  st->flagged = c.codec != Codec::None;
  st->link_stats = a.link_stats ? a.link_stats : std::make_shared<LinkStats>();
  st->turns = a.turns ? a.turns : std::make_shared<WriteTurns>();
  // Only a number arms a seam: a blank or a word leaves it off.
  st->kill_after = test_number("ZORVA_TEST_KILL_SUBFLOW_AFTER", 1).value_or(0);
  st->kill_once_per_process = test_number("ZORVA_TEST_KILL_SUBFLOW_ONCE", 1, 1).has_value();
  st->stall_last_chunk = test_number("ZORVA_TEST_STALL_LAST_CHUNK", 1, 1).has_value();
  st->unreadable_chunk = test_number("ZORVA_TEST_UNREADABLE_CHUNK", 0).value_or(-1);
  st->progress = a.progress;
  st->source = a.source;
  st->cv = c.cv;
  if (a.offer_cvs && a.offer_cvs->size() == static_cast<std::size_t>(m.chunk_count)) st->known_cvs = a.offer_cvs;
  st->codec = c.codec;
  init_compress_gate(st->gate, m.name, c.codec != Codec::None && env_switch_default_on("ZORVA_COMPRESS_GATE"));
  st->zstd_level = static_cast<std::uint8_t>(zstd_level_for(a.level_index));
  st->events = a.control;
  if (nonce) st->idle_lanes = a.idle_lanes;
  // A one-chunk file waits a round trip for its resume state and another
  // for its acknowledgement; on the control subflow, whose engine shares
  // the session's thread (EngineHome::context_thread), those steps cross
  // no thread. Larger files spread over the other subflows.
  st->on_control = m.chunk_count <= 1 && c.subflows > 1 && st->kill_after < 1;
  return st;
}

// A small file started ahead of its turn sends its one record now, on a
// stream given back by the files before or a new one: the receiver parks it
// under the file's tag until it takes the file.
void queue_before_resume(FileSendState& st) {
  {
    std::lock_guard lk(st.queue_m);
    st.queue.assign({0});
  }
  st.record_before_resume = true;
  st.remaining = 1;
  st.ack.last_ack = rt::SteadyClock::now();
  st.last_rescue = st.ack.last_ack;
}

signal::Hello hello_for(const SendFileArgs& a, const FileChoices& c, const std::optional<Nonce>& nonce) {
  signal::Hello hello;
  hello.transfer_id = a.transfer_id;
  hello.manifest = a.manifest;
  hello.streams = static_cast<std::int64_t>(c.lanes);
  if (nonce) hello.file_nonce = hex_of(*nonce);
  hello.codec = std::string(codec_name(c.codec));
  hello.cv = c.cv;
  hello.cv_layer = c.cv_layer;
  hello.fec = c.fec;
  return hello;
}

// The hello, and the chaining-value layer when the file has one.
rt::Awaitable<Status> send_hello(const SendFileArgs& a, const signal::Hello& hello) {
  if (peer_fault_setting() == PeerFault::WithholdHello) co_return Status{};
  const std::string body = signal::hello_to_json(hello);
  if (auto w = co_await transport::write_frame(*a.control_send, transport::FrameKind::Hello, core::as_bytes(body)); !w)
    co_return fail("send hello: " + w.error().text);
  if (!hello.cv_layer) co_return Status{};
  const auto layer = cv_layer_body(a.catalog_index, static_cast<std::uint32_t>(a.manifest.chunk_count), *a.file_cvs);
  if (auto w = co_await transport::write_frame(*a.control_send, transport::FrameKind::CvLayer, layer); !w)
    co_return fail("send cv layer: " + w.error().text);
  co_return Status{};
}

// A file begun ahead of its hello: its choices and lane state are made, and
// the preparation of its first chunk, which looks at a small file's source,
// runs on the blocking pool meanwhile.
struct BegunFile : FileChosen {
  std::size_t position = 0;  // in the order
  std::optional<PrepJob> look;  // the preparation that looks at the source, when one does
};

std::shared_ptr<BegunFile> begin_file(std::size_t position, SendFileArgs a) {
  auto b = std::make_shared<BegunFile>();
  b->position = position;
  const FileManifest& m = a.manifest;
  if (a.redial) b->nonce = next_file_nonce();
  FileChoiceInputs in;
  in.redial = a.redial;
  in.cv = a.cv;
  in.fec = a.fec;
  if (a.datagrams) in.datagram_size = a.datagrams->max_datagram_size();
  in.codec = a.codec;
  if (a.file_cvs) in.file_cvs = a.file_cvs->size();
  in.subflows = a.conn->subflow_count();
  in.streams_per_subflow = a.streams_per_subflow;
  in.streams_fixed = a.streams_fixed;
  in.direct_quic_min_rtt_ns = direct_quic_min_rtt(a);
  b->c = choose_for_file(m, in);
  b->debug = std::getenv("ZORVA_DEBUG_MC") != nullptr;
  if (b->debug)
    core::console_printf(stderr, "[mc-debug] file start: subflows=%llu workers=%llu chunks=%lld\n",
                         (unsigned long long)b->c.subflows, (unsigned long long)b->c.lanes, (long long)m.chunk_count);
  b->serial = g_file_serial.fetch_add(1);
  if (!b->c.fec) b->st = lane_state(a, b->c, b->nonce, b->serial);
  std::shared_ptr<FileSendState>& st = b->st;
  // Whether the first chunk is prepared early does not hang on the streams
  // left idle, which are counted when the file is announced.
  const EarlyStart early = early_start_for(st && b->nonce, st && st->kill_after >= 1, a.ahead, m, 0);
  if (early.prepare) {
    // A file of one chunk is looked at by the preparation of that chunk,
    // which reads the file anyway: one trip to the blocking pool a small
    // file, made while the files before it go.
    PrepInputs prep = st->prep_inputs();
    prep.look_first = a.look_before_announce && m.chunk_count == 1;
    st->early_prep.emplace(0, PrepJob::start(prep, 0, st));
    if (prep.look_first) b->look = st->early_prep->second;
  }
  b->a = std::move(a);
  return b;
}

// The rest of start_file for a begun file. `returning_lanes` stands for the
// file's own (SendFileArgs::returning_lanes).
rt::Awaitable<Result<std::shared_ptr<StartedFile>>> announce_file(std::shared_ptr<BegunFile> b,
                                                                  std::uint64_t returning_lanes) {
  SendFileArgs& a = b->a;
  const FileManifest& m = a.manifest;
  std::shared_ptr<FileSendState>& st = b->st;
  // A file that went or changed since it was hashed is not announced (the
  // receiver would show it started): its turn ends the attempt as one that
  // moves while it is sent does, and the next catalog names it.
  if (a.look_before_announce && co_await moved_before_announce(a.source, b->look))
    co_return unexpected(source_moved_error());
  auto ex = co_await boost::asio::this_coro::executor;
  std::vector<rt::Task> lane_tasks;
  // Streams left by the files before, or still sending for the file before
  // and handed back before this file's lanes start.
  const std::size_t idle = st && st->idle_lanes ? st->idle_lanes->size() + returning_lanes : 0;
  const EarlyStart early = early_start_for(st && b->nonce, st && st->kill_after >= 1, a.ahead, m, idle);
  if (early.before_resume) queue_before_resume(*st);
  if (early.lane) {
    st->alive_lanes = 1;
    lane_tasks.push_back(spawn_lane(ex, st, m));
  }
  const signal::Hello hello = hello_for(a, b->c, b->nonce);
  if (auto sent = co_await send_hello(a, hello); !sent) co_return unexpected(std::move(sent).error());
  // Streams left by the files before need no new connection.
  if (idle < b->c.lanes) a.conn->warm_lanes(b->c.lanes - idle);

  auto f = std::make_shared<StartedFile>();
  static_cast<FileChosen&>(*f) = std::move(static_cast<FileChosen&>(*b));
  f->lane_tasks = std::move(lane_tasks);
  f->before_resume = early.before_resume;
  f->announced = rt::SteadyClock::now();
  // After the hello: the record must not reach the receiver before it.
  if (early.before_resume) f->st->started.set(true);
  co_return f;
}

}  // namespace

rt::Awaitable<Result<std::shared_ptr<StartedFile>>> start_file(SendFileArgs a) {
  const std::uint64_t returning = a.returning_lanes;
  auto begun = begin_file(0, std::move(a));
  co_return co_await announce_file(std::move(begun), returning);
}

namespace {

// A lane's end seen on the control channel: true for one of the file
// `serial`; one of a file started after it goes to `strays` (when kept),
// one of an earlier file is dropped.
bool lane_end_of(const LaneDone& done, std::uint64_t serial, std::vector<LaneDone>* strays) {
  if (done.file == serial) return true;
  if (strays && done.file > serial) strays->push_back(done);
  return false;
}

// Ends of this file's early lane that the previous file's wait saw; the
// ends of this file and the earlier ones leave `strays`.
std::vector<LaneDone> take_strays(std::vector<LaneDone>* strays, std::uint64_t serial) {
  std::vector<LaneDone> mine;
  if (!strays) return mine;
  for (const auto& d : *strays)
    if (d.file == serial) mine.push_back(d);
  std::erase_if(*strays, [serial](const LaneDone& d) { return d.file <= serial; });
  return mine;
}

// The receiver's resume state: the bitmap of the chunks it holds (empty
// when none). Lanes of this file that end meanwhile go to `early_ends`.
rt::Awaitable<Result<std::vector<std::uint8_t>>> await_resume_state(SendFileArgs& a, std::uint64_t serial,
                                                                    std::vector<LaneDone>& early_ends, bool debug) {
  rt::Task heartbeat;
  if (debug) heartbeat = rt::spawn(co_await boost::asio::this_coro::executor, resume_wait_heartbeat());
  const auto resume_wait = peer_answer_timeout_secs();
  const auto resume_deadline = rt::SteadyClock::now() + std::chrono::seconds(resume_wait);
  for (;;) {
    auto waited = co_await a.control->recv_until(resume_deadline);
    if (waited.status == rt::RecvStatus::Timeout)
      co_return fail("read resume: the receiver sent no resume state within " + std::to_string(resume_wait) + "s");
    if (waited.status != rt::RecvStatus::Ok) co_return fail("read resume: control stream closed");
    auto ev = std::move(waited.value);
    if (auto* done = std::get_if<LaneDone>(&*ev)) {
      if (lane_end_of(*done, serial, a.strays.get())) early_ends.push_back(*done);
      continue;
    }
    auto& fr = std::get<Result<transport::Frame>>(*ev);
    if (!fr) co_return fail("read resume: " + fr.error().text);
    const std::string_view body(reinterpret_cast<const char*>(fr->body.data()), fr->body.size());
    if (fr->kind == 3) continue;
    if (fr->kind == 5) co_return fail_peer_said(body);
    if (fr->kind != 2) co_return fail("expected ResumeState");
    auto rs = signal::parse_resume_state(body);
    if (!rs) co_return unexpected(std::move(rs).error());
    heartbeat.cancel();
    if (rs->have_bitmap) co_return std::move(*rs->have_bitmap);
    co_return std::vector<std::uint8_t>{};
  }
}

// The chunks left to send once the bitmap checks out; those the receiver
// holds count as done (and resumed).
Result<std::vector<std::uint64_t>> chunks_left(const std::vector<std::uint8_t>& bitmap, const FileManifest& m,
                                               TransferProgress& progress) {
  if (!bitmap.empty()) {
    if (auto ok = signal::check_resume_bitmap(bitmap, m.chunk_count); !ok)
      return fail(std::string(signal::texts::kMsgInvalidResumeBitmap));
  }
  auto missing = missing_chunks(bitmap, static_cast<std::uint64_t>(m.chunk_count));
  std::int64_t missing_bytes = 0;
  for (auto i : missing) missing_bytes += chunk_length(m, static_cast<std::int64_t>(i));
  // Resumed before done, as a receive counts them (never seen as moved).
  progress.resumed_bytes += static_cast<std::uint64_t>(m.size - missing_bytes);
  progress.done_chunks += static_cast<std::uint64_t>(m.chunk_count) - missing.size();
  progress.done_bytes += static_cast<std::uint64_t>(m.size - missing_bytes);
  return missing;
}

// The file in datagrams with repair packets instead of lanes.
// The next file's hello goes once every chunk is acknowledged (`overlap`),
// as with lanes.
rt::Awaitable<Status> send_by_fec(const SendFileArgs& a, const Nonce& nonce, const std::vector<std::uint64_t>& missing,
                                  Overlap* overlap) {
  const FileManifest& m = a.manifest;
  FecPumpIo io(a.datagrams, a.progress, nonce, a.control, m);
  FecSendPumpArgs pa;
  pa.source = std::make_shared<FileFecSource>(a.source);
  pa.queue.assign(missing.begin(), missing.end());
  pa.workers = static_cast<unsigned>(std::clamp<std::uint64_t>(a.streams_per_subflow, 1, 4));
  pa.overhead_pct = fec_overhead_percent(std::getenv("ZORVA_FEC_OVERHEAD"));
  pa.drop_every = fec_drop_every(std::getenv("ZORVA_TEST_FEC_DROP_EVERY"));
  if (pa.drop_every != 0) note_test_setting("ZORVA_TEST_FEC_DROP_EVERY");
  if (overlap) pa.on_all_acknowledged = [overlap]() -> rt::Awaitable<void> { co_await overlap->start_next(0); };
  co_return co_await fec_send_pump(io, std::move(pa));
}

// The lanes' queue: the chunks left. A record sent before the resume state
// is on its way already; held by the receiver, the copy is dropped there and
// nothing is owed.
void queue_chunks_left(FileSendState& st, const std::vector<std::uint64_t>& missing, bool before_resume) {
  st.resume_in = true;
  if (before_resume) {
    if (!missing.empty()) return;
    {
      std::lock_guard lk(st.queue_m);
      st.queue.clear();
      st.early_prep.reset();
    }
    st.remaining = 0;
    st.poke();
    return;
  }
  {
    std::lock_guard lk(st.queue_m);
    st.queue.assign(missing.begin(), missing.end());
    if (st.early_prep && (missing.empty() || missing.front() != st.early_prep->first)) st.early_prep.reset();
  }
  st.remaining = static_cast<std::int64_t>(missing.size());
  st.ack.last_ack = rt::SteadyClock::now();
  st.last_rescue = st.ack.last_ack;
}

// The file's lanes and its control stream, from the resume state to the
// receiver's Done (or the file's failure).
struct FileControl {
  FileControl(StartedFile& file, rt::Executor executor)
      : f(file),
        ex(std::move(executor)),
        st(*file.st),
        redials_left(file.a.redial ? static_cast<std::int64_t>(4 * file.c.lanes) : 0),
        last_subflows(file.c.subflows) {}
  StartedFile& f;
  rt::Executor ex;
  FileSendState& st;
  std::int64_t redials_left;
  std::uint64_t last_subflows;
  std::optional<Status> result;
  bool acknowledged = false;  // every chunk is
  bool lanes_joined = false;

  void on_lane_done(const LaneDone& done) {
    --st.alive_lanes;
    if (moved_before_received(st)) {
      result = unexpected(source_moved_error());
      return;
    }
    {
      std::lock_guard lk(st.read_failure_m);
      if (st.read_failure) {
        result = unexpected(*st.read_failure);
        return;
      }
    }
    switch (lane_end_action(done.lost, st.remaining.load(), redials_left, st.alive_lanes.load())) {
      case LaneEnd::Redial:
        --redials_left;
        ++st.alive_lanes;
        core::console_printf(
            stderr,
            "[multiconnect] a subflow dropped mid-file \xe2\x80\x94 re-dialing a replacement (Phase-5; %lld "
            "re-dials left)\n",
            (long long)redials_left);
        f.lane_tasks.push_back(rt::spawn(ex, run_lane(f.st)));
        break;
      case LaneEnd::Fail:
        result = fail("connection lost: all bonded subflows dropped before completion");
        break;
      case LaneEnd::None:
        break;
    }
  }

  // A subflow bonded since the last look gets lanes of its own.
  void on_tick() {
    const std::uint64_t n = f.a.conn->subflow_count();
    if (n <= last_subflows) return;
    if (f.debug)
      core::console_printf(stderr,
                           "[mc-debug] bond detected: subflows %llu\xe2\x86\x92%llu remaining=%lld alive=%llu\n",
                           (unsigned long long)last_subflows, (unsigned long long)n, (long long)st.remaining.load(),
                           (unsigned long long)st.alive_lanes.load());
    const std::uint64_t growth = n - last_subflows;
    last_subflows = n;
    const std::uint64_t per_subflow =
        lane_streams_per_subflow(f.a.streams_per_subflow, f.a.streams_fixed, n, direct_quic_min_rtt(f.a));
    const std::uint64_t k = lanes_for_bond(growth, per_subflow, st.remaining.load(), f.c.lane_cap, st.alive_lanes);
    for (std::uint64_t i = 0; i < k; ++i) {
      ++st.alive_lanes;
      f.lane_tasks.push_back(rt::spawn(ex, run_lane(f.st)));
    }
    if (k > 0)
      core::console_printf(stderr,
                           "[multiconnect] a subflow bonded mid-file \xe2\x80\x94 re-striped %llu more data stream(s) "
                           "onto the bond\n",
                           (unsigned long long)k);
  }

  // An acknowledgement: the chunk leaves the flight, its link's rate and
  // the ack clock learn from it.
  void on_ack(std::string_view body) {
    auto ack = signal::parse_ack(body);
    if (!ack) return;
    if (ack->dw_bps) f.a.progress->set_receiver_write_bps(*ack->dw_bps);
    std::lock_guard lk(st.inflight_m);
    auto it = ack->index >= 0 ? st.inflight.find(static_cast<std::uint64_t>(ack->index)) : st.inflight.end();
    if (it == st.inflight.end()) return;
    const InFlightChunk e = it->second;
    st.inflight.erase(it);
    account_ack(st, e, chunk_length(f.a.manifest, ack->index), rt::SteadyClock::now());
    st.poke();
    acknowledged = st.remaining.load() <= 0;
  }

  void on_frame(const transport::Frame& fr) {
    const std::string_view body(reinterpret_cast<const char*>(fr.body.data()), fr.body.size());
    switch (fr.kind) {
      case 3:
        on_ack(body);
        break;
      case 4:
        result = done_status(body);
        break;
      case 5:
        if (is_pause_reply(body)) {
          for (auto& t : f.lane_tasks) t.cancel();
          result = fail(std::string(kPausedSentinel));
        } else {
          result = fail_peer_said(body);
        }
        break;
      default:
        break;
    }
  }
};

// The control loop of a file whose lanes run: acknowledgements, lane ends,
// the subflow count every 200 ms, until the Done or a failure.
rt::Awaitable<Status> control_file(FileControl& fc, Overlap* overlap) {
  SendFileArgs& a = fc.f.a;
  // The first look at the subflow count comes with the first tick: a file
  // that ends sooner needs no timer that fires at once.
  auto next_tick = rt::SteadyClock::now() + 200ms;
  while (!fc.result) {
    if (moved_before_received(fc.st)) {
      fc.result = unexpected(source_moved_error());
      break;
    }
    auto r = co_await a.control->recv_until(next_tick);
    if (r.status == rt::RecvStatus::Closed) co_return fail("control closed: control stream closed");
    if (r.status == rt::RecvStatus::Timeout) {
      next_tick = rt::SteadyClock::now() + 200ms;
      fc.on_tick();
      continue;
    }
    auto& ev = *r.value;
    if (auto* done = std::get_if<LaneDone>(&ev)) {
      // Or the early lane of a file started meanwhile.
      if (lane_end_of(*done, fc.f.serial, a.strays.get())) fc.on_lane_done(*done);
      continue;
    }
    auto& fr = std::get<Result<transport::Frame>>(ev);
    if (!fr) co_return fail("control closed: " + fr.error().text);
    fc.on_frame(*fr);
    if (fc.acknowledged && !fc.result && fc.st.idle_lanes && !fc.lanes_joined) {
      // The lanes, out of work, give their streams back for the next
      // file's before the Done ends them.
      fc.lanes_joined = true;
      co_await join_lanes_until(fc.f.lane_tasks, rt::SteadyClock::now() + kLaneReturnWait);
    }
    if (fc.acknowledged && overlap && !fc.result) {
      // Every chunk is stored; the receiver now checks and commits the
      // file, which the next file's hello need not wait for.
      co_await std::exchange(overlap, nullptr)->start_next(0);
    }
  }
  co_return std::move(*fc.result);
}

}  // namespace

rt::Awaitable<Status> finish_file(std::shared_ptr<StartedFile> f, Overlap* overlap) {
  SendFileArgs& a = f->a;
  const FileManifest& m = a.manifest;
  std::shared_ptr<FileSendState>& st = f->st;
  std::vector<rt::Task>& lane_tasks = f->lane_tasks;
  // Announced a while ago (a file started ahead): looked at again before
  // its turn goes on, so that one that went meanwhile ends the attempt at
  // once instead of after the receiver's resume state.
  if (a.look_before_announce && !f->before_resume && rt::SteadyClock::now() - f->announced >= kSourceWatchPeriod &&
      co_await source_moved_now(a.source))
    co_return unexpected(source_moved_error());
  // Named here, not when started: the file before may still be sending.
  a.progress->set_file_name(m.rel_path.empty() ? m.name : m.rel_path);
  auto ex = co_await boost::asio::this_coro::executor;
  // Lanes that ended before the resume state.
  std::vector<LaneDone> early_ends = take_strays(a.strays.get(), f->serial);
  auto bitmap = co_await await_resume_state(a, f->serial, early_ends, f->debug);
  if (!bitmap) co_return unexpected(std::move(bitmap).error());
  const auto missing = ZORVA_CO_TRY(chunks_left(*bitmap, m, *a.progress));
  if (f->c.fec) co_return co_await send_by_fec(a, *f->nonce, missing, overlap);

  queue_chunks_left(*st, missing, f->before_resume);
  const std::uint64_t started_lanes = lanes_to_start(f->nonce.has_value(), f->c.lanes, missing.size());
  const std::uint64_t early_lanes = lane_tasks.size();
  st->alive_lanes = std::max(started_lanes, early_lanes);
  if (overlap && st->idle_lanes) {
    // The receiver takes the next hello only after this file's Done, and
    // the next file's lanes start only after its resume state, which comes
    // after that Done: the hello can go now, and the receiver finds it
    // waiting when it has committed this file instead of a round trip later.
    // It goes before this file's records: the receiver's job that commits
    // this file's last chunk then finds it queued and opens the next file
    // too (one job per small file, not two). A file of several chunks waits
    // until every chunk of this one is acknowledged (see control_file):
    // announced this early, one that went at the host meanwhile would be
    // started by the receiver before this side could tell.
    co_await overlap->start_next(started_lanes, true);
  }
  st->started.set(true);

  if (f->debug) start_debug_monitor(st);
  std::shared_ptr<std::atomic<std::uint8_t>> level_view(st, &st->zstd_level);
  std::shared_ptr<std::atomic<std::uint64_t>> alive_view(st, &st->alive_lanes);
  rt::Task autolevel;
  if (f->c.codec == Codec::Zstd && env_switch_default_on("ZORVA_COMPRESS_AUTOLEVEL"))
    autolevel = rt::spawn(ex, zstd_autolevel(a.progress, level_view, alive_view, a.level_index));

  for (std::uint64_t i = early_lanes; i < started_lanes; ++i) lane_tasks.push_back(spawn_lane(ex, st, m));
  // No task for a file that is not watched: a small file's turn spawns none.
  rt::Task watch;
  if (source_watched(*st, m.chunk_count)) watch = rt::spawn(ex, watch_source(st));
  FileControl fc(*f, ex);
  for (const auto& done : early_ends) fc.on_lane_done(done);
  Status result = co_await control_file(fc, overlap);
  watch.cancel();

  for (auto& t : lane_tasks) t.cancel();
  for (auto& t : lane_tasks) co_await t.join();
  autolevel.cancel();
  st->file_done = true;
  if (f->debug)
    for (const auto& [name, bytes] : a.conn->link_counters())
      core::console_printf(stderr, "[mc-debug] link '%s': %.1f MiB sent\n", name.c_str(),
                           static_cast<double>(bytes) / 1048576.0);
  co_return result;
}

rt::Awaitable<void> abandon_file(std::shared_ptr<StartedFile> f) {
  for (auto& t : f->lane_tasks) t.cancel();
  for (auto& t : f->lane_tasks) co_await t.join();
  if (f->st) f->st->file_done = true;
}

namespace {

using Started = Result<std::shared_ptr<StartedFile>>;

// Ends the lanes of files started ahead that will not be finished.
rt::Awaitable<void> abandon_all(std::deque<Started>& staged) {
  for (auto& s : staged)
    if (s) co_await abandon_file(std::move(*s));
  staged.clear();
}

// The files after the current one that start while it is finished.
struct NextFiles final : Overlap {
  SendOrder* order = nullptr;
  std::deque<Started>* staged = nullptr;
  // Begun after the staged files, not yet announced, in sending order.
  std::deque<std::shared_ptr<BegunFile>>* begun = nullptr;
  std::size_t* next = nullptr;  // the position after the last file begun
  std::size_t end = 0;          // start up to this position of the order
  rt::Awaitable<void> start_next(std::uint64_t returning_lanes, bool one_chunk_only) override {
    // A file that could not be started (its source went since it was
    // hashed, say) ends the order at its turn: none after it is announced,
    // or the receiver, which takes the files in order, would meet another
    // file's hello where it waits for that one's.
    if (!staged->empty() && !staged->back()) co_return;
    while (*next < end) {
      SendFileArgs f = order->file_ahead(*next);
      if (one_chunk_only && f.manifest.chunk_count > 1) break;
      begun->push_back(begin_file(*next, std::move(f)));
      ++*next;
    }
    // The small file just past them is begun too: its look runs on the
    // blocking pool while this file goes, and when the next file's turn
    // lets it be announced, its hello goes at once, waiting for no pool
    // (a hello that waits holds up the receiver, which opens the files
    // ahead whose hellos it has).
    if (*next == end && *next < order->size())
      if (auto f = order->file_past_ahead(*next); f && f->manifest.chunk_count == 1) {
        begun->push_back(begin_file(*next, std::move(*f)));
        ++*next;
      }
    // Announced in order up to `end`, each once its look is done (the
    // files begun together look side by side).
    while (!begun->empty() && begun->front()->position < end) {
      auto file = std::move(begun->front());
      begun->pop_front();
      Started r = co_await announce_file(std::move(file), std::exchange(returning_lanes, 0));
      const bool ok = r.has_value();
      staged->push_back(std::move(r));
      if (!ok) {
        begun->clear();  // never announced
        break;
      }
    }
  }
};

}  // namespace

namespace {

// Whether every chunk of a started file has reached the receiver as far as
// this side can tell, so that it may hold the whole file (only its Done, or
// the end of the control stream, can be missing): each was written whole to
// a link once (none is left in its queue nor held by a lane that reserved
// it or waits for the bandwidth limit; one sent again after a stall or a
// lost link waits beside it, and one never sent whole goes back to it), and on a
// QUIC link the receiver acknowledged each. A QUIC stack takes tens of
// megabytes into its buffers long before they arrive, and a connection that
// ends drops them; what TCP took, the kernel delivers on its own (as
// PeerSend::end_taken holds).
bool all_chunks_delivered(const StartedFile& f) {
  if (!f.st || f.c.fec || !f.st->started.get()) return false;
  // A file that went at this side, or could not be read, ended with chunks
  // that lanes had taken from its queue and never sent (waiting for the
  // bandwidth limit, or read in vain).
  if (f.st->source_moved.load()) return false;
  {
    std::lock_guard lk(f.st->read_failure_m);
    if (f.st->read_failure) return false;
  }
  {
    std::lock_guard lk(f.st->queue_m);
    if (!f.st->queue.empty()) return false;
  }
  {
    // A chunk counts as sent once a copy of it was written whole to a link:
    // one a lane reserved, or held while it waited for the limit, never was.
    std::lock_guard lk(f.st->inflight_m);
    for (const auto& [index, e] : f.st->inflight)
      if (!e.written) return false;
  }
  return !f.a.conn || !f.a.conn->quic_connection() || f.st->remaining.load() <= 0;
}

}  // namespace

rt::Awaitable<Status> send_in_order(SendOrder& order) {
  std::deque<Started> staged;  // started, in sending order, from the current position on
  std::deque<std::shared_ptr<BegunFile>> begun;  // begun after them, not yet announced
  std::size_t next_to_start = 0;
  for (std::size_t k = 0; k < order.size(); ++k) {
    if (staged.empty() && !begun.empty()) {
      auto file = std::move(begun.front());
      begun.pop_front();
      staged.push_back(co_await announce_file(std::move(file), 0));
    }
    if (staged.empty()) {
      auto due = co_await order.file_when_due(k);
      next_to_start = k + 1;
      if (!due) continue;
      staged.push_back(co_await start_file(std::move(*due)));
    }
    Started current = std::move(staged.front());
    staged.pop_front();
    if (!current) {
      co_await abandon_all(staged);
      co_return unexpected(std::move(current).error());
    }
    NextFiles next;
    next.order = &order;
    next.staged = &staged;
    next.begun = &begun;
    next.next = &next_to_start;
    next.end = order.ahead_end(k);
    const std::shared_ptr<StartedFile> held = *current;
    auto r = co_await finish_file(std::move(*current), &next);
    if (!r) {
      order.failed_at(k, k + 1 == order.size() && staged.empty() && all_chunks_delivered(*held));
      co_await abandon_all(staged);
      co_return r;
    }
    order.delivered(k);
  }
  co_return Status{};
}

rt::Awaitable<Status> send_file(SendFileArgs a) {
  auto started = co_await start_file(std::move(a));
  if (!started) co_return unexpected(std::move(started).error());
  co_return co_await finish_file(std::move(*started));
}

}  // namespace zorva::agent
