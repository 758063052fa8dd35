// The identity provider's key set cache and the bearer-token check built on
// it (the server's TokenValidator). One per process, built at start whether
// sign-in is required or not.
//
// The key set is fetched when a token names a key id the cached set lacks:
// one fetch at a time (an asynchronous lock; waiters find the fresh set),
// never again within `refetch_floor` of a successful fetch, with no
// background refresh. Fetches run on the blocking pool through libcurl (no
// redirects, a 10 s limit); a reply outside 2xx or above 1 MiB installs
// nothing, so a proxy's error page cannot replace the keys.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <zorva/core/rt.hpp>
#include <zorva/server/app_state.hpp>

#include "auth/jwt.hpp"

namespace zorva::server::auth {

struct OidcSettings {
  std::string issuer;
  std::string jwks_url;
  std::optional<std::string> audience;
  // Monotonic time of the refetch floor and wall time of `exp`; null: the
  // system clock.
  const rt::Clock* clock = nullptr;
  std::chrono::milliseconds refetch_floor{60000};
  std::chrono::milliseconds fetch_timeout{10000};
  std::size_t max_body = 1048576;
};

class OidcAuth final : public TokenValidator {
 public:
  explicit OidcAuth(OidcSettings s);

  // authenticate_bearer: the claims of a valid token, or the error text
  // (auth_texts.hpp) that follows "invalid token: ".
  boost::asio::awaitable<Result<Claims>> validate(std::string token) override;

  // The key a token names, fetching the set when allowed. Errors: "JWKS
  // fetch (<url>): ...", "JWKS parse: ...", "no JWKS key for kid <kid>".
  boost::asio::awaitable<Result<Jwk>> key_for_kid(std::string kid);
  // The first cached key whose `kid` equals `kid` byte for byte.
  std::optional<Jwk> cached_key(const std::string& kid) const;
  // One fetch; installs the whole new set on success.
  boost::asio::awaitable<Status> refresh_key_set();

  // Successful and failed fetches so far.
  std::uint64_t fetch_count() const { return fetches_.load(); }

 private:
  const rt::Clock& clock() const;

  OidcSettings s_;
  mutable std::mutex keys_m_;
  std::optional<std::vector<Jwk>> keys_;
  mutable std::mutex fetch_time_m_;
  std::optional<rt::TimePoint> last_fetch_;
  rt::Semaphore fetch_lock_{1};
  std::atomic<std::uint64_t> fetches_{0};
};

// The blocking GET of a key set: the body of a 2xx reply of at most
// `max_body` bytes, or the error text with its prefix.
Result<std::string> fetch_key_set(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body);

}  // namespace zorva::server::auth
