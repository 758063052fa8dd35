// The storage client's own S3 requests: one request of a profile, signed
// with exactly host, x-amz-content-sha256 and x-amz-date, sent on a given
// libcurl multi handle. Used where the object store does not serve: bucket
// creation now, multipart uploads with a journal and ranged downloads bound
// to local addresses later.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include <zorva/core/http_client.hpp>
#include <zorva/s3/backend.hpp>

#include "http/curl_multi.hpp"

namespace zorva::s3 {

struct S3RequestSpec {
  std::string method;
  std::string key;  // empty: the bucket itself
  std::vector<std::pair<std::string, std::string>> query;
  std::string payload_hash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
  std::optional<std::string> body;
  // First and last byte, both inclusive; sent as `range`, not signed.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
  // The local address the request leaves from; empty: the system's choice.
  std::string local_address;
  // The transfer whose bytes in flight the request's body adds to
  // (core::CurlCall::in_flight).
  std::shared_ptr<core::InFlightBytes> in_flight;
};

// The request as it is sent: URL (with the signed query) and headers
// x-amz-date, x-amz-content-sha256, authorization (and range). Fails with
// the texts of `resolve_endpoint`. `unix_secs` is the signing time.
Result<HttpCall> build_s3_request(const Profile& profile, const std::string& secret, const S3RequestSpec& spec,
                                  std::int64_t unix_secs);

// Sends it and returns the reply head and its body stream, whatever the
// status; "request <key>: <transport error>" when nothing came back. The
// time limits are the given settings' (no retries here).
boost::asio::awaitable<Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>> send_s3_request(
    CurlMulti& multi, const Profile& profile, const std::string& secret, S3RequestSpec spec,
    core::HttpClientSettings settings = core::storage_http_settings());

// The standard reason phrase of an HTTP status ("Conflict"), "" when unknown.
std::string_view reason_phrase(long status);

}  // namespace zorva::s3
