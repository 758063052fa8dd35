// The HTTPS transport's connection object: the control connection, data
// lanes (dialed or accepted), bonded interfaces with the lane-0 boost, warm
// lanes and the closed signal.
#include "tcp/https_internal.hpp"

#include <zorva/core/json.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/quic_texts.hpp>
#include <zorva/transport/texts.hpp>

#include <condition_variable>
#include <deque>
#include <utility>

namespace zorva::transport::tcp {
namespace {

using SteadyClock = std::chrono::steady_clock;

struct WarmLane {
  std::optional<std::string> label;
  SteadyClock::time_point created;
  std::shared_ptr<TlsStream> stream;
};

struct WarmPool {
  std::mutex m;
  std::deque<WarmLane> lanes;  // oldest first
  std::size_t dialing = 0;     // dials under way
  std::size_t target = 0;      // the latest warm_lanes wish, kept up as lanes are taken
  std::size_t served = 0;      // streams opened on a warm lane
};

// Sets the connection's closed signal when the peer goes away: a failed read
// or write on the control connection (a clean close_notify is not an end: the
// peer may have finished sending and still be there), or the peer's word that
// it ends the link. A peer that stopped answering there (the socket timed
// out) is noted first, so that whoever reads why the link ended is told.
class ClosedWatch {
 public:
  ClosedWatch(std::shared_ptr<rt::Watch<bool>> closed, std::shared_ptr<std::atomic<bool>> silent)
      : closed_(std::move(closed)), silent_(std::move(silent)) {}
  // Our own cancellations (kind Other) say nothing about the peer.
  void failed(const Error& e) const {
    if (io_kind(e) == IoKind::Other) return;
    if (io_kind(e) == IoKind::TimedOut && !closed_->get()) silent_->store(true);
    closed_->set(true);
  }
  void ended() const { closed_->set(true); }

 private:
  std::shared_ptr<rt::Watch<bool>> closed_;
  std::shared_ptr<std::atomic<bool>> silent_;
};

// The ProtoError code of the frame with which a side ends its link on
// purpose: its message is the reason, and its member "endCode" the
// application error code of the close (as a QUIC close carries both; left
// out for 0). A reader of ProtoErrors skips the member it does not know.
constexpr std::string_view kClosedCode = "closed";
constexpr const char* kEndCodeKey = "endCode";
// The longest such frame kept from the peer.
constexpr std::size_t kClosedFrameMax = 4096;

std::string closed_frame_body(std::uint32_t end_code, std::string_view reason) {
  json::Writer w;
  w.begin_object().key("code").string(kClosedCode).key("message").string(reason);
  if (end_code != 0) w.key(kEndCodeKey).u64(end_code);
  w.end_object();
  return w.take();
}

struct PeerEnd {
  std::string reason;
  std::uint32_t code = 0;
};

// The reason and code in a ProtoError body, when it is the peer's end of
// the link. A code that is no unsigned 32-bit number reads as 0 (none).
std::optional<PeerEnd> closed_end_of(const Bytes& body) {
  auto v = json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!v || !v->is_object()) return std::nullopt;
  auto code = v->find("code");
  auto message = v->find("message");
  if (code == v->end() || message == v->end() || !code->is_string() || !message->is_string() ||
      code->get<std::string>() != kClosedCode)
    return std::nullopt;
  PeerEnd end{message->get<std::string>()};
  if (auto n = v->find(kEndCodeKey); n != v->end() && n->is_number_unsigned() && n->get<std::uint64_t>() <= UINT32_MAX)
    end.code = static_cast<std::uint32_t>(n->get<std::uint64_t>());
  return end;
}

// The control connection of a link as its halves and `close` share it:
// where this side's frames stand, so that a close can tell the peer why in
// a frame of its own between two of the holder's, and the reason the peer
// gave when it ended the link so.
struct ControlState {
  std::mutex m;
  FrameCursor out;          // the frames this side wrote
  bool writing = false;     // a write of the holder's is on its way
  bool ended = false;       // this side's sending is over: finished, failed, or taken by a close
  std::weak_ptr<PeerSend> send;     // the inner send half, while its holder keeps it
  // The inner send half of a holder that let go of it between two frames,
  // its sending not ended (a task cancelled while it waited for its next
  // frame, say): kept so that a close that comes after it still tells the
  // peer why (see half_gone).
  std::shared_ptr<PeerSend> released;
  int halves = 2;                   // the holder's halves still alive
  std::weak_ptr<TlsStream> stream;  // behind both halves
  std::optional<PeerEnd> peer_end;
};

// How long a send half let go of is kept for a close once the holder has let
// go of both halves. A connection whose holder drops both halves and never
// closes the link ends then, as it ended at once before (the stream goes
// with its last half).
constexpr auto kReleasedWait = std::chrono::milliseconds(1000);

// One half of the holder's is gone (under st.m). Once both are, a send half
// kept for a close goes after kReleasedWait unless a close took it first.
void half_gone(const std::shared_ptr<ControlState>& st) {
  if (--st->halves > 0 || !st->released) return;
  auto stream = st->stream.lock();
  if (!stream) return;
  auto timer = std::make_shared<asio::steady_timer>(stream->socket().get_executor(), kReleasedWait);
  timer->async_wait([st, timer](const boost::system::error_code&) {
    std::shared_ptr<PeerSend> kept;  // dropped outside the lock
    std::lock_guard lk(st->m);
    kept = std::move(st->released);
  });
}

class ControlSend final : public PeerSend {
 public:
  ControlSend(std::unique_ptr<PeerSend> inner, ClosedWatch w, std::shared_ptr<ControlState> st)
      : inner_(std::move(inner)), w_(std::move(w)), st_(std::move(st)) {
    st_->send = inner_;
  }
  ~ControlSend() override {
    std::lock_guard lk(st_->m);
    if (!st_->ended && !st_->writing && st_->out.at_boundary()) st_->released = std::move(inner_);
    half_gone(st_);
  }
  asio::awaitable<Result<std::size_t>> write(ByteSpan buf) override {
    {
      std::lock_guard lk(st_->m);
      if (st_->ended) co_return unexpected(io_error(IoKind::Stream, std::string(texts::kHttpsClosed)));
      st_->writing = true;
    }
    auto r = co_await inner_->write(buf);
    {
      std::lock_guard lk(st_->m);
      st_->writing = false;
      if (r)
        (void)st_->out.feed(buf.first(*r));
      else
        st_->ended = true;
    }
    if (!r) w_.failed(r.error());
    co_return r;
  }
  asio::awaitable<Status> flush() override {
    {
      std::lock_guard lk(st_->m);
      if (st_->ended) co_return Status{};
      st_->writing = true;
    }
    auto r = co_await inner_->flush();
    {
      std::lock_guard lk(st_->m);
      st_->writing = false;
    }
    co_return check(std::move(r));
  }
  asio::awaitable<Status> shutdown() override { return finish(); }
  asio::awaitable<Result<std::size_t>> write_vectored(std::span<const ByteSpan> bufs) override {
    co_return co_await write(first_non_empty(bufs));
  }
  bool is_write_vectored() const override { return false; }
  asio::awaitable<Status> finish() override {
    {
      std::lock_guard lk(st_->m);
      if (st_->ended) co_return Status{};
      st_->ended = true;
    }
    co_return check(co_await inner_->finish());
  }

 private:
  Status check(Status st) {
    if (!st) w_.failed(st.error());
    return st;
  }
  std::shared_ptr<PeerSend> inner_;
  ClosedWatch w_;
  std::shared_ptr<ControlState> st_;
};

class ControlRecv final : public PeerRecv {
 public:
  ControlRecv(std::unique_ptr<PeerRecv> inner, ClosedWatch w, std::shared_ptr<ControlState> st)
      : inner_(std::move(inner)), w_(std::move(w)), st_(std::move(st)) {}
  ~ControlRecv() override {
    std::lock_guard lk(st_->m);
    half_gone(st_);
  }
  asio::awaitable<Result<std::size_t>> read(MutByteSpan buf) override {
    auto r = co_await inner_->read(buf);
    if (!r) {
      w_.failed(r.error());
      co_return r;
    }
    for (const auto& body : in_.feed(ByteSpan(buf.data(), *r))) {
      auto why = closed_end_of(body);
      if (!why) continue;
      {
        std::lock_guard lk(st_->m);
        if (!st_->peer_end) st_->peer_end = std::move(*why);
      }
      w_.ended();
    }
    co_return r;
  }

 private:
  std::unique_ptr<PeerRecv> inner_;
  ClosedWatch w_;
  std::shared_ptr<ControlState> st_;
  FrameCursor in_{static_cast<std::uint8_t>(FrameKind::ProtoError), kClosedFrameMax};
};

// The ends of links this process closed whose word to the peer is still on
// its way (see https_ends_sent), and every link still open (for
// close_open_https_links).
struct HttpsEnds {
  std::mutex m;
  std::size_t owed = 0;  // under m
  std::condition_variable none;
  std::vector<std::weak_ptr<PeerConn>> live;  // under m
};
HttpsEnds& https_ends() {
  static HttpsEnds e;
  return e;
}

void keep_listed(const std::shared_ptr<PeerConn>& conn) {
  auto& e = https_ends();
  std::lock_guard lk(e.m);
  std::erase_if(e.live, [](const std::weak_ptr<PeerConn>& w) { return w.expired(); });
  e.live.push_back(conn);
}

// How long a close waits for the holder's frame on its way to end before it
// ends the connection without a word.
constexpr auto kTellWait = std::chrono::milliseconds(1000);

// One close's end still on its way (counted in https_ends while it lives).
class EndOwed {
 public:
  EndOwed() {
    auto& e = https_ends();
    std::lock_guard lk(e.m);
    ++e.owed;
  }
  EndOwed(EndOwed&& o) noexcept : counted_(std::exchange(o.counted_, false)) {}
  EndOwed& operator=(EndOwed&&) = delete;
  ~EndOwed() {
    if (!counted_) return;
    auto& e = https_ends();
    std::lock_guard lk(e.m);
    if (--e.owed == 0) e.none.notify_all();
  }

 private:
  bool counted_ = true;
};

// A close's end of the link: the reason in a frame of its own between two of
// the holder's (the peer reads it as this side's end, and takes the link
// for ended), the end of the control connection's sending after it, and
// every other connection of the link aborted. A control connection whose
// holder has ended its sending already is left to it (the peer reads that
// end); one still inside a frame when the wait is over is aborted as well.
asio::awaitable<void> end_link(std::shared_ptr<ControlState> st, std::shared_ptr<LaneSet> lanes, std::string body,
                               EndOwed owed) {
  (void)owed;
  const auto until = SteadyClock::now() + kTellWait;
  enum class Turn { Ours, HolderEnded, MidFrame } turn = Turn::MidFrame;  // MidFrame: no word gets through
  std::shared_ptr<PeerSend> send;
  for (;;) {
    {
      std::lock_guard lk(st->m);
      if (st->ended) {
        turn = Turn::HolderEnded;
        break;
      }
      if (!st->writing && st->out.at_boundary()) {
        st->ended = true;
        send = st->send.lock();
        st->released.reset();
        // A holder that dropped its half inside a frame: nothing more
        // reaches the peer that way, and the connection is aborted.
        turn = send ? Turn::Ours : Turn::MidFrame;
        break;
      }
    }
    if (SteadyClock::now() >= until) break;
    co_await rt::sleep_for(std::chrono::milliseconds(10));
  }
  bool told = turn == Turn::HolderEnded;
  if (send) {
    const ByteSpan frame(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    auto w = co_await write_frame(*send, FrameKind::ProtoError, frame);
    if (w) w = co_await send->finish();
    told = w.has_value();
  }
  lanes->abort_all();
  if (!told)
    if (auto control = st->stream.lock()) control->abort();
}

struct DialerPart {
  std::vector<EgressPin> pins;
  Endpoint addr;
  std::string server_name;
  std::shared_ptr<const TlsConfig> tls_config;
  std::shared_ptr<WarmPool> warm = std::make_shared<WarmPool>();
  TransportToken token{};
  std::atomic<std::size_t> next_pin{0};
  std::atomic<std::uint16_t> next_bi_id{1};
  std::atomic<std::uint16_t> next_uni_id{0};
  bool relay = false;
  std::uint32_t boost = 0;
};

class HttpsConn final : public PeerConn, public std::enable_shared_from_this<HttpsConn> {
 public:
  HttpsConn(asio::any_io_executor ex, BiStream control, std::weak_ptr<TlsStream> control_stream, Key32 km,
            std::string fp, std::optional<Endpoint> peer, HttpsTimings timings,
            std::shared_ptr<LaneSet> lanes)
      : ex_(std::move(ex)),
        fingerprint_(std::move(fp)),
        keying_(km),
        peer_addr_(peer),
        timings_(timings),
        lanes_(std::move(lanes)) {
    ClosedWatch w(closed_, timed_out_);
    control_state_->stream = std::move(control_stream);
    control_.emplace(BiStream{std::make_unique<ControlSend>(std::move(control.send), w, control_state_),
                              std::make_unique<ControlRecv>(std::move(control.recv), w, control_state_)});
  }
  ~HttpsConn() override { closed_->close(); }

  std::unique_ptr<DialerPart> dialer;
  std::unique_ptr<HttpsReceivers::Impl> listener;
  std::vector<HttpsTask> tasks;
  std::vector<std::pair<std::string, LinkCounter>> links;

  asio::awaitable<Result<BiStream>> open_bi() override {
    auto r = co_await open_bi_with_slot();
    if (!r) co_return unexpected(std::move(r).error());
    co_return BiStream{std::move(r->send), std::move(r->recv)};
  }

  asio::awaitable<Result<BiStream>> accept_bi() override {
    if (auto c = take_control()) co_return std::move(*c);
    if (dialer) co_return fail(std::string(texts::kHttpsAcceptBiDialer));
    auto v = co_await listener->bi->recv();
    if (!v) co_return fail(std::string(texts::kHttpsClosed));
    co_return std::move(*v);
  }

  asio::awaitable<Result<std::unique_ptr<PeerSend>>> open_uni() override {
    if (!dialer) co_return fail(std::string(texts::kHttpsOpenUniListener));
    const std::uint16_t id = dialer->next_uni_id.fetch_add(1);
    // (No co_await inside a conditional expression: g++ 12 miscompiles it.)
    Result<std::shared_ptr<TlsStream>> s = fail("");
    if (dialer->relay)
      s = co_await https_relay_connect(dialer->addr, dialer->tls_config, dialer->server_name,
                                       dialer->token, LANE_UNI, id, timings_.relay_deadline);
    else
      s = co_await https_connect_lane(dialer->addr, nullptr, false, dialer->tls_config,
                                      dialer->server_name, dialer->token, LANE_UNI, id);
    if (!s) co_return unexpected(std::move(s).error());
    lanes_->add(*s);
    co_return std::unique_ptr<PeerSend>(std::make_unique<TlsSend>(std::move(*s)));
  }

  asio::awaitable<Result<std::unique_ptr<PeerRecv>>> accept_uni() override {
    if (dialer) co_return fail(std::string(texts::kHttpsAcceptUniDialer));
    auto v = co_await listener->uni->recv();
    if (!v) co_return fail(std::string(texts::kHttpsClosed));
    co_return std::move(*v);
  }

  asio::awaitable<void> closed() override {
    auto c = closed_;  // outlives a connection dropped while waiting
    (void)co_await c->wait_until([](bool v) { return v; });
  }

  // The link ends at once: the closed signal is set, and the peer is told
  // why (the ProtoError {"code": "closed", "message": reason, "endCode":
  // code} that ends this side's control stream, when it can take a frame
  // within a second) while every connection of the link ends.
  void close(std::uint32_t code, ByteSpan reason) override {
    closed_->set(true);
    if (ending_.exchange(true)) return;
    const std::string_view why(reinterpret_cast<const char*>(reason.data()), reason.size());
    rt::spawn(ex_, end_link(control_state_, lanes_, closed_frame_body(code, why), EndOwed())).detach();
  }

  std::optional<std::string> peer_close_reason() const override {
    std::lock_guard lk(control_state_->m);
    if (!control_state_->peer_end) return std::nullopt;
    return control_state_->peer_end->reason;
  }

  std::optional<std::uint32_t> peer_close_code() const override {
    std::lock_guard lk(control_state_->m);
    if (!control_state_->peer_end) return std::nullopt;
    return control_state_->peer_end->code;
  }

  bool timed_out() const override { return timed_out_->load(); }

  std::optional<std::string> peer_fingerprint() const override { return fingerprint_; }

  Result<std::array<std::uint8_t, 32>> export_keying_material() override { return keying_; }

  LinkCounts link_counters() const override {
    LinkCounts out;
    for (const auto& [label, counter] : links) out.emplace_back(label, counter->load());
    return out;
  }

  std::size_t subflow_count() const override {
    if (!dialer || dialer->relay) return 1;
    return std::max<std::size_t>(1, dialer->pins.size());
  }

  void warm_lanes(std::size_t wanted) override;

  asio::awaitable<Result<SlotStream>> open_bi_with_slot() override;
  asio::awaitable<Result<SlotStream>> open_bi_on(std::size_t slot) override;

 private:
  std::optional<BiStream> take_control() {
    std::lock_guard lk(control_m_);
    std::optional<BiStream> out = std::move(control_);
    control_.reset();
    return out;
  }

  std::uint16_t next_bi_id() {
    std::uint16_t id = dialer->next_bi_id.fetch_add(1);
    if (id == 0) id = dialer->next_bi_id.fetch_add(1);
    return id;
  }

  LinkCounter counter_for(const std::string& label) const {
    for (const auto& [l, c] : links)
      if (l == label) return c;
    return nullptr;
  }

  SlotStream make_pair(std::shared_ptr<TlsStream> s, std::size_t slot, LinkCounter counter) {
    lanes_->add(s);
    std::unique_ptr<PeerSend> send = std::make_unique<TlsSend>(s);
    if (counter) send = std::make_unique<CountedSend>(std::move(send), std::move(counter));
    return SlotStream{std::move(send), std::make_unique<TlsRecv>(std::move(s)), slot};
  }

  LaneChoice choose() {
    const std::size_t n = dialer->next_pin.fetch_add(1);
    return choose_lane(dialer->pins.size(), dialer->relay, dialer->boost, n);
  }

  std::optional<WarmLane> take_warm() {
    std::vector<std::shared_ptr<TlsStream>> stale;  // closed outside the lock
    std::lock_guard lk(dialer->warm->m);
    auto& lanes = dialer->warm->lanes;
    const auto now = SteadyClock::now();
    while (!lanes.empty()) {
      WarmLane lane = std::move(lanes.back());
      lanes.pop_back();
      if (now - lane.created <= timings_.warm_max_age) {
        ++dialer->warm->served;
        return lane;
      }
      stale.push_back(std::move(lane.stream));
    }
    return std::nullopt;
  }

  asio::any_io_executor ex_;
  std::string fingerprint_;
  Key32 keying_{};
  std::optional<Endpoint> peer_addr_;
  HttpsTimings timings_;
  std::shared_ptr<rt::Watch<bool>> closed_ = std::make_shared<rt::Watch<bool>>(false);
  std::shared_ptr<std::atomic<bool>> timed_out_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<LaneSet> lanes_;
  std::shared_ptr<ControlState> control_state_ = std::make_shared<ControlState>();
  std::atomic<bool> ending_{false};
  std::mutex control_m_;
  std::optional<BiStream> control_;
};

asio::awaitable<Result<SlotStream>> HttpsConn::open_bi_with_slot() {
  if (auto c = take_control()) co_return SlotStream{std::move(c->send), std::move(c->recv), 0};
  if (!dialer) co_return fail(std::string(texts::kHttpsOpenBiListener));
  const std::uint16_t id = next_bi_id();
  if (!dialer->relay) {
    if (auto lane = take_warm()) {
      // A taken lane is replaced in the background, so that a run of small
      // files finds one ready each time instead of waiting for a handshake.
      warm_lanes(0);
      auto st = co_await write_preamble(*lane->stream, dialer->token, LANE_BI, id);
      if (st) st = co_await lane->stream->flush();
      if (st) {
        std::size_t slot = 0;
        LinkCounter counter;
        if (lane->label) {
          for (std::size_t i = 0; i < dialer->pins.size(); ++i)
            if (dialer->pins[i].label() == *lane->label) {
              slot = i;
              break;
            }
          counter = counter_for(*lane->label);
        }
        co_return make_pair(std::move(lane->stream), slot, std::move(counter));
      }
      // A warm lane the listener dropped in the meantime: dial a fresh one.
    }
  }
  const LaneChoice c = choose();
  const EgressPin* pin = c.pin ? &dialer->pins[*c.pin] : nullptr;
  Result<std::shared_ptr<TlsStream>> s = fail("");
  if (dialer->relay)
    s = co_await https_relay_connect(dialer->addr, dialer->tls_config, dialer->server_name,
                                     dialer->token, LANE_BI, id, timings_.relay_deadline);
  else
    s = co_await https_connect_lane(dialer->addr, pin, c.small_send_buffer, dialer->tls_config,
                                    dialer->server_name, dialer->token, LANE_BI, id);
  if (!s) co_return unexpected(std::move(s).error());
  co_return make_pair(std::move(*s), c.slot, pin ? counter_for(pin->label()) : nullptr);
}

asio::awaitable<Result<SlotStream>> HttpsConn::open_bi_on(std::size_t slot) {
  if (!dialer) co_return fail(std::string(texts::kHttpsOpenBiOnListener));
  if (dialer->relay || slot >= dialer->pins.size())
    co_return fail(std::string(texts::kHttpsNoSlot) + std::to_string(slot));
  const std::uint16_t id = next_bi_id();
  const EgressPin& pin = dialer->pins[slot];
  auto s = co_await https_connect_lane(dialer->addr, &pin, slot != 0, dialer->tls_config,
                                       dialer->server_name, dialer->token, LANE_BI, id);
  if (!s) co_return unexpected(std::move(s).error());
  co_return make_pair(std::move(*s), slot, counter_for(pin.label()));
}

void HttpsConn::warm_lanes(std::size_t wanted) {
  if (!dialer || dialer->relay) return;
  std::size_t have = 0, target = 0;
  {
    std::vector<std::shared_ptr<TlsStream>> stale;
    std::lock_guard lk(dialer->warm->m);
    auto& lanes = dialer->warm->lanes;
    const auto now = SteadyClock::now();
    std::deque<WarmLane> keep;
    for (auto& l : lanes) {
      if (now - l.created <= timings_.warm_max_age)
        keep.push_back(std::move(l));
      else
        stale.push_back(std::move(l.stream));
    }
    lanes.swap(keep);
    if (wanted > 0) dialer->warm->target = std::min(wanted, kWarmCap);
    have = lanes.size() + dialer->warm->dialing;
    target = dialer->warm->target;
    if (have < target) dialer->warm->dialing += target - have;
  }
  while (have < target) {
    const LaneChoice c = choose();
    std::optional<EgressPin> pin;
    std::optional<std::string> label;
    if (c.pin) {
      pin = dialer->pins[*c.pin];
      label = pin->label();
    }
    rt::spawn(ex_, [](Endpoint addr, std::string name, std::shared_ptr<const TlsConfig> cfg,
                      std::shared_ptr<WarmPool> pool, std::optional<EgressPin> pin,
                      std::optional<std::string> label, bool small) -> asio::awaitable<void> {
      auto s = co_await https_connect_tls(addr, pin ? &*pin : nullptr, small, cfg, name);
      std::lock_guard lk(pool->m);
      --pool->dialing;
      if (!s) co_return;
      if (pool->lanes.size() < kWarmCap)
        pool->lanes.push_back(WarmLane{std::move(label), SteadyClock::now(), std::move(*s)});
    }(dialer->addr, dialer->server_name, dialer->tls_config, dialer->warm, pin, label,
      c.small_send_buffer)).detach();
    ++have;
  }
}

// `read` of a dialer's warm pool, under its lock; 0 for anything else.
template <class Read>
std::size_t read_warm_pool(const PeerConn& conn, Read read) {
  auto* h = dynamic_cast<const HttpsConn*>(&conn);
  if (h == nullptr || !h->dialer) return 0;
  std::lock_guard lk(h->dialer->warm->m);
  return read(*h->dialer->warm);
}

}  // namespace

std::size_t warm_lane_count(const PeerConn& conn) {
  return read_warm_pool(conn, [](const WarmPool& p) { return p.lanes.size(); });
}

std::size_t warm_lanes_served(const PeerConn& conn) {
  return read_warm_pool(conn, [](const WarmPool& p) { return p.served; });
}

asio::awaitable<Result<std::shared_ptr<PeerConn>>> make_dialer_conn(
    std::vector<EgressPin> pins, SocketAddress addr, bool relay, const TlsIdentity& identity,
    std::string peer_fingerprint, TransportToken token, HttpsTimings timings) {
  auto cfg = tls_client_config(identity, peer_fingerprint);
  if (!cfg) co_return unexpected(std::move(cfg).error());
  const Endpoint ep = to_endpoint(addr);
  Result<std::shared_ptr<TlsStream>> s = fail("");
  if (relay)
    s = co_await https_relay_connect(ep, *cfg, kServerName, token, LANE_BI, 0,
                                     timings.relay_deadline);
  else
    s = co_await https_connect_lane(ep, pins.empty() ? nullptr : &pins.front(), false, *cfg,
                                    kServerName, token, LANE_BI, 0);
  if (!s) co_return unexpected(std::move(s).error());
  auto km = (*s)->export_keying_material();
  if (!km) co_return fail(std::string(texts::kExportFailed));

  auto ex = co_await asio::this_coro::executor;
  BiStream control{std::make_unique<TlsSend>(*s), std::make_unique<TlsRecv>(*s)};
  auto conn = std::make_shared<HttpsConn>(ex, std::move(control), *s, *km, std::move(peer_fingerprint),
                                          relay ? std::nullopt : std::optional<Endpoint>(ep), timings,
                                          std::make_shared<LaneSet>());
  keep_listed(conn);
  for (const auto& p : pins) {
    const std::string label = p.label();
    bool seen = false;
    for (const auto& l : conn->links) seen = seen || l.first == label;
    if (!seen) conn->links.emplace_back(label, make_link_counter());
  }
  auto d = std::make_unique<DialerPart>();
  d->pins = std::move(pins);
  d->addr = ep;
  d->server_name = kServerName;
  d->tls_config = *cfg;
  d->token = token;
  d->next_pin = d->pins.size() > 1 ? 1 : 0;
  d->relay = relay;
  d->boost = lane0_boost();
  conn->dialer = std::move(d);
  co_return std::shared_ptr<PeerConn>(std::move(conn));
}

asio::awaitable<Result<std::shared_ptr<PeerConn>>> make_listener_conn(
    std::unique_ptr<HttpsReceivers::Impl> rx, ControlArrival arrival, std::string peer_fingerprint,
    std::vector<HttpsTask> tasks, bool keep_address) {
  auto ex = co_await asio::this_coro::executor;
  BiStream control{std::move(arrival.send), std::move(arrival.recv)};
  auto lanes = rx->lanes ? rx->lanes : std::make_shared<LaneSet>();
  auto conn = std::make_shared<HttpsConn>(
      ex, std::move(control), std::move(arrival.stream), arrival.keying_material, std::move(peer_fingerprint),
      keep_address ? arrival.peer : std::nullopt, HttpsTimings{}, std::move(lanes));
  keep_listed(conn);
  conn->listener = std::move(rx);
  conn->tasks = std::move(tasks);
  co_return std::shared_ptr<PeerConn>(std::move(conn));
}

}  // namespace zorva::transport::tcp

namespace zorva::transport {

void close_open_https_links(std::uint32_t code, ByteSpan reason) {
  std::vector<std::shared_ptr<PeerConn>> live;
  {
    auto& e = tcp::https_ends();
    std::lock_guard lk(e.m);
    for (auto& w : e.live)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) c->close(code, reason);
}

bool https_ends_sent(std::chrono::milliseconds within) {
  auto& e = tcp::https_ends();
  std::unique_lock lk(e.m);
  return e.none.wait_for(lk, within, [&e] { return e.owed == 0; });
}

asio::awaitable<Result<std::shared_ptr<PeerConn>>> https_connect(
    std::vector<EgressPin> pins, SocketAddress addr, bool relay, const TlsIdentity& identity,
    std::string peer_fingerprint, TransportToken token, HttpsTimings timings) {
  co_return co_await tcp::make_dialer_conn(std::move(pins), addr, relay, identity,
                                           std::move(peer_fingerprint), token, timings);
}

}  // namespace zorva::transport
