/*
 * Validates bearer tokens with keys fetched over HTTP and cached in memory. validate reads the
 * header, key_for_kid looks in the cache and if needed calls refresh_key_set, and verify then does
 * the checking. The semaphore serializes the fetches that key_for_kid starts, while two short
 * mutexes guard the key list and the time of the last fetch. Neither mutex is held across a
 * co_await.
 */
#include "auth/oidc_auth.hpp"

#include <curl/curl.h>

#include <zorva/core/http_client.hpp>
#include <zorva/server/auth_texts.hpp>

namespace zorva::server::auth {

namespace asio = boost::asio;
namespace t = auth_texts;

OidcAuth::OidcAuth(OidcSettings s) : s_(std::move(s)) {}

const rt::Clock& OidcAuth::clock() const { return s_.clock ? *s_.clock : rt::SystemClock::instance(); }

// Returns a copy made under the lock, so the caller's key survives a later replacement of the set.
std::optional<Jwk> OidcAuth::cached_key(const std::string& kid) const {
  std::lock_guard lk(keys_m_);
  if (!keys_) return std::nullopt;
  for (const auto& k : *keys_) {
    auto it = k.find("kid");
    if (it != k.end() && it->is_string() && it->get_ref<const std::string&>() == kid) return k;
  }
  return std::nullopt;
}

asio::awaitable<Result<Jwk>> OidcAuth::key_for_kid(std::string kid) {
  if (auto k = cached_key(kid)) co_return *k;
  auto acquire = fetch_lock_.acquire();
  auto permit = co_await std::move(acquire);
  // Looks again after the wait: whoever held the permit may have installed this key meanwhile, and
  // a second fetch would be wasted.
  if (auto k = cached_key(kid)) co_return *k;
  bool allowed;
  {
    std::lock_guard lk(fetch_time_m_);
    auto now = clock().now();
    // The first fetch is always allowed. With a 60 s floor and a fetch at second 100, a request at
    // 130 is refused and one at 160 goes out. This limits how often tokens with made-up key ids
    // can cause traffic.
    allowed = !last_fetch_ || (now >= *last_fetch_ && now - *last_fetch_ >= s_.refetch_floor);
  }
  if (!allowed) co_return fail(t::kNoKey + kid);
  auto refresh = refresh_key_set();
  auto st = co_await std::move(refresh);
  if (!st) co_return fail(st.error().text);
  if (auto k = cached_key(kid)) co_return *k;
  co_return fail(t::kNoKey + kid);
}

asio::awaitable<Status> OidcAuth::refresh_key_set() {
  // Counted before the attempt, so failures are included.
  fetches_.fetch_add(1);
  const std::string url = s_.jwks_url;
  const auto timeout = s_.fetch_timeout;
  const std::size_t cap = s_.max_body;
  // Captures copies, so the blocking thread uses no member of this object.
  auto get = [url, timeout, cap] { return fetch_key_set(url, timeout, cap); };
  auto op = rt::run_blocking(get);
  auto body = co_await std::move(op);
  if (!body) co_return fail(body.error().text);
  auto set = parse_jwk_set(*body);
  if (!set) co_return fail(t::kJwksParse + set.error().text);
  {
    std::lock_guard lk(keys_m_);
    // The error returns above leave both the old keys and last_fetch_ untouched. A failed fetch
    // therefore keeps the cache usable and doesn't start the refetch floor.
    keys_ = std::move(*set);
  }
  {
    std::lock_guard lk(fetch_time_m_);
    last_fetch_ = clock().now();
  }
  co_return Status{};
}

asio::awaitable<Result<Claims>> OidcAuth::validate(std::string token) {
  auto header = read_header(token);
  if (!header) co_return fail(header.error().text);
  if (!header->kid) co_return fail(t::kNoKid);
  auto lookup = key_for_kid(*header->kid);
  auto key = co_await std::move(lookup);
  if (!key) co_return fail(key.error().text);
  // The wall clock is in milliseconds and the claims are in seconds; a time before 1970 is raised
  // to 0.
  Expectations e{s_.issuer, s_.audience, std::max<std::int64_t>(0, clock().unix_ms() / 1000), 60};
  co_return verify(token, *header, *key, e);
}

namespace {

struct Capped {
  std::string body;
  std::size_t cap;
  bool over = false;
};

// libcurl treats a return value other than len as a write error and aborts, so an oversized body
// is dropped while it arrives, not after it has filled memory. A body of exactly cap bytes is
// accepted.
std::size_t on_data(char* p, std::size_t size, std::size_t n, void* user) {
  auto* c = static_cast<Capped*>(user);
  std::size_t len = size * n;
  if (c->body.size() + len > c->cap) {
    c->over = true;
    return 0;  // ends the transfer
  }
  c->body.append(p, len);
  return len;
}

}  // namespace

Result<std::string> fetch_key_set(const std::string& url, std::chrono::milliseconds timeout, std::size_t max_body) {
  const std::string fetch_prefix = t::kJwksFetch1 + url + t::kJwksFetch2;
  core::HttpClientSettings hs;
  hs.total_timeout = timeout;
  hs.follow_redirects = false;
  core::HttpClient client(hs);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return fail(fetch_prefix + "cannot start an HTTP request");
  if (auto st = client.configure(h.get(), false); !st) return fail(fetch_prefix + st.error().text);
  Capped sink{{}, max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(h.get());
  // Must come before the test of rc: the aborted transfer also sets a curl error, whose generic
  // text would hide the real reason.
  if (sink.over) return fail(std::string(t::kJwksParse) + t::kBodyTooLarge);
  // errbuf stays empty when libcurl has no detail to give, hence the fallback to the text of the
  // code.
  if (rc != CURLE_OK) return fail(fetch_prefix + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
  // Redirects aren't followed, so a 302 ends up here as an error with its status.
  if (status < 200 || status > 299) return fail(std::string(t::kJwksParse) + t::kHttpStatus + std::to_string(status));
  return std::move(sink.body);
}

}  // namespace zorva::server::auth
