// The server's limits and version advice, and the process-wide copies the
// signalling client keeps of what the server said.
#pragma once

#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/signal/payloads.hpp>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

namespace zorva::signal {

struct Limits {
  std::string plan;  // required; empty when not signed in
  std::uint64_t max_bytes = 0;  // per file; 0 = no limit
  std::string min_app;
  std::string latest_app;
  std::string hard_after;
  std::string update_url;
  std::string notice;
  std::vector<std::string> disabled_caps;
  std::vector<std::string> server_caps;
  friend bool operator==(const Limits&, const Limits&) = default;
};

// Errors: the JSON reader's ("missing field `plan`", "invalid type: null,
// expected a string", ...).
Result<Limits> parse_limits(const json::Value& payload);
// plan and maxBytes always, the rest when not empty.
json::Value limits_to_value(const Limits& l);

// ---- process-wide slots (each behind its own reader-writer lock)

// The last Limits received (replaced whole), or none.
std::optional<Limits> limits_slot();
void set_limits_slot(std::optional<Limits> l);

struct PlanLimit {
  std::string plan;
  std::uint64_t max_bytes = 0;  // 0 = no limit
};
// The plan of the last Limits with a non-empty plan, or none.
std::optional<PlanLimit> plan_slot();
void set_signal_plan(std::string plan, std::uint64_t max_bytes);
void clear_signal_plan();

// Applies a received Limits: plan slot (when plan is set), then limits slot.
void store_limits(const Limits& l);

// The last TURN credentials received on a signalling connection.
std::optional<TurnConfig> cached_turn_config();
void set_cached_turn_config(std::optional<TurnConfig> t);

// The last SignalError with code "upgradeRequired".
std::optional<SignalError> upgrade_advice();
void set_upgrade_advice(std::optional<SignalError> e);

// Empties the limits slot, the upgrade advice and the cached TURN credentials
// (before a join); the plan slot keeps its value.
void reset_signal_caches();

// The disabledCaps of the limits slot (empty without one).
std::vector<std::string> disabled_capabilities();
// `names` in order, less the disabled capabilities (exact comparison).
std::vector<std::string> without_disabled(std::initializer_list<std::string_view> names);
std::vector<std::string> without_disabled(const std::vector<std::string>& names);

}  // namespace zorva::signal
