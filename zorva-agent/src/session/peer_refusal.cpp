/*
 * Ends links deliberately and explains refusals. A refusal travels twice, as a ProtoError frame on
 * the control stream and then as the close's code and reason. For a stop, a process-wide flag is
 * raised and open links are closed, with a separate registry for links marked as receiving. The
 * last functions work the other way, from an error to the words or message key that tell the user
 * why.
 */
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/peer_refusal.hpp>
#include <zorva/agent/resume_journal.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/nat/ice_agent.hpp>
#include <zorva/signal/peer_messages.hpp>
#include <zorva/signal/texts.hpp>
#include <zorva/transport/frame.hpp>
#include <zorva/transport/https.hpp>
#include <zorva/transport/quic_conn.hpp>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace zorva::agent {

// The sender opens the stream and the receiver accepts it, so the two ends meet on one stream only
// if they hold opposite roles.
rt::Awaitable<Result<transport::BiStream>> control_stream(std::shared_ptr<transport::PeerConn> conn, bool receiver) {
  // One co_await per statement: this compiler mishandles the frame of a
  // conditional expression that holds two.
  if (receiver) co_return co_await conn->accept_bi();
  co_return co_await conn->open_bi();
}

namespace {

// The stream half of a refusal, as a task of its own: the transport's
// operations run on its strands, and this task is cancelled on its own
// strand when the wait runs out (never the caller's cancellation forwarded
// into them).
rt::Awaitable<void> tell(std::shared_ptr<transport::PeerConn> conn, bool receiver, std::string body,
                         std::shared_ptr<rt::OneShot<bool>> done) {
  // Each path that runs to its end sets `done`, so refuse_conn stops waiting as soon as the
  // outcome is settled, also when the stream cannot be opened or written.
  auto bi = co_await control_stream(conn, receiver);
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
  // What the peer still sends is read and thrown away; only the end of its stream or an error
  // matters.
  for (;;) {
    auto n = co_await bi->recv->read(transport::MutByteSpan(sink.data(), sink.size()));
    if (!n || *n == 0) break;
  }
  done->set(true);
}

// Raised by close_links_for_stop and not lowered again: a stop lasts for the rest of the process.
std::atomic<bool> g_stop_requested{false};

// The links marked as receiving (ReceivingLinkMark), by the mark's number.
struct ReceivingLinks {
  // Guards both the counter and the map.
  std::mutex m;
  // Numbers start at 1 because 0 in a mark's id_ means that it registered nothing.
  std::uint64_t next = 1;
  // Weak, so that being marked does not keep a connection alive.
  std::map<std::uint64_t, std::weak_ptr<transport::PeerConn>> links;
};
ReceivingLinks& receiving_links() {
  static ReceivingLinks r;
  return r;
}

}  // namespace

// The peer gets up to `wait` to close first; this side then closes in either case.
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
  // The inner block ends the telling task before the link is closed, whether it finished or ran
  // out of time. The close repeats the refusal's message, so a peer that missed the frame can
  // still learn the reason.
  auto done = std::make_shared<rt::OneShot<bool>>();
  {
    auto ex = co_await rt::asio::this_coro::executor;
    rt::Task t = rt::spawn(ex, tell(conn, receiver, signal::proto_error_to_json(refusal.code, refusal.message), done));
    (void)co_await done->wait_for(wait);
  }
  close_link_with(*conn, refusal_end(refusal.code), refusal.message);
}

void close_links_for_stop(bool receiver) {
  // Raised before the closes, so code that sees its link fail because of them already finds
  // stop_requested() true.
  g_stop_requested.store(true);
  const LinkEnd end = receiver ? LinkEnd::ReceiverStopped : LinkEnd::SenderStopped;
  const auto reason = core::as_bytes(link_end_reason(end));
  transport::close_open_quic_connections(link_end_code(end), reason);
  transport::close_open_https_links(link_end_code(end), reason);
}

ReceivingLinkMark::ReceivingLinkMark(std::shared_ptr<transport::PeerConn> conn) {
  if (!conn) return;
  auto& r = receiving_links();
  std::lock_guard lk(r.m);
  id_ = r.next++;
  r.links.emplace(id_, conn);
}

ReceivingLinkMark::~ReceivingLinkMark() {
  if (id_ == 0) return;
  auto& r = receiving_links();
  std::lock_guard lk(r.m);
  r.links.erase(id_);
}

// Strong references are collected under the lock and the links closed after it is released. A
// ReceivingLinkMark destroyed because of a close needs the same mutex, which is not recursive. The
// stop flag is left alone.
void close_receiving_links_for_stop() {
  std::vector<std::shared_ptr<transport::PeerConn>> live;
  {
    auto& r = receiving_links();
    std::lock_guard lk(r.m);
    for (auto& [id, w] : r.links)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (auto& c : live) close_link_with(*c, LinkEnd::ReceiverStopped);
}

bool stop_requested() { return g_stop_requested.load(); }

// Both transports share one time budget: with 500 ms, of which QUIC uses 300, HTTPS gets 200, and
// never less than 0. The HTTPS wait stands before `&& quic` so that it runs even when the QUIC one
// failed.
bool link_ends_sent(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  const bool quic = transport::quic_ends_sent(within);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  return transport::https_ends_sent(std::max(left, std::chrono::milliseconds(0))) && quic;
}

rt::Awaitable<void> give_back_on_stop() {
  // The release is started first so that it proceeds while the journals are written; the two waits
  // allow up to 3 and 2 seconds.
  nat::release_turn_allocations();
  (void)co_await write_open_journals_within(std::chrono::seconds(3));
  (void)co_await nat::turn_allocations_released(std::chrono::seconds(2));
}

// The code is one that refusal_end maps to FingerprintChanged, so the close carries that end and
// not the general Refused.
Refusal fingerprint_refusal(bool receiver) {
  return {std::string(texts::kFingerprintChangedCode),
          std::string(receiver ? texts::kReceiverBoundToFirstSender : texts::kSenderBoundToFirstReceiver)};
}

// "peer error: some_code disk full" gives "disk full", and "closed by peer: 7 (not (yet) ready)"
// gives "not (yet) ready": the cut runs from the first " (" to the final bracket. Text without a
// message, such as "closed by peer: 7 ()", comes back whole.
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

// The peer's code word is tried first; an unlisted word, or an error without the prefix, is judged
// by its class. An empty view means that no key fits.
std::string_view refusal_reason_key(const Error& error) {
  constexpr std::string_view kPeerError = "peer error: ";
  const std::string_view text = error.text;
  // The code is one word that the host chose for its refusal: its kind as
  // the host made it.
  if (text.substr(0, kPeerError.size()) == kPeerError) {
    const std::string_view rest = text.substr(kPeerError.size());
    // Without a space find gives npos, and substr then takes the whole rest as the code.
    const std::string_view code = rest.substr(0, rest.find(' '));
    if (code == signal::texts::kCodeIoError) return "client.refusal_cannot_read";
    if (code == signal::texts::kCodeBadCatalog) return "client.refusal_offer_unfit";
    if (code == signal::texts::kCodeBadFrame) return "client.refusal_request_unread";
    if (code == texts::kFingerprintChangedCode) return "client.refusal_other_receiver";
  }
  switch (error_class(error)) {
    case ErrorCode::Io: return "client.refusal_cannot_read";
    case ErrorCode::BadCatalog:
    case ErrorCode::PlanLimit:
    case ErrorCode::Empty: return "client.refusal_offer_unfit";
    case ErrorCode::InvalidFrame:
    case ErrorCode::BadSelection: return "client.refusal_request_unread";
    case ErrorCode::FingerprintChanged: return "client.refusal_other_receiver";
    default: return {};
  }
}

}  // namespace zorva::agent
