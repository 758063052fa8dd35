#include <zorva/agent/control_replies.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/resume_journal.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/nat/ice_agent.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/https.hpp>
#include <zorva/transport/quic_conn.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace zorva::agent {

namespace {

// The stream half of a refusal, as a task of its own: the transport's
// operations run on its strands, and this task is cancelled on its own
// strand when the wait runs out (never the caller's cancellation forwarded
// into them).
rt::Awaitable<void> tell(std::shared_ptr<transport::PeerConn> conn, bool receiver, std::string body,
                         std::shared_ptr<rt::OneShot<bool>> done) {
  // One co_await per statement: this compiler mishandles the frame of a
  // conditional expression that holds two.
  Result<transport::BiStream> bi = fail("no stream");
  if (receiver)
    bi = co_await conn->accept_bi();
  else
    bi = co_await conn->open_bi();
  if (!bi) {
    done->set(false);
    co_return;
  }
  const auto kind = static_cast<std::uint8_t>(transport::FrameKind::ProtoError);
  auto w = co_await transport::write_frame(*bi->send, kind, core::as_bytes(body));
  if (w) w = co_await bi->send->finish();
  if (!w) {
    done->set(false);
    co_return;
  }
  // The peer ends its side once it has read the refusal; closing before
  // that could drop the frame still in flight.
  std::array<std::uint8_t, 512> sink{};
  for (;;) {
    auto n = co_await bi->recv->read(transport::MutByteSpan(sink.data(), sink.size()));
    if (!n || *n == 0) break;
  }
  done->set(true);
}

std::atomic<bool> g_stop_requested{false};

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
                                       std::shared_ptr<EarlyControl::FirstSlot> first,
                                       std::shared_ptr<EarlyControl::StreamSlot> stream) {
  auto bi = co_await conn->accept_bi();
  if (!bi) {
    stream->set(std::make_shared<Result<transport::BiStream>>(unexpected(bi.error())));
    first->set(EarlyControl::First{bi.error(), std::nullopt});
    co_return;
  }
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
  // The stream first: a waiter told of the first frame may take it at once.
  stream->set(std::make_shared<Result<transport::BiStream>>(transport::BiStream{std::move(bi->send), std::move(recv)}));
  first->set(std::move(f));
}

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

std::shared_ptr<EarlyControl> EarlyControl::start(rt::Executor ex, std::shared_ptr<transport::PeerConn> conn) {
  auto early = std::make_shared<EarlyControl>();
  early->task_ = rt::spawn(ex, take_control_early(std::move(conn), early->first_, early->stream_));
  return early;
}

rt::Awaitable<EarlyControl::First> EarlyControl::first() {
  auto f = co_await first_->wait();
  co_return f.value_or(First{Error(std::string(texts::kLinkClosed)), std::nullopt});
}

rt::Awaitable<Result<transport::BiStream>> EarlyControl::take() {
  auto got = co_await stream_->wait();
  if (!got || !*got) co_return fail(std::string(texts::kLinkClosed));
  auto out = std::move(**got);
  got->reset();
  co_return out;
}

rt::Awaitable<SasOutcome> ask_sas_hearing_host(SasConfirmRequest q, std::shared_ptr<transport::PeerConn> conn,
                                               std::shared_ptr<EarlyControl> early) {
  if (!conn || !early) co_return SasOutcome{co_await await_sas_confirmation(std::move(q)), std::nullopt};
  auto ex = co_await rt::asio::this_coro::executor;
  auto out = std::make_shared<rt::OneShot<SasOutcome>>();
  rt::Task asking = rt::spawn(ex, [](SasConfirmRequest q, std::shared_ptr<rt::OneShot<SasOutcome>> o)
                                      -> rt::Awaitable<void> {
    o->set(SasOutcome{co_await await_sas_confirmation(std::move(q)), std::nullopt});
  }(std::move(q), out));
  // The host's first frame: a refusal ends the question at once; a
  // catalog leaves it to the user, or to the link's end.
  rt::Task reading = rt::spawn(ex, [](std::shared_ptr<transport::PeerConn> c, std::shared_ptr<EarlyControl> e,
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

rt::Awaitable<void> close_after_peer(PeerLink& link, LinkEnd end, std::chrono::milliseconds wait) {
  if (!link.transport) co_return;
  co_await wait_for_close(link.transport, wait);
  close_link_with(*link.transport, end);
}

rt::Awaitable<void> refuse_link(PeerLink& link, bool receiver, Refusal refusal, std::chrono::milliseconds wait) {
  co_await refuse_conn(link.transport, receiver, std::move(refusal), wait);
}

rt::Awaitable<void> refuse_conn(std::shared_ptr<transport::PeerConn> conn, bool receiver, Refusal refusal,
                                std::chrono::milliseconds wait) {
  if (!conn) co_return;
  auto done = std::make_shared<rt::OneShot<bool>>();
  {
    auto ex = co_await rt::asio::this_coro::executor;
    rt::Task t = rt::spawn(ex, tell(conn, receiver, signal::proto_error_to_json(refusal.code, refusal.message), done));
    (void)co_await done->wait_for(wait);
  }
  close_link_with(*conn, refusal_end(refusal.code), refusal.message);
}

rt::Awaitable<bool> confirm_or_refuse(std::function<rt::Awaitable<bool>()> confirm,
                                      std::shared_ptr<transport::PeerConn> conn, bool receiver) {
  auto gone = std::make_shared<std::atomic<bool>>(false);
  rt::Task watch;
  if (conn)
    watch = rt::spawn(co_await rt::asio::this_coro::executor,
                      [](std::shared_ptr<transport::PeerConn> c, std::shared_ptr<std::atomic<bool>> g) -> rt::Awaitable<void> {
                        co_await c->closed();
                        g->store(true);
                      }(conn, gone));
  const bool confirmed = confirm ? co_await confirm() : false;
  watch.cancel();
  if (confirmed || !conn || gone->load()) co_return confirmed;
  Refusal refusal{std::string(texts::kSasRejectedCode),
                  std::string(receiver ? texts::kSasRejectedByReceiver : texts::kSasRejectedBySender)};
  co_await refuse_conn(std::move(conn), receiver, std::move(refusal));
  co_return false;
}

void close_links_for_stop(bool receiver) {
  g_stop_requested.store(true);
  const LinkEnd end = receiver ? LinkEnd::ReceiverStopped : LinkEnd::SenderStopped;
  const auto reason = core::as_bytes(link_end_reason(end));
  transport::close_open_quic_connections(link_end_code(end), reason);
  transport::close_open_https_links(link_end_code(end), reason);
}

bool stop_requested() { return g_stop_requested.load(); }

bool link_ends_sent(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  const bool quic = transport::quic_ends_sent(within);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return transport::https_ends_sent(std::max(left, std::chrono::milliseconds(0))) && quic;
}

rt::Awaitable<void> give_back_on_stop() {
  nat::release_turn_allocations();
  (void)co_await write_open_journals_within(std::chrono::seconds(3));
  (void)co_await nat::turn_allocations_released(std::chrono::seconds(2));
}

Refusal fingerprint_refusal(bool receiver) {
  return {std::string(texts::kFingerprintChangedCode),
          std::string(receiver ? texts::kReceiverBoundToFirstSender : texts::kSenderBoundToFirstReceiver)};
}

std::string refusal_reason(std::string_view error) {
  constexpr std::string_view kPeerError = "peer error: ", kClosed = "closed by peer: ";
  if (error.substr(0, kPeerError.size()) == kPeerError) {
    const std::string_view rest = error.substr(kPeerError.size());
    const auto space = rest.find(' ');
    if (space != std::string_view::npos && space > 0 && space + 1 < rest.size()) return std::string(rest.substr(space + 1));
    return std::string(error);
  }
  if (error.substr(0, kClosed.size()) == kClosed && error.back() == ')') {
    const auto open = error.find(" (", kClosed.size());
    if (open != std::string_view::npos && open + 2 < error.size() - 1)
      return std::string(error.substr(open + 2, error.size() - 1 - (open + 2)));
  }
  return std::string(error);
}

}  // namespace zorva::agent
