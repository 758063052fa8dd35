#include <zorva/agent/receive_file.hpp>
#include <zorva/core/rt/spawn_beside.hpp>

namespace zorva::agent {

struct ControlInbox::State {
  rt::Channel<transport::Frame> frames{8};
  rt::OneShot<Error> end;  // the read error that ended the stream (the first one)

  void finish(Error e) {
    end.set(std::move(e));
    frames.close();  // what is queued is still handed out
  }
};

namespace {

rt::Awaitable<void> read_control(std::unique_ptr<transport::PeerRecv> recv, std::shared_ptr<ControlInbox::State> st) {
  for (;;) {
    auto fr = co_await transport::read_frame(*recv);
    if (!fr) {
      st->finish(std::move(fr).error());
      co_return;
    }
    if (!co_await st->frames.send(std::move(*fr))) co_return;  // the inbox is gone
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
}

rt::Awaitable<Result<transport::Frame>> ControlInbox::next() {
  auto st = st_;  // the channel outlives this wait
  auto fr = co_await st->frames.recv();
  if (fr) co_return std::move(*fr);
  if (auto end = st->end.peek()) co_return unexpected(std::move(*end));
  co_return fail("control stream closed");
}

rt::Awaitable<std::optional<Result<transport::Frame>>> ControlInbox::next_until(rt::TimePoint deadline) {
  auto st = st_;
  auto r = co_await st->frames.recv_until(deadline);
  if (r.status == rt::RecvStatus::Timeout) co_return std::nullopt;
  if (r.status == rt::RecvStatus::Ok) co_return Result<transport::Frame>(std::move(*r.value));
  if (auto end = st->end.peek()) co_return Result<transport::Frame>(unexpected(std::move(*end)));
  co_return Result<transport::Frame>(fail("control stream closed"));
}

std::optional<transport::Frame> ControlInbox::try_next() { return st_->frames.try_recv(); }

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
