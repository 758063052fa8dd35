// The hub's rooms by transfer code: at most one member per role, pairing,
// fan-out hand-over, leaving and forwarding. Every operation is one short
// critical section under the rooms lock that only looks up, inserts, removes
// and queues frames without waiting.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zorva/core/rt.hpp>
#include <zorva/signal/envelope.hpp>

#include "lib/keyed_hash.hpp"
#include "session/out_queue.hpp"

namespace zorva::server {

using signal::SignalRole;

inline SignalRole other_role(SignalRole r) {
  return r == SignalRole::Sender ? SignalRole::Receiver : SignalRole::Sender;
}

// K, "#", then 32 lowercase hex digits of 16 random bytes.
std::string subroom_code(std::string_view code);
// True when `code` has the sub-room form with a parent of at most `max_parent` bytes.
bool is_subroom_code(std::string_view code, std::size_t max_parent);

struct JoinOutcome {
  enum class Kind { Joined, InUse, Assigned } kind = Kind::Joined;
  bool paired = false;
  std::string subroom;  // Assigned
};

class Rooms {
 public:
  JoinOutcome join(const std::string& code, SignalRole role, bool allow_fanout, const OutSender& own);
  // After a fan-out sender's join paired its room: moves a waiting live
  // receiver into a new sub-room (both get the assign frame). True when moved.
  bool fanout_handover(const std::string& code, const OutSender& own);
  // Queues the peer-joined frame on every member of the room (`relays`:
  // whether the hub's data relay is on).
  void notify_paired(const std::string& code, bool relays);
  // The member of `role` leaves if its slot still holds `own`; the other
  // member is told "bye"; an empty room is removed.
  void leave(const std::string& code, SignalRole role, const OutSender& own);
  // Queues `frame` on the member of `target`; dropped when there is none.
  void forward(const std::string& code, SignalRole target, OutFrame frame);

  std::size_t size() const;
  // Members present in the room of `code` (test view).
  std::vector<SignalRole> members(const std::string& code) const;
  bool fanout(const std::string& code) const;

 private:
  struct Room {
    std::array<std::optional<OutSender>, 2> members;
    bool fanout = false;
    std::size_t count() const { return (members[0] ? 1 : 0) + (members[1] ? 1 : 0); }
  };
  mutable std::mutex m_;
  std::unordered_map<std::string, Room, KeyedHash> rooms_;
};

// Farewells of sides that ended a transfer, by room code and the role that
// left, for that room's other role (see signal::Farewell): kept `ttl` after
// they arrived, at most `cap` at once (the oldest go first), and handed to
// every joiner of the other role meanwhile. A joiner of the same role
// starts anew: its role's farewell goes.
class Farewells {
 public:
  explicit Farewells(std::chrono::seconds ttl = std::chrono::minutes(15), std::size_t cap = 4096)
      : ttl_(ttl), cap_(cap) {}
  void put(const std::string& code, SignalRole from, std::string frame, rt::TimePoint now);
  // The farewell that a joiner of role `joiner` is owed, if any.
  std::optional<std::string> for_joiner(const std::string& code, SignalRole joiner, rt::TimePoint now);
  void drop(const std::string& code, SignalRole from);
  std::size_t size() const;

 private:
  struct Note {
    std::string frame;
    rt::TimePoint at;
  };
  void expire_locked(rt::TimePoint now);
  std::chrono::seconds ttl_;
  std::size_t cap_;
  mutable std::mutex m_;
  std::map<std::pair<std::string, int>, Note> notes_;
};

// Signed-in users' connections: those subscribed to tag events (at most 8
// per user, oldest first), and every signed-in one, subscribed or not (a
// user moving files in a room is online too). Stale queues are pruned
// whenever an entry is touched.
class UserConns {
 public:
  static constexpr std::size_t kMaxPerUser = 8;
  // A signed-in connection has started.
  void attach(const std::string& user, const OutSender& own);
  void subscribe(const std::string& user, const OutSender& own);
  // The connection has ended (or its user's registrations go): it is
  // neither subscribed nor online any more.
  void remove(const std::string& user, const OutSender& own);
  // Queues a copy of `frame` on every subscribed live connection of `user`.
  void push(const std::string& user, const std::string& frame);
  // Whether `user` has a live signed-in connection, subscribed or not.
  bool online(const std::string& user);
  // Drops every registration of `user`: its live connections get no more
  // events (until one subscribes again) and no longer count as online.
  void drop(const std::string& user);
  // The subscribed connections of `user`.
  std::size_t count(const std::string& user) const;

 private:
  using Senders = std::unordered_map<std::string, std::vector<OutSender>, KeyedHash>;
  // Whether `user` has a live sender in `map` (pruning the stale ones).
  static bool live_in(Senders& map, const std::string& user);
  mutable std::mutex m_;
  Senders map_;
  Senders present_;
};

}  // namespace zorva::server
