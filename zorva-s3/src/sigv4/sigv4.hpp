// AWS Signature Version 4 for S3 requests: pure functions over the parts of
// one request and a time stamp (no clock, no I/O). The storage client signs
// with the same code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::s3 {

struct SigV4Key {
  std::string access_key;
  std::string secret_key;
  std::string region = "us-east-1";
  std::string service = "s3";
};

struct SignInput {
  std::string method;  // "GET", "PUT", ...
  // The path exactly as sent: already percent-encoded (S3 encodes each key
  // byte once and keeps "/"), "/" when empty.
  std::string path;
  // Query parameters, decoded; encoded here for the canonical form.
  std::vector<std::pair<std::string, std::string>> query;
  // The headers to sign (names in any case, values as sent); must hold
  // "host". x-amz-date and x-amz-content-sha256 are added by `sign`.
  std::vector<std::pair<std::string, std::string>> headers;
  // Hex SHA-256 of the body, or "UNSIGNED-PAYLOAD".
  std::string payload_hash;
  std::string amz_date;  // "20130524T000000Z"
};

// "20130524T000000Z" of Unix seconds (UTC).
std::string amz_date(std::int64_t unix_secs);
// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view bytes);

// The canonical request (Authorization header form), its string to sign, and
// the signed header list ("host;x-amz-content-sha256;x-amz-date").
std::string canonical_request(const SignInput& in);
std::string string_to_sign(const SignInput& in, const SigV4Key& key);
std::string signed_headers(const SignInput& in);
// The Authorization header value: "AWS4-HMAC-SHA256 Credential=<key>/<date>/
// <region>/<service>/aws4_request, SignedHeaders=..., Signature=<hex>".
std::string authorization(const SignInput& in, const SigV4Key& key);

// `in` with x-amz-date and x-amz-content-sha256 added to its headers, and
// the headers to send: those plus "authorization".
std::vector<std::pair<std::string, std::string>> sign(SignInput in, const SigV4Key& key);

}  // namespace zorva::s3
