// The pure parts of the Google Cloud Storage JSON API dialogue: the
// service-account key, the JWT-bearer assertion of RFC 7523 signed RS256
// (RFC 7515, RFC 7518 section 3.3), the token reply, object resources,
// listings, upload bodies and error documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <zorva/core/result.hpp>
#include <zorva/s3/object_store.hpp>

#include "http/curl_multi.hpp"

namespace zorva::s3 {

inline constexpr const char* kGcsScope = "https://www.googleapis.com/auth/devstorage.full_control";
inline constexpr const char* kJwtBearerGrant = "urn:ietf:params:oauth:grant-type:jwt-bearer";
// Part objects of multipart uploads live below this prefix.
inline constexpr const char* kGcsPartsPrefix = ".zorva-parts/";

struct ServiceAccount {
  std::string client_email;
  std::string private_key_pem;  // PKCS#8 PEM
  std::string private_key_id;
  std::string project_id;
};

// The fields of a service-account key file. Errors: "service account: not
// JSON", "service account: missing client_email" (and private_key).
Result<ServiceAccount> parse_service_account(std::string_view json_text);

// base64url without padding (RFC 4648 section 5).
std::string base64url(std::string_view bytes);

// The signed assertion: header {"alg":"RS256","typ":"JWT","kid":<key id>},
// claims {"iss":<client_email>,"scope":<scope>,"aud":<token_uri>,
// "exp":<now + 3600>,"iat":<now>}. Errors: "service account: the private key
// is not a PEM RSA key", "service account: signing failed".
Result<std::string> jwt_assertion(const ServiceAccount& sa, std::string_view token_uri, std::string_view scope,
                                  std::int64_t now_unix);
// The form body of the token request for an assertion.
std::string token_request_body(std::string_view assertion);

struct AccessToken {
  std::string token;
  std::int64_t expires_in = 0;  // seconds
};
// A token reply ({"access_token", "expires_in", ...}). Error: "unreadable
// token reply".
Result<AccessToken> parse_token_reply(std::string_view body);

// An object name as one path segment of the JSON API ("/" encoded too).
std::string gcs_object_path(std::string_view name);

// An object resource. Error: "unreadable object".
Result<ObjectMeta> parse_object(std::string_view body);

struct GcsPage {
  std::vector<ObjectEntry> objects;
  std::vector<std::string> folders;
  std::optional<std::string> next_token;
};
// An objects.list result; with `hide_parts` the part objects of uploads are
// left out. Error: "unreadable listing".
Result<GcsPage> parse_object_list(std::string_view body, bool hide_parts = true);

// The multipart/related body of an upload of `bytes` as `name` with the
// writer tag as metadata "zorva-writer"; `boundary` must not occur in it.
std::string upload_body(std::string_view boundary, std::string_view name, const std::optional<std::string>& writer,
                        std::string_view bytes);
// A compose request of the named sources, the destination carrying the
// writer tag.
std::string compose_body(const std::vector<std::string>& sources, const std::optional<std::string>& writer);
// {"name":<bucket>}
std::string bucket_body(std::string_view bucket);
// A rewrite reply: done, and the token to go on with when not.
struct RewriteState {
  bool done = false;
  std::string token;
};
Result<RewriteState> parse_rewrite(std::string_view body);

// "gcs token: <status> <error>: <error_description>" of a refused token
// request (RFC 6749 section 5.2), or with the first 200 bytes of the body.
std::string token_error(const HttpReply& r);

// "gcs <op> <key>: <status>: <message>" with the message of the error
// document (or the first 200 bytes of the body); `not_found` for 404.
StoreError gcs_error(std::string_view op, const std::string& key, const HttpReply& r, bool maybe_applied);

}  // namespace zorva::s3
