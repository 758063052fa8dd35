// The pure parts of the Drive dialogue: the records read from Google's
// replies, the request addresses and bodies, and the wording of failures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zorva/core/result.hpp>
#include <zorva/s3/drive.hpp>

namespace zorva::s3 {

struct DriveTokenReply {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::uint64_t> expires_in;
};
struct FileList {
  std::vector<FileMeta> files;
  std::optional<std::string> next_page_token;
};

// Each fails with the JSON reader's text ("missing field `id` at line 1
// column 9"); members not named are ignored, a known member twice fails.
Result<DriveTokenReply> parse_drive_token(std::string_view body);
Result<FileMeta> parse_file_meta(std::string_view body);
Result<FileList> parse_file_list(std::string_view body);
Result<std::string> parse_id_only(std::string_view body);
// {"user": {"emailAddress": ...}}
Result<std::string> parse_about_email(std::string_view body);

// "<operation>: HTTP <code> <reason> <body>" (body cut to 600 characters).
std::string drive_status_error(std::string_view operation, long status, std::string_view body);
// The same with the bare numeric status.
std::string drive_bare_status_error(std::string_view operation, long status, std::string_view body);
// "<operation> parse: <message> <body>"
std::string drive_parse_error(std::string_view operation, std::string_view message, std::string_view body);

// The `q` of a child lookup and of a folder listing.
std::string child_query(std::string_view parent_id, std::string_view name, DriveKind kind);
std::string folder_query(std::string_view folder_id);
// "?a=b&c=d" with both sides form-encoded.
std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs);

// {"mimeType":"application/vnd.google-apps.folder","name":...,"parents":[...]}
std::string folder_body(std::string_view name, std::string_view parent_id);
// {"name":...,"parents":[...]}
std::string new_file_body(std::string_view name, std::string_view parent_id);

// The authorization URL of a sign-in: the endpoint and the nine parameters.
std::string drive_authorization_url(std::string_view endpoint, std::string_view client_id,
                                    std::string_view redirect_uri, std::string_view state,
                                    std::string_view challenge);

// A header value of visible ASCII and tabs only.
bool visible_ascii(std::string_view value);

}  // namespace zorva::s3
