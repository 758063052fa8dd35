#include <zorva/agent/receive_file.hpp>

namespace zorva::agent {

struct ControlInbox::State {
  rt::Channel<transport::Frame> frames{8};
  rt::Watch<bool> done{false};
  mutable std::mutex m;
  std::optional<Error> end;

  void finish(Error e) {
    {
      std::lock_guard lk(m);
      if (!end) end = std::move(e);
    }
    done.set(true);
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
  inbox->reader_ = rt::spawn(std::move(ex), read_control(std::move(recv), inbox->st_));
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
  std::lock_guard lk(st->m);
  if (st->end) co_return unexpected(*st->end);
  co_return fail("control stream closed");
}

rt::Awaitable<void> ControlInbox::ended() {
  auto st = st_;
  (void)co_await st->done.wait_until([](bool v) { return v; });
}

std::optional<std::string> ControlInbox::end_text() const {
  std::lock_guard lk(st_->m);
  if (!st_->end) return std::nullopt;
  return st_->end->text;
}

}  // namespace zorva::agent
