// The pure parts of the Azure Blob Storage REST dialogue: the Shared Key
// signature ("Authorize with Shared Key", blob service, version 2009-09-19
// and later), block ids and the block list, listings and error documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zorva/core/result.hpp>
#include <zorva/s3/object_store.hpp>

#include "http/curl_multi.hpp"

namespace zorva::s3 {

inline constexpr const char* kAzureVersion = "2021-12-02";

struct SharedKeyInput {
  std::string method;
  // The Content-Length header's value as sent; "" for no body or a body of
  // zero bytes (versions from 2015-02-21 on sign 0 as "").
  std::string content_length;
  std::string content_type;
  // Every x-ms-* header of the request (names in any case).
  std::vector<std::pair<std::string, std::string>> ms_headers;
  std::string account;
  // The URI path exactly as sent (encoded; an emulator's starts with the
  // account).
  std::string path;
  // Query parameters, decoded.
  std::vector<std::pair<std::string, std::string>> query;
};

// The string to sign: the verb, eleven standard header lines (Range is left
// empty: ranges go as x-ms-range), the canonicalized x-ms- headers and the
// canonicalized resource "/<account><path>" with "\n<name>:<value>" per
// parameter (names lower-cased and sorted, values of one name joined by ",").
std::string shared_key_string_to_sign(const SharedKeyInput& in);
// "SharedKey <account>:<base64 HMAC-SHA256 of the string with the key>".
std::string shared_key_authorization(const std::string& account, std::string_view key_bytes,
                                     std::string_view string_to_sign);

// "Sun, 11 Oct 2009 21:49:13 GMT" of Unix seconds.
std::string http_date(std::int64_t unix_secs);

// The block id of part `number` of an upload: base64 of the upload's first
// 16 characters, "-" and the five-digit number (ids of one blob must all
// have one length).
std::string block_id(std::string_view upload_id, std::uint32_t number);
// The Put Block List document: the ids in ascending part number.
std::string block_list_body(std::vector<CompletedPart> parts);

struct AzurePage {
  std::vector<ObjectEntry> objects;
  std::vector<std::string> folders;
  std::optional<std::string> next_token;  // NextMarker
};
// A List Blobs result. Error: "unreadable listing".
Result<AzurePage> parse_blob_list(std::string_view doc);

// "azure <op> <key>: <status> <Code>: <Message>" (the message's first line;
// the code from the body or, for replies without one, x-ms-error-code);
// `not_found` for 404.
StoreError azure_error(std::string_view op, const std::string& key, const HttpReply& r, bool maybe_applied);
// The refusal of an Azure error reply by its status and error code: 403
// AuthenticationFailed (wrong keys), 403 AuthorizationFailure or
// AuthorizationPermissionMismatch, 404 ContainerNotFound; None for any other.
core::ServerRefusal azure_refusal(long status, std::string_view code);

}  // namespace zorva::s3
