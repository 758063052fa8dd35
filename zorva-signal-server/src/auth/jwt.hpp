// RS256 bearer tokens (RFC 7515, RFC 7519) checked against one JWK
// (RFC 7517): the JOSE header, the key, the signature and the claims, in the
// fixed order whose failure texts the sign-in gates pass on. Pure: the
// current time comes in; nothing here touches the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/base64.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/result.hpp>
#include <zorva/server/app_state.hpp>

namespace zorva::server::auth {

// One key of the provider's set, as published (an object).
using Jwk = json::Value;

struct JoseHeader {
  std::string alg;
  std::optional<std::string> kid;
};

// The header of a compact token (everything before its second-to-last ".").
// Errors: "bad token header: InvalidToken" (fewer than two "."), "bad token
// header: Base64 error: ...", "... UTF-8 error: ...", "... JSON error: ..."
// (an unknown `alg` among them).
Result<JoseHeader> read_header(std::string_view token);

struct Expectations {
  std::string issuer;
  std::optional<std::string> audience;  // none: `aud` is not examined
  std::int64_t now = 0;                 // Unix seconds
  std::int64_t leeway = 60;             // seconds
};

// Checks `token` with `key`: "decoding key: <description>" when the JWK
// makes no key, else "token rejected: <description>" for the first failing
// check (InvalidAlgorithm, InvalidKeyFormat, InvalidSignature, Base64 /
// UTF-8 / JSON errors of the payload, Missing required claim: <name>,
// ExpiredSignature, InvalidIssuer, InvalidAudience, and last "the subject holds a
// control character" for a `sub` with a C0 or C1 control, NUL included).
Result<Claims> verify(std::string_view token, const JoseHeader& header, const Jwk& key, const Expectations& e);

// A JWK Set reply: an object whose `keys` member lists JWK objects, each
// member of a known name having its JSON type. Errors are the reader's text.
Result<std::vector<Jwk>> parse_jwk_set(std::string_view body);

// The lenient `plan` claim: a non-empty string, or the first non-empty
// string of a list; anything else is none.
std::optional<std::string> plan_claim(const json::Value& v);

// base64url without padding (RFC 4648 section 5); errors "Invalid ...".
using core::base64url_decode;
using core::base64url_encode;

}  // namespace zorva::server::auth
