// The shell of the QUIC endpoints: one engine thread (rt/engine_threads.hpp) owns
// an endpoint's protocol core (quic_core.hpp), its socket and its timer;
// the application's tasks, on any thread, meet it in small shared records.
// That thread may also be the application's own, when one thread runs its
// context (EngineHome::context_thread): the records are then met in place.
//
// Data path: a writer copies its bytes into a chunk, queues it on the
// stream's record and kicks the engine (one post per write call, coalesced
// while one is pending); the engine moves queued chunks into the core and
// runs the write pass. Received bytes go from ngtcp2 straight into chunks
// that the core hands to the record once per receive batch; a reader copies
// them out and gives the credit back once per step (flow_credit.hpp). A
// waiter (reader, writer, accept, open, datagram) is woken at most once per
// batch, and only when it waits.
//
// Locking: one mutex per connection guards its records; the engine holds it
// only to move chunks and flags, never across a call into ngtcp2, and
// readers copy outside it.
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/quic_conn.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_map>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/rt.hpp>

#include <sodium.h>

#include <zorva/transport/quic_texts.hpp>
#include <zorva/core/rt/engine_threads.hpp>
#include <zorva/transport/texts.hpp>

#include "quic/buffer_rules.hpp"
#include "quic/flow_credit.hpp"
#include "quic/handoff_rules.hpp"
#include "quic/quic_core.hpp"
#include "quic/tick_rules.hpp"
#include "transport/signal.hpp"

namespace zorva::transport {

namespace asio = boost::asio;
using quic::ConnCore;
using quic::ConnEvent;
using quic::Time;

namespace detail {

namespace {

Time now_ts() {
  return static_cast<Time>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count());
}

// Maps an IPv4 destination to the v4-mapped form a dual-stack IPv6 socket needs.
SocketAddress for_socket(const SocketAddress& to, const SocketAddress& local) {
  if (local.family() != AF_INET6 || to.family() != AF_INET) return to;
  SocketAddress m;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&m.storage);
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&to.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  m.len = sizeof(sockaddr_in6);
  return m;
}

SocketAddress unmapped(const SocketAddress& a) {
  if (a.family() != AF_INET6) return a;
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a.storage);
  if (!IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) return a;
  SocketAddress r;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&r.storage);
  v4->sin_family = AF_INET;
  v4->sin_port = v6->sin6_port;
  std::memcpy(&v4->sin_addr, &v6->sin6_addr.s6_addr[12], 4);
  r.len = sizeof(sockaddr_in);
  return r;
}

std::chrono::steady_clock::time_point steady_at(Time t) {
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(t)));
}

void random_fill(std::span<std::uint8_t> out) { randombytes_buf(out.data(), out.size()); }

// Small writes (frame headers, control messages) share a chunk. Spent
// chunks come back from the core once acknowledged and a connection keeps
// up to kSmallPoolKeep of them for its next small writes: a chunk of this
// size is past the allocator's per-thread cache, so each fresh one takes
// the heap's lock twice (a small file costs a few such writes at each end).
constexpr std::size_t kSmallWrite = 4096;
constexpr std::size_t kSmallChunk = 16u << 10;
constexpr std::size_t kSmallPoolKeep = 8;
// Large writes are cut into buffers of this size, which come back from the
// core once acknowledged and are used again (a fresh large buffer costs a
// page fault per page, and freeing it an unmap); a connection keeps at most
// kTxPoolKeep of them, and about what its writers fill below its send
// buffer's limit (quic::tx_pool_keep); none once it has held nothing for a
// while (quic::release_idle_buffers).
constexpr std::size_t kTxChunk = 256u << 10;
constexpr std::size_t kTxPoolKeep = 64;
// In-place writes start their bytes on a boundary of this many bytes (see
// QuicSendStream::write_in_place); every pooled buffer has room for it.
constexpr std::size_t kTxAlign = 64;
constexpr std::size_t kTxBufferCap = kTxChunk + kTxAlign;

}  // namespace

// ---- shared records ------------------------------------------------------------------

struct QuicEndpointImpl;

// One stream as the application and the engine share it. Fields are guarded
// by the connection's mutex unless marked "engine".
struct QuicStreamState {
  QuicStreamState(const asio::any_io_executor& ex, std::int64_t sid) : id(sid), rx_sig(ex), tx_sig(ex) {}

  const std::int64_t id;

  // Receive side: chunks of quic::kRxChunkBytes each; rx.front() starts at
  // offset rx_base. Bytes below rx_avail are readable, below rx_read read.
  std::deque<std::shared_ptr<quic::RxChunk>> rx;
  std::uint64_t rx_base = 0, rx_read = 0, rx_avail = 0;
  bool rx_fin = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_abandoned = false;
  std::uint64_t credit = 0;  // read and not yet given back
  bool rx_waiting = false;
  std::uint64_t rx_wake_at = 0;  // a waiting reader wakes once rx_avail reaches it
  // When the reader last read or began to wait (at first, when the stream
  // came): bytes unread long after it are parked (quic::kParkedAfter).
  std::uint64_t rx_read_at = now_ts();
  Signal rx_sig;

  // Send side.
  // Written, not yet moved into the core: buffers whose stream bytes are
  // [from, end) (an in-place write leaves room unused around them, see
  // write_in_place; end npos: to the buffer's end, which small writes may
  // still extend).
  struct TxChunk {
    Bytes bytes;
    std::size_t from = 0;
    std::size_t end = Bytes().max_size();
  };
  std::deque<TxChunk> tx_new;
  std::uint64_t written = 0, acked = 0;
  bool fin_wanted = false;
  bool closed = false;  // the core forgot the stream
  std::optional<std::uint64_t> stopped;
  bool tx_waiting = false;
  // A waiting writer is woken once no more than this is unacknowledged.
  std::uint64_t tx_wake_below = 0;
  bool awaits_budget = false;
  Signal tx_sig;

  bool dirty = false;  // listed in the connection's dirty streams

  // Engine.
  bool fin_passed = false;
  bool abandon_passed = false;
};

// The connections of this process that the application has released or
// closed and whose closing packet has not reached the socket yet (see
// quic_ends_sent), and the wait for there to be none.
struct EndsOwed {
  std::mutex m;
  std::size_t n = 0;  // under m
  std::condition_variable none;
};
inline EndsOwed g_ends_owed;

struct QuicConnState;
// Every connection state of this process, for close_open_quic_connections.
struct LiveConns {
  std::mutex m;
  std::vector<std::weak_ptr<QuicConnState>> v;  // under m
};
inline LiveConns g_live_conns;

// One connection as the application and the engine share it.
struct QuicConnState : std::enable_shared_from_this<QuicConnState> {
  QuicConnState(std::weak_ptr<QuicEndpointImpl> e, std::shared_ptr<rt::EngineThreads::Engine> eng,
                asio::any_io_executor app_ex, bool is_server, QuicTransportSettings s)
      : ep(std::move(e)), engine_ref(std::move(eng)), engine(engine_ref->io.get_executor()), ex(std::move(app_ex)),
        server(is_server),
        settings(std::move(s)), sig_accept_bi(ex), sig_accept_uni(ex), sig_open(ex), sig_closed(ex),
        sig_handshake(ex), sig_dgram(ex), sig_dgram_room(ex) {}
  ~QuicConnState() {
    leave_link();
    note_end_sent();
  }
  // Any thread, when the application releases or closes the connection: its
  // closing packet is owed from now until note_end_sent.
  void owe_end() {
    std::lock_guard lk(g_ends_owed.m);
    if (end != End::open) return;
    end = End::owed;
    ++g_ends_owed.n;
  }
  // Once nothing more of the connection will reach its socket: its closing
  // packet was handed over, its endpoint or engine stopped, or the state
  // goes with no endpoint left to send anything.
  void note_end_sent() {
    std::lock_guard lk(g_ends_owed.m);
    if (end == End::owed && --g_ends_owed.n == 0) g_ends_owed.none.notify_all();
    end = End::sent;
  }
  enum class End : std::uint8_t { open, owed, sent };
  End end = End::open;  // under g_ends_owed.m

  std::weak_ptr<QuicEndpointImpl> ep;
  std::shared_ptr<rt::EngineThreads::Engine> engine_ref;
  asio::any_io_executor engine;
  asio::any_io_executor ex;  // where waiters' signals post when they have no executor of their own
  const bool server;
  const QuicTransportSettings settings;

  // Engine.
  ConnCore* core = nullptr;
  std::unordered_map<std::int64_t, std::shared_ptr<QuicStreamState>> by_id;
  // Streams the core has closed whose received bytes are not all read yet.
  std::vector<std::weak_ptr<QuicStreamState>> closed_unread;

  mutable std::mutex m;
  std::deque<std::shared_ptr<QuicStreamState>> incoming_bi, incoming_uni;
  std::vector<std::shared_ptr<QuicStreamState>> dirty;
  std::uint64_t tx_buffered = 0;  // written and not acknowledged, all streams
  std::vector<Bytes> tx_pool;     // spent buffers of kTxBufferCap capacity
  std::vector<Bytes> small_pool;  // spent small-write chunks of kSmallChunk capacity
  std::uint64_t rx_buffered = 0;  // received and not read, all streams
  // The connection's receive window as the engine last sized it: readers
  // size their credit steps by it (flow_credit.hpp).
  std::uint64_t rx_window = quic::kInitialReceiveWindow;
  // Engine: sizes the connection's receive window (buffer_rules.hpp).
  quic::RxWindowSizer rx_sizer;
  // Engine: counted among the subflows of its link that carry data
  // (LinkShares) from its first kCarriesDataFrom bytes of stream data, in
  // either direction, until it closes. A subflow that only came up (the
  // dialer adds them while the rate grows; the streams of a file already
  // running stay where they are) takes nothing from the others.
  bool in_link = false;
  std::uint64_t carried = 0;
  void carry(std::uint64_t n) {
    if (in_link || !settings.link_shares || core == nullptr) return;
    carried += n;
    if (carried < quic::kCarriesDataFrom) return;
    settings.link_shares->join();
    in_link = true;
  }
  void leave_link() {
    if (!in_link) return;
    settings.link_shares->leave();
    in_link = false;
  }
  // The connection's own ceiling of `setting` (its receive window or its
  // send buffer) while the subflows of its link that carry data share
  // kCarryingBudget on a path of least round trip `min_rtt_ns`
  // (carrying_share); the setting alone without a link.
  std::uint64_t own_share(std::uint64_t setting, std::uint64_t min_rtt_ns) const {
    if (!settings.link_shares) return setting;
    return carrying_share(setting, settings.link_shares->open(), min_rtt_ns);
  }
  // What the receive window may grow to at most now: the settings' own,
  // or more while fewer subflows of the link carry data than were offered
  // (live_share).
  std::uint64_t receive_live() const {
    if (!settings.link_shares) return settings.receive_window;
    return live_share(settings.receive_window, settings.link_shares->budget(), settings.link_shares->open());
  }
  // Engine: the reads counted for the path's rate (quic::path_ceiling)
  // since `rate_from`, and the ceiling they gave.
  std::uint64_t rate_read = 0;
  quic::Time rate_from = 0;
  std::uint64_t rx_ceiling = settings.receive_window;
  // Under `m`: when tx_buffered last fell to 0 (quic::release_idle_buffers).
  std::uint64_t tx_idle_since = 0;
  std::vector<std::shared_ptr<QuicStreamState>> budget_waiters;
  std::deque<Bytes> dgram_new;      // sent by the application, not yet in the core
  std::uint64_t dgram_queued = 0;   // bytes in dgram_new and the core's queue
  std::deque<Bytes> dgram_in;
  std::uint64_t dgram_in_bytes = 0;
  struct CloseRequest {
    std::uint32_t code;
    Bytes reason;
  };
  std::optional<CloseRequest> close_request;
  bool released = false;
  bool handshake_done = false;
  std::optional<std::string> close_reason;
  std::optional<std::string> peer_close_reason;  // the peer's own words, as it closed
  std::optional<std::uint32_t> peer_close_code;  // and its application error code
  bool timed_out = false;  // set with close_reason: the connection timed out
  bool datagrams_wedged = false;  // set with close_reason: lost datagrams wedged its window
  // Snapshots the engine refreshes after each batch.
  QuicStats stats;
  std::size_t max_dgram = 0;
  bool dgram_supported = false;
  SocketAddress remote;
  std::optional<std::string> peer_fp;

  std::atomic<bool> kicked{false};
  // Written bytes wait for the engine's next pass (quic::write_waits_for_pass);
  // set under `m`.
  std::atomic<bool> deferred{false};

  Signal sig_accept_bi, sig_accept_uni, sig_open, sig_closed, sig_handshake, sig_dgram;
  Signal sig_dgram_room;

  // Under `m`.
  void mark(const std::shared_ptr<QuicStreamState>& s) {
    if (s->dirty) return;
    s->dirty = true;
    dirty.push_back(s);
  }
  // Under `m`: the bytes the connection may hold written and unacknowledged
  // now, from its last snapshot (quic::send_buffer_limit).
  std::uint64_t send_limit() const {
    return quic::send_buffer_limit(quic::in_flight_room(stats.cwnd, stats.bytes_in_flight, stats.send_credit),
                                   own_share(settings.send_window, stats.min_rtt_ns));
  }
  // Writers waiting for the connection's send window wake once a step of it
  // is free again, not at every acknowledgement.
  void release_budget() {
    if (budget_waiters.empty() || !quic::budget_frees(tx_buffered, send_limit())) return;
    auto waiters = std::move(budget_waiters);
    budget_waiters.clear();
    for (auto& s : waiters) {
      s->awaits_budget = false;
      s->tx_sig.notify();
    }
  }
  void wake_all() {
    sig_accept_bi.notify();
    sig_accept_uni.notify();
    sig_open.notify();
    sig_closed.notify();
    sig_handshake.notify();
    sig_dgram.notify();
    sig_dgram_room.notify();
    for (auto& [id, s] : by_id) s->rx_sig.notify(), s->tx_sig.notify();
    for (auto& s : incoming_bi) s->rx_sig.notify(), s->tx_sig.notify();
    for (auto& s : incoming_uni) s->rx_sig.notify();
  }

  // Any thread: the engine picks up this connection's requests.
  void kick();
  // Any thread, once the application has let go of the connection or asked
  // for its close: kick(), and with the engine stopped, which takes no more
  // requests, nothing more of it will reach the socket.
  void kick_toward_end();
  // Any thread: asks for the connection's close (`code`, `reason`) unless it
  // is closed, closing or let go of already.
  // close_reason() reads kQuicClosedLocally from now on, or kQuicTimedOut
  // with timed_out set when `as_timeout`.
  void request_close(std::uint32_t code, Bytes reason, bool as_timeout = false);
  // Under `m`, after queuing written bytes: whether they wait for the
  // engine's next pass (then noted for it) instead of a kick.
  bool write_waits() {
    if (!quic::write_waits_for_pass(stats.bytes_in_flight)) return false;
    deferred.store(true);
    return true;
  }
};

// Connections whose handshake completed, for accept(); shared by the
// endpoints of sockets that share one port (shards), so that one accept
// takes them from all.
struct AcceptQueue {
  explicit AcceptQueue(const asio::any_io_executor& ex, std::size_t shards) : live(shards), sig(ex) {}
  std::mutex m;
  std::deque<std::shared_ptr<QuicConnState>> q;
  std::size_t live;  // shards not yet stopped
  Signal sig;
};

// The endpoint on its engine. Every member is the engine's unless marked.
struct QuicEndpointImpl : std::enable_shared_from_this<QuicEndpointImpl> {
  QuicEndpointImpl(std::shared_ptr<rt::EngineThreads::Engine> e, asio::any_io_executor app_ex,
                   std::unique_ptr<DatagramSocket> s, quic::EndpointConfig cfg, std::shared_ptr<AcceptQueue> aq)
      : engine(std::move(e)), ex(engine->io.get_executor()), app(std::move(app_ex)), sock(std::move(s)),
        core(std::move(cfg)), timer(ex), retry_timer(ex), accepts(std::move(aq)) {
    txbuf.resize(quic::kTxBufferBytes);
  }
  ~QuicEndpointImpl() { --engine->users; }

  std::shared_ptr<rt::EngineThreads::Engine> engine;
  asio::any_io_executor ex;   // the engine's
  asio::any_io_executor app;  // the application's context
  std::unique_ptr<DatagramSocket> sock;
  quic::EndpointCore core;
  asio::steady_timer timer;
  asio::steady_timer retry_timer;  // unblock()'s pauses
  Time armed = quic::kNever;
  // Running in ticks (tick_rules.hpp): the tick's length (0: per event);
  // for the application's threads, whether their requests wait for the
  // next tick instead of waking the engine; the clock of the ticks, a
  // periodic timer (made when first needed), and its period.
  Time tick = 0;
  std::atomic<bool> ticking{false};
  std::optional<asio::posix::stream_descriptor> tick_clock;
  Time tick_period = 0;
  Time tick_checked = 0;  // when start_ticks last looked
  // When connections' parked bytes are looked at again (size_parked_credit).
  Time parked_check = quic::kNever;
  std::vector<std::uint8_t> txbuf;
  Bytes pending;  // a batch the socket would not take yet
  SocketAddress pending_to;
  std::size_t pending_seg = 0;
  bool blocked = false;
  bool stopping = false;
  std::unordered_map<std::uint64_t, std::shared_ptr<QuicConnState>> conns;
  // Connections released or closed whose closing packet waits in the core or
  // behind a refused batch; noted as ended once a flush has handed all over.
  std::vector<std::shared_ptr<QuicConnState>> ending;
  std::vector<std::uint64_t> touched;  // flush()'s
  std::atomic<bool> stop_requested{false};
  // Held by the engine while it is inside the core (where ngtcp2 may drive
  // the TLS sessions) and by keying-material exporters on other threads.
  std::mutex core_m;

  std::shared_ptr<AcceptQueue> accepts;  // shared with the application

  void start();
  void request_stop();
  void stop_now();
  asio::awaitable<void> receiver();
  asio::awaitable<void> ticker();
  // The receiver's steps: datagrams into the core; in ticks, the ticks
  // until they end (false: the endpoint stopped or its socket failed), one
  // tick (nullopt: the socket failed; else whether anything came or went).
  void take_datagrams(std::span<const RecvDatagram> got, Time now);
  void start_ticks();
  void stop_ticks();
  // Sets the clock of the ticks to `period` (0: stopped); false when the
  // system has no such clock to give.
  bool set_tick_clock(Time period);
  asio::awaitable<bool> run_ticks(std::span<RecvDatagram> slots);
  std::optional<bool> run_tick(std::span<RecvDatagram> slots);
  // Connections whose requests waited for the tick: taken now.
  void take_kicked();
  // Connections whose requests wait for the next pass: taken now.
  void take_deferred();
  // Takes the requests of every connection whose `mark` is up, lowering it.
  // They are gathered first: taking a connection's requests may release it
  // (and erase it from `conns`).
  void take_marked(std::atomic<bool> QuicConnState::*mark);
  std::vector<std::shared_ptr<QuicConnState>> marked_scratch;  // engine: take_marked's list
  asio::awaitable<void> unblock();
  // Sends, dispatches events and re-arms the timer until nothing is left;
  // whether any batch went out.
  bool flush();
  bool flush_once();
  void dispatch(ConnCore* c, ConnEvent& e);
  // The steps of dispatch, one per kind of event that has more to it.
  void accept_conn(ConnCore* c);
  std::uint64_t apply_event(QuicConnState& cs, ConnCore& c, ConnEvent& e);
  void on_handshake_done(QuicConnState& cs, ConnCore& c);
  void on_stream_opened(QuicConnState& cs, std::int64_t id);
  std::uint64_t on_stream_data(QuicConnState& cs, ConnCore& c, ConnEvent& e);
  void on_stream_acked(QuicConnState& cs, ConnEvent& e);
  void on_stream_closed(QuicConnState& cs, std::int64_t id);
  void on_datagram_in(QuicConnState& cs, Bytes& data);
  void snapshot(QuicConnState& cs);
  // Credit beyond the window for bytes parked on streams nobody reads
  // (quic::parked_credit).
  void size_parked_credit(QuicConnState& cs);
  void take_requests(QuicConnState& cs);
  std::shared_ptr<QuicStreamState> stream_state(QuicConnState& cs, std::int64_t id);
  std::shared_ptr<QuicConnState> new_conn_state(ConnCore* c);
};

// What the application's handles keep alive: the endpoint of each shard
// (one for a socket of its own); connections dial from the first.
struct QuicEndpointGuard {
  std::vector<std::shared_ptr<QuicEndpointImpl>> shards;
  std::shared_ptr<AcceptQueue> accepts;
  ~QuicEndpointGuard() {
    for (auto& i : shards) i->request_stop();
  }
  QuicEndpointImpl& first() const { return *shards.front(); }
};

void QuicConnState::kick() {
  if (engine_ref->stopped.load() || kicked.exchange(true)) return;
  // An engine in ticks takes the request at its next tick (take_kicked).
  if (auto e = ep.lock(); e && e->ticking.load()) return;
  auto self = shared_from_this();
  asio::post(engine, [self] {
    self->kicked.store(false);
    auto e = self->ep.lock();
    if (!e) return;
    std::lock_guard lk(e->core_m);
    e->take_requests(*self);
    e->flush();
  });
}

void QuicConnState::kick_toward_end() {
  kick();
  if (engine_ref->stopped.load()) note_end_sent();
}

void QuicConnState::request_close(std::uint32_t code, Bytes reason, bool as_timeout) {
  {
    std::lock_guard lk(m);
    if (close_reason || close_request || released) return;
    owe_end();
    close_request = CloseRequest{code, std::move(reason)};
    // Callers see the end at once, as the close frame leaves.
    close_reason = as_timeout ? texts::kQuicTimedOut : texts::kQuicClosedLocally;
    timed_out = as_timeout;
    wake_all();
  }
  kick_toward_end();
}

// ---- engine ---------------------------------------------------------------------------

void QuicEndpointImpl::start() {
  auto self = shared_from_this();
  asio::co_spawn(ex, [self]() { return self->receiver(); }, asio::detached);
  asio::co_spawn(ex, [self]() { return self->ticker(); }, asio::detached);
}

void QuicEndpointImpl::request_stop() {
  if (engine->stopped.load() || stop_requested.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(ex, [self] {
    std::lock_guard lk(self->core_m);
    self->stop_now();
  });
}

void QuicEndpointImpl::stop_now() {
  if (stopping) return;
  stopping = true;
  // Requests whose pass still waits in the queue go out before the
  // connections' closes, which would drop them.
  take_kicked();
  flush();
  core.stop(now_ts());
  flush();
  // What the socket did not take by now is never sent.
  for (auto& cs : ending) cs->note_end_sent();
  ending.clear();
  for (auto& [id, cs] : conns) cs->note_end_sent();
  {
    std::lock_guard lk(accepts->m);
    if (accepts->live > 0 && --accepts->live == 0) {
      for (auto& c : accepts->q) {
        std::lock_guard lc(c->m);
        c->wake_all();
      }
      accepts->q.clear();
    }
  }
  accepts->sig.notify();
  sock->close();
  timer.cancel();
  retry_timer.cancel();
  if (tick_clock) {
    boost::system::error_code ec;
    tick_clock->cancel(ec);
  }
  for (auto& [id, cs] : conns) {
    std::lock_guard lk(cs->m);
    if (!cs->close_reason) cs->close_reason = texts::kQuicEndpointStopped;
    cs->wake_all();
  }
  for (auto& [id, cs] : conns) {
    cs->core = nullptr;  // under core_m
    cs->leave_link();
  }
  conns.clear();
}

std::shared_ptr<QuicConnState> QuicEndpointImpl::new_conn_state(ConnCore* c) {
  auto cs = std::make_shared<QuicConnState>(weak_from_this(), engine, app, c->is_server(), c->settings());
  cs->core = c;
  cs->remote = c->remote();
  cs->rx_window = c->rx_window();
  conns[c->id()] = cs;
  {
    std::lock_guard lk(g_live_conns.m);
    std::erase_if(g_live_conns.v, [](const std::weak_ptr<QuicConnState>& w) { return w.expired(); });
    g_live_conns.v.push_back(cs);
  }
  return cs;
}

std::shared_ptr<QuicStreamState> QuicEndpointImpl::stream_state(QuicConnState& cs, std::int64_t id) {
  auto it = cs.by_id.find(id);
  return it == cs.by_id.end() ? nullptr : it->second;
}

void QuicEndpointImpl::take_requests(QuicConnState& cs) {
  if (!cs.core) return;
  std::vector<std::shared_ptr<QuicStreamState>> dirty;
  struct Work {
    std::shared_ptr<QuicStreamState> s;
    std::deque<QuicStreamState::TxChunk> tx;
    bool fin = false;
    std::uint64_t credit = 0;
    bool abandon = false;
    std::uint64_t unread = 0;
  };
  std::vector<Work> work;
  std::deque<Bytes> dgrams;
  std::optional<QuicConnState::CloseRequest> close;
  bool released = false;
  {
    std::lock_guard lk(cs.m);
    dirty.swap(cs.dirty);
    work.reserve(dirty.size());
    for (auto& s : dirty) {
      s->dirty = false;
      Work w{s};
      w.tx.swap(s->tx_new);
      if (s->fin_wanted && !s->fin_passed) w.fin = s->fin_passed = true;
      w.credit = std::exchange(s->credit, 0);
      if (s->rx_abandoned && !s->abandon_passed) {
        w.abandon = s->abandon_passed = true;
        w.unread = s->rx_avail - s->rx_read;
        cs.rx_buffered -= std::min(cs.rx_buffered, w.unread);
        s->rx.clear();
        s->rx_read = s->rx_avail;
      }
      work.push_back(std::move(w));
    }
    dgrams.swap(cs.dgram_new);
    close = std::exchange(cs.close_request, std::nullopt);
    released = cs.released;
  }
  ConnCore& c = *cs.core;
  const Time now = now_ts();
  std::uint64_t read = 0;
  bool wrote = !dgrams.empty();
  for (auto& w : work) {
    wrote = wrote || !w.tx.empty() || w.fin;
    for (auto& b : w.tx) {
      cs.carry(std::min(b.end, b.bytes.size()) - std::min(b.from, b.bytes.size()));
      c.stream_write(w.s->id, std::move(b.bytes), b.from, b.end);
    }
    if (w.fin) c.stream_finish(w.s->id);
    if (w.credit) c.stream_consumed(w.s->id, w.credit);
    if (w.abandon) c.stream_abandon(w.s->id, w.unread);
    read += w.credit;
  }
  // Once half the window has been read since it was last sized, it grows
  // if the peer ran out of room, and shrinks if it left much of it unused;
  // it grows beyond its own share only as far as its path asks for (sized
  // again every kPathRateSpan or two round trips), and above what it may
  // grow to now (more subflows of its link carry data, or the path asks
  // for less) it comes down to that at once.
  const std::uint64_t floor = std::min(quic::kInitialReceiveWindow, cs.settings.receive_window);
  cs.rate_read += read;
  if (cs.rate_from == 0) {
    cs.rate_from = now;
    cs.rate_read = 0;
  } else if (now - cs.rate_from >= std::max(quic::kPathRateSpan, 2 * c.rx_min_rtt())) {
    cs.rx_ceiling = quic::path_ceiling(cs.own_share(cs.settings.receive_window, c.rx_min_rtt()), cs.receive_live(),
                                       cs.rate_read, now - cs.rate_from, c.rx_min_rtt());
    cs.rate_from = now;
    cs.rate_read = 0;
  }
  const std::uint64_t ceiling = cs.rx_ceiling;
  const std::uint64_t window = quic::within_ceiling(
      cs.rx_sizer.read(read, c.rx_window(), c.rx_peer_headroom(), floor, ceiling), floor, ceiling);
  if (window != c.rx_window()) {
    c.set_rx_window(window);
    std::lock_guard lk(cs.m);
    cs.rx_window = c.rx_window();
  }
  for (auto& d : dgrams) c.send_datagram(std::move(d));
  // The close is written at once and ends the connection's sending
  // (RFC 9000 section 10.2): what was written before it in this same pass
  // goes out first. Everything of the connection is taken already: the
  // pass must not take its release a second time.
  if ((close || released) && wrote) {
    cs.deferred.store(false);
    flush();
  }
  if (close) c.close(close->code, close->reason, texts::kQuicClosedLocally, now);
  if (close || released) ending.push_back(cs.shared_from_this());
  if (released) {
    cs.core = nullptr;
    cs.leave_link();
    conns.erase(c.id());
    core.release(&c, now);
  }
}

void QuicEndpointImpl::size_parked_credit(QuicConnState& cs) {
  if (!cs.core) return;
  ConnCore& c = *cs.core;
  std::uint64_t parked = 0;
  Time soonest = quic::kNever;  // when unread bytes not parked yet would be
  {
    std::lock_guard lk(cs.m);
    // Nothing to count: the credit stays none, and no look is due later (a
    // stream closed with bytes unread still gets its look, which drops it).
    if (cs.closed_unread.empty() && !quic::parked_count_needed(c.rx_parked_credit(), c.rx_headroom(), c.rx_window()))
      return;
    const Time now = now_ts();
    const auto look = [&](const QuicStreamState& s) {
      if (s.rx_abandoned || s.rx_waiting || s.rx_avail <= s.rx_read) return;
      if (now >= s.rx_read_at && now - s.rx_read_at >= quic::kParkedAfter)
        parked += s.rx_avail - s.rx_read;
      else
        soonest = std::min(soonest, s.rx_read_at + quic::kParkedAfter);
    };
    for (auto& [id, s] : cs.by_id) look(*s);
    std::erase_if(cs.closed_unread, [&](const std::weak_ptr<QuicStreamState>& w) {
      auto s = w.lock();
      if (!s || s->rx_abandoned || s->rx_avail <= s->rx_read) return true;
      look(*s);
      return false;
    });
  }
  // A peer short of credit may send nothing more that would bring this
  // connection's events: the endpoint's timer looks again then.
  if (soonest != quic::kNever && c.rx_headroom() <= c.rx_window() / 8) parked_check = std::min(parked_check, soonest);
  c.set_rx_parked_credit(quic::parked_credit(c.rx_parked_credit(), parked, c.rx_headroom(), c.rx_window()));
}

void QuicEndpointImpl::snapshot(QuicConnState& cs) {
  if (!cs.core) return;
  size_parked_credit(cs);
  auto st = cs.core->stats();
  std::lock_guard lk(cs.m);
  if ((!cs.tx_pool.empty() || !cs.small_pool.empty()) &&
      quic::release_idle_buffers(cs.tx_buffered, cs.tx_idle_since, now_ts())) {
    std::vector<Bytes>().swap(cs.tx_pool);
    std::vector<Bytes>().swap(cs.small_pool);
  }
  cs.rx_window = cs.core->rx_window();
  cs.stats = st.quic;
  cs.max_dgram = st.max_datagram;
  cs.dgram_supported = st.datagrams;
  cs.remote = cs.core->remote();
}

// A server connection becomes known to the application once its handshake
// completes: into the accept queue.
void QuicEndpointImpl::accept_conn(ConnCore* c) {
  auto cs = new_conn_state(c);
  {
    std::lock_guard lk(cs->m);
    cs->handshake_done = true;
    if (auto* tls = c->tls()) cs->peer_fp = tls->peer_fingerprint();
  }
  snapshot(*cs);
  {
    std::lock_guard lk(accepts->m);
    accepts->q.push_back(cs);
  }
  accepts->sig.notify();
}

void QuicEndpointImpl::on_handshake_done(QuicConnState& cs, ConnCore& c) {
  cs.handshake_done = true;
  if (auto* tls = c.tls()) cs.peer_fp = tls->peer_fingerprint();
  auto st = c.stats();
  cs.stats = st.quic;
  cs.max_dgram = st.max_datagram;
  cs.dgram_supported = st.datagrams;
  cs.sig_handshake.notify();
}

void QuicEndpointImpl::on_stream_opened(QuicConnState& cs, std::int64_t id) {
  auto s = std::make_shared<QuicStreamState>(cs.ex, id);
  const bool uni = quic::stream_is_uni(id);
  if (uni) s->fin_wanted = s->fin_passed = true;  // receive only
  cs.by_id[id] = s;
  if (!uni) {
    cs.incoming_bi.push_back(s);
    cs.sig_accept_bi.notify();
  } else {
    cs.incoming_uni.push_back(s);
    cs.sig_accept_uni.notify();
  }
}

std::uint64_t QuicEndpointImpl::on_stream_data(QuicConnState& cs, ConnCore& c, ConnEvent& e) {
  auto s = stream_state(cs, e.stream);
  if (!s) return 0;
  for (auto& ch : e.chunks) s->rx.push_back(std::move(ch));
  const std::uint64_t fresh = e.value - s->rx_avail;
  s->rx_avail = e.value;
  cs.rx_buffered += fresh;
  cs.carry(fresh);
  cs.rx_sizer.arrived(c.rx_peer_headroom());
  if (e.fin) s->rx_fin = true;
  if (e.reset) s->rx_reset = e.code;
  if (s->rx_abandoned) {
    // Dropped by the reader after the core last heard: credit at once.
    s->rx.clear();
    cs.rx_buffered -= std::min(cs.rx_buffered, s->rx_avail - s->rx_read);
    s->rx_read = s->rx_avail;
    s->rx_base = s->rx_avail;
    return fresh;
  }
  // A reader that asked for a large part is woken when it is there, or
  // when much is held unread on the connection: the peer may then be
  // stopped by the connection's window and never send the rest.
  if (s->rx_waiting && quic::reader_wakes({s->rx_avail, s->rx_wake_at, s->rx_fin || s->rx_reset.has_value(),
                                           cs.rx_buffered, c.rx_window()})) {
    s->rx_waiting = false;
    s->rx_sig.notify();
  }
  // Much unread on the connection: every reader that waits with bytes
  // of its own to read takes them now (each would otherwise wait for
  // its whole part while the peer waits for credit the others hold).
  if (quic::much_unread(cs.rx_buffered, c.rx_window()))
    for (auto& [id, other] : cs.by_id)
      if (other->rx_waiting && other->rx_read < other->rx_avail) {
        other->rx_waiting = false;
        other->rx_sig.notify();
      }
  return 0;
}

void QuicEndpointImpl::on_stream_acked(QuicConnState& cs, ConnEvent& e) {
  auto s = stream_state(cs, e.stream);
  if (s && e.value > s->acked) {
    cs.tx_buffered -= std::min(cs.tx_buffered, e.value - s->acked);
    s->acked = e.value;
  }
  const std::size_t keep =
      std::min(detail::kTxPoolKeep,
               quic::tx_pool_keep(cs.send_limit(), cs.tx_buffered, detail::kTxChunk, cs.by_id.size()));
  for (auto& b : e.spent)
    if (quic::pool_takes(b.capacity(), detail::kTxBufferCap, cs.tx_pool.size(), keep)) {
      // Kept at its size: an in-place write fills it without zeroing it first.
      cs.tx_pool.push_back(std::move(b));
    } else if (quic::pool_takes(b.capacity(), detail::kSmallChunk, cs.small_pool.size(), detail::kSmallPoolKeep)) {
      b.clear();
      cs.small_pool.push_back(std::move(b));
    }
  if (cs.tx_pool.size() > keep) cs.tx_pool.resize(keep);
  if (cs.tx_buffered == 0) cs.tx_idle_since = now_ts();
  if (!s) return;
  if (s->tx_waiting && quic::writer_wakes(s->written, s->acked, s->tx_wake_below)) {
    s->tx_waiting = false;
    s->tx_sig.notify();
  }
  cs.release_budget();
}

void QuicEndpointImpl::on_stream_closed(QuicConnState& cs, std::int64_t id) {
  auto s = stream_state(cs, id);
  if (!s) return;
  s->closed = true;
  cs.tx_buffered -= std::min(cs.tx_buffered, s->written - s->acked);
  cs.release_budget();
  s->rx_sig.notify();
  s->tx_sig.notify();
  // Bytes still unread on it may be parked (size_parked_credit).
  if (!s->rx_abandoned && s->rx_avail > s->rx_read) cs.closed_unread.push_back(s);
  cs.by_id.erase(id);
}

void QuicEndpointImpl::on_datagram_in(QuicConnState& cs, Bytes& data) {
  cs.dgram_in_bytes += data.size();
  cs.dgram_in.push_back(std::move(data));
  while (quic::datagrams_over(cs.dgram_in_bytes, cs.settings.datagram_receive_buffer, cs.dgram_in.size())) {
    cs.dgram_in_bytes -= cs.dgram_in.front().size();
    cs.dgram_in.pop_front();
  }
  cs.sig_dgram.notify();
}

// One event of the core into the connection's shared state (under its
// mutex); returns the credit owed at once for bytes of a dropped stream.
std::uint64_t QuicEndpointImpl::apply_event(QuicConnState& cs, ConnCore& c, ConnEvent& e) {
  using K = ConnEvent::Kind;
  switch (e.kind) {
    case K::HandshakeDone:
      on_handshake_done(cs, c);
      break;
    case K::StreamOpened:
      on_stream_opened(cs, e.stream);
      break;
    case K::StreamData:
      return on_stream_data(cs, c, e);
    case K::StreamAcked:
      on_stream_acked(cs, e);
      break;
    case K::StreamStopped:
      if (auto s = stream_state(cs, e.stream)) {
        s->stopped = e.value;
        s->tx_waiting = false;
        s->tx_sig.notify();
      }
      break;
    case K::StreamClosed:
      on_stream_closed(cs, e.stream);
      break;
    case K::StreamsAvailable:
      cs.sig_open.notify();
      break;
    case K::DatagramIn:
      on_datagram_in(cs, e.data);
      break;
    case K::DatagramsSent:
      cs.dgram_queued -= std::min(cs.dgram_queued, e.value);
      cs.sig_dgram_room.notify();
      break;
    case K::PathChanged:
      cs.remote = c.remote();
      break;
    case K::Closed:
      if (!cs.close_reason) {
        cs.close_reason = e.text;
        cs.timed_out = c.timed_out();
        cs.datagrams_wedged = c.datagrams_wedged();
      }
      if (!cs.peer_close_reason) cs.peer_close_reason = c.peer_close_reason();
      if (!cs.peer_close_code) cs.peer_close_code = c.peer_close_code();
      cs.leave_link();
      cs.wake_all();
      break;
  }
  return 0;
}

void QuicEndpointImpl::dispatch(ConnCore* c, ConnEvent& e) {
  auto it = conns.find(c->id());
  std::shared_ptr<QuicConnState> cs = it == conns.end() ? nullptr : it->second;
  if (!cs) {
    // Before its handshake completes (and after the application let go) a
    // connection's events concern nobody.
    if (e.kind == ConnEvent::Kind::HandshakeDone && c->is_server()) accept_conn(c);
    if (e.kind == ConnEvent::Kind::Closed && c->is_server() && !c->handshake_done())
      if (const auto* server = core.server(); server && server->on_handshake_failed)
        server->on_handshake_failed(c->remote(), e.text);
    return;
  }
  std::uint64_t credit = 0;
  {
    std::lock_guard lk(cs->m);
    credit = apply_event(*cs, *c, e);
  }
  if (cs->core && credit) cs->core->stream_consumed(e.stream, credit);
}

bool QuicEndpointImpl::flush() {
  bool sent = false;
  for (int pass = 0;; ++pass) {
    sent = flush_once() || sent;
    // Not blocked: every batch the core had, the closing packets of the
    // connections released or closed before this pass among them, is in the
    // socket.
    if (!blocked && !ending.empty()) {
      for (auto& cs : ending) cs->note_end_sent();
      ending.clear();
    }
    // A request that chose to wait for a pass by a snapshot older than the
    // ones just taken may have no pass coming: another pass takes it now
    // (and, after a few, a pass of its own).
    if (stopping) break;
    bool waiting = false;
    for (auto& [id, cs] : conns) waiting = waiting || cs->deferred.load();
    if (!waiting) break;
    if (pass == 3) {
      auto self = shared_from_this();
      asio::post(ex, [self] {
        std::lock_guard lk(self->core_m);
        if (!self->stopping) self->flush();
      });
      break;
    }
  }
  return sent;
}

bool QuicEndpointImpl::flush_once() {
  // Connections that sent or had events: their snapshots are refreshed.
  touched.clear();
  bool sent = false;
  const auto touch = [this](std::uint64_t id) {
    if (id != 0 && std::find(touched.begin(), touched.end(), id) == touched.end()) touched.push_back(id);
  };
  bool ran_now = false;
  take_deferred();
  for (int round = 0; round < 64; ++round) {
    bool progress = false;
    const Time now = now_ts();
    while (!blocked) {
      auto b = core.poll_transmit(txbuf, now);
      if (!b) break;
      progress = true;
      touch(b->conn);
      sent = true;
      const auto st = sock->try_send(b->to, {txbuf.data(), b->len}, b->segment);
      if (st == SendStatus::WouldBlock) {
        pending.assign(txbuf.data(), txbuf.data() + b->len);
        pending_to = b->to;
        pending_seg = b->segment;
        blocked = true;
        // In ticks, the next tick tries again.
        if (tick == 0) {
          auto self = shared_from_this();
          asio::co_spawn(ex, [self]() { return self->unblock(); }, asio::detached);
        }
      }
    }
    while (auto e = core.poll_event()) {
      progress = true;
      touch(e->first->id());
      dispatch(e->first, e->second);
    }
    if (progress) continue;
    if (stopping || ran_now) break;
    // A deadline that has passed (typically the pacing clock's next step)
    // is handled here, without a round trip through the timer.
    const Time at = now_ts();
    if (quic::plan_timer(armed, core.poll_timeout(), at, blocked, false) != quic::TimerStep::RunNow) break;
    ran_now = true;
    core.handle_timeout(at);
  }
  for (auto id : touched)
    if (auto it = conns.find(id); it != conns.end()) snapshot(*it->second);
  // In ticks, each tick handles the deadlines passed. On a long path the
  // timer wakes on a grid shared with the engine's other endpoints.
  const Time next = std::min(core.poll_timeout(), parked_check);
  if (!stopping && tick == 0 && quic::plan_timer(armed, next, now_ts(), blocked, true) == quic::TimerStep::Arm) {
    const Time grid = core.wake_grid();
    const Time wake = quic::wake_on_grid(next, grid);
    const bool same_wake = armed != quic::kNever && quic::wake_on_grid(armed, grid) == wake;
    armed = next;
    if (!same_wake) timer.expires_at(steady_at(wake));
  }
  return sent;
}

asio::awaitable<void> QuicEndpointImpl::unblock() {
  auto self = shared_from_this();
  // The flush that set `blocked` saw the first refusal.
  for (std::uint32_t refusals = 1;; ++refusals) {
    co_await sock->wait_writable();
    if (stopping) co_return;
    if (const auto pause = quic::send_retry_pause(refusals, core.config().send_retry); pause > 0) {
      // Writable, yet refused (ENOBUFS): give the kernel time to drain
      // instead of spinning on wait and send.
      retry_timer.expires_after(std::chrono::nanoseconds(pause));
      boost::system::error_code ec;
      co_await retry_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (stopping) co_return;
    }
    if (sock->try_send(pending_to, pending, pending_seg) != SendStatus::WouldBlock) break;
  }
  blocked = false;
  pending.clear();
  std::lock_guard lk(core_m);
  flush();
}

void QuicEndpointImpl::take_datagrams(std::span<const RecvDatagram> got, Time now) {
  for (const auto& d : got) {
    const std::size_t seg = d.segment && d.segment < d.len ? d.segment : d.len;
    for (std::size_t o = 0; o < d.len; o += seg) core.handle_datagram(d.from, {d.data + o, std::min(seg, d.len - o)}, now);
  }
}

asio::awaitable<void> QuicEndpointImpl::receiver() {
  auto self = shared_from_this();
  std::array<RecvDatagram, 128> slots;
  for (;;) {
    if (tick > 0) {
      if (!co_await run_ticks(slots)) co_return;
      continue;
    }
    auto n = co_await sock->receive(slots);
    if (!n || stopping) co_return;
    std::lock_guard lk(core_m);
    take_datagrams(std::span(slots).first(*n), now_ts());
    flush();
    start_ticks();
  }
}

// Into ticks when every open connection only receives, on a long path
// (tick_rules.hpp), and the socket can be polled; not while a refused batch
// waits for the socket (unblock() waits on it).
void QuicEndpointImpl::start_ticks() {
  if (stopping || blocked) return;
  // Looked at once per shortest tick at most (a fast path receives many
  // batches in that time, and never ticks).
  const Time now = now_ts();
  if (now - tick_checked < quic::kShortestTick) return;
  tick_checked = now;
  const Time t = core.io_tick();
  if (t == 0 || !set_tick_clock(t)) return;
  if (!sock->set_polled(true)) {
    set_tick_clock(0);
    return;
  }
  tick = t;
  ticking.store(true);
  // The deadlines are the ticks' from here on.
  armed = quic::kNever;
  timer.expires_at(std::chrono::steady_clock::time_point::max());
}

void QuicEndpointImpl::stop_ticks() {
  tick = 0;
  set_tick_clock(0);
  sock->set_polled(false);
  ticking.store(false);
  // A request made while the flag was still up is taken here (the
  // requester saw it up after marking itself kicked).
  take_kicked();
  if (blocked) {
    auto self = shared_from_this();
    asio::co_spawn(ex, [self]() { return self->unblock(); }, asio::detached);
  }
  flush();
}

void QuicEndpointImpl::take_marked(std::atomic<bool> QuicConnState::*mark) {
  // The list's room is kept from pass to pass (deferred writes are marked
  // in most passes of a large transfer).
  auto marked = std::move(marked_scratch);
  for (auto& [id, cs] : conns) {
    auto& m = (*cs).*mark;
    if (m.load() && m.exchange(false)) marked.push_back(cs);
  }
  for (auto& cs : marked) take_requests(*cs);
  marked.clear();
  marked_scratch = std::move(marked);
}

void QuicEndpointImpl::take_deferred() { take_marked(&QuicConnState::deferred); }

void QuicEndpointImpl::take_kicked() { take_marked(&QuicConnState::kicked); }

bool QuicEndpointImpl::set_tick_clock(Time period) {
  if (period == tick_period) return true;
  if (!tick_clock) {
    const int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return false;
    tick_clock.emplace(ex, fd);
  }
  const timespec each{static_cast<time_t>(period / 1'000'000'000), static_cast<long>(period % 1'000'000'000)};
  const itimerspec spec{each, each};
  if (::timerfd_settime(tick_clock->native_handle(), 0, &spec, nullptr) != 0) return false;
  tick_period = period;
  return true;
}

asio::awaitable<bool> QuicEndpointImpl::run_ticks(std::span<RecvDatagram> slots) {
  auto self = shared_from_this();
  std::uint32_t idle = 0;
  while (tick > 0) {
    // A read of the clock (its count of periods passed) rather than a wait
    // for readiness: Asio registers each readiness wait with the kernel
    // again (one more system call per tick), a read it just queues.
    std::uint64_t expired = 0;
    boost::system::error_code ec;
    co_await tick_clock->async_read_some(asio::buffer(&expired, sizeof expired),
                                         asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) co_return false;
    std::lock_guard lk(core_m);
    if (ec) {
      stop_ticks();
      break;
    }
    const auto busy = run_tick(slots);
    if (!busy) co_return false;
    idle = *busy ? 0 : idle + 1;
    const Time t = idle < quic::kIdleTicks ? core.io_tick() : 0;
    if (t == 0 || !set_tick_clock(t)) {
      stop_ticks();
    } else {
      tick = t;
    }
  }
  co_return true;
}

// One tick: the socket drained, the batch it refused last tried again, the
// requests that waited, the deadlines passed, then the write pass.
std::optional<bool> QuicEndpointImpl::run_tick(std::span<RecvDatagram> slots) {
  // The sockets read at most this many datagrams at once: fewer means
  // there were no more.
  constexpr std::size_t kRead = kUdpRecvBatch;
  bool busy = false;
  for (;;) {
    auto n = sock->try_receive(slots.first(std::min(kRead, slots.size())));
    if (!n) return std::nullopt;
    if (*n == 0) break;
    busy = true;
    take_datagrams(slots.first(*n), now_ts());
    if (*n < kRead) break;
  }
  if (blocked && sock->try_send(pending_to, pending, pending_seg) != SendStatus::WouldBlock) {
    blocked = false;
    pending.clear();
  }
  take_kicked();
  const Time now = now_ts();
  if (core.poll_timeout() <= now) core.handle_timeout(now);
  if (parked_check <= now) {
    parked_check = quic::kNever;
    for (auto& [id, cs] : conns) size_parked_credit(*cs);
  }
  const bool sent = flush();
  return busy || sent;
}

asio::awaitable<void> QuicEndpointImpl::ticker() {
  auto self = shared_from_this();
  for (;;) {
    if (armed == quic::kNever) timer.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (stopping) co_return;
    const Time now = now_ts();
    if (armed != quic::kNever && armed <= now) {
      std::lock_guard lk(core_m);
      armed = quic::kNever;
      core.handle_timeout(now);
      if (parked_check <= now) {
        parked_check = quic::kNever;
        for (auto& [id, cs] : conns) size_parked_credit(*cs);
      }
      flush();
    }
  }
}

}  // namespace detail

using detail::QuicConnState;
using detail::QuicStreamState;

namespace {

Error stream_io_error(std::string text) { return io_error(IoKind::Stream, std::move(text)); }

// Why a write on stream `s` is refused now (under the connection's lock).
std::optional<Error> send_refused(const QuicConnState& c, const QuicStreamState& s) {
  if (s.stopped) return stream_io_error(texts::kQuicStreamStopped + std::to_string(*s.stopped));
  if (c.close_reason) return stream_io_error(*c.close_reason);
  if (s.fin_wanted || s.closed) return stream_io_error(texts::kClosedStream);
  return std::nullopt;
}

// How many of `want` bytes stream `s` may queue now (under the lock): what
// the path needs buffered (quic::send_buffer_limit), for the connection
// and, within it, for one stream. 0 when it must wait; the stream is then
// woken by its own acknowledgements, or by the other streams' ones when
// they hold the connection's budget.
std::size_t send_room(QuicConnState& c, const std::shared_ptr<QuicStreamState>& s, std::size_t want) {
  const std::uint64_t outstanding = s->written - s->acked;
  const std::uint64_t conn_limit = c.send_limit();
  const std::uint64_t stream_limit = std::min(quic::kStreamSendBuffer, conn_limit);
  if (outstanding < stream_limit && c.tx_buffered < conn_limit)
    return static_cast<std::size_t>(
        std::min<std::uint64_t>({want, stream_limit - outstanding, conn_limit - c.tx_buffered}));
  s->tx_waiting = true;
  s->tx_wake_below = quic::writer_wake_below(stream_limit);
  if (outstanding < stream_limit && !s->awaits_budget) {
    s->awaits_budget = true;
    c.budget_waiters.push_back(s);
  }
  return 0;
}

// Runs `f` on the connection's engine and resumes the caller on its own
// executor; fails with "endpoint stopping" when the endpoint is gone. The
// caller's cancellation is not forwarded onto the engine's strand (see
// rt::without_cancellation): the work there is short and ends by itself,
// and a cancelled caller stops at its next wait.
template <class R, class F>
asio::awaitable<Result<R>> on_engine(const std::shared_ptr<QuicConnState>& cs, F f) {
  auto ep = cs->ep.lock();
  if (!ep) co_return zorva::fail(texts::kQuicEndpointStopped);
  // Built into a local first: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto op = asio::co_spawn(
      cs->engine,
      [ep, f = std::move(f)]() mutable -> asio::awaitable<Result<R>> {
        if (ep->stopping) co_return zorva::fail(texts::kQuicEndpointStopped);
        std::lock_guard lk(ep->core_m);
        auto r = f(*ep);
        ep->flush();
        co_return r;
      },
      rt::without_cancellation());
  auto r = co_await std::move(op);
  co_return r;
}

}  // namespace

// ---- QuicSendStream / QuicRecvStream ------------------------------------------------

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<detail::QuicStreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

QuicSendStream::~QuicSendStream() {
  auto& c = *conn_->state();
  {
    std::lock_guard lk(c.m);
    if (c.close_reason || st_->closed || st_->fin_wanted || st_->stopped) return;
    st_->fin_wanted = true;
    c.mark(st_);
  }
  c.kick();
}

std::int64_t QuicSendStream::id() const { return st_->id; }
std::int64_t QuicRecvStream::id() const { return st_->id; }

asio::awaitable<Result<std::size_t>> QuicSendStream::write(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto& c = *conn_->state();
  for (;;) {
    std::size_t n = 0;
    bool queued = false, waits = false;
    {
      std::lock_guard lk(c.m);
      if (auto e = send_refused(c, *st_)) co_return unexpected(std::move(*e));
      n = send_room(c, st_, buf.size());
      if (n > 0 && n <= detail::kSmallWrite) {
        // Small writes share a chunk, copied under the lock.
        if (st_->tx_new.empty() || st_->tx_new.back().end != Bytes().max_size() ||
            st_->tx_new.back().bytes.capacity() - st_->tx_new.back().bytes.size() < n) {
          st_->tx_new.emplace_back();
          if (!c.small_pool.empty()) {
            st_->tx_new.back().bytes = std::move(c.small_pool.back());
            c.small_pool.pop_back();
          } else {
            st_->tx_new.back().bytes.reserve(detail::kSmallChunk);
          }
        }
        auto& last = st_->tx_new.back().bytes;
        last.insert(last.end(), buf.begin(), buf.begin() + n);
        st_->written += n;
        c.tx_buffered += n;
        c.mark(st_);
        queued = true;
        waits = c.write_waits();
      }
    }
    if (n > 0 && !queued) {
      // Copied outside the lock, into pooled buffers where there are some.
      const std::size_t pieces = (n + detail::kTxChunk - 1) / detail::kTxChunk;
      std::vector<Bytes> bufs;
      bufs.reserve(pieces);
      {
        std::lock_guard lk(c.m);
        while (bufs.size() < pieces && !c.tx_pool.empty()) {
          bufs.push_back(std::move(c.tx_pool.back()));
          c.tx_pool.pop_back();
        }
      }
      for (std::size_t i = 0; i < pieces; ++i) {
        if (i == bufs.size()) {
          bufs.emplace_back();
          bufs.back().reserve(detail::kTxBufferCap);
        }
        const std::size_t at = i * detail::kTxChunk;
        bufs[i].assign(buf.begin() + at, buf.begin() + std::min(n, at + detail::kTxChunk));
      }
      std::lock_guard lk(c.m);
      if (auto e = send_refused(c, *st_)) co_return unexpected(std::move(*e));
      for (auto& b : bufs) st_->tx_new.push_back({std::move(b), 0});
      st_->written += n;
      c.tx_buffered += n;
      c.mark(st_);
      queued = true;
      waits = c.write_waits();
    }
    if (queued) {
      if (!waits) c.kick();
      co_return n;
    }
    co_await st_->tx_sig.wait();
  }
}

asio::awaitable<Result<std::size_t>> QuicSendStream::write_in_place(std::size_t max, const Fill& fill) {
  max = std::min(max, detail::kTxChunk);
  if (max == 0) co_return std::size_t{0};
  auto& c = *conn_->state();
  std::size_t accepted = 0;
  bool waits = false;
  for (;;) {
    std::size_t n = 0;
    Bytes b;
    {
      std::lock_guard lk(c.m);
      if (auto e = send_refused(c, *st_)) co_return unexpected(std::move(*e));
      n = send_room(c, st_, max);
      if (n > 0 && !c.tx_pool.empty()) {
        b = std::move(c.tx_pool.back());
        c.tx_pool.pop_back();
      }
    }
    if (n == 0) {
      co_await st_->tx_sig.wait();
      continue;
    }
    // The room starts on a 64-byte boundary: a file read copies into it
    // at full speed (see core/aligned_buffer.hpp). Pooled buffers keep the
    // size they were sent with: no pass over them to zero what `fill`
    // overwrites anyway.
    if (b.capacity() < detail::kTxBufferCap) b.reserve(detail::kTxBufferCap);
    const auto addr = reinterpret_cast<std::uintptr_t>(b.data());
    const std::size_t from = (detail::kTxAlign - addr % detail::kTxAlign) % detail::kTxAlign;
    if (b.size() < from + n) b.resize(b.capacity());
    auto filled = fill(MutByteSpan(b.data() + from, n));
    std::lock_guard lk(c.m);
    if (!filled || *filled == 0) {
      if (c.tx_pool.size() < detail::kTxPoolKeep) c.tx_pool.push_back(std::move(b));
      if (!filled) co_return unexpected(std::move(filled).error());
      co_return std::size_t{0};
    }
    if (auto e = send_refused(c, *st_)) co_return unexpected(std::move(*e));
    n = std::min(n, *filled);
    st_->tx_new.push_back({std::move(b), from, from + n});
    st_->written += n;
    c.tx_buffered += n;
    c.mark(st_);
    accepted = n;
    waits = c.write_waits();
    break;
  }
  if (!waits) c.kick();
  co_return accepted;
}

asio::awaitable<Status> QuicSendStream::flush() { co_return Status{}; }

asio::awaitable<Status> QuicSendStream::shutdown() {
  auto r = co_await finish();
  (void)r;
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> QuicSendStream::write_vectored(std::span<const ByteSpan> bufs) {
  co_return co_await write(first_non_empty(bufs));
}

asio::awaitable<Status> QuicSendStream::finish() {
  auto& c = *conn_->state();
  {
    std::lock_guard lk(c.m);
    if (st_->fin_wanted || st_->closed || st_->stopped) co_return unexpected(stream_io_error(texts::kClosedStream));
    if (c.close_reason) co_return unexpected(stream_io_error(*c.close_reason));
    st_->fin_wanted = true;
    c.mark(st_);
  }
  c.kick();
  co_return Status{};
}

namespace {

// Waits on the stream's send signal until `done` holds (under the
// connection's lock); fails when the connection ends or the peer stops the
// stream first.
template <class Done>
asio::awaitable<Status> wait_sent(QuicConnState& c, detail::QuicStreamState& st, Done done) {
  for (;;) {
    {
      std::lock_guard lk(c.m);
      if (done()) co_return Status{};
      if (c.close_reason) co_return unexpected(stream_io_error(*c.close_reason));
      if (st.stopped) co_return unexpected(stream_io_error(texts::kQuicStreamStopped + std::to_string(*st.stopped)));
      st.tx_waiting = true;
      st.tx_wake_below = 0;
    }
    co_await st.tx_sig.wait();
  }
}

}  // namespace

asio::awaitable<Status> QuicSendStream::wait_acked() {
  auto& st = *st_;
  co_return co_await wait_sent(*conn_->state(), st, [&st] { return st.acked >= st.written || st.closed; });
}

asio::awaitable<Status> QuicSendStream::end_taken() {
  auto& st = *st_;
  co_return co_await wait_sent(*conn_->state(), st, [&st] { return st.closed; });
}

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnection> conn, std::shared_ptr<detail::QuicStreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

QuicRecvStream::~QuicRecvStream() {
  auto& c = *conn_->state();
  {
    std::lock_guard lk(c.m);
    if (st_->rx_abandoned) return;
    st_->rx_abandoned = true;
    if (c.close_reason) return;
    c.mark(st_);
  }
  c.kick();
}

asio::awaitable<Result<std::size_t>> QuicRecvStream::read(MutByteSpan buf) { return read_some(buf, 1); }

asio::awaitable<Status> QuicRecvStream::read_exact(MutByteSpan buf) {
  constexpr std::size_t kWake = 1u << 20;
  while (!buf.empty()) {
    auto n = co_await read_some(buf, std::min(buf.size(), kWake));
    if (!n) co_return unexpected(std::move(n).error());
    if (*n == 0) co_return unexpected(io_error(IoKind::UnexpectedEof, std::string(texts::kEarlyEof)));
    buf = buf.subspan(std::min(*n, buf.size()));
  }
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> QuicRecvStream::read_some(MutByteSpan buf, std::size_t wake) {
  if (buf.empty()) co_return std::size_t{0};
  std::array<ByteSpan, kMaxLent> parts;
  auto n = co_await lend(buf.size(), wake, parts);
  if (!n || *n == 0) co_return n;
  // The bytes below rx_avail never change and only this reader drops
  // chunks: copied without the lock.
  std::size_t o = 0;
  for (std::size_t i = 0; o < *n; ++i) {
    std::memcpy(buf.data() + o, parts[i].data(), parts[i].size());
    o += parts[i].size();
  }
  consume(*n);
  co_return n;
}

asio::awaitable<Result<std::size_t>> QuicRecvStream::borrow(std::size_t max, std::vector<ByteSpan>& parts) {
  parts.clear();
  if (max == 0) co_return std::size_t{0};
  std::array<ByteSpan, kMaxLent> lent;
  auto n = co_await lend(max, max, lent, true);
  if (!n) co_return n;
  for (std::size_t got = 0, i = 0; got < *n; ++i) {
    parts.push_back(lent[i]);
    got += lent[i].size();
  }
  co_return n;
}

asio::awaitable<Result<std::size_t>> QuicRecvStream::lend(std::size_t max, std::size_t wake,
                                                           std::array<ByteSpan, kMaxLent>& parts, bool whole) {
  auto& c = *conn_->state();
  constexpr std::size_t kCap = quic::kRxChunkBytes;
  for (bool waited = false;; waited = true) {
    bool give_back = false;
    {
      std::unique_lock lk(c.m);
      // What a wait would wait for (quic::reader_wake_at): never more than
      // the peer may send before credit comes back.
      const std::uint64_t wake_at = quic::reader_wake_at(st_->rx_read, wake, c.settings.stream_receive_window);
      // Nor does a reader wait with bytes in hand while much is unread on
      // the connection: the peer may be out of credit and send no more.
      const bool ended = st_->rx_fin || st_->rx_reset || c.close_reason || st_->closed;
      const bool take_now = !whole || waited || ended || st_->rx_avail >= wake_at ||
                            quic::much_unread(c.rx_buffered, c.rx_window);
      if (st_->rx_read < st_->rx_avail && take_now) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(max, st_->rx_avail - st_->rx_read));
        std::size_t nparts = 0, planned = 0;
        std::uint64_t at = st_->rx_read;
        while (planned < n && nparts < parts.size()) {
          const std::size_t idx = static_cast<std::size_t>((at - st_->rx_base) / kCap);
          const std::size_t in = static_cast<std::size_t>((at - st_->rx_base) % kCap);
          const std::size_t k = std::min(n - planned, kCap - in);
          parts[nparts++] = ByteSpan(st_->rx[idx]->data.get() + in, k);
          planned += k;
          at += k;
        }
        co_return planned;
      }
      if (st_->rx_fin) co_return std::size_t{0};
      if (st_->rx_reset)
        co_return unexpected(stream_io_error(texts::kQuicStreamReset + std::to_string(*st_->rx_reset)));
      if (c.close_reason) co_return unexpected(stream_io_error(*c.close_reason));
      if (st_->closed) co_return std::size_t{0};
      st_->rx_waiting = true;
      st_->rx_read_at = detail::now_ts();
      st_->rx_wake_at = wake_at;
      // A reader that waits gives back the credit it holds (flow_credit.hpp).
      give_back = quic::credit_due(st_->credit, c.settings.stream_receive_window, c.rx_window, true);
      if (give_back) c.mark(st_);
    }
    if (give_back) c.kick();
    co_await st_->rx_sig.wait();
  }
}

void QuicRecvStream::consume(std::size_t n) {
  if (n == 0) return;
  auto& c = *conn_->state();
  constexpr std::size_t kCap = quic::kRxChunkBytes;
  std::unique_lock lk(c.m);
  n = static_cast<std::size_t>(std::min<std::uint64_t>(n, st_->rx_avail - st_->rx_read));
  st_->rx_read += n;
  st_->rx_read_at = detail::now_ts();
  c.rx_buffered -= std::min<std::uint64_t>(c.rx_buffered, n);
  while (!st_->rx.empty() && st_->rx_base + kCap <= st_->rx_read) {
    st_->rx.pop_front();
    st_->rx_base += kCap;
  }
  st_->credit += n;
  bool kick = false;
  if (!c.close_reason && quic::credit_due(st_->credit, c.settings.stream_receive_window, c.rx_window, false)) {
    c.mark(st_);
    kick = true;
  } else if (st_->credit > 0 && st_->rx_read == st_->rx_avail && st_->rx_fin) {
    c.mark(st_);
    kick = true;
  }
  lk.unlock();
  if (kick) c.kick();
}

// ---- QuicConnection ------------------------------------------------------------------

QuicConnection::QuicConnection(std::shared_ptr<detail::QuicConnState> st,
                               std::shared_ptr<detail::QuicEndpointGuard> guard)
    : st_(std::move(st)), guard_(std::move(guard)) {}

QuicConnection::~QuicConnection() {
  st_->owe_end();
  {
    std::lock_guard lk(st_->m);
    st_->released = true;
  }
  st_->kick_toward_end();
}

namespace {

// Opens a local stream on the engine thread, waiting while the peer's stream limit
// is reached (MAX_STREAMS raises it and fires `sig_open`). A unidirectional stream
// has nothing to receive, so its receive side starts finished.
asio::awaitable<Result<std::shared_ptr<QuicStreamState>>> open_local_stream(
    std::shared_ptr<detail::QuicConnState> cs, bool bidi) {
  for (;;) {
    {
      std::lock_guard lk(cs->m);
      if (cs->close_reason) co_return zorva::fail(*cs->close_reason);
    }
    auto op = on_engine<std::shared_ptr<QuicStreamState>>(
        cs, [cs, bidi](detail::QuicEndpointImpl&) -> Result<std::shared_ptr<QuicStreamState>> {
          if (!cs->core) return zorva::fail(texts::kQuicClosedLocally);
          auto id = cs->core->open_stream(bidi);
          if (!id) return unexpected(std::move(id).error());
          if (!*id) return std::shared_ptr<QuicStreamState>();
          auto s = std::make_shared<QuicStreamState>(cs->ex, **id);
          if (!bidi) s->rx_fin = true;
          cs->by_id[**id] = s;
          return s;
        });
    auto r = co_await std::move(op);
    if (!r) {
      std::lock_guard lk(cs->m);
      if (cs->close_reason) co_return zorva::fail(*cs->close_reason);
      co_return unexpected(std::move(r).error());
    }
    if (*r) co_return std::move(*r);
    co_await cs->sig_open.wait();
  }
}

}  // namespace

asio::awaitable<Result<QuicBiStream>> QuicConnection::open_bi() {
  auto r = co_await open_local_stream(st_, true);
  if (!r) co_return unexpected(std::move(r).error());
  auto self = shared_from_this();
  co_return QuicBiStream{std::make_unique<QuicSendStream>(self, *r), std::make_unique<QuicRecvStream>(self, *r)};
}

asio::awaitable<Result<std::unique_ptr<QuicSendStream>>> QuicConnection::open_uni() {
  auto r = co_await open_local_stream(st_, false);
  if (!r) co_return unexpected(std::move(r).error());
  co_return std::make_unique<QuicSendStream>(shared_from_this(), *r);
}

asio::awaitable<Result<QuicBiStream>> QuicConnection::accept_bi() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.m);
      if (!c.incoming_bi.empty()) {
        auto s = c.incoming_bi.front();
        c.incoming_bi.pop_front();
        if (!c.incoming_bi.empty()) c.sig_accept_bi.notify();
        auto self = shared_from_this();
        co_return QuicBiStream{std::make_unique<QuicSendStream>(self, s), std::make_unique<QuicRecvStream>(self, s)};
      }
      if (c.close_reason) co_return zorva::fail(*c.close_reason);
    }
    co_await c.sig_accept_bi.wait();
  }
}

asio::awaitable<Result<std::unique_ptr<QuicRecvStream>>> QuicConnection::accept_uni() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.m);
      if (!c.incoming_uni.empty()) {
        auto s = c.incoming_uni.front();
        c.incoming_uni.pop_front();
        if (!c.incoming_uni.empty()) c.sig_accept_uni.notify();
        co_return std::make_unique<QuicRecvStream>(shared_from_this(), s);
      }
      if (c.close_reason) co_return zorva::fail(*c.close_reason);
    }
    co_await c.sig_accept_uni.wait();
  }
}

asio::awaitable<void> QuicConnection::closed() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.m);
      if (c.close_reason) {
        c.sig_closed.notify();  // pass the wake-up on to other waiters
        co_return;
      }
    }
    co_await c.sig_closed.wait();
  }
}

std::optional<std::string> QuicConnection::close_reason() const {
  std::lock_guard lk(st_->m);
  return st_->close_reason;
}

std::optional<std::string> QuicConnection::peer_close_reason() const {
  std::lock_guard lk(st_->m);
  return st_->peer_close_reason;
}

std::optional<std::uint32_t> QuicConnection::peer_close_code() const {
  std::lock_guard lk(st_->m);
  return st_->peer_close_code;
}

bool QuicConnection::timed_out() const {
  std::lock_guard lk(st_->m);
  return st_->timed_out;
}

bool QuicConnection::datagrams_wedged() const {
  std::lock_guard lk(st_->m);
  return st_->datagrams_wedged;
}

void close_open_quic_connections(std::uint32_t code, ByteSpan reason) {
  std::vector<std::shared_ptr<detail::QuicConnState>> live;
  {
    std::lock_guard lk(detail::g_live_conns.m);
    for (auto& w : detail::g_live_conns.v)
      if (auto cs = w.lock()) live.push_back(std::move(cs));
  }
  for (auto& cs : live) cs->request_close(code, Bytes(reason.begin(), reason.end()));
}

void QuicConnection::close(std::uint32_t code, ByteSpan reason) {
  st_->request_close(code, Bytes(reason.begin(), reason.end()));
}

void QuicConnection::end_timed_out() {
  const std::string_view why = texts::kQuicTimedOut;
  st_->request_close(0, Bytes(why.begin(), why.end()), true);
}

std::optional<std::string> QuicConnection::peer_fingerprint() const {
  std::lock_guard lk(st_->m);
  return st_->peer_fp;
}

Result<std::array<std::uint8_t, 32>> QuicConnection::export_keying_material(std::string_view label) const {
  {
    std::lock_guard lk(st_->m);
    if (!st_->handshake_done) return zorva::fail("handshake not complete");
  }
  auto ep = st_->ep.lock();
  if (!ep) return zorva::fail("handshake not complete");
  // The session is the engine's: hold it still while the exporter reads it.
  std::lock_guard lk(ep->core_m);
  auto* core = st_->core;
  if (!core || !core->tls()) return zorva::fail("handshake not complete");
  return core->tls()->export_keying_material(label);
}

namespace {

// Checks a datagram against the peer's limit; under the connection's lock.
Status datagram_fits(const QuicConnState& c, std::size_t size) {
  if (c.close_reason) return zorva::fail(*c.close_reason);
  if (!c.dgram_supported) return zorva::fail(texts::kDatagramsUnsupported);
  if (size > c.max_dgram) return zorva::fail(texts::kDatagramTooLarge);
  return {};
}

}  // namespace

Status QuicConnection::send_datagram(ByteSpan data) {
  auto& c = *st_;
  {
    std::lock_guard lk(c.m);
    auto ok = datagram_fits(c, data.size());
    if (!ok) return ok;
    c.dgram_new.emplace_back(data.begin(), data.end());
    c.dgram_queued += data.size();
    // The queue keeps at most the send buffer: the oldest not yet in the
    // core go first (the core drops its own oldest the same way).
    while (c.dgram_queued > c.settings.datagram_send_buffer && c.dgram_new.size() > 1) {
      c.dgram_queued -= c.dgram_new.front().size();
      c.dgram_new.pop_front();
    }
  }
  c.kick();
  return {};
}

asio::awaitable<Status> QuicConnection::send_datagram_wait(ByteSpan data) {
  return send_datagram_wait(data, UINT64_MAX);
}

asio::awaitable<Status> QuicConnection::send_datagram_wait(ByteSpan data, std::uint64_t queued_at_most) {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.m);
      if (c.close_reason) {
        c.sig_dgram_room.notify();  // one wake-up per waiter: pass it on
        co_return zorva::fail(*c.close_reason);
      }
      auto ok = datagram_fits(c, data.size());
      if (!ok) co_return ok;
      const std::uint64_t limit = std::min<std::uint64_t>(queued_at_most, c.settings.datagram_send_buffer);
      if (c.dgram_queued == 0 || c.dgram_queued + data.size() <= limit) {
        c.dgram_new.emplace_back(data.begin(), data.end());
        c.dgram_queued += data.size();
        // Another sender may fit too: pass the wake-up on.
        if (c.dgram_queued < c.settings.datagram_send_buffer) c.sig_dgram_room.notify();
      } else {
        goto wait;
      }
    }
    c.kick();
    co_return Status{};
  wait:
    co_await c.sig_dgram_room.wait();
  }
}

asio::awaitable<Result<Bytes>> QuicConnection::read_datagram() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.m);
      if (!c.dgram_in.empty()) {
        Bytes b = std::move(c.dgram_in.front());
        c.dgram_in.pop_front();
        c.dgram_in_bytes -= b.size();
        if (!c.dgram_in.empty()) c.sig_dgram.notify();
        co_return b;
      }
      if (c.close_reason) co_return zorva::fail(*c.close_reason);
    }
    co_await c.sig_dgram.wait();
  }
}

std::size_t QuicConnection::max_datagram_size() const {
  std::lock_guard lk(st_->m);
  if (st_->close_reason || !st_->dgram_supported) return 0;
  return st_->max_dgram;
}

SocketAddress QuicConnection::remote_address() const {
  std::lock_guard lk(st_->m);
  return detail::unmapped(st_->remote);
}

bool QuicConnection::is_server() const { return st_->server; }

QuicStats QuicConnection::stats() const {
  std::lock_guard lk(st_->m);
  return st_->stats;
}

// ---- QuicEndpoint --------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(
    const SocketAddress& to, std::shared_ptr<const QuicClientConfig> config) {
  auto impl = guard_->shards.front();
  auto op = asio::co_spawn(
      impl->ex,
      [impl, to, config]() -> asio::awaitable<Result<std::shared_ptr<QuicConnState>>> {
        if (impl->stopping) co_return zorva::fail(texts::kQuicEndpointStopped);
        std::lock_guard lk(impl->core_m);
        auto c = impl->core.connect(detail::for_socket(to, impl->core.local()), *config, detail::now_ts());
        if (!c) co_return unexpected(std::move(c).error());
        auto cs = impl->new_conn_state(*c);
        impl->flush();
        co_return cs;
      },
      rt::without_cancellation());
  auto cs_r = co_await std::move(op);
  if (!cs_r) co_return unexpected(std::move(cs_r).error());
  auto cs = *cs_r;
  // The handle exists from here on, so abandoning the dial closes it.
  auto handle = std::make_shared<QuicConnection>(cs, guard_);
  for (;;) {
    {
      std::lock_guard lk(cs->m);
      if (cs->close_reason) co_return zorva::fail(*cs->close_reason);
      if (cs->handshake_done) co_return handle;
    }
    co_await cs->sig_handshake.wait();
  }
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() {
  auto aq = guard_->accepts;
  for (;;) {
    std::shared_ptr<QuicConnState> got;
    {
      std::lock_guard lk(aq->m);
      while (!aq->q.empty()) {
        auto c = aq->q.front();
        aq->q.pop_front();
        if (!aq->q.empty()) aq->sig.notify();
        std::lock_guard lc(c->m);
        if (c->close_reason) continue;
        got = c;
        break;
      }
      if (!got && aq->live == 0) co_return zorva::fail(texts::kQuicEndpointStopped);
    }
    if (got) {
      // It no longer counts against the server's pending attempts.
      if (auto impl = got->ep.lock())
        asio::post(impl->ex, [impl, got] {
          if (got->core) impl->core.taken(got->core);
        });
      co_return std::make_shared<QuicConnection>(got, guard_);
    }
    co_await aq->sig.wait();
  }
}

void QuicEndpoint::set_server_config(std::shared_ptr<const QuicServerConfig> config) {
  for (auto& impl : guard_->shards)
    asio::post(impl->ex, [impl, config]() mutable { impl->core.set_server(std::move(config)); });
}

SocketAddress QuicEndpoint::local_address() const { return guard_->first().core.local(); }

void QuicEndpoint::close() {
  for (auto& impl : guard_->shards) impl->request_stop();
}

namespace {

// `beside`: the engine every socket's endpoint runs on instead of one of
// its own (the engine of another endpoint).
std::shared_ptr<QuicEndpoint> endpoint_of(asio::io_context& io, std::vector<std::unique_ptr<DatagramSocket>> sockets,
                                          std::shared_ptr<const QuicServerConfig> server,
                                          EngineHome home = EngineHome::engine_thread,
                                          std::shared_ptr<rt::EngineThreads::Engine> beside = nullptr) {
  auto& engines = rt::engine_threads(io);
  const bool here = home == EngineHome::context_thread && sockets.size() == 1 && rt::runs_on_one_thread(io);
  const auto engine_for_socket = [&]() -> std::shared_ptr<rt::EngineThreads::Engine> {
    if (beside && !beside->stopped.load()) {
      ++beside->users;
      return beside;
    }
    return here ? engines.borrow(io) : engines.acquire();
  };
  auto guard = std::make_shared<detail::QuicEndpointGuard>();
  guard->accepts = std::make_shared<detail::AcceptQueue>(io.get_executor(), sockets.size());
  for (auto& socket : sockets) {
    quic::EndpointConfig cfg;
    cfg.local = socket->local_address();
    cfg.max_segments = std::max<std::size_t>(1, socket->max_segments());
    cfg.random = detail::random_fill;
    const auto shard = socket->shard();
    cfg.shard = shard.first;
    cfg.shards = shard.second;
    auto impl = std::make_shared<detail::QuicEndpointImpl>(engine_for_socket(),
                                                           io.get_executor(), std::move(socket),
                                                           std::move(cfg), guard->accepts);
    if (server) impl->core.set_server(server);
    impl->start();
    guard->shards.push_back(std::move(impl));
  }
  return std::make_shared<QuicEndpoint>(std::move(guard));
}

}  // namespace

std::shared_ptr<QuicEndpoint> quic_endpoint_over(asio::io_context& io, std::unique_ptr<DatagramSocket> socket,
                                                 std::shared_ptr<const QuicServerConfig> server, EngineHome home) {
  std::vector<std::unique_ptr<DatagramSocket>> one;
  one.push_back(std::move(socket));
  return endpoint_of(io, std::move(one), std::move(server), home);
}

Result<std::shared_ptr<QuicEndpoint>> quic_endpoint(asio::io_context& io, const std::optional<EgressPin>& pin,
                                                    std::optional<std::uint8_t> steer, const QuicEndpoint* beside) {
  auto fd = pin ? bind_udp(*pin) : bind_udp_dual_stack(0);
  if (!fd) return unexpected(std::move(fd).error());
  tune_udp_socket(fd->get());
  bool gso = congestion_from_env().segmentation_offload;
  std::pair<std::uint8_t, std::uint8_t> shard{0, 1};
  if (steer) shard = {static_cast<std::uint8_t>(*steer % 16), 16};
  std::vector<std::unique_ptr<DatagramSocket>> one;
  one.push_back(make_udp_datagram_socket(std::move(*fd), gso, shard));
  return endpoint_of(io, std::move(one), nullptr, EngineHome::engine_thread,
                     beside ? beside->guard()->first().engine : nullptr);
}

Result<std::shared_ptr<QuicEndpoint>> quic_endpoint_on(asio::io_context& io, UdpFd socket,
                                                       std::shared_ptr<const QuicServerConfig> server) {
  std::vector<UdpFd> one;
  one.push_back(std::move(socket));
  return quic_endpoint_on_shards(io, std::move(one), std::move(server));
}

Result<std::shared_ptr<QuicEndpoint>> quic_endpoint_on_shards(asio::io_context& io, std::vector<UdpFd> sockets,
                                                              std::shared_ptr<const QuicServerConfig> server) {
  if (sockets.empty()) return zorva::fail("quic: no socket");
  const bool gso = congestion_from_env().segmentation_offload;
  const auto count = static_cast<std::uint8_t>(sockets.size());
  std::vector<std::unique_ptr<DatagramSocket>> socks;
  for (std::size_t i = 0; i < sockets.size(); ++i) {
    const int fd = sockets[i].get();
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return zorva::fail(std::strerror(errno));
    tune_udp_socket(fd);
    socks.push_back(make_udp_datagram_socket(std::move(sockets[i]), gso, {static_cast<std::uint8_t>(i), count}));
  }
  return endpoint_of(io, std::move(socks), std::move(server));
}

bool quic_ends_sent(std::chrono::milliseconds within) {
  auto& owed = detail::g_ends_owed;
  std::unique_lock lk(owed.m);
  return owed.none.wait_for(lk, within, [&owed] { return owed.n == 0; });
}

}  // namespace zorva::transport
