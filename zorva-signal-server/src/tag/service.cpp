#include "tag/service.hpp"

#include <sodium.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <tuple>

#include <zorva/core/tag_name.hpp>
#include <zorva/server/log.hpp>
#include <zorva/server/tag_texts.hpp>

#include "session/hub_util.hpp"
#include "tag/service_detail.hpp"
#include "tag/store.hpp"

namespace zorva::server::tag {

namespace asio = boost::asio;

namespace {
constexpr std::size_t kMaxSuggestions = 5;
}  // namespace

namespace detail {

Refusal refuse(int status, std::string text) { return Refusal{status, std::move(text), std::nullopt}; }

asio::awaitable<void> roll_back(pg::Conn& c) {
  auto op = c.rollback();
  (void)co_await std::move(op);
}

asio::awaitable<Outcome<std::string>> own_tag(pg::Conn& c, const std::string& sub) {
  auto op = tag_of_user(c, sub);
  auto own = co_await std::move(op);
  if (!own) co_return unexpected(internal_error(own.error()));
  if (!*own) co_return unexpected(refuse(409, tag_texts::kClaimFirst));
  co_return std::move(**own);
}

asio::awaitable<std::optional<Refusal>> commit_or_roll_back(pg::Conn& c, std::optional<pg::PgError> failed) {
  if (!failed) {
    auto commit = c.commit();
    if (auto r = co_await std::move(commit); !r) failed = r.error();
  }
  if (!failed) co_return std::nullopt;
  co_await roll_back(c);
  co_return internal_error(*failed);
}

asio::awaitable<Outcome<std::string>> addressable(pg::Conn& c, const std::string& wished) {
  auto norm = core::normalize_tag(wished);
  if (!norm) co_return unexpected(refuse(404, tag_texts::kNotFound));
  auto op = resolve_tag_user(c, *norm);
  auto owner = co_await std::move(op);
  if (!owner) co_return unexpected(internal_error(owner.error()));
  if (!*owner) co_return unexpected(refuse(404, tag_texts::kNotFound));
  co_return std::move(**owner);
}

}  // namespace detail

using namespace detail;

Refusal internal_error(const pg::PgError& e) { return refuse(500, tag_texts::kPgPrefix + e.text); }

TagService::TagService(std::shared_ptr<pg::Pool> pool, TagSettings settings)
    : pool_(std::move(pool)),
      settings_(settings),
      clock_(settings.clock ? *settings.clock : rt::SystemClock::instance()) {
  // Ids, room tokens and profile keys come from libsodium's random source.
  (void)sodium_init();
}

std::optional<Refusal> TagService::rate_check(const std::string& sub, RateAction action) {
  const std::string key = std::string(action.name) + ":" + sub;
  std::lock_guard lk(limits_m_);
  if (limits_.take(key, action.max, clock_.now())) return std::nullopt;
  return refuse(429, tag_texts::kRateLimited);
}

std::int64_t TagService::unix_now() const {
  const std::int64_t ms = clock_.unix_ms();
  return ms < 0 ? 0 : ms / 1000;
}

asio::awaitable<Outcome<pg::Conn>> TagService::db() {
  auto acquire = pool_->acquire();
  auto conn = co_await std::move(acquire);
  if (!conn) co_return unexpected(refuse(500, tag_texts::kPgPoolPrefix + conn.error().text));
  auto enter = schema_.enter();
  if (auto turn = co_await std::move(enter)) {
    schema_runs_.fetch_add(1);
    auto op = create_schema(*conn);
    auto r = co_await std::move(op);
    if (!r) co_return unexpected(refuse(500, tag_texts::kSchemaPrefix + r.error().text));
    turn->succeeded();
  }
  if (!sweeper_started_.exchange(true)) {
    if (start_sweeper_) {
      start_sweeper_(pool_);
    } else {
      // On a strand of its own over the pool's runtime, beside the routes.
      asio::co_spawn(asio::make_strand(pool_->executor()), tag_sweep(pool_, clock_, settings_.sweep_period),
                     asio::detached);
    }
  }
  co_return std::move(*conn);
}

asio::awaitable<void> TagService::push(const std::string& user, signal::TagEvent event) {
  if (!notifier_) co_return;
  try {
    auto op = notifier_->push(user, std::move(event));
    co_await std::move(op);
  } catch (const std::exception&) {
    // The reply does not depend on the delivery of the event.
  }
}

asio::awaitable<void> TagService::push(const std::string& user, const char* kind, std::string from) {
  signal::TagEvent ev;
  ev.kind = kind;
  ev.from = std::move(from);
  co_await push(user, std::move(ev));
}

asio::awaitable<bool> TagService::online(const std::string& user) {
  if (!notifier_) co_return false;
  auto op = notifier_->online(user);
  co_return co_await std::move(op);
}

std::string random_id() {
  unsigned char b[16];
  randombytes_buf(b, sizeof b);
  char hex[sizeof b * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, b, sizeof b);
  return hex;
}

asio::awaitable<void> sweep_once(std::shared_ptr<pg::Pool> pool, std::int64_t now) {
  auto acquire = pool->acquire();
  auto c = co_await std::move(acquire);
  if (!c) co_return;
  auto op = sweep_statements(*c, now);
  (void)co_await std::move(op);
}

asio::awaitable<void> tag_sweep(std::shared_ptr<pg::Pool> pool, const rt::Clock& clock,
                                std::chrono::milliseconds period) {
  for (;;) {
    const std::int64_t ms = clock.unix_ms();
    auto pass = sweep_once(pool, ms < 0 ? 0 : ms / 1000);
    co_await std::move(pass);
    auto pause = rt::sleep_for(period);
    co_await std::move(pause);
  }
}

// ---------------------------------------------------------------- own state

asio::awaitable<Outcome<MeState>> TagService::me(std::string sub) {
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto op = user_row(*c, sub);
  auto row = co_await std::move(op);
  if (!row) co_return unexpected(internal_error(row.error()));
  if (!*row) co_return MeState{false, "", true, false};
  co_return MeState{true, (*row)->tag, (*row)->enabled, (*row)->has_key()};
}

asio::awaitable<Outcome<MeState>> TagService::claim(std::string sub, std::string wished, std::string pubkey) {
  if (auto r = rate_check(sub, kClaimRate)) co_return unexpected(std::move(*r));
  auto norm = core::normalize_tag(wished);
  if (!norm) co_return unexpected(refuse(400, norm.error().text));
  const std::string tag = *norm;
  if (core::is_reserved_tag(tag)) co_return unexpected(refuse(400, tag_texts::kReserved));
  if (!pubkey.empty() && !is_pubkey_text(pubkey)) co_return unexpected(refuse(400, tag_texts::kInvalidPubkey));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  const std::int64_t now = unix_now();
  const std::optional<std::string> key = pubkey.empty() ? std::nullopt : std::optional<std::string>(pubkey);

  // Two passes at most: the second runs only after a conflict that shows a
  // concurrent claim by this same account, and then reads that claim's row.
  bool taken = false;
  for (int pass = 1; pass <= 2 && !taken; ++pass) {
    auto read = user_row(*c, sub);
    auto row = co_await std::move(read);
    if (!row) co_return unexpected(internal_error(row.error()));
    if (*row) {
      const UserRow& own = **row;
      if (own.tag != tag) co_return unexpected(refuse(409, tag_texts::kAlreadyClaimed));
      bool has_key = own.has_key();
      if (!has_key && key) {
        auto fill = set_pubkey(*c, sub, *key, now);
        auto filled = co_await std::move(fill);
        if (!filled) co_return unexpected(internal_error(filled.error()));
        has_key = true;
      }
      co_return MeState{true, own.tag, own.enabled, has_key};
    }

    auto insert = insert_claim(*c, sub, tag, key, now);
    auto inserted = co_await std::move(insert);
    if (!inserted) {
      const pg::PgError& e = inserted.error();
      if (pass == 1 && e.sqlstate == "23505" && e.constraint == "tag_users_pkey") continue;
      co_return unexpected(internal_error(e));
    }
    if (*inserted) {
      log_event(Level::Info, kTagLogTarget,
                {{"event", "tag_claim"}, {"user_id", log_user_hash(sub)}, {"tag_id", log_user_hash(tag)}});
      co_return MeState{true, tag, true, key.has_value()};
    }
    if (pass == 2) break;
    // Nothing inserted: the tag is held, by another account or by this
    // account's own concurrent claim of the same tag.
    auto probe = has_user(*c, sub);
    auto mine = co_await std::move(probe);
    if (!mine) co_return unexpected(internal_error(mine.error()));
    taken = !*mine;
  }

  auto alternatives = suggest_tags(*c, tag);
  auto list = co_await std::move(alternatives);
  if (!list) co_return unexpected(internal_error(list.error()));
  co_return unexpected(Refusal{409, tag_texts::kTaken, std::move(*list)});
}

asio::awaitable<Outcome<Availability>> TagService::check(std::string sub, std::string wished) {
  if (auto r = rate_check(sub, kLookupRate)) co_return unexpected(std::move(*r));
  auto norm = core::normalize_tag(wished);
  if (!norm) co_return unexpected(refuse(400, norm.error().text));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  if (!core::is_reserved_tag(*norm)) {
    auto op = tag_claimed(*c, *norm);
    auto held = co_await std::move(op);
    if (!held) co_return unexpected(internal_error(held.error()));
    if (!*held) co_return Availability{true, {}};
  }
  auto alternatives = suggest_tags(*c, *norm);
  auto list = co_await std::move(alternatives);
  if (!list) co_return unexpected(internal_error(list.error()));
  co_return Availability{false, std::move(*list)};
}

asio::awaitable<Outcome<std::vector<std::string>>> TagService::suggest(std::string sub,
                                                                       std::optional<std::string> base,
                                                                       std::string preferred_username) {
  if (auto r = rate_check(sub, kLookupRate)) co_return unexpected(std::move(*r));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto op = suggest_tags(*c, suggestion_wish(base, preferred_username));
  auto list = co_await std::move(op);
  if (!list) co_return unexpected(internal_error(list.error()));
  co_return std::move(*list);
}

asio::awaitable<pg::PgResult<std::vector<std::string>>> TagService::suggest_tags(pg::Conn& c, std::string wish) {
  std::vector<std::string> candidates = suggestion_candidates(wish);
  auto op = taken_tags(c, candidates);
  auto taken = co_await std::move(op);
  if (!taken) co_return unexpected(std::move(taken).error());
  std::vector<std::string> out;
  for (auto& t : candidates) {
    if (out.size() == kMaxSuggestions) break;
    if (!taken->contains(t)) out.push_back(std::move(t));
  }
  co_return out;
}

asio::awaitable<Outcome<void>> TagService::set_key(std::string sub, std::string pubkey) {
  if (!is_pubkey_text(pubkey)) co_return unexpected(refuse(400, tag_texts::kInvalidPubkey));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto op = set_pubkey(*c, sub, pubkey, unix_now());
  auto n = co_await std::move(op);
  if (!n) co_return unexpected(internal_error(n.error()));
  if (*n == 0) co_return unexpected(refuse(409, tag_texts::kClaimFirst));
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<bool>> TagService::set_enabled(std::string sub, bool enabled) {
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto op = tag::set_enabled(*c, sub, enabled, unix_now());
  auto n = co_await std::move(op);
  if (!n) co_return unexpected(internal_error(n.error()));
  if (*n == 0) co_return unexpected(refuse(409, tag_texts::kClaimFirst));
  co_return enabled;
}

asio::awaitable<Outcome<Resolved>> TagService::resolve(std::string sub, std::string wished) {
  if (auto r = rate_check(sub, kLookupRate)) co_return unexpected(std::move(*r));
  // A malformed name answers like an unknown one.
  auto norm = core::normalize_tag(wished);
  if (!norm) co_return unexpected(refuse(404, tag_texts::kNotFound));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto op = resolve_pubkey(*c, *norm);
  auto key = co_await std::move(op);
  if (!key) co_return unexpected(internal_error(key.error()));
  if (!*key) co_return unexpected(refuse(404, tag_texts::kNotFound));
  co_return Resolved{**key, *norm};
}

// ---------------------------------------------------------------- contacts

asio::awaitable<Outcome<void>> TagService::contact_request(std::string sub, std::string wished) {
  if (auto r = rate_check(sub, kContactRate)) co_return unexpected(std::move(*r));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto own_op = own_tag(*c, sub);
  auto own = co_await std::move(own_op);
  if (!own) co_return unexpected(std::move(own).error());
  auto peer_op = addressable(*c, wished);
  auto peer = co_await std::move(peer_op);
  if (!peer) co_return unexpected(std::move(peer).error());
  const std::string peer_sub = *peer;
  if (peer_sub == sub) co_return unexpected(refuse(400, tag_texts::kCannotAddYourself));
  const std::int64_t now = unix_now();

  auto record = record_contact_request(*c, sub, peer_sub, now);
  auto step = co_await std::move(record);
  if (!step) co_return unexpected(std::move(step).error());
  if (*step == RequestStep::AlreadyTrusted) co_return unexpected(refuse(409, tag_texts::kAlreadyTrusted));
  if (*step == RequestStep::Complete) co_await push(peer_sub, tag_texts::kContactAccepted, *own);
  if (*step == RequestStep::Ask) co_await push(peer_sub, tag_texts::kContactRequest, *own);
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<RequestStep>> TagService::record_contact_request(pg::Conn& c, const std::string& caller,
                                                                         const std::string& peer,
                                                                         std::int64_t now) {
  auto begin = c.begin();
  if (auto b = co_await std::move(begin); !b) co_return unexpected(internal_error(b.error()));
  auto lock = contact_state_for_update(c, caller, peer);
  auto state = co_await std::move(lock);
  if (!state) {
    co_await roll_back(c);
    co_return unexpected(internal_error(state.error()));
  }
  const RequestStep step = contact_request_step(*state);
  if (step == RequestStep::AlreadyTrusted || step == RequestStep::AlreadyAsked) {
    co_await roll_back(c);
    co_return step;
  }
  std::optional<pg::PgError> failed;
  if (step == RequestStep::Complete) {
    auto op = trust_both(c, caller, peer, now);
    if (auto r = co_await std::move(op); !r) failed = r.error();
  } else {
    // Both rows in one fixed order, so that two crossing first requests
    // queue on the same row instead of deadlocking.
    struct Row {
      const std::string* owner;
      const std::string* peer;
      const char* state;
    };
    Row rows[2] = {{&caller, &peer, kPendingOut}, {&peer, &caller, kPendingIn}};
    std::sort(std::begin(rows), std::end(rows), [](const Row& a, const Row& b) {
      return std::tie(*a.owner, *a.peer) < std::tie(*b.owner, *b.peer);
    });
    for (const Row& r : rows) {
      auto op = insert_contact(c, *r.owner, *r.peer, r.state, now);
      if (auto done = co_await std::move(op); !done) {
        failed = done.error();
        break;
      }
    }
  }
  auto end = commit_or_roll_back(c, std::move(failed));
  if (auto refused = co_await std::move(end)) co_return unexpected(std::move(*refused));
  co_return step;
}

asio::awaitable<Outcome<void>> TagService::contact_accept(std::string sub, std::string wished) {
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto own_op = own_tag(*c, sub);
  auto own = co_await std::move(own_op);
  if (!own) co_return unexpected(std::move(own).error());
  auto norm = core::normalize_tag(wished);
  if (!norm) co_return unexpected(refuse(400, tag_texts::kInvalidTag));
  auto owner_op = owner_of_tag(*c, *norm);
  auto requester = co_await std::move(owner_op);
  if (!requester) co_return unexpected(internal_error(requester.error()));
  if (!*requester) co_return unexpected(refuse(409, tag_texts::kNoPendingRequest));
  const std::string requester_sub = **requester;
  const std::int64_t now = unix_now();

  auto begin = c->begin();
  if (auto b = co_await std::move(begin); !b) co_return unexpected(internal_error(b.error()));
  auto accept = accept_pending(*c, sub, requester_sub, now);
  auto changed = co_await std::move(accept);
  if (!changed || *changed == 0) {
    co_await roll_back(*c);
    if (!changed) co_return unexpected(internal_error(changed.error()));
    co_return unexpected(refuse(409, tag_texts::kNoPendingRequest));
  }
  std::optional<pg::PgError> failed;
  auto mirror = upsert_trusted(*c, requester_sub, sub, now);
  if (auto r = co_await std::move(mirror); !r) failed = r.error();
  auto end = commit_or_roll_back(*c, std::move(failed));
  if (auto refused = co_await std::move(end)) co_return unexpected(std::move(*refused));
  co_await push(requester_sub, tag_texts::kContactAccepted, *own);
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<std::vector<ContactEntry>>> TagService::contacts(std::string sub) {
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto op = contact_rows(*c, sub);
  auto rows = co_await std::move(op);
  if (!rows) co_return unexpected(internal_error(rows.error()));
  std::vector<ContactEntry> out;
  for (auto& r : *rows) {
    bool online = false;
    if (r.state == kTrusted) {
      auto ask = this->online(r.peer_sub);
      online = co_await std::move(ask);
    }
    out.push_back(ContactEntry{online, std::move(r.pubkey), r.created_at, listed_state(r.state), std::move(r.tag)});
  }
  co_return out;
}

asio::awaitable<Outcome<void>> TagService::remove_contact(std::string sub, std::string wished) {
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  auto norm = core::normalize_tag(wished);
  if (!norm) co_return unexpected(refuse(400, tag_texts::kInvalidTag));
  auto owner_op = owner_of_tag(*c, *norm);
  auto peer = co_await std::move(owner_op);
  if (!peer) co_return unexpected(internal_error(peer.error()));
  if (!*peer) co_return Outcome<void>{};
  auto op = delete_pair(*c, sub, **peer);
  auto n = co_await std::move(op);
  if (!n) co_return unexpected(internal_error(n.error()));
  co_return Outcome<void>{};
}

// ---------------------------------------------------------------- profile key

asio::awaitable<Outcome<ProfileKey>> TagService::profile_key(std::string sub) {
  if (auto r = rate_check(sub, kProfileKeyRate)) co_return unexpected(std::move(*r));
  auto got = db();
  auto c = co_await std::move(got);
  if (!c) co_return unexpected(std::move(c).error());
  // Drawn on every request; the first insert of the account decides its key
  // and the reply is always the stored row.
  std::string fresh(32, '\0');
  randombytes_buf(fresh.data(), fresh.size());
  auto insert = insert_profile_key(*c, sub, fresh);
  sodium_memzero(fresh.data(), fresh.size());
  auto inserted = co_await std::move(insert);
  if (!inserted) co_return unexpected(internal_error(inserted.error()));
  auto read = profile_keys(*c, sub);
  auto rows = co_await std::move(read);
  if (!rows) co_return unexpected(internal_error(rows.error()));
  if (rows->size() != 1) co_return unexpected(refuse(500, std::string(tag_texts::kPgPrefix) + tag_texts::kNoRow));
  co_return ProfileKey{(*rows)[0].gen, std::move((*rows)[0].key_hex)};
}

}  // namespace zorva::server::tag
