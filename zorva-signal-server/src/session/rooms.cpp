/*
 * Pairs connections by transfer code, keeps the parting frames of sides that left, and tracks the
 * connections of each user. A join fills its role's slot, is refused or, in a fan-out room, sends
 * the receiver to a fresh sub-room. Each class has its own mutex and queues frames under it
 * without waiting. The stored OutSenders are shared producer handles, so an entry left in place
 * keeps its queue from closing on the producers' side.
 */
#include "session/rooms.hpp"

#include <sodium.h>

#include <algorithm>

#include "session/frames.hpp"

namespace zorva::server {

namespace {
// Indexes the two-element members array, so the role values must be 0 and 1; Rooms::members casts
// the index back to a role.
std::size_t idx(SignalRole r) { return static_cast<std::size_t>(r); }
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
}  // namespace

std::string subroom_code(std::string_view code) {
  // A function-local static runs sodium_init once, before the first random bytes are drawn, even
  // when several threads arrive together.
  static const int init = sodium_init();
  (void)init;
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(code);
  out += '#';
  for (unsigned char c : b) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool is_subroom_code(std::string_view code, std::size_t max_parent) {
  // 33 is the "#" plus 32 hex digits. The test comes first because the unsigned subtraction below
  // would wrap on a shorter code. A 36-byte code gives parent 3, so code[3] must be "#".
  if (code.size() < 33) return false;
  std::size_t parent = code.size() - 33;
  if (parent > max_parent || code[parent] != '#') return false;
  return std::all_of(code.begin() + static_cast<std::ptrdiff_t>(parent) + 1, code.end(), is_lower_hex);
}

JoinOutcome Rooms::join(const std::string& code, SignalRole role, bool allow_fanout, const OutSender& own) {
  std::lock_guard lk(m_);
  // Creates the room when the code is new. No empty room is left behind: both early returns need a
  // member already present, and otherwise the joiner takes its slot.
  Room& room = rooms_[code];
  auto& sender = room.members[idx(SignalRole::Sender)];
  // With a live fan-out sender, a receiver never takes the parent's slot, even a free one. The
  // sender gets the assign frame here, while the receiver's side learns the sub-room from the
  // returned outcome.
  if (role == SignalRole::Receiver && room.fanout && room.count() > 0 && sender && !sender->stale()) {
    JoinOutcome o{JoinOutcome::Kind::Assigned, false, subroom_code(code)};
    sender->enqueue(OutFrame::text(assign_frame(code, o.subroom)));
    return o;
  }
  // Set only when no live sender holds the slot, so a second sender about to be refused as InUse
  // cannot switch the room to fan-out.
  if (allow_fanout && role == SignalRole::Sender && !(sender && !sender->stale())) room.fanout = true;
  auto& slot = room.members[idx(role)];
  // A stale slot counts as free and is taken over, so a connection whose writer has ended does not
  // block its role until it leaves.
  if (slot && !slot->stale()) return {JoinOutcome::Kind::InUse, false, {}};
  slot = own;
  return {JoinOutcome::Kind::Joined, room.count() == 2, {}};
}

bool Rooms::fanout_handover(const std::string& code, const OutSender& own) {
  std::lock_guard lk(m_);
  auto it = rooms_.find(code);
  if (it == rooms_.end() || it->second.count() == 0 || !it->second.fanout) return false;
  auto& recv = it->second.members[idx(SignalRole::Receiver)];
  if (!recv) return false;
  if (recv->stale()) {
    recv.reset();
    return false;
  }
  // Built once for both sides: each subroom_code call draws new random bytes, and two calls would
  // send the pair to different sub-rooms.
  std::string frame = assign_frame(code, subroom_code(code));
  recv->enqueue(OutFrame::text(frame));
  own.enqueue(OutFrame::text(frame));
  // Frees the parent's slot while the sender stays, so later receivers are assigned through join.
  recv.reset();
  return true;
}

void Rooms::notify_paired(const std::string& code, bool relays) {
  std::lock_guard lk(m_);
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return;
  std::string frame = peer_joined_frame(code, relays);
  for (auto& m : it->second.members)
    if (m) m->enqueue(OutFrame::text(frame));
}

void Rooms::leave(const std::string& code, SignalRole role, const OutSender& own) {
  std::lock_guard lk(m_);
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return;
  auto& slot = it->second.members[idx(role)];
  // A connection whose stale slot was taken over may leave late; comparing queues keeps it from
  // evicting its successor.
  if (!slot || !slot->same_queue(own)) return;
  slot.reset();
  auto& other = it->second.members[idx(other_role(role))];
  if (other) {
    other->enqueue(OutFrame::text(bye_frame(code)));
    return;
  }
  rooms_.erase(it);
}

void Rooms::forward(const std::string& code, SignalRole target, OutFrame frame) {
  std::lock_guard lk(m_);
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return;
  auto& m = it->second.members[idx(target)];
  // The result is ignored: a frame that meets a full or closed queue is lost, without a retry.
  if (m) m->enqueue(std::move(frame));
}

void Farewells::expire_locked(rt::TimePoint now) {
  for (auto it = notes_.begin(); it != notes_.end();) {
    // A note whose age is exactly ttl_ is already expired, the same rule as in for_joiner.
    if (now - it->second.at >= ttl_)
      it = notes_.erase(it);
    else
      ++it;
  }
}

void Farewells::put(const std::string& code, SignalRole from, std::string frame, rt::TimePoint now) {
  std::lock_guard lk(m_);
  expire_locked(now);
  const auto key = std::make_pair(code, static_cast<int>(from));
  // Replacing an existing note needs no room, so only a new key can push out the oldest one.
  // Expiry has run by now, so a live note goes only when the table is still full. This relies on
  // cap_ being at least 1, so that min_element has an entry to return.
  if (!notes_.count(key) && notes_.size() >= cap_) {
    auto oldest = std::min_element(notes_.begin(), notes_.end(),
                                   [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
    notes_.erase(oldest);
  }
  notes_[key] = Note{std::move(frame), now};
}

std::optional<std::string> Farewells::for_joiner(const std::string& code, SignalRole joiner, rt::TimePoint now) {
  std::lock_guard lk(m_);
  auto it = notes_.find(std::make_pair(code, static_cast<int>(other_role(joiner))));
  if (it == notes_.end()) return std::nullopt;
  // Age is checked here as well because the full sweep runs only in put. The note stays after a
  // successful read, for the next joiner.
  if (now - it->second.at >= ttl_) {
    notes_.erase(it);
    return std::nullopt;
  }
  return it->second.frame;
}

void Farewells::drop(const std::string& code, SignalRole from) {
  std::lock_guard lk(m_);
  notes_.erase(std::make_pair(code, static_cast<int>(from)));
}

std::size_t Farewells::size() const {
  std::lock_guard lk(m_);
  // May include expired notes that no put or lookup has removed yet.
  return notes_.size();
}

std::size_t Rooms::size() const {
  std::lock_guard lk(m_);
  return rooms_.size();
}

std::vector<SignalRole> Rooms::members(const std::string& code) const {
  std::lock_guard lk(m_);
  std::vector<SignalRole> out;
  auto it = rooms_.find(code);
  if (it == rooms_.end()) return out;
  for (std::size_t i = 0; i < 2; ++i)
    if (it->second.members[i]) out.push_back(static_cast<SignalRole>(i));
  return out;
}

bool Rooms::fanout(const std::string& code) const {
  std::lock_guard lk(m_);
  auto it = rooms_.find(code);
  return it != rooms_.end() && it->second.fanout;
}

// Unlike subscribe, this list has no cap, so a connection pushed out of the subscriptions still
// counts as online.
void UserConns::attach(const std::string& user, const OutSender& own) {
  std::lock_guard lk(m_);
  auto& list = present_[user];
  std::erase_if(list, [](const OutSender& s) { return s.stale(); });
  for (const auto& s : list)
    if (s.same_queue(own)) return;
  list.push_back(own);
}

void UserConns::subscribe(const std::string& user, const OutSender& own) {
  std::lock_guard lk(m_);
  auto& list = map_[user];
  std::erase_if(list, [](const OutSender& s) { return s.stale(); });
  for (const auto& s : list)
    if (s.same_queue(own)) return;
  // Stale queues were pruned above, so a live one is evicted only when 8 live ones remain: a ninth
  // then replaces the first. Subscribing again returns earlier and does not renew a queue's place.
  if (list.size() >= kMaxPerUser) list.erase(list.begin());
  list.push_back(own);
}

void UserConns::remove(const std::string& user, const OutSender& own) {
  std::lock_guard lk(m_);
  for (Senders* map : {&map_, &present_}) {
    auto it = map->find(user);
    if (it == map->end()) continue;
    std::erase_if(it->second, [&](const OutSender& s) { return s.stale() || s.same_queue(own); });
    if (it->second.empty()) map->erase(it);
  }
}

void UserConns::push(const std::string& user, const std::string& frame) {
  std::lock_guard lk(m_);
  auto it = map_.find(user);
  if (it == map_.end()) return;
  std::erase_if(it->second, [](const OutSender& s) { return s.stale(); });
  for (const auto& s : it->second) s.enqueue(OutFrame::text(frame));
  if (it->second.empty()) map_.erase(it);
}

// The caller must hold m_. An emptied list is erased with its key, so users who have gone do not
// pile up in the map.
bool UserConns::live_in(Senders& map, const std::string& user) {
  auto it = map.find(user);
  if (it == map.end()) return false;
  std::erase_if(it->second, [](const OutSender& s) { return s.stale(); });
  if (it->second.empty()) {
    map.erase(it);
    return false;
  }
  return true;
}

bool UserConns::online(const std::string& user) {
  std::lock_guard lk(m_);
  // Both lists are pruned: neither keeps a stale queue past this look.
  const bool subscribed = live_in(map_, user);
  const bool present = live_in(present_, user);
  return subscribed || present;
}

void UserConns::drop(const std::string& user) {
  std::lock_guard lk(m_);
  map_.erase(user);
  present_.erase(user);
}

std::size_t UserConns::count(const std::string& user) const {
  std::lock_guard lk(m_);
  auto it = map_.find(user);
  // Counts without pruning, so queues that have gone stale since the last change are included.
  return it == map_.end() ? 0 : it->second.size();
}

}  // namespace zorva::server
