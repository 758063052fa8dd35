/*
 * Parses the limits a server announces and keeps the latest signaling state for the whole process.
 * Four slots hold the limits, the plan, the TURN configuration and the upgrade advice, each behind
 * its own lock and empty until set. store_limits feeds the first two, and without_disabled then
 * uses the stored limits to filter the capability names it is given.
 */
#include <zorva/signal/limits.hpp>

#include <algorithm>
#include <shared_mutex>

namespace zorva::signal {

Result<Limits> parse_limits(const json::Value& payload) {
  return json::read_from_value<Limits>(payload, [](json::Reader& r) {
    Limits l;
    // Only plan is required; the other eight keys may be missing and leave their fields at the
    // defaults.
    bool plan = false;
    auto list = [&](std::vector<std::string>& out) {
      r.read_seq([&](json::Reader& r) { out.push_back(r.read_string()); });
    };
    auto form = r.read_struct("Limits",
                              {"plan", "maxBytes", "minApp", "latestApp", "hardAfter", "updateUrl",
                               "notice", "disabledCaps", "serverCaps"},
                              [&](std::size_t f, json::Reader& r) {
                                switch (f) {
                                  case 0: l.plan = r.read_string(); plan = true; break;
                                  case 1: l.max_bytes = r.read_u64(); break;
                                  case 2: l.min_app = r.read_string(); break;
                                  case 3: l.latest_app = r.read_string(); break;
                                  case 4: l.hard_after = r.read_string(); break;
                                  case 5: l.update_url = r.read_string(); break;
                                  case 6: l.notice = r.read_string(); break;
                                  case 7: list(l.disabled_caps); break;
                                  case 8: list(l.server_caps); break;
                                }
                              });
    if (!plan) r.missing_field(form, "Limits", 9, "plan");
    return l;
  });
}

json::Value limits_to_value(const Limits& l) {
  // plan and maxBytes are written even when empty or zero, while empty texts and lists are dropped
  // below.
  json::Value v{{"plan", l.plan}, {"maxBytes", l.max_bytes}};
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) v[k] = s;
  };
  text("minApp", l.min_app);
  text("latestApp", l.latest_app);
  text("hardAfter", l.hard_after);
  text("updateUrl", l.update_url);
  text("notice", l.notice);
  if (!l.disabled_caps.empty()) v["disabledCaps"] = l.disabled_caps;
  if (!l.server_caps.empty()) v["serverCaps"] = l.server_caps;
  return v;
}

namespace {
// One optional value behind a reader-writer lock. get returns a copy, so callers hold no reference
// into the slot once the lock is released.
template <class T>
struct Slot {
  mutable std::shared_mutex m;
  std::optional<T> v;
  std::optional<T> get() const {
    std::shared_lock lk(m);
    return v;
  }
  void set(std::optional<T> nv) {
    std::unique_lock lk(m);
    v = std::move(nv);
  }
};
// A function-local static is built on first use, so the slot is ready even for a call made during
// static initialization.
Slot<Limits>& limits_s() {
  static Slot<Limits> s;
  return s;
}
Slot<PlanLimit>& plan_s() {
  static Slot<PlanLimit> s;
  return s;
}
Slot<TurnConfig>& turn_s() {
  static Slot<TurnConfig> s;
  return s;
}
Slot<SignalError>& upgrade_s() {
  static Slot<SignalError> s;
  return s;
}
}  // namespace

std::optional<Limits> limits_slot() { return limits_s().get(); }
void set_limits_slot(std::optional<Limits> l) { limits_s().set(std::move(l)); }
std::optional<PlanLimit> plan_slot() { return plan_s().get(); }
void set_signal_plan(std::string plan, std::uint64_t max_bytes) {
  plan_s().set(PlanLimit{std::move(plan), max_bytes});
}
void clear_signal_plan() { plan_s().set(std::nullopt); }

void store_limits(const Limits& l) {
  // An empty plan name leaves the plan slot as it was, but the limits slot is replaced either way.
  // The two are set one after the other, not under one lock.
  if (!l.plan.empty()) set_signal_plan(l.plan, l.max_bytes);
  set_limits_slot(l);
}

std::optional<TurnConfig> cached_turn_config() { return turn_s().get(); }
void set_cached_turn_config(std::optional<TurnConfig> t) { turn_s().set(std::move(t)); }
std::optional<SignalError> upgrade_advice() { return upgrade_s().get(); }
void set_upgrade_advice(std::optional<SignalError> e) { upgrade_s().set(std::move(e)); }

// The plan slot is not touched; clear_signal_plan empties that one.
void reset_signal_caches() {
  set_limits_slot(std::nullopt);
  set_upgrade_advice(std::nullopt);
  set_cached_turn_config(std::nullopt);
}

std::vector<std::string> disabled_capabilities() {
  // Takes the slot's lock directly to copy just this list instead of the whole Limits. Calling
  // get() while holding it would lock the same mutex twice.
  std::shared_lock lk(limits_s().m);
  if (!limits_s().v) return {};
  return limits_s().v->disabled_caps;
}

std::vector<std::string> without_disabled(const std::vector<std::string>& names) {
  // One snapshot serves the whole loop, so a concurrent update cannot split the result. Names are
  // compared exactly, and order and duplicates are kept; with no limits stored, all names pass.
  auto disabled = disabled_capabilities();
  std::vector<std::string> out;
  for (const auto& n : names)
    if (std::find(disabled.begin(), disabled.end(), n) == disabled.end()) out.push_back(n);
  return out;
}

std::vector<std::string> without_disabled(std::initializer_list<std::string_view> names) {
  std::vector<std::string> v;
  for (auto n : names) v.emplace_back(n);
  return without_disabled(v);
}

}  // namespace zorva::signal
