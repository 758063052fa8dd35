// Bonded QUIC connection: subflow table, accept tasks and stream operations.
#include <zorva/transport/bonded_quic_conn.hpp>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <zorva/core/rt.hpp>
#include <zorva/transport/quic_conn.hpp>
#include <zorva/transport/quic_texts.hpp>
#include <zorva/transport/sas.hpp>
#include <zorva/transport/texts.hpp>

#include "transport/signal.hpp"

namespace zorva::transport {

namespace detail {

using Wake = Signal;

// Unbounded multi-producer queue; it ends once no producer is left and no
// subflow can be added any more.
template <class T>
class StreamQueue {
 public:
  explicit StreamQueue(boost::asio::io_context& io) : wake_(io.get_executor()) {}
  void push(T v) {
    {
      std::lock_guard lk(m_);
      q_.push_back(std::move(v));
    }
    wake_.notify();
  }
  void end() {
    {
      std::lock_guard lk(m_);
      ended_ = true;
    }
    wake_.notify();
  }
  asio::awaitable<std::optional<T>> pop() {
    for (;;) {
      {
        std::lock_guard lk(m_);
        // Queued items come out before the end is reported, so end() loses nothing that was pushed
        // earlier.
        if (!q_.empty()) {
          T v = std::move(q_.front());
          q_.pop_front();
          // A notification may rouse a single waiter, so a pop that leaves items or an ended queue
          // behind rouses the next one.
          if (!q_.empty() || ended_) wake_.notify();
          co_return std::optional<T>(std::move(v));
        }
        if (ended_) {
          wake_.notify();
          co_return std::nullopt;
        }
      }
      co_await wake_.wait();
    }
  }

 private:
  std::mutex m_;
  std::deque<T> q_;
  bool ended_ = false;
  Wake wake_;
};

// What a listener's accept tasks and its accept calls have in common: the tasks push streams, the
// calls pop them. Both sides hold it by shared_ptr, so a task or a call still unwinding after the
// BondedQuicConn is gone finds it intact.
struct BondedShared {
  explicit BondedShared(boost::asio::io_context& io) : bi(io), uni(io), control_wake(io.get_executor()) {}
  StreamQueue<BiStream> bi;
  StreamQueue<std::unique_ptr<PeerRecv>> uni;

  // The one-shot for the control stream.
  std::mutex m;
  // Moves forward only, from Untaken through Waiting to Done. The first accept_bi call claims it,
  // and the calls after that hold back until Done.
  enum class Slot { Untaken, Waiting, Done } slot = Slot::Untaken;
  std::optional<BiStream> control;
  bool sender_gone = false;
  bool receiver_gone = false;
  Wake control_wake;

  // Producers (accept tasks) still running, per queue.
  int bi_producers = 0, uni_producers = 0;
  std::shared_ptr<QuicConnection> control_conn;

  // Ends a queue when its last accept task leaves and the control subflow is closed. If the last
  // task leaves while the control subflow still lives, the queue stays open, because add_subflow
  // may yet start another producer.
  void producer_done(bool bidi) {
    bool end_now;
    {
      std::lock_guard lk(m);
      int& n = bidi ? bi_producers : uni_producers;
      --n;
      // No subflow is added once the control subflow has ended.
      end_now = n == 0 && control_conn->close_reason().has_value();
    }
    if (end_now) (bidi ? static_cast<void>(bi.end()) : uni.end());
  }
};

}  // namespace detail

namespace {

// Counts the task out in a destructor, so the producer count also drops when the coroutine is
// cancelled in the middle of an accept.
struct PumpExit {
  std::shared_ptr<detail::BondedShared> sh;
  bool bidi;
  ~PumpExit() { sh->producer_done(bidi); }
};

// Moves accepted bidirectional streams into the shared queue until the connection ends. On the
// control subflow the first stream is set apart as the control stream and does not enter the
// queue, which is why exactly one pump may run with holds_control.
asio::awaitable<void> bi_accept_pump(std::shared_ptr<QuicConnection> conn,
                                     std::shared_ptr<detail::BondedShared> sh, bool holds_control) {
  PumpExit exit{sh, true};
  if (holds_control) {
    auto s = co_await conn->accept_bi();
    if (!s) {
      {
        std::lock_guard lk(sh->m);
        sh->sender_gone = true;
      }
      sh->control_wake.notify();
      co_return;
    }
    {
      std::lock_guard lk(sh->m);
      // If the claiming accept_bi call has already gone, the stream is not stored and its handles
      // are dropped with s.
      if (!sh->receiver_gone) sh->control = to_bi_stream(std::move(*s));
      // Set on success as well: it means that no control stream will follow. accept_bi therefore
      // looks at control first and takes sender_gone as a failure only when that is empty.
      sh->sender_gone = true;
    }
    sh->control_wake.notify();
  }
  for (;;) {
    auto s = co_await conn->accept_bi();
    if (!s) co_return;
    sh->bi.push(to_bi_stream(std::move(*s)));
  }
}

asio::awaitable<void> uni_accept_pump(std::shared_ptr<QuicConnection> conn,
                                      std::shared_ptr<detail::BondedShared> sh) {
  PumpExit exit{sh, false};
  for (;;) {
    auto s = co_await conn->accept_uni();
    if (!s) co_return;
    sh->uni.push(std::unique_ptr<PeerRecv>(std::move(*s)));
  }
}

bool ended(const std::shared_ptr<QuicConnection>& c) { return c->close_reason().has_value(); }

}  // namespace

struct BondedQuicConn::Private {};

BondedQuicConn::BondedQuicConn(Private, boost::asio::io_context* io, bool dialer)
    : io_(io), is_dialer_(dialer) {}

BondedQuicConn::~BondedQuicConn() {
  std::vector<std::shared_ptr<void>> pumps;
  {
    std::lock_guard lk(mu_);
    pumps.swap(pumps_);
  }
  // Runs without mu_ held; the list was swapped out for that.
  pumps.clear();  // cancels the accept tasks, in list order
  if (shared_) {
    std::lock_guard lk(shared_->m);
    shared_->receiver_gone = true;
  }
}

void BondedQuicConn::start_pumps(const std::shared_ptr<QuicConnection>& conn, bool control) {
  // Called with mu_ held.
  {
    // The counts go up before the tasks are spawned. A pump that ended at once would otherwise
    // count down from a number that does not include it.
    std::lock_guard lk(shared_->m);
    ++shared_->bi_producers;
    ++shared_->uni_producers;
  }
  auto ex = io_->get_executor();
  pumps_.push_back(std::make_shared<rt::Task>(rt::spawn(ex, bi_accept_pump(conn, shared_, control))));
  pumps_.push_back(std::make_shared<rt::Task>(rt::spawn(ex, uni_accept_pump(conn, shared_))));
}

// Pairs labels with connections by position, since a slot number indexes both links_ and
// subflows_. A dialer gets no io_context, shared state or accept tasks, which is why the accept
// calls refuse to run on it.
std::shared_ptr<BondedQuicConn> bonded_dialer(std::vector<std::shared_ptr<QuicConnection>> connections,
                                              std::vector<std::shared_ptr<QuicEndpoint>> endpoints,
                                              std::vector<std::string> labels) {
  if (connections.empty()) {
    std::fprintf(stderr, "%s\n", texts::kBondedNeedsSubflow);
    std::abort();
  }
  auto b = std::make_shared<BondedQuicConn>(BondedQuicConn::Private{}, nullptr, true);
  b->control_ = connections[0];
  for (auto& l : labels) b->links_.push_back({std::move(l), make_link_counter()});
  b->subflows_ = std::move(connections);
  b->endpoints_ = std::move(endpoints);
  return b;
}

std::shared_ptr<BondedQuicConn> bonded_listener(boost::asio::io_context& io,
                                                std::vector<std::shared_ptr<QuicConnection>> connections,
                                                std::vector<std::shared_ptr<QuicEndpoint>> endpoints) {
  if (connections.empty()) {
    std::fprintf(stderr, "%s\n", texts::kBondedNeedsSubflow);
    std::abort();
  }
  auto b = std::make_shared<BondedQuicConn>(BondedQuicConn::Private{}, &io, false);
  b->control_ = connections[0];
  b->shared_ = std::make_shared<detail::BondedShared>(io);
  b->shared_->control_conn = b->control_;
  std::lock_guard lk(b->mu_);
  // The connection at index 0 is the control subflow, the same one stored in control_.
  for (std::size_t i = 0; i < connections.size(); ++i) b->start_pumps(connections[i], i == 0);
  b->subflows_ = std::move(connections);
  b->endpoints_ = std::move(endpoints);
  return b;
}

// The check and the insertion share one hold of mu_. Once the control subflow has ended the
// session is over, so the new connection is closed instead of added, after the lock is released.
void BondedQuicConn::add_subflow(std::shared_ptr<QuicConnection> conn,
                                 std::shared_ptr<QuicEndpoint> endpoint, std::string label) {
  {
    std::lock_guard lk(mu_);
    if (!ended(control_)) {
      subflows_.push_back(conn);
      endpoints_.push_back(std::move(endpoint));
      if (is_dialer_)
        links_.push_back({std::move(label), make_link_counter()});
      else
        start_pumps(conn, false);
      return;
    }
  }
  const std::string reason = texts::kSessionEnding;
  conn->close(0, ByteSpan(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

// Rotates over slots 1 to n-1 and keeps slot 0, the control subflow, as the fallback. With n = 4
// and the counter at 5 the slot is 1 + 5 % 3 = 3; if that one has ended, counter 6 gives slot 1.
// After n-1 tries without a live one, slot 0 is used if it still lives.
std::optional<BondedQuicConn::Choice> BondedQuicConn::choose_subflow() {
  std::lock_guard lk(mu_);
  const std::size_t n = subflows_.size();
  std::optional<std::size_t> chosen;
  if (n > 1) {
    for (std::size_t attempt = 0; attempt + 1 < n; ++attempt) {
      std::uint64_t c = next_subflow_.fetch_add(1);
      std::size_t slot = 1 + static_cast<std::size_t>(c % (n - 1));
      if (!ended(subflows_[slot])) {
        chosen = slot;
        break;
      }
    }
  }
  if (!chosen && !ended(subflows_[0])) chosen = 0;
  if (!chosen) return std::nullopt;
  Choice ch;
  ch.conn = subflows_[*chosen];
  ch.slot = *chosen;
  // A slot without a link entry leaves the counter null, and open_counted then hands out the plain
  // stream.
  if (*chosen < links_.size()) ch.counter = links_[*chosen].counter;
  return ch;
}

namespace {

asio::awaitable<Result<SlotStream>> open_counted(std::shared_ptr<QuicConnection> conn,
                                                 LinkCounter counter, std::size_t slot) {
  auto s = co_await conn->open_bi();
  if (!s) co_return unexpected(std::move(s).error());
  std::unique_ptr<PeerSend> send = std::move(s->send);
  if (counter) send = std::make_unique<CountedSend>(std::move(send), std::move(counter));
  co_return SlotStream{std::move(send), std::move(s->recv), slot};
}

}  // namespace

asio::awaitable<Result<SlotStream>> BondedQuicConn::open_bi_with_slot() {
  if (!is_dialer_) co_return fail(texts::kOpenBiOnListener);
  // The exchange picks one winner among concurrent callers. The flag is set before the stream is
  // opened and stays set if that open fails.
  if (!control_opened_.exchange(true)) {
    // The first stream is the control stream, on the control subflow, uncounted.
    co_return co_await open_counted(control_, nullptr, 0);
  }
  auto ch = choose_subflow();
  if (!ch) co_return fail(texts::kAllSubflowsAreClosed);
  co_return co_await open_counted(std::move(ch->conn), std::move(ch->counter), ch->slot);
}

asio::awaitable<Result<BiStream>> BondedQuicConn::open_bi() {
  auto s = co_await open_bi_with_slot();
  if (!s) co_return unexpected(std::move(s).error());
  co_return BiStream{std::move(s->send), std::move(s->recv)};
}

// Leaves control_opened_ alone. The peer takes the first bidirectional stream on the control
// subflow as the control stream, so open_bi has to come before a call with slot 0.
asio::awaitable<Result<SlotStream>> BondedQuicConn::open_bi_on(std::size_t slot) {
  if (!is_dialer_) co_return fail(texts::kOpenBiOnOnListener);
  std::shared_ptr<QuicConnection> conn;
  LinkCounter counter;
  {
    std::lock_guard lk(mu_);
    if (slot < subflows_.size() && !ended(subflows_[slot])) {
      conn = subflows_[slot];
      if (slot < links_.size()) counter = links_[slot].counter;
    }
  }
  // An empty conn covers both a slot out of range and a subflow that has ended.
  if (!conn)
    co_return fail(std::string(texts::kSubflowSlot) + std::to_string(slot) + texts::kNotLive);
  co_return co_await open_counted(std::move(conn), std::move(counter), slot);
}

asio::awaitable<Result<std::unique_ptr<PeerSend>>> BondedQuicConn::open_uni() {
  if (!is_dialer_) co_return fail(texts::kOpenUniOnListener);
  auto ch = choose_subflow();
  if (!ch) co_return fail(texts::kAllSubflowsAreClosed);
  // Unidirectional streams are never counted.
  auto s = co_await ch->conn->open_uni();
  if (!s) co_return unexpected(std::move(s).error());
  co_return std::unique_ptr<PeerSend>(std::move(*s));
}

// The first call claims the control stream whichever subflow delivers a stream sooner; later calls
// are held until that claim is settled and then share the queue. A caller thus sees the control
// stream first even if a data stream overtook it on another path.
asio::awaitable<Result<BiStream>> BondedQuicConn::accept_bi() {
  if (is_dialer_) co_return fail(texts::kAcceptBiOnDialer);
  auto sh = shared_;
  bool mine = false;
  {
    std::lock_guard lk(sh->m);
    if (sh->slot == detail::BondedShared::Slot::Untaken) {
      sh->slot = detail::BondedShared::Slot::Waiting;
      mine = true;
    }
  }
  if (mine) {
    // Whatever happens to this call (even cancellation), the slot is spent.
    struct Spend {
      std::shared_ptr<detail::BondedShared> sh;
      ~Spend() {
        {
          std::lock_guard lk(sh->m);
          sh->slot = detail::BondedShared::Slot::Done;
          sh->control.reset();
          sh->receiver_gone = true;
        }
        sh->control_wake.notify();
      }
    } spend{sh};
    for (;;) {
      {
        // The lock lives in this inner block so that it is released before the destructor of spend
        // locks the same mutex on return.
        std::lock_guard lk(sh->m);
        if (sh->control) {
          BiStream s = std::move(*sh->control);
          sh->control.reset();
          co_return s;
        }
        if (sh->sender_gone) co_return fail(texts::kControlClosedEarly);
      }
      co_await sh->control_wake.wait();
    }
  }
  // Later callers wait until the control stream has been handed out.
  for (;;) {
    {
      std::lock_guard lk(sh->m);
      if (sh->slot == detail::BondedShared::Slot::Done) break;
    }
    co_await sh->control_wake.wait();
  }
  sh->control_wake.notify();  // pass it on to other waiting callers
  auto v = co_await sh->bi.pop();
  if (!v) co_return fail(texts::kAllSubflowsClosed);
  co_return std::move(*v);
}

asio::awaitable<Result<std::unique_ptr<PeerRecv>>> BondedQuicConn::accept_uni() {
  if (is_dialer_) co_return fail(texts::kAcceptUniOnDialer);
  auto v = co_await shared_->uni.pop();
  if (!v) co_return fail(texts::kAllSubflowsClosed);
  co_return std::move(*v);
}

// The session lasts as long as the control subflow; other subflows may end earlier without ending
// it.
asio::awaitable<void> BondedQuicConn::closed() { co_await control_->closed(); }

void BondedQuicConn::close(std::uint32_t code, ByteSpan reason) {
  std::lock_guard lk(mu_);
  for (auto& c : subflows_) c->close(code, reason);
}

std::optional<std::string> BondedQuicConn::peer_fingerprint() const {
  return control_->peer_fingerprint();
}

// Uses the control subflow's TLS session, so both ends derive the same bytes however many subflows
// have been added.
Result<std::array<std::uint8_t, 32>> BondedQuicConn::export_keying_material() {
  auto k = control_->export_keying_material(SAS_EXPORTER_LABEL);
  if (!k) return fail(std::string(texts::kExportFailed));
  return *k;
}

LinkCounts BondedQuicConn::link_counters() const {
  std::lock_guard lk(mu_);
  LinkCounts out;
  for (const auto& l : links_) out.emplace_back(l.label, l.counter->load());
  return out;
}

std::size_t BondedQuicConn::subflow_count() const {
  std::lock_guard lk(mu_);
  return subflows_.size();
}

std::vector<std::shared_ptr<QuicConnection>> BondedQuicConn::subflows() const {
  std::lock_guard lk(mu_);
  return subflows_;
}

}  // namespace zorva::transport
