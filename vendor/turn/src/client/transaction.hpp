// STUN transactions over UDP with retransmission (RFC 5389 section 7.2.1).
// Pure: the table is told the time and hands back the datagrams to re-send
// and the transactions that gave up.
//
// Schedule: the request goes out when the transaction starts; the first wait
// is the initial interval, each later wait doubles up to 1600 ms. On the 7th
// expiry nothing is sent and the transaction gives up: with 200 ms the sends
// are at 0, 200, 600, 1400, 3000, 4600 and 6200 ms and the give-up at 7800 ms.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <zorva/turn/address.hpp>

namespace zorva::turn {

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::uint16_t kDefaultRtoMs = 200;
inline constexpr std::uint16_t kMaxRtoMs = 1600;
inline constexpr std::uint16_t kMaxRetransmitExpiries = 7;

template <class Purpose>
struct Transaction {
  std::string key;
  std::vector<std::uint8_t> raw;  // re-sent unchanged
  Address to;
  std::uint16_t interval_ms = kDefaultRtoMs;  // the current wait
  std::uint16_t retransmit_count = 0;         // expiries so far
  Instant deadline{};
  Purpose purpose{};
};

template <class Purpose>
class TransactionTable {
 public:
  using Entry = Transaction<Purpose>;

  struct Resend {
    std::vector<std::uint8_t> raw;
    Address to;
  };

  // Enters a transaction whose first datagram the caller sends now. A
  // transaction under the same key is replaced and returned.
  std::optional<Entry> insert(Entry t, Instant now) {
    t.deadline = now + std::chrono::milliseconds(t.interval_ms);
    std::optional<Entry> old = remove(t.key);
    std::string key = t.key;
    map_.emplace(std::move(key), std::move(t));
    return old;
  }

  Entry* find(const std::string& key) {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }

  std::optional<Entry> remove(const std::string& key) {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    Entry t = std::move(it->second);
    map_.erase(it);
    return t;
  }

  // Runs every expiry due at `now`: re-sends go to `resend`, transactions that
  // gave up (7th expiry) are removed and go to `gave_up`.
  void handle_timeout(Instant now, std::vector<Resend>& resend, std::vector<Entry>& gave_up) {
    for (auto it = map_.begin(); it != map_.end();) {
      Entry& t = it->second;
      if (t.deadline > now) {
        ++it;
        continue;
      }
      ++t.retransmit_count;
      t.interval_ms = static_cast<std::uint16_t>(std::min<unsigned>(t.interval_ms * 2u, kMaxRtoMs));
      if (t.retransmit_count >= kMaxRetransmitExpiries) {
        gave_up.push_back(std::move(t));
        it = map_.erase(it);
        continue;
      }
      resend.push_back({t.raw, t.to});
      t.deadline = now + std::chrono::milliseconds(t.interval_ms);
      ++it;
    }
  }

  std::optional<Instant> next_deadline() const {
    std::optional<Instant> d;
    for (const auto& [k, t] : map_)
      if (!d || t.deadline < *d) d = t.deadline;
    return d;
  }

  // Empties the table and returns what it held.
  std::vector<Entry> take_all() {
    std::vector<Entry> out;
    for (auto& [k, t] : map_) out.push_back(std::move(t));
    map_.clear();
    return out;
  }

  std::size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, Entry> map_;
};

}  // namespace zorva::turn
