// All SQL of the tag service.
#include "tag/store.hpp"

namespace zorva::server::tag {

namespace asio = boost::asio;
using pg::Param;
using pg::Rows;

const char* const kTagSchema = R"sql(
CREATE TABLE IF NOT EXISTS tag_users (
  user_sub      TEXT PRIMARY KEY,
  tag           TEXT NOT NULL UNIQUE,
  enabled       BOOLEAN NOT NULL DEFAULT TRUE,
  pubkey        TEXT,
  pubkey_set_at BIGINT,
  created_at    BIGINT NOT NULL,
  updated_at    BIGINT NOT NULL
);
CREATE TABLE IF NOT EXISTS tag_contacts (
  owner_sub  TEXT NOT NULL,
  peer_sub   TEXT NOT NULL,
  state      TEXT NOT NULL,
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY (owner_sub, peer_sub)
);
CREATE INDEX IF NOT EXISTS idx_tag_contacts_peer ON tag_contacts(peer_sub);
CREATE TABLE IF NOT EXISTS tag_offers (
  id            TEXT PRIMARY KEY,
  sender_sub    TEXT NOT NULL,
  recipient_sub TEXT NOT NULL,
  files_json    TEXT NOT NULL,
  file_count    INT  NOT NULL,
  total_bytes   BIGINT NOT NULL,
  state         TEXT NOT NULL DEFAULT 'created',
  room_token    TEXT,
  created_at    BIGINT NOT NULL,
  updated_at    BIGINT NOT NULL,
  expires_at    BIGINT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_tag_offers_recipient ON tag_offers(recipient_sub, state);
CREATE INDEX IF NOT EXISTS idx_tag_offers_sender    ON tag_offers(sender_sub, state);
CREATE TABLE IF NOT EXISTS tag_messages (
  id            TEXT PRIMARY KEY,
  seq           BIGSERIAL,
  sender_sub    TEXT NOT NULL,
  recipient_sub TEXT NOT NULL,
  body          TEXT NOT NULL,
  created_at    BIGINT NOT NULL,
  delivered_at  BIGINT
);
CREATE INDEX IF NOT EXISTS idx_tag_messages_undelivered
  ON tag_messages(recipient_sub, seq) WHERE delivered_at IS NULL;
CREATE INDEX IF NOT EXISTS idx_tag_messages_pair
  ON tag_messages(sender_sub, recipient_sub, seq);
CREATE TABLE IF NOT EXISTS profile_keys (
  user_sub TEXT PRIMARY KEY,
  key      BYTEA NOT NULL,
  gen      INT NOT NULL DEFAULT 1,
  created  TIMESTAMPTZ NOT NULL DEFAULT now(),
  rotated  TIMESTAMPTZ
);
)sql";

namespace {

// The parameters live in this coroutine's frame until the statement is done.
Db<Rows> run(pg::Conn& c, const char* sql, std::vector<Param> params) {
  auto op = c.query(sql, params);
  co_return co_await std::move(op);
}

Db<std::uint64_t> affected(pg::Conn& c, const char* sql, std::vector<Param> params) {
  auto op = run(c, sql, std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->affected();
}

Db<bool> any_row(pg::Conn& c, const char* sql, std::vector<Param> params) {
  auto op = run(c, sql, std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->size() > 0;
}

// The first column of the first row.
Db<std::optional<std::string>> first_text(pg::Conn& c, const char* sql, std::vector<Param> params) {
  auto op = run(c, sql, std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<std::string>();
  co_return r->opt(0, 0);
}

// Every row's first column.
Db<std::vector<std::string>> texts(pg::Conn& c, const char* sql, std::vector<Param> params) {
  auto op = run(c, sql, std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<std::string> out;
  for (int i = 0; i < r->size(); ++i) out.emplace_back(r->get(i, 0));
  co_return out;
}

bool is_true(std::string_view cell) { return cell == "t"; }

}  // namespace

Db<Rows> create_schema(pg::Conn& c) {
  auto op = c.batch(kTagSchema);
  co_return co_await std::move(op);
}

// ---------------------------------------------------------------- tag_users

Db<std::optional<UserRow>> user_row(pg::Conn& c, const std::string& sub) {
  auto op = run(c, "SELECT tag, enabled, pubkey FROM tag_users WHERE user_sub = $1", {Param::text(sub)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<UserRow>();
  co_return UserRow{std::string(r->get(0, 0)), is_true(r->get(0, 1)), r->opt(0, 2)};
}

Db<bool> has_user(pg::Conn& c, const std::string& sub) {
  return any_row(c, "SELECT 1 FROM tag_users WHERE user_sub = $1", {Param::text(sub)});
}

Db<bool> insert_claim(pg::Conn& c, const std::string& sub, const std::string& tag,
                      const std::optional<std::string>& pubkey, std::int64_t now) {
  auto op = affected(c,
                     "INSERT INTO tag_users (user_sub, tag, enabled, pubkey, pubkey_set_at, created_at, updated_at) "
                     "VALUES ($1, $2, TRUE, $3, $4, $5, $5) ON CONFLICT (tag) DO NOTHING",
                     {Param::text(sub), Param::text(tag), Param::text(pubkey),
                      pubkey ? Param::i64(now) : Param::null(pg::Type::Int8), Param::i64(now)});
  auto n = co_await std::move(op);
  if (!n) co_return unexpected(std::move(n).error());
  co_return *n > 0;
}

Db<std::uint64_t> set_pubkey(pg::Conn& c, const std::string& sub, const std::string& pubkey, std::int64_t now) {
  return affected(c, "UPDATE tag_users SET pubkey = $2, pubkey_set_at = $3, updated_at = $3 WHERE user_sub = $1",
                  {Param::text(sub), Param::text(pubkey), Param::i64(now)});
}

Db<std::uint64_t> set_enabled(pg::Conn& c, const std::string& sub, bool enabled, std::int64_t now) {
  return affected(c, "UPDATE tag_users SET enabled = $2, updated_at = $3 WHERE user_sub = $1",
                  {Param::text(sub), Param::boolean(enabled), Param::i64(now)});
}

Db<bool> tag_claimed(pg::Conn& c, const std::string& tag) {
  return any_row(c, "SELECT 1 FROM tag_users WHERE tag = $1", {Param::text(tag)});
}

Db<std::set<std::string>> taken_tags(pg::Conn& c, const std::vector<std::string>& tags) {
  auto op = texts(c, "SELECT tag FROM tag_users WHERE tag = ANY($1)", {Param::text_array(tags)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return std::set<std::string>(r->begin(), r->end());
}

Db<std::optional<std::string>> resolve_pubkey(pg::Conn& c, const std::string& tag) {
  return first_text(c,
                    "SELECT pubkey FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''",
                    {Param::text(tag)});
}

Db<std::optional<std::string>> tag_of_user(pg::Conn& c, const std::string& sub) {
  return first_text(c, "SELECT tag FROM tag_users WHERE user_sub = $1", {Param::text(sub)});
}

Db<std::optional<std::string>> resolve_tag_user(pg::Conn& c, const std::string& tag) {
  return first_text(
      c, "SELECT user_sub FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''",
      {Param::text(tag)});
}

Db<std::optional<std::string>> owner_of_tag(pg::Conn& c, const std::string& tag) {
  return first_text(c, "SELECT user_sub FROM tag_users WHERE tag = $1", {Param::text(tag)});
}

// ---------------------------------------------------------------- tag_contacts

Db<std::optional<std::string>> contact_state_for_update(pg::Conn& c, const std::string& owner,
                                                        const std::string& peer) {
  return first_text(c, "SELECT state FROM tag_contacts WHERE owner_sub = $1 AND peer_sub = $2 FOR UPDATE",
                    {Param::text(owner), Param::text(peer)});
}

Db<std::uint64_t> trust_both(pg::Conn& c, const std::string& a, const std::string& b, std::int64_t now) {
  return affected(c,
                  "UPDATE tag_contacts SET state = 'trusted', updated_at = $3 WHERE (owner_sub = $1 AND peer_sub = $2) "
                  "OR (owner_sub = $2 AND peer_sub = $1)",
                  {Param::text(a), Param::text(b), Param::i64(now)});
}

Db<std::uint64_t> insert_contact(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 const char* state, std::int64_t now) {
  return affected(c,
                  "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) "
                  "VALUES ($1, $2, $3, $4, $4) ON CONFLICT (owner_sub, peer_sub) DO NOTHING",
                  {Param::text(owner), Param::text(peer), Param::text(std::string(state)), Param::i64(now)});
}

Db<std::uint64_t> accept_pending(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 std::int64_t now) {
  return affected(c,
                  "UPDATE tag_contacts SET state = 'trusted', updated_at = $3 "
                  "WHERE owner_sub = $1 AND peer_sub = $2 AND state = 'pending_in'",
                  {Param::text(owner), Param::text(peer), Param::i64(now)});
}

Db<std::uint64_t> upsert_trusted(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 std::int64_t now) {
  return affected(c,
                  "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) "
                  "VALUES ($1, $2, 'trusted', $3, $3) "
                  "ON CONFLICT (owner_sub, peer_sub) DO UPDATE SET state = 'trusted', updated_at = $3",
                  {Param::text(owner), Param::text(peer), Param::i64(now)});
}

Db<std::vector<ContactRow>> contact_rows(pg::Conn& c, const std::string& owner) {
  auto op = run(c,
                "SELECT u.tag, c.state, u.pubkey, c.created_at, c.peer_sub FROM tag_contacts c "
                "JOIN tag_users u ON u.user_sub = c.peer_sub WHERE c.owner_sub = $1 ORDER BY c.created_at, u.tag",
                {Param::text(owner)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<ContactRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(ContactRow{std::string(r->get(i, 0)), std::string(r->get(i, 1)), r->opt(i, 2),
                             r->i64(i, 3).value_or(0), std::string(r->get(i, 4))});
  co_return out;
}

Db<std::uint64_t> delete_pair(pg::Conn& c, const std::string& a, const std::string& b) {
  return affected(c,
                  "DELETE FROM tag_contacts WHERE (owner_sub = $1 AND peer_sub = $2) OR (owner_sub = $2 AND peer_sub = $1)",
                  {Param::text(a), Param::text(b)});
}

// ---------------------------------------------------------------- profile_keys

Db<std::uint64_t> insert_profile_key(pg::Conn& c, const std::string& sub, const std::string& key) {
  return affected(c, "INSERT INTO profile_keys (user_sub, key) VALUES ($1, $2) ON CONFLICT (user_sub) DO NOTHING",
                  {Param::text(sub), Param::bytea(key)});
}

Db<std::vector<ProfileKeyRow>> profile_keys(pg::Conn& c, const std::string& sub) {
  // encode() gives the hexadecimal text whatever the server's bytea_output.
  auto op = run(c, "SELECT encode(key, 'hex'), gen FROM profile_keys WHERE user_sub = $1", {Param::text(sub)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<ProfileKeyRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(ProfileKeyRow{std::string(r->get(i, 0)), static_cast<std::int32_t>(r->i64(i, 1).value_or(1))});
  co_return out;
}

// ---------------------------------------------------------------- hub

Db<std::optional<TagRoomParties>> accepted_room(pg::Conn& c, const std::string& room_token) {
  auto op = run(c,
                "SELECT o.sender_sub, o.recipient_sub FROM tag_offers o "
                "JOIN tag_users s ON s.user_sub = o.sender_sub JOIN tag_users r ON r.user_sub = o.recipient_sub "
                "WHERE o.room_token = $1 AND o.state = 'accepted' AND r.enabled",
                {Param::text(room_token)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<TagRoomParties>();
  co_return TagRoomParties{std::string(r->get(0, 0)), std::string(r->get(0, 1))};
}

Db<std::vector<std::string>> pending_contact_tags(pg::Conn& c, const std::string& user) {
  return texts(c,
               "SELECT u.tag FROM tag_contacts c JOIN tag_users u ON u.user_sub = c.peer_sub "
               "WHERE c.owner_sub = $1 AND c.state = 'pending_in' ORDER BY c.created_at, u.tag",
               {Param::text(user)});
}

Db<std::vector<TagOfferRow>> open_offers_to(pg::Conn& c, const std::string& user, std::int64_t now) {
  auto op = run(c,
                "SELECT o.id, u.tag, u.pubkey, o.files_json, o.total_bytes, o.expires_at FROM tag_offers o "
                "JOIN tag_users u ON u.user_sub = o.sender_sub WHERE o.recipient_sub = $1 "
                "AND o.state IN ('created','delivered') AND o.expires_at > $2 ORDER BY o.created_at, o.id",
                {Param::text(user), Param::i64(now)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<TagOfferRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(TagOfferRow{std::string(r->get(i, 0)), std::string(r->get(i, 1)), r->opt(i, 2),
                              std::string(r->get(i, 3)), r->i64(i, 4).value_or(0), r->i64(i, 5).value_or(0)});
  co_return out;
}

Db<std::uint64_t> mark_offers_delivered(pg::Conn& c, const std::string& user, const std::vector<std::string>& ids,
                                        std::int64_t now) {
  // Only the offers the connection was handed.
  return affected(c,
                  "UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE recipient_sub = $1 "
                  "AND state = 'created' AND expires_at > $2 AND id = ANY($3)",
                  {Param::text(user), Param::i64(now), Param::text_array(ids)});
}

Db<std::vector<TagAcceptedRow>> accepted_offers_of(pg::Conn& c, const std::string& user) {
  auto op = run(c,
                "SELECT o.id, u.tag, o.room_token FROM tag_offers o JOIN tag_users u ON u.user_sub = o.recipient_sub "
                "WHERE o.sender_sub = $1 AND o.state = 'accepted' ORDER BY o.updated_at, o.id",
                {Param::text(user)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<TagAcceptedRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(TagAcceptedRow{std::string(r->get(i, 0)), std::string(r->get(i, 1)), r->opt(i, 2)});
  co_return out;
}

Db<std::vector<TagMessageRow>> undelivered_messages_to(pg::Conn& c, const std::string& user, std::int64_t limit) {
  auto op = run(c,
                "SELECT m.id, u.tag, m.body, m.created_at FROM tag_messages m JOIN tag_users u ON u.user_sub = m.sender_sub "
                "WHERE m.recipient_sub = $1 AND m.delivered_at IS NULL ORDER BY m.seq DESC LIMIT $2",
                {Param::text(user), Param::i64(limit)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<TagMessageRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(TagMessageRow{std::string(r->get(i, 0)), std::string(r->get(i, 1)), std::string(r->get(i, 2)),
                                r->i64(i, 3).value_or(0)});
  co_return out;
}

Db<std::uint64_t> mark_messages_delivered(pg::Conn& c, const std::string& user,
                                          const std::vector<std::string>& ids, std::int64_t now) {
  return affected(c,
                  "UPDATE tag_messages SET delivered_at = $2 WHERE recipient_sub = $1 AND delivered_at IS NULL "
                  "AND id = ANY($3)",
                  {Param::text(user), Param::i64(now), Param::text_array(ids)});
}

}  // namespace zorva::server::tag
