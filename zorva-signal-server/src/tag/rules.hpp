// The pure rules of the tag service: the key text test, the offer lifetime
// setting, the suggestion candidates, the per-user token buckets and the
// contact state machine. No I/O, no clock reads: callers pass `now`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <zorva/core/rt.hpp>

namespace zorva::server::tag {

// True exactly for the padded standard base64 text of 32 bytes: 44
// characters, 43 from A-Z a-z 0-9 + / and a final "=". The two unused low
// bits of the last data character may hold anything.
bool is_pubkey_text(std::string_view text);

// The offer lifetime in seconds for a value of ZORVA_TAG_OFFER_TTL_SECS
// (nothing: unset or not UTF-8): a decimal signed 64-bit number with an
// optional sign and no white space, at least 1; anything else 604800.
std::int64_t offer_ttl_from(const std::optional<std::string>& value);

// The base tag of a wished text: the part before the first "+", lower-cased,
// every run of other characters one "_", no "_" at either end, "u" before a
// leading digit, at most 32 characters, "user" when fewer than 3 remain.
std::string suggestion_base(std::string_view wish);
// The twenty candidates of a wish in their fixed order (base, base_1 ..
// base_9, then ten two-digit forms from the wish's byte sum), reserved names
// removed.
std::vector<std::string> suggestion_candidates(std::string_view wish);
// The wish of GET /tag/suggest: `base` when it holds more than white space
// (as received), else the user name up to its first "@" when that is not
// empty, else "user".
std::string suggestion_wish(const std::optional<std::string>& base, std::string_view preferred_username);

// Token buckets per key: `max` requests at once, refilled at `max` per 60 s.
class RateTable {
 public:
  // Takes one unit for `key` at `now`; false when none is left (the refill
  // is stored either way). Above `kPruneAbove` keys, entries idle for at
  // least `kIdle` are removed first. Not thread-safe: the owner locks.
  bool take(const std::string& key, double max, rt::TimePoint now);
  std::size_t size() const { return buckets_.size(); }

  static constexpr std::size_t kPruneAbove = 4096;
  static constexpr std::chrono::seconds kIdle{600};

 private:
  struct Bucket {
    double allowance = 0;
    rt::TimePoint last{};
  };
  std::unordered_map<std::string, Bucket> buckets_;
};

// The per-route budgets: action name and maximum.
struct RateAction {
  const char* name;
  double max;
};
inline constexpr RateAction kClaimRate{"claim", 10};
inline constexpr RateAction kLookupRate{"lookup", 30};
inline constexpr RateAction kContactRate{"contact", 20};
inline constexpr RateAction kProfileKeyRate{"profilekey", 10};

// ---------------------------------------------------------------- contacts

// Stored states of a contact row, as the row's owner sees the peer.
inline constexpr const char* kPendingOut = "pending_out";
inline constexpr const char* kPendingIn = "pending_in";
inline constexpr const char* kTrusted = "trusted";

// What a contact request does, given the caller's own row toward the peer
// (nothing when there is none).
enum class RequestStep {
  AlreadyTrusted,  // 409, nothing changes
  AlreadyAsked,    // 200, nothing changes, no event
  Complete,        // crossing request: both rows trusted, the peer hears contactAccepted
  Ask,             // both pending rows inserted, the peer hears contactRequest
};
RequestStep contact_request_step(const std::optional<std::string>& caller_row);

// The state as the contact list shows it: "pendingIn", "pendingOut", or the
// stored text unchanged.
std::string listed_state(std::string_view stored);

}  // namespace zorva::server::tag
