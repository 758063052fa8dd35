// The QUIC protocol core: connections and the endpoint that routes datagrams
// to them, around ngtcp2 (whose calls all live in ngtcp2_core.cpp).
//
// Pure in the sense of the other protocol cores of this program: no socket,
// no timer, no clock read, no thread. The shell feeds datagrams
// (`handle_datagram`), the time (`handle_timeout`) and the application's
// requests (`ConnCore::stream_write`, ...), then drains the outputs in this
// order:
//   1. `EndpointCore::poll_transmit` until it returns nothing: batches of
//      packets written into the shell's buffer, each for one destination;
//   2. `EndpointCore::poll_event` until it returns nothing: connection and
//      stream events;
//   3. `EndpointCore::poll_timeout`: the one deadline at which
//      `handle_timeout` is due (timers of every connection folded).
// Randomness (connection IDs, reset tokens, path challenges) comes from the
// `RandomFill` given in the configuration; TLS draws its own.
//
// Not thread-safe: one thread owns an endpoint core and its connections.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <array>

#include <zorva/core/result.hpp>
#include <zorva/transport/peer_stream.hpp>
#include <zorva/transport/quic_config.hpp>
#include <zorva/transport/quic_endpoint.hpp>
#include <zorva/transport/udp_socket.hpp>

#include "quic/buffer_rules.hpp"
#include "quic/handoff_rules.hpp"
#include "quic/write_rules.hpp"
#include "quic/probe_rules.hpp"
#include "quic/stream_scheduler.hpp"
#include "quic/tick_rules.hpp"
#include "quic/tx_batcher.hpp"

struct ngtcp2_conn;

namespace zorva::transport::detail {
class Bbr3Gate;
}

namespace zorva::transport::quic {

// Nanoseconds of the steady clock (the time base of ngtcp2).
using Time = std::uint64_t;
inline constexpr Time kNever = UINT64_MAX;

using RandomFill = std::function<void(std::span<std::uint8_t>)>;

// Largest batch one send takes: the kernel's limit for one UDP datagram
// (send offload hands the whole batch over as one).
inline constexpr std::size_t kMaxBatchBytes = 65'000;
// The buffer a shell hands to poll_transmit: one batch and one more packet.
inline constexpr std::size_t kTxBufferBytes = kMaxBatchBytes + 16'384;

// Bytes of unacknowledged data one stream may hold in its send buffer.
inline constexpr std::uint64_t kStreamSendBuffer = 8u << 20;

// Packets written into the caller's buffer: `len` bytes, cut into datagrams
// of `segment` bytes (0: one datagram), for `to`.
struct TxBatch {
  SocketAddress to;
  std::size_t len = 0;
  std::size_t segment = 0;
  std::uint64_t conn = 0;  // the connection's id (0: an endpoint's own answer)
};

// Received stream bytes, filled by the connection's thread and read by the
// application's: bytes below the offset a StreamData event reports are
// written once and never touched again, so a reader copies them out without
// holding anything. The connection appends to the last chunk of a stream
// until it is full.
struct RxChunk {
  explicit RxChunk(std::size_t capacity) : data(new std::uint8_t[capacity]), cap(capacity) {}
  std::unique_ptr<std::uint8_t[]> data;
  std::size_t cap;
  std::size_t len = 0;  // written by the connection's thread only
};
inline constexpr std::size_t kRxChunkBytes = 64u << 10;

struct ConnEvent {
  enum class Kind : std::uint8_t {
    HandshakeDone,     // the handshake completed (clients: not yet confirmed)
    StreamOpened,      // stream: opened by the peer (lower IDs of its type first)
    StreamData,        // stream: `chunks` (new ones, in order), value: bytes received so
                       // far (all below it are readable); then `fin`, or `reset` (code)
    StreamAcked,       // stream, value: bytes acknowledged so far (from offset 0);
                       // `spent`: buffers given to stream_write no longer needed
    StreamStopped,     // stream, value: the peer's STOP_SENDING code; writes fail
    StreamClosed,      // stream: both directions ended; the core forgets it
    StreamsAvailable,  // the peer allowed more streams: opens may succeed again
    DatagramIn,        // data: one received datagram
    DatagramsSent,     // value: bytes that left the datagram send queue
    PathChanged,       // the connection now sends to another address (migration)
    Closed,            // text: why; the last event of the connection
  };
  Kind kind;
  std::int64_t stream = -1;
  std::uint64_t value = 0;
  bool fin = false;
  bool reset = false;
  std::uint64_t code = 0;  // StreamData with reset: the peer's code
  std::vector<std::shared_ptr<RxChunk>> chunks;
  std::vector<Bytes> spent;
  Bytes data;
  std::string text;
};

struct ConnStats {
  QuicStats quic;  // cwnd: the window that applies (the tighter of the two below)
  std::uint64_t library_cwnd = 0;           // ngtcp2's controller's window
  std::optional<std::uint64_t> own_window;  // the program's own controller's (Bbr3), when it runs
  bool datagrams = false;        // the peer takes datagrams
  std::size_t max_datagram = 0;  // largest payload of one datagram now
};

class EndpointCore;

class ConnCore {
 public:
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // Unique within the endpoint, never reused.
  std::uint64_t id() const { return id_; }
  bool is_server() const { return server_; }
  bool handshake_done() const { return handshake_done_; }
  const std::optional<std::string>& close_reason() const { return close_reason_; }
  // The reason the peer gave with its application close, when it gave one.
  const std::optional<std::string>& peer_close_reason() const { return peer_close_reason_; }
  // The application error code of the peer's close, when it closed so
  // (none for a code that does not fit 32 bits: none of this system's).
  const std::optional<std::uint32_t>& peer_close_code() const { return peer_close_code_; }
  // The connection ended as its idle or handshake timeout passed
  // (close_reason() reads "timed out").
  bool timed_out() const { return timed_out_; }
  // The connection ended itself as lost datagrams wedged its congestion
  // window (write_rules.hpp, window_wedged; close_reason() reads
  // kQuicDatagramsWedged).
  bool datagrams_wedged() const { return wedged_; }
  // The peer's address, in the socket's family.
  const SocketAddress& remote() const { return remote_; }
  TlsSession* tls() const { return tls_.get(); }
  const QuicTransportSettings& settings() const { return settings_; }

  // --- the application's requests ---------------------------------------
  // A new local stream: its ID, nothing while the peer's stream limit is
  // reached, or the error (after the connection ended: the close reason).
  Result<std::optional<std::int64_t>> open_stream(bool bidi);
  // Bytes to send on the stream (appended after what it holds): those of
  // `bytes` in [from, end) (end npos: to its end). Room left unused around
  // them lets a buffer start its data where a file read into it runs
  // fastest and keep its size from one use to the next (no pass to zero
  // it); `spent` gives back the whole buffer. Ignored once the stream
  // cannot send any more.
  void stream_write(std::int64_t id, Bytes bytes, std::size_t from = 0, std::size_t end = Bytes().max_size());
  // The FIN after the bytes written so far.
  void stream_finish(std::int64_t id);
  // The application read `n` bytes of the stream (the stream may be gone):
  // they count towards the credit given back to the peer.
  void stream_consumed(std::int64_t id, std::uint64_t n);
  // The application dropped the receive half with `unread` bytes it had
  // been given and not read: they and any later data are credited back at
  // once, and the peer is asked to stop sending (code 0) unless the stream
  // already ended.
  void stream_abandon(std::int64_t id, std::uint64_t unread);
  // The connection's receive window (buffer_rules.hpp): the bytes the peer
  // may send beyond what the application has read. It starts at the
  // smaller of kInitialReceiveWindow and the settings' receive window (its
  // ceiling), and the application sizes it (`set_rx_window`): a larger one
  // gives the peer that much more credit at once, a smaller one holds back
  // that much of the credit the next reads would give back.
  std::uint64_t rx_window() const { return rx_window_; }
  void set_rx_window(std::uint64_t window);
  // Credit given beyond the window for bytes parked on streams nobody reads
  // (buffer_rules.hpp, parked_credit): raising it gives the peer that much
  // more at once, lowering it keeps that much of the credit the next reads
  // or drops give back.
  std::uint64_t rx_parked_credit() const { return rx_parked_given_; }
  // The least round trip seen on the path at the last burst (0: none yet):
  // its own delay, without the waits of a busy machine's threads.
  std::uint64_t rx_min_rtt() const { return rx_min_rtt_; }
  void set_rx_parked_credit(std::uint64_t credit);
  // The credit the peer has left: the bytes it may still send before it
  // reaches the connection's window (as far as it has been told).
  std::uint64_t rx_headroom() const { return rx_limit_ > rx_received_ ? rx_limit_ - rx_received_ : 0; }
  // The headroom the peer had, by the limit it knew of, when it sent the
  // latest packet that arrived (ToldLimits in buffer_rules.hpp): what the
  // window's sizing looks at.
  std::uint64_t rx_peer_headroom() const { return rx_peer_headroom_; }
  // One datagram (RFC 9221) into the send queue, which holds at most the
  // datagram send buffer (the oldest are dropped). Datagrams the peer cannot
  // take are dropped when their turn comes.
  void send_datagram(Bytes data);
  // Closes with an application error code; the close goes out with the next
  // poll_transmit. The close reason becomes `reason_text`.
  void close(std::uint32_t code, ByteSpan reason, std::string reason_text, Time now);

  // --- outputs ------------------------------------------------------------
  std::optional<ConnEvent> poll_event();
  ConnStats stats() const;
  // Largest datagram payload that fits one packet now (0 when unsupported).
  std::size_t max_datagram() const;

 private:
  friend class EndpointCore;
  struct Stream;
  struct Callbacks;

  ConnCore(EndpointCore& ep, std::uint64_t id, bool server, const SocketAddress& remote,
           const QuicTransportSettings& settings);

  // `server_name`: the TLS server name a client sends (unused by a server).
  Status setup(const void* dcid, const void* scid, std::uint32_t version, const void* original_dcid,
               const std::shared_ptr<const TlsConfig>& tls, std::string_view server_name, Time now);
  // Handles one packet; false when the connection ended on it.
  void handle_packet(const SocketAddress& from, std::span<const std::uint8_t> data, Time now);
  void handle_expiry(Time now);
  Time expiry() const;
  // The connection's figures for the endpoint's tick (tick_rules.hpp).
  TickView tick_view() const;
  void fire_expiry(Time ts);
  void probe_on_arrival(Time now);
  // One batch of this connection's next packets into `buf`, or nothing when
  // the current burst is over.
  std::optional<TxBatch> write_batch(std::span<std::uint8_t> buf, Time now);
  // The steps of write_batch: a burst's size and gate, one write call and
  // its outcome, the packet counted into the burst.
  struct Written {
    WriteStep step;
    std::size_t bytes = 0;  // the packet's (WriteStep::Packet)
    int error = 0;          // ngtcp2's (WriteStep::Fail)
  };
  void start_burst(Time now, std::size_t max_packet);
  // Whether stream data and datagrams may go with this much in flight: the
  // BBRv3 gate's answer (when there is one) and the in-flight cap
  // (settings' max_in_flight, 0 for none).
  bool send_gate_open(std::uint64_t in_flight);
  Written write_packet(std::span<std::uint8_t> dest, Time now);
  DatagramGo datagram_window_go(Time now);
  // Ends the connection once its window has stayed wedged long enough.
  void watch_wedge(Time now);
  std::ptrdiff_t write_datagram(std::span<std::uint8_t> dest, Time now);
  std::ptrdiff_t write_stream(Stream* s, std::span<std::uint8_t> dest, Time now, std::ptrdiff_t& ndatalen);
  bool count_packet(std::size_t n);
  void end_burst(Time now);
  void fail(int liberr);
  void end(std::string reason);
  void write_close(const void* ccerr, std::string reason, Time now);
  Stream* find(std::int64_t id);
  Stream& add_stream(std::int64_t id, bool known);
  void stream_dirty(Stream& s);
  void note_gate_acks(Time now);
  void listed();  // the endpoint polls this connection's events
  // Connection-level receive credit: `n` bytes read (or dropped unread) go
  // back to the peer.
  void give_credit(std::uint64_t n);
  void hand_credit();  // what give_credit and set_rx_window gathered, to ngtcp2 in steps

  EndpointCore& ep_;
  const std::uint64_t id_;
  const bool server_;
  SocketAddress remote_;
  QuicTransportSettings settings_;
  ngtcp2_conn* conn_ = nullptr;
  std::unique_ptr<TlsSession> tls_;
  struct Native;
  std::unique_ptr<Native> native_;  // ngtcp2 path storage and crypto reference

  std::map<std::int64_t, std::unique_ptr<Stream>> streams_;
  std::int64_t next_remote_bidi_ = 0, next_remote_uni_ = 0;
  StreamScheduler sched_;
  std::deque<std::int64_t> dirty_;    // streams with events to materialise
  std::deque<ConnEvent> events_;      // events in order, before the dirty streams'
  std::deque<Bytes> dgram_out_;
  std::size_t dgram_out_bytes_ = 0;
  std::uint64_t dgram_sent_unreported_ = 0;

  // The connection's receive window (buffer_rules.hpp): the peer may send
  // up to rx_limit_ bytes in all, rx_window_ beyond what was read.
  std::uint64_t rx_window_ = 0;
  std::uint64_t rx_limit_ = 0;
  std::uint64_t rx_received_ = 0;
  std::uint64_t rx_withheld_ = 0;  // credit still to hold back after the window shrank
  std::uint64_t rx_unsent_ = 0;    // credit not yet handed to ngtcp2 (see give_credit)
  std::uint64_t rx_initial_ = 0;   // the window the connection started with
  std::uint64_t rx_parked_given_ = 0;  // credit beyond the window for parked bytes
  std::uint64_t rx_parked_debt_ = 0;   // of it, what the next credit pays back
  ToldLimits rx_told_;                 // when the limits went out
  std::uint64_t rx_srtt_ = 0;          // the smoothed round trip at the last burst
  std::uint64_t rx_min_rtt_ = 0;       // the least round trip at the last burst
  std::uint64_t rx_peer_headroom_ = 0;

  bool handshake_done_ = false;
  std::optional<std::string> close_reason_;
  std::optional<std::string> peer_close_reason_;
  std::optional<std::uint32_t> peer_close_code_;
  bool timed_out_ = false;
  bool closed_reported_ = false;
  Bytes close_pkt_;         // our CONNECTION_CLOSE, repeated in the closing period
  Time closing_until_ = 0;
  bool close_pending_ = false;  // close_pkt_ still to be sent once

  // Write pass state: a burst is the packets written between two
  // updates of ngtcp2's pacing clock.
  bool in_burst_ = false;
  std::size_t burst_pkts_ = 0;
  std::size_t burst_max_ = 0;
  std::uint64_t burst_bytes_ = 0;
  Time last_burst_start_ = 0;   // when the running (or last) burst started
  Time pace_from_ = 0;          // the time its bytes are paced from
  Time pace_due_ = 0;           // the pacing deadline the last burst left
  bool pace_limited_ = false;   // the last burst ended at its size limit
  bool received_ = false;       // packets arrived since the last burst
  bool active_ = false;         // queued in the endpoint's active list
  bool listed_ = false;         // queued in the endpoint's event list
  bool taken_ = false;          // servers: handed to the application's accept
  Time last_ts_ = 0;            // the time of the latest input
  Heard heard_;                 // when the peer's packets arrived (probe_rules.hpp)
  bool probe_owed_ = false;     // a probe waits for an acknowledgement to go first
  Bytes carry_;                 // a packet that starts the next batch
  SocketAddress carry_to_;
  std::unique_ptr<detail::Bbr3Gate> gate_;
  CongestionControl controller_ = CongestionControl::Cubic;
  bool gate_open_ = true;
  // Since when waiting datagrams found the window full with no probe timer
  // armed (write_rules.hpp, datagram_may_go).
  std::uint64_t dgram_stalled_since_ = quic::kNoDatagramStall;
  // Since when the window was seen full with no probe timer (window_wedged).
  std::uint64_t wedged_since_ = quic::kNoDatagramStall;
  bool sent_datagrams_ = false;  // a datagram went in a packet once
  bool wedged_ = false;
  std::shared_ptr<void> admission_;  // servers: the admission handle, until the end
  std::uint64_t gate_inflight_before_ = 0;
};

struct EndpointConfig {
  SocketAddress local;
  // Datagrams one send may carry (the socket's send offload; 1 without).
  std::size_t max_segments = 1;
  RandomFill random;
  // Connection IDs steer packets between sockets sharing one port: the
  // first byte of every ID this endpoint draws (its own, and a client's
  // first destination ID) is `shard` modulo `shards` (see udp_socket.hpp,
  // bind_udp_shards).
  std::uint8_t shard = 0;
  std::uint8_t shards = 1;
  // The shell's pauses before trying again a batch its socket keeps
  // refusing (handoff_rules.hpp); the core does not use them.
  SendRetry send_retry;
};

// A connection ID as the endpoint's routing key: at most 20 bytes (RFC 9000
// section 17.2) held in place, so that routing a packet allocates nothing.
struct CidKey {
  static constexpr std::size_t kMaxLen = 20;
  std::array<std::uint8_t, kMaxLen> bytes{};
  std::uint8_t len = 0;
  // `cid` is at most kMaxLen bytes.
  explicit CidKey(std::span<const std::uint8_t> cid) : len(static_cast<std::uint8_t>(std::min(cid.size(), kMaxLen))) {
    std::copy_n(cid.data(), len, bytes.data());
  }
  bool operator==(const CidKey&) const = default;
};
struct CidHash {
  std::size_t operator()(const CidKey& k) const noexcept {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(k.bytes.data()), k.len));
  }
};

class EndpointCore {
 public:
  explicit EndpointCore(EndpointConfig config);
  ~EndpointCore();
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  // Accepting starts (or the configuration is replaced).
  void set_server(std::shared_ptr<const QuicServerConfig> config);
  const QuicServerConfig* server() const { return server_.get(); }
  // A client connection to `to`; its first packets go out with poll_transmit.
  Result<ConnCore*> connect(const SocketAddress& to, const QuicClientConfig& config, Time now);

  // One datagram (one packet; the shell cuts receive-offload runs apart).
  void handle_datagram(const SocketAddress& from, std::span<const std::uint8_t> data, Time now);
  void handle_timeout(Time now);
  // The application is done with the connection: it is closed (code 0,
  // "closed") if it is still open, and forgotten after its closing period.
  void release(ConnCore* conn, Time now);
  // Closes every connection (code 0, "endpoint stopping"); nothing is sent
  // after this.
  void stop(Time now);

  // A server connection was handed to the application: it no longer counts
  // against the server's limit of pending attempts.
  void taken(ConnCore* conn);
  // Marks the connection for the next write pass (an application request
  // gave it something to send).
  void activate(ConnCore& conn);

  std::optional<TxBatch> poll_transmit(std::span<std::uint8_t> buf, Time now);
  // The next event of any connection; events of one connection stay in order.
  std::optional<std::pair<ConnCore*, ConnEvent>> poll_event();
  Time poll_timeout() const;

  // The tick the shell may run this endpoint's I/O in (tick_rules.hpp):
  // 0 while any open connection is short of it (handshaking, sending, on a
  // short path) or there is none.
  Time io_tick() const;
  // The grid the endpoint's timer wakes on (tick_rules.hpp; 0: none).
  Time wake_grid() const;

  const SocketAddress& local() const { return config_.local; }
  const EndpointConfig& config() const { return config_; }
  std::size_t connection_count() const { return conns_.size(); }

 private:
  friend class ConnCore;
  struct Owned {
    std::unique_ptr<ConnCore> conn;
    bool released = false;
  };
  ConnCore* accept_initial(const SocketAddress& from, std::span<const std::uint8_t> data, Time now);
  void route(std::span<const std::uint8_t> cid, ConnCore* c);
  void unroute(std::span<const std::uint8_t> cid);
  void unroute_all(ConnCore* c);
  void new_cid(std::uint8_t* data, std::size_t len);
  void queue_datagram(const SocketAddress& to, std::span<const std::uint8_t> data);
  void sweep(Time now);
  std::size_t held_attempts() const;

  EndpointConfig config_;
  std::shared_ptr<const QuicServerConfig> server_;
  std::array<std::uint8_t, 32> reset_secret_{};
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, Owned> conns_;
  std::unordered_map<CidKey, ConnCore*, CidHash> by_cid_;
  std::deque<ConnCore*> active_;
  std::deque<ConnCore*> event_conns_;  // connections with events, in order
  struct Pending {
    SocketAddress to;
    Bytes data;
  };
  std::deque<Pending> pending_;  // single datagrams that go out first
  bool stopped_ = false;
};

}  // namespace zorva::transport::quic
