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
