// The hub's registry of open /ws connections: who is connected, what each
// connection announced and reported, and whether the version policy refused
// it. The administration API lists a snapshot; at disconnect the record is
// taken out and becomes a history row.
//
// Every operation takes the registry's one mutex for its whole (short) run
// and may be called from any thread. Updates for an unknown session number do
// nothing. Times are UNIX seconds.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorva::server {

struct SessionRung {
  std::string rung;  // at most 24 bytes
  std::uint64_t ms = 0;  // at most 4294967295
  std::string err;   // at most 24 bytes
  friend bool operator==(const SessionRung&, const SessionRung&) = default;
};

struct LiveSession {
  std::uint64_t id = 0;
  std::int64_t connected_at = 0;
  std::string ip;  // full address text; empty after erasure
  std::optional<std::string> country;
  std::optional<std::string> city;
  std::optional<std::string> user_sub;
  std::optional<std::string> username;
  std::string plan;  // "free" | "basic" | "premium" | "max" | "unknown"
  std::optional<std::string> role;
  std::optional<std::string> code;
  std::optional<std::string> transport;  // at most 32 bytes
  std::uint64_t bytes = 0;               // saturating sum
  std::optional<std::vector<SessionRung>> rungs;
  std::int64_t last_seen = 0;
  std::optional<std::string> app_version;  // at most 32 bytes
  std::optional<std::string> platform;     // at most 32 bytes
  std::optional<std::uint32_t> sig_rev;
  std::optional<std::uint32_t> wire_rev;
  std::optional<std::string> rejected;  // "blocked" | "belowFloor" | "unversioned"
  friend bool operator==(const LiveSession&, const LiveSession&) = default;
};

// The longest prefix of `s` of at most `max` bytes that ends on a UTF-8
// character boundary.
std::string cut_utf8(std::string_view s, std::size_t max);

// The first 8 entries, texts cut to 24 bytes, ms clamped to 4294967295.
std::vector<SessionRung> sanitize_rungs(std::vector<SessionRung> rungs);

class LiveSessions {
 public:
  void insert(LiveSession record);
  void set_join_info(std::uint64_t id, std::string_view code, std::string_view role, std::int64_t now);
  void set_client_info(std::uint64_t id, const std::optional<std::string>& app_version,
                       const std::optional<std::string>& platform, std::optional<std::uint32_t> sig_rev,
                       std::optional<std::uint32_t> wire_rev, std::int64_t now);
  void set_rejected(std::uint64_t id, std::string_view verdict, std::int64_t now);
  void note_transport_intent(std::uint64_t id, std::string_view transport, std::int64_t now);
  void record_stats(std::uint64_t id, std::string_view transport, std::uint64_t bytes,
                    std::vector<SessionRung> rungs, std::int64_t now);
  std::optional<LiveSession> remove(std::uint64_t id);
  // Clears user_sub, username, city and rungs and empties ip of every record
  // of `subject`; returns how many records changed.
  std::size_t scrub(std::string_view subject);
  // Copies of all records, oldest connected_at first.
  std::vector<LiveSession> snapshot() const;
  std::size_t size() const;

 private:
  mutable std::mutex m_;
  std::unordered_map<std::uint64_t, LiveSession> map_;
};

}  // namespace zorva::server
