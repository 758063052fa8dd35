/*
 * Turns Drive's replies into typed values and builds the queries, bodies, URLs and error texts
 * that go with them, with no network access and no state kept between calls. The JSON readers
 * follow one pattern: read the fields by their index in a name table, note which were seen, then
 * report the missing ones. Text placed in a request is escaped for where it lands: a query
 * literal, a JSON string or a form value. The number parser is shared by file sizes and the Range
 * header of a resumed upload.
 */
#include "drive/drive_wire.hpp"

#include <zorva/auth/oidc.hpp>
#include <zorva/core/http_client.hpp>
#include <zorva/core/json.hpp>
#include <zorva/core/utf8.hpp>
#include <zorva/s3/texts.hpp>

namespace zorva::s3 {

namespace {

// Counted in code points, not bytes.
constexpr std::size_t kBodyChars = 600;

// A JSON null ends up the same as an absent field: no value.
std::optional<std::string> opt_string(json::Reader& r) {
  if (r.read_null()) return std::nullopt;
  return r.read_string();
}

// In array form each unseen field is missing, even an optional one; otherwise only required fields
// are. A FileMeta object without "size" therefore passes.
template <std::size_t N>
void require(json::Reader& r, const json::StructForm& form, std::string_view record,
             const std::string_view (&fields)[N], const bool (&seen)[N], const bool (&required)[N]) {
  for (std::size_t i = 0; i < N; ++i)
    if (!seen[i] && (form.array || required[i])) r.missing_field(form, record, N, fields[i]);
}

// Reads a single file's reply as well as each entry of a list. The case numbers, the seen flags
// and the required flags all follow the order of the name table, so a new field has to be added to
// each of them at the same position.
FileMeta read_meta(json::Reader& r) {
  static constexpr std::string_view kFields[] = {"id", "name", "mimeType", "size", "modifiedTime"};
  static constexpr bool kRequired[] = {true, true, false, false, false};
  FileMeta m;
  bool seen[5] = {};
  r.expect_object("FileMeta");
  auto form = r.read_struct("FileMeta", std::span<const std::string_view>(kFields), [&](std::size_t f, json::Reader& v) {
    // Set before the value is read, so a null still counts as seen.
    seen[f] = true;
    switch (f) {
      case 0: m.id = v.read_string(); break;
      case 1: m.name = v.read_string(); break;
      case 2: m.mime_type = opt_string(v); break;
      case 3: m.size = opt_string(v); break;
      case 4: m.modified_time = opt_string(v); break;
    }
  });
  require(r, form, "FileMeta", kFields, seen, kRequired);
  return m;
}

// The one field is required whatever the form. Serves both a whole reply and an object nested in
// another.
std::string read_one_string(json::Reader& r, std::string_view record, std::string_view field) {
  const std::string_view fields[] = {field};
  std::string out;
  bool seen = false;
  r.expect_object(record);
  auto form = r.read_struct(record, std::span<const std::string_view>(fields), [&](std::size_t, json::Reader& v) {
    seen = true;
    out = v.read_string();
  });
  if (!seen) r.missing_field(form, record, 1, field);
  return out;
}

std::string json_string(std::string_view s) { return json::quote(s); }

}  // namespace

// The cut falls between code points, so no character is split: of 700 two-byte characters the
// first 600 stay, which is 1200 bytes.
std::string truncate_chars(std::string_view text) {
  std::size_t i = 0, chars = 0;
  while (i < text.size() && chars < kBodyChars) {
    core::next_code_point(text, i);
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// Works in one pass, so the backslashes it adds are not escaped again: it's becomes it\'s. Without
// this a quote in a file name would end the literal early.
std::string escape_query_literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\'') out += "\\'";
    else out += c;
  }
  return out;
}

// Takes decimal digits with at most one leading plus. Empty text, a lone plus, a minus, spaces or
// an overflow give no value.
std::optional<std::uint64_t> parse_drive_size(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, as unsigned arithmetic would wrap silently. With v at
    // 1844674407370955161 a next digit of 5 just fits as the maximum, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// An absent size and an unreadable one look the same to the caller; drive_download reports both as
// a file without downloadable content.
std::optional<std::uint64_t> file_size_bytes(const FileMeta& meta) {
  if (!meta.size) return std::nullopt;
  return parse_drive_size(*meta.size);
}

// Takes 120 seconds off the stated lifetime but never returns less than 60: 3600 gives 3480, 150
// gives 60. The comparison comes first because subtracting from a smaller value would wrap. A
// reply without a lifetime is treated like one of 3600.
std::uint64_t token_lifetime_secs(std::optional<std::uint64_t> expires_in) {
  if (!expires_in) return 3480;
  std::uint64_t left = *expires_in < 120 ? 0 : *expires_in - 120;
  return std::max<std::uint64_t>(left, 60);
}

// Returns how many bytes the upload session holds, which is the offset to resume from. The header
// names the last byte held, counted from zero, so "bytes=0-524287" gives 524288. No header means
// nothing is held yet.
Result<std::uint64_t> parse_range_header(const std::optional<std::string>& value) {
  if (!value) return std::uint64_t{0};
  std::string_view v = *value;
  auto dash = v.rfind('-');
  std::string_view last = dash == std::string_view::npos ? v : v.substr(dash + 1);
  auto n = parse_drive_size(last);
  // The maximum is refused because adding one would wrap to 0 and restart the upload from the
  // beginning.
  if (!n || *n == UINT64_MAX) return fail(std::string(texts::kBadRangeHeader) + *value);
  return *n + 1;
}

// Only the access token is required here; connect_drive itself insists on a refresh token.
Result<DriveTokenReply> parse_drive_token(std::string_view body) {
  return json::read_text<DriveTokenReply>(body, [](json::Reader& r) {
    static constexpr std::string_view kFields[] = {"access_token", "refresh_token", "expires_in"};
    static constexpr bool kRequired[] = {true, false, false};
    DriveTokenReply t;
    bool seen[3] = {};
    r.expect_object("TokenResponse");
    auto form = r.read_struct("TokenResponse", std::span<const std::string_view>(kFields),
                              [&](std::size_t f, json::Reader& v) {
                                seen[f] = true;
                                switch (f) {
                                  case 0: t.access_token = v.read_string(); break;
                                  case 1: t.refresh_token = opt_string(v); break;
                                  case 2:
                                    if (!v.read_null()) t.expires_in = v.read_u64();
                                    break;
                                }
                              });
    require(r, form, "TokenResponse", kFields, seen, kRequired);
    return t;
  });
}

Result<FileMeta> parse_file_meta(std::string_view body) { return json::read_text<FileMeta>(body, read_meta); }

// Neither field is required: an absent or null list of files gives an empty one. An entry lacking
// its id or name is still reported as missing a field.
Result<FileList> parse_file_list(std::string_view body) {
  return json::read_text<FileList>(body, [](json::Reader& r) {
    static constexpr std::string_view kFields[] = {"files", "nextPageToken"};
    FileList l;
    r.expect_object("List");
    r.read_struct("List", std::span<const std::string_view>(kFields), [&](std::size_t f, json::Reader& v) {
      if (f == 0) {
        if (!v.read_null()) v.read_seq([&](json::Reader& e) { l.files.push_back(read_meta(e)); });
      } else {
        l.next_page_token = opt_string(v);
      }
    });
    return l;
  });
}

Result<std::string> parse_id_only(std::string_view body) {
  return json::read_text<std::string>(body, [](json::Reader& r) { return read_one_string(r, "IdOnly", "id"); });
}

// The address sits one level down, inside "user", so a missing user and a missing address are each
// reported under their own record.
Result<std::string> parse_about_email(std::string_view body) {
  return json::read_text<std::string>(body, [](json::Reader& r) {
    const std::string_view fields[] = {"user"};
    std::string email;
    bool seen = false;
    r.expect_object("About");
    auto form = r.read_struct("About", std::span<const std::string_view>(fields), [&](std::size_t, json::Reader& v) {
      seen = true;
      email = read_one_string(v, "User", "emailAddress");
    });
    if (!seen) r.missing_field(form, "About", 1, "user");
    return email;
  });
}

std::string drive_status_error(std::string_view operation, long status, std::string_view body) {
  return std::string(operation) + ": HTTP " + core::http_status_text(status) + " " + truncate_chars(body);
}

// Differs from drive_status_error only in giving the bare number instead of the status text.
std::string drive_bare_status_error(std::string_view operation, long status, std::string_view body) {
  return std::string(operation) + ": HTTP " + std::to_string(status) + " " + truncate_chars(body);
}

std::string drive_parse_error(std::string_view operation, std::string_view message, std::string_view body) {
  return std::string(operation) + " parse: " + std::string(message) + " " + truncate_chars(body);
}

// A kind other than Folder or File adds no type condition, so it matches both. File is expressed
// as "not a folder" since files can have many types.
std::string child_query(std::string_view parent_id, std::string_view name, DriveKind kind) {
  std::string q = "name = '" + escape_query_literal(name) + "' and '" + escape_query_literal(parent_id) +
                  "' in parents and trashed = false";
  if (kind == DriveKind::Folder) q += std::string(" and mimeType = '") + kDriveFolderType + "'";
  if (kind == DriveKind::File) q += std::string(" and mimeType != '") + kDriveFolderType + "'";
  return q;
}

std::string folder_query(std::string_view folder_id) {
  return "'" + escape_query_literal(folder_id) + "' in parents and trashed = false";
}

std::string form_query(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return "?" + auth::form_encode(pairs);
}

std::string folder_body(std::string_view name, std::string_view parent_id) {
  return std::string("{\"mimeType\":\"") + kDriveFolderType + "\",\"name\":" + json_string(name) + ",\"parents\":[" +
         json_string(parent_id) + "]}";
}

// Names no type, unlike the folder body. Used for new upload sessions and for new empty files.
std::string new_file_body(std::string_view name, std::string_view parent_id) {
  return "{\"name\":" + json_string(name) + ",\"parents\":[" + json_string(parent_id) + "]}";
}

// Offline access together with the consent prompt makes Google issue a refresh token even to a
// user who agreed before; without one connect_drive fails. S256 has to match how the challenge was
// computed.
std::string drive_authorization_url(std::string_view endpoint, std::string_view client_id,
                                    std::string_view redirect_uri, std::string_view state,
                                    std::string_view challenge) {
  auth::FormPairs q = {{"response_type", "code"},
                       {"client_id", std::string(client_id)},
                       {"redirect_uri", std::string(redirect_uri)},
                       {"scope", kDriveFileScope},
                       {"state", std::string(state)},
                       {"code_challenge", std::string(challenge)},
                       {"code_challenge_method", "S256"},
                       {"access_type", "offline"},
                       {"prompt", "consent"}};
  return std::string(endpoint) + "?" + auth::form_encode(q);
}

// Tab is allowed; line breaks, other control characters, DEL and non-ASCII bytes are not. Reading
// as unsigned keeps bytes above 0x7F from turning negative. Empty text passes, so a caller that
// needs a value checks for that itself.
bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  return true;
}

}  // namespace zorva::s3
