// Every statement of the tag service, on a pooled connection the caller
// holds: the schema, the tag directory, contacts, profile keys and the
// hub's replay and room queries. Values are always bound parameters.
//
// Each operation is awaited on the caller's task and uses the connection
// alone; errors are the database's (pg::PgError with SQLSTATE and
// constraint name).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/server/tag_store.hpp>

#include "store/pg.hpp"
#include "tag/rules.hpp"

namespace zorva::server::tag {

template <class T>
using Db = boost::asio::awaitable<pg::PgResult<T>>;

// The tag schema: five tables and five indexes, every statement idempotent,
// run as one simple-query batch.
extern const char* const kTagSchema;
Db<pg::Rows> create_schema(pg::Conn& c);

// ---- tag_users

struct UserRow {
  std::string tag;
  bool enabled = true;
  std::optional<std::string> pubkey;  // NULL stays nothing; an empty text stays empty
  bool has_key() const { return pubkey && !pubkey->empty(); }
};
Db<std::optional<UserRow>> user_row(pg::Conn& c, const std::string& sub);
// Whether `sub` has a row at all.
Db<bool> has_user(pg::Conn& c, const std::string& sub);
// Inserts the claim unless the tag is held; whether a row was inserted. A
// concurrent claim by the same account fails with 23505 on "tag_users_pkey".
Db<bool> insert_claim(pg::Conn& c, const std::string& sub, const std::string& tag,
                      const std::optional<std::string>& pubkey, std::int64_t now);
// Rows changed (0 or 1).
Db<std::uint64_t> set_pubkey(pg::Conn& c, const std::string& sub, const std::string& pubkey, std::int64_t now);
Db<std::uint64_t> set_enabled(pg::Conn& c, const std::string& sub, bool enabled, std::int64_t now);
// Whether anybody holds `tag`.
Db<bool> tag_claimed(pg::Conn& c, const std::string& tag);
// Those of `tags` that are held.
Db<std::set<std::string>> taken_tags(pg::Conn& c, const std::vector<std::string>& tags);
// The key of a switched-on tag with a non-empty key.
Db<std::optional<std::string>> resolve_pubkey(pg::Conn& c, const std::string& tag);
// The tag `sub` holds.
Db<std::optional<std::string>> tag_of_user(pg::Conn& c, const std::string& sub);
// The owner of a switched-on tag with a non-empty key.
Db<std::optional<std::string>> resolve_tag_user(pg::Conn& c, const std::string& tag);
// The owner of `tag`, whatever its switches.
Db<std::optional<std::string>> owner_of_tag(pg::Conn& c, const std::string& tag);

// ---- tag_contacts

// The state of the row (owner, peer), locked for the transaction.
Db<std::optional<std::string>> contact_state_for_update(pg::Conn& c, const std::string& owner,
                                                        const std::string& peer);
// Both rows of the pair to trusted.
Db<std::uint64_t> trust_both(pg::Conn& c, const std::string& a, const std::string& b, std::int64_t now);
// One row, unless the pair (owner, peer) exists.
Db<std::uint64_t> insert_contact(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 const char* state, std::int64_t now);
// The row (owner, peer) from pending_in to trusted; rows changed.
Db<std::uint64_t> accept_pending(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 std::int64_t now);
// The row (owner, peer) made or set trusted.
Db<std::uint64_t> upsert_trusted(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 std::int64_t now);

struct ContactRow {
  std::string tag;
  std::string state;
  std::optional<std::string> pubkey;
  std::int64_t created_at = 0;
  std::string peer_sub;
};
// The rows `owner` holds whose peer has a tag, oldest first, then by tag.
Db<std::vector<ContactRow>> contact_rows(pg::Conn& c, const std::string& owner);
// Both rows of the pair, whatever their state.
Db<std::uint64_t> delete_pair(pg::Conn& c, const std::string& a, const std::string& b);

// ---- profile_keys

// Inserts `key` unless the account has one.
Db<std::uint64_t> insert_profile_key(pg::Conn& c, const std::string& sub, const std::string& key);
struct ProfileKeyRow {
  std::string key_hex;  // lower-case hexadecimal of the stored bytes
  std::int32_t gen = 1;
};
// Every row of the account (exactly one is expected).
Db<std::vector<ProfileKeyRow>> profile_keys(pg::Conn& c, const std::string& sub);

// ---- tag_offers

struct TagAndKey {
  std::string tag;
  std::string pubkey;  // NULL read as empty
};
Db<std::optional<TagAndKey>> tag_and_key(pg::Conn& c, const std::string& sub);
// Locks the account's tag_users row until the transaction ends.
Db<bool> lock_user(pg::Conn& c, const std::string& sub);
// Offers outstanding for a sender (accepted, or open and unexpired).
Db<std::int64_t> count_outstanding_sent(pg::Conn& c, const std::string& sender, std::int64_t now);
// Offers pending for a recipient (open and unexpired).
Db<std::int64_t> count_pending_received(pg::Conn& c, const std::string& recipient, std::int64_t now);

struct NewOffer {
  std::string id;
  std::string sender_sub;
  std::string recipient_sub;
  std::string files_json;
  std::int32_t file_count = 0;
  std::int64_t total_bytes = 0;
  std::int64_t now = 0;
  std::int64_t expires_at = 0;
};
Db<std::uint64_t> insert_offer(pg::Conn& c, const NewOffer& o);
// The new offer from created to delivered.
Db<std::uint64_t> mark_offer_delivered(pg::Conn& c, const std::string& id, std::int64_t now);

struct OfferParties {
  std::string sender_sub;
  std::string recipient_sub;
  std::optional<std::string> room_token;
};
// The party transition `t` of offer `id` by `caller`: the row's parties
// when it moved, nothing when no row matched. Accept stores `room_token`
// unless one is stored.
Db<std::optional<OfferParties>> move_offer(pg::Conn& c, const OfferTransition& t, const std::string& id,
                                           const std::string& caller, std::int64_t now,
                                           const std::string& room_token = {});

struct IncomingOfferRow {
  std::string id;
  std::string from;
  std::optional<std::string> from_key;
  std::string files_json;
  std::int64_t total_bytes = 0;
  std::int64_t created_at = 0;
  std::int64_t expires_at = 0;
  bool is_contact = false;
};
Db<std::vector<IncomingOfferRow>> incoming_offers(pg::Conn& c, const std::string& user, std::int64_t now);
// Every open unexpired offer to `user` from created to delivered.
Db<std::uint64_t> mark_incoming_delivered(pg::Conn& c, const std::string& user, std::int64_t now);
struct OutgoingOfferRow {
  std::string id;
  std::string to;
  std::int64_t total_bytes = 0;
  std::string state;
  std::optional<std::string> room_token;
};
Db<std::vector<OutgoingOfferRow>> outgoing_offers(pg::Conn& c, const std::string& user, std::int64_t now);

// ---- the sweeper

// The four statements of one pass at `now`, in order; each one's error is
// given back and does not stop the others.
boost::asio::awaitable<std::vector<pg::PgError>> sweep_statements(pg::Conn& c, std::int64_t now);

// ---- tag_messages

// The peer that `owner` holds as trusted under `tag`.
Db<std::optional<std::string>> trusted_peer(pg::Conn& c, const std::string& owner, const std::string& tag);
Db<std::int64_t> count_undelivered(pg::Conn& c, const std::string& sender, const std::string& recipient);
Db<std::uint64_t> insert_message(pg::Conn& c, const std::string& id, const std::string& sender,
                                 const std::string& recipient, const std::string& body, std::int64_t now);
Db<std::uint64_t> mark_message_delivered(pg::Conn& c, const std::string& id, std::int64_t now);
struct MessageRow {
  std::string id;
  std::int64_t seq = 0;
  std::string sender_sub;
  std::string body;
  std::int64_t created_at = 0;
};
// Both directions between `me` and `peer`, newest first, `seq` below
// `before` when given.
Db<std::vector<MessageRow>> message_page(pg::Conn& c, const std::string& me, const std::string& peer,
                                         std::optional<std::int64_t> before, std::int64_t limit);
// Every undelivered message from `peer` to `me`.
Db<std::uint64_t> mark_conversation_delivered(pg::Conn& c, const std::string& me, const std::string& peer,
                                              std::int64_t now);
struct MessageParties {
  std::string sender_sub;
  std::string recipient_sub;
};
Db<std::optional<MessageParties>> delete_message(pg::Conn& c, const std::string& id, const std::string& caller);

// ---- the hub's replay and rooms

Db<std::optional<TagRoomParties>> accepted_room(pg::Conn& c, const std::string& room_token);
Db<std::vector<std::string>> pending_contact_tags(pg::Conn& c, const std::string& user);
Db<std::vector<TagOfferRow>> open_offers_to(pg::Conn& c, const std::string& user, std::int64_t now);
Db<std::uint64_t> mark_offers_delivered(pg::Conn& c, const std::string& user, const std::vector<std::string>& ids,
                                        std::int64_t now);
Db<std::vector<TagAcceptedRow>> accepted_offers_of(pg::Conn& c, const std::string& user);
Db<std::vector<TagMessageRow>> undelivered_messages_to(pg::Conn& c, const std::string& user, std::int64_t limit);
Db<std::uint64_t> mark_messages_delivered(pg::Conn& c, const std::string& user,
                                          const std::vector<std::string>& ids, std::int64_t now);

}  // namespace zorva::server::tag
