// What the Drive operations share: the shared state behind a DriveClient
// and the one request sender.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <zorva/core/error_kind.hpp>
#include <zorva/core/rt.hpp>
#include <zorva/s3/drive.hpp>

#include "http/curl_multi.hpp"

namespace zorva::s3 {

// The access token of a client. The permit is held across a refresh, so
// concurrent requests wait for the one in progress.
struct DriveTokenCache {
  rt::Semaphore lock{1};
  std::optional<std::string> access_token;
  rt::TimePoint expires_at{};
};

struct DriveIdCache {
  struct Entry {
    std::string id;
    bool is_folder = false;
  };
  std::mutex m;
  std::unordered_map<std::string, Entry> map;
};

// One request as an attempt sends it (the sender adds the bearer token).
struct DriveRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};
using BuildDriveRequest = std::function<DriveRequest()>;
using DriveTimeout = std::optional<std::chrono::milliseconds>;

// The call of a request on the client's HTTP client: its connect time-out
// and, when given, a limit for the whole request.
HttpCall drive_call(const DriveClient& drive, DriveRequest r, DriveTimeout timeout);

// The common sender: a token for each attempt (forced after a 401), one
// immediate retry after the first 401, back-off (1 s, then 2 s) after 429,
// 5xx and transport failures; at most four attempts. The final reply with
// any status, or "<operation>: <transport error>" / the token's text.
rt::Awaitable<Result<HttpReply>> send_drive_request(const DriveClient& drive, std::string_view operation,
                                                    DriveTimeout timeout, const BuildDriveRequest& build);
// The same with the body left streaming (retried only until the head).
rt::Awaitable<Result<std::pair<HttpReply, std::unique_ptr<ReplyStream>>>> open_drive_request(
    const DriveClient& drive, std::string_view operation, DriveTimeout timeout, const BuildDriveRequest& build);

// A refusal by the API: the text of `drive_status_error` (or of
// `drive_bare_status_error`), of the class of its status
// (`core::http_status_kind`), never of the words of its body.
Unexpected<Error> drive_refusal(std::string_view operation, long status, std::string_view body);
Unexpected<Error> drive_bare_refusal(std::string_view operation, long status, std::string_view body);

// The reply's status checked (2xx, else `drive_refusal`) and its body read by
// `parse` (the text of `drive_parse_error`).
template <class T, class Parse>
Result<T> read_drive_json(const HttpReply& reply, std::string_view operation, Parse parse);

std::string strip_slashes(std::string_view path);

}  // namespace zorva::s3

#include "drive/drive_wire.hpp"

namespace zorva::s3 {

inline Unexpected<Error> drive_refusal(std::string_view operation, long status, std::string_view body) {
  return core::fail_as(core::http_status_kind(status), drive_status_error(operation, status, body));
}

inline Unexpected<Error> drive_bare_refusal(std::string_view operation, long status, std::string_view body) {
  return core::fail_as(core::http_status_kind(status), drive_bare_status_error(operation, status, body));
}

template <class T, class Parse>
Result<T> read_drive_json(const HttpReply& reply, std::string_view operation, Parse parse) {
  if (reply.status < 200 || reply.status > 299) return drive_refusal(operation, reply.status, reply.body);
  Result<T> r = parse(reply.body);
  if (!r) return fail(drive_parse_error(operation, r.error().text, reply.body));
  return r;
}

}  // namespace zorva::s3

namespace zorva::s3 {

// The code exchange of a sign-in at the token endpoint (label "Google token
// exchange"), sent once.
rt::Awaitable<Result<DriveTokenReply>> exchange_drive_code(CurlMulti& http, const DriveSettings& s,
                                                           const std::vector<std::pair<std::string, std::string>>& form);

}  // namespace zorva::s3
