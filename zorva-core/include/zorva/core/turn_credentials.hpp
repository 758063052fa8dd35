// Time-limited TURN credentials (the TURN REST scheme): whoever holds the
// secret shared with the TURN server mints a user name that states its own
// expiry and the matching password, which the server checks without accounts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zorva::core {

struct TurnCredential {
  std::string username;  // expiry time, UNIX seconds in decimal
  std::string password;  // base64 of HMAC-SHA1(secret, username), 28 characters
  friend bool operator==(const TurnCredential&, const TurnCredential&) = default;
};

// The pair for a lifetime in seconds from `now_secs` (UNIX seconds). The secret
// is used as its bytes, as given (callers trim it). Never fails; the expiry
// wraps at 2^64 like the unsigned sum it is.
TurnCredential turn_rest_credential(std::string_view secret, std::uint64_t lifetime_secs,
                                    std::uint64_t now_secs);

// The current UNIX time in whole seconds; 0 for a clock before 1970.
std::uint64_t unix_now_secs();

}  // namespace zorva::core
