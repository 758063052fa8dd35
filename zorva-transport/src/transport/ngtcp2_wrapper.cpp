// The QUIC endpoint around ngtcp2: connection-ID routing, accept, timers,
// stream buffers and flow-control credit, blocked opens, datagrams, pinned
// certificates in both roles and keying-material export.
//
// Every ngtcp2 call of the program is in this file, so that a move to
// another ngtcp2 release stays local.
//
// Locking: one mutex per endpoint guards every connection and stream of it.
// ngtcp2 callbacks run inside read_pkt/writev calls, which are made with the
// mutex held, so callbacks touch state directly. Waiters (stream reads,
// writes, accepts, opens) wait on a Signal outside the lock.
#include <zorva/transport/quic_endpoint.hpp>

#include <fcntl.h>
#include <netinet/in.h>

#include <cerrno>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sodium.h>

#include <zorva/transport/quic_texts.hpp>
#include <zorva/transport/texts.hpp>

#include "transport/bbr3_gate.hpp"
#include "transport/signal.hpp"

namespace zorva::transport {

namespace asio = boost::asio;

namespace detail {

namespace {

// Runs QUIC connections over one UDP socket per endpoint. Two coroutines on a strand do the
// background work: the receiver feeds datagrams to ngtcp2, and the driver fires timers and retries
// sends the socket refused. Both lead into conn_write, which the public stream and datagram calls
// also run directly under the endpoint mutex. Outgoing bytes stay in per-stream chunks until
// acknowledged, and reading incoming bytes returns flow-control credit to the peer. A connection
// ends through end_conn, which fixes close_reason once and wakes the waiters; later calls test
// that field first.
constexpr std::size_t kScidLen = 16;
constexpr std::size_t kStreamSendBuffer = 8u << 20;  // unacknowledged bytes per stream
// Smallest capacity reserved for a send chunk; a larger write gets a chunk of up to 4 MiB.
constexpr std::size_t kChunk = 256u << 10;
constexpr std::size_t kMaxBatchBytes = 65'000;        // one UDP_SEGMENT send

// Nanoseconds of steady_clock. The driver's timer runs on the same clock, so an ngtcp2 expiry can
// be turned straight back into a time_point.
ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// Maps an IPv4 destination to the v4-mapped form a dual-stack IPv6 socket needs.
SocketAddress for_socket(const SocketAddress& to, const SocketAddress& local) {
  if (local.family() != AF_INET6 || to.family() != AF_INET) return to;
  SocketAddress m;
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&m.storage);
  const auto* v4 = reinterpret_cast<const sockaddr_in*>(&to.storage);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = v4->sin_port;
  // Two 0xff bytes in front of the four IPv4 bytes mark the address as v4-mapped.
  v6->sin6_addr.s6_addr[10] = 0xff;
  v6->sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&v6->sin6_addr.s6_addr[12], &v4->sin_addr, 4);
  m.len = sizeof(sockaddr_in6);
  return m;
}

// The reverse of for_socket: remote_address shows plain IPv4 to callers while the connection keeps
// the address in its socket's form.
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

}  // namespace

// One stream's buffers and flags, guarded by the endpoint mutex. The connection's map and the
// stream handles share ownership, so bytes already received can still be read after
// stream_close_cb has taken the stream out of the map.
struct QuicStreamState {
  QuicStreamState(const asio::any_io_executor& ex, std::int64_t sid) : id(sid), rx_sig(ex), tx_sig(ex) {}

  std::int64_t id;
  bool known = true;  // ngtcp2 has created it (false: implicitly opened by a higher ID)
  bool closed = false;

  // Receive side: in-order bytes from ngtcp2, not yet read.
  std::deque<Bytes> rx;
  std::size_t rx_head = 0;  // consumed bytes of rx.front()
  bool rx_fin = false;
  bool rx_abandoned = false;  // the receive half was dropped
  std::optional<std::uint64_t> rx_reset;
  Signal rx_sig;

  // Send side: bytes from tx_base (acknowledged below it) to tx_end; tx_sent
  // is the next offset handed to ngtcp2. Chunks never reallocate (reserved),
  // so the pointers ngtcp2 keeps stay valid until acknowledged.
  std::deque<Bytes> tx;
  // Offsets keep the order tx_base <= tx_acked <= tx_sent <= tx_end. After one write of 300000
  // bytes with 200000 sent and 100000 acknowledged, tx_base is still 0, because the single
  // 300000-byte chunk is freed as a whole.
  std::uint64_t tx_base = 0, tx_sent = 0, tx_end = 0, tx_acked = 0;
  bool fin_wanted = false, fin_sent = false;
  // The peer asked us to stop (STOP_SENDING; ngtcp2 answers with
  // RESET_STREAM and then refuses writes) or the stream was reset.
  std::optional<std::uint64_t> tx_stopped;
  // True exactly while the stream sits in the connection's ready queue; it is tested before each
  // push so that a stream is not queued twice.
  bool in_ready = false;
  bool awaits_budget = false;  // a writer waits for the connection's send window
  // The number of the write pass in which flow control stopped this stream. The connection's pass
  // counter is raised before it is compared, so the initial 0 does not mark a new stream as
  // blocked.
  std::uint64_t blocked_pass = 0;
  Signal tx_sig;

  // A FIN alone is work too, so a stream finished without data still gets closed on the wire.
  bool has_tx_work() const { return tx_sent < tx_end || (fin_wanted && !fin_sent); }
};

struct QuicEndpointImpl;

struct QuicConnState : std::enable_shared_from_this<QuicConnState> {
  explicit QuicConnState(QuicEndpointImpl* e, const asio::any_io_executor& x)
      : ep(e), ex(x), sig_accept_bi(x), sig_accept_uni(ex), sig_open(x), sig_closed(x),
        sig_handshake(x), sig_dgram(x), sig_dgram_room(x) {}
  // The destructor body runs before the members go, so ngtcp2 lets go of the TLS session before
  // tls is destroyed.
  ~QuicConnState() {
    if (conn) ngtcp2_conn_del(conn);
  }

  // A plain pointer without ownership. A QuicConnection also holds the endpoint guard, which keeps
  // the endpoint alive for as long as a handle can reach this state.
  QuicEndpointImpl* ep;
  asio::any_io_executor ex;
  ngtcp2_conn* conn = nullptr;
  std::unique_ptr<TlsSession> tls;
  ngtcp2_crypto_conn_ref ref{};
  bool server = false;
  SocketAddress remote;  // in the socket's family; follows ngtcp2's path
  // The server configuration's admission handle, dropped when the connection ends.
  std::shared_ptr<void> admission;
  ngtcp2_path_storage ps{};
  QuicTransportSettings settings;
  std::unique_ptr<Bbr3Gate> gate;

  std::map<std::int64_t, std::shared_ptr<QuicStreamState>> streams;
  std::deque<std::shared_ptr<QuicStreamState>> incoming_bi, incoming_uni;
  std::int64_t next_remote_bidi = 0, next_remote_uni = 0;
  std::deque<std::shared_ptr<QuicStreamState>> ready;
  std::uint64_t pass = 0;
  // Bytes accepted from writers on open streams and not yet acknowledged. Writes raise it,
  // acknowledgements lower it, and a closing stream gives back its remainder; write() compares it
  // with settings.send_window.
  std::uint64_t tx_buffered = 0;
  // Streams whose writer waits for room in the connection's send window:
  // acknowledgements on any stream free it, so they wake these writers too
  // (a writer with nothing of its own in flight would otherwise never wake).
  std::vector<std::shared_ptr<QuicStreamState>> budget_waiters;

  // Wakes the whole list, not just one writer, since the freed room may suit several. Each writer
  // checks the budget again under the lock and puts itself back on the list if others used it up
  // first. Clearing awaits_budget is what allows that.
  void release_budget() {
    if (budget_waiters.empty() || tx_buffered >= settings.send_window) return;
    auto waiters = std::move(budget_waiters);
    budget_waiters.clear();
    for (auto& s : waiters) {
      s->awaits_budget = false;
      s->tx_sig.notify();
    }
  }

  std::deque<Bytes> dgram_out, dgram_in;
  std::size_t dgram_out_bytes = 0, dgram_in_bytes = 0;

  bool handshake_done = false;
  bool delivered = false;  // handed to accept()
  // Doubles as the flag that the connection is over. The ngtcp2 object still exists afterwards, so
  // code that must not use a finished connection tests this field and not conn.
  std::optional<std::string> close_reason;
  Bytes close_pkt;  // our CONNECTION_CLOSE, repeated in the closing period
  ngtcp2_tstamp closing_until = 0;

  Signal sig_accept_bi, sig_accept_uni, sig_open, sig_closed, sig_handshake, sig_dgram;
  Signal sig_dgram_room;  // datagrams left the send queue

  // Streams in the incoming queues get their own pass, because one that closed before it was
  // accepted is no longer in the streams map.
  void wake_all() {
    sig_accept_bi.notify();
    sig_accept_uni.notify();
    sig_open.notify();
    sig_closed.notify();
    sig_handshake.notify();
    sig_dgram.notify();
    sig_dgram_room.notify();
    for (auto& [id, s] : streams) {
      s->rx_sig.notify();
      s->tx_sig.notify();
    }
    for (auto& s : incoming_bi) s->rx_sig.notify(), s->tx_sig.notify();
    for (auto& s : incoming_uni) s->rx_sig.notify();
  }
};

// The state behind an endpoint. Its two coroutines and the handlers it posts hold shared pointers
// to it, so it lives until stop() has made them return, even when the last public handle is
// already gone.
struct QuicEndpointImpl : std::enable_shared_from_this<QuicEndpointImpl> {
  QuicEndpointImpl(asio::io_context& io_, std::unique_ptr<DatagramSocket> s)
      : io(io_), strand(asio::make_strand(io_)), sock(std::move(s)), timer(strand),
        sig_accept(strand) {
    local = sock->local_address();
    randombytes_buf(reset_secret.data(), reset_secret.size());
    // The batch limit plus room for one UDP datagram of the largest size, so a packet written
    // behind a nearly full batch still fits.
    txbuf.resize(kMaxBatchBytes + 65'536);
  }

  asio::io_context& io;
  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<DatagramSocket> sock;
  SocketAddress local;
  std::mutex mu;
  // One connection appears under several keys: the IDs issued for it and, on a server, the
  // destination ID the client made up for its first packet.
  std::unordered_map<std::string, std::shared_ptr<QuicConnState>> by_cid;
  std::vector<std::shared_ptr<QuicConnState>> conns;
  std::vector<std::shared_ptr<QuicConnState>> closing;  // answering with their close
  std::shared_ptr<const QuicServerConfig> server;
  std::deque<std::shared_ptr<QuicConnState>> accepted;
  asio::steady_timer timer;
  Signal sig_accept;
  std::array<std::uint8_t, 32> reset_secret{};
  std::vector<std::uint8_t> txbuf;
  Bytes pending;  // a batch the socket would not take yet
  SocketAddress pending_to;
  std::size_t pending_seg = 0;
  bool blocked = false;
  bool stopped = false;
  // The earliest deadline the driver is sleeping toward. Whoever finds an earlier one lowers this
  // and calls poke().
  ngtcp2_tstamp armed = UINT64_MAX;
  std::atomic<bool> poked{false};

  void start();
  void stop();
  void poke();
  asio::awaitable<void> driver();
  asio::awaitable<void> receiver();

  // All of these run with `mu` held.
  void conn_write(QuicConnState& c, ngtcp2_tstamp ts);
  void send_batch(QuicConnState& c, const std::uint8_t* data, std::size_t len, std::size_t seg);
  void end_conn(QuicConnState& c, std::string reason);
  void unroute(QuicConnState& c);
  void closing_sweep(ngtcp2_tstamp now);
  void close_conn(QuicConnState& c, const ngtcp2_connection_close_error& ccerr, std::string reason);
  void fail_conn(QuicConnState& c, int liberr, ngtcp2_tstamp ts);
  void handle_packet(const SocketAddress& from, const std::uint8_t* data, std::size_t len,
                     ngtcp2_tstamp ts, std::vector<std::shared_ptr<QuicConnState>>& touched);
  std::shared_ptr<QuicConnState> accept_initial(const SocketAddress& from, const std::uint8_t* data,
                                                std::size_t len, ngtcp2_tstamp ts);
  // Answers an Initial with CONNECTION_REFUSED.
  void refuse_initial(const SocketAddress& from, const ngtcp2_pkt_hd& hd);
  void note_expiry(QuicConnState& c);
  // Server connections not yet taken by accept(): in handshake or queued.
  std::size_t held_attempts() const {
    std::size_t n = 0;
    for (const auto& c : conns)
      if (c->server && !c->delivered && !c->close_reason) ++n;
    for (const auto& c : accepted)
      if (!c->close_reason) ++n;
    return n;
  }
  Status setup_conn(QuicConnState& c, const ngtcp2_cid* dcid, const ngtcp2_cid* scid,
                    std::uint32_t version, const ngtcp2_cid* original_dcid,
                    const std::shared_ptr<const TlsConfig>& tls, const QuicTransportSettings& ts);
};

// Shared by the endpoint handle and its connections. When the last of them goes, the endpoint
// stops, so open connections outlive a dropped QuicEndpoint.
struct QuicEndpointGuard {
  std::shared_ptr<QuicEndpointImpl> impl;
  ~QuicEndpointGuard() {
    if (impl) impl->stop();
  }
};

namespace {

QuicConnState* from_user(void* user_data) { return static_cast<QuicConnState*>(user_data); }

// Lets the crypto helpers get from the TLS session, whose user pointer is set to the connection's
// ref, back to the ngtcp2 connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<QuicConnState*>(ref->user_data)->conn;
}

void rand_cb(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

int get_new_cid_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                   void* user_data) {
  auto* c = from_user(user_data);
  randombytes_buf(cid->data, cidlen);
  cid->datalen = cidlen;
  // The token follows from the endpoint's secret and the ID, so it need not be stored to be
  // produced again.
  if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep->reset_secret.data(),
                                                   c->ep->reset_secret.size(), cid) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // The peer may switch to this ID at any time, so it is routed as soon as it is issued.
  c->ep->by_cid[cid_key(cid->data, cid->datalen)] = c->shared_from_this();
  return 0;
}

int remove_cid_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  from_user(user_data)->ep->by_cid.erase(cid_key(cid->data, cid->datalen));
  return 0;
}

int handshake_completed_cb(ngtcp2_conn*, void* user_data) {
  auto* c = from_user(user_data);
  // A server's connection is ready at completion; handle_packet sees the flag right after the
  // packet is read and queues the connection for accept().
  if (c->server) {
    c->handshake_done = true;
    c->sig_handshake.notify();
  }
  return 0;
}

int handshake_confirmed_cb(ngtcp2_conn*, void* user_data) {
  // A client waits for confirmation, so that a server refusing its
  // certificate fails the dial instead of closing right after it.
  auto* c = from_user(user_data);
  c->handshake_done = true;
  c->sig_handshake.notify();
  return 0;
}

std::shared_ptr<QuicStreamState> find_stream(QuicConnState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

int stream_open_cb(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
  auto* c = from_user(user_data);
  if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
  bool bidi = ngtcp2_is_bidi_stream(id);
  std::int64_t& next = bidi ? c->next_remote_bidi : c->next_remote_uni;
  // The stream was opened implicitly by a higher ID and its own first frame has now come. Bytes
  // written to it in the meantime could not be sent, so it goes back into the ready queue here.
  if (id < next) {
    if (auto s = find_stream(*c, id)) {
      s->known = true;
      if (s->has_tx_work() && !s->in_ready) {
        s->in_ready = true;
        c->ready.push_back(s);
      }
    }
    return 0;
  }
  // Lower IDs of the same type are opened implicitly (RFC 9000 section 3.2):
  // hand them out first so that accepts see streams in ID order.
  auto ex = c->ex;
  // Stream IDs of one type are four apart. With next at 0, the arrival of ID 8 creates 0, 4 and 8,
  // marks only 8 as known, and leaves next at 12.
  for (std::int64_t k = next; k <= id; k += 4) {
    auto s = std::make_shared<QuicStreamState>(ex, k);
    s->known = k == id;
    c->streams[k] = s;
    (bidi ? c->incoming_bi : c->incoming_uni).push_back(s);
  }
  next = id + 4;
  (bidi ? c->sig_accept_bi : c->sig_accept_uni).notify();
  return 0;
}

int recv_stream_data_cb(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto* c = from_user(user_data);
  auto s = find_stream(*c, id);
  if (!s || s->rx_abandoned) {
    // Nobody will read it: give the credit back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    return 0;
  }
  if (len > 0) {
    // Append into reserved chunks: one allocation per 64 KiB, not per packet.
    if (s->rx.empty() || s->rx.back().capacity() - s->rx.back().size() < len) {
      s->rx.emplace_back();
      s->rx.back().reserve(std::max<std::size_t>(len, 64u << 10));
    }
    // No credit is returned at this point: the window opens again when read() takes the bytes, so
    // a slow reader holds the sender back.
    s->rx.back().insert(s->rx.back().end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  s->rx_sig.notify();
  return 0;
}

int acked_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t len,
                         void* user_data, void*) {
  auto* c = from_user(user_data);
  auto s = find_stream(*c, id);
  if (!s) return 0;
  // ngtcp2 reports acknowledged stream data in order and without gaps, so adding the lengths gives
  // the acknowledged offset.
  s->tx_acked += len;
  c->tx_buffered -= std::min<std::uint64_t>(c->tx_buffered, len);
  c->release_budget();
  // Acknowledgements are cumulative: free whole chunks below tx_acked.
  while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked &&
         (s->tx.size() > 1 || s->tx.front().size() == s->tx.front().capacity() ||
          s->tx_base + s->tx.front().size() == s->tx_end)) {
    s->tx_base += s->tx.front().size();
    s->tx.pop_front();
  }
  s->tx_sig.notify();
  return 0;
}

int stream_close_cb(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                    void* user_data, void*) {
  auto* c = from_user(user_data);
  // The peer may open another stream in place of this one (ngtcp2 leaves
  // MAX_STREAMS credit to the application).
  if (!ngtcp2_conn_is_local_stream(conn, id)) {
    if (ngtcp2_is_bidi_stream(id))
      ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    else
      ngtcp2_conn_extend_max_streams_uni(conn, 1);
  }
  auto it = c->streams.find(id);
  if (it == c->streams.end()) return 0;
  // This copy keeps the state alive past the erase below.
  auto s = it->second;
  s->closed = true;
  // Bytes that were never acknowledged leave the connection's budget with the stream. Without this
  // they would count against the other streams until the connection ends.
  c->tx_buffered -= std::min<std::uint64_t>(c->tx_buffered, s->tx_end - s->tx_acked);
  c->streams.erase(it);
  c->release_budget();
  s->rx_sig.notify();
  s->tx_sig.notify();
  return 0;
}

int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                    void* user_data, void*) {
  auto* c = from_user(user_data);
  if (auto s = find_stream(*c, id)) {
    // Bytes buffered earlier stay readable; read() reports the code once they are used up.
    s->rx_reset = code;
    s->rx_sig.notify();
  }
  return 0;
}

int extend_max_local_bidi_cb(ngtcp2_conn*, std::uint64_t, void* user_data) {
  // Openers of both stream kinds wait on this one signal and simply try again when woken.
  from_user(user_data)->sig_open.notify();
  return 0;
}

int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) {
  return 0;  // the write pass retries blocked streams every time
}

int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                     void* user_data) {
  auto* c = from_user(user_data);
  c->dgram_in.emplace_back(data, data + len);
  c->dgram_in_bytes += len;
  // Drops the oldest datagrams first. The newest one is kept even if it is larger than the limit
  // by itself, so the queue is not emptied here.
  while (c->dgram_in_bytes > c->settings.datagram_receive_buffer && c->dgram_in.size() > 1) {
    c->dgram_in_bytes -= c->dgram_in.front().size();
    c->dgram_in.pop_front();
  }
  c->sig_dgram.notify();
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = rand_cb;
  cb.get_new_connection_id = get_new_cid_cb;
  cb.remove_connection_id = remove_cid_cb;
  cb.handshake_completed = handshake_completed_cb;
  cb.handshake_confirmed = handshake_confirmed_cb;
  cb.stream_open = stream_open_cb;
  cb.recv_stream_data = recv_stream_data_cb;
  cb.acked_stream_data_offset = acked_stream_data_cb;
  cb.stream_close = stream_close_cb;
  cb.stream_reset = stream_reset_cb;
  cb.extend_max_local_streams_bidi = extend_max_local_bidi_cb;
  cb.extend_max_local_streams_uni = extend_max_local_bidi_cb;
  cb.extend_max_stream_data = extend_max_stream_data_cb;
  cb.recv_datagram = recv_datagram_cb;
  return cb;
}

// Turns the peer's close into text. Transport codes from 0x100 to 0x1ff carry a TLS alert in the
// low byte: 0x128 is reported as a failed handshake with error 40. Application codes are printed
// in decimal and other transport codes in hexadecimal.
std::string close_error_text(const ngtcp2_connection_close_error& e) {
  std::string reason(reinterpret_cast<const char*>(e.reason), e.reasonlen);
  std::string out;
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    out = std::string(texts::kQuicClosedByPeer) + std::to_string(e.error_code);
  } else {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(e.error_code));
    if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code < NGTCP2_CRYPTO_ERROR + 0x100)
      out = std::string(texts::kQuicAbortedByPeer) + "the cryptographic handshake failed: error " +
            std::to_string(e.error_code - NGTCP2_CRYPTO_ERROR);
    else if (e.error_code == NGTCP2_NO_ERROR)
      out = std::string(texts::kQuicAbortedByPeer) + "no error";
    else
      out = std::string(texts::kQuicAbortedByPeer) + "transport error " + hex;
  }
  if (!reason.empty()) out += " (" + reason + ")";
  return out;
}

}  // namespace

void QuicEndpointImpl::start() {
  auto self = shared_from_this();
  // The lambda's copy of self keeps the endpoint alive for the whole run of the coroutine.
  asio::co_spawn(strand, [self]() { return self->receiver(); }, asio::detached);
  asio::co_spawn(strand, [self]() { return self->driver(); }, asio::detached);
}

// Makes the driver look at its state again. The timer belongs to the strand, so the cancel is
// posted there instead of called from the current thread. The flag folds repeated requests into
// one posted handler until the driver clears it.
void QuicEndpointImpl::poke() {
  if (!poked.exchange(true)) {
    auto self = shared_from_this();
    asio::post(strand, [self] { self->timer.cancel(); });
  }
}

void QuicEndpointImpl::stop() {
  {
    std::lock_guard lk(mu);
    if (stopped) return;
    // Set before the connections are closed: close_conn then sends the close but keeps no closing
    // period, which nobody would serve once the driver has returned.
    stopped = true;
    // A copy is walked because close_conn removes each connection from conns.
    auto snapshot = conns;
    for (auto& c : snapshot) {
      if (!c->close_reason) {
        ngtcp2_connection_close_error e;
        ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
        close_conn(*c, e, texts::kQuicEndpointStopped);
      }
    }
    for (auto& c : accepted) c->wake_all();
    sig_accept.notify();
  }
  auto self = shared_from_this();
  // The socket and the timer are used by the coroutines on the strand, so they are closed there.
  // Clearing the tables also drops the endpoint's own references to connection states.
  asio::post(strand, [self] {
    self->sock->close();
    self->timer.cancel();
    std::lock_guard lk(self->mu);
    self->conns.clear();
    self->closing.clear();
    self->by_cid.clear();
    self->accepted.clear();
  });
}

// Run after a connection has been written, because writing changes its next deadline. Only an
// earlier deadline needs a wake-up; if the driver wakes too early, it computes the next one
// itself.
void QuicEndpointImpl::note_expiry(QuicConnState& c) {
  if (c.close_reason || !c.conn) return;
  ngtcp2_tstamp e = ngtcp2_conn_get_expiry(c.conn);
  if (e < armed) {
    armed = e;
    poke();
  }
}

// Sends packets for one address in a single call. When the socket is full, the bytes are copied,
// since txbuf is about to be reused, and blocked keeps conn_write from starting further passes
// until the driver has got the batch out. A status other than WouldBlock is not looked at; ngtcp2
// recovers lost packets.
void QuicEndpointImpl::send_batch(QuicConnState& c, const std::uint8_t* data, std::size_t len,
                                  std::size_t seg) {
  if (len == 0) return;
  auto st = sock->try_send(c.remote, {data, len}, seg);
  if (st == SendStatus::WouldBlock) {
    pending.assign(data, data + len);
    pending_to = c.remote;
    pending_seg = seg;
    blocked = true;
    poke();
  }
}

void QuicEndpointImpl::end_conn(QuicConnState& c, std::string reason) {
  // The first reason stays, even if a later failure ends the connection again.
  if (!c.close_reason) c.close_reason = std::move(reason);
  // Removing the routes and the list entry may drop the last other reference while c is still in
  // use.
  auto self = c.shared_from_this();
  if (c.close_pkt.empty()) unroute(c);
  // else: routed until closing_until, to answer late packets (closing_sweep)
  std::erase_if(conns, [&](const auto& p) { return p.get() == &c; });
  // Frees the admission slot now; handles may keep this state alive much longer.
  c.admission.reset();
  // Keep the state alive for handles; streams see the end through close_reason.
  c.wake_all();
  c.ep->sig_accept.notify();
}

// Walks the whole table because a connection is not told which keys lead to it; this also catches
// the client's first destination ID, which accept_initial added by hand.
void QuicEndpointImpl::unroute(QuicConnState& c) {
  for (auto it = by_cid.begin(); it != by_cid.end();) {
    if (it->second.get() == &c)
      it = by_cid.erase(it);
    else
      ++it;
  }
}

// Ends closing periods that have run out. Removing the routes and the list entry lets the state
// go, unless a handle still holds it.
void QuicEndpointImpl::closing_sweep(ngtcp2_tstamp now) {
  for (auto it = closing.begin(); it != closing.end();) {
    if ((*it)->closing_until <= now) {
      unroute(**it);
      it = closing.erase(it);
    } else {
      ++it;
    }
  }
}

void QuicEndpointImpl::close_conn(QuicConnState& c, const ngtcp2_connection_close_error& ccerr,
                                  std::string reason) {
  if (c.close_reason) return;
  // In the closing or draining period ngtcp2 has no further close to write, so only the
  // bookkeeping in end_conn remains.
  if (c.conn && !ngtcp2_conn_is_in_closing_period(c.conn) &&
      !ngtcp2_conn_is_in_draining_period(c.conn)) {
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[1500];
    ngtcp2_tstamp now = now_ts();
    auto n = ngtcp2_conn_write_connection_close(c.conn, &c.ps.path, &pi, buf, sizeof buf, &ccerr,
                                                now);
    if (n > 0) {
      sock->try_send(c.remote, {buf, static_cast<std::size_t>(n)}, 0);
      // The closing period (RFC 9000 section 10.2.1): late packets of the
      // peer are answered with the same close for three PTOs.
      if (!stopped) {
        c.close_pkt.assign(buf, buf + n);
        // With a probe timeout of 100 ms the connection answers late packets for 300 ms.
        c.closing_until = now + 3 * ngtcp2_conn_get_pto(c.conn);
        closing.push_back(c.shared_from_this());
        // The driver must wake for the sweep even if no live connection has an earlier deadline.
        if (c.closing_until < armed) {
          armed = c.closing_until;
          poke();
        }
      }
    }
  }
  end_conn(c, std::move(reason));
}

// Sorts ngtcp2 errors into those that end quietly and those that send a CONNECTION_CLOSE. When the
// peer has closed, the connection has timed out or it is to be dropped, nothing is sent; TLS and
// other errors are reported to the peer first.
void QuicEndpointImpl::fail_conn(QuicConnState& c, int rv, ngtcp2_tstamp) {
  if (c.close_reason) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(c.conn, &e);
      end_conn(c, close_error_text(e));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      end_conn(c, texts::kQuicTimedOut);
      return;
    case NGTCP2_ERR_DROP_CONN:
      end_conn(c, "connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &e, ngtcp2_conn_get_tls_alert(c.conn), nullptr, 0);
      // A pin mismatch surfaces as a general TLS failure, so the session is asked for it to give
      // the caller the real cause.
      std::string reason = c.tls && c.tls->pin_mismatch()
                               ? std::string(texts::kPinFailed)
                               : "the cryptographic handshake failed: alert " +
                                     std::to_string(ngtcp2_conn_get_tls_alert(c.conn));
      close_conn(c, e, std::move(reason));
      return;
    }
    default: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      close_conn(c, e, std::string("connection error: ") + ngtcp2_strerror(rv));
      return;
    }
  }
}

// One write pass: packs datagrams, stream data and control frames into packets, groups the packets
// into batches and sends them. It ends when ngtcp2 has nothing more to write, the packet limit is
// reached, the socket is full or the connection fails. Needs the endpoint mutex, as it uses the
// shared txbuf.
void QuicEndpointImpl::conn_write(QuicConnState& c, ngtcp2_tstamp ts) {
  if (c.close_reason || !c.conn || blocked || stopped) return;
  const std::size_t maxpkt = ngtcp2_conn_get_max_tx_udp_payload_size(c.conn);
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn);
  const std::size_t max_segs = std::max<std::size_t>(1, sock->max_segments());
  std::size_t quantum = ngtcp2_conn_get_send_quantum(c.conn);
  std::uint64_t gate_inflight_before = 0;
  bool gate_open = true;
  if (c.gate) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(c.conn, &cs);
    // Read before any packet is written; on_burst takes the growth from this value as the bytes
    // sent in the pass.
    gate_inflight_before = cs.bytes_in_flight;
    gate_open = c.gate->open(cs.bytes_in_flight);
  }
  // A quantum of 12000 bytes with 1200-byte packets allows 10 packets. At least one goes out even
  // if the quantum is smaller than a packet, and 64 is the ceiling, so one connection cannot hold
  // the lock for long.
  const std::size_t max_pkts = std::clamp<std::size_t>(quantum / maxpkt, 1, 64);
  ++c.pass;

  std::uint8_t* buf = txbuf.data();
  std::size_t off = 0, seg = 0, nseg = 0, pkts = 0;
  auto flush = [&] {
    // A segment size of 0 sends the bytes as one plain datagram; only two or more packets need
    // splitting.
    send_batch(c, buf, off, nseg > 1 ? seg : 0);
    off = seg = nseg = 0;
  };

  for (;;) {
    if (blocked) break;
    // The next stream with bytes or a FIN to send; blocked ones go round once.
    std::shared_ptr<QuicStreamState> s;
    // tries is fixed at the queue length on entry, so the search ends after one round even when
    // each stream is blocked and goes back to the end of the queue.
    for (std::size_t tries = c.ready.size(); tries > 0 && !c.ready.empty(); --tries) {
      auto& f = c.ready.front();
      // Streams that cannot send leave the queue here. One that ngtcp2 does not know yet is queued
      // again by stream_open_cb, and one with nothing left by its next write or finish.
      if (!f->has_tx_work() || f->closed || f->tx_stopped || !f->known) {
        f->in_ready = false;
        c.ready.pop_front();
        continue;
      }
      if (f->blocked_pass == c.pass) {
        c.ready.push_back(f);
        c.ready.pop_front();
        continue;
      }
      s = f;
      break;
    }
    if (!gate_open) s = nullptr;  // the controller's window is full: acknowledgements only
    // Queued datagrams go ahead of stream data, but like it they wait while the gate is closed.
    bool dgram = gate_open && !c.dgram_out.empty();

    ngtcp2_vec vec{};
    std::size_t vcnt = 0;
    // With this flag ngtcp2 may keep a packet open and return WRITE_MORE, so that data of several
    // streams can share it. The loop must then come back with the same buffer until ngtcp2 returns
    // the finished packet.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    bool with_fin = false;
    if (!dgram && s) {
      // The contiguous run of unsent bytes from tx_sent.
      std::uint64_t base = s->tx_base;
      for (auto& ch : s->tx) {
        if (s->tx_sent < base + ch.size()) {
          vec.base = ch.data() + (s->tx_sent - base);
          vec.len = static_cast<std::size_t>(base + ch.size() - s->tx_sent);
          vcnt = 1;
          break;
        }
        base += ch.size();
      }
      // The FIN is offered only with the run that reaches tx_end. With unsent bytes in two chunks,
      // the first call carries the first chunk without it and a later call the rest with it. If
      // there are no unsent bytes, it goes out alone.
      if (s->fin_wanted && s->tx_sent + vec.len == s->tx_end) {
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        with_fin = true;
      }
    }

    std::uint8_t* dest = buf + off;
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize nwrite;
    ngtcp2_ssize ndatalen = -1;
    int accepted = 0;
    if (dgram) {
      ngtcp2_vec dv{c.dgram_out.front().data(), c.dgram_out.front().size()};
      nwrite = ngtcp2_conn_writev_datagram(c.conn, &c.ps.path, &pi, dest, maxpkt, &accepted,
                                           NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv, 1, ts);
      // The last two errors mean that this datagram cannot be sent at all. It is dropped like a
      // sent one, because it would otherwise block the head of the queue for good.
      if (accepted || nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) {
        c.dgram_out_bytes -= c.dgram_out.front().size();
        c.dgram_out.pop_front();
        c.sig_dgram_room.notify();
        if (nwrite == NGTCP2_ERR_INVALID_ARGUMENT || nwrite == NGTCP2_ERR_INVALID_STATE) continue;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
    } else {
      // With stream ID -1 the call writes acknowledgements and other control frames, and it also
      // finishes a packet left open by WRITE_MORE.
      nwrite = ngtcp2_conn_writev_stream(c.conn, &c.ps.path, &pi, dest, maxpkt, &ndatalen, flags,
                                         s ? s->id : -1, vcnt ? &vec : nullptr, vcnt, ts);
      if (s && ndatalen >= 0) {
        s->tx_sent += static_cast<std::uint64_t>(ndatalen);
        // ngtcp2 may take fewer bytes than offered, and the FIN goes out only with the last of
        // them; otherwise it is offered again.
        if (with_fin && s->tx_sent == s->tx_end) s->fin_sent = true;
      }
      if (nwrite == NGTCP2_ERR_WRITE_MORE) continue;
      // Flow control has no room for this stream. Marking it with the current pass lets the loop
      // try the others, and the next pass tries it again.
      if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        s->blocked_pass = c.pass;
        continue;
      }
      if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The peer's code is not available from this error, so 0 stands in if none was recorded.
        // The notification lets a waiting writer fail instead of waiting for acknowledgements.
        s->tx_stopped = s->tx_stopped.value_or(0);
        s->tx_sig.notify();
        continue;
      }
    }
    if (nwrite < 0) {
      // Packets already built are sent before the close, which would otherwise overtake them.
      if (off) flush();
      fail_conn(c, static_cast<int>(nwrite), ts);
      return;
    }
    // Nothing left to write, or congestion control and pacing allow no more for now.
    if (nwrite == 0) break;
    if (c.gate && gate_open) {
      ngtcp2_conn_stat cs;
      ngtcp2_conn_get_conn_stat(c.conn, &cs);
      gate_open = c.gate->open(cs.bytes_in_flight);
    }
    // With fairness on, a stream goes to the end of the queue after each packet it filled; without
    // it, the first stream keeps sending until it is empty or blocked.
    if (s && !dgram && c.ready.size() > 1 && c.settings.send_fairness && c.ready.front() == s) {
      c.ready.push_back(s);
      c.ready.pop_front();
    }
    std::size_t n = static_cast<std::size_t>(nwrite);
    // ngtcp2 chose the packet's path: after a peer address change (NAT
    // rebinding, migration) it sends to the new address, and one batch
    // goes to one address.
    bool new_path = false;
    if (c.ps.path.remote.addrlen != c.remote.len ||
        std::memcmp(c.ps.path.remote.addr, c.remote.sa(), c.remote.len) != 0) {
      new_path = true;
    }
    // Batch rule: equal-sized packets; a shorter one ends the batch, a
    // larger one (a path-MTU probe) starts a new one.
    if (nseg > 0 && (n > seg || new_path)) {
      std::size_t at = off;
      flush();
      std::memmove(buf, buf + at, n);
    }
    // Comes after the flush, because send_batch takes its destination from c.remote and the
    // earlier packets belong to the old address.
    if (new_path) {
      c.remote = SocketAddress{};
      std::memcpy(&c.remote.storage, c.ps.path.remote.addr, c.ps.path.remote.addrlen);
      c.remote.len = c.ps.path.remote.addrlen;
    }
    if (nseg == 0) seg = n;
    off += n;
    ++nseg;
    ++pkts;
    // A batch ends after a shorter packet, which can only be the last piece, after a packet above
    // the confirmed path size, when another full packet might pass the byte limit, or at the
    // socket's segment count. The limit check also guarantees that the next packet fits.
    if (n < seg || n > path_max || off + maxpkt > detail::kMaxBatchBytes || nseg >= max_segs) flush();
    if (pkts >= max_pkts) break;
  }
  if (off) flush();
  if (pkts) {
    // ngtcp2 paces from this time: it sets when the next burst may leave, which then shows up in
    // the expiry read by note_expiry.
    ngtcp2_conn_update_pkt_tx_time(c.conn, ts);
    if (c.gate) {
      ngtcp2_conn_stat cs;
      ngtcp2_conn_get_conn_stat(c.conn, &cs);
      c.gate->on_burst(ts, gate_inflight_before, cs.bytes_in_flight);
    }
  }
  note_expiry(c);
}

Status QuicEndpointImpl::setup_conn(QuicConnState& c, const ngtcp2_cid* dcid,
                                    const ngtcp2_cid* scid, std::uint32_t version,
                                    const ngtcp2_cid* original_dcid,
                                    const std::shared_ptr<const TlsConfig>& tlscfg,
                                    const QuicTransportSettings& ts) {
  c.settings = ts;
  ngtcp2_path_storage_init(&c.ps, local.sa(), local.len, c.remote.sa(), c.remote.len, nullptr);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ts.initial_rtt).count());
  switch (ts.congestion) {
    case CongestionControl::Cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case CongestionControl::Bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    case CongestionControl::Bbr3: settings.cc_algo = NGTCP2_CC_ALGO_BBR2; break;
  }
  settings.no_pmtud = ts.mtu_discovery ? 0 : 1;
  // With discovery on this is the largest size to probe for; without it, packets stay at the
  // initial size.
  settings.max_tx_udp_payload_size = ts.mtu_discovery ? ts.mtu_upper_bound : ts.initial_mtu;
  settings.max_window = ts.receive_window;
  settings.max_stream_window = ts.stream_receive_window;
  settings.ack_thresh = ts.ack_eliciting_threshold;
  settings.handshake_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ts.handshake_timeout).count());
  settings.rand_ctx.native_handle = nullptr;
  settings.token = ngtcp2_vec{nullptr, 0};

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = ts.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = ts.stream_receive_window;
  params.initial_max_stream_data_uni = ts.stream_receive_window;
  params.initial_max_data = ts.receive_window;
  params.initial_max_streams_bidi = ts.max_bidi_streams;
  params.initial_max_streams_uni = ts.max_uni_streams;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(ts.idle_timeout).count());
  params.max_datagram_frame_size = 65'535;
  params.active_connection_id_limit = 8;
  // Given for servers only. The client checks the original destination ID against the one it sent,
  // and the reset token is derived from the server's first ID in the same way as for later IDs.
  if (original_dcid) {
    params.original_dcid = *original_dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret.data(),
                                                 reset_secret.size(), scid);
  }

  auto cb = make_callbacks(c.server);
  int rv = c.server ? ngtcp2_conn_server_new(&c.conn, dcid, scid, &c.ps.path, version, &cb,
                                             &settings, &params, nullptr, &c)
                    : ngtcp2_conn_client_new(&c.conn, dcid, scid, &c.ps.path, version, &cb,
                                             &settings, &params, nullptr, &c);
  if (rv != 0) {
    // Keeps the destructor from deleting an object that was never created.
    c.conn = nullptr;
    return fail(std::string("quic: ") + ngtcp2_strerror(rv));
  }
  auto tls = ZORVA_TRY(tlscfg->new_session(TlsTransport::Quic));
  rv = c.server ? ngtcp2_crypto_gnutls_configure_server_session(tls->get())
                : ngtcp2_crypto_gnutls_configure_client_session(tls->get());
  if (rv != 0) return fail("quic: TLS session setup failed");
  // The TLS session stores the address of c.ref, so the state must not move; it is created by
  // make_shared and stays in place. Both links have to be there before the first packet is read or
  // written.
  c.ref.get_conn = get_conn;
  c.ref.user_data = &c;
  gnutls_session_set_ptr(tls->get(), &c.ref);
  if (!c.server) gnutls_server_name_set(tls->get(), GNUTLS_NAME_DNS, "zorva", 5);
  ngtcp2_conn_set_tls_native_handle(c.conn, tls->get());
  c.tls = std::move(tls);
  ngtcp2_conn_set_keep_alive_timeout(
      c.conn, static_cast<ngtcp2_duration>(
                  std::chrono::duration_cast<std::chrono::nanoseconds>(ts.keep_alive).count()));
  if (ts.congestion == CongestionControl::Bbr3 && ts.bbr3_send_gate)
    c.gate = std::make_unique<Bbr3Gate>(ts.min_mtu);
  // The low two bits of a stream ID tell the initiator and the direction. A server expects the
  // client's streams from 0 (bidirectional) and 2 (unidirectional), a client the server's from 1
  // and 3.
  c.next_remote_bidi = c.server ? 0 : 1;
  c.next_remote_uni = c.server ? 2 : 3;
  // The peer answers to this ID, so without the route its first reply would look like a packet of
  // an unknown connection.
  by_cid[cid_key(scid->data, scid->datalen)] = c.shared_from_this();
  conns.push_back(c.shared_from_this());
  return {};
}

void QuicEndpointImpl::refuse_initial(const SocketAddress& from, const ngtcp2_pkt_hd& hd) {
  // Refused at once, without keeping any state for the attempt.
  std::array<std::uint8_t, 1200> out;
  // The IDs are swapped for the reply: the client's source ID becomes the destination.
  auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) sock->try_send(from, std::span<const std::uint8_t>(out.data(), n), 0);
}

std::shared_ptr<QuicConnState> QuicEndpointImpl::accept_initial(const SocketAddress& from,
                                                                const std::uint8_t* data,
                                                                std::size_t len, ngtcp2_tstamp) {
  if (!server) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  // The cheap count comes before the admit callback, so an attempt over the limit does not reach
  // it. Both checks come before any connection state is created.
  if (server->max_pending != 0 && held_attempts() >= server->max_pending) {
    refuse_initial(from, hd);
    return nullptr;
  }
  std::shared_ptr<void> admission;
  if (server->admit) {
    // A null handle means refusal. Otherwise the handle is held until end_conn, so it spans the
    // whole connection, handshake included.
    admission = server->admit(from);
    if (!admission) {
      refuse_initial(from, hd);
      return nullptr;
    }
  }
  auto c = std::make_shared<QuicConnState>(this, strand);
  c->server = true;
  c->remote = from;
  c->admission = std::move(admission);
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  randombytes_buf(scid.data, kScidLen);
  if (!setup_conn(*c, &hd.scid, &scid, hd.version, &hd.dcid, server->tls, server->transport)) {
    std::erase_if(conns, [&](const auto& p) { return p == c; });
    by_cid.erase(cid_key(scid.data, scid.datalen));
    return nullptr;
  }
  // Retransmitted Initials still carry the client's chosen ID.
  by_cid[cid_key(hd.dcid.data, hd.dcid.datalen)] = c;
  return c;
}

void QuicEndpointImpl::handle_packet(const SocketAddress& from, const std::uint8_t* data,
                                     std::size_t len, ngtcp2_tstamp ts,
                                     std::vector<std::shared_ptr<QuicConnState>>& touched) {
  ngtcp2_version_cid vc;
  // A short header does not say how long its connection ID is. The parser is told kScidLen, so the
  // IDs issued here must have that length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  if (rv != 0) return;  // unsupported version or garbage: no version negotiation here
  auto it = by_cid.find(cid_key(vc.dcid, vc.dcidlen));
  std::shared_ptr<QuicConnState> c;
  if (it != by_cid.end()) {
    c = it->second;
  } else {
    c = accept_initial(from, data, len, ts);
    if (!c) return;
  }
  if (c->close_reason) {
    // Within the closing period the stored close is sent again; after it, late packets are ignored
    // until the sweep removes the route.
    if (!c->close_pkt.empty() && ts < c->closing_until)
      sock->try_send(from, c->close_pkt, 0);
    return;
  }
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(local.sa());
  path.local.addrlen = local.len;
  path.remote.addr = const_cast<sockaddr*>(from.sa());
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  rv = ngtcp2_conn_read_pkt(c->conn, &path, &pi, data, len, ts);
  if (rv != 0) {
    fail_conn(*c, rv, ts);
    return;
  }
  // Runs once per connection, on the first packet that leaves the handshake complete. Until then
  // the attempt counts as held but cannot be accepted.
  if (c->server && c->handshake_done && !c->delivered) {
    c->delivered = true;
    accepted.push_back(c);
    sig_accept.notify();
  }
  // A connection is listed once, however many of its packets came in this batch.
  if (std::find(touched.begin(), touched.end(), c) == touched.end()) touched.push_back(c);
}

asio::awaitable<void> QuicEndpointImpl::receiver() {
  auto self = shared_from_this();
  std::array<RecvDatagram, 32> slots;
  std::vector<std::shared_ptr<QuicConnState>> touched;
  for (;;) {
    auto n = co_await sock->receive(slots);
    // A receive error, which includes the socket being closed by stop(), ends the loop.
    if (!n) co_return;
    std::lock_guard lk(mu);
    if (stopped) co_return;
    ngtcp2_tstamp ts = now_ts();
    touched.clear();
    for (std::size_t i = 0; i < *n; ++i) {
      const auto& d = slots[i];
      // The kernel may join several datagrams of one sender into one buffer. With a segment size
      // of 1200, a length of 3000 is handed on as 1200, 1200 and 600 bytes.
      std::size_t seg = d.segment && d.segment < d.len ? d.segment : d.len;
      for (std::size_t o = 0; o < d.len; o += seg)
        handle_packet(d.from, d.data + o, std::min(seg, d.len - o), ts, touched);
    }
    // Writing waits until the whole batch has been read, so one packet can acknowledge several.
    for (auto& c : touched) {
      if (c->gate && !c->close_reason) {
        ngtcp2_conn_stat cs;
        ngtcp2_conn_get_conn_stat(c->conn, &cs);
        std::optional<std::uint64_t> min_rtt;
        // UINT64_MAX is ngtcp2's mark for no sample yet; passed on, it would look like a real RTT.
        if (cs.min_rtt != UINT64_MAX && cs.first_rtt_sample_ts != UINT64_MAX) min_rtt = cs.min_rtt;
        // Comes before on_acks, which counts one packet of the current size for a loss.
        c->gate->on_mtu(cs.max_tx_udp_payload_size);
        c->gate->on_acks(ts, cs.bytes_in_flight, min_rtt, cs.congestion_recovery_start_ts,
                         cs.cwnd <= 2 * cs.max_tx_udp_payload_size, c->ready.empty());
      }
      conn_write(*c, ts);
    }
  }
}

// Sleeps until the earliest deadline or a poke, then handles expired timers and writes for each
// connection. While a refused batch is pending it waits for the socket instead, because conn_write
// does nothing until that batch is out.
asio::awaitable<void> QuicEndpointImpl::driver() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<QuicConnState>> snapshot;
  for (;;) {
    bool wait_socket = false;
    ngtcp2_tstamp next = UINT64_MAX;
    {
      std::lock_guard lk(mu);
      if (stopped) co_return;
      // Cleared before the state is read: a poke that arrives later sets it again and is seen
      // before the timer is armed.
      poked.store(false);
      wait_socket = blocked;
      if (!blocked) {
        ngtcp2_tstamp ts = now_ts();
        // fail_conn and conn_write can remove connections from conns, so the loop walks a copy.
        snapshot = conns;
        for (auto& c : snapshot) {
          if (c->close_reason) continue;
          if (ngtcp2_conn_get_expiry(c->conn) <= ts) {
            int rv = ngtcp2_conn_handle_expiry(c->conn, ts);
            if (rv != 0) {
              fail_conn(*c, rv, ts);
              continue;
            }
          }
          conn_write(*c, ts);
        }
        closing_sweep(ts);
        // Collected after the writes, since sending moves the deadlines. End times of closing
        // periods count too, or the sweep would come late.
        for (auto& c : conns)
          if (!c->close_reason) next = std::min(next, ngtcp2_conn_get_expiry(c->conn));
        for (auto& c : closing) next = std::min(next, c->closing_until);
        armed = next;
        wait_socket = blocked;
      }
    }
    if (wait_socket) {
      co_await sock->wait_writable();
      std::lock_guard lk(mu);
      if (stopped) co_return;
      // Goes out ahead of new packets. A result other than WouldBlock, an error included, drops
      // the batch and lifts the block, and the next round writes for the connections again.
      auto st = sock->try_send(pending_to, pending, pending_seg);
      if (st != SendStatus::WouldBlock) {
        blocked = false;
        pending.clear();
      }
      continue;
    }
    // A cancel has no effect on a timer that is not yet waited for, so a poke from just before
    // this point is caught by the flag. One that comes later is posted to the strand and runs only
    // after the coroutine has suspended in async_wait.
    if (poked.load()) continue;
    boost::system::error_code ec;
    if (next == UINT64_MAX) {
      // Nothing is due. The length hardly matters, since a new deadline cancels the wait through
      // poke().
      timer.expires_after(std::chrono::hours(1));
    } else {
      timer.expires_at(std::chrono::steady_clock::time_point(
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::nanoseconds(next))));
    }
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

}  // namespace detail

using detail::QuicConnState;
using detail::QuicStreamState;
using detail::now_ts;

namespace {

Error conn_error(const QuicConnState& c) { return Error(*c.close_reason); }
Error stream_io_error(std::string text) { return io_error(IoKind::Stream, std::move(text)); }

}  // namespace

// ---- QuicSendStream / QuicRecvStream ------------------------------------------------

QuicSendStream::QuicSendStream(std::shared_ptr<QuicConnection> conn,
                               std::shared_ptr<detail::QuicStreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

// Dropping the handle finishes the stream in an orderly way: bytes already buffered are still
// sent, followed by the FIN. A stream that is finished, stopped or closed needs nothing more.
QuicSendStream::~QuicSendStream() {
  auto& c = *conn_->state();
  std::lock_guard lk(c.ep->mu);
  if (c.close_reason || st_->closed || st_->fin_wanted || st_->tx_stopped) return;
  st_->fin_wanted = true;
  if (!st_->in_ready) {
    st_->in_ready = true;
    c.ready.push_back(st_);
  }
  c.ep->conn_write(c, now_ts());
}

std::int64_t QuicSendStream::id() const { return st_->id; }
std::int64_t QuicRecvStream::id() const { return st_->id; }

// Copies as much as the stream's buffer and the connection's send window allow and returns that
// count, which may be less than buf. For example, with 100 bytes of window left, a 1000-byte write
// returns 100. It waits only when there is no room at all, so callers have to loop.
asio::awaitable<Result<std::size_t>> QuicSendStream::write(ByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto& c = *conn_->state();
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      if (st_->tx_stopped)
        co_return unexpected(stream_io_error(texts::kQuicStreamStopped + std::to_string(*st_->tx_stopped)));
      if (c.close_reason) co_return unexpected(stream_io_error(*c.close_reason));
      if (st_->fin_wanted || st_->closed) co_return unexpected(stream_io_error(texts::kClosedStream));
      std::uint64_t outstanding = st_->tx_end - st_->tx_acked;
      if (outstanding < detail::kStreamSendBuffer && c.tx_buffered < c.settings.send_window) {
        std::size_t room = static_cast<std::size_t>(
            std::min<std::uint64_t>(detail::kStreamSendBuffer - outstanding,
                                    c.settings.send_window - c.tx_buffered));
        std::size_t n = std::min(buf.size(), room);
        std::size_t left = n;
        const std::uint8_t* p = buf.data();
        while (left > 0) {
          // A chunk is filled up to its reserved capacity and not beyond, because growing it would
          // move bytes that ngtcp2 still points to for retransmission.
          if (st_->tx.empty() || st_->tx.back().size() == st_->tx.back().capacity()) {
            st_->tx.emplace_back();
            st_->tx.back().reserve(std::max(detail::kChunk, std::min<std::size_t>(left, 4u << 20)));
          }
          auto& ch = st_->tx.back();
          std::size_t k = std::min(left, ch.capacity() - ch.size());
          ch.insert(ch.end(), p, p + k);
          p += k;
          left -= k;
        }
        st_->tx_end += n;
        c.tx_buffered += n;
        if (!st_->in_ready) {
          st_->in_ready = true;
          c.ready.push_back(st_);
        }
        // Sends at once from the caller's thread instead of waiting for the driver.
        c.ep->conn_write(c, now_ts());
        co_return n;
      }
      if (outstanding < detail::kStreamSendBuffer && !st_->awaits_budget) {
        // Full by the other streams' bytes: their acknowledgements wake us.
        st_->awaits_budget = true;
        c.budget_waiters.push_back(st_);
      }
    }
    co_await st_->tx_sig.wait();
  }
}

// Nothing to do: write() already starts a write pass, and later passes send what is left.
asio::awaitable<Status> QuicSendStream::flush() { co_return Status{}; }

asio::awaitable<Status> QuicSendStream::shutdown() {
  // The result is dropped, so shutting down a stream that is already finished or broken still
  // succeeds.
  auto r = co_await finish();
  (void)r;
  co_return Status{};
}

asio::awaitable<Result<std::size_t>> QuicSendStream::write_vectored(std::span<const ByteSpan> bufs) {
  co_return co_await write(first_non_empty(bufs));
}

// Marks the end and starts sending it, without waiting for the peer; wait_acked serves that
// purpose. A second call fails, unlike shutdown().
asio::awaitable<Status> QuicSendStream::finish() {
  auto& c = *conn_->state();
  std::lock_guard lk(c.ep->mu);
  if (st_->fin_wanted || st_->closed || st_->tx_stopped)
    co_return unexpected(stream_io_error(texts::kClosedStream));
  if (c.close_reason) co_return unexpected(stream_io_error(*c.close_reason));
  st_->fin_wanted = true;
  if (!st_->in_ready) {
    st_->in_ready = true;
    c.ready.push_back(st_);
  }
  c.ep->conn_write(c, now_ts());
  co_return Status{};
}

asio::awaitable<Status> QuicSendStream::wait_acked() {
  auto& c = *conn_->state();
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      // Compares data bytes only: the FIN has no offset of its own in tx_end.
      if (st_->tx_acked >= st_->tx_end || st_->closed) co_return Status{};
      if (c.close_reason) co_return unexpected(stream_io_error(*c.close_reason));
      if (st_->tx_stopped)
        co_return unexpected(stream_io_error(texts::kQuicStreamStopped + std::to_string(*st_->tx_stopped)));
    }
    co_await st_->tx_sig.wait();
  }
}

QuicRecvStream::QuicRecvStream(std::shared_ptr<QuicConnection> conn,
                               std::shared_ptr<detail::QuicStreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

QuicRecvStream::~QuicRecvStream() {
  auto& c = *conn_->state();
  std::lock_guard lk(c.ep->mu);
  // Set ahead of the early return: from here on recv_stream_data_cb returns credit at once instead
  // of buffering.
  st_->rx_abandoned = true;
  if (c.close_reason || st_->closed || !c.conn) return;
  std::uint64_t unread = 0;
  for (auto& b : st_->rx) unread += b.size();
  // The first rx_head bytes of the front chunk were credited when they were read.
  unread -= st_->rx_head;
  st_->rx.clear();
  if (st_->known && unread) {
    ngtcp2_conn_extend_max_stream_offset(c.conn, st_->id, unread);
    ngtcp2_conn_extend_max_offset(c.conn, unread);
  }
  // Asks the peer to stop sending. After a FIN or a reset there is nothing left to stop, and
  // ngtcp2 cannot act on a stream it has not created yet.
  if (!st_->rx_fin && !st_->rx_reset && st_->known) ngtcp2_conn_shutdown_stream_read(c.conn, st_->id, 0);
  c.ep->conn_write(c, now_ts());
}

// Returns 0 at the end of the stream, and at once for an empty buf. Buffered bytes come before a
// FIN, a reset or a closed connection is looked at, so data that arrived in time is not lost to a
// later error.
asio::awaitable<Result<std::size_t>> QuicRecvStream::read(MutByteSpan buf) {
  if (buf.empty()) co_return std::size_t{0};
  auto& c = *conn_->state();
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      if (!st_->rx.empty()) {
        std::size_t n = 0;
        // Fills buf across chunk borders; rx_head remembers how far the front chunk has been used.
        while (n < buf.size() && !st_->rx.empty()) {
          auto& f = st_->rx.front();
          std::size_t k = std::min(buf.size() - n, f.size() - st_->rx_head);
          std::memcpy(buf.data() + n, f.data() + st_->rx_head, k);
          n += k;
          st_->rx_head += k;
          if (st_->rx_head == f.size()) {
            st_->rx.pop_front();
            st_->rx_head = 0;
          }
        }
        if (!c.close_reason && c.conn && st_->known) {
          // Returns credit for the bytes just taken, on the stream and on the connection. The
          // write pass after it lets the peer hear of the larger window without waiting for the
          // next timer.
          ngtcp2_conn_extend_max_stream_offset(c.conn, st_->id, n);
          ngtcp2_conn_extend_max_offset(c.conn, n);
          c.ep->conn_write(c, now_ts());
        }
        co_return n;
      }
      if (st_->rx_fin) co_return std::size_t{0};
      if (st_->rx_reset)
        co_return unexpected(stream_io_error(texts::kQuicStreamReset + std::to_string(*st_->rx_reset)));
      if (c.close_reason) co_return unexpected(stream_io_error(*c.close_reason));
      if (st_->closed) co_return std::size_t{0};
    }
    co_await st_->rx_sig.wait();
  }
}

// ---- QuicConnection ------------------------------------------------------------------

QuicConnection::QuicConnection(std::shared_ptr<detail::QuicConnState> st,
                               std::shared_ptr<detail::QuicEndpointGuard> guard)
    : st_(std::move(st)), guard_(std::move(guard)) {}

// Dropping the last handle closes the connection with application code 0. The body needs the
// endpoint's mutex, which guard_ keeps alive until the members are destroyed.
QuicConnection::~QuicConnection() {
  std::lock_guard lk(st_->ep->mu);
  if (!st_->close_reason) {
    ngtcp2_connection_close_error e;
    ngtcp2_connection_close_error_set_application_error(&e, 0, nullptr, 0);
    st_->ep->close_conn(*st_, e, texts::kQuicClosedLocally);
  }
}

// Waits while the peer's stream limit is used up and tries again when it is raised. Opening sends
// nothing by itself: the peer learns of the stream with its first bytes or FIN.
asio::awaitable<Result<QuicBiStream>> QuicConnection::open_bi() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      if (c.close_reason) co_return unexpected(conn_error(c));
      std::int64_t id;
      int rv = ngtcp2_conn_open_bidi_stream(c.conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<QuicStreamState>(c.ex, id);
        c.streams[id] = s;
        // The limit may have risen by more than one stream, so the next waiting opener gets its
        // turn.
        if (ngtcp2_conn_get_streams_bidi_left(c.conn) > 0) c.sig_open.notify();
        auto self = shared_from_this();
        co_return QuicBiStream{std::make_unique<QuicSendStream>(self, s),
                               std::make_unique<QuicRecvStream>(self, s)};
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return unexpected(Error(std::string("quic: ") + ngtcp2_strerror(rv)));
    }
    co_await c.sig_open.wait();
  }
}

asio::awaitable<Result<std::unique_ptr<QuicSendStream>>> QuicConnection::open_uni() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      if (c.close_reason) co_return unexpected(conn_error(c));
      std::int64_t id;
      int rv = ngtcp2_conn_open_uni_stream(c.conn, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<QuicStreamState>(c.ex, id);
        // The peer cannot send on this stream, so its receive side starts out finished.
        s->rx_fin = true;
        c.streams[id] = s;
        if (ngtcp2_conn_get_streams_uni_left(c.conn) > 0) c.sig_open.notify();
        co_return std::make_unique<QuicSendStream>(shared_from_this(), s);
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED)
        co_return unexpected(Error(std::string("quic: ") + ngtcp2_strerror(rv)));
    }
    co_await c.sig_open.wait();
  }
}

asio::awaitable<Result<QuicBiStream>> QuicConnection::accept_bi() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      // Looked at before close_reason, so streams that arrived before the connection ended are
      // still handed out.
      if (!c.incoming_bi.empty()) {
        auto s = c.incoming_bi.front();
        c.incoming_bi.pop_front();
        if (!c.incoming_bi.empty()) c.sig_accept_bi.notify();
        auto self = shared_from_this();
        co_return QuicBiStream{std::make_unique<QuicSendStream>(self, s),
                               std::make_unique<QuicRecvStream>(self, s)};
      }
      if (c.close_reason) co_return unexpected(conn_error(c));
    }
    co_await c.sig_accept_bi.wait();
  }
}

asio::awaitable<Result<std::unique_ptr<QuicRecvStream>>> QuicConnection::accept_uni() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      if (!c.incoming_uni.empty()) {
        auto s = c.incoming_uni.front();
        c.incoming_uni.pop_front();
        // Several streams may have arrived under one notification, so the next waiting caller is
        // woken as well.
        if (!c.incoming_uni.empty()) c.sig_accept_uni.notify();
        co_return std::make_unique<QuicRecvStream>(shared_from_this(), s);
      }
      if (c.close_reason) co_return unexpected(conn_error(c));
    }
    co_await c.sig_accept_uni.wait();
  }
}

asio::awaitable<void> QuicConnection::closed() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      if (c.close_reason) {
        c.sig_closed.notify();  // pass the wake-up on to other waiters
        co_return;
      }
    }
    co_await c.sig_closed.wait();
  }
}

// Takes the endpoint mutex, so code that already holds it must read the field directly.
std::optional<std::string> QuicConnection::close_reason() const {
  std::lock_guard lk(st_->ep->mu);
  return st_->close_reason;
}

void QuicConnection::close(std::uint32_t code, ByteSpan reason) {
  std::lock_guard lk(st_->ep->mu);
  if (st_->close_reason) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_application_error(
      &e, code, reason.empty() ? nullptr : reason.data(), reason.size());
  st_->ep->close_conn(*st_, e, texts::kQuicClosedLocally);
}

std::optional<std::string> QuicConnection::peer_fingerprint() const {
  std::lock_guard lk(st_->ep->mu);
  if (!st_->tls) return std::nullopt;
  return st_->tls->peer_fingerprint();
}

Result<std::array<std::uint8_t, 32>> QuicConnection::export_keying_material(
    std::string_view label) const {
  std::lock_guard lk(st_->ep->mu);
  // handshake_done is set late on a client, after confirmation by the server, so an export fails
  // until then even if the keys exist.
  if (!st_->tls || !st_->handshake_done) return fail("handshake not complete");
  return st_->tls->export_keying_material(label);
}

// Does not wait: when the send buffer is over its limit, the oldest queued datagrams are dropped,
// while the one just added is always kept. Callers that cannot accept drops use
// send_datagram_wait.
Status QuicConnection::send_datagram(ByteSpan data) {
  auto& c = *st_;
  std::lock_guard lk(c.ep->mu);
  if (c.close_reason) return unexpected(conn_error(c));
  const auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (!rp || rp->max_datagram_frame_size == 0) return fail(texts::kDatagramsUnsupported);
  std::size_t limit = std::min<std::size_t>(
      rp->max_datagram_frame_size, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
  // The 64 bytes leave room for packet and frame overhead. With a path maximum of 1200 the largest
  // datagram is 1136 bytes.
  limit = limit > 64 ? limit - 64 : 0;
  if (data.size() > limit) return fail(texts::kDatagramTooLarge);
  c.dgram_out.emplace_back(data.begin(), data.end());
  c.dgram_out_bytes += data.size();
  while (c.dgram_out_bytes > c.settings.datagram_send_buffer && c.dgram_out.size() > 1) {
    c.dgram_out_bytes -= c.dgram_out.front().size();
    c.dgram_out.pop_front();
  }
  c.ep->conn_write(c, now_ts());
  return {};
}

// Like send_datagram, but waits for room instead of dropping older datagrams. Size and support are
// checked again after each wait, since the path maximum may have changed.
asio::awaitable<Status> QuicConnection::send_datagram_wait(ByteSpan data) {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      if (c.close_reason) {
        c.sig_dgram_room.notify();  // one wake-up per waiter: pass it on
        co_return unexpected(conn_error(c));
      }
      const auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
      if (!rp || rp->max_datagram_frame_size == 0) co_return fail(texts::kDatagramsUnsupported);
      std::size_t limit = std::min<std::size_t>(
          rp->max_datagram_frame_size, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
      limit = limit > 64 ? limit - 64 : 0;
      if (data.size() > limit) co_return fail(texts::kDatagramTooLarge);
      // An empty queue takes a datagram of any permitted size; one larger than the whole buffer
      // would otherwise wait forever.
      if (c.dgram_out.empty() || c.dgram_out_bytes + data.size() <= c.settings.datagram_send_buffer) {
        c.dgram_out.emplace_back(data.begin(), data.end());
        c.dgram_out_bytes += data.size();
        // Another sender may fit too: pass the wake-up on.
        if (c.dgram_out_bytes < c.settings.datagram_send_buffer) c.sig_dgram_room.notify();
        c.ep->conn_write(c, now_ts());
        co_return Status{};
      }
    }
    co_await c.sig_dgram_room.wait();
  }
}

asio::awaitable<Result<Bytes>> QuicConnection::read_datagram() {
  auto& c = *st_;
  for (;;) {
    {
      std::lock_guard lk(c.ep->mu);
      if (!c.dgram_in.empty()) {
        Bytes b = std::move(c.dgram_in.front());
        c.dgram_in.pop_front();
        c.dgram_in_bytes -= b.size();
        // The signal may wake a single reader, so it is raised again while datagrams remain.
        if (!c.dgram_in.empty()) c.sig_dgram.notify();
        co_return b;
      }
      if (c.close_reason) co_return unexpected(conn_error(c));
    }
    co_await c.sig_dgram.wait();
  }
}

// Applies the same limit as the send calls. 0 means that datagrams cannot be sent: the connection
// is closed, the peer does not take them, or its parameters have not arrived.
std::size_t QuicConnection::max_datagram_size() const {
  auto& c = *st_;
  std::lock_guard lk(c.ep->mu);
  if (c.close_reason || !c.conn) return 0;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(c.conn);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  std::size_t limit = std::min<std::size_t>(
      rp->max_datagram_frame_size, ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn));
  return limit > 64 ? limit - 64 : 0;
}

SocketAddress QuicConnection::remote_address() const {
  std::lock_guard lk(st_->ep->mu);
  return detail::unmapped(st_->remote);
}

bool QuicConnection::is_server() const { return st_->server; }

// A snapshot of ngtcp2's figures. min_rtt_ns is UINT64_MAX until a first sample exists. When a
// gate is in use, cwnd is the smaller of the two windows, as that is the one that limits sending.
QuicStats QuicConnection::stats() const {
  std::lock_guard lk(st_->ep->mu);
  QuicStats s;
  if (!st_->conn) return s;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(st_->conn, &cs);
  s.cwnd = cs.cwnd;
  s.bytes_in_flight = cs.bytes_in_flight;
  s.smoothed_rtt_ns = cs.smoothed_rtt;
  s.min_rtt_ns = cs.min_rtt;
  s.delivery_rate = cs.delivery_rate_sec;
  s.max_udp_payload = cs.max_tx_udp_payload_size;
  if (st_->gate) s.cwnd = std::min<std::uint64_t>(s.cwnd, st_->gate->window());
  return s;
}

// ---- QuicEndpoint --------------------------------------------------------------------

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::connect(
    const SocketAddress& to, std::shared_ptr<const QuicClientConfig> config) {
  auto& ep = *guard_->impl;
  std::shared_ptr<QuicConnState> c;
  {
    std::lock_guard lk(ep.mu);
    if (ep.stopped) co_return fail(texts::kQuicEndpointStopped);
    c = std::make_shared<QuicConnState>(&ep, ep.strand);
    c->server = false;
    c->remote = detail::for_socket(to, ep.local);
    ngtcp2_cid scid, dcid;
    scid.datalen = detail::kScidLen;
    randombytes_buf(scid.data, scid.datalen);
    // A random destination ID stands in until the server picks its own; RFC 9000 requires at least
    // 8 bytes.
    dcid.datalen = 18;
    randombytes_buf(dcid.data, dcid.datalen);
    auto st = ep.setup_conn(*c, &dcid, &scid, NGTCP2_PROTO_VER_V1, nullptr, config->tls,
                            config->transport);
    if (!st) {
      // Takes out whatever setup_conn may have registered, so that a failed dial leaves nothing
      // behind.
      std::erase_if(ep.conns, [&](const auto& p) { return p == c; });
      ep.by_cid.erase(detail::cid_key(scid.data, scid.datalen));
      co_return unexpected(std::move(st).error());
    }
    // Sends the first handshake packet; retransmissions and the handshake timeout are then the
    // driver's work.
    ep.conn_write(*c, now_ts());
  }
  // The handle exists from here on, so abandoning the dial closes it.
  auto handle = std::make_shared<QuicConnection>(c, guard_);
  for (;;) {
    {
      std::lock_guard lk(ep.mu);
      // A refusal, a timeout or a TLS failure ends up here, because end_conn also wakes the
      // handshake signal.
      if (c->close_reason) co_return unexpected(Error(*c->close_reason));
      if (c->handshake_done) co_return handle;
    }
    co_await c->sig_handshake.wait();
  }
}

asio::awaitable<Result<std::shared_ptr<QuicConnection>>> QuicEndpoint::accept() {
  auto& ep = *guard_->impl;
  for (;;) {
    {
      std::lock_guard lk(ep.mu);
      // Connections that died while they were queued are skipped, so a caller does not get one
      // that is already closed. Those still alive are handed out even after the endpoint has
      // stopped accepting new ones.
      while (!ep.accepted.empty()) {
        auto c = ep.accepted.front();
        ep.accepted.pop_front();
        if (!ep.accepted.empty()) ep.sig_accept.notify();
        if (c->close_reason) continue;
        co_return std::make_shared<QuicConnection>(c, guard_);
      }
      if (ep.stopped) co_return fail(texts::kQuicEndpointStopped);
    }
    co_await ep.sig_accept.wait();
  }
}

// Takes effect with the next new client; existing connections keep the settings copied at their
// start. A null config makes the endpoint ignore new clients.
void QuicEndpoint::set_server_config(std::shared_ptr<const QuicServerConfig> config) {
  std::lock_guard lk(guard_->impl->mu);
  guard_->impl->server = std::move(config);
}

// Needs no lock: the address is read from the socket once, in the constructor.
SocketAddress QuicEndpoint::local_address() const { return guard_->impl->local; }

void QuicEndpoint::close() { guard_->impl->stop(); }

std::shared_ptr<QuicEndpoint> quic_endpoint_over(asio::io_context& io,
                                                 std::unique_ptr<DatagramSocket> socket,
                                                 std::shared_ptr<const QuicServerConfig> server) {
  auto impl = std::make_shared<detail::QuicEndpointImpl>(io, std::move(socket));
  // Set before start(), while no coroutine can see the endpoint yet, so the mutex is not needed.
  impl->server = std::move(server);
  impl->start();
  // The public handle owns a guard and not just the state. The coroutines hold the state
  // themselves, so without the guard's stop() dropping the handle would leave them running.
  auto guard = std::make_shared<detail::QuicEndpointGuard>();
  guard->impl = impl;
  return std::make_shared<QuicEndpoint>(std::move(guard));
}

Result<std::shared_ptr<QuicEndpoint>> quic_endpoint(asio::io_context& io,
                                                    const std::optional<EgressPin>& pin) {
  // Without a pin the socket is dual-stack on a port chosen by the system. No server config is
  // passed, so this endpoint only dials until one is set.
  auto fd = pin ? bind_udp(*pin) : bind_udp_dual_stack(0);
  if (!fd) return unexpected(std::move(fd).error());
  tune_udp_socket(fd->get());
  bool gso = congestion_from_env().segmentation_offload;
  return quic_endpoint_over(io, make_udp_datagram_socket(io, std::move(*fd), gso), nullptr);
}

Result<std::shared_ptr<QuicEndpoint>> quic_endpoint_on(
    asio::io_context& io, UdpFd socket, std::shared_ptr<const QuicServerConfig> server) {
  int fd = socket.get();
  // The caller's socket may be in blocking mode, and a blocking send or receive would stall the
  // strand and hold the mutex. The existing flags are read first so that only O_NONBLOCK is added.
  int fl = fcntl(fd, F_GETFL);
  if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) return fail(std::strerror(errno));
  tune_udp_socket(fd);
  bool gso = congestion_from_env().segmentation_offload;
  return quic_endpoint_over(io, make_udp_datagram_socket(io, std::move(socket), gso),
                            std::move(server));
}

}  // namespace zorva::transport
