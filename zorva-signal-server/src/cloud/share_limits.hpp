// The in-memory tables of share links that key visitors by their address:
// wrong passwords per (protected object, client) in a fixed 900-second
// window, and the folder-share visitors whose download was counted within
// the hour. Pure state under one mutex per table, fed with the monotonic
// `now` of the caller's clock; nothing is persisted.
//
// Client addresses are the access-control rate key (`client_rate_key`, IPv6
// cut to its /64 by `limit_key`), so that one host cannot step around a
// lock by rotating the low bits of its address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <zorva/core/rt.hpp>
#include <zorva/server/ip.hpp>

namespace zorva::server::cloud {

// One table of (key text, client address) to the instant that opened the
// entry's window and a saturating count. Ordered by key, so that chosen keys
// cannot degrade lookups.
//
// Every operation first prunes: it counts the operation (wrapping at 2^32)
// and, when the table holds `kMaxKeys` keys or more or the count is a
// multiple of 1,024, drops the entries whose window started `window` or more
// before `now` (an entry that started after `now` stays). A new key meeting
// a full table evicts the `kEvict` entries with the oldest starts first.
// Thread-safe; holds its mutex only for the operation itself.
class AddressWindows {
 public:
  static constexpr std::size_t kMaxKeys = 50000;
  static constexpr std::size_t kEvict = 5001;

  explicit AddressWindows(std::chrono::seconds window) : window_(window) {}

  // The entry's count and the time left of its window, when its window is
  // still open at `now`.
  struct Open {
    std::uint32_t count = 0;
    rt::Duration left{};
  };
  std::optional<Open> open(std::string_view key, const IpAddr& client, rt::TimePoint now);

  // Adds one to the entry's count while its window is open; otherwise (or
  // for a new key) opens a window at `now` with the count 1.
  void note(std::string_view key, const IpAddr& client, rt::TimePoint now) { touch(key, client, now, false); }

  // Opens a new window at `now` (count 1), whatever the entry held.
  void stamp(std::string_view key, const IpAddr& client, rt::TimePoint now) { touch(key, client, now, true); }

  std::size_t size() const;

 private:
  struct Entry {
    rt::TimePoint start{};
    std::uint32_t count = 0;
  };
  using Key = std::pair<std::string, IpAddr>;
  bool expired(const Entry& e, rt::TimePoint now) const;
  void prune(rt::TimePoint now);
  void make_room();
  void touch(std::string_view key, const IpAddr& client, rt::TimePoint now, bool restart);

  std::chrono::seconds window_;
  mutable std::mutex m_;
  std::map<Key, Entry, std::less<>> entries_;
  std::uint32_t touches_ = 0;
};

// ------------------------------------------------------------------ the two tables

// Wrong passwords: 20 in one window lock the (key, client) pair out.
inline constexpr std::uint32_t kPassFailureLimit = 20;
inline constexpr std::chrono::seconds kPassWindow{900};
// A folder share counts one download per client and hour.
inline constexpr std::chrono::seconds kRecountWindow{3600};

// Whole seconds until a locked pair may try again (fractions dropped, at
// least 1), or nothing while it is not locked.
std::optional<std::uint64_t> pass_blocked(AddressWindows& failures, std::string_view key, const IpAddr& client,
                                          rt::TimePoint now);

// ------------------------------------------------------------------ passwords

inline constexpr std::size_t kPassSaltBytes = 16;
inline constexpr std::size_t kPassHashBytes = 32;
using PassHash = std::array<unsigned char, kPassHashBytes>;

// The stored form of a share, portal or send password: Argon2id (version
// 1.3) over the password's bytes with the 16-byte salt, 2 passes over 19 MiB,
// 32 bytes out. The parameters are part of the stored format. Nothing when
// the hash cannot be made (no memory for it). Pure; takes tens of
// milliseconds of CPU, so request tasks go through `hash_password`.
std::optional<PassHash> share_password_hash(std::string_view salt, std::string_view password);

// 16 bytes from the system's secure random source.
std::string new_password_salt();

// True when `stored` is exactly 32 bytes and equals `computed` (compared in
// constant time).
bool password_hash_matches(std::string_view stored, const PassHash& computed);

// How many hashes may run at once: half the machine's threads, between 1
// and 4, so that a burst of guesses leaves the blocking pool room for the
// store and the database.
std::size_t password_hash_permits();

}  // namespace zorva::server::cloud
