#include <zorva/agent/receive_file.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

#include <algorithm>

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

}  // namespace zorva::agent
