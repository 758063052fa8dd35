// The class of a transfer failure. A failure made on this machine (a file or
// folder, a setting, an argument, a server's reply) carries its class from
// where it is made (`core::kind_code`, `kLocalFailure`); the texts that come
// from a peer or a transport are classed by their words (`classify_error`).
// Wherever a program must react to a failure (reconnect or not, end the path
// ladder, pick an exit code) it takes `error_class`. All functions here are
// pure and may run on any task.
#pragma once

#include <zorva/core/error_kind.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/payloads.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::agent {

// The classes of failure (their numbers are part of the wire and event
// formats) and the transient group that every reconnect driver uses.
using core::ErrorCode;
using core::is_transient;

// The class of a text that comes from a peer or a transport: the first
// matching needle of the classification table, searched in a copy of the
// text with ASCII letters folded to lower case. Never fails; an empty or
// unrecognised text gives Unknown. No name inside the text is read: a
// quoted span ('…' or "…" opened at the start of a word and closed at the
// end of one) is skipped, and a failure of the destination names one of its
// paths after fixed words of its own (`texts::kDestinationPathLeads`): only
// the text before the first of them is searched, and nothing found there
// gives Io, so that no file or folder name can make a local failure look
// like a lost connection.
ErrorCode classify_error(std::string_view text);

// The variant name exactly as declared ("HashMismatch", ...).
std::string_view error_code_name(ErrorCode code);

// `Error::code` of a failure that no new attempt can mend, whatever class its
// text falls in: a peer's refusal or a frame it sent that cannot be used
// ("bad_catalog: …", "read hello: …"), or a failure without a class of its
// own that `never_again` marked. A failure made here with a class of its own
// that no attempt can mend takes `core::kind_code(kind, core::Retry::Never)`
// instead ("signal dial: bad url: …").
inline constexpr int kPermanentFailure = -1;

// `Error::code` of a failure of this machine's destination: making, opening,
// writing, syncing or renaming a partial file, journal or final file, or a
// link, folder or special entry in the way. Its class is Io whatever its
// text holds (the text names the user's paths and the system's words for
// the cause), and no new attempt can mend it: the kind code of Io never
// tried again.
inline constexpr int kLocalFailure = core::kind_code(ErrorCode::Io, core::Retry::Never);

// `Error::code` of a wait for the peer that ran out with nobody in the room
// ("timed out waiting for peer"): the hub was reached, the peer never came.
// Its class is that of its text (a reconnect driver may try again).
inline constexpr int kPeerNeverCame = -3;

// `Error::code` of the same wait when the peer had left a farewell at the
// hub ("timed out waiting for peer after its farewell"). Its class is that
// of its text, as above.
inline constexpr int kPeerNeverCameAfterFarewell = -4;

// `Error::code` of a join that ended on the peer's farewell, which this side
// proved ("the peer has already finished this transfer"): no attempt can
// reach a peer that is done. Its class is that of its text.
inline constexpr int kPeerHasFinished = -5;

// `Error::code` of a run whose peer went away: its link was lost and it did
// not come back to the room within the wait. Class PeerGone; never tried
// again.
inline constexpr int kPeerDidNotComeBack = -6;

// `Error::code` of a run that waited for its peer in vain after a farewell
// it could not prove: the peer had ended a transfer in this room earlier.
// Class Timeout; never tried again.
inline constexpr int kPeerEndedEarlier = -7;

// `Error::code` of a run whose peer stopped it on purpose (its user or its
// program told to end: the end code of the peer's close), said as
// texts::kSenderStoppedEnd or texts::kReceiverStoppedEnd. Never tried
// again; its class is that of its text.
inline constexpr int kPeerStopped = -8;

// `Error::code` of a failure the peer sent (its ProtoError, read as "peer
// error: <code> <message>"): the peer knows why already, and no refusal goes
// back to it. Its class is that of its text (the peer's words);
// `kPeerSaidNeverAgain` once it is never tried again.
inline constexpr int kPeerSaid = -9;
inline constexpr int kPeerSaidNeverAgain = -10;

// `Error::code` of a link this side closed on purpose because a file it
// offers changed while it was sent (texts::kHostedSourceChanged): nothing
// was lost, and the receiver dials again for the rest. Class
// ConnectionLost, so that a host waits for that dial.
inline constexpr int kClosedForSourceChange = -11;

// `Error::code` of a send whose receiver takes its files through another
// transfer of the same bytes (the end code of the receiver's close), said as
// texts::kTakenOverEnd: nothing is lost, and this side does not dial again.
// Never tried again; its class is that of its text.
inline constexpr int kTakenOver = -12;

// `Error::code` of an attempt whose forward error correction made no
// progress on its path (the receiver found no datagram for a while, or its
// sender was told so: the ProtoError code fec_texts::kStalledCode or the
// end LinkEnd::DatagramsStalled). Class ConnectionLost: both ends try
// again, and the next attempt goes over streams.
inline constexpr int kDatagramsStalled = -13;

// Whether `e` is a failure the peer sent, whatever context was put in front
// of its text.
bool peer_said(const Error& e);

// The class of `e`: the class its code carries (`core::kind_of_code`: a
// class given where it was made, Io for `kLocalFailure`, a request's network
// failure), else the class of its text.
ErrorCode error_class(const Error& e);

// Whether a reconnect driver may try again after `e`: its class is transient
// and it is marked neither `kPermanentFailure` nor `core::Retry::Never`. A
// failure of this machine is never tried again (its classes, Io and
// Unknown, are not transient).
bool is_retryable(const Error& e);

// `e` marked so that no new attempt follows it, its class kept: a failure
// with a class of its own keeps that class (`core::Retry::Never`), any other
// is marked `kPermanentFailure`.
Error never_again(Error e);

// Whether `e` carries a mark that no new attempt follows it, whatever its
// class: `kPermanentFailure`, `kPeerDidNotComeBack`, `kPeerEndedEarlier`,
// `kPeerStopped`, `kTakenOver`, `kLocalFailure` or a class given with
// `core::Retry::Never` (a setting or address refused, as `never_again`
// marks). A path ladder or a host that meets one ends at once.
bool marked_never_again(const Error& e);

// Whether a path failure ends the path ladder at once instead of trying the
// next path: the peer speaks another wire revision, or it refused this side
// for good (SAS not confirmed, a pinned fingerprint).
bool ends_ladder(ErrorCode code);

using RungOutcome = signal::RungOutcome;

// Rung names by path index: 0 "ice", 1 "https", 2 "https-relay", 3 "relay".
// Any other index gives an empty name.
std::string_view rung_name(std::uint8_t path_index);

// The record of one path attempt: its rung name, the milliseconds since
// `started` on the monotonic clock (saturating) and, for an error, the name of
// its class (`error_class`; empty on success). `now` is the instant of the end.
RungOutcome rung_outcome(std::uint8_t path_index, std::chrono::steady_clock::time_point started,
                         const std::optional<Error>& error,
                         std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// Milliseconds of a duration, saturating at the largest u64; negative gives 0.
std::uint64_t saturating_ms(std::chrono::steady_clock::duration d);

// Keeps the first 8 outcomes of a session; later ones are discarded.
inline constexpr std::size_t kMaxRungOutcomes = 8;
void push_rung_outcome(std::vector<RungOutcome>& list, RungOutcome outcome);

// The mismatch text for a peer whose lowest wire revision is 2 or more (this
// build speaks revision 1 only); nothing otherwise. A `wire_rev` of 0 reads 1.
std::optional<std::string> wire_rev_mismatch_message(std::uint32_t wire_rev, std::uint32_t wire_min);

// "connect: " + the error's text; a success passes unchanged.
template <class T>
Result<T> wrap_connect_error(Result<T> r) {
  if (r) return r;
  return fail("connect: " + r.error().text, r.error().code);
}

}  // namespace zorva::agent
