// Proof Key for Code Exchange (RFC 7636) and the `state` of an authorization
// request. Pure except for the random bytes.
#pragma once

#include <zorva/core/result.hpp>

#include <string>
#include <string_view>

namespace zorva::auth {

// 32 random bytes as unpadded base64url: 43 characters. The generator
// (libsodium) cannot fail once the library is up; "csprng: <text>" when it
// cannot be started.
Result<std::string> pkce_verifier();
// SHA-256 of the verifier's characters as unpadded base64url: 43 characters,
// for the method "S256" (RFC 7636, 4.2).
std::string pkce_challenge(std::string_view verifier);
// 16 random bytes as unpadded base64url: 22 characters.
Result<std::string> oauth_state();

}  // namespace zorva::auth
