// The reply records of the tag API and their pure readers.
//
// Readers take the whole reply body. Members are matched by exact name;
// unknown members are skipped; a repeated member, a missing required member
// or a member of the wrong JSON type fails the whole reply with "bad
// response: " and the reader's description (which names the member and the
// position). Optional strings take null as absent; integers refuse
// fractions and exponents, and unsigned ones refuse negative values and
// values beyond their range. Times are UNIX seconds as the server sent them.
#pragma once

#include <zorva/core/profile_key.hpp>
#include <zorva/tag/client.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::tag {

// `get_tag_me`, `claim_tag`.
struct TagProfile {
  bool claimed = false;  // required
  std::optional<std::string> tag;  // none also for the server's "" (no tag yet)
  bool has_key = false;  // "hasKey"
  bool enabled = false;
  friend bool operator==(const TagProfile&, const TagProfile&) = default;
};

// `check_tag`.
struct Availability {
  bool available = false;  // required
  std::vector<std::string> suggestions;
  friend bool operator==(const Availability&, const Availability&) = default;
};

// `resolve_tag`.
struct ResolvedTag {
  std::string tag;  // required
  std::optional<std::string> pubkey;
  friend bool operator==(const ResolvedTag&, const ResolvedTag&) = default;
};

enum class ContactState { Trusted, PendingOut, PendingIn };

// One element of the `list_contacts` array as sent.
struct ContactWire {
  std::string tag;    // required
  std::string state;  // "" when absent
  std::optional<std::string> pubkey;
  std::int64_t since = 0;
  bool online = false;
};

struct Contact {
  std::string tag;
  ContactState state = ContactState::Trusted;
  std::optional<std::string> pubkey;
  std::int64_t since = 0;
  bool online = false;
  friend bool operator==(const Contact&, const Contact&) = default;
};

// "trusted"; "pendingOut" or "pending_out"; "pendingIn" or "pending_in"
// (exact, case-sensitive); nothing for any other text.
std::optional<ContactState> contact_state_from_text(std::string_view text);

// `create_offer`.
struct Created {
  std::string offer_id;  // "offerId", required
  std::int64_t expires_at = 0;
  friend bool operator==(const Created&, const Created&) = default;
};

struct OfferFile {
  std::string n;      // required
  std::uint64_t s = 0;  // required
  friend bool operator==(const OfferFile&, const OfferFile&) = default;
};

struct IncomingOffer {
  std::string id;    // required
  std::string from;  // required
  std::optional<std::string> from_key;
  std::vector<OfferFile> files;
  std::uint64_t total_bytes = 0;
  bool is_contact = false;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  friend bool operator==(const IncomingOffer&, const IncomingOffer&) = default;
};

struct OutgoingOffer {
  std::string id;  // required
  std::string to;  // required
  std::uint64_t total_bytes = 0;
  std::string state;
  std::optional<std::string> room;
  std::int64_t expires_at = 0;
  friend bool operator==(const OutgoingOffer&, const OutgoingOffer&) = default;
};

// `list_offers`.
struct OfferLists {
  std::vector<IncomingOffer> incoming;
  std::vector<OutgoingOffer> outgoing;
  friend bool operator==(const OfferLists&, const OfferLists&) = default;
};

// `accept_incoming_offer`.
struct AcceptResult {
  std::string room;  // required
  bool sender_online = false;
  friend bool operator==(const AcceptResult&, const AcceptResult&) = default;
};

// `send_message`.
struct SentMessage {
  std::string id;  // required
  std::int64_t ts = 0;
  friend bool operator==(const SentMessage&, const SentMessage&) = default;
};

// One message of `list_messages`, which keeps the server's order (newest
// first).
struct ChatMessage {
  std::string id;  // required
  std::int64_t seq = 0;
  std::string body;  // required
  // True exactly when `dir` is "out": the caller wrote it.
  bool outgoing = false;
  std::int64_t ts = 0;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

// `get_profile_key`, after the key text was decoded.
struct ServerKey {
  core::SecretKey32 key;
  std::uint32_t gen = 0;
};

// ---------------------------------------------------------------- readers

TagResult<TagProfile> read_tag_profile(std::string_view body);
TagResult<Availability> read_availability(std::string_view body);
// {"suggestions": [...]}; absent: empty.
TagResult<std::vector<std::string>> read_suggestions(std::string_view body);
// {"enabled": bool}, required.
TagResult<bool> read_enabled(std::string_view body);
TagResult<ResolvedTag> read_resolved(std::string_view body);
// A bare JSON array of contact entries; those whose state text is unknown
// are dropped, the rest keep their order.
TagResult<std::vector<Contact>> read_contacts(std::string_view body);
TagResult<Created> read_created(std::string_view body);
TagResult<OfferLists> read_offer_lists(std::string_view body);
TagResult<AcceptResult> read_accept_result(std::string_view body);
TagResult<SentMessage> read_sent_message(std::string_view body);
// {"messages": [...]}; absent: empty.
TagResult<std::vector<ChatMessage>> read_messages(std::string_view body);
// {"key": hex text, "gen": u32}, both required; the key trimmed and decoded
// to exactly 32 bytes: "bad profile key encoding: <reason>", "bad profile
// key length (<n>)".
TagResult<ServerKey> read_profile_key(std::string_view body);

}  // namespace zorva::tag
