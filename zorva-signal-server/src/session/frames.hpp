// The texts of the frames the hub sends: errors, room notices, limits,
// version refusals and TURN credentials. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/json.hpp>

namespace zorva::server {

// `s` as a JSON string literal, quotes included.
std::string json_string_literal(std::string_view s);

// {"type":"error","code":<code>,"payload":{"message":<message>}}
std::string error_frame(std::string_view code, std::string_view message);
// {"type":"peerJoined","code":<code>}; a hub that relays no data (its data
// relay off) adds "payload":{"relay":false}, so that a side with nowhere
// else to go knows before it tries the relay.
std::string peer_joined_frame(std::string_view code, bool relays);
std::string bye_frame(std::string_view code);
std::string assign_frame(std::string_view code, std::string_view room);

// The refusal of a client version: {"type":"error","code":..,"payload":{"code":
// "upgradeRequired","message":..,"minApp":..,"updateUrl":..}} (empty members
// left out).
std::string version_reject_frame(std::string_view code, std::string_view message,
                                 std::string_view min_app, std::string_view update_url);

struct VersionRefusal {
  std::string message;
  std::string min_app;  // only for belowFloor
  std::string update_url;
};
// `verdict` is "blocked", "belowFloor" or "unversioned". The message ends
// " — update at <url>", or " — no update address is configured on this
// server" when `update_url` is empty.
VersionRefusal version_refusal_message(std::string_view update_url, std::string_view verdict,
                                       std::string_view version, std::string_view min_app);

struct LimitsInfo {
  std::vector<std::string> disabled_caps;
  std::string hard_after;
  std::string latest_app;
  std::uint64_t max_bytes = 0;
  std::string min_app;
  std::string notice;
  std::string plan;
  std::vector<std::string> server_caps;
  std::string update_url;
};
json::Value limits_payload(const LimitsInfo& l);
// {"type":"limits","code":<code>,"payload":<limits_payload>}
std::string limits_frame(std::string_view code, const LimitsInfo& l);

// "tag", "chat" with the tag service; else none.
std::vector<std::string> server_caps(bool tag_service);

// The byte limit of a plan name: 524288000 for "free", else 0.
std::uint64_t plan_max_bytes(std::string_view plan);

// The TURN settings as read from the environment (raw values, absent when
// unset or not UTF-8).
struct TurnEnv {
  std::optional<std::string> urls;    // ZORVA_TURN_URL
  std::optional<std::string> secret;  // ZORVA_TURN_SECRET
  std::optional<std::string> ttl;     // ZORVA_TURN_TTL
  static TurnEnv read();
};
// The turn frame for a join of `code` at UNIX time `now`, or nothing when the
// settings are incomplete.
std::optional<std::string> turn_frame(const TurnEnv& env, std::string_view code, std::uint64_t now);

}  // namespace zorva::server
