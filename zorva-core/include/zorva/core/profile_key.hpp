// The profile key: the server's per-account key bound to this configuration
// root's device salt, cached process-wide for the account it belongs to.
//
// The cache has its own reader-writer lock, always taken before the
// active-account lock when both are needed. Key material in the cache and in
// the values handed out is overwritten with zeros when dropped.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace zorva::core {

// Overwrites memory in a way the compiler does not remove.
void secure_wipe(void* data, std::size_t size);

// 32 bytes of key material, wiped when dropped or replaced.
struct SecretKey32 {
  std::array<std::uint8_t, 32> bytes{};

  SecretKey32() = default;
  explicit SecretKey32(const std::array<std::uint8_t, 32>& b) : bytes(b) {}
  SecretKey32(const SecretKey32&) = default;
  SecretKey32& operator=(const SecretKey32& o) {
    if (this != &o) bytes = o.bytes;
    return *this;
  }
  ~SecretKey32() { secure_wipe(bytes.data(), bytes.size()); }
  const std::uint8_t* data() const { return bytes.data(); }
  std::uint8_t* data() { return bytes.data(); }
  static constexpr std::size_t size() { return 32; }
  friend bool operator==(const SecretKey32& a, const SecretKey32& b) { return a.bytes == b.bytes; }
};

// The key the signalling server's tag service keeps for an account.
struct ServerProfileKey {
  SecretKey32 key;
  std::uint32_t generation = 0;
  std::string account;
};

// The local profile key handed out by `profile_key`.
struct ProfileKey {
  SecretKey32 key;
  std::uint32_t generation = 0;
};

// With a key: binds it to the device salt of the configuration root (created
// on first use, 32 random bytes in `device_salt`, mode 0600) and caches the
// result for the key's account. With none, or when the account is not the
// active one, or on any failure, empties the cache. Problems are printed to
// standard error ("zorva: ..."); callers check `profile_key` afterwards. Blocking.
void install_profile_key(const std::optional<ServerProfileKey>& key);

// The two halves of `install_profile_key`, for a caller that checks the
// local key before it caches it: the local key of `key` (the device salt
// created on first use; problems printed the same way), nothing when the
// key's account is not the active one or on any failure; and the caching of
// such a key for `account`. Blocking.
std::optional<SecretKey32> local_profile_key(const ServerProfileKey& key);
void install_local_profile_key(const SecretKey32& local, std::uint32_t generation, const std::string& account);

// The cached local key and its generation while its account is the active
// account; nothing otherwise.
std::optional<ProfileKey> profile_key();

}  // namespace zorva::core
