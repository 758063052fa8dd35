// The ICE agent: the protocol core of ice_agent_core.hpp on UDP sockets (one
// per local interface address) and TURN allocations (vendor TURN client).
//
// Use:
//   auto agent = co_await IceAgent::create(executor, settings);
//   agent->on_candidate(...); agent->on_state(...);
//   auto [ufrag, pwd] = agent->credentials();
//   co_await agent->gather();                      // trickles via on_candidate
//   agent->add_remote_candidate(c);                // as the peer's arrive
//   auto conn = co_await agent->dial(peer_ufrag, peer_pwd);   // or accept()
//   co_await conn->send(...); co_await conn->recv(...);
//
// Threading: every call may come from any task or thread. The handlers are
// called from the agent's own tasks, never under its lock, and must not block.
// The agent runs until `close()` or until the last handle (the agent or a
// connection made from it) is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/nat/ice_agent_core.hpp>
#include <zorva/nat/ice_candidate.hpp>
#include <zorva/transport/datagram_socket.hpp>

namespace zorva::nat {

struct IceAgentSettings {
  // The STUN server first (reflexive candidates), then TURN servers (one
  // allocation each, with the entry's username and credential).
  std::vector<IceUrl> urls;
  // Gather relayed candidates only.
  bool relay_only = false;
  // Unset keeps the core's defaults (5 s and 13 s).
  std::optional<std::chrono::milliseconds> disconnected_timeout;
  std::optional<std::chrono::milliseconds> failed_timeout;
  std::chrono::milliseconds keepalive{2000};
  // Local addresses to gather host candidates on; empty: every address of
  // every interface that is up (loopback included, link-local left out).
  std::vector<std::string> interface_ips;
  // Bytes of received datagrams a connection holds for its reader; more are
  // dropped (a flooding peer cannot grow memory without bound).
  std::size_t inbound_cap_bytes = 8u << 20;
  // TURN allocations per TURN server, each a relayed candidate of its own.
  // The checks select one pair as usual; on a relayed pair the others are
  // lanes (IceConnection::lane_sockets), and what arrives on them once
  // connected is theirs, not the connection's. The first per server is made
  // at once; the others once the peer's first relayed candidate has arrived
  // (a server that grants fewer leaves fewer lanes), and they are released
  // when a pair that is not relayed is selected or when they end up in no
  // lane (IceConnection::release_unused_lanes).
  std::size_t relay_lanes = 1;
};

class IceAgent;

// Why a TURN server gave this side no relayed address.
struct TurnTrouble {
  enum class Kind : std::uint8_t {
    NoAnswer,            // a request went unanswered after every retransmission
    CredentialsRefused,  // it refused the authenticated Allocate with 401 (or 441)
    Refused,             // it refused the Allocate otherwise (a quota, a forbidden address)
    Unusable,            // its name did not resolve, or no socket could be made for it
  };
  Kind kind = Kind::NoAnswer;
  std::string server;  // "turn:" + host:port
  std::string detail;  // "error 401" for a refusal; the TURN client's text when Unusable; else empty
  friend bool operator==(const TurnTrouble&, const TurnTrouble&) = default;
};

// The trouble of an Allocate on `url` that failed with `error`, read from
// the TURN client's counters of that client (`unanswered` requests given up,
// `refusal`: the ERROR-CODE of the answer that refused the Allocate, 0 for
// none); `created` false when the client itself could not be made.
TurnTrouble turn_trouble(const IceUrl& url, const Error& error, bool created, std::uint64_t unanswered,
                         int refusal);

// The established connection: datagrams on the selected pair.
class IceConnection {
 public:
  explicit IceConnection(std::shared_ptr<IceAgent> agent) : agent_(std::move(agent)) {}
  // The next datagram, cut to `buf`. Fails with "ice agent closed" once the
  // agent is closed and the queued datagrams are read, and with "ice:
  // connection lost" once the connected pair has failed (nothing heard from
  // the peer for the failed timeout).
  boost::asio::awaitable<Result<std::size_t>> recv(std::span<std::uint8_t> buf);
  // A datagram that has already arrived, without waiting; nothing when none has.
  std::optional<std::size_t> try_recv(std::span<std::uint8_t> buf);
  // Whether the connected pair has failed: nothing was heard from the peer
  // for the failed timeout (not once the agent was closed). Any thread.
  bool lost() const;
  // Sends one datagram on the selected pair without waiting. Fails with
  // "ice: not connected" once the pair is gone, "ice agent closed" after close.
  boost::asio::awaitable<Result<std::size_t>> send(std::span<const std::uint8_t> data);
  // Sends `data` as datagrams of `segment` bytes (the last may be shorter;
  // 0 or >= data.size(): one datagram) on the selected pair without waiting,
  // in one system call where it can: the bytes taken, a whole number of
  // datagrams, fewer than all when the socket's buffer is full. Fails as
  // `send` does.
  Result<std::size_t> try_send(std::span<const std::uint8_t> data, std::size_t segment);
  // Most datagrams one try_send passes to the kernel in one call.
  static constexpr std::size_t kMaxBurst = 64;
  const std::shared_ptr<IceAgent>& agent() const { return agent_; }

  // A datagram socket on the selected pair's own kernel socket, for a
  // reader and writer on one other thread (the QUIC endpoint's): the host
  // socket of a direct pair, or the TURN client's socket of a relayed one
  // (its datagrams as ChannelData once the pair's channel is bound; Send
  // indications through the agent until then). It reads that socket itself,
  // leaving each application datagram where the kernel put it, and hands
  // everything else (checks, keep-alives, the TURN server's answers) to the
  // agent or the TURN client, which stop reading the socket while it lives.
  // Every datagram seems to come from `peer_alias`; sends go to the pair's
  // peer whatever their address. Its receive fails once the agent is closed,
  // and with "ice: connection lost" once the connected pair has failed.
  // Nothing when there is no selected pair.
  std::unique_ptr<transport::DatagramSocket> direct_socket(const transport::SocketAddress& peer_alias);

  // Sockets like direct_socket's on the lanes of a relayed selected pair
  // (relay_lane_pairs in ice_agent_core.hpp: each lane joins another
  // allocation of this side to another of the peer's), in lane order, each
  // allocation in one lane at most: a later call gives the lanes that the
  // peer's candidates that arrived since then make possible. Empty when the
  // pair is not relayed or either side has no further allocation on the
  // same server (a peer that makes one per server).
  std::vector<std::unique_ptr<transport::DatagramSocket>> lane_sockets(const transport::SocketAddress& peer_alias);
  // The other end of lanes the peer opens: the socket of the next further
  // allocation of this side on which the peer's first datagram arrived (from
  // whichever of its allocations), with that allocation of the peer's as its
  // peer; nullptr once `deadline` has passed or the agent is closed. Needs
  // none of the peer's candidates, which may still be on their way.
  boost::asio::awaitable<std::unique_ptr<transport::DatagramSocket>> next_lane_socket(
      const transport::SocketAddress& peer_alias, std::chrono::steady_clock::time_point deadline);
  // The lanes are settled (the link above has set up what it will): the
  // allocations made for lanes that are in none go back to the TURN server
  // now, and each further one as its lane closes.
  void release_unused_lanes();

 private:
  std::shared_ptr<IceAgent> agent_;
};

namespace detail {
struct IceAgentImpl;
}

class IceAgent : public std::enable_shared_from_this<IceAgent> {
 public:
  using CandidateHandler = std::function<void(const Candidate*)>;
  using StateHandler = std::function<void(IceState)>;

  // Draws the local credentials and tie-breaker; binds nothing yet.
  static boost::asio::awaitable<Result<std::shared_ptr<IceAgent>>> create(
      boost::asio::any_io_executor executor, IceAgentSettings settings);
  ~IceAgent();

  // Register before gather(): every local candidate, then once nullptr when
  // gathering has ended; every state change.
  void on_candidate(CandidateHandler h);
  void on_state(StateHandler h);

  // (ufrag, pwd)
  std::pair<std::string, std::string> credentials() const;

  // Binds the host sockets, asks the STUN server and starts the TURN
  // allocations (relay_lanes per TURN server); completes once the host candidates are out
  // (reflexive and relayed ones follow). Fails with the socket error when no
  // host socket binds (and no TURN server is configured).
  boost::asio::awaitable<Status> gather();

  static Result<Candidate> parse_candidate(std::string_view text) { return Candidate::parse(text); }
  void add_remote_candidate(const Candidate& c);

  // Runs the checks as controlling (dial) or controlled (accept) side until a
  // pair is selected. Fails with "ice: connectivity checks failed" when the
  // agent reaches the failed state, "ice agent closed" after close and
  // "ice: connect already called" on a second call.
  boost::asio::awaitable<Result<std::shared_ptr<IceConnection>>> dial(std::string ufrag, std::string pwd);
  boost::asio::awaitable<Result<std::shared_ptr<IceConnection>>> accept(std::string ufrag, std::string pwd);

  // The TURN servers that gave this side no relayed address so far (their
  // first allocation failed), in the order the failures came.
  std::vector<TurnTrouble> turn_troubles() const;

  std::optional<SelectedPair> selected_pair() const;
  // The TURN server of the selected pair's allocation: nothing when the
  // pair's local candidate is not relayed (or nothing is selected).
  std::optional<turn::Address> selected_turn_server() const;
  IceState state() const;
  std::vector<Candidate> local_candidates() const;

  // Ends checks, sockets and allocations. Idempotent.
  boost::asio::awaitable<void> close();

  // Internal.
  explicit IceAgent(std::shared_ptr<detail::IceAgentImpl> impl) : impl_(std::move(impl)) {}
  const std::shared_ptr<detail::IceAgentImpl>& impl() const { return impl_; }

 private:
  boost::asio::awaitable<Result<std::shared_ptr<IceConnection>>> connect(bool controlling,
                                                                          std::string ufrag,
                                                                          std::string pwd);
  std::shared_ptr<detail::IceAgentImpl> impl_;
};

// Closes every ICE agent of this process (IceAgent::close), for a program
// that ends with agents still held (a transfer told to stop, a link not yet
// let go): their allocations are given back in tasks of their own, which
// turn_allocations_released then waits for. Any thread.
void release_turn_allocations();

// Waits, at most `most`, until every TURN allocation this process made has
// been given back to its server (a Refresh of lifetime 0 sent) or dropped:
// an agent that ends gives its allocations back in tasks of its own, which a
// program that exits right after its transfer would otherwise end first,
// leaving them held at the server (against its quotas and ports) until
// their lifetime runs out. True when none is held any more.
boost::asio::awaitable<bool> turn_allocations_released(std::chrono::milliseconds most);
// The same wait, blocking: any thread but the runtime's.
bool wait_turn_allocations_released(std::chrono::milliseconds most);

}  // namespace zorva::nat
