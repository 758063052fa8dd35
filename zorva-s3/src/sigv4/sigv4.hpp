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

// The canonical query of a list of (name, value) pairs, decoded: each name
// and value encoded with "/" encoded too, sorted by name then value (bytes),
// joined as name "=" value with "&"; a pair with an empty value still gives
// "name=". An empty list gives "".
std::string canonical_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// The inputs of one request signed the way the storage client's own S3
// requests sign: exactly the headers host, x-amz-content-sha256 and
// x-amz-date, values as given.
struct SigV4Request {
  std::string access_key;
  std::string secret_key;
  std::string region;  // used as given (callers apply the default region)
  std::string method;
  std::string host;             // "bucket.s3.example.net" or "127.0.0.1:9000"
  std::string canonical_uri;    // encoded, beginning with "/"
  std::string canonical_query;  // as `canonical_query` gives it
  std::string payload_hash;
  std::string amz_date;    // "20260105T093015Z"
  std::string date_stamp;  // "20260105"
};
// The value of the `authorization` header for such a request.
std::string sigv4_sign(const SigV4Request& r);

// "20130524T000000Z" of Unix seconds (UTC).
std::string amz_date(std::int64_t unix_secs);
// The 32-byte HMAC-SHA256 of RFC 2104 (raw bytes).
std::string hmac_sha256(std::string_view key, std::string_view message);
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
// The hex signature over `string_to_sign` (headers exactly as given; the
// query form of presigned URLs).
std::string signature_hex(const SignInput& in, const SigV4Key& key);

// `in` with x-amz-date and x-amz-content-sha256 added to its headers, and
// the headers to send: those plus "authorization".
std::vector<std::pair<std::string, std::string>> sign(SignInput in, const SigV4Key& key);

}  // namespace zorva::s3
