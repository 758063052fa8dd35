// The save of a token reply, the account labels of the tokens, the
// access-token cache, the auth lock and sign-out.
#include <zorva/core/account.hpp>
#include <zorva/core/atomic_file.hpp>
#include <zorva/core/base64.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/keychain.hpp>
#include <zorva/core/stored_sign_in.hpp>
#include <zorva/core/texts.hpp>
#include <zorva/core/turn_credentials.hpp>
#include <zorva/core/user_dirs.hpp>

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <sys/file.h>
#include <thread>
#include <unistd.h>

namespace zorva::core {

namespace {

// ---------------------------------------------------------------- claims

std::optional<std::string> optional_text(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_string();
}

// A plan may be a string or a list, of which the first string counts: [3, "pro", "team"] gives
// "pro". Other types give no plan.
std::optional<std::string> plan_of(const json::Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_array()) {
    for (const auto& e : v)
      if (e.is_string()) return e.get<std::string>();
  }
  return std::nullopt;
}

struct Claims {
  std::optional<std::string> sub, preferred_username, email, picture, plan;
};

// ---------------------------------------------------------------- cache

struct CacheSlot {
  std::string token;
  std::uint64_t expires_at = 0;
  // Empty when the token named no subject. Such a token is handed out whichever account is active,
  // but forget_access_token_of_others drops it.
  std::optional<std::string> account;
};

std::mutex g_cache_mutex;
std::optional<CacheSlot> g_cache;

}  // namespace

// Reads only the middle part of "header.payload.signature"; the other two play no part in the
// result. A token without a dot gives nothing, and save_sign_in then turns to the ID token.
std::optional<AccountInfo> decode_token_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  auto bytes = base64url_decode(payload);
  if (!bytes) return std::nullopt;
  static constexpr std::string_view kMembers[] = {"sub", "preferred_username", "email", "picture", "plan"};
  auto claims = json::read_text<Claims>(*bytes, [](json::Reader& r) {
    Claims c;
    r.expect_object("Claims");
    r.read_struct("Claims", kMembers, [&](std::size_t member, json::Reader& v) {
      switch (member) {
        case 0: c.sub = v.read_string(); break;
        case 1: c.preferred_username = optional_text(v); break;
        case 2: c.email = optional_text(v); break;
        case 3: c.picture = optional_text(v); break;
        case 4: c.plan = plan_of(v.read_value()); break;
      }
    });
    return c;
  });
  if (!claims) return std::nullopt;
  AccountInfo a;
  // A missing "sub" is no failure: the subject becomes "", which save_sign_in treats as an unknown
  // owner.
  a.subject = claims->sub.value_or("");
  // An empty preferred name counts as missing, so {"sub":"u1","preferred_username":""} gives the
  // user name "u1".
  if (claims->preferred_username && !claims->preferred_username->empty())
    a.username = *claims->preferred_username;
  else if (claims->email)
    a.username = *claims->email;
  else
    a.username = a.subject;
  a.email = claims->email;
  a.picture = claims->picture;
  a.plan = claims->plan;
  return a;
}

void cache_access_token(std::string token, std::optional<std::uint64_t> expires_in, std::uint64_t now_secs,
                        std::optional<std::string> account) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t expires_at = now_secs + 270;
  // At now_secs 1000, a lifetime of 3600 ends at 4570 and one of 20 ends at 1000, so the latter is
  // never handed out from that second on. Without a stated lifetime the end is 1270.
  if (expires_in) {
    // Renewed 30 s early so that a token handed out is still valid for the
    // request that follows.
    const std::uint64_t lifetime = *expires_in > 30 ? *expires_in - 30 : 0;
    // Compares with the room left before adding, so a huge lifetime stops at the maximum instead
    // of wrapping to a time already past.
    expires_at = lifetime > kMax - now_secs ? kMax : now_secs + lifetime;
  }
  std::lock_guard lock(g_cache_mutex);
  g_cache = CacheSlot{std::move(token), expires_at, std::move(account)};
}

std::optional<std::string> cached_access_token(std::uint64_t now_secs) {
  // Read before the cache lock: the account lock is never taken under it.
  const auto active = active_account();
  std::lock_guard lock(g_cache_mutex);
  if (!g_cache || now_secs >= g_cache->expires_at) return std::nullopt;
  // Another program signed another account in meanwhile: its token is not
  // this one's to hand out.
  if (g_cache->account && active && *active != *g_cache->account) return std::nullopt;
  return g_cache->token;
}

void forget_access_token_of_others(const std::optional<std::string>& account) {
  std::lock_guard lock(g_cache_mutex);
  // Stricter than cached_access_token: a token of unknown owner goes too, and a call without an
  // account empties the cache in any case.
  if (g_cache && (!account || !g_cache->account || *g_cache->account != *account)) g_cache.reset();
}

std::optional<std::string> cached_access_token() { return cached_access_token(unix_now_secs()); }

void clear_access_token_cache() {
  std::lock_guard lock(g_cache_mutex);
  g_cache.reset();
}

// Takes no auth lock itself; a caller that must keep out other writers holds the one from
// lock_auth_file around this call.
Result<AccountInfo> save_sign_in(const TokenResponse& reply, std::string_view issuer, std::string_view client_id,
                                 const std::optional<std::string>& previous_refresh_token, std::uint64_t now_secs) {
  std::optional<AccountInfo> from_id = reply.id_token ? decode_token_claims(*reply.id_token) : std::nullopt;
  // The access token's claims lead. The ID token replaces them only when they cannot be decoded;
  // otherwise it just fills in a missing email, picture or plan, not the subject or user name.
  std::optional<AccountInfo> labels = decode_token_claims(reply.access_token);
  if (!labels) labels = from_id;
  {
    std::optional<std::string> subject;
    if (labels && !labels->subject.empty()) subject = labels->subject;
    cache_access_token(reply.access_token, reply.expires_in, now_secs, std::move(subject));
  }
  if (!labels) labels = AccountInfo{"", std::string(texts::kUnknownUsername), std::nullopt, std::nullopt, std::nullopt};
  if (from_id) {
    if (!labels->email) labels->email = from_id->email;
    if (!labels->picture) labels->picture = from_id->picture;
    if (!labels->plan) labels->plan = from_id->plan;
  }

  std::string refresh;
  // A refresh reply may leave out the refresh token, which means the previous one stays in use.
  // With neither there is nothing to renew from, and the save fails.
  if (reply.refresh_token)
    refresh = *reply.refresh_token;
  else if (previous_refresh_token)
    refresh = *previous_refresh_token;
  else
    return fail(std::string(texts::kNoRefreshToken));

  Stored record{std::move(refresh), labels->subject, labels->username, labels->email,
                labels->picture,    labels->plan,    std::string(issuer), std::string(client_id)};
  // Stored before activation, so a failed write leaves the active account as it was. An empty
  // subject is stored as well, but activating it clears the active account.
  ZORVA_TRY(token_store_set(texts::kItemTokens, write_stored_sign_in(record)));
  activate_account(labels->subject);
  return *labels;
}

// ---------------------------------------------------------------- auth lock

AuthLock& AuthLock::operator=(AuthLock&& o) noexcept {
  // Without this test a self-move would close the descriptor it is meant to keep. Otherwise a lock
  // already held here is released before the other is taken over.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

AuthLock::~AuthLock() {
  if (fd_ >= 0) ::close(fd_);  // releases the flock
}

// An flock belongs to the opened file, and each call opens it anew. A second call in the same
// process therefore waits for the first lock like any other program, and times out if its own
// caller holds it.
Result<AuthLock> lock_auth_file(std::chrono::milliseconds wait_limit) {
  const auto root = ZORVA_TRY(config_root());
  const auto path = root / texts::kAuthLockFile;
  const auto failure = [&](int err) {
    return fail(std::string(texts::kAuthLock) + path.string() + ": " + system_error_text(err));
  };
  // O_CLOEXEC matters for the release: a started program that inherited the descriptor would keep
  // the lock after this process closed it.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failure(errno);
  // Owns the descriptor from here on, so each error return below closes it.
  AuthLock lock(fd);
  const auto deadline = std::chrono::steady_clock::now() + wait_limit;
  // Polled, so that the wait has a limit: flock has no time-out of its own.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return failure(err);
    // Checked after an attempt, so a wait limit of zero still tries once. The message states whole
    // seconds, cut off: 2500 ms reads as 2 s.
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count();
      return fail(std::string(texts::kAuthLock) + path.string() + std::string(texts::kAuthLockHeld) +
                  std::to_string(secs) + " s)");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return lock;
}

Status sign_out(std::chrono::milliseconds lock_wait) {
  // Cleared before the wait, so this process stops handing out the token at once. If the lock
  // cannot be had, the saved item stays and only this in-memory state is gone.
  set_active_account(std::nullopt);
  clear_access_token_cache();
  auto lock = ZORVA_TRY(lock_auth_file(lock_wait));
  // A refresh that held the lock while we waited has cached its token and
  // made its account active again: both go with the item.
  set_active_account(std::nullopt);
  clear_access_token_cache();
  // The lock is held until the delete has returned, so no writer that takes the same lock can save
  // a sign-in in between.
  return token_store_delete(texts::kItemTokens);
}

}  // namespace zorva::core
