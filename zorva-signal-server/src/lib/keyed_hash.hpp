// The hasher of every hash table keyed by what clients choose (room codes,
// user ids, addresses): SipHash-2-4 (libsodium crypto_shorthash) under a key
// drawn once per process, so that no outside party can pick keys that collide.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <zorva/server/ip.hpp>

namespace zorva::server {

// SipHash-2-4 of `n` bytes at `data` under the process key. Any thread.
std::uint64_t keyed_hash(const void* data, std::size_t n);

struct KeyedHash {
  std::size_t operator()(std::string_view s) const noexcept {
    return static_cast<std::size_t>(keyed_hash(s.data(), s.size()));
  }
  std::size_t operator()(const std::string& s) const noexcept { return (*this)(std::string_view(s)); }
  std::size_t operator()(const IpAddr& a) const noexcept;
};

}  // namespace zorva::server
