/*
 * Makes the random secrets of an OAuth sign-in and derives the PKCE challenge from its verifier,
 * all as base64url text.
 */
#include <zorva/auth/pkce.hpp>
#include <zorva/auth/texts.hpp>

#include <zorva/core/base64.hpp>

#include <sodium.h>

#include <array>

namespace zorva::auth {

namespace {

Result<std::string> random_text(std::size_t n) {
  // sodium_init returns 1 when the library is already set up, so only a negative result is an
  // error.
  if (sodium_init() < 0) return fail(std::string(texts::kCsprng) + "the system random generator cannot be opened");
  std::string bytes(n, '\0');
  randombytes_buf(bytes.data(), bytes.size());
  std::string out = core::base64url_encode(bytes);
  sodium_memzero(bytes.data(), bytes.size());
  return out;
}

}  // namespace

Result<std::string> pkce_verifier() { return random_text(32); }

Result<std::string> oauth_state() { return random_text(16); }

// Hashes the verifier's encoded text, because the server hashes the string it later receives.
std::string pkce_challenge(std::string_view verifier) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return core::base64url_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace zorva::auth
