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
#include <zorva/signal/tag_event.hpp>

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
// Every start of a client program reads its account's key once (each
// `zorva` command of a script among them), so the budget is sized for that:
// a start every 100 ms, sustained. The key goes only to its own account's
// token, so the budget guards the database, not the key.
inline constexpr RateAction kProfileKeyRate{"profilekey", 600};
inline constexpr RateAction kOfferRate{"offer", 20};
inline constexpr RateAction kMessageRate{"message", 60};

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

// ---------------------------------------------------------------- offers

// The seven states of an offer row. Created and Delivered are open (they
// differ only in the delivery mark); Declined, Canceled, Expired and Done
// are final.
enum class OfferState { Created, Delivered, Accepted, Declined, Canceled, Expired, Done };
inline constexpr OfferState kOfferStates[] = {OfferState::Created,  OfferState::Delivered, OfferState::Accepted,
                                              OfferState::Declined, OfferState::Canceled,  OfferState::Expired,
                                              OfferState::Done};
// The stored text: "created", "delivered", ...
const char* state_name(OfferState s);
std::optional<OfferState> offer_state(std::string_view name);
bool is_open(OfferState s);
bool is_final(OfferState s);

// What a party does to an offer through the routes.
enum class OfferAction { Accept, Decline, Cancel, Complete };
enum class Party { Sender, Recipient, Either };

// One transition a party makes: who may make it, from which states, to
// which. Each is one conditional UPDATE whose WHERE clause holds exactly
// these from-states and the actor test, so a transition that lost a race
// changes no row.
struct OfferTransition {
  OfferAction action;
  Party actor;
  std::vector<OfferState> from;
  OfferState to;
  // The open from-states count only while the offer has not expired
  // (`expires_at` > now); the others whatever their age.
  bool open_only_unexpired = false;
};
// The table of the party transitions (accept, decline, cancel, complete).
const std::vector<OfferTransition>& offer_transitions();
const OfferTransition& transition_of(OfferAction a);
// Whether `who` (the sender or the recipient of the offer) may make `a`
// from `from`; `unexpired` is `expires_at` > now.
bool transition_allowed(OfferAction a, Party who, OfferState from, bool unexpired);
// "'created','delivered'": the from-states as an SQL list of literals.
std::string state_list(const std::vector<OfferState>& states);

// Times of the sweeper, in seconds.
inline constexpr std::int64_t kAcceptedIdleSecs = 604800;
inline constexpr std::int64_t kRetentionSecs = 2592000;

// Limits of offer creation and messages.
inline constexpr std::size_t kMaxOfferFiles = 100;
inline constexpr std::size_t kMaxFileNameChars = 255;
inline constexpr std::size_t kMaxFilesJsonBytes = 16384;
inline constexpr std::int64_t kMaxOutstandingSent = 32;
inline constexpr std::int64_t kMaxPendingReceived = 256;
inline constexpr std::size_t kMaxMessageBytes = 4096;
inline constexpr std::int64_t kMaxUndeliveredPerPair = 500;

// now + ttl (ttl at least 1), held at the largest time instead of
// overflowing: the lifetime setting has no upper bound.
std::int64_t offer_expiry(std::int64_t now, std::int64_t ttl);

// The text form of an offer's file list: a compact JSON array of {"n","s"}
// objects in list order; nothing when a name cannot be written.
std::optional<std::string> encode_files_json(const std::vector<signal::TagFile>& files);
// Reads that form back (extra keys skipped); nothing when it does not fit.
std::optional<std::vector<signal::TagFile>> decode_files_json(std::string_view text);

// The offer's total: the larger of the stated total and the sizes' sum
// (which stops at 2^64 - 1), capped at 2^63 - 1.
std::int64_t offer_total(std::uint64_t stated, const std::vector<std::uint64_t>& sizes);
// Unicode scalar values of well-formed UTF-8 text.
std::size_t char_count(std::string_view utf8);
// The page size of a message listing: 50 when absent, else clamped to 1..200.
std::int64_t page_size(std::optional<std::int64_t> limit);

}  // namespace zorva::server::tag
