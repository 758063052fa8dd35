/*
 * Counts events per key and client address in timed windows, tells how long a client stays locked
 * out, and makes and checks password hashes. The public table operations take the mutex and then
 * call the private helpers, which expect it to be held already. pass_blocked only reads a table,
 * so failures have to be recorded separately through `note`. A password is hashed with its salt
 * first and the result then compared with the stored bytes.
 */
#include "cloud/share_limits.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

namespace zorva::server::cloud {

namespace {

// Argon2id settings of the stored format (the OWASP minimum for Argon2id:
// m = 19 MiB, t = 2, p = 1).
constexpr unsigned long long kOpsLimit = 2;
constexpr std::size_t kMemLimit = 19u * 1024u * 1024u;

}  // namespace

// An entry of exactly the window's age is expired. The first test keeps an entry that starts after
// `now` from counting as old.
bool AddressWindows::expired(const Entry& e, rt::TimePoint now) const {
  return e.start <= now && now - e.start >= window_;
}

void AddressWindows::prune(rt::TimePoint now) {
  ++touches_;
  if (entries_.empty()) return;
  // The full scan is skipped on most calls, so expired entries can linger; `open` and `touch`
  // therefore test the entry they find once more.
  if (entries_.size() < kMaxKeys && touches_ % 1024 != 0) return;
  std::erase_if(entries_, [&](const auto& kv) { return expired(kv.second, now); });
}

void AddressWindows::make_room() {
  if (entries_.size() < kMaxKeys) return;
  std::vector<std::pair<rt::TimePoint, const Key*>> by_start;
  by_start.reserve(entries_.size());
  for (const auto& [k, e] : entries_) by_start.emplace_back(e.start, &k);
  const std::size_t n = std::min(kEvict, by_start.size());
  // A partial sort is enough: the n oldest starts come first, in no particular order. The table is
  // full at this point, so n is at least 1 and n - 1 cannot wrap.
  std::nth_element(by_start.begin(), by_start.begin() + static_cast<std::ptrdiff_t>(n - 1), by_start.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // The keys are copied out because `by_start` points into the map's own nodes, which the erase
  // below destroys.
  std::vector<Key> gone;
  gone.reserve(n);
  for (std::size_t i = 0; i < n; ++i) gone.push_back(*by_start[i].second);
  for (const auto& k : gone) entries_.erase(k);
}

std::optional<AddressWindows::Open> AddressWindows::open(std::string_view key, const IpAddr& client,
                                                         rt::TimePoint now) {
  std::lock_guard lk(m_);
  prune(now);
  auto it = entries_.find(Key{std::string(key), client});
  if (it == entries_.end() || expired(it->second, now)) return std::nullopt;
  // A start later than `now` counts as no time elapsed, so the time left never exceeds the window.
  const rt::Duration elapsed = it->second.start > now ? rt::Duration::zero() : now - it->second.start;
  return Open{it->second.count, window_ - elapsed};
}

void AddressWindows::touch(std::string_view key, const IpAddr& client, rt::TimePoint now, bool restart) {
  std::lock_guard lk(m_);
  prune(now);
  Key k{std::string(key), client};
  auto it = entries_.find(k);
  if (it == entries_.end()) {
    // Room is made before the insert, so the table never grows beyond kMaxKeys.
    make_room();
    entries_.emplace(std::move(k), Entry{now, 1});
  } else if (restart || expired(it->second, now)) {
    it->second = Entry{now, 1};
  } else if (it->second.count != UINT32_MAX) {
    ++it->second.count;
  }
}

std::size_t AddressWindows::size() const {
  std::lock_guard lk(m_);
  return entries_.size();
}

std::optional<std::uint64_t> pass_blocked(AddressWindows& failures, std::string_view key, const IpAddr& client,
                                          rt::TimePoint now) {
  auto open = failures.open(key, client, now);
  // With 19 failures the pair may still try; the 20th locks it until the window ends.
  if (!open || open->count < kPassFailureLimit) return std::nullopt;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(open->left).count();
  return static_cast<std::uint64_t>(std::max<std::int64_t>(1, secs));
}

std::optional<PassHash> share_password_hash(std::string_view salt, std::string_view password) {
  static_assert(kPassSaltBytes == crypto_pwhash_SALTBYTES);
  // sodium_init may be called repeatedly: it returns 1 when already set up, and only a negative
  // value is a failure.
  if (salt.size() != kPassSaltBytes || sodium_init() < 0) return std::nullopt;
  PassHash out{};
  if (crypto_pwhash(out.data(), out.size(), password.data(), password.size(),
                    reinterpret_cast<const unsigned char*>(salt.data()), kOpsLimit, kMemLimit,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return std::nullopt;
  return out;
}

std::string new_password_salt() {
  std::string salt(kPassSaltBytes, '\0');
  if (sodium_init() < 0) std::abort();  // no secure random source
  randombytes_buf(salt.data(), salt.size());
  return salt;
}

bool password_hash_matches(std::string_view stored, const PassHash& computed) {
  // crypto_verify_32 reads 32 bytes whatever the view holds, so the length has to be checked
  // first.
  if (stored.size() != kPassHashBytes) return false;
  return crypto_verify_32(reinterpret_cast<const unsigned char*>(stored.data()), computed.data()) == 0;
}

std::size_t password_hash_permits() {
  const unsigned hw = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number is unknown, which the clamp turns into 1; 6
  // threads give 3.
  return std::clamp<std::size_t>(hw / 2, 1, 4);
}

}  // namespace zorva::server::cloud
