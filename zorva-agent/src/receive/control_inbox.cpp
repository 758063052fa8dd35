#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/receive_file.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>

namespace zorva::agent {

// The stream is read as frames come, whatever the session is busy with:
// the frames the sender sends ahead of their turn (the hellos of up to 32
// files ahead, their chunk layers) must not keep it from reading the end of
// the stream behind them, which is how it learns that the sender has gone
// (over HTTPS nothing else tells it). Only a backlog of more bytes than
// those can hold stops the reading until the session has taken some.
constexpr std::size_t kQueuedBytesCap = 32u << 20;

struct ControlInbox::State {
  rt::Channel<transport::Frame> frames;
  rt::Watch<std::size_t> queued_bytes{0};  // of the frames queued and not yet taken
  rt::OneShot<Error> end;  // the read error that ended the stream (the first one)

  void finish(Error e) {
    end.set(std::move(e));
    frames.close();  // what is queued is still handed out
  }
  // A frame taken by the session: its bytes leave the backlog.
  transport::Frame taken(transport::Frame fr) {
    const std::size_t n = fr.body.size();
    queued_bytes.modify([n](std::size_t& q) { q -= std::min(q, n); });
    return fr;
  }
};

namespace {

rt::Awaitable<void> read_control(std::unique_ptr<transport::PeerRecv> recv, std::shared_ptr<ControlInbox::State> st) {
  for (;;) {
    if (st->queued_bytes.get() > kQueuedBytesCap) {
      auto room = co_await st->queued_bytes.wait_until([](std::size_t q) { return q <= kQueuedBytesCap; });
      if (!room) co_return;  // the inbox is gone
    }
    auto fr = co_await transport::read_frame(*recv);
    if (!fr) {
      st->finish(std::move(fr).error());
      co_return;
    }
    const std::size_t n = fr->body.size();
    st->queued_bytes.modify([n](std::size_t& q) { q += n; });
    if (!st->frames.try_send(std::move(*fr))) co_return;  // the inbox is gone
  }
}

}  // namespace

std::shared_ptr<ControlInbox> ControlInbox::start(rt::Executor ex, std::unique_ptr<transport::PeerRecv> recv) {
  std::shared_ptr<ControlInbox> inbox(new ControlInbox());
  inbox->st_ = std::make_shared<State>();
  // Beside the session that takes the frames: a frame read then wakes the
  // session's thread once, not the reader's and then the session's.
  inbox->reader_ = rt::spawn_beside(std::move(ex), read_control(std::move(recv), inbox->st_));
  return inbox;
}

ControlInbox::~ControlInbox() {
  reader_.cancel();
  st_->frames.close();
  st_->queued_bytes.close();
}

rt::Awaitable<Result<transport::Frame>> ControlInbox::next() {
  auto st = st_;  // the channel outlives this wait
  auto fr = co_await st->frames.recv();
  if (fr) co_return st->taken(std::move(*fr));
  if (auto end = st->end.peek()) co_return unexpected(std::move(*end));
  co_return fail("control stream closed");
}

rt::Awaitable<std::optional<Result<transport::Frame>>> ControlInbox::next_until(rt::TimePoint deadline) {
  auto st = st_;
  auto r = co_await st->frames.recv_until(deadline);
  if (r.status == rt::RecvStatus::Timeout) co_return std::nullopt;
  if (r.status == rt::RecvStatus::Ok) co_return Result<transport::Frame>(st->taken(std::move(*r.value)));
  if (auto end = st->end.peek()) co_return Result<transport::Frame>(unexpected(std::move(*end)));
  co_return Result<transport::Frame>(fail("control stream closed"));
}

std::optional<transport::Frame> ControlInbox::try_next() {
  auto fr = st_->frames.try_recv();
  if (fr) return st_->taken(std::move(*fr));
  return fr;
}

rt::Awaitable<void> ControlInbox::ended() {
  auto st = st_;
  (void)co_await st->end.wait();
}

std::optional<std::string> ControlInbox::end_text() const {
  auto end = st_->end.peek();
  if (!end) return std::nullopt;
  return end->text;
}

namespace {

// A receive half that keeps what it reads until replay(): then the same
// bytes are read again, and after them the failure that ended the early
// read (if one did), before the stream goes on.
class ReplayRecv final : public transport::PeerRecv {
 public:
  explicit ReplayRecv(std::unique_ptr<transport::PeerRecv> inner) : inner_(std::move(inner)) {}
  void replay(std::optional<Error> failure) {
    replaying_ = true;
    failure_ = std::move(failure);
  }
  rt::Awaitable<Result<std::size_t>> read(transport::MutByteSpan buf) override {
    if (replaying_ && at_ < kept_.size()) {
      const std::size_t n = std::min(buf.size(), kept_.size() - at_);
      std::memcpy(buf.data(), kept_.data() + at_, n);
      at_ += n;
      if (at_ == kept_.size()) transport::Bytes().swap(kept_);
      co_return n;
    }
    if (replaying_ && failure_) {
      Error e = std::move(*failure_);
      failure_.reset();
      co_return unexpected(std::move(e));
    }
    auto r = co_await inner_->read(buf);
    if (!replaying_ && r) kept_.insert(kept_.end(), buf.data(), buf.data() + *r);
    co_return r;
  }

 private:
  std::unique_ptr<transport::PeerRecv> inner_;
  transport::Bytes kept_;
  std::size_t at_ = 0;
  bool replaying_ = false;
  std::optional<Error> failure_;
};

rt::Awaitable<void> take_control_early(std::shared_ptr<transport::PeerConn> conn,
                                       std::shared_ptr<EarlyControl::Held> held);

// What a host's first frame, read while this side asks, ends the question
// with; nothing for a catalog (the host confirmed, and waits).
std::optional<SasOutcome> early_end(const transport::PeerConn& conn, const EarlyControl::First& f) {
  if (f.failed) return SasOutcome{false, *f.failed};
  if (!f.refusal) return std::nullopt;
  SasOutcome out{false, peer_said_error(*f.refusal)};
  // A link that has ended says how by its close (the frame was that end);
  // otherwise the refusal names it.
  if (conn.peer_close_code())
    out.link_closed = Error(std::string(texts::kLinkClosed));
  else if (auto said = signal::parse_proto_error(*f.refusal))
    out.refused = refusal_end(said->code);
  return out;
}

}  // namespace

// What the task that takes the stream leaves: its send half from the
// accept on (a refusal may be written on it meanwhile), its receive half
// once the first frame is read.
struct EarlyControl::Held {
  rt::OneShot<bool> accepted;  // false: the accept failed
  rt::OneShot<First> first;
  std::mutex m;
  std::unique_ptr<transport::PeerSend> send;
  std::unique_ptr<transport::PeerRecv> recv;
  std::optional<Error> accept_failed;
};

namespace {

rt::Awaitable<void> take_control_early(std::shared_ptr<transport::PeerConn> conn,
                                       std::shared_ptr<EarlyControl::Held> held) {
  auto bi = co_await conn->accept_bi();
  if (!bi) {
    {
      std::lock_guard lk(held->m);
      held->accept_failed = bi.error();
    }
    held->accepted.set(false);
    held->first.set(EarlyControl::First{bi.error(), std::nullopt});
    co_return;
  }
  {
    std::lock_guard lk(held->m);
    held->send = std::move(bi->send);
  }
  held->accepted.set(true);
  auto recv = std::make_unique<ReplayRecv>(std::move(bi->recv));
  auto frame = co_await transport::read_frame(*recv);
  EarlyControl::First f;
  if (!frame) {
    f.failed = frame.error();
    recv->replay(frame.error());
  } else {
    if (frame->kind == static_cast<std::uint8_t>(transport::FrameKind::ProtoError))
      f.refusal = std::string(reinterpret_cast<const char*>(frame->body.data()), frame->body.size());
    recv->replay(std::nullopt);
  }
  {
    std::lock_guard lk(held->m);
    held->recv = std::move(recv);
  }
  held->first.set(std::move(f));
}

// The refusal's frames, then what the host still sends until it ends its
// side (it has read the refusal), as refuse_conn waits for it.
rt::Awaitable<void> tell_early(std::shared_ptr<EarlyControl::Held> held, std::string body,
                               std::shared_ptr<rt::OneShot<bool>> done) {
  const auto accepted = co_await held->accepted.wait();
  if (!accepted.value_or(false)) {
    done->set(false);
    co_return;
  }
  transport::PeerSend* send = nullptr;
  {
    std::lock_guard lk(held->m);
    send = held->send.get();
  }
  auto w = co_await transport::write_frame(*send, transport::FrameKind::ProtoError, core::as_bytes(body));
  if (w) w = co_await send->finish();
  if (!w) {
    done->set(false);
    co_return;
  }
  (void)co_await held->first.wait();
  transport::PeerRecv* recv = nullptr;
  {
    std::lock_guard lk(held->m);
    recv = held->recv.get();
  }
  if (recv) {
    std::array<std::uint8_t, 512> sink{};
    for (;;) {
      auto n = co_await recv->read(transport::MutByteSpan(sink.data(), sink.size()));
      if (!n || *n == 0) break;
    }
  }
  done->set(true);
}

}  // namespace

std::shared_ptr<EarlyControl> EarlyControl::start(rt::Executor ex, std::shared_ptr<transport::PeerConn> conn) {
  auto early = std::make_shared<EarlyControl>();
  early->conn_ = conn;
  early->held_ = std::make_shared<Held>();
  early->task_ = rt::spawn(ex, take_control_early(std::move(conn), early->held_));
  return early;
}

rt::Awaitable<EarlyControl::First> EarlyControl::first() {
  auto f = co_await held_->first.wait();
  co_return f.value_or(First{Error(std::string(texts::kLinkClosed)), std::nullopt});
}

rt::Awaitable<Result<transport::BiStream>> EarlyControl::take() {
  (void)co_await held_->first.wait();
  std::lock_guard lk(held_->m);
  if (held_->accept_failed) co_return unexpected(*held_->accept_failed);
  if (!held_->send || !held_->recv) co_return fail(std::string(texts::kLinkClosed));
  co_return transport::BiStream{std::move(held_->send), std::move(held_->recv)};
}

rt::Awaitable<void> EarlyControl::refuse(Refusal refusal, std::chrono::milliseconds wait) {
  auto done = std::make_shared<rt::OneShot<bool>>();
  {
    auto ex = co_await rt::asio::this_coro::executor;
    rt::Task t = rt::spawn(ex, tell_early(held_, signal::proto_error_to_json(refusal.code, refusal.message), done));
    (void)co_await done->wait_for(wait);
  }
  close_link_with(*conn_, refusal_end(refusal.code), refusal.message);
}

rt::Awaitable<SasOutcome> ask_sas_hearing_host(SasConfirmRequest q, std::shared_ptr<transport::PeerConn> conn,
                                               std::shared_ptr<EarlyControl> early) {
  if (!conn) {
    const bool confirmed = co_await await_sas_confirmation(std::move(q));
    co_return SasOutcome{confirmed, std::nullopt};
  }
  auto ex = co_await rt::asio::this_coro::executor;
  auto out = std::make_shared<rt::OneShot<SasOutcome>>();
  rt::Task asking = rt::spawn(ex, [](SasConfirmRequest q, std::shared_ptr<rt::OneShot<SasOutcome>> o)
                                      -> rt::Awaitable<void> {
    const bool confirmed = co_await await_sas_confirmation(std::move(q));
    o->set(SasOutcome{confirmed, std::nullopt});
  }(std::move(q), out));
  // The host's first frame: a refusal ends the question at once; a
  // catalog leaves it to the user, or to the link's end.
  rt::Task reading;
  if (early)
    reading = rt::spawn(ex, [](std::shared_ptr<transport::PeerConn> c, std::shared_ptr<EarlyControl> e,
                               std::shared_ptr<rt::OneShot<SasOutcome>> o) -> rt::Awaitable<void> {
      const auto f = co_await e->first();
      if (auto end = early_end(*c, f)) o->set(std::move(*end));
    }(conn, early, out));
  // A link that ends otherwise: its first frame, when it comes within a
  // moment (the accept failing in the link's words), says why first.
  rt::Task watching = rt::spawn(ex, [](std::shared_ptr<transport::PeerConn> c,
                                       std::shared_ptr<rt::OneShot<SasOutcome>> o) -> rt::Awaitable<void> {
    co_await c->closed();
    co_await rt::sleep_for(std::chrono::milliseconds(500));
    o->set(SasOutcome{false, Error(std::string(texts::kLinkClosed))});
  }(conn, out));
  auto v = co_await out->wait();
  co_return v.value_or(SasOutcome{});
}

}  // namespace zorva::agent
