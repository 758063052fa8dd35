// The TURN client's protocol core (RFC 5766 over UDP, long-term credentials of
// RFC 5389): one allocation, its permissions and channel bindings, their
// refreshes, and the STUN transactions behind them. Pure: it is fed commands,
// datagrams and the time, and hands back datagrams for the server, events and
// one deadline. It never reads a clock or touches a socket; one caller at a
// time (the shell runs it on one strand).
//
// Polling order after every input: drain poll_transmit(), then poll_event(),
// then re-arm the timer from poll_timeout().
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <zorva/turn/address.hpp>
#include <zorva/turn/stats.hpp>
#include <zorva/turn/stun.hpp>
#include <zorva/turn/turn_error.hpp>

#include "client/transaction.hpp"

namespace zorva::turn {

template <class T>
using TurnResult = Expected<T, TurnError>;

struct TurnCoreConfig {
  Address server;  // the TURN server; only its datagrams are accepted
  std::string username;
  std::string password;
  std::string realm;  // replaced by the server's during allocation
  std::uint16_t rto_ms = 0;  // 0 selects 200
  std::chrono::milliseconds permission_refresh{std::chrono::seconds(120)};
  std::chrono::milliseconds binding_refresh{std::chrono::seconds(300)};
  RandomFill random;  // transaction IDs
};

// Relayed payloads longer than this are dropped on arrival: room for the
// 16,250-byte QUIC packets of paths whose routes are all local.
inline constexpr std::size_t kMaxRelayedPayload = 16'384;

enum class BindingState : std::uint8_t { Idle, Requesting, Bound, Refreshing, Failed };

struct ChannelBinding {
  std::uint16_t number = 0;
  BindingState state = BindingState::Idle;
  Address peer_addr;
  Instant refreshed_at{};
};

// Channel bindings by number and by the peer's address text.
class BindingTable {
 public:
  const ChannelBinding* find(const Address& peer) const;
  ChannelBinding* find_mut(const Address& peer);
  // A new Idle binding with the next free number (numbers run from 0x4000 to
  // 0x7FFF and wrap; numbers still bound are skipped while any is free).
  ChannelBinding& create(const Address& peer, Instant now);
  void remove(const Address& peer);
  // The peer bound to a channel number, whatever the binding's state.
  std::optional<Address> peer_of(std::uint16_t number) const;
  // Peers whose channel carries ChannelData now (Bound or Refreshing).
  std::vector<std::pair<Address, std::uint16_t>> usable() const;
  std::uint16_t next_number() const { return next_number_; }
  void set_next_number(std::uint16_t n) { next_number_ = n; }
  std::size_t size() const { return by_addr_.size(); }

 private:
  std::map<std::uint16_t, std::string> by_number_;
  std::unordered_map<std::string, ChannelBinding> by_addr_;
  std::uint16_t next_number_ = 0x4000;
};

struct AllocationInfo {
  Address relayed;
  std::chrono::seconds lifetime{0};
};

namespace event {
struct AllocateFinished {
  TurnResult<AllocationInfo> result;
};
// A send that waited for its permission: the frame to write to the server, or
// why it cannot go.
struct SendReady {
  std::uint64_t id = 0;
  TurnResult<std::vector<std::uint8_t>> frame;
};
struct Relayed {
  Address from;
  std::vector<std::uint8_t> data;
};
struct Log {
  std::string line;  // starts with "[turn] "
};
// The Refresh with LIFETIME 0 of close_relay has ended: the server answered
// it (`answered`; with success or an error other than 438), or it was given
// up or closed unanswered.
struct Released {
  bool answered = false;
};
}  // namespace event
using Event = std::variant<event::AllocateFinished, event::SendReady, event::Relayed, event::Log, event::Released>;

struct Transmit {
  Address to;
  std::vector<std::uint8_t> bytes;
};

// What send_to decided: a frame to write now, or a pending send whose
// SendReady event follows.
struct SendFrame {
  std::vector<std::uint8_t> bytes;
};
struct SendPending {
  std::uint64_t id = 0;
};
using SendStep = std::variant<SendFrame, SendPending>;

class TurnCore {
 public:
  explicit TurnCore(TurnCoreConfig config);

  // Starts the two-step Allocate exchange (unauthenticated request, then the
  // authenticated one with the server's realm and nonce). AllocateFinished
  // follows. Fails with "only one Allocate() caller is allowed" while an
  // allocation is held or in progress, "transaction closed" after close().
  TurnResult<void> start_allocate(Instant now);

  // One datagram to a peer through the allocation. A peer IP without a granted
  // permission first gets a CreatePermission (three attempts when the server
  // answers 438); the datagram then goes out as a Send indication until the
  // peer's channel is bound, and as ChannelData after.
  TurnResult<SendStep> send_to(const Address& peer, std::span<const std::uint8_t> data, Instant now);

  // Datagrams went to `peer` as ChannelData without send_to (a reader and
  // writer on another thread took its channel's route): the same refresh
  // rule as a send applies, a Bound binding older than the refresh period
  // is bound again.
  void note_channel_traffic(const Address& peer, Instant now);

  // Ends the allocation: stops both refresh timers and sends a Refresh with
  // LIFETIME 0 (again with the new nonce after a 438 answer, three attempts
  // in all); Released follows once it has ended. False, and nothing sent,
  // when no allocation is held (no Released follows).
  bool close_relay(Instant now);
  // Stops both refresh timers and nothing else (the relay connection was
  // dropped without close: the allocation expires at the server).
  void stop_refreshes();
  // Closes the client: every open transaction ends with "transaction closed",
  // pending sends fail, inbound datagrams are no longer handled. Idempotent.
  void close();

  void handle_datagram(std::span<const std::uint8_t> data, const Address& from, Instant now);
  void handle_timeout(Instant now);

  std::optional<Transmit> poll_transmit();
  std::optional<Event> poll_event();
  std::optional<Instant> poll_timeout() const;

  // State, for the shell and tests.
  std::optional<Address> relayed_address() const;
  const std::string& realm() const { return realm_; }
  const std::string& nonce() const { return nonce_; }
  std::chrono::seconds lifetime() const { return lifetime_; }
  const BindingTable& bindings() const { return bindings_; }
  BindingTable& bindings_for_test() { return bindings_; }
  bool permission_granted(const Address& peer) const;
  std::size_t open_transactions() const { return transactions_.size(); }
  bool closed() const { return closed_; }
  const TurnClientStats& stats() const { return stats_; }

 private:
  enum class AllocState { Idle, Challenge, Authenticate, Allocated };

  struct PendingSend {
    std::uint64_t id = 0;
    Address peer;
    std::vector<std::uint8_t> data;
  };
  struct Permission {
    bool granted = false;
    bool in_flight = false;
    std::vector<PendingSend> waiting;
  };

  struct AllocateChallenge {};
  struct AllocateAuth {};
  struct RefreshAllocation {
    std::uint32_t lifetime_s = 0;
    int attempt = 1;
  };
  struct CloseRefresh {
    int attempt = 1;
  };
  struct CreatePermission {
    std::vector<Address> peers;
    bool refresh = false;
    int attempt = 1;
  };
  struct ChannelBindTx {
    Address peer;
    std::uint16_t number = 0;
  };
  using Purpose = std::variant<AllocateChallenge, AllocateAuth, RefreshAllocation, CloseRefresh,
                               CreatePermission, ChannelBindTx>;
  using Tx = Transaction<Purpose>;

  // An answer, or a give-up (no message, the give-up error set).
  struct Answer {
    Message msg;
    std::optional<TurnError> gave_up;
    bool closed = false;
  };

  Message new_request(std::uint16_t method);
  void add_auth(Message& m);
  void start_transaction(Message m, Purpose purpose, Instant now);
  void finish(Tx tx, Answer answer, Instant now);

  void on_allocate_challenge(const Answer& a, Instant now);
  void on_allocate_auth(const Answer& a, Instant now);
  void on_refresh(const RefreshAllocation& p, const Answer& a, Instant now);
  void on_create_permission(const CreatePermission& p, const Answer& a, Instant now);
  void on_channel_bind(const ChannelBindTx& p, const Answer& a, Instant now);

  void send_create_permission(std::vector<Address> peers, bool refresh, int attempt, Instant now);
  void send_refresh(std::uint32_t lifetime_s, int attempt, bool wait, Instant now);
  void on_close_refresh(const CloseRefresh& p, const Answer& a, Instant now);
  void send_channel_bind(const Address& peer, std::uint16_t number, Instant now);
  TurnResult<std::vector<std::uint8_t>> frame_for(const Address& peer, std::span<const std::uint8_t> data,
                                                  Instant now);
  // The binding's refresh step of a send: true when ChannelData may go.
  bool channel_step(ChannelBinding& b, const Address& peer, Instant now);
  // Turns an answer into success or the error the callers report.
  std::optional<TurnError> answer_error(const Answer& a, bool handle_stale_nonce);
  void update_nonce(const Message& m);
  void log_refresh_failure(bool allocation, const std::string& why);
  void handle_stun(std::span<const std::uint8_t> data, Instant now);
  void handle_channel_data(std::span<const std::uint8_t> data);
  void deliver(const Address& from, std::span<const std::uint8_t> payload);

  TurnCoreConfig cfg_;
  std::string realm_;
  std::string nonce_;
  std::vector<std::uint8_t> integrity_;
  AllocState alloc_ = AllocState::Idle;
  Address relayed_;
  std::chrono::seconds lifetime_{0};
  std::optional<Instant> allocation_refresh_at_;
  std::optional<Instant> permission_refresh_at_;
  std::chrono::milliseconds allocation_period_{0};
  bool allocation_refresh_failing_ = false;
  bool permission_refresh_failing_ = false;
  bool relay_closed_ = false;
  bool closed_ = false;

  TransactionTable<Purpose> transactions_;
  std::map<std::string, Permission> permissions_;  // by peer IP text
  BindingTable bindings_;
  std::uint64_t next_send_id_ = 1;

  TurnClientStats stats_;
  std::deque<Transmit> transmits_;
  std::deque<Event> events_;
};

}  // namespace zorva::turn
