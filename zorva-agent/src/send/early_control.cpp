#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/early_control.hpp>
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/transport/frame.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

namespace zorva::agent {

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

rt::Awaitable<void> take_control_early(std::shared_ptr<transport::PeerConn> conn, bool receiver,
                                       std::shared_ptr<EarlyControl::Held> held);

// What the peer's first frame, read while this side asks, ends the question
// with; nothing for any other frame (a host's catalog: it confirmed, and
// waits).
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
// accept (or open) on (a refusal may be written on it meanwhile), its
// receive half once the first frame is read.
struct EarlyControl::Held {
  rt::OneShot<bool> accepted;  // false: the accept or open failed
  rt::OneShot<First> first;
  std::mutex m;
  std::unique_ptr<transport::PeerSend> send;
  std::unique_ptr<transport::PeerRecv> recv;
  std::optional<Error> accept_failed;
};

namespace {

rt::Awaitable<void> take_control_early(std::shared_ptr<transport::PeerConn> conn, bool receiver,
                                       std::shared_ptr<EarlyControl::Held> held) {
  // Cancelled before the end (its link's session is over), nobody waits on
  // for what it would have left.
  struct Ends {
    EarlyControl::Held* h;
    ~Ends() {
      h->accepted.close();
      h->first.close();
    }
  } ends{held.get()};
  Result<transport::BiStream> bi = co_await control_stream(conn, receiver);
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

// A host's receive half, taken before the receiver's first frame: it reads
// from that frame on once the early read has it.
class FirstFrameRecv final : public transport::PeerRecv {
 public:
  explicit FirstFrameRecv(std::shared_ptr<EarlyControl::Held> held) : held_(std::move(held)) {}
  rt::Awaitable<Result<std::size_t>> read(transport::MutByteSpan buf) override {
    if (!inner_) {
      (void)co_await held_->first.wait();
      {
        std::lock_guard lk(held_->m);
        inner_ = std::move(held_->recv);
      }
      if (!inner_) co_return fail(std::string(texts::kLinkClosed));
    }
    co_return co_await inner_->read(buf);
  }

 private:
  std::shared_ptr<EarlyControl::Held> held_;
  std::unique_ptr<transport::PeerRecv> inner_;
};

}  // namespace

std::shared_ptr<EarlyControl> EarlyControl::begin(rt::Executor ex, std::shared_ptr<transport::PeerConn> conn,
                                                  bool receiver) {
  auto early = std::make_shared<EarlyControl>();
  early->conn_ = conn;
  early->receiver_ = receiver;
  early->held_ = std::make_shared<Held>();
  early->task_ = rt::spawn(ex, take_control_early(std::move(conn), receiver, early->held_));
  return early;
}

std::shared_ptr<EarlyControl> EarlyControl::start(rt::Executor ex, std::shared_ptr<transport::PeerConn> conn) {
  return begin(std::move(ex), std::move(conn), true);
}

std::shared_ptr<EarlyControl> EarlyControl::open(rt::Executor ex, std::shared_ptr<transport::PeerConn> conn) {
  return begin(std::move(ex), std::move(conn), false);
}

rt::Awaitable<EarlyControl::First> EarlyControl::first() {
  auto f = co_await held_->first.wait();
  co_return f.value_or(First{Error(std::string(texts::kLinkClosed)), std::nullopt});
}

rt::Awaitable<Result<transport::BiStream>> EarlyControl::take() {
  if (!receiver_) {
    // A host writes first: its catalog goes out while the early read still
    // waits for the receiver's answer.
    const auto opened = co_await held_->accepted.wait();
    std::lock_guard lk(held_->m);
    if (held_->accept_failed) co_return unexpected(*held_->accept_failed);
    if (!opened.value_or(false) || !held_->send) co_return fail(std::string(texts::kLinkClosed));
    co_return transport::BiStream{std::move(held_->send), std::make_unique<FirstFrameRecv>(held_)};
  }
  (void)co_await held_->first.wait();
  std::lock_guard lk(held_->m);
  if (held_->accept_failed) co_return unexpected(*held_->accept_failed);
  if (!held_->send || !held_->recv) co_return fail(std::string(texts::kLinkClosed));
  co_return transport::BiStream{std::move(held_->send), std::move(held_->recv)};
}

rt::Awaitable<void> EarlyControl::refuse(Refusal refusal, std::chrono::milliseconds wait) {
  if (receiver_ && !held_->accepted.peek()) {
    close_link_with(*conn_, refusal_end(refusal.code), refusal.message);
    co_return;
  }
  auto done = std::make_shared<rt::OneShot<bool>>();
  {
    auto ex = co_await rt::asio::this_coro::executor;
    rt::Task t = rt::spawn(ex, tell_early(held_, signal::proto_error_to_json(refusal.code, refusal.message), done));
    (void)co_await done->wait_for(wait);
  }
  close_link_with(*conn_, refusal_end(refusal.code), refusal.message);
}

rt::Awaitable<SasOutcome> ask_sas_hearing_peer(std::function<rt::Awaitable<bool>()> ask,
                                               std::shared_ptr<transport::PeerConn> conn,
                                               std::shared_ptr<EarlyControl> early) {
  if (!conn) {
    bool confirmed = false;
    if (ask) confirmed = co_await ask();
    co_return SasOutcome{confirmed, std::nullopt};
  }
  auto ex = co_await rt::asio::this_coro::executor;
  auto out = std::make_shared<rt::OneShot<SasOutcome>>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  rt::Task asking = rt::spawn(ex, [](std::function<rt::Awaitable<bool>()> ask, std::shared_ptr<transport::PeerConn> c,
                                     std::shared_ptr<std::atomic<bool>> g,
                                     std::shared_ptr<rt::OneShot<SasOutcome>> o) -> rt::Awaitable<void> {
    bool confirmed = false;
    if (ask) confirmed = co_await ask();
    // A "no" that came with the link's end (a prompt taken down because
    // the peer went) is no refusal of this side's: the end says why.
    if (!confirmed && (g->load() || c->peer_close_code())) co_return;
    o->set(SasOutcome{confirmed, std::nullopt});
  }(std::move(ask), conn, gone, out));
  // The peer's first frame: a refusal ends the question at once; any other
  // (a host's catalog) leaves it to the user, or to the link's end.
  rt::Task reading;
  if (early)
    reading = rt::spawn(ex, [](std::shared_ptr<transport::PeerConn> c, std::shared_ptr<EarlyControl> e,
                               std::shared_ptr<rt::OneShot<SasOutcome>> o) -> rt::Awaitable<void> {
      const auto f = co_await e->first();
      if (auto end = early_end(*c, f)) o->set(std::move(*end));
    }(conn, early, out));
  // A link that ends otherwise: its first frame, when it comes within a
  // moment (the accept failing in the link's words), says why first.
  rt::Task watching = rt::spawn(ex, [](std::shared_ptr<transport::PeerConn> c, std::shared_ptr<std::atomic<bool>> g,
                                       std::shared_ptr<rt::OneShot<SasOutcome>> o) -> rt::Awaitable<void> {
    co_await c->closed();
    g->store(true);
    co_await rt::sleep_for(std::chrono::milliseconds(500));
    o->set(SasOutcome{false, Error(std::string(texts::kLinkClosed))});
  }(conn, gone, out));
  auto v = co_await out->wait();
  // A question the peer ended is gone before the caller goes on (and closes
  // the link, say): whatever watched the link beside it for the user's
  // prompt has let go of it by then, and takes no close of this side's for
  // the peer's.
  asking.cancel();
  (void)co_await asking.join_until(rt::SteadyClock::now() + std::chrono::seconds(1));
  co_return v.value_or(SasOutcome{});
}

rt::Awaitable<SasOutcome> ask_sas_hearing_peer(SasConfirmRequest q, std::shared_ptr<transport::PeerConn> conn,
                                               std::shared_ptr<EarlyControl> early) {
  auto ask = [q = std::move(q)]() -> rt::Awaitable<bool> { co_return co_await await_sas_confirmation(q); };
  co_return co_await ask_sas_hearing_peer(std::function<rt::Awaitable<bool>()>(std::move(ask)), std::move(conn),
                                          std::move(early));
}

rt::Awaitable<Error> question_failure(std::shared_ptr<transport::PeerConn> conn, bool receiver, SasOutcome answer) {
  Error failed = answer.link_closed.value_or(Error(std::string(texts::kLinkClosed)));
  if (answer.refused != LinkEnd::None) co_return peer_end_error(answer.refused, receiver, "", failed);
  const auto end = co_await peer_link_end_after_failure(conn);
  if (!end) co_return failed;
  const std::string said = sanitize_peer_text(conn->peer_close_reason().value_or(""), 256);
  co_return peer_end_error(*end, receiver, said, failed);
}

}  // namespace zorva::agent
