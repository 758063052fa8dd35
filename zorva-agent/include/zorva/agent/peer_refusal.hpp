// Telling the peer of a link why this side ends the transfer for good, in
// frames every peer already reads: a `ProtoError` {code, message} as the first
// frame of the control stream (a sender opens one; a receiver answers on the
// one its sender opens), which ends this side's sending on it, then the link
// closed with the refusal's end code (link_end.hpp) and the message as its
// reason. A QUIC peer reads them from the close (one that reads no code sees
// "closed by peer: <code> (<message>)"). Over the HTTPS transport the end
// code and reason travel in the frame that ends the control connection,
// which a side whose sending there has ended no longer sends: there the
// refusal is all the peer reads, and its code names the end
// (refusal_end). A peer that reads only the refusal still ends.
#pragma once

#include <zorva/agent/link_end.hpp>
#include <zorva/agent/peer_link.hpp>
#include <zorva/core/rt.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorva::agent {

struct Refusal {
  std::string code;     // ProtoError code ("sas_rejected", "io_error", ...)
  std::string message;  // ProtoError message and close reason
};

// How long the refusal waits for the control stream and for the peer to read
// it before the link is closed anyway. (A receiver that took its control
// stream early closes at once while its host has opened none:
// EarlyControl::refuse.)
inline constexpr std::chrono::milliseconds kRefusalWait{5000};

// A link's control stream: the one the host opens, taken by a receiver, or
// opened by the host itself.
rt::Awaitable<Result<transport::BiStream>> control_stream(std::shared_ptr<transport::PeerConn> conn, bool receiver);

// Runs on the caller's task; never fails. The link's transport is closed
// (the code of refusal_end(refusal.code)) when it returns.
rt::Awaitable<void> refuse_link(PeerLink& link, bool receiver, Refusal refusal,
                                std::chrono::milliseconds wait = kRefusalWait);
rt::Awaitable<void> refuse_conn(std::shared_ptr<transport::PeerConn> conn, bool receiver, Refusal refusal,
                                std::chrono::milliseconds wait = kRefusalWait);

// Closes the link (`end`, with its own words) once its peer has closed it,
// or after `wait`: what this side wrote last (a ProtoError telling why it
// ends) then reaches the peer before the close, which would drop it in
// flight.
rt::Awaitable<void> close_after_peer(PeerLink& link, LinkEnd end,
                                     std::chrono::milliseconds wait = std::chrono::milliseconds(2000));

// Closes every peer link of this process (either transport) as this side's
// stop, LinkEnd::ReceiverStopped or LinkEnd::SenderStopped: for a program
// told to end (Ctrl-C, SIGTERM), which then waits until each has told its
// peer (link_ends_sent). From then on `stop_requested` holds. Returns at
// once; any thread.
void close_links_for_stop(bool receiver);

// A link this process receives on, marked for the life of this object: a
// process that holds links of both roles at once (a daemon that hosts and
// receives) closes these alone in the receiver's words when it is told to
// end (close_receiving_links_for_stop), before its hosts end their own.
class ReceivingLinkMark {
 public:
  explicit ReceivingLinkMark(std::shared_ptr<transport::PeerConn> conn);
  ~ReceivingLinkMark();
  ReceivingLinkMark(const ReceivingLinkMark&) = delete;
  ReceivingLinkMark& operator=(const ReceivingLinkMark&) = delete;

 private:
  std::uint64_t id_ = 0;
};

// Closes every marked receiving link at once as this side's stop
// (LinkEnd::ReceiverStopped); link_ends_sent then waits until they have
// told their peers. Any thread.
void close_receiving_links_for_stop();

// Whether this process closed its links for a stop (close_links_for_stop):
// a run whose link failed then is ending, and neither retries nor says that
// it will. Any thread.
bool stop_requested();

// Waits up to `within` until every link this process closed, of either
// transport, has told its peer (transport::quic_ends_sent,
// transport::https_ends_sent). Blocks: any thread but the runtime's.
bool link_ends_sent(std::chrono::milliseconds within);

// What a program told to end gives back once its links have told their
// peers (closes that may travel through a TURN allocation): the journal of
// every file it was receiving is written (up to 3 s), so that the next run
// goes on from every chunk that arrived, and its TURN allocations go back to
// their servers (up to 2 s).
rt::Awaitable<void> give_back_on_stop();

// The refusal of a link whose peer is not the one this side confirmed first,
// for the role of this side.
Refusal fingerprint_refusal(bool receiver);

// The peer's own words in an error that carries its refusal: the message of
// "peer error: <code> <message>" (code one word), or the reason of
// "closed by peer: <n> (<reason>)"; any other text unchanged. For showing a
// refusal to the user; the classification of the whole text is the same.
std::string refusal_reason(std::string_view error);

// The catalogue key that says the kind of a host's refusal of this receiver
// in the user's words, for the line that shows the host's own words after
// it: the code its ProtoError named ("peer error: <code> <message>"), else
// the class of the failure (what the peer's close said, classed as a peer's
// words are):
//   io_error, class Io                         "client.refusal_cannot_read"
//   bad_catalog, class BadCatalog/PlanLimit/Empty
//                                              "client.refusal_offer_unfit"
//   bad_frame, class InvalidFrame/BadSelection "client.refusal_request_unread"
//   fingerprint_changed, class FingerprintChanged
//                                              "client.refusal_other_receiver"
// Empty for any other refusal: its words are all there is to show.
std::string_view refusal_reason_key(const Error& error);

}  // namespace zorva::agent
