// Why a side ends a peer link on purpose, told to the peer as a code: the
// application error code of the QUIC close, the "endCode" of the frame that
// ends the HTTPS transport's control connection (a side that refused has
// ended its sending there with its refusal, whose code says the end:
// peer_refusal.hpp). The close's reason carries
// the same end in English beside it, for people and for peers that read no
// code; nothing a program decides hangs on those words, so they may be
// reworded freely. This header is the one place that names the codes, the
// words sent with them and what a side that hears one makes of it.
#pragma once

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::transport {
class PeerConn;
}

namespace zorva::agent {

// The numbers are wire format: never renumber one. 0 says nothing (an end
// no side decided, or an older peer's close).
enum class LinkEnd : std::uint32_t {
  None = 0,
  // The host stopped offering its files: its user stopped it (stop sharing,
  // Ctrl-C, SIGTERM) or its program quits. Its receiver ends.
  SenderStopped = 1,
  // The receiver stopped (its user, its program told to end, its page
  // left). Its sender ends.
  ReceiverStopped = 2,
  // This side's user did not confirm the security code.
  SasRejected = 3,
  // The peer is not the one this side confirmed first.
  FingerprintChanged = 4,
  // A file changed or went at the host while it was sent: the host offers
  // its files as they are now, and the receiver dials again for the rest.
  SourceChanged = 5,
  // Any other refusal; the ProtoError before the close told the peer which.
  Refused = 6,
  // This side's part of the transfer failed (a refusal it could tell was
  // sent as a ProtoError first).
  Failed = 7,
  // This side is done with the link: its transfer is over.
  Done = 8,
  // The receiver takes the files of this link's transfer through another
  // transfer that carries the same bytes (a tag offer of the same files
  // made again), which goes on from what arrived here. Its sender stops
  // sending them here; it does not dial again.
  TakenOver = 9,
  // Forward error correction made no progress on this link's path: the
  // side that found it so ends the attempt, and the next attempt of the
  // transfer goes over streams.
  DatagramsStalled = 10,
};

// The code's number on the wire.
constexpr std::uint32_t link_end_code(LinkEnd end) { return static_cast<std::uint32_t>(end); }

// The end a code names; none for a code this build does not know.
std::optional<LinkEnd> link_end_of_code(std::uint32_t code);

// The words sent beside an end's code as the close's reason (the texts of
// session_texts.hpp); empty for None.
std::string_view link_end_reason(LinkEnd end);

// The end of a refusal told first as a ProtoError with `proto_code`
// ("sas_rejected", "fingerprint_changed"; any other is Refused).
LinkEnd refusal_end(std::string_view proto_code);

// Closes `conn` at once with the code of `end` and, as its reason, `reason`
// or (when that is empty) the end's own words. Any thread.
void close_link_with(transport::PeerConn& conn, LinkEnd end, std::string_view reason = {});

// How the peer ended `conn`, once its close has arrived: the end its code
// names; for a close with code 0, the end that its reason names in the
// words of a peer that sends no code (older builds' words, and "SAS not
// confirmed" and "transfer failed", which every peer of the protocol may
// send). None while the link stands, when it ended otherwise, or for a code
// this build does not know.
// Any thread.
std::optional<LinkEnd> peer_link_end(const transport::PeerConn& conn);

// Whether `conn` ended because its peer stopped answering on it rather than
// closing it: the QUIC connection's idle time-out passed (its keep-alives
// went unanswered) or the path under it gave up its consent checks, or a
// socket of the HTTPS transport timed out. Such a peer went without a word
// (its program killed, its network gone). Any thread.
bool link_went_silent(const transport::PeerConn& conn);

// Whether the link's QUIC connection ended itself as lost datagrams wedged
// its congestion window (its peer was told with LinkEnd::DatagramsStalled).
bool link_datagrams_wedged(const transport::PeerConn& conn);
// Whether `failed`, an attempt's failure on `conn`, came from forward error
// correction that made no progress on the path: its code says so
// (kDatagramsStalled), the peer's close does, or the connection ended
// itself as lost datagrams wedged its window.
bool datagrams_stalled(const Error& failed, const transport::PeerConn& conn);
// Says on standard error, for a sender, that its datagrams made no progress
// and the transfer goes on over streams (fec_texts::kStalledAtPeer).
void say_datagrams_stalled();

// Waits until `conn` has ended or `wait` has passed, whichever comes first.
rt::Awaitable<void> wait_for_close(std::shared_ptr<transport::PeerConn> conn, std::chrono::milliseconds wait);

// The same after a session on `conn` failed: a stream of the link can fail
// a moment before the peer's close arrives, so a link that has not ended is
// given up to `wait` for it.
rt::Awaitable<std::optional<LinkEnd>> peer_link_end_after_failure(
    std::shared_ptr<transport::PeerConn> conn, std::chrono::milliseconds wait = std::chrono::milliseconds(500));

// The failure a run goes on with when its session failed with `failed` and
// the peer had ended the link with `end` (`receiver`: this side receives;
// `peer_reason`: the reason of the peer's close, cleaned for showing by the
// caller as a peer's text is): the peer's reason instead
// of what the broken link left this side (a lost link, the closing frame
// read as an error), with the class and retry mark of that end:
//   - SenderStopped (for a receiver): texts::kSenderStoppedEnd, kPeerStopped;
//   - ReceiverStopped (for a sender): texts::kReceiverStoppedEnd, kPeerStopped;
//   - SourceChanged: texts::kPeerSourceChanged, ConnectionLost (dial again);
//   - SasRejected, FingerprintChanged: the peer's words (the refusal's
//     message), that class, never again; a failure that already carries the
//     peer's ProtoError ("peer error: …") keeps it, marked never again; a
//     SAS refusal in no words but "SAS not confirmed" is said in the words
//     of this build's own (texts::kSasRejectedBySender or ...ByReceiver);
//   - Refused: the same with the class of the peer's words;
//   - Failed: a lost link said as the peer's end (texts::kPeerFailed, with
//     the peer's role), transient as it was; any other failure as it was;
//   - TakenOver (for a sender): texts::kTakenOverEnd, kTakenOver;
//   - Done, None, and an end of this side's own role (a receiver told
//     ReceiverStopped, a sender told SenderStopped): `failed` unchanged.
Error peer_end_error(LinkEnd end, bool receiver, std::string_view peer_reason, const Error& failed);

}  // namespace zorva::agent
