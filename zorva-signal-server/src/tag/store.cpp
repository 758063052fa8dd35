// All SQL of the tag service.
#include "tag/store.hpp"

namespace zorva::server::tag {

namespace asio = boost::asio;
using pg::Param;
using pg::Rows;

// Every statement carries IF NOT EXISTS, so the batch can run again over existing tables without
// touching their rows. For the same reason an edited column list changes nothing in a database
// that already has the table; that takes an ALTER of its own. The UNIQUE on tag and the two-column
// key of tag_contacts are what the ON CONFLICT clauses below rely on. No foreign key ties the subs
// to tag_users, and states are plain text without a CHECK, so the statements alone keep the state
// names consistent. The undelivered index holds only rows still waiting, which keeps it small.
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
  // sql is a bare pointer and is not copied here, so the text must stay alive until the statement
  // is done. Literals do; a built string has to be held by the awaiting caller, as move_offer
  // does.
  auto op = c.query(sql, params);
  co_return co_await std::move(op);
}

// Zero rows is a success here, not an error. The conditional updates and the ON CONFLICT DO
// NOTHING inserts report "nothing to do" through that zero, so callers have to look at the number
// as well as at the error.
Db<std::uint64_t> affected(pg::Conn& c, const char* sql, std::vector<Param> params) {
  auto op = run(c, sql, std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->affected();
}

// Only the presence of a row counts, so the queries select the constant 1 and no cell is read.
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
  // No row becomes an empty optional, which callers can tell apart from a database error.
  if (r->size() == 0) co_return std::optional<std::string>();
  co_return r->opt(0, 0);
}

// Every row's first column.
Db<std::vector<std::string>> texts(pg::Conn& c, const char* sql, std::vector<Param> params) {
  auto op = run(c, sql, std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<std::string> out;
  // Cells are read with get rather than opt, so this suits NOT NULL columns; both users of it
  // select tag_users.tag.
  for (int i = 0; i < r->size(); ++i) out.emplace_back(r->get(i, 0));
  co_return out;
}

// PostgreSQL writes a boolean in text form as "t" or "f"; anything other than "t" reads as false.
bool is_true(std::string_view cell) { return cell == "t"; }

}  // namespace

// The schema goes through batch rather than run because it is many statements in one text and
// takes no parameters.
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
  // pubkey is the one nullable column of the three, hence opt for it and get for the others.
  co_return UserRow{std::string(r->get(0, 0)), is_true(r->get(0, 1)), r->opt(0, 2)};
}

// This is not a coroutine itself: it builds the parameter list during the call and hands any_row's
// awaitable straight back. The other one-statement functions below work the same way.
Db<bool> has_user(pg::Conn& c, const std::string& sub) {
  return any_row(c, "SELECT 1 FROM tag_users WHERE user_sub = $1", {Param::text(sub)});
}

// Settles a race for a tag in the database: of two concurrent claims of one free tag, one inserts
// and gets true, the other waits for it, meets the UNIQUE constraint and gets false. The conflict
// clause names only tag, so a second row for the same user_sub is not swallowed and comes back as
// an error.
Db<bool> insert_claim(pg::Conn& c, const std::string& sub, const std::string& tag,
                      const std::optional<std::string>& pubkey, std::int64_t now) {
  // pubkey_set_at follows the key: a claim with a key stores now, a claim without one stores a
  // typed NULL. $5 fills both created_at and updated_at, so a fresh row has them equal.
  auto op = affected(c,
                     "INSERT INTO tag_users (user_sub, tag, enabled, pubkey, pubkey_set_at, created_at, updated_at) "
                     "VALUES ($1, $2, TRUE, $3, $4, $5, $5) ON CONFLICT (tag) DO NOTHING",
                     {Param::text(sub), Param::text(tag), Param::text(pubkey),
                      pubkey ? Param::i64(now) : Param::null(pg::Type::Int8), Param::i64(now)});
  auto n = co_await std::move(op);
  if (!n) co_return unexpected(std::move(n).error());
  co_return *n > 0;
}

// Replaces whatever key was there and restamps its time. A user who has claimed no tag has no row,
// so the result is 0 and nothing is created.
Db<std::uint64_t> set_pubkey(pg::Conn& c, const std::string& sub, const std::string& pubkey, std::int64_t now) {
  return affected(c, "UPDATE tag_users SET pubkey = $2, pubkey_set_at = $3, updated_at = $3 WHERE user_sub = $1",
                  {Param::text(sub), Param::text(pubkey), Param::i64(now)});
}

// Flips only the switch; tag and key stay, so switching on again restores the user as they were. 0
// means the user has no row.
Db<std::uint64_t> set_enabled(pg::Conn& c, const std::string& sub, bool enabled, std::int64_t now) {
  return affected(c, "UPDATE tag_users SET enabled = $2, updated_at = $3 WHERE user_sub = $1",
                  {Param::text(sub), Param::boolean(enabled), Param::i64(now)});
}

// Counts a tag as claimed even when its owner is switched off or has no key, unlike
// resolve_pubkey, which would find nothing for such a tag.
Db<bool> tag_claimed(pg::Conn& c, const std::string& tag) {
  return any_row(c, "SELECT 1 FROM tag_users WHERE tag = $1", {Param::text(tag)});
}

// Checks a whole list of candidates in one round trip and returns the subset that is in use. For
// the candidates ann, ann1 and ann2 with only ann1 claimed, the set holds just ann1.
Db<std::set<std::string>> taken_tags(pg::Conn& c, const std::vector<std::string>& tags) {
  auto op = texts(c, "SELECT tag FROM tag_users WHERE tag = ANY($1)", {Param::text_array(tags)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return std::set<std::string>(r->begin(), r->end());
}

// An unknown tag, a switched-off owner and an owner without a key all give the same empty result,
// so the caller cannot tell which it was. The test against '' treats an empty stored key like a
// missing one.
Db<std::optional<std::string>> resolve_pubkey(pg::Conn& c, const std::string& tag) {
  return first_text(c,
                    "SELECT pubkey FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''",
                    {Param::text(tag)});
}

Db<std::optional<std::string>> tag_of_user(pg::Conn& c, const std::string& sub) {
  return first_text(c, "SELECT tag FROM tag_users WHERE user_sub = $1", {Param::text(sub)});
}

// Applies the same conditions as resolve_pubkey but yields the owner's sub; the two have to change
// together, or a tag could resolve to a key and yet not be addressable.
Db<std::optional<std::string>> resolve_tag_user(pg::Conn& c, const std::string& tag) {
  return first_text(
      c, "SELECT user_sub FROM tag_users WHERE tag = $1 AND enabled AND pubkey IS NOT NULL AND pubkey <> ''",
      {Param::text(tag)});
}

// Ignores the switch and the key, so it still finds the owner of a tag that resolve_tag_user
// hides.
Db<std::optional<std::string>> owner_of_tag(pg::Conn& c, const std::string& tag) {
  return first_text(c, "SELECT user_sub FROM tag_users WHERE tag = $1", {Param::text(tag)});
}

// ---------------------------------------------------------------- tag_contacts

Db<std::optional<std::string>> contact_state_for_update(pg::Conn& c, const std::string& owner,
                                                        const std::string& peer) {
  return first_text(c, "SELECT state FROM tag_contacts WHERE owner_sub = $1 AND peer_sub = $2 FOR UPDATE",
                    {Param::text(owner), Param::text(peer)});
}

// Updates only rows that exist: 2 when both directions are stored, 1 when just one is. It does not
// create the missing side; upsert_trusted does that. The order of a and b does not matter.
Db<std::uint64_t> trust_both(pg::Conn& c, const std::string& a, const std::string& b, std::int64_t now) {
  return affected(c,
                  "UPDATE tag_contacts SET state = 'trusted', updated_at = $3 WHERE (owner_sub = $1 AND peer_sub = $2) "
                  "OR (owner_sub = $2 AND peer_sub = $1)",
                  {Param::text(a), Param::text(b), Param::i64(now)});
}

// An existing row wins whatever its state, so a repeated request cannot turn a trusted contact
// back into a pending one; the result is then 0.
Db<std::uint64_t> insert_contact(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 const char* state, std::int64_t now) {
  return affected(c,
                  "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) "
                  "VALUES ($1, $2, $3, $4, $4) ON CONFLICT (owner_sub, peer_sub) DO NOTHING",
                  {Param::text(owner), Param::text(peer), Param::text(std::string(state)), Param::i64(now)});
}

// The state test makes this a move from 'pending_in' only. An owner whose own request is still
// out, who is already trusted or who has no row gets 0 and no change.
Db<std::uint64_t> accept_pending(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 std::int64_t now) {
  return affected(c,
                  "UPDATE tag_contacts SET state = 'trusted', updated_at = $3 "
                  "WHERE owner_sub = $1 AND peer_sub = $2 AND state = 'pending_in'",
                  {Param::text(owner), Param::text(peer), Param::i64(now)});
}

// Creates the row or overrides any state it has. On conflict created_at is left alone, so the
// contact keeps its place in lists sorted by that column.
Db<std::uint64_t> upsert_trusted(pg::Conn& c, const std::string& owner, const std::string& peer,
                                 std::int64_t now) {
  return affected(c,
                  "INSERT INTO tag_contacts (owner_sub, peer_sub, state, created_at, updated_at) "
                  "VALUES ($1, $2, 'trusted', $3, $3) "
                  "ON CONFLICT (owner_sub, peer_sub) DO UPDATE SET state = 'trusted', updated_at = $3",
                  {Param::text(owner), Param::text(peer), Param::i64(now)});
}

// The inner join leaves out a contact whose peer has no tag_users row. The tag as second sort key
// gives a fixed order among contacts created in the same second.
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

// Removes both directions whichever side asks and whatever the states are; 0 means the two had no
// rows.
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
  // user_sub is the primary key, so this runs at most once. gen is an INT column, so narrowing it
  // from 64 bits loses nothing.
  for (int i = 0; i < r->size(); ++i)
    out.push_back(ProfileKeyRow{std::string(r->get(i, 0)), static_cast<std::int32_t>(r->i64(i, 1).value_or(1))});
  co_return out;
}

// ---------------------------------------------------------------- tag_offers

namespace {

// COUNT(*) yields exactly one row even when nothing matches, so the 0 for an empty result is only
// a fallback.
Db<std::int64_t> count(pg::Conn& c, const char* sql, std::vector<Param> params) {
  auto op = run(c, sql, std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  co_return r->size() ? r->i64(0, 0).value_or(0) : 0;
}

// The statement of a party transition, from its row of the table: the
// to-state, the actor test and the from-states (with the expiry test on
// the open ones where the table asks for it). Parameters: $1 the offer id,
// $2 the caller, $3 now, $4 the room token (accept only).
std::string transition_sql(const OfferTransition& t) {
  // Only names from state_name and state_list are pasted into the text; the id, the caller, the
  // time and the token stay parameters.
  std::string sql = std::string("UPDATE tag_offers SET state = '") + state_name(t.to) + "', updated_at = $3";
  // COALESCE keeps a room that was already assigned. With 'r1' stored and 'r2' passed, the row
  // stays at 'r1' and RETURNING reports 'r1', so the caller has to use the returned token, not its
  // own.
  if (t.action == OfferAction::Accept) sql += ", room_token = COALESCE(room_token, $4)";
  sql += " WHERE id = $1 AND ";
  switch (t.actor) {
    case Party::Sender: sql += "sender_sub = $2"; break;
    case Party::Recipient: sql += "recipient_sub = $2"; break;
    case Party::Either: sql += "(sender_sub = $2 OR recipient_sub = $2)"; break;
  }
  std::vector<OfferState> open, rest;
  // Without the expiry flag every from-state lands in rest and the simple IN test is used. With
  // it, take created, delivered and accepted, the first two being open: the condition becomes
  // (created or delivered, and expires_at > $3) or accepted, so expiry stops the open states but
  // not the accepted one.
  for (OfferState s : t.from) (t.open_only_unexpired && is_open(s) ? open : rest).push_back(s);
  if (open.empty()) {
    sql += " AND state IN (" + state_list(rest) + ")";
  } else {
    // The outer parentheses keep the OR that may follow inside this condition. Without them, AND
    // would bind tighter and any row in a rest state would match, whatever its id or caller.
    sql += " AND ((state IN (" + state_list(open) + ") AND expires_at > $3)";
    if (!rest.empty()) sql += " OR state IN (" + state_list(rest) + ")";
    sql += ")";
  }
  return sql + " RETURNING sender_sub, recipient_sub, room_token";
}

}  // namespace

Db<std::optional<TagAndKey>> tag_and_key(pg::Conn& c, const std::string& sub) {
  auto op = run(c, "SELECT tag, pubkey FROM tag_users WHERE user_sub = $1", {Param::text(sub)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<TagAndKey>();
  co_return TagAndKey{std::string(r->get(0, 0)), std::string(r->get(0, 1))};
}

// A transaction that takes this lock first can count and then insert without another holder of the
// same user's lock getting in between, which is what makes a limit hold under concurrent requests.
// It needs an open transaction, and false means that no row existed and nothing was locked.
Db<bool> lock_user(pg::Conn& c, const std::string& sub) {
  return any_row(c, "SELECT 1 FROM tag_users WHERE user_sub = $1 FOR UPDATE", {Param::text(sub)});
}

// An accepted offer counts whatever its expires_at; an open one only while it has not expired. At
// now = 1000 an offer created to expire at 1001 counts, one expiring at 1000 does not, and an
// accepted one that expired at 500 does.
Db<std::int64_t> count_outstanding_sent(pg::Conn& c, const std::string& sender, std::int64_t now) {
  return count(c,
               "SELECT COUNT(*) FROM tag_offers WHERE sender_sub = $1 AND (state = 'accepted' OR "
               "(state IN ('created','delivered') AND expires_at > $2))",
               {Param::text(sender), Param::i64(now)});
}

// Accepted offers are left out, unlike in count_outstanding_sent: once the recipient has answered,
// the offer no longer waits on them.
Db<std::int64_t> count_pending_received(pg::Conn& c, const std::string& recipient, std::int64_t now) {
  return count(c,
               "SELECT COUNT(*) FROM tag_offers WHERE recipient_sub = $1 AND state IN ('created','delivered') "
               "AND expires_at > $2",
               {Param::text(recipient), Param::i64(now)});
}

// A new offer has no room; the token is written by the accept transition. There is no conflict
// clause, so a duplicate id is an error and never overwrites an offer.
Db<std::uint64_t> insert_offer(pg::Conn& c, const NewOffer& o) {
  return affected(c,
                  "INSERT INTO tag_offers (id, sender_sub, recipient_sub, files_json, file_count, total_bytes, state, "
                  "room_token, created_at, updated_at, expires_at) VALUES ($1, $2, $3, $4, $5, $6, 'created', NULL, "
                  "$7, $7, $8)",
                  {Param::text(o.id), Param::text(o.sender_sub), Param::text(o.recipient_sub),
                   Param::text(o.files_json), Param::i32(o.file_count), Param::i64(o.total_bytes), Param::i64(o.now),
                   Param::i64(o.expires_at)});
}

// The test on 'created' keeps a late delivery mark from pulling an offer that was meanwhile
// accepted or declined back to 'delivered'.
Db<std::uint64_t> mark_offer_delivered(pg::Conn& c, const std::string& id, std::int64_t now) {
  return affected(c, "UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE id = $1 AND state = 'created'",
                  {Param::text(id), Param::i64(now)});
}

// The check and the change are one UPDATE. Of two concurrent calls on one offer, the second waits
// for the first, tests the new state and changes nothing if that state is no longer among its
// from-states. An empty result covers an unknown id, a caller who is not the required party, a
// wrong state and an expired offer alike.
Db<std::optional<OfferParties>> move_offer(pg::Conn& c, const OfferTransition& t, const std::string& id,
                                           const std::string& caller, std::int64_t now,
                                           const std::string& room_token) {
  std::vector<Param> params = {Param::text(id), Param::text(caller), Param::i64(now)};
  // $4 occurs in the text only for an accept, so the list must grow by the same condition to match
  // the placeholders.
  if (t.action == OfferAction::Accept) params.push_back(Param::text(room_token));
  // run keeps only a pointer to the text, so the string is a local of this coroutine and outlives
  // the awaited statement.
  const std::string sql = transition_sql(t);
  auto op = run(c, sql.c_str(), std::move(params));
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<OfferParties>();
  co_return OfferParties{std::string(r->get(0, 0)), std::string(r->get(0, 1)), r->opt(0, 2)};
}

// The EXISTS column looks at the recipient's own contact row, so the flag says whether the
// recipient trusts the sender, not the reverse. Offers already marked delivered stay in the list
// until they are answered or expire.
Db<std::vector<IncomingOfferRow>> incoming_offers(pg::Conn& c, const std::string& user, std::int64_t now) {
  auto op = run(c,
                "SELECT o.id, u.tag, u.pubkey, o.files_json, o.total_bytes, o.created_at, o.expires_at, "
                "EXISTS (SELECT 1 FROM tag_contacts c WHERE c.owner_sub = o.recipient_sub AND c.peer_sub = o.sender_sub "
                "AND c.state = 'trusted') FROM tag_offers o JOIN tag_users u ON u.user_sub = o.sender_sub "
                "WHERE o.recipient_sub = $1 AND o.state IN ('created','delivered') AND o.expires_at > $2 "
                "ORDER BY o.created_at, o.id",
                {Param::text(user), Param::i64(now)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<IncomingOfferRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(IncomingOfferRow{std::string(r->get(i, 0)), std::string(r->get(i, 1)), r->opt(i, 2),
                                   std::string(r->get(i, 3)), r->i64(i, 4).value_or(0), r->i64(i, 5).value_or(0),
                                   r->i64(i, 6).value_or(0), is_true(r->get(i, 7))});
  co_return out;
}

// Goes by user rather than by ids, and leaves expired offers in 'created' for the sweeper.
Db<std::uint64_t> mark_incoming_delivered(pg::Conn& c, const std::string& user, std::int64_t now) {
  return affected(c,
                  "UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE recipient_sub = $1 "
                  "AND state = 'created' AND expires_at > $2",
                  {Param::text(user), Param::i64(now)});
}

// Uses the same state and expiry test as count_outstanding_sent, so what the sender sees listed is
// what counts against them; keep the two in step.
Db<std::vector<OutgoingOfferRow>> outgoing_offers(pg::Conn& c, const std::string& user, std::int64_t now) {
  auto op = run(c,
                "SELECT o.id, u.tag, o.total_bytes, o.state, o.room_token FROM tag_offers o "
                "JOIN tag_users u ON u.user_sub = o.recipient_sub WHERE o.sender_sub = $1 AND (o.state = 'accepted' "
                "OR (o.state IN ('created','delivered') AND o.expires_at > $2)) ORDER BY o.created_at, o.id",
                {Param::text(user), Param::i64(now)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<OutgoingOfferRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(OutgoingOfferRow{std::string(r->get(i, 0)), std::string(r->get(i, 1)), r->i64(i, 2).value_or(0),
                                   std::string(r->get(i, 3)), r->opt(i, 4)});
  co_return out;
}

// ---------------------------------------------------------------- sweeper

asio::awaitable<std::vector<pg::PgError>> sweep_statements(pg::Conn& c, std::int64_t now) {
  struct Statement {
    const char* sql;
    std::vector<Param> params;
  };
  // The order matters: the first two statements stamp updated_at with now, so an offer expired in
  // this pass starts its retention period here instead of being deleted at once by the third. Open
  // offers go by expires_at, accepted ones by the time since their last change. Messages are
  // deleted by age alone, delivered or not.
  const Statement statements[] = {
      {"UPDATE tag_offers SET state = 'expired', updated_at = $1 WHERE state IN ('created','delivered') "
       "AND expires_at < $1",
       {Param::i64(now)}},
      {"UPDATE tag_offers SET state = 'expired', updated_at = $1 WHERE state = 'accepted' AND updated_at < $2",
       {Param::i64(now), Param::i64(now - kAcceptedIdleSecs)}},
      {"DELETE FROM tag_offers WHERE state IN ('declined','canceled','expired','done') AND updated_at < $1",
       {Param::i64(now - kRetentionSecs)}},
      {"DELETE FROM tag_messages WHERE created_at < $1", {Param::i64(now - kRetentionSecs)}},
  };
  std::vector<pg::PgError> errors;
  // Each statement has to commit by itself. Inside an open transaction PostgreSQL would reject
  // every statement after the first failure, and collecting errors while carrying on would achieve
  // nothing.
  for (const auto& st : statements) {
    auto op = run(c, st.sql, st.params);
    if (auto r = co_await std::move(op); !r) errors.push_back(r.error());
  }
  co_return errors;
}

// ---------------------------------------------------------------- tag_messages

Db<std::optional<std::string>> trusted_peer(pg::Conn& c, const std::string& owner, const std::string& tag) {
  return first_text(c,
                    "SELECT c.peer_sub FROM tag_contacts c JOIN tag_users u ON u.user_sub = c.peer_sub "
                    "WHERE c.owner_sub = $1 AND u.tag = $2 AND c.state = 'trusted'",
                    {Param::text(owner), Param::text(tag)});
}

// Counts one direction only; messages waiting the other way do not add to it.
Db<std::int64_t> count_undelivered(pg::Conn& c, const std::string& sender, const std::string& recipient) {
  return count(c,
               "SELECT COUNT(*) FROM tag_messages WHERE sender_sub = $1 AND recipient_sub = $2 AND delivered_at IS NULL",
               {Param::text(sender), Param::text(recipient)});
}

// seq is left to its BIGSERIAL default. Reads sort by it because several messages can share one
// created_at second.
Db<std::uint64_t> insert_message(pg::Conn& c, const std::string& id, const std::string& sender,
                                 const std::string& recipient, const std::string& body, std::int64_t now) {
  return affected(c,
                  "INSERT INTO tag_messages (id, sender_sub, recipient_sub, body, created_at, delivered_at) "
                  "VALUES ($1, $2, $3, $4, $5, NULL)",
                  {Param::text(id), Param::text(sender), Param::text(recipient), Param::text(body), Param::i64(now)});
}

// The NULL test preserves the first delivery time; a second mark returns 0.
Db<std::uint64_t> mark_message_delivered(pg::Conn& c, const std::string& id, std::int64_t now) {
  return affected(c, "UPDATE tag_messages SET delivered_at = $2 WHERE id = $1 AND delivered_at IS NULL",
                  {Param::text(id), Param::i64(now)});
}

// Pages backwards through both directions of a conversation, newest first. before is exclusive:
// with seq 5 to 9 stored, before 8 and limit 2 return 7 and 6, and passing 6 next returns 5.
// Without it the page starts at the newest message. The cast gives $3 a definite type in the IS
// NULL test.
Db<std::vector<MessageRow>> message_page(pg::Conn& c, const std::string& me, const std::string& peer,
                                         std::optional<std::int64_t> before, std::int64_t limit) {
  auto op = run(c,
                "SELECT id, seq, sender_sub, body, created_at FROM tag_messages WHERE ((sender_sub = $1 AND "
                "recipient_sub = $2) OR (sender_sub = $2 AND recipient_sub = $1)) AND ($3::BIGINT IS NULL OR seq < $3) "
                "ORDER BY seq DESC LIMIT $4",
                {Param::text(me), Param::text(peer), before ? Param::i64(*before) : Param::null(pg::Type::Int8),
                 Param::i64(limit)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  std::vector<MessageRow> out;
  for (int i = 0; i < r->size(); ++i)
    out.push_back(MessageRow{std::string(r->get(i, 0)), r->i64(i, 1).value_or(0), std::string(r->get(i, 2)),
                             std::string(r->get(i, 3)), r->i64(i, 4).value_or(0)});
  co_return out;
}

// Touches only what me received from peer. Messages me sent stay undelivered until the peer's side
// marks them.
Db<std::uint64_t> mark_conversation_delivered(pg::Conn& c, const std::string& me, const std::string& peer,
                                              std::int64_t now) {
  return affected(c,
                  "UPDATE tag_messages SET delivered_at = $3 WHERE recipient_sub = $1 AND sender_sub = $2 "
                  "AND delivered_at IS NULL",
                  {Param::text(me), Param::text(peer), Param::i64(now)});
}

// One row serves both parties, so a delete by either removes the message for both. RETURNING gives
// the two subs after the row is gone, and an empty result means an unknown id or a caller who is
// neither party.
Db<std::optional<MessageParties>> delete_message(pg::Conn& c, const std::string& id, const std::string& caller) {
  auto op = run(c,
                "DELETE FROM tag_messages WHERE id = $1 AND (sender_sub = $2 OR recipient_sub = $2) "
                "RETURNING sender_sub, recipient_sub",
                {Param::text(id), Param::text(caller)});
  auto r = co_await std::move(op);
  if (!r) co_return unexpected(std::move(r).error());
  if (r->size() == 0) co_return std::optional<MessageParties>();
  co_return MessageParties{std::string(r->get(0, 0)), std::string(r->get(0, 1))};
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

// Lists requests waiting for this user's answer, oldest first; those the user sent are stored as
// 'pending_out' or similar and do not match.
Db<std::vector<std::string>> pending_contact_tags(pg::Conn& c, const std::string& user) {
  return texts(c,
               "SELECT u.tag FROM tag_contacts c JOIN tag_users u ON u.user_sub = c.peer_sub "
               "WHERE c.owner_sub = $1 AND c.state = 'pending_in' ORDER BY c.created_at, u.tag",
               {Param::text(user)});
}

// Includes offers already marked delivered, so a user who connects again is handed the ones still
// unanswered.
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

// The recipient test applies on top of the ids, so an id of someone else's offer changes nothing.
// An offer that expired or was answered since it was read is skipped too, and the count can be
// lower than the number of ids.
Db<std::uint64_t> mark_offers_delivered(pg::Conn& c, const std::string& user, const std::vector<std::string>& ids,
                                        std::int64_t now) {
  // Only the offers the connection was handed.
  return affected(c,
                  "UPDATE tag_offers SET state = 'delivered', updated_at = $2 WHERE recipient_sub = $1 "
                  "AND state = 'created' AND expires_at > $2 AND id = ANY($3)",
                  {Param::text(user), Param::i64(now), Param::text_array(ids)});
}

// No expiry test: an accepted offer stays listed until it is ended or the sweeper finds it idle.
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

// Newest first, so the limit cuts off the oldest. With seq 1 to 5 waiting and a limit of 3, the
// rows are 5, 4 and 3; once these are marked, the next call returns 2 and 1. A caller that wants
// them in sending order has to reverse the list.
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

// Marks by id, so messages beyond the limit of undelivered_messages_to, or stored after it ran,
// remain waiting. Ids of messages to other users are ignored.
Db<std::uint64_t> mark_messages_delivered(pg::Conn& c, const std::string& user,
                                          const std::vector<std::string>& ids, std::int64_t now) {
  return affected(c,
                  "UPDATE tag_messages SET delivered_at = $2 WHERE recipient_sub = $1 AND delivered_at IS NULL "
                  "AND id = ANY($3)",
                  {Param::text(user), Param::i64(now), Param::text_array(ids)});
}

}  // namespace zorva::server::tag
