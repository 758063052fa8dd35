/*
 * Maps a link's close, a numeric code with reason bytes, to a LinkEnd and back, and turns the end
 * a peer gave into the Error this side reports. close_link_with writes a close, and peer_link_end
 * reads the peer's. After a failure, peer_link_end_after_failure first gives a close still on its
 * way a limited time to arrive. peer_end_error then weighs the end against this side's role and
 * the local failure.
 */
#include <zorva/agent/error_code.hpp>
#include <zorva/agent/fec_texts.hpp>
#include <zorva/agent/link_end.hpp>
#include <zorva/agent/session_texts.hpp>
#include <zorva/core/console_lines.hpp>
#include <zorva/core/error_kind.hpp>
#include <zorva/transport/peer_conn.hpp>
#include <zorva/transport/quic_endpoint.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <string>

namespace zorva::agent {

namespace {

// The reasons peers that send no end code (code 0) close with where this
// side acts on them: those of builds before the end codes, and the two the
// protocol names for every peer (a security code its user did not confirm,
// a transfer that failed at its side). Frozen: they are what those peers
// send, whatever this build's own words become.
struct UncodedWords {
  std::string_view reason;
  LinkEnd end;
};
// Searched only for a close with code 0, and matched whole, byte for byte: "transfer failed" gives
// Failed, while the same words with a full stop added give nothing.
constexpr UncodedWords kUncodedWords[] = {
    {"the sender stopped sharing", LinkEnd::SenderStopped},
    {"the receiver stopped receiving", LinkEnd::ReceiverStopped},
    {"connection closed: a file changed at the sender while it was sent; the receiver dials again for the rest",
     LinkEnd::SourceChanged},
    {"SAS not confirmed", LinkEnd::SasRejected},
    {"transfer failed", LinkEnd::Failed},
};

rt::Awaitable<void> await_closed(std::shared_ptr<transport::PeerConn> conn, std::shared_ptr<rt::OneShot<bool>> done) {
  co_await conn->closed();
  done->set(true);
}

}  // namespace

// DatagramsStalled serves as the highest known code. An end numbered above it reads as unknown
// until this bound moves with it.
std::optional<LinkEnd> link_end_of_code(std::uint32_t code) {
  if (code > link_end_code(LinkEnd::DatagramsStalled)) return std::nullopt;
  return static_cast<LinkEnd>(code);
}

// The view outlives the call for the literals here. peer_end_error compares a peer's reason with
// these words to tell a bare end from an explained one, so a change of wording also changes that
// test.
std::string_view link_end_reason(LinkEnd end) {
  switch (end) {
    case LinkEnd::None: return {};
    case LinkEnd::SenderStopped: return texts::kSenderStopped;
    case LinkEnd::ReceiverStopped: return texts::kReceiverStopped;
    case LinkEnd::SasRejected: return "SAS not confirmed";
    case LinkEnd::FingerprintChanged: return "peer fingerprint changed";
    case LinkEnd::SourceChanged: return texts::kHostedSourceChanged;
    case LinkEnd::Refused: return "refused";
    case LinkEnd::Failed: return texts::kTransferFailedReason;
    case LinkEnd::Done: return texts::kLinkDoneReason;
    case LinkEnd::TakenOver:
      return texts::kTakenOverReason;
    case LinkEnd::DatagramsStalled: return fec_texts::kStalledAtPeer;
  }
  return {};
}

// A code other than the two named here still ends the link, as the general Refused.
LinkEnd refusal_end(std::string_view proto_code) {
  if (proto_code == texts::kSasRejectedCode) return LinkEnd::SasRejected;
  if (proto_code == texts::kFingerprintChangedCode) return LinkEnd::FingerprintChanged;
  return LinkEnd::Refused;
}

void close_link_with(transport::PeerConn& conn, LinkEnd end, std::string_view reason) {
  // An empty reason falls back to the end's standard words, so the close explains itself to a peer
  // that shows only text.
  if (reason.empty()) reason = link_end_reason(end);
  conn.close(link_end_code(end), transport::ByteSpan(reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size()));
}

// No value covers three cases: the peer has not closed, its code is above the known range, or it
// sent code 0 with words not in the table. Callers that must tell the first case from the others
// ask peer_close_code() as well.
std::optional<LinkEnd> peer_link_end(const transport::PeerConn& conn) {
  const auto code = conn.peer_close_code();
  if (!code) return std::nullopt;
  // A nonzero code decides alone; the reason text is not consulted even when the code is unknown.
  if (*code != 0) return link_end_of_code(*code);
  const auto reason = conn.peer_close_reason();
  if (!reason) return std::nullopt;
  for (const auto& w : kUncodedWords)
    if (*reason == w.reason) return w.end;
  return std::nullopt;
}

// The link's own timeout is asked first, then that of the QUIC connection under it, which may be
// null.
bool link_went_silent(const transport::PeerConn& conn) {
  if (conn.timed_out()) return true;
  const auto quic = conn.quic_connection();
  return quic && quic->timed_out();
}

bool link_datagrams_wedged(const transport::PeerConn& conn) {
  const auto quic = conn.quic_connection();
  return quic && quic->datagrams_wedged();
}

// A stall can show in three places: the local error's code, the end the peer closed with, or the
// state of the local QUIC connection. One is enough.
bool datagrams_stalled(const Error& failed, const transport::PeerConn& conn) {
  return failed.code == kDatagramsStalled || peer_link_end(conn) == LinkEnd::DatagramsStalled ||
         link_datagrams_wedged(conn);
}

void say_datagrams_stalled() {
  core::console_write(stderr, "zorva: " + std::string(fec_texts::kStalledAtPeer) + "\n");
  std::fflush(stderr);
}

// The result of the wait is dropped, so a caller cannot tell a close from a timeout here and must
// look at the connection afterwards. The one-shot is shared because the waiting task and this
// coroutine may end in either order.
rt::Awaitable<void> wait_for_close(std::shared_ptr<transport::PeerConn> conn, std::chrono::milliseconds wait) {
  auto done = std::make_shared<rt::OneShot<bool>>();
  auto ex = co_await rt::asio::this_coro::executor;
  rt::Task t = rt::spawn(ex, await_closed(std::move(conn), done));
  (void)co_await done->wait_for(wait);
}

rt::Awaitable<std::optional<LinkEnd>> peer_link_end_after_failure(std::shared_ptr<transport::PeerConn> conn,
                                                                   std::chrono::milliseconds wait) {
  // The cheap answers come first: an end already known returns at once, and so does a close that
  // cannot be read, as waiting would not change it. Only a link with no peer close yet costs up to
  // `wait`.
  if (!conn) co_return std::nullopt;
  if (auto end = peer_link_end(*conn)) co_return end;
  if (conn->peer_close_code()) co_return std::nullopt;  // it has ended, saying nothing this build reads
  co_await wait_for_close(conn, wait);
  co_return peer_link_end(*conn);
}

// An end that does not fit the peer's role leaves the local failure as it is. For example,
// SenderStopped becomes kPeerStopped when `receiver` is true, but returns `failed` unchanged when
// this side is the sender.
Error peer_end_error(LinkEnd end, bool receiver, std::string_view peer_reason, const Error& failed) {
  const std::string said(peer_reason);
  // A failure that carries the peer's ProtoError already says why in its
  // words (read as the peer sent them).
  const bool told = peer_said(failed);
  switch (end) {
    case LinkEnd::SenderStopped:
      if (!receiver) return failed;
      return Error(std::string(texts::kSenderStoppedEnd), kPeerStopped);
    case LinkEnd::ReceiverStopped:
      if (receiver) return failed;
      return Error(std::string(texts::kReceiverStoppedEnd), kPeerStopped);
    case LinkEnd::SourceChanged:
      if (!receiver) return failed;
      return core::error_as(ErrorCode::ConnectionLost, std::string(texts::kPeerSourceChanged));
    case LinkEnd::SasRejected:
    case LinkEnd::FingerprintChanged: {
      // The failure already holds the peer's explanation, so its text is kept and only further
      // attempts are ruled out.
      if (told) return never_again(failed);
      const auto kind = end == LinkEnd::SasRejected ? ErrorCode::SasRejected : ErrorCode::FingerprintChanged;
      // A peer that gives only the end's bare words (or none) is named by
      // its role, as this build's own refusal names it.
      if (end == LinkEnd::SasRejected && (said.empty() || said == link_end_reason(end)))
        return core::error_as(kind, std::string(receiver ? texts::kSasRejectedBySender : texts::kSasRejectedByReceiver),
                              core::Retry::Never);
      return core::error_as(kind, said.empty() ? std::string(link_end_reason(end)) : said, core::Retry::Never);
    }
    case LinkEnd::Refused:
      // With no words from the peer the local failure is the best text there is; either way the
      // refusal is final.
      if (told || said.empty()) return never_again(failed);
      return never_again(Error(said));
    case LinkEnd::Failed:
      // Only a failure that could be tried again is replaced by a lost connection. A final one
      // keeps its own cause, which the peer's general "failed" would hide.
      if (told || !is_retryable(failed)) return failed;
      return core::error_as(ErrorCode::ConnectionLost,
                            fmt::format(fmt::runtime(texts::kPeerFailed), receiver ? "sender" : "receiver"));
    case LinkEnd::TakenOver:
      if (receiver) return failed;
      return Error(std::string(texts::kTakenOverEnd), kTakenOver);
    case LinkEnd::DatagramsStalled:
      // A stall noticed on this side keeps its own error; one known only from the peer gets the
      // same code here, so both are handled alike.
      if (failed.code == kDatagramsStalled) return failed;
      return Error(std::string(fec_texts::kStalledAtPeer), kDatagramsStalled);
    case LinkEnd::Done:
    case LinkEnd::None: return failed;
  }
  return failed;
}

}  // namespace zorva::agent
