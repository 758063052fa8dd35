/*
 * Derives TURN credentials that a server holding the same secret can recompute: the user name is
 * an expiry time, the password the Base64 of its HMAC-SHA1.
 */
#include <zorva/core/turn_credentials.hpp>

#include <zorva/core/base64.hpp>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>

namespace zorva::core {

TurnCredential turn_rest_credential(std::string_view secret, std::uint64_t lifetime_secs,
                                    std::uint64_t now_secs) {
  TurnCredential c;
  // At time 1000 with a lifetime of 600, the name is "1600".
  c.username = std::to_string(now_secs + lifetime_secs);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // HMAC (RFC 2104) hashes keys longer than the block size first by itself.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(c.username.data()), c.username.size(), mac, &len);
  c.password = base64_encode(std::span<const std::uint8_t>(mac, len));
  return c;
}

std::uint64_t unix_now_secs() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

}  // namespace zorva::core
