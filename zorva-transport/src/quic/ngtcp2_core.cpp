// The QUIC core around ngtcp2: connection-ID routing, accepting, the write
// pass with its batching and scheduling rules, stream buffers, flow-control
// credit, datagrams, closing.
//
// Every ngtcp2 call of the program is in this file, so that a move to
// another ngtcp2 release stays local. ngtcp2 callbacks run inside
// read_pkt/writev/handle_expiry and only record what happened; events are
// handed out by poll_event afterwards (ngtcp2 must not be called back into
// from its callbacks).
#include "quic/quic_core.hpp"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <zorva/transport/quic_texts.hpp>
#include <zorva/transport/texts.hpp>

#include "quic/buffer_rules.hpp"
#include "quic/pacing_rules.hpp"
#include "quic/probe_rules.hpp"
#include "quic/write_rules.hpp"
#include "transport/bbr3_gate.hpp"

namespace zorva::transport::quic {

namespace {

constexpr std::size_t kScidLen = 16;
constexpr std::size_t kMaxVecs = 16;  // stream chunks handed to one writev call

ngtcp2_duration ns_of(std::chrono::nanoseconds d) { return static_cast<ngtcp2_duration>(d.count()); }

bool same_address(const ngtcp2_addr& a, const SocketAddress& b) {
  return a.addrlen == b.len && std::memcmp(a.addr, b.sa(), b.len) == 0;
}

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

// ---- per-connection state ---------------------------------------------------------

struct ConnCore::Native {
  ngtcp2_path_storage ps{};
  ngtcp2_crypto_conn_ref ref{};
};

struct ConnCore::Stream {
  explicit Stream(std::int64_t sid, bool k) : id(sid), known(k) {}
  std::int64_t id;
  bool known;          // ngtcp2 has created it (false: opened implicitly by a higher ID)
  bool closed = false; // ngtcp2 closed it; reported after its data
  bool dirty = false;

  // Receive side: chunks filled from offset 0; `received` bytes so far.
  std::shared_ptr<RxChunk> fill;
  std::vector<std::shared_ptr<RxChunk>> fresh;  // not yet reported
  std::uint64_t received = 0, received_reported = 0;
  bool rx_fin = false, rx_fin_reported = false;
  std::optional<std::uint64_t> rx_reset;
  bool rx_reset_reported = false;
  bool rx_abandoned = false;

  // Send side: bytes from tx_base (acknowledged below it) to tx_end; tx_sent
  // is the next offset handed to ngtcp2, which keeps pointers into the
  // chunks until they are acknowledged (chunks never change once queued).
  // A queued buffer whose stream bytes are [from, from + len).
  struct TxChunk {
    Bytes bytes;
    std::size_t from = 0, len = 0;
    std::uint8_t* data() { return bytes.data() + from; }
    std::size_t size() const { return len; }
  };
  std::deque<TxChunk> tx;
  std::vector<Bytes> spent;  // acknowledged chunks, reported with StreamAcked
  std::uint64_t tx_base = 0, tx_sent = 0, tx_end = 0, tx_acked = 0, acked_reported = 0;
  bool fin_wanted = false, fin_sent = false;
  std::optional<std::uint64_t> stopped;
  bool stopped_reported = false;

  bool has_tx_work() const { return tx_sent < tx_end || (fin_wanted && !fin_sent); }
};

ConnCore::Stream* ConnCore::find(std::int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

ConnCore::Stream& ConnCore::add_stream(std::int64_t id, bool known) {
  auto& p = streams_[id];
  if (!p) p = std::make_unique<Stream>(id, known);
  return *p;
}

void ConnCore::listed() {
  if (listed_) return;
  listed_ = true;
  ep_.event_conns_.push_back(this);
}

void ConnCore::stream_dirty(Stream& s) {
  if (!s.dirty) {
    s.dirty = true;
    dirty_.push_back(s.id);
  }
  listed();
}

// ---- ngtcp2 callbacks ---------------------------------------------------------------

struct ConnCore::Callbacks {
  static ConnCore* from(void* user_data) { return static_cast<ConnCore*>(user_data); }

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnCore*>(ref->user_data)->conn_; }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx* ctx) {
    static_cast<EndpointCore*>(ctx->native_handle)->config_.random({dest, len});
  }

  static int get_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
    auto* c = from(user_data);
    c->ep_.new_cid(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, c->ep_.reset_secret_.data(), c->ep_.reset_secret_.size(),
                                                     cid) != 0)
      return NGTCP2_ERR_CALLBACK_FAILURE;
    c->ep_.route({cid->data, cid->datalen}, c);
    return 0;
  }

  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
    from(user_data)->ep_.unroute({cid->data, cid->datalen});
    return 0;
  }

  // A client is ready once it has the server's Finished and has checked the
  // server's certificate: its first data leaves with its own Finished instead
  // of a round trip later with the confirmation. A server that refuses the
  // client's certificate then closes the connection right after the dial,
  // before it hands the connection out or reads anything sent on it.
  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    auto* c = from(user_data);
    c->handshake_done_ = true;
    c->events_.push_back(ConnEvent{ConnEvent::Kind::HandshakeDone});
    c->listed();
    return 0;
  }

  static int stream_open(ngtcp2_conn* conn, std::int64_t id, void* user_data) {
    auto* c = from(user_data);
    if (ngtcp2_conn_is_local_stream(conn, id)) return 0;
    const bool bidi = ngtcp2_is_bidi_stream(id);
    std::int64_t& next = bidi ? c->next_remote_bidi_ : c->next_remote_uni_;
    if (id < next) {
      if (auto* s = c->find(id)) {
        s->known = true;
        if (s->has_tx_work()) {
          c->sched_.ready(id);
          c->ep_.activate(*c);
        }
      }
      return 0;
    }
    // Lower IDs of the same type are opened implicitly (RFC 9000 section
    // 3.2): they are reported first, so that accepts see streams in ID order.
    for (std::int64_t k = next; k <= id; k += 4) {
      c->add_stream(k, k == id);
      ConnEvent e{ConnEvent::Kind::StreamOpened};
      e.stream = k;
      c->events_.push_back(std::move(e));
    }
    next = id + 4;
    c->listed();
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* user_data, void*) {
    auto* c = from(user_data);
    auto* s = c->find(id);
    c->rx_received_ += len;
    if (!s || s->rx_abandoned) {
      // Nobody will read it: the credit goes back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      c->give_credit(len);
      return 0;
    }
    while (len > 0) {
      if (!s->fill || s->fill->len == s->fill->cap) {
        s->fill = std::make_shared<RxChunk>(kRxChunkBytes);
        s->fresh.push_back(s->fill);
      }
      const std::size_t k = std::min(len, s->fill->cap - s->fill->len);
      std::memcpy(s->fill->data.get() + s->fill->len, data, k);
      s->fill->len += k;
      s->received += k;
      data += k;
      len -= k;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    c->stream_dirty(*s);
    return 0;
  }

  static int acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                               void* user_data, void*) {
    auto* c = from(user_data);
    auto* s = c->find(id);
    if (!s) return 0;
    s->tx_acked = std::max(s->tx_acked, offset + len);
    // Acknowledgements of stream data are reported in order: whole chunks
    // below tx_acked are no longer needed.
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= s->tx_acked) {
      s->tx_base += s->tx.front().size();
      s->spent.push_back(std::move(s->tx.front().bytes));  // the application may reuse it
      s->tx.pop_front();
    }
    c->stream_dirty(*s);
    return 0;
  }

  static int stream_close(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t code,
                          void* user_data, void*) {
    auto* c = from(user_data);
    // The peer may open another stream in place of this one (ngtcp2 leaves
    // MAX_STREAMS credit to the application).
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
      if (ngtcp2_is_bidi_stream(id))
        ngtcp2_conn_extend_max_streams_bidi(conn, 1);
      else
        ngtcp2_conn_extend_max_streams_uni(conn, 1);
    }
    if (auto* s = c->find(id)) {
      s->closed = true;
      // A send side that ends without its FIN was reset: the peer asked us
      // to stop (STOP_SENDING), which ngtcp2 answers by itself.
      if (!s->fin_sent && !s->stopped)
        s->stopped = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) ? code : 0;
      c->stream_dirty(*s);
    }
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data,
                          void*) {
    auto* c = from(user_data);
    if (auto* s = c->find(id)) {
      s->rx_reset = code;
      c->stream_dirty(*s);
    }
    return 0;
  }

  static int extend_max_local_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
    auto* c = from(user_data);
    ConnEvent e{ConnEvent::Kind::StreamsAvailable};
    c->events_.push_back(std::move(e));
    c->listed();
    return 0;
  }

  static int extend_max_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void*, void*) {
    return 0;  // the write pass retries blocked streams in every pass
  }

  static int recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len,
                           void* user_data) {
    auto* c = from(user_data);
    if (len == 0) return 0;  // a probe of a silent path (probe_rules.hpp), nothing for the application
    ConnEvent e{ConnEvent::Kind::DatagramIn};
    e.data.assign(data, data + len);
    c->events_.push_back(std::move(e));
    c->listed();
    return 0;
  }

  static ngtcp2_callbacks make(bool server) {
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
    cb.rand = rand;
    cb.get_new_connection_id = get_new_cid;
    cb.remove_connection_id = remove_cid;
    cb.handshake_completed = handshake_completed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.recv_datagram = recv_datagram;
    return cb;
  }
};

// ---- ConnCore -------------------------------------------------------------------------

ConnCore::ConnCore(EndpointCore& ep, std::uint64_t id, bool server, const SocketAddress& remote,
                   const QuicTransportSettings& settings)
    : ep_(ep), id_(id), server_(server), remote_(remote), settings_(settings), native_(std::make_unique<Native>()),
      sched_(settings.send_fairness) {}

ConnCore::~ConnCore() {
  if (conn_) ngtcp2_conn_del(conn_);
}

Status ConnCore::setup(const void* dcid_p, const void* scid_p, std::uint32_t version, const void* odcid_p,
                       const std::shared_ptr<const TlsConfig>& tlscfg, std::string_view server_name, Time now) {
  const auto* dcid = static_cast<const ngtcp2_cid*>(dcid_p);
  const auto* scid = static_cast<const ngtcp2_cid*>(scid_p);
  const auto* original_dcid = static_cast<const ngtcp2_cid*>(odcid_p);
  const auto& ts = settings_;
  const SocketAddress& local = ep_.config_.local;
  ngtcp2_path_storage_init(&native_->ps, local.sa(), local.len, remote_.sa(), remote_.len, nullptr);

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.initial_rtt = ns_of(ts.initial_rtt);
  switch (ts.congestion) {
    case CongestionControl::Cubic: settings.cc_algo = NGTCP2_CC_ALGO_CUBIC; break;
    case CongestionControl::Bbr: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
    // Under the program's own controller (gate_ below): ngtcp2's BBR paces
    // and keeps a window above the controller's.
    case CongestionControl::Bbr3: settings.cc_algo = NGTCP2_CC_ALGO_BBR; break;
  }
  settings.no_pmtud = ts.mtu_discovery ? 0 : 1;
  settings.max_tx_udp_payload_size = ts.mtu_discovery ? ts.mtu_upper_bound : ts.initial_mtu;
  settings.ack_thresh = ts.ack_eliciting_threshold;
  if (ts.fixed_packet_size >= 1200) {
    settings.no_pmtud = 1;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.max_tx_udp_payload_size = ts.fixed_packet_size;
    // The threshold counts packets: with large ones, acknowledge after
    // about as many bytes as with ordinary ones (otherwise a window of a few
    // dozen packets waits for the acknowledgement delay every round).
    settings.ack_thresh = ts.fixed_packet_ack_threshold > 0
                              ? ts.fixed_packet_ack_threshold
                              : std::max<std::size_t>(1, ts.ack_eliciting_threshold * 1452 / ts.fixed_packet_size);
  }
  // The connection's window is the application's to grow (buffer_rules.hpp),
  // from a small start up to the settings' window; ngtcp2's own tuning is
  // off, and each stream keeps the window it starts with.
  settings.max_window = 0;
  settings.max_stream_window = 0;
  rx_window_ = rx_limit_ = rx_initial_ = std::min(kInitialReceiveWindow, ts.receive_window);
  rx_told_ = ToldLimits(rx_limit_);
  rx_peer_headroom_ = rx_limit_;
  settings.handshake_timeout = ns_of(ts.handshake_timeout);
  settings.rand_ctx.native_handle = &ep_;
  settings.token = ngtcp2_vec{nullptr, 0};

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = ts.stream_receive_window;
  params.initial_max_stream_data_bidi_remote = ts.stream_receive_window;
  params.initial_max_stream_data_uni = ts.stream_receive_window;
  params.initial_max_data = rx_window_;
  params.initial_max_streams_bidi = ts.max_bidi_streams;
  params.initial_max_streams_uni = ts.max_uni_streams;
  params.max_idle_timeout = ns_of(ts.idle_timeout);
  params.max_datagram_frame_size = 65'535;
  if (ts.fixed_packet_size >= 1200 && ts.fixed_packet_ack_delay.count() > 0)
    params.max_ack_delay = static_cast<ngtcp2_duration>(ts.fixed_packet_ack_delay.count()) * NGTCP2_MICROSECONDS;
  params.active_connection_id_limit = 8;
  if (original_dcid) {
    params.original_dcid = *original_dcid;
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep_.reset_secret_.data(),
                                                 ep_.reset_secret_.size(), scid);
  }

  auto cb = Callbacks::make(server_);
  int rv = server_ ? ngtcp2_conn_server_new(&conn_, dcid, scid, &native_->ps.path, version, &cb, &settings, &params,
                                            nullptr, this)
                   : ngtcp2_conn_client_new(&conn_, dcid, scid, &native_->ps.path, version, &cb, &settings, &params,
                                            nullptr, this);
  if (rv != 0) {
    conn_ = nullptr;
    return zorva::fail(std::string("quic: ") + ngtcp2_strerror(rv));
  }
  auto tls = ZORVA_TRY(tlscfg->new_session(TlsTransport::Quic));
  rv = server_ ? ngtcp2_crypto_gnutls_configure_server_session(tls->get())
               : ngtcp2_crypto_gnutls_configure_client_session(tls->get());
  if (rv != 0) return zorva::fail("quic: TLS session setup failed");
  native_->ref.get_conn = Callbacks::get_conn;
  native_->ref.user_data = this;
  gnutls_session_set_ptr(tls->get(), &native_->ref);
  if (!server_) gnutls_server_name_set(tls->get(), GNUTLS_NAME_DNS, server_name.data(), server_name.size());
  ngtcp2_conn_set_tls_native_handle(conn_, tls->get());
  tls_ = std::move(tls);
  ngtcp2_conn_set_keep_alive_timeout(conn_, ns_of(ts.keep_alive));
  if (ts.congestion == CongestionControl::Bbr3)
    gate_ = std::make_unique<detail::Bbr3Gate>(ts.min_mtu, ts.initial_window);
  // What runs: the program's own controller over ngtcp2's BBR, or ngtcp2's own.
  controller_ = gate_ ? CongestionControl::Bbr3
                : settings.cc_algo == NGTCP2_CC_ALGO_BBR ? CongestionControl::Bbr
                                                         : CongestionControl::Cubic;
  next_remote_bidi_ = server_ ? 0 : 1;
  next_remote_uni_ = server_ ? 2 : 3;
  return {};
}

Result<std::optional<std::int64_t>> ConnCore::open_stream(bool bidi) {
  if (close_reason_ || !conn_) return zorva::fail(*close_reason_);
  std::int64_t id = -1;
  const int rv = bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr)
                      : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return std::optional<std::int64_t>();
  if (rv != 0) return zorva::fail(std::string("quic: ") + ngtcp2_strerror(rv));
  auto& s = add_stream(id, true);
  if (!bidi) s.rx_fin_reported = s.rx_fin = true;  // nothing to receive
  return std::optional<std::int64_t>(id);
}

void ConnCore::stream_write(std::int64_t id, Bytes bytes, std::size_t from, std::size_t end) {
  auto* s = find(id);
  end = std::min(end, bytes.size());
  if (!s || end <= from || s->fin_wanted || s->stopped || close_reason_) return;
  s->tx_end += end - from;
  s->tx.push_back({std::move(bytes), from, end - from});
  sched_.ready(id);
  ep_.activate(*this);
}

void ConnCore::stream_finish(std::int64_t id) {
  auto* s = find(id);
  if (!s || s->fin_wanted || s->stopped || close_reason_) return;
  s->fin_wanted = true;
  sched_.ready(id);
  ep_.activate(*this);
}

void ConnCore::stream_consumed(std::int64_t id, std::uint64_t n) {
  if (close_reason_ || !conn_ || n == 0) return;
  auto* s = find(id);
  if (s && s->known) ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
  // Connection-level credit comes back even for a stream that has closed.
  give_credit(n);
  ep_.activate(*this);
}

void ConnCore::give_credit(std::uint64_t n) {
  // Credit given early for parked bytes that have since been read or
  // dropped is not given twice.
  const std::uint64_t repaid = std::min(n, rx_parked_debt_);
  rx_parked_debt_ -= repaid;
  n -= repaid;
  const std::uint64_t held = std::min(n, rx_withheld_);
  rx_withheld_ -= held;
  rx_unsent_ += n - held;
  hand_credit();
}

void ConnCore::hand_credit() {
  // ngtcp2 tells the peer of new credit once more than half the initial
  // window of it has gathered (and holds less). Handed over only in such
  // steps, every step is told at once: what ngtcp2 has been given is what
  // the peer has been told, which is what the window's sizing looks at
  // (rx_headroom), and at most half the initial window is ever held back
  // here, never a part in ngtcp2 as well (the two together could hold the
  // whole window back from a peer that then sends nothing more).
  if (rx_unsent_ == 0 || rx_unsent_ <= rx_initial_ / 2) return;
  rx_limit_ += rx_unsent_;
  ngtcp2_conn_extend_max_offset(conn_, rx_unsent_);
  rx_unsent_ = 0;
}

void ConnCore::set_rx_parked_credit(std::uint64_t credit) {
  if (close_reason_ || !conn_ || credit == rx_parked_given_) return;
  if (credit < rx_parked_given_) {
    rx_parked_debt_ += rx_parked_given_ - credit;
    rx_parked_given_ = credit;
    return;
  }
  // Given at once, in a step ngtcp2 tells the peer of (hand_credit).
  std::uint64_t extra = credit - rx_parked_given_;
  const std::uint64_t step = rx_initial_ / 2 + 1;
  if (rx_unsent_ + extra < step) extra = step - rx_unsent_;
  rx_parked_given_ += extra;
  rx_unsent_ += extra;
  hand_credit();
  ep_.activate(*this);
}

void ConnCore::set_rx_window(std::uint64_t window) {
  if (close_reason_ || !conn_ || window == 0 || window == rx_window_) return;
  if (window < rx_window_) {
    // At most a quarter of the new window is held back: with the half of
    // the initial window that credit may wait here in steps (hand_credit),
    // a peer that has sent all it may then still has room for a quarter of
    // the window, whatever the readers have read. (Credit not held back
    // leaves the peer more than the window for a while: what it may have
    // sent unread stays within the largest window it had.)
    rx_withheld_ = std::min(rx_withheld_ + (rx_window_ - window), window / 4);
    rx_window_ = window;
    return;
  }
  std::uint64_t extra = window - rx_window_;
  rx_window_ = window;
  // Credit still held back from a smaller window is given up first.
  const std::uint64_t held = std::min(extra, rx_withheld_);
  rx_withheld_ -= held;
  extra -= held;
  if (extra == 0) return;
  rx_unsent_ += extra;
  hand_credit();
  ep_.activate(*this);
}

void ConnCore::stream_abandon(std::int64_t id, std::uint64_t unread) {
  if (close_reason_ || !conn_) return;
  auto* s = find(id);
  std::uint64_t credit = unread;
  if (s) {
    s->rx_abandoned = true;
    // Bytes received and not yet reported are dropped here as well.
    credit += s->received - s->received_reported;
    s->fresh.clear();
    s->fill.reset();
    s->received_reported = s->received;
    if (s->known) {
      if (credit) ngtcp2_conn_extend_max_stream_offset(conn_, id, credit);
      if (!s->rx_fin && !s->rx_reset) ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    }
  }
  if (credit) give_credit(credit);
  ep_.activate(*this);
}

void ConnCore::send_datagram(Bytes data) {
  if (close_reason_) return;
  dgram_out_bytes_ += data.size();
  dgram_out_.push_back(std::move(data));
  while (dgram_out_bytes_ > settings_.datagram_send_buffer && dgram_out_.size() > 1) {
    dgram_out_bytes_ -= dgram_out_.front().size();
    dgram_sent_unreported_ += dgram_out_.front().size();
    dgram_out_.pop_front();
  }
  ep_.activate(*this);
}

void ConnCore::close(std::uint32_t code, ByteSpan reason, std::string reason_text, Time now) {
  if (close_reason_) return;
  ngtcp2_connection_close_error e;
  ngtcp2_connection_close_error_set_application_error(&e, code, reason.empty() ? nullptr : reason.data(),
                                                      reason.size());
  write_close(&e, std::move(reason_text), now);
}

void ConnCore::write_close(const void* ccerr_p, std::string reason, Time now) {
  if (close_reason_) return;
  const auto* ccerr = static_cast<const ngtcp2_connection_close_error*>(ccerr_p);
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_pkt_info pi{};
    std::uint8_t buf[1500];
    auto n = ngtcp2_conn_write_connection_close(conn_, &native_->ps.path, &pi, buf, sizeof buf, ccerr, now);
    if (n > 0) {
      close_pkt_.assign(buf, buf + n);
      close_pending_ = true;
      // The closing period (RFC 9000 section 10.2.1): late packets of the
      // peer are answered with the same close for three PTOs.
      closing_until_ = now + 3 * ngtcp2_conn_get_pto(conn_);
      ep_.activate(*this);
    }
  }
  end(std::move(reason));
}

void ConnCore::end(std::string reason) {
  if (!close_reason_) close_reason_ = std::move(reason);
  admission_.reset();
  // Routed on until the closing period is over, to answer late packets.
  if (close_pkt_.empty()) ep_.unroute_all(this);
  listed();
}

void ConnCore::fail(int rv) {
  if (close_reason_) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_connection_close_error e;
      ngtcp2_conn_get_connection_close_error(conn_, &e);
      if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        if (e.error_code <= UINT32_MAX) peer_close_code_ = static_cast<std::uint32_t>(e.error_code);
        if (e.reasonlen > 0) peer_close_reason_ = std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen);
      }
      end(close_error_text(e));
      return;
    }
    case NGTCP2_ERR_IDLE_CLOSE:
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      timed_out_ = true;
      end(texts::kQuicTimedOut);
      return;
    case NGTCP2_ERR_DROP_CONN:
      end("connection dropped");
      return;
    case NGTCP2_ERR_CRYPTO: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&e, ngtcp2_conn_get_tls_alert(conn_), nullptr,
                                                                  0);
      std::string reason = tls_ && tls_->pin_mismatch()
                               ? std::string(texts::kPinFailed)
                               : "the cryptographic handshake failed: alert " +
                                     std::to_string(ngtcp2_conn_get_tls_alert(conn_));
      write_close(&e, std::move(reason), last_ts_);
      return;
    }
    default: {
      ngtcp2_connection_close_error e;
      ngtcp2_connection_close_error_set_transport_error_liberr(&e, rv, nullptr, 0);
      write_close(&e, std::string("connection error: ") + ngtcp2_strerror(rv), last_ts_);
      return;
    }
  }
}

void ConnCore::handle_packet(const SocketAddress& from, std::span<const std::uint8_t> data, Time now) {
  last_ts_ = now;
  if (close_reason_) {
    if (!close_pkt_.empty() && now < closing_until_) ep_.queue_datagram(from, close_pkt_);
    return;
  }
  ngtcp2_path path{};
  path.local.addr = const_cast<sockaddr*>(ep_.config_.local.sa());
  path.local.addrlen = ep_.config_.local.len;
  path.remote.addr = const_cast<sockaddr*>(from.sa());
  path.remote.addrlen = from.len;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data.data(), data.size(), now);
  if (rv != 0) {
    fail(rv);
    return;
  }
  received_ = true;
  rx_peer_headroom_ = peer_headroom(rx_told_.known(now, rx_srtt_), rx_received_);
  heard_.heard(now);
  probe_on_arrival(now);
  ep_.activate(*this);
}

TickView ConnCore::tick_view() const {
  TickView v;
  v.closed = close_reason_ || !conn_;
  if (v.closed || !handshake_done_) return v;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  v.ready = true;
  v.min_rtt = cs.min_rtt != UINT64_MAX && cs.first_rtt_sample_ts != UINT64_MAX ? cs.min_rtt : 0;
  v.in_flight = cs.bytes_in_flight;
  v.packet = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  return v;
}

Time ConnCore::expiry() const {
  if (close_reason_ || !conn_) return kNever;
  const Time lib = ngtcp2_conn_get_expiry(conn_);
  if (probe_owed_) {
    // Due as soon as the acknowledgement that went first has left.
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    if (lib == cs.loss_detection_timer) return last_ts_;
  }
  Time due = std::min<Time>(lib, quiet_probe_deadline(heard_));
  if (!dgram_out_.empty()) due = std::min<Time>(due, datagram_probe_due(dgram_stalled_since_, ngtcp2_conn_get_pto(conn_)));
  if (wedged_since_ != kNoDatagramStall) due = std::min<Time>(due, window_wedge_due(wedged_since_, ngtcp2_conn_get_pto(conn_)));
  return due;
}

void ConnCore::handle_expiry(Time now) {
  last_ts_ = now;
  if (close_reason_ || !conn_) return;
  if (ngtcp2_conn_get_expiry(conn_) <= now) fire_expiry(now);
  if (probe_owed_) probe_on_arrival(now);
  // Waiting datagrams whose probe is due: the write pass sends it.
  if (!close_reason_ && !dgram_out_.empty() && datagram_probe_due(dgram_stalled_since_, ngtcp2_conn_get_pto(conn_)) <= now)
    ep_.activate(*this);
  if (!close_reason_ && quiet_probe_due(now, heard_)) {
    // The peer went quiet in the middle of its traffic: an empty datagram
    // (ack-eliciting, and dropped by the peer's core) tells it when the
    // path is back. Skipped when one still waits to go, or the peer takes
    // no datagrams.
    heard_.last_probe = now;
    if (max_datagram() > 0 && dgram_out_.empty()) send_datagram(Bytes{});
  }
  watch_wedge(now);
}

void ConnCore::fire_expiry(Time ts) {
  const int rv = ngtcp2_conn_handle_expiry(conn_, ts);
  if (rv != 0) {
    fail(rv);
    return;
  }
  ep_.activate(*this);
}

// A packet from the peer while this side's probes of the path are far
// apart (probe_rules.hpp): the path is back, and the probe goes now. Only
// while that probe timer is ngtcp2's next one, so that firing it fires
// nothing else (the idle timeout, a path-MTU probe), and once the
// handshake's packet spaces are gone (they have probes of their own).
void ConnCore::probe_on_arrival(Time now) {
  if (!handshake_done_ || close_reason_) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  for (const int space : {NGTCP2_PKTNS_ID_INITIAL, NGTCP2_PKTNS_ID_HANDSHAKE})
    if (cs.loss_time[space] != UINT64_MAX || cs.last_tx_pkt_ts[space] != UINT64_MAX) return;
  ProbeClock c;
  c.probe_timer = cs.loss_detection_timer;
  c.probes = cs.pto_count;
  c.loss_time = cs.loss_time[NGTCP2_PKTNS_ID_APPLICATION];
  if (!probe_on_arrival_due(now, c)) {
    probe_owed_ = false;
    return;
  }
  // An acknowledgement of the packet may be due first: the probe waits for it.
  probe_owed_ = true;
  if (ngtcp2_conn_get_expiry(conn_) != cs.loss_detection_timer) return;
  probe_owed_ = false;
  // ngtcp2 fires its probe timer when handed the timer's own deadline; the
  // probes it then owes go out with the next write, at the real time.
  fire_expiry(cs.loss_detection_timer);
}

void ConnCore::note_gate_acks(Time now) {
  if (!gate_ || close_reason_) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  std::optional<std::uint64_t> min_rtt;
  if (cs.min_rtt != UINT64_MAX && cs.first_rtt_sample_ts != UINT64_MAX) min_rtt = cs.min_rtt;
  gate_->on_mtu(cs.max_tx_udp_payload_size);
  gate_->on_acks(now, cs.bytes_in_flight, min_rtt, cs.congestion_recovery_start_ts,
                 cs.cwnd <= 2 * cs.max_tx_udp_payload_size, sched_.empty());
}

namespace {

// The rate the pacing clock sends at (pacing_rules.hpp): the controller's,
// or the window over the pacing RTT.
double pace_rate(const ngtcp2_conn_stat& cs) {
  const bool slow_start = cs.ssthresh == UINT64_MAX;
  const std::uint64_t latest = cs.first_rtt_sample_ts == UINT64_MAX ? 0 : cs.latest_rtt;
  return pacing_rate(cs.pacing_rate, cs.cwnd, pacing_rtt(cs.smoothed_rtt, latest, cs.min_rtt, slow_start));
}

}  // namespace

void ConnCore::end_burst(Time now) {
  if (!in_burst_) return;
  in_burst_ = false;
  const bool at_limit = burst_pkts_ >= burst_max_ && !sched_.empty();
  pace_limited_ = false;
  if (burst_pkts_ == 0 || close_reason_) return;
  // A burst that made up for a late start is paced from the deadline it
  // missed, any other from its end (as ngtcp2 expects).
  const Time from = pace_from_ < last_burst_start_ ? pace_from_ : now;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  // ngtcp2 paces by the smoothed RTT; its clock starts earlier by what
  // the pacing RTT (pacing_rules.hpp) takes off.
  const double rate = pace_rate(cs);
  const std::uint64_t lead = pace_lead(burst_bytes_, pacing_rate(cs.pacing_rate, cs.cwnd, cs.smoothed_rtt), rate);
  ngtcp2_conn_update_pkt_tx_time(conn_, from - std::min<Time>(lead, from));
  pace_due_ = pace_deadline(from, burst_bytes_, rate);
  pace_limited_ = at_limit;
  if (gate_) {
    gate_->on_burst(now, gate_inflight_before_, cs.bytes_in_flight);
  }
}

namespace {

// ngtcp2's result of a write call as the write pass's rules see it
// (write_rules.hpp).
WriteCode write_code(ngtcp2_ssize nwrite) {
  if (nwrite > 0) return WriteCode::Wrote;
  switch (nwrite) {
    case 0: return WriteCode::Nothing;
    case NGTCP2_ERR_WRITE_MORE: return WriteCode::More;
    case NGTCP2_ERR_STREAM_DATA_BLOCKED: return WriteCode::Blocked;
    case NGTCP2_ERR_STREAM_SHUT_WR:
    case NGTCP2_ERR_STREAM_NOT_FOUND: return WriteCode::Shut;
    case NGTCP2_ERR_INVALID_ARGUMENT:
    case NGTCP2_ERR_INVALID_STATE: return WriteCode::Refused;
    default: return WriteCode::Fatal;
  }
}

}  // namespace

void ConnCore::start_burst(Time ts, std::size_t maxpkt) {
  if (received_ && gate_) note_gate_acks(ts);
  received_ = false;
  in_burst_ = true;
  last_burst_start_ = ts;
  burst_pkts_ = 0;
  sched_.start_pass();
  // A burst (the packets between two steps of the pacing clock) is the
  // send quantum, at most 1 ms at the pacing rate, or the settings' burst
  // interval at the pacing rate when that is more, plus what a late start
  // owes (pacing_rules.hpp), and at most 64 packets and one send batch's
  // count: a path whose socket takes small batches (a relay) also gets
  // small bursts.
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  // Credit handed to ngtcp2 since the last burst goes out in this one.
  rx_told_.told(ts, rx_limit_);
  rx_srtt_ = cs.smoothed_rtt;
  rx_min_rtt_ = cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt;
  const double rate = pace_rate(cs);
  const PaceStart start = pace_start(ts, pace_due_, pace_limited_, rate);
  pace_from_ = start.charge_from;
  burst_bytes_ = 0;
  const auto interval = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.burst_interval).count();
  const std::uint64_t first =
      burst_bytes(ngtcp2_conn_get_send_quantum(conn_), rate, interval > 0 ? static_cast<std::uint64_t>(interval) : 0, maxpkt);
  burst_max_ = burst_packets(first + start.extra_bytes, maxpkt, burst_packet_cap(ep_.config_.max_segments));
  if (gate_) gate_inflight_before_ = cs.bytes_in_flight;
  gate_open_ = send_gate_open(cs.bytes_in_flight);
}

bool ConnCore::send_gate_open(std::uint64_t in_flight) {
  if (gate_ && !gate_->open(in_flight)) return false;
  return settings_.max_in_flight == 0 || in_flight < settings_.max_in_flight;
}

namespace {

DatagramWindow datagram_window_of(const ngtcp2_conn_stat& cs) {
  DatagramWindow w;
  w.cwnd = cs.cwnd;
  w.in_flight = cs.bytes_in_flight;
  w.probe_timer = cs.loss_detection_timer != UINT64_MAX;
  w.packet = cs.max_tx_udp_payload_size;
  return w;
}

}  // namespace

// Whether the waiting datagrams may take room in the window now
// (write_rules.hpp): never the last of it while ngtcp2 has no probe timer,
// but one as a probe of this side's own once a probe timeout has passed
// (an empty one where the next would leave no room for another).
DatagramGo ConnCore::datagram_window_go(Time ts) {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  return datagram_may_go(datagram_window_of(cs), ts, ngtcp2_conn_get_pto(conn_), dgram_stalled_since_);
}

// A window wedged by lost datagrams (write_rules.hpp) ends the connection
// with the settings' code: the peer is told, and the application goes on
// without datagrams. Looked at as each write pass ends (every arrival
// brings one) and at each expiry.
void ConnCore::watch_wedge(Time now) {
  // Only packets of datagrams alone go unprobed.
  if (!sent_datagrams_ || close_reason_ || !conn_ || !handshake_done_) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  const DatagramWindow w = datagram_window_of(cs);
  const bool full = datagram_window_full(w) || !send_gate_open(cs.bytes_in_flight);
  if (!window_wedged(w, full, now, ngtcp2_conn_get_pto(conn_), wedged_since_)) return;
  wedged_ = true;
  const std::string_view why = texts::kQuicDatagramsWedged;
  close(settings_.wedged_close_code, ByteSpan(reinterpret_cast<const std::uint8_t*>(why.data()), why.size()),
        std::string(why), now);
}

// The datagram at the front of the queue into a packet at `dest`.
std::ptrdiff_t ConnCore::write_datagram(std::span<std::uint8_t> dest, Time ts) {
  int accepted = 0;
  ngtcp2_pkt_info pi{};
  ngtcp2_vec dv{dgram_out_.front().data(), dgram_out_.front().size()};
  // An empty datagram (a probe) has no data vector: ngtcp2 refuses an empty one.
  const ngtcp2_ssize nwrite = ngtcp2_conn_writev_datagram(conn_, &native_->ps.path, &pi, dest.data(), dest.size(),
                                                          &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &dv,
                                                          dv.len ? 1 : 0, ts);
  if (accepted != 0) sent_datagrams_ = true;
  if (datagram_leaves_queue(write_code(nwrite), accepted != 0)) {
    dgram_out_bytes_ -= dgram_out_.front().size();
    dgram_sent_unreported_ += dgram_out_.front().size();
    dgram_out_.pop_front();
    listed();
  }
  return nwrite;
}

// The unsent bytes of `s` (none for a packet of control frames only) into
// a packet at `dest`; `ndatalen` becomes the stream bytes it took.
std::ptrdiff_t ConnCore::write_stream(Stream* s, std::span<std::uint8_t> dest, Time ts, std::ptrdiff_t& ndatalen) {
  std::array<ngtcp2_vec, kMaxVecs> vecs{};
  StreamRun run;
  std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
  if (s) {
    run = stream_run(s->tx, s->tx_base, s->tx_sent, s->tx_end, s->fin_wanted, std::span<ngtcp2_vec>(vecs));
    if (run.with_fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
  }
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize datalen = -1;
  const ngtcp2_ssize nwrite =
      ngtcp2_conn_writev_stream(conn_, &native_->ps.path, &pi, dest.data(), dest.size(), &datalen, flags,
                                s ? s->id : -1, run.vecs ? vecs.data() : nullptr, run.vecs, ts);
  if (s && datalen >= 0) {
    s->tx_sent += static_cast<std::uint64_t>(datalen);
    if (run.with_fin && s->tx_sent == s->tx_end) s->fin_sent = true;
  }
  ndatalen = datalen;
  return nwrite;
}

// One ngtcp2 write call into `dest`: a datagram when one waits, else the
// next stream's bytes (or control frames only), and what comes of it for
// the stream and the scheduler.
ConnCore::Written ConnCore::write_packet(std::span<std::uint8_t> dest, Time ts) {
  const auto can = [this](std::int64_t id) {
    auto* s = find(id);
    if (!s || !s->has_tx_work() || s->closed || s->stopped || !s->known) return StreamScheduler::Can::Nothing;
    return StreamScheduler::Can::Send;
  };
  std::optional<std::int64_t> sid;
  if (gate_open_) sid = sched_.next(can);
  Stream* s = sid ? find(*sid) : nullptr;
  const DatagramGo go = gate_open_ && !dgram_out_.empty() ? datagram_window_go(ts) : DatagramGo::Hold;
  if (go == DatagramGo::Probe) dgram_out_.emplace_front();
  const bool dgram = go != DatagramGo::Hold;

  std::ptrdiff_t ndatalen = -1;
  const std::ptrdiff_t nwrite = dgram ? write_datagram(dest, ts) : write_stream(s, dest, ts, ndatalen);
  const WriteStep step = write_step(write_code(nwrite), dgram, s != nullptr);
  switch (step) {
    case WriteStep::Packet:
      break;
    case WriteStep::Skip:
      sched_.blocked(s->id);
      return {step};
    case WriteStep::Stopped:
      s->stopped = s->stopped.value_or(0);
      stream_dirty(*s);
      return {step};
    case WriteStep::Fail:
      return {step, 0, static_cast<int>(nwrite)};
    case WriteStep::Again:
    case WriteStep::End:
      return {step};
  }
  if ((gate_ || settings_.max_in_flight != 0) && gate_open_) {
    ngtcp2_conn_stat cs;
    ngtcp2_conn_get_conn_stat(conn_, &cs);
    gate_open_ = send_gate_open(cs.bytes_in_flight);
  }
  if (s && !dgram && ndatalen > 0) sched_.served(s->id, static_cast<std::uint64_t>(ndatalen));
  return {step, static_cast<std::size_t>(nwrite)};
}

// A packet of `n` bytes joined the burst; true when ngtcp2 sent it on a new
// path: after a peer address change (NAT rebinding, migration) it sends to
// the new address, and one batch goes to one address.
bool ConnCore::count_packet(std::size_t n) {
  ++burst_pkts_;
  burst_bytes_ += n;
  if (same_address(native_->ps.path.remote, remote_)) return false;
  remote_ = SocketAddress{};
  std::memcpy(&remote_.storage, native_->ps.path.remote.addr, native_->ps.path.remote.addrlen);
  remote_.len = native_->ps.path.remote.addrlen;
  ConnEvent e{ConnEvent::Kind::PathChanged};
  events_.push_back(std::move(e));
  listed();
  return true;
}

std::optional<TxBatch> ConnCore::write_batch(std::span<std::uint8_t> buf, Time ts) {
  last_ts_ = ts;
  if (close_pending_) {
    close_pending_ = false;
    const std::size_t n = std::min(close_pkt_.size(), buf.size());
    std::memcpy(buf.data(), close_pkt_.data(), n);
    return TxBatch{remote_, n, 0, id_};
  }
  if (close_reason_ || !conn_ || ep_.stopped_) return std::nullopt;

  const std::size_t maxpkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn_);
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_);
  if (!in_burst_) start_burst(ts, maxpkt);

  TxBatcher batch(std::max<std::size_t>(1, ep_.config_.max_segments), kMaxBatchBytes);
  std::size_t off = 0;
  SocketAddress to = remote_;
  if (!carry_.empty()) {
    std::memcpy(buf.data(), carry_.data(), carry_.size());
    off = carry_.size();
    to = carry_to_;
    carry_.clear();
    if (batch.add(off, path_max, maxpkt)) return TxBatch{to, off, batch.segment(), id_};
  }

  while (burst_pkts_ < burst_max_) {
    std::uint8_t* dest = buf.data() + off;
    const Written w = write_packet({dest, std::min(maxpkt, buf.size() - off)}, ts);
    if (w.step == WriteStep::End) break;
    if (w.step == WriteStep::Fail) {
      fail(w.error);
      if (off > 0) return TxBatch{to, off, batch.segment(), id_};
      return std::nullopt;
    }
    if (w.step != WriteStep::Packet) continue;
    const bool new_path = count_packet(w.bytes);
    if (batch.flush_before(w.bytes, new_path)) {
      carry_.assign(dest, dest + w.bytes);
      carry_to_ = remote_;
      return TxBatch{to, off, batch.segment(), id_};
    }
    to = remote_;
    off += w.bytes;
    if (batch.add(w.bytes, path_max, maxpkt)) return TxBatch{to, off, batch.segment(), id_};
  }
  if (off > 0) return TxBatch{to, off, batch.segment(), id_};
  end_burst(ts);
  watch_wedge(ts);
  return std::nullopt;
}

std::optional<ConnEvent> ConnCore::poll_event() {
  for (;;) {
    if (!events_.empty()) {
      ConnEvent e = std::move(events_.front());
      events_.pop_front();
      return e;
    }
    if (dirty_.empty()) break;
    const std::int64_t id = dirty_.front();
    dirty_.pop_front();
    auto* s = find(id);
    if (!s) continue;
    s->dirty = false;
    const bool rx_new = s->received > s->received_reported || !s->fresh.empty() ||
                        (s->rx_fin && !s->rx_fin_reported) || (s->rx_reset && !s->rx_reset_reported);
    if (rx_new && !s->rx_abandoned) {
      ConnEvent e{ConnEvent::Kind::StreamData};
      e.stream = id;
      e.chunks = std::move(s->fresh);
      s->fresh.clear();
      e.value = s->received_reported = s->received;
      if (s->rx_fin && !s->rx_fin_reported) e.fin = s->rx_fin_reported = true;
      if (s->rx_reset && !s->rx_reset_reported) {
        e.reset = s->rx_reset_reported = true;
        e.code = *s->rx_reset;
      }
      events_.push_back(std::move(e));
    }
    if (s->tx_acked > s->acked_reported) {
      ConnEvent e{ConnEvent::Kind::StreamAcked};
      e.stream = id;
      e.value = s->acked_reported = s->tx_acked;
      e.spent = std::move(s->spent);
      s->spent.clear();
      events_.push_back(std::move(e));
    }
    if (s->stopped && !s->stopped_reported) {
      s->stopped_reported = true;
      ConnEvent e{ConnEvent::Kind::StreamStopped};
      e.stream = id;
      e.value = *s->stopped;
      events_.push_back(std::move(e));
    }
    if (s->closed) {
      ConnEvent e{ConnEvent::Kind::StreamClosed};
      e.stream = id;
      events_.push_back(std::move(e));
      streams_.erase(id);
    }
  }
  if (dgram_sent_unreported_ > 0) {
    ConnEvent e{ConnEvent::Kind::DatagramsSent};
    e.value = dgram_sent_unreported_;
    dgram_sent_unreported_ = 0;
    return e;
  }
  if (close_reason_ && !closed_reported_) {
    closed_reported_ = true;
    ConnEvent e{ConnEvent::Kind::Closed};
    e.text = *close_reason_;
    return e;
  }
  return std::nullopt;
}

ConnStats ConnCore::stats() const {
  ConnStats out;
  if (!conn_) return out;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(conn_, &cs);
  out.quic.cwnd = cs.cwnd;
  out.quic.bytes_in_flight = cs.bytes_in_flight;
  out.quic.smoothed_rtt_ns = cs.smoothed_rtt;
  out.quic.min_rtt_ns = cs.min_rtt;
  out.quic.delivery_rate = cs.delivery_rate_sec;
  out.quic.max_udp_payload = cs.max_tx_udp_payload_size;
  out.quic.send_credit = ngtcp2_conn_get_max_data_left(conn_);
  out.quic.receive_window = rx_window_;
  out.quic.controller = controller_;
  out.library_cwnd = cs.cwnd;
  if (gate_) {
    out.own_window = gate_->window();
    out.quic.cwnd = std::min<std::uint64_t>(out.quic.cwnd, gate_->window());
  }
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  out.datagrams = rp && rp->max_datagram_frame_size > 0;
  out.max_datagram = max_datagram();
  return out;
}

std::size_t ConnCore::max_datagram() const {
  if (close_reason_ || !conn_) return 0;
  const auto* rp = ngtcp2_conn_get_remote_transport_params(conn_);
  if (!rp || rp->max_datagram_frame_size == 0) return 0;
  const std::size_t limit =
      std::min<std::size_t>(rp->max_datagram_frame_size, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn_));
  return limit > 64 ? limit - 64 : 0;
}

// ---- EndpointCore -------------------------------------------------------------------

EndpointCore::EndpointCore(EndpointConfig config) : config_(std::move(config)) {
  if (config_.shards == 0) config_.shards = 1;
  config_.random(reset_secret_);
}

EndpointCore::~EndpointCore() = default;

void EndpointCore::set_server(std::shared_ptr<const QuicServerConfig> config) { server_ = std::move(config); }

void EndpointCore::new_cid(std::uint8_t* data, std::size_t len) {
  config_.random({data, len});
  if (config_.shards > 1 && len > 0) {
    const unsigned span = 256u / config_.shards;
    data[0] = static_cast<std::uint8_t>((data[0] % span) * config_.shards + config_.shard);
  }
}

void EndpointCore::route(std::span<const std::uint8_t> cid, ConnCore* c) { by_cid_[CidKey(cid)] = c; }

void EndpointCore::unroute(std::span<const std::uint8_t> cid) { by_cid_.erase(CidKey(cid)); }

void EndpointCore::unroute_all(ConnCore* c) {
  for (auto it = by_cid_.begin(); it != by_cid_.end();) {
    if (it->second == c)
      it = by_cid_.erase(it);
    else
      ++it;
  }
}

void EndpointCore::activate(ConnCore& c) {
  if (c.active_) return;
  c.active_ = true;
  active_.push_back(&c);
}

void EndpointCore::queue_datagram(const SocketAddress& to, std::span<const std::uint8_t> data) {
  if (stopped_ || pending_.size() >= 256) return;
  pending_.push_back(Pending{to, Bytes(data.begin(), data.end())});
}

std::size_t EndpointCore::held_attempts() const {
  std::size_t n = 0;
  for (const auto& [id, o] : conns_)
    if (o.conn->server_ && !o.released && !o.conn->close_reason_ && !o.conn->taken_) ++n;
  return n;
}

Result<ConnCore*> EndpointCore::connect(const SocketAddress& to, const QuicClientConfig& config, Time now) {
  if (stopped_) return zorva::fail(texts::kQuicEndpointStopped);
  const std::uint64_t id = next_id_++;
  auto c = std::unique_ptr<ConnCore>(new ConnCore(*this, id, false, to, config.transport));
  ngtcp2_cid scid, dcid;
  scid.datalen = kScidLen;
  new_cid(scid.data, scid.datalen);
  dcid.datalen = 18;
  // The server's sockets steer the first packets by this ID's first byte.
  new_cid(dcid.data, dcid.datalen);
  auto st = c->setup(&dcid, &scid, NGTCP2_PROTO_VER_V1, nullptr, config.tls, config.server_name, now);
  if (!st) return unexpected(std::move(st).error());
  ConnCore* raw = c.get();
  route({scid.data, scid.datalen}, raw);
  conns_[id].conn = std::move(c);
  activate(*raw);
  return raw;
}

ConnCore* EndpointCore::accept_initial(const SocketAddress& from, std::span<const std::uint8_t> data, Time now) {
  if (!server_ || stopped_) return nullptr;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return nullptr;
  const auto refuse = [&] {
    // Refused at once, without keeping any state for the attempt.
    std::array<std::uint8_t, 1200> out;
    auto n = ngtcp2_crypto_write_connection_close(out.data(), out.size(), hd.version, &hd.scid, &hd.dcid,
                                                  NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    if (n > 0) queue_datagram(from, {out.data(), static_cast<std::size_t>(n)});
  };
  if (server_->max_pending != 0 && held_attempts() >= server_->max_pending) {
    refuse();
    return nullptr;
  }
  std::shared_ptr<void> admission;
  if (server_->admit) {
    admission = server_->admit(from);
    if (!admission) {
      refuse();
      return nullptr;
    }
  }
  const std::uint64_t id = next_id_++;
  auto c = std::unique_ptr<ConnCore>(new ConnCore(*this, id, true, from, server_->transport));
  c->admission_ = std::move(admission);
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  new_cid(scid.data, scid.datalen);
  if (!c->setup(&hd.scid, &scid, hd.version, &hd.dcid, server_->tls, {}, now)) return nullptr;
  ConnCore* raw = c.get();
  route({scid.data, scid.datalen}, raw);
  // Retransmitted Initials still carry the client's chosen ID.
  route({hd.dcid.data, hd.dcid.datalen}, raw);
  conns_[id].conn = std::move(c);
  return raw;
}

void EndpointCore::handle_datagram(const SocketAddress& from, std::span<const std::uint8_t> data, Time now) {
  if (stopped_) return;
  ngtcp2_version_cid vc;
  if (ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kScidLen) != 0)
    return;  // unsupported version or garbage: no version negotiation here
  ConnCore* c = nullptr;
  if (auto it = vc.dcidlen <= CidKey::kMaxLen ? by_cid_.find(CidKey({vc.dcid, vc.dcidlen})) : by_cid_.end();
      it != by_cid_.end())
    c = it->second;
  else
    c = accept_initial(from, data, now);
  if (c) c->handle_packet(from, data, now);
}

void EndpointCore::handle_timeout(Time now) {
  for (auto& [id, o] : conns_)
    if (o.conn->expiry() <= now) o.conn->handle_expiry(now);
  sweep(now);
}

void EndpointCore::release(ConnCore* c, Time now) {
  auto it = conns_.find(c->id());
  if (it == conns_.end()) return;
  it->second.released = true;
  c->close(0, {}, texts::kQuicClosedLocally, now);
  sweep(now);
}

void EndpointCore::taken(ConnCore* c) { c->taken_ = true; }

void EndpointCore::stop(Time now) {
  for (auto& [id, o] : conns_) o.conn->close(0, {}, texts::kQuicEndpointStopped, now);
  stopped_ = true;
}

void EndpointCore::sweep(Time now) {
  for (auto it = conns_.begin(); it != conns_.end();) {
    ConnCore& c = *it->second.conn;
    // A server connection that ended before the application saw it has no
    // one to release it.
    if (c.server_ && c.close_reason_ && !c.handshake_done_) it->second.released = true;
    const bool closing_over = c.close_pkt_.empty() || now >= c.closing_until_;
    if (it->second.released && c.close_reason_ && !c.close_pending_ && closing_over) {
      unroute_all(&c);
      std::erase(active_, &c);
      std::erase(event_conns_, &c);
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

std::optional<TxBatch> EndpointCore::poll_transmit(std::span<std::uint8_t> buf, Time now) {
  if (!pending_.empty()) {
    Pending p = std::move(pending_.front());
    pending_.pop_front();
    const std::size_t n = std::min(p.data.size(), buf.size());
    std::memcpy(buf.data(), p.data.data(), n);
    return TxBatch{p.to, n, 0};
  }
  while (!active_.empty()) {
    ConnCore* c = active_.front();
    if (auto b = c->write_batch(buf, now)) return b;
    c->active_ = false;
    active_.pop_front();
  }
  return std::nullopt;
}

std::optional<std::pair<ConnCore*, ConnEvent>> EndpointCore::poll_event() {
  while (!event_conns_.empty()) {
    ConnCore* c = event_conns_.front();
    if (auto e = c->poll_event()) return std::make_pair(c, std::move(*e));
    c->listed_ = false;
    event_conns_.pop_front();
  }
  return std::nullopt;
}

Time EndpointCore::io_tick() const {
  std::uint64_t tick = kNoTickYet;
  for (const auto& [id, o] : conns_) tick = endpoint_tick(tick, o.conn->tick_view());
  return tick == kNoTickYet ? 0 : tick;
}

Time EndpointCore::wake_grid() const {
  std::uint64_t grid = kNoTickYet;
  for (const auto& [id, o] : conns_) grid = endpoint_wake_grid(grid, o.conn->tick_view());
  return grid == kNoTickYet ? 0 : grid;
}

Time EndpointCore::poll_timeout() const {
  Time next = kNever;
  for (const auto& [id, o] : conns_) {
    const ConnCore& c = *o.conn;
    next = std::min(next, c.expiry());
    // Ended connections nobody holds any more are swept when their closing
    // period is over (at once without one).
    if (c.close_reason_ && (o.released || (c.server_ && !c.handshake_done_)))
      next = std::min(next, c.close_pkt_.empty() ? Time{0} : c.closing_until_);
  }
  return next;
}

}  // namespace zorva::transport::quic
