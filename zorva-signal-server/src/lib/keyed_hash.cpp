/*
 * Hashes byte strings and addresses under a random key that is drawn on first use and kept for the
 * life of the process, so hash values must not be stored or compared across processes.
 */
#include "lib/keyed_hash.hpp"

#include <sodium.h>

#include <array>

namespace zorva::server {

namespace {

const std::array<unsigned char, crypto_shorthash_KEYBYTES>& process_key() {
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    (void)sodium_init();
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  return key;
}

}  // namespace

std::uint64_t keyed_hash(const void* data, std::size_t n) {
  unsigned char out[crypto_shorthash_BYTES];
  crypto_shorthash(out, static_cast<const unsigned char*>(data), n, process_key().data());
  std::uint64_t h = 0;
  for (int i = crypto_shorthash_BYTES - 1; i >= 0; --i) h = (h << 8) | out[i];
  return h;
}

std::size_t KeyedHash::operator()(const IpAddr& a) const noexcept {
  unsigned char buf[17];
  buf[0] = a.v6 ? 6 : 4;
  for (std::size_t i = 0; i < 16; ++i) buf[i + 1] = a.bytes[i];
  // IPv4 hashes the family tag and four bytes, so the unused rest cannot matter.
  return static_cast<std::size_t>(keyed_hash(buf, a.v6 ? 17 : 5));
}

}  // namespace zorva::server
