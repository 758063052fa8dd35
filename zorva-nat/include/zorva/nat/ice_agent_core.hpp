// The ICE agent's protocol core (RFC 8445 with trickle, one component, UDP):
// local and remote candidates, the check list with pair priorities, STUN
// connectivity checks with retransmission, regular nomination, keep-alives
// and the disconnected/failed timers. Pure: the shell feeds datagrams and
// `now`, drains transmits and events, and sleeps until `poll_timeout`.
//
// Sockets are named by the shell (`SocketId`): each host socket and each
// TURN allocation is one. A server-reflexive candidate sends from the host
// socket it was learnt on, so only host, relayed and peer-reflexive local
// candidates form pairs (RFC 8445 section 6.1.2.4).
//
// Not thread-safe: the shell serialises every call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <zorva/core/result.hpp>
#include <zorva/nat/ice_candidate.hpp>
#include <zorva/turn/address.hpp>
#include <zorva/turn/stun.hpp>

namespace zorva::nat {

using IceClock = std::chrono::steady_clock;
using IceTime = IceClock::time_point;
using IceDuration = IceClock::duration;
using SocketId = std::uint32_t;

enum class IceState : std::uint8_t { New, Checking, Connected, Disconnected, Failed, Closed };
std::string_view state_name(IceState s);

struct IceCoreConfig {
  std::string local_ufrag;  // at least 4 characters (RFC 8445 section 5.3)
  std::string local_pwd;    // at least 22 characters
  std::uint64_t tie_breaker = 0;
  // Pacing of new checks (Ta) and the first retransmission timeout; a check
  // is sent at most `max_sends` times, the timeout doubling up to 1.6 s.
  IceDuration check_interval = std::chrono::milliseconds(20);
  IceDuration rto = std::chrono::milliseconds(200);
  int max_sends = 7;
  // How long the controlling side waits after the first valid pair for a
  // better one before it nominates.
  IceDuration nomination_wait = std::chrono::milliseconds(300);
  // Consent checks on the selected pair.
  IceDuration keepalive = std::chrono::seconds(2);
  // Nothing heard on the selected pair for this long: Disconnected, then
  // Failed. While checking: no valid pair this long after the last remote
  // candidate arrived (or the start) is Failed.
  IceDuration disconnected_timeout = std::chrono::seconds(5);
  IceDuration failed_timeout = std::chrono::seconds(13);
};

struct IceTransmit {
  SocketId socket = 0;
  turn::Address to;
  std::vector<std::uint8_t> data;
};

struct SelectedPair {
  Candidate local;
  Candidate remote;
  SocketId socket = 0;
  // The least round trip of this pair's answered checks (request to
  // success response, checks sent once only: a retransmitted one is
  // ambiguous); nothing before the first such answer.
  std::optional<IceDuration> min_rtt;
};

namespace ice_event {
struct LocalCandidate {
  Candidate candidate;
};
struct StateChanged {
  IceState state;
};
}  // namespace ice_event
using IceEvent = std::variant<ice_event::LocalCandidate, ice_event::StateChanged>;

// What became of one inbound datagram.
enum class Inbound : std::uint8_t { Stun, AppData, Dropped };

// The local preference of the host candidate on the `index`-th host socket
// (0 first): the sockets in their order, those on a loopback address below
// all others. A loopback pair works only when both agents share a machine,
// where a pair of their other addresses works as well; ranked first, it
// held up every nomination between two machines until the wait for a
// better pair ran out.
std::uint16_t host_local_preference(const turn::Address& base, std::size_t index);

class IceAgentCore {
 public:
  IceAgentCore(IceCoreConfig config, turn::RandomFill random);

  const std::string& local_ufrag() const { return config_.local_ufrag; }
  const std::string& local_pwd() const { return config_.local_pwd; }

  // A host socket bound to `base`: one host candidate (reported as an event).
  void add_host(SocketId socket, const turn::Address& base, std::uint16_t local_preference);
  // A TURN allocation: one relayed candidate with `related` (the client's
  // own socket address) as related address.
  void add_relay(SocketId socket, const turn::Address& relayed, const turn::Address& related,
                 std::uint16_t local_preference);
  // Asks `server` for this host socket's reflexive address (Binding
  // requests, retransmitted); the answer becomes a srflx candidate.
  void gather_reflexive(SocketId socket, const turn::Address& server, IceTime now);
  // True while reflexive requests are outstanding.
  bool gathering() const { return !gathers_.empty(); }

  // A remote candidate (trickled). A known address keeps its candidate,
  // except that a peer-reflexive one (learnt from a check) takes the
  // signalled candidate's kind, priority and foundation: the selected pair
  // and remote_candidates() then show the address as the peer named it.
  void add_remote(const Candidate& c, IceTime now);

  // Starts the checks with the peer's credentials, in the given role.
  void start(bool controlling, std::string remote_ufrag, std::string remote_pwd, IceTime now);
  void close();

  Inbound handle_datagram(SocketId socket, const turn::Address& from,
                          std::span<const std::uint8_t> data, IceTime now);
  void handle_timeout(IceTime now);

  std::optional<IceTransmit> poll_transmit();
  std::optional<IceEvent> poll_event();
  std::optional<IceTime> poll_timeout() const;

  IceState state() const { return state_; }
  bool controlling() const { return controlling_; }
  std::optional<SelectedPair> selected() const;
  // The selected pair's socket (cheaper than selected()).
  std::optional<SocketId> selected_socket() const;
  const std::vector<Candidate>& local_candidates() const { return locals_view_; }
  std::vector<Candidate> remote_candidates() const;
  // The selected pair's remote address.
  std::optional<turn::Address> selected_remote() const;

 private:
  enum class PairState : std::uint8_t { Waiting, InProgress, Succeeded, Failed };
  struct Local {
    Candidate cand;
    SocketId socket;
    bool pairs;  // takes part in pairs (host, relay, prflx)
  };
  struct Remote {
    Candidate cand;
  };
  struct Pair {
    std::size_t local, remote;
    std::uint64_t priority;
    PairState state = PairState::Waiting;
    bool nominated = false;       // USE-CANDIDATE seen (controlled) or sent and answered
    bool nominating = false;      // a check with USE-CANDIDATE is in flight
    std::optional<IceDuration> min_rtt;
  };
  struct Transaction {
    turn::TransactionId id;
    std::size_t pair;
    std::vector<std::uint8_t> raw;
    int sends = 0;
    IceDuration rto;
    IceTime next;
    IceTime first_sent;
    bool use_candidate = false;
    bool keepalive = false;
    bool resent_early = false;  // sent again when the peer's check came first
  };
  struct Gather {
    turn::TransactionId id;
    SocketId socket;
    turn::Address server;
    std::vector<std::uint8_t> raw;
    int sends = 0;
    IceDuration rto;
    IceTime next;
  };

  std::uint64_t pair_priority(const Candidate& l, const Candidate& r) const;
  void add_local(Candidate c, SocketId socket, bool pairs);
  std::size_t add_remote_internal(const Candidate& c);
  void pair_local(std::size_t li);
  void pair_remote(std::size_t ri);
  void add_pair(std::size_t li, std::size_t ri);
  void reprioritise();
  void send_check(std::size_t pair, bool use_candidate, bool keepalive, IceTime now);
  void handle_request(SocketId socket, const turn::Address& from, const turn::Message& m,
                      IceTime now);
  void handle_response(SocketId socket, const turn::Address& from, const turn::Message& m,
                       IceTime now);
  void pair_succeeded(std::size_t p, bool use_candidate, IceTime now);
  void select(std::size_t p, IceTime now);
  void set_state(IceState s);
  // Fails the agent once the failed timeout has run out (since the selected
  // pair was last heard from, or since the checks began); true when failed.
  bool expire(IceTime now);
  void maybe_nominate(IceTime now);
  bool nominating() const;
  std::optional<std::size_t> find_pair(SocketId socket, const turn::Address& remote) const;
  std::optional<std::size_t> local_for_socket(SocketId socket) const;
  void transmit(SocketId socket, const turn::Address& to, std::vector<std::uint8_t> data);

  IceCoreConfig config_;
  turn::RandomFill random_;
  bool started_ = false;
  bool controlling_ = false;
  std::string remote_ufrag_, remote_pwd_;
  IceState state_ = IceState::New;
  std::vector<Local> locals_;
  std::vector<Candidate> locals_view_;
  std::vector<Remote> remotes_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;
  std::vector<Transaction> txs_;
  std::vector<Gather> gathers_;
  std::deque<IceTransmit> out_;
  std::deque<IceEvent> events_;
  std::optional<std::size_t> selected_;
  std::optional<IceTime> next_check_;
  std::optional<IceTime> nominate_at_;
  IceTime checking_since_{};
  IceTime last_heard_{};
  IceTime next_keepalive_{};
};

// The lanes of a relayed selected pair: further TURN allocations of both
// sides on the same servers, paired one to one so that each lane has a relay
// of its own at each end (a TURN server relays every allocation through
// receive buffers of its own size). Both sides compute the same pairs from
// what they know: the relayed candidates other than the selected pair's, of
// the selected local and remote relay's IP address, each side's sorted by
// address; the i-th local one goes with the i-th remote one. The dialer's
// local list is the listener's remote list and the other way round, so
// lane i joins the same two allocations at both ends. Indices into `local`
// and `remote`; nothing when the selected pair is not relayed at both ends.
// Pure.
std::vector<std::pair<std::size_t, std::size_t>> relay_lane_pairs(const SelectedPair& selected,
                                                                  std::span<const Candidate> local,
                                                                  std::span<const Candidate> remote);

}  // namespace zorva::nat
