// The saved sign-in (`Stored`) as the credential store keeps it: one compact
// JSON object in item "tokens" of service "zorva.auth"; the save that turns a
// token reply of the identity provider into that record, the labels of the
// account read from the tokens, the per-process access-token cache, sign-out,
// and the lock file that serialises the writers of the record across
// processes.
//
// Threading: every function may be called from any thread. Those that touch
// the credential store or the lock file block; run them on the blocking pool.
#pragma once

#include <zorva/core/account.hpp>
#include <zorva/core/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace zorva::core {

struct Stored {
  std::string refresh_token;
  std::string subject;
  std::string username;
  std::optional<std::string> email;
  std::optional<std::string> picture;
  std::optional<std::string> plan;
  std::string issuer;
  std::string client_id;
};

// Reads the record: the five texts required, the three optional ones absent,
// null or a text; other keys ignored; a repeated key, another JSON type or
// trailing text is an error. The error is the JSON reader's text.
Result<Stored> parse_stored_sign_in(std::string_view json);

// The compact stored form, keys in record order, absent optionals as null.
std::string write_stored_sign_in(const Stored& stored);

// Reads item "tokens": the record, nothing when no sign-in is stored, the
// token store's error, or "stored token parse: <reader error>". Blocking.
Result<std::optional<Stored>> load_stored_sign_in();

// The labels of the signed-in account: subject, username and the optional
// e-mail, picture and plan.
using AccountInfo = SignedInAccount;

// The identity provider's reply to a token request (RFC 6749, 5.1).
struct TokenResponse {
  std::string access_token;
  std::optional<std::string> id_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;  // seconds
};

// The labels carried by a token's payload (the text between its first and
// second "."), read as unpadded base64url and then as one JSON object with
// the optional members `sub` (string), `preferred_username`, `email`,
// `picture` (string or null) and `plan` (any value). Nothing when the token
// has no ".", the payload does not decode, or a member read here has another
// type or appears twice. `username` is the non-empty `preferred_username`,
// else `email` (even empty), else the subject; `plan` is a string value or the
// first string of a list. The signature is not checked: the labels only name
// the account; the services that receive the token verify it.
std::optional<AccountInfo> decode_token_claims(std::string_view token);

// ---- access-token cache: one slot per process. Times are whole seconds
// since the Unix epoch.
// Fills the slot. The token stays fresh until now + expires_in - 30 (never
// before now), or now + 270 without `expires_in`; a lifetime of 30 s or less
// is stale at once. `account` is the subject the token was issued to, when
// known: the slot empties when another account (or none) becomes active.
void cache_access_token(std::string token, std::optional<std::uint64_t> expires_in, std::uint64_t now_secs,
                        std::optional<std::string> account = std::nullopt);
// A copy of the cached token while now is before its expiry and no other
// account than its own is active.
std::optional<std::string> cached_access_token(std::uint64_t now_secs);
std::optional<std::string> cached_access_token();
void clear_access_token_cache();
// The active account changed to `account`: a token of another one goes.
void forget_access_token_of_others(const std::optional<std::string>& account);

// Saves a token reply as the signed-in account, in this order: caches the
// access token (kept even when a later step fails); labels from the access
// token, else from the id token, else an empty subject and the username
// "(unknown)", with a missing e-mail, picture or plan taken from the id
// token; the refresh token of the reply (even empty), else
// `previous_refresh_token`, else the error "no refresh token returned (need
// the offline_access scope)"; writes item "tokens" (its error returned
// unchanged, the item then as it was); makes the subject the active account
// (`activate_account`). Returns the labels.
Result<AccountInfo> save_sign_in(const TokenResponse& reply, std::string_view issuer, std::string_view client_id,
                                 const std::optional<std::string>& previous_refresh_token, std::uint64_t now_secs);

// Holds `auth.lock` in the configuration root (flock, exclusive) until
// destroyed. Every writer of item "tokens" (the refresh, the interactive
// sign-ins, sign-out) holds it, so that a program never writes a record
// another one has just replaced, and never sends a refresh token another one
// has just rotated.
class AuthLock {
 public:
  AuthLock(AuthLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  AuthLock& operator=(AuthLock&& o) noexcept;
  AuthLock(const AuthLock&) = delete;
  AuthLock& operator=(const AuthLock&) = delete;
  ~AuthLock();

 private:
  friend Result<AuthLock> lock_auth_file(std::chrono::milliseconds);
  explicit AuthLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

inline constexpr std::chrono::milliseconds kAuthLockWait{90'000};
// Takes the lock, waiting at most `wait_limit`. Errors: those of
// `config_root`, "auth lock: <path>: <system error>", "auth lock: <path> is
// held by another zorva program (waited <n> s)".
Result<AuthLock> lock_auth_file(std::chrono::milliseconds wait_limit = kAuthLockWait);

// Signs out on this machine: clears the active account and the access-token
// cache, then, holding the auth lock, deletes item "tokens" (a missing item
// is success). Nothing is sent to the identity provider. Errors: the lock's,
// "keychain open: ...", "keychain delete: ...".
Status sign_out(std::chrono::milliseconds lock_wait = kAuthLockWait);

}  // namespace zorva::core
