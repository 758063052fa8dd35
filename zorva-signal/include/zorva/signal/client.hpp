// The signalling client: one joined room on the hub's WebSocket (a
// SignalClient with its reader and writer tasks), the sending handles made
// from it, and the live tag feed of a signed-in user on its own connection.
//
// Threading: signal_join and tag_subscribe run in the caller's task on the
// runtime; the connection's reader and writer run as tasks of their own. A
// SignalClient has one owner (it is moved, not shared); SignalSender copies
// may be used from any task or thread.
#pragma once

#include <atomic>
#include <functional>
#include <span>

#include <zorva/core/result.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/signal/envelope.hpp>
#include <zorva/signal/limits.hpp>
#include <zorva/signal/link.hpp>
#include <zorva/signal/offer.hpp>
#include <zorva/signal/payloads.hpp>
#include <zorva/signal/tag_event.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <span>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

namespace zorva::signal {

// Settings of one signalling connection. The defaults are the system's.
struct SignalOptions {
  // The whole dial (token lookup, resolution, TCP, TLS, upgrade); the dial
  // fails with "signal dial: timed out" when it passes.
  std::chrono::milliseconds dial_timeout{30'000};
  // Staggering of the connection attempts over the resolved addresses, and
  // each attempt's own deadline.
  std::chrono::milliseconds attempt_stagger{250};
  std::chrono::milliseconds attempt_timeout{8'000};
  // The writer's keep-alive ping; the first one goes out one period after
  // the start.
  std::chrono::milliseconds ping_interval{25'000};
  // A connection on which nothing (not even a pong) arrives for this long is
  // ended.
  std::chrono::milliseconds idle_timeout{60'000};
  // How long tag_subscribe waits for the hub's connect-time limits.
  std::chrono::milliseconds tag_limits_wait{10'000};
};
// Kept trivially destructible: a coroutine parameter with a default argument
// whose destructor is not trivial is destroyed twice by GCC 12.
static_assert(std::is_trivially_destructible_v<SignalOptions>);

// Extra root certificates (PEM file) that wss connections trust besides the
// system's store (/etc/ssl/certs); empty for none. Process-wide.
void set_signal_extra_ca_file(std::string path);
std::string signal_extra_ca_file();

// ---- inbound events

namespace ev {
struct PeerJoined {
  friend bool operator==(const PeerJoined&, const PeerJoined&) = default;
};
// From an offer or an answer alike.
struct PeerInfo {
  Offer info;
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};
struct Candidate {
  std::string candidate;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
struct Fingerprint {
  std::string fingerprint;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};
struct SasCommit {
  std::array<std::uint8_t, 32> commit{};
  std::optional<SasPhase> phase;
  friend bool operator==(const SasCommit&, const SasCommit&) = default;
};
// A binary message's bytes, or the decoded data of a relayData envelope.
struct RelayData {
  std::vector<std::uint8_t> data;
  friend bool operator==(const RelayData&, const RelayData&) = default;
};
struct Bye {
  std::optional<Farewell> finished;  // the peer ended the transfer (its farewell)
  std::optional<GaveUp> gave_up;     // the peer gave the transfer up in the room
  friend bool operator==(const Bye&, const Bye&) = default;
};
// The hub's refusal or notice: its message text only.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};
struct Assign {
  std::string room;
  friend bool operator==(const Assign&, const Assign&) = default;
};
struct Tag {
  TagEvent event;
  friend bool operator==(const Tag&, const Tag&) = default;
};
}  // namespace ev

using SignalEvent = std::variant<ev::PeerJoined, ev::PeerInfo, ev::Candidate, ev::Fingerprint,
                                 ev::SasCommit, ev::RelayData, ev::Bye, ev::Error, ev::Assign,
                                 ev::Tag>;

// Whether `e` is the peer leaving the room: a bye without a farewell (one
// that says why the peer gave up counts). A farewell is kept for a side that
// comes back and may be posted by anyone who knows the room code, so it
// never ends a step of a pairing.
inline bool peer_left(const SignalEvent& e) {
  const auto* b = std::get_if<ev::Bye>(&e);
  return b && !b->finished;
}

// Why the peer gave the transfer up, when `e` is its bye saying so.
inline std::optional<GaveUp> peer_gave_up(const SignalEvent& e) {
  const auto* b = std::get_if<ev::Bye>(&e);
  return b ? b->gave_up : std::nullopt;
}

// ---- the joined room

// An optional value shared by the reader task and the owner.
template <class T>
class SharedSlot {
 public:
  std::optional<T> get() const {
    std::lock_guard lk(m_);
    return v_;
  }
  void set(std::optional<T> v) {
    std::lock_guard lk(m_);
    v_ = std::move(v);
  }

 private:
  mutable std::mutex m_;
  std::optional<T> v_;
};

// A sending handle of a room: code, role, the outbound queue and its relay
// backlog. Sends through it fail with "signal: connection closed" once the
// connection's writer has ended.
using SignalSender = SignalLink;

using EventQueue = rt::Channel<SignalEvent>;

// Where the reader hands relay datagrams once a relay link takes them
// (signal_route_relay_data); empty: as RelayData events. The sink copies
// what it keeps: the bytes are the reader's and valid for the call only.
struct RelayRoute {
  using Sink = std::function<bool(std::span<const std::uint8_t>)>;
  std::atomic<std::shared_ptr<const Sink>> sink;
};

class SignalDial;

class SignalClient {
 public:
  struct Parts {
    std::string code;
    SignalRole role = SignalRole::Sender;
    std::shared_ptr<OutQueue> outbound;
    std::shared_ptr<RelayBacklog> backlog;
    std::shared_ptr<EventQueue> inbound;
    std::shared_ptr<SharedSlot<TurnConfig>> turn;
    std::shared_ptr<SharedSlot<Limits>> limits;
    std::shared_ptr<SharedSlot<bool>> relays;  // may be null: the hub relays
    std::shared_ptr<RelayRoute> relay_route;
    rt::Task reader;
    rt::Task writer;
    std::function<void()> close_connection;  // ends the socket (any thread)
  };
  explicit SignalClient(Parts p) : p_(std::move(p)) {}
  SignalClient(SignalClient&&) noexcept = default;
  SignalClient& operator=(SignalClient&& o) noexcept;
  // Cancels the reader, then the writer; queued outbound messages are not
  // sent, and senders made from this handle fail from then on.
  ~SignalClient();

  // The accessors below are for a live handle, not a moved-from one.
  const std::string& code() const { return p_.code; }
  SignalRole role() const { return p_.role; }
  SignalSender sender() const { return SignalSender{p_.code, p_.role, p_.outbound, p_.backlog}; }
  // The latest TURN credentials and limits that arrived on this connection.
  std::optional<TurnConfig> turn() const { return p_.turn->get(); }
  std::optional<Limits> limits() const { return p_.limits->get(); }
  // False once the hub said on pairing that it relays no data (see
  // hub_relays in payloads.hpp); true before pairing and for older hubs.
  bool hub_relays() const { return !p_.relays || p_.relays->get().value_or(true); }
  // Events taken but not used; signal_recv returns these first, in order.
  std::deque<SignalEvent>& pending() { return pending_; }
  // True once the reader has ended (the inbound queue is closed).
  bool inbound_closed() const { return p_.inbound->closed(); }
  const std::shared_ptr<RelayRoute>& relay_route() const { return p_.relay_route; }

 private:
  friend Result<SignalClient> signal_join_dialled(SignalDial dial, std::string code, SignalRole role,
                                                  bool allow_fanout);
  friend rt::Awaitable<std::optional<SignalEvent>> signal_recv(SignalClient& c);
  friend rt::Awaitable<rt::Recv<SignalEvent>> signal_recv_until(SignalClient& c, rt::TimePoint deadline);
// The same with a deadline: Timeout when nothing came in time (no event is
// lost to it), Closed at the end.
rt::Awaitable<rt::Recv<SignalEvent>> signal_recv_until(SignalClient& c, rt::TimePoint deadline);
  void shut();
  Parts p_;
  std::deque<SignalEvent> pending_;
};

// Empties the limits cache and the version refusal cache, dials `url`,
// starts the writer and reader tasks and queues the join envelope for `code`
// (used exactly as given) and `role`. Does not wait for the hub's answer:
// pairing, assignment or refusal arrive through signal_recv. Errors: the
// dial's texts (all beginning "signal dial"), or "signal: connection closed".
rt::Awaitable<Result<SignalClient>> signal_join(std::string url, std::string code, SignalRole role,
                                                bool allow_fanout, SignalOptions options = {});

// A connection to the hub that has joined no room yet: the dial of
// signal_join (the caches emptied, the token looked up, TCP, TLS, the
// upgrade) made ahead of the join, with its reader and writer (and so the
// keep-alive pings) running. No peer sees this side until
// signal_join_dialled queues the join over it. Dropping it closes the
// connection.
class SignalDial {
 public:
  explicit SignalDial(SignalClient c) : client_(std::move(c)) {}
  SignalDial(SignalDial&&) noexcept = default;
  SignalDial& operator=(SignalDial&&) noexcept = default;
  // True once the connection has ended: a join over it would fail.
  bool closed() const { return client_.inbound_closed(); }

 private:
  friend Result<SignalClient> signal_join_dialled(SignalDial dial, std::string code, SignalRole role,
                                                  bool allow_fanout);
  SignalClient client_;
};

// The dial half of signal_join. Errors: the dial's texts (all beginning
// "signal dial").
rt::Awaitable<Result<SignalDial>> signal_dial(std::string url, SignalOptions options = {});
// The join half: queues the join envelope for `code` and `role` over a
// connection dialled ahead; the client is then the one signal_join would
// have made. Error: "signal: connection closed".
Result<SignalClient> signal_join_dialled(SignalDial dial, std::string code, SignalRole role, bool allow_fanout);

// Tells the hub, on a connection of its own that joins no room, that this
// side (`role` in the room of `code`) has ended the transfer: one bye with
// the farewell, then the wait until the hub closes the connection (at most
// `linger`). Errors: the dial's texts, "signal: connection closed", or
// "signal: the hub did not confirm the farewell".
rt::Awaitable<Status> signal_post_farewell(std::string url, std::string code, SignalRole role, Farewell farewell,
                                           std::chrono::milliseconds linger, SignalOptions options = {});

// Tells the paired peer through the hub, on this joined connection, why this
// side gives the transfer up (see GaveUp): one bye saying so, then the wait
// until the hub, which ends the connection once it has read the bye, closes
// it (at most `linger`; the events that arrive meanwhile are dropped). The
// connection is done afterwards. Error: "signal: connection closed", or
// "signal: the hub did not confirm the farewell".
rt::Awaitable<Status> signal_give_up(SignalClient& client, GaveUp why, std::chrono::milliseconds linger);

// Queues one envelope of `kind` with the room's code and role around
// `payload`. Never waits. Errors: "signal: connection closed", or the JSON
// writer's description when the payload cannot be written.
Status signal_send(const SignalSender& s, EnvelopeKind kind, std::optional<json::Value> payload);
Status signal_send(const SignalClient& c, EnvelopeKind kind, std::optional<json::Value> payload);

// The next inbound event: first from pending(), then from the reader.
// Nothing once the reader has ended and both queues are empty.
rt::Awaitable<std::optional<SignalEvent>> signal_recv(SignalClient& c);
// The same with a deadline: Timeout when nothing came in time (no event is
// lost to it), Closed at the end.
rt::Awaitable<rt::Recv<SignalEvent>> signal_recv_until(SignalClient& c, rt::TimePoint deadline);

// ---- relayed data (binary messages through the hub)

// From now on the reader hands every relay datagram (binary messages and
// relayData envelopes) to `sink`, on the reader's own strand, instead of
// queueing a RelayData event: one hand-over fewer per datagram. `sink` must
// not block; false drops the datagram. Returns the route's token for
// signal_unroute_relay_data (nothing on a moved-from handle).
std::shared_ptr<const RelayRoute::Sink> signal_route_relay_data(SignalClient& c, RelayRoute::Sink sink);
// Relay datagrams become events again, unless another route replaced the
// one of `token` in the meantime.
void signal_unroute_relay_data(SignalClient& c, const std::shared_ptr<const RelayRoute::Sink>& token);

// Default room for relayed data in the outbound queue.
inline constexpr std::uint64_t kRelayBacklogCap = 1u << 20;

// Queues one block of relayed data without waiting. Error: "signal:
// connection closed".
Status signal_send_data(const SignalSender& s, std::span<const std::uint8_t> bytes);
// The same for one message of the byte `tag` followed by `bytes`.
Status signal_send_data(const SignalSender& s, std::uint8_t tag, std::span<const std::uint8_t> bytes);
// Waits until less than `cap` bytes of relayed data wait to be written, then
// queues the block. Error: "signal: connection closed".
rt::Awaitable<Status> signal_send_data_paced(const SignalSender& s, std::vector<std::uint8_t> bytes,
                                             std::uint64_t cap = kRelayBacklogCap);
// Bytes of relayed data queued and not yet written.
std::uint64_t relay_backlog_bytes(const SignalSender& s);

// ---- tag feed

class TagSubscription {
 public:
  struct Parts {
    Limits limits;
    std::shared_ptr<OutQueue> outbound;
    std::shared_ptr<rt::Channel<TagEvent>> events;
    rt::Task feed;
    rt::Task writer;
    std::function<void()> close_connection;
  };
  explicit TagSubscription(Parts p) : p_(std::move(p)) {}
  TagSubscription(TagSubscription&&) noexcept = default;
  TagSubscription& operator=(TagSubscription&& o) noexcept;
  // Cancels the feed task, then the writer.
  ~TagSubscription();

  // The limits the hub sent at connection start (serverCaps holds "tag").
  const Limits& limits() const { return p_.limits; }

 private:
  friend rt::Awaitable<std::optional<TagEvent>> tag_next(TagSubscription& s);
  friend rt::Awaitable<rt::Recv<TagEvent>> tag_next_until(TagSubscription& s, rt::TimePoint deadline);
  void shut();
  Parts p_;
};

// Opens a connection for the signed-in user's live tag events: waits for the
// hub's connect-time limits, checks that the hub offers "tag" and sends the
// tagSub envelope. Errors: the dial's texts; "no tag capability: the
// signaling server sent no connect-time limits (an older or anonymous
// server)"; "no tag capability: the signaling server does not advertise
// "tag""; "signal: connection closed".
rt::Awaitable<Result<TagSubscription>> tag_subscribe(std::string url, SignalOptions options = {});

// The next tag event; nothing once the connection has ended and the queue is
// drained.
rt::Awaitable<std::optional<TagEvent>> tag_next(TagSubscription& s);
// The same, waiting at most until `deadline`: Ok with the event, Timeout, or
// Closed once the connection has ended and the queue is drained. An event
// that arrives at the deadline is never lost.
rt::Awaitable<rt::Recv<TagEvent>> tag_next_until(TagSubscription& s, rt::TimePoint deadline);

}  // namespace zorva::signal
