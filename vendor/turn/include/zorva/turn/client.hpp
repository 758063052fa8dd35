// TURN client (RFC 5766 over UDP, long-term credentials of RFC 5389): one
// allocation on one TURN server, for the ICE agent's relay candidate.
//
// Use:
//   auto client = co_await TurnClient::create(executor, config);   // binds, resolves
//   auto relay = co_await client->allocate();                      // relayed address
//   relay->local_addr();                                           // the relay candidate
//   client->local_addr();                                          // its related address
//   co_await relay->send_to(bytes, peer);
//   auto packet = co_await relay->recv_from();                     // peer datagrams
//   co_await relay->close();  co_await client->close();      // allocation given back
//
// The first datagram to a new peer IP waits for a CreatePermission; later ones
// go out at once, as Send indications until the peer's channel is bound and as
// ChannelData after. The allocation is refreshed every half lifetime and the
// permissions every 120 s in the background: no refresh or channel bind ever
// holds up a send or a receive. Only the TURN server's datagrams are handled;
// anything else arriving on the socket, and anything malformed, is dropped.
//
// Threading: all calls may come from any executor or thread; the client runs
// its own work on a strand of the executor given to `create`. Handles are
// cheap copies of one shared client. When the last copy of a relay
// connection is gone its refreshes stop (no Refresh is sent; the allocation
// expires at the server); when the last handle of the client and of its
// relay connection is gone, the client shuts down and closes its socket.
//
// Errors are zorva::Error values whose text is a TurnError display text and
// whose code is the TurnErrorKind (see turn_error.hpp), for example
// "transaction closed", "try again", "only one Allocate() caller is allowed",
// "Allocate error response (error 401: Unauthorized)",
// "CreatePermission error response (error 403: Forbidden IP)",
// "already closed". A request the server never answers is sent 7 times and
// given up after about 7.8 s (default rto_ms): a CreatePermission then fails
// the waiting sends with "ErrAllRetransmissionsFailed <transaction key>", an
// Allocate with "attribute not found".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <zorva/core/result.hpp>
#include <zorva/turn/address.hpp>
#include <zorva/turn/stats.hpp>

namespace zorva::rt {
template <class T>
class Channel;  // <zorva/core/rt.hpp>
}  // namespace zorva::rt

namespace zorva::turn {

struct TurnClientConfig {
  std::string turn_server_addr;  // "host:port" (IPv6 literal in brackets)
  std::string username;          // long-term credential
  std::string password;
  std::string realm;             // initial realm; the server's replaces it
  std::uint16_t rto_ms = 0;      // first retransmission timeout; 0 selects 200 ms
  // Where the client's UDP socket binds; the server name is resolved in this
  // address's family.
  std::string local_addr = "0.0.0.0:0";
  std::chrono::milliseconds permission_refresh{std::chrono::seconds(120)};
  std::chrono::milliseconds binding_refresh{std::chrono::seconds(300)};
};

// How long RelayConnection::close waits for the server's answer by default:
// a few retransmissions of the first timeout.
inline constexpr std::chrono::milliseconds kReleaseWait{1500};

// One relayed datagram: at most 16 KiB, and the peer it came from.
struct InboundPacket {
  std::vector<std::uint8_t> data;
  Address from;
};

namespace detail {
class ClientImpl;
struct ClientHandle;
struct RelayHandle;
}  // namespace detail

// How one peer's datagrams can travel without the client's strand once its
// channel is bound: as ChannelData frames (RFC 5766 section 11.4) written
// straight to the client's socket, and read from it by whoever took the
// reading over (RelayConnection::hand_over_reading).
struct ChannelRoute {
  int fd = -1;             // the client's UDP socket; the client owns it (dup to keep)
  Address server;          // where frames go and come from
  std::uint16_t number = 0;
};

// The datagram socket of one allocation.
class RelayConnection {
 public:
  // The relayed transport address (what peers send to).
  Address local_addr() const;

  // Sends one datagram to `peer` through the server. Returns the bytes written
  // to the server for it (the whole Send indication or ChannelData frame).
  // Fails with the TURN error that stopped it, e.g. the CreatePermission's
  // error answer, "try again" after three 438 answers, or "transaction
  // closed" after the client's close. The bytes are copied before the first
  // suspension.
  boost::asio::awaitable<Result<std::size_t>> send_to(std::span<const std::uint8_t> data, Address peer);

  // The next relayed datagram, waiting for one; "already closed" once the
  // client is closed and the queued datagrams are read. The queue holds up
  // to 65536 datagrams; more are dropped.
  boost::asio::awaitable<Result<InboundPacket>> recv_from();

  // The same queue as a channel, for loops that wait with a deadline
  // (`recv_until`/`recv_for` never lose a datagram to a timeout). It is
  // closed by the client's close; nobody else may close or send on it.
  std::shared_ptr<rt::Channel<InboundPacket>> packets() const;

  // Stops the refreshes and asks the server to end the allocation (a Refresh
  // with LIFETIME 0, sent again with the server's new nonce after a 438),
  // then waits up to `most` for the server's answer. True when the server
  // answered within it (the allocation is gone there); false when it did
  // not, nothing is allocated, or the client is closed. The request is
  // retransmitted until the client's close, so close the client only after
  // this returns. May be called twice.
  boost::asio::awaitable<bool> close(std::chrono::milliseconds most = kReleaseWait);

  boost::asio::awaitable<TurnClientStats> stats() const;

  // The route of `peer` while its channel is bound (or being refreshed);
  // nothing otherwise, and then send_to carries its datagrams. Any thread,
  // never waits.
  std::optional<ChannelRoute> channel_route(const Address& peer) const;
  // Frames went to `peer` over its route: traffic for the channel's refresh
  // rule (a binding older than the refresh period is bound again). Any
  // thread, never waits; once a second or so is enough.
  void note_route_traffic(const Address& peer);
  // The client's UDP socket (the client owns it: dup it to keep it).
  int native_socket() const;
  // A reader on another thread takes over the client's socket: the client
  // stops reading it, and the reader hands back (`inject`) every datagram
  // that is not its route's own ChannelData. `resume_reading` gives it
  // back. Any thread, never waits.
  void hand_over_reading();
  void resume_reading();
  void inject(std::span<const std::uint8_t> datagram, const Address& from);

 private:
  friend class TurnClient;
  RelayConnection(std::shared_ptr<detail::RelayHandle> h, Address relayed)
      : handle_(std::move(h)), relayed_(relayed) {}
  std::shared_ptr<detail::RelayHandle> handle_;
  Address relayed_;
};

class TurnClient {
 public:
  // Binds the UDP socket, resolves the server and starts reading. Fails with
  // the socket's or the resolver's error.
  static boost::asio::awaitable<Result<TurnClient>> create(boost::asio::any_io_executor executor,
                                                           TurnClientConfig config);

  // The bound UDP socket's address (the relay candidate's related address).
  Address local_addr() const;
  // The resolved server address.
  Address server_addr() const;

  // The Allocate exchange (unauthenticated request, the server's 401
  // challenge, the authenticated request). At most one allocation per
  // client: "only one Allocate() caller is allowed" while one is held or in
  // progress. After close: "transaction closed".
  boost::asio::awaitable<Result<RelayConnection>> allocate();

  // Stops reading, ends the relay connection's read queue and fails every
  // waiting operation with "transaction closed". The socket stays open for
  // the relay connection's close. Idempotent.
  boost::asio::awaitable<void> close();

  boost::asio::awaitable<TurnClientStats> stats() const;

 private:
  explicit TurnClient(std::shared_ptr<detail::ClientHandle> h) : handle_(std::move(h)) {}
  std::shared_ptr<detail::ClientHandle> handle_;
};

}  // namespace zorva::turn
