// The pure parts of the S3 REST dialogue: endpoint and request addresses,
// query strings, dates, the XML documents of listings, multipart completion
// and errors.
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

struct Endpoint {
  std::string scheme;  // "http" or "https"
  std::string host;    // as written, with "[...]" for IPv6
  std::string port;    // empty for the scheme's default
  std::string base;    // path prefix without trailing "/", usually empty
  bool force_path_style = false;  // IP address or http://
};

// "scheme://host[:port][/base]". Errors: "bad endpoint: <why>".
Result<Endpoint> parse_endpoint(std::string_view text);

struct RequestTarget {
  std::string host;  // the Host header: host[:port]
  std::string path;  // encoded once, "/" kept
};
RequestTarget request_target(const Endpoint& ep, const std::string& bucket, const std::string& key,
                             bool path_style);

// "?a=1&b=x%2Fy" with names and values encoded as SigV4 encodes them (so the
// sent query is the canonical one); empty for no parameters.
std::string query_string(const std::vector<std::pair<std::string, std::string>>& q);

// Unix seconds of an RFC 7231 date ("Wed, 21 Oct 2015 07:28:00 GMT") or an
// ISO 8601 time ("2015-10-21T07:28:00.000Z"); 0 when unreadable.
std::int64_t parse_http_date(std::string_view s);

// XML text with &, <, > and " escaped; the entities of XML 1.0 decoded.
std::string xml_escape(std::string_view s);
std::string xml_decode(std::string_view s);
// Each <name>...</name> element's inner text, in order (raw).
std::vector<std::string_view> xml_elements(std::string_view doc, std::string_view name);
// The text of the first <name>...</name> element, entities decoded.
std::optional<std::string> xml_value(std::string_view doc, std::string_view name);

struct ListPage {
  std::vector<ObjectEntry> objects;
  std::vector<std::string> folders;
  std::optional<std::string> next_token;
};
// A ListObjectsV2 result. Error: "unreadable listing".
Result<ListPage> parse_list_page(std::string_view doc);

// The CreateBucketConfiguration document naming `region` as the location
// constraint; empty for "us-east-1" (the only region that takes none).
std::string create_bucket_body(std::string_view region);

// The CompleteMultipartUpload document.
std::string complete_body(const std::vector<CompletedPart>& parts);

// "s3 <op> <key>: <status> <Code>: <Message>"; `not_found` for 404 and the
// NoSuchKey/NoSuchUpload codes.
// The refusal of an S3 error reply by its status and error code: 403
// InvalidAccessKeyId or SignatureDoesNotMatch (wrong keys), 403 AccessDenied,
// 404 NoSuchBucket; None for any other.
core::ServerRefusal s3_refusal(long status, std::string_view code);
StoreError reply_error(std::string_view op, const std::string& key, const HttpReply& r, bool maybe_applied);

}  // namespace zorva::s3
