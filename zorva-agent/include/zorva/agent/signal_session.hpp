// The transfer session's view of one joined signalling connection, and the
// room join with the peer wait. The seam (`PeerSignal`, `SignalJoiner`) lets
// the session's algorithms run against the real hub client or a scripted one.
#pragma once

#include <zorva/agent/error_code.hpp>
#include <zorva/agent/route_choice.hpp>
#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/client.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>

namespace zorva::agent {

// One joined room. One reader at a time; dropping it closes the connection.
class PeerSignal {
 public:
  virtual ~PeerSignal() = default;
  // The next event: held-back events first, then the connection's. Closed
  // once the connection has ended and nothing is held back.
  virtual rt::Awaitable<rt::Recv<signal::SignalEvent>> recv_until(rt::TimePoint deadline) = 0;
  // Events handed out by recv_until before new ones; holders may append.
  virtual std::deque<signal::SignalEvent>& held_back() = 0;
  // The real client behind it, when there is one (phases that send use it).
  virtual signal::SignalClient* client() { return nullptr; }
};

// Joins `code` with the role and allow-fanout flag; the join's error text.
using SignalJoiner = std::function<rt::Awaitable<Result<std::unique_ptr<PeerSignal>>>(
    std::string code, bool receiver, bool allow_fanout)>;

// The joiner for the hub at `signal_url`.
SignalJoiner hub_joiner(std::string signal_url);

// A hub dial started ahead of a run's first join (the send's dial beside the
// check of its offer): the connection waits in no room, so that no peer sees
// this side before the join.
class HubDialAhead;
std::shared_ptr<HubDialAhead> start_hub_dial(rt::Executor ex, std::string signal_url);

// What the first join of a run does with the dial made ahead, from what is
// known of it when the join comes: the hub it dialled is the join's, it has
// ended, it connected, its connection has closed since, and whether the join
// already waited for it. A dial still going is waited for (it began before
// the one the join would make); one that failed before the join came is
// made again, as the join would have made it; one the join waited for ends
// the join with its error.
enum class DialAheadUse { Wait, Join, DialAgain, Fail };
struct DialAheadSeen {
  bool same_hub = true;
  bool ended = false;
  bool connected = false;
  bool closed = false;
  bool waited = false;
};
DialAheadUse dial_ahead_use(const DialAheadSeen& seen);

// The joiner for the hub at `signal_url` whose first join takes `ahead`
// (when given) instead of dialling.
SignalJoiner hub_joiner(std::string signal_url, std::shared_ptr<HubDialAhead> ahead);

// Whether `signal_url` can be dialled at all (the hub dial's own URL rules,
// without a connection): a ws or wss URL with a host, and a port, when one is
// written, from 1 to 65535. Errors, of class Signal and never tried again
// (`core::Retry::Never`) whatever the address holds: "signal dial:
// bad url: <parser text>", "signal dial: bad url: no host", "signal dial: URL
// scheme is not ws or wss: <scheme>", "signal dial: bad url: port out of
// range: <port>".
Status check_signal_url(std::string_view signal_url);

struct JoinedRoom {
  std::unique_ptr<PeerSignal> session;
  std::string room;  // the code the last join used (a sub-room after an assign)
};

// Joins the room of `code` and waits for the peer (wait: `wait_timeout` or
// 20 s, restarted by every unrelated event). Follows up to two sub-room
// assignments; a receiver, or a side with `opts.rejoin`, retries a busy room
// every 250 ms while time is left. Errors: the join's text, "signal: <hub text>", "signal: too many
// sub-room reassignments", "signal closed before peer joined", "timed out
// waiting for peer" (marked `kPeerNeverCame`).
rt::Awaitable<Result<JoinedRoom>> join_and_await_peer(const SignalJoiner& join, std::string code,
                                                      RouteOptions opts, bool receiver);

struct DescriptionWaitTimes {
  std::chrono::milliseconds overall{30'000};
  std::chrono::milliseconds grace{120};
};

// Whether a description is the one of the peer's current attempt (it opens
// the commitment the peer made for it), so that no later one can take its
// place.
using DescriptionSettled = std::function<bool(const signal::Offer&)>;

// Waits for the peer's offer or answer and keeps the latest one that arrives
// within the grace window; a description for which `settled` (when given; the
// caller keeps it alive) holds ends the wait at once. Errors: "https: timed
// out waiting for the peer's offer", "signal closed before peer offer" (the
// signalling connection ended), "the peer left before its offer" (the peer
// left the room; class ConnectionLost) or, when `gave_up` is given, its error
// for a peer that left saying why it gave up, "signal: <hub text>", the wire
// revision mismatch text.
rt::Awaitable<Result<signal::Offer>> wait_peer_description(PeerSignal& session, DescriptionWaitTimes times = {},
                                                           const DescriptionSettled* settled = nullptr,
                                                           const std::function<Error(signal::GaveUp)>* gave_up = nullptr);

}  // namespace zorva::agent
